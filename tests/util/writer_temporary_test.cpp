/*
 * Checks the temporary files written beside a target file and the removal of leftovers. A name
 * holds the target, the writer's pid and process start time, and a counter, and ends in .tmp.
 * RemoveDeadWriterTemporaries scans a directory given by descriptor and returns how many files it
 * deleted. It deletes only files whose name fits that pattern, whose target the predicate accepts
 * and whose writer is gone. In folders others can write, it deletes only files of the running
 * account.
 */
#include "util/writer_temporary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/loop_volume.h"
#include "util/file_descriptor.h"
#include "util/process_start.h"

namespace {

// A pid that belonged to a process of this test that has ended.
pid_t DeadPid() {
  // The child exits at once and is reaped, so its pid refers to no running process while the test
  // runs.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(WriterTemporary, OnlyTheTemporariesOfGoneWritersOfTheNamedFileAreRemoved) {
  TTempFolder folder;
  const std::string dead = std::to_string(DeadPid()) + ".4711";
  const std::string live = std::to_string(getpid()) + "." + std::to_string(ProcessStartTime(getpid()));
  // The pid of this live process with a start time one tick off still counts as gone, so a writer
  // is identified by pid and start time together, not by pid alone.
  const std::string reused = std::to_string(getpid()) + "." + std::to_string(ProcessStartTime(getpid()) + 1);
  struct Case {
    const char* what;
    std::string name;
    bool directory;
    bool removed;
  } cases[] = {
      {"a gone writer's", "settings.ini." + dead + ".0.tmp", false, true},
      {"a pid given to another process since", "settings.ini." + reused + ".7.tmp", false, true},
      {"a living writer's", "settings.ini." + live + ".3.tmp", false, false},
      {"another file's", "other.ini." + dead + ".0.tmp", false, false},
      {"a folder of that name", "settings.ini." + dead + ".1.tmp", true, false},
      {"no writer in the name", "settings.ini.tmp", false, false},
      {"a part that is no number", "settings.ini." + dead + ".x.tmp", false, false},
      {"a number too long for a pid", "settings.ini.99999999999999999999999.1.0.tmp", false, false},
      {"not ending in .tmp", "settings.ini." + dead + ".0", false, false},
      {"the file itself", "settings.ini", false, false},
  };
  for (const Case& c : cases) {
    const std::string path = folder.Path() + "/" + c.name;
    if (c.directory) mkdir(path.c_str(), 0700);
    else std::ofstream(path) << "half";
  }
  TFileDescriptor dir(open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int expected = 0;
  // Counts the rows marked removed, two here, as the return value to expect.
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  // The predicate receives the target part of each name. Only settings.ini is accepted, so
  // other.ini's leftover stays although its writer is gone.
  EXPECT_EQ(RemoveDeadWriterTemporaries(dir.Fd(), [](const std::string& Name) { return Name == "settings.ini"; }),
            expected);
  for (const Case& c : cases)
    EXPECT_EQ(std::filesystem::exists(folder.Path() + "/" + c.name), !c.removed) << c.what << ": " << c.name;
}

TEST(WriterTemporary, NamesAreNewEachTimeAndTheirWriterCountsAsAlive) {
  TTempFolder folder;
  // Two names made one after the other by the same process must differ.
  const std::string first = WriterTemporaryName("a.json"), second = WriterTemporaryName("a.json");
  EXPECT_NE(first, second);
  std::ofstream(folder.Path() + "/" + first) << "being written";
  TFileDescriptor dir(open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The predicate accepts every target, so the file is kept only because its writer, this process,
  // is still alive.
  EXPECT_EQ(RemoveDeadWriterTemporaries(dir.Fd(), [](const std::string&) { return true; }), 0);
  EXPECT_TRUE(std::filesystem::exists(folder.Path() + "/" + first));
}

// In a folder that others can write, a user can give a file any temporary's name: there only the running
// account's own leftovers are removed.
TEST(WriterTemporary, InAFolderOthersCanWriteOnlyOwnLeftoversAreRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string dead = std::to_string(DeadPid()) + ".4711";
  struct Case {
    const char* what;
    mode_t folderMode;
    uid_t fileOwner;
    bool removed;
  } cases[] = {
      {"a user's file in a folder everybody can write", 01777, 4242, false},
      {"own file in a folder everybody can write", 01777, 0, true},
      {"a user's file in a folder of the group", 0775, 4242, false},
      {"a file given to a user in root's own folder", 0755, 4242, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTempFolder folder;
    // The folder belongs to root here. 01777 lets everybody write, 0775 lets the group write, and
    // 0755 lets only root write.
    chmod(folder.Path().c_str(), c.folderMode);
    const std::string path = folder.Path() + "/run.json." + dead + ".0.tmp";
    std::ofstream(path) << "planted";
    // Root creates the file and then hands it to fileOwner. For the uid 0 rows the file simply
    // stays root's.
    ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
    TFileDescriptor dir(open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(RemoveDeadWriterTemporaries(dir.Fd(), [](const std::string& Name) { return Name == "run.json"; }),
              c.removed ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(path), !c.removed);
  }
}
}  // namespace
