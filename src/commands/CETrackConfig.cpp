/*
 * Copies a track's id and its points element by element.
 */
#include "CETrackConfig.h"

CETrackConfig::CETrackConfig() : m_nTrackID(0) {}

CETrackConfig::CETrackConfig(const CETrackConfig& other) : m_nTrackID(0) { *this = other; }

CETrackConfig& CETrackConfig::operator=(const CETrackConfig& other) {
  // Without this check, assigning an object to itself would empty its points before they were
  // copied.
  if (this == &other) return *this;
  m_nTrackID = other.m_nTrackID;
  m_arrPoints.RemoveAll();
  for (INT_PTR i = 0; i < other.m_arrPoints.GetSize(); ++i) m_arrPoints.Add(other.m_arrPoints.GetAt(i));
  return *this;
}

CETrackConfig::~CETrackConfig() { m_arrPoints.RemoveAll(); }
