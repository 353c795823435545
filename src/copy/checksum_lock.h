#pragma once
// The lock of a target folder's checksum file. Several hosts, or several jobs of one host, may write into
// one folder, and each change of "pallaston.sha256" reads the file, changes it and writes it whole: two
// such changes at once lose whatever the first one wrote. So every change happens while this lock is held.
//
// The lock is a file made with O_CREAT|O_EXCL in the folder itself, ".pallaston.sha256.lock", which works
// between hosts on every share that creates files exclusively (NFS 3 and later, SMB, sshfs, local
// filesystems); flock() does not reach every server. It holds who took it: the host's name, the boot and
// the pid namespace of its process, the process id and start time, and the time it was taken. The holder
// refreshes its modification time while it holds it (by writing to it: the share's clock gives the time) and
// removes it when done.
//
// A lock whose holder is gone is taken over, and only then: a holder of this very machine (same boot,
// same pid namespace) whose process no longer runs, or a lock whose time has not been refreshed for a
// generous while (Stale), as the share's own clock tells (a file made for the take-over gives its time,
// so that the hosts' clocks need not agree). A take-over is made by one waiter at a time (it holds
// ".pallaston.sha256.lock.break" meanwhile) and only of the very lock file it judged.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "util/file_descriptor.h"

// What a change of the checksum file does while it waits for the lock.
struct TChecksumLockWait {
  // Told at once when a wait begins (a step that starts: the line ends in "...").
  std::function<void(const std::string& Line)> Waiting;
  // What happened, for the log: a wait that ended with the lock, a lock taken over.
  std::function<void(const std::string& Line)> Log;
  std::function<void()> Alive;  // called often while waiting: a sign of life
  std::function<bool()> Stop;   // true: give up at once
};

// This host's name as the lock and the checksum records name it (letters, digits, "._-" only).
std::string ChecksumHostName();

class TChecksumLock {
 public:
  static constexpr const char* FileName = ".pallaston.sha256.lock";
  static constexpr const char* BreakerName = ".pallaston.sha256.lock.break";

  struct TTimes {
    std::chrono::milliseconds Wait{60000};     // how long a change waits for a lock that another holds
    std::chrono::milliseconds Stale{600000};   // a lock not refreshed for this long is taken over
    std::chrono::milliseconds Refresh{20000};  // how often the holder refreshes its lock's time
  };
  // The times every lock uses; a test makes them short (SetTimes({}) restores the defaults).
  static TTimes Times();
  static void SetTimes(const TTimes& Times);

  TChecksumLock() = default;
  ~TChecksumLock() { Release(); }
  TChecksumLock(const TChecksumLock&) = delete;
  TChecksumLock& operator=(const TChecksumLock&) = delete;

  // Takes the lock of the folder open as Folder (which must stay open while it is held), waiting at most
  // Times().Wait. Empty when taken, else why not.
  std::string Acquire(int Folder, const TChecksumLockWait& Wait = {});
  bool Held() const { return FFd.Valid(); }
  // Empty while the lock file is still this holder's; else why not (another has taken it over).
  std::string Check() const;
  // Removes the lock file when it is still this holder's.
  void Release();

 private:
  void StartRefresher();
  void StopRefresher();

  int FFolder = -1;
  TFileDescriptor FFd;
  std::string FToken;
  std::thread FRefresher;
  std::mutex FRefreshLock;
  std::condition_variable FRefreshWake;
  bool FRefreshStop = false;
};
