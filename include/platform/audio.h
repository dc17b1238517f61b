// Sound devices of the platform stand-in layer: looping playback buffers with
// position notifications, volume and frequency control, and looping capture
// buffers with position notifications, behind small reference-counted
// interfaces.
//
// Two backends serve them. The virtual backend (the default) has device
// lists that tests set, records every byte that a playback cursor passes
// (with the frequency and volume in force), fills capture buffers from PCM
// that tests feed (silence when nothing is fed), and moves its cursors either
// in real time (test clock applied) or only when a test advances them. The
// SDL2 backend (opt in, only when a device exists) plays and captures on the
// machine's audio devices; the SDL callback drives the cursor and a stream
// converts from the buffer's frequency to the device rate.
//
// Rules that hold for both: buffers start zero-filled; an event of a
// notification position is signalled when the cursor passes that byte; the
// layer never holds its own lock while it signals an event or calls back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/types.h"

// ---- PCM format ---------------------------------------------------------------
#ifndef NVS_WAVEFORMATEX_DEFINED
#define NVS_WAVEFORMATEX_DEFINED
#define WAVE_FORMAT_PCM 1
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
typedef WAVEFORMATEX* LPWAVEFORMATEX;
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
#endif

// ---- interface identities and the reference-counted base ----------------------
#ifndef NVS_IUNKNOWN_DEFINED
#define NVS_IUNKNOWN_DEFINED
typedef GUID IID;
typedef const GUID& REFIID;
typedef const GUID& REFGUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#endif

// An object lives while references to it are held; Release of the last one
// destroys it. QueryInterface adds a reference to what it gives out.
class NVS_API IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
NVS_API extern const GUID IID_IUnknown;
#endif

// ---- result codes ----------------------------------------------------------------
#define DS_OK S_OK
#define DSERR_INVALIDPARAM static_cast<HRESULT>(0x80070057u)
#define DSERR_ALLOCATED static_cast<HRESULT>(0x8878000Au)
#define DSERR_INVALIDCALL static_cast<HRESULT>(0x88780032u)
#define DSERR_NODRIVER static_cast<HRESULT>(0x88780078u)

// ---- playback --------------------------------------------------------------------
#define DSSCL_NORMAL 0x00000001u

#define DSBCAPS_PRIMARYBUFFER 0x00000001u
#define DSBCAPS_STATIC 0x00000002u
#define DSBCAPS_LOCSOFTWARE 0x00000008u
#define DSBCAPS_CTRLFREQUENCY 0x00000020u
#define DSBCAPS_CTRLPAN 0x00000040u
#define DSBCAPS_CTRLVOLUME 0x00000080u
#define DSBCAPS_CTRLPOSITIONNOTIFY 0x00000100u
#define DSBCAPS_GLOBALFOCUS 0x00008000u

#define DSBPLAY_LOOPING 0x00000001u
#define DSBLOCK_FROMWRITECURSOR 0x00000001u
#define DSBLOCK_ENTIREBUFFER 0x00000002u
#define DSBSTATUS_PLAYING 0x00000001u
#define DSBSTATUS_LOOPING 0x00000004u

#define DSBVOLUME_MIN (-10000)
#define DSBVOLUME_MAX 0
#define DSBFREQUENCY_ORIGINAL 0u
#define DSBFREQUENCY_MIN 100u
#define DSBFREQUENCY_MAX 200000u
#define DSBSIZE_MIN 4u
#define DSBSIZE_MAX 0x0FFFFFFFu
#define DSBPN_OFFSETSTOP 0xFFFFFFFFu

struct DSBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  LPWAVEFORMATEX lpwfxFormat;
  GUID guid3DAlgorithm;
};
typedef DSBUFFERDESC* LPDSBUFFERDESC;
typedef const DSBUFFERDESC* LPCDSBUFFERDESC;

struct DSBPOSITIONNOTIFY {
  DWORD dwOffset;       // byte whose passing signals the event
  HANDLE hEventNotify;  // an event of the kernel layer
};
typedef const DSBPOSITIONNOTIFY* LPCDSBPOSITIONNOTIFY;

// A looping secondary buffer. Lock gives one part, or two when the range
// wraps at the end; the cursor moves at the frequency in force.
class NVS_API IDirectSoundBuffer : public IUnknown {
 public:
  virtual HRESULT GetCurrentPosition(LPDWORD playCursor, LPDWORD writeCursor) = 0;
  virtual HRESULT GetStatus(LPDWORD status) = 0;
  virtual HRESULT GetVolume(LPLONG volume) = 0;       // hundredths of a dB, -10000..0
  virtual HRESULT SetVolume(LONG volume) = 0;         // outside -10000..0: DSERR_INVALIDPARAM
  virtual HRESULT GetFrequency(LPDWORD frequency) = 0;
  virtual HRESULT SetFrequency(DWORD frequency) = 0;  // 0 restores the format's rate
  virtual HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                       LPDWORD bytes2, DWORD flags) = 0;
  virtual HRESULT Unlock(LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) = 0;
  virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetCurrentPosition(DWORD position) = 0;
};
class NVS_API IDirectSoundBuffer8 : public IDirectSoundBuffer {};

// Notification positions of a buffer; accepted only while it is stopped.
class NVS_API IDirectSoundNotify : public IUnknown {
 public:
  virtual HRESULT SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) = 0;
};

class NVS_API IDirectSound8 : public IUnknown {
 public:
  virtual HRESULT SetCooperativeLevel(HWND window, DWORD level) = 0;  // accepts anything
  virtual HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, IDirectSoundBuffer** buffer, LPUNKNOWN outer) = 0;
};

typedef IDirectSound8* LPDIRECTSOUND8;
typedef IDirectSoundBuffer* LPDIRECTSOUNDBUFFER;
typedef IDirectSoundBuffer8* LPDIRECTSOUNDBUFFER8;
typedef IDirectSoundNotify* LPDIRECTSOUNDNOTIFY;

NVS_API extern const GUID IID_IDirectSoundBuffer;
NVS_API extern const GUID IID_IDirectSoundBuffer8;
NVS_API extern const GUID IID_IDirectSoundNotify;

// ---- capture -----------------------------------------------------------------------
#define DSCBSTART_LOOPING 0x00000001u

struct DSCBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  LPWAVEFORMATEX lpwfxFormat;
};
typedef const DSCBUFFERDESC* LPCDSCBUFFERDESC;

class NVS_API IDirectSoundCaptureBuffer : public IUnknown {
 public:
  // The capture cursor and the read cursor (everything before it is safe to read).
  virtual HRESULT GetCurrentPosition(LPDWORD capturePosition, LPDWORD readPosition) = 0;
  virtual HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                       LPDWORD bytes2, DWORD flags) = 0;
  virtual HRESULT Unlock(LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) = 0;
  virtual HRESULT Start(DWORD flags) = 0;
  virtual HRESULT Stop() = 0;
};

class NVS_API IDirectSoundCapture : public IUnknown {
 public:
  virtual HRESULT CreateCaptureBuffer(LPCDSCBUFFERDESC desc, IDirectSoundCaptureBuffer** buffer,
                                      LPUNKNOWN outer) = 0;
};
typedef IDirectSoundCapture* LPDIRECTSOUNDCAPTURE;
typedef IDirectSoundCaptureBuffer* LPDIRECTSOUNDCAPTUREBUFFER;

// ---- devices ----------------------------------------------------------------------
// The enumerations call back first for the default entry (null GUID), then
// once per device with a non-zero GUID that stays the same for the same name
// and a description of at most 259 characters; FALSE from the callback ends
// the walk. No devices: no calls at all.
typedef BOOL (*LPDSENUMCALLBACKA)(LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context);
NVS_API HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);
NVS_API HRESULT DirectSoundCaptureEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);

// NULL or an all-zero GUID opens the default (first) device; an unknown GUID
// or no device gives DSERR_NODRIVER.
NVS_API HRESULT DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* ds, LPUNKNOWN outer);
NVS_API HRESULT DirectSoundCaptureCreate(LPCGUID device, LPDIRECTSOUNDCAPTURE* dsc, LPUNKNOWN outer);

// ---- backend choice ------------------------------------------------------------------
enum NvsAudioBackend { NVS_AUDIO_VIRTUAL = 0, NVS_AUDIO_SDL2 = 1 };
// Chooses the backend for objects created from now on. SDL2 is refused
// (FALSE, nothing changes) without SDL2 support or without any device.
NVS_API BOOL NvsAudioSetBackend(NvsAudioBackend backend);
NVS_API NvsAudioBackend NvsAudioGetBackend();

// ---- virtual backend controls -----------------------------------------------------------
enum NvsAudioDirection { NVS_AUDIO_PLAYBACK = 0, NVS_AUDIO_CAPTURE = 1 };

// Replaces the device list of one direction (default: one device each,
// "Virtual Audio Output" and "Virtual Audio Input"). Names may repeat.
NVS_API void NvsVirtualAudioSetDevices(NvsAudioDirection direction, const std::vector<std::string>& names);

// Real time (default): cursors follow the monotonic clock (test clock
// applied). Manual: cursors move only in NvsVirtualAudioAdvance.
enum NvsAudioClock { NVS_AUDIO_CLOCK_REAL = 0, NVS_AUDIO_CLOCK_MANUAL = 1 };
NVS_API void NvsVirtualAudioSetClock(NvsAudioClock clock);

// Manual clock: moves every running buffer's cursor by ms milliseconds of
// audio at its frequency (fractions carry over), signalling each position it
// passes. In lockstep (the default) it waits after each signal until the
// buffer has been unlocked once more (the consumer has refilled or drained
// its block), for at most timeoutMs of real time per signal.
NVS_API void NvsVirtualAudioAdvance(DWORD ms);
NVS_API void NvsVirtualAudioSetLockstep(BOOL on, DWORD timeoutMs = 2000);

// What the playback cursors passed, in order. Consecutive bytes of one
// buffer with the same frequency and volume form one run.
struct NvsPlayedRun {
  DWORD bufferId;   // 1, 2, ... in creation order
  DWORD frequency;  // Hz in force while these bytes were passed
  LONG volume;      // hundredths of a dB in force
  std::vector<BYTE> data;
};
NVS_API std::vector<NvsPlayedRun> NvsVirtualAudioPlayed();
// All played bytes concatenated.
NVS_API std::vector<BYTE> NvsVirtualAudioPlayedBytes();
NVS_API void NvsVirtualAudioClearPlayed();

// PCM that capture buffers take, in order, as their cursors move (one source
// shared by all capture buffers); silence once it is used up.
NVS_API void NvsVirtualAudioFeedCapture(const BYTE* pcm, size_t length);
NVS_API size_t NvsVirtualAudioCapturePending();

// Unlock calls made on all buffers so far, and a wait until that count has
// reached `count` (TRUE) or timeoutMs of real time have passed (FALSE).
NVS_API ULONGLONG NvsVirtualAudioUnlockCount();
NVS_API BOOL NvsVirtualAudioWaitUnlocks(ULONGLONG count, DWORD timeoutMs);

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
NVS_API void NvsVirtualAudioSetFault(NvsAudioFault fault, HRESULT result);  // DS_OK clears

// Index in its direction's device list of the device that the last
// successful DirectSoundCreate8 / DirectSoundCaptureCreate opened, -1 before.
NVS_API int NvsVirtualAudioLastOpenedDevice(NvsAudioDirection direction);

// Number of playback and capture buffers alive now, and of those whose
// cursor runs (played or started).
NVS_API int NvsVirtualAudioLiveBuffers();
NVS_API int NvsVirtualAudioRunningBuffers();

// Back to the defaults: devices, real clock, lockstep on, no faults, empty
// played log and capture source. Buffers alive stay as they are.
NVS_API void NvsVirtualAudioReset();
