// The patrol track record: deep copies, assignment replacing the points,
// self-assignment, and tracks held by value in a growing vector.
#include "CETrackConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Builds a track whose point i has id base + i and ten times that as its time. Track(2, 4, 7) has
// ids 7 to 10 and times 70 to 100.
CETrackConfig Track(uint32_t id, int points, uint32_t base) {
  CETrackConfig t;
  t.m_nTrackID = id;
  for (int i = 0; i < points; ++i) {
    // The braces zero the record, which gives the empty name that ExpectPoints checks.
    PRESET_CONFIG_S p{};
    p.id = base + static_cast<uint32_t>(i);
    p.time = 10u * (base + static_cast<uint32_t>(i));
    t.m_arrPoints.Add(p);
  }
  return t;
}

// A failed ASSERT leaves this helper but not the calling test; here it keeps the loop from
// indexing past the end.
void ExpectPoints(const CETrackConfig& t, uint32_t id, int points, uint32_t base) {
  EXPECT_EQ(id, t.m_nTrackID);
  ASSERT_EQ(points, t.m_arrPoints.GetSize());
  for (int i = 0; i < points; ++i) {
    EXPECT_EQ(base + static_cast<uint32_t>(i), t.m_arrPoints[i].id) << i;
    EXPECT_EQ(10u * (base + static_cast<uint32_t>(i)), t.m_arrPoints[i].time) << i;
    EXPECT_STREQ("", t.m_arrPoints[i].name) << i;
  }
}

TEST(CETrackConfig, NewTrackIsEmpty) {
  CETrackConfig t;
  EXPECT_EQ(0u, t.m_nTrackID);
  EXPECT_EQ(0, t.m_arrPoints.GetSize());
}

TEST(CETrackConfig, CopyOutlivesItsSource) {
  std::unique_ptr<CETrackConfig> source(new CETrackConfig(Track(2, 4, 7)));
  CETrackConfig copy(*source);
  source->m_arrPoints[0].id = 99;  // no sharing
  // Destroying the source before the check would expose a copy that still pointed into its points.
  source.reset();
  ExpectPoints(copy, 2, 4, 7);
}

// Going from five points to three catches both appending and leftovers; the empty track then must
// clear the id as well.
TEST(CETrackConfig, AssignmentReplacesThePoints) {
  CETrackConfig target = Track(1, 5, 100);
  const CETrackConfig source = Track(3, 3, 1);
  target = source;
  ExpectPoints(target, 3, 3, 1);
  target = CETrackConfig();
  ExpectPoints(target, 0, 0, 0);
}

// An assignment that empties the target before copying would lose the points here.
TEST(CETrackConfig, SelfAssignmentKeepsThePoints) {
  CETrackConfig t = Track(2, 3, 5);
  t = t;
  ExpectPoints(t, 2, 3, 5);
  CETrackConfig& alias = t;
  t = alias;
  ExpectPoints(t, 2, 3, 5);
}

// Growth relocates the tracks already stored, and i % 7 mixes in empty ones.
TEST(CETrackConfig, VectorOfTracksGrowsAndCopies) {
  std::vector<CETrackConfig> tracks;
  for (uint32_t i = 0; i < 100; ++i) tracks.push_back(Track(i, static_cast<int>(i % 7), i));
  const std::vector<CETrackConfig> copy = tracks;
  tracks.clear();
  ASSERT_EQ(100u, copy.size());
  for (uint32_t i = 0; i < 100; ++i) ExpectPoints(copy[i], i, static_cast<int>(i % 7), i);
}

}  // namespace
