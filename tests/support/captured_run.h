#pragma once
// Runs a program to its end and keeps what it said.

#include <string>
#include <vector>

// Runs Args (no shell; the program is looked up in PATH) with standard input from /dev/null and standard
// output and error together in Output; kills it after TimeoutMs. Returns its exit status, 128+N when
// signal N ended it, -1 when it could not start or did not end in time.
int RunCaptured(const std::vector<std::string>& Args, std::string* Output = nullptr, int TimeoutMs = 60000);
