#pragma once
// What a boot test asks its running test domain: whether its guest agent answers, what its screen shows,
// and whether QEMU holds exactly the copies open that the test meant it to.

#include <libvirt/libvirt.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Whether the guest agent answers "guest-ping" within TimeoutSeconds.
bool GuestAgentAnswers(virDomainPtr Domain, int TimeoutSeconds);

// The screen as a PNG picture; empty with Error set when there is none.
std::string DomainScreenshotPng(virConnectPtr Connection, virDomainPtr Domain, std::string& Error);

// Whether the QEMU process of the domain named Name (its pid file in the daemon's run folder) holds every
// file of Wanted (device, inode) open: the path of a copy was not swapped for another file between its
// check and QEMU's open. False with the reason.
bool QemuHoldsFiles(const std::string& Name, const std::vector<std::pair<dev_t, ino_t>>& Wanted, std::string& Error);

// The security drivers the daemon runs (its capabilities' secmodel models).
std::vector<std::string> DaemonSecurityModels(virConnectPtr Connection);
