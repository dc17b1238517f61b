// One patrol track of a PTZ head as the track list returns it: the track
// number and its points in device order. Copies are deep.
#pragma once

#include <cstdint>

#include "CommandTypes.h"
#include "platform/cstring.h"
#include "platform/export.h"

class NVS_API CETrackConfig {
 public:
  // Track 0, no points.
  CETrackConfig();
  // A deep copy: the new track never shares points with other.
  CETrackConfig(const CETrackConfig& other);
  // Copies the track number and replaces the points with copies of other's;
  // assigning a track to itself leaves it as it is.
  CETrackConfig& operator=(const CETrackConfig& other);
  virtual ~CETrackConfig();

  uint32_t m_nTrackID;                     // 1..3 from the device; 0 in a new record
  CArray<PRESET_CONFIG_S> m_arrPoints;     // id = preset, time = stay time, name empty
};
