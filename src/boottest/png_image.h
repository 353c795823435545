#pragma once
// The screenshot as a PNG: QEMU hands the screen over as a PPM picture (P6, 8 bits per colour), which mail
// programs do not show.

#include <string>

// The PNG of a binary PPM picture; empty with Error set when Ppm is no such picture. A picture that is a
// PNG already comes back as it is.
std::string PngFromScreenshot(const std::string& Picture, std::string& Error);

// Whether Data starts like a PNG file and its first chunk is a sound header.
bool LooksLikePng(const std::string& Data);
