// The device's alarm sender: connects to a host's alarm listener on
// 127.x:port (optionally from another 127/8 address) and sends one scripted
// text per connection, the way a device reports an event. It records what
// it sent and when the listener closed the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace devicesim {

struct AlarmScript {
  enum class Mode {
    Send,          // write the pieces in order (TCP_NODELAY), gapMs apart
    ConnectClose,  // connect and close at once
    Reset,         // connect and close with a reset (SO_LINGER {1, 0})
    Silent         // connect and send nothing
  };
  Mode mode = Mode::Send;
  std::vector<std::string> pieces;  // any bytes: a zero byte inside, 260 or 261 bytes
  int gapMs = 0;
  std::string from;        // bind here first (e.g. "127.0.0.2"); "" any
  int waitCloseMs = 5000;  // how long to wait for the listener to close
};

struct AlarmResult {
  bool connected = false;
  int error = 0;                   // errno of a failed connect
  size_t bytesSent = 0;
  bool closedByListener = false;   // end of stream (or a reset) seen within waitCloseMs
  bool resetByListener = false;
  std::chrono::milliseconds closedAfter{-1};  // from the connect to the close
};

class AlarmSender {
 public:
  // address must be in 127/8 (std::invalid_argument otherwise).
  explicit AlarmSender(uint16_t port, std::string address = "127.0.0.1");

  AlarmResult send(const AlarmScript& script) const;
  // One whole text.
  AlarmResult send(const std::string& text) const;
  // `connections` connections at once: all connect, then each sends the
  // script's pieces, then the closes are waited for together.
  std::vector<AlarmResult> sendMany(const AlarmScript& script, int connections) const;

  static AlarmScript text(const std::string& text);
  static AlarmScript pieces(std::vector<std::string> pieces, int gapMs);
  static AlarmScript mode(AlarmScript::Mode mode, int waitCloseMs = 5000);
  // head, then fill bytes up to `total` bytes.
  static std::string sized(const std::string& head, size_t total, char fill = 'a');

 private:
  int open(const AlarmScript& script, AlarmResult& result) const;
  void write(int fd, const AlarmScript& script, AlarmResult& result) const;
  static void awaitClose(const std::vector<int>& fds, std::vector<AlarmResult*>& results, int waitCloseMs,
                         std::chrono::steady_clock::time_point since);

  uint16_t port_;
  std::string address_;
};

}  // namespace devicesim
