/*
 * Checks the shape of a "set" command line and looks up a computer or a job in the loaded settings
 * by the word that names it.
 */
#include "cli/cli_entry_edit.h"

#include <vector>

#include "config/u_settings.h"
#include "util/guid.h"
#include "util/textcase.h"

bool ParseSetOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Known,
                     const std::string& Usage, TCliOptions& Options) {
  if (!ParseCliOptions(Args, Known, Options)) return false;
  // No entry word or several, or no option at all, prints Usage.
  if (Options.Positional.size() != 1 || Options.Values.empty()) {
    CliError(Usage);
    return false;
  }
  return true;
}

TDestination* FindComputer(TSettings& Settings, const std::string& Which) {
  TGUID guid;
  // A word that reads as a GUID is looked up only by GUID, never as a name.
  if (TryStringToGUID(Which, guid)) return Settings.Computerlist().Computer(guid);
  const std::string wanted = Utf8ToLower(Which);
  for (int i = 0; i < Settings.Computerlist().Count(); ++i)
    if (Utf8ToLower(Settings.Computerlist()[i]->Computername()) == wanted) return Settings.Computerlist()[i];
  return nullptr;
}

TCopyFile* FindJob(TSettings& Settings, const std::string& Which, bool& Ambiguous) {
  Ambiguous = false;
  TCopyFileList& jobs = Settings.CopyFileList();
  TGUID guid;
  const bool byGuid = TryStringToGUID(Which, guid);
  const std::string wanted = Utf8ToLower(Which);
  std::vector<int> matches;
  for (int i = 0; i < jobs.Count(); ++i)
    if (byGuid ? jobs[i]->GUID() == guid : Utf8ToLower(jobs[i]->Description()) == wanted) matches.push_back(i);
  if (matches.size() > 1) {
    std::string numbers;
    for (int i : matches) numbers += (numbers.empty() ? "" : ", ") + std::to_string(i);
    CliError(std::string(byGuid ? "the GUID " : "the description ") + "\"" + Which + "\" names " +
             std::to_string(matches.size()) + " jobs (numbers " + numbers + "); name the job by its number");
    Ambiguous = true;
    return nullptr;
  }
  if (matches.size() == 1) return jobs[matches[0]];
  // A GUID that matches no job is not tried as a number.
  if (byGuid) return nullptr;
  // Only digits, at most five of them, so stoi meets no sign and stays in int range. "007" names
  // job 7, and an index past the end gives null.
  if (!Which.empty() && Which.find_first_not_of("0123456789") == std::string::npos && Which.size() < 6) {
    const int index = std::stoi(Which);
    if (index < jobs.Count()) return jobs[index];
  }
  return nullptr;
}
