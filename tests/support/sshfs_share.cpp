#include "support/sshfs_share.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/captured_run.h"
#include "support/loop_volume.h"
#include "support/netns.h"

extern char** environ;

namespace {
using TClock = std::chrono::steady_clock;

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteText(const std::string& Path, const std::string& Text, mode_t Mode) {
  const int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
  if (fd < 0) return false;
  const bool ok = write(fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
  return close(fd) == 0 && ok;
}

// Starts Argv with its output into LogPath; -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& Argv, const std::string& LogPath) {
  std::vector<char*> args;
  for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Whether the child Pid has ended (it is reaped then).
bool Ended(pid_t Pid) {
  int status = 0;
  return waitpid(Pid, &status, WNOHANG) == Pid;
}

// Ends the child Pid: a polite request, then, after Grace, for good; always reaped.
void Stop(pid_t Pid, std::chrono::milliseconds Grace) {
  if (Pid <= 0) return;
  kill(Pid, SIGTERM);
  const auto end = TClock::now() + Grace;
  while (TClock::now() < end) {
    if (Ended(Pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(Pid, SIGKILL);
  waitpid(Pid, nullptr, 0);
}

bool Mounted(const std::string& MountPoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == MountPoint) return true;
  }
  return false;
}

std::string Tail(const std::string& Text) { return Text.size() > 600 ? Text.substr(Text.size() - 600) : Text; }
}  // namespace

bool CanMountSshfs(std::string* Why) {
  std::string why;
  if (geteuid() != 0) why = "needs root";
  else if (access("/dev/fuse", R_OK | W_OK) != 0) why = "needs /dev/fuse";
  else if (access("/usr/sbin/sshd", X_OK) != 0) why = "needs sshd (openssh-server)";
  else if (RunQuiet({"sh", "-c", "command -v sshfs && command -v ssh-keygen"}) != 0) why = "needs sshfs and ssh-keygen";
  if (Why) *Why = why;
  return why.empty();
}

TSshServer& TSshServer::Shared() {
  // Stopped when the program ends: sshd, its namespaces and its keys go with it.
  static std::unique_ptr<TSshServer> server(new TSshServer());
  return *server;
}

TSshServer::TSshServer() { Start(); }

const std::string& TSshServer::ClientNamespace() const { return FNamespaces->Client(); }
const std::string& TSshServer::Folder() const { return FFolder->Path(); }
std::string TSshServer::Address() const { return TNetNamespacePair::TargetAddress; }

void TSshServer::Start() {
  if (!CanMountSshfs(&FError)) return;
  FFolder = std::make_unique<TTempFolder>();
  const std::string dir = FFolder->Path();
  if (dir.empty()) {
    FError = "no temporary folder";
    return;
  }
  FNamespaces = std::make_unique<TNetNamespacePair>();
  if (!FNamespaces->Ok()) {
    FError = "test namespaces: " + FNamespaces->Error();
    return;
  }
  for (const char* key : {"host_key", "client_key"}) {
    std::string output;
    if (RunCaptured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pallaston-test", "-f", dir + "/" + key},
                    &output, 30000) != 0) {
      FError = "ssh-keygen: " + output;
      return;
    }
  }
  // The host's key is the only one the client believes, the client's the only one the server lets in.
  std::istringstream hostKey(ReadText(dir + "/host_key.pub"));
  std::string type, key;
  hostKey >> type >> key;
  const std::string config = "ListenAddress " + Address() + ":22\n" + "HostKey " + dir + "/host_key\n" +
                             "PidFile none\n" + "AuthorizedKeysFile " + dir + "/client_key.pub\n" +
                             "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nUsePAM no\n"
                             // Its files lie in the test's folder below the shared /tmp.
                             "StrictModes no\n"
                             "Subsystem sftp internal-sftp\nLogLevel ERROR\n";
  if (!WriteText(dir + "/sshd_config", config, 0600) ||
      !WriteText(dir + "/known_hosts", Address() + " " + type + " " + key + "\n", 0600)) {
    FError = "cannot write the server's files";
    return;
  }
  // sshd wants its empty privilege separation folder; the namespace's own /run gets one, so that the
  // machine's is neither needed nor touched. `ip netns exec` gives the command a mount namespace of its
  // own, whose mounts do not reach the machine.
  const std::string script = "mount -t tmpfs -o mode=0755,size=1m pallaston-test-sshd /run && mkdir -m 0755 /run/sshd && "
                             "exec /usr/sbin/sshd -D -e -f " + dir + "/sshd_config";
  FDaemon = Spawn({"ip", "netns", "exec", FNamespaces->Target(), "sh", "-c", script}, dir + "/sshd.log");
  if (FDaemon < 0) {
    FError = "cannot start sshd";
    return;
  }
  // Up when it takes a connection from the client's side; bounded, and over when sshd ends.
  bool listening = false;
  const auto end = TClock::now() + std::chrono::seconds(20);
  while (!listening && TClock::now() < end) {
    if (Ended(FDaemon)) {
      FDaemon = -1;
      FError = "sshd ended: " + Tail(ReadText(dir + "/sshd.log"));
      return;
    }
    TNetNamespacePair::RunIn(FNamespaces->Client(), [&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(22);
      inet_pton(AF_INET, TNetNamespacePair::TargetAddress, &address.sin_addr);
      listening = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      if (fd >= 0) close(fd);
    });
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!listening) {
    FError = "sshd does not answer: " + Tail(ReadText(dir + "/sshd.log"));
    return;
  }
  FOk = true;
}

TSshServer::~TSshServer() {
  Stop(FDaemon, std::chrono::seconds(5));
  FNamespaces.reset();
  FFolder.reset();
}

TSshfsShare::TSshfsShare(const std::string& ServedFolder) {
  TSshServer& server = TSshServer::Shared();
  if (!server.Ok()) {
    FError = "test sshd: " + server.Error();
    return;
  }
  FFolder = std::make_unique<TTempFolder>();
  if (FFolder->Path().empty()) {
    FError = "no temporary folder";
    return;
  }
  FMountPoint = FFolder->Path() + "/mnt";
  mkdir(FMountPoint.c_str(), 0755);
  const std::string keys = server.Folder();
  const std::string log = FFolder->Path() + "/sshfs.log";
  // In the foreground, so that it stays this process's child; its ssh connects from the client's
  // namespace, while the mount is made in this process's mount namespace.
  const std::vector<std::string> argv = {
      "sshfs", "-f", "-F", "/dev/null",
      "-o", "IdentityFile=" + keys + "/client_key",
      "-o", "IdentitiesOnly=yes",
      "-o", "UserKnownHostsFile=" + keys + "/known_hosts",
      "-o", "GlobalKnownHostsFile=/dev/null",
      "-o", "StrictHostKeyChecking=yes",
      "-o", "BatchMode=yes",
      "-o", "ConnectTimeout=10",
      "root@" + server.Address() + ":" + ServedFolder, FMountPoint};
  TNetNamespacePair::RunIn(server.ClientNamespace(), [&] { FProcess = Spawn(argv, log); });
  if (FProcess < 0) {
    FError = "cannot start sshfs";
    return;
  }
  const auto end = TClock::now() + std::chrono::seconds(20);
  while (!Mounted(FMountPoint)) {
    if (Ended(FProcess) || TClock::now() >= end) {
      if (FProcess > 0 && !Ended(FProcess)) Stop(FProcess, std::chrono::seconds(2));
      FProcess = -1;
      FError = "sshfs did not mount: " + Tail(ReadText(log));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FOk = true;
}

TSshfsShare::~TSshfsShare() {
  if (FOk) {
    bool unmounted = false;
    for (int attempt = 0; attempt < 50 && !unmounted; ++attempt) {
      unmounted = umount2(FMountPoint.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
      if (!unmounted && errno != EBUSY) break;
      if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!unmounted) umount2(FMountPoint.c_str(), MNT_DETACH);
  }
  // Unmounted, sshfs ends by itself; only one that does not is ended.
  if (FProcess > 0) {
    const auto end = TClock::now() + std::chrono::seconds(5);
    bool ended = false;
    while (!(ended = Ended(FProcess)) && TClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) Stop(FProcess, std::chrono::seconds(2));
  }
  FFolder.reset();
}
