/*
 * Writes and reads the records of live snapshots as Key=Value text, and keeps them as files in the
 * state folder. SnapshotRecordToText and SnapshotRecordFromText are the two directions of one
 * format. TSnapshotStore checks the folder before it writes: it must be an absolute path, a real
 * folder, owned by this user and not writable by group or others. Reads repeat these checks on the
 * folder or file, so a record placed by someone else is ignored. Saving goes through a writer
 * temporary, which RemoveDeadTemporaries sweeps when its writer died. TSnapshotStoreLock lets
 * processes that take it work on the folder one at a time, through flock on its ".lock" file.
 */
#include "shadowcopy/service/snapshot_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/file_descriptor.h"
#include "util/writer_temporary.h"

namespace {

// Only '%', newline and carriage return are escaped, which keeps each value on its own line. '%'
// itself becomes "%25", so a literal "%0A" in the input cannot be read back as a newline.
std::string Escape(const std::string& Value) {
  std::string out;
  for (char c : Value) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& Value) {
  std::string out;
  for (size_t i = 0; i < Value.size(); ++i) {
    // A '%' is decoded only when two more characters follow and strtol consumes both as hex;
    // otherwise the '%' is kept. Example: "a%0Ab" gives a, newline, b, while a trailing "%4" stays
    // as typed.
    if (Value[i] == '%' && i + 2 < Value.size()) {
      std::string hex = Value.substr(i + 1, 2);
      char* end = nullptr;
      long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += Value[i];
  }
  return out;
}

// Fields of one value, separated by tabs (a tab inside a field is written as "%09").
std::string JoinFields(const std::vector<std::string>& Fields) {
  // This field escaping is a second layer inside the line escaping. A tab in a field becomes
  // "%09", and Escape then turns it into "%2509". Reading undoes Escape first, splits on raw tabs,
  // then unescapes each field back to a tab.
  std::string out;
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (i) out += '\t';
    for (char c : Fields[i]) {
      if (c == '%') out += "%25";
      else if (c == '\t') out += "%09";
      else out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& Value) {
  // Starts with one empty field, so an empty value gives one empty field and n tabs give n+1
  // fields. Splitting happens before unescaping, so an escaped tab never splits a field.
  std::vector<std::string> fields(1);
  for (char c : Value) {
    if (c == '\t') fields.emplace_back();
    else fields.back() += c;
  }
  for (std::string& f : fields) f = Unescape(f);
  return fields;
}

bool ReadFile(const std::string& Path, std::string& Text) {
  // O_NOFOLLOW makes a symbolic link at the record's path fail to open instead of being followed.
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Records are only trusted when they belong to us and nobody else can change them.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    close(fd);
    return false;
  }
  char buffer[4096];
  ssize_t n;
  // Reads to the end of the file. The result is true only when the last read returned 0; after a
  // read error it is false, even though Text holds the part read before it.
  Text.clear();
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) Text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

}  // namespace

// Fields come in a fixed order, list fields once per entry, and LibvirtURI and OwnerPidNamespace
// only when set. The reader handles each key on its own, so it does not rely on this order.
std::string SnapshotRecordToText(const TSnapshotRecord& R) {
  std::ostringstream out;
  out << "SnapshotId=" << GUIDToString(R.SnapshotId) << "\n";
  out << "SnapshotSetId=" << GUIDToString(R.SnapshotSetId) << "\n";
  out << "SnapshotsCount=" << R.SnapshotsCount << "\n";
  out << "Provider=" << SnapshotProviderKindName(R.Provider) << "\n";
  out << "VolumeName=" << Escape(R.VolumeName) << "\n";
  out << "MountPoint=" << Escape(R.MountPoint) << "\n";
  out << "DeviceObject=" << Escape(R.DeviceObject) << "\n";
  out << "PrivateFolder=" << Escape(R.PrivateFolder) << "\n";
  out << "FolderDevice=" << R.FolderDevice << "\n";
  out << "FolderInode=" << R.FolderInode << "\n";
  for (const std::string& s : R.Subvolumes) out << "Subvolume=" << Escape(s) << "\n";
  for (const std::string& m : R.BindMounts) out << "BindMount=" << Escape(m) << "\n";
  if (!R.LibvirtURI.empty()) out << "LibvirtURI=" << Escape(R.LibvirtURI) << "\n";
  for (const TLibvirtOverlay& o : R.LibvirtOverlays)
    out << "LibvirtOverlay=" << Escape(JoinFields({o.DomainUuid, o.DomainName, o.Disk, o.Overlay, o.Image})) << "\n";
  out << "CreationTimestamp=" << R.CreationTimestamp << "\n";
  out << "Attributes=" << R.Attributes << "\n";
  out << "OwnerPid=" << R.OwnerPid << "\n";
  out << "OwnerStartTime=" << R.OwnerStartTime << "\n";
  // Ahead of the boot id, which stays the last line: a record cut short is known by its missing boot id.
  if (R.OwnerPidNamespace.Known()) out << "OwnerPidNamespace=" << PidNamespaceToText(R.OwnerPidNamespace) << "\n";
  out << "OwnerBootId=" << Escape(R.OwnerBootId) << "\n";
  return out.str();
}

bool SnapshotRecordFromText(const std::string& Text, TSnapshotRecord& Record) {
  // Fills a fresh record and moves it into Record only on success, so the caller's record is
  // untouched when parsing fails.
  TSnapshotRecord r;
  bool hasId = false;
  std::istringstream lines(Text);
  std::string line;
  try {
    while (std::getline(lines, line)) {
      size_t eq = line.find('=');
      // Lines without '=' are skipped, and unknown keys fall through every branch, so a record
      // with extra keys still loads.
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      std::string value = Unescape(line.substr(eq + 1));
      // A later SnapshotId line overrides an earlier one, and one that is no GUID clears hasId,
      // which rejects the record. A Provider name that does not parse leaves the default None.
      if (key == "SnapshotId") hasId = TryStringToGUID(value, r.SnapshotId);
      else if (key == "SnapshotSetId") TryStringToGUID(value, r.SnapshotSetId);
      else if (key == "SnapshotsCount") r.SnapshotsCount = std::stoi(value);
      else if (key == "Provider") ParseSnapshotProviderKind(value, r.Provider);
      else if (key == "VolumeName") r.VolumeName = value;
      else if (key == "MountPoint") r.MountPoint = value;
      else if (key == "DeviceObject") r.DeviceObject = value;
      else if (key == "PrivateFolder") r.PrivateFolder = value;
      else if (key == "FolderDevice") r.FolderDevice = std::stoull(value);
      else if (key == "FolderInode") r.FolderInode = std::stoull(value);
      else if (key == "OwnerBootId") r.OwnerBootId = value;
      else if (key == "Subvolume") r.Subvolumes.push_back(value);
      else if (key == "BindMount") r.BindMounts.push_back(value);
      else if (key == "LibvirtURI") r.LibvirtURI = value;
      else if (key == "LibvirtOverlay") {
        std::vector<std::string> f = SplitFields(value);
        // An overlay line that does not split into exactly five fields rejects the whole record,
        // rather than dropping that one overlay.
        if (f.size() != 5) return false;
        r.LibvirtOverlays.push_back(TLibvirtOverlay{f[0], f[1], f[2], f[3], f[4]});
      } else if (key == "CreationTimestamp") r.CreationTimestamp = std::stoll(value);
      else if (key == "Attributes") r.Attributes = std::stoi(value);
      else if (key == "OwnerPid") r.OwnerPid = static_cast<pid_t>(std::stol(value));
      else if (key == "OwnerStartTime") r.OwnerStartTime = std::stoull(value);
      else if (key == "OwnerPidNamespace" && !PidNamespaceFromText(value, r.OwnerPidNamespace)) return false;
    }
  } catch (...) {
    // The std::sto* calls throw on text that is no number or is out of range; any such throw
    // rejects the record.
    return false;
  }
  // A record must name its snapshot; every other key may be missing and keeps its default.
  if (!hasId) return false;
  Record = std::move(r);
  return true;
}

TProcessPresence RecordOwnerPresence(const TSnapshotRecord& Record) {
  // OwnerPid 0 marks a snapshot made to live until it is deleted, so it always counts as alive.
  // Any other value, -1 included, is decided by FindProcess.
  if (Record.OwnerPid == 0) return TProcessPresence::Alive;
  return FindProcess(Record.OwnerPid, Record.OwnerStartTime, Record.OwnerBootId, Record.OwnerPidNamespace);
}

bool IsRecordOwnerAlive(const TSnapshotRecord& Record) {
  // Unseen also counts as alive, so a snapshot whose owner cannot be checked from this namespace
  // is kept.
  return RecordOwnerPresence(Record) != TProcessPresence::Gone;
}

bool IsOwnedByThisProcess(const TSnapshotRecord& Record) {
  if (Record.OwnerPid != getpid()) return false;
  // A record without a namespace is matched by PID alone. With a namespace, the namespace and the
  // start time must also match, so a reused PID is not taken for this process.
  if (!Record.OwnerPidNamespace.Known()) return true;
  return Record.OwnerPidNamespace == OwnPidNamespace() && Record.OwnerStartTime == ProcessStartTime(getpid());
}

int64_t FileTimeNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Counts 10000000 ticks of 100 ns per second, adds the nanoseconds divided by 100, then adds the
  // 1601-to-1970 distance in 100 ns units. Example: 1 s and 250 ns after 1970 gives 10000002 +
  // 116444736000000000.
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

namespace {
std::string AccountName(uid_t Uid) {
  // Root is named without a lookup. For other accounts the buffer size comes from sysconf, which
  // gives -1 when it cannot tell, hence the 16384 fallback.
  if (Uid == 0) return "root";
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(Uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return std::string(found->pw_name) + " (" + std::to_string(Uid) + ")";
  // No account entry was found, so only the numeric id is given.
  return "uid " + std::to_string(Uid);
}
}  // namespace

// Trims trailing slashes while more than one character is left, so "/run/pallaston//" becomes
// "/run/pallaston" and "/" is kept.
TSnapshotStore::TSnapshotStore(std::string Folder) : FFolder(std::move(Folder)) {
  while (FFolder.size() > 1 && FFolder.back() == '/') FFolder.pop_back();
}

bool TSnapshotStore::Open(std::string& Error) {
  // Relative paths are refused before anything is created, so the folder never depends on the
  // working directory.
  if (FFolder.empty() || FFolder[0] != '/') {
    Error = "the state folder \"" + FFolder + "\" is no absolute path";
    return false;
  }
  // Create missing parents as well (0700 for the last one, which is ours).
  for (size_t slash = FFolder.find('/', 1); slash != std::string::npos; slash = FFolder.find('/', slash + 1))
    mkdir(FFolder.substr(0, slash).c_str(), 0755);
  // EEXIST is accepted here; whether the existing entry is fit to use is checked next.
  if (mkdir(FFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    Error = "cannot create the state folder \"" + FFolder + "\": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Uses lstat, not stat, so a symbolic link at the path does not count as a folder and cannot
  // redirect the records.
  if (lstat(FFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Error = "the state folder \"" + FFolder + "\" is no folder";
    return false;
  }
  // Two different faults: a folder of another account (root's folder, seen by a program not started as
  // root) is no danger from others, it is the wrong user running the program.
  if (st.st_uid != geteuid()) {
    Error = "the state folder \"" + FFolder + "\" belongs to " + AccountName(st.st_uid) +
            ", not to the user running the program (" + AccountName(geteuid()) + ")";
    return false;
  }
  // The group and other write bits (022) would let another account plant or swap records. Example:
  // mode 0775 fails, while 0700 and 0755 pass.
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Error = "the state folder \"" + FFolder + "\" can be changed by other users (mode " + mode + ")";
    return false;
  }
  // Save opens the store lazily through this flag; the read methods never set it and run their own
  // checks.
  FOpen = true;
  return true;
}

std::string TSnapshotStore::RecordPath(const TGUID& SnapshotId) const {
  return FFolder + "/" + GUIDToString(SnapshotId) + ".snapshot";
}

bool TSnapshotStore::Save(const TSnapshotRecord& Record, std::string& Error) {
  // The first save opens the store, creating the folder when it is missing.
  if (!FOpen && !Open(Error)) return false;
  const std::string name = GUIDToString(Record.SnapshotId) + ".snapshot";
  // Opening with O_NOFOLLOW means a symbolic link at the folder's path makes the save fail.
  TFileDescriptor folder(open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Named after its writer: one left by a killed writer is swept away (RemoveDeadTemporaries).
  const std::string error = folder.Valid() ? ReplaceFileAt(folder.Fd(), name, name, SnapshotRecordToText(Record), 0600)
                                           : std::string(std::strerror(errno));
  // ReplaceFileAt reports a failure as a non-empty message; an empty string means success.
  if (!error.empty()) {
    Error = "cannot write \"" + RecordPath(Record.SnapshotId) + "\": " + error;
    return false;
  }
  return true;
}

// True only when a file was removed; a record that is already gone gives false, which the
// service's calls ignore.
bool TSnapshotStore::Remove(const TGUID& SnapshotId) { return unlink(RecordPath(SnapshotId).c_str()) == 0; }

int TSnapshotStore::RemoveDeadTemporaries() {
  struct stat st {};
  TFileDescriptor folder(open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The folder must pass the same owner and mode checks as Open before anything in it is deleted.
  // If it fails, nothing is swept and the count is 0.
  if (!folder.Valid() || fstat(folder.Fd(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) return 0;
  return RemoveDeadWriterTemporaries(folder.Fd(), [](const std::string& Name) {
    // The predicate accepts only names that end in ".snapshot" with at least one character before
    // it, so files such as ".lock" do not match.
    const std::string suffix = ".snapshot";
    return Name.size() > suffix.size() && Name.compare(Name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

bool TSnapshotStore::Load(const TGUID& SnapshotId, TSnapshotRecord& Record) const {
  std::string text;
  // The id inside the file must equal the requested id, so a record copied under another name is
  // not returned as that snapshot.
  return ReadFile(RecordPath(SnapshotId), text) && SnapshotRecordFromText(text, Record) &&
         Record.SnapshotId == SnapshotId;
}

std::vector<TSnapshotRecord> TSnapshotStore::LoadAll() const {
  std::vector<TSnapshotRecord> records;
  struct stat st {};
  // Same folder checks as Open; a folder that fails them yields no records at all instead of an
  // error.
  if (lstat(FFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    return records;
  DIR* dir = opendir(FFolder.c_str());
  if (!dir) return records;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    const std::string suffix = ".snapshot";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string text;
    TSnapshotRecord r;
    // Files that cannot be read, that do not parse, or whose id differs from their file name are
    // left out without a message.
    if (ReadFile(FFolder + "/" + name, text) && SnapshotRecordFromText(text, r) &&
        GUIDToString(r.SnapshotId) + suffix == name)
      records.push_back(std::move(r));
  }
  closedir(dir);
  // stable_sort keeps directory order among equal timestamps; a record whose timestamp is still 0
  // comes first.
  std::stable_sort(records.begin(), records.end(), [](const TSnapshotRecord& A, const TSnapshotRecord& B) {
    return A.CreationTimestamp < B.CreationTimestamp;
  });
  return records;
}

TSnapshotStoreLock::TSnapshotStoreLock(const std::string& Folder) {
  // O_CREAT makes the lock file on first use. If it cannot be opened, FFd stays negative and the
  // object holds no lock, without reporting an error.
  FFd = open((Folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FFd >= 0) {
    // flock waits until no other process holds the lock, and the wait restarts when a signal
    // interrupts it. Any other error leaves the object without the lock.
    while (flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

TSnapshotStoreLock::~TSnapshotStoreLock() {
  // Closing the descriptor releases the flock.
  if (FFd >= 0) close(FFd);
}
