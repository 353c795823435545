#pragma once
// The throw-away overlay a boot test's guest writes into: a qcow2 file whose backing file is the copy.
// qemu-img is told the copy's size and format, so it never opens the copy itself (a file on a share,
// written by someone else, is not read by a tool that would follow what it says inside).

#include <cstdint>
#include <string>

// Makes Overlay (a new file) on Backing, read as Format, of Size bytes, within a bounded wait. False with
// the reason.
bool CreateOverlayFile(const std::string& Overlay, const std::string& Backing, const std::string& Format, int64_t Size,
                       std::string& Error);
