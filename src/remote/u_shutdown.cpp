/*
 * Turns a command template into an argument vector and runs it as a child process to request a
 * remote shutdown. RunShutdownCommand first refuses names that address no computer or cannot stand
 * as one argument. It then builds the arguments and spawns the program in its own session, with
 * standard output and error on one pipe. It polls the child and the pipe until the child exits or
 * the time limit passes, and kills the process group past the limit. ShutdownComputer runs the
 * same path and drops the outcome.
 */
#include "remote/u_shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/child_process.h"
#include "util/file_descriptor.h"

const char* const DefaultShutdownCommand = "net rpc shutdown -S {machine} -C {message} -t {timeout} {force} {reboot}";

namespace {

// Output beyond this is still read but discarded, so the child does not stall on a full pipe.
constexpr size_t kMaxOutput = 64 * 1024;

struct TWord {
  std::string Text;
  bool Quoted = false;
};

// Splits at blanks, tabs and line breaks; a quote runs until the same quote character, so the
// other kind stays literal, and empty quotes still make a word. Example: a 'b c' "" gives a, b c
// and an empty Quoted word.
std::vector<TWord> SplitWords(const std::string& Template) {
  std::vector<TWord> words;
  TWord word;
  bool inWord = false;
  char quote = 0;
  for (char c : Template) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else word.Text += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
      word.Quoted = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(word);
      word = TWord();
      inWord = false;
    } else {
      word.Text += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The callers put "\\" in front of the configured name; only that prefix goes. A name that was entered
// with backslashes of its own keeps them and so names no computer, and the request fails.
std::string MachineOf(const std::string& Name) { return Name.rfind("\\\\", 0) == 0 ? Name.substr(2) : Name; }

// Empty, or backslashes alone: such a request could only ever reach the local computer.
bool NamesNoComputer(const std::string& Machine) { return Machine.find_first_not_of('\\') == std::string::npos; }


}  // namespace

// Checks byte values: control characters, the space and DEL are refused, while bytes of 0x80 and
// above pass.
bool IsSafeComputerName(const std::string& Name) {
  if (Name.empty() || Name[0] == '-') return false;
  for (const char c : Name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::vector<std::string> ShutdownCommandArguments(const std::string& CommandTemplate, const std::string& MachineName,
                                                  const std::string& Message, bool Force, bool Reboot,
                                                  int TimeoutSeconds) {
  const std::pair<std::string, std::string> values[] = {
      {"{machine}", MachineOf(MachineName)},
      {"{message}", Message},
      {"{timeout}", std::to_string(TimeoutSeconds)},
      {"{force}", Force ? "-f" : ""},
      {"{reboot}", Reboot ? "-r" : ""},
  };
  std::vector<std::string> arguments;
  for (const TWord& word : SplitWords(CommandTemplate)) {
    // One pass from left to right: a value is never searched for placeholders again.
    std::string expanded;
    bool optional = false;
    for (size_t i = 0; i < word.Text.size();) {
      bool matched = false;
      for (const auto& [name, value] : values) {
        // At each position the placeholders are tried in table order and a match is consumed
        // whole; text matching none is copied one character at a time.
        if (word.Text.compare(i, name.size(), name) == 0) {
          expanded += value;
          optional = optional || name == "{force}" || name == "{reboot}";
          i += name.size();
          matched = true;
          break;
        }
      }
      if (!matched) expanded += word.Text[i++];
    }
    // A word holding {force} or {reboot} is dropped only when its whole expansion is empty and it
    // was not quoted; with Force off, '{force}' passes an empty argument.
    if (expanded.empty() && optional && !word.Quoted) continue;
    arguments.push_back(expanded);
  }
  return arguments;
}

TShutdownOutcome RunShutdownCommand(const std::string& MachineName, const std::string& Message, bool Force,
                                    bool Reboot, int TimeoutSeconds, const std::string& CommandTemplate,
                                    std::chrono::milliseconds TimeLimit) {
  TShutdownOutcome outcome;
  // Both checks look at the name after its prefix is removed, the same text that {machine}
  // receives.
  if (NamesNoComputer(MachineOf(MachineName))) {
    outcome.Error = "no computer name";
    return outcome;
  }
  if (!IsSafeComputerName(MachineOf(MachineName))) {
    outcome.Error = "the computer name may not start with \"-\" nor hold blanks or control characters";
    return outcome;
  }
  std::vector<std::string> arguments =
      ShutdownCommandArguments(CommandTemplate, MachineName, Message, Force, Reboot, TimeoutSeconds);
  if (arguments.empty()) {
    outcome.Error = "no shutdown command";
    return outcome;
  }
  const TChildCommand command(arguments);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.Error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return outcome;
  }
  TFileDescriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  // A session of its own: no terminal to ask for a password on, and one process group to kill.
  TSpawnOptions options;
  options.StdOut = writeEnd.Fd();
  options.StdErr = writeEnd.Fd();
  options.NewSession = true;
  std::string error;
  const pid_t pid = SpawnChild(command, options, error);
  // The parent's write end is closed here, so the read end can reach end of file once the spawned
  // side stops writing.
  writeEnd.Close();
  if (pid < 0) {
    outcome.Error = "cannot start \"" + arguments[0] + "\": " + error;
    return outcome;
  }
  outcome.Started = true;

  const auto deadline = std::chrono::steady_clock::now() + TimeLimit;
  auto msLeft = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  auto readOutput = [&](int WaitMs) {
    pollfd p{readEnd.Fd(), POLLIN, 0};
    // Returns true only when data was read or the read was interrupted. A closed pipe, a poll that
    // times out or fails, or a read error returns false, and end of file closes the read end.
    if (readEnd.Fd() < 0 || poll(&p, 1, WaitMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(readEnd.Fd(), buffer, sizeof(buffer));
    if (n < 0) return errno == EINTR;
    if (n == 0) {
      readEnd.Close();
      return false;
    }
    if (outcome.Output.size() < kMaxOutput)
      outcome.Output.append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - outcome.Output.size()));
    return true;
  };
  int status = 0;
  pid_t done = 0;
  // Each round checks the child, then waits up to 50 ms for output, or sleeps up to 20 ms once the
  // pipe is closed, never past the deadline.
  for (;;) {
    done = waitpid(pid, &status, WNOHANG);
    if (done != 0 || msLeft() <= 0) break;
    if (readEnd.Fd() >= 0) readOutput(static_cast<int>(std::min<long long>(msLeft(), 50)));
    else std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(msLeft(), 20)));
  }
  if (done == 0) {
    outcome.TimedOut = true;
    // The negative pid reaches the process group of the child's new session; the second kill
    // targets the child itself.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
  }
  // What the program wrote before it ended; a child it left behind may keep the pipe open, so no waiting.
  while (readOutput(0)) {
  }
  // A waitpid error (done of -1) or a death by signal leaves ExitStatus at -1.
  if (done == pid && WIFEXITED(status)) outcome.ExitStatus = WEXITSTATUS(status);
  return outcome;
}

void ShutdownComputer(const std::string& MachineName, const std::string& Message, bool Force, bool Reboot,
                      int TimeoutSeconds, const std::string& CommandTemplate, std::chrono::milliseconds TimeLimit) {
  RunShutdownCommand(MachineName, Message, Force, Reboot, TimeoutSeconds, CommandTemplate, TimeLimit);
}
