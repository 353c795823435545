#pragma once
// The definition of a boot test's domain, made from the original domain's: the same machine (firmware,
// processors, memory up to a cap, disks in their places, graphics for a screenshot), but under a new name
// and UUID, every disk a throw-away overlay on the copy, and nothing that reaches out of the machine: no
// network interface, no host device, no shared folder, no lease or socket of the original's.

#include <cstdint>
#include <string>
#include <vector>

struct TBootTestDisk {
  std::string Target;      // "vda", as in the original
  std::string Overlay;     // the qcow2 overlay the test writes into
  std::string Copy;        // the copy at the destination: the overlay's read-only backing file
  std::string CopyFormat;  // "raw" or "qcow2", the original disk's format
};

struct TBootTestDefinition {
  std::string Name;
  std::string Uuid;
  int64_t MemoryCapMiB = 4096;
  std::vector<TBootTestDisk> Disks;
  std::string Nvram;    // the copy of the firmware's variable store (when the original has one)
  std::string Console;  // the file the serial console writes to
  // The security drivers the daemon runs (its capabilities' secmodels): every one is told to leave the
  // test domain's files alone.
  std::vector<std::string> SecurityModels;
};

struct TOriginalDomain {
  std::vector<std::string> FileDisks;  // targets of the disks (device disk or lun) that need a copy
  std::string Nvram;                   // the original's variable store ("" without one)
  bool Agent = false;                  // a guest agent channel in the definition
  bool Serial = false;                 // a serial port or console the guest writes to
};

// What a boot test needs from the original's inactive definition; disks that are no files, which no copy
// can stand for, make it "not possible" (Error names them).
bool ReadOriginalDomain(const std::string& Xml, TOriginalDomain& Original, std::string& Error);

// The test domain's definition; Error (naming the disk) when a disk of the original has no overlay.
bool BootTestDomainXml(const std::string& Original, const TBootTestDefinition& Definition, std::string& Xml,
                       std::string& Error);
