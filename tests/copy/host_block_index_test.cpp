// The folder of this host's block indexes: made root's and private where missing, refused where someone
// else could put an index into it.

#include "copy/host_block_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/loop_volume.h"

namespace {
// The cases share one path and run in order, each starting from what the previous one left: the
// first makes the folder and its parents, the second opens it again, the third opens it to others,
// and the fourth gives it to uid 4242. The two link cases then replace it. Reordering the cases
// would break their setup.
TEST(HostIndexFolder, IsMadePrivateAndRefusedWhereOthersCouldWriteIt) {
  // Giving the folder to another uid and expecting it to be owned by uid 0 both need an effective
  // root user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TTempFolder base;
  // The path lies several levels below the temporary folder, so the first case also checks that
  // its missing parents are made.
  const std::string path = base.Path() + "/var/lib/pallaston/index";
  struct TCase {
    const char* Name;
    std::function<void()> Before;
    const char* Error;  // part of the reason; empty: usable
  };
  const TCase cases[] = {
      {"missing: made with its parents", [] {}, ""},
      {"there and private", [] {}, ""},
      {"open to others", [&] { chmod(path.c_str(), 0755); }, "no private folder of this user"},
      {"another user's", [&] {
         chmod(path.c_str(), 0700);
         chown(path.c_str(), 4242, 0);
       }, "no private folder of this user"},
      {"a link in its place", [&] {
         // The folder left by the previous case (uid 4242, 0700) is removed so that a link to a
         // real private folder takes its place.
         rmdir(path.c_str());
         mkdir((base.Path() + "/elsewhere").c_str(), 0700);
         symlink((base.Path() + "/elsewhere").c_str(), path.c_str());
       }, "a symbolic link"},
      {"a link on the way", [&] {
         // The previous case's link is removed, and var/lib is moved aside and linked back, so the
         // last component is a plain folder but a parent on the way is a link.
         unlink(path.c_str());
         rename((base.Path() + "/var/lib").c_str(), (base.Path() + "/lib").c_str());
         symlink((base.Path() + "/lib").c_str(), (base.Path() + "/var/lib").c_str());
       }, "a symbolic link"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Before();
    std::string error;
    TFileDescriptor folder = OpenHostIndexFolder(path, error);
    // A non-empty Error marks a case that must be refused with that text somewhere in the reason.
    if (*c.Error) {
      EXPECT_FALSE(folder.Valid());
      EXPECT_NE(error.find(c.Error), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(folder.Valid()) << error;
    struct stat st {};
    ASSERT_EQ(fstat(folder.Fd(), &st), 0);
    // The mask drops the file type bits, so only the permission bits are compared with 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // Nothing is made where a folder is only looked for.
  std::string error;
  EXPECT_FALSE(OpenHostIndexFolder(base.Path() + "/none", error, false).Valid());
  // Checking with access confirms that the look-only call left no folder behind.
  EXPECT_NE(access((base.Path() + "/none").c_str(), F_OK), 0);
}

// Two jobs, two target folders, two files: never one key.
TEST(HostIndexKey, DiffersForEveryJobFolderAndFile) {
  // The last key's parts would join to the same text as the first key's ("a" + "/mnt/x" + "f"), so
  // it shows that the parts are kept apart in the key.
  const std::string keys[] = {HostIndexKey("a", "/mnt/x", "f"), HostIndexKey("b", "/mnt/x", "f"),
                              HostIndexKey("a", "/mnt/y", "f"), HostIndexKey("a", "/mnt/x", "g"),
                              HostIndexKey("a/mnt", "/x", "f")};
  for (size_t i = 0; i < std::size(keys); ++i)
    for (size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  EXPECT_EQ(HostIndexKey("a", "/mnt/x/", "f"), keys[0]) << "a trailing slash names the same folder";
  EXPECT_EQ(keys[0].size(), 64u);
}
}  // namespace
