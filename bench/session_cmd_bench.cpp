// Command round trip on loopback: one CMD request and its reply through a
// live session (send, receive thread, reply queue, wait), measured one by
// one over 10 000 commands; median and p99 are reported as counters.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CRTSPProtocol.h"

namespace {

// A minimal device on loopback: answers DESCRIBE with a description and
// every other request with "200 OK" and "[Success]", echoing the CSeq.
class EchoDevice {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept; the backlog holds the connection until then.
  EchoDevice() {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port makes bind pick a free one, so runs side by side do not collide; getsockname
    // then reads back which one it was.
    bind(m_listen, (sockaddr*)&a, sizeof(a));
    listen(m_listen, 4);
    socklen_t len = sizeof(a);
    getsockname(m_listen, (sockaddr*)&a, &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  // On Linux, shutdown wakes a thread blocked in accept or recv. The descriptors are closed only
  // after the join, so Run cannot be left using a number that has been reused.
  ~EchoDevice() {
    m_stop = true;
    shutdown(m_listen, SHUT_RDWR);
    if (m_conn >= 0) shutdown(m_conn, SHUT_RDWR);
    m_thread.join();
    close(m_listen);
    if (m_conn >= 0) close(m_conn);
  }
  uint16_t Port() const { return m_port; }

 private:
  void Run() {
    m_conn = accept(m_listen, nullptr, nullptr);
    if (m_conn < 0) return;
    int one = 1;
    // Without this, Nagle's algorithm could hold a small reply back, and that wait would show up
    // as round-trip time.
    setsockopt(m_conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string in;
    char buf[8192];
    while (!m_stop) {
      ssize_t n = recv(m_conn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, (size_t)n);
      // One recv may bring part of a request or several at once. Whole ones are answered in turn
      // and the rest stays in the buffer.
      for (;;) {
        size_t e = in.find("\r\n\r\n");
        if (e == std::string::npos) break;
        size_t body = 0;
        size_t k = in.find("Content-Length:");
        // A match beyond the blank line belongs to a body or a later request and is ignored. 15 is
        // the length of "Content-Length:".
        if (k != std::string::npos && k < e) body = (size_t)std::atoi(in.c_str() + k + 15);
        if (in.size() < e + 4 + body) break;
        std::string head = in.substr(0, e);
        in.erase(0, e + 4 + body);
        std::string cseq = "0";
        size_t c = head.find("CSeq: ");
        // When CSeq is the last header no line end follows it; the count is then huge and substr
        // cuts it at the end of head.
        if (c != std::string::npos) cseq = head.substr(c + 6, head.find("\r\n", c) - c - 6);
        std::string reply;
        if (head.compare(0, 8, "DESCRIBE") == 0) {
          std::string sdp =
              "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=framerate:25\r\na=framesize:96 "
              "704-576\r\na=control:track1\r\n";
          reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        } else {
          std::string b = "[Success]";
          reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nContent-Length: " + std::to_string(b.size()) +
                  "\r\n\r\n" + b;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the benchmark.
        send(m_conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  int m_listen = -1;
  int m_conn = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The device is declared before the session, so it is destroyed after it and outlives every
// exchange.
void BM_CommandRoundTrip(benchmark::State& state) {
  EchoDevice dev;
  CRTSPProtocol s;
  RTSP_CONNECT_S r;
  std::memset(&r, 0, sizeof(r));
  r.stPreview.nConnectType = 1;
  r.stPreview.nPort = dev.Port();
  std::snprintf(r.stPreview.szStreamName, sizeof(r.stPreview.szStreamName), "%s", "ch0");
  std::snprintf(r.stPreview.szDevIP, sizeof(r.stPreview.szDevIP), "%s", "127.0.0.1");
  if (s.RTSP_Connect(&r) != 0 || s.RTSP_MakeAuthentication() != 0) {
    state.SkipWithError("session did not start");
    return;
  }
  std::vector<double> us;
  us.reserve(10000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    CString reply;
    // The lock is held from request to reply, and taking and releasing it counts in the measured
    // time.
    s.RTSP_LockExchange();
    int a = s.RTSP_SendCMDRequest(CString("devvecfg -act list"));
    int b = s.RTSP_RecevieCMDReply(reply);
    s.RTSP_UnlockExchange();
    auto t1 = std::chrono::steady_clock::now();
    if (a != 0 || b != 0) {
      state.SkipWithError("command failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  s.RTSP_DisConnect();
  // A failure on the first command leaves no samples, and the indexing below needs at least one.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // With 10000 sorted samples the median is element 5000 and the p99 element 9900.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

BENCHMARK(BM_CommandRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
