#pragma once
// A UDP socket on a free loopback port, where the Wake-on-LAN tests send their magic packets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class TUdpReceiver {
public:
  TUdpReceiver() {
    FSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    socklen_t Length = sizeof Address;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
  }
  ~TUdpReceiver() { close(FSocket); }
  TUdpReceiver(const TUdpReceiver&) = delete;
  TUdpReceiver& operator=(const TUdpReceiver&) = delete;
  int Port() const { return FPort; }
  // The next datagram, or nothing within the wait.
  std::string Receive(int WaitMs) {
    pollfd Poll{FSocket, POLLIN, 0};
    if (poll(&Poll, 1, WaitMs) != 1) return {};
    char Buffer[512];
    const ssize_t Size = recv(FSocket, Buffer, sizeof Buffer, 0);
    return Size > 0 ? std::string(Buffer, static_cast<size_t>(Size)) : std::string();
  }

private:
  int FSocket = -1;
  int FPort = 0;
};
