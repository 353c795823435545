/*
 * Reads libvirt's view of virtual machines for the snapshot service: it lists domains with their
 * disks and guest agent state, looks up one domain by UUID, merges a disk's overlay back with an
 * active block commit and pivot, and finds which domain disk uses an opened file. Domain XML is
 * read with plain text scans (StartTag, Attribute, Elements), so elements are found by position in
 * the text, not by nesting. InitLibvirt runs before a connection is opened, and LibvirtLastError
 * turns libvirt's last error into the messages that callers receive.
 */
#include "shadowcopy/service/libvirt_domains.h"

#include <fcntl.h>
#include <libvirt/virterror.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "util/file_descriptor.h"
#include "util/folder_by_path.h"
#include "util/trusted_file.h"

namespace {

// libvirt prints every error to standard error unless told otherwise; ours go into reasons instead.
void IgnoreLibvirtError(void*, virErrorPtr) {}

// call_once runs initialization and installs the silent error handler once, even when several
// threads open connections at the same time.
void InitLibvirt() {
  static std::once_flag once;
  std::call_once(once, [] {
    virInitialize();
    virSetErrorFunc(nullptr, IgnoreLibvirtError);
  });
}

// Decodes the five named entities and decimal or hexadecimal character references, writing numbers
// as UTF-8. Unknown entities are copied with their semicolon, and an "&" with no later ";" is kept
// as it is. Example: "&#xE9;" gives code 233, which is below 0x800, so the two bytes 0xC3 and 0xA9
// are written.
std::string XmlUnescape(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != '&') {
      out += Text[i];
      continue;
    }
    size_t semi = Text.find(';', i);
    if (semi == std::string::npos) {
      out += Text[i];
      continue;
    }
    std::string entity = Text.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (!entity.empty() && entity[0] == '#') {
      // After "#x" or "#X" the digits are read in base 16, otherwise in base 10; strtol stops at
      // the first character that is not a digit.
      long code = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X') ? std::strtol(entity.c_str() + 2, nullptr, 16)
                                                                               : std::strtol(entity.c_str() + 1, nullptr, 10);
      if (code > 0 && code < 0x80) out += static_cast<char>(code);
      else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      out += Text.substr(i, semi - i + 1);
    }
    // The loop's ++i then resumes just after the semicolon.
    i = semi;
  }
  return out;
}

// The start tag "<Name ...>" found at or after From; empty when there is none.
std::string StartTag(const std::string& Xml, const std::string& Name, size_t From, size_t Before, size_t* At = nullptr) {
  size_t pos = From;
  // A match counts only if it starts before Before. The character after the name must end it, so
  // looking for "source" skips "<sourceX".
  while ((pos = Xml.find("<" + Name, pos)) != std::string::npos && pos < Before) {
    char next = pos + 1 + Name.size() < Xml.size() ? Xml[pos + 1 + Name.size()] : '\0';
    if (next == ' ' || next == '>' || next == '/' || next == '\n' || next == '\t') {
      size_t end = Xml.find('>', pos);
      // A tag whose ">" lies past the limit is treated as absent.
      if (end == std::string::npos || end > Before) return "";
      if (At) *At = pos;
      return Xml.substr(pos, end - pos + 1);
    }
    pos += Name.size() + 1;
  }
  return "";
}

// Tries single-quoted, then double-quoted values. The key needs a space before the name, so
// "<target dev='vda'/>" gives "vda" for "dev", but a name that follows a newline or tab is not
// found.
std::string Attribute(const std::string& Tag, const std::string& Name) {
  for (char quote : {'\'', '"'}) {
    std::string key = " " + Name + "=" + quote;
    size_t pos = Tag.find(key);
    if (pos == std::string::npos) continue;
    size_t start = pos + key.size();
    size_t end = Tag.find(quote, start);
    if (end == std::string::npos) return "";
    return XmlUnescape(Tag.substr(start, end - start));
  }
  return "";
}

// The whole elements "<Name ...>...</Name>" (or "<Name .../>") of Xml, in order.
std::vector<std::string> Elements(const std::string& Xml, const std::string& Name) {
  std::vector<std::string> found;
  size_t pos = 0;
  while (true) {
    size_t at = 0;
    std::string tag = StartTag(Xml, Name, pos, Xml.size(), &at);
    if (tag.empty()) break;
    // A start tag ending in "/>" is the whole element.
    if (tag.size() >= 2 && tag[tag.size() - 2] == '/') {
      found.push_back(tag);
      pos = at + tag.size();
      continue;
    }
    // The element ends at the first matching end tag after its start.
    size_t end = Xml.find("</" + Name + ">", at);
    if (end == std::string::npos) break;
    // Adds the lengths of "</" and ">" so the end tag is included.
    end += Name.size() + 3;
    found.push_back(Xml.substr(at, end - at));
    pos = end;
  }
  return found;
}

// Uses the monotonic clock so changes to the wall clock do not shorten or stretch the stall
// timeout.
int64_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The file a disk's source names, looked up one name at a time: a link on the way is followed only when
// root or this process's account owns it. False when it cannot be reached so.
bool StatDiskSource(const std::string& Source, struct stat& St, int Depth = 0) {
  // At most eight links are followed, which stops link loops. Only a regular file at the end
  // counts.
  if (Source.empty() || Source.front() != '/' || Depth > 8) return false;
  std::string reason;
  TFileDescriptor folder = OpenFolderByPath(FolderOfPath(Source), reason);
  if (!folder.Valid()) return false;
  const std::string name = NameOfPath(Source);
  if (fstatat(folder.Fd(), name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(St.st_mode)) return S_ISREG(St.st_mode);
  if (!TrustedOwner(St.st_uid)) return false;
  char text[PATH_MAX];
  const ssize_t n = readlinkat(folder.Fd(), name.c_str(), text, sizeof text - 1);
  if (n <= 0) return false;
  std::string target(text, static_cast<size_t>(n));
  // A relative target is resolved against the link's folder: "/var/lib/img/a.qcow2" pointing to
  // "b.qcow2" continues with "/var/lib/img/b.qcow2".
  if (target.front() != '/') target = FolderOfPath(Source) + "/" + target;
  return StatDiskSource(target, St, Depth + 1);
}

}  // namespace

// Reads the last libvirt error of the calling thread, with fixed text when there is none.
std::string LibvirtLastError() {
  virErrorPtr e = virGetLastError();
  return e && e->message ? std::string(e->message) : std::string("unknown libvirt error");
}

// Resets Disks and AgentConnected first, so a reused Domain keeps nothing from an earlier parse.
// Disks without a target dev are dropped, and Source is set only for disks of type "file".
void ParseLibvirtDomainXml(const std::string& Xml, TLibvirtDomain& Domain) {
  Domain.Disks.clear();
  Domain.AgentConnected = false;
  for (const std::string& element : Elements(Xml, "disk")) {
    TLibvirtDisk d;
    std::string open = StartTag(element, "disk", 0, element.size());
    d.Device = Attribute(open, "device");
    d.Type = Attribute(open, "type");
    // The disk's own source comes before its backing chain; a source inside the chain is no disk's.
    size_t chain = element.find("<backingStore");
    if (chain == std::string::npos) chain = element.size();
    std::string source = StartTag(element, "source", 0, chain);
    if (d.Type == "file") d.Source = Attribute(source, "file");
    d.Target = Attribute(StartTag(element, "target", 0, element.size()), "dev");
    size_t mirror = element.find("<mirror");
    // The driver is taken from before any <mirror>, so a mirror's own driver type is never
    // reported.
    d.Format = Attribute(StartTag(element, "driver", 0, mirror == std::string::npos ? element.size() : mirror), "type");
    d.ReadOnly = !StartTag(element, "readonly", 0, element.size()).empty();
    if (!d.Target.empty()) Domain.Disks.push_back(std::move(d));
  }
  for (const std::string& channel : Elements(Xml, "channel")) {
    std::string target = StartTag(channel, "target", 0, channel.size());
    // The agent counts only when the channel named for the QEMU guest agent reports state
    // "connected".
    if (Attribute(target, "name") == "org.qemu.guest_agent.0" && Attribute(target, "state") == "connected")
      Domain.AgentConnected = true;
  }
}

// Closes the connection only if Open succeeded.
TLibvirtConnection::~TLibvirtConnection() {
  if (FConnection) virConnectClose(FConnection);
}

bool TLibvirtConnection::Open(const std::string& Uri, std::string& Error) {
  InitLibvirt();
  FConnection = virConnectOpen(Uri.c_str());
  if (!FConnection) {
    Error = "no libvirt daemon answers at " + Uri + ": " + LibvirtLastError();
    return false;
  }
  // A daemon that stops answering ends the connection after about 20 s instead of hanging a call.
  virConnectSetKeepAlive(FConnection, 5, 3);
  return true;
}

// Each domain object is freed once it has been read, and the array is freed with free. A domain
// whose name, UUID or XML cannot be read is still listed, with those fields left empty.
bool TLibvirtConnection::ListDomains(std::vector<TLibvirtDomain>& Domains, std::string& Error) {
  Domains.clear();
  virDomainPtr* list = nullptr;
  int n = virConnectListAllDomains(FConnection, &list, 0);
  if (n < 0) {
    Error = "cannot list the libvirt domains: " + LibvirtLastError();
    return false;
  }
  for (int i = 0; i < n; ++i) {
    TLibvirtDomain d;
    if (const char* name = virDomainGetName(list[i])) d.Name = name;
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    if (virDomainGetUUIDString(list[i], uuid) == 0) d.Uuid = uuid;
    d.Active = virDomainIsActive(list[i]) == 1;
    if (char* xml = virDomainGetXMLDesc(list[i], 0)) {
      ParseLibvirtDomainXml(xml, d);
      std::free(xml);
    }
    virDomainFree(list[i]);
    Domains.push_back(std::move(d));
  }
  std::free(list);
  return true;
}

// FDomain stays null when the connection is not open or no domain has this UUID.
TLibvirtDomainHandle::TLibvirtDomainHandle(TLibvirtConnection& Connection, const std::string& Uuid) {
  if (Connection.Handle()) FDomain = virDomainLookupByUUIDString(Connection.Handle(), Uuid.c_str());
}

TLibvirtDomainHandle::~TLibvirtDomainHandle() {
  if (FDomain) virDomainFree(FDomain);
}

// Fails with libvirt's last error when the active state or the XML cannot be read; in that case
// Xml and Active are left unchanged.
bool TLibvirtDomainHandle::Describe(TLibvirtDomain& Domain, std::string& Xml, std::string& Error) {
  if (const char* name = virDomainGetName(FDomain)) Domain.Name = name;
  int active = virDomainIsActive(FDomain);
  char* xml = virDomainGetXMLDesc(FDomain, 0);
  if (active < 0 || !xml) {
    Error = LibvirtLastError();
    std::free(xml);
    return false;
  }
  Domain.Active = active == 1;
  Xml = xml;
  std::free(xml);
  ParseLibvirtDomainXml(Xml, Domain);
  return true;
}

// Starts an active commit of the disk's overlay into Image, or follows one already running, so a
// retry can pick up an earlier job. It then polls until the job is ready and pivots the disk onto
// Image. It gives up when info.cur has not moved for StallSeconds.
bool CommitLibvirtDisk(virDomainPtr Domain, const std::string& Disk, const std::string& Image, int StallSeconds,
                       std::string& Error) {
  virDomainBlockJobInfo info {};
  int job = virDomainGetBlockJobInfo(Domain, Disk.c_str(), &info, 0);
  if (job < 0) {
    Error = "cannot ask for the block jobs of disk " + Disk + ": " + LibvirtLastError();
    return false;
  }
  // A block job of any other type is never touched.
  if (job == 1 && info.type != VIR_DOMAIN_BLOCK_JOB_TYPE_ACTIVE_COMMIT) {
    Error = "disk " + Disk + " has another block job running";
    return false;
  }
  if (job == 0) {
    // Base named: an image that has a backing chain of its own keeps it; only the overlay is merged.
    if (virDomainBlockCommit(Domain, Disk.c_str(), Image.c_str(), nullptr, 0, VIR_DOMAIN_BLOCK_COMMIT_ACTIVE) != 0) {
      Error = "the commit of disk " + Disk + " cannot start: " + LibvirtLastError();
      return false;
    }
  }
  unsigned long long lastCur = 0;
  int64_t lastProgress = MonotonicMs();
  int delayMs = 10;
  while (true) {
    job = virDomainGetBlockJobInfo(Domain, Disk.c_str(), &info, 0);
    if (job < 0) {
      Error = "the commit of disk " + Disk + " cannot be followed: " + LibvirtLastError();
      return false;
    }
    // A job that vanished before the pivot was either cancelled or failed.
    if (job == 0) {
      Error = "the commit of disk " + Disk + " ended without being finished";
      return false;
    }
    // Progress means a change of info.cur. For example, with StallSeconds 30, the job is given up
    // once more than 30000 ms pass with no change.
    if (info.cur != lastCur) {
      lastCur = info.cur;
      lastProgress = MonotonicMs();
    }
    // Ready: everything is merged and new writes are mirrored into the image, so the switch can happen.
    if (info.cur == info.end && virDomainBlockJobAbort(Domain, Disk.c_str(), VIR_DOMAIN_BLOCK_JOB_ABORT_PIVOT) == 0)
      return true;
    // When the job is ready but every pivot has failed, libvirt's error explains why; otherwise
    // the merge itself stalled.
    if (MonotonicMs() - lastProgress > static_cast<int64_t>(StallSeconds) * 1000) {
      std::string why = info.cur == info.end ? LibvirtLastError() : "it made no progress";
      // Left as it was: the disk stays on the overlay and a later attempt starts afresh.
      virDomainBlockJobAbort(Domain, Disk.c_str(), 0);
      Error = "the commit of disk " + Disk + " was given up after " + std::to_string(StallSeconds) + " s: " + why;
      return false;
    }
    // Delays grow 10, 20, 40, 80, 160 ms and then stay at 160 ms.
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    if (delayMs < 100) delayMs *= 2;
  }
}

// Matches by device and inode, so any path or link to the same file is found. The returned
// pointers point into Domains and are valid only while that vector is unchanged.
TLibvirtDiskUse FindLibvirtDiskOfFile(const std::vector<TLibvirtDomain>& Domains, const struct stat& Opened) {
  TLibvirtDiskUse use;
  if (!S_ISREG(Opened.st_mode)) return use;
  // A running domain's use wins over a shut-off domain that names the same file.
  for (const TLibvirtDomain& d : Domains) {
    for (const TLibvirtDisk& disk : d.Disks) {
      struct stat source {};
      if (!StatDiskSource(disk.Source, source) || source.st_dev != Opened.st_dev || source.st_ino != Opened.st_ino)
        continue;
      // The first match is kept unless a later active domain replaces an inactive one.
      if (!use.Domain || (d.Active && !use.Domain->Active)) {
        use.Domain = &d;
        use.Disk = &disk;
      }
    }
  }
  return use;
}
