/*
 * Manages masks on a channel in two forms: one coloured rectangle held in the vicfg settings, and
 * numbered masks with a name and size handled by ptzmask. Getters request a list and pass the
 * reply to a parser; setters check or cap their arguments and then send. The _CAMERA methods send
 * ids and colours as given, while the CMD_Ball_ methods count from 0 and add 1 before sending. No
 * mask list is kept in these methods, so a lookup asks the device again.
 */
#include "CCMDMask.h"

#include "TraceSite.h"
#include "core/MaskSecrets.h"

CCMDMask::CCMDMask(CRTSPProtocol* pRTSPProtocol) : CCMDBase() { m_pRTSPProtocol = pRTSPProtocol; }

CCMDMask::CCMDMask(const CCMDMask& other) : CCMDBase(other) {}

CCMDMask& CCMDMask::operator=(const CCMDMask& other) {
  CCMDBase::operator=(other);
  return *this;
}

CCMDMask::~CCMDMask() {}

int CCMDMask::CMD_SetMaskInfo_NVS(CString chn, int masken, CRect area, unsigned int color) {
  if (!CMD_CheckTextValue(chn)) return 0;
  // Left 50 with right 20 is sent as 50 and 50. The parser below settles the same conflict by
  // lowering left instead.
  if (area.left > area.right) area.right = area.left;
  if (area.top > area.bottom) area.bottom = area.top;
  CString reply;
  return CMD_SendFormat(reply, "vicfg -chn %s -act set -masken %d -color %d -left %d -top %d -right %d -bottom %d",
                        (LPCTSTR)chn, CMD_Arg(masken), CMD_Arg(color), CMD_Arg(area.left), CMD_Arg(area.top),
                        CMD_Arg(area.right), CMD_Arg(area.bottom));
}

int CCMDMask::CMD_GetMaskInfo_NVS(CString chn, int& masken, CRect& area, unsigned int& color) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "vicfg -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseMaskInfo_NVS(reply, masken, area, color);
}

int CCMDMask::CMD_ParseMaskInfo_NVS(CString reply, int& masken, CRect& area, unsigned int& color) {
  if (!GetParam(reply, "masken=", ";", masken)) return 0;
  if (!GetParam(reply, "color=", ";", color)) return 0;
  unsigned int left = 0, top = 0, bottom = 0;
  if (!GetParam(reply, "left=", ";", left)) return 0;
  // The image settings also hold "bright=", which contains "right=": the
  // right edge is searched from where "left=" begins.
  const int at = reply.Find("left=");
  // Find returns a negative position when the text is absent, which must not reach Mid as a start.
  if (at < 0) return 0;
  int right = 0;
  // With bright=60;left=10;right=110; a search of the whole reply would give 60; started at left=
  // it gives 110.
  if (!GetParam(reply.Mid(at), "right=", ";", right)) return 0;
  if (!GetParam(reply, "top=", ";", top)) return 0;
  if (!GetParam(reply, "bottom=", ";", bottom)) return 0;
  const unsigned int r = static_cast<unsigned int>(right);
  // Left 90 with right 70 becomes 70 and 70. The rectangle is assigned after all lookups, so a
  // missing field leaves area untouched, though masken and color may already be new.
  if (left > r) left = r;
  if (top > bottom) top = bottom;
  area = CRect(static_cast<int32_t>(left), static_cast<int32_t>(top), right, static_cast<int32_t>(bottom));
  return 1;
}

int CCMDMask::CMD_AddMask_CAMERA(CString chn, unsigned int id, CString name, unsigned int width,
                                 unsigned int height) {
  // The list goes first, before any argument is checked, as the device
  // expects; its answer is advisory (another host may add the id meanwhile).
  if (CMD_IsMaskIDExist_CAMERA(chn, id)) return 0;
  // Accepted are ids 1 to 8, widths 1 to 80 and heights 1 to 60, both ends included; the name goes
  // through the text check with limits 1 and 10.
  if (!CMD_CheckIDValid_CAMERA(id) || !CMD_CheckNameValid_CAMERA(name) || !CMD_CheckWidthValid_CAMERA(width) ||
      !CMD_CheckHeightValid_CAMERA(height))
    return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzmask -act add -chn %s -maskid %d -maskname %s -maskwidth %d -maskheight %d",
                        (LPCTSTR)chn, CMD_Arg(id), (LPCTSTR)name, CMD_Arg(width), CMD_Arg(height));
}

int CCMDMask::CMD_DelMask_CAMERA(CString chn, unsigned int id) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzmask -act del -chn %s -maskid %d", (LPCTSTR)chn, CMD_Arg(id));
}

int CCMDMask::CMD_SetMaskColor_CAMERA(CString chn, unsigned int color) {
  // Colours 0 to 13 are sent unchanged and 14 upwards is refused, unlike CMD_Ball_SetVideoMask,
  // which caps the value.
  if (color >= 14) return 0;
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzmask -act set -chn %s -maskcolor %d", (LPCTSTR)chn, CMD_Arg(color));
}

// Returns 0 when the id is absent and also when the list could not be fetched or parsed, so 0 does
// not prove that the id is free. CMD_AddMask_CAMERA carries on in both cases.
int CCMDMask::CMD_IsMaskIDExist_CAMERA(CString chn, unsigned int id) {
  unsigned int color = 0;
  std::vector<Mask_Config> masks;
  if (!CMD_GetMaskInfo_CAMERA(chn, color, masks)) return 0;
  for (const Mask_Config& m : masks)
    if (m.id == id) return 1;
  return 0;
}

// masks is appended to without being cleared, so a caller who wants just the device's list passes
// an empty vector, as CMD_IsMaskIDExist_CAMERA does.
int CCMDMask::CMD_GetMaskInfo_CAMERA(CString chn, unsigned int& color, std::vector<Mask_Config>& masks) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  if (!CMD_SendFormat(reply, "ptzmask -act list -chn %s", (LPCTSTR)chn)) return 0;
  return CMD_ParseMaskInfo_CAMERA_Vector(reply, color, masks);
}

int CCMDMask::CMD_ParseMaskInfo_CAMERA_Vector(CString reply, unsigned int& color, std::vector<Mask_Config>& masks) {
  if (!GetParam(reply, "color=", ";", color)) return 0;
  NVS_TRACE(TRACE_LEVEL_VERBOSE, "mask=[%s]", MaskSecrets(reply.str()).c_str());
  // Entries 1..7 only; an incomplete entry is skipped, the rest appended.
  for (int i = 1; i <= 7; ++i) {
    CString prefix;
    prefix.Format("mask%d_", i);
    Mask_Config m{};
    CString name;
    // For i = 3 the keys are mask3_id=, mask3_name= and so on. That number is just the position in
    // the reply; the mask's own id is the value read here.
    if (!GetParam(reply, prefix + "id=", ";", m.id)) continue;
    if (!GetParam(reply, prefix + "name=", ";", name)) continue;
    if (!GetParam(reply, prefix + "width=", ";", m.width)) continue;
    if (!GetParam(reply, prefix + "height=", ";", m.height)) continue;
    CMD_CopyText(m.name, sizeof(m.name), name);
    masks.push_back(m);
  }
  return 1;
}

int CCMDMask::CMD_CheckIDValid_CAMERA(unsigned int id) { return id >= 1 && id <= 8 ? 1 : 0; }

int CCMDMask::CMD_CheckNameValid_CAMERA(CString name) { return CMD_CheckTextValue(name, 1, 10); }

int CCMDMask::CMD_CheckWidthValid_CAMERA(unsigned int width) { return width >= 1 && width <= 80 ? 1 : 0; }

int CCMDMask::CMD_CheckHeightValid_CAMERA(unsigned int height) { return height >= 1 && height <= 60 ? 1 : 0; }

// Needs two commands, size first and colour second. If the first fails, no colour is sent; if the
// second fails, 0 is returned although the size command has already succeeded.
int CCMDMask::CMD_Ball_SetVideoMask(CString chn, unsigned int id, unsigned int width, unsigned int height,
                                    unsigned int color) {
  if (!CMD_CheckTextValue(chn)) return 0;
  // Large values are capped, not refused: width 200 goes out as 80 and height 90 as 60. Colour 20
  // becomes 14 here and 15 after the shift below. Zero is not raised.
  if (color >= 14) color = 14;
  if (width >= 80) width = 80;
  if (height >= 60) height = 60;
  // Callers count from 0 and the command from 1, so id 0 is sent as 1. The sum is unsigned 32-bit
  // arithmetic, where the largest id wraps to 0.
  const uint32_t wireId = static_cast<uint32_t>(id) + 1u;
  const uint32_t wireColor = static_cast<uint32_t>(color) + 1u;
  CString reply;
  if (!CMD_SendFormat(reply, "ptzmask -act set -chn %s -maskid %d  -maskwidth %d -maskheight %d ", (LPCTSTR)chn,
                      CMD_Arg(wireId), CMD_Arg(width), CMD_Arg(height)))
    return 0;
  return CMD_SendFormat(reply, "ptzmask -act color  -chn %s -maskcolor %d", (LPCTSTR)chn, CMD_Arg(wireColor));
}

// Id 0 here and id 1 in CMD_DelMask_CAMERA produce the same command, because only the CMD_Ball_
// methods shift the number.
int CCMDMask::CMD_Ball_DelVideoMask(CString chn, unsigned int id) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzmask -act del -chn %s -maskid %d", (LPCTSTR)chn,
                        CMD_Arg(static_cast<uint32_t>(id) + 1u));
}

int CCMDMask::CMD_Ball_HideVideoMask(CString chn, unsigned int id) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzmask -act hide -chn %s -maskid %d", (LPCTSTR)chn,
                        CMD_Arg(static_cast<uint32_t>(id) + 1u));
}

int CCMDMask::CMD_Ball_ShowVideoMask(CString chn, unsigned int id) {
  if (!CMD_CheckTextValue(chn)) return 0;
  CString reply;
  return CMD_SendFormat(reply, "ptzmask -act show -chn %s -maskid %d", (LPCTSTR)chn,
                        CMD_Arg(static_cast<uint32_t>(id) + 1u));
}

int CCMDMask::CMD_Ball_GetMaskInfo(CString, unsigned int&, std::vector<Mask_Config>&) { return 0; }
