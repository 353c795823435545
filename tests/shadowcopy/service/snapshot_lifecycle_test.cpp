// Lifetime of snapshots: released with their backup session, removed when their process died, listed
// and deleted through the service, and never anything else removed by a damaged record.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service_fixture.h"
#include "shadowcopy/service/snapshot_record.h"
#include "util/writer_temporary.h"
#include "support/pid_namespace_child.h"
#include "support/smtp_server.h"  // MakeTempDir, RemoveTree
#include "support/test_user.h"

namespace {

// Counts .snapshot records directly in Folder; a missing folder yields 0, since the error code
// absorbs the iterator's failure.
int CountRecords(const std::string& Folder) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Folder, ec))
    if (e.path().extension() == ".snapshot") ++n;
  return n;
}

// Maps a presence to one letter, Alive A, Gone G and anything else U, so a container child can
// send a whole row of results through a pipe.
char PresenceLetter(TProcessPresence P) {
  return P == TProcessPresence::Alive ? 'A' : P == TProcessPresence::Gone ? 'G' : 'U';
}

// A record's text as versions before the owner's namespace was recorded wrote it.
TSnapshotRecord AsOldRecord(const TSnapshotRecord& Record) {
  std::string text = SnapshotRecordToText(Record);
  // Removes the OwnerPidNamespace line together with its newline, then parses the text back; the
  // EXPECTs check that parsing still succeeds and the namespace is then unknown.
  const size_t line = text.find("OwnerPidNamespace=");
  if (line != std::string::npos) text.erase(line, text.find('\n', line) + 1 - line);
  TSnapshotRecord old;
  EXPECT_TRUE(SnapshotRecordFromText(text, old));
  EXPECT_FALSE(old.OwnerPidNamespace.Known());
  return old;
}

// SetUp skips without root and loop devices, then writes disk.img on a fresh loop volume of the
// parameter's filesystem.
class SnapshotLifecycle : public ::testing::TestWithParam<TLoopFs> {
 protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    FVolume = std::make_unique<TLoopVolume>(GetParam());
    ASSERT_TRUE(FVolume->Ok()) << FVolume->Error();
    std::ofstream(FVolume->Path("disk.img")) << "data";
  }
  std::unique_ptr<TLoopVolume> FVolume;
};

TEST_P(SnapshotLifecycle, SnapshotOfAKilledProcessIsRemovedByTheNextStart) {
  TServiceUnderTest service;
  std::string stateDir = service.State.Path() + "/state";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child builds its own engine on the same state folder, so its record lands where the
  // parent's engine looks; it sends the device through the pipe and then waits in pause until
  // killed.
  pid_t child = fork();
  if (child == 0) {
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
    std::string device = TakeSnapshot(c, {FVolume->Path("disk.img")}, hr);
    device += "\n";
    // _exit keeps the forked child from going on into the rest of the test program.
    if (write(fds[1], device.data(), device.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string device;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') device += ch;
  close(fds[0]);
  // A live process's snapshot is not touched by another start (which finds it in its private folder).
  { TServiceUnderTest other; }
  // SIGKILL leaves the child no chance to release, so its snapshot and record stay behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(device.empty()) << "the child took no snapshot";
  EXPECT_TRUE(std::filesystem::exists(device + "/disk.img"));
  EXPECT_EQ(CountRecords(stateDir), 1);

  // A dead one's is removed.
  EXPECT_EQ(service.Engine->Start(), 1);
  EXPECT_FALSE(std::filesystem::exists(device));
  EXPECT_FALSE(std::filesystem::exists(FVolume->Path(".pallaston-snapshots")));
  EXPECT_EQ(CountRecords(stateDir), 0);
  // The log names the pid as fork returned it, since child and parent share a PID namespace here.
  EXPECT_NE(service.Log().find("left behind by process " + std::to_string(child)), std::string::npos) << service.Log();
}

TEST_P(SnapshotLifecycle, ListedAndDeletedThroughAnotherSession) {
  TServiceUnderTest service;
  auto maker = service.NewComponents();
  HRESULT hr;
  VSS_ID id;
  std::string device = TakeSnapshot(*maker, {FVolume->Path("disk.img")}, hr, &id);
  ASSERT_EQ(hr, S_OK) << service.Log();

  auto admin = service.NewComponents();
  std::shared_ptr<IVssEnumObject> e;
  // A second session's query lists the first session's snapshot with its properties.
  ASSERT_EQ(admin->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, e), S_OK);
  VSS_OBJECT_PROP prop;
  uint32_t fetched = 0;
  ASSERT_EQ(e->Next(1, &prop, fetched), S_OK);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(prop.Type, VSS_OBJECT_SNAPSHOT);
  EXPECT_EQ(prop.Obj.Snap.m_SnapshotId, id);
  EXPECT_EQ(prop.Obj.Snap.m_pwszSnapshotDeviceObject, device);
  std::string volume;
  ASSERT_TRUE(VolumeNameForPath(FVolume->MountPoint(), volume));
  EXPECT_EQ(prop.Obj.Snap.m_pwszOriginalVolumeName, volume);
  EXPECT_EQ(prop.Obj.Snap.m_lSnapshotsCount, 1);
  // The provider follows the filesystem: btrfs snapshots carry the Btrfs id, xfs ones the reflink
  // id.
  EXPECT_EQ(prop.Obj.Snap.m_ProviderId, GetParam() == TLoopFs::Btrfs ? BtrfsProviderId : ReflinkProviderId);
  EXPECT_GT(prop.Obj.Snap.m_tsCreationTimestamp, 130000000000000000LL);  // after 2012
  // S_FALSE with 0 fetched marks the end after the single snapshot.
  EXPECT_EQ(e->Next(1, &prop, fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);

  int32_t deleted = -1;
  VSS_ID left;
  EXPECT_EQ(admin->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, false, deleted, left), S_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(device));
  // With none left, the query answers S_FALSE.
  EXPECT_EQ(admin->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, e), S_FALSE);
  VSS_SNAPSHOT_PROP p;
  EXPECT_EQ(maker->GetSnapshotProperties(id, p), VSS_E_OBJECT_NOT_FOUND);
  // Deleting again fails, and left names the id that could not be deleted.
  EXPECT_EQ(admin->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, false, deleted, left), VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(left, id);
  maker.reset();  // releasing a session whose snapshot is already deleted is no error
  EXPECT_FALSE(std::filesystem::exists(FVolume->Path(".pallaston-snapshots")));
}

TEST_P(SnapshotLifecycle, SnapshotWithoutAutoReleaseOutlivesItsSessionUntilItsSetIsDeleted) {
  TServiceUnderTest service;
  VSS_ID set, id;
  std::string device;
  {
    auto c = std::make_shared<TLinuxBackupComponents>(service.Engine);
    ASSERT_EQ(c->InitializeForBackup(std::nullopt), S_OK);
    // NO_AUTO_RELEASE keeps the snapshot past the release of its session; the set id is kept to
    // delete it later.
    ASSERT_EQ(c->SetContext(VSS_VOLSNAP_ATTR_PERSISTENT | VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE | VSS_VOLSNAP_ATTR_NO_WRITERS),
              S_OK);
    HRESULT hr;
    device = TakeSnapshot(*c, {FVolume->Path("disk.img")}, hr, &id);
    ASSERT_EQ(hr, S_OK) << service.Log();
    VSS_SNAPSHOT_PROP p;
    ASSERT_EQ(c->GetSnapshotProperties(id, p), S_OK);
    set = p.m_SnapshotSetId;
    // The attributes are masked and compared with the mask, so extra attribute bits do not fail
    // the check.
    EXPECT_EQ(p.m_lSnapshotAttributes & 0x19, 0x19);
  }
  // The session ended at the brace above, yet the snapshot's files remain.
  EXPECT_TRUE(std::filesystem::exists(device + "/disk.img"));
  EXPECT_EQ(service.Engine->Start(), 0) << "it has no owner that could die";
  auto admin = service.NewComponents();
  int32_t deleted = 0;
  VSS_ID left;
  // Deleting by set id with VSS_OBJECT_SNAPSHOT_SET removes the one snapshot of that set.
  EXPECT_EQ(admin->DeleteSnapshots(set, VSS_OBJECT_SNAPSHOT_SET, false, deleted, left), S_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(device));
  EXPECT_FALSE(std::filesystem::exists(FVolume->Path(".pallaston-snapshots")));
}

// A run inside a container (a PID namespace of its own) holds a snapshot on a volume that is seen here too.
// Its pids are numbers of the container's namespace and are judged there.
TEST_P(SnapshotLifecycle, SnapshotOfAContainerRunIsKeptWhileItsOwnerLivesAndRemovedOnceItIsGone) {
  TServiceUnderTest service;
  const std::string stateDir = service.State.Path() + "/state";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The lambda runs in a PID namespace of its own, so its engine records the owner pid as a number
  // of that namespace, 2 in the check below.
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
  const std::string device = ReadLineWithin(fds[0], 120);
  close(fds[0]);
  // An empty line means the container wrote nothing, which stops the test here.
  ASSERT_FALSE(device.empty()) << "the container took no snapshot";

  std::vector<TSnapshotRecord> records = service.Engine->AllSnapshots();
  ASSERT_EQ(records.size(), 1u);
  const TSnapshotRecord record = records[0];
  EXPECT_EQ(record.OwnerPid, 2) << "the owner's pid in its own namespace";
  EXPECT_TRUE(record.OwnerPidNamespace.Known());
  // The recorded namespace differs from the test's own, so presence is judged in the container's
  // namespace, where the owner is alive.
  EXPECT_FALSE(record.OwnerPidNamespace == OwnPidNamespace());
  EXPECT_EQ(PresenceLetter(RecordOwnerPresence(record)), 'A');
  // Without its namespace the record is judged here as before: our process 2 is another one.
  EXPECT_EQ(PresenceLetter(RecordOwnerPresence(AsOldRecord(record))), 'G');

  // Neither a start here nor a deletion without --force touches the living container run's snapshot.
  EXPECT_EQ(service.Engine->Start(), 0) << service.Log();
  auto admin = service.NewComponents();
  int32_t deleted = -1;
  VSS_ID left;
  // Without force the deletion is refused while the owner runs: 0 deleted and the reason logged.
  admin->DeleteSnapshots(record.SnapshotId, VSS_OBJECT_SNAPSHOT, false, deleted, left);
  EXPECT_EQ(deleted, 0);
  EXPECT_NE(service.Log().find("belongs to process 2, which is still running"), std::string::npos) << service.Log();
  EXPECT_TRUE(std::filesystem::exists(device + "/disk.img"));
  EXPECT_EQ(CountRecords(stateDir), 1);

  // Its owner killed (the container lives on): the next start here removes it.
  container.KillBody();
  // KillBody ends the owner while the namespace lives on, and the same record now reads as gone.
  EXPECT_EQ(PresenceLetter(RecordOwnerPresence(record)), 'G');
  EXPECT_EQ(service.Engine->Start(), 1) << service.Log();
  EXPECT_FALSE(std::filesystem::exists(device));
  EXPECT_FALSE(std::filesystem::exists(FVolume->Path(".pallaston-snapshots")));
  EXPECT_EQ(CountRecords(stateDir), 0);
  EXPECT_NE(service.Log().find("left behind by process 2"), std::string::npos) << service.Log();
}

// Names the instances btrfs and xfs.
std::string FsName(const ::testing::TestParamInfo<TLoopFs>& Info) {
  return Info.param == TLoopFs::Btrfs ? "btrfs" : "xfs";
}
INSTANTIATE_TEST_SUITE_P(Filesystems, SnapshotLifecycle, ::testing::Values(TLoopFs::Btrfs, TLoopFs::Xfs), FsName);

TEST(SnapshotRecords, ForgedRecordNeverRemovesAnythingButSnapshotFolders) {
  TServiceUnderTest service;
  TTempFolder victim;
  std::ofstream(victim.Path() + "/precious") << "keep";
  TSnapshotRecord r;
  r.SnapshotId = NewGUID();
  // The record points its private folder and a subvolume at an ordinary temporary folder and its
  // owner pid at no process, so Start sees a dead owner's leftover and must still remove nothing
  // it names.
  r.PrivateFolder = victim.Path();
  r.Subvolumes = {victim.Path() + "/precious"};
  r.OwnerPid = 999999999;  // no such process
  r.OwnerStartTime = 1;
  r.CreationTimestamp = FileTimeNow();
  TSnapshotStore store(service.State.Path() + "/state");
  std::string error;
  ASSERT_TRUE(store.Save(r, error)) << error;
  service.Engine->Start();
  EXPECT_TRUE(std::filesystem::exists(victim.Path() + "/precious"));
  EXPECT_NE(service.Log().find("is no snapshot folder"), std::string::npos) << service.Log();
}

// A state folder of another account is refused with that reason: root's folder seen by a program that a
// desktop user started is the wrong user running the program, not a folder that others can change.
TEST(SnapshotRecords, AStateFolderOfAnotherUserNamesItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  // The base is 0755 so the test user can reach both folders inside; each folder is 0700 and owned
  // by one account.
  const std::string base = MakeTempDir("pallaston-state-owner");
  chmod(base.c_str(), 0755);
  const std::string rootFolder = base + "/root", userFolder = base + "/user";
  ASSERT_EQ(mkdir(rootFolder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(userFolder.c_str(), 0700), 0);
  ASSERT_EQ(chown(userFolder.c_str(), user.Uid(), user.Gid()), 0);

  std::string error;
  TSnapshotStore mine(userFolder);
  // Root opening the user's folder: the reason names the owner and root as the user running the
  // program.
  EXPECT_FALSE(mine.Open(error));
  EXPECT_NE(error.find("belongs to " + user.Name()), std::string::npos) << error;
  EXPECT_NE(error.find("not to the user running the program (root)"), std::string::npos) << error;

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The user opens root's folder in a spawned process and sends back the reason, or "opened"; the
  // checks below want the ownership reason, not the one about other users changing it.
  const pid_t child = user.Spawn([&] {
    std::string reason;
    TSnapshotStore roots(rootFolder);
    if (roots.Open(reason)) reason = "opened";
    ssize_t ignored = write(pipeFds[1], reason.data(), reason.size());
    (void)ignored;
  });
  close(pipeFds[1]);
  std::string said;
  char buffer[512];
  // Reads until every write end is closed, since the reason may arrive over several reads.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_NE(said.find("\"" + rootFolder + "\" belongs to root, not to the user running the program"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("can be changed by other users"), std::string::npos) << said;
  RemoveTree(base);
}

TEST(SnapshotRecords, StateFolderOthersCanWriteIsRefused) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume volume(TLoopFs::Xfs);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  std::ofstream(volume.Path("f")) << "x";
  TServiceUnderTest service;
  // A 0777 state folder makes the snapshot fail as a provider error before any snapshot folder
  // appears on the volume.
  ASSERT_EQ(chmod((service.State.Path() + "/state").c_str(), 0777), 0);
  auto c = service.NewComponents();
  HRESULT hr;
  TakeSnapshot(*c, {volume.Path("f")}, hr);
  EXPECT_EQ(hr, VSS_E_UNEXPECTED_PROVIDER_ERROR);
  EXPECT_NE(service.Log().find("can be changed by other users"), std::string::npos) << service.Log();
  EXPECT_FALSE(std::filesystem::exists(volume.Path(".pallaston-snapshots/")));
}

TEST(SnapshotRecords, RoundTripAndOwnerCheck) {
  TSnapshotRecord r;
  r.SnapshotId = NewGUID();
  r.SnapshotSetId = NewGUID();
  r.VolumeName = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\";
  // A mount point with a blank, a percent sign and a newline checks that the text form keeps them
  // through a round trip.
  r.MountPoint = "/srv/with blank%and\nnewline/";
  r.Subvolumes = {"/a", "/b"};
  r.OwnerPid = getpid();
  r.OwnerStartTime = ProcessStartTime(getpid());
  TSnapshotRecord back;
  ASSERT_TRUE(SnapshotRecordFromText(SnapshotRecordToText(r), back));
  EXPECT_EQ(back.MountPoint, r.MountPoint);
  EXPECT_EQ(back.Subvolumes, r.Subvolumes);
  EXPECT_EQ(back.SnapshotSetId, r.SnapshotSetId);
  // The owner check uses both pid and start time: this process is alive, and with the start time
  // one higher the same pid counts as another process.
  EXPECT_TRUE(IsRecordOwnerAlive(back));
  back.OwnerStartTime += 1;  // the same pid, another process
  EXPECT_FALSE(IsRecordOwnerAlive(back));
  // Text that is no record fails to parse.
  EXPECT_FALSE(SnapshotRecordFromText("garbage", back));
}

// Records judged here (the initial namespace, which sees every process) and from inside a container, which
// sees none of the host's processes.
TEST(SnapshotRecords, OwnerJudgedHereAndFromInsideAContainer) {
  TSnapshotRecord ours;
  ours.SnapshotId = NewGUID();
  ours.OwnerPid = getpid();
  ours.OwnerStartTime = ProcessStartTime(getpid());
  ours.OwnerPidNamespace = OwnPidNamespace();
  ours.OwnerBootId = CurrentBootId();
  ASSERT_TRUE(ours.OwnerPidNamespace.Known());
  TSnapshotRecord otherBoot = ours;
  // A different boot id makes the owner gone both here and inside the container.
  otherBoot.OwnerBootId = "00000000-1111-2222-3333-444444444444";
  TSnapshotRecord nowhere = ours;  // a namespace that no process has (dynamic ones lie above 0xF0000000)
  nowhere.OwnerPidNamespace.Inode = 0xE0000001u;
  // Pid 2 in a namespace no process has: gone here, where every namespace is visible, unknown from
  // inside the container.
  TSnapshotRecord deadNamespace = nowhere;
  deadNamespace.OwnerPid = 2;
  struct TCase {
    const char* Name;
    TSnapshotRecord Record;
    char Here, Inside;
  };
  // Inside a new PID namespace the host's processes cannot be seen, so a record carrying a
  // namespace reads as unknown, while an old record, judged by pid alone, reads as gone.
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
    // The child judges every case and sends one letter per case in order, which the loop below
    // compares by index.
    for (const TCase& c : cases) letters += PresenceLetter(RecordOwnerPresence(c.Record));
    letters += "\n";
    return write(fds[1], letters.data(), letters.size()) == static_cast<ssize_t>(letters.size()) ? 0 : 1;
  });
  close(fds[1]);
  ASSERT_TRUE(container.Ok());
  const std::string inside = ReadLineWithin(fds[0], 120);
  close(fds[0]);
  ASSERT_EQ(inside.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(PresenceLetter(RecordOwnerPresence(cases[i].Record)), cases[i].Here);
    EXPECT_EQ(inside[i], cases[i].Inside);
  }
}

// A writer killed between writing a record and renaming it into place leaves the temporary behind.
TEST(SnapshotRecords, HalfWrittenRecordOfAKilledWriterIsRemovedByTheNextStart) {
  TServiceUnderTest service;
  std::string stateDir = service.State.Path() + "/state";
  // A child that exits at once gives a pid known to be dead, for the temporary's name below.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  std::string id = GUIDToString(NewGUID());
  // Built like a writer temporary of the record's name but carrying the dead child's pid, so Start
  // must remove it.
  std::string dead = stateDir + "/" + id + ".snapshot." + std::to_string(child) + ".4711.0.tmp";
  // WriterTemporaryName gives a name for this living process, whose temporary must stay.
  std::string live = WriterTemporaryName(stateDir + "/" + id + ".snapshot");
  // A .tmp name outside that pattern is not one of the service's temporaries and stays.
  std::string foreign = stateDir + "/notes.tmp";
  for (const std::string& f : {dead, live, foreign}) std::ofstream(f) << "half";
  service.Engine->Start();
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live)) << "a live writer's temporary stays";
  EXPECT_TRUE(std::filesystem::exists(foreign)) << "only our own temporaries are touched";
  EXPECT_NE(service.Log().find("Removed 1 half-written snapshot record"), std::string::npos) << service.Log();
}

TEST(SnapshotSession, CallsOutOfOrderAreRefused) {
  TServiceUnderTest service;
  TLinuxBackupComponents fresh(service.Engine);
  VSS_ID id;
  std::shared_ptr<IVssAsync> async;
  // Calls before InitializeForBackup answer VSS_E_BAD_STATE.
  EXPECT_EQ(fresh.StartSnapshotSet(id), VSS_E_BAD_STATE) << "not initialised";
  auto c = service.NewComponents();
  EXPECT_EQ(c->InitializeForBackup(std::nullopt), VSS_E_BAD_STATE) << "initialised twice";
  EXPECT_EQ(c->AddToSnapshotSet(VolumeNameForMountPoint("/"), GUID_NULL, id), VSS_E_BAD_STATE) << "no set";
  EXPECT_EQ(c->DoSnapshotSet(async), VSS_E_BAD_STATE) << "no set";
  VSS_ID set;
  ASSERT_EQ(c->StartSnapshotSet(set), S_OK);
  // A second StartSnapshotSet while one is open is refused.
  EXPECT_EQ(c->StartSnapshotSet(id), VSS_E_SNAPSHOT_SET_IN_PROGRESS);
  EXPECT_EQ(c->DoSnapshotSet(async), VSS_E_BAD_STATE) << "empty set";
  // An empty name and a well-formed name of no volume are both not found; a known volume with an
  // unregistered provider id gives VSS_E_PROVIDER_NOT_REGISTERED below.
  EXPECT_EQ(c->AddToSnapshotSet("", GUID_NULL, id), VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(c->AddToSnapshotSet("\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\", GUID_NULL, id),
            VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(c->AddToSnapshotSet(VolumeNameForMountPoint("/"), NewGUID(), id), VSS_E_PROVIDER_NOT_REGISTERED);
  std::shared_ptr<IVssEnumObject> e;
  // With no snapshots, Query answers S_FALSE and hands back no enumerator.
  EXPECT_EQ(c->Query(GUID_NULL, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, e), S_FALSE);
  EXPECT_EQ(e, nullptr);
  // A query by set id is refused as an invalid argument.
  EXPECT_EQ(c->Query(set, VSS_OBJECT_SNAPSHOT_SET, VSS_OBJECT_SNAPSHOT, e), E_INVALIDARG);
  int32_t deleted;
  VSS_ID left;
  EXPECT_EQ(c->DeleteSnapshots(set, VSS_OBJECT_SNAPSHOT_SET, false, deleted, left), VSS_E_OBJECT_NOT_FOUND);
}

}  // namespace
