/*
 * Prepares what a recorder needs around its stream: depacketizer settings, a frame buffer fitted
 * to the resolution class, the writer's tracks and the pre-record buffer. The frame buffer is
 * owned through the caller's pointer while the depacketizer works on the same memory, so both are
 * changed together. An allocation that fails is reported as false or null.
 */
#include "recording/RecorderShared.h"

#include <new>

#include "CSdpHelper.h"

namespace {
const char kOverflow[] = "CPreview::CallBackFuncRTP Video Buffer overflow...";
const char kHandlerCatch[] = "CPreview::CallBackFuncRTP Catch CPreview::OnRecvDataV";
const int kPreRecordFramesMax = 90000;
}  // namespace

RtpDepacketizer::Settings RecorderDepacketizerSettings(void* owner, RtpDepacketizer::Sink sink,
                                                       RtpDepacketizer::EncodingQuery encoding,
                                                       RtpDepacketizer::LossNotice loss) {
  RtpDepacketizer::Settings s;
  s.owner = owner;
  s.sink = sink;
  s.encoding = encoding;
  s.lossNotice = loss;
  s.invalidFormat = nullptr;
  s.overflowText = kOverflow;
  s.exceptionText = kHandlerCatch;
  return s;
}

uint32_t RecorderFrameBufferSize(int encType) {
  switch (encType) {
    case 0: return 65536;     // QCIF
    case 1: return 131072;    // CIF
    case 2: return 524288;    // D1
    case 3: return 1048576;   // 720P
    default: return 2097152;  // UVGA and above
  }
}

bool RecorderNewFrameBuffer(RtpDepacketizer& depacketizer, BYTE*& buffer, int encType) {
  // Detached first, so the depacketizer holds no pointer to the memory freed next. If the
  // allocation fails, it stays detached and buffer is null.
  depacketizer.SetBuffer(nullptr, 0);
  delete[] buffer;
  const uint32_t capacity = RecorderFrameBufferSize(encType);
  buffer = new (std::nothrow) BYTE[capacity]();
  if (buffer == nullptr) return false;
  depacketizer.SetBuffer(buffer, capacity);
  return true;
}

void RecorderClearCredentials(PREVIEW_CONNECT_S& connect) {
  // Stores through volatile pointers cannot be dropped by the compiler as dead writes.
  volatile char* u = connect.szUserName;
  volatile char* p = connect.szPassword;
  for (size_t i = 0; i < sizeof(connect.szUserName); ++i) u[i] = 0;
  for (size_t i = 0; i < sizeof(connect.szPassword); ++i) p[i] = 0;
}

void RecorderInitWriter(CMP4Write& writer, CRTSPProtocol& session, int width, int height) {
  CSdpHelper sdp(session.GetDescribeAck());
  tagSdpVideoInfo video;
  tagSdpAudioInfo audio;
  // A track is set up only when its lookup gives 0, so one missing medium does not stop the other.
  if (sdp.GetVideoInfo(video) == 0) writer.InitVideo(DWORD(video.nPayloadType), CSize(width, height), video.szParameterSets);
  if (sdp.GetAudioInfo(audio) == 0) writer.InitAudio(DWORD(audio.nPayloadType));
}

CPreRecordMgn* RecorderNewPreRecord(int frameRate, int seconds, uint32_t capacity) {
  // Multiplied in 64 bits so the product cannot overflow before the cap: 25 x 7200 gives 180000
  // and becomes 90000.
  int64_t frames = int64_t(frameRate) * seconds;
  if (frames > kPreRecordFramesMax) frames = kPreRecordFramesMax;
  return new (std::nothrow) CPreRecordMgn(int(frames), DWORD(capacity));
}
