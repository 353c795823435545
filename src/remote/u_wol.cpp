/*
 * Builds a Wake-on-LAN magic packet from a MAC text and sends it as one UDP datagram. The text is
 * split into characters and read as hexadecimal pairs at fixed positions. The 102-byte packet is
 * six 0xFF bytes, then the six address bytes sixteen times. WakeOnLan resolves the host, allows
 * broadcasting on a new socket and sends the packet, throwing EWakeOnLanError at each failing
 * step.
 */
#include "remote/u_wol.h"
#include "util/file_descriptor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The text as a sequence of characters, so that a multi-byte character counts as one position.
std::vector<std::string> Characters(const std::string& Text) {
  std::vector<std::string> result;
  for (size_t i = 0; i < Text.size();) {
    auto lead = static_cast<unsigned char>(Text[i]);
    // The lead byte gives the length of a UTF-8 sequence, which ends early at the first byte that
    // is not a continuation byte; a stray continuation byte stands alone. For example, C3 A4 is
    // one two-byte character.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    size_t n = 1;
    while (n < length && i + n < Text.size() && (static_cast<unsigned char>(Text[i + n]) & 0xC0) == 0x80) ++n;
    result.push_back(Text.substr(i, n));
    i += n;
  }
  return result;
}

int HexDigit(const std::string& Character) {
  // A multi-byte character is never a digit.
  if (Character.size() != 1) return -1;
  char c = Character[0];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pair starting at Position (0-based): its hexadecimal value, or 0 when it is not one.
uint8_t PairValue(const std::vector<std::string>& Chars, size_t Position) {
  int value = 0;
  size_t digits = 0;
  // Reads at most two characters, fewer at the end of the text: "A" alone gives 10, and a position
  // past the end gives 0.
  for (size_t i = Position; i < Position + 2 && i < Chars.size(); ++i, ++digits) {
    int digit = HexDigit(Chars[i]);
    if (digit < 0) return 0;
    value = value * 16 + digit;
  }
  return digits == 0 ? 0 : static_cast<uint8_t>(value);
}

using TSocket = TFileDescriptor;

std::string Where(const std::string& Host, int Port) { return Host + " port " + std::to_string(Port); }

}  // namespace

TMagicPacket MakeMagicPacket(const std::string& MacText) {
  TMagicPacket packet{};
  for (size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  std::vector<std::string> chars = Characters(MacText);
  uint8_t mac[6];
  // Reads at positions 0, 3, 6, 9, 12 and 15, skipping one character of any kind between pairs;
  // 01:23:45:67:89:AB gives the bytes 0x01 to 0xAB.
  for (size_t i = 0; i < 6; ++i) mac[i] = PairValue(chars, i * 3);
  for (size_t block = 0; block < 16; ++block)
    for (size_t i = 0; i < 6; ++i) packet[6 + block * 6 + i] = mac[i];
  return packet;
}

void WakeOnLan(const std::string& MacText, const std::string& Host, int Port) {
  if (Port < 0 || Port > 65535)
    throw EWakeOnLanError("Wake-on-LAN: invalid port " + std::to_string(Port));
  TMagicPacket packet = MakeMagicPacket(MacText);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = Host.empty() ? EAI_NONAME : getaddrinfo(Host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    throw EWakeOnLanError("Wake-on-LAN: cannot resolve \"" + Host + "\": " + reason);
  }
  sockaddr_in target{};
  std::memcpy(&target, found->ai_addr, sizeof(target));
  freeaddrinfo(found);
  // The port was range-checked on entry, so the narrowing loses nothing.
  target.sin_port = htons(static_cast<uint16_t>(Port));

  TSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (socket.Fd() < 0) throw EWakeOnLanError(std::string("Wake-on-LAN: cannot open a UDP socket: ") + std::strerror(errno));
  int on = 1;
  if (setsockopt(socket.Fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
    throw EWakeOnLanError(std::string("Wake-on-LAN: cannot allow broadcasting: ") + std::strerror(errno));
  ssize_t sent = sendto(socket.Fd(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  if (sent < 0)
    throw EWakeOnLanError("Wake-on-LAN: cannot send to " + Where(Host, Port) + ": " + std::strerror(errno));
  if (static_cast<size_t>(sent) != packet.size())
    throw EWakeOnLanError("Wake-on-LAN: the packet to " + Where(Host, Port) + " was cut short");
  int off = 0;
  // Broadcasting is switched off again before the socket closes, and the result of that call is
  // ignored.
  setsockopt(socket.Fd(), SOL_SOCKET, SO_BROADCAST, &off, sizeof(off));
}
