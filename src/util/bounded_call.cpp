/*
 * RunBounded forks a child that runs Work and answers through one end of a sequenced-packet socket
 * pair. Meanwhile the parent polls the other end until an answer arrives, the child ends, Stop
 * asks to stop or the deadline passes. TBoundedReply::Send is the child's side and packs the
 * answer and an optional descriptor into one message. The child is then killed and handed to Reap,
 * which collects it in a detached thread if it does not die at once.
 */
#include "util/bounded_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {
constexpr size_t kMaxAnswer = 64 * 1024;

// A child that was left behind is collected by a small thread of its own once the kernel lets it go, so
// no zombie stays; the thread only waits and never touches anything else.
void Reap(pid_t Pid) {
  // Five non-blocking waits, about 2 ms apart, cover a child that dies promptly; an error other
  // than EINTR also ends the attempt.
  for (int i = 0; i < 5; ++i) {
    int status = 0;
    pid_t r = waitpid(Pid, &status, WNOHANG);
    if (r == Pid || (r < 0 && errno != EINTR)) return;
    if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A child stuck in the kernel is waited for without bound, which only a detached thread can do
  // without holding up the caller.
  std::thread([Pid] {
    int status = 0;
    while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
}  // namespace

void TBoundedReply::Send(const std::string& Data, int Fd) {
  // One leading byte, so that an empty answer is still a message.
  std::string message = "A" + Data;
  iovec io{message.data(), message.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (Fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &Fd, sizeof(int));
  }
  // MSG_NOSIGNAL keeps a vanished parent from raising SIGPIPE; a failure other than EINTR is
  // dropped silently.
  while (sendmsg(FSocket, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

TBoundedResult RunBounded(std::chrono::milliseconds Limit, const std::function<bool()>& Stop,
                          const std::function<void(TBoundedReply&)>& Work, int Keep) {
  TBoundedResult result;
  int sockets[2];
  // SEQPACKET keeps the answer a single message and reports the child's end as a zero-byte read.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    result.Error = std::string("socketpair: ") + std::strerror(errno);
    return result;
  }
  TFileDescriptor mine(sockets[0]);
  TFileDescriptor theirs(sockets[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    result.Error = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // The child must not run the program's interrupt handlers (they belong to the parent's run), and it
    // goes when the parent goes.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // The parent's pid is taken before fork: a parent that died before prctl would never send the
    // death signal, and getppid reveals that.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    ::close(sockets[0]);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null >= 0; ++fd)
      if (fd != Keep && fd != sockets[1]) dup2(null, fd);
    // Closes every descriptor from 3 upward except Keep and the socket, using the gaps between
    // them in ascending order: with Keep -1 and socket 7, first 3 to 6 and then 8 upward are
    // closed.
    int keep[2] = {std::min(Keep, sockets[1]), std::max(Keep, sockets[1])};
    unsigned from = 3;
    for (int k : keep) {
      if (k < 3) continue;
      if (static_cast<unsigned>(k) > from) close_range(from, static_cast<unsigned>(k) - 1, 0);
      from = static_cast<unsigned>(k) + 1;
    }
    close_range(from, ~0U, 0);
    TBoundedReply reply(sockets[1]);
    Work(reply);
    _exit(0);
  }
  // With the parent's copy of the child's end closed, the child's exit reads as end of file.
  theirs.Close();

  const auto deadline = std::chrono::steady_clock::now() + Limit;
  result.Status = TBoundedStatus::bsTimedOut;
  for (;;) {
    if (Stop && Stop()) {
      result.Status = TBoundedStatus::bsStopped;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{mine.Fd(), POLLIN, 0};
    // Waits at most 100 ms at a time, so Stop is checked that often; EINTR just starts another
    // round.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) {
      result.Status = TBoundedStatus::bsFailed;
      result.Error = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (ready <= 0) continue;

    std::vector<char> buffer(kMaxAnswer);
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(mine.Fd(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        result.Fd.Reset(fd);
      }
    }
    if (n <= 0) {
      result.Status = TBoundedStatus::bsFailed;
      result.Error = "the helper process ended without an answer";
    } else {
      result.Status = TBoundedStatus::bsDone;
      // The leading byte is dropped; a message longer than the buffer arrives cut, its data is
      // cleared and the status stays bsDone.
      result.Data.assign(buffer.data() + 1, static_cast<size_t>(n) - 1);
      if (msg.msg_flags & MSG_TRUNC) result.Data.clear();
    }
    break;
  }
  // The child has nothing left to do once it answered; one that has not is left to the kernel.
  kill(pid, SIGKILL);
  Reap(pid);
  return result;
}
