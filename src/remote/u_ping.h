#pragma once
// The reachability probe: one ICMP echo request (IPv4, 56 data bytes, TTL 64) and up to 4000 ms for its
// reply. It uses an unprivileged ping socket where the system allows one, a raw socket otherwise.

#include <cstdint>
#include <functional>
#include <string>

#include "util/object.h"

class TPing;

// Sender: the object that raised the notification (the probe itself); Icmp: the probe; Replies: the
// number of echo replies received, 1 or 0.
using TPingReplyEvent = std::function<void(TObject* Sender, TObject* Icmp, int Replies)>;

class TPing : public TObject {
 public:
  enum TSocketKind { skNone, skDatagram, skRaw };

  TPing() = default;
  TPing(const TPing&) = delete;
  TPing& operator=(const TPing&) = delete;

  // An IPv4 address or a host name; a name is resolved at each probe.
  const std::string& Address() const { return FAddress; }
  void SetAddress(const std::string& Value) { FAddress = Value; }
  int Size() const { return FSize; }
  int TTL() const { return FTTL; }
  // Reply time-out in milliseconds.
  int Timeout() const { return FTimeout; }
  void SetTimeout(int Value) { FTimeout = Value; }
  // Looked at while a probe waits for its reply (at least every 100 ms); true ends the wait at once
  // without a reply.
  void SetStopRequested(std::function<bool()> Value) { FStopRequested = std::move(Value); }
  const TPingReplyEvent& OnEchoReply() const { return FOnEchoReply; }
  void SetOnEchoReply(TPingReplyEvent Value) { FOnEchoReply = std::move(Value); }

  // Sends one echo request and waits for its reply or the time-out; raises OnEchoReply with the number
  // of replies before it returns, and returns that number as well. Only a reply to this very request
  // counts. Failures (no such host, no socket) give 0; ErrorText() tells why.
  int Ping();

  // Why the last probe got no reply ("" after a reply).
  const std::string& ErrorText() const { return FErrorText; }
  // The kind of socket the last probe used.
  TSocketKind SocketKind() const { return FSocketKind; }

 private:
  int Probe();

  std::string FAddress;
  int FSize = 56;
  int FTTL = 64;
  int FTimeout = 4000;
  TPingReplyEvent FOnEchoReply;
  std::function<bool()> FStopRequested;
  std::string FErrorText;
  TSocketKind FSocketKind = skNone;
};
