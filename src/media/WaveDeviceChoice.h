// Choosing a wave device by a part of its product name, shared by the wave
// input and output classes.
#pragma once

#include <cstring>

#include "platform/audio.h"

namespace nvs_wave {

// Walks the devices in order and gives the first whose product name
// contains `name` (case-sensitive; "" matches the first device), else
// WAVE_MAPPER. Each caps result goes to *lastResult.
template <class Caps, class GetCaps>
UINT ChooseDevice(UINT count, const char* name, GetCaps getCaps, DWORD* lastResult) {
  for (UINT i = 0; i < count; ++i) {
    Caps caps;
    std::memset(&caps, 0, sizeof(caps));
    MMRESULT r = getCaps(static_cast<UINT_PTR>(i), &caps, static_cast<UINT>(sizeof(caps)));
    *lastResult = r;
    if (r != MMSYSERR_NOERROR) continue;
    caps.szPname[MAXPNAMELEN - 1] = '\0';
    if (std::strstr(caps.szPname, name) != nullptr) return i;
  }
  return WAVE_MAPPER;
}

// Silence of a PCM format: 0x80 for 8-bit samples, else 0x00.
inline int SilenceByte(const WAVEFORMATEX& f) { return f.wBitsPerSample == 8 ? 0x80 : 0x00; }

}  // namespace nvs_wave
