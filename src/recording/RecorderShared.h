// Steps both stream recorders (CRecord, CRecordSvr) take the same way: the
// packet handler's settings, the frame buffer size, the credential wipe, the
// writer's set-up from the stream description and the pre-record buffer.
#pragma once

#include <cstdint>

#include "CMP4Write.h"
#include "CPreRecordMgn.h"
#include "CRTSPProtocol.h"
#include "PREVIEW_CONNECT_S.h"
#include "media/RtpDepacketizer.h"

// The recorders' depacketizer: invalid packets dropped without a trace, the
// live view's overflow and exception texts.
RtpDepacketizer::Settings RecorderDepacketizerSettings(void* owner, RtpDepacketizer::Sink sink,
                                                       RtpDepacketizer::EncodingQuery encoding,
                                                       RtpDepacketizer::LossNotice loss);
// Frame buffer bytes for a resolution class (VEncode_Type_E).
uint32_t RecorderFrameBufferSize(int encType);
// Replaces the frame buffer (zero-filled) by one sized for the session's
// resolution class. false when it cannot be allocated (no buffer then).
bool RecorderNewFrameBuffer(RtpDepacketizer& depacketizer, BYTE*& buffer, int encType);
// Overwrites the user name and password of a connection record.
void RecorderClearCredentials(PREVIEW_CONNECT_S& connect);
// Describes the writer's tracks from the session's DESCRIBE reply.
void RecorderInitWriter(CMP4Write& writer, CRTSPProtocol& session, int width, int height);
// A pre-record buffer of frameRate x seconds pictures (at most 90 000; a
// rate of 0 or less leaves the buffer's default), each up to capacity bytes.
CPreRecordMgn* RecorderNewPreRecord(int frameRate, int seconds, uint32_t capacity);
// Writes every buffered frame in order through write, then empties the
// buffer. Stops early when write gives a negative result.
template <class Write>
void RecorderPopPreRecord(CPreRecordMgn* buffer, Write write) {
  if (buffer == nullptr) return;
  const int count = buffer->GetAVFrameCount();
  for (int i = 0; i < count; ++i) {
    AV_Frame_Data_S* f = buffer->GetAVFrame(i);
    if (f == nullptr || f->pData == nullptr) continue;
    if (write(f->nType, f->pData, f->nLength, f->dwTimeStamp) < 0) break;
  }
  buffer->Empty();
}
