#pragma once
// A call that may block without end runs in a child process that the caller abandons after a time limit.
// A stat, open or statfs on a share whose server is gone sleeps in the kernel, often in a state that no
// signal interrupts; a thread stuck that way can be neither stopped nor joined, and a process with such a
// thread cannot even exit. A child process can simply be left behind: the caller goes on after its limit
// or at a stop request, and the kernel ends the child once the call returns or the mount goes away.
//
// The child answers with one message of at most 64 KiB and, where needed, one open file descriptor (sent
// over a socket), so an open made in the child is usable by the caller afterwards.

#include <chrono>
#include <functional>
#include <string>

#include "util/file_descriptor.h"

// What the child hands back; only used inside the child.
class TBoundedReply {
 public:
  explicit TBoundedReply(int Socket) : FSocket(Socket) {}
  // Sends the answer (once); Fd, when not -1, is passed on as a descriptor of the caller.
  void Send(const std::string& Data, int Fd = -1);

 private:
  int FSocket;
};

enum class TBoundedStatus {
  bsDone,      // the child answered
  bsTimedOut,  // no answer within the limit; the child was abandoned
  bsStopped,   // the stop request came first; the child was abandoned
  bsFailed     // the child could not be started or ended without an answer
};

struct TBoundedResult {
  TBoundedStatus Status = TBoundedStatus::bsFailed;
  std::string Data;
  TFileDescriptor Fd;
  std::string Error;  // why bsFailed
};

// Runs Work in a child process and waits at most Limit for its answer, looking at Stop (when given)
// every 100 ms. Work runs in a copy of this process with only the calling thread: it must use plain
// system calls and must not take locks that other threads may hold. The child keeps no descriptor of
// this process but Keep (when not -1): a child left behind must not hold a pipe or a file open.
TBoundedResult RunBounded(std::chrono::milliseconds Limit, const std::function<bool()>& Stop,
                          const std::function<void(TBoundedReply&)>& Work, int Keep = -1);
