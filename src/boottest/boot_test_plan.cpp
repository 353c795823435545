#include "boottest/boot_test_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "config/u_copyfiles.h"
#include "copy/checksum_manifest.h"
#include "copy/generations.h"
#include "shadowcopy/service/libvirt_domains.h"
#include "util/file_descriptor.h"
#include "util/folder_by_path.h"
#include "util/regular_file_at.h"

namespace {

// Copies of one night: each disk's copy is made minutes apart from the others, never a day.
constexpr time_t SameNightSeconds = 12 * 3600;

std::string WithSlash(const std::string& Path) { return !Path.empty() && Path.back() == '/' ? Path : Path + "/"; }

// The stamp of the newest copy Name: its record in the folder's checksum manifest, else its modification
// time.
std::string NewestStamp(int Folder, const std::string& Name, const struct stat& St) {
  TChecksumManifest manifest;
  const auto only = [&Name](const std::string& File) { return File == Name; };
  if (manifest.Load(Folder, nullptr, only))
    if (const TManifestEntry* entry = manifest.Find(Name); entry && !entry->Stamp.empty()) return entry->Stamp;
  return GenerationStamp(St.st_mtime);
}

// The generation of Name nearest to Time, within a night of it; "" when there is none.
std::string NearestGeneration(int Folder, const std::string& Name, time_t Time) {
  std::string best;
  time_t bestDistance = SameNightSeconds + 1;
  for (const TGenerationFile& g : ListGenerationFiles(Folder, Name)) {
    const time_t distance = g.Time > Time ? g.Time - Time : Time - g.Time;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = g.Stamp;
    }
  }
  return best;
}

}  // namespace

bool PlanBootTest(const TCopyFile& Job, int Folder, const std::string& FolderPath, const std::string& Uri,
                  const TBootTestChoice& Choice, TBootTestRequest& Request, std::string& Error, bool* NoDisk) {
  if (NoDisk) *NoDisk = false;
  TLibvirtConnection connection;
  if (!connection.Open(Uri, Error)) return false;
  std::vector<TLibvirtDomain> domains;
  if (!connection.ListDomains(domains, Error)) return false;
  // The job's files that are disks, by domain.
  std::map<std::string, std::map<std::string, std::string>> disksByDomain;  // uuid -> target -> copy name
  std::map<std::string, std::string> domainNames;
  std::string chosenUuid;
  for (const std::string& source : Job.Filenames()) {
    TFileDescriptor fd(open(source.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Fd(), &st) != 0) continue;
    const TLibvirtDiskUse use = FindLibvirtDiskOfFile(domains, st);
    if (!use.Domain) continue;
    const std::string name = NameOfPath(source);
    disksByDomain[use.Domain->Uuid][use.Disk->Target] = name;
    domainNames[use.Domain->Uuid] = use.Domain->Name;
    if (!Choice.File.empty() && name == Choice.File) chosenUuid = use.Domain->Uuid;
  }
  if (disksByDomain.empty()) {
    if (NoDisk) *NoDisk = true;
    Error = "no file of job \"" + Job.Description() + "\" is a disk of a libvirt domain at " + Uri;
    return false;
  }
  if (!Choice.File.empty() && chosenUuid.empty()) {
    Error = "\"" + Choice.File + "\" of job \"" + Job.Description() + "\" is no disk of a libvirt domain at " + Uri;
    return false;
  }
  if (chosenUuid.empty() && disksByDomain.size() > 1) {
    std::string names;
    for (const auto& [uuid, name] : domainNames) names += (names.empty() ? "" : ", ") + name;
    Error = "job \"" + Job.Description() + "\" copies the disks of several domains (" + names + "); name a FILE";
    return false;
  }
  if (chosenUuid.empty()) chosenUuid = disksByDomain.begin()->first;
  const auto& disks = disksByDomain[chosenUuid];

  time_t nightOf = -1;
  if (!Choice.Generation.empty()) {
    nightOf = ParseGenerationStamp(Choice.Generation);
    if (nightOf < 0) {
      Error = "--generation: \"" + Choice.Generation + "\" is no stamp of the form YYYY-MM-DD_HHMMSS";
      return false;
    }
  }
  Request.Uri = Uri;
  Request.DomainUuid = chosenUuid;
  Request.Job = Job.Description();
  Request.Copies.clear();
  for (const auto& [target, name] : disks) {
    std::string copyName = name;
    if (nightOf >= 0) {
      const std::string stamp = Choice.File == name ? Choice.Generation : NearestGeneration(Folder, name, nightOf);
      if (stamp.empty()) {
        Error = "disk " + target + " has no copy of the night of " + Choice.Generation + " (" + name + ")";
        return false;
      }
      copyName = name + "." + stamp;
    }
    // Only a regular file: what someone else put on the share under that name is not handed to QEMU.
    TRegularFileAt opened = OpenRegularFileAt(Folder, copyName, O_RDONLY);
    if (!opened.File.Valid()) {
      Error = "no copy " + WithSlash(FolderPath) + copyName + " of disk " + target + " (" +
              (opened.Exists ? opened.Why : std::string("not there")) + ")";
      return false;
    }
    TBootTestCopy copy;
    copy.Target = target;
    copy.Path = WithSlash(FolderPath) + copyName;
    copy.Stat = opened.Stat;
    copy.Stamp = nightOf >= 0 ? copyName.substr(name.size() + 1) : NewestStamp(Folder, name, opened.Stat);
    Request.Copies.push_back(copy);
  }
  // The disks of one machine from the same night: a system disk of today with a data disk of last week
  // is no machine that ever ran.
  for (const TBootTestCopy& a : Request.Copies) {
    for (const TBootTestCopy& b : Request.Copies) {
      const time_t ta = ParseGenerationStamp(a.Stamp), tb = ParseGenerationStamp(b.Stamp);
      if (ta >= 0 && tb >= 0 && ta - tb > SameNightSeconds) {
        Error = "the copies of disks " + b.Target + " (" + b.Stamp + ") and " + a.Target + " (" + a.Stamp +
                ") are not of the same night";
        return false;
      }
    }
  }
  return true;
}
