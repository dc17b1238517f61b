// The playback loops of the file reader threads: the AVI chunk loop with its
// pacing wait and single step, and the clock-driven MP4 loop.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "CAmrDecoder.h"
#include "CAutoLock.h"
#include "CFileReaderThread.h"
#include "TraceSite.h"
#include "media/DrawDecoded.h"
#include "media/Yuv420Layout.h"
#include "platform/timer.h"
#include "platform/window.h"

namespace {

// H.264 NAL unit type behind a 4-byte start code, -1 when too short.
int NalTypeAt4(const BYTE* data, int length) { return length >= 5 ? (data[4] & 0x1F) : -1; }

// Widened to 64 bits before subtracting, so the result is the plain gap in either order: 10 and
// 90010 give 90000 both ways, where a DWORD subtraction could wrap.
int64_t Distance(DWORD a, DWORD b) {
  int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  return d < 0 ? -d : d;
}

}  // namespace

// AVI is tested first. With neither kind of file open the thread ends at once and no stop message
// is posted.
int CFileReaderThread::Run() {
  if (AviOpen()) return Run_avi();
  if (IsMP4()) return Run_mp4();
  return 0;
}

// Without a decoder both sizes stay 0, which DrawPicture then refuses.
void CFileReaderThread::DecodedSize(int& width, int& height) {
  BYTE* p = nullptr;
  width = height = 0;
  if (m_pVideoDecode != nullptr) m_pVideoDecode->GetLastDecodeInfo(p, width, height);
}

// Callers in both loops already hold m_csPicture, so the lock has to be one that the same thread
// can enter again. A result of 0 covers missing input and an unusable renderer; Run_mp4 relies on
// it to keep a step pending.
int CFileReaderThread::DrawPicture(BYTE* picture, int width, int height) {
  CAutoLock pic(&m_csPicture);
  if (m_pDirectXDraw == nullptr || picture == nullptr || width <= 0 || height <= 0) return 0;
  if (width != m_nVideoWidth || height != m_nVideoHeight) {
    // The stream changed its picture size: the renderer is made again at the
    // decoded size (the file's header size no longer holds).
    Trace(__LINE__, TRACE_LEVEL_WARN, "picture size %dx%d -> %dx%d", m_nVideoWidth.load(), m_nVideoHeight.load(),
          width, height);
    // The new size is stored before the renderer is made, so a failed InitDirectDraw is not
    // repeated for each picture. Pictures of that size are then turned away by m_bRendererSized
    // until the size changes again.
    m_nVideoWidth = width;
    m_nVideoHeight = height;
    m_bRendererSized = m_pDirectXDraw->InitDirectDraw(m_hDrawWnd, static_cast<unsigned>(width),
                                                      static_cast<unsigned>(height), m_nYUVDrawMode)
                           ? 1
                           : 0;
  }
  if (!m_bRendererSized) return 0;
  return NvsDrawDecoded(*m_pDirectXDraw, m_pVideoDecode, picture, width, height);
}

// Waits until ms have passed since m_dwSleepMark, not since the call, so work done after the last
// mark is taken off. With ms 40 and 15 already gone the first sleep is 12, the next about 6, and
// so on.
void CFileReaderThread::MSleep(long ms) {
  // Nothing to wait for, or a minute and more: no sleep, but the mark still moves so that the next
  // wait counts from here.
  if (ms >= 60000 || ms <= 0) {
    m_dwSleepMark = GetTickCount();
    return;
  }
  while (!m_bStopping && !NvsThreadKilled()) {
    DWORD elapsed = GetTickCount() - m_dwSleepMark;
    if (static_cast<int64_t>(elapsed) >= ms) break;
    // Halving steps; the layer's Sleep is a pause point and ends on a kill.
    Sleep(static_cast<DWORD>((ms - static_cast<long>(elapsed)) / 2));
  }
  m_dwSleepMark = GetTickCount();
}

// ---- AVI ------------------------------------------------------------------------------------

int CFileReaderThread::Run_avi() {
  for (;;) {
    if (PausePoint()) break;
    // Tested again after each pause point, because the state may have changed while the thread was
    // parked. A step that ran into the end of the file leaves m_bSingleFrame set, and that ends
    // the loop here.
    if (!m_bInitSuccess || m_bStopping || m_pVideoBuf == nullptr || m_pAudioBuf == nullptr ||
        m_pPcmBuf == nullptr || !AviOpen() || m_bSingleFrame)
      break;
    m_bBusy = 1;
    const bool forward = m_bForward != 0;
    // Sound is played only forward at normal speed; for a local file m_bAudioGate must also be
    // clear.
    const bool audioAlong = m_bAudioOut && m_dRate == 1.0 && forward && (m_Policy.remote || !m_bAudioGate);
    // Backwards, each chunk has to prove itself a key frame again, since the pictures it would
    // depend on were not decoded before it.
    if (!forward) m_bWaitKeyFrame = 1;
    long length = 0;
    int r;
    {
      CAutoLock l(&m_csRead);
      r = AviReadData(reinterpret_cast<char*>(m_pVideoBuf), kVideoBufSize, reinterpret_cast<char*>(m_pAudioBuf),
                      kAudioBufSize, &length, forward ? 1 : 0);
    }
    if (r == 1 && length > 0) {
      int drawn = 0;
      {
        CAutoLock pic(&m_csPicture);
        BYTE* picture = nullptr;
        bool keySeen = false;
        const int len = static_cast<int>(length);
        // The second attempt feeds the same chunk once more, and only if a key frame is still
        // awaited and the first attempt found none.
        const int attempts = m_Policy.drawEveryAviPicture ? 1 : 2;
        for (int attempt = 0; attempt < attempts && m_pVideoDecode != nullptr; ++attempt) {
          if (attempt == 1 && !(m_bWaitKeyFrame && !keySeen)) break;
          BYTE* p = nullptr;
          int key = 0, res = 0;
          try {
            res = m_pVideoDecode->AVDecode(m_pVideoBuf, len, &p, key);
          } catch (...) {
            // A throwing decoder counts as no picture, so one bad chunk does not end the thread.
            res = 0;
          }
          if (!m_Policy.drawEveryAviPicture && m_emDecodeType == DECODE_FILE_H264) {
            // A slice of an IDR picture (5) or a sequence parameter set (7) counts as a key frame
            // whatever the decoder reported. For example, 0x67 & 0x1F is 7.
            int t = NalTypeAt4(m_pVideoBuf, len);
            if (t == 5 || t == 7) key = 1;
          }
          if (key) {
            keySeen = true;
            m_bWaitKeyFrame = 0;
          }
          if (res > 0 && p != nullptr) picture = p;
        }
        if (picture != nullptr && m_pDirectXDraw != nullptr && (m_Policy.drawEveryAviPicture || !m_bWaitKeyFrame)) {
          int w, h;
          DecodedSize(w, h);
          DrawPicture(picture, w, h);
          // Set even if DrawPicture gave 0, so the pacing below holds when the renderer is
          // unusable.
          drawn = 1;
        }
      }
      if (drawn) {
        // The frame interval (microseconds) less the time since the last
        // picture (milliseconds), as they are; MSleep absorbs the work time.
        long d = static_cast<long>(m_nFrameInterval) - static_cast<long>(GetTickCount() - m_dwLastDraw);
        // With an interval of 40000 and 15 ms since the last picture, d is 39985: 39 ms at rate
        // 1.0 and 19 ms at rate 2.0.
        if (d > 0) MSleep(static_cast<long>(std::floor(d / (m_dRate * 1000.0))));
        m_dwLastDraw = GetTickCount();
      }
    } else if (r == 2) {
      // Audio that may not be heard is still read from the file and then dropped, which keeps the
      // chunk order moving.
      if (length > 0 && audioAlong) {
        BYTE* out = m_pPcmBuf;
        int pcmLength = 0;
        if (m_G711Codec.DecodeG711Audio(m_pAudioBuf, static_cast<int>(length), &out, pcmLength) == 0)
          m_AudioOut.Write(m_pPcmBuf, pcmLength);
      }
    } else {
      Trace(__LINE__, TRACE_LEVEL_VERBOSE, "Read Frame Finish... Stop Play MPEG4 File return %d", 0);
      m_bBusy = 0;
      PostStopMsg(0);
      break;
    }
  }
  m_bBusy = 0;
  return 0;
}

// For MP4 this only sets flags, and Run_mp4 clears m_bStepPending once a picture is drawn. For AVI
// the reading, decoding and drawing happen here, chunk after chunk, until one picture has been
// handed to the renderer or the file ends.
void CFileReaderThread::SetPlayerFrame(int on) {
  if (IsMP4()) {
    m_bStepMode = on;
    m_bStepPending = on;
    return;
  }
  // AVI: on the caller's thread while the reader thread is parked.
  m_bSingleFrame = on;
  if (!m_bForward) m_bWaitKeyFrame = 1;
  if (!on || !m_bInitSuccess || m_bStopping || m_pVideoBuf == nullptr || m_pAudioBuf == nullptr ||
      m_pPcmBuf == nullptr || !AviOpen()) {
    // Cleared so that Run_avi does not end on a step that never took place.
    m_bSingleFrame = 0;
    return;
  }
  m_bBusy = 1;
  for (;;) {
    long length = 0;
    int r;
    {
      CAutoLock l(&m_csRead);
      r = AviReadData(reinterpret_cast<char*>(m_pVideoBuf), kVideoBufSize, reinterpret_cast<char*>(m_pAudioBuf),
                      kAudioBufSize, &length, m_bForward ? 1 : 0);
    }
    if (r == 2) continue;  // audio is skipped while stepping
    if (r != 1 || length <= 0) break;
    CAutoLock pic(&m_csPicture);
    BYTE* p = nullptr;
    int key = 0, res = 0;
    if (m_pVideoDecode != nullptr) {
      try {
        res = m_pVideoDecode->AVDecode(m_pVideoBuf, static_cast<int>(length), &p, key);
      } catch (...) {
        res = 0;
      }
    }
    if (key) m_bWaitKeyFrame = 0;
    // A chunk that gives no picture, or comes before the awaited key frame, is passed over and the
    // next one is read.
    if (res > 0 && p != nullptr && m_pDirectXDraw != nullptr && !m_bWaitKeyFrame) {
      int w, h;
      DecodedSize(w, h);
      DrawPicture(p, w, h);
      m_bBusy = 0;
      m_bSingleFrame = 0;
      return;
    }
  }
  Trace(__LINE__, TRACE_LEVEL_VERBOSE, "Read Frame Finish... Stop Play MPEG4 File return %d", 0);
  m_bBusy = 0;
  // Makes later steps return at the check above instead of reading past the end.
  m_bInitSuccess = 0;
  PostStopMsg(0);
  // m_bSingleFrame stays set: the parked loop ends when it is resumed.
}

// ---- MP4 --------------------------------------------------------------------------------------

int CFileReaderThread::Run_mp4() {
  const bool isH264 = m_MP4VideoInfo.nCodec == MP4_VIDEO_CODEC_H264;
  {
    CAutoLock l(&m_csRead);
    m_MP4Read.Seek(0);
    m_bWaitKeyFrame = 1;
    // The play position is m_dwClockBase plus the time since m_dwClockTick multiplied by the rate.
    // Both start together with the seek to the beginning.
    m_dwClockTick = GetTickCount();
    m_dwClockBase = 0;
  }
  DWORD lastVideoTime = 0, lastAudioTime = 0;
  int videoLength = 0, audioLength = 0;
  unsigned long videoStamp = 0, audioStamp = 0;
  int decoded = 0, key = 0;
  BYTE* picture = nullptr;
  bool nalKey = false, mayWait = false, audioAhead = false, audioEnded = false;
  CAmrDecoder amr;
  m_bBusy = 1;
  for (;;) {
    if (PausePoint()) break;
    if (!m_bInitSuccess || m_bStopping || m_pVideoBuf == nullptr || m_pAudioBuf == nullptr || !IsMP4() ||
        m_bSingleFrame)
      break;
    // Read once, so that the whole pass works with one rate even if another thread changes it.
    const int idx = m_nRateIndex;
    DWORD wait = 1;
    const bool step = m_bStepMode != 0;
    const bool forward = m_bForward != 0;
    // Rate index 0, or a step already shown: nothing is read, and the pass waits up to 200 ms for
    // m_evWake.
    if ((!step && idx == 0) || (step && !m_bStepPending)) {
      mayWait = true;
      wait = 200;
    } else {
      // The clocks: 64-bit arithmetic from a wrapping tick difference.
      const double r = m_arrRate[idx >= 0 && idx < 12 ? idx : 6];
      DWORD V, A;
      {
        CAutoLock l(&m_csRead);
        const DWORD dt = GetTickCount() - m_dwClockTick;
        // Video position in 90 kHz units. Base 90000, 500 ms and rate 1.0 give 90000 + 45000 =
        // 135000, or 1.5 s.
        V = static_cast<DWORD>(static_cast<uint64_t>(m_dwClockBase + static_cast<uint64_t>(dt * 90.0 * r)));
        // The same base in 8 kHz units, multiplied in 64 bits because the product soon exceeds 32.
        // In the example above it is 8000, and A becomes 8000 + 4000 = 12000, again 1.5 s.
        uint64_t aBase = static_cast<uint64_t>(m_dwClockBase) * 8000u / 90000u;
        A = static_cast<DWORD>(aBase + static_cast<uint64_t>(dt * 8.0 * r));
      }
      bool ended = false;
      if (m_MP4VideoInfo.nHasVideo) {
        if (!step && forward) {
          CAutoLock l(&m_csRead);
          // More than one second away from the clock: the held frame is given up so that the read
          // below can run and seek.
          if (Distance(lastVideoTime, V) > 90000) m_bVideoPending = 0;
        }
        if (!m_bVideoPending) {
          int length = 0;
          {
            CAutoLock l(&m_csRead);
            if (!step && forward && (idx == 6 || m_Policy.resyncAtEveryRate) && Distance(lastVideoTime, V) > 90000) {
              // Decoding starts anew at the clock's position, so pictures are held back until a
              // key frame arrives.
              m_MP4Read.Seek(V);
              m_bWaitKeyFrame = 1;
            }
            if (!forward) {
              // Reverse play moves from I-frame to I-frame, one for each read.
              int sr = m_MP4Read.SeekToPrevIFrame();
              m_bWaitKeyFrame = 1;
              if (!m_Policy.remote) Trace(__LINE__, TRACE_LEVEL_VERBOSE, "SeekToPrevIFrame,ret=%d,", sr);
            }
            m_MP4Read.ReadVideoFrame(m_pVideoBuf, kVideoBufSize, length, videoStamp);
            lastVideoTime = m_MP4Read.GetCurVideoDuration();
            if (isH264 && length >= 4) {
              // Annex-B already; the first NAL's length field becomes a start code.
              m_pVideoBuf[0] = m_pVideoBuf[1] = m_pVideoBuf[2] = 0;
              m_pVideoBuf[3] = 1;
            }
          }
          if (length <= 0) {
            m_bBusy = 0;
            PostStopMsg(0);
            break;
          }
          // The frame stays in m_pVideoBuf with its decode result until it is due. Later passes
          // neither read nor decode it again.
          m_bVideoPending = 1;
          videoLength = length;
          decoded = 0;
          key = 0;
          picture = nullptr;
          if (m_pfnStreamData != nullptr && !m_Policy.audioEndEndsPlayback) {
            STREAM_INFO info;
            std::memset(&info, 0, sizeof(info));
            m_pfnStreamData(0, 1, m_pVideoBuf, static_cast<unsigned>(length), static_cast<uint64_t>(V), &info,
                            m_pStreamUser);
            // Since decoded is still 0, a later pass releases the frame at its time without
            // drawing, and a new read can follow.
            continue;  // the next pass at once; this frame is consumed undrawn
          }
          {
            CAutoLock pic(&m_csPicture);
            if (m_pVideoDecode != nullptr) {
              decoded = m_pVideoDecode->AVDecode(m_pVideoBuf, length, &picture, key);
              // While a key frame is awaited the same frame is decoded twice, and the second
              // result replaces the first.
              if (m_bWaitKeyFrame) decoded = m_pVideoDecode->AVDecode(m_pVideoBuf, length, &picture, key);
            }
          }
          {
            CAutoLock l(&m_csRead);
            m_nLastFrameNo = static_cast<int>(m_MP4Read.GetCurVideoFrame());
          }
        }
        if (m_bVideoPending) {
          // Only forward play waits for the clock; a step or reverse play shows the frame at once.
          if (!step && forward && lastVideoTime > V) {
            mayWait = true;  // not due yet
          } else {
            if (isH264 && !key) {
              int t = NalTypeAt4(m_pVideoBuf, videoLength);
              // Parameter sets (7, 8) may yield no picture of their own, so nalKey outlives the
              // pass and marks the next decoded picture as key.
              if (t == 5 || t == 7 || t == 8) nalKey = true;
            }
            if (decoded > 0 && picture != nullptr) {
              if (nalKey) {
                key = 1;
                nalKey = false;
              }
              if (key) m_bWaitKeyFrame = 0;
              if (!m_bWaitKeyFrame) {
                int w, h;
                {
                  CAutoLock pic(&m_csPicture);
                  DecodedSize(w, h);
                  // The step is done only when something was really drawn; otherwise the following
                  // passes try further frames.
                  if (DrawPicture(picture, w, h) && step) m_bStepPending = 0;
                }
              }
              if (!forward) {
                mayWait = true;
                // Reverse pictures are spaced by 40 ms divided by the rate: 20 ms at 2.0, 80 ms at
                // 0.5. The lower bound avoids dividing by a rate near zero.
                wait = r > 0.0001 ? static_cast<DWORD>(std::floor(40.0 / r)) : 40;
              }
            }
            CAutoLock l(&m_csRead);
            m_dwShowTime = lastVideoTime;
            // Released whether or not it was drawn, or the loop would never read the next frame.
            m_bVideoPending = 0;
          }
        }
      }
      if (m_MP4AudioInfo.nHasAudio && idx == 6 && forward && !audioEnded) {
        {
          CAutoLock l(&m_csRead);
          // 8000 units are one second of audio. Sound that far from the clock is flushed from the
          // output, and the held frame is dropped.
          if (Distance(lastAudioTime, A) > 8000) {
            m_AudioOut.Empty();
            m_bAudioPending = 0;
          }
        }
        bool none = false;
        if (!m_bAudioPending) {
          int length = 0;
          {
            CAutoLock l(&m_csRead);
            m_MP4Read.ReadAudioFrame(m_pAudioBuf, kAudioBufSize, length, audioStamp);
            lastAudioTime = m_MP4Read.GetCurAudioDuration();
          }
          if (length <= 0) {
            none = true;
            if (m_Policy.audioEndEndsPlayback) {
              ended = true;
            } else {
              // The audio track has ended: the video goes on alone, and the
              // passes wait as the video step says.
              audioEnded = true;
            }
          } else {
            m_bAudioPending = 1;
            audioLength = length;
          }
        }
        if (ended) {
          m_bBusy = 0;
          PostStopMsg(0);
          break;
        }
        if (!none) {
          if (m_bAudioPending) {
            if (lastAudioTime > A) {
              audioAhead = true;
            } else {
              // While stepping, audio that is due is discarded in silence.
              if (!step) {
                int pcmLength = 0;
                // Stays -1 for a codec handled by neither branch, so nothing is written to the
                // output.
                int res = -1;
                if (m_MP4AudioInfo.nCodec == MP4_AUDIO_CODEC_G711) {
                  BYTE* out = m_pPcmBuf;
                  res = m_G711Codec.DecodeG711Audio(m_pAudioBuf, audioLength, &out, pcmLength);
                } else if (m_MP4AudioInfo.nCodec == MP4_AUDIO_CODEC_AMR) {
                  res = amr.Decode(m_pAudioBuf, audioLength, m_pPcmBuf, 320);
                  pcmLength = 320;
                }
                if (res == 0 && pcmLength > 0) m_AudioOut.Write(m_pPcmBuf, pcmLength);
              }
              m_bAudioPending = 0;
            }
          }
          mayWait = mayWait && audioAhead;
        }
      }
    }
    DWORD w = mayWait ? wait : 0;
    // Checked even with a wait of 0, so a signalled m_evWake ends playback in any pass that gets
    // here.
    DWORD wr = WaitForSingleObject(m_evWake, w);
    if (wr == WAIT_OBJECT_0) {
      PostStopMsg(0);
      break;
    }
  }
  m_bBusy = 0;
  return 0;
}
