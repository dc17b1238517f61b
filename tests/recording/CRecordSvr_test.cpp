// Recording service against the simulated device: connection results, the
// host's file, pre-record, a device that closes, and stops under load.
#include <gtest/gtest.h>

#include <memory>

#include "CRecordSvr.h"
#include "RTSPErrors.h"
#include "record_support.h"

using namespace devicesim;
using namespace rectest;

namespace {
// Drives a recording service through real connections to a simulated device on the loopback
// address and checks return codes, window messages and the finished files. A test starts the
// device first, because the request that Info() fills needs its port, then connects, and only then
// starts a recording. Files are probed after the recording was stopped, the device disconnected or
// the service destroyed, since an open file is not complete. Waits are real sleeps, so the bounds
// on recorded lengths are loose.
const std::string g_workDir = EnterPrivateFolder();

const UINT kNotice = 0x500;

class RecordSvr : public ::testing::Test {
 protected:
  // The service goes first, while the device can still answer it. dev is null if a test fails
  // before it starts one.
  void TearDown() override {
    svr.reset();
    if (dev) dev->stop();
  }
  // cfg is a copy and its profile is overwritten by p, so callers set only the other fields, such
  // as the login or the pacing.
  void StartDevice(const Profile& p, DeviceConfig cfg = DeviceConfig()) {
    cfg.profile = p;
    dev.reset(new Device(cfg));
    dev->start();
  }
  // Fields not set here stay zero. snprintf cuts over-long text and still ends it with a NUL. The
  // task id 4242 comes back as the first parameter of the notice.
  RECORD_INFO_S Info(int port, const char* user = "", const char* pass = "") {
    RECORD_INFO_S i;
    std::memset(&i, 0, sizeof(i));
    std::snprintf(i.szUserName, sizeof(i.szUserName), "%s", user);
    std::snprintf(i.szPassword, sizeof(i.szPassword), "%s", pass);
    std::snprintf(i.szDevIP, sizeof(i.szDevIP), "127.0.0.1");
    std::snprintf(i.szStreamName, sizeof(i.szStreamName), "cam");
    i.nConnectType = 1;
    i.nPort = port;
    i.hMsgWnd = win.Hwnd();
    i.nMsgID = kNotice;
    i.dwTaskId = 4242;
    return i;
  }
  avitest::TempDir tmp;
  MsgWindow win;
  std::unique_ptr<Device> dev;
  // Declared last and so destroyed first: the window and the device outlive the service that uses
  // them.
  std::unique_ptr<CRecordSvr> svr{new CRecordSvr()};
};

TEST_F(RecordSvr, ConnectResults) {
  EXPECT_EQ(-1, svr->ConnectDevice(nullptr));
  EXPECT_EQ(0xFFFFFFFFu, svr->GetLastErrorCode());
  RECORD_INFO_S bad = Info(ClosedPort());
  // With its whole array filled, the name read as a C string would run on into the fields behind
  // it. The call has to refuse it with -1, as it does a null request.
  std::memset(bad.szStreamName, 'x', sizeof(bad.szStreamName));  // no NUL
  EXPECT_EQ(-1, svr->ConnectDevice(&bad));

  RECORD_INFO_S closed = Info(ClosedPort());
  EXPECT_EQ(RET_ERR_CONNECT, svr->ConnectDevice(&closed));
  EXPECT_EQ(unsigned(RET_ERR_CONNECT), svr->GetLastErrorCode());
  // A failed connection must leave nothing to record from: the start returns 0 and no file
  // appears.
  EXPECT_EQ(0, svr->StartRecord((tmp.path() + "/none.mp4").c_str()));
  EXPECT_TRUE(FilesUnder(tmp.path()).empty());

  DeviceConfig cfg;
  cfg.user = "u";
  cfg.password = "p";
  StartDevice(H264Profile(), cfg);
  RECORD_INFO_S wrong = Info(dev->port(), "u", "nope");
  EXPECT_EQ(RET_ERR_AUTH, svr->ConnectDevice(&wrong));
  EXPECT_EQ(unsigned(RET_ERR_AUTH), svr->GetLastErrorCode());
  // With the right password the login passes, so refusing SETUP moves the failure on to the
  // stream.
  Rule rule;
  rule.method = "SETUP";
  rule.reply.status = 454;
  dev->addRule(rule);
  RECORD_INFO_S right = Info(dev->port(), "u", "p");
  EXPECT_EQ(RET_ERR_STREAM, svr->ConnectDevice(&right));
  EXPECT_EQ(unsigned(RET_ERR_STREAM), svr->GetLastErrorCode());
  dev->clearRules();
  // The same service and request succeed once the rule is gone, and the last error returns to 0.
  EXPECT_EQ(0, svr->ConnectDevice(&right));
  EXPECT_EQ(0u, svr->GetLastErrorCode());
  CString ext;
  EXPECT_EQ(1, svr->GetRecordFileExt(ext));
  EXPECT_STREQ("mp4", ext.GetString());
}

TEST_F(RecordSvr, RecordsTheHostsFileRawFromAnyPoint) {
  Profile p = H264Profile();
  p.startFrame = 3;
  StartDevice(p);
  RECORD_INFO_S info = Info(dev->port());
  ASSERT_EQ(0, svr->ConnectDevice(&info));
  EXPECT_EQ(0, svr->IsRecording());
  // Neither folder exists yet, so the start has to make both.
  const std::string path = tmp.path() + "/new/folders/file.mp4";
  ASSERT_EQ(1, svr->StartRecord(path.c_str()));
  EXPECT_EQ(1, svr->IsRecording());
  SleepMs(1500);
  EXPECT_EQ(1, svr->StopRecord());
  EXPECT_EQ(0, svr->IsRecording());
  Probe pr = ProbeFile(path);
  EXPECT_TRUE(pr.ok) << pr.errors;
  EXPECT_EQ("h264", pr.videoCodec);
  EXPECT_EQ("pcm_mulaw", pr.audioCodec);
  ASSERT_GE(pr.videoTimes.size(), 2u);
  EXPECT_GT(pr.videoTimes.back() - pr.videoTimes.front(), 1.0);  // 1.5 s recorded
  EXPECT_LT(pr.videoTimes.back() - pr.videoTimes.front(), 4.0);

  // Frames while no file is recorded are not written; a new file starts
  // with the buffered seconds.
  ASSERT_EQ(1, svr->SetPreRecord(1, 2));
  // Longer than the 2 s buffer, so it is full when the second file starts.
  SleepMs(3000);
  const std::string second = tmp.path() + "/second.mp4";
  ASSERT_EQ(1, svr->StartRecord(second.c_str()));
  SleepMs(1000);
  // Disconnecting without StopRecord must finish the file too.
  svr->DisConnectDevice();
  EXPECT_EQ(0, svr->IsRecording());
  Probe p2 = ProbeFile(second);
  EXPECT_TRUE(p2.ok) << p2.errors;
  // The buffered 2 s (50 units) come before the second recorded live.
  ASSERT_GE(p2.videoTimes.size(), 2u);
  // One live second alone cannot span 2.2 s, so passing needs the buffered pictures.
  EXPECT_GT(p2.videoTimes.back() - p2.videoTimes.front(), 2.2);
  EXPECT_LT(p2.videoTimes.back() - p2.videoTimes.front(), 6.0);
  EXPECT_EQ(0, svr->SetPreRecord(1, 2));  // not connected
  EXPECT_EQ(0, svr->SetPreRecord(1, 0));
}

TEST_F(RecordSvr, DeviceCloseIsOnlyTheSessionsNotice) {
  StartDevice(H264Profile());
  win.Clear();
  RECORD_INFO_S info = Info(dev->port());
  ASSERT_EQ(0, svr->ConnectDevice(&info));
  const std::string path = tmp.path() + "/f.mp4";
  ASSERT_EQ(1, svr->StartRecord(path.c_str()));
  SleepMs(800);
  // The newest connection is the one the service just made.
  dev->closeConnection(dev->record().connections.back().id);
  ASSERT_TRUE(WaitUntil([&] { return !win.Of(kNotice).empty(); }));
  std::vector<Msg> n = win.Of(kNotice);
  EXPECT_EQ(4242u, n[0].w);
  EXPECT_EQ(0, n[0].l);
  // The lost connection is only reported. The recording state stays 1 until the host stops it.
  EXPECT_EQ(1, svr->IsRecording());
  EXPECT_EQ(1, svr->StopRecord());
  Probe pr = ProbeFile(path);
  EXPECT_TRUE(pr.ok) << pr.errors;
  EXPECT_GT(pr.videoPackets, 10);
}

TEST_F(RecordSvr, StopUnderHeavyWritingAndDestroyWhileRecording) {
  DeviceConfig cfg;
  // The device sends as fast as it can, so each stop meets a writer that is busy.
  cfg.pacing = Pacing::Burst;
  StartDevice(H264Profile(), cfg);
  RECORD_INFO_S info = Info(dev->port());
  ASSERT_EQ(0, svr->ConnectDevice(&info));
  for (int i = 0; i < 5; ++i) {
    const std::string path = tmp.path() + "/burst" + std::to_string(i) + ".mp4";
    ASSERT_EQ(1, svr->StartRecord(path.c_str()));
    SleepMs(200);
    EXPECT_EQ(1, svr->StopRecord());
    Probe pr = ProbeFile(path);
    EXPECT_TRUE(pr.ok) << path << pr.errors;
  }
  const std::string last = tmp.path() + "/last.mp4";
  ASSERT_EQ(1, svr->StartRecord(last.c_str()));
  SleepMs(300);
  // No StopRecord comes before this: destroying the service has to finish the open file by itself.
  svr.reset();
  Probe pr = ProbeFile(last);
  EXPECT_TRUE(pr.ok) << pr.errors;
  EXPECT_GT(pr.videoPackets, 10);
}

}  // namespace
