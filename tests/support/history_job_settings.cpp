/*
 * Writes a settings file for the command-line history tests. It loads Ini, then adds one loopback
 * computer and one copy job bound to that computer's GUID. It points state, writers and index
 * folders below Folder, sets the retention values, and saves.
 */
#include "support/history_job_settings.h"

#include <sys/stat.h>

#include <memory>

#include "config/u_settings.h"

void WriteHistoryJobSettings(const std::string& Ini, const std::string& Folder, const std::string& Entry,
                             const std::string& Target, const TKeepValues& Keep,
                             const std::function<void(TProgramm&)>& Adjust) {
  // The state folder is created here, mode 0700, before the settings name it.
  mkdir((Folder + "/state").c_str(), 0700);
  TSettings settings;
  settings.LoadFromFile(Ini);
  auto computer = std::make_unique<TDestination>();
  computer->SetComputername("loopback");
  computer->SetIPAddress("127.0.0.1");
  // The GUID is taken before the computer is moved into the list, and the job uses it to name its
  // destination.
  TGUID guid = computer->GUID();
  settings.Computerlist().Add(std::move(computer));
  auto job = std::make_unique<TCopyFile>();
  job->SetDescription("vms");
  job->SetFilenames({Entry});
  job->SetDestinationPath(Target);
  job->SetDestinationGUID(guid);
  settings.CopyFileList().Add(std::move(job));
  settings.Programm().SetTimeOutWOL(3);
  settings.Programm().SetTimeOutStartUp(0);
  settings.Programm().SetSnapshotStateDir(Folder + "/state");
  settings.Programm().SetWritersDir(Folder + "/writers.d");
  settings.Programm().SetIndexDir(Folder + "/index");
  settings.Programm().SetKeep(Keep);
  // Adjust runs after every default is set, so it can override any of them before saving.
  if (Adjust) Adjust(settings.Programm());
  settings.SaveToFile();
}
