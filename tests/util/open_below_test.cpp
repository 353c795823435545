// Which files root opens below a folder that other users can put links into, and that a link swapped for
// a file while it is followed never hands over the file the link pointed to.

#include "util/open_below.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "support/files.h"
#include "support/loop_volume.h"
#include "support/test_user.h"
#include "util/file_descriptor.h"

namespace {
// A uid with no account behind it. Files and links are handed to it so that their owner differs
// from root, the user running the test.
constexpr uid_t kUser = 4242;

// Reads until read returns 0 at the end or -1 on an error; an error just ends the data early. The
// descriptor is left open.
std::string ReadFd(int Fd) {
  std::string data;
  char buffer[256];
  ssize_t n;
  while ((n = read(Fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  return data;
}

// lchown changes the owner of the link itself, not of its target, since link ownership is what the
// cases check. A failed ASSERT returns only from this helper, and the test goes on.
void Link(const std::string& Target, const std::string& Path, uid_t Owner) {
  ASSERT_EQ(symlink(Target.c_str(), Path.c_str()), 0) << Path;
  ASSERT_EQ(lchown(Path.c_str(), Owner, Owner), 0) << Path;
}

TEST(OpenBelowTest, FollowsOnlyLinksThatStayBelowAndGiveTheirOwnerNothingMore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TTempFolder folder;
  // The trailing slash lets names be appended directly.
  const std::string f = folder.Path() + "/";
  // The 0700 folder of root holds the file no link of kUser may lead to.
  mkdir((f + "secret").c_str(), 0700);
  WriteFile(f + "secret/root.img", "ROOT");
  WriteFile(f + "own.img", "OWN");
  ASSERT_EQ(chown((f + "own.img").c_str(), kUser, kUser), 0);
  mkdir((f + "sub").c_str(), 0755);
  Link("own.img", f + "mine", kUser);
  // chain leads to mine and on to own.img, two hops through kUser's links ending at kUser's own
  // file.
  Link("mine", f + "chain", kUser);
  Link("secret/root.img", f + "evil", kUser);
  // roots has the same target as evil but belongs to root, so only the link's owner tells the two
  // cases apart.
  Link("secret/root.img", f + "roots", 0);
  Link("/etc/hostname", f + "absolute", 0);
  Link("../outside", f + "up", 0);
  Link("secret", f + "dirlink", kUser);
  Link("../own.img", f + "sub/inner", kUser);
  Link("nothing", f + "dangling", kUser);
  // loop1 and loop2 point at each other, so following them never reaches a file. The table expects
  // that reported like the dangling link.
  Link("loop2", f + "loop1", kUser);
  Link("loop1", f + "loop2", kUser);
  Link("sub/..", f + "dotdot", kUser);
  Link(".", f + "here", kUser);

  // Each row gives a path resolved below the folder, the expected contents or nullptr for a
  // refusal, whether a link was followed, and a piece of the expected Reason. A leading slash
  // stays inside the folder, and ".." is allowed only while it does not climb above it.
  struct {
    const char* Path;
    const char* Data;  // nullptr: refused
    bool ThroughLink;
    const char* Reason;
  } cases[] = {
      {"own.img", "OWN", false, ""},
      {"/secret/../own.img", "OWN", false, ""},
      {"mine", "OWN", true, ""},
      {"chain", "OWN", true, ""},
      {"sub/inner", "OWN", true, ""},
      {"dotdot/own.img", "OWN", true, ""},
      {"here/here/mine", "OWN", true, ""},
      {"roots", "ROOT", true, ""},  // root's own link: root may name root's files
      {"evil", nullptr, true, "the symbolic link evil of user 4242 leads to a file of user 0"},
      {"dirlink/root.img", nullptr, true, "the symbolic link dirlink of user 4242 leads to a file of user 0"},
      {"absolute", nullptr, true, "leads out of the snapshot"},
      {"up", nullptr, true, "leads out of the snapshot"},
      {"../own.img", nullptr, false, "leads out of its folder"},
      {"dangling", nullptr, true, "leads nowhere"},
      {"loop1", nullptr, true, "leads nowhere"},
      {"missing.img", nullptr, false, "No such file"},
      {"own.img/x", nullptr, false, "Not a directory"},
  };
  // O_PATH opens the folder only as a base for resolving paths; every table path is resolved
  // against it.
  TFileDescriptor root(open(folder.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.Valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TOpenBelow opened = OpenBelow(root.Fd(), c.Path);
    TFileDescriptor fd(opened.Fd);
    // ThroughLink is checked for refusals too, so a refused link must still be reported as
    // followed.
    EXPECT_EQ(opened.ThroughLink, c.ThroughLink);
    if (c.Data) {
      ASSERT_TRUE(fd.Valid()) << opened.Reason;
      EXPECT_EQ(ReadFd(fd.Fd()), c.Data);
    } else {
      EXPECT_FALSE(fd.Valid());
      // Reason is matched as a substring, so a row needs only a telling part of the message, such
      // as the owners' uids.
      EXPECT_NE(opened.Reason.find(c.Reason), std::string::npos) << opened.Reason;
    }
  }
  // A refused link as it was read, for a snapshot that makes it again.
  TOpenBelow evil = OpenBelow(root.Fd(), "evil");
  // Here the refused link is the last name itself, so its text and its owner are reported exactly
  // as read.
  EXPECT_TRUE(evil.LastIsLink);
  EXPECT_EQ(evil.LastLinkText, "secret/root.img");
  EXPECT_EQ(evil.LastLinkUid, kUser);
  // For dirlink/root.img the refused link is a middle part, and the last name is a plain file, so
  // LastIsLink stays false.
  EXPECT_FALSE(OpenBelow(root.Fd(), "dirlink/root.img").LastIsLink);
}

// The user swaps a link to root's file and a file of their own under one name without pause; root opens
// that name as often as it can for a while. A check of the link by name after following it lets about one
// open in ten thousand through.
TEST(OpenBelowTest, ALinkSwappedForAFileWhileFollowedGivesNothing) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root";
  if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs useradd";
  // A real account, so the swapping child runs without root's rights.
  TTestUser user;
  ASSERT_TRUE(user.Ok()) << user.Error();
  TLoopVolume volume(TLoopFs::Tmpfs);
  ASSERT_TRUE(volume.Ok()) << volume.Error();
  mkdir(volume.Path("secret").c_str(), 0700);
  WriteFile(volume.Path("secret/root.img"), "SECRET");
  chmod(volume.Path("secret/root.img").c_str(), 0600);
  mkdir(volume.Path("vm").c_str(), 0755);
  // vm belongs to the test user, so the child can create and swap names in it.
  ASSERT_EQ(chown(volume.Path("vm").c_str(), user.Uid(), user.Gid()), 0);
  // The child works relative to this descriptor. The parent closes its own copy right after
  // spawning.
  const int dir = open(volume.Path("vm").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const pid_t attacker = user.Spawn([&] {
    // The child receives SIGKILL when its parent ends, so a crashed test does not leave it
    // swapping for minutes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exit codes 2, 3 and 4 name the failed step. The final waitpid check reports them.
    if (symlinkat("../secret/root.img", dir, "disk.img") != 0) _exit(2);
    const int own = openat(dir, "alt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (own < 0 || write(own, "OWN", 3) != 3) _exit(3);
    close(own);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (unsigned n = 0;; ++n) {
      // RENAME_EXCHANGE swaps both names in one step, so disk.img is at every moment either the
      // link or the user's file and never missing.
      if (renameat2(dir, "disk.img", dir, "alt", RENAME_EXCHANGE) != 0) _exit(4);
      // The clock is read only every 4096 swaps to keep the loop tight. Five minutes outlast the
      // parent's loop of at most 15 seconds.
      if (n % 4096 == 0 && std::chrono::steady_clock::now() > end) _exit(0);
    }
  });
  close(dir);
  ASSERT_GT(attacker, 0);
  TSpawnedChild endAttacker(attacker);
  struct stat st {};
  // Waits up to 500 × 10 ms, five seconds, for alt to appear, the sign that the child has set up
  // both names. A timeout is not an error here.
  for (int wait = 0; wait < 500 && lstat(volume.Path("vm/alt").c_str(), &st) != 0; ++wait) usleep(10000);

  TFileDescriptor root(open(volume.MountPoint().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.Valid());
  // own and refused must both end up above zero, which shows that opens really met both states of
  // the name.
  int tries = 0, leaks = 0, own = 0, refused = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (tries < 300000 && std::chrono::steady_clock::now() < end) {
    ++tries;
    TOpenBelow opened = OpenBelow(root.Fd(), "vm/disk.img");
    TFileDescriptor fd(opened.Fd);
    if (!fd.Valid()) {
      ++refused;
      continue;
    }
    const std::string data = ReadFd(fd.Fd());
    leaks += data == "SECRET";
    own += data == "OWN";
  }
  EXPECT_EQ(leaks, 0) << "root's file opened " << leaks << " times in " << tries << " opens";
  EXPECT_GT(own, 0);
  EXPECT_GT(refused, 0);
  int status = 0;
  // WNOHANG returns 0 while the child still runs. Any other result means it stopped early, and its
  // exit status names the failed step.
  EXPECT_EQ(waitpid(attacker, &status, WNOHANG), 0) << "the attacker stopped: " << WEXITSTATUS(status);
}
}  // namespace
