// The user commands through the send seam: name and password limits, the
// user list's stop rules and bounded copies, and passwords kept out of the
// traces.
#include "CCMDUser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_fixtures.h"

namespace {

// Adds nothing to the seam, since these tests use only the public commands, the canned replies and
// the sent lines.
class User : public Seam<CCMDUser> {};

// The cast lets the tests pass group numbers such as 3, -1 or 9 that the commands may have to
// refuse or leave alone.
User_Power_E Group(int v) { return static_cast<User_Power_E>(v); }

// The longest accepted name or password, and below it the first length that is refused.
const std::string k63(63, 'u');
const std::string k64(64, 'u');

// Names and passwords must have 1 to 63 characters where they are written. Adding a user accepts
// groups 0 to 2 only, whereas changing the power of an existing user sends group 3 unchecked.
TEST(CCMDUserSet, Lines) {
  ExpectLines<User>({
      {"add 63", [](User& u) { return u.CMD_AddUser(k63.c_str(), "p", Group(2)); },
       ("userpasswd -act add -user " + k63 + " -passwd p -group 2").c_str()},
      {"add 64", [](User& u) { return u.CMD_AddUser(k64.c_str(), "p", Group(2)); }, nullptr},
      {"add empty user", [](User& u) { return u.CMD_AddUser("", "p", Group(2)); }, nullptr},
      {"add empty password", [](User& u) { return u.CMD_AddUser("bob", "", Group(0)); }, nullptr},
      {"add password 63", [](User& u) { return u.CMD_AddUser("bob", k63.c_str(), Group(0)); },
       ("userpasswd -act add -user bob -passwd " + k63 + " -group 0").c_str()},
      {"add password 64", [](User& u) { return u.CMD_AddUser("bob", k64.c_str(), Group(0)); }, nullptr},
      {"add group 3", [](User& u) { return u.CMD_AddUser("bob", "p", Group(3)); }, nullptr},
      {"add group -1", [](User& u) { return u.CMD_AddUser("bob", "p", Group(-1)); }, nullptr},
      {"add blank in password", [](User& u) { return u.CMD_AddUser("bob", "a b", Group(1)); },
       "userpasswd -act add -user bob -passwd a b -group 1"},
      {"password", [](User& u) { return u.CMD_SetUserPwd("bob", "s3cret"); },
       "userpasswd -act set -user bob -passwd s3cret"},
      {"password 64", [](User& u) { return u.CMD_SetUserPwd("bob", k64.c_str()); }, nullptr},
      {"password empty user", [](User& u) { return u.CMD_SetUserPwd("", "x"); }, nullptr},
      {"power any group", [](User& u) { return u.CMD_SetUserPower("bob", Group(3)); },
       "userpasswd -act set -user bob -group 3"},
      {"power 64", [](User& u) { return u.CMD_SetUserPower(k64.c_str(), Group(1)); }, nullptr},
      {"del 63", [](User& u) { return u.CMD_DelUser(k63.c_str()); }, ("userpasswd -act del -user " + k63).c_str()},
      {"del 64", [](User& u) { return u.CMD_DelUser(k64.c_str()); }, nullptr},
      {"del empty", [](User& u) { return u.CMD_DelUser(""); }, nullptr},
      {"auth", [](User& u) { return u.CMD_SetAuthMode(0); }, "authen -act set -enable 0"},
      {"get password, empty user", [](User& u) {
         // The Get returns 0 here, so 1 is added to give the success value that a row with an
         // expected line needs. An empty name is allowed for this Get, unlike for the writing
         // commands.
         CString p;
         return u.CMD_GetUserPwd("", p) + 1;  // no "passwd=" in the default reply
       },
       "userpasswd -act get -user "},
  });
}

// A name or password is pasted into the command line, so an embedded " -group 0" would act as a
// further option. A blank alone is fine in a password, as the "a b" row above shows.
TEST(CCMDUserSet, TextsThatWouldChangeTheLineAreRefused) {
  const CString badUser = "bob -group 0";
  // The last entry passes its length, because a plain "x\0" literal would be cut at the zero byte
  // and arrive as a harmless "x".
  const CString badPassword[] = {"x -group 0", "x\r\n", CString("x\0", 2)};
  User u;
  CString pw = "kept";
  User_Power_E g = Group(9);
  EXPECT_EQ(0, u.CMD_AddUser(badUser, "p", Group(1)));
  EXPECT_EQ(0, u.CMD_SetUserPwd(badUser, "p"));
  EXPECT_EQ(0, u.CMD_SetUserPower(badUser, Group(1)));
  EXPECT_EQ(0, u.CMD_DelUser(badUser));
  EXPECT_EQ(0, u.CMD_GetUserPwd(badUser, pw));
  EXPECT_EQ(0, u.CMD_GetUserPower(badUser, g));
  for (const CString& p : badPassword) {
    EXPECT_EQ(0, u.CMD_AddUser("bob", p, Group(1)));
    EXPECT_EQ(0, u.CMD_SetUserPwd("bob", p));
  }
  // A refused Get must leave its output as it was, just like one whose send failed.
  EXPECT_EQ("kept", pw);
  EXPECT_EQ(9, g);
  // The message after << is evaluated only when the check fails, and then sent has at least one
  // element, so the index is valid.
  EXPECT_TRUE(u.sent.empty()) << u.sent[0];
}

const char kTwo[] = "[Success] user0=admin;passwd0=s3cret;group0=0;user1=bob;passwd1=hunter2;group1=1;";

// The list is built from index 0 up and stops at the first index that lacks its name, password or
// group. In the gap row, user3 is dropped because user2 is missing. With no user 0 the call still
// succeeds and returns an empty list.
TEST(CCMDUserGet, AllUsers) {
  struct Case {
    const char* name;
    int sendResult;
    std::string reply;
    int result;
    std::vector<std::string> names;  // {"*"}: list untouched
  } cases[] = {
      {"two", 1, kTwo, 1, {"admin", "bob"}},
      {"failed send", 0, kTwo, 0, {"*"}},
      {"gap at 2", 1, "[Success] user0=a;passwd0=p;group0=0;user1=b;passwd1=q;group1=1;user3=d;passwd3=s;group3=2;",
       1, {"a", "b"}},
      {"user 1 without group", 1, "[Success] user0=a;passwd0=p;group0=0;user1=b;passwd1=q;", 1, {"a"}},
      {"user 1 without password", 1, "[Success] user0=a;passwd0=p;group0=0;user1=b;group1=1;", 1, {"a"}},
      {"no user 0", 1, "[Success] user1=b;passwd1=q;group1=1;", 1, {}},
  };
  for (const Case& c : cases) {
    User u;
    u.Answer(c.sendResult, c.reply);
    // Two marked records are placed in the list beforehand, so a cleared list can be told from an
    // untouched one.
    User_Dev_S pre{};
    std::strcpy(pre.name, "*");
    std::vector<User_Dev_S> list{pre, pre};
    EXPECT_EQ(c.result, u.CMD_GetAllUser(list)) << c.name;
    if (c.names == std::vector<std::string>{"*"}) {
      EXPECT_EQ(2u, list.size()) << c.name;
    } else {
      ASSERT_EQ(c.names.size(), list.size()) << c.name;
      for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(c.names[k], list[k].name) << c.name;
    }
    EXPECT_EQ((std::vector<std::string>{"userpasswd -act list"}), u.sent);
  }
}

// The record fields have a fixed size, so a name of 300 characters is cut to its first 259, while
// a password of exactly 259 is kept whole.
TEST(CCMDUserGet, AllUsersRecordContents) {
  User u;
  const std::string longName(300, 'n');
  u.Answer(1, "[Success] user0=" + longName + ";passwd0=pw;group0=-1;user1=b;passwd1=" + std::string(259, 'p') +
                  ";group1=4294967295;");
  std::vector<User_Dev_S> list;
  ASSERT_EQ(1, u.CMD_GetAllUser(list));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(std::string(259, 'n'), list[0].name);
  EXPECT_EQ("pw", std::string(list[0].password));
  // "pw" fills bytes 0 and 1 with its terminator at 2. From 3 on the bytes must be zero too, so no
  // stale memory is left in the record.
  for (size_t k = 3; k < sizeof(list[0].password); ++k) ASSERT_EQ('\0', list[0].password[k]) << k;
  // The record holds the group unsigned, so "-1" and "4294967295" in the reply give the same
  // value.
  EXPECT_EQ(4294967295u, list[0].group);
  EXPECT_EQ(std::string(259, 'p'), list[1].password);
  EXPECT_EQ(4294967295u, list[1].group);
}

TEST(CCMDUserGet, SingleValues) {
  User u;
  CString pw = "kept";
  u.Answer(1, "[Success] passwd=a b;");
  EXPECT_EQ(1, u.CMD_GetUserPwd("bob", pw));
  EXPECT_EQ("a b", pw);
  pw = "kept";
  u.Answer(1, "[Success] group=1;");
  EXPECT_EQ(0, u.CMD_GetUserPwd("bob", pw));
  EXPECT_EQ("kept", pw);
  // The reply holds a password, but a failed send means it is not read.
  u.Answer(0, "[Success] passwd=x;");
  EXPECT_EQ(0, u.CMD_GetUserPwd("bob", pw));
  EXPECT_EQ("kept", pw);

  User_Power_E g = Group(9);
  u.Answer(1, "[Success] group=4294967295;");
  EXPECT_EQ(1, u.CMD_GetUserPower("bob", g));
  // Here the same group number comes back through the enum as -1, not as the unsigned value seen
  // in the list records.
  EXPECT_EQ(-1, g);
  g = Group(9);
  u.Answer(1, "[Success] passwd=x;");
  EXPECT_EQ(0, u.CMD_GetUserPower("bob", g));
  EXPECT_EQ(9, g);
  u.Answer(0, "[Success] group=1;");
  EXPECT_EQ(0, u.CMD_GetUserPower("bob", g));
  EXPECT_EQ(9, g);

  int en = 9;
  u.Answer(1, "[Success] enable=1;");
  EXPECT_EQ(1, u.CMD_GetAuthMode(en));
  EXPECT_EQ(1, en);
  u.Answer(1, "[Success]");
  EXPECT_EQ(0, u.CMD_GetAuthMode(en));
  // A missing enable label resets the output to 0, while the failed send below leaves it at 9.
  EXPECT_EQ(0, en);
  en = 9;
  u.Answer(0, "[Success] enable=1;");
  EXPECT_EQ(0, u.CMD_GetAuthMode(en));
  EXPECT_EQ(9, en);
  // Reading a password and reading a power send the same line, and each picks its own label from
  // the reply. Three calls of each kind give six equal lines, followed by the three for the
  // authentication mode.
  const std::vector<std::string> expected = {
      "userpasswd -act get -user bob", "userpasswd -act get -user bob", "userpasswd -act get -user bob",
      "userpasswd -act get -user bob", "userpasswd -act get -user bob", "userpasswd -act get -user bob",
      "authen -act list",              "authen -act list",              "authen -act list"};
  EXPECT_EQ(expected, u.sent);
}

TEST(CCMDUserTrace, PasswordsNeverReachATrace) {
  TraceCapture traces;
  User u;
  u.Answer(1, kTwo);
  std::vector<User_Dev_S> list;
  ASSERT_EQ(1, u.CMD_GetAllUser(list));
  ASSERT_EQ(2u, list.size());
  // The caller must still get the real passwords, so masking may touch only the traced text and
  // not the reply that is parsed.
  EXPECT_STREQ("s3cret", list[0].password);
  EXPECT_STREQ("hunter2", list[1].password);
  // This reply has a password but no group, so the failed lookup is traced while a secret is in
  // the reply.
  u.Answer(1, "[Success] passwd=s3cret;");
  User_Power_E g = Group(0);
  EXPECT_EQ(0, u.CMD_GetUserPower("bob", g));
  const std::string all = traces.All();
  // Reading past the last user always ends in a failed lookup, here user2, and these checks prove
  // that such lookups were traced at all before the passwords are searched for.
  EXPECT_NE(std::string::npos, all.find("no find [user2=]")) << all;
  EXPECT_NE(std::string::npos, all.find("no find [group=]")) << all;
  EXPECT_EQ(std::string::npos, all.find("s3cret")) << all;
  EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
}

}  // namespace
