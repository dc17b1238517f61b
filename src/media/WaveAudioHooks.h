// Test seam of the wave audio classes (not installed).
#pragma once

// The next `count` block allocations of CAV_PLAY_AudioBuffer fail as if the
// system had no memory left (0 ends it).
void NvsTestFailAudioBufferAllocs(int count);
