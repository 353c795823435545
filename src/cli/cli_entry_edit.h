#pragma once
// Shared by the commands that change one entry of the settings (computer set|remove, job set|remove):
// the words that name the entry and the lookup of a computer named on the command line.

#include <string>
#include <vector>

#include "cli/cli_edit.h"

class TCopyFile;
class TDestination;
class TSettings;

// "X set ENTRY --option VALUE ...": exactly one word naming the entry and at least one option; false
// (with Usage, or the parser's complaint, as error line) otherwise.
bool ParseSetOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Known,
                     const std::string& Usage, TCliOptions& Options);

// By GUID or by name (letter case ignored); null when no computer matches.
TDestination* FindComputer(TSettings& Settings, const std::string& Which);
// By GUID, by description (letter case ignored) or by number (from 0); null when no job matches. A GUID or
// description that more than one job carries (jobs made in the window keep the all-zero GUID) names none of
// them: Ambiguous is then set, and an error line lists the matching numbers.
TCopyFile* FindJob(TSettings& Settings, const std::string& Which, bool& Ambiguous);
