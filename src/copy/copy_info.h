#pragma once
// The outcome of one copy job, and the text the run log shows for it.

#include <string>

enum TCopyInfo {
  ciSuccess,
  ciNotEnoughFreeSpace,
  ciErrorDeleteDestinationFile,
  ciErrorNoDestinationPath,
  ciErrorNoSourceFile,
  ciErrorCopyFile,
  ciErrorNoResponse,
  ciErrorInitSecurity,
  ciErrorCreateSnapshot,
  ciErrorRemoveSnapshot,
  ciAbortedByUser
};

// The text written behind "Theadende: "; empty for the codes whose details are in the job's own lines.
std::string CopyInfoText(TCopyInfo CopyInfo);
