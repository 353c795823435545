/*
 * Builds the text lines an administrator reads about the libvirt provider. One function reads the
 * snapshot records in the state folder and lists the overlays whose files still exist, with their
 * owner process. The other connects to a libvirt daemon and lists every file disk of every domain,
 * with how a job naming that disk would handle it. Both report problems as lines of text rather
 * than as errors.
 */
#include "shadowcopy/service/libvirt_listing.h"

#include <sys/stat.h>

#include "shadowcopy/service/libvirt_domains.h"
#include "shadowcopy/service/snapshot_record.h"

std::vector<std::string> LibvirtOverlayLines(const std::string& StateDir) {
  std::vector<std::string> lines;
  TSnapshotStore store(StateDir);
  std::string error;
  // A state folder that cannot be opened yields no lines at all, not an error line.
  if (!store.Open(error)) return lines;
  for (const TSnapshotRecord& r : store.LoadAll()) {
    for (const TLibvirtOverlay& o : r.LibvirtOverlays) {
      struct stat st {};
      // Only overlays whose file still exists are listed, so an overlay that was never made or was
      // already removed is skipped.
      if (lstat(o.Overlay.c_str(), &st) != 0) continue;
      std::string owner = r.OwnerPid > 0 ? std::to_string(r.OwnerPid) : "none";
      lines.push_back("libvirt overlay: disk " + o.Disk + " of domain " + o.DomainName + " on \"" + o.Overlay +
                      "\", image \"" + o.Image + "\" (snapshot " + GUIDToString(r.SnapshotId) + ", process " + owner +
                      (IsRecordOwnerAlive(r) ? "" : ", which is gone: the next start commits it back") + ")");
    }
  }
  return lines;
}

std::vector<std::string> LibvirtDiskLines(const std::string& Uri) {
  std::vector<std::string> lines;
  TLibvirtConnection connection;
  std::vector<TLibvirtDomain> domains;
  std::string error;
  if (!connection.Open(Uri, error) || !connection.ListDomains(domains, error)) {
    lines.push_back("libvirt: " + error);
    return lines;
  }
  for (const TLibvirtDomain& d : domains) {
    std::string state = d.Active ? (d.AgentConnected ? "running, guest agent answers" : "running, no guest agent")
                                 : "shut off";
    for (const TLibvirtDisk& disk : d.Disks) {
      if (disk.Source.empty()) continue;
      // A shut-off domain or a read-only disk is stable as it is, and any other disk is switched
      // to an overlay. The switch is quiesced only when the guest agent answers, as PlanDomains
      // and SwitchDomain decide.
      std::string handling = !d.Active || disk.ReadOnly ? "copied as it is"
                             : d.AgentConnected         ? "switched to an overlay, quiesced"
                                                        : "switched to an overlay, crash-consistent";
      lines.push_back("libvirt domain " + d.Name + " (" + state + "): disk " + disk.Target + " \"" + disk.Source +
                      "\": " + handling);
    }
  }
  // Also reached when domains exist but none has a disk with a source file.
  if (lines.empty()) lines.push_back("libvirt: no domain at " + Uri + " has a file disk");
  return lines;
}
