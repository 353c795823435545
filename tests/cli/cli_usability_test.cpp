// What an administrator meets at the prompt: the help of a command group, the bash completion of names,
// and the planned result of a dry run as JSON.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/files.h"
#include "support/loop_volume.h"
#include "support/shell_run.h"
#include "support/smtp_server.h"

namespace {
// Runs Command through RunShell; the tests read the Status and the combined Output it returns.
TShellRun Shell(const std::string& Command) { return RunShell(Command); }

// Each test gets a fresh temporary folder and a settings file with two computers and two jobs. The
// first job copies a 1000-byte src.img. The second names gone.img, which is never written, so a
// dry run plans one success and one failure.
class CliUsability : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = MakeTempDir("pallaston-usability-");
    FIni = FDir + "/pallaston.ini";
    // The jobs' DestinationPath must exist, so only the missing source can make the second job
    // fail.
    mkdir((FDir + "/target").c_str(), 0755);
    // Exactly 1000 bytes, so that the planned JSON of the first job reads "bytes": 1000.
    WriteFile(FDir + "/src.img", std::string(1000, 'x'));
    // Two computers, two jobs; names and descriptions with blanks as administrators write them.
    WriteFile(FIni, "[Destinations]\nCount=2\nName0=nas01\nIP0=127.0.0.1\nGUID0={11111111-2222-3333-4444-555555555555}\n"
                    "Name1=backup box\nIP1=127.0.0.1\nGUID1={21111111-2222-3333-4444-555555555555}\n"
                    "[Copyfile]\nCount=2\nDescription0=VM images\nFilecount0=1\nFilename0_0=" + FDir + "/src.img\n"
                    "DestinationGUID0={11111111-2222-3333-4444-555555555555}\nDestinationPath0=" + FDir + "/target\n"
                    "GUID0={AAAAAAAA-0000-0000-0000-000000000000}\nDescription1=Mail\nFilecount1=1\n"
                    "Filename1_0=" + FDir + "/gone.img\nDestinationGUID1={11111111-2222-3333-4444-555555555555}\n"
                    "DestinationPath1=" + FDir + "/target\nGUID1={BBBBBBBB-0000-0000-0000-000000000000}\n"
                    "[Program]\nAllowLocalTarget=1\nTimeOutStartUp=0\nSnapshotProvider=none\n");
    // Mode 0600, so the settings file can be read and written by its owner alone.
    chmod(FIni.c_str(), 0600);
  }
  // Removes the whole folder, together with complete.sh and planned.json when a test made them.
  void TearDown() override { RemoveTree(FDir); }

  // What the completion offers for the words of a command line, the last one being completed.
  std::string Complete(const std::string& Words) {
    // Stubs stand in for _init_completion and _filedir, so the completion script runs without the
    // bash-completion package. COMP_CWORD points at the last word. For "computer set b" the words
    // are program, --config, ini, computer, set and b, so COMP_CWORD is 5 and cur is "b".
    const std::string script = FDir + "/complete.sh";
    std::ofstream(script) << "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; "
                             "cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
                             "_filedir() { :; }\n"
                             "source '" PALLASTON_SOURCE_DIR "/dist/completion/pallaston-cli'\n"
                             "COMP_WORDS=('" PALLASTON_CLI "' --config '" + FIni + "' " + Words + ")\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_pallaston_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // Stderr is merged into the result, so an error while sourcing the script shows up in the
    // compared text and fails the expectation.
    return Shell("bash '" + script + "' 2>&1").Output;
  }

  std::string FDir, FIni;
};

// For each group, --help must exit 0 and list every subcommand given in the table.
TEST_F(CliUsability, AGroupsHelpListsItsSubcommands) {
  const struct {
    const char* Group;
    std::vector<std::string> Subcommands;
  } Groups[] = {
      {"computer", {"computer add", "computer remove", "computer set"}},
      {"job", {"job add", "job remove", "job set"}},
      {"config", {"config check", "config init", "config set-password", "config show"}},
      {"snapshots", {"snapshots delete-all", "snapshots list"}},
      {"writers", {"writers list", "writers status"}},
  };
  for (const auto& G : Groups) {
    SCOPED_TRACE(G.Group);
    const TShellRun Run = Shell(std::string(PALLASTON_CLI) + " " + G.Group + " --help 2>&1");
    EXPECT_EQ(Run.Status, 0) << Run.Output;
    // The "\n  " prefix counts a subcommand only where it starts a line indented by two blanks,
    // not where it is merely mentioned in other text.
    for (const std::string& S : G.Subcommands) EXPECT_NE(Run.Output.find("\n  " + S), std::string::npos) << Run.Output;
  }
  // Without --help the group still says what it needs.
  EXPECT_EQ(Shell(std::string(PALLASTON_CLI) + " computer 2>&1").Status, 2);
}

TEST_F(CliUsability, CompletionOffersComputerNamesAndJobDescriptions) {
  // The quoted empty word is the word being completed, so every computer is offered in settings
  // order, and the blank in a name is escaped with a backslash.
  EXPECT_EQ(Complete("computer remove ''"), "nas01\nbackup\\ box\n");
  EXPECT_EQ(Complete("computer set b"), "backup\\ box\n");
  EXPECT_EQ(Complete("wake n"), "nas01\n");
  EXPECT_EQ(Complete("job add --computer ''"), "nas01\nbackup\\ box\n");
  // The prefix "V" keeps "VM images" and drops "Mail".
  EXPECT_EQ(Complete("job remove V"), "VM\\ images\n");
  EXPECT_EQ(Complete("job set ''"), "VM\\ images\nMail\n");
  // After a group name, its subcommands and --help are offered, in this order.
  EXPECT_EQ(Complete("computer ''"), "add\nset\nremove\n--help\n");
}

// The dry run ends with status 1 because the Mail job has nothing to copy. Its text still goes to
// standard output, while the JSON file records the same plan.
TEST_F(CliUsability, DryRunWritesThePlannedResultAsJson) {
  const std::string json = FDir + "/planned.json";
  const TShellRun Run = Shell(std::string(PALLASTON_CLI) + " --config '" + FIni + "' run --dry-run --json '" + json + "' 2>&1");
  EXPECT_EQ(Run.Status, 1) << Run.Output;
  EXPECT_NE(Run.Output.find("would fail"), std::string::npos) << "the text still goes to standard output\n" << Run.Output;
  const std::string planned = ReadFile(json);
  EXPECT_NE(planned.find("\"exit_status\": 1"), std::string::npos) << planned;
  EXPECT_NE(planned.find("\"dry_run\": true"), std::string::npos) << planned;
  // The first job plans a success: outcome 0, an empty reason, one file and the 1000 bytes of
  // src.img.
  EXPECT_NE(planned.find("{\"description\": \"VM images\", \"outcome\": 0, \"outcome_text\": \"success\", \"reason\": \"\", "
                         "\"bytes\": 1000, \"files\": 1"),
            std::string::npos)
      << planned;
  // The second job plans a failure: outcome 1, with a reason that names the missing source path.
  EXPECT_NE(planned.find("{\"description\": \"Mail\", \"outcome\": 1, \"outcome_text\": \"failed\", \"reason\": \"source " +
                         FDir + "/gone.img: nothing to copy\""),
            std::string::npos)
      << planned;
  // system answers 0 only when python3 exits 0, that is, when json.load parsed the whole file.
  EXPECT_EQ(system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + json + "'").c_str()), 0);
}

// The dry run judges the room on the target by what the copy will need: a night whose old copies give
// their place, or whose last copies take only their changed blocks, is not called a failure.
TEST_F(CliUsability, DryRunJudgesTheTargetsRoomByWhatTheCopyNeeds) {
  if (!CanMountLoopVolumes()) {
    GTEST_SKIP() << "needs root";
  }
  // 1 << 20 is 1048576 bytes.
  constexpr int MiB = 1 << 20;
  WriteFile(FDir + "/disk.img", std::string(6 * MiB, 'd'));
  // Traced against the 8 MiB target and the 6 MiB disk.img. With 5 MiB of filler only about 3 MiB
  // is free, so the run would fail. With 1 MiB of filler and a 6 MiB old copy, 1 MiB is free, but
  // replacing the copy frees 6 MiB more, so it would run. A second name keeps those 6 MiB in use,
  // so it would fail.
  const struct {
    const char* Name;
    int FillerMiB;      // other data on the 8 MiB target
    bool OldCopy;       // a 6 MiB copy of disk.img is there
    bool SecondName;    // ... with a second name on the target, so replacing it frees nothing
    bool History;
    const char* Verdict;
    bool MayFit;
  } Cases[] = {
      {"room enough", 0, false, false, false, "would run", false},
      {"no room, nothing there", 5, false, false, false, "would fail", false},
      {"old copy gives its place", 1, true, false, false, "would run", true},
      {"old copy has a second name", 1, true, true, false, "would fail", false},
      {"history, last copy there", 1, true, false, true, "would run", true},
      {"history, nothing there", 5, false, false, true, "would fail", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh 8 MiB tmpfs for each case, so no case sees another case's files.
    TLoopVolume target(TLoopFs::Tmpfs, 8);
    ASSERT_TRUE(target.Ok()) << target.Error();
    if (C.FillerMiB > 0) WriteFile(target.Path("filler"), std::string(C.FillerMiB * MiB, 'f'));
    if (C.OldCopy) WriteFile(target.Path("disk.img"), std::string(6 * MiB, 'o'));
    if (C.SecondName) {
      // A hard link keeps the old copy's blocks in use after disk.img is replaced.
      ASSERT_EQ(link(target.Path("disk.img").c_str(), target.Path("other").c_str()), 0);
    }
    const std::string ini = FDir + "/room.ini";
    // KeepLast=3 is written only in the history cases, so the same volume layout is judged with
    // and without history.
    WriteFile(ini, "[Destinations]\nCount=1\nName0=nas01\nIP0=127.0.0.1\nGUID0={11111111-2222-3333-4444-555555555555}\n"
                   "[Copyfile]\nCount=1\nDescription0=VM\nFilecount0=1\nFilename0_0=" + FDir + "/disk.img\n"
                   "DestinationGUID0={11111111-2222-3333-4444-555555555555}\nDestinationPath0=" + target.MountPoint() +
                   "\nGUID0={AAAAAAAA-0000-0000-0000-000000000000}\n"
                   "[Program]\nAllowLocalTarget=1\nTimeOutStartUp=0\nSnapshotProvider=none\nIndexDir=" + FDir + "/index\n" +
                   (C.History ? "KeepLast=3\n" : ""));
    chmod(ini.c_str(), 0600);
    const TShellRun Run = Shell(std::string(PALLASTON_CLI) + " --config '" + ini + "' run --dry-run 2>&1");
    EXPECT_NE(Run.Output.find(C.Verdict), std::string::npos) << Run.Output;
    // The hint must appear exactly when MayFit is set. A case with room enough outright, or with
    // no copy to reuse, must not print "may still fit".
    EXPECT_EQ(Run.Output.find("may still fit") != std::string::npos, C.MayFit) << Run.Output;
  }
}
}  // namespace
