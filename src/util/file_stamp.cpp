/*
 * Fills a stamp from stat of the path; an empty path or a failed stat leaves the default stamp,
 * with Exists false.
 */
#include "util/file_stamp.h"

#include <sys/stat.h>

TFileStamp TakeFileStamp(const std::string& Path) {
  TFileStamp Stamp;
  struct stat st {};
  if (Path.empty() || stat(Path.c_str(), &st) != 0) return Stamp;
  Stamp.Exists = true;
  Stamp.Device = st.st_dev;
  Stamp.Inode = st.st_ino;
  Stamp.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  Stamp.Size = st.st_size;
  return Stamp;
}
