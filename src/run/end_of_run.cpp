#include "run/end_of_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "config/u_settings.h"
#include "copy/target_folder.h"
#include "copy/u_ResultInfo.h"
#include "remote/u_shutdown.h"
#include "report/boot_test_section.h"
#include "report/u_htmlresult.h"
#include "report/u_mail.h"
#include "util/datetime.h"
#include "util/file_descriptor.h"
#include "util/folder_by_path.h"
#include "util/journal_stream.h"

namespace {

const char* const StartCaption = "Start Copy";
const char* const ShutdownMessage = "Shutdown by Pallaston";
const char* const SpaceWarningSuffix = " (!!! Speicherplatzwarnung !!!)";
const char* const BootTestWarningSuffix = " (Boot-Test ohne Antwort)";
// The report separates its lines by LF CR.
const char* const ReportLineSep = "\n\r";

void Log(const TEndOfRunFrontEnd& FrontEnd, const std::string& Text, bool Replace = false) {
  if (FrontEnd.AddLog) FrontEnd.AddLog(Text, Replace);
}

void Blocking(const TEndOfRunFrontEnd& FrontEnd, const std::function<void()>& Work) {
  if (FrontEnd.RunBlocking)
    FrontEnd.RunBlocking(Work);
  else
    Work();
}

// Appends File to Dir with exactly one "/" between them.
std::string InFolder(const std::string& Dir, const std::string& File) {
  if (!Dir.empty() && Dir.back() == '/') return Dir + File;
  return Dir + "/" + File;
}

// Writes Text to Path, replacing the file; an empty text on success, otherwise why it failed.
// The target directory belongs to another computer: a link planted there must not make us (as root)
// overwrite a file elsewhere, and a pipe must not stall the end of the run. So the last path component
// is never followed as a link, the open does not wait, and only a regular file is written.
std::string WriteTextFile(const std::string& Path, const std::string& Text) {
  // A user's link on the folder's way would choose the folder root writes into.
  std::string Reason;
  const TFileDescriptor Folder = OpenFolderByPath(FolderOfPath(Path), Reason);
  if (!Folder.Valid()) return Reason;
  const int Fd = openat(Folder.Fd(), NameOfPath(Path).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (Fd < 0) return errno == ELOOP ? "the file is a symbolic link" : std::strerror(errno);
  struct stat St {};
  std::string Error;
  if (fstat(Fd, &St) != 0)
    Error = std::strerror(errno);
  else if (!S_ISREG(St.st_mode))
    Error = "not a regular file";
  size_t Done = 0;
  while (Error.empty() && Done < Text.size()) {
    const ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) Error = N < 0 ? std::strerror(errno) : "write error";
    else Done += static_cast<size_t>(N);
  }
  if (close(Fd) != 0 && Error.empty()) Error = std::strerror(errno);
  return Error;
}

std::vector<std::string> SplitReport(const std::string& Html) {
  std::vector<std::string> Lines;
  const std::string Sep = ReportLineSep;
  size_t Pos = 0;
  for (;;) {
    const size_t Next = Html.find(Sep, Pos);
    if (Next == std::string::npos) {
      Lines.push_back(Html.substr(Pos));
      return Lines;
    }
    Lines.push_back(Html.substr(Pos, Next - Pos));
    Pos = Next + Sep.size();
  }
}

// Runs one step; a failure of one step must not keep the following ones from happening.
template <typename F>
void Step(const TEndOfRunFrontEnd& FrontEnd, const char* Name, F&& Work) {
  try {
    Work();
  } catch (const std::exception& E) {
    Log(FrontEnd, std::string(Name) + " failed: " + E.what());
  } catch (...) {
    Log(FrontEnd, std::string(Name) + " failed");
  }
}

}  // namespace

void ShutdownDestinations(const TSettings& Settings, const TEndOfRunFrontEnd& FrontEnd) {
  const TCopyFileList& Jobs = Settings.CopyFileList();
  const TDestinationList& Computers = Settings.Computerlist();
  // Every shutdown file first: a destination may act on its file as soon as it is asked to shut down.
  for (int i = 0; i < Jobs.Count(); ++i) {
    const TCopyFile& Job = *Jobs[i];
    if (!Job.CreateShutdownFile()) continue;
    const std::string Name = Computers.GetComputername(Job.DestinationGUID());
    Log(FrontEnd, "Write Shutdownfile: " + Name);
    // A destination that finds no file does not shut down as planned: that is a failed end of the run.
    auto Report = [&](const std::string& Error) {
      if (FrontEnd.Outcome) FrontEnd.Outcome("shutdownfile", Name, Error.empty(), Error);
    };
    // Without a target directory the file would land in the root directory.
    if (Job.DestinationPath().empty()) {
      Log(FrontEnd, "Write Shutdownfile failed: the job has no target directory");
      Report("the job has no target directory");
      continue;
    }
    const std::string Path = InFolder(Job.DestinationPath(), "shutdownfile.txt");
    // The folder is opened and written as the copy does it: no link followed, the local disk refused
    // unless allowed, each step bounded in time so that a dead share cannot hold up the end of the run.
    TTargetFolder Folder;
    Folder.SetAllowLocalTarget(Settings.Programm().AllowLocalTarget());
    const TTargetCheck Check = Folder.Open(Job.DestinationPath(), TTargetFolder::kCallLimit);
    const std::string Error =
        Check.Ok() ? Folder.WriteSmallFile("shutdownfile.txt", "Shutdownfile Pallaston " +
                                                                   FormatDateTime("dd.mm.yyyy hh:nn:ss", Now()) + "\r\n")
                   : "target folder " + Check.Reason;
    if (!Error.empty()) Log(FrontEnd, "Write Shutdownfile failed: " + Path + ": " + Error);
    Report(Error.empty() ? Error : Path + ": " + Error);
  }
  for (int i = 0; i < Jobs.Count(); ++i) {
    const TCopyFile& Job = *Jobs[i];
    if (!Job.ShutdownDestination()) continue;
    const std::string Name = Computers.GetComputername(Job.DestinationGUID());
    if (Name.empty()) continue;
    Log(FrontEnd, "Shutdown Computer: " + Name);
    TShutdownOutcome Outcome;
    Blocking(FrontEnd, [&Outcome, Machine = "\\\\" + Name, Command = Settings.Programm().ShutdownCommand()] {
      Outcome = RunShutdownCommand(Machine, ShutdownMessage, true, false, 60, Command);
    });
    if (FrontEnd.Outcome) {
      std::string Why = Outcome.Error;
      if (Why.empty() && Outcome.TimedOut) Why = "the shutdown command did not end in time";
      if (Why.empty() && !Outcome.Succeeded())
        Why = "the shutdown command ended with status " + std::to_string(Outcome.ExitStatus);
      FrontEnd.Outcome("shutdown", Name, Outcome.Succeeded(), Why);
    }
  }
}

TReportMailHead ReportMailHead(const TSettings& Settings, const TResultInfoList& Results, const std::string& Host,
                               const std::vector<TJobBootTest>& BootTests) {
  const TEMail& Mail = Settings.EMail();
  TReportMailHead Head;
  if (Results.Result()) {
    Head.Subject = Mail.SuccessSubject();
    Head.Priority = static_cast<int>(Mail.SuccessPriority());
  } else {
    Head.Subject = Mail.FailedSubject();
    Head.Priority = static_cast<int>(Mail.FailedPriority());
  }
  if (Results.FreeSpaceWarning()) {
    Head.Subject += SpaceWarningSuffix;
    Head.Priority = static_cast<int>(Mail.FailedPriority());
  }
  // A copy that does not start is a warning: the copy itself succeeded, but the morning must see it.
  if (std::any_of(BootTests.begin(), BootTests.end(), [](const TJobBootTest& T) { return !T.Good(); })) {
    Head.Subject += BootTestWarningSuffix;
    Head.Priority = static_cast<int>(Mail.FailedPriority());
  }
  // Several computers mail the same administrator: the subject tells them apart.
  static const std::string Placeholder = "{host}";
  for (size_t At = Head.Subject.find(Placeholder); At != std::string::npos;
       At = Head.Subject.find(Placeholder, At + Host.size()))
    Head.Subject.replace(At, Placeholder.size(), Host);
  return Head;
}

void SendReportMail(const TSettings& Settings, const TResultInfoList& Results, const TEndOfRunFrontEnd& FrontEnd) {
  const TEMail& Mail = Settings.EMail();
  if (!Mail.Active()) return;
  TReportReasons Reasons;
  Reasons.Host = LocalHostName();
  if (FrontEnd.ReasonLines)
    for (size_t Job = 0; Job < Results.Count(); ++Job) Reasons.JobLines.push_back(FrontEnd.ReasonLines(Job));
  const std::vector<TJobBootTest> BootTests = FrontEnd.BootTests ? FrontEnd.BootTests() : std::vector<TJobBootTest>();
  std::vector<TReportBootTest> Shown;
  for (const TJobBootTest& Test : BootTests)
    Shown.push_back({Test.Description, Test.Result.Domain, BootTestResultText(Test.Result), Test.Good(),
                     Test.Result.Screenshot});
  std::vector<TMailInlineImage> Images;
  const std::string BootTestSection = HtmlBootTestSection(Shown, Images);
  const std::vector<std::string> Body =
      SplitReport(WithBootTestSection(BuildHtmlReport(Results, Reasons), BootTestSection));
  const TReportMailHead Head = ReportMailHead(Settings, Results, Reasons.Host, BootTests);
  Log(FrontEnd, "Sende E-Mail ...");
  TMailConnectionOptions Options;
  Options.VerifyCertificate = Mail.SMTPVerifyCertificate();
  Options.CAFile = Mail.SMTPCAFile();
  Options.RequireTls = Mail.SMTPRequireTLS();
  // The values are copied: the settings may be edited while the mail is on its way.
  std::string Error;
  Blocking(FrontEnd, [&Error, Head, Body, Options, Images, To = Mail.Recipients(), CC = Mail.CC(), BCC = Mail.BCC(),
                      OwnName = Mail.OwnName(), OwnEMail = Mail.OwnEMail(), Server = Mail.SMTPServer(),
                      Port = Mail.SMTPPort(), User = Mail.SMTPUser(), Pass = Mail.SMTPPass()] {
    Error = SendMail(Head.Subject, Body, To, CC, BCC, OwnName, OwnEMail, Server, Port, User, Pass, Head.Priority,
                     Options, Images);
  });
  if (!Error.empty())
    Log(FrontEnd, "Sende E-Mail: " + Error, true);
  else
    Log(FrontEnd, "Sende E-mail ... erfolgreich", true);
  if (FrontEnd.Outcome) FrontEnd.Outcome("mail", "", Error.empty(), Error);
}

namespace {
// "Pallaston_" + 14 digits + ".log": only files of that name are ever removed.
bool IsSavedRunLogName(const std::string& Name) {
  static const std::string Prefix = "Pallaston_";
  if (Name.size() != Prefix.size() + 14 + 4 || Name.compare(0, Prefix.size(), Prefix) != 0) return false;
  if (Name.compare(Name.size() - 4, 4, ".log") != 0) return false;
  for (size_t i = Prefix.size(); i < Prefix.size() + 14; ++i)
    if (Name[i] < '0' || Name[i] > '9') return false;
  return true;
}
}  // namespace

void PruneSavedRunLogs(const std::string& Folder, int Keep, const TEndOfRunFrontEnd& FrontEnd) {
  if (Keep <= 0) return;
  // Names are read and removed relative to the folder opened once, so a folder swapped for a link in
  // between cannot turn the removal elsewhere; only regular files are removed.
  std::string Reason;
  TFileDescriptor Dir = OpenFolderByPath(Folder, Reason);
  if (Dir.Fd() < 0) return;
  const int ListFd = dup(Dir.Fd());
  if (ListFd < 0) return;
  DIR* List = fdopendir(ListFd);
  if (!List) {
    close(ListFd);
    return;
  }
  std::vector<std::string> Names;
  while (const dirent* Entry = readdir(List))
    if (IsSavedRunLogName(Entry->d_name)) Names.push_back(Entry->d_name);
  closedir(List);
  if (Names.size() <= static_cast<size_t>(Keep)) return;
  // The time stamp in the name sorts like the time.
  std::sort(Names.begin(), Names.end());
  for (size_t i = 0; i + static_cast<size_t>(Keep) < Names.size(); ++i) {
    struct stat St {};
    if (fstatat(Dir.Fd(), Names[i].c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(St.st_mode)) continue;
    if (unlinkat(Dir.Fd(), Names[i].c_str(), 0) != 0)
      Log(FrontEnd, "Save Log: " + InFolder(Folder, Names[i]) + " cannot be removed: " + std::strerror(errno));
  }
}

std::string SaveRunLog(const TSettings& Settings, const TEndOfRunFrontEnd& FrontEnd) {
  if (!Settings.Programm().SaveLog()) return std::string();
  std::string Folder = Settings.LogFolder();
  if (Folder.empty()) Folder = std::filesystem::path(Settings.Filename()).parent_path().string();
  // The literal is not assigned nor summed: GCC 12 takes the copy of either into the string for an
  // overlapping one (-Wrestrict).
  if (Folder.empty()) Folder.push_back('.');
  std::string Name = "Pallaston_";
  Name += FormatDateTime("yyyymmddhhnnss", Now());
  const std::string Path = InFolder(Folder, Name += ".log");
  std::string Text;
  if (FrontEnd.LogLines)
    for (const auto& Line : FrontEnd.LogLines()) Text += Line + "\r\n";
  const std::string Error = WriteTextFile(Path, Text);
  if (!Error.empty()) {
    Log(FrontEnd, "Save Log failed: " + Path + ": " + Error);
    return std::string();
  }
  PruneSavedRunLogs(Folder, Settings.Programm().KeepLogs(), FrontEnd);
  return Path;
}

void EndOfRun(const TSettings& Settings, const TResultInfoList& Results, bool Automaticmode,
              const TEndOfRunFrontEnd& FrontEnd) {
  Step(FrontEnd, "Shutdown", [&] { ShutdownDestinations(Settings, FrontEnd); });
  Step(FrontEnd, "Start button", [&] {
    if (FrontEnd.SetStartCaption) FrontEnd.SetStartCaption(StartCaption);
  });
  Step(FrontEnd, "Sende E-Mail", [&] { SendReportMail(Settings, Results, FrontEnd); });
  Step(FrontEnd, "Save Log", [&] { SaveRunLog(Settings, FrontEnd); });
  Step(FrontEnd, "Process messages", [&] {
    if (FrontEnd.ProcessMessages) FrontEnd.ProcessMessages();
  });
  if (Automaticmode && FrontEnd.CloseProgram) FrontEnd.CloseProgram();
}
