// General-purpose thread object with an optional queue of numeric commands
// that the owner posts and the thread reads, a start/stop protocol, and an
// optional lock shared by every object of the same name.
//
// Failures of Start, Stop and ForceEnd are thrown as CThreadException (by
// value). The process-wide lock of the class is held only around queue and
// field access, never across polls and waits, so a stop that polls never
// keeps the worker from taking its commands.
//
// Commands: Start posts 2, Stop posts 7; the meaning of 2 to 7 lies with
// the derived class. A thread that reads 7 should leave Run; Run's result is
// the thread's exit code.
#pragma once

#include <deque>

#include "CThreadException.h"
#include "platform/cstring.h"
#include "platform/kernel.h"
#include "platform/types.h"

struct NvsSharedThreadLock;

class NVS_API CThread : public CObject {
 public:
  explicit CThread(DWORD_PTR value1 = 0, DWORD_PTR value2 = 0);
  // A running thread is ended as ForceEnd does (without throwing).
  ~CThread() override;

  // Set before Start: a command queue with its event, and a lock shared by
  // all objects of the same name.
  void EnableCommandQueue(BOOL enable);
  void UseSharedLock(BOOL enable, const char* name);

  // Throws 2 "Thread is already started!" when running, 4 when the command
  // event cannot be made, 1 when the thread cannot be made, 5 when command 2
  // cannot be posted.
  void Start();
  // Posts 7 and polls every 100 ms while the thread runs, at most `limit`
  // polls (-1: no limit). Gives the exit code; 1 when the thread has ended
  // (its handle and shared lock are then released), 0 while it still runs.
  int Stop(DWORD& exitCode, int limit = -1);
  // Ends the thread without killing it: command 7 goes first in the queue,
  // the stop flag is set and the thread is joined without a limit; then the
  // exit code is stored, handle and shared lock are released and OnThreadEnd
  // runs. Called from the thread itself with quiet 0 it throws code 3.
  void ForceEnd(DWORD exitCode, BOOL quiet = FALSE);

  // Appends a command unless it equals the last queued one; signals the
  // command event. Without a queue it does nothing and succeeds.
  BOOL PostCommand(DWORD command);
  BOOL PostCommand3() { return PostCommand(3); }
  BOOL PostCommand4() { return PostCommand(4); }
  BOOL PostCommand5() { return PostCommand(5); }
  BOOL PostCommand6() { return PostCommand(6); }
  BOOL PostCommandFirst(DWORD command);
  // The oldest command, removed from the queue; 0 when the queue is empty.
  DWORD TakeCommand();
  // Takes a command, waiting up to `ms` for one; on a time-out sets
  // timedOut to 1 and gives 0.
  DWORD WaitForCommand(BOOL& timedOut, DWORD ms);
  void ClearCommands();

  // Polls every 100 ms until the activity state equals `state` or the
  // thread has gone, at most `limit` polls (-1: no limit). 1 when reached.
  int WaitForState(int state, int limit = -1);

  // The shared lock of the name (only when the object uses one).
  void Lock();
  void Unlock();

  BOOL IsRunning();
  DWORD GetExitCode();
  BOOL SetPriority(int priority);
  // 0x7FFFFFFF without a thread.
  int GetPriority();

  HANDLE GetHandle();
  DWORD GetThreadId();
  UINT GetStackSize() const { return m_nStackSize; }
  void SetStackSize(UINT size) { m_nStackSize = size; }
  int GetActivity();
  void SetActivity(int state);
  void GetValues(DWORD_PTR& value1, DWORD_PTR& value2);
  void SetValues(DWORD_PTR value1, DWORD_PTR value2);
  // NULL restores default security.
  void SetSecurityAttributes(const SECURITY_ATTRIBUTES* sa);
  const SECURITY_ATTRIBUTES* GetSecurityAttributes() const { return m_pSecurity; }

  // Users of a name's shared lock (0 once the last one has released it).
  static int SharedLockUsers(const char* name);

 protected:
  // The thread's work; its result is the exit code.
  virtual DWORD Run() = 0;
  // Called after a forced end has released the thread.
  virtual void OnThreadEnd() {}
  // Set by ForceEnd; Run should return soon after.
  BOOL StopRequested() const;

 private:
  static DWORD ThreadProc(LPVOID param);
  void ReleaseThreadLocked();

  BOOL m_bCommandQueue;
  BOOL m_bSharedLock;
  CString m_strName;
  NvsSharedThreadLock* m_pSharedLock;
  SECURITY_ATTRIBUTES m_security;
  SECURITY_ATTRIBUTES* m_pSecurity;
  HANDLE m_hThread;
  HANDLE m_hCommandEvent;
  DWORD m_dwThreadId;
  UINT m_nStackSize;
  DWORD m_dwExitCode;
  int m_nActivity;
  DWORD_PTR m_value1;
  DWORD_PTR m_value2;
  std::deque<DWORD> m_commands;
  volatile LONG m_bStop;
};
