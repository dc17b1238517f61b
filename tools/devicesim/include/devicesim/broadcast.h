// The simulated device's voice-broadcast receiver: a TCP listener whose
// every accepted connection is one broadcast member. It reads the raw
// storage-format AMR stream a client writes (a table-of-contents byte, then
// the speech bytes of its frame type, frame after frame, nothing else),
// parses it frame by frame across reads and records the bytes with their
// arrival times, the frames, the client's EOF and any parse error. It never
// writes unless a fault asks for junk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devicesim {

// Speech bytes of AMR-NB frame types 0..7 plus the table-of-contents byte;
// 0 for any other frame type.
int amrStorageFrameBytes(int frameType);

// Incremental parser of a storage-format AMR stream. A frame needs P bits 0
// and Q = 1 in its table-of-contents byte and a frame type 0..7 (the
// expected one, when given). Anything else is an error with its stream
// offset, after which the parser takes nothing more: the stream has no
// markers to resynchronise on.
class AmrStreamParser {
 public:
  struct Frame {
    int mode = 0;
    size_t offset = 0;  // of its table-of-contents byte in the stream
    std::string bytes;  // the whole frame, table-of-contents byte first
  };
  explicit AmrStreamParser(int expectedMode = -1) : expected_(expectedMode) {}
  // Appends the frames completed by these bytes to out.
  void feed(const void* data, size_t n, std::vector<Frame>& out);
  bool failed() const { return failed_; }
  size_t errorOffset() const { return errorOffset_; }
  const std::string& error() const { return error_; }
  size_t pending() const { return buf_.size(); }  // bytes of a frame not yet whole

 private:
  int expected_;
  std::string buf_;
  size_t offset_ = 0;  // stream offset of buf_[0]
  bool failed_ = false;
  size_t errorOffset_ = 0;
  std::string error_;
};

// Reference encoding: a fresh opencore encoder (no DTX) over 16-bit mono
// PCM, 160 samples a frame; a trailing part frame is left out.
std::string amrReferenceEncode(int mode, const int16_t* pcm, size_t samples);
// Decodes a storage-format stream with a fresh opencore decoder, 160
// samples a frame; stops at the first frame it cannot take.
std::vector<int16_t> amrDecodeStream(const std::string& stream);

enum class BroadcastAccept {
  Normal,
  Never,       // backlog 0 and never accepted: later connects wait or fail
  CloseAtOnce  // accepted, then closed at once
};

struct BroadcastFaults {
  bool stopReading = false;   // the member's connection is not read
  int closeAfterFrames = -1;  // >= 0: close once that many frames arrived
  bool resetOnClose = false;  // ... by RST (SO_LINGER {1, 0}) instead of FIN
  std::string junk;           // written back once, right after accept
};

struct BroadcastConfig {
  std::string address = "127.0.0.1";  // 127.0.0.0/8 only
  uint16_t port = 0;                   // 0 = ephemeral
  int mode = -1;                       // frame type every frame must carry; -1 any 0..7
  int listenerRcvBuf = 0;              // > 0: SO_RCVBUF on the listener (inherited by members)
  BroadcastAccept accept = BroadcastAccept::Normal;
  BroadcastFaults faults;              // for every connection
};

struct BroadcastChunk {
  double time = 0;  // seconds since start()
  size_t size = 0;
};

struct BroadcastMember {
  int id = 0;  // 1, 2, ... in accept order
  bool open = true;
  bool eof = false;  // the client closed its side
  std::string bytes;
  std::vector<BroadcastChunk> chunks;
  std::vector<AmrStreamParser::Frame> frames;
  bool parseError = false;
  size_t errorOffset = 0;
  std::string error;
};

struct BroadcastRecord {
  std::vector<BroadcastMember> members;
  const BroadcastMember* member(int id) const;
};

class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(BroadcastConfig cfg = BroadcastConfig());
  ~BroadcastReceiver();
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // Throws std::runtime_error when the address cannot be bound.
  void start();
  void stop();
  uint16_t port() const;

  // Faults for one connection (now) or, with id 0, for every connection.
  void setFaults(int id, const BroadcastFaults& f);
  void setReading(int id, bool reading);
  // Closes a member's connection by FIN, or RST.
  void closeMember(int id, bool reset);

  BroadcastRecord record() const;
  bool waitFor(const std::function<bool(const BroadcastRecord&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitConnections(size_t k, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitFrames(int id, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitEof(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devicesim
