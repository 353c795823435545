#include "util/open_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "util/file_descriptor.h"

namespace {
std::string LeadsNowhere(int Error) {
  return std::string("a symbolic link on the way leads nowhere (") + std::strerror(Error) + ")";
}

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;
// A name that turns from one kind of file into another between two opens of the same held folder.
constexpr int kMaxRetries = 16;

void SplitInto(const std::string& Path, std::deque<std::string>& Names, bool Front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t end = Path.find('/', start);
    if (end == std::string::npos) end = Path.size();
    if (end > start) parts.emplace_back(Path.substr(start, end - start));
    start = end + 1;
  }
  if (Front)
    Names.insert(Names.begin(), parts.begin(), parts.end());
  else
    Names.insert(Names.end(), parts.begin(), parts.end());
}

struct TLinkSeen {
  std::string Name;  // the path up to the link, as walked
  uid_t Uid;
};
}  // namespace

TOpenBelow OpenBelow(int Root, const std::string& Relative) {
  TOpenBelow result;
  std::deque<std::string> names;
  SplitInto(Relative, names, false);
  const size_t givenCount = names.size();
  size_t consumedGiven = 0;  // names of the given path walked so far (links insert their own in front)
  size_t inserted = 0;       // names from link texts still ahead of the given ones

  // The folders walked into, the first one being Root itself; ".." steps back along them.
  std::vector<TFileDescriptor> folders;
  std::vector<std::string> walked;
  folders.emplace_back(fcntl(Root, F_DUPFD_CLOEXEC, 0));
  if (!folders.back().Valid()) {
    result.Reason = std::strerror(errno);
    return result;
  }
  std::vector<TLinkSeen> links;
  int linkCount = 0;
  int retries = 0;
  auto fail = [&](const std::string& Reason) {
    result.Reason = Reason;
    return result;
  };
  auto walkedText = [&](const std::string& Name) {
    std::string text;
    for (const std::string& w : walked) text += w + "/";
    return text + Name;
  };

  TFileDescriptor file;
  if (names.empty()) names.push_back(".");
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    const bool fromGiven = inserted == 0;
    if (inserted > 0) --inserted;
    else ++consumedGiven;
    const bool last = names.empty();
    if (name == "." && !last) continue;
    if (name == "..") {
      if (folders.size() == 1)
        return fail(result.ThroughLink ? "a symbolic link on the way leads out of the snapshot"
                                       : "the path leads out of its folder");
      folders.pop_back();
      walked.pop_back();
      if (!last) continue;
    }
    const int at = folders.back().Fd();
    const char* lookup = name == ".." ? "." : name.c_str();
    TFileDescriptor path(openat(at, lookup, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path.Valid()) {
      const int error = errno;
      if (result.ThroughLink) return fail(LeadsNowhere(error));
      return fail(std::strerror(error));
    }
    struct stat st {};
    if (fstat(path.Fd(), &st) != 0) return fail(std::strerror(errno));

    if (S_ISLNK(st.st_mode)) {
      // The link's text and its owner, both from the one link that was opened.
      char text[PATH_MAX];
      const ssize_t n = readlinkat(path.Fd(), "", text, sizeof text - 1);
      if (n < 0) return fail(std::strerror(errno));
      const std::string target(text, static_cast<size_t>(n));
      if (fromGiven && consumedGiven == givenCount) {
        result.LastIsLink = true;
        result.LastLinkText = target;
        result.LastLinkUid = st.st_uid;
        result.LastLinkGid = st.st_gid;
      }
      result.ThroughLink = true;
      if (++linkCount > kMaxLinks) return fail(LeadsNowhere(ELOOP));
      if (target.empty() || target.front() == '/')
        return fail("a symbolic link on the way leads out of the snapshot");
      links.push_back({walkedText(name), st.st_uid});
      const size_t before = names.size();
      SplitInto(target, names, true);
      inserted += names.size() - before;
      if (names.size() == before) {
        names.push_front(".");  // "." or "./": the folder holding the link
        ++inserted;
      }
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
      folders.push_back(std::move(path));
      walked.push_back(name);
      continue;
    }
    // The last name: opened for reading only when it is what was just judged.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      file = std::move(path);  // not read from: the caller refuses it by its kind
      break;
    }
    file.Reset(openat(at, lookup, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (file.Valid() && fstat(file.Fd(), &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino)
      break;
    // Swapped between the two opens: look again, from the same folder.
    const int error = errno;
    file.Reset(-1);
    if (++retries > kMaxRetries)
      return fail(std::string("the file keeps changing while it is opened (") + std::strerror(error) + ")");
    names.push_front(name == ".." ? "." : name);  // the step back is taken already
    if (fromGiven) --consumedGiven;
    else ++inserted;
  }
  if (!file.Valid()) return fail(std::strerror(ENOENT));
  if (fstat(folders.back().Fd(), &result.Folder) != 0) return fail(std::strerror(errno));

  struct stat target {};
  if (fstat(file.Fd(), &target) != 0) return fail(std::strerror(errno));
  for (const TLinkSeen& link : links) {
    if (link.Uid != 0 && link.Uid != target.st_uid)
      return fail("the symbolic link " + link.Name + " of user " + std::to_string(link.Uid) +
                  " leads to a file of user " + std::to_string(target.st_uid));
  }
  result.Fd = file.Release();
  return result;
}
