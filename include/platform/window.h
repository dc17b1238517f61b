// Window objects and messages of the platform stand-in layer.
//
// A window is an in-process registration: a title, a handler and the thread
// that created it (its owner). Messages posted to a window queue up on the
// owner thread and are handled when that thread pumps (GetMessage /
// PeekMessage + DispatchMessage). A message sent from another thread blocks
// the sender until the owner handles it; a sender that is blocked keeps
// serving messages sent to its own windows, so two threads can send to each
// other. A window whose owner thread has ended is dead: IsWindow gives 0 and
// every post or send to it fails at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

// ---- message numbers and flags ---------------------------------------------
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_COPYDATA 0x004Au
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u

// MsgWaitForMultipleObjects wake masks; every mask wakes on any message.
#define QS_POSTMESSAGE 0x0008u
#define QS_SENDMESSAGE 0x0040u
#define QS_ALLEVENTS 0x04BFu
#define QS_ALLINPUT 0x04FFu

#define MONITOR_DEFAULTTONULL 0x0u
#define MONITOR_DEFAULTTOPRIMARY 0x1u
#define MONITOR_DEFAULTTONEAREST 0x2u
#define MONITORINFOF_PRIMARY 0x1u

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80

#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_ICONERROR 0x10u
#define MB_ICONWARNING 0x30u
#define MB_ICONINFORMATION 0x40u
#define IDOK 1

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// Handlers may also be closures (a window object keeps its own state).
typedef std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> NvsWindowHandler;

struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  LPVOID lpData;
};
typedef COPYDATASTRUCT* PCOPYDATASTRUCT;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
typedef MONITORINFO* LPMONITORINFO;

// ---- registry --------------------------------------------------------------
// Registers a window owned by the calling thread. Returns NULL for an empty
// handler. Handles are never reused. A WNDPROC converts to the handler type.
NVS_API HWND NvsCreateWindow(const char* title, NvsWindowHandler handler);
// Places a draw window: its client area (size), the screen position of the
// client area's top-left corner and the monitor (index, 0 the primary).
// Until set, a window's client area is 640 x 480 at (0, 0) on the primary
// monitor. A window bound to a host window (NvsDisplayBindWindow) follows
// that window instead. FALSE for a dead window. Any thread.
NVS_API BOOL NvsSetWindowGeometry(HWND hwnd, const RECT& client, POINT screenPos, int monitorIndex);
// Unregisters the window (any thread may call it). Messages still queued for
// it are dropped; owned payloads among them are freed. A handler running at
// that moment finishes normally.
NVS_API BOOL DestroyWindow(HWND hwnd);
// Registered, not destroyed, and the owner thread has not ended.
NVS_API BOOL IsWindow(HWND hwnd);

// ---- posting ---------------------------------------------------------------
// Queues the message on the owner thread, first in first out. Fails (FALSE)
// when the window is dead or its owner's queue holds NVS_POST_QUEUE_LIMIT
// messages.
#define NVS_POST_QUEUE_LIMIT 10000u
NVS_API BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
NVS_API BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts the quit message to the calling thread's queue: GetMessage then
// returns 0 once the messages queued before it are handled.
NVS_API void PostQuitMessage(int exitCode);

// ---- sending ---------------------------------------------------------------
// On the owner thread: a direct call of the handler. From another thread:
// blocks until the owner has handled the message and returns the handler's
// result. 0 for a dead window.
NVS_API LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
NVS_API LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- pumping ---------------------------------------------------------------
// Messages sent to the calling thread's windows are served before posted
// messages are returned. GetMessage blocks; it returns 0 for WM_QUIT.
// hwnd and the filter range are accepted and ignored (all messages of the
// thread are returned).
NVS_API BOOL GetMessage(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
NVS_API BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
NVS_API BOOL PeekMessage(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
NVS_API BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
NVS_API LRESULT DispatchMessage(const MSG* msg);
NVS_API LRESULT DispatchMessageA(const MSG* msg);
NVS_API BOOL TranslateMessage(const MSG* msg);

// ---- a window with a pump thread of its own ----------------------------------
// A window that lives on a thread of its own which pumps its messages, for
// hosts that do not pump and for the trace viewer. The handler runs on that
// thread. Destruction destroys the window and joins the thread.
class NVS_API NvsPumpWindow {
 public:
  NvsPumpWindow(const char* title, NvsWindowHandler handler);
  ~NvsPumpWindow();
  NvsPumpWindow(const NvsPumpWindow&) = delete;
  NvsPumpWindow& operator=(const NvsPumpWindow&) = delete;
  HWND GetHwnd() const;
  DWORD GetThreadId() const;
  // Destroys the window and joins the pump thread; idempotent.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The library's own sources and its tests also see the layer's other calls.
#ifdef NVS_INTERNAL_HEADERS
#include "platform/internal/window.h"
#endif
