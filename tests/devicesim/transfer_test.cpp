// The simulated device's file-transfer service: its parser (splits,
// coalescing, garbage, idle gaps) and its default answers over loopback.

#include "devicesim/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using devicesim::TransferBlock;
using devicesim::TransferService;

namespace {

std::string Req(const std::string& cmd, const std::string& p0 = "", const std::string& p1 = "") {
  std::string s = "CMD * TRANSFERS/1.0\r\nAccept:text\r\nTCMD=" + cmd + "\r\n";
  if (!p0.empty()) s += "TPARAM0=" + p0 + "\r\n";
  if (!p1.empty()) s += "TPARAM1=" + p1 + "\r\n";
  return s;
}

std::string Describe(const std::vector<TransferBlock>& bs) {
  std::string out;
  for (const TransferBlock& b : bs)
    out += b.command + "(" + (b.hasParam0 ? b.param0 : "-") + "," + (b.hasParam1 ? b.param1 : "-") + ")";
  return out;
}

TEST(TransferParser, SplitsAndCoalescedBlocksParseTheSame) {
  const std::string all = Req("START", "a/b.avi") + Req("SEEK", "4096", "0") + Req("READ", "100") + Req("LENGTH") +
                          Req("POS") + Req("STOP");
  const std::string want = "START(a/b.avi,-)SEEK(4096,0)READ(100,-)LENGTH(-,-)POS(-,-)STOP(-,-)";
  for (size_t piece = 1; piece <= all.size(); piece += (piece < 20 ? 1 : 37)) {
    TransferService::Parser p;
    std::vector<TransferBlock> got;
    for (size_t at = 0; at < all.size(); at += piece) {
      auto bs = p.feed(all.substr(at, piece));
      got.insert(got.end(), bs.begin(), bs.end());
    }
    EXPECT_EQ(want, Describe(got)) << "pieces of " << piece;
    EXPECT_TRUE(p.takeErrors().empty());
    EXPECT_FALSE(p.pending());
  }
}

TEST(TransferParser, BlocksEndAtTheNextRequestOrAGapAndGarbageIsSkipped) {
  TransferService::Parser p;
  // SEEK with only TPARAM1 waits for its second parameter: the next request
  // line ends it, as does an idle gap (flush).
  auto a = p.feed("garbage line\r\n" + Req("SEEK", "", "1") + Req("STOP") + "CMD * TRANSFERS/1.0\r\nTCMD=READ\r\n");
  EXPECT_EQ("SEEK(-,1)STOP(-,-)", Describe(a));
  EXPECT_TRUE(p.pending());
  EXPECT_EQ("READ(-,-)", Describe(p.flush()));
  std::vector<std::string> errors = p.takeErrors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("garbage line"));
  auto b = p.feed("CMD * TRANSFERS/1.0\r\nBOGUS\r\n" + Req("POS"));
  EXPECT_EQ("POS(-,-)", Describe(b));
  EXPECT_EQ(2u, p.takeErrors().size());  // the unknown line and the block without TCMD
}

class TransferServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvs_transfer_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root = tmpl;
    mkdir((root + "/store").c_str(), 0700);
    Write(root + "/store/a.bin", "0123456789");
    Write(root + "/store/b.bin", "abcdef");
    Write(root + "/secret.bin", "secret");
    symlink((root + "/secret.bin").c_str(), (root + "/store/link.bin").c_str());
    devicesim::TransferConfig cfg;
    cfg.store = root + "/store";
    svc.reset(new TransferService(cfg));
    svc->start();
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(svc->port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    svc.reset();
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  static void Write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Sends a request and returns what comes back within 300 ms.
  std::string Ask(const std::string& req) {
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) out.append(buf, size_t(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  std::string root;
  std::unique_ptr<TransferService> svc;
  int fd = -1;
};

TEST_F(TransferServiceTest, DefaultAnswers) {
  struct Step {
    std::string req, reply;
  } steps[] = {
      {Req("START", "../secret.bin"), "FAIL\r\n"},
      {Req("START", "link.bin"), "FAIL\r\n"},  // leaves the store
      {Req("START", "/a.bin"), "SUCCESS\r\n"},
      {Req("LENGTH"), "10\r\n"},
      {Req("READ", "4"), "0123"},
      {Req("SEEK", "2", "1"), "SUCCESS\r\n"},
      {Req("POS"), "6\r\n"},
      {Req("READ", "100"), "6789"},
      {Req("SEEK", "11", "0"), "FAIL\r\n"},
      {Req("SEEK", "10", "0"), "SUCCESS\r\n"},
      {Req("READ", "5"), ""},
      {Req("START", "b.bin"), "SUCCESS\r\n"},  // replaces the file
      {Req("LENGTH"), "6\r\n"},
      {Req("STOP"), "SUCCESS\r\n"},
      {Req("POS"), "0\r\n"},  // the connection stays
  };
  for (const Step& s : steps) EXPECT_EQ(s.reply, Ask(s.req)) << s.req;
  auto rec = svc->record();
  ASSERT_EQ(1u, rec.connections.size());
  EXPECT_TRUE(rec.connections[0].open);
  EXPECT_EQ(1, rec.connections[0].stops);
  EXPECT_EQ(15u, rec.blocks.size());
  close(fd);
  fd = -1;
  EXPECT_TRUE(svc->waitAllClosed(2000));
}

}  // namespace
