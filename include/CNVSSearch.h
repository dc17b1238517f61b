// Device discovery: sends a text search request by UDP multicast, by UDP
// broadcast or both, collects every datagram that comes back on its reply
// sockets and hands each reply, upper-cased, to a host window by a sent
// message (WM_NVSSEARCH, 0x46A, unless StartSearch names another number):
// wParam is a CString* valid during the call, lParam 0. It does not parse
// the replies: the host reads them. Replies are delivered on a thread of the
// search, one at a time, once they stop arriving (or have waited 5 s).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "NVSMessages.h"
#include "platform/cstring.h"
#include "platform/types.h"

// The search mode: any value other than 0 or 1 means both.
enum E_Dev_Search { DEV_SEARCH_MUDP = 0, DEV_SEARCH_BROADCAST = 1, DEV_SEARCH_ALL = 2 };

class NVS_API CNVSSearch {
 public:
  CNVSSearch();
  // Stops a running search (StopSearch).
  virtual ~CNVSSearch();
  CNVSSearch(const CNVSSearch&) = delete;
  CNVSSearch& operator=(const CNVSSearch&) = delete;

  // The devices' request port (8002) and the multicast reply port (2010);
  // they take effect at the next StartSearch.
  void SetPort(UINT nDevicePort, UINT nMUDPPort);
  // Starts a search that reports to hWnd (a running one is stopped first).
  // 0 when hWnd is not a window; mode 0 or 1: that method's result (1 sent);
  // any other mode: both methods, and 1 whatever they gave. A failed step
  // leaves what it started until StopSearch. On a host thread.
  int StartSearch(HWND hWnd, int emType, UINT nMsg = WM_NVSSEARCH);
  // Stops the search, drops undelivered replies; always 1. A call from the
  // window's handling of a reply returns at once (the delivery thread ends
  // when the handler returns and is joined later).
  int StopSearch();

 protected:
  int StartPostMsgThread();
  int StartMUDPSearch();
  int StartBroadCastSearch();
  int AllocLocalMUDPSearchPort(int& sock, UINT nPort);
  int AllocLocalSearchPort(int& sock, UINT& nPort);
  int StartReceiveThread(int bMUDP);
  int InitLocalIP();
  void EmptySearchVector();
  void PushSearchVector(const CString& text);
  // The oldest reply upper-cased when it then holds "SEARCH", else "".
  CString PopSearchVector();
  // (address AND mask) OR NOT mask of the first IPv4 entry, network order; 0.
  static DWORD GetSubnetMask();

  static unsigned _ReceiveMUDPSearchInfo(void* pParam);
  static unsigned _ReceiveBroadCastSearchInfo(void* pParam);
  static unsigned _PostMsgThread(void* pParam);

  HWND m_hMsgWnd;
  UINT m_nMsg;
  UINT m_nDevicePort;
  UINT m_nMUDPPort;
  UINT m_nBroadcastPort;
  std::vector<CString> m_vecLocalIP;
  // Guards the reply queues of every search; held for queue operations only.
  static std::mutex m_threadLock;

 public:
  struct State;  // one search: sockets, threads, queue (shared with its threads)

 private:
  std::mutex m_objLock;  // swaps m_state; never held across a send or a join
  std::shared_ptr<State> m_state;
};
