// The administrator's commands of pallaston-cli on real settings files: config init, check, show and
// set-password, computer and job add|set|remove, and where the program looks for its settings.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/u_settings.h"
#include "support/files.h"
#include "support/shell_run.h"
#include "support/smtp_server.h"

namespace fs = std::filesystem;

namespace {
using TRun = TShellRun;

// Runs a shell command line (stdout and stderr together).
TRun Shell(const std::string& Command) { return RunShell(Command + " 2>&1"); }

// Runs the built command-line program at PALLASTON_CLI through a shell against a settings file and
// checks exit statuses, printed text and the file left behind, often by loading it with TSettings.
// CliAdmin gives each test its own temporary directory, made in SetUp with mode 0755 and removed
// with its contents in TearDown. Cli passes that directory's pallaston.ini with --config, so no
// test touches the settings of another test or of the system. The tables expect status 0 for
// success, 1 for a refusal or problems found, and 2 for invalid arguments.
class CliAdmin : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = MakeTempDir("pallaston-admin-");
    chmod(FDir.c_str(), 0755);
    FIni = FDir + "/pallaston.ini";
  }
  void TearDown() override { RemoveTree(FDir); }

  // Arguments go in unquoted, so callers put single quotes around paths and descriptions
  // themselves; only FIni is quoted here.
  TRun Cli(const std::string& Arguments) { return Shell(std::string(PALLASTON_CLI) + " --config '" + FIni + "' " + Arguments); }

  std::string FDir;
  std::string FIni;
};

TEST_F(CliAdmin, InitWritesTheTemplateOnceReadableForTheOwnerOnlyAndItChecksClean) {
  // init must write a copy of the example template that is identical byte for byte, with mode
  // 0600, and the result must pass config check.
  TRun init = Cli("config init");
  ASSERT_EQ(init.Status, 0) << init.Output;
  struct stat st {};
  ASSERT_EQ(stat(FIni.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(FIni), ReadFile(std::string(PALLASTON_SOURCE_DIR) + "/examples/pallaston.ini"));
  TRun check = Cli("config check");
  EXPECT_EQ(check.Status, 0) << check.Output;

  // Never over an existing file, nor through a link.
  WriteFile(FIni, "[Program]\nSaveLog=0\n");
  // A second init over an existing file exits with 1 and leaves the file's content as it was.
  EXPECT_EQ(Cli("config init").Status, 1);
  EXPECT_EQ(ReadFile(FIni), "[Program]\nSaveLog=0\n");
  WriteFile(FDir + "/victim", "keep");
  fs::create_symlink(FDir + "/victim", FDir + "/link.ini");
  // Pointing init at a symlink is refused as well, and the file the link points to keeps its
  // content.
  EXPECT_EQ(Cli("config init '" + FDir + "/link.ini'").Status, 1);
  EXPECT_EQ(ReadFile(FDir + "/victim"), "keep");
}

TEST_F(CliAdmin, ComputersAndJobsAreAddedChangedAndRemovedInTheFileTheWindowProgramReads) {
  ASSERT_EQ(Cli("config init").Status, 0);
  const std::string target = FDir + "/target";
  fs::create_directories(target);
  WriteFile(FDir + "/a.img", "a");
  WriteFile(FDir + "/b.img", "b");
  ASSERT_EQ(Cli("computer add --name nas01 --ip 192.0.2.10 --mac 00:11:22:33:44:55").Status, 0);
  // The computer is named NAS01 here but was added as nas01, so lookup by computer name ignores
  // case; repeated --source options accumulate in order.
  ASSERT_EQ(Cli("job add --description 'VM images' --computer NAS01 --target '" + target + "' --source '" + FDir +
                "/a.img' --source '" + FDir + "/b.img' --wol 1")
                .Status,
            0);
  TSettings loaded;
  loaded.LoadFromFile(FIni);
  ASSERT_EQ(loaded.Computerlist().Count(), 1);
  ASSERT_EQ(loaded.CopyFileList().Count(), 1);
  const TCopyFile& job = *loaded.CopyFileList()[0];
  // The job refers to its computer by the computer's GUID, not by its name.
  EXPECT_EQ(job.DestinationGUID(), loaded.Computerlist()[0]->GUID());
  EXPECT_EQ(job.Filenames(), (std::vector<std::string>{FDir + "/a.img", FDir + "/b.img"}));
  EXPECT_TRUE(job.WOL());
  EXPECT_EQ(job.DestinationPath(), target);

  // Wrong values change nothing.
  const std::string before = ReadFile(FIni);
  struct {
    const char* Arguments;
    int Status;
  } refused[] = {
      {"computer add --name x --mac 00:11:22", 2},
      {"computer add --name x --ip 10.0.0.256", 2},
      {"computer add --name nas01", 2},
      {"computer set nas01 --port 70000", 2},
      {"job add --description x --computer nobody --target /x --source /y", 2},
      {"job add --description x --computer nas01 --target relative --source /y", 2},
      {"job set 'VM images' --wol maybe", 2},
      {"computer remove nas01", 1},
      {"job remove nothing", 1},
      {"computer add --name x --colour blue", 2},
  };
  // Bad values and unknown options give 2. Removing nas01 gives 1 while the job still points at
  // it, and the same removal succeeds at the end once the job is gone.
  for (const auto& r : refused) {
    TRun run = Cli(r.Arguments);
    EXPECT_EQ(run.Status, r.Status) << r.Arguments << "\n" << run.Output;
  }
  EXPECT_EQ(ReadFile(FIni), before);

  ASSERT_EQ(Cli("computer set nas01 --name nas02 --port 9").Status, 0);
  // Job 0 is chosen by number. Afterwards only b.img is left, so --source replaces the file list
  // instead of adding to it.
  ASSERT_EQ(Cli("job set 0 --source '" + FDir + "/b.img' --shutdown 1").Status, 0);
  TSettings changed;
  changed.LoadFromFile(FIni);
  EXPECT_EQ(changed.Computerlist()[0]->Computername(), "nas02");
  EXPECT_EQ(changed.Computerlist()[0]->WOLPort(), 9);
  EXPECT_EQ(changed.CopyFileList()[0]->Filenames(), std::vector<std::string>{FDir + "/b.img"});
  EXPECT_TRUE(changed.CopyFileList()[0]->ShutdownDestination());
  // Changing a job keeps its GUID, so the copy taken before the changes still matches.
  EXPECT_EQ(changed.CopyFileList()[0]->GUID(), job.GUID());

  // The description is given in lower case, so removal by description ignores case too.
  ASSERT_EQ(Cli("job remove 'vm images'").Status, 0);
  ASSERT_EQ(Cli("computer remove nas02").Status, 0);
  TSettings empty;
  empty.LoadFromFile(FIni);
  EXPECT_EQ(empty.Computerlist().Count(), 0);
  EXPECT_EQ(empty.CopyFileList().Count(), 0);
}

TEST_F(CliAdmin, AGuidOrDescriptionOfSeveralJobsIsRefusedWithTheirNumbers) {
  // Jobs made in the window keep the all-zero GUID; two carry the same description as well.
  {
    // The seeded jobs share one GUID because none is set, and "VM" and "vm" differ only in case,
    // so both kinds of reference are ambiguous.
    TSettings seed;
    for (const char* description : {"VM", "Andere", "vm"}) {
      auto job = std::make_unique<TCopyFile>();
      job->SetDescription(description);
      job->SetDestinationPath("/ziel");
      seed.CopyFileList().Add(std::move(job));
    }
    seed.SaveToFile(FIni);
  }
  const std::string before = ReadFile(FIni);
  const struct {
    std::string Arguments;
    std::string Said;
  } refused[] = {
      {"job remove '{00000000-0000-0000-0000-000000000000}'", "names 3 jobs (numbers 0, 1, 2)"},
      {"job set '{00000000-0000-0000-0000-000000000000}' --target /neu", "names 3 jobs (numbers 0, 1, 2)"},
      {"job remove VM", "names 2 jobs (numbers 0, 2)"},
      {"job set vm --target /neu", "names 2 jobs (numbers 0, 2)"},
  };
  // Each ambiguous reference must exit with 1, list the matching job numbers, never claim that no
  // job exists and leave the file unchanged.
  for (const auto& c : refused) {
    TRun run = Cli(c.Arguments);
    EXPECT_EQ(run.Status, 1) << c.Arguments << "\n" << run.Output;
    EXPECT_NE(run.Output.find(c.Said), std::string::npos) << c.Arguments << "\n" << run.Output;
    EXPECT_EQ(run.Output.find("no job"), std::string::npos) << run.Output;
    EXPECT_EQ(ReadFile(FIni), before) << c.Arguments;
  }
  // By number the one meant is changed.
  TRun byNumber = Cli("job set 2 --target /neu");
  // A number picks exactly one job even when GUID and description cannot.
  ASSERT_EQ(byNumber.Status, 0) << byNumber.Output;
  TSettings after;
  after.LoadFromFile(FIni);
  // Job 0 keeps its old target, which shows that only job 2 changed.
  EXPECT_EQ(after.CopyFileList()[0]->DestinationPath(), "/ziel");
  EXPECT_EQ(after.CopyFileList()[2]->DestinationPath(), "/neu");
}

TEST_F(CliAdmin, ShowPrintsWhatLoadsBackToTheSameSettings) {
  // The settings are built in code and saved, and then the text that config show prints is loaded
  // as an ini file of its own to prove a round trip.
  TSettings settings;
  settings.LoadFromFile(FIni);
  TDestination* computer = settings.Computerlist().Add(std::make_unique<TDestination>());
  computer->SetComputername("nas01");
  computer->SetIPAddress("192.0.2.10");
  TCopyFile* job = settings.CopyFileList().Add(std::make_unique<TCopyFile>());
  job->SetDescription("VM images");
  job->SetDestinationGUID(computer->GUID());
  job->SetGUID(NewGUID());
  job->SetFilenames({"/srv/a.img"});
  settings.EMail().SetRecipients({"a@example.test", "b@example.test"});
  settings.EMail().SetCC({"c@example.test"});
  settings.Programm().SetKeepLogs(7);
  settings.SaveToFile();

  TRun show = Shell(std::string(PALLASTON_CLI) + " --config '" + FIni + "' config show 2>/dev/null");
  ASSERT_EQ(show.Status, 0) << show.Output;
  const std::string shown = FDir + "/shown.ini";
  WriteFile(shown, show.Output);
  TSettings back;
  back.LoadFromFile(shown);
  ASSERT_EQ(back.Computerlist().Count(), 1);
  // GUIDs, the link from job to computer, the address lists and KeepLogs must all survive show
  // followed by load.
  EXPECT_EQ(back.Computerlist()[0]->GUID(), computer->GUID());
  ASSERT_EQ(back.CopyFileList().Count(), 1);
  EXPECT_EQ(back.CopyFileList()[0]->DestinationGUID(), computer->GUID());
  EXPECT_EQ(back.CopyFileList()[0]->GUID(), job->GUID());
  EXPECT_EQ(back.EMail().Recipients(), settings.EMail().Recipients());
  EXPECT_EQ(back.EMail().CC(), settings.EMail().CC());
  EXPECT_EQ(back.Programm().KeepLogs(), 7);
}

TEST_F(CliAdmin, CheckNamesEveryProblemWithItsSectionAndKey) {
  const std::string target = FDir + "/target";
  fs::create_directories(target);
  WriteFile(FDir + "/a.img", "a");
  // Nearly every key here is wrong in its own way, while job 1 is valid and points at the existing
  // computer's GUID.
  WriteFile(FIni,
            "[Destinations]\nCount=1\nName0=nas\nIP0=192.0.2.300\nMAC0=00:11:22:33:44\nBC0=192.0.2.255\n"
            "GUID0={11111111-1111-1111-1111-111111111111}\nColour0=blue\n"
            "[Copyfile]\nCount=2\nDescription0=one\nFilecount0=2\nFilename0_0=relative/a.img\n"
            "Filename0_1=" + FDir + "/missing.img\nDestinationGUID0={22222222-2222-2222-2222-222222222222}\n"
            "DestinationPath0=" + FDir + "/gone\n"
            "Description1=two\nFilecount1=1\nFilename1_0=" + FDir + "/a.img\n"
            "DestinationGUID1={11111111-1111-1111-1111-111111111111}\nDestinationPath1=" + target + "\n"
            "[Program]\nTimeOutWOL=sixty\nSnapshotProvider=zfs\nWritersDir=" + FDir + "/writers\n"
            "[Bogus]\na=b\n");
  // The file itself is 0600, so the only permission finding expected here is the writers directory
  // at 0777.
  chmod(FIni.c_str(), 0600);
  fs::create_directories(FDir + "/writers");
  chmod((FDir + "/writers").c_str(), 0777);
  TRun check = Cli("config check");
  EXPECT_EQ(check.Status, 1);
  // Each expected line starts with the section and, where there is one, the key, followed by the
  // problem text.
  for (const char* expected : {"[Destinations] Colour0: unknown key", "[Destinations] IP0:", "[Destinations] MAC0:",
                               "[Copyfile] Filename0_0:", "[Copyfile] Filename0_1:", "[Copyfile] DestinationGUID0:",
                               "[Copyfile] DestinationPath0:", "[Program] TimeOutWOL: \"sixty\" is not a number",
                               "[Program] SnapshotProvider: \"zfs\" is not valid", "[Bogus]: unknown section",
                               "[Program] WritersDir:"})
    EXPECT_NE(check.Output.find(expected), std::string::npos) << expected << "\n" << check.Output;
  // The valid job must not be reported, so check does not flag every DestinationGUID.
  EXPECT_EQ(check.Output.find("[Copyfile] DestinationGUID1"), std::string::npos) << check.Output;

  // A settings file that others can change is a problem of its own.
  WriteFile(FIni, "[Program]\nSaveLog=1\n");
  // A settings file with mode 0666 that is otherwise fine must still make check fail with this
  // message.
  chmod(FIni.c_str(), 0666);
  check = Cli("config check");
  EXPECT_EQ(check.Status, 1);
  EXPECT_NE(check.Output.find("can be changed by others"), std::string::npos) << check.Output;
}

TEST_F(CliAdmin, CheckSaysWhichProviderEachJobGets) {
  const std::string target = FDir + "/target";
  fs::create_directories(target);
  WriteFile(FDir + "/a.img", "a");
  // The computer is the loopback address and AllowLocalTarget=1 is set, so the job is valid and
  // check only reports on it.
  WriteFile(FIni,
            "[Destinations]\nCount=1\nName0=nas\nIP0=127.0.0.1\nBC0=127.255.255.255\nMAC0=00-11-22-33-44-55\n"
            "GUID0={11111111-1111-1111-1111-111111111111}\n"
            "[Copyfile]\nCount=1\nDescription0=vm one\nFilecount0=1\nFilename0_0=" + FDir + "/a.img\n"
            "DestinationGUID0={11111111-1111-1111-1111-111111111111}\nDestinationPath0=" + target + "\n"
            "[Program]\nSnapshotProvider=none\nAllowLocalTarget=1\n");
  chmod(FIni.c_str(), 0600);
  TRun check = Cli("config check");
  // The report names the job by its description and says which snapshot provider covers the
  // source's volume; with SnapshotProvider=none the files are copied live.
  EXPECT_NE(check.Output.find("job \"vm one\": snapshot of /"), std::string::npos) << check.Output;
  EXPECT_NE(check.Output.find(" by none (live files)"), std::string::npos) << check.Output;
}

TEST_F(CliAdmin, SetPasswordStoresItEncipheredFromStandardInput) {
  ASSERT_EQ(Cli("config init").Status, 0);
  // The password arrives on standard input through a pipe. The file must not contain it in plain
  // text, yet TSettings must give it back unchanged.
  TRun set = Shell("printf 'Geheim-123\\n' | " + std::string(PALLASTON_CLI) + " --config '" + FIni + "' config set-password");
  ASSERT_EQ(set.Status, 0) << set.Output;
  EXPECT_EQ(ReadFile(FIni).find("Geheim-123"), std::string::npos);
  TSettings loaded;
  loaded.LoadFromFile(FIni);
  EXPECT_EQ(loaded.EMail().SMTPPass(), "Geheim-123");
}

TEST_F(CliAdmin, SettingsBesideTheProgramElseTheSystemFile) {
  // A copy of the program in a folder of its own, once with its settings beside it and once without.
  const std::string program = FDir + "/pallaston-cli";
  // A copy of the binary in FDir lets the test put a settings file beside it without touching the
  // build tree.
  fs::copy_file(PALLASTON_CLI, program);
  chmod(program.c_str(), 0755);
  WriteFile(program + ".ini", "[Program]\nKeepLogs=3\n");
  TRun beside = Shell("'" + program + "' config show");
  // The first line of show names the file it read after "; ", here the .ini next to the program.
  EXPECT_NE(beside.Output.find("; " + program + ".ini"), std::string::npos) << beside.Output;
  EXPECT_NE(beside.Output.find("KeepLogs=3"), std::string::npos) << beside.Output;
  fs::remove(program + ".ini");
  TRun system = Shell("'" + program + "' config show");
  // Without that file beside the program, the path named is the system file under /etc.
  EXPECT_NE(system.Output.find("; /etc/pallaston/pallaston.ini"), std::string::npos) << system.Output;
}

TEST_F(CliAdmin, VersionAndHelpOfEveryCommand) {
  TRun version = Cli("--version");
  EXPECT_EQ(version.Status, 0);
  // rfind with position 0 only matches at the very start, so this checks that the output begins
  // with the program name and a space.
  EXPECT_EQ(version.Output.rfind("Pallaston ", 0), 0u) << version.Output;
  // The version subcommand must print exactly what --version prints.
  EXPECT_EQ(Cli("version").Output, version.Output);
  TRun list = Cli("--help");
  for (const char* command : {"run", "config check", "config init", "config show", "config set-password",
                              "config get", "config set",
                              "computer add", "computer set", "computer remove", "job add", "job set", "job remove"}) {
    // The general help lists each command indented by two spaces.
    EXPECT_NE(list.Output.find(std::string("  ") + command), std::string::npos) << command;
    TRun help = Cli(std::string(command) + " --help");
    EXPECT_EQ(help.Status, 0) << command;
    // Each command's own --help must exit with 0 and print a usage line that starts with the
    // program's options and then the command.
    EXPECT_NE(help.Output.find(std::string("Usage: pallaston-cli [--config PATH] ") + command), std::string::npos)
        << help.Output;
  }
}
}  // namespace
