/*
 * Implements the wake command: it loads the named destination from the settings, prints its name
 * and sends a Wake-on-LAN packet to its MAC address, broadcast address and port. It returns 1 when
 * sending throws.
 */
#include <iostream>

#include "cli/cli_destination.h"
#include "remote/u_wol.h"

namespace {
int RunWake(const TCliContext& Context) {
  int exitCode = 0;
  TCliDestination destination = LoadCliDestination(Context, "wake NAME", exitCode);
  if (destination.Computer == nullptr) return exitCode;
  const TDestination& computer = *destination.Computer;
  std::cout << "WakeUp: " << computer.Computername() << std::endl;
  try {
    WakeOnLan(computer.MACAddress(), computer.BCAddress(), computer.WOLPort());
  } catch (const EWakeOnLanError& e) {
    CliError(e.what());
    return 1;
  }
  return 0;
}
TCliCommandRegistration registration(
    {"wake", "NAME", "sends the Wake-on-LAN packet to a destination computer", RunWake});
}  // namespace
