#include "util/trusted_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string UserText(uid_t Uid) {
  const struct passwd* pw = getpwuid(Uid);
  if (pw && pw->pw_name) return std::string(pw->pw_name) + " (" + std::to_string(Uid) + ")";
  return std::to_string(Uid);
}

std::string ModeText(mode_t Mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(Mode & 07777));
  return text;
}

// The owner and the write bits of one file or folder; empty when both are right.
std::string Judge(const std::string& Path, const struct stat& St, bool Link) {
  if (!TrustedOwner(St.st_uid)) return Path + " gehört dem Benutzer " + UserText(St.st_uid);
  // A link's own mode means nothing; only its owner can change it.
  if (!Link && (St.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Path + " ist für Gruppe oder andere beschreibbar (Modus " + ModeText(St.st_mode) + ")";
  return "";
}

std::string FolderOf(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return Path.substr(0, slash);
}

std::string JudgeFolder(const std::string& Path) {
  const std::string folder = FolderOf(Path);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return "";  // no folder, no file: nothing to be given
  return Judge(folder, st, false);
}

}  // namespace

bool TrustedOwner(uid_t Uid) { return Uid == 0 || Uid == geteuid(); }

std::string UntrustedFileReason(const std::string& Path) {
  std::string reason = JudgeFolder(Path);
  if (!reason.empty()) return reason;
  struct stat lst;
  if (lstat(Path.c_str(), &lst) != 0) return "";
  if (!S_ISLNK(lst.st_mode)) return Judge(Path, lst, false);

  reason = Judge(Path, lst, true);
  if (!reason.empty()) return reason;
  char* real = realpath(Path.c_str(), nullptr);
  if (!real) return "";  // a link that leads nowhere gives nothing to read
  const std::string target = real;
  std::free(real);
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return "";
  reason = Judge(target, st, false);
  if (!reason.empty()) return reason;
  return JudgeFolder(target);
}
