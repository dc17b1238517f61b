// The sound-layer calls the library itself makes (opening sound and wave
// devices). Not installed: a host sees the interfaces and records of
// platform/audio.h and the backend choice.
#pragma once

#include "platform/audio.h"
#include "platform/timer.h"

// ---- devices ----------------------------------------------------------------------
// The enumerations call back first for the default entry (null GUID), then
// once per device with a non-zero GUID that stays the same for the same name
// and a description of at most 259 characters; FALSE from the callback ends
// the walk. No devices: no calls at all.
typedef BOOL (*LPDSENUMCALLBACKA)(LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context);
HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);
HRESULT DirectSoundCaptureEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context);

// NULL or an all-zero GUID opens the default device; an unknown GUID
// or no device gives DSERR_NODRIVER.
HRESULT DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* ds, LPUNKNOWN outer);
HRESULT DirectSoundCaptureCreate(LPCGUID device, LPDIRECTSOUNDCAPTURE* dsc, LPUNKNOWN outer);

UINT waveOutGetNumDevs();
MMRESULT waveOutGetDevCaps(UINT_PTR deviceId, LPWAVEOUTCAPS caps, UINT size);
// deviceId: WAVE_MAPPER (the default device) or an index (unknown, or no
// device: MMSYSERR_BADDEVICEID). With
// WAVE_FORMAT_QUERY only the format is checked (handle may be NULL).
// callback: an NVS_WAVECALLBACK cast to DWORD_PTR with CALLBACK_FUNCTION.
MMRESULT waveOutOpen(LPHWAVEOUT handle, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
// Refused with WAVERR_STILLPLAYING while headers are queued. Reset and close
// return once every callback of the device (one in flight included) is
// delivered, and none comes after them.
MMRESULT waveOutClose(HWAVEOUT handle);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size);  // queued: 33
MMRESULT waveOutWrite(HWAVEOUT handle, LPWAVEHDR header, UINT size);           // unprepared: 34
// Every queued header comes back done (WOM_DONE), in order.
MMRESULT waveOutReset(HWAVEOUT handle);
// Left volume in the low word, right in the high word (0xFFFF = full); the
// device keeps it after the handle closes.
MMRESULT waveOutSetVolume(HWAVEOUT handle, DWORD volume);
MMRESULT waveOutGetVolume(HWAVEOUT handle, LPDWORD volume);

UINT waveInGetNumDevs();
MMRESULT waveInGetDevCaps(UINT_PTR deviceId, LPWAVEINCAPS caps, UINT size);
MMRESULT waveInOpen(LPHWAVEIN handle, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveInClose(HWAVEIN handle);
MMRESULT waveInPrepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size);
MMRESULT waveInUnprepareHeader(HWAVEIN handle, LPWAVEHDR header, UINT size);
MMRESULT waveInAddBuffer(HWAVEIN handle, LPWAVEHDR header, UINT size);
MMRESULT waveInStart(HWAVEIN handle);
// Stops filling; the header being filled comes back with what it holds.
MMRESULT waveInStop(HWAVEIN handle);
// Stops, and every queued header comes back done (WIM_DATA), in order.
MMRESULT waveInReset(HWAVEIN handle);

