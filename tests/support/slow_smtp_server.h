#pragma once
// A mail server on 127.0.0.1 that never finishes a reply: it trickles a greeting of endless continuation
// lines one byte at a time, or says nothing at all. It keeps every byte it received and ends each
// connection after HoldMs, so even a client without any limit of its own ends some day.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class TSlowSmtpServer {
 public:
  enum class TMode { Trickle, Silent };
  TSlowSmtpServer(TMode Mode, int ByteIntervalMs = 100, int HoldMs = 30000);
  ~TSlowSmtpServer();
  TSlowSmtpServer(const TSlowSmtpServer&) = delete;
  TSlowSmtpServer& operator=(const TSlowSmtpServer&) = delete;

  int Port() const { return FPort; }
  // Everything the clients sent, all connections together.
  std::string Received() const;

 private:
  void Serve();

  TMode FMode;
  int FIntervalMs;
  int FHoldMs;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::string FReceived;
  std::thread FThread;
};
