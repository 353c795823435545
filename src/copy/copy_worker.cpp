#include "copy/copy_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "copy/checksum_manifest.h"
#include "copy/copy_temporary.h"
#include "copy/destination_history.h"
#include "copy/generations.h"
#include "util/process_protection.h"

extern char** environ;

namespace {
const char* const kWorkerMode = "--internal-copy-worker";
// The worker's descriptors: commands in, reports out, the target folder.
constexpr int kCommandFd = 3;
constexpr int kReportFd = 4;
constexpr int kFolderFd = 5;
constexpr int kHostFolderFd = 6;

// Message kinds. To the worker:
constexpr char kSetup = 'S';    // mounts text
constexpr char kMatch = 'M';    // pattern
constexpr char kCopy = 'C';     // a TWorkerCopyRequest
// From the worker:
constexpr char kReady = 'K';    // set up
constexpr char kRefused = 'X';  // reason
constexpr char kMatched = 'm';  // any entry, count, (name, size)...
constexpr char kLog = 'L';      // text, replace
constexpr char kStart = 'B';
constexpr char kProgress = 'P'; // bytes
constexpr char kEnd = 'E';
constexpr char kResult = 'R';   // outcome, generations kept, (pruned names), (history lines)

// Running workers, for the signal handler (no lock, no allocation there).
std::array<std::atomic<pid_t>, 16> GRunning{};

void Register(pid_t Pid) {
  for (auto& slot : GRunning) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, Pid)) return;
  }
}
void Unregister(pid_t Pid) {
  for (auto& slot : GRunning) {
    pid_t expected = Pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// Workers left behind: reaped whenever they have ended, never waited for.
std::mutex GLeftLock;
std::vector<pid_t> GLeft;
void ReapLeftBehind() {
  std::lock_guard<std::mutex> lock(GLeftLock);
  for (auto it = GLeft.begin(); it != GLeft.end();) {
    if (waitpid(*it, nullptr, WNOHANG) != 0)
      it = GLeft.erase(it);
    else
      ++it;
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A descriptor moved above the ones the worker gets, so that placing them cannot overwrite each other.
int Above(int Fd) { return Fd < 0 ? -1 : fcntl(Fd, F_DUPFD_CLOEXEC, 10); }
}  // namespace

void StopCopyWorkersFromSignal() {
  for (auto& slot : GRunning) {
    pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGTERM);
  }
}

namespace {
// NAME and the generations of it that the checksum file lists as this program's copies: what the folder
// holds of the file (another program's file named like a generation does not count).
int32_t CopiesHeld(int Folder, const std::string& Name) {
  struct stat st {};
  int32_t held = fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
  TChecksumManifest manifest;
  if (!manifest.Load(Folder, nullptr, [&Name](const std::string& File) { return !GenerationStampOf(Name, File).empty(); }))
    return held;
  for (const TGenerationFile& generation : ListGenerationFiles(Folder, Name))
    if (manifest.Find(generation.FileName)) ++held;
  return held;
}
}  // namespace

bool IsCopyWorkerCall(int argc, char** argv) { return argc == 2 && std::strcmp(argv[1], kWorkerMode) == 0; }

bool TCopyWorker::Start(int TargetFolder, int HostIndexFolder, const TSnapshotMounts& Mounts,
                        const TWorkerEvents& Events, std::string& Error) {
  Finish();
  ReapLeftBehind();
  FEvents = Events;
  FBuffer = TWireBuffer();
  FStopAsked = false;
  // Commands go over a socket: a send to a worker that has died fails instead of raising SIGPIPE, which a
  // window program does not catch.
  int commands[2], reports[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
    Error = std::string("cannot start the copy process: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(reports, O_CLOEXEC) != 0) {
    Error = std::string("cannot start the copy process: ") + std::strerror(errno);
    close(commands[0]);
    close(commands[1]);
    return false;
  }
  TFileDescriptor childCommands(Above(commands[0])), childReports(Above(reports[1])), folder(Above(TargetFolder)),
      hostFolder(Above(HostIndexFolder));
  close(commands[0]);
  close(reports[1]);
  FCommands.Reset(commands[1]);
  FReports.Reset(reports[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childCommands.Fd(), kCommandFd);
  posix_spawn_file_actions_adddup2(&actions, childReports.Fd(), kReportFd);
  if (folder.Valid()) posix_spawn_file_actions_adddup2(&actions, folder.Fd(), kFolderFd);
  if (hostFolder.Valid()) posix_spawn_file_actions_adddup2(&actions, hostFolder.Fd(), kHostFolderFd);
  // The worker is the program itself, as it is running now, even when its file has been replaced since.
  char name[] = "pallaston-copy";
  char mode[64];
  std::strncpy(mode, kWorkerMode, sizeof(mode) - 1);
  mode[sizeof(mode) - 1] = '\0';
  char* argv[] = {name, mode, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    Error = std::string("cannot start the copy process: ") + std::strerror(rc);
    FCommands.Close();
    FReports.Close();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(FPidLock);
    FPid = pid;
  }
  Register(pid);
  childCommands.Close();
  childReports.Close();
  TWireMessage reply;
  const bool hostGiven = hostFolder.Valid();
  hostFolder.Close();
  if (!Send(TWireMessage(kSetup).Text(SnapshotMountsToText(Mounts)).Int(hostGiven ? 1 : 0)) || !Await(kReady, reply)) {
    Error = reply.Kind() == kRefused ? reply.NextText() : "the copy process ended at its start";
    Finish();
    return false;
  }
  return true;
}

bool TCopyWorker::Send(const TWireMessage& Message) {
  if (!FCommands.Valid()) return false;
  // The worker reads its commands at once: a full pipe means it is stuck, and then the write must not
  // hold the run either.
  const std::string frame = Message.Frame();
  size_t done = 0;
  const int64_t deadline = NowMs() + kGraceMilliseconds;
  while (done < frame.size()) {
    ssize_t n = send(FCommands.Fd(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (NowMs() > deadline) return false;
    pollfd p{FCommands.Fd(), POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

void TCopyWorker::AskToStopWhenTerminated() {
  if (FStopAsked || !FEvents.Terminated || !FEvents.Terminated()) return;
  // Asked to stop after the block in progress; a worker that cannot is left behind.
  FStopAsked = true;
  kill(FPid, SIGUSR1);
}

bool TCopyWorker::Await(char Kind, TWireMessage& Reply) {
  int64_t stopDeadline = 0;
  for (;;) {
    TWireMessage message;
    while (FBuffer.Next(message)) {
      if (FEvents.Alive) FEvents.Alive();
      switch (message.Kind()) {
        case kLog: {
          std::string text = message.NextText();
          bool replace = message.NextInt() != 0;
          if (FEvents.Log) FEvents.Log(text, replace);
          break;
        }
        case kStart:
          if (FEvents.StartProgress) FEvents.StartProgress();
          break;
        case kProgress: {
          int64_t bytes = message.NextInt();
          if (FEvents.Progress) FEvents.Progress(bytes);
          break;
        }
        case kEnd:
          if (FEvents.EndProgress) FEvents.EndProgress();
          break;
        default:
          Reply = message;
          if (message.Kind() == Kind) return true;
          LeaveBehind();
          return false;
      }
      // A stop raised by an event's handler reaches the worker before its next block.
      AskToStopWhenTerminated();
    }
    if (FBuffer.Broken() || !FReports.Valid()) {
      LeaveBehind();
      return false;
    }
    AskToStopWhenTerminated();
    if (FStopAsked && stopDeadline == 0) stopDeadline = NowMs() + kGraceMilliseconds;
    if (stopDeadline != 0 && NowMs() > stopDeadline) {
      LeaveBehind();
      return false;
    }
    pollfd p{FReports.Fd(), POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r > 0) {
      char data[65536];
      ssize_t n = read(FReports.Fd(), data, sizeof(data));
      if (n > 0)
        FBuffer.Append(data, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        LeaveBehind();  // it has ended (or been killed) before it answered
        return false;
      }
    }
  }
}

bool TCopyWorker::Matches(const std::string& Pattern, TFileMatches& Result) {
  TWireMessage reply;
  if (!Running() || !Send(TWireMessage(kMatch).Text(Pattern)) || !Await(kMatched, reply)) return false;
  Result = TFileMatches();
  Result.AnyEntry = reply.NextInt() != 0;
  int64_t count = reply.NextInt();
  for (int64_t i = 0; i < count && reply.Ok(); ++i) {
    TFileMatch match;
    match.Name = reply.NextText();
    match.Size = reply.NextInt();
    Result.Files.push_back(match);
  }
  return reply.Ok();
}

TWorkerOutcome TCopyWorker::Copy(const TWorkerCopyRequest& Request, TWorkerHistory& History) {
  TWireMessage message(kCopy);
  message.Text(Request.SourceFile).Text(Request.SnapshotRoot).Text(Request.DestinationFile).Text(Request.FinalName);
  message.Int(Request.BufferSize).Int(Request.DropCache ? 1 : 0).Int(Request.InKernel ? 1 : 0);
  message.Int(Request.Policy.KeepLast).Int(Request.Policy.KeepDaily).Int(Request.Policy.KeepWeekly);
  message.Int(Request.Policy.KeepMonthly).Int(Request.Policy.KeepYearly);
  message.Int(Request.Checksums ? 1 : 0).Int(Request.VerifyAfterCopy ? 1 : 0).Int(Request.Clock);
  message.Text(Request.HostKey).Int(Request.ReadBackDays);
  TWireMessage reply;
  if (!Running() || !Send(message) || !Await(kResult, reply)) return TWorkerOutcome::woLost;
  int64_t outcome = reply.NextInt();
  if (!reply.Ok() || outcome < 0 || outcome > static_cast<int64_t>(TWorkerOutcome::woLost)) return TWorkerOutcome::woLost;
  History.GenerationsKept = static_cast<int32_t>(reply.NextInt());
  for (int64_t i = 0, n = reply.NextInt(); i < n && reply.Ok(); ++i) History.Pruned.push_back(reply.NextText());
  for (int64_t i = 0, n = reply.NextInt(); i < n && reply.Ok(); ++i) History.Lines.push_back(reply.NextText());
  History.Way = reply.NextText();
  History.BytesWritten = reply.NextInt();
  History.BytesRead = reply.NextInt();
  History.Verified = static_cast<int32_t>(reply.NextInt());
  for (int64_t i = 0, n = reply.NextInt(); i < n && reply.Ok(); ++i) History.Damaged.push_back(reply.NextText());
  return static_cast<TWorkerOutcome>(outcome);
}

void TCopyWorker::Finish() {
  if (FPid <= 0) return;
  // Without commands the worker ends by itself.
  FCommands.Close();
  const int64_t deadline = NowMs() + kGraceMilliseconds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FPidLock);
      pid_t r = waitpid(FPid, nullptr, WNOHANG);
      if (r == FPid || (r < 0 && errno == ECHILD)) {
        Unregister(FPid);
        FPid = -1;
        FReports.Close();
        return;
      }
    }
    if (NowMs() > deadline) break;
    pollfd p{FReports.Fd(), POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char data[4096];
      if (read(FReports.Fd(), data, sizeof(data)) <= 0) usleep(20000);
    }
  }
  LeaveBehind();
}

void TCopyWorker::Kill() {
  std::lock_guard<std::mutex> lock(FPidLock);
  if (FPid > 0) kill(FPid, SIGKILL);
}

void TCopyWorker::LeaveBehind() {
  if (FPid <= 0) return;
  // Killed, but never waited for: a process stuck in the kernel on a dead share dies only when the share
  // answers or is unmounted by force, and the run must not wait for that.
  {
    std::lock_guard<std::mutex> lock(FPidLock);
    kill(FPid, SIGKILL);
    Unregister(FPid);
    std::lock_guard<std::mutex> left(GLeftLock);
    GLeft.push_back(FPid);
    FPid = -1;
  }
  FCommands.Close();
  FReports.Close();
  ReapLeftBehind();
}

// ---- the worker's side ----

namespace {
std::atomic<bool> GStop{false};

void OnStop(int) { GStop.store(true); }
void OnEnd(int Signal) {
  // The program ends at once: the partial copy goes with it.
  UnlinkCopyTemporaryFromSignal();
  _exit(128 + Signal);
}

bool Report(const TWireMessage& Message) {
  if (!WriteWireMessage(kReportFd, Message)) {
    // The run is gone, and with it the reason to copy.
    UnlinkCopyTemporaryFromSignal();
    _exit(0);
  }
  return true;
}
}  // namespace

int CopyWorkerMain() {
  ProtectProcessMemory();
  // Only what the run handed over stays open.
  for (int fd = kHostFolderFd + 1; fd < 1024; ++fd) close(fd);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGUSR1, &stop, nullptr);
  struct sigaction end {};
  end.sa_handler = OnEnd;
  sigemptyset(&end.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &end, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A run that dies takes its worker along (the pipe tells as well, at the next message).
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  TWireMessage message;
  if (!ReadWireMessage(kCommandFd, message) || message.Kind() != kSetup) return 2;
  TSnapshotMounts mounts;
  const std::string mountsText = message.NextText();
  // Whether the run handed over a folder for this host's block indexes; else what is there is not ours.
  const int hostFolder = message.NextInt() == 1 ? kHostFolderFd : -1;
  if (hostFolder < 0) close(kHostFolderFd);
  if (!SnapshotMountsFromText(mountsText, mounts)) {
    Report(TWireMessage(kRefused).Text("the copy process got no readable list of the snapshot's mounts"));
    return 2;
  }
  // A namespace of its own only where the snapshot needs mounts: they stay in it, and vanish with it.
  std::string error;
  if (!mounts.Empty() && !EnterSnapshotMountNamespace(mounts, error)) {
    Report(TWireMessage(kRefused).Text(error));
    return 2;
  }
  Report(TWireMessage(kReady));

  TWorkerReporter reporter;
  reporter.Log = [](const std::string& Text, bool Replace) { Report(TWireMessage(kLog).Text(Text).Int(Replace ? 1 : 0)); };
  reporter.StartProgress = [] { Report(TWireMessage(kStart)); };
  // Tests that change a source or stop a copy while it runs name a number of bytes in
  // PALLASTON_TEST_HOLD_AFTER: once it has passed them, the copy process stops itself (SIGSTOP) right after
  // reporting, and goes on when the test sends SIGCONT. Without it a fast copy could end before the test
  // has seen its first progress.
  static int64_t holdAfter = [] {
    const char* text = getenv("PALLASTON_TEST_HOLD_AFTER");
    return text && *text ? std::strtoll(text, nullptr, 10) : -1;
  }();
  reporter.Progress = [](int64_t Bytes) {
    static int64_t passed = 0;
    Report(TWireMessage(kProgress).Int(Bytes));
    passed += Bytes;
    if (holdAfter >= 0 && passed >= holdAfter) {
      holdAfter = -1;
      raise(SIGSTOP);
    }
  };
  reporter.EndProgress = [] { Report(TWireMessage(kEnd)); };
  // Tests that kill the copy process between the steps of replacing a copy name the step in
  // PALLASTON_TEST_KILL_AT ("recycled", "patched", "announced", "kept", "renamed", "recorded", "pruned",
  // "indexed").
  static const std::string killAt = [] {
    const char* text = getenv("PALLASTON_TEST_KILL_AT");
    return std::string(text ? text : "");
  }();
  if (!killAt.empty())
    SetHistoryStepHook([](const char* Step) {
      if (killAt == Step) raise(SIGKILL);
    });
  while (ReadWireMessage(kCommandFd, message)) {
    if (message.Kind() == kMatch) {
      TFileMatches matches = FindFileMatches(message.NextText());
      TWireMessage reply(kMatched);
      reply.Int(matches.AnyEntry ? 1 : 0).Int(static_cast<int64_t>(matches.Files.size()));
      for (const TFileMatch& m : matches.Files) reply.Text(m.Name).Int(m.Size);
      Report(reply);
    } else if (message.Kind() == kCopy) {
      TWorkerCopyRequest request;
      request.SourceFile = message.NextText();
      request.SnapshotRoot = message.NextText();
      request.DestinationFile = message.NextText();
      request.FinalName = message.NextText();
      request.BufferSize = static_cast<int32_t>(message.NextInt());
      request.DropCache = message.NextInt() != 0;
      request.InKernel = message.NextInt() != 0;
      auto keep = [&message] { return static_cast<int32_t>(message.NextInt()); };
      request.Policy.KeepLast = keep();
      request.Policy.KeepDaily = keep();
      request.Policy.KeepWeekly = keep();
      request.Policy.KeepMonthly = keep();
      request.Policy.KeepYearly = keep();
      request.Checksums = message.NextInt() != 0;
      request.VerifyAfterCopy = message.NextInt() != 0;
      request.Clock = message.NextInt();
      request.HostKey = message.NextText();
      request.ReadBackDays = static_cast<int32_t>(message.NextInt());
      request.HostFolder = hostFolder;
      SetHistoryClock(static_cast<time_t>(request.Clock));
      TWorkerHistory history;
      TWorkerOutcome outcome = !message.Ok() || request.FinalName.empty() ||
                                       request.FinalName.find('/') != std::string::npos
                                   ? TWorkerOutcome::woCannotCreate
                                   : WorkerCopyFile(kFolderFd, request, reporter, [] { return GStop.load(); }, history);
      // A failed copy costs no kept copy: what the folder still holds of the file is what is kept.
      if (outcome != TWorkerOutcome::woCopied && request.Policy.KeepsHistory() && !GStop.load() &&
          !request.FinalName.empty() && request.FinalName.find('/') == std::string::npos)
        history.GenerationsKept = CopiesHeld(kFolderFd, request.FinalName);
      TWireMessage result(kResult);
      result.Int(static_cast<int64_t>(outcome)).Int(history.GenerationsKept);
      result.Int(static_cast<int64_t>(history.Pruned.size()));
      for (const std::string& name : history.Pruned) result.Text(name);
      result.Int(static_cast<int64_t>(history.Lines.size()));
      for (const std::string& line : history.Lines) result.Text(line);
      result.Text(history.Way).Int(history.BytesWritten).Int(history.BytesRead).Int(history.Verified);
      result.Int(static_cast<int64_t>(history.Damaged.size()));
      for (const std::string& name : history.Damaged) result.Text(name);
      Report(result);
    } else {
      return 2;
    }
  }
  return 0;
}
