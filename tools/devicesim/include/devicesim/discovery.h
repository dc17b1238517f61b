// The device's discovery responder: listens on the device port (8002) on
// every local address, as a member of 230.230.230.230 on lo, for the
// multicast and broadcast search requests
//   "SEARCH * QXS/1.0 LOCALIP=<ip>#LOCALPORT=<port>#"
//   "SEARCH * QXS/1.0 nLOCALIP=<ip>#LOCALPORT=<port>#"
// records each one (time, source, destination, exact bytes, parsed fields)
// and answers by unicast to LOCALIP:LOCALPORT when that address is in
// 127/8 (any other is only recorded). What it answers is scripted.
//
// It runs only inside a private network namespace where lo is the only
// interface up (see netns.h): start() throws anywhere else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devicesim {

struct SearchRequestRecord {
  std::chrono::steady_clock::time_point at;  // when the kernel received it
  std::string source;       // sender's address
  uint16_t sourcePort = 0;
  std::string destination;  // the address it was sent to (230.230.230.230, 255.255.255.255, ...)
  std::string bytes;        // exactly as received
  std::string key;          // "LOCALIP" or "nLOCALIP"; "" when the text is no search request
  std::string address;      // LOCALIP's value
  int port = -1;            // LOCALPORT's value
  bool answered = false;    // the script answered it
};

struct SentReplyRecord {
  std::chrono::steady_clock::time_point at;
  std::string to;      // destination address
  uint16_t port = 0;
  std::string from;    // bound source address ("" any)
  std::string bytes;
  bool ok = false;     // sendto took it
};

struct DiscoveryScript {
  enum class Answer {
    Every,              // each request
    FirstOfDuplicates,  // a request repeating the one just before from the same socket
                        // (within 1 s) is not answered
    None                // silence: requests are only recorded
  };
  Answer answer = Answer::Every;
  // The bytes of each reply of one answer, in order (any bytes: UTF-8,
  // another code page, invalid UTF-8, a zero byte inside, 5120 or 5121
  // bytes). Empty: one default text, lower-case, holding "search" and the
  // responder's sequence number: "search reply <name> seq=<n>".
  std::vector<std::string> texts;
  int count = 1;          // each text is sent this many times
  int spacingMs = 0;      // between two replies of one answer
  int delayMs = 0;        // before an answer's first reply
  std::string from;       // bind the sender here first (e.g. "127.0.0.2"); "" any
  bool byBroadcast = false;  // to 255.255.255.255:LOCALPORT instead of LOCALIP:LOCALPORT
};

struct DiscoveryConfig {
  uint16_t port = 8002;        // the device port requests are sent to
  std::string name = "nvs-sim";  // in the default reply text
  DiscoveryScript script;
};

class DiscoveryResponder {
 public:
  explicit DiscoveryResponder(DiscoveryConfig cfg = {});
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds INADDR_ANY:port (SO_REUSEADDR, so several responders hear the
  // same requests, as several devices do), joins the group on lo and
  // starts. Throws std::runtime_error outside a private loopback namespace
  // or when a step fails.
  void start();
  void stop();  // also done by the destructor; waits for replies under way

  void setScript(const DiscoveryScript& script);
  std::vector<SearchRequestRecord> requests() const;
  std::vector<SentReplyRecord> replies() const;
  // Waits until at least n requests (replies) were recorded or ms passed.
  bool waitRequests(size_t n, int ms) const;
  bool waitReplies(size_t n, int ms) const;
  void clear();

  // Sends bytes to address:port now, from `from` when given, as a device
  // would without being asked (a reply after a stop, a flood). The address
  // must be in 127/8 or, with broadcast, 255.255.255.255. Returns sendto's
  // success.
  static bool sendDatagram(const std::string& address, uint16_t port, const std::string& bytes,
                           const std::string& from = "", bool broadcast = false);
  // count datagrams of `bytes` (a "#<n>" suffix numbers them) to
  // 127.0.0.1:port, pausing pauseUs after each `burst` of them. Returns how
  // many sendto took.
  static int flood(uint16_t port, const std::string& bytes, int count, int burst = 50, int pauseUs = 1000);

  // Splits a request text into its fields; false when it is none.
  static bool parseRequest(const std::string& text, std::string& key, std::string& address, int& port);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string to;
    uint16_t port;
    std::string from;
    std::string bytes;
    bool broadcast;
  };
  void receiveLoop();
  void sendLoop();
  void answer(const SearchRequestRecord& req, const DiscoveryScript& script);

  DiscoveryConfig cfg_;
  int sock_ = -1;
  int wake_[2] = {-1, -1};
  bool running_ = false;
  bool stopping_ = false;
  std::thread receiver_;
  std::thread sender_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SearchRequestRecord> requests_;
  std::vector<SentReplyRecord> replies_;
  std::vector<Pending> pending_;
  int sequence_ = 0;
};

}  // namespace devicesim
