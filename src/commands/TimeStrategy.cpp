/*
 * Converts a weekly schedule between list and text, packing each day's switch into the top bit of
 * its time.
 */
#include "commands/TimeStrategy.h"

#include <cstdint>

int TimeStrategyToText(const std::vector<DATA_TIME_S>& list, CString& text) {
  if (list.empty() || list.size() > 7) return 0;
  text.Empty();
  for (const DATA_TIME_S& day : list) {
    if (day.nDay < 0 || day.nDay > 6) continue;
    uint32_t value = static_cast<uint32_t>(day.nTime);
    // Time 5 on an enabled day becomes 0x80000005, written as -2147483643; the reader sees a
    // negative number and restores enable -1 and time 5.
    value = day.nEnable != 0 ? (value | 0x80000000u) : (value & 0x7FFFFFFFu);
    text.AppendFormat("%d:%d,", day.nDay, static_cast<int32_t>(value));
  }
  return 1;
}

int TimeStrategyFromText(CCMDBase& reader, const CString& text, std::vector<DATA_TIME_S>& list) {
  if (text.IsEmpty()) return 0;
  list.clear();
  for (int32_t d = 0; d < 7; ++d) {
    CString key;
    key.Format("%d:", d);
    int value = 0;
    if (!reader.GetParam(text, key, ",", value)) continue;
    DATA_TIME_S entry;
    entry.nDay = d;
    entry.nEnable = value < 0 ? -1 : 0;
    entry.nTime = static_cast<int32_t>(static_cast<uint32_t>(value) & 0x7FFFFFFFu);
    list.push_back(entry);
  }
  return 1;
}
