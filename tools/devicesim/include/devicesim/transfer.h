// The simulated device's file-transfer service: serves the files of a
// recording store over the text transfer protocol ("CMD * TRANSFERS/1.0",
// "Accept:text", "TCMD=START|SEEK|READ|LENGTH|POS|STOP", "TPARAM0=",
// "TPARAM1="), one open file per connection. A script may replace any
// answer (refuse, delay, split, truncate, lie, close or reset), and the
// record keeps the bytes received, the parsed blocks and the connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devicesim {

struct TransferBlock {
  int connection = 0;
  int index = 0;        // 0 for the first block of its connection
  double time = 0;      // seconds since the service started
  std::string command;  // TCMD value
  std::string param0, param1;
  bool hasParam0 = false, hasParam1 = false;
};

struct TransferChunk {  // bytes as they arrived
  int connection = 0;
  double time = 0;
  std::string bytes;
};

struct TransferConnection {
  int id = 0;
  bool open = true;
  int stops = 0;
};

struct TransferRecord {
  std::vector<TransferChunk> inbound;
  std::vector<TransferBlock> blocks;
  std::vector<TransferConnection> connections;
  std::vector<std::string> errors;  // garbage skipped by the parser
  int openConnections() const;
  size_t count(const std::string& command) const;
  // The bytes received on a connection, concatenated.
  std::string received(int connection) const;
};

// What the service does with one block.
struct TransferAction {
  enum class Kind { Default, Reply, Silent, Close, Reset };
  Kind kind = Kind::Default;
  std::string text;       // Reply: sent instead of the default answer
  int delayMs = 0;        // before the answer
  std::vector<size_t> pieces;  // split the answer into pieces of these sizes ...
  int pieceGapMs = 0;          // ... with gaps between them
  int64_t readLimit = -1;      // READ: send at most this many bytes
  std::string lateBytes;       // sent after lateMs (after the answer)
  int lateMs = 0;
};

using TransferScript = std::function<TransferAction(const TransferBlock&)>;

struct TransferConfig {
  std::string address = "127.0.0.1";  // 127.0.0.0/8 only
  uint16_t port = 0;                   // 0 = ephemeral
  std::string store;                   // folder whose files are served
  int idleGapMs = 200;                 // ends a block still waiting for parameters
};

class TransferService {
 public:
  explicit TransferService(TransferConfig cfg);
  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // Throws std::runtime_error when the address cannot be bound.
  void start();
  void stop();
  uint16_t port() const;
  void setScript(TransferScript script);
  TransferRecord record() const;
  void clearRecord();
  // Waits until no connection is open (or ms passed); true when none is.
  bool waitAllClosed(int ms) const;

  // The parser on its own (for tests and fuzzing): feeds bytes, returns the
  // blocks completed; flush() ends a block waiting for parameters.
  class Parser {
   public:
    std::vector<TransferBlock> feed(const std::string& bytes);
    std::vector<TransferBlock> flush();
    std::vector<std::string> takeErrors();
    bool pending() const { return inBlock_; }

   private:
    void line(const std::string& l, std::vector<TransferBlock>& out);
    void finish(std::vector<TransferBlock>& out);
    std::string buf_;
    bool inBlock_ = false;
    bool haveCommand_ = false;
    TransferBlock cur_;
    std::vector<std::string> errors_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devicesim
