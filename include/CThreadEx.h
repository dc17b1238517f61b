// Base class for worker threads that are objects in their own right.
//
// The constructor creates the thread held at its start gate; the derived
// class finishes its own construction and the owner calls ResumeThread. A
// derived class overrides InitInstance, Run and ExitInstance, and calls
// KillThread in its own destructor (before its members go).
//
// SuspendThread is a cooperative pause: the thread parks at its start gate,
// at PausePoint() calls that Run makes at its pass boundaries, or inside the
// layer's Sleep and waits. A class that calls PausePoint() or sleeps through
// the layer declares so with DeclarePausePoints(); without that, pausing a
// running thread fails (0xFFFFFFFF) so nobody believes it parked.
#pragma once

#include "platform/kernel.h"
#include "platform/types.h"

class NVS_API CThreadEx {
 public:
  CThreadEx();

  // Virtual operations in slot order.
  // Sets the kill flag, signals the kill event, releases a parked or
  // never-resumed thread, waits for it without a time limit and releases the
  // handles. Called on the worker itself it only sets the flag and the event;
  // the owner joins later. Idempotent; always 1.
  virtual int KillThread();
  // 1 when the kill event exists.
  virtual int InitInstance();
  virtual ~CThreadEx();
  virtual int Run() = 0;
  virtual int ExitInstance() = 0;

  // Starts the thread (called by the constructor with CREATE_SUSPENDED).
  // 1 when a thread was made.
  int CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
  // 0xFFFFFFFF without a thread; the unchanged count when it is below 1;
  // else the previous count (the thread runs on when it reaches 0).
  DWORD ResumeThread();
  // 0 without a thread; 0xFFFFFFFF after a kill or when the thread cannot
  // be parked; else the previous count, once the thread is parked.
  DWORD SuspendThread();
  int SetThreadPriority(int nPriority);
  int GetThreadPriority();
  // 1 when the suspend count is 0.
  int ThreadRunning();

  HANDLE m_hThread;          // visible handle; cleared by the routine at its end
  DWORD m_nThreadID;         // layer thread id
  volatile LONG m_lSuspendCount;  // 1 after construction
  volatile LONG m_bKill;     // set to 1 by KillThread
  HANDLE m_hKillEvent;       // auto-reset, signalled by KillThread

 protected:
  // Declares that Run reaches PausePoint() (or the layer's Sleep and waits)
  // regularly, so SuspendThread may pause the thread while it runs.
  void DeclarePausePoints(BOOL declared = TRUE);
  // A pause point for Run's pass boundaries: parks while a pause is
  // requested. Returns 1 when the kill flag is set.
  int PausePoint();

 private:
  static unsigned ThreadRoutine(void* param);
  // Creates the kill event.
  void InitialRes();

  HANDLE m_hJoin;               // private handle, joined and closed once
  CRITICAL_SECTION m_lock;      // guards m_hThread, m_hJoin, m_hKillEvent
  volatile LONG m_bDestroying;  // the base destructor has begun
  volatile LONG m_bStarted;     // the routine has left its start gate
};
