#pragma once
// A share as an administrator mounts one over SSH: a test sshd in a network namespace of the test's own
// (the target end of a TNetNamespacePair), reached with a throw-away key, and sshfs mounting a folder it
// serves onto a folder of the test. sshfs keeps neither inode numbers (a renamed file, or one whose entry
// its cache dropped, shows a new one) nor nanoseconds, and knows no SEEK_DATA, clone or change time: the
// share that tells a program the least about its files.
//
// The server is made once per test program (keys, sshd, namespaces) and stopped when the program ends;
// each TSshfsShare mounts one folder and unmounts it when it goes, also when a test fails. Everything
// made carries the run mark. Needs root, /dev/fuse, sshd and sshfs.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/loop_volume.h"

class TNetNamespacePair;
class TTempFolder;

// The program's test sshd; started on first use.
class TSshServer {
 public:
  static TSshServer& Shared();
  ~TSshServer();
  TSshServer(const TSshServer&) = delete;
  TSshServer& operator=(const TSshServer&) = delete;

  bool Ok() const { return FOk; }
  const std::string& Error() const { return FError; }
  // The namespace from which the server is reached (sshfs runs its ssh there).
  const std::string& ClientNamespace() const;
  const std::string& Folder() const;  // keys and configuration
  std::string Address() const;

 private:
  TSshServer();
  void Start();

  std::unique_ptr<TTempFolder> FFolder;
  std::unique_ptr<TNetNamespacePair> FNamespaces;
  pid_t FDaemon = -1;
  bool FOk = false;
  std::string FError;
};

class TSshfsShare {
 public:
  // Mounts ServedFolder (a folder of this machine, which the server serves) on a folder of its own.
  explicit TSshfsShare(const std::string& ServedFolder);
  ~TSshfsShare();
  TSshfsShare(const TSshfsShare&) = delete;
  TSshfsShare& operator=(const TSshfsShare&) = delete;

  bool Ok() const { return FOk; }
  const std::string& Error() const { return FError; }
  const std::string& MountPoint() const { return FMountPoint; }  // without trailing "/"
  std::string Path(const std::string& Relative) const { return FMountPoint + "/" + Relative; }

 private:
  std::unique_ptr<TTempFolder> FFolder;
  std::string FMountPoint;
  pid_t FProcess = -1;
  bool FOk = false;
  std::string FError;
};

// Whether this machine can make such a share (root, /dev/fuse, sshd, sshfs); Why says what is missing.
bool CanMountSshfs(std::string* Why = nullptr);

// The kinds of target that history is tried on: three local filesystems and an sshfs share (served from
// an ext4 volume).
struct TTargetKind {
  const char* Name;
  TLoopFs Fs;
  bool Sshfs;
};
inline constexpr TTargetKind kTargetKinds[] = {{"xfs", TLoopFs::Xfs, false},
                                               {"btrfs", TLoopFs::Btrfs, false},
                                               {"ext4", TLoopFs::Ext4, false},
                                               {"sshfs", TLoopFs::Ext4, true}};
