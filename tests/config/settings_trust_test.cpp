// Running as root, a settings file (or its key file, or a folder on the way) that another user owns or
// can change would let that user choose the commands root runs and the paths root writes. Attacked with an
// unprivileged account made for the test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "config/inifile.h"
#include "config/u_settings.h"
#include "config_files.h"
#include "support/test_user.h"

namespace {

class SettingsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    User = std::make_unique<TTestUser>();
    ASSERT_TRUE(User->Ok()) << User->Error();
  }

  // A folder of root's (0755) with a settings file of root's (0600) that names a command to run.
  std::string Prepare(const std::string& Name) {
    const std::string folder = Base.Path() + "/" + Name;
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    chmod(folder.c_str(), 0755);
    const std::string file = folder + "/pallaston.ini";
    TSettings settings;
    settings.Programm().SetShutdownCommand("/usr/bin/touch /tmp/pallaston-pwned");
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("job");
    settings.CopyFileList().Add(std::move(job));
    settings.SaveToFile(file);
    return file;
  }

  TTempFolder Base;
  std::unique_ptr<TTestUser> User;
};

std::string FolderOf(const std::string& Path) { return Path.substr(0, Path.rfind('/')); }

TEST_F(SettingsTrust, FilesAndFoldersOthersCanChangeAreRefused) {
  const uid_t uid = User->Uid();
  const gid_t gid = User->Gid();
  struct TCase {
    const char* Name;
    std::function<std::string(const std::string& File)> Attack;  // returns the file whose bytes must stay
    std::string Said;                                             // part of the message
  };
  const TCase cases[] = {
      {"file of the user", [&](const std::string& F) { EXPECT_EQ(chown(F.c_str(), uid, gid), 0); return F; },
       "pallaston.ini gehört dem Benutzer " + User->Name()},
      {"file writable by the group", [](const std::string& F) { chmod(F.c_str(), 0620); return F; },
       "pallaston.ini ist für Gruppe oder andere beschreibbar (Modus 0620)"},
      {"file writable by others", [](const std::string& F) { chmod(F.c_str(), 0602); return F; }, "(Modus 0602)"},
      {"folder of the user",
       [&](const std::string& F) { EXPECT_EQ(chown(FolderOf(F).c_str(), uid, gid), 0); return F; },
       "gehört dem Benutzer " + User->Name()},
      {"folder everybody can write (sticky)",
       [](const std::string& F) { chmod(FolderOf(F).c_str(), 01777); return F; }, "(Modus 1777)"},
      {"key file writable by the group",
       [](const std::string& F) {
         WriteFile(TSettings::KeyFilename(F), "phrase\n");
         chmod(TSettings::KeyFilename(F).c_str(), 0620);
         return F;
       },
       "pallaston.ini.key ist für Gruppe oder andere beschreibbar (Modus 0620)"},
      {"key file of the user",
       [&](const std::string& F) {
         WriteFile(TSettings::KeyFilename(F), "phrase\n");
         chmod(TSettings::KeyFilename(F).c_str(), 0600);
         EXPECT_EQ(chown(TSettings::KeyFilename(F).c_str(), uid, gid), 0);
         return F;
       },
       "pallaston.ini.key gehört dem Benutzer " + User->Name()},
      {"settings path is a link of the user's",
       [&](const std::string& F) {
         const std::string real = FolderOf(F) + "/real.ini";
         EXPECT_EQ(rename(F.c_str(), real.c_str()), 0);
         EXPECT_EQ(symlink("real.ini", F.c_str()), 0);
         EXPECT_EQ(lchown(F.c_str(), uid, gid), 0);
         return real;
       },
       "pallaston.ini gehört dem Benutzer " + User->Name()},
      {"link to a file in a folder of the user's",
       [&](const std::string& F) {
         const std::string other = FolderOf(F) + "/other";
         mkdir(other.c_str(), 0755);
         EXPECT_EQ(chown(other.c_str(), uid, gid), 0);
         const std::string real = other + "/real.ini";
         EXPECT_EQ(rename(F.c_str(), real.c_str()), 0);
         EXPECT_EQ(symlink(real.c_str(), F.c_str()), 0);
         return real;
       },
       "/other gehört dem Benutzer " + User->Name()},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = Prepare("case" + std::to_string(n++));
    const std::string kept = c.Attack(file);
    const std::string before = ReadFile(kept);
    ASSERT_FALSE(before.empty());
    TSettings settings;
    try {
      settings.LoadFromFile(file);
      ADD_FAILURE() << "loaded";
    } catch (const ESettingsError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Die Einstellungsdatei " + file + " wird nicht verwendet"), std::string::npos) << text;
      EXPECT_NE(text.find(c.Said), std::string::npos) << text;
    }
    EXPECT_EQ(settings.CopyFileList().Count(), 0) << "nothing of the file is taken";
    EXPECT_EQ(settings.Programm().ShutdownCommand(), TProgramm::DefaultShutdownCommand);
    // Nor is it written: a save would take the other user's file or folder for root's.
    EXPECT_THROW(settings.SaveToFile(file), ESettingsError);
    EXPECT_EQ(ReadFile(kept), before);
  }

  // Root's own files load, also when others may read them.
  const std::string good = Prepare("good");
  chmod(good.c_str(), 0644);
  WriteFile(TSettings::KeyFilename(good), "phrase\n");
  chmod(TSettings::KeyFilename(good).c_str(), 0600);
  TSettings settings;
  settings.LoadFromFile(good);
  EXPECT_EQ(settings.CopyFileList().Count(), 1);
  settings.SaveToFile();
}

// A save through a link must not replace a file that the link's owner could not have written: here the
// user links a settings path in a folder of theirs to a file of root's.
TEST_F(SettingsTrust, ASaveThroughAForeignLinkDoesNotReplaceRootsFile) {
  const std::string victim = Base.Path() + "/victim";
  WriteFile(victim, "[S]\r\nK=root only\r\n");
  chmod(victim.c_str(), 0600);
  const std::string folder = Base.Path() + "/users";
  mkdir(folder.c_str(), 0755);
  ASSERT_EQ(chown(folder.c_str(), User->Uid(), User->Gid()), 0);
  chmod(Base.Path().c_str(), 0755);
  const std::string link = folder + "/pallaston.ini";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), User->Uid(), User->Gid()), 0);

  TIniFile ini(link);
  EXPECT_EQ(ini.ReadString("S", "K", ""), "root only");
  ini.WriteString("S", "K", "replaced");
  EXPECT_THROW(ini.UpdateFile(), EIniFileException);
  EXPECT_EQ(ReadFile(victim), "[S]\r\nK=root only\r\n");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A link of the user's to a file of the user's own is followed, as a link of root's is.
  const std::string own = folder + "/own.ini";
  WriteFile(own, "[S]\r\nK=old\r\n");
  ASSERT_EQ(chown(own.c_str(), User->Uid(), User->Gid()), 0);
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), User->Uid(), User->Gid()), 0);
  TIniFile mine(link);
  mine.WriteString("S", "K", "new");
  mine.UpdateFile();
  EXPECT_EQ(ReadFile(own), "[S]\r\nK=new\r\n");
}

}  // namespace
