// Voice broadcast: sends the operator's voice to many devices at once. It
// takes 8 kHz 16-bit mono PCM, captured from a local sound device or fed by
// the host, encodes it to AMR once per mode in use and writes the frames
// (table-of-contents byte, then the speech bytes, concatenated, with no
// other framing) on one plain TCP connection per device. Nothing is read
// back from the devices, and the stream carries no login: a device takes
// the audio of whoever connects to its broadcast port.
//
// Messages to the window set with SetMsgWnd (see NVSMessages.h):
//  - WM_BROADCASTMEMBER (0x468), sent: wParam a CString* holding
//    "rtsp://<dotted address>/<channel>", valid during the call; lParam 1
//    when the member's connection was made (on the host thread that adds
//    it), 0 when the member was removed (on the sending thread, or on the
//    host thread for DeleteAudioBroadCastGroup);
//  - WM_BROADCASTEMPTY (0x46B), posted from the sending thread, wParam 0,
//    lParam 0: the member list became empty after members were removed.
// A handler may call back into the object, DeleteAudioBroadCastGroup
// included; a handler of a message the sending thread sent (a removal) may
// also destroy the object.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "MediaRecords.h"
#include "NVSMessages.h"
#include "platform/cstring.h"
#include "platform/types.h"

// Holder of one member connection (layer-internal).
struct NvsBroadCastConnection;

// One device of the broadcast.
struct ABC_MEMBER_S {
  CString strChannel;  // the device's channel name as the host gave it
  CString strDevIP;    // dotted IPv4 address (a host name is replaced by its address)
  int hSocket;         // the TCP connection; -1 once closed
  eAmrMode eMode;      // the encoding this device receives
  // Keeps the connection open while the sending thread still uses it: the
  // last of the list entry and the thread to let go closes it.
  std::shared_ptr<NvsBroadCastConnection> pConnection;
};

class NVS_API CAudioBroadCast {
 public:
  CAudioBroadCast();
  // DeleteAudioBroadCastGroup, then the members. Safe inside a handler of
  // the object's own messages.
  virtual ~CAudioBroadCast();
  CAudioBroadCast(const CAudioBroadCast&) = delete;
  CAudioBroadCast& operator=(const CAudioBroadCast&) = delete;

  // Stores the window for the messages above: 1, or 0 (the old window
  // stays) when hWnd is not a window. Any thread.
  int SetMsgWnd(HWND hWnd);
  // Chooses the local capture device by its exact name ("" the first).
  // A new name is stored and, while the broadcast has members, the capture
  // is restarted on it (16 bits, 1 channel, 8000 Hz): the start result
  // (1 or 0). Otherwise 1. Host thread.
  int SetAudioInDev(LPCTSTR strDevName);
  // Queues host PCM (8 kHz 16-bit mono) for the broadcast; the caller keeps
  // its buffer. Gives 1 even when the queue (32 768 bytes) had no room and
  // the PCM was lost, so feed pieces well below that; 0 for NULL or
  // nLen <= 0. Any thread.
  int InputData(const BYTE* pPcm, int nLen);
  // Connects a device (address dotted or a host name, port 1..65535, mode
  // 0..7) and adds it to the broadcast; with bLocalAudioIn non-zero the
  // local capture starts first when the list is empty. 1, or 0 when an
  // argument is bad (nothing done), the name does not resolve, the
  // connection fails (within 20 s) or the sending thread cannot start (the
  // member then stays). Blocks while connecting. Host thread.
  int AddAudioBroadCastMember(LPCTSTR strDevIP, LPCTSTR strChannel, UINT nPort, int bLocalAudioIn,
                              eAmrMode eMode);
  // Closes every member whose stored (dotted) address and channel equal the
  // arguments exactly; the sending thread reports and removes them at its
  // next refresh. Always 1. Any thread.
  int DelAudioBroadCastMember(LPCTSTR strDevIP, LPCTSTR strChannel);
  // 1 when a member with that address and channel has an open connection.
  int IsAudioBroadCasting(LPCTSTR strDevIP, LPCTSTR strChannel);
  // Closes and reports every open member, stops the capture and the
  // sending thread (serving the calling thread's messages meanwhile;
  // keyboard and mouse input that arrives is dropped). Always 1. Host
  // thread; inside a handler of the sending thread's message the thread is
  // told to stop and joined later.
  int DeleteAudioBroadCastGroup();

 protected:
  int StartAudioIn();
  void StopAudioIn();
  int StartConnectABC();
  int StartAudioBroadCastThread();
  void StopAudioBroadCastThread();
  void CloseAllBroadCastSocket();
  void RefreshBroadCastList();
  // Waits until the socket is writable (bWrite 1) or readable (0), at most
  // nTimeOutSec seconds: 1 ready, 0 time-out, -1 error.
  int Socket_Select(int hSocket, int nTimeOutSec, int bWrite);
  static DWORD _AudioBroadCastThread(LPVOID pParam);

 public:
  struct Shared;  // layer-internal: what the sending thread shares with the object
  struct Run;     // layer-internal: one sending thread

 protected:
  // The running flag, thread handle and send-stop token of the running
  // sending thread (null when none).
  std::shared_ptr<Run> m_pRun;
  // The capture object, the PCM block, the member list with its lock, the
  // message window and the members-removed flag. A sending thread holds it
  // too, so a destructor called from inside its own message leaves the
  // thread nothing freed.
  std::shared_ptr<Shared> m_pShared;
  // Port, address, channel and mode of the next member (under the list lock).
  UINT m_nPort;
  CString m_strDevIP;
  CString m_strChannel;
  eAmrMode m_eAmrMode;
  // The capture device's name.
  CString m_strAudioInDev;

 private:
  int ConnectMember(CString strDevIP, CString strChannel, UINT nPort, eAmrMode eMode);
  void JoinStoppedThreads();
  std::mutex m_runLock;      // m_pRun and m_stopped; never held across a wait
  std::mutex m_captureLock;  // the capture's start and stop
  // Stopped threads that could not be joined yet (a stop from inside one of
  // their own messages).
  std::vector<std::shared_ptr<Run>> m_stopped;
};
