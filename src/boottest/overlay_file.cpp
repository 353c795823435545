/*
 * Runs qemu-img to make a qcow2 overlay. Its stdout and stderr share one pipe. The caller checks
 * every 5 ms whether it has exited, and kills it once OverlayTimeLimit has passed. When it exits
 * with an error, its output becomes the error text.
 */
#include "boottest/overlay_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/child_process.h"
#include "util/file_descriptor.h"

namespace {
constexpr auto OverlayTimeLimit = std::chrono::seconds(60);

std::string ReadAll(int Fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(Fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
  return text;
}
}  // namespace

bool CreateOverlayFile(const std::string& Overlay, const std::string& Backing, const std::string& Format, int64_t Size,
                       std::string& Error) {
  // Only these two formats are accepted as the backing file's format.
  if (Format != "raw" && Format != "qcow2") {
    Error = "a disk of format \"" + Format + "\" cannot be booted from a copy";
    return false;
  }
  TChildCommand command({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-F", Format, "-b", Backing, Overlay,
                         std::to_string(Size)});
  if (!command.Found()) {
    Error = command.Error();
    return false;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    Error = "cannot make a pipe for qemu-img";
    return false;
  }
  TFileDescriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  TSpawnOptions options;
  options.StdOut = writeEnd.Fd();
  options.StdErr = writeEnd.Fd();
  std::string why;
  const pid_t pid = SpawnChild(command, options, why);
  // Closes the parent's write end, so ReadAll sees end of file once the child has exited; while it
  // stayed open, the read would block for good.
  writeEnd = TFileDescriptor();
  if (pid < 0) {
    Error = "qemu-img cannot start: " + why;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + OverlayTimeLimit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child, so no zombie is left behind.
      waitpid(pid, &status, 0);
      Error = "qemu-img did not make the overlay within 60 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string output = ReadAll(readEnd.Fd());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Error = "qemu-img cannot make the overlay: " + (output.empty() ? std::string("it failed") : output);
    while (!Error.empty() && Error.back() == '\n') Error.pop_back();
    return false;
  }
  return true;
}
