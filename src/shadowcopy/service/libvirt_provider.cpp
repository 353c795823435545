#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "shadowcopy/service/libvirt_domains.h"
#include "shadowcopy/service/private_folder.h"
#include "shadowcopy/service/scope.h"
#include "shadowcopy/service/snapshot_providers.h"
#include "shadowcopy/service/volumes.h"
#include "shadowcopy/service/watchdog_record.h"
#include "shadowcopy/service/writer_commands.h"
#include "util/file_descriptor.h"
#include "util/hardlink_protection.h"
#include "util/open_below.h"

namespace {

// How long a commit may go without progress before it is given up, and how long a quiesced guest may
// stay frozen before the watchdog thaws it even when this process hangs or died.
constexpr int CommitStallSeconds = 120;
constexpr int FreezeTimeoutSeconds = 30;
constexpr int FreezeLimitSeconds = 60;
constexpr int ThawTimeoutSeconds = 30;

std::string XmlEscape(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string SafeName(const std::string& Text) {
  std::string out;
  for (char c : Text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out;
}

// One file of the job's scope on the volume, opened as the copy opens it, and what it is to libvirt.
struct TScopeFile {
  std::string File;      // as the entry names it
  std::string Relative;  // its place below the mount point, as the copy looks for it
  TFileDescriptor Fd;    // the file that was judged
  TLibvirtDiskUse Use;   // Domain null: no disk of any domain
};

// Opens every file the scope matches below the mount point, one name at a time and links judged as the
// copy judges them, and finds the disk each opened file is by its device and inode. A file the copy
// would refuse (a link of a user to another's file, one that leaves the volume) is left out: it can make
// no domain's disk switch, and the copy says why it is not copied.
std::vector<TScopeFile> OpenScopeFiles(const TSnapshotRequest& Request, const std::vector<TLibvirtDomain>& Domains) {
  std::vector<TScopeFile> files;
  TFileDescriptor mount(open(Request.MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mount.Valid()) return files;
  const std::string ownFolder = std::string("/") + SnapshotFolderName + "/";
  for (const std::string& entry : Request.ScopeEntries) {
    for (const std::string& file : MatchScopeEntry(entry)) {
      std::string relative = SnapshotRelativePath(file, Request.MountPoint);
      if (relative.empty() || relative == "/" || relative.compare(0, ownFolder.size(), ownFolder) == 0) continue;
      bool known = false;
      for (const TScopeFile& f : files) known = known || f.Relative == relative;
      if (known) continue;
      TOpenBelow opened = OpenBelow(mount.Fd(), relative);
      TScopeFile f{file, relative, TFileDescriptor(opened.Fd), {}};
      struct stat st {};
      if (!f.Fd.Valid() || fstat(f.Fd.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A second name a user may have given a file it cannot read is refused by the copy too.
      if (!HardlinkRefusal(st, opened.Folder).empty()) continue;
      f.Use = FindLibvirtDiskOfFile(Domains, st);
      files.push_back(std::move(f));
    }
  }
  return files;
}

struct TPlannedDomain {
  const TLibvirtDomain* Domain = nullptr;
  std::vector<const TLibvirtDisk*> Disks;
};

struct TLibvirtPlan {
  std::vector<TScopeFile> Files;
  std::vector<TPlannedDomain> Planned;  // running domains and the disks of theirs to switch
  std::vector<std::string> Stable;      // shut-off domains' and read-only disks: stable already
  std::vector<std::string> NoDisk;      // files that are no disk of any domain: not held, not copied
};

// Sorts the scope's files into running domains' disks. A file that is no disk of any domain is left out
// of the snapshot (and so fails its entry); only a scope without any disk is a reason to refuse the volume.
bool PlanDomains(const TSnapshotRequest& Request, const std::vector<TLibvirtDomain>& Domains, TLibvirtPlan& Plan,
                 std::string& Reason) {
  if (!Request.HasScope) {
    Reason = "libvirt: handles only the disk images of a job, and no files were named";
    return false;
  }
  Plan.Files = OpenScopeFiles(Request, Domains);
  std::map<std::string, size_t> byUuid;
  bool any = false;
  for (const TScopeFile& f : Plan.Files) {
    const TLibvirtDiskUse& use = f.Use;
    if (!use.Domain) {
      Plan.NoDisk.push_back(f.File);
      continue;
    }
    any = true;
    if (!use.Domain->Active || use.Disk->ReadOnly) {
      Plan.Stable.push_back("\"" + f.File + "\" (disk " + use.Disk->Target + " of domain " + use.Domain->Name + ", " +
                            (use.Domain->Active ? "read-only" : "shut off") + ")");
      continue;
    }
    auto it = byUuid.find(use.Domain->Uuid);
    if (it == byUuid.end()) {
      it = byUuid.emplace(use.Domain->Uuid, Plan.Planned.size()).first;
      Plan.Planned.push_back(TPlannedDomain{use.Domain, {}});
    }
    auto& disks = Plan.Planned[it->second].Disks;
    bool known = false;
    for (const TLibvirtDisk* d : disks) known = known || d == use.Disk;
    if (!known) disks.push_back(use.Disk);
  }
  if (!any) {
    Reason = "libvirt: no file of the job is a disk of a libvirt domain";
    return false;
  }
  return true;
}

// The snapshot shows the judged disk images, and only them, under Root (a folder of the private folder) at
// their places below the mount point: hard links made from the descriptors that were matched to the disks,
// so the copy reads the very files whose domains run on overlays, and a file that no domain's overlay holds
// still is not there to be copied.
bool LinkDisks(const TLibvirtPlan& Plan, int Root, const std::string& Where, const TLibvirtLog& Log,
               std::string& Reason) {
  for (const TScopeFile& f : Plan.Files) {
    if (!f.Use.Domain) continue;
    std::string leaf, error;
    TFileDescriptor parent = MakeMirrorParentsAt(Root, Where, f.Relative, leaf, error);
    if (!parent.Valid()) {
      Reason = "libvirt: " + error;
      return false;
    }
    // Another filesystem below the mount point cannot be linked: that file alone is not copied.
    if (linkat(f.Fd.Fd(), "", parent.Fd(), leaf.c_str(), AT_EMPTY_PATH) != 0)
      Log("\"" + f.File + "\" cannot be shown in the snapshot (" + std::strerror(errno) + "), so it is not copied");
  }
  return true;
}

std::string SnapshotXml(const TLibvirtDomain& Domain, const std::vector<TLibvirtOverlay>& Overlays) {
  std::string xml = "<domainsnapshot><description>pallaston backup</description><disks>";
  for (const TLibvirtDisk& disk : Domain.Disks) {
    const TLibvirtOverlay* overlay = nullptr;
    for (const TLibvirtOverlay& o : Overlays)
      if (o.DomainUuid == Domain.Uuid && o.Disk == disk.Target) overlay = &o;
    if (overlay)
      xml += "<disk name='" + XmlEscape(disk.Target) + "' snapshot='external' type='file'><driver type='qcow2'/>"
             "<source file='" + XmlEscape(overlay->Overlay) + "'/></disk>";
    else
      xml += "<disk name='" + XmlEscape(disk.Target) + "' snapshot='no'/>";
  }
  return xml + "</disks></domainsnapshot>";
}

// One domain's disks switched to their overlays in one atomic step, quiesced when a guest agent answers.
bool SwitchDomain(TLibvirtConnection& Connection, const std::string& Uri, const std::string& StateFolder,
                  const TLibvirtDomain& Domain, const std::vector<TLibvirtOverlay>& Overlays, const TLibvirtLog& Log,
                  std::string& Reason) {
  TLibvirtDomainHandle dom(Connection, Domain.Uuid);
  if (!dom) {
    Reason = "libvirt: domain " + Domain.Name + " is gone: " + LibvirtLastError();
    return false;
  }
  std::string xml = SnapshotXml(Domain, Overlays);
  unsigned int flags = VIR_DOMAIN_SNAPSHOT_CREATE_DISK_ONLY | VIR_DOMAIN_SNAPSHOT_CREATE_ATOMIC |
                       VIR_DOMAIN_SNAPSHOT_CREATE_NO_METADATA;
  std::unique_ptr<TFreezeWatchdog> watchdog;
  bool quiesced = false;
  if (Domain.AgentConnected) {
    // The guest agent freezes through a watchdog: whatever happens to this process, the guest is thawed
    // within the limit.
    auto virsh = [&](const char* Verb) {
      return std::vector<std::string>{"/usr/bin/virsh", "-q", "-c", Uri, Verb, "--domain", Domain.Uuid};
    };
    watchdog = std::make_unique<TFreezeWatchdog>();
    std::string error;
    if (!ArmGuestFreezeWatchdog(*watchdog, Domain.Name, virsh("domfsfreeze"), virsh("domfsthaw"), StateFolder, Log,
                                error)) {
      watchdog.reset();
      Log("Domain " + Domain.Name + " is not quiesced: the thaw watchdog cannot be started: " + error +
          "; its disks are taken crash-consistent");
    } else {
      TCommandResult frozen = watchdog->Freeze();
      quiesced = frozen.Success();
      if (!quiesced)
        Log("The guest agent of domain " + Domain.Name + " did not freeze its filesystems (" +
            frozen.Describe(virsh("domfsfreeze"), FreezeTimeoutSeconds) + "); its disks are taken crash-consistent");
    }
  } else {
    Log("Domain " + Domain.Name + " has no guest agent that answers; its disks are taken crash-consistent");
  }
  virDomainSnapshotPtr snap = virDomainSnapshotCreateXML(dom.Handle(), xml.c_str(), flags);
  std::string why = snap ? "" : LibvirtLastError();
  if (snap) virDomainSnapshotFree(snap);
  if (watchdog) {
    // Thawed even when the freeze failed half-way; a thaw that fails is left to the watchdog.
    if (virDomainFSThaw(dom.Handle(), nullptr, 0, 0) >= 0) watchdog->Disarm();
    else Log("Domain " + Domain.Name + " cannot be thawed now (" + LibvirtLastError() + "); its watchdog thaws it");
    watchdog.reset();
  }
  if (!snap) {
    Reason = "libvirt: the disks of domain " + Domain.Name + " cannot be switched to overlays: " + why;
    return false;
  }
  if (quiesced) Log("Domain " + Domain.Name + " was quiesced through its guest agent for the snapshot");
  return true;
}

// Connects to Uri, lists its domains and plans what the request's files need of them. Planned points
// into Domains, which the caller keeps. False with a reason.
bool ConnectAndPlan(const TSnapshotRequest& Request, const std::string& Uri, TLibvirtConnection& Connection,
                    std::vector<TLibvirtDomain>& Domains, TLibvirtPlan& Plan, std::string& Reason) {
  std::string error;
  if (!Connection.Open(Uri, error) || !Connection.ListDomains(Domains, error)) {
    Reason = "libvirt: " + error;
    return false;
  }
  return PlanDomains(Request, Domains, Plan, Reason);
}

}  // namespace

bool ArmGuestFreezeWatchdog(TFreezeWatchdog& Watchdog, const std::string& DomainName,
                            const std::vector<std::string>& FreezeCommand, const std::vector<std::string>& ThawCommand,
                            const std::string& StateFolder, const TLibvirtLog& Log, std::string& Error) {
  const std::string writer = "libvirt domain " + DomainName;
  if (!StateFolder.empty())
    for (const std::string& line :
         FinishDeadWatchdogs(StateFolder, writer, (static_cast<int64_t>(ThawTimeoutSeconds) + 10) * 1000))
      Log(line);
  return Watchdog.Arm(writer, FreezeCommand, FreezeTimeoutSeconds, ThawCommand, FreezeLimitSeconds, ThawTimeoutSeconds,
                      Error, StateFolder);
}

bool CanUseLibvirt(const TSnapshotRequest& Request, const std::string& Uri, std::string& Reason) {
  if (!Request.HasScope) {
    Reason = "libvirt: handles only the disk images of a job, and no files were named";
    return false;
  }
  TLibvirtConnection connection;
  std::vector<TLibvirtDomain> domains;
  TLibvirtPlan plan;
  return ConnectAndPlan(Request, Uri, connection, domains, plan, Reason);
}

bool CreateLibvirtSnapshot(const TSnapshotRequest& Request, const TPrivateFolder& Folder, const std::string& Uri,
                           const std::string& StateFolder, TSnapshotRecord& Record,
                           const std::function<bool(const TSnapshotRecord&, std::string&)>& SaveRecord,
                           const TLibvirtLog& Log, std::string& Reason) {
  TLibvirtConnection connection;
  std::vector<TLibvirtDomain> domains;
  TLibvirtPlan plan;
  if (!ConnectAndPlan(Request, Uri, connection, domains, plan, Reason)) return false;
  const std::vector<TPlannedDomain>& planned = plan.Planned;
  std::string error;
  for (const std::string& s : plan.Stable) Log("The disk image " + s + " is copied as it is");
  for (const std::string& f : plan.NoDisk)
    Log("\"" + f + "\" is no disk of a libvirt domain: nothing holds it still, so it is not copied");

  TSnapshotRecord made = Record;
  made.Provider = TSnapshotProviderKind::Libvirt;
  made.MountPoint = Request.MountPoint;
  // The images themselves hold the snapshot: nothing writes them while their domains run on overlays.
  made.DeviceObject = Folder.Path + "/root";
  made.LibvirtURI = Uri;
  if (mkdirat(Folder.Folder.Fd(), "root", 0700) != 0) {
    Reason = "libvirt: cannot create \"" + made.DeviceObject + "\": " + std::strerror(errno);
    return false;
  }
  TFileDescriptor root(openat(Folder.Folder.Fd(), "root", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) {
    Reason = "libvirt: cannot open \"" + made.DeviceObject + "\": " + std::strerror(errno);
    return false;
  }
  if (!LinkDisks(plan, root.Fd(), made.DeviceObject, Log, Reason)) return false;
  // QEMU runs as its own user and must reach the overlays: the folders may be passed through, not read.
  if (fchmod(Folder.Root.Fd(), 0711) != 0 || fchmod(Folder.Folder.Fd(), 0711) != 0) {
    Reason = std::string("libvirt: cannot open the snapshot folder to QEMU: ") + std::strerror(errno);
    return false;
  }
  for (const TPlannedDomain& p : planned)
    for (const TLibvirtDisk* disk : p.Disks)
      made.LibvirtOverlays.push_back(TLibvirtOverlay{p.Domain->Uuid, p.Domain->Name, disk->Target,
                                                     Folder.Path + "/" + SafeName(p.Domain->Uuid) + "-" +
                                                         SafeName(disk->Target) + ".qcow2",
                                                     disk->Source});
  // Recorded before any disk is switched: a crash from here on leaves a record that names every overlay.
  if (!SaveRecord(made, error)) {
    Reason = "libvirt: the snapshot cannot be recorded: " + error;
    return false;
  }
  for (const TPlannedDomain& p : planned) {
    if (!SwitchDomain(connection, Uri, StateFolder, *p.Domain, made.LibvirtOverlays, Log, Reason)) {
      // The caller's removal commits what was switched already, by this record.
      Record = std::move(made);
      return false;
    }
  }
  Record = std::move(made);
  return true;
}

bool CommitLibvirtOverlays(const TSnapshotRecord& Record, std::string& Error) {
  bool ok = true;
  std::unique_ptr<TLibvirtConnection> connection;
  for (auto it = Record.LibvirtOverlays.rbegin(); it != Record.LibvirtOverlays.rend(); ++it) {
    const TLibvirtOverlay& o = *it;
    std::string what = "the overlay \"" + o.Overlay + "\" of disk " + o.Disk + " of domain " + o.DomainName;
    auto fail = [&](const std::string& Why) {
      if (ok) Error = what + " cannot be committed back into \"" + o.Image + "\": " + Why;
      ok = false;
    };
    struct stat st {};
    if (lstat(o.Overlay.c_str(), &st) != 0 && errno == ENOENT) continue;  // never made, or done already
    if (!connection) {
      connection = std::make_unique<TLibvirtConnection>();
      std::string error;
      if (!connection->Open(Record.LibvirtURI, error)) {
        connection.reset();
        fail(error);
        continue;
      }
    }
    TLibvirtDomainHandle dom(*connection, o.DomainUuid);
    if (!dom) {
      fail("the domain is gone (" + LibvirtLastError() + "); its writes since the snapshot are in the overlay, "
           "which \"qemu-img commit\" merges into the image");
      continue;
    }
    TLibvirtDomain domain;
    std::string xml, error;
    if (!dom.Describe(domain, xml, error)) {
      fail(error);
      continue;
    }
    const TLibvirtDisk* disk = nullptr;
    for (const TLibvirtDisk& d : domain.Disks)
      if (d.Target == o.Disk) disk = &d;
    bool onOverlay = disk && disk->Source == o.Overlay;
    if (!onOverlay) {
      if (xml.find(XmlEscape(o.Overlay)) != std::string::npos || xml.find(o.Overlay) != std::string::npos)
        fail("the domain still has it in the chain of its disk below a newer overlay; only a commit by hand can "
             "merge it");
      continue;  // switched back already, or never switched
    }
    if (!domain.Active) {
      fail("the domain is shut off while its disk is on the overlay; start it and the program's next start "
           "commits it back (or merge it with \"qemu-img commit\" and point the disk at the image again)");
      continue;
    }
    // libvirt leaves the merged overlay behind; it goes with the snapshot's folder.
    if (!CommitLibvirtDisk(dom.Handle(), o.Disk, o.Image, CommitStallSeconds, error)) fail(error);
  }
  return ok;
}
