/*
 * Walks a path one name at a time from descriptors it holds, splicing the text of each symbolic
 * link into the names still to walk, and ends by opening the final folder for reading.
 * FolderOfPath and NameOfPath split a file path, so a caller can open the folder here and then the
 * file relative to it.
 */
#include "util/folder_by_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "util/trusted_file.h"

namespace {
constexpr int kMaxLinks = 40;

// Splits on '/' and drops empty parts, so "a//b/" gives a and b; they go in front so a link's
// target is walked before the names that followed the link.
void PushFront(const std::string& Path, std::deque<std::string>& Names) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t end = Path.find('/', start);
    if (end == std::string::npos) end = Path.size();
    if (end > start) parts.push_back(Path.substr(start, end - start));
    start = end + 1;
  }
  Names.insert(Names.begin(), parts.begin(), parts.end());
}
}  // namespace

std::string FolderOfPath(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NameOfPath(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

TFileDescriptor OpenFolderByPath(const std::string& Path, std::string& Reason) {
  auto fail = [&](const std::string& Why) {
    Reason = Why;
    return TFileDescriptor();
  };
  if (Path.empty()) return fail(std::strerror(ENOENT));
  // A relative path starts from the working folder; every descriptor of the walk is O_PATH, which
  // is enough for openat and fstat.
  TFileDescriptor current(open(Path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.Valid()) return fail(std::strerror(errno));
  std::deque<std::string> names;
  PushFront(Path, names);
  std::string walked = Path.front() == '/' ? "" : ".";
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    TFileDescriptor next(openat(current.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return fail(std::strerror(errno));
    struct stat st {};
    if (fstat(next.Fd(), &st) != 0) return fail(std::strerror(errno));
    const std::string here = walked + "/" + name;
    if (S_ISLNK(st.st_mode)) {
      // The owner comes from the descriptor opened without following, so the link judged is the
      // one whose text is read next.
      if (!TrustedOwner(st.st_uid))
        return fail("the symbolic link " + here + " belongs to user " + std::to_string(st.st_uid) +
                    " and is not followed");
      if (++links > kMaxLinks) return fail(std::strerror(ELOOP));
      char text[PATH_MAX];
      const ssize_t n = readlinkat(next.Fd(), "", text, sizeof text - 1);
      if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "an empty symbolic link");
      const std::string target(text, static_cast<size_t>(n));
      if (target.front() == '/') {
        current.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.Valid()) return fail(std::strerror(errno));
        walked.clear();
      }
      PushFront(target, names);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
    current = std::move(next);
    walked = here;
  }
  // O_PATH descriptors cannot be read or synced, so the folder reached is opened once more,
  // through ".", for reading.
  TFileDescriptor folder(openat(current.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return fail(std::strerror(errno));
  return folder;
}
