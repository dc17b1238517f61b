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


// ---- wave devices ------------------------------------------------------------------
// Block-queue devices on the same backend and device lists as above (wave
// out = the playback devices, wave in = the capture devices; on SDL2 each
// handle opens its own SDL device and the volume is a gain). The host queues
// headers; each played or filled header comes back
// marked done through the callback, on one audio thread of the layer that
// holds no lock of the layer while calling, so the callback may prepare, add
// and write headers. Close waits until the device's callbacks are delivered.
typedef UINT MMRESULT;  // 0 or an MMSYSERR_ / WAVERR_ number
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#ifndef MMSYSERR_INVALPARAM
#define MMSYSERR_INVALPARAM 11u
#endif
#define WAVERR_BADFORMAT 32u
#define WAVERR_STILLPLAYING 33u
#define WAVERR_UNPREPARED 34u

#define WAVE_MAPPER 0xFFFFFFFFu
#define WAVE_FORMAT_QUERY 0x00000001u
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_FUNCTION 0x00030000u

#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_BEGINLOOP 0x00000004u
#define WHDR_ENDLOOP 0x00000008u
#define WHDR_INQUEUE 0x00000010u

#define WOM_OPEN 0x3BBu
#define WOM_CLOSE 0x3BCu
#define WOM_DONE 0x3BDu
#define WIM_OPEN 0x3BEu
#define WIM_CLOSE 0x3BFu
#define WIM_DATA 0x3C0u

struct WAVEHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};
typedef WAVEHDR* LPWAVEHDR;

#define MAXPNAMELEN 32
struct WAVEOUTCAPS {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  CHAR szPname[MAXPNAMELEN];  // at most 31 characters
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
  DWORD dwSupport;
};
struct WAVEINCAPS {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  CHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
};
typedef WAVEOUTCAPS* LPWAVEOUTCAPS;
typedef WAVEINCAPS* LPWAVEINCAPS;
#define WAVECAPS_VOLUME 0x0004u
#define WAVECAPS_LRVOLUME 0x0008u

struct NvsWaveDevice;
typedef NvsWaveDevice* HWAVEOUT;
typedef NvsWaveDevice* HWAVEIN;
typedef HWAVEOUT* LPHWAVEOUT;
typedef HWAVEIN* LPHWAVEIN;
// (device, message, instance value, header for DONE/DATA, 0)
typedef void (*NVS_WAVECALLBACK)(NvsWaveDevice* device, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                                 DWORD_PTR param2);

// ---- backend choice ------------------------------------------------------------------
enum NvsAudioBackend { NVS_AUDIO_VIRTUAL = 0, NVS_AUDIO_SDL2 = 1 };
// Chooses the backend for objects created from now on: a host that wants
// the sound card calls this with NVS_AUDIO_SDL2 before it starts a view or
// a player. SDL2 is refused (FALSE, nothing changes) without SDL2 support
// or without any device. Any thread.
NVS_API BOOL NvsAudioSetBackend(NvsAudioBackend backend);
NVS_API NvsAudioBackend NvsAudioGetBackend();

// The library's own sources and its tests also see the layer's calls.
#ifdef NVS_INTERNAL_HEADERS
#include "platform/internal/audio.h"
#endif
