#pragma once
// The SMTP password from standard input (config set-password, config set EMail.SMTPPass): never on the
// command line, where every user could read it in the process list.

#include <string>

// Reads one line (on a terminal without echo, after a prompt on standard error); a trailing CR goes.
// False when nothing could be read.
bool ReadPasswordLine(std::string& Password);
