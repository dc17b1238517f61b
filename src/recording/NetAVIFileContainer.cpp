// CNetAVIFileContainer: the AVI reader over a file-transfer connection.

#include <cstdlib>
#include <new>

#include "CNetAVIFileContainer.h"
#include "TraceSite.h"
#include "recording/AVIByteSource.h"
#include "recording/CAVIFileContainerCore.h"

using namespace nvs_avi;

namespace {

// The reader's byte source over the record's connection. It tracks the
// position itself and never reads, skips or seeks past the length the
// device gave; a refused SEEK leaves the position unknown, and reads then
// fail without a request until an absolute SEEK succeeds. While the record
// asks the device (the open), Tell sends POS and checks the answer.
class CNetAVIByteSource : public IAVIByteSource {
 public:
  // Owns neither argument. The position lives in the record, not here, so the container can build
  // a new source for each call and go on where the last one stopped.
  CNetAVIByteSource(net_avi_t* a, CString& param) : m_a(a), m_param(param) {}

  bool Read(void* buf, size_t n) override {
    if (m_a->net_pos < 0) return false;
    if (n == 0) return true;
    // With net_pos 90 and a file_length of 100, a read of 20 gives 110 and is refused before
    // anything is sent, so the position stays valid. The INT32_MAX test keeps the casts to int
    // below exact, and also stops an n so large that the sum would wrap.
    if (static_cast<uint64_t>(m_a->net_pos) + n > static_cast<uint64_t>(m_a->file_length) || n > INT32_MAX)
      return false;
    int got = 0;
    m_param.Format("%d", static_cast<int>(n));
    // A short read counts as a failure: how far the device has moved is no longer certain, so the
    // position is marked unknown.
    if (!m_a->file->Read(static_cast<unsigned char*>(buf), static_cast<int>(n), got, 1) ||
        got != static_cast<int>(n)) {
      m_a->net_pos = -1;
      return false;
    }
    m_a->net_pos += static_cast<int64_t>(n);
    return true;
  }

  bool Skip(uint64_t n) override {
    if (m_a->net_pos < 0) return false;
    uint64_t to = static_cast<uint64_t>(m_a->net_pos) + n;
    // Refusing here sends nothing and leaves net_pos as it was, unlike a SEEK the device refuses.
    if (to > static_cast<uint64_t>(m_a->file_length)) return false;
    if (n == 0) return true;
    m_param.Format("%d", static_cast<int>(n));
    // Mode "1" moves relative to the current position, so it needs a known net_pos; Seek uses "0"
    // for an absolute one.
    if (!m_a->file->Request("SEEK", m_param, "1", 1)) {
      m_a->net_pos = -1;
      return false;
    }
    m_a->net_pos = static_cast<int64_t>(to);
    return true;
  }

  bool Seek(uint64_t pos) override {
    // The end itself is a valid target: with a length of 100, Seek(100) passes and a following
    // Read of 1 byte fails. There is no test for an unknown position, since this call is the way
    // to recover from it.
    if (pos > static_cast<uint64_t>(m_a->file_length)) return false;
    m_param.Format("%d", static_cast<int>(pos));
    if (!m_a->file->Request("SEEK", m_param, "0", 1)) {
      m_a->net_pos = -1;
      return false;
    }
    m_a->net_pos = static_cast<int64_t>(pos);
    return true;
  }

  int64_t Tell() override {
    if (m_a->net_pos < 0) return -1;
    // Once the open is over, the tracked position is enough and no request is spent on it.
    if (!m_a->ask_position) return m_a->net_pos;
    unsigned long p = 0;
    if (!m_a->file->GetFilePos(p) || static_cast<int64_t>(p) != m_a->net_pos) {
      m_a->net_pos = -1;  // the device and the reader disagree: a failed read
      return -1;
    }
    return m_a->net_pos;
  }

  int64_t Length() override { return m_a->file_length; }

 private:
  net_avi_t* m_a;
  CString& m_param;
};

// Guards the calls that need the device. Mode is set to 1 by AVI_open_input_file, and a record
// without a connection fails the test.
bool Connected(const net_avi_t* a) { return a != nullptr && a->file != nullptr && a->mode == 1; }

// Needs a record that is not null, but its file may be null, as after a failed allocation. The
// arrays hang on the record and go before it, and free matches the calloc in AVI_open_input_file.
void FreeRecord(net_avi_t* a) {
  delete a->file;  // STOP, then the connection is closed
  a->file = nullptr;
  FreeArrays(a);
  free(a);
}

}  // namespace

// m_nSeekFrame belongs to the container, not to a record, so records opened through the same
// container would share it.
CNetAVIFileContainer::CNetAVIFileContainer() : m_nErrNo(0), m_szErrText{}, m_nSeekFrame(-1) {}

CNetAVIFileContainer::~CNetAVIFileContainer() {}

// Connects, learns the length, then lets ParseInput fill the record from the byte source. On
// failure it frees the record, sets m_nErrNo and returns null; on success the caller owns the
// record and must give it to AVI_close.
net_avi_t* CNetAVIFileContainer::AVI_open_input_file(const char* host, int port, const char* path, int getIndex) {
  // Zeroed memory leaves file null from the start, so FreeRecord can be used on each failure path
  // below.
  net_avi_t* a = static_cast<net_avi_t*>(calloc(1, sizeof(net_avi_t)));
  if (a == nullptr) {
    m_nErrNo = AVI_ERR_NO_MEM;
    return nullptr;
  }
  a->mode = 1;
  a->file = new (std::nothrow) CSocketFileEx();
  unsigned long length = 0;
  // START, then LENGTH: the one request added, which bounds every read.
  if (a->file == nullptr || !a->file->Open(host, port, "START", path, "") || !a->file->GetFileLength(length) ||
      length > INT32_MAX) {
    NVS_TRACE(TRACE_LEVEL_WARN, "Read MPEG4 NetFile:%s Fail", path != nullptr ? path : "");
    FreeRecord(a);
    m_nErrNo = AVI_ERR_OPEN;
    return nullptr;
  }
  a->file_length = static_cast<int64_t>(length);
  a->net_pos = 0;
  // Set for the parse only. Tell then compares the device's position with the tracked one, so a
  // mismatch ends the open instead of yielding a wrong index.
  a->ask_position = 1;
  CNetAVIByteSource src(a, m_strParam);
  int r = ParseInput(a, src, getIndex, kRemoteReadPolicy);
  a->ask_position = 0;
  // A refused SEEK or a failed transfer during the walk: a read error, not
  // a file without the lists the walk did not reach.
  if (r != 0 && a->net_pos < 0) r = AVI_ERR_READ;
  if (r != 0) {
    FreeRecord(a);
    m_nErrNo = r;
    return nullptr;
  }
  return a;
}

// Reads on from the current position, all or nothing: the result is count or -1, never a smaller
// number. A count of 0 returns 0 without a request.
long CNetAVIFileContainer::AVI_read_data(net_avi_t* avi, char* buffer, long count) {
  if (!Connected(avi) || buffer == nullptr || count < 0) return -1;
  CNetAVIByteSource src(avi, m_strParam);
  return src.Read(buffer, static_cast<size_t>(count)) ? count : -1;
}

int CNetAVIFileContainer::AVI_read_data(net_avi_t* avi, char* videoBuf, long videoMax, char* audioBuf,
                                        long audioMax, long* length, int forward) {
  // Returns 0 here, where the other read calls give -1 for a record without a connection.
  if (!Connected(avi)) return 0;
  CNetAVIByteSource src(avi, m_strParam);
  return ReadData(avi, src, kRemoteReadPolicy, m_nSeekFrame, videoBuf, videoMax, audioBuf, audioMax, length,
                  forward);
}

long CNetAVIFileContainer::AVI_read_video_frame_forward(net_avi_t* avi, char* buf, long max, long* length) {
  if (!Connected(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  CNetAVIByteSource src(avi, m_strParam);
  // The last argument is the direction: +1 here, -1 in AVI_read_video_frame_back; the rest of the
  // work is shared.
  return ReadVideoFrame(avi, src, m_nErrNo, buf, max, length, +1);
}

long CNetAVIFileContainer::AVI_read_video_frame_back(net_avi_t* avi, char* buf, long max, long* length) {
  if (!Connected(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  CNetAVIByteSource src(avi, m_strParam);
  return ReadVideoFrame(avi, src, m_nErrNo, buf, max, length, -1);
}

long CNetAVIFileContainer::AVI_read_audio_frame_forward(net_avi_t* avi, char* buf, long max, long* length) {
  // Unlike the video calls, this leaves m_nErrNo alone, so AVI_strerror still describes an earlier
  // error.
  if (!Connected(avi)) return -1;
  CNetAVIByteSource src(avi, m_strParam);
  return ReadAudioFrame(avi, src, m_nErrNo, buf, max, length, +1);
}

long CNetAVIFileContainer::AVI_read_audio_frame_back(net_avi_t* avi, char* buf, long max, long* length) {
  if (!Connected(avi)) return -1;
  CNetAVIByteSource src(avi, m_strParam);
  return ReadAudioFrame(avi, src, m_nErrNo, buf, max, length, -1);
}

int CNetAVIFileContainer::AVI_set_video_position(net_avi_t* avi, long frame, long* length) {
  if (!Connected(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  // No byte source is passed, in contrast to AVI_seek_start: the position is set in the record and
  // in m_nSeekFrame.
  return SetVideoPosition(avi, m_nErrNo, m_nSeekFrame, frame, length);
}

int CNetAVIFileContainer::AVI_get_video_position(net_avi_t* avi, long* frame, long* length) {
  if (!Connected(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  return GetVideoPosition(avi, m_nErrNo, frame, length);
}

long CNetAVIFileContainer::AVI_frame_size(net_avi_t* avi, long frame) {
  if (!Connected(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  return FrameSize(avi, m_nErrNo, frame);
}

int CNetAVIFileContainer::AVI_seek_start(net_avi_t* avi) {
  if (!Connected(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  CNetAVIByteSource src(avi, m_strParam);
  return SeekStart(avi, src, m_nErrNo);
}

int CNetAVIFileContainer::AVI_set_audio_position(net_avi_t* avi, long byte) {
  if (!Connected(avi)) {
    m_nErrNo = AVI_ERR_NOT_PERM;
    return -1;
  }
  return SetAudioPosition(avi, m_nErrNo, byte);
}

int CNetAVIFileContainer::AVI_set_audio_frame(net_avi_t* avi, long chunk, long* length) {
  // Null is the only thing refused; a connection is not required for this call.
  if (avi == nullptr) return -1;
  return SetAudioFrame(avi, chunk, length);
}

// The record is freed, so the pointer must not be used again, not even for a second AVI_close. A
// record without a connection gives -1 and is left alone.
int CNetAVIFileContainer::AVI_close(net_avi_t* avi) {
  if (avi == nullptr || avi->file == nullptr) return -1;
  FreeRecord(avi);
  return 0;
}

int CNetAVIFileContainer::AVI_video_width(net_avi_t* avi) { return avi != nullptr ? avi->width : 0; }
int CNetAVIFileContainer::AVI_video_height(net_avi_t* avi) { return avi != nullptr ? avi->height : 0; }
double CNetAVIFileContainer::AVI_video_frame_rate(net_avi_t* avi) { return avi != nullptr ? avi->fps : 0; }
long CNetAVIFileContainer::AVI_video_frames(net_avi_t* avi) { return avi != nullptr ? avi->video_frames : 0; }
// Null comes back for a null record, so test the result before using it as a string.
char* CNetAVIFileContainer::AVI_video_compressor(net_avi_t* avi) { return avi != nullptr ? avi->compressor : nullptr; }
int CNetAVIFileContainer::AVI_audio_channels(net_avi_t* avi) { return avi != nullptr ? avi->audio_channels : 0; }
int CNetAVIFileContainer::AVI_audio_bits(net_avi_t* avi) { return avi != nullptr ? avi->audio_bits : 0; }
int CNetAVIFileContainer::AVI_audio_format(net_avi_t* avi) { return avi != nullptr ? avi->audio_format : 0; }
long CNetAVIFileContainer::AVI_audio_rate(net_avi_t* avi) { return avi != nullptr ? avi->audio_rate : 0; }
long CNetAVIFileContainer::AVI_audio_bytes(net_avi_t* avi) { return avi != nullptr ? avi->audio_bytes : 0; }
// Counts chunks, the unit AVI_set_audio_frame takes; AVI_set_audio_position works in bytes.
long CNetAVIFileContainer::AVI_audio_frames(net_avi_t* avi) { return avi != nullptr ? avi->audio_chunks : 0; }

// The text is built in m_szErrText, which AVI_print_error uses as well, so copy it if it must
// outlast the next call.
char* CNetAVIFileContainer::AVI_strerror() { return FormatErrorText(m_nErrNo, m_szErrText, sizeof(m_szErrText)); }

void CNetAVIFileContainer::AVI_print_error(const char* prefix) {
  PrintErrorText(m_nErrNo, prefix, m_szErrText, sizeof(m_szErrText));
}

int CNetAVIFileContainer::AVI_add_index_entry(net_avi_t* avi, const unsigned char* id, long flags, long offset,
                                              long length) {
  if (avi == nullptr) return -1;
  int r = AddIndexEntry(avi, id, static_cast<uint32_t>(flags), static_cast<uint32_t>(offset),
                        static_cast<uint32_t>(length));
  // AddIndexEntry returns the error code itself; it is moved to m_nErrNo and the caller sees only
  // -1.
  if (r != 0) {
    m_nErrNo = r;
    return -1;
  }
  return 0;
}

// A null record gives 1, not 0 as in the getters above.
int CNetAVIFileContainer::AVI_sampsize(net_avi_t* avi) { return avi != nullptr ? SampSize(avi) : 1; }

void CNetAVIFileContainer::AVI_long2str(unsigned char* dst, int value) { PutLong(dst, static_cast<uint32_t>(value)); }

unsigned long CNetAVIFileContainer::AVI_str2ulong(const unsigned char* str) { return GetLong(str); }

unsigned long CNetAVIFileContainer::AVI_str2ushort(const unsigned char* str) { return GetShort(str); }
