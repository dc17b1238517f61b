// Result codes of the device sessions and of their owners' start operations
// (0 is success; -1 from a start means an unexpected failure inside it).
#pragma once

#define RET_RTSPERR_PARAM 1001     // no connection record, or no usable address
#define RET_RTSPERR_SOCKET 1002    // a socket could not be created
#define RET_RTSPERR_SOCKOPT 1003   // non-blocking mode or a required option failed
#define RET_RTSPERR_BIND 1004      // an RTP socket could not be bound
#define RET_RTSPERR_CONNECT 1005   // the TCP connection failed or timed out
#define RET_RTSPERR_SELECT 1006    // the socket did not become ready in time
#define RET_RTSPERR_SEND 1007      // a request could not be sent
#define RET_RTSPERR_REPLY 1008     // a reply could not be received
#define RET_RTSPERR_NOSOCKET 1009  // the session has no RTSP socket
#define RET_RTSPERR_SOCKNAME 1010  // the local port of a new RTP socket is unknown
#define RET_RTSPERR_EMPTY 1011     // empty command text
#define RET_ERR_CONNECT 1012       // owner start: the connection failed
#define RET_ERR_AUTH 1013          // owner start: authentication failed
#define RET_ERR_STREAM 1014        // owner start: stream set-up failed
#define RET_RTSPERR_AUTH 1020      // not authenticated, or "401" in the reply
#define RET_RTSPERR_STATUS 1033    // DESCRIBE reply not "200 OK" with a description
#define RET_RTSPERR_THREAD 1035    // a worker thread could not be started
#define RET_ERR_RESOURCE 1036      // owner start: buffers, decoder, display or audio
#define RET_RTSPERR_450 1040       // command answered with status 450
#define RET_RTSPERR_500 1041       // command answered with status 500
#define RET_RTSPERR_501 1042       // command answered with status 501
