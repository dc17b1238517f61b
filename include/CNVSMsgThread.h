// The alarm-message listener: a worker thread that listens on a TCP port the
// host chooses. Devices connect to it, each connection carries one short
// alarm text ("TYPE=VIDEOLOSS;" and the like), and the listener posts the
// event to the host's window with the device session's message numbers
// (NVSMessages.h):
//   "VIDEOLOSS"  -> WM_VIDEOLOSS (0x465)
//   "MOTIONDETECT" -> WM_MOTIONDETECT (0x469)
//   "ALARMIN0".."ALARMIN3" -> WM_ALARMIN (0x466), lParam the input number
//   "PTZREQ"     -> WM_PTZREQ (0x467), wParam a heap CString* the receiver
//                   deletes
// For the first three wParam is a CString* with the whole text, owned by the
// listener and kept unchanged until many newer messages arrived or the
// listener is destroyed. Messages are posted from the listener's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "CThreadEx.h"
#include "NVSMessages.h"
#include "platform/cstring.h"
#include "platform/types.h"

class NVS_API CNVSMsgThread : public CThreadEx {
 public:
  // Listens on the port's low 16 bits at once (all local addresses); the
  // thread waits until the host calls ResumeThread. Check IsInitSuccess
  // first. A NULL window sets up nothing.
  CNVSMsgThread(HWND hMsgWnd, UINT nPort);
  // Stops listening, closes an open connection and joins the thread; no
  // message is posted after it returns. On a host thread.
  ~CNVSMsgThread() override;

  int InitInstance() override;
  int Run() override;
  int ExitInstance() override;

  // 1 when the window was given and the port is listened on.
  int IsInitSuccess();
  // Peers the listener reads from (dotted IPv4 texts); others are closed
  // unread and traced. Empty (the default) reads every peer. 1 set, 0 when an
  // entry is not a dotted IPv4 address (nothing changes). Before ResumeThread.
  int SetAllowedPeers(const std::vector<CString>& peers);

 protected:
  int CreateListenSocket();
  int DeleteListenSocket();
  // The text between the first begin key and the first end key after it; 1
  // found, else 0 with out unchanged.
  int GetParam(const CString& strText, const CString& strBegin, const CString& strEnd, CString& strOut);

  HWND m_hMsgWnd;
  UINT m_nPort;
  std::atomic<int> m_sListen;
  std::atomic<int32_t> m_bStop;
  std::atomic<int32_t> m_bInitSuccess;
  std::atomic<int32_t> m_bBusy;
  CString* m_pMsgText;  // the latest message's text (newest of m_texts)

 private:
  // One pass: a connection's text, read and dispatched.
  void HandleConnection(int fd, uint32_t peer);
  bool WaitReadable(int fd, uint64_t deadlineMs);
  void Dispatch(const CString& text);
  bool Stopping();

  std::mutex m_connLock;     // m_sConn and its closing
  int m_sConn;               // the connection being read, -1 when none
  std::mutex m_lock;         // m_texts, m_allowed
  std::deque<std::unique_ptr<CString>> m_texts;
  std::vector<uint32_t> m_allowed;  // network order
};
