#pragma once
// The checker of the test guest's stamped pattern (guest/pattern_format.h): is an image a state the
// guest's disk really had at one moment?

#include <cstdint>
#include <string>

struct TPatternCheck {
  bool PointInTime = false;
  uint64_t Round = 0;     // the older round of the image (the newer is Round + 1)
  uint64_t Boundary = 0;  // blocks 0 .. Boundary-1 are of round Round+1, the rest of round Round
  std::string Why;        // what makes it no point-in-time state
};

// Every block's checksum and index must be valid (an unwritten, all-zero block counts as round 0), and
// the rounds must fall in one step from round r+1 to round r along the block order.
TPatternCheck CheckPattern(const std::string& ImagePath);
