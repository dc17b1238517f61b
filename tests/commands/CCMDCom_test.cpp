// The serial-port and PTZ-request commands through the send seam: the
// parity cut and value table, the protocol list, the request line and the
// request reader's empty values.
#include "CCMDCom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCMDPTZReq.h"
#include "command_fixtures.h"

namespace {

// Checks the serial-port commands and the PTZ request commands against the lines they send and the
// replies they read. The Com wrapper opens up the argument check so that it can be called without
// the setter around it; Req needs no such access. Set tests go through ExpectLines, where nullptr
// means the call must be refused. Get tests queue a reply with Answer, call the reader, then look
// at the outputs and at sent.
class Com : public Seam<CCMDCom> {
 public:
  using CCMDCom::CMD_CheckDataValid;
};
using Req = Seam<CCMDPTZReq>;

TEST(CCMDComSet, Lines) {
  // Thirty characters is the longest protocol name accepted; the table also tries 31 and an empty
  // one.
  const std::string p30(30, 'p');
  // Parity is cut to its first letter with its case kept: "even" sends e and "None" sends N. Baud
  // rates are matched against a set, not a range, since 230400 is refused while 115200 and 256000
  // pass. The other limits are type 0 to 1, stop 1 to 2, data 5 to 8 and addr 0 to 255. The
  // expected line built from p30 is a temporary, which lives until this whole call has finished.
  ExpectLines<Com>({
      {"even", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "even", 9600, 1, "PTZ-A"); },
       "ptzcfg -act set -chn 1 -type 0 -stop 1 -data 8 -parity e -baud 9600 -addr 1 -protocol PTZ-A"},
      {"None", [](Com& c) { return c.CMD_SetComSet("1", 1, 2, 5, "None", 256000, 255, "P"); },
       "ptzcfg -act set -chn 1 -type 1 -stop 2 -data 5 -parity N -baud 256000 -addr 255 -protocol P"},
      {"S", [](Com& c) { return c.CMD_SetComSet("", 0, 1, 7, "s", 300, 0, "P"); },
       "ptzcfg -act set -chn  -type 0 -stop 1 -data 7 -parity s -baud 300 -addr 0 -protocol P"},
      {"protocol 30", [p30](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "O", 115200, 1, p30.c_str()); },
       ("ptzcfg -act set -chn 1 -type 0 -stop 1 -data 8 -parity O -baud 115200 -addr 1 -protocol " + p30).c_str()},
      {"parity x", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "x", 9600, 1, "P"); }, nullptr},
      {"parity empty", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "", 9600, 1, "P"); }, nullptr},
      {"baud 110", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "N", 110, 1, "P"); }, nullptr},
      {"baud 230400", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "N", 230400, 1, "P"); }, nullptr},
      {"data 4", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 4, "N", 9600, 1, "P"); }, nullptr},
      {"data 9", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 9, "N", 9600, 1, "P"); }, nullptr},
      {"stop 0", [](Com& c) { return c.CMD_SetComSet("1", 0, 0, 8, "N", 9600, 1, "P"); }, nullptr},
      {"stop 3", [](Com& c) { return c.CMD_SetComSet("1", 0, 3, 8, "N", 9600, 1, "P"); }, nullptr},
      {"type 2", [](Com& c) { return c.CMD_SetComSet("1", 2, 1, 8, "N", 9600, 1, "P"); }, nullptr},
      {"addr 256", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "N", 9600, 256, "P"); }, nullptr},
      {"addr -1", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "N", 9600, 4294967295u, "P"); }, nullptr},
      {"protocol empty", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "N", 9600, 1, ""); }, nullptr},
      {"protocol 31", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "N", 9600, 1, std::string(31, 'p').c_str()); },
       nullptr},
      {"protocol option", [](Com& c) { return c.CMD_SetComSet("1", 0, 1, 8, "N", 9600, 1, "PTZ -x"); }, nullptr},
      {"channel option", [](Com& c) { return c.CMD_SetComSet("1 -act del", 0, 1, 8, "N", 9600, 1, "P"); }, nullptr},
  });
  // The setter does more than this check: it cuts the parity beforehand, so "None" passes there
  // while "NO" fails here, and it refuses a channel carrying an option, which this check lets
  // through.
  Com c;
  EXPECT_EQ(0, c.CMD_CheckDataValid("1", 0, 1, 8, "NO", 9600, 1, "P"));  // the check alone takes one letter
  EXPECT_EQ(1, c.CMD_CheckDataValid("1 -x", 0, 1, 8, "e", 9600, 1, "P"));  // the channel is not examined
  EXPECT_EQ(0, c.CMD_CheckDataValid("1", 0, 1, 8, "N", 0, 1, "P"));
}

TEST(CCMDComGet, ComSetAndProtocols) {
  Com c;
  unsigned int n[5] = {99, 99, 99, 99, 99};
  CString parity = "*", protocol = "*";
  // The reply has no baud, so reading stops there. Type, stop, data and parity are already
  // written, while baud, addr and protocol keep their markers although the last two are in the
  // reply.
  c.Answer(1, "[Success] type=1;stop=2;data=8;parity=E;addr=3;protocol=P;");
  EXPECT_EQ(0, c.CMD_GetComSet("1", n[0], n[1], n[2], parity, n[3], n[4], protocol));
  EXPECT_EQ(8u, n[2]);
  EXPECT_EQ("E", parity);
  EXPECT_EQ(99u, n[3]);
  EXPECT_EQ(99u, n[4]);
  EXPECT_EQ("*", protocol);
  c.Answer(1, "[Success] type=1;stop=2;data=8;parity=E;baud=9600;addr=3;protocol=P;");
  EXPECT_EQ(1, c.CMD_GetComSet("1", n[0], n[1], n[2], parity, n[3], n[4], protocol));
  EXPECT_EQ(9600u, n[3]);
  EXPECT_EQ("P", protocol);

  // The old entry must vanish because a successful query replaces the list. Names are taken from
  // ps0 upwards until an index is missing, so the gap at ps2 hides ps3.
  std::vector<CString> list{"old"};
  c.Answer(1, "[Success] ps0=PELCO-D;ps1=PELCO-P;ps3=X;");
  EXPECT_EQ(1, c.CMD_GetSupportPTZProtocol("1", list));
  EXPECT_EQ((std::vector<CString>{"PELCO-D", "PELCO-P"}), list);
  // Without ps0 the result is an empty list, and the call still returns 1.
  c.Answer(1, "[Success] ps1=PELCO-P;");
  EXPECT_EQ(1, c.CMD_GetSupportPTZProtocol("1", list));
  EXPECT_TRUE(list.empty());
  // A failed send and a refused channel both leave the caller's list as it was.
  list = {"old"};
  c.Answer(0, "[Success] ps0=A;");
  EXPECT_EQ(0, c.CMD_GetSupportPTZProtocol("1", list));
  EXPECT_EQ((std::vector<CString>{"old"}), list);
  EXPECT_EQ(0, c.CMD_GetSupportPTZProtocol("1\r\n", list));
  // Two port queries and three protocol queries were sent, the failed one included; the refused
  // channel added none.
  EXPECT_EQ((std::vector<std::string>(5, "ptzcfg -act list -chn 1")), c.sent);
}

TEST(CCMDPTZReqSet, Lines) {
  // Zero as first argument sends cancel, and the nonzero values tried, 1 and 5, send req. The
  // address must be four dotted numbers, so "1.2.3" and a host name are refused, but the auth text
  // may be empty. The timeout is printed as signed, which turns 2147483648 into -2147483648.
  ExpectLines<Req>({
      {"req", [](Req& r) { return r.CMD_SendPTZReq(5, "1", "10.0.0.5", "abc", 30); },
       "ptzreq -act req -chn 1 -ip 10.0.0.5 -auth abc -tout 30"},
      {"cancel", [](Req& r) { return r.CMD_SendPTZReq(0, "1", "10.0.0.5", "", 0); },
       "ptzreq -act cancel -chn 1 -ip 10.0.0.5 -auth  -tout 0"},
      {"tout 2^31", [](Req& r) { return r.CMD_SendPTZReq(1, "1", "10.0.0.5", "a", 2147483648u); },
       "ptzreq -act req -chn 1 -ip 10.0.0.5 -auth a -tout -2147483648"},
      {"auth option", [](Req& r) { return r.CMD_SendPTZReq(1, "1", "10.0.0.5", "a -tout 0", 30); }, nullptr},
      {"ip empty", [](Req& r) { return r.CMD_SendPTZReq(1, "1", "", "a", 30); }, nullptr},
      {"ip short", [](Req& r) { return r.CMD_SendPTZReq(1, "1", "1.2.3", "a", 30); }, nullptr},
      {"ip option", [](Req& r) { return r.CMD_SendPTZReq(1, "1", "1.2.3.4 -x", "a", 30); }, nullptr},
      {"ip host", [](Req& r) { return r.CMD_SendPTZReq(1, "1", "host", "a", 30); }, nullptr},
      {"channel", [](Req& r) { return r.CMD_SendPTZReq(1, "1\r\n", "1.2.3.4", "a", 30); }, nullptr},
  });
}

TEST(CCMDPTZReqGet, RequestInfo) {
  // An empty value is written to its output but makes the result 0, and an empty ip does not stop
  // auth from being read. A missing auth key leaves "*" in place. The key is found as plain text,
  // so "ip=" matches inside "devip=" and yields 9.9.9.9.
  struct Case {
    int sendResult;
    const char* reply;
    int result;
    const char *ip, *auth;  // "*": untouched
  } cases[] = {
      {1, "[Success] ip=1.2.3.4;auth=x;", 1, "1.2.3.4", "x"},
      {1, "[Success] ip=1.2.3.4;auth=;", 0, "1.2.3.4", ""},
      {1, "[Success] ip=;auth=x;", 0, "", "x"},
      {1, "[Success] ip=1.2.3.4;", 0, "1.2.3.4", "*"},
      {1, "[Success] devip=9.9.9.9;ip=1.2.3.4;auth=x;", 1, "9.9.9.9", "x"},
      {0, "[Success] ip=1.2.3.4;auth=x;", 0, "*", "*"},
  };
  for (const Case& c : cases) {
    Req r;
    r.Answer(c.sendResult, c.reply);
    CString ip = "*", auth = "*";
    EXPECT_EQ(c.result, r.CMD_GetPTZReq("2", ip, auth)) << c.reply;
    EXPECT_EQ(c.ip, ip.str()) << c.reply;
    EXPECT_EQ(c.auth, auth.str()) << c.reply;
    EXPECT_EQ((std::vector<std::string>{"ptzreq -act list -chn 2"}), r.sent);
  }
}

TEST(CCMDPTZReqTrace, AuthNeverReachesATrace) {
  TraceCapture traces;
  Req r;
  // Leaving out "ip=" makes the reader trace a miss while the auth value is in the reply.
  r.Answer(1, "[Success] auth=s3cret;");
  CString ip = "*", auth = "*";
  EXPECT_EQ(0, r.CMD_GetPTZReq("1", ip, auth));
  const std::string all = traces.All();
  // Finding this message proves that traces were captured; without it the next check would also
  // pass on empty output.
  EXPECT_NE(std::string::npos, all.find("no find [ip=]")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
}

}  // namespace
