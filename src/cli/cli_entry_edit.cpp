#include "cli/cli_entry_edit.h"

#include "config/u_settings.h"
#include "util/guid.h"
#include "util/textcase.h"

bool ParseSetOptions(const std::vector<std::string>& Args, const std::vector<std::string>& Known,
                     const std::string& Usage, TCliOptions& Options) {
  if (!ParseCliOptions(Args, Known, Options)) return false;
  if (Options.Positional.size() != 1 || Options.Values.empty()) {
    CliError(Usage);
    return false;
  }
  return true;
}

TDestination* FindComputer(TSettings& Settings, const std::string& Which) {
  TGUID guid;
  if (TryStringToGUID(Which, guid)) return Settings.Computerlist().Computer(guid);
  const std::string wanted = Utf8ToLower(Which);
  for (int i = 0; i < Settings.Computerlist().Count(); ++i)
    if (Utf8ToLower(Settings.Computerlist()[i]->Computername()) == wanted) return Settings.Computerlist()[i];
  return nullptr;
}

TCopyFile* FindJob(TSettings& Settings, const std::string& Which) {
  TCopyFileList& jobs = Settings.CopyFileList();
  TGUID guid;
  if (TryStringToGUID(Which, guid)) {
    for (int i = 0; i < jobs.Count(); ++i)
      if (jobs[i]->GUID() == guid) return jobs[i];
    return nullptr;
  }
  TCopyFile* found = nullptr;
  const std::string wanted = Utf8ToLower(Which);
  for (int i = 0; i < jobs.Count(); ++i) {
    if (Utf8ToLower(jobs[i]->Description()) != wanted) continue;
    if (found) {
      CliError("more than one job is described as \"" + Which + "\"; name it by its GUID");
      return nullptr;
    }
    found = jobs[i];
  }
  if (found) return found;
  if (!Which.empty() && Which.find_first_not_of("0123456789") == std::string::npos && Which.size() < 6) {
    const int index = std::stoi(Which);
    if (index < jobs.Count()) return jobs[index];
  }
  return nullptr;
}
