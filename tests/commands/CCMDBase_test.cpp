// The command base class without a network: field reading, number wrap,
// masking of the warnings, the converters, copying and the value check.
#include "CCMDBase.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "CCMDBps.h"
#include "CRTSPProtocol.h"
#include "command_fixtures.h"
#include "value_table.h"

namespace {

// Pins down how CCMDBase reads fields out of reply text, converts them, and refuses a request
// before any network use. A lookup finds a key, takes the text up to the end mark, and for a
// number converts that text modulo 2^32; a failed lookup leaves a masked warning in the trace.
// Probe makes the helpers callable and lets a test bind a session, while CountingReader watches
// the virtual text reader. Where warnings are counted, a TraceCapture is created before the calls
// it has to observe.
class Probe : public CCMDBase {
 public:
  using CCMDBase::CMD_CheckTextValue;
  using CCMDBase::CMD_CopyText;
  using CCMDBase::CMD_FromUtf8;
  using CCMDBase::CMD_ParseCMDReply;
  using CCMDBase::CMD_ToUtf8;
  using CCMDBase::CMD_Arg;
  CRTSPProtocol* Session() const { return m_pRTSPProtocol; }
  void Bind(CRTSPProtocol* p) { m_pRTSPProtocol = p; }
};

// Counts the calls of the text reader, which the number readers go through.
class CountingReader : public CCMDBase {
 public:
  using CCMDBase::GetParam;
  // Forwards to the base after counting, so lookups give the same results as without the counter.
  int GetParam(CString src, CString key, CString end, CString& value) override {
    ++calls;
    return CCMDBase::GetParam(src, key, end, value);
  }
  int calls = 0;
};

// The value starts as "sentinel" to tell an empty field from a missing one: "bps=;" returns 1 and
// writes "", while an absent key or end mark returns 0 and leaves the text alone. Because the key
// is matched as plain text, "fps=" in "preferfps=5;fps=25;" is found inside the longer name and
// yields 5.
TEST(CCMDBaseGetParam, TextLookup) {
  CCMDBase b;
  struct Case {
    const char* src;
    const char* key;
    int result;
    const char* value;  // expected value (untouched: "sentinel")
  } cases[] = {
      {"[Success] bps=512;gop=25;", "gop=", 1, "25"},
      {"bps=;", "bps=", 1, ""},
      {"a=1;", "b=", 0, "sentinel"},
      {"bps=512", "bps=", 0, "sentinel"},
      // first plain occurrence, also inside a longer name
      {"preferfps=5;fps=25;", "fps=", 1, "5"},
      {"fps=25;preferfps=5;", "fps=", 1, "25"},
      {"maxbps=4096;bps=512;", "bps=", 1, "4096"},
      {"defhue=7;hue=3;", "hue=", 1, "7"},
      // case-sensitive
      {"BPS=1;", "bps=", 0, "sentinel"},
      // the end mark is searched behind the key only
      {";x=1", "x=", 0, "sentinel"},
  };
  for (const Case& c : cases) {
    CString v = "sentinel";
    EXPECT_EQ(c.result, b.GetParam(c.src, c.key, ";", v)) << c.src;
    EXPECT_EQ(std::string(c.value), v.str()) << c.src;
  }
}

TEST(CCMDBaseGetParam, MissingKeyLeavesOutputsExceptInt) {
  CCMDBase b;
  const CString src = "[Success] a=1;";
  CString text = "keep";
  long l = 11;
  unsigned long ul = 12;
  unsigned int u = 13;
  // Only the int reader clears its output on failure. Code that keeps a default in an int across a
  // lookup loses it, whereas the long and unsigned readers preserve theirs.
  int i = 14;
  EXPECT_EQ(0, b.GetParam(src, "z=", ";", text));
  EXPECT_EQ(0, b.GetParam(src, "z=", ";", l));
  EXPECT_EQ(0, b.GetParam(src, "z=", ";", ul));
  EXPECT_EQ(0, b.GetParam(src, "z=", ";", u));
  EXPECT_EQ(0, b.GetParam(src, "z=", ";", i));
  EXPECT_EQ("keep", text);
  EXPECT_EQ(11, l);
  EXPECT_EQ(12u, ul);
  EXPECT_EQ(13u, u);
  EXPECT_EQ(0, i);
  // The same for a missing end mark.
  i = 5;
  l = 6;
  EXPECT_EQ(0, b.GetParam("bps=512", "bps=", ";", i));
  EXPECT_EQ(0, b.GetParam("bps=512", "bps=", ";", l));
  EXPECT_EQ(0, i);
  EXPECT_EQ(6, l);
}

TEST(CCMDBaseGetParam, Warnings) {
  TraceCapture traces;
  CCMDBase b;
  CString v;
  EXPECT_EQ(0, b.GetParam("[Success] a=1;", "gop=", ";", v));
  // The key begins at index 3 and is 4 characters long, so the search for ";" starts at 7, the
  // position the warning reports.
  EXPECT_EQ(0, b.GetParam("xx bps=512", "bps=", ";", v));
  EXPECT_EQ(1, b.GetParam("a=1;", "a=", ";", v));
  auto lines = traces.Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0x100, lines[0].level);
  EXPECT_EQ("no find [gop=] in [[Success] a=1;]", lines[0].text);
  EXPECT_EQ(0x100, lines[1].level);
  // The position is the index just behind the key.
  EXPECT_EQ("no find [;] in [xx bps=512] after pos 7", lines[1].text);
}

// A warning quotes the whole source text, so passwords in it must be masked first. The sources
// vary the key name, its letter case, the separator ("=" or a blank) and whether an end mark
// follows the secret.
TEST(CCMDBaseGetParam, WarningsMaskSecrets) {
  TraceCapture traces;
  CCMDBase b;
  const char* sources[] = {"user=a;passwd=secret;", "pwd3=secret;", "auth=secret;", "smtppasswd=secret",
                           "PassWord=secret;x=1", "src -pwd secret -x 1"};
  for (const char* s : sources) {
    CString v;
    int n = 0;
    EXPECT_EQ(0, b.GetParam(s, "missing=", ";", v)) << s;
    EXPECT_EQ(0, b.GetParam(s, "missing=", ";", n)) << s;
  }
  // The end mark missing: the other warning is masked too.
  CString v;
  EXPECT_EQ(0, b.GetParam("k=1 passwd=secret", "k=", ";", v));
  const std::string all = traces.All();
  // Six sources read by two readers give 12 warnings, and the missing end mark adds one. The count
  // shows that the secret is absent because it was masked, not because nothing was traced.
  EXPECT_EQ(13u, traces.Count());
  EXPECT_EQ(std::string::npos, all.find("secret")) << all;
  EXPECT_NE(std::string::npos, all.find("passwd=******")) << all;
}

// The result 1 says that the field was found, not that it held a number: "abc" and "" return 1
// with value 0. Leading white space and one sign are accepted, and reading stops at the first
// other character, so "25fps" gives 25 and "+-1" gives 0. Values wrap: -4294967297 is -(2^32 + 1),
// which leaves -1, or 0xFFFFFFFF.
TEST(CCMDBaseGetParam, NumberConversion) {
  CCMDBase b;
  struct Case {
    const char* value;
    uint32_t pattern;
  } cases[] = {
      {"0", 0},
      {"25", 25},
      {"-1", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0},
      {"2147483648", 0x80000000u},
      {"-2147483648", 0x80000000u},
      {"-4294967297", 0xFFFFFFFFu},
      {" +7", 7},
      {"\t\n-3", 0xFFFFFFFDu},
      {"25fps", 25},
      {"abc", 0},
      {"-", 0},
      {"", 0},
      {"+-1", 0},
      {"99999999999999999999", 1661992959u},  // 10^20 - 1 modulo 2^32
  };
  for (const Case& c : cases) {
    const CString src = CString("v=") + c.value + ";";
    int i = 77;
    unsigned int u = 77;
    long l = 77;
    unsigned long ul = 77;
    EXPECT_EQ(1, b.GetParam(src, "v=", ";", i)) << c.value;
    EXPECT_EQ(1, b.GetParam(src, "v=", ";", u)) << c.value;
    EXPECT_EQ(1, b.GetParam(src, "v=", ";", l)) << c.value;
    EXPECT_EQ(1, b.GetParam(src, "v=", ";", ul)) << c.value;
    EXPECT_EQ(static_cast<int32_t>(c.pattern), i) << c.value;
    EXPECT_EQ(c.pattern, u) << c.value;
    // With a 64-bit long, "2147483648" becomes -2147483648 here but 2147483648 in the unsigned
    // long below.
    EXPECT_EQ(static_cast<long>(static_cast<int32_t>(c.pattern)), l) << c.value;  // sign-extended
    EXPECT_EQ(static_cast<unsigned long>(c.pattern), ul) << c.value;             // zero-extended
  }
}

TEST(CCMDBaseGetParam, NumberReadersGoThroughTheTextReader) {
  CountingReader r;
  // The calls go through a base reference, so the count proves that the number readers reach the
  // text reader by virtual dispatch and that an override affects them too.
  CCMDBase& base = r;
  int i;
  unsigned int u;
  long l;
  unsigned long ul;
  base.GetParam("v=1;", "v=", ";", i);
  base.GetParam("v=1;", "v=", ";", u);
  base.GetParam("v=1;", "v=", ";", l);
  base.GetParam("v=1;", "v=", ";", ul);
  EXPECT_EQ(4, r.calls);
}

// The mark may stand anywhere, even in a header line, and must match exactly, including case and
// the closing bracket. The status line plays no part: the third reply has none and still succeeds.
TEST(CCMDBaseReply, SuccessMark) {
  Probe p;
  struct Case {
    const char* reply;
    int result;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n[Success]", 1},
      {"RTSP/1.0 200 OK\r\nX: [Success]\r\n\r\nbps=1;", 1},
      {"bps=1; [Success] trailing", 1},
      {"[success]", 0},
      {"[SUCCESS]", 0},
      {"Success", 0},
      {"[Success", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, p.CMD_ParseCMDReply(c.reply)) << c.reply;
}

// Unknown input falls back instead of failing. An unlisted number gives "-" as a type, "H264" as a
// format and "PAL" as a standard; unlisted text gives -1, 4 and 0.
TEST(CCMDBaseConverters, Tables) {
  CCMDBase b;  // no session needed
  struct TypeCase {
    int32_t value;
    const char* text;
  } types[] = {{-1, "-"},    {0, "QCIF"},  {1, "CIF"}, {2, "D1"},  {3, "720P"},
               {4, "UVGA"},  {5, "1080P"}, {6, "-"},   {-2, "-"}, {INT32_MAX, "-"}};
  for (auto& c : types) EXPECT_EQ(c.text, b.CMD_GetVEncTypeString(static_cast<VEncode_Type_E>(c.value)).str()) << c.value;
  struct FormatCase {
    int32_t value;
    const char* text;
  } formats[] = {{0, "H261"}, {1, "H263"}, {2, "H264"}, {3, "MPEG2"}, {4, "MPEG4"},
                 {5, "MJPEG"}, {6, "H264"}, {-1, "H264"}, {INT32_MIN, "H264"}};
  for (auto& c : formats)
    EXPECT_EQ(c.text, b.CMD_GetVEncFormatString(static_cast<VEncode_Format_E>(c.value)).str()) << c.value;
  struct StdCase {
    int32_t value;
    const char* text;
  } standards[] = {{0, "PAL"}, {1, "NTSC"}, {2, "AUTO"}, {3, "PAL"}, {-1, "PAL"}};
  for (auto& c : standards)
    EXPECT_EQ(c.text, b.CMD_GetVStandardString(static_cast<VI_Standard_E>(c.value)).str()) << c.value;

  struct TextCase {
    const char* text;
    int32_t type, format, standard;
  } texts[] = {
      {"QCIF", 0, 4, 0},   {"CIF", 1, 4, 0},    {"D1", 2, 4, 0},     {"720P", 3, 4, 0},   {"1080P", 4, 4, 0},
      {"UVGA", -1, 4, 0},  {"1080p", -1, 4, 0}, {"qcif", -1, 4, 0},  {"", -1, 4, 0},      {"H261", -1, 0, 0},
      {"H263", -1, 1, 0},  {"H264", -1, 2, 0},  {"MPEG2", -1, 3, 0}, {"MPEG4", -1, 4, 0}, {"MJPEG", -1, 5, 0},
      {"h264", -1, 4, 0},  {"H264 ", -1, 4, 0}, {"PAL", -1, 4, 0},   {"NTSC", -1, 4, 1},  {"AUTO", -1, 4, 2},
      {"ntsc", -1, 4, 0},  {"-", -1, 4, 0},
  };
  // Every text goes through all three converters, so a row also shows that a name from one group
  // gets the fallback in the other two: "H264" is format 2 but type -1 and standard 0.
  for (auto& c : texts) {
    EXPECT_EQ(c.type, b.CMD_GetVEncType(c.text)) << c.text;
    EXPECT_EQ(c.format, b.CMD_GetVEncFormat(c.text)) << c.text;
    EXPECT_EQ(c.standard, b.CMD_GetVStandard(c.text)) << c.text;
  }
  // A text with a NUL inside is not its prefix.
  EXPECT_EQ(-1, b.CMD_GetVEncType(CString("CIF\0x", 5)));
}

TEST(CCMDBaseObject, CopyAndAssignShareTheSession) {
  CRTSPProtocol session;
  Probe a;
  EXPECT_EQ(nullptr, a.Session());
  a.Bind(&session);
  Probe copy(a);
  EXPECT_EQ(&session, copy.Session());
  Probe other;
  other = a;
  EXPECT_EQ(&session, other.Session());

  CCMDBps bps(&session);
  CCMDBps bpsCopy(bps);
  // Starts without a session, so only the assignment can supply one.
  CCMDBps bpsAssigned(nullptr);
  bpsAssigned = bps;
  // Both copies send on the session: on an idle session each one reports
  // the run state, so both reached it.
  TraceCapture traces;
  EXPECT_EQ(0, bpsCopy.CMD_SetBps("1", 16));
  EXPECT_EQ(0, bpsAssigned.CMD_SetBps("1", 16));
  // A missing session is silent, so a copy that lost its pointer would lower this count.
  EXPECT_EQ(2u, traces.Count());
}

// Two refusals that differ in their trace: without a session the call returns 0 silently and
// leaves the reply untouched, while a bound but idle session also writes one warning.
TEST(CCMDBaseSend, RefusalsBeforeTheNetwork) {
  TraceCapture traces;
  CCMDBase none;
  CString reply = "untouched";
  EXPECT_EQ(0, none.CMD_SendCMDRequest("enccfg -act list -chn 1", reply));
  EXPECT_EQ("untouched", reply);
  EXPECT_EQ(0u, traces.Count()) << "a missing session is silent";

  CRTSPProtocol idle;
  Probe p;
  p.Bind(&idle);
  EXPECT_EQ(0, p.CMD_SendCMDRequest("enccfg -act list -chn 1", reply));
  auto lines = traces.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0x100, lines[0].level);
  EXPECT_EQ("CCMDBase::CMD_SendCMDRequest RTSP_SendCMDRequest not Authrication", lines[0].text);

  // A failed argument check comes first: nothing traced, even on an idle
  // session.
  traces.Clear();
  CCMDBps bps(&idle);
  // The copying test gets a warning from the session with 16, so that rate passes the argument
  // check and 15 does not. The next call has a valid rate and is refused for its channel text.
  EXPECT_EQ(0, bps.CMD_SetBps("1", 15));
  EXPECT_EQ(0, bps.CMD_SetBps("1 -act del", 16));
  EXPECT_EQ(0u, traces.Count());
}

TEST(CCMDBaseHelpers, TextValueCheck) {
  // The length is passed along so that a NUL inside a case reaches the check instead of ending the
  // text.
  for (const TextValueCase& c : TextValueCases())
    EXPECT_EQ(c.ok ? 1 : 0, Probe::CMD_CheckTextValue(CString(c.text.data(), static_cast<int>(c.text.size()))))
        << c.text;
}

TEST(CCMDBaseHelpers, CopyTextArgAndUtf8) {
  char buf[260];
  // Filled with non-zero bytes so that the length 259 below proves a terminator was written in the
  // last of the 260 bytes; 400 characters go in and 141 are cut off.
  std::memset(buf, 'x', sizeof(buf));
  Probe::CMD_CopyText(buf, sizeof(buf), CString('a', 400));
  EXPECT_EQ(259u, std::strlen(buf));
  Probe::CMD_CopyText(buf, sizeof(buf), "name");
  EXPECT_STREQ("name", buf);
  Probe::CMD_CopyText(buf, sizeof(buf), "");
  EXPECT_STREQ("", buf);

  // The 32 bits are kept and read as signed, so 0x80000000 turns into the smallest int32_t.
  EXPECT_EQ(INT32_MIN, Probe::CMD_Arg(0x80000000u));
  EXPECT_EQ(-1, Probe::CMD_Arg(0xFFFFFFFFu));
  EXPECT_EQ(-5, Probe::CMD_Arg(static_cast<uint32_t>(-5)));

  // ASCII text must come through unchanged in both directions.
  EXPECT_EQ("abc", Probe::CMD_FromUtf8("abc").str());
  EXPECT_EQ("abc", Probe::CMD_ToUtf8("abc").str());
}

}  // namespace
