// The window-layer calls the library itself makes (finding windows by
// title, owned posts, sends with a time limit or a stop token, geometry and
// display-side calls). Not installed: a host sees the message pump calls of
// platform/window.h.
#pragma once

#include <memory>
#include <string>

#include "platform/window.h"

// First live window whose title equals `title` exactly (case and blanks
// included). The class name is ignored; parent and child-after must be NULL.
HWND FindWindow(LPCSTR className, LPCSTR title);
HWND FindWindowA(LPCSTR className, LPCSTR title);
HWND FindWindowEx(HWND parent, HWND childAfter, LPCSTR className, LPCSTR title);
HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR title);
// The title the window was created with ("" for an unknown handle).
std::string NvsGetWindowTitle(HWND hwnd);

// A post whose payload (a heap object in wParam or lParam) passes to the
// receiver once its handler runs. Until then the layer owns it: when the post
// fails, or the window dies while the message is still queued, the layer calls
// `deleter(msg, wParam, lParam)` exactly once. A NULL deleter makes this a
// plain post.
typedef void (*NvsPayloadDeleter)(UINT msg, WPARAM wParam, LPARAM lParam);
BOOL NvsPostOwnedMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                         NvsPayloadDeleter deleter);

// Like SendMessage with a time limit. When the limit passes before the
// owner began handling, the message is withdrawn (the handler never sees it).
// Once handling has begun, the sender waits for the handler, except for
// WM_COPYDATA, whose data is the layer's own copy: that sender returns at the
// deadline. Returns nonzero when handled (result in *result), 0 on time-out or
// a dead window. WM_COPYDATA's COPYDATASTRUCT and data are copied for every
// send, so the handler reads the layer's copy. With SMTO_BLOCK the waiting
// sender handles nothing else (no handler of its own runs meanwhile);
// without it, it serves messages sent to its windows as SendMessage does.
LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                           UINT flags, UINT timeoutMs, DWORD_PTR* result);
LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                            UINT flags, UINT timeoutMs, DWORD_PTR* result);

// A stop token for sends made by a worker thread: Stop() withdraws a send
// whose delivery has not begun (the send gives 0); a send whose handler runs
// is waited for. Sends made after Stop() give 0 at once until Reset().
class NvsSendStop {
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
LRESULT NvsSendMessageStoppable(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                NvsSendStop& stop);

// True when the calling thread is at this moment handling a message sent by
// the thread with the given id (a join of that thread would deadlock).
bool NvsIsServingSendFrom(DWORD senderThreadId);
// Ends the wait of that thread's send that the calling thread is handling
// now (the innermost one): its SendMessage returns `result` at once while the
// handler goes on. false when the calling thread handles no send from it.
// A stop path that must join the sender calls it first.
bool NvsReplyToSendFrom(DWORD senderThreadId, LRESULT result);

// Waits for the handles (through the kernel layer's waits) while serving
// messages sent to the calling thread's windows. Returns WAIT_OBJECT_0 + i for
// a signalled handle, WAIT_OBJECT_0 + count when a posted message waits in
// the queue, WAIT_TIMEOUT or WAIT_FAILED.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD timeoutMs, DWORD wakeMask);

// ---- display-side calls ----------------------------------------------------
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL SystemParametersInfo(UINT action, UINT uiParam, LPVOID pvParam, UINT winIni);
BOOL SystemParametersInfoA(UINT action, UINT uiParam, LPVOID pvParam, UINT winIni);
// Never blocks: an error trace and one line on stderr; returns IDOK.
int MessageBox(HWND hwnd, LPCSTR text, LPCSTR caption, UINT type);
int MessageBoxA(HWND hwnd, LPCSTR text, LPCSTR caption, UINT type);
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
HWND GetDesktopWindow();
// The host's main window as set with NvsSetMainWnd (NULL by default).
HWND AfxGetMainWnd();
void NvsSetMainWnd(HWND hwnd);

BOOL GetClientRect(HWND hwnd, LPRECT rect);
BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL ClientToScreen(HWND hwnd, LPPOINT point);
int GetSystemMetrics(int index);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
BOOL GetMonitorInfo(HMONITOR monitor, LPMONITORINFO info);
BOOL GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info);
// Calls proc for every monitor, primary first, with its monitor rectangle,
// until proc returns FALSE. hdc and clip are ignored.
typedef BOOL (*MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);
BOOL EnumDisplayMonitors(HDC hdc, LPCRECT clip, MONITORENUMPROC proc, LPARAM data);

// Seam for the display backend: called (on the calling thread) for every
// InvalidateRect of a live window. NULL restores the default (recording only).
typedef void (*NvsInvalidateHook)(HWND hwnd, const RECT* rect);
void NvsSetInvalidateHook(NvsInvalidateHook hook);

