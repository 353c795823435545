/* The stamped pattern the test guest writes to its disk, shared by the guest's writer (C, static) and the
 * host's checker. The disk is cut into PATTERN_BLOCKS slots of equal size; block i of a round is stored
 * at the start of slot (i * (PATTERN_BLOCKS / 2 + 1)) % PATTERN_BLOCKS, so two blocks written one after
 * the other lie far apart and a reader that reads the disk in order while the guest writes catches the
 * boundary between two rounds in more than one place. */
#ifndef PALLASTON_GUEST_PATTERN_FORMAT_H
#define PALLASTON_GUEST_PATTERN_FORMAT_H

#include <stdint.h>
#include <string.h>

#define PATTERN_BLOCKS 256u
#define PATTERN_BLOCK_SIZE 4096u
#define PATTERN_MAGIC "PALLPAT1"

/* Layout of one block: magic[8], round u64, index u64, blocks u64, written-at (guest µs) u64, filler,
 * checksum u64 in the last 8 bytes over everything before it. Little endian (both sides are x86-64). */
#define PATTERN_OFFSET_ROUND 8u
#define PATTERN_OFFSET_INDEX 16u
#define PATTERN_OFFSET_BLOCKS 24u
#define PATTERN_OFFSET_TIME 32u
#define PATTERN_OFFSET_CHECKSUM (PATTERN_BLOCK_SIZE - 8u)

static inline uint64_t PatternSlotOf(uint64_t Index) { return (Index * (PATTERN_BLOCKS / 2u + 1u)) % PATTERN_BLOCKS; }

static inline uint64_t PatternChecksum(const unsigned char* Block) {
  uint64_t h = 1469598103934665603ull; /* FNV-1a */
  for (unsigned i = 0; i < PATTERN_OFFSET_CHECKSUM; ++i) {
    h ^= Block[i];
    h *= 1099511628211ull;
  }
  return h;
}

static inline void PatternFill(unsigned char* Block, uint64_t Round, uint64_t Index, uint64_t TimeUs) {
  uint64_t blocks = PATTERN_BLOCKS, sum, x = Round * 0x9E3779B97F4A7C15ull ^ (Index + 1u);
  memcpy(Block, PATTERN_MAGIC, 8);
  memcpy(Block + PATTERN_OFFSET_ROUND, &Round, 8);
  memcpy(Block + PATTERN_OFFSET_INDEX, &Index, 8);
  memcpy(Block + PATTERN_OFFSET_BLOCKS, &blocks, 8);
  memcpy(Block + PATTERN_OFFSET_TIME, &TimeUs, 8);
  for (unsigned i = 40; i + 8 <= PATTERN_OFFSET_CHECKSUM; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(Block + i, &x, 8);
  }
  sum = PatternChecksum(Block);
  memcpy(Block + PATTERN_OFFSET_CHECKSUM, &sum, 8);
}

#endif
