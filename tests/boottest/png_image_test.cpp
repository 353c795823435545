// The screenshot's PPM as PNG: the pixels come out as they went in (read back through zlib), and what is
// no 8-bit PPM is refused instead of being packed into a broken picture.

#include <gtest/gtest.h>
#include <zlib.h>

#include "boottest/png_image.h"

namespace {

// Checks that PngFromScreenshot turns a small binary PPM into a PNG whose size, chunk checksums
// and inflated image data match the input, and that malformed pictures give an empty result with
// an error message. BigEndian reads the four-byte big-endian integers that a PNG uses for lengths,
// sizes and CRCs. The first test walks the chunk list with it, gathers the IDAT data and inflates
// it with zlib to compare it with the input rows. The second test feeds a table of bad inputs
// through the same function.
uint32_t BigEndian(const std::string& Data, size_t At) {
  return static_cast<uint32_t>(static_cast<unsigned char>(Data[At])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(Data[At + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(Data[At + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(Data[At + 3]));
}

TEST(PngImage, PixelsAndChecksumsOfAPpmSurviveTheConversion) {
  // Two rows of three pixels at three bytes each make 18 bytes, which matches the "3 2" size and
  // maxval 255 in the header below.
  const std::string pixels = std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff", 9) + std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9);
  const std::string ppm = "P6\n# made by QEMU\n3 2\n255\n" + pixels;
  std::string error;
  const std::string png = PngFromScreenshot(ppm, error);
  ASSERT_TRUE(LooksLikePng(png)) << error;
  // The 8-byte signature and the IHDR length and type fill bytes 0 to 15, so the width sits at
  // offset 16 and the height at 20.
  EXPECT_EQ(BigEndian(png, 16), 3u);
  EXPECT_EQ(BigEndian(png, 20), 2u);
  // Every chunk's CRC covers its type and data.
  size_t at = 8;
  std::string idat;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so a step is 12 plus
  // the length; the check after the loop demands that the steps end exactly at the end of the
  // file.
  while (at + 12 <= png.size()) {
    const uint32_t length = BigEndian(png, at);
    const std::string typed = png.substr(at + 4, 4 + length);
    // The stored CRC follows the data at at + 8 + length, and it is compared with zlib's crc32,
    // started from 0, over the type and the data together.
    EXPECT_EQ(BigEndian(png, at + 8 + length),
              static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))))
        << typed.substr(0, 4);
    if (typed.compare(0, 4, "IDAT") == 0) idat += typed.substr(4);
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  // 64 bytes is enough room: the unpacked image is 2 rows of 1 filter byte plus 9 pixel bytes,
  // which is 20 bytes.
  std::string raw(64, '\0');
  uLongf rawSize = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize, reinterpret_cast<const Bytef*>(idat.data()),
                       static_cast<uLong>(idat.size())),
            Z_OK);
  raw.resize(rawSize);
  // Each row is expected to start with filter byte 0, so the inflated data is the pixels with a
  // zero byte in front of each 9-byte row.
  EXPECT_EQ(raw, std::string(1, '\0') + pixels.substr(0, 9) + std::string(1, '\0') + pixels.substr(9));
  EXPECT_EQ(PngFromScreenshot(png, error), png) << "a PNG stays as it is";
}

TEST(PngImage, WhatIsNoEightBitPpmIsRefused) {
  const struct {
    const char* Name;
    std::string Picture;
  } cases[] = {
      {"empty", ""},
      {"another kind", "P3\n1 1\n255\n0 0 0\n"},
      {"16 bits per colour", "P6\n1 1\n65535\n" + std::string(6, '\0')},
      {"shorter than said", "P6\n4 4\n255\n" + std::string(47, '\0')},
      {"no size", "P6\n\n255\n"},
      {"a huge size", "P6\n99999999 99999999\n255\n"},
  };
  for (const auto& c : cases) {
    std::string error;
    // Every case must give an empty string and a non-empty error; for example, a 4 by 4 picture
    // needs 48 bytes but only 47 follow its header.
    EXPECT_EQ(PngFromScreenshot(c.Picture, error), "") << c.Name;
    EXPECT_FALSE(error.empty()) << c.Name;
  }
}

}  // namespace
