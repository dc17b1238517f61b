// Incremental parser for what a client writes to the device: RTSP-style
// requests (headers up to CRLF CRLF, then a Content-Length body) and
// interleaved '$' frames, in any order and in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devicesim {

struct Header {
  std::string name;   // as written
  std::string value;  // blanks around it removed
};

struct Request {
  std::string method;
  std::string url;
  std::string version;
  std::vector<Header> headers;
  std::string body;  // binary-safe
  std::string raw;   // the exact bytes of header and body

  // First header with this name (case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
  // The CSeq value as written (trimmed), or "" when there is none.
  std::string cseq() const;
};

struct ClientFrame {
  uint8_t channel = 0;
  std::string payload;
};

class RequestParser {
 public:
  struct Limits {
    size_t maxHeader = 8192;   // bytes up to and including CRLF CRLF
    size_t maxBody = 1 << 20;  // Content-Length ceiling (command bodies can be ~100 KB)
  };
  enum class Kind { Request, Frame, Error };
  struct Unit {
    Kind kind = Kind::Error;
    Request request;    // Kind::Request; for Kind::Error whatever could be read
    ClientFrame frame;  // Kind::Frame
    std::string error;  // Kind::Error: what was wrong
    bool fatal = false; // Kind::Error: the byte stream cannot be followed further
  };

  RequestParser() = default;
  explicit RequestParser(Limits l) : limits_(l) {}

  void feed(const void* data, size_t n);
  // Takes the next complete unit; false when more bytes are needed.
  // After a fatal error the parser drops everything it is fed.
  bool next(Unit& out);
  size_t buffered() const { return buf_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  Limits limits_;
  std::string buf_;
  size_t pos_ = 0;
  bool failed_ = false;
  void compact();
};

// Session identifiers are compared trimmed, cut at ';', ignoring case.
std::string sessionKey(std::string_view value);
bool equalsNoCase(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);
std::string trim(std::string_view s);

// Pieces of an rtsp:// URL.  path is everything after the first '/' behind
// the host part; user/password are set only when the URL carries "@".
struct UrlParts {
  bool ok = false;
  bool hasCredentials = false;
  std::string user, password, host, path;
  int port = -1;
};
UrlParts parseUrl(std::string_view url);

}  // namespace devicesim
