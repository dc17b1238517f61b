// The dome's preparatory command and its follower on a session shared with
// another thread's commands: the pair reaches the device back to back and
// every call gets its own reply.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CCMDPTZReq.h"
#include "CCMDPelcod20.h"
#include "command_fixtures.h"
#include "device_fixture.h"

using namespace cmdtest;

namespace {

TEST_F(OnDevice, SerialWriteAndPtzRequestOnTwoThreadsKeepThePairTogether) {
  Authenticate();
  // A slow preparatory reply leaves the other thread waiting for the session
  // right when the pair's first exchange ends.
  Reply prep = Body("[Success] prep;");
  prep.delayMs = 2;
  dev->scriptCommand(Match::Exact, "pelcod20ctrl -type 9 -cmd 1", prep);
  dev->scriptCommand(Match::Exact, "pelcod20ctrl -type 14 -cmd 4 -packet SN1", Body("[Success] written;"));
  dev->scriptCommand(Match::Exact, "ptzreq -act list -chn 1", Body("[Success] ip=10.0.0.5;auth=tok;"));

  const int rounds = 25;
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::thread asker([&] {
    CCMDPTZReq req(session.get());
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < rounds; ++i) {
      CString ip, auth;
      if (req.CMD_GetPTZReq("1", ip, auth) != 1 || ip != "10.0.0.5" || auth != "tok") ++wrong;
    }
  });
  CCMDPelcod20 dome(session.get());
  go = true;
  for (int i = 0; i < rounds; ++i)
    if (dome.SerialNumSet("SN1") != 1) ++wrong;
  asker.join();
  EXPECT_EQ(0, wrong.load());

  const std::vector<std::string> cmds = Commands(*dev);
  ASSERT_EQ(static_cast<size_t>(3 * rounds), cmds.size());
  int pairs = 0, asks = 0;
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (cmds[i] == "ptzreq -act list -chn 1") {
      ++asks;
    } else if (cmds[i] == "pelcod20ctrl -type 9 -cmd 1") {
      ASSERT_LT(i + 1, cmds.size());
      EXPECT_EQ("pelcod20ctrl -type 14 -cmd 4 -packet SN1", cmds[i + 1]) << "after command " << i;
      ++pairs;
      ++i;
    } else {
      ADD_FAILURE() << "command " << i << " out of its pair: " << cmds[i];
    }
  }
  EXPECT_EQ(rounds, pairs);
  EXPECT_EQ(rounds, asks);
}

}  // namespace
