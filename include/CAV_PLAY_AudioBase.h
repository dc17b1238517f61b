// A PCM format with its derived values (block alignment, bytes per second)
// and a buffer size in samples; the base of the wave audio classes and of the
// exported ring buffer.
#pragma once

#include "platform/audio.h"
#include "platform/types.h"

class NVS_API CAV_PLAY_AudioBase {
 public:
  // PCM, 1 channel, 8000 samples per second, 16 bits, extra size 0, buffer
  // size 320 samples.
  CAV_PLAY_AudioBase();
  virtual ~CAV_PLAY_AudioBase();

  // Copies the whole record, extra size included, deriving nothing.
  void SetFormat(const WAVEFORMATEX* pFormat);
  WAVEFORMATEX* GetFormat();

  // Each setter recomputes the derived values (Update).
  void SetSamplesPerSecond(DWORD dwSamplesPerSec);
  DWORD GetSamplesPerSecond() const;
  void SetChannels(WORD wChannels);
  WORD GetChannels() const;
  void SetBitsPerSample(WORD wBitsPerSample);
  WORD GetBitsPerSample() const;
  void SetcbSize(WORD cbSize);
  WORD GetcbSize() const;
  void SetBufferSize(int nSamples);
  int GetBufferSize() const;

  // Block alignment = channels x bits / 8; bytes per second = rate x that.
  void Update();
  // 1 when the last platform result kept by a derived class is not 0.
  int IsError() const;

 protected:
  WAVEFORMATEX m_WaveFormat;
  int m_nBufferSize;
  // Last platform result; written by the classes that talk to a device.
  DWORD m_dwLastResult;
};
