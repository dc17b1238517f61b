// The dome factory commands through the send seam, answered call by call:
// the preparatory command before the starts and the serial write, the
// hardware test's flag, and the two kept texts across copies.
#include "CCMDPelcod20.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

// Republishes the members through using-declarations so the tests can set and read them directly.
// Commands go to the seam, which logs each line in sent and replies with what Answer supplied.
class Dome : public Seam<CCMDPelcod20> {
 public:
  using CCMDPelcod20::m_strReply;
  using CCMDPelcod20::m_strSerialNum;
  using CCMDPelcod20::m_pRTSPProtocol;
};

// Both start commands and the serial write must send this line first. A 0 result for it ends the
// call before the second line goes out.
const char* const kPrep = "pelcod20ctrl -type 9 -cmd 1";
const char* const kAllZero =
    " alarm=0;apeak_origin_test=0;camera_message=0;clock=0;EEPROM=0;fan=0;font=0;heat=0;Illumination=0;"
    "in_Voltage=0;ir_light=0;out_Voltage=0;rain=0;string=0;Temperature=0;pan_origin_test=0;";

// Each command runs twice, with the preparatory line refused and then accepted. Refused means one
// line sent and result 0, while accepted means two lines in this order and result 1.
TEST(CCMDPelcod20, PreparatoryCommandGatesTheStartsAndTheSerialWrite) {
  struct Case {
    const char* name;
    int (*call)(Dome&);
    int prepResult;
    std::vector<std::string> lines;
    int result;
  };
  const std::vector<Case> cases = {
      {"aging, 9/1 refused", [](Dome& d) { return d.TestAgingStart(); }, 0, {kPrep}, 0},
      {"aging", [](Dome& d) { return d.TestAgingStart(); }, 1, {kPrep, "pelcod20ctrl -type 9 -cmd 6"}, 1},
      {"hardware, 9/1 refused", [](Dome& d) { return d.TestHardwareStart(); }, 0, {kPrep}, 0},
      {"hardware", [](Dome& d) { return d.TestHardwareStart(); }, 1, {kPrep, "pelcod20ctrl -type 9 -cmd 5"}, 1},
      {"serial, 9/1 refused", [](Dome& d) { return d.SerialNumSet("SN1"); }, 0, {kPrep}, 0},
      {"serial", [](Dome& d) { return d.SerialNumSet("SN1"); }, 1,
       {kPrep, "pelcod20ctrl -type 14 -cmd 4 -packet SN1"}, 1},
  };
  for (const Case& c : cases) {
    Dome d;
    // A known earlier value shows whether a refused write leaves the stored serial alone.
    d.m_strSerialNum = "old";
    d.Answer(c.prepResult, c.prepResult ? "[Success]" : "[Failed]");
    EXPECT_EQ(c.result, c.call(d)) << c.name;
    EXPECT_EQ(c.lines, d.sent) << c.name;
    // rfind with position 0 matches only at the start of the name, so this picks the two serial
    // rows. SN1 is stored only when the call succeeds, and otherwise "old" stays.
    if (std::string(c.name).rfind("serial", 0) == 0) {
      EXPECT_EQ(c.result ? "SN1" : "old", d.m_strSerialNum) << c.name;
    }
  }
}

TEST(CCMDPelcod20, SerialThatIsNotOneValueSendsNothing) {
  // An inner blank with an option, a line break and a leading dash are each refused before
  // anything is sent, so even the preparatory command must not appear.
  for (const char* bad : {"SN -x", "SN\r\n", "-tout"}) {
    Dome d;
    d.m_strSerialNum = "old";
    EXPECT_EQ(0, d.SerialNumSet(bad)) << bad;
    EXPECT_TRUE(d.sent.empty()) << bad;
    EXPECT_EQ("old", d.m_strSerialNum) << bad;
  }
}

// The output changes only when the send succeeds and the reply holds dev_sequence. The first two
// replies each lack one of these, so "keep" must survive both.
TEST(CCMDPelcod20, SerialNumGet) {
  Dome d;
  CString serial = "keep";
  d.Answer(1, "[Success] other=1;");
  EXPECT_EQ(0, d.SerialNumGet(serial));
  EXPECT_EQ("keep", serial);
  d.Answer(0, "[Failed] dev_sequence=X;");
  EXPECT_EQ(0, d.SerialNumGet(serial));
  EXPECT_EQ("keep", serial);
  d.Answer(1, "[Success] dev_sequence=AB12;");
  EXPECT_EQ(1, d.SerialNumGet(serial));
  EXPECT_EQ("AB12", serial);
  // Each call sends its line once, whatever the outcome, and no preparatory command goes before
  // it.
  EXPECT_EQ((std::vector<std::string>(3, "pelcod20ctrl -type 13 -cmd 6")), d.sent);
}

TEST(CCMDPelcod20, HardwareStopFlag) {
  struct Case {
    std::string reply;
    int flag;
  };
  std::string fan1 = kAllZero;
  // Turns only the fan entry to 1 and leaves the other keys at 0, so a single failing key among
  // many must be enough to give flag 0.
  fan1.replace(fan1.find("fan=0"), 5, "fan=1");
  const std::vector<Case> cases = {
      {std::string("[Success]") + kAllZero, 1},
      {"[Success] fan=1;", 0},
      {"[Success]" + fan1, 0},
      {"[Success]", 1},                  // no keys: no failure reported
      {"[Success] fan=2;", 1},           // only 1 marks a failure
      {"[Success] temperature=1;", 1},   // keys are case-sensitive
      {"[Success] pan_origin_test=1;", 0},
  };
  for (const Case& c : cases) {
    Dome d;
    CString details = "*";
    // 7 is neither possible outcome, so a flag that was never written would show.
    int flag = 7;
    d.Answer(1, c.reply);
    EXPECT_EQ(1, d.TestHardwareStop(details, flag)) << c.reply;
    EXPECT_EQ(c.flag, flag) << c.reply;
    // "[Success]" is 9 characters long, so details must be all that follows the tag, including the
    // leading blank: " fan=1;" for the second row.
    EXPECT_EQ(c.reply.substr(9), details.str()) << c.reply;
    EXPECT_EQ((std::vector<std::string>{"pelcod20ctrl -type 9 -cmd 13"}), d.sent);
  }
}

TEST(CCMDPelcod20, StopsOnFailure) {
  TraceCapture traces;
  Dome d;
  CString details = "*";
  int flag = 7;
  d.Answer(0, "[Failed] busy");
  EXPECT_EQ(0, d.TestHardwareStop(details, flag));
  // A failed send empties the details text but leaves the flag as it was, so a caller must check
  // the result before using the flag.
  EXPECT_EQ("", details);
  EXPECT_EQ(7, flag);
  EXPECT_EQ("[Failed] busy", d.m_strReply);  // the reply is kept after a failure
  bool traced = false;
  for (const TraceCapture::Line& l : traces.Lines())
    if (l.level == 0x1000 && l.text == "[Failed] busy") traced = true;
  EXPECT_TRUE(traced) << traces.All();

  CString reply = "*";
  d.Answer(0, "[Failed]");
  EXPECT_EQ(0, d.TestAgingStop(reply));
  EXPECT_EQ("", reply);
  d.Answer(1, "[Success] done");
  EXPECT_EQ(1, d.TestAgingStop(reply));
  // Unlike the hardware details, this text keeps its "[Success]" tag.
  EXPECT_EQ("[Success] done", reply);
  EXPECT_EQ("pelcod20ctrl -type 9 -cmd 14", d.sent.back());
}

TEST(CCMDPelcod20, CommandTextTracedAtVerbose) {
  TraceCapture traces;
  Dome d;
  d.SerialNumSet("SN9");
  std::vector<std::string> verbose;
  for (const TraceCapture::Line& l : traces.Lines())
    if (l.level == 0x1000) verbose.push_back(l.text);
  // The whole list is compared, so at this level a successful write may trace its two command
  // lines in sending order and nothing else.
  EXPECT_EQ((std::vector<std::string>{kPrep, "pelcod20ctrl -type 14 -cmd 4 -packet SN9"}), verbose);
}

TEST(CCMDPelcod20, CopiesKeepSessionAndBothTexts) {
  Dome a;
  a.SerialNumSet("SN1");
  a.m_strReply = "last";
  CRTSPProtocol* const fake = reinterpret_cast<CRTSPProtocol*>(&a);  // never dereferenced
  a.m_pRTSPProtocol = fake;
  Dome copy(a);
  Dome b;
  b = a;
  Dome& alias = b;
  // Assigns b to itself through a reference, after which both texts and the pointer must still be
  // there.
  b = alias;
  for (const Dome* x : {&copy, &b}) {
    EXPECT_EQ("SN1", x->m_strSerialNum);
    EXPECT_EQ("last", x->m_strReply);
    // The session pointer is copied as it is, so all three objects share one session.
    EXPECT_EQ(fake, x->m_pRTSPProtocol);
  }
}

}  // namespace
