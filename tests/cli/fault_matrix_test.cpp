// What a failed, killed or interrupted run leaves at the destination, tried on the real `pallaston-cli run`
// with loop-mounted XFS (reflink) and btrfs sources and a small tmpfs target. One table: each row arranges
// sources and earlier copies, does its fault while the copy runs, and says what must hold afterwards.
// Rows of every kind of fault belong here; add one with the fields it needs.
//
// After every row, whatever its fault: each file under its final name in the target is either its earlier
// copy or a complete new copy (never partial); no temporary copy is left unless the process was killed;
// the exit status and the log lines are the row's. A row with NextRun runs once more without the fault:
// that run succeeds and leaves neither temporary copies nor snapshot folders behind.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "config/u_settings.h"
#include "run/run_lock.h"
#include "shadowcopy/service/snapshot_record.h"
#include "support/standard_check.h"
#include "support/child_processes.h"
#include "support/held_copy_process.h"
#include "support/cli_process.h"
#include "support/loop_volume.h"

namespace {
using namespace std::chrono_literals;

// A file of Size bytes, every byte Fill: cheap to make and to check, and two versions of a file differ in
// every byte, so a mixed or cut copy shows.
struct TFileSpec {
  std::string Path;  // relative to the source volume (sources) or to the target folder (earlier copies)
  int64_t Size = 0;
  char Fill = 'x';
  // Only the first and the last MiB are written, the rest is a hole (reads as zeros: use Fill '\0').
  bool Sparse = false;
  // Nothing is written: the whole file is one hole (Fill '\0').
  bool Hole = false;
};

bool WriteFilled(const std::string& Path, int64_t Size, char Fill, bool Sparse = false, bool Hole = false) {
  int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (Hole) {
    bool sized = ftruncate(fd, Size) == 0;
    return close(fd) == 0 && sized;
  }
  std::string block(1 << 20, Fill);
  if (Sparse) {
    int64_t tail = std::max<int64_t>(0, Size - static_cast<int64_t>(block.size()));
    bool written = ftruncate(fd, Size) == 0 &&
                   pwrite(fd, block.data(), static_cast<size_t>(std::min<int64_t>(Size, 1 << 20)), 0) >= 0 &&
                   pwrite(fd, block.data(), static_cast<size_t>(Size - tail), tail) >= 0;
    return close(fd) == 0 && written;
  }
  bool ok = true;
  for (int64_t left = Size; ok && left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= static_cast<int64_t>(n);
  }
  return close(fd) == 0 && ok;
}

// Size and fill of a file written by WriteFilled, when it is one; nullopt for a missing or mixed file.
std::optional<std::pair<int64_t, char>> ReadFilled(const std::string& Path) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string block(1 << 20, '\0');
  int64_t size = 0;
  std::optional<char> fill;
  bool uniform = true;
  for (;;) {
    ssize_t n = read(fd, block.data(), block.size());
    if (n <= 0) break;
    if (!fill) fill = block[0];
    for (ssize_t i = 0; i < n && uniform; ++i) uniform = block[static_cast<size_t>(i)] == *fill;
    size += n;
  }
  close(fd);
  if (!uniform) return std::nullopt;
  return std::make_pair(size, fill.value_or('\0'));
}

std::vector<std::string> FolderNames(const std::string& Folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(Folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

bool IsTemporaryCopy(const std::string& Name) { return Name.find(".pallaston-") != std::string::npos; }

class TFaultBench;
// What a row does while the run copies: called with the process stopped (SIGSTOP) right after the first
// temporary copy appeared in the target folder; it continues or ends the process as it likes.
using TDuringCopy = std::function<void(TFaultBench& Bench, pid_t Pid)>;

struct TFaultRow {
  const char* Name;
  TLoopFs SourceFs = TLoopFs::Xfs;
  int TargetMB = 64;
  std::vector<TFileSpec> Sources = {};
  std::vector<TFileSpec> Earlier = {};                 // copies already in the target folder
  std::vector<std::vector<std::string>> Jobs = {};    // entries relative to the source volume
  TDuringCopy During = {};                            // none: the run is left alone
  int Status = 0;
  std::vector<std::string> LogLines = {};             // each stands (as part of a line) in the run's log
  std::vector<TFileSpec> Expected = {};               // final names in the target and what they hold after the run
  bool TemporaryMayStay = false;                 // the process was killed and could not clean up
  std::function<void(TFaultBench& Bench)> BeforeNextRun = {};
  bool NextRun = false;
  std::vector<TFileSpec> ExpectedAfterNextRun = {};
  std::vector<std::string> NextRunLogLines = {};
  std::vector<std::string> NextRunErrorLines = {};    // each stands in the next run's standard error
  int32_t CopyBufferSize = 0;                    // 0: the setting's default
};

class TFaultBench {
public:
  TFaultBench(const TFaultRow& Row) : FSource(Row.SourceFs), FTarget(TLoopFs::Tmpfs, Row.TargetMB) {}
  bool Ok(std::string& Why) const {
    if (!FSource.Ok()) Why = FSource.Error();
    else if (!FTarget.Ok()) Why = FTarget.Error();
    return FSource.Ok() && FTarget.Ok();
  }
  TLoopVolume& Source() { return FSource; }
  TLoopVolume& Target() { return FTarget; }
  std::string TargetFolder() const { return FTarget.MountPoint(); }
  std::string Ini() const { return FFolder.Path() + "/pallaston.ini"; }
  std::string StateFolder() const { return FFolder.Path() + "/state"; }

  void WriteSettings(const std::vector<std::vector<std::string>>& Jobs, int32_t CopyBufferSize = 0) {
    mkdir((FFolder.Path() + "/state").c_str(), 0700);
    TSettings settings;
    settings.LoadFromFile(Ini());
    auto computer = std::make_unique<TDestination>();
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    for (size_t i = 0; i < Jobs.size(); ++i) {
      auto job = std::make_unique<TCopyFile>();
      job->SetDescription("job" + std::to_string(i + 1));
      std::vector<std::string> entries;
      for (const std::string& e : Jobs[i]) entries.push_back(FSource.Path(e));
      job->SetFilenames(entries);
      job->SetDestinationPath(TargetFolder());
      job->SetDestinationGUID(guid);
      settings.CopyFileList().Add(std::move(job));
    }
    settings.Programm().SetTimeOutWOL(3);
    settings.Programm().SetTimeOutStartUp(0);
    if (CopyBufferSize != 0) settings.Programm().SetCopyBufferSize(CopyBufferSize);
    settings.Programm().SetSnapshotStateDir(FFolder.Path() + "/state");
    settings.Programm().SetWritersDir(FFolder.Path() + "/writers.d");
    settings.SaveToFile();
  }

  // Fills the target's free space with a file of its own, as another writer on a shared disk would.
  void FillTarget() {
    std::string filler = TargetFolder() + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, 'f');
    for (;;) {
      ssize_t n = write(fd, block.data(), block.size());
      if (n <= 0) break;
    }
    // The last bytes, smaller than a block.
    while (write(fd, block.data(), 1) == 1) {
    }
    close(fd);
  }
  void RemoveFiller() { unlink((TargetFolder() + "/filler").c_str()); }

private:
  TLoopVolume FSource;
  TLoopVolume FTarget;
  TTempFolder FFolder;
};

// Stops the process at the moment its first temporary copy appears in the target folder and hands it to
// the row's fault. Without a temporary copy within the time, the process is left alone and the row fails.
void StopAtFirstTemporary(TFaultBench& Bench, int Watch, pid_t Pid, const TDuringCopy& During, bool& Caught,
                          THeldCopyProcess& Held) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  alignas(inotify_event) char buffer[4096];
  while (!Caught && std::chrono::steady_clock::now() < deadline) {
    pollfd p{Watch, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(Watch, buffer, sizeof(buffer));
    for (ssize_t at = 0; n > 0 && at < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + at);
      if (event->len > 0 && IsTemporaryCopy(event->name)) Caught = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (!Caught) return;
  kill(Pid, SIGSTOP);
  // Its copy process writes while the run itself is stopped: it stops itself after its first step, so
  // that the fault falls into the copy, however fast it copies.
  EXPECT_TRUE(Held.WaitUntilHeld(Pid)) << "the copy process did not stop after its first step";
  During(Bench, Pid);
  // A run that the fault kills is gone before its copy process goes on, as when both stop at one moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Held.Release();
}

// The faults a row can do while the process is stopped in the middle of a copy.
TDuringCopy Signal(int Number) {
  return [Number](TFaultBench&, pid_t Pid) {
    kill(Pid, Number);
    kill(Pid, SIGCONT);
  };
}
// Like a power loss or a kill of the whole service: the run and its copy process die at once, and
// nobody removes the partial copy.
TDuringCopy SignalWithCopyProcess(int Number) {
  return [Number](TFaultBench&, pid_t Pid) {
    for (pid_t child : ChildProcessesOf(Pid)) kill(child, Number);
    kill(Pid, Number);
    kill(Pid, SIGCONT);
  };
}
// A reboot after the crash: the state folder (a tmpfs) is empty, and the records that the snapshot folders
// on the source keep name an earlier boot.
std::function<void(TFaultBench&)> Reboot() {
  return [](TFaultBench& Bench) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Bench.StateFolder(), ec)) std::filesystem::remove(e.path());
    std::string root = Bench.Source().Path(".pallaston-snapshots");
    std::vector<std::string> left = FolderNames(root);
    EXPECT_EQ(left.size(), 1u) << "the killed run left its snapshot";
    for (const std::string& id : left) {
      std::string path = root + "/" + id + "/record";
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      TSnapshotRecord record;
      ASSERT_TRUE(SnapshotRecordFromText(text, record)) << path;
      record.OwnerBootId = "00000000-1111-2222-3333-444444444444";
      std::ofstream(path, std::ios::trunc) << SnapshotRecordToText(record);
    }
  };
}

TDuringCopy FillTheTarget() {
  return [](TFaultBench& Bench, pid_t Pid) {
    Bench.FillTarget();
    kill(Pid, SIGCONT);
  };
}

// A second run of the same settings while the first one copies: it starts nothing and ends at once with
// its own status, naming the first; then the first goes on.
TDuringCopy ASecondRun() {
  return [](TFaultBench& Bench, pid_t Pid) {
    TCliResult second = RunCli({"--config", Bench.Ini(), "run"}, nullptr, 60);
    EXPECT_EQ(second.Status, RunLockedExitStatus) << second.Out << second.Err;
    EXPECT_NE(second.Err.find("another run with these settings is going on (process " + std::to_string(Pid) + ","),
              std::string::npos)
        << second.Err;
    EXPECT_TRUE(second.Lines.empty()) << "the second run started\n" << second.Out;
    kill(Pid, SIGCONT);
  };
}

void CheckTarget(TFaultBench& Bench, const TFaultRow& Row, const std::vector<TFileSpec>& Expected,
                 bool TemporaryMayStay) {
  for (const std::string& name : FolderNames(Bench.TargetFolder())) {
    std::string path = Bench.TargetFolder() + "/" + name;
    if (IsTemporaryCopy(name)) {
      EXPECT_TRUE(TemporaryMayStay) << "temporary copy left behind: " << name;
      continue;
    }
    if (name == "filler") continue;
    if (name == "pallaston.sha256" || name.rfind(".pallaston.sha256.", 0) == 0) continue;  // checked below
    // A final name holds an earlier copy or a complete new one, nothing in between.
    auto content = ReadFilled(path);
    bool known = false;
    for (const auto* list : {&Row.Earlier, &Row.Sources})
      for (const TFileSpec& f : *list)
        if (content && f.Path.substr(f.Path.rfind('/') + 1) == name && content->first == f.Size &&
            content->second == f.Fill)
          known = true;
    EXPECT_TRUE(known) << name << " is neither its earlier copy nor a complete copy";
  }
  // Whatever the fault, the checksum file lists only complete copies with their true checksums.
  struct stat manifest {};
  if (stat((Bench.TargetFolder() + "/pallaston.sha256").c_str(), &manifest) == 0) {
    std::string output;
    EXPECT_EQ(StandardToolsCheck(Bench.TargetFolder(), &output), 0) << output;
  }
  for (const TFileSpec& f : Expected) {
    auto content = ReadFilled(Bench.TargetFolder() + "/" + f.Path);
    ASSERT_TRUE(content.has_value()) << f.Path << " missing or mixed";
    EXPECT_EQ(content->first, f.Size) << f.Path;
    EXPECT_EQ(content->second, f.Fill) << f.Path;
  }
}

void CheckLog(const TCliResult& Result, const std::vector<std::string>& Lines) {
  for (const std::string& text : Lines) {
    bool found = false;
    for (const std::string& line : Result.Lines) found |= line.find(text) != std::string::npos;
    EXPECT_TRUE(found) << "no log line with \"" << text << "\" in\n" << Result.Out;
  }
}

constexpr int64_t MB = 1024 * 1024;

class FaultMatrixTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  }
};

TEST_F(FaultMatrixTest, TheDestinationIsNeverWorseThanBefore) {
  const TFaultRow rows[] = {
      {.Name = "the target fills up during the copy",
       .Sources = {{"vm/disk.img", 24 * MB, 'n'}},
       .Earlier = {{"disk.img", 20 * MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .During = FillTheTarget(),
       .Status = 1,
       .LogLines = {"Error: Can't write file: ", "(No space left on device)"},
       .Expected = {{"disk.img", 20 * MB, 'o'}},
       .BeforeNextRun = [](TFaultBench& Bench) { Bench.RemoveFiller(); },
       .NextRun = true,
       .ExpectedAfterNextRun = {{"disk.img", 24 * MB, 'n'}}},
      {.Name = "the new copy fits only in the place of the old one",
       .Sources = {{"vm/disk.img", 40 * MB, 'n'}},
       .Earlier = {{"disk.img", 40 * MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .Status = 0,
       .LogLines = {"Old copy ", "disk.img deleted before the copy: the new copy (41943040 bytes) fits only in its place"},
       .Expected = {{"disk.img", 40 * MB, 'n'}}},
      {.Name = "the new copy does not fit even without the old one",
       .Sources = {{"vm/disk.img", 80 * MB, 'n'}},
       .Earlier = {{"disk.img", 20 * MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .Status = 1,
       .LogLines = {"disk.img (83886080 bytes) does not fit into the destination", "the old copy is kept"},
       .Expected = {{"disk.img", 20 * MB, 'o'}}},
      {.Name = "SIGKILL of the run and its copy process in the middle of the copy, then the next run",
       .Sources = {{"vm/disk.img", 24 * MB, 'n'}},
       .Earlier = {{"disk.img", 20 * MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .During = SignalWithCopyProcess(SIGKILL),
       .Status = 128 + SIGKILL,
       .Expected = {{"disk.img", 20 * MB, 'o'}},
       .TemporaryMayStay = true,
       .NextRun = true,
       .ExpectedAfterNextRun = {{"disk.img", 24 * MB, 'n'}},
       .NextRunLogLines = {"Removed the partial copy ", "/.disk.img.pallaston-"}},
      {.Name = "a reboot after SIGKILL: state folder emptied, snapshot folder left",
       .SourceFs = TLoopFs::Btrfs,
       .Sources = {{"vm/disk.img", 24 * MB, 'n'}},
       .Earlier = {{"disk.img", 20 * MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .During = Signal(SIGKILL),
       .Status = 128 + SIGKILL,
       .Expected = {{"disk.img", 20 * MB, 'o'}},
       .TemporaryMayStay = true,
       .BeforeNextRun = Reboot(),
       .NextRun = true,
       .ExpectedAfterNextRun = {{"disk.img", 24 * MB, 'n'}},
       .NextRunErrorLines = {"left behind by process ", " of an earlier boot"}},
      {.Name = "SIGTERM in the middle of the copy",
       .SourceFs = TLoopFs::Btrfs,
       .Sources = {{"vm/disk.img", 24 * MB, 'n'}},
       .Earlier = {{"disk.img", 20 * MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .During = Signal(SIGTERM),
       .Status = 128 + SIGTERM,
       .LogLines = {"Copy aborted"},
       .Expected = {{"disk.img", 20 * MB, 'o'}},
       .NextRun = true,
       .ExpectedAfterNextRun = {{"disk.img", 24 * MB, 'n'}}},
      {.Name = "two runs at once",
       .Sources = {{"vm/disk.img", 24 * MB, 'n'}},
       .Earlier = {{"disk.img", 20 * MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .During = ASecondRun(),
       .Status = 0,
       .Expected = {{"disk.img", 24 * MB, 'n'}}},
      {.Name = "the snapshot cannot be taken: the reason stands in the log",
       .SourceFs = TLoopFs::Tmpfs,
       .Sources = {{"vm/disk.img", MB, 'n'}},
       .Earlier = {{"disk.img", MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .Status = 1,
       .LogLines = {": Create Snapshot failed", ":     No snapshot of "},
       .Expected = {{"disk.img", MB, 'o'}}},
      // The pattern's folder is one that users can write: a file of the entry's name put there must not
      // replace the good copy of the other entry's file, whichever entry comes first.
      {.Name = "two entries with one name: neither replaces the old copy",
       .SourceFs = TLoopFs::Btrfs,
       .Sources = {{"vm1/disk.img", 2 * MB, '1'}, {"vm2/disk.img", 3 * MB, '2'}, {"vm2/other.img", MB, '3'}},
       .Earlier = {{"disk.img", MB, 'o'}},
       .Jobs = {{"vm2/*.img", "vm1/disk.img"}},
       .Status = 1,
       .LogLines = {"vm2/disk.img and ", "vm1/disk.img have the same name disk.img", "; none of them is copied"},
       .Expected = {{"disk.img", MB, 'o'}, {"other.img", MB, '3'}}},
      // One read returns at most 2147479552 bytes: a larger buffer once ended the copy after 2 GiB and
      // called it a success. The copy keeps the holes, or it would not fit into the small target.
      {.Name = "a sparse 2.5 GiB file with a 2 GiB buffer",
       .Sources = {{"vm/disk.img", 2560 * MB + 12345, '\0', true}},
       .Earlier = {{"disk.img", MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .Status = 0,
       .LogLines = {"CopyBufferSize 2147483647 is out of range, 67108864 is used", "Copy success"},
       .Expected = {{"disk.img", 2560 * MB + 12345, '\0'}},
       .CopyBufferSize = 2147483647},
      // An image that holds no data yet needs no room at all: it must not be refused for its size.
      {.Name = "an all-hole image larger than the target",
       .Sources = {{"vm/disk.img", 200 * MB, '\0', false, true}},
       .Earlier = {{"disk.img", MB, 'o'}},
       .Jobs = {{"vm/disk.img"}},
       .Status = 0,
       .LogLines = {"Copy success"},
       .Expected = {{"disk.img", 200 * MB, '\0'}}},
  };
  for (const TFaultRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TFaultBench bench(row);
    std::string why;
    ASSERT_TRUE(bench.Ok(why)) << why;
    for (const TFileSpec& f : row.Sources) {
      std::string path = bench.Source().Path(f.Path);
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      ASSERT_TRUE(WriteFilled(path, f.Size, f.Fill, f.Sparse, f.Hole)) << path;
    }
    for (const TFileSpec& f : row.Earlier)
      ASSERT_TRUE(WriteFilled(bench.TargetFolder() + "/" + f.Path, f.Size, f.Fill)) << f.Path;
    bench.WriteSettings(row.Jobs, row.CopyBufferSize);

    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, bench.TargetFolder().c_str(), IN_CREATE), 0);
    bool caught = false;
    std::function<void(pid_t)> during;
    std::optional<THeldCopyProcess> held;
    if (row.During) {
      held.emplace(1);
      during = [&](pid_t Pid) { StopAtFirstTemporary(bench, watch, Pid, row.During, caught, *held); };
    }
    TCliResult result = RunCli({"--config", bench.Ini(), "run"}, during);
    held.reset();
    close(watch);
    if (row.During) {
      EXPECT_TRUE(caught) << "the copy's temporary file never showed up\n" << result.Out;
    }
    EXPECT_EQ(result.Status, row.Status) << result.Out << result.Err;
    CheckLog(result, row.LogLines);
    CheckTarget(bench, row, row.Expected, row.TemporaryMayStay);
    if (!row.NextRun) continue;

    if (row.BeforeNextRun) row.BeforeNextRun(bench);
    TCliResult next = RunCli({"--config", bench.Ini(), "run"});
    EXPECT_EQ(next.Status, 0) << "the next run\n" << next.Out << next.Err;
    CheckLog(next, row.NextRunLogLines);
    for (const std::string& text : row.NextRunErrorLines)
      EXPECT_NE(next.Err.find(text), std::string::npos) << "the next run's standard error\n" << next.Err;
    CheckTarget(bench, row, row.ExpectedAfterNextRun, false);
    EXPECT_TRUE(FolderNames(bench.Source().Path(".pallaston-snapshots")).empty())
        << "a snapshot is left on the source volume";
  }
}
}  // namespace
