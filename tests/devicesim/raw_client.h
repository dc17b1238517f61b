// A minimal blocking loopback client that writes exact request bytes and
// reads back replies and '$' frames, for driving the simulated device.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

// Wraps one TCP connection whose incoming bytes gather in buf, where RTSP replies and '$' frames
// may be mixed or cut anywhere. reply() and frame() look for a whole message at the front of buf,
// take it out, and otherwise call fill() for more until their deadline. recvOnce() returns bytes
// straight from the socket without touching buf, so bytes read that way are lost to the other two.
// The object owns the socket and closes it when destroyed.
struct RawClient {
  int fd = -1;
  std::string buf;  // bytes received and not yet taken

  explicit RawClient(uint16_t port, const char* addr = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    // A failed connect leaves fd at -1, which ok() reports; the constructor doesn't throw.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool ok() const { return fd >= 0; }
  void send(const std::string& s) const {
    size_t off = 0;
    while (off < s.size()) {
      // The kernel may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL turns
      // a closed peer into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // One recv (waits up to ms); "" on timeout, and closed=true on EOF.
  std::string recvOnce(int ms, bool* closed = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    char b[65536];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return {};
    }
    return std::string(b, static_cast<size_t>(n));
  }
  bool fill(int ms) {
    bool closed = false;
    std::string s = recvOnce(ms, &closed);
    buf += s;
    // False for a timeout and for a closed connection alike.
    return !s.empty();
  }
  // Next whole reply (skipping '$' frames when skipFrames); "" on timeout.
  std::string reply(int ms = 3000, bool skipFrames = true) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (!buf.empty() && buf[0] == '$' && skipFrames) {
        if (buf.size() < 4) break;
        size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
        // An incomplete frame stays in buf. It then starts with '$', so the reply check below
        // doesn't match and more bytes are read.
        if (buf.size() < 4 + len) break;
        buf.erase(0, 4 + len);
      }
      if (buf.rfind("RTSP/1.0", 0) == 0) {
        size_t h = buf.find("\r\n\r\n");
        if (h != std::string::npos) {
          size_t total = h + 4;
          size_t cl = buf.find("Content-Length: ");
          // Only a match before the blank line counts, since the text could also appear in a body
          // or a later reply.
          if (cl != std::string::npos && cl < h) total += std::stoul(buf.substr(cl + 16));
          if (buf.size() >= total) {
            std::string r = buf.substr(0, total);
            buf.erase(0, total);
            return r;
          }
        }
      }
      // The time left is worked out anew each round, so a trickle of small reads can't stretch the
      // wait.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !fill(left)) return {};
    }
  }
  // Next '$' frame on any channel (replies in front are dropped); false on timeout.
  bool frame(uint8_t& channel, std::string& payload, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (buf.rfind("RTSP/1.0", 0) == 0) {
        // Called with false, so it takes just the reply in front and leaves the frames behind it
        // for this loop.
        std::string r = reply(ms, false);
        if (r.empty()) return false;
        continue;
      }
      if (buf.size() >= 4 && buf[0] == '$') {
        // The length is big-endian and leaves out the 4-byte frame header.
        size_t len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
        if (buf.size() >= 4 + len) {
          channel = static_cast<uint8_t>(buf[1]);
          payload = buf.substr(4, len);
          buf.erase(0, 4 + len);
          return true;
        }
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !fill(left)) return false;
    }
  }
};

// Header value of a reply ("" when missing); name compared as written.
inline std::string replyHeader(const std::string& reply, const std::string& name) {
  // The line break in front and the colon behind make the whole name match, not the tail of a
  // longer one. Those four characters are the 4 added below.
  size_t p = reply.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  return reply.substr(p, reply.find("\r\n", p) - p);
}

// Empty both for a reply without a body and for one without a blank line.
inline std::string replyBody(const std::string& reply) {
  size_t h = reply.find("\r\n\r\n");
  return h == std::string::npos ? std::string() : reply.substr(h + 4);
}
