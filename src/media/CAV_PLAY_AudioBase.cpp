// PCM format holder shared by the wave audio classes and the exported ring.
#include "CAV_PLAY_AudioBase.h"

#include <cstring>

CAV_PLAY_AudioBase::CAV_PLAY_AudioBase() : m_nBufferSize(320), m_dwLastResult(0) {
  std::memset(&m_WaveFormat, 0, sizeof(m_WaveFormat));
  m_WaveFormat.wFormatTag = WAVE_FORMAT_PCM;
  m_WaveFormat.nChannels = 1;
  m_WaveFormat.nSamplesPerSec = 8000;
  m_WaveFormat.wBitsPerSample = 16;
  m_WaveFormat.cbSize = 0;
  Update();
}

CAV_PLAY_AudioBase::~CAV_PLAY_AudioBase() = default;

void CAV_PLAY_AudioBase::SetFormat(const WAVEFORMATEX* pFormat) {
  if (pFormat != nullptr) std::memcpy(&m_WaveFormat, pFormat, sizeof(m_WaveFormat));
}

WAVEFORMATEX* CAV_PLAY_AudioBase::GetFormat() { return &m_WaveFormat; }

void CAV_PLAY_AudioBase::SetSamplesPerSecond(DWORD dwSamplesPerSec) {
  m_WaveFormat.nSamplesPerSec = dwSamplesPerSec;
  Update();
}
DWORD CAV_PLAY_AudioBase::GetSamplesPerSecond() const { return m_WaveFormat.nSamplesPerSec; }

void CAV_PLAY_AudioBase::SetChannels(WORD wChannels) {
  m_WaveFormat.nChannels = wChannels;
  Update();
}
WORD CAV_PLAY_AudioBase::GetChannels() const { return m_WaveFormat.nChannels; }

void CAV_PLAY_AudioBase::SetBitsPerSample(WORD wBitsPerSample) {
  m_WaveFormat.wBitsPerSample = wBitsPerSample;
  Update();
}
WORD CAV_PLAY_AudioBase::GetBitsPerSample() const { return m_WaveFormat.wBitsPerSample; }

void CAV_PLAY_AudioBase::SetcbSize(WORD cbSize) {
  m_WaveFormat.cbSize = cbSize;
  Update();
}
WORD CAV_PLAY_AudioBase::GetcbSize() const { return m_WaveFormat.cbSize; }

void CAV_PLAY_AudioBase::SetBufferSize(int nSamples) { m_nBufferSize = nSamples; }
int CAV_PLAY_AudioBase::GetBufferSize() const { return m_nBufferSize; }

void CAV_PLAY_AudioBase::Update() {
  m_WaveFormat.nBlockAlign = static_cast<WORD>(m_WaveFormat.nChannels * m_WaveFormat.wBitsPerSample / 8);
  m_WaveFormat.nAvgBytesPerSec = m_WaveFormat.nSamplesPerSec * m_WaveFormat.nBlockAlign;
}

int CAV_PLAY_AudioBase::IsError() const { return m_dwLastResult != 0 ? 1 : 0; }
