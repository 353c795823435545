#pragma once
// The checksum of a whole copy as this program records it: "blocks:SIZE:HEX", the SHA-256 over the SHA-256
// digests of the file's blocks of SIZE bytes in order (the last block shorter; an empty file has no block),
// HEX in 64 lower-case digits. The same digests make the copy's block index, so that one pass of hashing
// gives both, a hole or a block of zeros costs no hashing, and the checksum of a copy whose changed blocks
// alone were read follows from its index. Any machine checks one with standard tools:
//   split -b SIZE --filter='sha256sum | head -c 64 | tr a-f A-F | basenc --base16 -d' FILE | sha256sum
// Copies recorded before carry the plain SHA-256 of their bytes (64 hexadecimal digits), which is checked
// as such.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "copy/sha256_stream.h"

std::string BlockListChecksum(uint32_t BlockSize, const unsigned char* Digest);
// The block size of a checksum of the block kind; 0 for anything else.
uint32_t ChecksumBlockSize(const std::string& Checksum);
// Its 32 bytes; false when Checksum is of neither kind.
bool ChecksumDigest(const std::string& Checksum, unsigned char* Digest);
// Whether Text is a checksum of either kind.
bool IsChecksum(const std::string& Text);

// A hasher that gives a checksum of the kind of Like (a recorded checksum); of the block kind when Like is
// empty.
std::unique_ptr<TStreamHasher> HasherLike(const std::string& Like);

// The checksum of the kind of Like of the open file Fd, read around the page cache, holes not read (see
// HashFileUncached).
std::string ChecksumOfFileUncached(int Fd, const std::string& Like, std::string& Error,
                                   const std::function<bool()>& Stop = {},
                                   const std::function<void(int64_t)>& OnProgress = {});
