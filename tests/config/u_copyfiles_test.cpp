/*
 * Checks copy jobs and the [Copyfile] INI section: a new TCopyFile, the save-and-load round trip
 * of every field, and how damaged values, malformed GUIDs and oversized file counts are read. The
 * CopyFileSection fixture gives each test its own settings.ini in a temporary folder. Lists are
 * written with SaveToIni and UpdateFile and loaded by LoadFromIni from a new TIniFile. Each job's
 * names are stored as a Filecount key followed by one numbered Filename key per name.
 */
#include "config/u_copyfiles.h"

#include <gtest/gtest.h>

#include "config/inifile.h"
#include "config_files.h"

namespace {

class CopyFileSection : public ::testing::Test {
 protected:
  std::string File() const { return Folder.Path() + "/settings.ini"; }
  TTempFolder Folder;
};

TEST(CopyFile, NewJobHasNoGuidAndNothingSet) {
  TCopyFile job;
  // Unlike a new TDestination, a new job starts with the null GUID.
  EXPECT_TRUE(IsNullGUID(job.GUID()));
  EXPECT_TRUE(IsNullGUID(job.DestinationGUID()));
  EXPECT_TRUE(job.Filenames().empty());
  EXPECT_FALSE(job.WOL() || job.CreateShutdownFile() || job.ShutdownDestination());
}

TEST_F(CopyFileSection, SavedJobsLoadBackInOrderAndStaleEntriesGo) {
  TCopyFileList list;
  const TGUID dest = NewGUID();
  for (int i = 0; i < 3; ++i) {
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription("Job " + std::to_string(i) + " Ärger");
    // Each job ends with an empty name, which must survive the round trip for jobs 1 and 2.
    job->SetFilenames({"/srv/vm/disk" + std::to_string(i) + ".img", "/srv/vm/*.vhdx", ""});
    job->SetDestinationGUID(dest);
    job->SetDestinationPath("/mnt/backup/" + std::to_string(i));
    job->SetWOL(i == 0);
    job->SetCreateShutdownFile(i == 1);
    job->SetShutdownDestination(i == 2);
    // Only job 2 gets a GUID; jobs 0 and 1 keep the null GUID, which is saved as the all-zero
    // string checked below.
    if (i == 2) job->SetGUID(NewGUID());
    list.Add(std::move(job));
  }
  TIniFile ini(File());
  list.SaveToIni(&ini);
  // Dropping job 0's empty name and saving again must lower Filecount0 to 2 and remove the
  // Filename0_2 key left by the first save.
  list[0]->Filenames().pop_back();
  list.SaveToIni(&ini);
  ini.UpdateFile();

  const std::string text = ReadFile(File());
  EXPECT_NE(text.find("Filecount0=2\r\nFilename0_0=/srv/vm/disk0.img\r\nFilename0_1=/srv/vm/*.vhdx\r\n"
                      "DestinationGUID0="),
            std::string::npos);
  EXPECT_EQ(text.find("Filename0_2"), std::string::npos);
  EXPECT_NE(text.find("GUID0={00000000-0000-0000-0000-000000000000}\r\n"), std::string::npos);
  // Flags are written as 1 and 0, in the order WOL, Shutdownfile, ShutdownDestination.
  EXPECT_NE(text.find("WOL0=1\r\nShutdownfile0=0\r\nShutdownDestination0=0\r\n"), std::string::npos);

  TIniFile back(File());
  TCopyFileList loaded;
  loaded.LoadFromIni(&back);
  ASSERT_EQ(loaded.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    const TCopyFile& a = *list[i];
    const TCopyFile& b = *loaded[i];
    EXPECT_EQ(b.Description(), a.Description());
    EXPECT_EQ(b.Filenames(), a.Filenames());
    EXPECT_EQ(b.DestinationGUID(), a.DestinationGUID());
    EXPECT_EQ(b.DestinationPath(), a.DestinationPath());
    EXPECT_EQ(b.WOL(), a.WOL());
    EXPECT_EQ(b.CreateShutdownFile(), a.CreateShutdownFile());
    EXPECT_EQ(b.ShutdownDestination(), a.ShutdownDestination());
    EXPECT_EQ(b.GUID(), a.GUID());
  }
}

TEST_F(CopyFileSection, DamagedValuesTakeDefaults) {
  WriteFile(File(),
            "[COPYFILE]\r\nCOUNT=3\r\n"
            "description0=first\r\nfilecount0=3\r\nfilename0_0=/a\r\nfilename0_2=/c\r\nwol0=yes\r\n"
            "shutdownfile0=0x2\r\ndestinationguid0={aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\r\n"
            "Description1=second\r\nFilecount1=many\r\nFilename1_0=/ignored\r\n");
  TIniFile ini(File());
  TCopyFileList list;
  list.LoadFromIni(&ini);
  ASSERT_EQ(list.Count(), 3);
  // With filecount0=3 and no filename0_1 key, the middle name is empty rather than the list being
  // shorter.
  EXPECT_EQ(list[0]->Filenames(), (std::vector<std::string>{"/a", "", "/c"}));
  // "yes" reads as false, while hexadecimal 0x2 reads as true.
  EXPECT_FALSE(list[0]->WOL());
  EXPECT_TRUE(list[0]->CreateShutdownFile());
  EXPECT_EQ(GUIDToString(list[0]->DestinationGUID()), "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  // A Filecount that is not a number gives no names, so Filename1_0 is ignored. Job 2 has no keys
  // at all and takes empty defaults.
  EXPECT_TRUE(list[1]->Filenames().empty());
  EXPECT_EQ(list[2]->Description(), "");
  EXPECT_TRUE(IsNullGUID(list[2]->GUID()));
}

TEST_F(CopyFileSection, MalformedGuidsStopTheLoad) {
  const char* bad[] = {"DestinationGUID1=nonsense", "GUID1={AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEE}"};
  for (const char* line : bad) {
    WriteFile(File(), std::string("[Copyfile]\nCount=3\nDescription0=ok\nDescription1=bad\n") + line + "\n");
    TIniFile ini(File());
    TCopyFileList list;
    // Each bad line belongs to job 1: either a destination that is no GUID, or a GUID one digit
    // short in its last group. The load throws EConvertError and keeps only job 0.
    EXPECT_THROW(list.LoadFromIni(&ini), EConvertError) << line;
    ASSERT_EQ(list.Count(), 1) << line;
    EXPECT_EQ(list[0]->Description(), "ok");
  }
}

TEST_F(CopyFileSection, HugeFileCountsAreCut) {
  std::string content = "[Copyfile]\nCount=20\n";
  for (int i = 0; i < 20; ++i) content += "Filecount" + std::to_string(i) + "=2147483647\n";
  content += "Filename0_0=/first\n";
  WriteFile(File(), content);
  TIniFile ini(File());
  TCopyFileList list;
  int messages = 0;
  list.LoadFromIni(&ini, [&](const std::string&) { ++messages; });
  // Every job claims 2147483647 names. Job 0 is cut to kMaxListCount, the later jobs share what is
  // left of MaxTotalFilenames until job 19 gets none, and the whole load reports a single message.
  ASSERT_EQ(list.Count(), 20);
  size_t total = 0;
  for (int i = 0; i < 20; ++i) total += list[i]->Filenames().size();
  EXPECT_EQ(list[0]->Filenames().size(), static_cast<size_t>(kMaxListCount));
  EXPECT_EQ(list[0]->Filenames()[0], "/first");
  EXPECT_EQ(total, static_cast<size_t>(TCopyFileList::MaxTotalFilenames));
  EXPECT_TRUE(list[19]->Filenames().empty());
  EXPECT_EQ(messages, 1);
}

}  // namespace
