// Helpers of the AVI container tests: a temporary folder, file bytes, a
// little-endian byte builder, a builder of small hand-made AVI files and a
// shell runner for the ffmpeg tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace avitest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Runs a shell command; gives its standard output (standard error too when
// mergeStderr), *rc the exit status.
std::string RunCommand(const std::string& cmd, int* rc, bool mergeStderr = false);

struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u32(uint32_t v);
  Bytes& u16(uint16_t v);
  Bytes& fcc(const char* s);  // exactly 4 characters
  Bytes& raw(const void* p, size_t n);
  Bytes& zeros(size_t n);
  Bytes& bytes(const Bytes& o) { return raw(o.b.data(), o.b.size()); }
  size_t size() const { return b.size(); }
  void patch32(size_t at, uint32_t v);
};

uint32_t Le32(const std::vector<uint8_t>& b, size_t at);
uint16_t Le16(const std::vector<uint8_t>& b, size_t at);
std::string Fcc(const std::vector<uint8_t>& b, size_t at);

// A chunk of the movi list. id "LIST" makes a list of the following
// `listItems` chunks with type `data` (4 characters).
struct FixtureChunk {
  std::string id;
  std::vector<uint8_t> data;
  int listItems = 0;
};

// Payload of n bytes that tells its chunk apart: byte i = seed + i.
std::vector<uint8_t> Payload(size_t n, uint8_t seed);

// A small AVI file as other writers make them: hdrl (avih, a vids strl,
// optionally an auds strl), movi with the given chunks, optionally idx1
// (with offsets from the file start or from the movi list) covering every
// chunk whose id ends in db, dc or wb.
struct AviFixture {
  enum Index { kNoIndex, kAbsolute, kMoviRelative };
  std::string compressor = "MJPG";
  uint32_t scale = 1, rate = 25;
  uint32_t frames = 0;  // 0: counted from the chunks
  uint32_t width = 64, height = 48;
  bool audio = false;
  uint16_t audioFormat = 7, audioChannels = 1, audioBits = 8;
  uint32_t audioRate = 8000;
  std::vector<FixtureChunk> movi;
  Index index = kAbsolute;

  std::vector<uint8_t> Build() const;
  // Offsets of interest in the last Build().
  mutable size_t moviStart = 0;  // just behind "movi"
  mutable size_t idx1At = 0;     // "idx1" chunk header
  mutable std::vector<size_t> chunkAt;  // header offset of each movi chunk
};

}  // namespace avitest
