// Privacy masks: the one rectangle mask of a video server channel (kept with
// the image settings, "vicfg"), the numbered masks of a camera ("ptzmask",
// ids as the host gives them) and the masks of a dome ("Ball" members: the
// host counts ids and colours from 0, the device from 1). Colour numbers and
// mask units are the device's.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "CommandTypes.h"

class NVS_API CCMDMask : public CCMDBase {
 public:
  explicit CCMDMask(CRTSPProtocol* pRTSPProtocol);  // borrowed; NULL makes every command fail
  CCMDMask(const CCMDMask& other);
  CCMDMask& operator=(const CCMDMask& other);
  ~CCMDMask() override;

  // Video server rectangle mask. Sends the rectangle with right raised to
  // left and bottom to top where they are below them (signed); 1 on success.
  int CMD_SetMaskInfo_NVS(CString chn, int masken, CRect area, unsigned int color);
  // 1 with every field read; the rectangle comes back with left and top
  // lowered to right and bottom where they are above them (unsigned). On a
  // missing field masken and color may be written, the rectangle is not.
  int CMD_GetMaskInfo_NVS(CString chn, int& masken, CRect& area, unsigned int& color);

  // Camera masks. Lists the channel's masks first (advisory: another thread
  // may add the id in between; a failed list counts as absent), then checks
  // id 1..8, name 1..10 bytes, width 1..80, height 1..60 and sends the add.
  // A name holding a blank or ";" does not read back intact.
  int CMD_AddMask_CAMERA(CString chn, unsigned int id, CString name, unsigned int width, unsigned int height);
  // Deletes mask id (unchanged); 1 on success.
  int CMD_DelMask_CAMERA(CString chn, unsigned int id);
  // color 0..13; 1 on success.
  int CMD_SetMaskColor_CAMERA(CString chn, unsigned int color);
  // 1 when the channel's list holds a mask with this id. Only list entries
  // 1..7 are read, so a mask listed in entry 8 reads as absent; a failed
  // list gives 0.
  int CMD_IsMaskIDExist_CAMERA(CString chn, unsigned int id);
  // The colour and masks 1..7 of the list; complete masks are appended to
  // masks (not emptied first), incomplete ones skipped. 0 on a failed
  // exchange or a reply without "color=".
  int CMD_GetMaskInfo_CAMERA(CString chn, unsigned int& color, std::vector<Mask_Config>& masks);

  // Dome masks (id and colour from 0). Sets mask id's size (width clamped to
  // 80, height to 60), then, only when that succeeded, its colour (clamped to
  // 14); the colour command's result is the result.
  int CMD_Ball_SetVideoMask(CString chn, unsigned int id, unsigned int width, unsigned int height,
                            unsigned int color);
  // Delete, hide and show dome mask id; 1 on success.
  int CMD_Ball_DelVideoMask(CString chn, unsigned int id);
  int CMD_Ball_HideVideoMask(CString chn, unsigned int id);
  int CMD_Ball_ShowVideoMask(CString chn, unsigned int id);
  // Reading dome masks back is not offered: always 0, outputs untouched.
  int CMD_Ball_GetMaskInfo(CString chn, unsigned int& color, std::vector<Mask_Config>& masks);

 protected:
  int CMD_ParseMaskInfo_NVS(CString reply, int& masken, CRect& area, unsigned int& color);
  int CMD_ParseMaskInfo_CAMERA_Vector(CString reply, unsigned int& color, std::vector<Mask_Config>& masks);
  int CMD_CheckIDValid_CAMERA(unsigned int id);
  int CMD_CheckNameValid_CAMERA(CString name);
  int CMD_CheckWidthValid_CAMERA(unsigned int width);
  int CMD_CheckHeightValid_CAMERA(unsigned int height);
};
