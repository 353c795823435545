// config get|set on a settings file written by hand (CRLF line ends, comments, keys out of order): each
// value a key takes changes exactly its line; each value it does not take is refused with status 2, leaves
// the file byte for byte, and is what config check reports in a file; the SMTP password never shows.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "config/settings_keys.h"
#include "config/u_settings.h"
#include "support/files.h"
#include "support/shell_run.h"
#include "support/smtp_server.h"  // MakeTempDir, RemoveTree

namespace {
// Destinations.GUID0 holds kGuid in upper case, while Copyfile.DestinationGUID0 holds the same
// GUID in lower case. The two spellings differ only in letter case, and the file must still load
// with them.
const char kGuid[] = "{AAAAAAAA-2222-3333-4444-BBBBBBBBBBBB}";
const char kGuidLower[] = "{aaaaaaaa-2222-3333-4444-bbbbbbbbbbbb}";

// Lines splits on '\n' alone, so each line of a CRLF file keeps its trailing '\r'. For example,
// "a\r\nb\r\n" gives {"a\r", "b\r"}: pos runs 0, 3, 6, and then stops at the size, so a final line
// end adds no empty element. An empty text gives no lines.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < Text.size();) {
    size_t end = Text.find('\n', pos);
    if (end == std::string::npos) end = Text.size();
    lines.push_back(Text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The lines of After that are not in Before at the same place, once the one line that changed or was
// added is found; empty when the files differ anywhere else.
std::vector<std::string> ChangedLines(const std::string& Before, const std::string& After) {
  // Both files are split the same way, so the '\r' left on each line takes part in every
  // comparison.
  const std::vector<std::string> a = Lines(Before), b = Lines(After);
  // head counts the leading lines that both files share. tail then counts the shared trailing
  // lines, taken only from what is left after head, so the two counts never overlap.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  // The result is After's middle. For example, Before {x, y, z} and After {x, n, y, z} give head 1
  // and tail 2, so {n}. {x, n, z} gives head 1 and tail 1, so {n}. Identical files give an empty
  // result.
  return std::vector<std::string>(b.begin() + static_cast<std::ptrdiff_t>(head),
                                  b.end() - static_cast<std::ptrdiff_t>(tail));
}

// Each test gets its own temporary folder holding a settings file written from FOriginal.
// FOriginal stays the reference for every byte-for-byte comparison.
class CliConfigKeys : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = MakeTempDir("pallaston-keys-");
    FIni = FDir + "/pallaston.ini";
    FOriginal = std::string("; written by hand\r\n") +
                "[Program]\r\nSaveLog=1\r\n; the buffer\r\nCopyBufferSize=65536\r\nSnapshotProvider=none\r\n"
                "WritersDir=" + FDir + "/writers\r\nSnapshotStateDir=" + FDir + "/state\r\nIndexDir=" + FDir +
                "/index\r\n\r\n"
                "[Destinations]\r\nCount=1\r\nName0=nas\r\nIP0=127.0.0.1\r\nMAC0=00:11:22:33:44:55\r\n"
                "BC0=127.255.255.255\r\nPort0=9\r\nGUID0=" + kGuid + "\r\n"
                "[Copyfile]\r\nCount=1\r\nDescription0=vms\r\nFilecount0=1\r\nFilename0_0=" + FDir + "/a.img\r\n"
                "DestinationGUID0=" + kGuidLower + "\r\nDestinationPath0=" + FDir + "\r\nGUID0={00000000-0000-0000-0000-000000000001}\r\n"
                "; mail below\r\n"
                "[EMail]\r\nActive=1\r\nRecipientsCount=1\r\nRecipient0=admin@example.org\r\nSMTPServer=127.0.0.1\r\n";
    // Reset is called before each case as well, so every case starts from these exact bytes.
    Reset();
  }
  void TearDown() override { RemoveTree(FDir); }
  // Reset restores both the content and the owner-only mode 0600.
  void Reset() {
    WriteFile(FIni, FOriginal);
    chmod(FIni.c_str(), 0600);
  }
  // Standard error is merged into Output, so refusal messages are checked there. Arguments go to
  // the shell unquoted, so callers quote values that hold spaces or braces themselves.
  TShellRun Cli(const std::string& Arguments) {
    return RunShell(std::string(PALLASTON_CLI) + " --config '" + FIni + "' " + Arguments + " 2>&1");
  }

  std::string FDir, FIni, FOriginal;
};

// Key names match without regard to case: "program.copybuffersize" replaces the CopyBufferSize
// line. Values are normalised: "yes" and "on" are written as 1, and "BTRFS" as btrfs.
// DestinationGUID0 given the destination's name "NAS" is stored as that destination's GUID. Keys
// absent from the file, such as KeepDaily, are added as one line.
TEST_F(CliConfigKeys, AValueTheKeyTakesChangesOnlyItsLine) {
  const struct {
    const char* Key;
    const char* Value;
    std::string Line;  // the line written (replaced or added), without its line end
    const char* Get;   // what config get prints afterwards
  } cases[] = {
      {"Program.KeepDaily", "7", "KeepDaily=7", "7"},
      {"program.copybuffersize", "1048576", "CopyBufferSize=1048576", "1048576"},
      {"Program.VerifyAfterCopy", "yes", "VerifyAfterCopy=1", "1"},
      {"Program.SnapshotProvider", "BTRFS", "SnapshotProvider=btrfs", "btrfs"},
      {"Program.MetricsFile", "/var/lib/prometheus/node-exporter/pallaston.prom",
       "MetricsFile=/var/lib/prometheus/node-exporter/pallaston.prom", "/var/lib/prometheus/node-exporter/pallaston.prom"},
      {"Program.ReadBackDays", "0", "ReadBackDays=0", "0"},
      {"EMail.SMTPServer", "mail.example.org", "SMTPServer=mail.example.org", "mail.example.org"},
      {"EMail.SMTPPort", "587", "SMTPPort=587", "587"},
      {"EMail.FailedPriority", "0", "FailedPriority=0", "0"},
      {"EMail.SuccessSubject", "Backup {host} ok", "SuccessSubject=Backup {host} ok", "Backup {host} ok"},
      {"Copyfile.KeepDaily0", "14", "KeepDaily0=14", "14"},
      {"Copyfile.WOL0", "on", "WOL0=1", "1"},
      {"Copyfile.DestinationGUID0", "NAS", std::string("DestinationGUID0=") + kGuid, kGuid},
      {"Destinations.IP0", "192.0.2.7", "IP0=192.0.2.7", "192.0.2.7"},
      {"Destinations.Port0", "7", "Port0=7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    Reset();
    // The value is single-quoted so that "Backup {host} ok" reaches the program as one argument.
    TShellRun set = Cli(std::string("config set ") + c.Key + " '" + c.Value + "'");
    ASSERT_EQ(set.Status, 0) << set.Output;
    const std::string after = ReadFile(FIni);
    // A value equal to the old one still stands in the file as set, on its own line.
    EXPECT_EQ(ChangedLines(FOriginal, after), std::vector<std::string>{c.Line + "\r"}) << after;
    TShellRun get = Cli(std::string("config get ") + c.Key);
    EXPECT_EQ(get.Status, 0) << get.Output;
    // config get prints the stored value followed by one '\n'. For DestinationGUID0 that value is
    // the upper-case GUID.
    EXPECT_EQ(get.Output, std::string(c.Get) + "\n");
  }

  // A job's own value set to "" lets the [Program] value hold again: the key goes.
  Reset();
  // Setting and then clearing the job's value must give back the original bytes exactly.
  ASSERT_EQ(Cli("config set Copyfile.KeepDaily0 3").Status, 0);
  ASSERT_EQ(Cli("config set Copyfile.KeepDaily0 ''").Status, 0);
  EXPECT_EQ(ReadFile(FIni), FOriginal);
  // A recipient with the next number is added, with the count.
  ASSERT_EQ(Cli("config set EMail.Recipient1 ops@example.org").Status, 0);
  TSettings loaded;
  loaded.LoadFromFile(FIni);
  EXPECT_EQ(loaded.EMail().Recipients(), (std::vector<std::string>{"admin@example.org", "ops@example.org"}));
}

// A refused value leaves the file unchanged. Written by hand instead, the same value makes config
// check fail with status 1 and name the section and key.
TEST_F(CliConfigKeys, AValueTheKeyDoesNotTakeIsRefusedAndIsWhatConfigCheckReports) {
  const struct {
    const char* Key;
    const char* Value;
    int Status;
    // Status is 2 for a value or key the program refuses. It is 1 for an index past the list:
    // Copyfile.KeepDaily5 with Count=1, and Recipient3 while only Recipient0 exists.
    const char* Checked;  // the line of the file that config check must report, "" where a file cannot say it
  } cases[] = {
      {"Program.KeepDaily", "-1", 2, "[Program] KeepDaily:"},
      {"Program.KeepDaily", "seven", 2, "[Program] KeepDaily:"},
      {"Program.CopyBufferSize", "100", 2, "[Program] CopyBufferSize:"},
      {"Program.CopyStallTimeOut", "0", 2, "[Program] CopyStallTimeOut:"},
      {"Program.SnapshotProvider", "zfs", 2, "[Program] SnapshotProvider:"},
      {"Program.IndexDir", "relative/index", 2, "[Program] IndexDir:"},
      {"Program.VerifyAfterCopy", "2", 2, "[Program] VerifyAfterCopy:"},
      {"Program.ReadBackDays", "-3", 2, "[Program] ReadBackDays:"},
      {"EMail.SMTPPort", "70000", 2, "[EMail] SMTPPort:"},
      {"EMail.FailedPriority", "5", 2, "[EMail] FailedPriority:"},
      {"Copyfile.KeepDaily0", "-3", 2, "[Copyfile] KeepDaily0:"},
      {"Copyfile.WOL0", "maybe", 2, "[Copyfile] WOL0:"},
      {"Copyfile.DestinationGUID0", "nosuch", 2, "[Copyfile] DestinationGUID0:"},
      {"Destinations.MAC0", "00:11", 2, "[Destinations] MAC0:"},
      {"Destinations.Name0", "-rf", 2, ""},
      {"Program.Bogus", "1", 2, "[Program] Bogus: unknown key"},
      {"Copyfile.KeepDaily", "1", 2, ""},
      {"Copyfile.KeepDaily5", "1", 1, ""},
      {"EMail.Recipient3", "x@example.org", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + "=" + c.Value);
    Reset();
    TShellRun set = Cli(std::string("config set ") + c.Key + " '" + c.Value + "'");
    EXPECT_EQ(set.Status, c.Status) << set.Output;
    // Every refusal names the program at the start of its message.
    EXPECT_NE(set.Output.find("pallaston-cli: "), std::string::npos) << set.Output;
    EXPECT_EQ(ReadFile(FIni), FOriginal);
    // An empty Checked skips the hand-written half, for example Name0 "-rf" or KeepDaily with no
    // job number.
    if (!*c.Checked) continue;
    // The same value written by hand.
    const std::string key = std::string(c.Key).substr(std::string(c.Key).find('.') + 1);
    const std::string section = std::string(c.Key).substr(0, std::string(c.Key).find('.'));
    std::string edited = FOriginal;
    const size_t header = edited.find("[" + section + "]\r\n");
    ASSERT_NE(header, std::string::npos);
    // The offset 4 counts "[", "]" and "\r\n". For EMail, 5 + 4 = 9 bytes past the header's start,
    // so the key becomes the section's first line.
    edited.insert(header + section.size() + 4, key + "=" + c.Value + "\r\n");
    WriteFile(FIni, edited);
    TShellRun check = Cli("config check");
    EXPECT_EQ(check.Status, 1);
    EXPECT_NE(check.Output.find(c.Checked), std::string::npos) << check.Output;
  }
}

TEST_F(CliConfigKeys, TheSmtpPasswordIsReadFromStandardInputStoredEncipheredAndNeverShown) {
  // Before any password is set, config get prints this exact text.
  EXPECT_EQ(Cli("config get EMail.SMTPPass").Output, "(nicht gesetzt)\n");
  // On the command line every user could read it in the process list.
  TShellRun refused = Cli("config set EMail.SMTPPass Geheim-456");
  EXPECT_EQ(refused.Status, 2) << refused.Output;
  EXPECT_EQ(ReadFile(FIni), FOriginal);

  // "-" makes the program read the value from standard input. The newline that printf adds is not
  // stored, since the loaded value at 189 is exactly "Geheim-456".
  TShellRun set = RunShell("printf 'Geheim-456\\n' | " + std::string(PALLASTON_CLI) + " --config '" + FIni +
                           "' config set EMail.SMTPPass - 2>&1");
  ASSERT_EQ(set.Status, 0) << set.Output;
  const std::string after = ReadFile(FIni);
  EXPECT_EQ(after.find("Geheim-456"), std::string::npos);
  const std::vector<std::string> changed = ChangedLines(FOriginal, after);
  ASSERT_EQ(changed.size(), 1u) << after;
  // The one changed line must begin with the key "SMTPPass=", so the stored form stands on that
  // line.
  EXPECT_EQ(changed[0].rfind("SMTPPass=", 0), 0u);
  TSettings loaded;
  loaded.LoadFromFile(FIni);
  EXPECT_EQ(loaded.EMail().SMTPPass(), "Geheim-456");

  for (const char* command : {"config get EMail.SMTPPass", "config get email.smtppass", "config show"}) {
    TShellRun shown = Cli(command);
    EXPECT_EQ(shown.Status, 0) << command;
    EXPECT_EQ(shown.Output.find("Geheim-456"), std::string::npos) << command;
    // substr(9, 12) skips the 9 characters of "SMTPPass=" and takes up to 12 characters of the
    // stored form. No output may contain that piece.
    EXPECT_EQ(shown.Output.find(changed[0].substr(9, 12)), std::string::npos) << command;  // nor enciphered
  }
  // Once set, the password shows only as this fixed text.
  EXPECT_EQ(Cli("config get EMail.SMTPPass").Output, "(gesetzt, wird nicht angezeigt)\n");
}

TEST_F(CliConfigKeys, ConfigCheckReportsAKeyOrSectionGivenTwice) {
  std::string twice = FOriginal;
  // 11 is the length of "SaveLog=1\r\n". That line stays, and KeepDaily=3 follows it.
  twice.replace(twice.find("SaveLog=1\r\n"), 11, "SaveLog=1\r\nKeepDaily=3\r\n");
  // The replaced "\r\n" ends the IndexDir line, so the replacement starts with "\r\n" to keep it.
  // A comment and a lower-case duplicate follow, and then the remaining blank line.
  twice.replace(twice.find("\r\n\r\n[Destinations]"), 2, "\r\n; again\r\nkeepdaily=9\r\n");
  // A second [Program] section, spelled in lower case, is appended at the end.
  WriteFile(FIni, twice + "[program]\r\nKeepLast=2\r\n");
  TShellRun check = Cli("config check");
  EXPECT_EQ(check.Status, 1);
  // The report uses the duplicate's own spelling, "keepdaily", and names both values: 3 is read
  // and 9 is ignored.
  EXPECT_NE(check.Output.find("[Program] keepdaily: given more than once; only the first value (\"3\") is read, \"9\" is ignored"),
            std::string::npos)
      << check.Output;
  EXPECT_NE(check.Output.find("[program]: section given more than once"), std::string::npos) << check.Output;
  // What config get says is what the run reads: the first.
  WriteFile(FIni, FOriginal + "[Program]\r\nKeepDaily=3\r\n");
  // The appended section's KeepDaily=3 is not taken. The first [Program] has no KeepDaily, so get
  // prints 0.
  EXPECT_EQ(Cli("config get Program.KeepDaily").Output, "0\n");
}
// For each [Program] key in SettingsKeys, the example file's text between [Program] and [EMail]
// must name the key after "; " or ", ". Somewhere after that it must show "[" followed by the
// default, or "[empty" when the default is "". A default of "0" therefore needs "[0".
TEST(SettingsTemplate, NamesEveryProgramKeyWithItsDefault) {
  const std::string text = ReadFile(std::string(PALLASTON_SOURCE_DIR) + "/examples/pallaston.ini");
  const size_t begin = text.find("[Program]"), end = text.find("[EMail]");
  // This fails when [Program] is missing or stands after [EMail].
  ASSERT_LT(begin, end);
  const std::string program = text.substr(begin, end - begin);
  for (const TSettingsKey& key : SettingsKeys()) {
    if (key.Section != std::string("Program")) continue;
    const size_t at = program.find(std::string("; ") + key.Name);
    const size_t listed = at != std::string::npos ? at : program.find(std::string(", ") + key.Name);
    ASSERT_NE(listed, std::string::npos) << key.Name;
    const std::string bracket = std::string("[") + (*key.Default ? key.Default : "empty");
    // The search starts at the key's name, so the bracket may be on any later line.
    EXPECT_NE(program.find(bracket, listed), std::string::npos) << key.Name << " " << bracket;
  }
}
}  // namespace
