// The end of a run: shutdown files, shutdown requests, the report mail to a real SMTP server on
// loopback, the saved run log and the hand-back to the front end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/u_settings.h"
#include "copy/u_ResultInfo.h"
#include "run/end_of_run.h"
#include "support/files.h"
#include "report/u_htmlresult.h"
#include "support/smtp_server.h"
#include "util/journal_stream.h"

namespace fs = std::filesystem;

namespace {

// Only Data1 is set, so each N gives a distinct GUID. SetUp lists 1 and 2, and the tests use 9 for
// a destination that is not listed.
TGUID Guid(uint32_t N) {
  TGUID G;
  G.Data1 = N;
  return G;
}

// Text against a picture in which '#' stands for any digit and every other character for itself.
bool MatchesPicture(const std::string& Text, const std::string& Picture) {
  // The lengths must match first so the index stays in range for both strings; for example,
  // "03.11.2024" matches "##.##.####".
  if (Text.size() != Picture.size()) return false;
  for (size_t i = 0; i < Text.size(); ++i)
    if (Picture[i] == '#' ? !std::isdigit(static_cast<unsigned char>(Text[i])) : Text[i] != Picture[i]) return false;
  return true;
}

// Looks only at the top level of Dir and keeps names that start with "Pallaston_" (rfind at 0 is a
// prefix test). The error_code overload makes a missing folder give an empty list instead of
// throwing.
std::vector<std::string> SavedLogs(const std::string& Dir) {
  std::vector<std::string> Out;
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(Dir, Ec))
    if (E.path().filename().string().rfind("Pallaston_", 0) == 0) Out.push_back(E.path().string());
  return Out;
}

// What the front end saw, in order.
struct TFrontEndRecorder {
  std::vector<std::string> Log;     // the log view
  std::vector<std::string> Events;  // every call, in order
  // Starts with a value that no run sets, so a test can see whether SetStartCaption was called.
  std::string Caption = "Abbrechen";
  int Closes = 0;
  // Lets a test take a snapshot of the mail server and the folder at the moment the program is
  // asked to close.
  std::function<void()> OnClose;

  TEndOfRunFrontEnd FrontEnd() {
    TEndOfRunFrontEnd F;
    // With Replace, the last line is overwritten, as when "Sende E-Mail ..." becomes its result
    // line; on an empty log the text is appended instead.
    F.AddLog = [this](const std::string& Text, bool Replace) {
      Events.push_back((Replace ? "replace: " : "add: ") + Text);
      if (Replace && !Log.empty())
        Log.back() = Text;
      else
        Log.push_back(Text);
    };
    // The lambda's return type is deduced as std::vector<std::string>, so each caller gets a copy
    // of the view as it stands.
    F.LogLines = [this] { return Log; };
    F.SetStartCaption = [this](const std::string& C) {
      Events.push_back("caption: " + C);
      Caption = C;
    };
    F.ProcessMessages = [this] { Events.push_back("process"); };
    F.CloseProgram = [this] {
      Events.push_back("close");
      ++Closes;
      if (OnClose) OnClose();
    };
    return F;
  }
};

class EndOfRunTest : public ::testing::Test {
 protected:
  // Two destinations: GUID 1 named "alpha" and GUID 2 with no name.
  void SetUp() override {
    Dir = MakeTempDir("pallaston-end-");
    Settings.LoadFromFile(Dir + "/pallaston.ini");
    // The folders of these tests are local ones.
    Settings.Programm().SetAllowLocalTarget(true);
    TDestination* Alpha = Settings.Computerlist().Add(std::make_unique<TDestination>());
    Alpha->SetComputername("alpha");
    Alpha->SetGUID(Guid(1));
    TDestination* Unnamed = Settings.Computerlist().Add(std::make_unique<TDestination>());
    Unnamed->SetGUID(Guid(2));
  }
  void TearDown() override { RemoveTree(Dir); }

  // Returns the job so that a test can change it further; the list keeps ownership.
  TCopyFile* AddJob(uint32_t Destination, const std::string& Path, bool ShutdownFile, bool Shutdown) {
    TCopyFile* Job = Settings.CopyFileList().Add(std::make_unique<TCopyFile>());
    Job->SetDestinationGUID(Guid(Destination));
    Job->SetDestinationPath(Path);
    Job->SetCreateShutdownFile(ShutdownFile);
    Job->SetShutdownDestination(Shutdown);
    return Job;
  }

  // The shutdown command records, for every request, the machine, how many of Files exist and how
  // many mails the server has received so far.
  std::string RecordShutdowns(const std::vector<std::string>& Files, const std::string& MailDir) {
    // The script counts which of Files exist and how many msg-*.env files are in MailDir when it
    // is called. It appends "$1 files=N mails=M" to the calls file, and $1 is what replaces
    // {machine}.
    const std::string Script = Dir + "/record.sh";
    const std::string Calls = Dir + "/calls.txt";
    std::ofstream Out(Script);
    Out << "#!/bin/sh\nn=0\nfor f in";
    for (const auto& F : Files) Out << " '" << F << "'";
    Out << "; do [ -f \"$f\" ] && n=$((n+1)); done\n"
        << "m=$(ls '" << MailDir << "' | grep -c '^msg-.*\\.env$')\n"
        << "echo \"$1 files=$n mails=$m\" >> '" << Calls << "'\n";
    Out.close();
    // The command is run as a file, so it needs the execute bit; its first line runs it with sh.
    chmod(Script.c_str(), 0755);
    Settings.Programm().SetShutdownCommand(Script + " {machine}");
    return Calls;
  }

  // Uses "localhost" and the test CA so that the server certificate verifies. With these
  // priorities, the subject test expects X-Priority to start with 2 on success and 5 on failure.
  void MailTo(const TSmtpTestServer& Server) {
    TEMail& Mail = Settings.EMail();
    Mail.SetActive(true);
    Mail.SetSMTPServer("localhost");
    Mail.SetSMTPPort(Server.Port());
    Mail.SetSMTPCAFile(TTestCertificates::Get().CAFile);
    Mail.SetRecipients({"admin@example.test"});
    Mail.SetOwnEMail("backup@example.test");
    Mail.SetSuccessPriority(TEMailPriority::epLower);
    Mail.SetFailedPriority(TEMailPriority::epHighest);
  }

  // Implicit TLS means the server speaks TLS from the first byte, with the test server certificate
  // and key.
  static TSmtpServerOptions ImplicitTls() {
    TSmtpServerOptions O;
    O.Tls = "implicit";
    O.CertFile = TTestCertificates::Get().ServerCert;
    O.KeyFile = TTestCertificates::Get().ServerKey;
    return O;
  }

  // Adds one job with one source file. JobWarning marks the job and FileWarning marks the file;
  // either one adds the space-warning suffix to the subject in the cases below.
  static void AddResult(TResultInfoList& Results, bool Ok, bool JobWarning = false, bool FileWarning = false) {
    TResultInfo* R = Results.Add();
    R->SetDescription(Ok ? "ok" : "failed");
    R->SetResult(Ok);
    R->SetFreeSpaceWarning(JobWarning);
    TSourceFileInfo* F = R->SourceInfo().Add();
    F->SetFilename("/srv/vm.img");
    F->SetResult(Ok);
    F->SetFreeSpaceWarning(FileWarning);
  }

  std::string Dir;
  TSettings Settings;
};

}  // namespace

// Job 1 writes a file and asks alpha to shut down. Job 9 writes a file with an empty name in its
// line but makes no request. Job 2 writes nothing and logs nothing. The second job for destination
// 1 asks alpha again. So the calls file holds two alpha lines, each seeing both files and no mail
// yet.
TEST_F(EndOfRunTest, ShutdownFilesBeforeShutdownsBeforeMail) {
  TSmtpTestServer Server(ImplicitTls());
  MailTo(Server);
  const std::string DirA = Dir + "/a", DirB = Dir + "/b/";
  fs::create_directories(DirA);
  fs::create_directories(DirB);
  AddJob(1, DirA, true, true);    // file and shutdown
  AddJob(9, DirB, true, true);    // destination no longer listed: file, but no request
  AddJob(2, Dir, false, true);    // destination without a name: no request, no line
  AddJob(1, Dir, false, true);    // the same destination again: asked once more
  // DirB ends in '/', so the expected path is appended without a separator.
  const std::string Calls = RecordShutdowns({DirA + "/shutdownfile.txt", DirB + "shutdownfile.txt"}, Server.OutDir());
  // With the third EndOfRun argument true, the run ends in one CloseProgram call, as the Closes
  // checks show.
  Settings.Programm().SetSaveLog(true);
  TResultInfoList Results;
  AddResult(Results, false);

  TFrontEndRecorder Front;
  size_t MailsAtClose = 0;
  std::vector<std::string> LogsAtClose;
  // Taken at close time, these prove that the mail was sent and the log saved before the program
  // was asked to close.
  Front.OnClose = [&] {
    MailsAtClose = Server.Mails().size();
    LogsAtClose = SavedLogs(Dir);
  };
  EndOfRun(Settings, Results, true, Front.FrontEnd());

  EXPECT_EQ(ReadFile(Calls), "alpha files=2 mails=0\nalpha files=2 mails=0\n");
  const std::string Content = "Shutdownfile Pallaston ##.##.#### ##:##:##\r\n";
  EXPECT_TRUE(MatchesPicture(ReadFile(DirA + "/shutdownfile.txt"), Content));
  EXPECT_TRUE(MatchesPicture(ReadFile(DirB + "shutdownfile.txt"), Content));
  EXPECT_EQ(Front.Events, (std::vector<std::string>{"add: Write Shutdownfile: alpha", "add: Write Shutdownfile: ",
                                                    "add: Shutdown Computer: alpha", "add: Shutdown Computer: alpha",
                                                    "caption: Start Copy", "add: Sende E-Mail ...",
                                                    "replace: Sende E-mail ... erfolgreich", "process", "close"}));
  EXPECT_EQ(Front.Caption, "Start Copy");
  EXPECT_EQ(Front.Closes, 1);
  EXPECT_EQ(MailsAtClose, 1u);
  ASSERT_EQ(LogsAtClose.size(), 1u);
  EXPECT_TRUE(MatchesPicture(fs::path(LogsAtClose[0]).filename().string(), "Pallaston_##############.log"));
  std::string Expected;
  // The saved log is every line of the log view, each one ended by CR LF, including the mail
  // result line.
  for (const auto& L : Front.Log) Expected += L + "\r\n";
  EXPECT_EQ(ReadFile(LogsAtClose[0]), Expected);

  const auto Mails = Server.Mails();
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_EQ(Mails[0].Recipients, std::vector<std::string>{"admin@example.test"});
  // The report travels as lines joined by CR LF.
  const std::string Body = Mails[0].DecodedBody();
  EXPECT_EQ(Body.rfind("<html>\r\n<head>\r\n", 0), 0u);
  EXPECT_NE(Body.find("<td align=\"center\">failed</td>\r\n"), std::string::npos);
  // "</html>\r\n" is 9 characters, so this checks that the body ends with it.
  EXPECT_EQ(Body.substr(Body.size() - 9), "</html>\r\n");
}

// Every case mails the same server, so Mails().back() is the mail of the current case.
TEST_F(EndOfRunTest, SubjectAndPriorityFollowTheResults) {
  TSmtpTestServer Server(ImplicitTls());
  MailTo(Server);
  struct TCase {
    const char* Name;
    std::function<void(TResultInfoList&)> Fill;
    std::string Subject;
    std::string XPriority;
  };
  const std::string Ok = TEMail::DefaultSuccessSubject, Failed = TEMail::DefaultFailedSubject;
  const std::string Warning = " (!!! Speicherplatzwarnung !!!)";
  // An empty result list counts as a failure.
  const TCase Cases[] = {
      {"all jobs succeeded", [](TResultInfoList& R) { AddResult(R, true); AddResult(R, true); }, Ok, "2"},
      {"one job failed", [](TResultInfoList& R) { AddResult(R, true); AddResult(R, false); }, Failed, "5"},
      {"all succeeded, one file below its limit",
       [](TResultInfoList& R) { AddResult(R, true); AddResult(R, true, false, true); }, Ok + Warning, "5"},
      {"a failed job and a destination below its limit",
       [](TResultInfoList& R) { AddResult(R, false, true); }, Failed + Warning, "5"},
      {"no results at all", [](TResultInfoList&) {}, Failed, "5"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TResultInfoList Results;
    C.Fill(Results);
    TFrontEndRecorder Front;
    // With false, no close is asked for.
    EndOfRun(Settings, Results, false, Front.FrontEnd());
    EXPECT_EQ(Front.Log.back(), "Sende E-mail ... erfolgreich");
    const auto Mails = Server.Mails();
    ASSERT_FALSE(Mails.empty());
    // The subject must arrive as plain text, not as an RFC 2047 encoded word.
    EXPECT_EQ(Mails.back().Header("Subject").find("=?UTF-8?"), std::string::npos);
    EXPECT_EQ(Mails.back().Header("Subject"), C.Subject);
    // Only the leading digit of X-Priority is compared.
    EXPECT_EQ(Mails.back().Header("X-Priority").substr(0, 1), C.XPriority);
  }
}

// Several computers mail one administrator: the subject and the report name the computer, and the
// report tells why each failed job failed.
TEST_F(EndOfRunTest, TheMailNamesTheHostAndTheFailedJobsReasons) {
  TSmtpTestServer Server(ImplicitTls());
  MailTo(Server);
  // {host} appears twice, to show that every occurrence is replaced by the local host name.
  Settings.EMail().SetFailedSubject("Backup {host} failed ({host})");
  TResultInfoList Results;
  AddResult(Results, true);
  AddResult(Results, false);
  TFrontEndRecorder Front;
  TEndOfRunFrontEnd FrontEnd = Front.FrontEnd();
  // Jobs are counted from 0 here; index 1 is the failed second job, which the report shows as "Job
  // 2". The <, > and & in its line must come out HTML-escaped.
  FrontEnd.ReasonLines = [](size_t Job) {
    return Job == 1 ? std::vector<std::string>{"2026.12.13 02:00:00: Error: target folder <gone> & away"}
                    : std::vector<std::string>{};
  };
  EndOfRun(Settings, Results, false, FrontEnd);
  const auto Mails = Server.Mails();
  ASSERT_EQ(Mails.size(), 1u);
  const std::string Host = LocalHostName();
  EXPECT_EQ(Mails[0].Header("Subject"), "Backup " + Host + " failed (" + Host + ")");
  const std::string Body = Mails[0].DecodedBody();
  EXPECT_NE(Body.find("<h2>Fehlgeschlagene Jobs auf " + HtmlEscape(Host) + "</h2>"), std::string::npos) << Body;
  EXPECT_NE(Body.find("<h3>Job 2: failed</h3>"), std::string::npos) << Body;
  EXPECT_NE(Body.find("Error: target folder &lt;gone&gt; &amp; away<br>"), std::string::npos) << Body;
  // The reasons section must follow the detail table of the failed job.
  EXPECT_LT(Body.find("Detailansicht: failed"), Body.find("Fehlgeschlagene Jobs")) << "after the tables";
}

// With mailing off, the server receives no SMTP command at all, and only the caption and the
// message pump reach the front end.
TEST_F(EndOfRunTest, MailingOffSendsNothing) {
  TSmtpTestServer Server(ImplicitTls());
  MailTo(Server);
  Settings.EMail().SetActive(false);
  TResultInfoList Results;
  AddResult(Results, true);
  TFrontEndRecorder Front;
  EndOfRun(Settings, Results, false, Front.FrontEnd());
  EXPECT_TRUE(Server.Commands().empty());
  EXPECT_EQ(Front.Events, (std::vector<std::string>{"caption: Start Copy", "process"}));
  EXPECT_TRUE(SavedLogs(Dir).empty());
  EXPECT_EQ(Front.Closes, 0);
}

// A file that cannot be written and a mail that cannot be sent each leave a line; the rest happens.
TEST_F(EndOfRunTest, FailuresLeaveALineAndTheRestHappens) {
  TSmtpTestServer Server(ImplicitTls());
  MailTo(Server);
  Settings.EMail().SetSMTPServer("127.0.0.1");
  Settings.EMail().SetSMTPPort(ClosedLoopbackPort());
  // The system's error text follows ": ", so these lines are matched only by prefix.
  AddJob(1, Dir + "/missing/folder", true, false);
  // With no target directory, nothing may be written at the root; the last check of this block
  // confirms it.
  AddJob(1, "", true, false);
  // A target directory on another computer may hold a link to a file here, or a pipe.
  const std::string Victim = Dir + "/victim.txt";
  std::ofstream(Victim) << "keep";
  fs::create_directories(Dir + "/link");
  // The link must not be followed: the victim keeps its text, and the job gets its own failure
  // line.
  fs::create_symlink(Victim, Dir + "/link/shutdownfile.txt");
  AddJob(1, Dir + "/link", true, false);
  fs::create_directories(Dir + "/fifo");
  // A FIFO with no reader would block a writer; the expected line shows that the job fails and the
  // run goes on.
  ASSERT_EQ(mkfifo((Dir + "/fifo/shutdownfile.txt").c_str(), 0600), 0);
  AddJob(1, Dir + "/fifo/", true, false);
  Settings.Programm().SetSaveLog(true);
  // The saved log goes beside the settings file; here that folder is gone by the end of the run.
  TSettings Moved;
  // The folder "gone" is never created, so the log cannot be saved there.
  Moved.LoadFromFile(Dir + "/gone/pallaston.ini");
  Moved.Programm().SetSaveLog(true);
  TResultInfoList Results;
  AddResult(Results, true);

  TFrontEndRecorder Front;
  EndOfRun(Settings, Results, true, Front.FrontEnd());
  const std::vector<std::string> Expected = {
      "Write Shutdownfile: alpha",
      "Write Shutdownfile failed: " + Dir + "/missing/folder/shutdownfile.txt: ",
      "Write Shutdownfile: alpha",
      "Write Shutdownfile failed: the job has no target directory",
      "Write Shutdownfile: alpha",
      "Write Shutdownfile failed: " + Dir + "/link/shutdownfile.txt: the file is a symbolic link",
      "Write Shutdownfile: alpha",
      "Write Shutdownfile failed: " + Dir + "/fifo/shutdownfile.txt: ",
      "Sende E-Mail: Could not connect",
  };
  // There is no shutdown line because every job has Shutdown false, and the mail line is the last
  // one.
  ASSERT_EQ(Front.Log.size(), Expected.size());
  for (size_t i = 0; i < Expected.size(); ++i) EXPECT_EQ(Front.Log[i].rfind(Expected[i], 0), 0u) << Front.Log[i];
  EXPECT_EQ(ReadFile(Victim), "keep");
  // The log is still saved in Dir after the mail failure.
  EXPECT_EQ(SavedLogs(Dir).size(), 1u);
  EXPECT_EQ(Front.Caption, "Start Copy");
  EXPECT_EQ(Front.Closes, 1);
  EXPECT_FALSE(fs::exists("/shutdownfile.txt"));

  TFrontEndRecorder Second;
  Second.Log = {"a line"};
  // SaveRunLog returns "" on failure and adds one line to the front end's log.
  EXPECT_EQ(SaveRunLog(Moved, Second.FrontEnd()), "");
  ASSERT_EQ(Second.Log.size(), 2u);
  EXPECT_EQ(Second.Log[1].rfind("Save Log failed: " + Dir + "/gone/Pallaston_", 0), 0u) << Second.Log[1];
}

namespace {
// With KeepLogs 2, the new log and the 03 log stay and the 01 and 02 logs go. The notes file has
// no timestamp, and the link, though it has the oldest stamp, is left alone, so its target is
// untouched.
TEST_F(EndOfRunTest, SavedLogsGoToTheLogFolderAndOnlyTheNewestAreKept) {
  // Older saved logs, a file that merely looks alike, and a link named like a saved log that points at
  // a file elsewhere: only the oldest real saved logs go.
  const std::string Logs = Dir + "/logs";
  fs::create_directories(Logs);
  for (const char* Stamp : {"20200101000000", "20200102000000", "20200103000000"})
    WriteFile(Logs + "/Pallaston_" + Stamp + ".log", "old");
  WriteFile(Logs + "/Pallaston_notes.log", "keep");
  WriteFile(Dir + "/victim", "keep");
  fs::create_symlink(Dir + "/victim", Logs + "/Pallaston_20000101000000.log");
  Settings.SetLogFolder(Logs);
  Settings.Programm().SetSaveLog(true);
  Settings.Programm().SetKeepLogs(2);
  TFrontEndRecorder Front;
  Front.Log = {"a line"};
  const std::string Path = SaveRunLog(Settings, Front.FrontEnd());
  ASSERT_EQ(Path.rfind(Logs + "/Pallaston_", 0), 0u) << Path;
  EXPECT_TRUE(fs::exists(Path));
  EXPECT_FALSE(fs::exists(Logs + "/Pallaston_20200101000000.log"));
  EXPECT_FALSE(fs::exists(Logs + "/Pallaston_20200102000000.log"));
  EXPECT_TRUE(fs::exists(Logs + "/Pallaston_20200103000000.log"));
  EXPECT_TRUE(fs::exists(Logs + "/Pallaston_notes.log"));
  EXPECT_EQ(ReadFile(Dir + "/victim"), "keep");
  // With a log folder set, nothing is saved beside the settings file.
  EXPECT_TRUE(SavedLogs(Dir).empty());

  // 0 keeps every one.
  Settings.Programm().SetKeepLogs(0);
  // The count is passed directly; with 0, even the older of the two remaining real logs stays.
  PruneSavedRunLogs(Logs, 0, Front.FrontEnd());
  EXPECT_TRUE(fs::exists(Logs + "/Pallaston_20200103000000.log"));
}
}  // namespace

namespace {
// A link that a user put on the way to the log folder would let the user choose where root writes.
TEST_F(EndOfRunTest, ASavedLogIsNotWrittenThroughAUsersLinkOnTheFoldersWay) {
  // Only root can give a link to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  const std::string Chosen = Dir + "/chosen";
  fs::create_directories(Chosen);
  fs::create_directories(Dir + "/shared");
  fs::create_symlink(Chosen, Dir + "/shared/logs");
  // lchown changes the owner of the link itself, not of the folder it points to; 4242 is a user
  // other than root.
  ASSERT_EQ(lchown((Dir + "/shared/logs").c_str(), 4242, 4242), 0);
  Settings.SetLogFolder(Dir + "/shared/logs/");
  Settings.Programm().SetSaveLog(true);
  TFrontEndRecorder Front;
  Front.Log = {"a line"};
  EXPECT_EQ(SaveRunLog(Settings, Front.FrontEnd()), "");
  ASSERT_EQ(Front.Log.size(), 2u);
  EXPECT_NE(Front.Log[1].find("the symbolic link"), std::string::npos) << Front.Log[1];
  EXPECT_NE(Front.Log[1].find("belongs to user 4242"), std::string::npos) << Front.Log[1];
  // Nothing was written through the user's link.
  EXPECT_TRUE(fs::is_empty(Chosen));

  // Root's own link is followed.
  ASSERT_EQ(lchown((Dir + "/shared/logs").c_str(), 0, 0), 0);
  // Once the link belongs to root, it is followed, and the log lands in the chosen folder.
  EXPECT_EQ(SaveRunLog(Settings, Front.FrontEnd()).rfind(Dir + "/shared/logs/Pallaston_", 0), 0u);
  EXPECT_FALSE(fs::is_empty(Chosen));
}
}  // namespace
