#pragma once
// What the libvirt provider shows an administrator: the overlays its snapshots hold now, and the
// domains and disks it would handle.

#include <string>
#include <vector>

// One line per overlay that a recorded snapshot keeps a domain's disk on (read from the state folder).
std::vector<std::string> LibvirtOverlayLines(const std::string& StateDir);

// One line per file disk of every domain at Uri: what a job that names its image gets. One line with
// the reason when no daemon answers.
std::vector<std::string> LibvirtDiskLines(const std::string& Uri);
