// Big-endian box builder for the MP4 writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mp4box {

// Appends big-endian fields to one byte string. m_open is a stack of start offsets, so boxes nest,
// and Close ends the innermost one; every Open or OpenFull needs its own Close.
class Builder {
 public:
  void U8(uint32_t v) { m_b.push_back(static_cast<char>(v & 0xFF)); }
  void U16(uint32_t v) { U8(v >> 8); U8(v); }
  void U24(uint32_t v) { U8(v >> 16); U8(v >> 8); U8(v); }
  void U32(uint32_t v) { U16(v >> 16); U16(v); }
  void U64(uint64_t v) { U32(static_cast<uint32_t>(v >> 32)); U32(static_cast<uint32_t>(v)); }
  void FourCC(const char* t) { m_b.append(t, 4); }
  void Bytes(const void* p, size_t n) { m_b.append(static_cast<const char*>(p), n); }
  void Zeros(size_t n) { m_b.append(n, '\0'); }
  // Opens a box; Close patches its 32-bit size.
  void Open(const char* type) {
    m_open.push_back(m_b.size());
    U32(0);
    FourCC(type);
  }
  void OpenFull(const char* type, uint32_t version, uint32_t flags) {
    Open(type);
    U8(version);
    U24(flags);
  }
  void Close() {
    // Needs an open box, as back() on an empty vector is undefined. The size includes the 8 header
    // bytes: a box opened at offset 20 and closed at 36 gets 16, stored as 00 00 00 10.
    size_t start = m_open.back();
    m_open.pop_back();
    uint32_t size = static_cast<uint32_t>(m_b.size() - start);
    for (int i = 0; i < 4; ++i) m_b[start + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  }
  const std::string& Data() const { return m_b; }
  size_t Size() const { return m_b.size(); }

 private:
  std::string m_b;
  std::vector<size_t> m_open;
};

}  // namespace mp4box
