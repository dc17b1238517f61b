// Device-side recording through the send seam: exact lines and limits, the
// record-status key, the disk list and schedule, and share passwords kept
// out of the traces.
#include "CCMDDevRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

// Checks device-side recording: manual recording, snapshots, pre-recording, alarm time, network
// shares and the disk strategy. Set tests compare calls with exact lines and try values on both
// sides of the limits. Get tests queue a reply, fill the outputs with marker values, and check
// which of them the parser overwrote and what it returned. The last test captures the traces and
// looks for share passwords in them.
class Rec : public Seam<CCMDDevRecord> {
 public:
  using CCMDDevRecord::CMD_ParseDevRecordStatus;
};

using Days = std::vector<DATA_TIME_S>;
// The cast lets the tests pass rotations outside the enum's accepted values, such as -1 and 4.
Jpeg_Rotation_E Rot(int v) { return static_cast<Jpeg_Rotation_E>(v); }
std::string S(size_t n) { return std::string(n, 'p'); }

TEST(CCMDDevRecordSet, Lines) {
  // Limits, both ends included: pre-record length 5 to 30, rotation 0 to 3, width and height 64 to
  // 1920, quality 1 to 100, alarm time 10 to 36000. A share path needs 1 to 259 characters; user
  // and password may be empty and go up to 62. Pre-recording without a length leaves that option
  // out of the line. A snapshot uses the same -manual option as recording, with 2 instead of 1.
  ExpectLines<Rec>({
      {"manual", [](Rec& r) { return r.CMD_StartDevRecord("1", 1); }, "devrecordcfg -act set -chn 1 -manual 1"},
      {"snap", [](Rec& r) { return r.CMD_DevSnap("2"); }, "devrecordcfg -act set -chn 2 -manual 2"},
      {"pre", [](Rec& r) { return r.CMD_SetDevPreRecord("1", -1); }, "devrecordcfg -act set -chn 1 -prerecorden -1"},
      {"pre len 4", [](Rec& r) { return r.CMD_SetDevPreRecord("1", 0, 4u); }, nullptr},
      {"pre len 5", [](Rec& r) { return r.CMD_SetDevPreRecord("1", 0, 5u); },
       "devrecordcfg -act set -chn 1 -prerecorden 0 -prerecordlen 5"},
      {"pre len 30", [](Rec& r) { return r.CMD_SetDevPreRecord("1", 1, 30u); },
       "devrecordcfg -act set -chn 1 -prerecorden 1 -prerecordlen 30"},
      {"pre len 31", [](Rec& r) { return r.CMD_SetDevPreRecord("1", 1, 31u); }, nullptr},
      {"snap settings", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 4294967295u, Rot(3), 64, 1920, 100); },
       "capturecfg -act set -chn 1 -vichn -1 -rotation 3 -width 64 -height 1920 -quality 100"},
      {"snap rotation 0 quality 1", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(0), 1920, 64, 1); },
       "capturecfg -act set -chn 1 -vichn 0 -rotation 0 -width 1920 -height 64 -quality 1"},
      {"rotation -1", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(-1), 64, 64, 1); }, nullptr},
      {"rotation 4", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(4), 64, 64, 1); }, nullptr},
      {"width 63", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(0), 63, 64, 1); }, nullptr},
      {"width 1921", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(0), 1921, 64, 1); }, nullptr},
      {"height 63", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(0), 64, 63, 1); }, nullptr},
      {"height 1921", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(0), 64, 1921, 1); }, nullptr},
      {"quality 0", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(0), 64, 64, 0); }, nullptr},
      {"quality 101", [](Rec& r) { return r.CMD_SetDevSnapSettings("1", 0, Rot(0), 64, 64, 101); }, nullptr},
      {"alarm 9", [](Rec& r) { return r.CMD_SetDevAlarmRecordTime("1", 9); }, nullptr},
      {"alarm 10", [](Rec& r) { return r.CMD_SetDevAlarmRecordTime("1", 10); },
       "devrecordcfg -act set -chn 1 -recordtime 10"},
      {"alarm 36000", [](Rec& r) { return r.CMD_SetDevAlarmRecordTime("1", 36000); },
       "devrecordcfg -act set -chn 1 -recordtime 36000"},
      {"alarm 36001", [](Rec& r) { return r.CMD_SetDevAlarmRecordTime("1", 36001); }, nullptr},
      {"record chn", [](Rec& r) { return r.CMD_SetDevRecordChn("1", 2147483648u); },
       "devrecordcfg -act set -chn 1 -rcrdchn -2147483648"},
      {"nfs 259 empty user", [](Rec& r) { return r.CMD_SetNfsRecordCfg("1", S(259).c_str(), "", "", 1); },
       ("nfsrecordcfg -act set -chn 1 -path " + S(259) + " -user  -passwd  -enable 1").c_str()},
      {"nfs 62s", [](Rec& r) { return r.CMD_SetNfsRecordCfg("1", "/r", S(62).c_str(), S(62).c_str(), 0); },
       ("nfsrecordcfg -act set -chn 1 -path /r -user " + S(62) + " -passwd " + S(62) + " -enable 0").c_str()},
      {"nfs path 260", [](Rec& r) { return r.CMD_SetNfsRecordCfg("1", S(260).c_str(), "", "", 1); }, nullptr},
      {"nfs empty path", [](Rec& r) { return r.CMD_SetNfsRecordCfg("1", "", "u", "p", 1); }, nullptr},
      {"nfs user 63", [](Rec& r) { return r.CMD_SetNfsRecordCfg("1", "/r", S(63).c_str(), "", 1); }, nullptr},
      {"nfs passwd 63", [](Rec& r) { return r.CMD_SetNfsRecordCfg("1", "/r", "", S(63).c_str(), 1); }, nullptr},
      {"samba", [](Rec& r) { return r.CMD_SetSambaRecordCfg("1", "//h/s", "u", "a b", 1); },
       "sambarecordcfg -act set -chn 1 -path //h/s -user u -passwd a b -enable 1"},
      {"samba passwd option", [](Rec& r) { return r.CMD_SetSambaRecordCfg("1", "//h/s", "u", "x -enable 0", 1); },
       nullptr},
      {"samba path 260", [](Rec& r) { return r.CMD_SetSambaRecordCfg("1", S(260).c_str(), "u", "p", 1); }, nullptr},
      {"disk", [](Rec& r) {
         // A schedule item is written as day:value, where the enable flag is the top bit and the
         // time fills the bits below. Day 0, enabled, time 5 gives 0x80000005, printed as signed:
         // -2147483643.
         return r.CMD_SetDevDiskStrategy("1", 4294967295UL, static_cast<E_DevDiskStrategy>(1), 60,
                                         static_cast<E_DevFileStrategy>(0), Days{{0, 1, 5}});
       },
       "devrecordcfg -act set -chn 1 -diskreserve -1 -diskstrategy 1 -filetime 60 -filestrategy 0 -schedule "
       "0:-2147483643,"},
      {"disk wide", [](Rec& r) {
         // Only the low 32 bits of the wide values reach the line: 0x100000005 becomes 5 and
         // 0x1FFFFFFFF becomes -1. With the enable flag at 0, the schedule value is just the time,
         // 7.
         return r.CMD_SetDevDiskStrategy("1", 0x100000005UL, static_cast<E_DevDiskStrategy>(-1), 0x1FFFFFFFFUL,
                                         static_cast<E_DevFileStrategy>(2), Days{{6, 0, 7}});
       },
       "devrecordcfg -act set -chn 1 -diskreserve 5 -diskstrategy -1 -filetime -1 -filestrategy 2 -schedule 6:7,"},
      {"disk no schedule", [](Rec& r) {
         // At least one schedule item is required; an empty list refuses the call.
         return r.CMD_SetDevDiskStrategy("1", 1, E_DevDiskStrategy{}, 1, E_DevFileStrategy{}, Days{});
       },
       nullptr},
  });
}

TEST(CCMDDevRecordSet, ChannelsThatWouldChangeTheLineAreRefused) {
  // The third channel has no space in front of its dash, so a check for a space and dash alone
  // would miss it, yet in the line it would read as an option.
  for (const CString& chn : {CString("1 -act del"), CString("1\r\n"), CString("-chn")}) {
    Rec r;
    EXPECT_EQ(0, r.CMD_StartDevRecord(chn, 1));
    EXPECT_EQ(0, r.CMD_DevSnap(chn));
    EXPECT_EQ(0, r.CMD_SetDevPreRecord(chn, 1, 5u));
    EXPECT_EQ(0, r.CMD_SetNfsRecordCfg(chn, "/r", "", "", 1));
    EXPECT_EQ(0, r.CMD_SetSambaRecordCfg(chn, "/r", "", "", 1));
    // Status, channel number, share path and enable flag get marker values, which must survive the
    // refused queries.
    E_DevRecord_Status st = static_cast<E_DevRecord_Status>(9);
    unsigned int v = 9;
    CString p = "*", u = "*", pw = "*";
    int en = 9;
    EXPECT_EQ(0, r.CMD_GetDevRecordStatus(chn, st));
    EXPECT_EQ(0, r.CMD_GetDevRecordChn(chn, v));
    EXPECT_EQ(0, r.CMD_GetSambaRecordCfg(chn, p, u, pw, en));
    EXPECT_EQ(9, st);
    EXPECT_EQ(9u, v);
    EXPECT_EQ("*", p);
    EXPECT_EQ(9, en);
    EXPECT_TRUE(r.sent.empty()) << r.sent[0];
  }
}

TEST(CCMDDevRecordGet, RecordStatusKey) {
  // A slash in the channel selects a numbered key from the part before it: "2/1" reads
  // recordstatus2 and "12/3" reads recordstatus12. With nothing before the slash the number is 0.
  // Without a slash the plain recordstatus key is used. There is no falling back from one form to
  // the other, so "3/0" does not accept "recordstatus=1" and returns 0 with the status set to 0.
  struct Case {
    const char* chn;
    const char* reply;
    int result;
    int status;
  } cases[] = {
      {"1", "[Success] recordstatus=3;", 1, 3},
      {"2/1", "[Success] recordstatus1=7;recordstatus2=5;", 1, 5},
      {"12/3", "[Success] recordstatus1=7;recordstatus12=4;", 1, 4},
      {"/1", "[Success] recordstatus0=6;recordstatus=2;", 1, 6},
      {"1", "[Success] recordstatus1=7;", 0, 0},
      {"3/0", "[Success] recordstatus=1;", 0, 0},
  };
  for (const Case& c : cases) {
    Rec r;
    r.Answer(1, c.reply);
    E_DevRecord_Status st = static_cast<E_DevRecord_Status>(99);
    EXPECT_EQ(c.result, r.CMD_GetDevRecordStatus(c.chn, st)) << c.chn << " " << c.reply;
    EXPECT_EQ(c.status, st) << c.chn << " " << c.reply;
    // The channel is sent whole, slash included. Using at(0) raises an exception if nothing was
    // sent, which the test framework reports as a failure.
    EXPECT_EQ(std::string("devrecordcfg -act list -chn ") + c.chn, r.sent.at(0));
  }
  // A failed send leaves the status at 99, unlike a missing key, which sets it to 0.
  Rec r;
  r.Answer(0, "[Success] recordstatus=3;");
  E_DevRecord_Status st = static_cast<E_DevRecord_Status>(99);
  EXPECT_EQ(0, r.CMD_GetDevRecordStatus("1", st));
  EXPECT_EQ(99, st);
}

TEST(CCMDDevRecordGet, DiskStrategy) {
  // The total of disk 0 is -1 to show how it is read into an unsigned field. Disk 2 has no
  // diskfree2, so the list must end after disk 1.
  const std::string fixed = "[Success] diskreserve=4294967295;diskstrategy=1;filetime=60;filestrategy=2;";
  const std::string disks =
      "diskname0=sda1;disktotal0=-1;diskfree0=5;diskname1=sdb1;disktotal1=100;diskfree1=50;diskname2=sdc1;"
      "disktotal2=7;";
  // The four fixed values come first, then the schedule, then the disks. A missing filetime or
  // schedule key ends the call before the disk list is touched. An empty schedule behaves
  // differently: the disks are still filled in, the days stay as they were, and the result is 0.
  // Having no disks is no failure and gives an empty list.
  struct Case {
    const char* name;
    int sendResult;
    std::string reply;
    int result;
    unsigned long reserve;  // 99 = untouched
    std::vector<std::string> disks;  // {"*"}: untouched
    size_t days;                     // 99: untouched
  } cases[] = {
      {"full", 1, fixed + "schedule=0:1,3:-2147483643,;" + disks, 1, 4294967295UL, {"sda1", "sdb1"}, 2},
      {"failed send", 0, fixed + "schedule=0:1,;" + disks, 0, 99, {"*"}, 99},
      {"no schedule", 1, fixed + disks, 0, 4294967295UL, {"*"}, 99},
      {"empty schedule", 1, fixed + "schedule=;" + disks, 0, 4294967295UL, {"sda1", "sdb1"}, 99},
      {"no disks", 1, fixed + "schedule=1:1,;", 1, 4294967295UL, {}, 1},
      {"no filetime", 1, "[Success] diskreserve=1;diskstrategy=1;filestrategy=2;schedule=1:1,;", 0, 1, {"*"}, 99},
  };
  for (const Case& c : cases) {
    Rec r;
    r.Answer(c.sendResult, c.reply);
    unsigned long reserve = 99, filetime = 99;
    E_DevDiskStrategy ds = static_cast<E_DevDiskStrategy>(99);
    E_DevFileStrategy fs = static_cast<E_DevFileStrategy>(99);
    // The marker disk shows whether the list was replaced: its name "*" stays when the parser
    // returns early.
    Dev_DiskInfo_S pre{};
    pre.name[0] = '*';
    std::vector<Dev_DiskInfo_S> list{pre};
    // The number of days is itself the marker: 99 entries mean the vector was left alone.
    Days days(99, DATA_TIME_S{9, 9, 9});
    EXPECT_EQ(c.result, r.CMD_GetDevDiskStrategy("1", reserve, ds, filetime, fs, list, days)) << c.name;
    EXPECT_EQ(c.reserve, reserve) << c.name;
    ASSERT_EQ(c.disks.size(), list.size()) << c.name;
    for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(c.disks[k], list[k].name) << c.name;
    EXPECT_EQ(c.days, days.size()) << c.name;
    if (c.name == std::string("full")) {
      EXPECT_EQ(1, ds);
      EXPECT_EQ(60UL, filetime);
      EXPECT_EQ(2, fs);
      EXPECT_EQ(4294967295u, list[0].total);
      EXPECT_EQ(5u, list[0].free);
      // The value -2147483643 is 0x80000005, so the low bits give time 5. The enable flag reads
      // back as -1, not as the 1 used when setting it, so callers should test it for nonzero.
      EXPECT_EQ(3, days[1].nDay);
      EXPECT_EQ(-1, days[1].nEnable);
      EXPECT_EQ(5, days[1].nTime);
    }
    EXPECT_EQ((std::vector<std::string>{"devrecordcfg -act list -chn 1"}), r.sent);
  }
  Rec r;
  // A disk name longer than its field is cut to 259 characters, and the disk is still accepted.
  r.Answer(1, fixed + "schedule=0:1,;diskname0=" + std::string(300, 'n') + ";disktotal0=1;diskfree0=2;");
  unsigned long a = 0, b = 0;
  E_DevDiskStrategy ds{};
  E_DevFileStrategy fs{};
  std::vector<Dev_DiskInfo_S> list;
  Days days;
  ASSERT_EQ(1, r.CMD_GetDevDiskStrategy("1", a, ds, b, fs, list, days));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(std::string(259, 'n'), list[0].name);
}

TEST(CCMDDevRecordGet, SingleSettings) {
  Rec r;
  int en = 99;
  unsigned int len = 99, t = 99, chn = 99;
  r.Answer(1, "[Success] prerecorden=1;prerecordlen=10;recordtime=300;rcrdchn=2;");
  EXPECT_EQ(1, r.CMD_GetDevPreRecord("1", en, len));
  EXPECT_EQ(1, en);
  EXPECT_EQ(10u, len);
  // Without prerecorden the flag drops to 0 and the call fails before the length, so len keeps the
  // 10 from the previous reply although 11 was sent.
  r.Answer(1, "[Success] prerecordlen=11;");
  EXPECT_EQ(0, r.CMD_GetDevPreRecord("1", en, len));
  EXPECT_EQ(0, en);
  EXPECT_EQ(10u, len);
  // The overload without a length needs only the flag, and passes -1 through unchanged.
  r.Answer(1, "[Success] prerecorden=-1;");
  EXPECT_EQ(1, r.CMD_GetDevPreRecord("1", en));
  EXPECT_EQ(-1, en);
  r.Answer(1, "[Success] recordtime=300;rcrdchn=2;");
  EXPECT_EQ(1, r.CMD_GetDevAlarmRecordTime("1", t));
  EXPECT_EQ(300u, t);
  // A missing channel key leaves this output at 99, while the pre-record flag above was reset to
  // 0.
  r.Answer(1, "[Success] recordtime=300;");
  EXPECT_EQ(0, r.CMD_GetDevRecordChn("1", chn));
  EXPECT_EQ(99u, chn);

  unsigned int s[4] = {99, 99, 99, 99};
  Jpeg_Rotation_E rot = Rot(99);
  // The reader applies no range check to the rotation: 4294967295 becomes -1, a value the setter
  // refuses.
  r.Answer(1, "[Success] vichn=1;rotation=4294967295;width=640;height=480;quality=90;");
  EXPECT_EQ(1, r.CMD_GetDevSnapSettings("2", s[0], rot, s[1], s[2], s[3]));
  EXPECT_EQ(-1, rot);
  EXPECT_EQ(90u, s[3]);
  // The marker is set again so that the missing quality shows up as untouched; the rotation ahead
  // of it is still updated to 2.
  s[3] = 99;
  r.Answer(1, "[Success] vichn=1;rotation=2;width=640;height=480;");
  EXPECT_EQ(0, r.CMD_GetDevSnapSettings("2", s[0], rot, s[1], s[2], s[3]));
  EXPECT_EQ(2, rot);
  EXPECT_EQ(99u, s[3]);
  // Five queries to devrecordcfg and two to capturecfg, in call order. The failed reads are
  // included because they fail after the line has been sent.
  const std::vector<std::string> expected = {
      "devrecordcfg -act list -chn 1", "devrecordcfg -act list -chn 1", "devrecordcfg -act list -chn 1",
      "devrecordcfg -act list -chn 1", "devrecordcfg -act list -chn 1", "capturecfg -act list -chn 2",
      "capturecfg -act list -chn 2"};
  EXPECT_EQ(expected, r.sent);
}

TEST(CCMDDevRecordTrace, SharePasswordsNeverReachATrace) {
  TraceCapture traces;
  {
    Rec r;
    // The first call fails and the second succeeds, since both outcomes trace the command line
    // with the password in it.
    r.Answer(0, "RTSP/1.0 500 Internal Server Error\r\n\r\n");
    EXPECT_EQ(0, r.CMD_SetSambaRecordCfg("1", "//h/s", "u", "Zq9 Xw7", 1));
    r.Answer(1, "[Success]");
    EXPECT_EQ(1, r.CMD_SetSambaRecordCfg("1", "//h/s", "u", "Zq9 Xw7", 1));
  }
  auto lines = traces.Lines();
  ASSERT_EQ(2u, lines.size());
  for (const auto& l : lines) {
    EXPECT_EQ(0x1000, l.level);
    // The trace has to keep the command up to the password option, so that it stays useful for
    // finding faults.
    EXPECT_EQ(0u, l.text.find("cmd=sambarecordcfg -act set -chn 1 -path //h/s -user u -passwd ")) << l.text;
    EXPECT_NE(std::string::npos, l.text.find(",reply=")) << l.text;
    // The password contains a space, and its halves are searched for one by one. Hiding just the
    // first word would leave the second one visible.
    EXPECT_EQ(std::string::npos, l.text.find("Zq9")) << l.text;
    EXPECT_EQ(std::string::npos, l.text.find("Xw7")) << l.text;
  }
  // The lines from the setters are dropped here so that the count of exchanges below covers the
  // getters alone.
  traces.Clear();
  {
    Rec r;
    // The password appears a second time under note, so blanking just the passwd value would still
    // leave it in the trace. The caller must receive it unchanged all the same.
    r.Answer(1, "[Success] path=//h/s;user=u;passwd=Zq9Xw7;enable=1;note=Zq9Xw7;");
    CString p, u, pw;
    int en = 0;
    ASSERT_EQ(1, r.CMD_GetSambaRecordCfg("1", p, u, pw, en));
    EXPECT_EQ("Zq9Xw7", pw);
    EXPECT_EQ(1, en);
    r.Answer(0, "[Success] path=/n;user=u;passwd=Zq9Xw7;enable=1;");
    EXPECT_EQ(0, r.CMD_GetNfsRecordCfg("1", p, u, pw, en));
    // Every field but enable is present, so the parser has already gone past the password when it
    // reports the missing key.
    r.Answer(1, "[Success] path=/n;user=u;passwd=Zq9Xw7;");
    EXPECT_EQ(0, r.CMD_GetNfsRecordCfg("1", p, u, pw, en));
    EXPECT_EQ((std::vector<std::string>{"sambarecordcfg -act list -chn 1", "nfsrecordcfg -act list -chn 1",
                                        "nfsrecordcfg -act list -chn 1"}),
              r.sent);
  }
  lines = traces.Lines();
  // The Samba Get and the second NFS Get trace their exchange (the failed
  // NFS send does not); the NFS parse then misses "enable=".
  int exchanges = 0;
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start of the text, which makes
    // this a prefix test.
    if (l.text.rfind("cmd=", 0) == 0) ++exchanges;
    EXPECT_EQ(std::string::npos, l.text.find("Zq9Xw7")) << l.text;
  }
  // The count ensures that exchanges were really traced, so the password search did not run over
  // an empty list.
  EXPECT_EQ(2, exchanges);
}

}  // namespace
