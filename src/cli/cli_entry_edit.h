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
// By GUID, by description (letter case ignored; it must name one job) or by number (from 0); null (with an
// error line when the description is ambiguous) when no job matches.
TCopyFile* FindJob(TSettings& Settings, const std::string& Which);
