// Stream recorder against the simulated device: start results and status
// messages, file names and folders, switching, the H.264 file start,
// codecs, write errors, pre-record, broken connections, silence, teardown
// and the shared log. Every closed file goes through ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <set>

#include "CAutoLock.h"
#include "CPreRecordMgn.h"
#include "CRecord.h"
#include "RTSPErrors.h"
#include "media/RtpDepacketizer.h"
#include "platform/timer.h"
#include "record_support.h"

using namespace devicesim;
using namespace rectest;

namespace {
// Runs stream recorders against a simulated device and checks their posted messages, their shared
// log and the files they leave. A typical test starts a device, gives the recorder a root folder,
// starts it on a stream, lets real time pass, stops it and then probes the files whose paths came
// with the status messages. Where minutes matter, the test clock is sped up, so a switch or a
// check comes within seconds. The peer class reaches into the recorder for state that has no
// public access. The last group of tests needs no device and feeds the recorder by hand.
const std::string g_workDir = EnterPrivateFolder();
}

// Stands outside the unnamed namespaces because a class inside one could not be matched by a
// friend declaration in a header. It holds only a reference, so a temporary is enough for one
// call, but it must not be used after its recorder is destroyed.
class CRecordTestPeer {
 public:
  explicit CRecordTestPeer(CRecord& r) : r(r) {}
  // Writes straight into the protocol state, with no connection. The cast lets a test pass values
  // outside the enumeration, such as 99.
  void SetEncType(int t) { r.m_RTSPProtocol.m_emRTSPState.emVEncType = VEncode_Type_E(t); }
  void SetEncFormat(int f) { r.m_RTSPProtocol.m_emRTSPState.emVEncFormat = VEncode_Format_E(f); }
  int NewRawDataMem() { return r.NewRawDataMem(); }
  // Goes through the depacketizer, so a test without a connection calls NewRawDataMem first.
  uint32_t Capacity() { return r.m_pDepacketizer->Capacity(); }
  // The received count has 64 bits and the saved count 32, so the latter ends at 4294967295.
  void SetBytes(uint64_t received, uint32_t saved) {
    r.m_nBytesReceived = received;
    r.m_nBytesSaved = saved;
  }
  CString FormatNewFile() { return r.FormatNewFile(); }
  int SendRecStatusMsg(int state, const char* file) { return r.SendRecStatusMsg(Record_Status(state), file); }
  CPreRecordMgn* PreRecord() { return r.m_pPreRecord; }
  DWORD SwitchTime() { return r.m_dwSwitchTime; }
  CString CurrentFile() { return r.m_strCurFile; }
  // A writer counts as open when it can tell its file's size; the size itself is not used.
  bool WriterOpen() {
    __int64 size = 0;
    return r.m_MP4Write.GetFileSize(&size) == 1;
  }
  int VideoPicturesBuffered() {
    CAutoLock lock(&r.m_csLock);  // the receive thread pushes under it
    CPreRecordMgn* p = r.m_pPreRecord;
    // -1 tells a missing buffer from an empty one, which gives 0.
    if (p == nullptr) return -1;
    int n = 0;
    for (int i = 0; i < p->GetAVFrameCount(); ++i) {
      AV_Frame_Data_S* f = p->GetAVFrame(i);
      // Type 0 is audio and is left out, so the result can be compared with pictures per second
      // times seconds.
      if (f != nullptr && f->nType != 0) ++n;
    }
    return n;
  }
  int IsMpeg4IFrame(BYTE* f, int n) { return r.IsMpeg4IFrame(f, n); }
  // The packet is taken by value, so the handler gets writable bytes of its own. The result is
  // unsigned, which is why a refusal is compared with unsigned(-1).
  unsigned Feed(std::vector<BYTE> packet, int isVideo) {
    return CRecord::CallBackFuncRTP(packet.data(), int(packet.size()), isVideo, &r);
  }
  CRecord& r;
};

namespace {

std::string LogPath() { return g_workDir + "/RecordLog(127.0.0.1).txt"; }

// Uses local time. The longest format used here, date and time together, gives 14 characters, well
// within the buffer.
std::string Stamp(time_t t, const char* format) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char buf[32];
  strftime(buf, sizeof(buf), format, &tmv);
  return buf;
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set; the folder is not made. Tests can thus see whether the recorder makes
    // it, and each has to pass it on through SetVideoPath.
    root = tmp.path() + "/rec";
    rec.reset(new CRecord());
  }
  // The recorders go while the device still runs, and the clock is put back last, when no recorder
  // of this test is left to read it. Without that the next test would run at this one's speed.
  void TearDown() override {
    rec.reset();
    rec2.reset();
    if (dev) dev->stop();
    NvsClearTestClock();
  }
  void StartDevice(const Profile& p, DeviceConfig cfg = DeviceConfig()) {
    cfg.profile = p;
    dev.reset(new Device(cfg));
    dev->start();
  }
  // The port comes from dev, so StartDevice must come before this.
  int Start(CRecord& r, const char* stream = "cam", Record_Type kind = RECORD_TYPE_SCHEDULE, int autoStart = 1,
            Connect_Type transport = CONNECT_TYPE_TCP, const char* user = "", const char* pass = "") {
    return r.StartSvr(win.Hwnd(), "", "127.0.0.1", stream, kind, autoStart, 0, user, pass, dev->port(), transport,
                      "");
  }
  int Start(const char* stream = "cam", Record_Type kind = RECORD_TYPE_SCHEDULE, int autoStart = 1) {
    return Start(*rec, stream, kind, autoStart);
  }
  // Paths of the 0x498 messages with the given state.
  std::vector<std::string> RecPaths(long state) {
    std::vector<std::string> out;
    for (const Msg& m : win.Of(WM_REC_STATUS)) {
      if (m.l != state) continue;
      size_t at = m.text.find("\r\n");
      out.push_back(at == std::string::npos ? std::string() : m.text.substr(at + 2));
    }
    return out;
  }
  // Lines of the list of finished files that name a file under our root.
  int ListLines() {
    std::istringstream in(ReadText(g_workDir + "/SavedFiles1.txt"));
    std::string line;
    int n = 0;
    // The match must be at the very start of the line and include the root, so files under another
    // root are not counted.
    while (std::getline(in, line))
      if (line.find("[CRecord::StopRecord] " + root) == 0) ++n;
    return n;
  }

  avitest::TempDir tmp;
  std::string root;
  // Declared before the recorders, so the window still exists while they are destroyed.
  MsgWindow win;
  std::unique_ptr<Device> dev;
  std::unique_ptr<CRecord> rec;
  std::unique_ptr<CRecord> rec2;
};

// ---- start and messages -------------------------------------------------------

TEST_F(Recorder, StartFailuresAndTheirMessages) {
  const int port = ClosedPort();
  EXPECT_EQ(RET_ERR_CONNECT, rec->StartSvr(win.Hwnd(), "", "127.0.0.1", "cam", RECORD_TYPE_SCHEDULE, 1, 0, "", "",
                                           port, CONNECT_TYPE_TCP, ""));
  win.Drain();
  EXPECT_EQ(std::vector<long>({0}), win.States(WM_DEV_STATUS));  // the state-2 post had no window yet
  win.Clear();
  EXPECT_EQ(RET_ERR_CONNECT, rec->StartSvr(win.Hwnd(), "", "127.0.0.1", "cam", RECORD_TYPE_SCHEDULE, 1, 0, "", "",
                                           port, CONNECT_TYPE_TCP, ""));
  win.Drain();
  // The second start knows the window from the first, so its three posts arrive: 0 for the stop
  // that opens a start, 2 for connecting, 0 for the failure. The leading 0 is not a leftover, as
  // the queue was cleared.
  EXPECT_EQ(std::vector<long>({0, 2, 0}), win.States(WM_DEV_STATUS));
  EXPECT_EQ(DEVICE_STATUS_OFFLINE, rec->GetDeviceStatus());
  // The last part of the address is the task id, 0 here because SetTaskId was not called.
  for (const Msg& m : win.Of(WM_DEV_STATUS)) EXPECT_EQ("rtsp://127.0.0.1/cam/0", m.text);

  DeviceConfig cfg;
  cfg.user = "admin";
  cfg.password = "secret";
  StartDevice(H264Profile(), cfg);
  // nothingSent marks the rows that must be refused before a byte goes out. They share their code
  // with a failed connection, so only the device's own record can tell the two apart.
  struct Row {
    const char* name;
    std::string stream, user, pass;
    bool refuseSetup;
    int code;
    bool nothingSent;
  } rows[] = {
      {"401", "cam", "admin", "wrong", false, RET_ERR_AUTH, false},
      {"setup refused", "cam", "admin", "secret", true, RET_ERR_STREAM, false},
      {"CR in the password", "cam", "admin", "sec\rret", false, RET_ERR_CONNECT, true},
      {"300-character stream", std::string(300, 's'), "admin", "secret", false, RET_ERR_CONNECT, true},
  };
  // One recorder goes through the rows in turn, so each failure must also leave it fit for the
  // next start.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dev->clearRules();
    // Without this the requests of earlier rows would still be in the record and the check for an
    // empty one would fail.
    dev->clearRecord();
    if (r.refuseSetup) {
      Rule rule;
      rule.method = "SETUP";
      rule.reply.status = 454;
      dev->addRule(rule);
    }
    win.Clear();
    EXPECT_EQ(r.code, Start(*rec, r.stream.c_str(), RECORD_TYPE_SCHEDULE, 1, CONNECT_TYPE_TCP, r.user.c_str(),
                            r.pass.c_str()));
    EXPECT_EQ(DEVICE_STATUS_OFFLINE, rec->GetDeviceStatus());
    EXPECT_EQ(0, rec->IsRecording());
    if (r.nothingSent) {
      EXPECT_TRUE(dev->record().inbound.empty());
    }
    win.Drain();
    EXPECT_EQ(std::vector<long>({0, 2, 0}), win.States(WM_DEV_STATUS));
  }
  // The password never reaches the log.
  EXPECT_EQ(std::string::npos, ReadText(LogPath()).find("secret"));
}

TEST_F(Recorder, GoodStartNamesTheFileAndPostsItsMessages) {
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  // The slash must not make another folder level: "cam/1" appears in the path as "cam-1".
  rec->SetDeviceKey("cam/1");
  rec->SetTaskId(7);
  // The recorder takes the time for the name somewhere between the two readings, so each second
  // from before to after is a valid stamp. A single expected name would fail when the second
  // changes during the start.
  const time_t before = NvsTimeNow();
  ASSERT_EQ(0, Start("cam"));
  const time_t after = NvsTimeNow();
  EXPECT_EQ(DEVICE_STATUS_ONLINE, rec->GetDeviceStatus());
  EXPECT_EQ(1, rec->IsRecording());
  win.Drain();
  EXPECT_EQ(std::vector<long>({1}), win.States(WM_DEV_STATUS));
  std::vector<Msg> r = win.Of(WM_REC_STATUS);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(1, r[0].l);
  const std::string path = CRecordTestPeer(*rec).CurrentFile().GetString();
  EXPECT_EQ("rtsp://127.0.0.1/cam/7\r\n" + path, r[0].text);
  std::set<std::string> allowed;
  for (time_t t = before; t <= after; ++t)
    allowed.insert(root + "/" + Stamp(t, "%Y%m%d") + "/127.0.0.1-cam-1/Schedule-" + Stamp(t, "%Y%m%d%H%M%S") +
                   ".mp4");
  EXPECT_EQ(1u, allowed.count(path)) << path;

  // A second name in the same second gets "(1)".
  CRecordTestPeer peer(*rec);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string a = peer.FormatNewFile().GetString();
    const std::string b = peer.FormatNewFile().GetString();
    ASSERT_FALSE(a.empty());
    // Compares the names without their last four characters, ".mp4". If the second changed between
    // the two calls the stems differ and no "(1)" is due, so the pair is thrown away and tried
    // again.
    if (a.substr(0, a.size() - 4) != b.substr(0, a.size() - 4)) continue;  // the second changed in between
    EXPECT_EQ(a.substr(0, a.size() - 4) + "(1).mp4", b);
    break;
  }

  // Gives the first file some pictures and moves the clock on by at least a second, so the next
  // file gets another stamp.
  SleepMs(1200);
  win.Clear();
  ASSERT_EQ(0, Start("cam"));  // a later start: stop, connecting, online
  win.Drain();
  EXPECT_EQ(std::vector<long>({0, 2, 1}), win.States(WM_DEV_STATUS));
  // The restart ends the first file under its own path before it announces a new one.
  EXPECT_EQ(std::vector<std::string>({path}), RecPaths(0));
  ASSERT_EQ(1u, RecPaths(1).size());
  EXPECT_NE(path, RecPaths(1)[0]);
  SleepMs(1200);
  rec->StopSvr();
  // Only now are both files closed and complete enough to probe.
  ExpectGoodFile(path, "h264");
  ExpectGoodFile(RecPaths(1)[0], "h264");
  const std::string log = ReadText(LogPath());
  EXPECT_NE(std::string::npos, log.find("] Start Server 成功\n"));
  EXPECT_NE(std::string::npos, log.find("] StartRecord 成功\n"));
  EXPECT_NE(std::string::npos, log.find("] \n\n"));  // the blank line before a start
}

TEST_F(Recorder, StatusMessagesAreDeduplicatedAndRetried) {
  StartDevice(H264Profile());
  // With automatic recording off, the recorder posts no record status of its own that would
  // disturb the counts.
  ASSERT_EQ(0, Start("cam", RECORD_TYPE_SCHEDULE, 0));
  CRecordTestPeer peer(*rec);
  win.Drain();
  win.Clear();
  EXPECT_EQ(1, peer.SendRecStatusMsg(1, "/x/a.mp4"));
  // The same state and path again returns 1 without a second post, while an empty path is refused
  // with 0.
  EXPECT_EQ(1, peer.SendRecStatusMsg(1, "/x/a.mp4"));
  EXPECT_EQ(0, peer.SendRecStatusMsg(0, ""));
  win.Drain();
  EXPECT_EQ(1u, win.Of(WM_REC_STATUS).size());

  // Three failures use up the three tries of one message, so it is lost, yet the call still
  // returns 1.
  NvsTestFailPosts(WM_REC_STATUS, 3);
  EXPECT_EQ(1, peer.SendRecStatusMsg(0, "/x/a.mp4"));
  NvsTestFailPosts(WM_REC_STATUS, 0);
  win.Drain();
  EXPECT_EQ(1u, win.Of(WM_REC_STATUS).size());  // all three tries failed
  const std::string log = ReadText(LogPath());
  size_t n = 0;
  // Each search starts one past the last hit, so every failed try in the log is counted once.
  for (size_t at = log.find("PostMessage 失败"); at != std::string::npos; at = log.find("PostMessage 失败", at + 1))
    ++n;
  EXPECT_EQ(3u, n);
}

// ---- files ----------------------------------------------------------------------

TEST_F(Recorder, HostKeysAndMissingRootNeverLeaveTheRoot) {
  StartDevice(H264Profile());
  // No root yet: nothing is recorded and nothing made.
  ASSERT_EQ(0, Start("cam"));
  // A missing root does not make the connection fail; it only keeps the recording from starting.
  EXPECT_EQ(0, rec->IsRecording());
  EXPECT_EQ(0, rec->StartRecord());
  EXPECT_TRUE(FilesUnder(tmp.path()).empty());

  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  // Holds both kinds of slash and a step upwards. With the slashes replaced it is the single
  // folder name part "..-x-y", which leads nowhere.
  rec->SetDeviceKey("../x\\y");
  ASSERT_EQ(1, rec->StartRecord());
  const std::string path = CRecordTestPeer(*rec).CurrentFile().GetString();
  char real[PATH_MAX];
  // realpath resolves links and "..", so the comparison is about where the file really lies. The
  // root is resolved as well, because the temporary folder may itself be reached through a link.
  ASSERT_NE(nullptr, realpath(path.c_str(), real));
  char realRoot[PATH_MAX];
  ASSERT_NE(nullptr, realpath(root.c_str(), realRoot));
  // The added slash keeps a neighbour such as "rec2" from passing as a folder inside "rec".
  EXPECT_EQ(0u, std::string(real).find(std::string(realRoot) + "/")) << real;
  EXPECT_NE(std::string::npos, path.find("/127.0.0.1-..-x-y/")) << path;
  // A key the file system refuses as a name: no file.
  rec->SetDeviceKey(std::string(300, 'k').c_str());
  // Linux file systems commonly allow 255 bytes in a name, so this folder cannot be made and the
  // start has to fail.
  EXPECT_EQ(0, rec->StartRecord());
  EXPECT_EQ(0, rec->IsRecording());
}

TEST_F(Recorder, SettersRefuseOutOfRangeValues) {
  CRecordTestPeer peer(*rec);
  EXPECT_EQ(60000u, peer.SwitchTime());
  // The time is kept in milliseconds and must stay below 2^31: 35791 minutes are 2147460000 and
  // fit, 35792 are 2147520000 and do not. A refused row must leave the earlier value in place,
  // which is what its last column holds.
  struct Row {
    unsigned long minutes;
    int result;
    DWORD after;
  } rows[] = {{0, 0, 60000}, {35792, 0, 60000}, {1ul << 40, 0, 60000}, {2, 1, 120000}, {35791, 1, 35791u * 60000u},
              {1, 1, 60000}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.result, rec->SetSwitchTime(r.minutes)) << r.minutes;
    EXPECT_EQ(r.after, peer.SwitchTime()) << r.minutes;
  }
  // Before the first connection there is no frame buffer to size the
  // buffer by.
  EXPECT_EQ(0, rec->SetPreRecord(1, 2));
  EXPECT_EQ(nullptr, peer.PreRecord());
  // Switching the buffer off needs no frame size and succeeds even before a connection.
  EXPECT_EQ(1, rec->SetPreRecord(0, 2));
  CString ext;
  EXPECT_EQ(1, rec->GetRecordFileExt(ext));
  EXPECT_STREQ("mp4", ext.GetString());
  EXPECT_EQ(0, rec->SetVideoPath(""));
  // Folders cannot be made in /proc, even by root, so this fails under any account.
  EXPECT_EQ(0, rec->SetVideoPath("/proc/nvs-cannot-make-this"));

  StartDevice(H264Profile());
  ASSERT_EQ(0, Start("cam", RECORD_TYPE_SCHEDULE, 0));
  // 0 and 3601 seconds lie just outside the accepted range and must not leave a buffer behind.
  EXPECT_EQ(0, rec->SetPreRecord(1, 0));
  EXPECT_EQ(nullptr, peer.PreRecord());
  EXPECT_EQ(0, rec->SetPreRecord(1, 3601));
  EXPECT_EQ(nullptr, peer.PreRecord());
  EXPECT_EQ(1, rec->SetPreRecord(1, 3600));  // 90 000 pictures at most
  EXPECT_NE(nullptr, peer.PreRecord());
}

TEST_F(Recorder, ScheduleSwitchesEveryMinuteAndAlarmEndsAtTheFirstSwitch) {
  NvsSetTestClock(0x10000, 20.0);  // a minute in 3 s
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(1, rec->SetSwitchTime(1));
  ASSERT_EQ(0, Start("cam"));
  // Four starts mean that three switches have taken place.
  ASSERT_TRUE(WaitUntil([&] { return RecPaths(1).size() >= 4; }, 20000));
  SleepMs(1000);  // the last file gets pictures too
  rec->StopSvr();
  win.Drain();
  const std::vector<long> states = win.States(WM_REC_STATUS);
  // Posts must alternate, started then stopped, so a file is reported finished before the next one
  // is announced.
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(i % 2 == 0 ? 1 : 0, states[i]) << i;
  const std::vector<std::string> files = RecPaths(0);
  ASSERT_GE(files.size(), 4u);
  // After the stop each announced file has its finishing message, the last one included.
  EXPECT_EQ(RecPaths(1).size(), files.size());
  for (const std::string& f : files) ExpectGoodFile(f, "h264");
  EXPECT_EQ(int(files.size()), ListLines());

  win.Clear();
  ASSERT_EQ(0, Start("cam", RECORD_TYPE_ALARM));
  ASSERT_TRUE(WaitUntil([&] { return RecPaths(0).size() >= 1; }, 10000));
  // Ten seconds on the test clock, time for a second file to show up if the switch wrongly began
  // one.
  SleepMs(500);
  EXPECT_EQ(0, rec->IsRecording());
  EXPECT_EQ(1u, RecPaths(1).size());
  ASSERT_EQ(1u, RecPaths(0).size());
  // The kind is padded to the eight letters of "Schedule", hence the three spaces.
  EXPECT_NE(std::string::npos, RecPaths(0)[0].find("/Alarm   -")) << RecPaths(0)[0];
  ExpectGoodFile(RecPaths(0)[0], "h264");
}

TEST_F(Recorder, H264FilesStartAtAKeyUnitWithTheirParameterSets) {
  // startFrame 3 makes the stream begin between key pictures. Without sprop the session
  // description carries no parameter sets, so they have to be taken from the stream itself. The
  // last row adds unit delimiters and sets the marker on the last packet of a picture.
  struct Row {
    const char* name;
    int startFrame;
    bool sprop;
    bool standard;
  } rows[] = {
      {"P-first", 3, true, false},
      {"no sprop", 3, false, false},
      {"standard stream", 3, true, true},
  };
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Profile p = H264Profile();
    p.startFrame = r.startFrame;
    p.sdp.sprop = r.sprop;
    p.video.accessUnitDelimiters = r.standard;
    p.video.markerOnLastPacket = r.standard;
    StartDevice(p);
    win.Clear();
    ASSERT_EQ(0, Start("cam"));
    SleepMs(1500);
    // The recorder stops before the device in each round, so the end of the stream is not taken
    // for a broken connection.
    rec->StopSvr();
    dev->stop();
    win.Drain();
    ASSERT_EQ(1u, RecPaths(0).size());
    const std::string f = RecPaths(0)[0];
    ExpectGoodFile(f, "h264");
    Probe pr = ProbeFile(f);
    EXPECT_GT(pr.videoPackets, 10);
    EXPECT_EQ(352, pr.width);
  }
}

TEST_F(Recorder, OtherCodecsAreWrittenAsTheyCome) {
  // jpegType matters only in the MJPEG rows; the others carry 1 as a filler.
  struct Row {
    const char* name;
    VideoCodec v;
    AudioCodec a;
    int jpegType;
    const char* videoCodec;
    const char* audioCodec;
  } rows[] = {
      {"mpeg4", VideoCodec::MPEG4, AudioCodec::PCMU, 1, "mpeg4", "pcm_mulaw"},
      {"mjpeg type 1", VideoCodec::MJPEG, AudioCodec::PCMU, 1, "mjpeg", "pcm_mulaw"},
      {"mjpeg type 0", VideoCodec::MJPEG, AudioCodec::PCMU, 0, "mjpeg", "pcm_mulaw"},
      {"mjpeg type 64", VideoCodec::MJPEG, AudioCodec::PCMU, 64, "mjpeg", "pcm_mulaw"},
      {"h264 amr", VideoCodec::H264, AudioCodec::AMR, 1, "h264", "amr_nb"},
  };
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Profile p = H264Profile();
    p.video.codec = r.v;
    p.video.jpegType = r.jpegType;
    p.audio.codec = r.a;
    StartDevice(p);
    win.Clear();
    ASSERT_EQ(0, Start("cam"));
    SleepMs(1200);
    rec->StopSvr();
    dev->stop();
    win.Drain();
    ASSERT_EQ(1u, RecPaths(0).size());
    const std::string f = RecPaths(0)[0];
    ExpectGoodFile(f, r.videoCodec);
    Probe pr = ProbeFile(f);
    EXPECT_EQ(r.audioCodec, pr.audioCodec);
    EXPECT_GT(pr.audioPackets, 5);
  }
}

// Reads a binary PPM. Data longer than the picture is accepted, shorter data is refused. A comment
// in the header makes a number fail to parse and so returns false.
bool ReadPpm(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb) {
  const std::string b = ReadText(path);
  std::istringstream in(b);
  std::string magic;
  int maxv = 0;
  in >> magic >> w >> h >> maxv;
  // Exactly one whitespace byte separates the header from the samples. Left in, it would shift
  // each sample by one byte and mix up the colours.
  in.get();
  // A maximum of 255 means one byte per sample, which the size check below relies on.
  if (!in || magic != "P6" || maxv != 255 || w <= 0 || h <= 0) return false;
  const size_t off = size_t(in.tellg());
  if (b.size() < off + size_t(w) * h * 3) return false;
  rgb.assign(b.begin() + long(off), b.begin() + long(off + size_t(w) * h * 3));
  return true;
}

TEST_F(Recorder, MotionJpegPicturesMatchTheSource) {
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  for (int type : {1, 0, 64}) {
    SCOPED_TRACE(type);
    Profile p = H264Profile();
    p.video.codec = VideoCodec::MJPEG;
    p.video.jpegType = type;
    p.video.colourPattern = true;
    StartDevice(p);
    win.Clear();
    ASSERT_EQ(0, Start("cam"));
    SleepMs(800);
    rec->StopSvr();
    dev->stop();
    win.Drain();
    ASSERT_EQ(1u, RecPaths(0).size());
    // The first picture as stored, decoded by libjpeg's own tool.
    const std::string jpg = tmp.path() + "/first.jpg", ppm = tmp.path() + "/first.ppm";
    // Copying the stream keeps the JPEG bytes as they were recorded. A new encoding could hide
    // damage in them.
    Shell("ffmpeg -nostdin -v error -y -i '" + RecPaths(0)[0] + "' -frames:v 1 -c copy -f image2 '" + jpg + "'");
    ASSERT_EQ("", Shell("djpeg -pnm -outfile '" + ppm + "' '" + jpg + "'"));
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(ReadPpm(ppm, w, h, rgb));
    ASSERT_EQ(352, w);
    ASSERT_EQ(288, h);
    std::vector<uint8_t> luma(size_t(w) * h);
    for (size_t i = 0; i < luma.size(); ++i) {
      // Luma by BT.601 in video range, as the source picture has it. The three factors add up to
      // 219, so black gives 16 and white 235.
      const double yv = 16 + (65.481 * rgb[3 * i] + 128.553 * rgb[3 * i + 1] + 24.966 * rgb[3 * i + 2]) / 255;
      luma[i] = uint8_t(yv < 0 ? 0 : yv > 255 ? 255 : yv + 0.5);
    }
    // The number is drawn into the picture, so it tells which source picture to draw for
    // comparison, whatever picture the recording began with.
    const int n = readFrameNumber(luma.data(), w, w, h);
    ASSERT_GE(n, 0);
    std::vector<uint8_t> sy, su, sv;
    drawTestPicture(n, w, h, sy, su, sv, false, true);
    double diff = 0;
    for (size_t i = 0; i < luma.size(); ++i) diff += std::abs(int(luma[i]) - int(sy[i]));
    // The mean difference per pixel; JPEG loss is allowed for, a shifted or broken picture is not.
    EXPECT_LT(diff / double(luma.size()), 5.0);
    // Each quadrant's colour, away from the edges and the number row.
    for (int q = 0; q < 4; ++q) {
      SCOPED_TRACE(q);
      // The left and right halves come from the remainder, top and bottom from the quotient:
      // quadrant 3 of a 352x288 picture starts at 176, 144.
      const int x0 = (q % 2) * w / 2, y0 = (q / 2) * h / 2;
      double r = 0, g = 0, b = 0;
      int count = 0;
      // For quadrant 0 this takes rows 40 to 127 and columns 16 to 159. The larger margin at the
      // top skips the number row.
      for (int yy = y0 + 40; yy < y0 + h / 2 - 16; ++yy) {
        for (int xx = x0 + 16; xx < x0 + w / 2 - 16; ++xx) {
          const size_t i = (size_t(yy) * w + xx) * 3;
          r += rgb[i];
          g += rgb[i + 1];
          b += rgb[i + 2];
          ++count;
        }
      }
      int u = 0, v = 0;
      // Averaging before the conversion evens out the JPEG noise, so one colour stands for the
      // quadrant.
      chromaFromRgb(int(r / count + 0.5), int(g / count + 0.5), int(b / count + 0.5), u, v);
      uint8_t eu = 0, ev = 0;
      // The expected colour is taken at the quadrant's centre, 264, 216 for quadrant 3.
      testPatternChroma(x0 + w / 4, y0 + h / 4, w, h, eu, ev);
      EXPECT_NEAR(eu, u, 8);
      EXPECT_NEAR(ev, v, 8);
    }
  }
}

TEST_F(Recorder, WriteErrorStopsTheRecordingAndADeletedFileStopsTheWriting) {
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(0, Start("cam"));
  SleepMs(300);
  const std::string first = CRecordTestPeer(*rec).CurrentFile().GetString();
  // The file may grow only a little further.
  struct stat st;
  ASSERT_EQ(0, stat(first.c_str(), &st));
  // A write beyond the limit raises this signal, which by default ends the process. Ignored, it
  // lets the write fail with an error the recorder can handle.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lim = old;
  // Counted from the present size, so the header and the first pictures are already in and a later
  // write is the one that fails.
  lim.rlim_cur = rlim_t(st.st_size + 20000);
  setrlimit(RLIMIT_FSIZE, &lim);
  // The limit holds for the whole process. The outcome is therefore kept in a variable and the
  // limit put back before an assertion can leave the test.
  const bool stopped = WaitUntil([&] { return !RecPaths(0).empty(); }, 8000);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(RECORD_STATUS_STOPPED, rec->GetRecordStatus());
  EXPECT_EQ(first, RecPaths(0)[0]);
  EXPECT_NE(std::string::npos, ReadText(LogPath()).find("] 写mp4文件时出错\n"));

  // A file deleted from outside: writing stops, the state stays, nothing new.
  ASSERT_EQ(1, rec->StartRecord());
  const std::string second = CRecordTestPeer(*rec).CurrentFile().GetString();
  ASSERT_NE(first, second);
  SleepMs(300);
  // Removing the name does not disturb a file that is open: writes to it go on succeeding. The
  // recorder has to notice the loss without a write error.
  ASSERT_EQ(0, unlink(second.c_str()));
  SleepMs(500);
  EXPECT_EQ(1, rec->IsRecording());
  // The deleted file must not be made again, neither now nor by the stop below.
  EXPECT_EQ(std::vector<std::string>({first}), FilesUnder(root));
  rec->StopSvr();
  EXPECT_EQ(std::vector<std::string>({first}), FilesUnder(root));
}

TEST_F(Recorder, PreRecordFillsTheStartOfEachFile) {
  DeviceConfig cfg;
  // Sends faster than real time, so a 5 s buffer fills without a 5 s wait.
  cfg.pacing = Pacing::Burst;
  StartDevice(H264Profile(), cfg);
  ASSERT_EQ(0, Start("cam", RECORD_TYPE_SCHEDULE, 0));
  CRecordTestPeer peer(*rec);
  ASSERT_EQ(1, rec->SetPreRecord(1, 5));
  // 25 units a second for 5 s. At the limit every push, audio too, first
  // drops the oldest video unit, so the count sits at 125 or just below.
  EXPECT_TRUE(WaitUntil([&] { return peer.VideoPicturesBuffered() >= 124; }, 20000));
  SleepMs(300);
  EXPECT_GE(peer.VideoPicturesBuffered(), 124);
  EXPECT_LE(peer.VideoPicturesBuffered(), 125);
  rec->StopSvr();
  dev->stop();

  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(0, Start("cam", RECORD_TYPE_SCHEDULE, 0));
  ASSERT_EQ(1, rec->SetPreRecord(1, 2));
  // Longer than the 2 s buffer, so the oldest pictures have already been dropped when recording
  // starts.
  SleepMs(3000);
  ASSERT_EQ(1, rec->StartRecord());
  EXPECT_LT(peer.VideoPicturesBuffered(), 10);  // written and emptied (new units keep coming)
  SleepMs(1000);
  rec->StopSvr();
  win.Drain();
  ASSERT_EQ(1u, RecPaths(0).size());
  Probe p = ProbeFile(RecPaths(0)[0]);
  EXPECT_TRUE(p.ok) << p.errors;
  // About 2 s of buffer (50 units, key pictures take three) before the
  // second of live pictures.
  ASSERT_GE(p.videoTimes.size(), 2u);
  const double span = p.videoTimes.back() - p.videoTimes.front();
  // The live second alone would stay well below this, so the buffered pictures must have been
  // written before it.
  EXPECT_GT(span, 2.2);
  EXPECT_LT(span, 6.0);
  EXPECT_EQ("", DecodeErrors(RecPaths(0)[0]));
}

// ---- breaks and teardown ----------------------------------------------------------

TEST_F(Recorder, DeviceCloseKeepsTheFileOpenAndTheNextStartContinuesIt) {
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(0, Start("cam"));
  SleepMs(1200);
  const std::string file = CRecordTestPeer(*rec).CurrentFile().GetString();
  win.Drain();
  win.Clear();
  // Cuts the newest connection from the device's side, while the recorder still wants data.
  dev->closeConnection(dev->record().connections.back().id);
  ASSERT_TRUE(WaitUntil([&] { return rec->GetDeviceStatus() == DEVICE_STATUS_OFFLINE; }));
  win.Drain();
  std::vector<Msg> notices = win.Of(WM_PACKETLOSS);
  ASSERT_EQ(1u, notices.size());
  EXPECT_EQ(2, notices[0].l);
  EXPECT_NE(std::string::npos, notices[0].text.find("127.0.0.1")) << notices[0].text;
  EXPECT_NE(std::string::npos, notices[0].text.find("cam")) << notices[0].text;
  EXPECT_EQ(std::vector<long>({0}), win.States(WM_DEV_STATUS));
  EXPECT_EQ(std::vector<std::string>({file}), RecPaths(0));
  // The host was told that the recording stopped, yet the writer stays open so that the next start
  // can add to the same file.
  EXPECT_TRUE(CRecordTestPeer(*rec).WriterOpen());

  win.Clear();
  ASSERT_EQ(0, Start("cam"));
  win.Drain();
  EXPECT_EQ(std::vector<std::string>({file}), RecPaths(1));  // the same file goes on
  EXPECT_NE(std::string::npos, ReadText(LogPath()).find("] 上次录像时有丢包\n"));
  SleepMs(1200);
  // An ordinary stop leaves a continued file open; only the forced stop closes it, and only then
  // can it be probed.
  rec->StopRecord(0);
  EXPECT_TRUE(CRecordTestPeer(*rec).WriterOpen());  // still continued
  rec->StopRecordForced();
  EXPECT_FALSE(CRecordTestPeer(*rec).WriterOpen());
  ExpectGoodFile(file, "h264");
  // Both parts of about 1.2 s each (the gap between them is not kept).
  Probe p = ProbeFile(file);
  ASSERT_GE(p.videoTimes.size(), 2u);
  // Neither part of about 1.2 s reaches this alone, so both must be in the file.
  EXPECT_GT(p.videoTimes.back() - p.videoTimes.front(), 1.6);
  EXPECT_EQ(std::vector<std::string>({file}), FilesUnder(root));
}

TEST_F(Recorder, BreaksWhileIdleAndStreamChangesMakeNewFiles) {
  DeviceConfig cfg;
  Profile other = H264Profile();
  other.video.width = 176;
  other.video.height = 144;
  // A stream of another picture size, so a file can be traced to its stream by its width.
  cfg.streams["small"] = other;
  StartDevice(H264Profile(), cfg);
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  // Close while idle: no break is kept, the next recording is a new file.
  ASSERT_EQ(0, Start("cam", RECORD_TYPE_SCHEDULE, 0));
  SleepMs(300);
  dev->closeConnection(dev->record().connections.back().id);
  ASSERT_TRUE(WaitUntil([&] { return rec->GetDeviceStatus() == DEVICE_STATUS_OFFLINE; }));
  // The break came while nothing was recorded, so this start has no file to continue.
  ASSERT_EQ(0, Start("cam"));
  SleepMs(1000);
  // Break while recording, then a start on another stream: a new file.
  dev->closeConnection(dev->record().connections.back().id);
  ASSERT_TRUE(WaitUntil([&] { return rec->GetDeviceStatus() == DEVICE_STATUS_OFFLINE; }));
  ASSERT_EQ(0, Start("small"));
  SleepMs(1000);
  rec->StopSvr();
  win.Drain();
  const std::vector<std::string> starts = RecPaths(1);
  // Exactly two: one for "cam" after the idle break and one for "small", which must not be added
  // to the open "cam" file.
  ASSERT_EQ(2u, starts.size());
  EXPECT_NE(starts[0], starts[1]);
  ExpectGoodFile(starts[0], "h264");
  ExpectGoodFile(starts[1], "h264");
  EXPECT_EQ(352, ProbeFile(starts[0]).width);
  EXPECT_EQ(176, ProbeFile(starts[1]).width);
}

TEST_F(Recorder, SilenceIsReportedAtTheFirstCheckWithoutNewBytes) {
  NvsSetTestClock(0x10000, 50.0);  // a check every 1.2 s
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  // The largest time allowed. Even at 50 times the speed it is almost twelve hours, so no switch
  // can close the file during the test.
  ASSERT_EQ(1, rec->SetSwitchTime(35791));
  ASSERT_EQ(0, Start("cam"));
  SleepMs(500);
  // The connection stays open and only the media stop, so no closed socket gives the recorder a
  // hint.
  Faults quiet;
  quiet.silenceVideo = true;
  quiet.silenceAudio = true;
  dev->setFaults(quiet);
  const std::string file = CRecordTestPeer(*rec).CurrentFile().GetString();
  ASSERT_TRUE(WaitUntil([&] { return !win.Of(WM_DEV_NODATA).empty(); }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return rec->GetDeviceStatus() == DEVICE_STATUS_OFFLINE; }));
  win.Drain();
  std::vector<Msg> all = win.All();
  size_t nodata = 0;
  while (nodata < all.size() && all[nodata].msg != WM_DEV_NODATA) ++nodata;
  ASSERT_LT(nodata, all.size());
  EXPECT_EQ("127.0.0.1", all[nodata].text);
  EXPECT_EQ(0, all[nodata].l);
  // Order matters: the notice about missing data must come first and the offline status after it.
  bool offlineAfter = false;
  for (size_t i = nodata + 1; i < all.size(); ++i)
    if (all[i].msg == WM_DEV_STATUS && all[i].l == 0) offlineAfter = true;
  EXPECT_TRUE(offlineAfter);
  EXPECT_NE(std::string::npos, ReadText(LogPath()).find("] 设备异常中断，状态为在线，实际没有收到数据\n"));
  EXPECT_TRUE(CRecordTestPeer(*rec).WriterOpen());  // kept for the next start
  rec->StopRecordForced();
  ExpectGoodFile(file, "h264");
}

TEST_F(Recorder, UdpSilenceRaisesTheSessionNoticeAndBreaks) {
  StartDevice(H264Profile());
  // A keep-alive reply is data of the session too: a keep-alive thread that
  // started late sends its first one about 10 s after the stream began,
  // before the time-out is seen. Unanswered, the silence is whole.
  Rule unanswered;
  unanswered.method = "ANNOUNCE";
  unanswered.reply.omit = true;
  dev->addRule(unanswered);
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(1, rec->SetSwitchTime(35791));
  ASSERT_EQ(0, Start(*rec, "cam", RECORD_TYPE_SCHEDULE, 1, CONNECT_TYPE_UDP));
  SleepMs(800);
  ASSERT_EQ(1, rec->IsRecording());
  const std::string file = CRecordTestPeer(*rec).CurrentFile().GetString();
  Faults quiet;
  quiet.silenceVideo = true;
  quiet.silenceAudio = true;
  dev->setFaults(quiet);
  // The session's RTP time-out: 10 s without data.
  ASSERT_TRUE(WaitUntil([&] { return rec->GetDeviceStatus() == DEVICE_STATUS_OFFLINE; }, 20000));
  win.Drain();
  ASSERT_FALSE(win.Of(WM_PACKETLOSS).empty());
  // The same value as for a connection the device closed: the recorder treats both as a break.
  EXPECT_EQ(2, win.Of(WM_PACKETLOSS)[0].l);
  EXPECT_TRUE(win.Of(WM_DEV_NODATA).empty());  // the session noticed first
  EXPECT_EQ(std::vector<std::string>({file}), RecPaths(0));
  EXPECT_TRUE(CRecordTestPeer(*rec).WriterOpen());
  rec->StopRecordForced();
  ExpectGoodFile(file, "h264");
}

TEST_F(Recorder, OwnStopIsNeverABreak) {
  NvsSetTestClock(0x10000, 50.0);
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(1, rec->SetSwitchTime(35791));
  ASSERT_EQ(0, Start("cam"));
  SleepMs(800);
  const std::string file = CRecordTestPeer(*rec).CurrentFile().GetString();
  // The flag alone is set first and the stop follows 3 s later. In between, checks for missing
  // data may run, and none of them may take the host's own stop for a break.
  rec->SetStopSvrFlag();
  SleepMs(3000);  // past two checks
  rec->StopSvr();
  win.Drain();
  EXPECT_TRUE(win.Of(WM_DEV_NODATA).empty());
  // A break would have kept the file open to be continued; the host's stop closes it.
  EXPECT_FALSE(CRecordTestPeer(*rec).WriterOpen());
  ExpectGoodFile(file, "h264");
}

TEST_F(Recorder, DestroyWhileRecordingAndSwitchingFinishesTheFile) {
  NvsSetTestClock(0x10000, 50.0);  // a switch every 1.2 s
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(1, rec->SetSwitchTime(1));
  ASSERT_EQ(0, Start("cam"));
  // Long enough for one switch, so the recorder is destroyed while it works on a later file.
  SleepMs(2000);
  rec.reset();
  win.Drain();
  const std::vector<std::string> files = FilesUnder(root);
  ASSERT_GE(files.size(), 1u);
  // Every file with pictures is whole, the last one included.
  int withVideo = 0;
  for (const std::string& f : files) {
    Probe p = ProbeFile(f);
    // A file begun just before the end may not have a picture yet and cannot be judged as a video.
    if (p.videoPackets == 0) continue;
    ++withVideo;
    ExpectGoodFile(f, "h264");
  }
  // Keeps the test from passing when the loop skipped each file.
  EXPECT_GE(withVideo, 1);
}

TEST_F(Recorder, HostLoopsDuringSwitchesAndClosesNeverDeadlock) {
  NvsSetTestClock(0x10000, 50.0);
  StartDevice(H264Profile());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(1, rec->SetSwitchTime(1));
  ASSERT_EQ(0, Start("cam"));
  // Shared by three threads, hence atomic. Both workers capture locals by reference and have to be
  // joined before the test returns.
  std::atomic<bool> stop{false};
  // Plays the host that starts, stops and changes settings at any moment. Results are not checked,
  // since a call may meet a closed connection; what counts is that each call returns.
  std::thread host([&] {
    int i = 0;
    while (!stop) {
      rec->StartRecord();
      // The length goes 1, 2, 3 seconds in turn, so the buffer changes while frames arrive.
      rec->SetPreRecord(1, 1 + i % 3);
      SleepMs(40);
      rec->StopRecord(0);
      rec->SetVideoPath((root + (i % 2 ? "/b" : "")).c_str());
      ++i;
    }
  });
  // Restarts the same recorder from another thread, so starts overlap with the host's calls and
  // with the device's closes.
  std::thread restarter([&] {
    while (!stop) {
      if (rec->GetDeviceStatus() == DEVICE_STATUS_OFFLINE) Start("cam");
      SleepMs(20);
    }
  });
  for (int i = 0; i < 6; ++i) {
    SleepMs(500);
    Record r = dev->record();
    // The record is a snapshot, and a restart may have added connections by now, so each one still
    // open is closed.
    for (const ConnectionInfo& c : r.connections)
      if (c.open) dev->closeConnection(c.id);
  }
  stop = true;
  // A deadlock shows here as a join that does not return. Both workers must be gone before the
  // final stops, or one of them could start the recorder again.
  host.join();
  restarter.join();
  // The last break may have left a file open for continuing, and the forced stop finishes it
  // before the files are probed.
  rec->StopRecordForced();
  rec->StopSvr();
  for (const std::string& f : FilesUnder(root)) {
    Probe p = ProbeFile(f);
    if (p.videoPackets == 0) continue;
    SCOPED_TRACE(f);
    EXPECT_TRUE(p.ok) << p.errors;
  }
}

TEST_F(Recorder, TwoRecordersOfOneAddressShareOneLog) {
  DeviceConfig cfg;
  cfg.streams["a"] = H264Profile();
  cfg.streams["b"] = H264Profile();
  StartDevice(H264Profile(), cfg);
  rec2.reset(new CRecord());
  ASSERT_EQ(1, rec->SetVideoPath(root.c_str()));
  ASSERT_EQ(1, rec2->SetVideoPath(root.c_str()));
  // Different keys give each recorder a folder of its own under the common root.
  rec->SetDeviceKey("one");
  rec2->SetDeviceKey("two");
  ASSERT_EQ(0, Start(*rec, "a"));
  ASSERT_EQ(0, Start(*rec2, "b"));
  SleepMs(1000);
  rec->StopSvr();
  rec2->StopSvr();
  const std::string log = ReadText(LogPath());
  // Lines of both streams are found in the one log named after their common address.
  EXPECT_NE(std::string::npos, log.find("] rtsp://127.0.0.1/a/0\n"));
  EXPECT_NE(std::string::npos, log.find("] rtsp://127.0.0.1/b/0\n"));
  EXPECT_NE(std::string::npos, log.find("[当前时间"));
  EXPECT_EQ(2, ListLines());
  const std::vector<std::string> files = FilesUnder(root);
  ASSERT_EQ(2u, files.size());
  for (const std::string& f : files) ExpectGoodFile(f, "h264");
}

// ---- unit level -------------------------------------------------------------------

TEST(RecordUnit, FrameBufferIsSizedByResolutionClass) {
  CRecord r;
  CRecordTestPeer peer(r);
  const uint32_t sizes[] = {65536, 131072, 524288, 1048576, 2097152, 2097152};
  for (int c = 0; c <= 5; ++c) {
    peer.SetEncType(c);
    // Called again for each class on the same recorder, so the capacity has to follow the new
    // class and not stay at the first size.
    ASSERT_EQ(1, peer.NewRawDataMem());
    EXPECT_EQ(sizes[c], peer.Capacity()) << c;
  }
  // A class outside the known ones gets the largest size, so a frame is not cut short for want of
  // room.
  peer.SetEncType(99);
  ASSERT_EQ(1, peer.NewRawDataMem());
  EXPECT_EQ(2097152u, peer.Capacity());
}

TEST(RecordUnit, ByteCountTexts) {
  CRecord r;
  CRecordTestPeer peer(r);
  // The first group is padded with spaces to three places and later groups with zeros. Received
  // bytes get a fourth group from 1000000000 on. Saved bytes have three groups only, so 4294967295
  // keeps its thousands of millions in the first: "4294,967,295".
  struct Row {
    uint64_t received;
    uint32_t saved;
    const char* receivedText;
    const char* savedText;
  } rows[] = {
      {0, 0, "  0,000,000", "  0,000,000"},
      {1234567, 1234567, "  1,234,567", "  1,234,567"},
      {1000000000ull, 999999999u, "1,000,000,000", "999,999,999"},
      {1234567890ull, 4294967295u, "1,234,567,890", "4294,967,295"},
  };
  for (const Row& row : rows) {
    peer.SetBytes(row.received, row.saved);
    EXPECT_STREQ(row.receivedText, r.GetBytesReceived().GetString());
    EXPECT_STREQ(row.savedText, r.GetBytesSaved().GetString());
  }
}

TEST(RecordUnit, PacketHandlerWithTheRecordersSettings) {
  CRecord r;
  CRecordTestPeer peer(r);
  // Builds a 12-byte RTP header: version 2, payload type 96 with the marker bit on top (0xE0) or
  // without it (0x60), sequence number 1, timestamp 9 and source 1, then the payload.
  auto rtp = [](bool marker, std::vector<BYTE> payload) {
    std::vector<BYTE> p = {0x80, BYTE(marker ? 0xE0 : 0x60), 0, 1, 0, 0, 0, 9, 0, 0, 0, 1};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  // No frame buffer yet: every packet, audio too, is refused.
  EXPECT_EQ(unsigned(-1), peer.Feed(rtp(true, {0x65, 1, 2}), 1));
  EXPECT_EQ(unsigned(-1), peer.Feed(rtp(false, {0xFF, 0xFF}), 0));
  // Without a recorder behind the user pointer the handler must refuse too.
  EXPECT_EQ(unsigned(-1), CRecord::CallBackFuncRTP(nullptr, 0, 1, nullptr));
  peer.SetEncType(0);
  // Class 0 gives the smallest buffer, 65536 bytes, which a few dozen packets can overflow.
  ASSERT_EQ(1, peer.NewRawDataMem());
  peer.SetEncFormat(3);  // MPEG-2: not read
  EXPECT_EQ(unsigned(-1), peer.Feed(rtp(true, {0, 0, 1, 0xB3}), 1));
  peer.SetEncFormat(2);
  // The top two bits of 0x40 give version 1.
  EXPECT_EQ(0u, peer.Feed({0x40, 0, 0}, 1));  // not RTP version 2: dropped, 0
  EXPECT_EQ(0u, peer.Feed(rtp(false, {0xFF}), 0));
  // A frame that reaches the capacity is dropped; the next one comes whole.
  std::vector<BYTE> big(1400, 0x11);
  // An H.264 slice that is not a key picture.
  big[0] = 0x41;
  // None of these carries the marker, so they form one frame. 46 payloads of 1400 bytes make 64400
  // and still fit, the 47th brings 65800 and passes the capacity.
  for (int i = 0; i < 47; ++i) EXPECT_EQ(0u, peer.Feed(rtp(false, i == 0 ? big : std::vector<BYTE>(big)), 1));
  EXPECT_EQ(0u, peer.Feed(rtp(true, {0x65, 0x88, 1}), 1));
  // The 1-byte audio payload and 00 00 00 01 65 88 01: the dropped frame never arrives.
  EXPECT_STREQ("  0,000,008", r.GetBytesReceived().GetString());
}

TEST(RecordUnit, Mpeg4KeyTestTakesALength) {
  CRecord r;
  CRecordTestPeer p(r);
  // Behind the start code B6 the top two bits give the picture's type: 0x10 has 00, a key picture,
  // and 0x40 has 01, a predicted one. B0 opens a visual object sequence and counts as a key start
  // as well.
  BYTE iVop[] = {0, 0, 1, 0xB6, 0x10};
  BYTE pVop[] = {0, 0, 1, 0xB6, 0x40};
  BYTE vos[] = {0, 0, 1, 0xB0, 0x01};
  EXPECT_EQ(1, p.IsMpeg4IFrame(iVop, 5));
  EXPECT_EQ(0, p.IsMpeg4IFrame(pVop, 5));
  EXPECT_EQ(1, p.IsMpeg4IFrame(vos, 5));
  // With length 4 the type byte lies outside the data, so the answer must be 0 even though the
  // array holds a key picture.
  EXPECT_EQ(0, p.IsMpeg4IFrame(iVop, 4));
}

}  // namespace
