#include "companion/SdpCore.h"

#include <cstring>

namespace sdpcore {
namespace {

// A view of the description: every search stays inside [0, len).
struct Text {
  const char* p;
  size_t len;

  // First occurrence of key at or after from; len when absent.
  size_t Find(const char* key, size_t from) const {
    size_t k = std::strlen(key);
    if (k == 0 || from > len || len - from < k) return len;
    for (size_t i = from; i + k <= len; ++i) {
      if (p[i] == key[0] && std::memcmp(p + i, key, k) == 0) return i;
    }
    return len;
  }
  bool Has(size_t pos) const { return pos < len; }
  char At(size_t i) const { return i < len ? p[i] : '\0'; }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number the way "%d" does (leading white space, an
// optional sign) with at most maxDigits digits. Returns false when no digit.
bool ReadInt(const Text& t, size_t* pos, int maxDigits, long* value) {
  size_t i = *pos;
  while (i < t.len && IsSpace(t.p[i])) ++i;
  bool neg = false;
  if (i < t.len && (t.p[i] == '-' || t.p[i] == '+')) {
    neg = t.p[i] == '-';
    ++i;
  }
  long v = 0;
  int n = 0;
  while (i < t.len && IsDigit(t.p[i]) && n < maxDigits) {
    v = v * 10 + (t.p[i] - '0');
    ++i;
    ++n;
  }
  if (n == 0) return false;
  *value = neg ? -v : v;
  *pos = i;
  return true;
}

// Skips white space, then a run of non-white characters ("%*s").
bool SkipToken(const Text& t, size_t* pos) {
  size_t i = *pos;
  while (i < t.len && IsSpace(t.p[i])) ++i;
  size_t start = i;
  while (i < t.len && !IsSpace(t.p[i])) ++i;
  if (i == start) return false;
  *pos = i;
  return true;
}

// Copies t[from..to) into out[cap], cut at cap - 1 characters.
void CopyCut(const Text& t, size_t from, size_t to, char* out, size_t cap) {
  size_t n = to > from ? to - from : 0;
  if (n > cap - 1) n = cap - 1;
  if (n) std::memcpy(out, t.p + from, n);
  out[n] = '\0';
}

// "m=<kind> %*d %*s %d": the payload type, 0..127.
bool ReadMediaPayloadType(const Text& t, size_t section, size_t keyLen, int* pt) {
  size_t i = section + keyLen;
  long port = 0, v = 0;
  if (!ReadInt(t, &i, 9, &port)) return false;
  if (!SkipToken(t, &i)) return false;
  if (!ReadInt(t, &i, 3, &v)) return false;
  if (v < 0 || v > 127) return false;
  *pt = static_cast<int>(v);
  return true;
}

// "a=control:" from the section: the characters up to the first white space.
void ReadControl(const Text& t, size_t section, char* out, size_t cap) {
  size_t k = t.Find("a=control:", section);
  if (!t.Has(k)) return;
  size_t from = k + std::strlen("a=control:");
  size_t to = from;
  while (to < t.len && !IsSpace(t.p[to]) && t.p[to] != '\0') ++to;
  CopyCut(t, from, to, out, cap);
}

// The number right after key, searched from the start of the text.
bool NumberAfter(const Text& t, const char* key, size_t from, long* value) {
  size_t k = t.Find(key, from);
  if (!t.Has(k)) return false;
  size_t i = k + std::strlen(key);
  return ReadInt(t, &i, 9, value);
}

}  // namespace

int ParseVideo(const char* text, size_t len, VideoFields* out) {
  *out = VideoFields();
  if (!text) return kNoSection;
  Text t{text, len};
  size_t section = t.Find("m=video", 0);
  if (!t.Has(section)) return kNoSection;

  long v = 0;
  if (NumberAfter(t, "\r\na=videoframes:", 0, &v)) out->videoFrames = v < 0 ? 0 : static_cast<unsigned long>(v);
  if (NumberAfter(t, "\r\na=videoframerate:", 0, &v)) out->frameRate = static_cast<int>(v);

  if (!ReadMediaPayloadType(t, section, std::strlen("m=video"), &out->payloadType)) return kNoPayloadType;
  if (out->payloadType == 26) std::strcpy(out->codecName, "JPEG");

  size_t sp = t.Find("sprop-parameter-sets=", section);
  if (t.Has(sp)) {
    size_t from = sp + std::strlen("sprop-parameter-sets=");
    size_t end = t.Find("\r\n", from);
    if (t.Has(end)) CopyCut(t, from, end, out->parameterSets, sizeof(out->parameterSets));
  }

  size_t fr = t.Find("a=framerate:", section);
  if (t.Has(fr)) {
    size_t i = fr + std::strlen("a=framerate:");
    out->frameRate = ReadInt(t, &i, 9, &v) ? static_cast<int>(v) : 25;
  }

  size_t fs = t.Find("a=framesize:", section);
  if (t.Has(fs)) {
    // "a=framesize:%d %d-%d": payload type, width, height, as far as they read.
    size_t i = fs + std::strlen("a=framesize:");
    long a = 0, w = 0, h = 0;
    if (ReadInt(t, &i, 9, &a)) {
      out->payloadType = static_cast<int>(a);
      if (ReadInt(t, &i, 9, &w)) {
        out->width = static_cast<int>(w);
        if (t.At(i) == '-') {
          ++i;
          if (ReadInt(t, &i, 9, &h)) out->height = static_cast<int>(h);
        }
      }
    }
  } else {
    if (NumberAfter(t, "a=videowidth:", 0, &v)) out->width = static_cast<int>(v);
    if (NumberAfter(t, "a=videoheight:", 0, &v)) out->height = static_cast<int>(v);
  }

  size_t rm = t.Find("a=rtpmap:", section);
  if (t.Has(rm)) {
    // "a=rtpmap:%d %31[^/]": payload type and encoding name.
    size_t i = rm + std::strlen("a=rtpmap:");
    long pt = 0;
    if (ReadInt(t, &i, 9, &pt)) {
      while (i < t.len && IsSpace(t.p[i])) ++i;
      size_t from = i;
      while (i < t.len && t.p[i] != '/' && t.p[i] != '\0' && i - from < 31) ++i;
      if (i > from) {
        out->payloadType = static_cast<int>(pt);
        CopyCut(t, from, i, out->codecName, sizeof(out->codecName));
        char key[40];
        std::strcpy(key, out->codecName);
        std::strcat(key, "/");
        if (NumberAfter(t, key, section, &v)) out->clockRate = static_cast<int>(v);
      }
    }
  }

  ReadControl(t, section, out->control, sizeof(out->control));
  return kOk;
}

int ParseAudio(const char* text, size_t len, AudioFields* out) {
  *out = AudioFields();
  if (!text) return kNoSection;
  Text t{text, len};
  size_t section = t.Find("m=audio", 0);
  if (!t.Has(section)) return kNoSection;
  if (!ReadMediaPayloadType(t, section, std::strlen("m=audio"), &out->payloadType)) return kNoPayloadType;

  std::strcpy(out->codecName, "PCMU");
  size_t rm = t.Find("a=rtpmap:", section);
  if (t.Has(rm) && t.Has(t.Find("AMR/", rm))) std::strcpy(out->codecName, "AMR");

  if (out->payloadType == 97 && t.Has(t.Find("octet-align=0", section))) out->amrOctetAlignZero = true;

  ReadControl(t, section, out->control, sizeof(out->control));
  return kOk;
}

}  // namespace sdpcore
