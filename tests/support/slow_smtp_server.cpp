/*
 * Listens on a kernel-chosen loopback port and serves one connection at a time on a background
 * thread. Each connection is held open for the hold time while everything the client sends is
 * appended to FReceived under FLock. In trickle mode one byte of a greeting made only of
 * continuation lines goes out per interval. The destructor sets FStop, which both loops check, and
 * joins the thread before closing the listening socket.
 */
#include "support/slow_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

TSlowSmtpServer::TSlowSmtpServer(TMode Mode, int ByteIntervalMs, int HoldMs)
    : FMode(Mode), FIntervalMs(ByteIntervalMs), FHoldMs(HoldMs) {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  // The zeroed port lets the kernel pick a free one, which getsockname reads back; on any failure
  // FPort stays 0 and no thread starts.
  if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      listen(FListen, 4) != 0 || getsockname(FListen, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
    return;
  FPort = ntohs(Address.sin_port);
  FThread = std::thread([this] { Serve(); });
}

TSlowSmtpServer::~TSlowSmtpServer() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  if (FListen >= 0) close(FListen);
}

std::string TSlowSmtpServer::Received() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FReceived;
}

void TSlowSmtpServer::Serve() {
  const std::string Line = "220-slow.example.test ESMTP, please wait\r\n";
  while (!FStop) {
    pollfd P{FListen, POLLIN, 0};
    // The 50 ms timeout lets the loop see FStop while no client connects.
    if (poll(&P, 1, 50) <= 0) continue;
    const int Fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) continue;
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(FHoldMs);
    auto Next = std::chrono::steady_clock::now();
    size_t Sent = 0;
    while (!FStop && std::chrono::steady_clock::now() < End) {
      pollfd C{Fd, POLLIN, 0};
      if (poll(&C, 1, 10) > 0) {
        char Buf[1024];
        const ssize_t N = recv(Fd, Buf, sizeof Buf, 0);
        if (N <= 0) break;  // the client has gone
        std::lock_guard<std::mutex> Guard(FLock);
        FReceived.append(Buf, static_cast<size_t>(N));
      }
      if (FMode == TMode::Trickle && std::chrono::steady_clock::now() >= Next) {
        // Sent counts across rounds, so the modulo wraps the 42-byte line: the 43rd byte sent is
        // '2' again. MSG_NOSIGNAL turns a closed client into a failed send instead of SIGPIPE.
        if (send(Fd, &Line[Sent++ % Line.size()], 1, MSG_NOSIGNAL) != 1) break;
        Next += std::chrono::milliseconds(FIntervalMs);
      }
    }
    close(Fd);
  }
}
