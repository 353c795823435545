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
