/*
 * Tests TIniFile on files written into a temporary folder. Reading covers case-blind names,
 * blanks, quotes, line ends, byte order marks, three text encodings, the length cap and binary
 * junk, along with duplicate detection and integer and boolean parsing. Writing covers in-place
 * replacement, appended sections, erased sections, values that round trip and line breaks that
 * cannot add keys. Saving covers a full filesystem, leftover temporary files, directories and
 * FIFOs, missing folders and symbolic links. Each test writes content with WriteFile, opens a
 * TIniFile on it and checks reads, Text or the file on disk after UpdateFile.
 */
#include "config/inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config_files.h"

namespace {

// A string literal with the NUL bytes inside it.
template <size_t N>
std::string Bytes(const char (&Literal)[N]) {
  // N counts the terminating NUL, so N - 1 keeps every embedded NUL and drops only the last one.
  return std::string(Literal, N - 1);
}

class IniFileTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test gets a Folder of its own.
  std::string Path(const std::string& Name = "settings.ini") const { return Folder.Path() + "/" + Name; }
  TTempFolder Folder;
};

TEST_F(IniFileTest, ReadsLikeThePrivateProfileFunctions) {
  // 3000 characters, past the 2047-character cap on a value read back.
  const std::string longValue(3000, 'v');
  struct Case {
    const char* what;
    std::string content;
    const char* section;
    const char* key;
    // An expected "<default>" means the key must not be found, as for a key that only a later
    // section of the same name holds.
    std::string expected;
  } cases[] = {
      {"letter case of names", "[Program]\nCopyBufferSize=4096\n", "PROGRAM", "copybuffersize", "4096"},
      {"blanks around names and value", "  [ Program ]  \n  Key  =  some value  \n", "Program", "Key", "some value"},
      {"double quotes dropped", "[S]\nK=\"  quoted  \"\n", "S", "K", "  quoted  "},
      {"single quotes dropped", "[S]\nK='x'\n", "S", "K", "x"},
      {"unmatched quote kept", "[S]\nK=\"x\n", "S", "K", "\"x"},
      {"first key wins", "[S]\nK=1\nk=2\n", "S", "K", "1"},
      {"first section wins", "[S]\nK=1\n[s]\nK=2\nL=3\n", "S", "K", "1"},
      {"later duplicate section not searched", "[S]\nK=1\n[s]\nL=3\n", "S", "L", "<default>"},
      {"CRLF line ends", "[S]\r\nK=crlf\r\nL=x\r\n", "S", "K", "crlf"},
      {"lone CR ends a line", "[S]\rK=cr\rL=x", "S", "K", "cr"},
      {"no line end at the end", "[S]\nK=last", "S", "K", "last"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF[S]\nK=bom\n", "S", "K", "bom"},
      {"two UTF-8 byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[S]\nK=bom\n", "S", "K", "bom"},
      {"UTF-16 text that starts with a byte order mark of its own",
       Bytes("\xFF\xFE\xFF\xFE[\0S\0]\0\n\0K\0=\0x\0"), "S", "K", "x"},
      {"UTF-8 umlauts", "[S]\nK=Müller\n", "S", "K", "Müller"},
      {"Windows-1252 umlauts", "[S]\r\nK=M\xFCller \x80\r\n", "S", "K", "Müller €"},
      {"UTF-16 with byte order mark",
       Bytes("\xFF\xFE[\0S\0]\0\r\0\n\0K\0=\0\xFC\0\r\0\n\0"), "S", "K", "ü"},
      {"line without equals sign", "[S]\ngarbage line\nK=v\n", "S", "garbage line", "<default>"},
      {"key before any section", "K=v\n[S]\n", "S", "K", "<default>"},
      {"equals sign inside value", "[S]\nK=a=b\n", "S", "K", "a=b"},
      {"empty value", "[S]\nK=\n", "S", "K", ""},
      {"empty file", "", "S", "K", "<default>"},
      {"missing section bracket", "[S\nK=v\n", "S", "K", "v"},
      {"value cut at 2047 characters", "[S]\nK=" + longValue + "\n", "S", "K", std::string(2047, 'v')},
      {"cut counts characters, not bytes", "[S]\nK=" + std::string(2046, 'a') + "üü\n", "S", "K",
       std::string(2046, 'a') + "ü"},
      {"binary junk around", Bytes("\x00\x01\xFF\xFE\n[S]\nK=v\n\x80\x81=\x00\n"), "S", "K", "v"},
  };
  // Each case rewrites the file and opens a new TIniFile, so nothing carries over between cases.
  for (const auto& c : cases) {
    WriteFile(Path(), c.content);
    TIniFile ini(Path());
    EXPECT_FALSE(ini.ReadFailed()) << c.what;
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected) << c.what;
  }
}

// A read never reaches 'k' after 'K' in [S], the whole second [s] (reported with an empty Key), or
// M=6 after M=5.
TEST_F(IniFileTest, NamesWhatAReadNeverSees) {
  WriteFile(Path(), "[S]\nK=1\nL=2\n ; note\nk = \"two\"\n[T]\nK=3\n[s]\nK=4\nM=5\nM=6\n");
  TIniFile ini(Path());
  const std::vector<TIniFile::TDuplicate> found = ini.Duplicates();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Section + "|" + found[0].Key + "|" + found[0].Value, "S|k|two");
  EXPECT_EQ(found[1].Section + "|" + found[1].Key, "s|");  // the whole second [s], its M=5 included
  EXPECT_EQ(found[2].Section + "|" + found[2].Key + "|" + found[2].Value, "s|M|6");
  WriteFile(Path(), "[S]\nK=1\n[T]\nK=2\n");
  // The same key in different sections is no duplicate.
  EXPECT_TRUE(TIniFile(Path()).Duplicates().empty());
}

TEST_F(IniFileTest, ReadsIntegersAndBooleans) {
  struct Case {
    const char* value;
    int32_t integer;  // with default -77
  } cases[] = {
      {"12", 12},          {"-5", -5},           {"+7", 7},
      {"0x1D", 29},        {"0X1d", 29},         {"0x", -77},
      {"0x1G", -77},       {"0xFFFFFFFF", -1},   {"0x100000000", -77},
      {"2147483647", 2147483647}, {"2147483648", -77}, {"-2147483648", INT32_MIN},
      {"-2147483649", -77}, {"abc", -77},       {"", -77},
      {"1 2", -77},        {" 42 ", 42},         {"12abc", -77},
      {"-", -77},          {"$1D", -77},         {"007", 7},
  };
  // One key per case, K0, K1 and on, all in [S].
  std::string content = "[S]\n";
  for (size_t i = 0; i < std::size(cases); ++i) content += "K" + std::to_string(i) + "=" + cases[i].value + "\n";
  WriteFile(Path(), content);
  TIniFile ini(Path());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = "K" + std::to_string(i);
    // -77 marks rejected input: hex needs digits after 0x and must fit 32 bits (0xFFFFFFFF gives
    // -1), decimal must fit int32, and only blanks around the number are allowed.
    EXPECT_EQ(ini.ReadInteger("S", key, -77), cases[i].integer) << cases[i].value;
    // ReadBool follows ReadInteger: true for an accepted nonzero number, false for zero, and the
    // default (false here) for anything rejected.
    EXPECT_EQ(ini.ReadBool("S", key, false), cases[i].integer != -77 && cases[i].integer != 0) << cases[i].value;
  }
  EXPECT_EQ(ini.ReadInteger("S", "missing", 5), 5);
  EXPECT_TRUE(ini.ReadBool("S", "missing", true));
}

TEST_F(IniFileTest, WritesInPlaceAndAppendsNewSections) {
  // Lower-case names and a later duplicate [Program] check that writes go to the first section and
  // key that match.
  WriteFile(Path(), "; comment\n[program]\ncopybuffersize=1\n\n[Other]\nX=y\n\n[Program]\nLate=1\n");
  TIniFile ini(Path());
  // Replaces the line in place and spells the key as written now, while the header keeps its own
  // spelling.
  ini.WriteInteger("Program", "CopyBufferSize", 4096);
  // A new key goes after the last key of the first matching section, before its blank line.
  ini.WriteString("Program", "NewKey", "n");
  // A missing section is appended at the end.
  ini.WriteString("EMail", "OwnName", "Pallaston");
  // Matches regardless of case and takes [Other] with its keys and the blank line after it.
  ini.EraseSection("OTHER");
  EXPECT_TRUE(ini.Modified());
  ini.UpdateFile();
  EXPECT_FALSE(ini.Modified());
  // The file's own line ends stay.
  EXPECT_EQ(ReadFile(Path()),
            "; comment\n[program]\nCopyBufferSize=4096\nNewKey=n\n\n[Program]\nLate=1\n"
            "[EMail]\nOwnName=Pallaston\n");
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // Checked after the save, so the mode is the one UpdateFile leaves.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Erasing removes every section of the name, so a stale duplicate cannot shadow the new one; written
  // anew, the section goes back where it stood.
  TIniFile again(Path());
  again.EraseSection("PROGRAM");
  again.WriteString("Program", "K", "v");
  again.WriteString("Added", "K", "v");
  // Text gives the unsaved content; both [program] and the later [Program] with Late=1 are gone.
  EXPECT_EQ(again.Text(), "; comment\n[Program]\nK=v\n[EMail]\nOwnName=Pallaston\n[Added]\nK=v\n");
  // Sections come in file order with their names as written.
  EXPECT_EQ(again.ReadSections(), (std::vector<std::string>{"Program", "EMail", "Added"}));
  EXPECT_EQ(again.ReadSection("program"), std::vector<std::string>{"K"});
}

// Reads strip blanks and one pair of matching quotes, so these values come back unchanged only if
// WriteString stores them so that the read rules leave them as they were.
TEST_F(IniFileTest, ValuesComeBackAsWritten) {
  const std::string values[] = {
      "plain", "", "  leading and trailing  ", "\"quoted\"", "'single'", "\"", "a=b;c[d]",
      "Grüße € ΑΘΗΝΑ", "tab\tinside", "\ttab at start",
  };
  {
    TIniFile ini(Path());
    for (size_t i = 0; i < std::size(values); ++i) ini.WriteString("S", "K" + std::to_string(i), values[i]);
    ini.UpdateFile();
  }
  TIniFile ini(Path());
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(ini.ReadString("S", "K" + std::to_string(i), "<default>"), values[i]);
}

TEST_F(IniFileTest, LineBreaksInValuesCannotAddKeys) {
  {
    TIniFile ini(Path());
    // Line breaks in a value must not reach the file as line ends.
    ini.WriteString("EMail", "OwnName", "evil\r\nSMTPServer=attacker.example\n[Program]\r\nSaveLog=1");
    ini.UpdateFile();
  }
  TIniFile ini(Path());
  // Each CR and each LF became one space, so "\r\n" turned into two spaces.
  EXPECT_EQ(ini.ReadString("EMail", "OwnName", ""), "evil  SMTPServer=attacker.example [Program]  SaveLog=1");
  EXPECT_FALSE(ini.ValueExists("EMail", "SMTPServer"));
  EXPECT_FALSE(ini.SectionExists("Program"));
}

TEST_F(IniFileTest, SaveThatFailsLeavesTheOldFile) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root";
  // A small tmpfs that FillUp then fills, so the new content cannot be written in full.
  TLoopVolume vol(TLoopFs::Tmpfs, 1);
  ASSERT_TRUE(vol.Ok()) << vol.Error();
  const std::string file = vol.Path("settings.ini");
  WriteFile(file, "[Program]\r\nCopyBufferSize=4096\r\n");
  FillUp(vol.MountPoint());
  TIniFile ini(file);
  // About two million bytes of new values, far more than any room left.
  for (int i = 0; i < 2000; ++i) ini.WriteString("Big", "K" + std::to_string(i), std::string(1000, 'x'));
  try {
    ini.UpdateFile();
    FAIL() << "save into a full filesystem succeeded";
  } catch (const EIniFileException& e) {
    // The file and the system's reason, so the user knows what to free or fix.
    EXPECT_EQ(std::string(e.what()).rfind("In " + file + " kann nicht geschrieben werden: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(file), "[Program]\r\nCopyBufferSize=4096\r\n");
  // settings.ini and FillUp's filler only.
  EXPECT_EQ(CountEntries(vol.MountPoint()), 2) << "temporary file left behind";
}

// A save killed between writing its temporary file and renaming it leaves the temporary behind.
TEST_F(IniFileTest, ASaveRemovesWhatAKilledSaveLeftBehind) {
  // The child exits at once, so its pid names a process that no longer runs.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // The leftover carries the dead child's pid; UpdateFile is expected to delete it.
  const std::string left = Path("settings.ini." + std::to_string(child) + ".4711.0.tmp");
  WriteFile(left, "[S]\r\nK=half");
  TIniFile ini(Path());
  ini.WriteString("S", "K", "v");
  ini.UpdateFile();
  EXPECT_NE(access(left.c_str(), F_OK), 0);
  EXPECT_EQ(CountEntries(Folder.Path()), 1) << "only the settings file";
}

TEST_F(IniFileTest, FilesThatCannotBeReadAreNeitherReadNorReplaced) {
  mkdir(Path("dir.ini").c_str(), 0700);
  mkfifo(Path("fifo.ini").c_str(), 0600);  // opening it for reading must not wait for a writer
  for (const std::string name : {"dir.ini", "fifo.ini"}) {
    TIniFile ini(Path(name));
    EXPECT_TRUE(ini.ReadFailed()) << name;
    EXPECT_EQ(ini.ReadString("S", "K", "d"), "d");
    ini.WriteString("S", "K", "v");
    // The save throws instead of putting a file in place of the directory or the FIFO.
    EXPECT_THROW(ini.UpdateFile(), EIniFileException) << name;
  }
  struct stat st;
  ASSERT_EQ(stat(Path("dir.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A missing file, even in a missing folder, is no read failure; only saving into the missing
  // folder throws.
  TIniFile missing(Path("missing.ini"));
  EXPECT_FALSE(missing.ReadFailed());
  TIniFile noFolder(Path("no/such/folder.ini"));
  EXPECT_FALSE(noFolder.ReadFailed());
  noFolder.WriteString("S", "K", "v");
  EXPECT_THROW(noFolder.UpdateFile(), EIniFileException);
}

// The save writes through the link to its target and leaves the link itself a link.
TEST_F(IniFileTest, SymbolicLinkStaysALink) {
  mkdir(Path("real").c_str(), 0700);
  WriteFile(Path("real/settings.ini"), "[S]\nK=old\n");
  // A relative target, resolved against the folder that holds the link.
  ASSERT_EQ(symlink("real/settings.ini", Path("link.ini").c_str()), 0);
  TIniFile ini(Path("link.ini"));
  ini.WriteString("S", "K", "new");
  ini.UpdateFile();
  struct stat st;
  ASSERT_EQ(lstat(Path("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(Path("real/settings.ini")), "[S]\nK=new\n");
}

}  // namespace
