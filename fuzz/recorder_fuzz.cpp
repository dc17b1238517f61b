// The stream recorder's packet path while it records: RTP packets from the
// input through the recorders' depacketizer into DecDraw (the H.264 file
// start, parameter sets, key tests, pre-record) and the MP4 writer, then the
// file is finished.
//
// Input: byte 0 picks the video encoding (2 H.264, 4 MPEG-4, 5 Motion JPEG)
// and whether the session holds an SPS/PPS; byte 1 whether a pre-record
// buffer runs; then packets, each a 2-byte big-endian length with the top
// bit set for audio, followed by that many bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CAutoLock.h"
#include "CPreRecordMgn.h"
#include "CRecord.h"
#include "media/RtpDepacketizer.h"
#include "platform/timer.h"

class CRecordTestPeer {
 public:
  explicit CRecordTestPeer(CRecord& r) : r(r) {}
  bool Begin(const std::string& path, int encoding, bool sets, bool preRecord) {
    CAutoLock lock(&r.m_csLock);
    r.m_RTSPProtocol.m_emRTSPState.emVEncFormat = VEncode_Format_E(encoding);
    r.m_RTSPProtocol.m_emRTSPState.emVEncType = VEncode_Type_E(0);
    static const unsigned char sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5};
    static const unsigned char pps[] = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    r.m_strSps.assign(reinterpret_cast<const char*>(sps), sets ? sizeof(sps) : 0);
    r.m_strPps.assign(reinterpret_cast<const char*>(pps), sets ? sizeof(pps) : 0);
    if (!r.NewRawDataMem()) return false;
    if (r.m_MP4Write.Open(path.c_str(), 1) != 0) return false;
    r.m_MP4Write.InitVideo(96, CSize(176, 144), "");
    r.m_MP4Write.InitAudio(0);
    r.m_strCurFile = path.c_str();
    // Recording, but offline and far from a switch, so the watchdog leaves it be.
    r.m_dwSwitchTime = 35791u * 60000u;
    r.m_dwFileStartTick = GetTickCount();
    r.m_emRecStatus = RECORD_STATUS_RECORDING;
    r.m_bParamSetsWritten = 0;
    if (preRecord) r.m_pPreRecord = new CPreRecordMgn(50, r.m_pDepacketizer->Capacity());
    return true;
  }
  void Feed(const uint8_t* p, int n, int video) {
    CRecord::CallBackFuncRTP(const_cast<unsigned char*>(p), n, video, &r);
  }
  void End() {
    CAutoLock lock(&r.m_csLock);
    r.PopPreRecordFrameToFile();
    r.m_MP4Write.Close();
    r.m_emRecStatus = RECORD_STATUS_STOPPED;
    delete r.m_pPreRecord;
    r.m_pPreRecord = nullptr;
  }
  CRecord& r;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string path = "/tmp/nvs-recorder-fuzz-" + std::to_string(getpid()) + ".mp4";
  static const int encodings[] = {2, 4, 5};
  static CRecord* recorder = new CRecord();  // one watchdog for the whole run
  CRecordTestPeer peer(*recorder);
  if (!peer.Begin(path, encodings[data[0] % 3], (data[0] & 0x10) != 0, (data[1] & 1) != 0)) return 0;
  size_t at = 2;
  while (at + 2 <= size) {
    const int word = (data[at] << 8) | data[at + 1];
    at += 2;
    const int video = (word & 0x8000) ? 0 : 1;
    size_t n = size_t(word & 0x7FFF);
    if (n > size - at) n = size - at;
    std::vector<uint8_t> packet(data + at, data + at + n);  // exact size, so reads past it are caught
    peer.Feed(packet.data(), int(packet.size()), video);
    at += n;
  }
  peer.End();
  unlink(path.c_str());
  return 0;
}
