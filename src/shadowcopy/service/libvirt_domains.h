#pragma once
// What the libvirt provider asks the libvirt daemon: the domains with their state, file disks and guest
// agent, the switch of disks to overlays, and the commit of an overlay back into its image.

#include <libvirt/libvirt.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

struct TLibvirtDisk {
  std::string Target;    // "vda"
  std::string Device;    // "disk", "cdrom", ...
  std::string Type;      // "file", "block", "network", ...
  std::string Source;    // the file of the top of the chain (empty for disks that are no files)
  std::string Format;    // the driver's format ("raw", "qcow2")
  bool ReadOnly = false;
};

struct TLibvirtDomain {
  std::string Name;
  std::string Uuid;
  bool Active = false;          // running, paused or suspended: its disks are in use
  bool AgentConnected = false;  // a guest agent channel that a guest agent holds open
  std::vector<TLibvirtDisk> Disks;
};

// Reads a domain's XML description (as libvirt writes it) into Domain's disks and agent state.
void ParseLibvirtDomainXml(const std::string& Xml, TLibvirtDomain& Domain);

// One connection to a libvirt daemon; closed when the object ends.
class TLibvirtConnection {
 public:
  TLibvirtConnection() = default;
  ~TLibvirtConnection();
  TLibvirtConnection(const TLibvirtConnection&) = delete;
  TLibvirtConnection& operator=(const TLibvirtConnection&) = delete;

  // False with a reason when no daemon answers at Uri.
  bool Open(const std::string& Uri, std::string& Error);
  virConnectPtr Handle() const { return FConnection; }

  // Every domain the daemon knows, running or not.
  bool ListDomains(std::vector<TLibvirtDomain>& Domains, std::string& Error);

 private:
  virConnectPtr FConnection = nullptr;
};

// A domain handle, freed when the object ends.
class TLibvirtDomainHandle {
 public:
  TLibvirtDomainHandle(TLibvirtConnection& Connection, const std::string& Uuid);
  ~TLibvirtDomainHandle();
  TLibvirtDomainHandle(const TLibvirtDomainHandle&) = delete;
  TLibvirtDomainHandle& operator=(const TLibvirtDomainHandle&) = delete;
  virDomainPtr Handle() const { return FDomain; }
  explicit operator bool() const { return FDomain != nullptr; }
  // The domain as it runs now (or as defined when it does not run).
  bool Describe(TLibvirtDomain& Domain, std::string& Xml, std::string& Error);

 private:
  virDomainPtr FDomain = nullptr;
};

// The text of libvirt's last error in this thread.
std::string LibvirtLastError();

// Commits the overlay that Disk of the domain runs on back into Image (an active block commit) and
// pivots the disk back onto Image. Waits as long as the commit makes progress, giving up after
// StallSeconds without any. False with a reason; the disk then still runs on the overlay.
bool CommitLibvirtDisk(virDomainPtr Domain, const std::string& Disk, const std::string& Image, int StallSeconds,
                       std::string& Error);

// The reading of a scope file: a disk (by device and inode) of which domains.
struct TLibvirtDiskUse {
  const TLibvirtDomain* Domain = nullptr;
  const TLibvirtDisk* Disk = nullptr;
};
// The domain disk whose source file is the file Opened describes (fstat of a descriptor the caller
// judged): the same device and inode, whatever either path spells. A disk's source is reached without
// following a link that someone other than root (or this process's account) owns, so that no user's link
// can make another file look like a disk. Domain null when the file is no disk of any domain.
TLibvirtDiskUse FindLibvirtDiskOfFile(const std::vector<TLibvirtDomain>& Domains, const struct stat& Opened);
