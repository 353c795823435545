// Running an external command from the requester, with its exit code tested.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shadowcopy/VssText.h"
#include "shadowcopy/VssUtils.h"
#include "util/child_process.h"

namespace {

// Written before and after each command's output, so its lines stand apart in the log.
const char* const Separator = "-----------------------------------------------------";

// Splits a parameter text into arguments at blanks and tabs; double quotes group blanks into one
// argument and are themselves dropped. No shell ever sees the text.
std::vector<std::string> SplitParameters(const std::string& Param) {
  // For example, a "b c" "" gives three arguments: a, b c, and an empty one, since a quote marks
  // an argument even when nothing lies between the pair. An unbalanced quote keeps the rest of the
  // text, blanks included, in one argument.
  std::vector<std::string> Args;
  std::string Current;
  bool InQuotes = false, HasArg = false;
  for (char C : Param) {
    if (C == '"') {
      InQuotes = !InQuotes;
      HasArg = true;
    } else if ((C == ' ' || C == '\t') && !InQuotes) {
      if (HasArg) Args.push_back(Current);
      Current.clear();
      HasArg = false;
    } else {
      Current += C;
      HasArg = true;
    }
  }
  if (HasArg) Args.push_back(Current);
  return Args;
}

} // namespace

// Turns a false result into the error for the current errno, under the same label.
void TVolumeShadowCopy::CheckWin32(bool ok, const std::string& label) {
  if (!ok) CheckWin32Error(errno, label);
}

// A zero code means no error and returns at once. Otherwise the text comes from strerror, the
// details are logged only while logging is on, and the thrown EOSError carries the code.
void TVolumeShadowCopy::CheckWin32Error(int code, const std::string& label) {
  if (code == 0) return;
  const std::string Text = std::strerror(code);
  if (FWriteLog) {
    const std::string Name = label.empty() ? "<unknown>" : label;
    WriteLineToLog(VssFormat("\r\nERROR : Win32 call \"%s\" failed.", Name.c_str()));
    WriteLineToLog(VssFormat(" - GetLastError = %d", code));
    WriteLineToLog(VssFormat(" - Error text: %s", Text.c_str()));
  }
  throw EOSError(VssFormat("System Error. Code: %d. %s", code, Text.c_str()), code);
}

void TVolumeShadowCopy::ExecuteCommand(const std::string& Command, const std::string& Param) {
  WriteLineToLog(Separator);
  WriteLineToLog(VssFormat("- Executing command \"%s %s\" ...", Command.c_str(), Param.c_str()));
  // This quoted form is used only to label a failed spawn in the error.
  const std::string CommandLine = "\"" + Command + "\" " + Param;

  // The command itself becomes the first argument, followed by the split parameters.
  std::vector<std::string> Args{Command};
  for (auto& Arg : SplitParameters(Param)) Args.push_back(std::move(Arg));
  const TChildCommand Child(Args);
  TSpawnOptions Options;
  // The command shares our standard input, output and error, as a console program would.
  Options.StdinFromDevNull = false;
  Options.DefaultSignals = false;
  std::string SpawnText;
  const pid_t Pid = SpawnChild(Child, Options, SpawnText);
  // A negative pid counts as a failed spawn, and errno is read at once, before later calls can
  // change it.
  const int SpawnError = Pid >= 0 ? 0 : errno;
  // The catch writes the closing separator on every failure path and rethrows the same exception.
  try {
    CheckWin32Error(SpawnError, "CreateProcess(" + CommandLine + ")");
    int Status = 0;
    pid_t Waited;
    do {
      // A wait interrupted by a signal is retried; any other failure reaches CheckWin32 with its
      // errno.
      Waited = ::waitpid(Pid, &Status, 0);
    } while (Waited < 0 && errno == EINTR);
    CheckWin32(Waited == Pid, "WaitForSingleObject");
    WriteLineToLog("- Command completed.");
    // A process ended by a signal gets 128 plus the signal number; one killed by signal 9 reports
    // 137 and so counts as failed.
    const int ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    if (ExitCode != 0) {
      WriteLineToLog(VssFormat("ERROR : Command line \"%s\" failed!. Aborting the backup ...", Command.c_str()));
      WriteLineToLog(VssFormat("- Returned error code: %d", ExitCode));
      throw std::runtime_error(HResultToText(E_UNEXPECTED));
    }
  } catch (...) {
    WriteLineToLog(Separator);
    throw;
  }
  WriteLineToLog(Separator);
}
