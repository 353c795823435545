#pragma once
// Names found on a share, made safe to show. Whoever writes the share chooses its file names: a name
// with escape sequences would reach the terminal as orders to it, and bytes that are not UTF-8 make JSON
// that parsers refuse.

#include <string>
#include <string_view>

// Text for a terminal or a log: control characters (C0, DEL, C1) and bytes that are not part of valid
// UTF-8 as \xNN (C1 characters as \u0080 ... \u009f); everything else as it is.
std::string ShownText(std::string_view Text);

// Text as a JSON string with its quotes, always valid UTF-8: quote and backslash escaped, control
// characters as \u00NN, and a byte that is not part of valid UTF-8 as the four characters \xNN.
std::string JsonQuoted(std::string_view Text);
