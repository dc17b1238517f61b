// Player of a recording stored on a device: start and stop, playback
// control, decoding and drawing on the session's receive thread, audio,
// host callbacks, snapshots and the MP4 copy.
#include "CDevVodFile.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "CAutoLock.h"
#include "CSdpHelper.h"
#include "CValidFunction.h"
#include "RTSPErrors.h"
#include "TraceSite.h"
#include "core/DecoderLock.h"
#include "media/DrawDecoded.h"
#include "media/RtpDepacketizer.h"
#include "media/Yuv420Layout.h"
#include "platform/window.h"
#include "session/SessionText.h"

namespace {

// A format with two integer slots that the depacketizer receives through Settings::invalidFormat.
// The number and kinds of the slots must stay as they are, since the arguments are supplied on
// that side.
const char kInvalidPacket[] = "CDevVodFile::OnRecvDataV : Invalid RTP Packet... pHdr->version = %d nRTPRecv = %d";
const char kOverflow[] = "CDevVodFile::CallBackFuncRTP Video Buffer overflow...";
const char kCatch[] = "CDevVodFile::CallBackFuncRTP Catch CDevVodFile::OnRecvDataV";

// Both ends are included: 1 and 8191 pass, 0 and 8192 do not. StartVod asks this about the size
// the device described before a decoder or renderer is made for it.
bool SizeUsable(int v) { return v >= 1 && v <= 8191; }

// Drops the fraction, so 29.97 gives 29. NaN, infinities, negative rates and anything from 2^31 up
// give 0, because converting such a float to int is undefined.
int TruncateRate(float fps) {
  if (!std::isfinite(fps) || fps < 0.0f || fps >= 2147483648.0f) return 0;
  return int(fps);
}

// Writing through a volatile pointer keeps the compiler from dropping the loop when the memory is
// about to go out of use, as it may with a plain memset on a dying local.
void Zero(char* p, size_t n) {
  volatile char* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

// Two kinds of thread meet in this object: host threads call the public methods, and the session's
// receive thread comes in through CallBackFuncRTP and ends in DecDraw. m_csLock guards the
// decoder, the renderer, the callbacks and the MP4 copy. Methods holding it call others that take
// it again, so it has to be re-entrant. m_bStopMark makes the receive side drop data once a stop
// has begun.
CDevVodFile::CDevVodFile()
    : m_nYUVDrawMode(0),
      m_nStretchMode(1),
      m_rcOffset(0, 0, 0, 0),
      m_nWidth(720),
      m_nHeight(576),
      m_nFrameRate(25),
      m_nAudioChannels(1),
      m_nAudioSampleRate(8000),
      m_nAudioBits(16),
      m_nAudioCodec(7),
      m_bAudioOut(0),
      m_pPcmBuffer(new BYTE[kPcmBufferSize]()),
      m_pDecoder(nullptr),
      m_pDirectDraw(nullptr),
      m_bBackMode(0),
      m_bRecording(0),
      m_bPlaying(0),
      m_pFrameBuffer(new BYTE[kFrameBufferSize]()),
      m_bDecoderRestart(1),
      m_pfnDecode(nullptr),
      m_lDecodeFirst(0),
      m_lDecodeSecond(0),
      m_pfnRaw(nullptr),
      m_lRawFirst(0),
      m_lRawSecond(0),
      m_hSnapWnd(nullptr),
      m_nSnapMsg(0),
      m_lSnapValue(0),
      m_hRecordWnd(nullptr),
      m_nRecordMsg(0),
      m_lRecordValue(0),
      m_bPause(0),
      m_bAmr(0),
      m_nHostTimeOut(0),
      m_bHostNotice(false),
      m_hNoticeWnd(nullptr),
      m_nNoticeMsg(0),
      m_lNoticeValue(0),
      m_bStopMark(0),
      m_bReleasePending(0),
      m_pSendStop(new NvsSendStop()) {
  std::memset(&m_stConnect, 0, sizeof(m_stConnect));
  RtpDepacketizer::Settings s;
  // The depacketizer knows its owner just as a void pointer and hands it back to the static
  // functions below, which cast it to CDevVodFile.
  s.owner = this;
  s.sink = &CDevVodFile::DepacketizerSink;
  s.encoding = &CDevVodFile::DepacketizerEncoding;
  s.lossNotice = &CDevVodFile::DepacketizerLoss;
  s.invalidFormat = kInvalidPacket;
  s.overflowText = kOverflow;
  s.exceptionText = kCatch;
  m_pDepacketizer.reset(new RtpDepacketizer(s));
  // The frame buffer stays the player's property. The destructor takes it away from the
  // depacketizer before it is freed.
  m_pDepacketizer->SetBuffer(m_pFrameBuffer, kFrameBufferSize);
}

CDevVodFile::~CDevVodFile() {
  // Destroying the player from its own callback is not supported.
  assert(!m_Session.IsSessionThread());
  try {
    StopVod();
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodFile::~CDevVodFile");
  }
  // Repeated on purpose: StopVod swallows exceptions, and the threads must have ended before the
  // decoder and the buffers they write into are freed. After a normal stop it finds no socket and
  // no threads.
  m_Session.RTSP_DisConnect();
  ReleaseMedia();
  m_pDepacketizer->SetBuffer(nullptr, 0);
  delete[] m_pFrameBuffer;
  delete[] m_pPcmBuffer;
  // The whole record is wiped, including the address and file name that ClearCredentials leaves in
  // place.
  Zero(reinterpret_cast<char*>(&m_stConnect), sizeof(m_stConnect));
}

// ---- start and stop ----------------------------------------------------------

int CDevVodFile::CheckPreviewConnect(VOD_FILE_CONNECT_S* p) {
  // Gives 1 when all five texts can be read within their 260-byte fields and both the device
  // address and the file name are non-empty. A host that connects by DDNS name still has to fill
  // in the address, since the session builds its URL from it.
  if (p == nullptr) return 0;
  const char* fields[] = {p->szDevIP, p->szUserName, p->szPassword, p->szDDNS, p->szFileName};
  for (const char* f : fields) {
    size_t n = 0;
    if (!NvsReadRecordField(f, 260, &n)) return 0;
  }
  return p->szDevIP[0] != 0 && p->szFileName[0] != 0 ? 1 : 0;
}

// Called as soon as the session has made its own copy, and again at every host-side stop, so the
// player holds the user name and password no longer than the connect takes.
void CDevVodFile::ClearCredentials() {
  Zero(m_stConnect.szUserName, sizeof(m_stConnect.szUserName));
  Zero(m_stConnect.szPassword, sizeof(m_stConnect.szPassword));
}

void CDevVodFile::ApplyHostSettings() {
  // The session's reset brings back its defaults; what the host set stays.
  if (m_nHostTimeOut != 0) m_Session.RTSP_SetTimeOut(m_nHostTimeOut);
  if (m_bHostNotice) m_Session.RTSP_SetMsgWnd(m_hNoticeWnd, m_nNoticeMsg, m_lNoticeValue);
}

int CDevVodFile::InitVideoInfo(int nWidth, int nHeight, int nFrameRate, CString strCodec) {
  m_nWidth = nWidth;
  m_nHeight = nHeight;
  m_nFrameRate = nFrameRate;
  m_strCodec = strCodec;
  return 1;
}

int CDevVodFile::InitAudioInfo(int nChannels, int nSampleRate, int nBits, int nCodec) {
  m_nAudioChannels = nChannels;
  m_nAudioSampleRate = nSampleRate;
  m_nAudioBits = nBits;
  m_nAudioCodec = nCodec;
  return 1;
}

// Runs connect, description, media set-up and stream start in that order, and returns 0 once the
// device has accepted PLAY. Each failure sets its own code and falls through to one StopVod at the
// end, which undoes whatever was reached. Refused with -1 on the session's own threads, because
// the stop it begins with has to join them.
int CDevVodFile::StartVod(VOD_FILE_CONNECT_S* pConnect) {
  if (m_Session.IsSessionThread()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "CDevVodFile::StartPreview refused in a callback");
    return -1;
  }
  StopVod();
  if (!CheckPreviewConnect(pConnect)) return -1;
  int code = -1;
  try {
    {
      CAutoLock lock(&m_csLock);
      m_stConnect = *pConnect;
      // Whatever callback the host put into the record is replaced: packets must come to this
      // player, which passes them on through the raw and decode callbacks.
      m_stConnect.pfnRTPData = &CDevVodFile::CallBackFuncRTP;
      m_stConnect.pUser = this;
    }
    ApplyHostSettings();
    VOD_CONNECT_S c;
    static_assert(sizeof(VOD_CONNECT_S) == sizeof(VOD_FILE_CONNECT_S), "one record layout");
    // The two record types are copied byte for byte. The assertion above checks their sizes alone,
    // so a field moved in one must be moved in the other too.
    std::memcpy(&c, &m_stConnect, sizeof(c));
    int r = m_Session.RTSP_Connect(&c);
    Zero(reinterpret_cast<char*>(&c), sizeof(c));
    ClearCredentials();
    if (r != 0) {
      code = RET_ERR_CONNECT;
    } else {
      // RTSP_Connect has just taken over the record's message window, even a null one. When the
      // record names none, the window chosen through SetMessage is put back; otherwise the
      // record's window stays.
      if (m_bHostNotice && m_stConnect.hMsgWnd == nullptr) ApplyHostSettings();
      if (m_Session.RTSP_MakeAuthentication() != 0) {
        code = RET_ERR_AUTH;
      } else {
        // The description has been read by now, so these are the device's values; before it the
        // session would return its defaults, such as 720 by 576.
        InitVideoInfo(m_Session.GetWidth(), m_Session.GetHeight(), TruncateRate(m_Session.GetFrameRate()),
                      CString(m_Session.GetCodecName()));
        InitAudioInfo(m_Session.GetAudioChannels(), m_Session.GetAudioSampleRate(), m_Session.GetAudioBits(),
                      m_Session.GetAudioCodec());
        // Decoder, renderer and audio format have to exist before RTSP_MakeAVStream, because
        // frames may arrive on the receive thread as soon as PLAY is sent.
        if (!SizeUsable(m_nWidth) || !SizeUsable(m_nHeight) || !InitPreview()) {
          NVS_TRACE(TRACE_LEVEL_ERROR, "CDevVodFile::StartPreview InitPreview Failed.");
          code = RET_ERR_RESOURCE;
        } else if (m_Session.RTSP_MakeAVStream() != 0) {
          code = RET_ERR_STREAM;
        } else {
          m_bPause = 0;
          m_bPlaying = 1;
          return 0;
        }
      }
    }
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CDevVodFile::StartPreview");
  }
  StopVod();
  return code;
}

void CDevVodFile::ReleaseMedia() {
  // Taken again here although StopVod already holds it, since the destructor calls this method
  // without the lock.
  CAutoLock lock(&m_csLock);
  delete m_pDecoder;
  m_pDecoder = nullptr;
  delete m_pDirectDraw;
  m_pDirectDraw = nullptr;
  m_bReleasePending = 0;
}

// Has two forms. On a session thread it only marks the stop and signals the session, since that
// thread cannot join itself and DecDraw may still be on its stack. On a host thread it ends the
// threads first and frees afterwards. It returns 1 in either case, even after a caught exception,
// and may be called when nothing is playing.
int CDevVodFile::StopVod() {
  try {
    if (m_Session.IsSessionThread()) {
      // From a callback: the session is signalled; what DecDraw below us
      // still uses is released by the next stop or start on a host thread.
      m_bStopMark = 1;
      m_bPlaying = 0;
      m_bAudioOut = 0;
      m_bReleasePending = 1;
      m_Session.RTSP_DisConnect();
      return 1;
    }
    // Comes before the join: the receive thread may be inside a message send to the very thread
    // that is stopping. Without this, each would wait for the other.
    m_pSendStop->Stop();
    m_Session.RTSP_DisConnect();  // joins the receive thread: no DecDraw after this
    // Arms the stop object again, or the message sends of the next recording would be withdrawn
    // from the beginning.
    m_pSendStop->Reset();
    StopRecord();
    m_AudioOut.Stop();
    {
      // Not taken earlier, because DecDraw needs this lock to finish and the join above would then
      // wait forever.
      CAutoLock lock(&m_csLock);
      ReleaseMedia();
      m_bDecoderRestart = 1;
      m_bPlaying = 0;
      m_bAudioOut = 0;
      // Drops a partly assembled frame, so that its bytes do not run into the first frame of the
      // next recording.
      m_pDepacketizer->Reset();
      // Cleared last, when no receive thread is left that could take the cleared mark as leave to
      // go on.
      m_bStopMark = 0;
      ClearCredentials();
    }
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "Catch CDevVodFile::StopVod()");
  }
  return 1;
}

// Opens a connection and closes it again without asking for a description, so 0 says that the
// record was accepted and the address reached. RTSP_Connect first ends any connection this session
// already has.
int CDevVodFile::Login(VOD_FILE_CONNECT_S* pConnect) {
  if (pConnect == nullptr || m_Session.IsSessionThread()) return RET_ERR_CONNECT;
  VOD_CONNECT_S c;
  std::memcpy(&c, pConnect, sizeof(c));
  c.pfnRTPData = &CDevVodFile::CallBackFuncRTP;
  c.pUser = this;
  int r = m_Session.RTSP_Connect(&c);
  Zero(reinterpret_cast<char*>(&c), sizeof(c));
  if (r != 0) return RET_ERR_CONNECT;
  m_Session.RTSP_DisConnect();
  return 0;
}

// ---- set-up ---------------------------------------------------------------------

int CDevVodFile::InitPreview() {
  CAutoLock lock(&m_csLock);
  m_bAmr = 0;
  if (!InitDecode(m_nWidth, m_nHeight)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Init Decode Failed.");
    return 0;
  }
  if (!InitDisplay(m_stConnect.hDrawWnd, m_nWidth, m_nHeight)) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Init Display Failed.");
    return 0;
  }
  if (!InitAudioOut()) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Init Audio Out Failed.");
    return 0;
  }
  CSdpHelper sdp(m_Session.GetDescribeAck());
  tagSdpAudioInfo audio;
  // AMR is recognised by its name in the description, and payload type 0 is ruled out because RTP
  // assigns it to G.711 mu-law. The flag later selects the decoder in DecodeAudio and the type
  // numbers the callbacks see.
  if (sdp.GetAudioInfo(audio) == 0 && audio.nPayloadType != 0 && std::strcmp(audio.szCodecName, "AMR") == 0)
    m_bAmr = 1;
  return 1;
}

int CDevVodFile::InitDecode(int nWidth, int nHeight) {
  CAutoLock lock(&m_csLock);
  // The player's lock is taken first and the decoder lock second. Code that needs both must keep
  // this order, or two threads can block each other.
  CAutoLock dec(&NvsDecoderLock());
  // Each call begins with a new decoder. DecodeVideo relies on this after a seek, as the old one
  // still holds reference pictures from before the jump.
  delete m_pDecoder;
  m_pDecoder = new (std::nothrow) CVideoDecode();
  if (m_pDecoder == nullptr) return 0;
  switch (m_Session.GetVideoEncoding()) {
    case NVS_VENC_MPEG4:
      return m_pDecoder->InitDecode(nWidth, nHeight, NVS_CODEC_ID_MPEG4, 0);
    case NVS_VENC_H264:
      return m_pDecoder->InitDecode(nWidth, nHeight, NVS_CODEC_ID_H264, 0);
    case NVS_VENC_MJPEG:
      m_pDecoder->SetSupportIFrame(0);
      return m_pDecoder->InitDecode(nWidth, nHeight, NVS_CODEC_ID_MJPEG, 0);
    default:
      // No picture decoding: the recording plays its audio only.
      return 1;
  }
}

int CDevVodFile::InitDisplay(HWND hWnd, int nWidth, int nHeight) {
  CAutoLock lock(&m_csLock);
  try {
    delete m_pDirectDraw;
    m_pDirectDraw = new CDIRECTXDraw();
    // A new renderer knows nothing of the host's choices, so the stored stretch mode and offset
    // are handed over here. This is what lets ShowPicture replace the renderer in the middle of a
    // recording.
    m_pDirectDraw->SetStretchMode(m_nStretchMode);
    m_pDirectDraw->SetOffSetRect(m_rcOffset);
    m_pDirectDraw->SetOverlayDestColorkey(0x020202);
    return m_pDirectDraw->InitDirectDraw(hWnd, unsigned(nWidth), unsigned(nHeight), m_nYUVDrawMode);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodFile::InitDisplay");
    return 0;
  }
}

int CDevVodFile::InitAudioOut() {
  try {
    std::memset(m_pPcmBuffer, 0, kPcmBufferSize);
    // The output is stopped and given its format but not started: sound begins when the host calls
    // StartAudioOut.
    m_AudioOut.Stop();
    m_AudioOut.SetBitsPerSample(m_nAudioBits);
    m_AudioOut.SetChannels(m_nAudioChannels);
    m_AudioOut.SetSamplesPerSecond(m_nAudioSampleRate);
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- packets and frames -------------------------------------------------------------

unsigned int CDevVodFile::CallBackFuncRTP(unsigned char* pPacket, int nLength, int bVideo, void* pUser) {
  CDevVodFile* self = static_cast<CDevVodFile*>(pUser);
  if (self == nullptr) return unsigned(-1);
  // Packets still on their way after a stop from a callback are dropped before they reach the
  // depacketizer.
  if (self->m_bStopMark) return 0;
  return unsigned(self->m_pDepacketizer->Feed(pPacket, nLength, bVideo));
}

int CDevVodFile::DepacketizerSink(void* owner, BYTE* data, int length, int isVideo, int isKey, DWORD timestamp) {
  return static_cast<CDevVodFile*>(owner)->DecDraw(data, length, isVideo, isKey, timestamp);
}

// The depacketizer asks for the encoding through this call instead of holding a copy, so it gets
// the one from the current description.
int CDevVodFile::DepacketizerEncoding(void* owner) {
  return static_cast<CDevVodFile*>(owner)->m_Session.GetVideoEncoding();
}

void CDevVodFile::DepacketizerLoss(void* owner) { static_cast<CDevVodFile*>(owner)->m_Session.RTSP_PostPacketLossMsg(); }

// The leading :: picks the free function of the same name; without it the method would call itself
// without end.
int CDevVodFile::IsMpeg4IFrame(BYTE* pData, int nLength) { return ::IsMpeg4IFrame(pData, nLength); }

// Runs on the receive thread for each assembled frame: MP4 copy, raw callback, then audio or video
// decoding. The lock is held throughout, so a host thread that changes the renderer or a callback
// waits until the frame is done. Returns 0 when the frame is empty, a stop is under way or an
// exception was caught, otherwise 1.
int CDevVodFile::DecDraw(BYTE* pData, int nLength, int bVideo, int bKey, DWORD dwTimeStamp) {
  if (pData == nullptr || nLength <= 0) return 0;
  CAutoLock lock(&m_csLock);
  try {
    if (m_bStopMark) return 0;
    if (m_bRecording) m_MP4Write.WriteFrame(bVideo, pData, nLength, dwTimeStamp);
    DealRawDataCallBack(pData, nLength, dwTimeStamp, bVideo, bKey);
    // Asked a second time because the raw callback may have called StopVod on this same thread,
    // which sets the mark.
    if (m_bStopMark) return 0;
    // With neither a renderer nor a decode callback nobody would receive the result, so audio and
    // video are both left undecoded.
    if (m_pDirectDraw == nullptr && m_pfnDecode == nullptr) return 1;
    if (!bVideo) {
      if (m_bAudioOut) DecodeAudio(pData, nLength, dwTimeStamp);
      return 1;
    }
    // In back mode video stays undecoded while audio plays on. The decoder then misses reference
    // pictures, which is why EnterBackMode asks for a restart.
    if (m_bBackMode) return 1;
    if (m_pDecoder != nullptr) DecodeVideo(pData, nLength, bKey, dwTimeStamp);
    return 1;
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Catch CDevVodFile::DecDraw");
    return 0;
  }
}

void CDevVodFile::DecodeAudio(BYTE* pData, int nLength, DWORD dwTimeStamp) {
  int pcmLength = 0;
  int result = -1;
  int type = 7;
  if (m_bAmr) {
    type = 8;
    result = NvsDecodeAmrPayload(pData, nLength, m_AmrDecoder, m_pPcmBuffer, kPcmBufferSize, pcmLength);
  } else {
    // Two PCM bytes per input byte: a payload over half the buffer is cut.
    int n = nLength > kPcmBufferSize / 2 ? kPcmBufferSize / 2 : nLength;
    // A local pointer is passed so that m_pPcmBuffer keeps its address whatever the decoder does
    // with its argument.
    BYTE* out = m_pPcmBuffer;
    result = m_G711.DecodeG711Audio(pData, n, &out, pcmLength);
  }
  // Here 0 means success, the reverse of AVDecode in DecodeVideo, where a non-zero result is
  // success.
  if (result != 0 || pcmLength <= 0) return;
  m_AudioOut.Write(m_pPcmBuffer, pcmLength);
  DealDecodeCallBack(m_pPcmBuffer, pcmLength, dwTimeStamp, type, 0, 0);
}

void CDevVodFile::DecodeVideo(BYTE* pData, int nLength, int bKey, DWORD dwTimeStamp) {
  // Byte 4 follows the four-byte start code and its low five bits are the H.264 unit type: 0x67
  // gives 7 (SPS), 0x65 gives 5 (IDR), 0x41 gives 1 (ordinary slice). Units too short to hold the
  // byte count as type 0.
  const int nal = nLength >= 5 ? (pData[4] & 0x1F) : 0;
  const int next = nLength >= 6 ? pData[5] : 0;
  if (nal == 5) NVS_TRACE(TRACE_LEVEL_VERBOSE, "IDR帧");
  // An ordinary slice can also be an intra picture. 0x88 is binary 1 0001000: first macroblock 0,
  // then slice type 7, which is I.
  if (nal == 1 && next == 0x88) NVS_TRACE(TRACE_LEVEL_VERBOSE, "I帧");
  BYTE* picture = nullptr;
  int pictureKey = 0;
  int result = 0;
  // Other encodings are decoded even while a restart is pending; their pictures are held back at
  // the end of this method until a key picture comes.
  if (!m_bDecoderRestart || !m_Session.IsH264()) {
    result = m_pDecoder->AVDecode(pData, nLength, &picture, pictureKey);
  } else {
    // After a start, a seek or back mode: only a key unit restarts the
    // decoder, behind the session's parameter sets.
    NVS_TRACE(TRACE_LEVEL_WARN, "naluType 0x%x, 0x%x", nal, next);
    if (!(nal == 7 || nal == 5 || (nal == 1 && next == 0x88))) return;
    NVS_TRACE(TRACE_LEVEL_WARN, "decode sps 0x%x", nal);
    // Uses the current picture size, which ShowPicture may have changed since the description was
    // read.
    if (!InitDecode(m_nWidth, m_nHeight)) {
      NVS_TRACE(TRACE_LEVEL_WARN, "Init Decode Failed.");
      return;
    }
    const int sps = m_Session.GetSPSLength();
    const int pps = m_Session.GetPPSLength();
    if (sps > 0) {
      // Both sets already begin with a start code, so they are simply joined: an SPS of 14 bytes
      // and a PPS of 8 make 22 bytes, with the PPS at offset 14.
      std::vector<BYTE> sets(size_t(sps + (pps > 0 ? pps : 0)));
      std::memcpy(sets.data(), m_Session.GetSPS(), size_t(sps));
      if (pps > 0) std::memcpy(sets.data() + sps, m_Session.GetPPS(), size_t(pps));
      BYTE* primed = nullptr;
      int primedKey = 0;
      // The result is ignored, as parameter sets yield no picture. They have to go in before the
      // key unit, which cannot be decoded without them.
      m_pDecoder->AVDecode(sets.data(), int(sets.size()), &primed, primedKey);
    }
    result = m_pDecoder->AVDecode(pData, nLength, &picture, pictureKey);
    // If the key unit gave no picture the mark stays set, and the next key unit tries again with
    // another new decoder.
    m_bDecoderRestart = (result != 0 && picture != nullptr) ? 0 : 1;
  }
  // A key flag from either the depacketizer or the decoder ends the restart, also for encodings
  // other than H.264, for which this is the line that clears the mark.
  if (bKey || pictureKey) m_bDecoderRestart = 0;
  if (result != 0 && picture != nullptr && !m_bDecoderRestart) ShowPicture(dwTimeStamp);
}

void CDevVodFile::ShowPicture(DWORD dwTimeStamp) {
  BYTE* picture = nullptr;
  int width = 0, height = 0;
  // The size comes from the decoder, not from the description, because a recording may change its
  // picture size on the way.
  if (!m_pDecoder->GetLastDecodeInfo(picture, width, height) || picture == nullptr || width <= 0 || height <= 0)
    return;
  if (width != m_nWidth || height != m_nHeight) {
    // A new picture size: the renderer is made again for it, settings kept.
    m_nWidth = width;
    m_nHeight = height;
    if (m_pDirectDraw != nullptr && !InitDisplay(m_stConnect.hDrawWnd, width, height)) {
      NVS_TRACE(TRACE_LEVEL_WARN, "Init Display Failed.");
      // Without a renderer the recording goes on: the decode callback below still gets each
      // picture.
      delete m_pDirectDraw;
      m_pDirectDraw = nullptr;
    }
  }
  const Yuv420Layout planes = Yuv420PlaneLayout(width, height);
  if (m_pDirectDraw != nullptr) NvsDrawDecoded(*m_pDirectDraw, m_pDecoder, picture, width, height);
  DealDecodeCallBack(picture, int(planes.size), dwTimeStamp, 5, width, height);
}

void CDevVodFile::DealDecodeCallBack(BYTE* pData, int nLength, DWORD dwTimeStamp, int nType, int nWidth,
                                     int nHeight) {
  // The mark is checked here as well, so after a stop requested in the raw callback the host gets
  // no further decoded data.
  if (m_pfnDecode == nullptr || m_bStopMark) return;
  FRAME_INFO info;
  info.nWidth = nWidth;
  info.nHeight = nHeight;
  info.dwTimeStamp = dwTimeStamp;
  info.nType = nType;
  info.nFrameRate = m_nFrameRate;
  // The host's second value goes first and its first value last; the raw callback uses the same
  // order.
  m_pfnDecode(m_lDecodeSecond, pData, nLength, &info, m_lDecodeFirst);
}

void CDevVodFile::DealRawDataCallBack(BYTE* pData, int nLength, DWORD dwTimeStamp, int bVideo, int bKey) {
  if (m_pfnRaw == nullptr) return;
  RAW_INFO info;
  // For audio the size and key fields keep these zeros, since just the video branch fills them.
  std::memset(&info, 0, sizeof(info));
  info.dwTimeStamp = dwTimeStamp;
  info.nFrameRate = m_nFrameRate;
  if (bVideo) {
    info.nWidth = m_nWidth;
    info.nHeight = m_nHeight;
    const int enc = m_Session.GetVideoEncoding();
    // 2 stands for MPEG-4 and 3 for MJPEG; every other encoding is reported as 1, not H.264 alone.
    info.nType = enc == NVS_VENC_MPEG4 ? 2 : enc == NVS_VENC_MJPEG ? 3 : 1;
    info.nKey = bKey;
  } else {
    info.nType = m_bAmr ? 11 : 10;
  }
  m_pfnRaw(m_lRawSecond, pData, nLength, &info, m_lRawFirst);
}

// ---- playback control ------------------------------------------------------------------------

int CDevVodFile::PauseVod(int bPause) {
  m_bPause = bPause;
  if (bPause) {
    // The session returns 0 for success while this class returns 1, hence the turned results.
    // Sending and reading the reply are separate steps, and a failed send leaves no reply to wait
    // for.
    if (m_Session.RTSP_SendPauseRequest() != 0) return 0;
    return m_Session.RTSP_HandlePauseReply() == 0 ? 1 : 0;
  }
  if (m_Session.RTSP_SendPlayRequest() != 0) return 0;
  return m_Session.RTSP_HandlePlayReply() == 0 ? 1 : 0;
}

int CDevVodFile::SetSpeed(int nSpeed) { return m_Session.RTSP_SetSpeed(nSpeed); }
int CDevVodFile::GetSpeed(int& nSpeed) { return m_Session.RTSP_GetSpeed(nSpeed); }
int CDevVodFile::SeekToFrame(unsigned long nFrame) { return m_Session.RTSP_SeekToFrame(nFrame); }

int CDevVodFile::SeekToDuration(unsigned long nSeconds) {
  // Set before the request goes out, so that frames from the new position, which may follow at
  // once, already find the mark.
  m_bDecoderRestart = 1;
  return m_Session.RTSP_SeekToDuration(nSeconds);
}

unsigned long CDevVodFile::GetNowVideoFrame() { return m_Session.RTSP_GetNowVideoFrame(); }
unsigned long CDevVodFile::GetNowDuration() { return m_Session.RTSP_GetNowDuration(); }
unsigned long CDevVodFile::GetFileDuration() { return m_Session.RTSP_GetFileDuration(); }
unsigned long CDevVodFile::GetVideoFrames() { return m_Session.GetVideoFrames(); }
unsigned long CDevVodFile::GetAudioFrames() { return m_Session.GetAudioFrames(); }

int CDevVodFile::GetFileVideoInfo(int& nWidth, int& nHeight, int& nFrameRate, unsigned long& nFrames,
                                  CString& strCodec) {
  nWidth = m_Session.GetWidth();
  nHeight = m_Session.GetHeight();
  nFrameRate = TruncateRate(m_Session.GetFrameRate());
  nFrames = m_Session.GetVideoFrames();
  strCodec = m_Session.GetCodecName();
  return 1;
}

int CDevVodFile::GetFileAudioInfo(int& bHasAudio, unsigned long& nFrames, long& nCodec, long& nChannels,
                                  long& nSampleRate, long& nBits) {
  nFrames = m_Session.GetAudioFrames();
  // Judged by the number of audio frames in the description, so a recording with an audio track
  // but 0 frames counts as having no audio.
  bHasAudio = nFrames != 0 ? 1 : 0;
  nCodec = m_Session.GetAudioCodec();
  nChannels = m_Session.GetAudioChannels();
  nSampleRate = m_Session.GetAudioSampleRate();
  nBits = m_Session.GetAudioBits();
  return 1;
}

int CDevVodFile::SetSelectTimeOut(unsigned int nSeconds) {
  int r = m_Session.RTSP_SetTimeOut(nSeconds);
  // Remembered because the session falls back to 3 seconds at each disconnect; ApplyHostSettings
  // sets it again at the next start.
  if (r) m_nHostTimeOut = nSeconds;
  return r;
}

void CDevVodFile::SetDisconnectFlag() { m_Session.RTSP_SetDisconnectFlag(); }

// ---- display and audio ---------------------------------------------------------------------------

int CDevVodFile::SetYUVDrawMode(int nMode) {
  // Takes effect when the next renderer is made; one already running keeps its mode.
  m_nYUVDrawMode = nMode;
  return 1;
}

void CDevVodFile::SetStretchMode(int nMode) {
  CAutoLock lock(&m_csLock);
  m_nStretchMode = nMode;
  try {
    if (m_pDirectDraw != nullptr) m_pDirectDraw->SetStretchMode(nMode);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodFile::SetStretchMode");
  }
}

int CDevVodFile::SetOffSetRect(CRect rc) {
  CAutoLock lock(&m_csLock);
  m_rcOffset = rc;
  try {
    if (m_pDirectDraw != nullptr) m_pDirectDraw->SetOffSetRect(rc);
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodFile::SnapShot");
  }
  return 1;
}

int CDevVodFile::SetVideoZoomRect(CRect rc) {
  CAutoLock lock(&m_csLock);
  // The player keeps no copy of the zoom rectangle, and InitDisplay does not hand it to a new
  // renderer. The draw callback below works the same way.
  if (m_pDirectDraw == nullptr) return 0;
  return m_pDirectDraw->SetVideoZoomRect(rc);
}

int CDevVodFile::SetDrawCallBack(DrawCallBack fn, long lFirst, long lSecond) {
  CAutoLock lock(&m_csLock);
  if (m_pDirectDraw == nullptr) return 0;
  return m_pDirectDraw->SetDrawCallBack(fn, lFirst, lSecond);
}

int CDevVodFile::RefreshVideo() {
  CAutoLock lock(&m_csLock);
  try {
    if (m_pDirectDraw == nullptr) return 0;
    return m_pDirectDraw->RefreshVideo();
  } catch (const std::exception&) {
    NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodFile::SnapShot");
    return 0;
  }
}

int CDevVodFile::EnterBackMode(int bOn) {
  CAutoLock lock(&m_csLock);
  m_bBackMode = bOn;
  if (m_pDirectDraw == nullptr) return 1;
  HWND wnd = m_stConnect.hDrawWnd;
  // The host may have destroyed the window already. With a valid one the picture is cleared and
  // the decoder restarts at the next key unit once back mode ends. Otherwise, and on leaving, the
  // renderer is asked to repaint.
  if (bOn && wnd != nullptr && IsWindow(wnd)) {
    m_bDecoderRestart = 1;
    m_pDirectDraw->ClearScreen();
    InvalidateRect(wnd, nullptr, TRUE);
  } else {
    RefreshVideo();
  }
  return 1;
}

void CDevVodFile::SendMessageOut(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam) {
  if (hWnd == nullptr) return;
  // From the receive thread a stop withdraws a send the host has not begun.
  if (m_Session.IsSessionThread())
    NvsSendMessageStoppable(hWnd, nMessage, wParam, lParam, *m_pSendStop);
  else
    SendMessage(hWnd, nMessage, wParam, lParam);
}

void CDevVodFile::SendCustomMsg(HWND hWnd, long nMessage, unsigned int wParam, long lParam) {
  SendMessageOut(hWnd, UINT(nMessage), WPARAM(wParam), LPARAM(lParam));
}

int CDevVodFile::SnapShot(CString strPath, int bJpeg, int nQuality) {
  HWND wnd;
  UINT msg;
  long value;
  {
    CAutoLock lock(&m_csLock);
    try {
      if (m_pDirectDraw == nullptr) return 0;
      CValidFunction::CreatePathForFile(strPath.GetString());
      if (m_pDirectDraw->SnapShot(strPath, bJpeg, nQuality) == 0) return 0;
    } catch (const std::exception&) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodFile::SnapShot");
      return 0;
    }
    // Copied under the lock and used after it is released. The window's handler may call back into
    // the player from another thread, which would block if the lock were still held.
    wnd = m_hSnapWnd;
    msg = m_nSnapMsg;
    value = m_lSnapValue;
  }
  // The receiver gets a pointer into strPath, which dies when this method returns, so it has to
  // copy the text while handling the message.
  SendMessageOut(wnd, msg, WPARAM(value), LPARAM(strPath.GetString()));
  return 1;
}

void CDevVodFile::StartAudioOut(int bOn, CString strDevice) {
  CAutoLock lock(&m_csLock);
  // Stopped in both cases, because the device must be chosen while the output is not running.
  m_AudioOut.Stop();
  if (bOn) {
    m_AudioOut.SetAudioDevice(strDevice);
    m_AudioOut.Start();
  }
  m_bAudioOut = bOn ? 1 : 0;
}

int CDevVodFile::SetVolume(long nVolume) { return m_AudioOut.SetVolume(nVolume); }
int CDevVodFile::GetVolume(long& nVolume) { return m_AudioOut.GetVolume(nVolume); }

// ---- callbacks and messages -------------------------------------------------------------------------

int CDevVodFile::SetDecodeCallBack(DecodeCallBack fn, long lFirst, long lSecond) {
  CAutoLock lock(&m_csLock);
  m_pfnDecode = fn;
  m_lDecodeFirst = lFirst;
  m_lDecodeSecond = lSecond;
  return 1;
}

int CDevVodFile::SetRawDataCallBack(RawDataCallBack fn, long lFirst, long lSecond) {
  CAutoLock lock(&m_csLock);
  m_pfnRaw = fn;
  m_lRawFirst = lFirst;
  m_lRawSecond = lSecond;
  return 1;
}

int CDevVodFile::SetMessage(long nType, HWND hWnd, UINT nMessage, long lValue) {
  CAutoLock lock(&m_csLock);
  switch (nType) {
    case 1:
    case 4:
      // The session forgets its notice window at each disconnect, so the choice is kept here for
      // ApplyHostSettings and also passed on at once. Unknown types change nothing and still
      // return 1.
      m_bHostNotice = true;
      m_hNoticeWnd = hWnd;
      m_nNoticeMsg = nMessage;
      m_lNoticeValue = lValue;
      m_Session.RTSP_SetMsgWnd(hWnd, nMessage, lValue);
      break;
    case 2:
      m_hSnapWnd = hWnd;
      m_nSnapMsg = nMessage;
      m_lSnapValue = lValue;
      break;
    case 3:
      m_hRecordWnd = hWnd;
      m_nRecordMsg = nMessage;
      m_lRecordValue = lValue;
      break;
    default:
      break;
  }
  return 1;
}

// ---- copy into MP4 ---------------------------------------------------------------------------------------

int CDevVodFile::StartRecord(CString strPath) {
  CAutoLock lock(&m_csLock);
  if (!m_bPlaying) return 0;
  // Finishes a running copy, with its notice, before the new path is looked at. An empty path
  // therefore ends the old copy and returns 0.
  StopRecord();
  if (strPath.IsEmpty()) return 0;
  CValidFunction::CreatePathForFile(strPath.GetString());
  if (m_MP4Write.Open(strPath.GetString(), 1) != 0) {
    StopRecord();
    m_bRecording = 0;
    return 0;
  }
  CSdpHelper sdp(m_Session.GetDescribeAck());
  tagSdpVideoInfo video;
  tagSdpAudioInfo audio;
  // A track is set up just for media the description names. The size is the current one, which may
  // differ from the described size after a change in the stream.
  if (sdp.GetVideoInfo(video) == 0)
    m_MP4Write.InitVideo(DWORD(video.nPayloadType), CSize(m_nWidth, m_nHeight), video.szParameterSets);
  if (sdp.GetAudioInfo(audio) == 0) m_MP4Write.InitAudio(DWORD(audio.nPayloadType));
  // Set after the tracks are ready, as DecDraw writes frames as soon as it sees the flag.
  m_bRecording = 1;
  m_strRecordFile = strPath;
  return 1;
}

int CDevVodFile::StopRecord() {
  HWND wnd = nullptr;
  UINT msg = 0;
  long value = 0;
  CString path;
  {
    CAutoLock lock(&m_csLock);
    try {
      if (!m_bRecording) return 1;
      // Cleared before Close, so no frame is written to the file afterwards even if Close throws.
      m_bRecording = 0;
      m_MP4Write.Close();
      // The path and the notice target are taken here because the send follows after this block,
      // when the fields may already belong to a new copy.
      path = m_strRecordFile;
      m_strRecordFile.Empty();
      wnd = m_hRecordWnd;
      msg = m_nRecordMsg;
      value = m_lRecordValue;
    } catch (const std::exception&) {
      NVS_TRACE(TRACE_LEVEL_ERROR, "catch CDevVodFile::StopRecord()");
      return 1;
    }
  }
  SendMessageOut(wnd, msg, WPARAM(value), LPARAM(path.GetString()));
  return 1;
}

int CDevVodFile::GetRecordFileSize(__int64* pSize) {
  CAutoLock lock(&m_csLock);
  if (!m_bRecording || pSize == nullptr) return 0;
  m_MP4Write.GetFileSize(pSize);
  return 1;
}

int CDevVodFile::GetRecordFileExt(CString& strExt) {
  strExt = "mp4";
  return 1;
}

int CDevVodFile::GetCodecID(CString strName) {
  return NvsCodecIdFromName(strName.GetString());
}
