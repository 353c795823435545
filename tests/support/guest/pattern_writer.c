/* The test guest's only program (started by its init): writes the stamped pattern to the disk named on
 * the command line, round after round, one block at a time with a flush after each, and reports on the
 * console every pause between two finished writes that is longer than 100 ms ("pause <ms>") and, once a
 * second, the round it is in ("round <r> <longest pause ms>"). With "bulk" as second argument it also
 * writes 1 MiB of other data after every block, between the pattern's slots, so that a benchmark sees
 * much written while a disk runs on an overlay. Between two rounds it stops while the guest agent holds
 * it frozen ("frozen <r>" after round r, "thawed" when it goes on; guest/freeze_files.h), as an
 * application does for a consistent backup. Built statically on the host. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "freeze_files.h"
#include "pattern_format.h"

/* Stops after a finished round while the agent asks for it. */
static void HoldWhileFrozen(uint64_t Round) {
  if (access(FREEZE_REQUEST, F_OK) != 0) return;
  int fd = open(FREEZE_DONE, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  printf("frozen %llu\n", (unsigned long long)Round);
  fflush(stdout);
  while (access(FREEZE_REQUEST, F_OK) == 0) usleep(10000);
  unlink(FREEZE_DONE);
  printf("thawed\n");
  fflush(stdout);
}

static uint64_t NowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int main(int argc, char** argv) {
  const char* disk = argc > 1 ? argv[1] : "/dev/vda";
  int bulk = argc > 2 && strcmp(argv[2], "bulk") == 0;
  int fd = -1;
  for (int tries = 0; tries < 300 && fd < 0; ++tries) {
    fd = open(disk, O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) usleep(100000);
  }
  if (fd < 0) {
    printf("writer: cannot open %s\n", disk);
    return 1;
  }
  uint64_t size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) != 0 || size < PATTERN_BLOCKS * PATTERN_BLOCK_SIZE) {
    printf("writer: %s is too small\n", disk);
    return 1;
  }
  uint64_t stride = size / PATTERN_BLOCKS / PATTERN_BLOCK_SIZE * PATTERN_BLOCK_SIZE;
  unsigned char* block = NULL;
  unsigned char* chunk = NULL;
  const uint64_t chunkSize = 1u << 20;
  if (posix_memalign((void**)&block, 4096, PATTERN_BLOCK_SIZE) != 0) return 1;
  if (posix_memalign((void**)&chunk, 4096, chunkSize) != 0) return 1;
  memset(chunk, 0x5A, chunkSize);
  /* Chunks go into the room between one slot's block and the next slot. */
  uint64_t chunksPerSlot = stride > chunkSize ? (stride - chunkSize) / chunkSize : 0, chunkIndex = 0;
  if (bulk && chunksPerSlot == 0) bulk = 0;
  printf("writer: started on %s, %llu bytes, slot stride %llu\n", disk, (unsigned long long)size,
         (unsigned long long)stride);
  fflush(stdout);
  uint64_t last = NowUs(), lastReport = last, longest = 0;
  for (uint64_t round = 1;; ++round) {
    for (uint64_t i = 0; i < PATTERN_BLOCKS; ++i) {
      PatternFill(block, round, i, NowUs());
      off_t offset = (off_t)(PatternSlotOf(i) * stride);
      if (pwrite(fd, block, PATTERN_BLOCK_SIZE, offset) != (ssize_t)PATTERN_BLOCK_SIZE || fdatasync(fd) != 0) {
        printf("writer: write failed in round %llu\n", (unsigned long long)round);
        fflush(stdout);
        sleep(1);
        continue;
      }
      if (bulk) {
        uint64_t slot = chunkIndex % PATTERN_BLOCKS, within = (chunkIndex / PATTERN_BLOCKS) % chunksPerSlot;
        memcpy(chunk, &chunkIndex, sizeof(chunkIndex));
        if (pwrite(fd, chunk, chunkSize, (off_t)(slot * stride + chunkSize * (within + 1))) != (ssize_t)chunkSize) {
          printf("writer: bulk write failed\n");
          fflush(stdout);
        }
        ++chunkIndex;
      }
      uint64_t now = NowUs(), gap = now - last;
      last = now;
      if (gap > longest) longest = gap;
      if (gap > 100000) printf("pause %llu\n", (unsigned long long)(gap / 1000));
      if (now - lastReport >= 1000000) {
        printf("round %llu %llu\n", (unsigned long long)round, (unsigned long long)(longest / 1000));
        lastReport = now;
        longest = 0;
      }
      fflush(stdout);
    }
    HoldWhileFrozen(round);
  }
}
