/*
 * Turns a binary PPM screenshot into a minimal PNG. HeaderNumber reads the P6 header, a filter
 * byte is put before each row, zlib deflates all rows together, and PutChunk wraps the result in
 * IHDR, IDAT and IEND chunks. A picture that already passes LooksLikePng is returned unchanged.
 */
#include "boottest/png_image.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>

namespace {

const char PngSignature[] = "\x89PNG\r\n\x1a\n";
// A screen of more than this many pixels is no screen but a damaged header.
constexpr uint64_t MaxPixels = 16384ull * 16384ull;

void PutUint32(std::string& Out, uint32_t Value) {
  // Writes big-endian; for example, 640 becomes the bytes 00 00 02 80.
  for (int shift = 24; shift >= 0; shift -= 8) Out += static_cast<char>((Value >> shift) & 0xFF);
}

void PutChunk(std::string& Out, const char* Type, const std::string& Data) {
  PutUint32(Out, static_cast<uint32_t>(Data.size()));
  std::string typed = std::string(Type, 4) + Data;
  Out += typed;
  // The CRC covers the chunk type and data but not the length, as PNG requires.
  PutUint32(Out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// The next number of a PPM header at Pos, skipping blanks and comments; -1 when there is none.
long HeaderNumber(const std::string& Ppm, size_t& Pos) {
  while (Pos < Ppm.size()) {
    if (Ppm[Pos] == '#') {
      while (Pos < Ppm.size() && Ppm[Pos] != '\n') ++Pos;
    } else if (Ppm[Pos] == ' ' || Ppm[Pos] == '\n' || Ppm[Pos] == '\r' || Ppm[Pos] == '\t') {
      ++Pos;
    } else {
      break;
    }
  }
  long value = 0;
  size_t digits = 0;
  // At most 9 digits are read, so the value fits in a long; a longer number leaves its remaining
  // digits for the next call.
  while (Pos < Ppm.size() && Ppm[Pos] >= '0' && Ppm[Pos] <= '9' && digits < 9) {
    value = value * 10 + (Ppm[Pos++] - '0');
    ++digits;
  }
  return digits ? value : -1;
}

}  // namespace

bool LooksLikePng(const std::string& Data) {
  // 33 bytes is the signature (8), the first chunk's length (4), its type (4), the 13-byte IHDR
  // data and its CRC (4); bytes 12 to 15 hold that chunk's type.
  return Data.size() >= 33 && Data.compare(0, 8, PngSignature, 8) == 0 && Data.compare(12, 4, "IHDR") == 0;
}

std::string PngFromScreenshot(const std::string& Picture, std::string& Error) {
  if (LooksLikePng(Picture)) return Picture;
  if (Picture.size() < 2 || Picture.compare(0, 2, "P6") != 0) {
    Error = "the screenshot is neither a PPM nor a PNG picture";
    return "";
  }
  size_t pos = 2;
  const long width = HeaderNumber(Picture, pos), height = HeaderNumber(Picture, pos), maxValue = HeaderNumber(Picture, pos);
  // A maximum value of exactly 255 means one byte per sample; any other value is refused.
  if (width <= 0 || height <= 0 || maxValue != 255 || pos >= Picture.size() ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > MaxPixels) {
    Error = "the screenshot's PPM header is not one of 8-bit colour";
    return "";
  }
  ++pos;  // the one blank after the header
  const size_t row = static_cast<size_t>(width) * 3;
  // For example, 640 by 480 needs 1920-byte rows, 921600 bytes after the header; any bytes past
  // that are ignored.
  if (Picture.size() - pos < row * static_cast<size_t>(height)) {
    Error = "the screenshot is shorter than its header says";
    return "";
  }
  // Every row starts with filter type 0: the pixels as they are.
  std::string raw;
  raw.reserve((row + 1) * static_cast<size_t>(height));
  for (long y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(Picture, pos + static_cast<size_t>(y) * row, row);
  }
  // compressBound gives the worst-case size, and the buffer is cut to the real size after
  // compressing.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK) {
    Error = "the screenshot cannot be compressed";
    return "";
  }
  packed.resize(packedSize);
  std::string header;
  PutUint32(header, static_cast<uint32_t>(width));
  PutUint32(header, static_cast<uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, truecolour, deflate, no filter choice, no interlace
  std::string png(PngSignature, 8);
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}
