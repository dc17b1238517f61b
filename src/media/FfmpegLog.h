// FFmpeg messages of the library's own objects go to the trace channel;
// every other FFmpeg message goes where FFmpeg would send it anyway.
//
// FFmpeg has one process-wide log callback and no way to read it back, so
// the library installs its router once, when it is loaded (before a host's
// main runs): messages whose object is registered here become traces,
// everything else is handed to av_log_default_callback unchanged (the host's
// av_log_set_level and av_log_set_flags keep working). The library never sets
// the callback again, so a host that installs its own callback at any time
// keeps it and sees every message, the library's included.
#pragma once

// Registers an FFmpeg object (a codec context, its private context, a
// scaler) as the library's own until it is unregistered. Call the
// unregister before freeing the object. NULL is ignored.
void NvsFfmpegLogOwn(const void* object);
void NvsFfmpegLogDisown(const void* object);

// While one lives on a thread, that thread's FFmpeg traces are held and
// written when the outermost one goes: declared before a lock's guard, the
// texts go out after the lock is released (a trace may wait for a slow
// viewer; the process-wide decoder lock must not wait with it).
class NvsFfmpegLogDefer {
 public:
  NvsFfmpegLogDefer();
  ~NvsFfmpegLogDefer();
  NvsFfmpegLogDefer(const NvsFfmpegLogDefer&) = delete;
  NvsFfmpegLogDefer& operator=(const NvsFfmpegLogDefer&) = delete;
};
