// Base64 codec (see include/Base64.h).
#include "Base64.h"

#include <algorithm>
#include <vector>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum : signed char { kEnd = -1, kSkip = -2, kInvalid = -3 };

// Every byte starts as invalid and the later assignments override that, so their order matters. A
// zero byte ends decoding just as '=' does, and white space is skipped.
struct DecodeTable {
  signed char v[256];
  DecodeTable() {
    for (int i = 0; i < 256; ++i) v[i] = kInvalid;
    for (int i = 0; i < 64; ++i) v[(unsigned char)kAlphabet[i]] = (signed char)i;
    v[(unsigned char)'='] = kEnd;
    v[0] = kEnd;
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) v[c] = kSkip;
  }
};

// Built on first use; the language makes the initialisation of a local static thread-safe.
const DecodeTable& Table() {
  static const DecodeTable table;
  return table;
}

}  // namespace

// Four characters give three bytes: "TWFu" has the values 19, 22, 5, 46 and yields "Man". The loop
// asks for room for three bytes before each character, so a short buffer ends the output at a
// whole group without an error, and a capacity below 3 yields 0.
int Base64Decode(const char* text, int length, unsigned char* out, int capacity, int lenient) {
  if (!text || !out) return -1;
  const DecodeTable& t = Table();
  int written = 0;
  uint32_t group = 0;
  int pending = 0;
  for (int i = 0; i < length && written + 3 <= capacity; ++i) {
    signed char v = t.v[(unsigned char)text[i]];
    if (v == kEnd) break;
    if (v == kSkip) continue;
    if (v == kInvalid) {
      if (!lenient) return -1;
      continue;
    }
    group = (group << 6) | (uint32_t)v;
    if (++pending == 4) {
      out[written++] = (unsigned char)(group >> 16);
      out[written++] = (unsigned char)(group >> 8);
      out[written++] = (unsigned char)group;
      group = 0;
      pending = 0;
    }
  }
  // "TWE=" leaves three values, 79236 as one number; shifted by 10 and by 2 it gives 77 and 97,
  // "Ma". A single left-over character holds just 6 bits and is dropped.
  if (pending == 3) {
    // 18 bits: two whole bytes.
    if (written < capacity) out[written++] = (unsigned char)(group >> 10);
    if (written < capacity) out[written++] = (unsigned char)(group >> 2);
  } else if (pending == 2) {
    // 12 bits: one whole byte.
    if (written < capacity) out[written++] = (unsigned char)(group >> 4);
  }
  if (written < capacity) out[written] = 0;
  return written;
}

// Returns the number of characters written, without the terminator. When the buffer is too small
// the output stops after a whole group of four, with no error.
int Base64Encode(const unsigned char* data, int length, char* out, int capacity, int lineLength) {
  if (!data || !out) return -1;
  int written = 0;
  int column = 0;
  uint32_t group = 0;
  int pending = 0;
  for (int i = 0; i < length && written + 4 <= capacity; ++i) {
    group = (group << 8) | data[i];
    if (++pending == 3) {
      out[written++] = kAlphabet[(group >> 18) & 0x3F];
      out[written++] = kAlphabet[(group >> 12) & 0x3F];
      out[written++] = kAlphabet[(group >> 6) & 0x3F];
      out[written++] = kAlphabet[group & 0x3F];
      group = 0;
      pending = 0;
      // Breaks fall between groups, so the line length is in effect rounded up to a multiple of 4:
      // 10 gives lines of 12.
      if (lineLength > 0) {
        column += 4;
        if (column >= lineLength && written < capacity) {
          out[written++] = '\n';
          column = 0;
        }
      }
    }
  }
  const bool hadPending = pending != 0;
  if (pending && written + 4 <= capacity) {
    if (pending == 2) {
      // The missing byte is filled with zero bits: "Ma" becomes 0x4D6100 and gives "TWE=".
      group <<= 8;
      out[written++] = kAlphabet[(group >> 18) & 0x3F];
      out[written++] = kAlphabet[(group >> 12) & 0x3F];
      out[written++] = kAlphabet[(group >> 6) & 0x3F];
      out[written++] = '=';
    } else {
      group <<= 16;
      out[written++] = kAlphabet[(group >> 18) & 0x3F];
      out[written++] = kAlphabet[(group >> 12) & 0x3F];
      out[written++] = '=';
      out[written++] = '=';
    }
  }
  // Ends the last line unless the loop has just done so or there was no input. Two free bytes are
  // required so that the terminator still fits.
  if (lineLength > 0 && !(column == 0 && !hadPending)) {
    if (written + 2 <= capacity) out[written++] = '\n';
  }
  if (written < capacity) out[written] = 0;
  return written;
}

CString Base64EncodeText(const CString& text) {
  int len = text.GetLength();
  if (len == 0) return CString();
  std::vector<char> work((size_t)std::max(3 * len, 100));
  int n = Base64Encode(reinterpret_cast<const unsigned char*>((const char*)text), len, work.data(),
                       (int)work.size() - 1, 0);
  if (n <= 0) return CString();
  return CString(work.data(), n);
}

CString Base64DecodeText(const CString& text) {
  int len = text.GetLength();
  if (len == 0) return CString();
  std::vector<unsigned char> work((size_t)std::max(3 * len, 100));
  // Decoding is strict here: one invalid character makes the whole result empty.
  int n = Base64Decode(text, len, work.data(), (int)work.size() - 1, 0);
  if (n <= 0) return CString();
  // The decoded text ends at its first zero byte.
  int end = 0;
  while (end < n && work[(size_t)end] != 0) ++end;
  return CString(reinterpret_cast<const char*>(work.data()), end);
}
