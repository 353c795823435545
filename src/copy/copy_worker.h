#pragma once
// The copy worker: the process that does a job's work on the destination (it makes the temporary file,
// writes it, flushes it, gives it its final name, sweeps what killed copies left) and reads the job's
// files out of the snapshot, in a mount namespace of its own that holds the snapshot's mounts.
//
// A share whose server stops answering puts every call on it into a wait that nothing ends, not even
// SIGKILL, until the server answers or the share is unmounted by force. A thread of the program caught
// there would keep the program from ever ending; a process of its own is simply left behind. The run
// only waits for the worker's messages, with a limit: on a stop request it asks the worker to stop and,
// when it does not within seconds, kills it and goes on without waiting for it to die.
//
// The worker is the program's own binary started again (no shell, nothing looked up by name) with a
// hidden first argument that both programs' main() handle before anything else.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "copy/copy_worker_wire.h"
#include "copy/file_pattern.h"
#include "copy/retention_policy.h"
#include "shadowcopy/service/snapshot_mounts.h"
#include "util/file_descriptor.h"

// How a file copy in the worker ended.
enum class TWorkerOutcome {
  woCopied,        // complete, under its final name and on disk
  woFailed,        // not copied, the destination untouched; the reason was logged
  woCutShort,      // stopped on request, the partial copy removed
  woCannotOpen,    // the source cannot be opened: the job cannot go on
  woCannotCreate,  // the destination file cannot be made: the job cannot go on
  woLost           // the worker did not answer and was left behind (killed, or ended by itself)
};

struct TWorkerCopyRequest {
  std::string SourceFile;       // path of the file (in the snapshot)
  std::string SnapshotRoot;     // links are followed only below this folder ("/" or empty: the whole tree)
  std::string DestinationFile;  // for log lines
  std::string FinalName;        // name in the target folder
  int32_t BufferSize = 0;
  bool DropCache = true;
  bool InKernel = true;
  TRetentionPolicy Policy;      // older copies kept as generations, and pruned
  bool Checksums = true;        // SHA-256 of the bytes read, recorded in the folder's manifest
  bool VerifyAfterCopy = false; // the new copy read back and checked before it takes its name
  int64_t Clock = 0;            // the history's clock as a test has set it (0: the system clock)
  // This host's block indexes: the key of this job's file (see copy/host_block_index.h), and the nights
  // within which every block of the last copy is read back (0: no read-back).
  std::string HostKey;
  int32_t ReadBackDays = 0;
  // The folder of this host's block indexes, open (-1: none); not sent, the worker has its own descriptor.
  int HostFolder = -1;
};

// What a file copy did to the file's history at the destination.
struct TWorkerHistory {
  int32_t GenerationsKept = 0;       // copies kept of the file (NAME and its generations)
  std::vector<std::string> Pruned;   // generations removed
  std::vector<std::string> Lines;    // for the log, once the progress lines are over
  // How the bytes travelled: the way ("full", "clone+changes", "offload+changes", "patch+changes"), the
  // bytes written to the destination and those read from the source.
  std::string Way;
  int64_t BytesWritten = 0;
  int64_t BytesRead = 0;
  // A copy found damaged (the last copy read back differently from this host's index, or a new copy built
  // on it did), followed by the generations that hold the same damaged blocks; the entry then fails, even
  // when the night's copy was made.
  std::vector<std::string> Damaged;
  // The new copy read back from the destination: 1 it holds what was read, -1 it does not (or could not
  // be read), 0 not read back.
  int32_t Verified = 0;
};

// What the worker tells while it works; raised on the thread that waits for it.
struct TWorkerEvents {
  std::function<void(const std::string& Text, bool ReplaceLastLine)> Log;
  std::function<void()> StartProgress;
  std::function<void(int64_t Bytes)> Progress;
  std::function<void()> EndProgress;
  // Every message is a sign of life.
  std::function<void()> Alive;
  // Asked often; true: the worker is asked to stop, and left behind when it does not.
  std::function<bool()> Terminated;
};

class TCopyWorker {
 public:
  // How long a worker gets to stop (or to end once it has nothing more to do) before it is killed and
  // left behind.
  static constexpr int kGraceMilliseconds = 5000;

  TCopyWorker() = default;
  ~TCopyWorker() { Finish(); }
  TCopyWorker(const TCopyWorker&) = delete;
  TCopyWorker& operator=(const TCopyWorker&) = delete;

  // Starts the worker on the open target folder (and the open folder of this host's block indexes, -1 for
  // none) and, when the snapshot needs mounts, places them in the worker's own namespace. False with the
  // reason (the worker is gone then).
  bool Start(int TargetFolder, int HostIndexFolder, const TSnapshotMounts& Mounts, const TWorkerEvents& Events,
             std::string& Error);
  bool Running() const { return FPid.load() > 0; }
  // The events of the next calls.
  void SetEvents(const TWorkerEvents& Events) { FEvents = Events; }
  // Kills the worker at once; callable from any thread (the run gives a stuck job up). The thread that
  // waits for the worker then finds it gone.
  void Kill();

  // The files that a source path or pattern matches, read where the worker sees the snapshot. False
  // when the worker is lost.
  bool Matches(const std::string& Pattern, TFileMatches& Result);
  TWorkerOutcome Copy(const TWorkerCopyRequest& Request, TWorkerHistory& History);
  // Ends the worker: it ends by itself once it is told that nothing more comes; one that does not
  // within the grace time is killed and left behind.
  void Finish();

 private:
  // Waits for a message of kind Kind, handling the events on the way. False when the worker is lost.
  bool Await(char Kind, TWireMessage& Reply);
  void LeaveBehind();
  void AskToStopWhenTerminated();
  bool Send(const TWireMessage& Message);

  // Written only by the thread that uses the worker, under FPidLock, so that Kill never hits a process
  // that has been reaped.
  std::atomic<pid_t> FPid{-1};
  std::mutex FPidLock;
  TFileDescriptor FCommands;
  TFileDescriptor FReports;
  TWireBuffer FBuffer;
  TWorkerEvents FEvents;
  bool FStopAsked = false;
};

// Sends SIGTERM to every running worker (it removes its partial copy and ends). Async-signal-safe: for
// the handler of a second Ctrl+C that ends the program at once.
void StopCopyWorkersFromSignal();

// Whether the program was started as a copy worker; then main() returns CopyWorkerMain() at once.
bool IsCopyWorkerCall(int argc, char** argv);
int CopyWorkerMain();

// The copy of one file as the worker does it, on the target folder open as Folder. Stop is asked after
// every block.
struct TWorkerReporter {
  std::function<void(const std::string& Text, bool ReplaceLastLine)> Log;
  std::function<void()> StartProgress;
  std::function<void(int64_t Bytes)> Progress;
  std::function<void()> EndProgress;
};
TWorkerOutcome WorkerCopyFile(int Folder, const TWorkerCopyRequest& Request, const TWorkerReporter& Reporter,
                              const std::function<bool()>& Stop, TWorkerHistory& History);
