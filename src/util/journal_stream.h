#pragma once
// Whether a descriptor leads to the systemd journal: systemd names the stream it connects to a
// service's standard output and error in JOURNAL_STREAM ("<device>:<inode>"), and only when that pair
// matches the descriptor does a priority prefix mean anything (a redirect to a file or a pipe of the
// service's own must get plain lines).

#include <string>

bool IsJournalStream(int Fd);
// The same with the environment's value given.
bool IsJournalStream(int Fd, const std::string& JournalStreamValue);

// The name of this computer, for the report and the mail subject; "localhost" when it has none.
std::string LocalHostName();
