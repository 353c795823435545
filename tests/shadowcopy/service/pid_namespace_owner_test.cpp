// Owners in other PID namespaces: a run inside a container holds a snapshot (or a freeze watchdog) on a
// volume that the host sees too. Its pids are numbers of the container's namespace; the host must judge
// them there, and a container must not take the host's runs for gone because it cannot see them.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service_fixture.h"
#include "shadowcopy/service/snapshot_record.h"
#include "shadowcopy/service/watchdog_record.h"
#include "shadowcopy/service/writer_commands.h"
#include "support/pid_namespace_child.h"

namespace {

int CountFiles(const std::string& Folder, const std::string& Extension) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder, ec))
    if (e.path().extension() == Extension) ++n;
  return n;
}

std::string ReadLine(int Fd) {
  std::string line;
  char c;
  while (read(Fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ReadAll(const std::string& Path) {
  std::ifstream in(Path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

char PresenceLetter(TProcessPresence P) {
  return P == TProcessPresence::Alive ? 'A' : P == TProcessPresence::Gone ? 'G' : 'U';
}

// A record's text as versions before the owner's namespace was recorded wrote it.
TSnapshotRecord AsOldRecord(const TSnapshotRecord& Record) {
  std::string text = SnapshotRecordToText(Record);
  const size_t line = text.find("OwnerPidNamespace=");
  if (line != std::string::npos) text.erase(line, text.find('\n', line) + 1 - line);
  TSnapshotRecord old;
  EXPECT_TRUE(SnapshotRecordFromText(text, old));
  EXPECT_FALSE(old.OwnerPidNamespace.Known());
  return old;
}

class ContainerSnapshot : public ::testing::TestWithParam<TLoopFs> {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FVolume = std::make_unique<TLoopVolume>(GetParam());
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    std::ofstream(FVolume->Path("disk.img")) << "data";
  }
  std::unique_ptr<TLoopVolume> FVolume;
};

TEST_P(ContainerSnapshot, KeptWhileItsOwnerLivesAndRemovedOnceItIsGone) {
  TServiceUnderTest service;
  const std::string stateDir = service.State.Path() + "/state";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TPidNamespaceChild container([&]() {
    close(fds[0]);
    TSnapshotServiceOptions options;
    options.StateDir = stateDir;
    options.WritersDir = service.Writers.Path();
    options.OnLogMessage = [](const std::string&) {};
    options.SearchesMountPoint = IsOwnTestVolume;
    auto engine = std::make_shared<TLinuxSnapshotService>(options);
    engine->Start();
    TLinuxBackupComponents c(engine);
    c.InitializeForBackup(std::nullopt);
    HRESULT hr;
    std::string device = TakeSnapshot(c, {FVolume->Path("disk.img")}, hr) + "\n";
    if (write(fds[1], device.data(), device.size()) < 0) return 1;
    pause();
    return 0;
  });
  close(fds[1]);
  ASSERT_TRUE(container.Ok());
  const std::string device = ReadLine(fds[0]);
  close(fds[0]);
  ASSERT_FALSE(device.empty()) << "the container took no snapshot";

  std::vector<TSnapshotRecord> records = service.Engine->AllSnapshots();
  ASSERT_EQ(records.size(), 1u);
  const TSnapshotRecord record = records[0];
  EXPECT_EQ(record.OwnerPid, 2) << "the owner's pid in its own namespace";
  EXPECT_TRUE(record.OwnerPidNamespace.Known());
  EXPECT_FALSE(record.OwnerPidNamespace == OwnPidNamespace());
  EXPECT_EQ(PresenceLetter(RecordOwnerPresence(record)), 'A');
  // Without its namespace the record is judged here as before: our process 2 is another one.
  EXPECT_EQ(PresenceLetter(RecordOwnerPresence(AsOldRecord(record))), 'G');

  // Neither a start here nor a deletion without --force touches the living container run's snapshot.
  EXPECT_EQ(service.Engine->Start(), 0) << service.Log();
  auto admin = service.NewComponents();
  int32_t deleted = -1;
  VSS_ID left;
  admin->DeleteSnapshots(record.SnapshotId, VSS_OBJECT_SNAPSHOT, false, deleted, left);
  EXPECT_EQ(deleted, 0);
  EXPECT_NE(service.Log().find("belongs to process 2, which is still running"), std::string::npos) << service.Log();
  EXPECT_TRUE(std::filesystem::exists(device + "/disk.img"));
  EXPECT_EQ(CountFiles(stateDir, ".snapshot"), 1);

  // Its owner killed (the container lives on): the next start here removes it.
  container.KillBody();
  EXPECT_EQ(PresenceLetter(RecordOwnerPresence(record)), 'G');
  EXPECT_EQ(service.Engine->Start(), 1) << service.Log();
  EXPECT_FALSE(std::filesystem::exists(device));
  EXPECT_FALSE(std::filesystem::exists(FVolume->Path(".pallaston-snapshots")));
  EXPECT_EQ(CountFiles(stateDir, ".snapshot"), 0);
  EXPECT_NE(service.Log().find("left behind by process 2"), std::string::npos) << service.Log();
}

INSTANTIATE_TEST_SUITE_P(Filesystems, ContainerSnapshot, ::testing::Values(TLoopFs::Btrfs, TLoopFs::Xfs),
                         [](const ::testing::TestParamInfo<TLoopFs>& Info) {
                           return std::string(Info.param == TLoopFs::Btrfs ? "Btrfs" : "Xfs");
                         });

// Records judged here (the initial namespace, which sees every process) and from inside a container, which
// sees none of the host's processes.
TEST(OwnerPresence, JudgedHereAndFromInsideAContainer) {
  TSnapshotRecord ours;
  ours.SnapshotId = NewGUID();
  ours.OwnerPid = getpid();
  ours.OwnerStartTime = ProcessStartTime(getpid());
  ours.OwnerPidNamespace = OwnPidNamespace();
  ours.OwnerBootId = CurrentBootId();
  ASSERT_TRUE(ours.OwnerPidNamespace.Known());
  TSnapshotRecord otherBoot = ours;
  otherBoot.OwnerBootId = "00000000-1111-2222-3333-444444444444";
  TSnapshotRecord nowhere = ours;  // a namespace that no process has (dynamic ones lie above 0xF0000000)
  nowhere.OwnerPidNamespace.Inode = 0xE0000001u;
  TSnapshotRecord deadNamespace = nowhere;
  deadNamespace.OwnerPid = 2;
  struct TCase {
    const char* Name;
    TSnapshotRecord Record;
    char Here, Inside;
  };
  const TCase cases[] = {
      {"this process", ours, 'A', 'U'},
      {"this process, another boot", otherBoot, 'G', 'G'},
      {"this process, old record", AsOldRecord(ours), 'A', 'G'},
      {"a namespace that is gone", deadNamespace, 'G', 'U'},
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TPidNamespaceChild container([&]() {
    close(fds[0]);
    std::string letters;
    for (const TCase& c : cases) letters += PresenceLetter(RecordOwnerPresence(c.Record));
    letters += "\n";
    return write(fds[1], letters.data(), letters.size()) == static_cast<ssize_t>(letters.size()) ? 0 : 1;
  });
  close(fds[1]);
  ASSERT_TRUE(container.Ok());
  const std::string inside = ReadLine(fds[0]);
  close(fds[0]);
  ASSERT_EQ(inside.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(PresenceLetter(RecordOwnerPresence(cases[i].Record)), cases[i].Here);
    EXPECT_EQ(inside[i], cases[i].Inside);
  }
}

// A freeze watchdog armed by a run inside a container: a run here that freezes the same writer leaves it
// alone while its owner lives, and ends it (found through the container's pids) once the owner is gone.
TEST(ContainerWatchdog, LeftAloneWhileItsOwnerLivesAndEndedOnceItIsGone) {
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
  ASSERT_EQ(ReadLine(fds[0]), "frozen");
  close(fds[0]);

  EXPECT_TRUE(FinishDeadWatchdogs(state, "App", 10000).empty());
  EXPECT_EQ(CountFiles(state, ".watchdog"), 1) << "the living run's watchdog stays recorded";
  EXPECT_EQ(ReadAll(log), "freeze\n");

  container.KillBody();
  const std::vector<std::string> lines = FinishDeadWatchdogs(state, "App", 10000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("was ended before the freeze"), std::string::npos) << lines[0];
  EXPECT_EQ(ReadAll(log), "freeze\nthaw\n") << "it finished its thaw before it ended, and thawed once";
  EXPECT_EQ(CountFiles(state, ".watchdog"), 0);
}

}  // namespace
