// What the sound stand-in's buffer devices (audio.cpp) and its wave devices
// (wave.cpp) share: the device lists, the played log, the capture source,
// the pacer that moves both in real time and the format check.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/testhooks.h"

namespace nvs_audio {

struct Device {
  std::string name;  // description, at most 259 characters
  GUID guid;
};

// The device list in force for the backend in force (given back in *backend).
std::vector<Device> CurrentDevices(NvsAudioDirection direction, NvsAudioBackend* backend);
// Index of the system's default device in a list of `count` devices.
size_t DefaultDeviceIndex(NvsAudioDirection direction, size_t count);
// Remembers the device index that an open chose (NvsVirtualAudioLastOpenedDevice).
void NoteOpened(NvsAudioDirection direction, int index);

// PCM, 1 or 2 channels, 8 or 16 bits, a rate the buffers take, and derived
// values that agree; the extra size is not looked at.
bool ValidFormat(const WAVEFORMATEX* f);

// Identity of a new buffer or wave device in the played log (1, 2, ...).
DWORD NextObjectId();
void LogRun(DWORD id, DWORD frequency, LONG volume, const BYTE* p, size_t n);

// Fills `out` from the capture source, silence where it runs out.
void TakeCapture(BYTE* out, size_t n, BYTE silence);
// Drops up to n bytes of the capture source (input that nothing took).
void DropCapture(size_t n);

// Runs `change` under the pacer's life lock, then starts the pacer (it runs
// while buffers or wave devices exist) or stops it when nothing is left.
void PacerAttach(const std::function<void()>& change);
void PacerDetach(const std::function<void()>& change);

// ---- provided by the wave devices ------------------------------------------
struct WaveDevices {
  // Moves every open wave device by `micros` of audio; in lockstep each
  // step waits until the callbacks of what finished are delivered.
  static void StepAll(uint64_t micros, bool lockstep, DWORD timeoutMs);
  // Real-time pacing: each device moves by the time since it last moved.
  static void PaceAll(uint64_t nowUs);
  static bool AnyOpen();
  // Faults, volumes and counters back to their defaults.
  static void Reset();
};

}  // namespace nvs_audio
