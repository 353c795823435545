#pragma once
// How serious a line of the run's log is, as the journal counts it: 3 an error, 4 a warning, 6 a note.
// The copy job and the run controller write plain text, so the weight is read from the words of the
// line; what states a failure is an error, what the run passes over or works around is a warning.

#include <string>

enum class TLogPriority { Error = 3, Warning = 4, Info = 6 };

TLogPriority LogTextPriority(const std::string& Text);

// The syslog prefix ("<3>", "<4>", "<6>") that a journal stream reads as the line's priority.
std::string JournalPrefix(TLogPriority Priority);
