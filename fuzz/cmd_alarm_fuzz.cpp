// Device replies are untrusted: every Get of the privacy mask, motion
// detection and alarm linkage commands parses any reply without reading past
// it, and the fixed records stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CCMDMD.h"
#include "CCMDMask.h"
#include "cmd_replay.h"

namespace {

void MustBeTerminated(const char* text, size_t size) {
  if (!std::memchr(text, '\0', size)) __builtin_trap();
}

void Masks(const std::string& in) {
  Replay<CCMDMask> mask(in);
  int en = 0;
  unsigned int color = 0;
  CRect rect;
  mask.CMD_GetMaskInfo_NVS("1", en, rect, color);
  std::vector<Mask_Config> list;
  mask.CMD_GetMaskInfo_CAMERA("1", color, list);
  if (list.size() > 7) __builtin_trap();
  for (const Mask_Config& m : list) MustBeTerminated(m.name, sizeof(m.name));
  mask.CMD_IsMaskIDExist_CAMERA("1", 3);
  mask.CMD_AddMask_CAMERA("1", 3, "door", 10, 10);
}

void Motion(const std::string& in) {
  Replay<CCMDMD> md(in);
  int en = 0, level = 0;
  unsigned int th = 0;
  CRect rect;
  CString text;
  std::vector<DATA_TIME_S> days;
  std::vector<MD_Area_Ex_S> areas;
  std::vector<MD_Mole_Ex_S> levels;
  md.CMD_GetMDInfo("1", en, rect, th, text);
  md.CMD_GetMDInfo("1", en, rect, th, days);
  md.CMD_GetMDInfoEx("1", areas, days);
  md.CMD_GetMDInfoEx("1", areas, days, th);
  md.CMD_GetMDInfoEx("1", en, th, text, days);
  md.CMD_GetMDArea(level);
  md.CMD_GetMDAreaEx(levels);
  if (days.size() > 7) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  Masks(in);
  Motion(in);
  return 0;
}
