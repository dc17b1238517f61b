// Client of a device's file-transfer protocol: one TCP connection carries
// one open file; each request is one text block ("CMD * TRANSFERS/1.0",
// "Accept:text", "TCMD=...", optional "TPARAM0=..." and "TPARAM1=...").
//
// Every call is synchronous on the caller's thread, and every wait is
// bounded: 5 s for the connect, 3 s for each reply or piece of data. A wait
// that runs out, or a request only partly sent, leaves bytes of that
// exchange in flight: the object stays connected, but every later request
// fails (0, nothing sent) until EraseTCPBufferData has drained the
// connection. A Read without readAll takes one receive; a caller that goes
// on mid-file must drain what it did not take. One object is used by one
// thread at a time.
#pragma once

#include <atomic>

#include "platform/cstring.h"
#include "platform/types.h"

class NVS_API CSocketFileEx {
 public:
  CSocketFileEx();
  // Disconnects (STOP, then the connection is closed).
  virtual ~CSocketFileEx();
  CSocketFileEx(const CSocketFileEx&) = delete;
  CSocketFileEx& operator=(const CSocketFileEx&) = delete;

  // Connects to host:port when not connected (dotted IPv4 only; port <= 0
  // means 8010) and sends the request, waiting for a reply that contains
  // "SUCCESS". 1 or 0; a refusal leaves the connection open.
  int Open(CString host, int port, CString command, CString param0, CString param1);
  // Sends one request; with waitReply also takes its reply (one receive of
  // at most 260 bytes) and gives 1 only when it contains "SUCCESS".
  int Request(CString command, CString param0, CString param1, int waitReply);
  // Asks for count bytes (1..INT32_MAX) and receives them into buffer:
  // one receive, or with readAll all count bytes. 1 or 0.
  int Read(unsigned char* buffer, int count, int& received, int readAll);
  // The device's answer to LENGTH / POS as a number ("SUCCESS" or text
  // without digits gives 0). 1, or 0 when nothing came.
  int GetFileLength(unsigned long& length);
  int GetFilePos(unsigned long& position);
  // Receives and discards what the connection holds until 1 s of silence:
  // 1, and later requests are sent again. 0 when not connected, when the
  // device closed the connection or when data kept coming for 10 s.
  int EraseTCPBufferData();
  // Disconnects.
  void Close();

 protected:
  int Connect();
  int OpenTCP(CString host, int port);
  int ReadEx(unsigned char* buffer, int count, int& received, int readAll);
  CString MakeRequest(CString command, CString param0, CString param1);
  void Disconnect();

  int m_hSocket;  // the connection; -1 when not connected
  CString m_strHost;
  int m_nPort;

 private:
  friend void NvsAbortSocketFile(CSocketFileEx* file);
  // Waits up to ms (library time) for the socket to be readable: 1 ready,
  // 0 time-out, -1 aborted or failed.
  int WaitReadable(DWORD ms);
  int QueryNumber(const char* command, unsigned long& value);

  std::atomic<bool> m_bOutOfStep;  // bytes of an earlier exchange are in flight
  std::atomic<bool> m_bAbort;      // another thread ended the waits
};
