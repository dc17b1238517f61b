// Test hooks of the library: fault switches, counters, recording windows
// and the controls of the virtual sound device. Not installed and not
// exported; test programs reach them by linking the internal static
// library. The test clock is in platform/timer.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/display.h"
#include "platform/window.h"

// ---- window layer ------------------------------------------------------------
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
//  - 0x464 (when lParam != 0), 0x465, 0x469, 0x46C, 0x49A, 0x46A:
//    wParam is a text pointer valid during the call (copied when not NULL);
//  - 0x468: wParam is a CString* valid during the call (its text copied);
//  - WM_COPYDATA: the bytes of the data;
//  - others (0x466 digit, 0x46B, 0x470, 0x4C8 stop code, ...): numbers only.
class NvsRecordingWindow {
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

// ---- test hooks ------------------------------------------------------------
// The next `count` posts of message `msg` (0: any message) fail as if the
// queue were full; count < 0 makes every such post fail until reset with 0.
void NvsTestFailPosts(UINT msg, int count);
// Geometry: the client rectangle (size), its screen position and the monitor.
BOOL NvsTestSetWindowGeometry(HWND hwnd, const RECT& client, POINT screenPos,
                              int monitorIndex);
// Replaces the monitor list (index 0 is the primary). Default: one 1920x1080.
void NvsTestSetMonitors(const RECT* monitors, int count);
// Number of InvalidateRect calls on the window since it was created.
int NvsTestInvalidateCount(HWND hwnd);
// Number of messages waiting in the owner's posted queue.
size_t NvsTestPostedCount(HWND hwnd);

// ---- sound layer: the virtual sound device --------------------------------
// ---- virtual backend controls -----------------------------------------------------------
enum NvsAudioDirection { NVS_AUDIO_PLAYBACK = 0, NVS_AUDIO_CAPTURE = 1 };

// Replaces the device list of one direction (default: one device each,
// "Virtual Audio Output" and "Virtual Audio Input"). Names may repeat.
void NvsVirtualAudioSetDevices(NvsAudioDirection direction, const std::vector<std::string>& names);

// Real time (default): cursors follow the monotonic clock (test clock
// applied). Manual: cursors move only in NvsVirtualAudioAdvance.
enum NvsAudioClock { NVS_AUDIO_CLOCK_REAL = 0, NVS_AUDIO_CLOCK_MANUAL = 1 };
void NvsVirtualAudioSetClock(NvsAudioClock clock);

// Manual clock: moves every running buffer's cursor (and every wave device) by ms milliseconds of
// audio at its frequency (fractions carry over), signalling each position it
// passes. In lockstep (the default) it waits after each signal until the
// buffer has been unlocked once more (the consumer has refilled or drained
// its block), for at most timeoutMs of real time per signal.
void NvsVirtualAudioAdvance(DWORD ms);
void NvsVirtualAudioSetLockstep(BOOL on, DWORD timeoutMs = 2000);

// What the playback cursors passed, in order. Consecutive bytes of one
// buffer with the same frequency and volume form one run.
struct NvsPlayedRun {
  DWORD bufferId;   // 1, 2, ... in creation order (buffers and wave devices)
  DWORD frequency;  // Hz in force while these bytes were passed
  LONG volume;      // hundredths of a dB in force; for a wave device its volume word
  std::vector<BYTE> data;
};
std::vector<NvsPlayedRun> NvsVirtualAudioPlayed();
// All played bytes concatenated.
std::vector<BYTE> NvsVirtualAudioPlayedBytes();
void NvsVirtualAudioClearPlayed();

// PCM that capture buffers take, in order, as their cursors move (one source
// shared by all capture buffers); silence once it is used up.
void NvsVirtualAudioFeedCapture(const BYTE* pcm, size_t length);
size_t NvsVirtualAudioCapturePending();

// Unlock calls made on all buffers so far, and a wait until that count has
// reached `count` (TRUE) or timeoutMs of real time have passed (FALSE).
ULONGLONG NvsVirtualAudioUnlockCount();
BOOL NvsVirtualAudioWaitUnlocks(ULONGLONG count, DWORD timeoutMs);

// Fault switches: while set to a failure code, the operation gives it.
enum NvsAudioFault {
  NVS_AUDIO_FAULT_CREATE = 0,     // DirectSoundCreate8, DirectSoundCaptureCreate
  NVS_AUDIO_FAULT_BUFFER,         // CreateSoundBuffer, CreateCaptureBuffer
  NVS_AUDIO_FAULT_BUFFER8,        // QueryInterface for IDirectSoundBuffer8
  NVS_AUDIO_FAULT_NOTIFY,         // QueryInterface for IDirectSoundNotify
  NVS_AUDIO_FAULT_POSITIONS,      // SetNotificationPositions
  NVS_AUDIO_FAULT_FREQUENCY,      // GetFrequency, SetFrequency
  NVS_AUDIO_FAULT_LOCK,           // Lock
  NVS_AUDIO_FAULT_START,          // Play, capture Start
  NVS_AUDIO_FAULT_POSITION,       // GetCurrentPosition
  NVS_AUDIO_FAULT_COUNT
};
void NvsVirtualAudioSetFault(NvsAudioFault fault, HRESULT result);  // DS_OK clears

// Fault switches of the wave devices: while set to an error number (such
// as 2, 4, 6, 7 or 32), the operation gives it.
enum NvsWaveFault {
  NVS_WAVE_FAULT_OPEN = 0,   // waveOutOpen / waveInOpen (queries included)
  NVS_WAVE_FAULT_PREPARE,    // Prepare
  NVS_WAVE_FAULT_UNPREPARE,  // Unprepare
  NVS_WAVE_FAULT_WRITE,      // waveOutWrite / waveInAddBuffer
  NVS_WAVE_FAULT_START,      // waveInStart
  NVS_WAVE_FAULT_RESET,      // Reset
  NVS_WAVE_FAULT_CLOSE,      // Close
  NVS_WAVE_FAULT_QUERY,      // opens with WAVE_FORMAT_QUERY only
  NVS_WAVE_FAULT_CAPS,       // GetDevCaps
  NVS_WAVE_FAULT_VOLUME,     // waveOutSetVolume / waveOutGetVolume
  NVS_WAVE_FAULT_COUNT
};
void NvsVirtualWaveSetFault(NvsWaveFault fault, MMRESULT result);  // 0 clears
// Only the nth call of the operation from now on (1: the next) gives
// result, once; the calls before it and after it act as the plain switch says.
void NvsVirtualWaveSetFaultAt(NvsWaveFault fault, MMRESULT result, unsigned nth);
// Callbacks delivered so far, and a wait until that count is reached.
ULONGLONG NvsVirtualWaveCallbackCount();
BOOL NvsVirtualWaveWaitCallbacks(ULONGLONG count, DWORD timeoutMs);
// Headers that came back done (WOM_DONE / WIM_DATA delivered) in a
// direction, and a wait for that count.
ULONGLONG NvsVirtualWaveHeadersDone(NvsAudioDirection direction);
BOOL NvsVirtualWaveWaitHeadersDone(NvsAudioDirection direction, ULONGLONG count, DWORD timeoutMs);
// Waits until no open wave device of the direction holds a queued header
// and all their callbacks are delivered: TRUE, or FALSE after timeoutMs.
BOOL NvsVirtualWaveWaitIdle(NvsAudioDirection direction, DWORD timeoutMs);
// Wave devices open now in a direction.
int NvsVirtualWaveOpenDevices(NvsAudioDirection direction);
// bufferId of an open wave device's bytes in the played log, 0 for none.
DWORD NvsVirtualWaveLogId(NvsWaveDevice* handle);
// The system's default device of a direction (index in its list; one
// outside the list means the first): WAVE_MAPPER and a null GUID open it.
// Default 0.
void NvsVirtualAudioSetDefaultDevice(NvsAudioDirection direction, size_t index);

// Index in its direction's device list of the device that the last
// successful DirectSoundCreate8 / DirectSoundCaptureCreate opened, -1 before.
int NvsVirtualAudioLastOpenedDevice(NvsAudioDirection direction);

// Number of playback and capture buffers alive now, and of those whose
// cursor runs (played or started).
int NvsVirtualAudioLiveBuffers();
int NvsVirtualAudioRunningBuffers();

// Back to the defaults: devices (the first is the default), real clock,
// lockstep on, no faults, wave volumes full, empty played log and capture
// source. Buffers and wave devices alive stay as they are.
void NvsVirtualAudioReset();

// ---- display layer: faults, counters and framebuffer reads ----------------
enum NvsDisplayFault {
  NVS_FAULT_CREATE_DEVICE = 0,
  NVS_FAULT_COOPERATIVE_LEVEL,
  NVS_FAULT_GET_CAPS,
  NVS_FAULT_CREATE_PRIMARY,
  NVS_FAULT_CREATE_OFFSCREEN,
  NVS_FAULT_CREATE_OVERLAY,
  NVS_FAULT_CREATE_CLIPPER,
  NVS_FAULT_CLIPPER_SETHWND,
  NVS_FAULT_SET_CLIPPER,
  NVS_FAULT_GET_DC,
  NVS_FAULT_LOCK,       // the error given (default DDERR_GENERIC)
  NVS_FAULT_BLT,        // the error given; DDERR_SURFACELOST also loses the destination
  NVS_FAULT_LOCK_LOST,  // the locked surface becomes lost
  NVS_FAULT_D3D_CREATE_DEVICE,
  NVS_FAULT_D3D_CREATE_SURFACE,
  NVS_FAULT_D3D_LOCK,           // the error given (default D3DERR_INVALIDCALL)
  NVS_FAULT_D3D_STILLDRAWING,   // LockRect gives D3DERR_WASSTILLDRAWING
  NVS_FAULT_D3D_STRETCH,
  NVS_FAULT_D3D_PRESENT,
  NVS_FAULT_COUNT
};

struct NvsBltRecord {
  RECT dest;         // as asked, in surface coordinates
  RECT source;       // as used (the whole source for NULL)
  RECT clipped;      // what was written (empty when clipped away)
  bool colorFill;
  HRESULT result;
};

struct NvsDisplayStats {
  int devicesCreated = 0;
  int primariesCreated = 0;
  int offscreensCreated = 0;  // off-screen plain surfaces
  int overlaysCreated = 0;
  int surfacesReleased = 0;   // surfaces destroyed
  int clippersCreated = 0;
  int blits = 0;              // Blt calls, fills included
  int colorFills = 0;
  int locks = 0;
  int restores = 0;
  int getDCs = 0;
  int d3dDevices = 0;
  int d3dPresents = 0;
  RECT lastPresent{0, 0, 0, 0};  // client area written, on its monitor
  DWORD lastOffscreenFlags = 0;
  DWORD lastOffscreenCaps = 0;
  DWORD lastOffscreenFourCC = 0;
  HWND lastCooperativeWindow = nullptr;
  NvsBltRecord lastBlt{};
};
// Back to the defaults: one RGB32 display format, YV12, stretch and video
// memory caps, no overlay, no Direct3D; faults and counters cleared;
// framebuffers dropped (made again, black, on first use).
void NvsDisplayReset();
// The next `count` calls at the fault point fail with `error` (0: the point's
// usual error); count < 0 fails every call until set again with 0.
void NvsDisplaySetFault(NvsDisplayFault fault, int count, HRESULT error = 0);
NvsDisplayStats NvsDisplayGetStats();
int NvsDisplayLiveSurfaces();

// Framebuffer of a monitor (index in the window layer's list) as 0x00RRGGBB
// pixels, rows top to bottom; FALSE for an unknown monitor.
BOOL NvsDisplayReadMonitor(int monitor, std::vector<uint32_t>* pixels, int* width, int* height);
// The window's client area as it shows on its monitor (parts off the monitor
// read as 0); FALSE for a dead window.
BOOL NvsDisplayReadClient(HWND hwnd, std::vector<uint32_t>* pixels, int* width, int* height);
// Paints a rectangle of a monitor's framebuffer (screen coordinates of that
// monitor) with a colour, as other windows would.
BOOL NvsDisplayFillMonitor(int monitor, const RECT& rect, COLORREF colour);
// Frames the SDL2 presenter has shown since it started, and of those the
// ones that showed a picture through a YUV texture.
int NvsDisplayPresentedFrames();
int NvsDisplayPresentedYuvFrames();
// Reads a pixel (client coordinates) back from the real window showing a
// draw window (0x00RRGGBB) after the presenter has shown the latest changes;
// FALSE when not running or the draw window is not shown.
BOOL NvsDisplaySdlReadPixel(HWND hwnd, int x, int y, uint32_t* rgb);

// ---- trace channel -------------------------------------------------------------
// Test hooks of the trace channel: the send time-out (0 restores 10000 ms)
// and a reset of the cached viewer handle, so the next trace looks it up as
// the first trace of the process does.
void NvsTraceSetSendTimeout(UINT timeoutMs);
void NvsTraceResetViewerCache();
