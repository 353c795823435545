#pragma once
// A target folder checked as an administrator checks it on a machine without this program: the copies
// listed with a checksum of the block kind by the command the checksum file gives (coreutils), those listed
// in the format of sha256sum by `sha256sum -c --strict`.

#include <string>

// The checksum of the block kind of Data, made here without the program's own code.
std::string BlockChecksumOf(const std::string& Data);

// 0 when every copy listed in Folder's pallaston.sha256 checks out; Output gets what the tools printed.
int StandardToolsCheck(const std::string& Folder, std::string* Output = nullptr);
