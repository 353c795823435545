// pallaston-cli config show: the settings as the run would load them. The SMTP password is never shown.

#include <unistd.h>

#include <iostream>

#include "cli/cli_settings_check.h"
#include "cli/command.h"
#include "config/u_settings.h"
#include "util/guid.h"

namespace {
const char* YesNo(bool Value) { return Value ? "1" : "0"; }

void PrintList(const std::string& Name, const std::vector<std::string>& Items) {
  std::cout << Name << "Count=" << Items.size() << "\n";
  for (size_t i = 0; i < Items.size(); ++i) std::cout << Name << i << "=" << Items[i] << "\n";
}

int RunConfigShow(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("config show takes no arguments");
    return 2;
  }
  TSettings settings;
  settings.SetOnShowMessage([](const std::string& Text) { std::cerr << "pallaston-cli: " << Text << std::endl; });
  // Showing never changes a file, not even to drop a stored password that cannot be deciphered.
  settings.SetReadOnly(true);
  int status = 0;
  try {
    settings.LoadFromFile(Context.ConfigPath);
  } catch (const std::exception& e) {
    // Show what was loaded up to the error, as the window would.
    CliError("settings " + Context.ConfigPath + ": " + e.what());
    status = 1;
  }
  WarnAboutReplacedSettings(Context.ConfigPath, settings);
  // A missing file is no error (the defaults apply), but a mistyped path should not pass unnoticed.
  if (access(Context.ConfigPath.c_str(), F_OK) != 0)
    CliError("settings file " + Context.ConfigPath + " not found, the defaults are shown");
  std::cout << "; " << settings.Filename() << "\n";
  const TDestinationList& computers = settings.Computerlist();
  std::cout << "[Destinations]\nCount=" << computers.Count() << "\n";
  for (int i = 0; i < computers.Count(); ++i) {
    const TDestination& d = *computers[i];
    std::cout << "Name" << i << "=" << d.Computername() << "\nIP" << i << "=" << d.IPAddress() << "\nMAC" << i << "="
              << d.MACAddress() << "\nBC" << i << "=" << d.BCAddress() << "\nPort" << i << "=" << d.WOLPort()
              << "\nGUID" << i << "=" << GUIDToString(d.GUID()) << "\n";
  }
  const TCopyFileList& jobs = settings.CopyFileList();
  std::cout << "\n[Copyfile]\nCount=" << jobs.Count() << "\n";
  for (int i = 0; i < jobs.Count(); ++i) {
    const TCopyFile& j = *jobs[i];
    std::cout << "Description" << i << "=" << j.Description() << "\nFilecount" << i << "=" << j.Filenames().size() << "\n";
    for (size_t f = 0; f < j.Filenames().size(); ++f) std::cout << "Filename" << i << "_" << f << "=" << j.Filenames()[f] << "\n";
    std::cout << "DestinationGUID" << i << "=" << GUIDToString(j.DestinationGUID()) << "  ; "
              << (computers.Computer(j.DestinationGUID()) ? computers.GetComputername(j.DestinationGUID())
                                                          : std::string("(unbekannter Zielcomputer)"))
              << "\nDestinationPath" << i << "=" << j.DestinationPath() << "\nWOL" << i << "=" << YesNo(j.WOL())
              << "\nShutdownfile" << i << "=" << YesNo(j.CreateShutdownFile()) << "\nShutdownDestination" << i << "="
              << YesNo(j.ShutdownDestination()) << "\nGUID" << i << "=" << GUIDToString(j.GUID()) << "\n";
  }
  const TProgramm& p = settings.Programm();
  std::cout << "\n[Program]\nCopyBufferSize=" << p.CopyBufferSize() << "\nLastOpenDirectory=" << p.LastOpenDirectory()
            << "\nTimeOutWOL=" << p.TimeOutWOL() << "\nTimeOutStartUp=" << p.TimeOutStartUp()
            << "\nGWSource=" << p.GWSource() << "\nGWDestination=" << p.GWDestination()
            << "\nLanguage=" << static_cast<int>(p.Language()) << "\nSaveLog=" << YesNo(p.SaveLog())
            << "\nSnapshotProvider=" << p.SnapshotProvider() << "\nWritersDir=" << p.WritersDir()
            << "\nSnapshotStateDir=" << p.SnapshotStateDir() << "\nShutdownCommand=" << p.ShutdownCommand() << "\n";
  const TEMail& m = settings.EMail();
  std::cout << "\n[EMail]\nOwnName=" << m.OwnName() << "\nOwnEMail=" << m.OwnEMail()
            << "\nSuccessSubject=" << m.SuccessSubject() << "\nFailedSubject=" << m.FailedSubject()
            << "\nSuccessPriority=" << static_cast<int>(m.SuccessPriority())
            << "\nFailedPriority=" << static_cast<int>(m.FailedPriority()) << "\n";
  PrintList("Recipient", m.Recipients());
  PrintList("BCC", m.BCC());
  PrintList("CC", m.CC());
  std::cout << "SMTPServer=" << m.SMTPServer() << "\nSMTPPort=" << m.SMTPPort() << "\nSMTPUser=" << m.SMTPUser()
            << "\nSMTPPass=" << (m.SMTPPass().empty() ? "(leer)" : "(gesetzt, wird nicht angezeigt)")
            << "\nActive=" << YesNo(m.Active()) << std::endl;
  return status;
}

TCliCommandRegistration registration({"config show", "", "prints the settings as loaded (never the password)", RunConfigShow});
}  // namespace
