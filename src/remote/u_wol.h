#pragma once
// Remote computer control: waking a destination computer by a magic packet, probing it by ping
// (remote/u_ping.h) and asking it to shut down (remote/u_shutdown.h).

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "remote/u_ping.h"
#include "remote/u_shutdown.h"

// Raised when the magic packet cannot be sent: the host cannot be resolved or the socket fails.
class EWakeOnLanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TMagicPacket = std::array<uint8_t, 102>;

// Six 0xFF bytes, then the six bytes of MacText sixteen times. The pairs are read at the fixed character
// positions 1-2, 4-5, 7-8, 10-11, 13-14 and 16-17, whatever separates them; a pair that is not
// hexadecimal gives 0, a single digit its own value.
TMagicPacket MakeMagicPacket(const std::string& MacText);

// Sends the magic packet for MacText as one UDP datagram, broadcasting allowed, to Host (an address or
// a name) and Port. Throws EWakeOnLanError.
void WakeOnLan(const std::string& MacText, const std::string& Host, int Port);
