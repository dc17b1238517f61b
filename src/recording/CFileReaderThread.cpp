// Set-up, stream information, settings and transport operations of the file
// reader threads (the playback loops are in CFileReaderThread_Loops.cpp).

#include "CFileReaderThread.h"

#include <cassert>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "CAutoLock.h"
#include "TraceSite.h"
#include "core/DecoderLock.h"
#include "platform/timer.h"
#include "platform/window.h"

// Prepares a recording for playback and carries out its transport commands. Setup runs from file
// information to decoder, display and audio output, each stage using values the earlier ones
// stored. AVI positions are frame numbers, while MP4 playback keeps a clock: m_dwShowTime and
// m_dwClockBase count 90000 units per second, and m_dwClockTick holds the system tick at which the
// base was taken. Seeks reset these three together under m_csRead. Teardown ends the thread before
// it frees what the thread uses.
const double CFileReaderThread::m_arrRate[12] = {0,   32,  16,   8,     4,      2,
                                                  1.0, 0.5, 0.25, 0.125, 0.0625, 0.03125};

// The defaults agree with each other: rate index 6 is 1.0 in m_arrRate, and an interval of 40000
// microseconds is one frame at 25 per second.
CFileReaderThread::CFileReaderThread(const ReaderPolicy& policy, const char* traceSource, HWND msgWnd,
                                     HWND drawWnd, int yuvDrawMode, StreamDataCallback fn, void* user)
    : m_Policy(policy),
      m_pszTraceSource(traceSource),
      m_pfnStreamData(fn),
      m_pStreamUser(user),
      m_dwClockTick(0),
      m_dwClockBase(0),
      m_dwShowTime(0),
      m_nLastFrameNo(-1),
      m_nRateIndex(6),
      m_nSavedRateIndex(6),
      m_bVideoPending(0),
      m_bAudioPending(0),
      m_evWake(FALSE, FALSE),
      m_bAudioGate(0),
      m_hMsgWnd(msgWnd),
      m_hDrawWnd(drawWnd),
      m_bAudioOut(0),
      m_pVideoDecode(nullptr),
      m_pDirectXDraw(nullptr),
      m_bSingleFrame(0),
      m_bForward(1),
      m_dRate(1.0),
      m_nFrameInterval(40000),
      m_dwSleepMark(0),
      m_dwLastDraw(0),
      m_bInitSuccess(0),
      m_bStopping(0),
      m_bBusy(0),
      m_pVideoBuf(nullptr),
      m_pAudioBuf(nullptr),
      m_pPcmBuf(nullptr),
      m_dwFileDuration(0),
      m_nVideoFrames(0),
      m_nFrameRate(25),
      m_nAudioFrames(0),
      m_nAudioFormat(7),
      m_nAudioChannels(1),
      m_nAudioRate(8000),
      m_nAudioBits(16),
      m_bHasAudio(0),
      m_emDecodeType(DECODE_FILE_UNSUPPORTED),
      m_bWaitKeyFrame(1),
      m_nStopMsg(0),
      m_hStopMsgWnd(nullptr),
      m_nSnapMsg(0),
      m_hSnapMsgWnd(nullptr),
      m_nMsgValue(0),
      m_bStepMode(0),
      m_bStepPending(0),
      m_nYUVDrawMode(yuvDrawMode),
      m_nStretchMode(1),
      m_rcOffset(0, 0, 0, 0),
      m_nVideoWidth(720),
      m_nVideoHeight(576),
      m_bRendererSized(0) {
  // With nHasAudio at zero, FillFileInfo reports an MP4 as silent unless GetAudioInfo fills the
  // struct.
  std::memset(&m_MP4VideoInfo, 0, sizeof(m_MP4VideoInfo));
  std::memset(&m_MP4AudioInfo, 0, sizeof(m_MP4AudioInfo));
  // A failed allocation leaves a null pointer instead of throwing; Setup tests all three buffers
  // before it sets m_bInitSuccess.
  m_pVideoBuf = new (std::nothrow) BYTE[kVideoBufSize]();
  m_pAudioBuf = new (std::nothrow) BYTE[kAudioBufSize]();
  m_pPcmBuf = new (std::nothrow) BYTE[kAudioBufSize]();
  // Run parks at the top of each pass, in the pacing sleeps and in the wake
  // wait, so the owner may pause it while it plays.
  DeclarePausePoints(TRUE);
}

// Teardown may have run earlier; its early return makes this second call harmless.
CFileReaderThread::~CFileReaderThread() { Teardown(); }

void CFileReaderThread::Teardown() {
  // Never from the reader thread itself (a callback deleting the player).
  assert(GetCurrentThreadId() != m_nThreadID || m_hThread == nullptr);
  // The exchange sets the flag and reads its old value in one step. A set flag alone is not enough
  // to return early: the video buffer, decoder and renderer must be gone too, otherwise the
  // release still has to be done.
  if (m_bStopping.exchange(1) != 0 && m_pVideoBuf == nullptr && m_pVideoDecode == nullptr &&
      m_pDirectXDraw == nullptr)
    return;
  // The stop flag, then the join: the thread leaves its park, its sleeps and
  // its wake wait at once. Nothing it uses is released before it has ended.
  KillThread();
  m_AudioOut.Stop();
  if (m_Policy.remote) m_AudioOut.Empty();
  delete[] m_pVideoBuf;
  delete[] m_pAudioBuf;
  delete[] m_pPcmBuf;
  // The null pointers let a later Teardown see that the work is done.
  m_pVideoBuf = m_pAudioBuf = m_pPcmBuf = nullptr;
  {
    // Decoders are created and deleted under the same shared lock; InitDecode takes it too.
    CAutoLock dec(&NvsDecoderLock());
    delete m_pVideoDecode;
    m_pVideoDecode = nullptr;
  }
  delete m_pDirectXDraw;
  m_pDirectXDraw = nullptr;
}

void CFileReaderThread::Trace(int line, int level, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Text beyond 1023 characters is cut off. The result is then passed as an argument to "%s", so a
  // percent sign in it isn't read as a format again.
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  TraceSite(m_pszTraceSource, line, level).DebugTrace("%s", text);
}

// Together with AviOpen this selects the format branch throughout the class.
int CFileReaderThread::IsMP4() { return m_MP4Read.IsOpen() ? 1 : 0; }

// ---- set-up -------------------------------------------------------------------------

void CFileReaderThread::Setup(bool mp4) {
  // Must come before FillFileInfo, which reads the result. The video half, m_MP4VideoInfo, is not
  // fetched here and has to be filled before Setup is called.
  if (mp4) m_MP4Read.GetAudioInfo(m_MP4AudioInfo);
  // The stop codes name the failed stage: 4 for file information, 1 for the decoder, 2 for the
  // display, 3 for audio.
  if (!FillFileInfo()) {
    Trace(__LINE__, TRACE_LEVEL_WARN, "Read AVI File Info Failed.");
    PostStopMsg(4);
    return;
  }
  if (!InitDecode(m_nVideoWidth, m_nVideoHeight, m_emDecodeType)) {
    Trace(__LINE__, TRACE_LEVEL_WARN, "Init AVI Decode Failed.");
    PostStopMsg(1);
    return;
  }
  if (!InitDisplay(m_hDrawWnd, m_nVideoWidth, m_nVideoHeight)) {
    Trace(__LINE__, TRACE_LEVEL_WARN, "Init AVI Display Failed.");
    PostStopMsg(2);
    return;
  }
  if (!InitAudioOut()) {
    Trace(__LINE__, TRACE_LEVEL_WARN, "Init AVI Audio Out Failed.");
    PostStopMsg(3);
    return;
  }
  if (m_pVideoBuf == nullptr || m_pAudioBuf == nullptr || m_pPcmBuf == nullptr) {
    Trace(__LINE__, TRACE_LEVEL_WARN, "Init AVI Buffers Failed.");
    return;
  }
  // Both marks start at the present tick; left at 0, the first measured gap would span the whole
  // system uptime.
  m_dwSleepMark = m_dwLastDraw = GetTickCount();
  m_bInitSuccess = 1;
}

namespace {

// Frame rate from the file: 1..1000 frames per second, else 0.
int CheckedFrameRate(double fps) {
  // Fractions are dropped, so 29.97 becomes 29 and 1000.9 still passes as 1000. The finite test
  // comes first because NaN would slip through both comparisons and make the cast undefined.
  if (!std::isfinite(fps) || fps < 1.0 || fps >= 1001.0) return 0;
  return static_cast<int>(fps);
}

bool SizeOk(int v) { return v >= 1 && v <= 4096; }

}  // namespace

// Stores size, rate, length, codec and audio format for the later stages. A return of 0 may leave
// some members already changed, so they count only after a return of 1.
int CFileReaderThread::FillFileInfo() {
  if (AviOpen()) {
    NvsAviStreamInfo a;
    AviInfo(a);
    m_strFourCC.Format("%s", a.compressor.GetString());
    if (!IsSupportFileDecode(m_strFourCC)) {
      Trace(__LINE__, TRACE_LEVEL_WARN, "Unsupport File Decoder Type , %s", m_strFourCC.GetString());
      return 0;
    }
    m_emDecodeType = GetFileDecoderType(m_strFourCC);
    m_nVideoWidth = a.width;
    m_nVideoHeight = a.height;
    // The container counts in long, which can be wider than int; larger counts are capped, not
    // wrapped.
    m_nVideoFrames = a.frames > INT32_MAX ? INT32_MAX : static_cast<int>(a.frames);
    m_nFrameRate = CheckedFrameRate(a.fps);
    // Refusing a zero rate here also protects the two divisions by m_nFrameRate below.
    if (!SizeOk(m_nVideoWidth) || !SizeOk(m_nVideoHeight) || m_nVideoFrames < 1 || m_nFrameRate == 0) return 0;
    // Microseconds per frame, rounded down: 25 gives 40000, 29 gives 34482.
    m_nFrameInterval = 1000000 / m_nFrameRate;
    m_nAudioFrames = a.audioChunks > INT32_MAX ? INT32_MAX : static_cast<int>(a.audioChunks);
    m_nAudioFormat = a.audioFormat;
    m_nAudioChannels = a.audioChannels;
    m_nAudioRate = static_cast<int>(a.audioRate);
    m_nAudioBits = a.audioBits;
    m_bHasAudio = (m_nAudioChannels != 0 && m_nAudioFrames != 0) ? 1 : 0;
    // Whole seconds: 1510 frames at 25 per second give 60.
    m_dwFileDuration = static_cast<DWORD>(m_nVideoFrames / m_nFrameRate);
    return 1;
  }
  if (!IsMP4()) return 0;
  switch (m_MP4VideoInfo.nCodec) {
    case MP4_VIDEO_CODEC_H264: m_strFourCC = "H264"; break;
    case MP4_VIDEO_CODEC_MPEG4: m_strFourCC = "MP4S"; break;
    case MP4_VIDEO_CODEC_JPEG: m_strFourCC = "JPEG"; break;
    // An empty code matches no decoder type, so an unknown codec is refused just below.
    default: m_strFourCC.Empty(); break;
  }
  if (!IsSupportFileDecode(m_strFourCC)) {
    Trace(__LINE__, TRACE_LEVEL_WARN, "Unsupport File Decoder Type , %s", m_strFourCC.GetString());
    return 0;
  }
  m_emDecodeType = GetFileDecoderType(m_strFourCC);
  m_nVideoWidth = m_MP4VideoInfo.nWidth;
  m_nVideoHeight = m_MP4VideoInfo.nHeight;
  m_nVideoFrames = m_MP4VideoInfo.nFrames;
  // MP4 durations count 90000 units per second, so 900000 is 10 seconds, and 250 frames in that
  // time give a rate of 25.
  double seconds = m_MP4VideoInfo.dwDuration / 90000.0;
  // Stays in force when the duration is too short to divide by.
  m_nFrameRate = 25;
  if (seconds > 0.001) {
    double fps = m_nVideoFrames / seconds;
    // Tested before the cast, since a huge quotient would not fit an int.
    if (fps >= 1001.0) {
      m_nFrameRate = 0;
    } else {
      m_nFrameRate = fps >= 1.0 ? static_cast<int>(fps) : 0;
      // Five frames in 10 seconds give 0.5, which truncates to 0 and is raised to 1. With
      // keepZeroMp4Fps set it stays 0, and the range check below refuses the file.
      if (m_nFrameRate <= 0 && m_nVideoFrames != 0 && !m_Policy.keepZeroMp4Fps) m_nFrameRate = 1;
    }
  }
  if (!SizeOk(m_nVideoWidth) || !SizeOk(m_nVideoHeight) || m_nVideoFrames < 1 || m_nFrameRate < 1 ||
      m_nFrameRate > 1000)
    return 0;
  m_nFrameInterval = 1000000 / m_nFrameRate;
  // Audio settings are reset first, so a silent MP4 doesn't keep the values of an earlier file.
  m_bHasAudio = 0;
  m_nAudioChannels = 1;
  m_nAudioBits = 16;
  m_nAudioRate = 8000;
  if (m_MP4AudioInfo.nHasAudio) {
    m_nAudioFrames = m_MP4AudioInfo.nFrames;
    m_nAudioFormat = m_MP4AudioInfo.nCodec != MP4_AUDIO_CODEC_G711 ? 151 : 7;
    m_bHasAudio = 1;
  }
  m_dwFileDuration = m_MP4VideoInfo.dwDuration / 90000;
  return 1;
}

// Asks GetFileDecoderType, so the list of accepted codes exists in one place only.
int CFileReaderThread::IsSupportFileDecode(CString fourCC) {
  return GetFileDecoderType(fourCC) != DECODE_FILE_UNSUPPORTED ? 1 : 0;
}

DECODE_FILE_E CFileReaderThread::GetFileDecoderType(CString fourCC) {
  // Only the by-value copy is changed; "xvid" and "XVID" therefore match alike.
  fourCC.MakeUpper();
  if (fourCC == "H264" || fourCC == "X264") return DECODE_FILE_H264;
  if (fourCC == "MP4S" || fourCC == "MP4V" || fourCC == "XVID" || fourCC == "DIVX") return DECODE_FILE_MPEG4;
  if (fourCC == "JPEG") return DECODE_FILE_JPEG;
  return DECODE_FILE_UNSUPPORTED;
}

// Replaces any earlier decoder. After a failure the new object may remain in m_pVideoDecode, so a
// non-null pointer doesn't prove a usable decoder; Teardown or the next call deletes it.
int CFileReaderThread::InitDecode(int width, int height, DECODE_FILE_E type) {
  CAutoLock dec(&NvsDecoderLock());
  delete m_pVideoDecode;
  m_pVideoDecode = new (std::nothrow) CVideoDecode();
  if (m_pVideoDecode == nullptr) return 0;
  switch (type) {
    case DECODE_FILE_MPEG4: return m_pVideoDecode->InitDecode(width, height, NVS_CODEC_ID_MPEG4, 0);
    case DECODE_FILE_H264: return m_pVideoDecode->InitDecode(width, height, NVS_CODEC_ID_H264, 0);
    case DECODE_FILE_JPEG:
      // Every picture then counts as a key frame.
      m_pVideoDecode->SetSupportIFrame(0);
      return m_pVideoDecode->InitDecode(width, height, NVS_CODEC_ID_MJPEG, 0);
    default: return 0;
  }
}

int CFileReaderThread::InitDisplay(HWND window, int width, int height) {
  delete m_pDirectXDraw;
  m_pDirectXDraw = new (std::nothrow) CDIRECTXDraw();
  if (m_pDirectXDraw == nullptr) return 0;
  // Stretch mode and offset are applied before InitDirectDraw from stored members, so values set
  // while no renderer existed take effect now.
  m_pDirectXDraw->m_nStretchMode = m_nStretchMode;
  m_pDirectXDraw->SetOffSetRect(m_rcOffset);
  if (!m_Policy.plainRenderer) m_pDirectXDraw->SetOverlayDestColorkey(0x020202);
  int r = m_pDirectXDraw->InitDirectDraw(window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                         m_nYUVDrawMode);
  m_bRendererSized = r ? 1 : 0;
  return r;
}

// A file without audio also returns 1, so silence doesn't stop Setup.
int CFileReaderThread::InitAudioOut() {
  if (m_bHasAudio) {
    // Every AVI audio chunk is decoded as G.711 into 16-bit PCM, whatever
    // the file declares; MP4 audio is decoded to 16 bits as well.
    m_AudioOut.SetBitsPerSample(AviOpen() ? 16 : static_cast<uint16_t>(m_nAudioBits));
    m_AudioOut.SetChannels(static_cast<uint16_t>(m_nAudioChannels));
    m_AudioOut.SetSamplesPerSecond(m_nAudioRate);
  }
  return 1;
}

int CFileReaderThread::PostStopMsg(int code) {
  // A loop cut short by the teardown reports nothing.
  if (m_bStopping) return 0;
  // Window, message and value are copied under the lock so that they belong together, then used
  // after its release.
  HWND stopWnd;
  int stopMsg, value;
  {
    CAutoLock l(&m_csRead);
    stopWnd = m_hStopMsgWnd;
    stopMsg = m_nStopMsg;
    value = m_nMsgValue;
  }
  // The registered window gets its own message and value; only m_hMsgWnd learns the code. With no
  // m_hMsgWnd the result is 0 even if this post went out.
  if (stopWnd != nullptr) PostMessage(stopWnd, static_cast<UINT>(stopMsg), static_cast<WPARAM>(value), 0);
  if (m_hMsgWnd == nullptr) return 0;
  return PostMessage(m_hMsgWnd, WM_PLAYER_STOP, static_cast<WPARAM>(code), 0);
}

// ---- information and settings ------------------------------------------------------------

int CFileReaderThread::GetFileVideoInfo(int& width, int& height, int& frameRate, long& frames, CString& fourCC) {
  // On 0 the output arguments are left untouched.
  if (!AviOpen() && !IsMP4()) return 0;
  width = m_nVideoWidth;
  height = m_nVideoHeight;
  frameRate = m_nFrameRate;
  frames = m_nVideoFrames;
  fourCC = m_strFourCC;
  return 1;
}

int CFileReaderThread::GetFileAudioInfo(int& hasAudio, long& audioFrames, long& format, long& channels, long& rate,
                                        long& bits) {
  if (!AviOpen() && !IsMP4()) return 0;
  hasAudio = m_bHasAudio;
  audioFrames = m_nAudioFrames;
  format = m_nAudioFormat;
  channels = m_nAudioChannels;
  rate = m_nAudioRate;
  bits = m_nAudioBits;
  return 1;
}

// Answers 1 even before file information is read, and then gives the constructor's 720 by 576.
int CFileReaderThread::GetVideoSize(unsigned& width, unsigned& height) {
  width = static_cast<unsigned>(m_nVideoWidth.load());
  height = static_cast<unsigned>(m_nVideoHeight.load());
  return 1;
}

void CFileReaderThread::StartAudioOut(int on, CString device) {
  // Without audio nothing changes, not even m_bAudioOut.
  if (!m_bHasAudio) return;
  // Output is stopped before the device is changed, and the remote policy also drops queued sound.
  m_AudioOut.Stop();
  if (m_Policy.remote) {
    m_AudioOut.Empty();
    m_AudioOut.Stop();
    if (on) {
      m_AudioOut.SetAudioDevice(device);
      m_AudioOut.Start();
    }
  } else if (on) {
    m_AudioOut.SetAudioDevice(device);
    m_AudioOut.Start();
  } else {
    m_AudioOut.Stop();
  }
  m_strAudioDevice = device;
  m_bAudioOut = on;
}

int CFileReaderThread::SetVolume(long volume) { return m_AudioOut.SetVolume(volume); }

int CFileReaderThread::GetVolume(long& volume) { return m_AudioOut.GetVolume(volume); }

void CFileReaderThread::SetStretchMode(int mode) {
  // Kept even without a renderer, because InitDisplay applies it to the next one.
  m_nStretchMode = mode;
  if (m_pDirectXDraw != nullptr) m_pDirectXDraw->SetStretchMode(mode);
}

int CFileReaderThread::SetOffSetRect(CRect rect) {
  m_rcOffset = rect;
  if (m_pDirectXDraw != nullptr) m_pDirectXDraw->SetOffSetRect(rect);
  return 1;
}

int CFileReaderThread::SetVideoZoomRect(CRect rect) {
  // Unlike stretch mode and offset, the zoom rectangle is not stored. Without a renderer the call
  // returns 0 and has to be repeated after Setup; the draw callback and anti-split flag behave the
  // same way.
  return m_pDirectXDraw != nullptr ? m_pDirectXDraw->SetVideoZoomRect(rect) : 0;
}

int CFileReaderThread::SetDrawCallBack(DrawCallBack fn, long first, long second) {
  return m_pDirectXDraw != nullptr ? m_pDirectXDraw->SetDrawCallBack(fn, first, second) : 0;
}

int CFileReaderThread::SetAntiSplit(int flag) {
  return m_pDirectXDraw != nullptr ? m_pDirectXDraw->SetAntiSplit(flag) : 0;
}

int CFileReaderThread::RefreshVideo() {
  if (m_pDirectXDraw == nullptr) return 0;
  if (m_Policy.plainRenderer) return m_pDirectXDraw->RefreshVideo();
  if (m_pVideoDecode == nullptr) return 0;
  // Held from fetching the picture until it is drawn, so no other holder of m_csPicture can get in
  // between.
  CAutoLock pic(&m_csPicture);
  BYTE* picture = nullptr;
  int w = 0, h = 0;
  if (!m_pVideoDecode->GetLastDecodeInfo(picture, w, h) || picture == nullptr) return 0;
  return DrawPicture(picture, w, h);
}

int CFileReaderThread::SnapShot(CString path, int jpeg, int quality) {
  if (m_pDirectXDraw == nullptr) return 0;
  int r = m_pDirectXDraw->SnapShot(path, jpeg, quality);
  HWND snapWnd;
  int snapMsg, value;
  {
    // The lock is released before SendMessage, which waits for the receiver. If that window's
    // thread were itself waiting for m_csRead, holding it would block both.
    CAutoLock l(&m_csRead);
    snapWnd = m_hSnapMsgWnd;
    snapMsg = m_nSnapMsg;
    value = m_nMsgValue;
  }
  // Sent, not posted: the path text is valid during the call only.
  if (snapWnd != nullptr && !m_Policy.plainRenderer)
    SendMessage(snapWnd, static_cast<UINT>(snapMsg), static_cast<WPARAM>(value),
                reinterpret_cast<LPARAM>(path.GetString()));
  return r;
}

// Type 1 registers the stop message, type 2 the snapshot message. Both share m_nMsgValue, so the
// later call decides the value sent with either. Other types change nothing yet return 1.
int CFileReaderThread::SetMessage(long type, long window, long message, long value) {
  if (m_Policy.plainRenderer) return 1;
  HWND wnd = reinterpret_cast<HWND>(static_cast<intptr_t>(window));
  CAutoLock l(&m_csRead);
  if (type == 1) {
    m_hStopMsgWnd = wnd;
    m_nStopMsg = static_cast<int>(message);
    m_nMsgValue = static_cast<int>(value);
  } else if (type == 2) {
    m_hSnapMsgWnd = wnd;
    m_nSnapMsg = static_cast<int>(message);
    m_nMsgValue = static_cast<int>(value);
  }
  return 1;
}

// ---- transport ----------------------------------------------------------------------------

int CFileReaderThread::SetFastForward(double rate) {
  // The finite test is needed because NaN would pass both range comparisons.
  if (!std::isfinite(rate) || rate > 32 || rate < 0.03125) return 0;
  double prev = m_dRate;
  if (IsMP4()) {
    // Looks the rate up in m_arrRate: 4.0 gives index 4 and 0.25 gives index 8. A rate not listed,
    // such as 3, keeps index 6, the normal speed.
    int idx = 6;
    for (int i = 0; i < 12; ++i) {
      if (std::fabs(rate - m_arrRate[i]) < 0.001) {
        idx = i;
        break;
      }
    }
    if (rate != prev) {
      DWORD show;
      {
        CAutoLock l(&m_csRead);
        // Rebasing at the moment of change keeps the new rate from being applied to time that
        // already passed at the old one.
        m_dwClockBase = m_dwShowTime;
        m_dwClockTick = GetTickCount();
        show = m_dwShowTime;
      }
      m_nRateIndex = idx;
      // The seek works in whole seconds: a shown time of 950000 becomes second 10. It takes
      // m_csRead itself, after the block above has released it.
      SeekToDuration(show / 90000);
    }
    m_nRateIndex = idx;
  } else if (AviOpen()) {
    if (rate != prev && m_bAudioOut) {
      if (rate == 1.0)
        StartAudioOut(1, m_strAudioDevice);
      else
        StartAudioOut(0, CString());
    }
  }
  if (!m_Policy.remote || IsMP4()) m_bAudioGate = static_cast<int>(prev - 1) != 0 ? 1 : 0;
  m_dRate = rate;
  return 1;
}

int CFileReaderThread::SetSpeed(int speed) {
  if (!IsSupportSpeed(speed)) return 0;
  static const double kFactor[11] = {0.03125, 0.0625, 0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32};
  // Speeds run from -5 to 5 around 0 for normal: 2 reads entry 7, which is 4, and -1 reads entry
  // 4, which is 0.5. IsSupportSpeed must keep the index within the table.
  return SetFastForward(1.0 * kFactor[speed + 5]);
}

int CFileReaderThread::GetSpeed(int& speed) {
  static const double kRates[11] = {0.03125, 0.0625, 0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32};
  double r = m_dRate;
  for (int i = 0; i < 11; ++i) {
    // Exact comparison works because these powers of two have exact double values. For a rate
    // outside the table, such as 1.5, speed is left unchanged though the call returns 1.
    if (r == kRates[i]) {
      speed = i - 5;
      break;
    }
  }
  return 1;
}

int CFileReaderThread::SeekToFrame(long frame) {
  if (!AviOpen() && !IsMP4()) return 0;
  if (frame > INT32_MAX) return 0;
  m_AudioOut.Empty();
  // Set before the move, because the target frame may depend on earlier pictures.
  m_bWaitKeyFrame = 1;
  if (AviOpen()) {
    CAutoLock l(&m_csRead);
    long length = 0;
    return AviSetVideoPosition(frame, &length) == 0 ? 1 : 0;
  }
  CAutoLock l(&m_csRead);
  int r = m_MP4Read.SeekToFrame(frame);
  if (r == 0) {
    // The clock is taken from the I-frame actually reached, not from the requested frame, so the
    // two may differ. Emptying the audio again covers sound queued between the first clearing and
    // the lock.
    m_MP4Read.SeekToIFrame();
    m_AudioOut.Empty();
    m_bWaitKeyFrame = 1;
    m_dwClockTick = GetTickCount();
    m_dwShowTime = m_dwClockBase = m_MP4Read.GetCurVideoDuration();
  }
  return r == 0 ? 1 : 0;
}

int CFileReaderThread::SeekToDuration(unsigned long seconds) {
  if (!m_Policy.remote) Trace(__LINE__, TRACE_LEVEL_VERBOSE, "SeekToDuration");
  if (!AviOpen() && !IsMP4()) return 0;
  // The duration itself is an accepted target; a file shorter than one second has duration 0 and
  // can't be sought by time.
  if (m_nFrameRate <= 0 || m_dwFileDuration == 0 || seconds > m_dwFileDuration) return 0;
  // Second 60 at 25 frames per second is frame 1500; the product is formed in 64 bits so that it
  // can't overflow on the way.
  if (AviOpen()) return SeekToFrame(static_cast<long>(static_cast<int64_t>(m_nFrameRate) * seconds));
  CAutoLock l(&m_csRead);
  m_bWaitKeyFrame = 1;
  // Second 50000 is 4500000000 units, more than 32 bits hold, so the product is 64-bit and capped
  // before the cast.
  uint64_t t = static_cast<uint64_t>(seconds) * 90000u;
  int r = m_MP4Read.Seek(t > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(t));
  // After a failed seek the clock keeps its old values.
  if (r == 0) {
    m_MP4Read.SeekToIFrame();
    m_AudioOut.Empty();
    m_dwClockTick = GetTickCount();
    m_dwShowTime = m_dwClockBase = m_MP4Read.GetCurVideoDuration();
  }
  return r == 0 ? 1 : 0;
}

unsigned long CFileReaderThread::GetNowDuration() {
  if ((!AviOpen() && !IsMP4()) || m_nFrameRate <= 0) return 0;
  CAutoLock l(&m_csRead);
  if (AviOpen()) {
    long frame = 0, length = 0;
    // A failed query gives 0, the same answer as the start of the file.
    if (AviGetVideoPosition(&frame, &length) != 0 || frame < 0) return 0;
    return static_cast<unsigned long>(frame / m_nFrameRate);
  }
  return m_MP4Read.GetCurVideoDuration() / 90000;
}

// Brings the MP4 reader back in line with what was last shown, then restarts the clock there.
// Pause and SetPlayerForward call it when normal reading resumes.
void CFileReaderThread::Reposition() {
  CAutoLock l(&m_csRead);
  m_AudioOut.Empty();
  long cur = m_MP4Read.GetCurVideoFrame();
  if (m_nLastFrameNo == cur) {
    // Nothing was read since the last decode: go on with the next frame.
    m_MP4Read.SeekToFrame(cur + 1);
  } else {
    // The shown time may fall between key frames, so the reader moves on to an I-frame, where
    // decoding can begin.
    m_MP4Read.Seek(m_dwShowTime);
    m_MP4Read.SeekToIFrame();
  }
  // Base and tick are renewed together, so time spent paused isn't counted as playback.
  m_dwShowTime = m_dwClockBase = m_MP4Read.GetCurVideoDuration();
  m_dwClockTick = GetTickCount();
}

void CFileReaderThread::SetPlayerForward(int forward) {
  m_bForward = forward;
  // Only a switch to forward repositions the reader; going backward just sets the flag.
  if (IsMP4() && forward != 0) Reposition();
}

// Pausing means rate index 0, whose entry in m_arrRate is 0. Files other than MP4 get -1.
int CFileReaderThread::Pause(int on) {
  if (!IsMP4()) return -1;
  int idx = m_nRateIndex;
  // A second pause must stop here: it would save index 0 as the rate to resume, and playback would
  // stay halted.
  if ((on && idx == 0) || (!on && idx != 0)) return 0;
  if (on) {
    m_nSavedRateIndex = idx;
    m_nRateIndex = 0;
  } else {
    // The clock is renewed before the rate returns, so playback restarts from a fresh tick. Paused
    // at double speed, index 5 was saved and is restored here.
    Reposition();
    m_nRateIndex = m_nSavedRateIndex;
    m_bStepMode = 0;
    m_bStepPending = 0;
  }
  return 0;
}
