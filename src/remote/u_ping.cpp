/*
 * Sends one IPv4 ICMP echo request and waits for its matching reply. Ping wraps Probe and raises
 * the reply event with Probe's result. Probe resolves the address and opens an unprivileged
 * datagram ICMP socket, or else a raw one. It builds the request with a random identifier, a
 * per-process sequence number and a random payload, then polls until the deadline, accepting only
 * a reply from the target that echoes these. Each probe first resets the error text and socket
 * kind, so both describe the last probe only.
 */
#include "remote/u_ping.h"
#include "util/file_descriptor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using TSocket = TFileDescriptor;

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as a high
// byte, carries are folded back and the sum is complemented; bytes 08 00 00 00 sum to 0x0800 and
// give 0xF7FF.
uint16_t Checksum(const uint8_t* Data, size_t Length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < Length; i += 2) sum += static_cast<uint32_t>(Data[i] << 8 | Data[i + 1]);
  if (Length % 2) sum += static_cast<uint32_t>(Data[Length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Retries on EINTR and on zero-length reads; any other error leaves the remaining bytes to the
// counter fallback below, which takes the top byte of a shared counter advanced by a fixed step
// per byte.
void RandomBytes(void* Buffer, size_t Length) {
  auto* out = static_cast<uint8_t*>(Buffer);
  size_t done = 0;
  while (done < Length) {
    ssize_t n = getrandom(out + done, Length - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) break;
  }
  // Without the kernel's generator the bytes still differ from probe to probe.
  static std::atomic<uint64_t> fallback{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (; done < Length; ++done) out[done] = static_cast<uint8_t>(fallback.fetch_add(0x9E3779B97F4A7C15ULL) >> 56);
}

// Seeded once from random bytes, then one higher per probe, wrapping from 65535 to 0.
uint16_t NextSequence() {
  static std::atomic<uint16_t> sequence{[] {
    uint16_t seed;
    RandomBytes(&seed, sizeof(seed));
    return seed;
  }()};
  return sequence.fetch_add(1);
}

constexpr size_t kIcmpHeader = 8;

}  // namespace

int TPing::Ping() {
  int replies = Probe();
  if (FOnEchoReply) FOnEchoReply(this, this, replies);
  return replies;
}

int TPing::Probe() {
  FErrorText.clear();
  FSocketKind = skNone;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_protocol = IPPROTO_ICMP;
  addrinfo* found = nullptr;
  int rc = FAddress.empty() ? EAI_NONAME : getaddrinfo(FAddress.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    FErrorText = "cannot resolve \"" + FAddress + "\": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return 0;
  }
  sockaddr_in target{};
  std::memcpy(&target, found->ai_addr, sizeof(target));
  freeaddrinfo(found);

  // The ping socket needs no privilege where net.ipv4.ping_group_range admits our group.
  FSocketKind = skDatagram;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    // Kept so that the message names both reasons when the raw socket fails too.
    int datagramError = errno;
    FSocketKind = skRaw;
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      FErrorText = std::string("no ICMP socket: ") + std::strerror(datagramError) + ", raw: " + std::strerror(errno);
      FSocketKind = skNone;
      return 0;
    }
  }
  TSocket holder(fd);
  int ttl = FTTL;
  // A failure here is ignored, and the probe goes on with the system's default TTL.
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));

  // With a ping socket the kernel puts its own identifier in; the sequence number and a random payload
  // still tell our reply from any other.
  uint16_t identifier;
  RandomBytes(&identifier, sizeof(identifier));
  const uint16_t sequence = NextSequence();
  // The header plus FSize payload bytes start zeroed, so the checksum field is zero while the sum
  // is taken.
  std::vector<uint8_t> request(kIcmpHeader + static_cast<size_t>(FSize));
  request[0] = ICMP_ECHO;
  request[1] = 0;
  request[4] = static_cast<uint8_t>(identifier >> 8);
  request[5] = static_cast<uint8_t>(identifier);
  request[6] = static_cast<uint8_t>(sequence >> 8);
  request[7] = static_cast<uint8_t>(sequence);
  RandomBytes(request.data() + kIcmpHeader, request.size() - kIcmpHeader);
  uint16_t sum = Checksum(request.data(), request.size());
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);

  // The deadline is set before the send, so the time-out covers sending as well as waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FTimeout);
  ssize_t sent;
  do sent = sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    FErrorText = std::string("cannot send the echo request: ") + std::strerror(errno);
    return 0;
  }

  std::vector<uint8_t> buffer(65536);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (FStopRequested && FStopRequested()) {
      FErrorText = "stopped";
      return 0;
    }
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms per round so the stop callback is checked that often; interrupted or
    // empty polls go back to the deadline check.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    // MSG_DONTWAIT keeps the read from blocking; a failed read just starts another round.
    ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    const uint8_t* icmp = buffer.data();
    size_t length = static_cast<size_t>(n);
    if (FSocketKind == skRaw) {
      // A raw socket delivers the IP header too, and every ICMP message of the host.
      if (length < sizeof(iphdr)) continue;
      // The IHL field counts 32-bit words: a value of 5 gives 20 bytes, the size of a bare iphdr.
      size_t headerLength = static_cast<size_t>(buffer[0] & 0x0F) * 4;
      if (headerLength < sizeof(iphdr) || length < headerLength) continue;
      icmp += headerLength;
      length -= headerLength;
    }
    if (from.sin_addr.s_addr != target.sin_addr.s_addr) continue;
    if (length != request.size() || icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) continue;
    // The identifier is compared only on a raw socket, because a ping socket carries the kernel's
    // own; the sequence and payload are compared on both kinds.
    if (FSocketKind == skRaw && (icmp[4] != request[4] || icmp[5] != request[5])) continue;
    if (icmp[6] != request[6] || icmp[7] != request[7]) continue;
    if (std::memcmp(icmp + kIcmpHeader, request.data() + kIcmpHeader, request.size() - kIcmpHeader) != 0) continue;
    return 1;
  }
  FErrorText = "no reply within " + std::to_string(FTimeout) + " ms";
  return 0;
}
