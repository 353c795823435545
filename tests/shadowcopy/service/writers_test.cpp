// Writers around a snapshot: definitions, freeze and thaw in order, failures reported through the
// writer state, the watchdog that thaws after a crash, and the requester's selection of writers.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service_fixture.h"
#include "shadowcopy/VssUtils.h"
#include "shadowcopy/service/linux_snapshot_service.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/watchdog_record.h"
#include "shadowcopy/service/writer_commands.h"
#include "shadowcopy/service/writer_definition.h"
#include "support/pid_namespace_child.h"

namespace {

std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) until the file holds Text.
bool WaitForText(const std::string& Path, const std::string& Text, int Seconds) {
  for (int i = 0; i < Seconds * 20; ++i) {
    if (ReadAll(Path).find(Text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// "/bin/sh -c '...'" as a definition's command line.
std::string Shell(const std::string& Script) { return "/bin/sh -c '" + Script + "'"; }

void WriteDefinition(const std::string& Folder, const std::string& Name, const std::string& Text) {
  std::string path = Folder + "/" + Name;
  std::ofstream(path) << Text;
  chmod(path.c_str(), 0644);
}

std::string Definition(const std::string& Name, const std::string& Freeze, const std::string& Thaw,
                       const std::string& FilePath, const std::string& Filespec, int FreezeTimeout = 10) {
  return "[Writer]\nName=" + Name + "\nFreeze=" + Freeze + "\nFreezeTimeout=" + std::to_string(FreezeTimeout) +
         "\nThaw=" + Thaw + "\nThawTimeout=10\n\n[Component disks]\nLogicalPath=vms\nCaption=Disks\nFile=" +
         FilePath + "|" + Filespec + "|no\n";
}

TEST(WriterDefinitions, ParsesAndRejects) {
  TWriterDefinition d;
  std::string error;
  ASSERT_TRUE(ParseWriterDefinition("\xEF\xBB\xBF; comment\n[Writer]\nName=Web\nWriterId={5C3F3A8E-6A7B-4F3B-9D0A-1B2C3D4E5F60}\n"
                                    "Freeze=/usr/bin/virsh domfsfreeze \"web 01\"\nThaw=virsh domfsthaw web\\ 01\n"
                                    "FreezeTimeout=30\n[Component a]\nSelectable=no\nFile=/var/lib/x|*.qcow2|yes\n"
                                    "File=/var/lib/y\n[Component]\nName=b\nLogicalPath=l\\p\n",
                                    "/etc/w/web.ini", d, error))
      << error;
  EXPECT_EQ(d.Name, "Web");
  EXPECT_EQ(GUIDToString(d.WriterId), "{5C3F3A8E-6A7B-4F3B-9D0A-1B2C3D4E5F60}");
  EXPECT_FALSE(IsNullGUID(d.InstanceId));
  EXPECT_EQ(d.FreezeCommand, (std::vector<std::string>{"/usr/bin/virsh", "domfsfreeze", "web 01"}));
  EXPECT_EQ(d.ThawCommand, (std::vector<std::string>{"virsh", "domfsthaw", "web 01"}));
  EXPECT_EQ(d.FreezeTimeoutSeconds, 30);
  EXPECT_EQ(d.ThawTimeoutSeconds, 60);
  ASSERT_EQ(d.Components.size(), 2u);
  EXPECT_EQ(d.Components[0].Name, "a");
  EXPECT_FALSE(d.Components[0].Selectable);
  ASSERT_EQ(d.Components[0].Files.size(), 2u);
  EXPECT_TRUE(d.Components[0].Files[0].Recursive);
  EXPECT_EQ(d.Components[0].Files[0].Filespec, "*.qcow2");
  EXPECT_EQ(d.Components[0].Files[1].Filespec, "*");
  EXPECT_EQ(d.Components[1].LogicalPath, "l\\p");

  // The same file gives the same ids every time; another file another instance.
  TWriterDefinition again, other;
  ParseWriterDefinition("[Writer]\nName=N\n", "/a.ini", again, error);
  ParseWriterDefinition("[Writer]\nName=N\n", "/a.ini", d, error);
  ParseWriterDefinition("[Writer]\nName=N\n", "/b.ini", other, error);
  EXPECT_EQ(again.InstanceId, d.InstanceId);
  EXPECT_EQ(again.WriterId, other.WriterId);
  EXPECT_NE(again.InstanceId, other.InstanceId);

  struct {
    const char* Text;
    const char* Error;
  } bad[] = {
      {"Name=x\n", "outside of a section"},
      {"[Writer]\n", "no Name"},
      {"[Component c]\nName=c\n", "no [Writer] section"},
      {"[Writer]\nName=x\nWriterId=nope\n", "WriterId is no GUID"},
      {"[Writer]\nName=x\nFreeze=/bin/true\n", "Freeze and Thaw must be given together"},
      {"[Writer]\nName=x\nFreeze=\"/bin/true\nThaw=/bin/true\n", "unterminated quote"},
      {"[Writer]\nName=x\nFreezeTimeout=0\n", "FreezeTimeout must be"},
      {"[Writer]\nName=x\nFreezeTimeout=5s\n", "FreezeTimeout must be"},
      {"[Writer]\nName=x\nColour=red\n", "unknown key"},
      {"[Writer]\nName=x\n[Other]\n", "unknown section"},
      {"[Writer]\nName=x\n[Component c]\nFile=|*\n", "File needs a path"},
      {"[Writer]\nName=x\n[Component c]\nFile=/a|*|maybe\n", "recursive flag"},
  };
  for (const auto& b : bad) {
    error.clear();
    EXPECT_FALSE(ParseWriterDefinition(b.Text, "/w.ini", d, error)) << b.Text;
    EXPECT_NE(error.find(b.Error), std::string::npos) << b.Text << " -> " << error;
  }
}

TEST(WriterDefinitions, FilesOthersCanChangeAreIgnored) {
  TTempFolder folder;
  WriteDefinition(folder.Path(), "good.ini", "[Writer]\nName=good\n");
  WriteDefinition(folder.Path(), "open.ini", "[Writer]\nName=open\n");
  chmod((folder.Path() + "/open.ini").c_str(), 0666);
  WriteDefinition(folder.Path(), "example.ini.example", "[Writer]\nName=example\n");
  std::vector<std::string> errors;
  auto defs = LoadWriterDefinitions(folder.Path(), errors);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].Name, "good");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("open.ini: ignored"), std::string::npos) << errors[0];
  errors.clear();
  EXPECT_TRUE(LoadWriterDefinitions(folder.Path() + "/missing", errors).empty());
  EXPECT_TRUE(errors.empty());
}

TEST(WriterCommands, RunWithTimeLimitAndWithoutShell) {
  TCommandResult r = RunCommand({"/bin/echo", "a;b", "$HOME"}, 5);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.Output, "a;b $HOME\n") << "arguments reach the program unexpanded";
  r = RunCommand({"sh", "-c", "echo oops >&2; exit 3"}, 5);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.ExitStatus, 3);
  EXPECT_EQ(r.Describe({"sh"}, 5), "sh ended with exit code 3: oops");
  auto start = std::chrono::steady_clock::now();
  r = RunCommand({"/bin/sh", "-c", "sleep 30 & sleep 30"}, 1);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "the limit holds, children too";
  r = RunCommand({"/no/such/program"}, 1);
  EXPECT_FALSE(r.Started);
}

class WritersAroundSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FVolume = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    FData = FVolume->Path("data.txt");
    std::ofstream(FData) << "before\n";
    FLog = FService.State.Path() + "/commands.log";
  }

  // Gathers the writers and adds every component, as the requester's selection does for local files.
  std::shared_ptr<TLinuxBackupComponents> Session() {
    auto c = FService.NewComponents();
    std::shared_ptr<IVssAsync> async;
    EXPECT_EQ(c->GatherWriterMetadata(async), S_OK);
    uint32_t count = 0;
    c->GetWriterMetadataCount(count);
    for (uint32_t i = 0; i < count; ++i) {
      VSS_ID instance;
      std::shared_ptr<IVssExamineWriterMetadata> m;
      c->GetWriterMetadata(i, instance, m);
      VSS_ID writer;
      std::string name;
      VSS_USAGE_TYPE usage;
      VSS_SOURCE_TYPE source;
      m->GetIdentity(instance, writer, name, usage, source);
      uint32_t inc, exc, components;
      m->GetFileCounts(inc, exc, components);
      for (uint32_t k = 0; k < components; ++k) {
        std::shared_ptr<IVssWMComponent> comp;
        m->GetComponent(k, comp);
        VSS_COMPONENTINFO info;
        comp->GetComponentInfo(info);
        EXPECT_EQ(c->AddComponent(instance, writer, info.type, info.bstrLogicalPath, info.bstrComponentName), S_OK);
      }
    }
    return c;
  }

  VSS_WRITER_STATE StateOf(IVssBackupComponents& C, HRESULT& Failure) {
    VSS_ID instance, writer;
    std::string name;
    VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
    std::shared_ptr<IVssAsync> async;
    C.GatherWriterStatus(async);
    C.GetWriterStatus(0, instance, writer, name, state, Failure);
    return state;
  }

  TServiceUnderTest FService;
  std::unique_ptr<TLoopVolume> FVolume;
  std::string FData, FLog;
};

TEST_F(WritersAroundSnapshot, FreezeAndThawRunOnceEachAroundTheSnapshot) {
  // The freeze leaves a mark the snapshot must show; the thaw one it must not show.
  WriteDefinition(FService.Writers.Path(), "app.ini",
                  Definition("App", Shell("echo freeze >> " + FLog + "; echo frozen >> " + FData),
                             Shell("echo thaw >> " + FLog + "; echo thawed >> " + FData), FVolume->MountPoint(),
                             "data.txt"));
  auto c = Session();
  HRESULT hr, failure = S_OK;
  std::string device = TakeSnapshot(*c, {FData}, hr);
  ASSERT_EQ(hr, S_OK) << FService.Log();
  EXPECT_EQ(ReadAll(FLog), "freeze\nthaw\n");
  EXPECT_EQ(ReadAll(device + "/data.txt"), "before\nfrozen\n");
  EXPECT_EQ(ReadAll(FData), "before\nfrozen\nthawed\n");
  EXPECT_EQ(StateOf(*c, failure), VSS_WS_WAITING_FOR_BACKUP_COMPLETE);
  std::shared_ptr<IVssAsync> async;
  ASSERT_EQ(c->BackupComplete(async), S_OK);
  EXPECT_EQ(StateOf(*c, failure), VSS_WS_STABLE);
  c.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadAll(FLog), "freeze\nthaw\n") << "the disarmed watchdog thaws nothing";
}

TEST_F(WritersAroundSnapshot, WriterNotSelectedIsNeitherFrozenNorThawed) {
  WriteDefinition(FService.Writers.Path(), "app.ini",
                  Definition("App", Shell("echo freeze >> " + FLog), Shell("echo thaw >> " + FLog),
                             FVolume->MountPoint(), "data.txt"));
  auto c = FService.NewComponents();
  std::shared_ptr<IVssAsync> async;
  ASSERT_EQ(c->GatherWriterMetadata(async), S_OK);
  HRESULT hr;
  TakeSnapshot(*c, {FData}, hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(ReadAll(FLog), "");
}

struct TFailureCase {
  const char* Name;
  std::string Freeze;
  std::string Thaw;
  int FreezeTimeout;
  VSS_WRITER_STATE State;
  HRESULT Failure;
  const char* LogText;
};

TEST_F(WritersAroundSnapshot, FailingCommandsPutTheWriterIntoTheFailedStateOfTheirPhase) {
  std::string log = FLog;
  TFailureCase cases[] = {
      {"freeze fails", Shell("echo freeze >> " + log + "; exit 3"), Shell("echo thaw >> " + log), 10,
       VSS_WS_FAILED_AT_FREEZE, VSS_E_WRITERERROR_NONRETRYABLE, "freeze failed: /bin/sh ended with exit code 3"},
      {"freeze times out", Shell("echo freeze >> " + log + "; sleep 20"), Shell("echo thaw >> " + log), 1,
       VSS_WS_FAILED_AT_FREEZE, VSS_E_WRITERERROR_TIMEOUT, "timed out after 1 s"},
      {"freeze missing", "/no/such/freeze", Shell("echo thaw >> " + log), 10, VSS_WS_FAILED_AT_FREEZE,
       VSS_E_WRITERERROR_NONRETRYABLE, "cannot start /no/such/freeze"},
      {"thaw fails", Shell("echo freeze >> " + log), Shell("echo thaw >> " + log + "; exit 1"), 10,
       VSS_WS_FAILED_AT_THAW, VSS_E_WRITERERROR_NONRETRYABLE, "thaw failed"},
  };
  for (const TFailureCase& f : cases) {
    SCOPED_TRACE(f.Name);
    std::filesystem::remove(log);
    FService.Lines->clear();
    WriteDefinition(FService.Writers.Path(), "app.ini",
                    Definition("App", f.Freeze, f.Thaw, FVolume->MountPoint(), "data.txt", f.FreezeTimeout));
    auto c = Session();
    HRESULT hr, failure = S_OK;
    std::string device = TakeSnapshot(*c, {FData}, hr);
    EXPECT_EQ(hr, S_OK) << "the snapshot is taken; the writer's state tells the failure";
    EXPECT_EQ(StateOf(*c, failure), f.State);
    EXPECT_EQ(failure, f.Failure);
    EXPECT_NE(FService.Log().find(f.LogText), std::string::npos) << FService.Log();
    std::string commands = ReadAll(log);
    EXPECT_EQ(commands.substr(commands.size() >= 5 ? commands.size() - 5 : 0), "thaw\n") << "thawed in every case";
    c.reset();
  }
}

// The file in which SnapshotInChild's process leaves its pid, for commands that stop or kill it.
std::string OwnerPidFile(TServiceUnderTest& Service) { return Service.State.Path() + "/owner.pid"; }

// Runs a snapshot with the given writer in a child process that the freeze command (or the test) stops or
// kills.
pid_t SnapshotInChild(TServiceUnderTest& Service, const std::string& Data) {
  std::filesystem::remove(OwnerPidFile(Service));
  pid_t child = fork();
  if (child == 0) {
    std::ofstream(OwnerPidFile(Service)) << getpid() << "\n";
    auto c = std::make_shared<TLinuxBackupComponents>(Service.Engine);
    c->InitializeForBackup(std::nullopt);
    std::shared_ptr<IVssAsync> async;
    c->GatherWriterMetadata(async);
    VSS_ID instance, writer;
    std::shared_ptr<IVssExamineWriterMetadata> m;
    c->GetWriterMetadata(0, instance, m);
    std::string name;
    VSS_USAGE_TYPE usage;
    VSS_SOURCE_TYPE source;
    m->GetIdentity(instance, writer, name, usage, source);
    c->AddComponent(instance, writer, VSS_CT_FILEGROUP, "vms", "disks");
    HRESULT hr;
    TakeSnapshot(*c, {Data}, hr);
    _exit(0);
  }
  return child;
}

TEST_F(WritersAroundSnapshot, WatchdogThawsWhenTheProcessIsKilledBetweenFreezeAndThaw) {
  // The freeze command kills the process that asked for it, so the service never reaches its own thaw.
  WriteDefinition(FService.Writers.Path(), "app.ini",
                  Definition("App", Shell("echo freeze >> " + FLog + "; kill -9 $(cat " + OwnerPidFile(FService) + "); sleep 5"),
                             Shell("echo thaw by watchdog >> " + FLog), FVolume->MountPoint(), "data.txt", 30));
  pid_t child = SnapshotInChild(FService, FData);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(WaitForText(FLog, "thaw by watchdog", 60)) << ReadAll(FLog);
  EXPECT_EQ(ReadAll(FLog), "freeze\nthaw by watchdog\n");
}

TEST_F(WritersAroundSnapshot, WatchdogThawsWhenTheFreezeOutlastsItsLimit) {
  // The process hangs after the freeze (stopped); the watchdog thaws once the limit has passed.
  WriteDefinition(FService.Writers.Path(), "app.ini",
                  Definition("App", Shell("echo freeze >> " + FLog + "; kill -STOP $(cat " + OwnerPidFile(FService) + ")"),
                             Shell("echo thaw by watchdog >> " + FLog), FVolume->MountPoint(), "data.txt", 1));
  pid_t child = SnapshotInChild(FService, FData);
  bool thawed = WaitForText(FLog, "thaw by watchdog", 60);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(thawed) << ReadAll(FLog);
}

// Whether a file can be written and synced on the volume within Seconds. The write runs in a child: on a
// frozen filesystem it blocks until the thaw.
bool AcceptsWrites(const TLoopVolume& Volume, int Seconds) {
  std::string path = Volume.Path("probe");
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, "x", 1) == 1 && fsync(fd) == 0;
    _exit(ok ? 0 : 1);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RunQuiet({"fsfreeze", "-u", Volume.MountPoint()});  // let the writer go, so the test can end
  waitpid(child, &status, 0);
  return false;
}

// A real freeze (fsfreeze of an XFS volume of the application, never the snapshotted one: a frozen source
// would hold up the snapshot itself) and the program killed before, during and after a slow freeze. In
// every case the volume accepts writes again within seconds, and a freeze still on its way never lands
// after the thaw.
TEST_F(WritersAroundSnapshot, KilledProgramNeverLeavesAVolumeFrozen) {
  struct TKillCase {
    const char* Name;
    const char* KillWhenLogHas;  // nullptr: at once, before the freeze has started
  };
  const TKillCase cases[] = {{"before the freeze", nullptr},
                             {"during a slow freeze", "start\n"},
                             {"after the freeze has landed", "frozen\n"}};
  for (const TKillCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TLoopVolume app(TLoopFs::Xfs);
    ASSERT_TRUE(app.Ok()) << app.Error();
    std::filesystem::remove(FLog);
    const std::string m = app.MountPoint();
    WriteDefinition(FService.Writers.Path(), "app.ini",
                    Definition("App", Shell("echo start >> " + FLog + "; sleep 3; fsfreeze -f " + m + "; echo frozen >> " +
                                            FLog + "; sleep 2"),
                               "/sbin/fsfreeze -u " + m, FVolume->MountPoint(), "data.txt", 10));
    pid_t child = SnapshotInChild(FService, FData);
    if (k.KillWhenLogHas) {
      EXPECT_TRUE(WaitForText(FLog, k.KillWhenLogHas, 60)) << ReadAll(FLog);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(AcceptsWrites(app, 30)) << "still frozen 30 s after the kill; log: " << ReadAll(FLog);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(30));
    // Longer than the slow freeze would have taken: nothing of it lands afterwards.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(AcceptsWrites(app, 20)) << "frozen again after the thaw; log: " << ReadAll(FLog);
    if (std::string(k.Name) != "after the freeze has landed") {
      EXPECT_EQ(ReadAll(FLog).find("frozen"), std::string::npos) << "the freeze ran on after its owner died";
    }
    RunQuiet({"fsfreeze", "-u", m});
  }
}

// A run killed during a slow freeze, and the next run started at once: the killed run's watchdog must not
// thaw the next run's freeze while its snapshot is taken. The thaw fails on a writer that is not frozen, so
// the log shows who thawed what. In the second case the old watchdog's own thaw is slow, so that it is still
// at work when the next run wants to freeze: the next run has to wait for it.
TEST_F(WritersAroundSnapshot, KilledRunsWatchdogNeverThawsTheNextRunsFreeze) {
  struct TCase {
    const char* Name;
    const char* NextFreeze;  // the freeze of the second run
    const char* ThawDelay;
  };
  const TCase cases[] = {{"slow freeze", "sleep 3; ", ""}, {"slow thaw of the old watchdog", "", "sleep 2; "}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TLoopVolume app(TLoopFs::Xfs);
    ASSERT_TRUE(app.Ok()) << app.Error();
    std::filesystem::remove(FLog);
    FService.Lines->clear();
    const std::string m = app.MountPoint();
    auto define = [&](const std::string& Delay) {
      WriteDefinition(FService.Writers.Path(), "app.ini",
                      Definition("App", Shell("echo start >> " + FLog + "; " + Delay + "fsfreeze -f " + m +
                                              " && echo frozen >> " + FLog),
                                 Shell(std::string(k.ThawDelay) + "if fsfreeze -u " + m + "; then echo thawed >> " +
                                       FLog + "; else echo thaw failed >> " + FLog + "; exit 1; fi"),
                                 FVolume->MountPoint(), "data.txt", 10));
    };
    define("sleep 3; ");
    pid_t child = SnapshotInChild(FService, FData);
    EXPECT_TRUE(WaitForText(FLog, "start\n", 20)) << ReadAll(FLog);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    define(k.NextFreeze);
    auto c = Session();
    HRESULT hr, failure = S_OK;
    TakeSnapshot(*c, {FData}, hr);
    EXPECT_EQ(hr, S_OK) << FService.Log();
    EXPECT_EQ(StateOf(*c, failure), VSS_WS_WAITING_FOR_BACKUP_COMPLETE) << FService.Log() << ReadAll(FLog);
    c.reset();
    // Longer than the old watchdog would have gone on trying: nothing of it comes later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(ReadAll(FLog), "start\nthaw failed\nstart\nfrozen\nthawed\n")
        << "the old watchdog thaws once, and before the next freeze";
    if (*k.ThawDelay) {
      EXPECT_NE(FService.Log().find("was ended before the freeze"), std::string::npos) << FService.Log();
    }
    EXPECT_TRUE(AcceptsWrites(app, 10));
    RunQuiet({"fsfreeze", "-u", m});
  }
}

int CountWatchdogRecords(const std::string& Folder) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder, ec))
    if (e.path().extension() == ".watchdog") ++n;
  return n;
}

// The same for a libvirt guest, quiesced through its agent: its freeze watchdog is recorded like a
// writer's, and the watchdog of a run killed during the freeze is finished before the next run freezes the
// same guest. A real freeze of an XFS volume stands in for the guest's filesystems; the old watchdog's thaw
// is slow, so that it is still at work when the next run wants to freeze.
TEST_F(WritersAroundSnapshot, KilledRunsGuestFreezeWatchdogNeverThawsTheNextRunsFreeze) {
  TLoopVolume guest(TLoopFs::Xfs);
  ASSERT_TRUE(guest.Ok()) << guest.Error();
  const std::string m = guest.MountPoint();
  std::string error;
  const std::string state = FService.Engine->StateFolder(error);
  ASSERT_FALSE(state.empty()) << error;
  auto sh = [](const std::string& Script) { return std::vector<std::string>{"/bin/sh", "-c", Script}; };
  auto freeze = [&](const std::string& Delay) {
    return sh("echo start >> " + FLog + "; " + Delay + "fsfreeze -f " + m + " && echo frozen >> " + FLog);
  };
  auto thaw = [&](const std::string& Delay) {
    return sh(Delay + "if fsfreeze -u " + m + "; then echo thawed >> " + FLog + "; else echo thaw failed >> " + FLog +
              "; exit 1; fi");
  };
  pid_t child = fork();
  if (child == 0) {
    TFreezeWatchdog watchdog;
    std::string e;
    if (ArmGuestFreezeWatchdog(watchdog, "guest", freeze("sleep 3; "), thaw("sleep 2; "), state,
                               [](const std::string&) {}, e))
      watchdog.Freeze();
    _exit(0);
  }
  EXPECT_TRUE(WaitForText(FLog, "start\n", 20)) << ReadAll(FLog);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  std::vector<std::string> lines;
  TFreezeWatchdog watchdog;
  ASSERT_TRUE(ArmGuestFreezeWatchdog(watchdog, "guest", freeze(""), thaw("sleep 2; "), state,
                                     [&](const std::string& Line) { lines.push_back(Line); }, error))
      << error;
  EXPECT_TRUE(watchdog.Freeze().Success()) << ReadAll(FLog);
  EXPECT_EQ(CountWatchdogRecords(state), 1) << "ours only: the killed run's went with its watchdog";
  // As the provider does after the snapshot: it thaws the guest itself and tells the watchdog.
  EXPECT_TRUE(RunCommand(thaw(""), 10).Success()) << ReadAll(FLog);
  watchdog.Disarm();
  // Longer than the old watchdog would have gone on: nothing of it comes later.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(ReadAll(FLog), "start\nthaw failed\nstart\nfrozen\nthawed\n")
      << "the old watchdog thaws once, and before the next freeze";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Writer \"libvirt domain guest\": the thaw watchdog"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("was ended before the freeze"), std::string::npos) << lines[0];
  for (int i = 0; i < 200 && CountWatchdogRecords(state) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountWatchdogRecords(state), 0) << "an ended watchdog leaves no record";
  EXPECT_TRUE(AcceptsWrites(guest, 10));
  RunQuiet({"fsfreeze", "-u", m});
}

// A freeze watchdog armed by a run inside a container: a run here that freezes the same writer leaves it
// alone while its owner lives, and ends it (found through the container's pids) once the owner is gone.
TEST(WatchdogRecords, OneOfAContainerRunIsLeftAloneWhileItsOwnerLivesAndEndedOnceItIsGone) {
  TTempFolder folder;
  const std::string state = folder.Path() + "/state";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::string log = folder.Path() + "/commands.log";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TPidNamespaceChild container([&]() {
    close(fds[0]);
    TFreezeWatchdog watchdog;
    std::string error;
    // The thaw is slow: the watchdog is still at it when the run here looks.
    if (!watchdog.Arm("App", {"/bin/sh", "-c", "echo freeze >> " + log}, 10,
                      {"/bin/sh", "-c", "sleep 3; echo thaw >> " + log}, 120, 30, error, state) ||
        !watchdog.Freeze().Success())
      return 1;
    if (write(fds[1], "frozen\n", 7) != 7) return 1;
    pause();
    return 0;
  });
  close(fds[1]);
  ASSERT_TRUE(container.Ok());
  ASSERT_EQ(ReadLineWithin(fds[0], 60), "frozen");
  close(fds[0]);

  EXPECT_TRUE(FinishDeadWatchdogs(state, "App", 10000).empty());
  EXPECT_EQ(CountWatchdogRecords(state), 1) << "the living run's watchdog stays recorded";
  EXPECT_EQ(ReadAll(log), "freeze\n");

  container.KillBody();
  const std::vector<std::string> lines = FinishDeadWatchdogs(state, "App", 10000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("was ended before the freeze"), std::string::npos) << lines[0];
  EXPECT_EQ(ReadAll(log), "freeze\nthaw\n") << "it finished its thaw before it ended, and thawed once";
  EXPECT_EQ(CountWatchdogRecords(state), 0);
}

TEST_F(WritersAroundSnapshot, FailingThawIsTriedAgainWithinItsLimit) {
  // The first thaw fails, the second succeeds: the writer ends up thawed and in good state.
  std::string marker = FService.State.Path() + "/thaw-failed-once";
  WriteDefinition(FService.Writers.Path(), "app.ini",
                  Definition("App", Shell("echo freeze >> " + FLog),
                             Shell("if [ -e " + marker + " ]; then echo thaw >> " + FLog + "; else touch " + marker +
                                   "; echo thaw failed >> " + FLog + "; exit 1; fi"),
                             FVolume->MountPoint(), "data.txt", 10));
  auto c = Session();
  HRESULT hr, failure = S_OK;
  TakeSnapshot(*c, {FData}, hr);
  EXPECT_EQ(hr, S_OK) << FService.Log();
  EXPECT_EQ(StateOf(*c, failure), VSS_WS_WAITING_FOR_BACKUP_COMPLETE) << FService.Log();
  EXPECT_EQ(ReadAll(FLog), "freeze\nthaw failed\nthaw\n");
}

// Through the requester: the selection keeps out a writer whose files lie on another volume, and a
// failing freeze shows as the requester's error lines and its exception.
class WritersThroughRequester : public WritersAroundSnapshot {
 protected:
  void SetUp() override {
    WritersAroundSnapshot::SetUp();
    if (IsSkipped()) return;
    TSnapshotServiceOptions options;
    options.StateDir = FService.State.Path() + "/state";
    options.WritersDir = FService.Writers.Path();
    options.OnLogMessage = [this](const std::string& Line) { FService.Lines->push_back(Line); };
    options.SearchesMountPoint = IsOwnTestVolume;
    RegisterLinuxSnapshotService(options);
    FRequesterLog = FService.State.Path() + "/requester.log";
  }
  void TearDown() override { UnregisterVssService(); }

  std::string FRequesterLog;
};

TEST_F(WritersThroughRequester, WriterOnAnotherVolumeIsExcluded) {
  TLoopVolume other(TLoopFs::Btrfs);
  ASSERT_TRUE(other.Ok()) << other.Error();
  WriteDefinition(FService.Writers.Path(), "elsewhere.ini",
                  Definition("Elsewhere", Shell("echo freeze elsewhere >> " + FLog), Shell("echo thaw elsewhere >> " + FLog),
                             other.MountPoint(), "*.img"));
  WriteDefinition(FService.Writers.Path(), "here.ini",
                  Definition("Here", Shell("echo freeze here >> " + FLog), Shell("echo thaw here >> " + FLog),
                             FVolume->MountPoint(), "data.txt"));
  {
    TVolumeShadowCopy requester;
    requester.SetLogFileName(FRequesterLog);
    requester.SetWriteLog(true);
    requester.Initialize(0, "", false);
    requester.SetSnapshotScope({FData});
    requester.CreateSnapshotSet(GetVolumeNameForMountPoint(FVolume->MountPoint() + "/"));
    std::string device = requester.GetLastShadowDeviceName();
    EXPECT_EQ(ReadAll(device + "/data.txt"), "before\n");
    requester.BackupComplete(true);
  }
  EXPECT_EQ(ReadAll(FLog), "freeze here\nthaw here\n");
  std::string log = ReadAll(FRequesterLog);
  EXPECT_NE(log.find("Component \"\\vms\\disks\" from writer \"Elsewhere\" is excluded from backup"), std::string::npos)
      << log;
  EXPECT_NE(log.find("The writer \"Elsewhere\" is now entirely excluded from the backup"), std::string::npos) << log;
  EXPECT_NE(log.find("Add component \\vms\\disks"), std::string::npos) << log;
}

TEST_F(WritersThroughRequester, FailingFreezeGivesTheRequesterItsErrorLines) {
  WriteDefinition(FService.Writers.Path(), "app.ini",
                  Definition("App", Shell("exit 4"), Shell("echo thaw >> " + FLog), FVolume->MountPoint(), "data.txt"));
  TVolumeShadowCopy requester;
  requester.SetLogFileName(FRequesterLog);
  requester.SetWriteLog(true);
  requester.Initialize(0, "", false);
  requester.SetSnapshotScope({FData});
  try {
    requester.CreateSnapshotSet(GetVolumeNameForMountPoint(FVolume->MountPoint() + "/"));
    ADD_FAILURE() << "a failed writer must fail the snapshot set";
  } catch (const EComError& e) {
    EXPECT_EQ(e.ErrorCode(), VSS_WS_FAILED_AT_FREEZE);
  }
  std::string log = ReadAll(FRequesterLog);
  EXPECT_NE(log.find("ERROR : Selected writer \"App\" is in failed state!"), std::string::npos) << log;
  EXPECT_NE(log.find("Status: 9 (Writer state : failed at freeze)"), std::string::npos) << log;
  EXPECT_NE(log.find("Writer Failure code : $800423F4"), std::string::npos) << log;
  EXPECT_EQ(ReadAll(FLog), "thaw\n");
}

}  // namespace
