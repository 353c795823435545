// The settings file as its administrator wrote it: commands that only read never write it, and the
// commands that change it write only what they change.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>


#include "config/u_settings.h"
#include "support/files.h"
#include "support/shell_run.h"
#include "support/smtp_server.h"
#include "support/text_pattern.h"

namespace {
// Appending 2>&1 puts the CLI's error stream into Output, so every report a test searches for is
// found there whichever stream it was written to.
TShellRun Shell(const std::string& Command) { return RunShell(Command + " 2>&1"); }

// GUIDs are new on every add.
std::string WithoutGuids(const std::string& Text) {
  // Only braced GUIDs in upper-case hex match, e.g. {0A1B2C3D-0000-1111-2222-333344445555}; a
  // lower-case GUID stays as written and would break the comparison.
  return TextReplaced(Text, "\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}", "{GUID}");
}

// Only the first occurrence of Old is replaced; a missing Old fails the test but returns Text
// unchanged, so the later comparison still shows the whole difference.
std::string Replaced(std::string Text, const std::string& Old, const std::string& New) {
  const size_t at = Text.find(Old);
  EXPECT_NE(at, std::string::npos) << Old;
  if (at != std::string::npos) Text.replace(at, Old.size(), New);
  return Text;
}

class CliSettingsFile : public ::testing::Test {
protected:
  void SetUp() override {
    // Each test gets its own directory, and its mode is set explicitly rather than left to
    // whatever MakeTempDir creates.
    FDir = MakeTempDir("pallaston-settings-file-");
    chmod(FDir.c_str(), 0755);
    FIni = FDir + "/pallaston.ini";
    // The target directory must exist: job add takes it as --target, and the check test points
    // Filename0_0 and DestinationPath0 at it.
    mkdir((FDir + "/target").c_str(), 0755);
  }
  void TearDown() override { RemoveTree(FDir); }

  TShellRun Cli(const std::string& Arguments) {
    // The ini path is single-quoted so spaces in the temporary path don't split it into several
    // arguments.
    return Shell(std::string(PALLASTON_CLI) + " --config '" + FIni + "' " + Arguments);
  }

  std::string FDir;
  std::string FIni;
};

TEST_F(CliSettingsFile, TemplateAndThreeEditsGiveExactlyTheExpectedFile) {
  // The template written by config init is the base of the expected file, so the test needs no
  // copy of the template's text.
  ASSERT_EQ(Cli("config init").Status, 0);
  const std::string Template = ReadFile(FIni);
  const std::string Target = FDir + "/target";
  for (const std::string& Edit :
       {std::string("computer add --name nas01 --ip 127.0.0.1 --mac 00:11:22:33:44:55"),
        "job add --description 'VM images' --computer nas01 --target '" + Target + "' --source /srv/vm/a.img",
        std::string("computer set nas01 --ip 127.0.0.2")}) {
    const TShellRun Run = Cli(Edit);
    ASSERT_EQ(Run.Status, 0) << Edit << "\n" << Run.Output;
  }
  std::string Expected = Replaced(Template,
                                  "the identity copy jobs refer to).\nCount=0\n",
                                  "the identity copy jobs refer to).\nCount=1\nName0=nas01\nIP0=127.0.0.2\n"
                                  "MAC0=00:11:22:33:44:55\nBC0=0.0.0.255\nPort0=7\nGUID0={GUID}\n");
  Expected = Replaced(Expected, "sets one for job 0.\nCount=0\n",
                      "sets one for job 0.\nCount=1\nDescription0=VM images\nFilecount0=1\n"
                      "Filename0_0=/srv/vm/a.img\nDestinationGUID0={GUID}\nDestinationPath0=" +
                          Target + "\nWOL0=0\nShutdownfile0=0\nShutdownDestination0=0\nGUID0={GUID}\n");
  // Both sides carry the literal {GUID}, so this compares every other byte but does not check that
  // DestinationGUID0 equals the computer's GUID0.
  EXPECT_EQ(WithoutGuids(ReadFile(FIni)), Expected);
}

// A file of Windows origin: CRLF line ends, comments between the keys, a key of the administrator's own.
TEST_F(CliSettingsFile, ARemovalRenumbersTheJobsAndKeepsCommentsUnknownKeysAndLineEnds) {
  // Both jobs point at this one computer, so removing a job must leave the Destinations section
  // untouched.
  const std::string Computer = "{11111111-2222-3333-4444-555555555555}";
  const std::string File =
      "; nightly backup\r\n[Destinations]\r\nCount=1\r\nName0=nas\r\nIP0=127.0.0.1\r\nMAC0=00:11:22:33:44:55\r\n"
      "BC0=127.255.255.255\r\nPort0=9\r\nGUID0=" + Computer + "\r\n\r\n[Copyfile]\r\n; two jobs\r\nCount=2\r\n"
      "Description0=first\r\nFilecount0=1\r\nFilename0_0=/srv/a\r\nDestinationGUID0=" + Computer + "\r\n"
      "DestinationPath0=/mnt/a\r\nGUID0={AAAAAAAA-0000-0000-0000-000000000000}\r\n; the second one\r\n"
      "Description1=second\r\nFilecount1=1\r\nFilename1_0=/srv/b\r\nDestinationGUID1=" + Computer + "\r\n"
      "DestinationPath1=/mnt/b\r\nGUID1={BBBBBBBB-0000-0000-0000-000000000000}\r\n\r\n[Program]\r\nOwnKey=mine\r\n"
      "SaveLog=yes\r\n[EMail]\r\nSMTPPass=garbage-that-no-key-deciphers\r\n";
  WriteFile(FIni, File);
  // Removing job 0 by its description renumbers job 1 down: Description1 becomes Description0,
  // Count goes from 2 to 1, and the comment "; the second one" stays where it stood, now after the
  // renumbered keys.
  const TShellRun Run = Cli("job remove first");
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const std::string Expected =
      "; nightly backup\r\n[Destinations]\r\nCount=1\r\nName0=nas\r\nIP0=127.0.0.1\r\nMAC0=00:11:22:33:44:55\r\n"
      "BC0=127.255.255.255\r\nPort0=9\r\nGUID0=" + Computer + "\r\n\r\n[Copyfile]\r\n; two jobs\r\nCount=1\r\n"
      "Description0=second\r\nFilecount0=1\r\nFilename0_0=/srv/b\r\nDestinationGUID0=" + Computer + "\r\n"
      "DestinationPath0=/mnt/b\r\nGUID0={BBBBBBBB-0000-0000-0000-000000000000}\r\n; the second one\r\n"
      "\r\n[Program]\r\nOwnKey=mine\r\nSaveLog=yes\r\n[EMail]\r\nSMTPPass=garbage-that-no-key-deciphers\r\n";
  // An exact byte comparison, so any change to CRLF, to the unknown OwnKey or to the
  // undecipherable SMTPPass fails here.
  EXPECT_EQ(ReadFile(FIni), Expected);
}

// A stored password that the key file in place cannot decipher (the key file was added or lost): the
// commands that only read report it and leave the file alone, so that the right key file makes it
// usable again; set-password is the one command that writes a password.
TEST_F(CliSettingsFile, ReadOnlyCommandsNeverWriteTheFileEvenWithAPasswordTheyCannotDecipher) {
  // The key file's path is derived from the ini path, so it lies in this test's directory.
  const std::string Key = TSettings::KeyFilename(FIni);
  WriteFile(Key, "the right key\n");
  chmod(Key.c_str(), 0600);
  {
    // The password is enciphered and saved with "the right key" before the key content is swapped.
    TSettings Settings;
    Settings.LoadFromFile(FIni);
    Settings.EMail().SetSMTPPass("Geheim-123");
    Settings.SaveToFile();
  }
  // From here on the stored password cannot be deciphered with the key in place.
  WriteFile(Key, "another key\n");
  const std::string Before = ReadFile(FIni);
  // The inode is recorded because a file written to a new file and renamed over the old one gets a
  // new inode even with the same bytes, which the byte comparison alone would miss.
  struct stat Was {};
  ASSERT_EQ(stat(FIni.c_str(), &Was), 0);
  // Each of these five commands must report the password and leave both bytes and inode as they
  // were.
  for (const char* Command : {"config check", "run --dry-run", "writers list", "snapshots list", "config show"}) {
    SCOPED_TRACE(Command);
    const TShellRun Run = Cli(Command);
    EXPECT_NE(Run.Output.find("SMTP-Server-Passwort konnte nicht korrekt"), std::string::npos) << Run.Output;
    EXPECT_EQ(ReadFile(FIni), Before) << Run.Output;
    struct stat Now {};
    ASSERT_EQ(stat(FIni.c_str(), &Now), 0);
    EXPECT_EQ(Now.st_ino, Was.st_ino) << "not even written anew with the same bytes";
  }
  // An edit changes its keys, not the stored password.
  ASSERT_EQ(Cli("computer add --name nas01 --ip 127.0.0.1").Status, 0);
  // With the right key back, the old password deciphers again, which shows the edit under the
  // wrong key kept the stored password as it was.
  WriteFile(Key, "the right key\n");
  {
    TSettings Settings;
    Settings.LoadFromFile(FIni);
    EXPECT_EQ(Settings.EMail().SMTPPass(), "Geheim-123") << "the right key file makes it usable again";
    EXPECT_EQ(Settings.Computerlist().Count(), 1);
  }
  WriteFile(Key, "another key\n");
  // The new password comes on standard input and is enciphered with the key now in place, so
  // loading under that key gives it back.
  ASSERT_EQ(Shell("echo Neu-456 | " + std::string(PALLASTON_CLI) + " --config '" + FIni + "' config set-password").Status, 0);
  TSettings Settings;
  Settings.LoadFromFile(FIni);
  EXPECT_EQ(Settings.EMail().SMTPPass(), "Neu-456");
}
}  // namespace

namespace {
// What a run would trip over, each value with what is used instead; one mistyped GUID is reported where
// it stands and the reading goes on.
TEST_F(CliSettingsFile, ConfigCheckFindsWhatTheRunTripsOver) {
  // The computer GUID is shared by GUID0 in Destinations and DestinationGUID0 in the job.
  const std::string Computer = "{11111111-2222-3333-4444-555555555555}";
  // WOL0=1 makes the job wake its computer, so the MAC and broadcast checks apply; computer "zero"
  // has an all-zero MAC but is woken by no job until the "zero MAC" case points the job at it.
  const std::string Good =
      "[Destinations]\nCount=2\nName0=nas\nIP0=127.0.0.1\nMAC0=00:11:22:33:44:55\nBC0=127.255.255.255\nPort0=9\n"
      "GUID0=" + Computer + "\nName1=zero\nIP1=127.0.0.1\nMAC1=00:00:00:00:00:00\nBC1=127.255.255.255\nPort1=9\n"
      "GUID1={22222222-2222-3333-4444-555555555555}\n"
      "[Copyfile]\nCount=1\nDescription0=vm\nFilecount0=1\nFilename0_0=" + FDir + "/target\nDestinationGUID0=" +
      Computer + "\nDestinationPath0=" + FDir + "/target\nWOL0=1\nGUID0={AAAAAAAA-0000-0000-0000-000000000000}\n"
      "[Program]\nAllowLocalTarget=1\nSnapshotProvider=none\n[EMail]\nActive=0\n";
  WriteFile(FIni, Good);
  chmod(FIni.c_str(), 0600);
  // This clean run must pass, so each later failure comes from the one replaced text alone.
  TShellRun Clean = Cli("config check");
  ASSERT_EQ(Clean.Status, 0) << Clean.Output;

  // Each case replaces the first occurrence of Old with New; for "GUID" that is the Destinations
  // line, which stands before the job's DestinationGUID0.
  const struct {
    const char* Name;
    std::string Old, New, Expected;
  } Cases[] = {
      {"buffer", "[Program]\n", "[Program]\nCopyBufferSize=1\n",
       "[Program] CopyBufferSize: 1 is out of range (512 .. 67108864); 512 is used"},
      {"logs", "[Program]\n", "[Program]\nKeepLogs=-5\n", "[Program] KeepLogs: -5 is out of range (0 keeps all); 30 is used"},
      {"switch", "AllowLocalTarget=1", "AllowLocalTarget=2", "[Program] AllowLocalTarget: 2 is out of range (0 or 1); 1 is used"},
      {"language", "[Program]\n", "[Program]\nLanguage=7\n",
       "[Program] Language: 7 is out of range (0 German, 1 English); 0 is used"},
      {"priority", "[EMail]\n", "[EMail]\nSuccessPriority=9\n",
       "[EMail] SuccessPriority: 9 is out of range (0 highest .. 4 lowest); normal priority (2) is used"},
      {"CA file", "Active=0", "Active=1\nRecipientsCount=1\nRecipient0=a@example.test\nSMTPCAFile=" + FDir + "/ca.pem",
       "[EMail] SMTPCAFile: " + FDir + "/ca.pem cannot be read (No such file or directory): the report mail fails"},
      {"zero MAC", "DestinationGUID0=" + Computer, "DestinationGUID0={22222222-2222-3333-4444-555555555555}",
       "[Copyfile] WOL0: job \"vm\" wakes computer \"zero\", which has no usable MAC address (\"00:00:00:00:00:00\"): "
       "the wake packet reaches no network card"},
      {"broadcast", "BC0=127.255.255.255", "BC0=0.0.0.255",
       "[Copyfile] WOL0: job \"vm\" wakes computer \"nas\", which has no usable broadcast address (0.0.0.255): the "
       "wake packet cannot be sent there"},
      {"GUID", "GUID0=" + Computer, "GUID0={1111111X-2222-3333-4444-555555555555}",
       "[Destinations] GUID0: \"{1111111X-2222-3333-4444-555555555555}\" is no GUID"},
      // A job edited in the window would take the first of two computers of one name.
      {"same name", "Name1=zero", "Name1=nas",
       "[Destinations] Name1: \"nas\" is also the name of computer 0 (\"nas\"); names must differ in more than letter case"},
      {"same name in other case", "Name1=zero", "Name1=NAS",
       "[Destinations] Name1: \"NAS\" is also the name of computer 0 (\"nas\"); names must differ in more than letter case"},
  };
  // A fault must give status 1 and one report line, prefixed with the ini path and ended by a
  // newline; no "unknown key" line proves that every inserted key is recognised.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteFile(FIni, Replaced(Good, C.Old, C.New));
    const TShellRun Run = Cli("config check");
    EXPECT_EQ(Run.Status, 1) << Run.Output;
    EXPECT_NE(Run.Output.find(FIni + ": " + C.Expected + "\n"), std::string::npos) << Run.Output;
    EXPECT_EQ(Run.Output.find("unknown key"), std::string::npos) << Run.Output;
  }
  // The GUID stops no reading: what stands after it is still checked.
  WriteFile(FIni, Replaced(Replaced(Good, "GUID0=" + Computer, "GUID0=nonsense"), "[Program]\n", "[Program]\nKeepLogs=-1\n"));
  const TShellRun Run = Cli("config check");
  EXPECT_NE(Run.Output.find("[Destinations] GUID0: \"nonsense\" is no GUID"), std::string::npos) << Run.Output;
  EXPECT_NE(Run.Output.find("[Program] KeepLogs: -1 is out of range"), std::string::npos) << Run.Output;
  // Neither fault may end the loading early.
  EXPECT_EQ(Run.Output.find("loading stopped"), std::string::npos) << Run.Output;
}
}  // namespace
