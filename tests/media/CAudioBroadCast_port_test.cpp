// The broadcast's default member port, 8004, against a receiver on that
// fixed port inside a private network namespace (nothing else may hold a
// fixed port on the machine's own loopback). Own program: the namespace
// helper forks, which must happen before other tests start threads.
#include <gtest/gtest.h>

#include "CAudioBroadCast.h"
#include "devicesim/broadcast.h"
#include "devicesim/netns.h"

namespace {

struct Broadcast : CAudioBroadCast {
  using CAudioBroadCast::m_eAmrMode;
  using CAudioBroadCast::m_nPort;
  using CAudioBroadCast::m_strChannel;
  using CAudioBroadCast::m_strDevIP;
  using CAudioBroadCast::StartConnectABC;
};

TEST(AudioBroadCastPort, TheNextMemberPortDefaultsTo8004) {
  devicesim::NetnsResult r = devicesim::runInPrivateNetns([]() -> int {
    devicesim::BroadcastConfig cfg;
    cfg.port = 8004;
    devicesim::BroadcastReceiver rx(cfg);
    rx.start();
    Broadcast bc;
    EXPECT_EQ(bc.m_nPort, 8004u);
    bc.m_strDevIP = "127.0.0.1";
    bc.m_strChannel = "ch";
    bc.m_eAmrMode = AMR_MR122;
    EXPECT_EQ(bc.StartConnectABC(), 1);
    EXPECT_TRUE(rx.waitConnections(1));
    EXPECT_EQ(bc.IsAudioBroadCasting("127.0.0.1", "ch"), 1);
    bc.DeleteAudioBroadCastGroup();
    EXPECT_TRUE(rx.waitEof(1));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (!r.ran) GTEST_SKIP() << r.reason;
  EXPECT_EQ(r.status, 0) << "the checks inside the namespace failed (see above)";
}

}  // namespace
