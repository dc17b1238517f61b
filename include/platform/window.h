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
// Unregisters the window (any thread may call it). Messages still queued for
// it are dropped; owned payloads among them are freed. A handler running at
// that moment finishes normally.
NVS_API BOOL DestroyWindow(HWND hwnd);
// Registered, not destroyed, and the owner thread has not ended.
NVS_API BOOL IsWindow(HWND hwnd);
// First live window whose title equals `title` exactly (case and blanks
// included). The class name is ignored; parent and child-after must be NULL.
NVS_API HWND FindWindow(LPCSTR className, LPCSTR title);
NVS_API HWND FindWindowA(LPCSTR className, LPCSTR title);
NVS_API HWND FindWindowEx(HWND parent, HWND childAfter, LPCSTR className, LPCSTR title);
NVS_API HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR title);
// The title the window was created with ("" for an unknown handle).
NVS_API std::string NvsGetWindowTitle(HWND hwnd);

// ---- posting ---------------------------------------------------------------
// Queues the message on the owner thread, first in first out. Fails (FALSE)
// when the window is dead or its owner's queue holds NVS_POST_QUEUE_LIMIT
// messages.
#define NVS_POST_QUEUE_LIMIT 10000u
NVS_API BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
NVS_API BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// A post whose payload (a heap object in wParam or lParam) passes to the
// receiver once its handler runs. Until then the layer owns it: when the post
// fails, or the window dies while the message is still queued, the layer calls
// `deleter(msg, wParam, lParam)` exactly once. A NULL deleter makes this a
// plain post.
typedef void (*NvsPayloadDeleter)(UINT msg, WPARAM wParam, LPARAM lParam);
NVS_API BOOL NvsPostOwnedMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                 NvsPayloadDeleter deleter);

// Posts the quit message to the calling thread's queue: GetMessage then
// returns 0 once the messages queued before it are handled.
NVS_API void PostQuitMessage(int exitCode);

// ---- sending ---------------------------------------------------------------
// On the owner thread: a direct call of the handler. From another thread:
// blocks until the owner has handled the message and returns the handler's
// result. 0 for a dead window.
NVS_API LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
NVS_API LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Like SendMessage with a time limit. When the limit passes before the
// owner began handling, the message is withdrawn (the handler never sees it).
// Once handling has begun, the sender waits for the handler, except for
// WM_COPYDATA, whose data is the layer's own copy: that sender returns at the
// deadline. Returns nonzero when handled (result in *result), 0 on time-out or
// a dead window. WM_COPYDATA's COPYDATASTRUCT and data are copied for every
// send, so the handler reads the layer's copy. With SMTO_BLOCK the waiting
// sender handles nothing else (no handler of its own runs meanwhile);
// without it, it serves messages sent to its windows as SendMessage does.
NVS_API LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                   UINT flags, UINT timeoutMs, DWORD_PTR* result);
NVS_API LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                    UINT flags, UINT timeoutMs, DWORD_PTR* result);

// A stop token for sends made by a worker thread: Stop() withdraws a send
// whose delivery has not begun (the send gives 0); a send whose handler runs
// is waited for. Sends made after Stop() give 0 at once until Reset().
class NVS_API NvsSendStop {
 public:
  NvsSendStop();
  ~NvsSendStop();
  NvsSendStop(const NvsSendStop&) = delete;
  NvsSendStop& operator=(const NvsSendStop&) = delete;
  void Stop();
  void Reset();
  bool IsStopped() const;

  struct State;  // layer-internal

 private:
  friend LRESULT NvsSendMessageStoppable(HWND, UINT, WPARAM, LPARAM, NvsSendStop&);
  std::shared_ptr<State> m_state;
};
NVS_API LRESULT NvsSendMessageStoppable(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                        NvsSendStop& stop);

// True when the calling thread is at this moment handling a message sent by
// the thread with the given id (a join of that thread would deadlock).
NVS_API bool NvsIsServingSendFrom(DWORD senderThreadId);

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

// Waits for the handles (through the kernel layer's waits) while serving
// messages sent to the calling thread's windows. Returns WAIT_OBJECT_0 + i for
// a signalled handle, WAIT_OBJECT_0 + count when a posted message waits in
// the queue, WAIT_TIMEOUT or WAIT_FAILED.
NVS_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                        DWORD timeoutMs, DWORD wakeMask);

// ---- helpers for hosts and tests -------------------------------------------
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

// One message as a recording window saw it.
struct NvsRecordedMessage {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  bool hasText;       // text below was copied during the call
  std::string text;   // text copy (WM_COPYDATA: the bytes received)
  DWORD cbData;       // WM_COPYDATA only
};

// How a recording window reads and frees heap text objects posted to it
// (0x467, 0x497 and 0x498 carry a heap string object in wParam).
struct NvsOwnedTextAdapter {
  std::string (*read)(WPARAM wParam, LPARAM lParam);
  void (*free)(WPARAM wParam, LPARAM lParam);
};

// A test window on its own pump thread that records every message and
// copies the texts it carries during the call:
//  - 0x467, 0x497, 0x498: heap text object in wParam, read and freed through
//    the adapter (left alone when no adapter is set);
//  - 0x464 (when lParam != 0), 0x465, 0x469, 0x46C, 0x49A, 0x46A, 0x468:
//    wParam is a text pointer valid during the call (copied when not NULL);
//  - WM_COPYDATA: the bytes of the data;
//  - others (0x466 digit, 0x46B, 0x470, 0x4C8 stop code, ...): numbers only.
class NVS_API NvsRecordingWindow {
 public:
  explicit NvsRecordingWindow(const char* title = "", LRESULT reply = 0);
  ~NvsRecordingWindow();
  NvsRecordingWindow(const NvsRecordingWindow&) = delete;
  NvsRecordingWindow& operator=(const NvsRecordingWindow&) = delete;
  HWND GetHwnd() const;
  void SetOwnedTextAdapter(const NvsOwnedTextAdapter& adapter);
  // Marks a message number as carrying a wParam text valid during the call.
  void SetTextMessage(UINT msg);
  // Each handled message first calls this (on the pump thread).
  void SetHook(std::function<void(UINT, WPARAM, LPARAM)> hook);
  std::vector<NvsRecordedMessage> Messages() const;
  // Waits until at least `count` messages were recorded or `timeoutMs`
  // passed; returns whether the count was reached.
  bool WaitFor(size_t count, DWORD timeoutMs) const;
  void Clear();
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

// ---- display-side calls ----------------------------------------------------
NVS_API BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
NVS_API BOOL SystemParametersInfo(UINT action, UINT uiParam, LPVOID pvParam, UINT winIni);
NVS_API BOOL SystemParametersInfoA(UINT action, UINT uiParam, LPVOID pvParam, UINT winIni);
// Never blocks: an error trace and one line on stderr; returns IDOK.
NVS_API int MessageBox(HWND hwnd, LPCSTR text, LPCSTR caption, UINT type);
NVS_API int MessageBoxA(HWND hwnd, LPCSTR text, LPCSTR caption, UINT type);
NVS_API int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
NVS_API HWND GetDesktopWindow();
// The host's main window as set with NvsSetMainWnd (NULL by default).
NVS_API HWND AfxGetMainWnd();
NVS_API void NvsSetMainWnd(HWND hwnd);

NVS_API BOOL GetClientRect(HWND hwnd, LPRECT rect);
NVS_API BOOL GetWindowRect(HWND hwnd, LPRECT rect);
NVS_API BOOL ClientToScreen(HWND hwnd, LPPOINT point);
NVS_API int GetSystemMetrics(int index);
NVS_API HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
NVS_API BOOL GetMonitorInfo(HMONITOR monitor, LPMONITORINFO info);
NVS_API BOOL GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info);
// Calls proc for every monitor, primary first, with its monitor rectangle,
// until proc returns FALSE. hdc and clip are ignored.
typedef BOOL (*MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);
NVS_API BOOL EnumDisplayMonitors(HDC hdc, LPCRECT clip, MONITORENUMPROC proc, LPARAM data);

// Seam for the display backend: called (on the calling thread) for every
// InvalidateRect of a live window. NULL restores the default (recording only).
typedef void (*NvsInvalidateHook)(HWND hwnd, const RECT* rect);
NVS_API void NvsSetInvalidateHook(NvsInvalidateHook hook);

// ---- test hooks ------------------------------------------------------------
// The next `count` posts of message `msg` (0: any message) fail as if the
// queue were full; count < 0 makes every such post fail until reset with 0.
NVS_API void NvsTestFailPosts(UINT msg, int count);
// Geometry: the client rectangle (size), its screen position and the monitor.
NVS_API BOOL NvsTestSetWindowGeometry(HWND hwnd, const RECT& client, POINT screenPos,
                                      int monitorIndex);
// Replaces the monitor list (index 0 is the primary). Default: one 1920x1080.
NVS_API void NvsTestSetMonitors(const RECT* monitors, int count);
// Number of InvalidateRect calls on the window since it was created.
NVS_API int NvsTestInvalidateCount(HWND hwnd);
// Number of messages waiting in the owner's posted queue.
NVS_API size_t NvsTestPostedCount(HWND hwnd);
