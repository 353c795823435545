/*
 * Starts programs with a fixed search path and a reduced environment. ChildEnvironment builds that
 * environment. TChildCommand resolves the program and keeps argv and envp arrays ready for execve
 * or posix_spawn. SpawnChild starts the command with posix_spawn: it wires the standard streams,
 * closes every other descriptor and sets session, group and signal state as TSpawnOptions asks.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

const char* const ChildSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

namespace {

// Only what makes a program speak and count like ours. Everything else (LD_PRELOAD, IFS, a PATH with
// a folder someone else can write, proxy and configuration variables) stays behind.
bool KeptVariable(const std::string& Name) {
  return Name == "LANG" || Name == "LANGUAGE" || Name == "TZ" || Name.rfind("LC_", 0) == 0;
}

std::string FindInSearchPath(const std::string& Name) {
  const std::string dirs = ChildSearchPath;
  size_t start = 0;
  // Tries each folder of the list in order and returns the first regular, executable file; empty
  // when none matches.
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = dir + "/" + Name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

}  // namespace

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  // PATH always comes first and is always the fixed list, whatever the caller's PATH was.
  env.push_back(std::string("PATH=") + ChildSearchPath);
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && KeptVariable(entry.substr(0, eq))) env.push_back(entry);
  }
  // From the account, not from the caller: ssh and net look for their configuration there.
  if (const struct passwd* pw = getpwuid(geteuid())) {
    if (pw->pw_dir && *pw->pw_dir) env.push_back(std::string("HOME=") + pw->pw_dir);
    if (pw->pw_name && *pw->pw_name) {
      env.push_back(std::string("USER=") + pw->pw_name);
      env.push_back(std::string("LOGNAME=") + pw->pw_name);
    }
  } else {
    // Without a password entry for the effective user, only HOME=/ is added.
    env.push_back("HOME=/");
  }
  return env;
}

TChildCommand::TChildCommand(const std::vector<std::string>& Argv) : FArguments(Argv), FEnvironment(ChildEnvironment()) {
  if (FArguments.empty() || FArguments[0].empty()) {
    FError = "no command given";
  } else if (FArguments[0].find('/') != std::string::npos) {
    FProgram = FArguments[0];
  } else {
    FProgram = FindInSearchPath(FArguments[0]);
    if (FProgram.empty()) FError = "not found in " + std::string(ChildSearchPath);
  }
  // FArgv and FEnvp point into the strings of FArguments and FEnvironment, so these must not
  // change once built; both arrays end with nullptr.
  for (std::string& a : FArguments) FArgv.push_back(a.data());
  FArgv.push_back(nullptr);
  for (std::string& e : FEnvironment) FEnvp.push_back(e.data());
  FEnvp.push_back(nullptr);
}

void TChildCommand::Exec() const {
  if (FProgram.empty()) return;
  execve(FProgram.c_str(), FArgv.data(), FEnvp.data());
}

pid_t SpawnChild(const TChildCommand& Command, const TSpawnOptions& Options, std::string& Error) {
  if (!Command.Found()) {
    Error = Command.Error();
    // errno is set as for a failed lookup, so callers can test errno as well as Error.
    errno = ENOENT;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (Options.StdinFromDevNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (Options.StdOut >= 0) posix_spawn_file_actions_adddup2(&actions, Options.StdOut, 1);
  if (Options.StdErr >= 0) posix_spawn_file_actions_adddup2(&actions, Options.StdErr, 2);
  // After the dup2 above: only the standard three reach the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = 0;
  // NewSession takes precedence over NewProcessGroup, since a new session also has a group of its
  // own; group 0 makes the child's group id its own pid.
  if (Options.NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (Options.NewProcessGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // Clears the signal mask and resets every signal to its default action, so signals this process
  // ignores are not ignored in the child.
  if (Options.DefaultSignals) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, Command.Program().c_str(), &actions, &attributes, Command.Argv(), Command.Envp());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error code instead of setting errno, so the code is copied into
    // both.
    Error = std::strerror(rc);
    errno = rc;
    return -1;
  }
  return pid;
}
