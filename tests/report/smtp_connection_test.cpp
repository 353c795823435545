// The connection to the mail server: waits that a signal interrupts go on until their time is up.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "report/smtp_connection.h"

namespace {

// Installed for SIGUSR1 so that the signal reaches the waiting thread without ending the process.
// Handler below is value-initialised, so sa_flags is 0 and SA_RESTART is not set, which lets a
// blocked system call return EINTR instead of being restarted.
void Ignore(int) {}

// A listener on 127.0.0.1 whose accept queue is full, so a further connect gets no answer at all.
class TFullListener {
 public:
  // The backlog is 0 and three non-blocking connects fill the queue without waiting for an accept;
  // the 50 ms pause gives each handshake time to settle before the next one.
  TFullListener() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    // If any step fails, FPort stays 0, which the test rejects with its ASSERT_NE before it relies
    // on the listener.
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&A), Len) != 0 || listen(FListen, 0) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
      return;
    // bind used port 0, so the kernel chose a free port and getsockname reads that port back into
    // A.
    FPort = ntohs(A.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
      FFillers.push_back(Fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TFullListener() {
    for (int Fd : FFillers) close(Fd);
    if (FListen >= 0) close(FListen);
  }
  uint16_t Port() const { return FPort; }

 private:
  int FListen = -1;
  uint16_t FPort = 0;
  std::vector<int> FFillers;
};

}  // namespace

// The signaller sends SIGUSR1 every 100 ms, up to 10 times (about 1 s), all inside the 1500 ms
// timeout. Connect must still report a timeout, and no earlier than 1400 ms, which allows 100 ms
// of slack.
TEST(SmtpConnection, ConnectWaitIsNotCutShortByASignal) {
  TFullListener Listener;
  ASSERT_NE(Listener.Port(), 0);

  struct sigaction Handler {}, Old {};
  Handler.sa_handler = Ignore;
  sigemptyset(&Handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &Handler, &Old), 0);
  // The thread is taken here, so the signal goes to the thread blocked in Connect and not to any
  // thread of the process.
  const pthread_t Waiter = pthread_self();
  std::atomic<bool> Done{false};
  std::thread Signaller([&] {
    for (int i = 0; i < 10 && !Done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!Done) pthread_kill(Waiter, SIGUSR1);
    }
  });

  TSmtpConnection Connection;
  std::string Error;
  const auto Start = std::chrono::steady_clock::now();
  try {
    Connection.Connect("127.0.0.1", Listener.Port(), 1500);
  } catch (const ESmtpError& E) {
    Error = E.what();
  }
  const auto Elapsed = std::chrono::steady_clock::now() - Start;
  // Done is set before join so that the signaller stops early. The old disposition is then
  // restored so later tests see SIGUSR1 as it was before.
  Done = true;
  Signaller.join();
  sigaction(SIGUSR1, &Old, nullptr);

  // The text must be the timeout message, not an error about an interrupted call.
  EXPECT_NE(Error.find("connect timed out"), std::string::npos) << Error;
  EXPECT_GE(Elapsed, std::chrono::milliseconds(1400));
}
