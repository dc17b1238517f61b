#include "../include/devicesim/wire.h"  // relative: the fuzz target compiles this file alone

#include <algorithm>
#include <cctype>
#include <cstring>

namespace devicesim {

std::string toLower(std::string_view s) {
  std::string r(s);
  // The cast matters because std::tolower is undefined for negative char values other than EOF.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Reduces a session header value to a comparable key by dropping parameters and case: " AB12
// ;timeout=60" gives "ab12".
std::string sessionKey(std::string_view value) {
  std::string t = trim(value);
  size_t semi = t.find(';');
  if (semi != std::string::npos) t = trim(std::string_view(t).substr(0, semi));
  return toLower(t);
}

// The first match wins when a header repeats. The pointer refers into headers, so it goes stale if
// that container is changed or moved.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.name, name)) return &h.value;
  return nullptr;
}

std::string Request::cseq() const {
  const std::string* v = header("CSeq");
  return v ? *v : std::string();
}

void RequestParser::feed(const void* data, size_t n) {
  if (failed_ || n == 0) return;
  buf_.append(static_cast<const char*>(data), n);
}

// Erases consumed bytes only once they pass 64 KiB or half the buffer, so small messages do not
// each shift the remainder. With 100 bytes buffered, pos_ 40 keeps them and pos_ 60 erases them.
// Views into buf_ are invalid afterwards, so callers copy their data out first.
void RequestParser::compact() {
  if (pos_ > 0 && (pos_ > 65536 || pos_ * 2 > buf_.size())) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

namespace {

// Parses "name: value" lines; false on a line without a colon.
bool parseHeaderLines(std::string_view block, Request& r, std::string& err) {
  size_t p = 0;
  while (p < block.size()) {
    size_t e = block.find("\r\n", p);
    if (e == std::string_view::npos) e = block.size();
    std::string_view line = block.substr(p, e - p);
    // On the last line this steps past the end of block, which ends the loop.
    p = e + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      err = "header line without a name and colon";
      return false;
    }
    r.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return true;
}

bool parseRequestLine(std::string_view line, Request& r) {
  size_t a = line.find(' ');
  if (a == std::string_view::npos || a == 0) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || b == a + 1) return false;
  // The fields are filled before the checks below, so a rejected line can still be reported with
  // its method and URL.
  r.method = std::string(line.substr(0, a));
  r.url = std::string(line.substr(a + 1, b - a - 1));
  r.version = trim(line.substr(b + 1));
  for (char c : r.method)
    if (!(std::isupper(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return r.version.rfind("RTSP/", 0) == 0;
}

// Decimal Content-Length with optional trailing blanks; false when not a number.
bool parseLength(const std::string& v, size_t& out) {
  // Nine digits at most keep n within 999999999, which cannot overflow even a 32-bit size_t.
  if (v.empty() || v.size() > 9) return false;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  out = n;
  return true;
}

}  // namespace

// Returns true when out holds a request, frame or error. On false nothing but leading blank lines
// is consumed, yet out may already have been reset.
bool RequestParser::next(Unit& out) {
  if (failed_) return false;
  // Blank lines between requests are allowed.
  while (pos_ + 1 < buf_.size() && buf_[pos_] == '\r' && buf_[pos_ + 1] == '\n') pos_ += 2;
  size_t avail = buf_.size() - pos_;
  if (avail == 0) return false;
  out = Unit{};

  if (buf_[pos_] == '$') {
    if (avail < 4) return false;
    // Big-endian payload length: bytes 0x01 0x02 give 258, so the whole frame takes 262 bytes.
    size_t len = (static_cast<uint8_t>(buf_[pos_ + 2]) << 8) | static_cast<uint8_t>(buf_[pos_ + 3]);
    if (avail < 4 + len) return false;
    out.kind = Kind::Frame;
    out.frame.channel = static_cast<uint8_t>(buf_[pos_ + 1]);
    out.frame.payload.assign(buf_, pos_ + 4, len);
    pos_ += 4 + len;
    compact();
    return true;
  }

  std::string_view view(buf_.data() + pos_, avail);
  size_t end = view.find("\r\n\r\n");
  // Too long: a complete header past the limit, or that many bytes without its end.
  const bool tooLong = end == std::string_view::npos ? avail > limits_.maxHeader : end + 4 > limits_.maxHeader;
  if (tooLong) {
    out.kind = Kind::Error;
    out.error = "request header longer than " + std::to_string(limits_.maxHeader) + " bytes";
    out.fatal = true;
    // Without a header end there is no place to resume, so the buffer is dropped and later calls
    // do nothing.
    failed_ = true;
    buf_.clear();
    pos_ = 0;
    return true;
  }
  if (end == std::string_view::npos) return false;
  size_t headLen = end + 4;
  std::string_view head = view.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd == std::string_view::npos ? head.size() : lineEnd);
  Request req;
  std::string err;
  bool lineOk = parseRequestLine(first, req);
  // Headers are read even after a bad request line, since Content-Length is needed to skip the
  // body.
  bool headersOk = parseHeaderLines(lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2), req, err);

  size_t bodyLen = 0;
  if (const std::string* cl = req.header("Content-Length")) {
    if (!parseLength(*cl, bodyLen) || bodyLen > limits_.maxBody) {
      out.kind = Kind::Error;
      // The message is built before req is moved, because cl points into its headers.
      out.error = "bad Content-Length \"" + cl->substr(0, 32) + "\"";
      out.fatal = true;
      out.request = std::move(req);
      failed_ = true;
      buf_.clear();
      pos_ = 0;
      return true;
    }
  }
  // pos_ has not moved, so the header is parsed again on the next call until the full body has
  // arrived.
  if (avail < headLen + bodyLen) return false;
  req.body.assign(buf_, pos_ + headLen, bodyLen);
  req.raw.assign(buf_, pos_, headLen + bodyLen);
  pos_ += headLen + bodyLen;
  compact();
  // The malformed message is already consumed and failed_ stays unset, so parsing continues with
  // the bytes after it.
  if (!lineOk || !headersOk) {
    out.kind = Kind::Error;
    out.error = !lineOk ? "malformed request line" : err;
    out.request = std::move(req);
    return true;
  }
  out.kind = Kind::Request;
  out.request = std::move(req);
  return true;
}

UrlParts parseUrl(std::string_view url) {
  UrlParts u;
  const std::string_view scheme = "rtsp://";
  if (url.size() < scheme.size() || !equalsNoCase(url.substr(0, scheme.size()), scheme)) return u;
  std::string_view rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  // The last '@' separates the credentials, so a password may contain one itself.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.hasCredentials = true;
    std::string_view cred = authority.substr(0, at);
    size_t colon = cred.find(':');
    u.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(cred.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view p = authority.substr(colon + 1);
    int port = 0;
    if (p.empty() || p.size() > 5) return u;
    for (char c : p) {
      if (c < '0' || c > '9') return u;
      port = port * 10 + (c - '0');
    }
    u.port = port;
    authority = authority.substr(0, colon);
  }
  u.host = std::string(authority);
  u.ok = !u.host.empty();
  return u;
}

}  // namespace devicesim
