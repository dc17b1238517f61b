/*
 * Builds small AVI files in memory, reads little-endian fields back from byte vectors, and moves
 * bytes between tests, disk and shell commands. Build() puts each header list together in its own
 * Bytes and copies it outward once its size is known, while the RIFF and movi sizes start as
 * placeholders and are patched when their content is complete. Build() is const yet rewrites
 * moviStart, idx1At and chunkAt, so these describe the latest call only.
 */
#include "support/avi_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace avitest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/avitest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + m_path + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_path.c_str());
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives an empty vector, just like an empty file.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string RunCommand(const std::string& cmd, int* rc, bool mergeStderr) {
  std::string full = cmd + (mergeStderr ? " 2>&1" : "");
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    if (rc != nullptr) *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // -1 stands for a failed popen as well as a command that did not exit normally.
  if (rc != nullptr) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

Bytes& Bytes::u32(uint32_t v) {
  // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
Bytes& Bytes::u16(uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}
// Takes 4 bytes without looking for a terminator, so a longer string is cut.
Bytes& Bytes::fcc(const char* s) { return raw(s, 4); }
Bytes& Bytes::raw(const void* p, size_t n) {
  const uint8_t* c = static_cast<const uint8_t*>(p);
  // The source must not lie inside b, because insert may move the storage.
  b.insert(b.end(), c, c + n);
  return *this;
}
Bytes& Bytes::zeros(size_t n) {
  b.insert(b.end(), n, 0);
  return *this;
}
// Overwrites 4 bytes that must already exist; there is no bounds check and no growth.
void Bytes::patch32(size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // at() throws on a truncated buffer, whereas Fcc() returns an empty string there.
  return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
std::string Fcc(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return "";
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Wraps after 255: with seed 250, byte 6 is 0.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return v;
}

static bool EndsStream(const std::string& id) {
  if (id.size() != 4) return false;
  std::string t = id.substr(2);
  for (char& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return t == "db" || t == "dc" || t == "wb";
}

std::vector<uint8_t> AviFixture::Build() const {
  uint32_t nframes = frames;
  if (nframes == 0) {
    for (const FixtureChunk& c : movi)
      if (c.id.size() == 4 && (c.id.substr(2) == "db" || c.id.substr(2) == "dc" ||
                               c.id.substr(2) == "DB" || c.id.substr(2) == "DC"))
        ++nframes;
  }
  Bytes hdrl;
  // Microseconds per frame: scale 1 and rate 25 give 40000. The product fits 32 bits up to scale
  // 4294, and rate 0 divides by 1.
  hdrl.fcc("hdrl").fcc("avih").u32(56).u32(1000000 * scale / (rate ? rate : 1)).zeros(12);
  hdrl.u32(nframes).u32(0).u32(audio ? 2 : 1).u32(0).u32(width).u32(height).zeros(16);
  Bytes vstrl;
  vstrl.fcc("strl").fcc("strh").u32(56).fcc("vids").fcc(compressor.c_str()).zeros(12);
  vstrl.u32(scale).u32(rate).u32(0).u32(nframes).u32(0).u32(0xFFFFFFFF).u32(0).zeros(8);
  vstrl.fcc("strf").u32(40).u32(40).u32(width).u32(height).u16(1).u16(24).fcc(compressor.c_str());
  vstrl.u32(width * height).zeros(16);
  hdrl.fcc("LIST").u32(static_cast<uint32_t>(vstrl.size())).bytes(vstrl);
  if (audio) {
    // Bytes per sample frame, bits rounded up: 12 bits and 2 channels give 2 * 2 = 4.
    uint32_t ss = ((audioBits + 7) / 8) * audioChannels;
    Bytes astrl;
    astrl.fcc("strl").fcc("strh").u32(56).fcc("auds").zeros(16);
    astrl.u32(ss).u32(ss * audioRate).u32(0).u32(0).u32(0).u32(0xFFFFFFFF).u32(ss).zeros(8);
    astrl.fcc("strf").u32(16).u16(audioFormat).u16(audioChannels).u32(audioRate);
    astrl.u32(ss * audioRate).u16(static_cast<uint16_t>(ss)).u16(audioBits);
    hdrl.fcc("LIST").u32(static_cast<uint32_t>(astrl.size())).bytes(astrl);
  }

  Bytes f;
  f.fcc("RIFF").u32(0).fcc("AVI ");
  f.fcc("LIST").u32(static_cast<uint32_t>(hdrl.size())).bytes(hdrl);
  f.fcc("JUNK").u32(6).zeros(6);
  // Offset of the movi size field: the current end plus the 4 bytes of "LIST".
  size_t moviSize = f.size() + 4;
  f.fcc("LIST").u32(0).fcc("movi");
  moviStart = f.size();
  chunkAt.clear();
  std::vector<std::pair<size_t, const FixtureChunk*>> idx;
  std::vector<std::pair<size_t, size_t>> openLists;  // size field, items left
  for (const FixtureChunk& c : movi) {
    chunkAt.push_back(f.size());
    if (c.id == "LIST") {
      f.fcc("LIST");
      size_t at = f.size();
      // The size starts at 4 for the type alone, and is patched when the last item is written.
      // data needs at least 4 bytes and listItems at least 1.
      f.u32(4).raw(c.data.data(), 4);
      openLists.push_back({at, static_cast<size_t>(c.listItems)});
      continue;
    }
    size_t at = f.size();
    f.fcc(c.id.c_str()).u32(static_cast<uint32_t>(c.data.size())).raw(c.data.data(), c.data.size());
    // The pad byte keeps chunks on even offsets; it counts in the enclosing list's size but not in
    // the chunk's own.
    if (c.data.size() & 1) f.zeros(1);
    if (EndsStream(c.id)) idx.push_back({at, &c});
    // A finished list is itself one item of its parent, so closing one goes on to count down the
    // next. With LIST(2), A, LIST(1), B: A leaves the outer at 1, then B closes the inner and the
    // outer together.
    while (!openLists.empty()) {
      if (--openLists.back().second > 0) break;
      f.patch32(openLists.back().first, static_cast<uint32_t>(f.size() - openLists.back().first - 4));
      openLists.pop_back();
    }
  }
  f.patch32(moviSize, static_cast<uint32_t>(f.size() - moviSize - 4));
  idx1At = 0;
  if (index != kNoIndex) {
    idx1At = f.size();
    f.fcc("idx1").u32(static_cast<uint32_t>(16 * idx.size()));
    for (auto& e : idx) {
      // Relative offsets count from the "movi" type, 4 bytes before moviStart, so a chunk placed
      // first gets 4.
      uint32_t off = static_cast<uint32_t>(index == kAbsolute ? e.first : e.first - (moviStart - 4));
      bool video = e.second->id.substr(2) != "wb" && e.second->id.substr(2) != "WB";
      f.fcc(e.second->id.c_str()).u32(video ? 0x10 : 0).u32(off).u32(static_cast<uint32_t>(e.second->data.size()));
    }
  }
  // Must come last, as the RIFF size covers everything behind its first 8 bytes, idx1 included.
  f.patch32(4, static_cast<uint32_t>(f.size() - 8));
  return f.b;
}

}  // namespace avitest
