/*
 * Checks whether a disk image holds the guest's stamped pattern as of one moment. It reads the
 * block at each slot, checks its magic, checksum and index, and records its round, with 0 for an
 * all-zero slot. The rounds, in block order, must then form at most two runs, a newer round
 * followed by the round before it, as a writer that stepped through the blocks in order leaves
 * them.
 */
#include "support/guest_pattern.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/guest/pattern_format.h"

TPatternCheck CheckPattern(const std::string& ImagePath) {
  TPatternCheck result;
  int fd = open(ImagePath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    result.Why = "cannot open " + ImagePath;
    if (fd >= 0) close(fd);
    return result;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The stride is computed the same way as the writer's. For example, 1 GiB / 256 gives 4 MiB,
  // already a multiple of 4096. Any image under 1 MiB gives a stride of 0 and is reported as too
  // small.
  uint64_t stride = size / PATTERN_BLOCKS / PATTERN_BLOCK_SIZE * PATTERN_BLOCK_SIZE;
  std::vector<uint64_t> rounds(PATTERN_BLOCKS);
  std::vector<unsigned char> block(PATTERN_BLOCK_SIZE);
  for (uint64_t i = 0; i < PATTERN_BLOCKS && result.Why.empty(); ++i) {
    off_t offset = static_cast<off_t>(PatternSlotOf(i) * stride);
    if (stride == 0 || pread(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size())) {
      result.Why = "the image is too small";
      break;
    }
    bool zero = true;
    for (unsigned char c : block) zero = zero && c == 0;
    // An all-zero slot has never been written and counts as round 0, so a first round caught
    // midway (rounds 1…1 then 0…0) passes.
    if (zero) {
      rounds[i] = 0;
      continue;
    }
    uint64_t round = 0, index = 0, sum = 0;
    std::memcpy(&round, block.data() + PATTERN_OFFSET_ROUND, 8);
    std::memcpy(&index, block.data() + PATTERN_OFFSET_INDEX, 8);
    std::memcpy(&sum, block.data() + PATTERN_OFFSET_CHECKSUM, 8);
    if (std::memcmp(block.data(), PATTERN_MAGIC, 8) != 0 || sum != PatternChecksum(block.data()))
      result.Why = "block " + std::to_string(i) + " is torn (checksum)";
    else if (index != i)
      result.Why = "slot of block " + std::to_string(i) + " holds block " + std::to_string(index);
    rounds[i] = round;
  }
  close(fd);
  if (!result.Why.empty()) return result;
  // Rounds along the block order: r+1 ... r+1, r ... r (or one round throughout).
  uint64_t first = rounds[0], last = rounds[PATTERN_BLOCKS - 1];
  // For example, a writer in round 5 at block 100 leaves blocks 0–99 at round 5 and 100–255 at
  // round 4: first is 5, last is 4.
  if (first != last && first != last + 1) {
    result.Why = "blocks 0 and " + std::to_string(PATTERN_BLOCKS - 1) + " are of rounds " + std::to_string(first) +
                 " and " + std::to_string(last);
    return result;
  }
  // The boundary is the first block whose round differs from block 0's. With one round throughout
  // it reaches 256, and the loop below does not run.
  uint64_t boundary = 0;
  while (boundary < PATTERN_BLOCKS && rounds[boundary] == first) ++boundary;
  // Every block from the boundary on must carry block 255's round. For example, rounds 5, 5, 4, 5,
  // … fail at the block after the 4.
  for (uint64_t i = boundary; i < PATTERN_BLOCKS; ++i) {
    if (rounds[i] == last) continue;
    result.Why = "block " + std::to_string(i) + " is of round " + std::to_string(rounds[i]) + " after block " +
                 std::to_string(boundary) + " of round " + std::to_string(last) + ": a second boundary";
    return result;
  }
  result.PointInTime = true;
  result.Round = last;
  // In the example above, Boundary is 100, the first block of the older round; 0 means no
  // boundary.
  result.Boundary = first == last ? 0 : boundary;
  return result;
}
