// Device replies are untrusted: the field reader, the reply parsers of the
// encoder and picture commands and the schedule reader must stay within the
// text and keep their promises on any input.
//
// Input: source text, then optionally 0xFF key 0xFF end mark.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CCMDBase.h"
#include "CCMDBps.h"
#include "CCMDColor.h"
#include "cmd_replay.h"
#include "commands/TimeStrategy.h"

namespace {

CString Text(const std::string& s) { return FuzzText(s); }

void CheckList(const std::vector<DATA_TIME_S>& list) {
  int32_t last = -1;
  for (const DATA_TIME_S& e : list) {
    if (e.nDay <= last || e.nDay > 6) __builtin_trap();  // strictly ascending days 0..6
    if (e.nEnable != 0 && e.nEnable != -1) __builtin_trap();
    if (e.nTime < 0) __builtin_trap();
    last = e.nDay;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string src = in, key = "bps=", end = ";";
  size_t a = in.find('\xff');
  if (a != std::string::npos) {
    src = in.substr(0, a);
    size_t b = in.find('\xff', a + 1);
    key = in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    end = b == std::string::npos ? ";" : in.substr(b + 1);
  }

  CCMDBase base;
  CString value = "sentinel";
  const int found = base.GetParam(Text(src), Text(key), Text(end), value);
  if (found) {
    // The value lies behind the first occurrence of the key and is ended by
    // the end mark.
    const size_t pos = src.find(key);
    if (pos == std::string::npos) __builtin_trap();
    if (src.compare(pos + key.size(), value.str().size(), value.str()) != 0) __builtin_trap();
    if (src.compare(pos + key.size() + value.str().size(), end.size(), end) != 0) __builtin_trap();
  } else if (value != "sentinel") {
    __builtin_trap();
  }
  int i = 5;
  unsigned int u = 5;
  long l = 5;
  unsigned long ul = 5;
  if (base.GetParam(Text(src), Text(key), Text(end), i) != found) __builtin_trap();
  if (base.GetParam(Text(src), Text(key), Text(end), u) != found) __builtin_trap();
  if (base.GetParam(Text(src), Text(key), Text(end), l) != found) __builtin_trap();
  if (base.GetParam(Text(src), Text(key), Text(end), ul) != found) __builtin_trap();
  if (!found && (i != 0 || u != 5 || l != 5 || ul != 5)) __builtin_trap();
  if (found && (static_cast<uint32_t>(i) != u || l != static_cast<int32_t>(u) || ul != u)) __builtin_trap();

  // The parsers on the whole input as a reply.
  Replay<CCMDBps> bps(in);
  int o[6];
  bps.CMD_GetBpsInfo("1", o[0], o[1], o[2], o[3], o[4], o[5]);
  int maxbps = 0;
  bps.CMD_GetMaxBps("1", maxbps);
  Replay<CCMDColor> color(in);
  unsigned int c[12];
  color.CMD_GetVideoColor("1", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11]);
  color.CMD_GetVideoColor("1", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  color.CMD_GetImageParams(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);

  // The schedule reader, and a round trip of what it read.
  std::vector<DATA_TIME_S> list;
  const int read = TimeStrategyFromText(base, Text(in), list);
  if (read != (in.empty() ? 0 : 1)) __builtin_trap();
  CheckList(list);
  if (!list.empty()) {
    CString text;
    if (TimeStrategyToText(list, text) != 1) __builtin_trap();
    std::vector<DATA_TIME_S> again;
    if (TimeStrategyFromText(base, text, again) != 1) __builtin_trap();
    if (again.size() != list.size()) __builtin_trap();
    for (size_t k = 0; k < list.size(); ++k)
      if (again[k].nDay != list[k].nDay || again[k].nEnable != list[k].nEnable || again[k].nTime != list[k].nTime)
        __builtin_trap();
  }

  // The writer on records built from the input bytes.
  std::vector<DATA_TIME_S> records;
  for (size_t k = 0; k + 12 <= size && records.size() < 9; k += 12) {
    DATA_TIME_S r;
    std::memcpy(&r, data + k, sizeof(r));
    records.push_back(r);
  }
  CString out = "x";
  const int wrote = TimeStrategyToText(records, out);
  if (wrote != ((records.empty() || records.size() > 7) ? 0 : 1)) __builtin_trap();
  if (!wrote && out != "x") __builtin_trap();
  return 0;
}
