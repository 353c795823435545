/*
 * Checks the whole settings file. TSettings loads and saves its computer list, copy jobs,
 * [Program] and [EMail] values and the enciphered SMTP password, whose pass phrase comes from a
 * key file beside the settings file or else a built-in one. Each test works on pallaston.ini in
 * its own temporary folder. Load reads it into a new object while collecting messages, Value reads
 * one key straight from disk, and ExpectSame compares two objects field by field. The tests cover
 * defaults, round trips, Windows-written files, key order, damaged input, loads that rewrite the
 * file, saves failing on a full volume and comments kept on save.
 */
#include "config/u_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/inifile.h"
#include "config/u_cipher.h"
#include "config_files.h"

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  std::string File() const { return Folder.Path() + "/pallaston.ini"; }
  // Loads File() into a fresh object, collecting the messages.
  std::unique_ptr<TSettings> Load() {
    auto s = std::make_unique<TSettings>();
    // The handler is set before loading so that messages raised during the load are collected.
    // Messages grows over repeated Load calls, so a test that loads in a loop clears it before
    // counting.
    s->SetOnShowMessage([this](const std::string& m) { Messages.push_back(m); });
    s->LoadFromFile(File());
    return s;
  }
  std::string Value(const std::string& Section, const std::string& Key) {
    // A new TIniFile reads the key from disk, so this shows what was written rather than what an
    // object holds. "<missing>" tells an absent key apart from an empty value.
    return TIniFile(File()).ReadString(Section, Key, "<missing>");
  }
  TTempFolder Folder;
  std::vector<std::string> Messages;
};

void ExpectSame(const TSettings& a, const TSettings& b) {
  // An ASSERT here only leaves this helper, so unequal counts end the comparison before the loops
  // index past the shorter list.
  ASSERT_EQ(a.Computerlist().Count(), b.Computerlist().Count());
  for (int i = 0; i < a.Computerlist().Count(); ++i) {
    const TDestination &x = *a.Computerlist()[i], &y = *b.Computerlist()[i];
    EXPECT_EQ(x.Computername(), y.Computername());
    EXPECT_EQ(x.IPAddress(), y.IPAddress());
    EXPECT_EQ(x.MACAddress(), y.MACAddress());
    EXPECT_EQ(x.BCAddress(), y.BCAddress());
    EXPECT_EQ(x.WOLPort(), y.WOLPort());
    EXPECT_EQ(x.GUID(), y.GUID());
  }
  ASSERT_EQ(a.CopyFileList().Count(), b.CopyFileList().Count());
  for (int i = 0; i < a.CopyFileList().Count(); ++i) {
    const TCopyFile &x = *a.CopyFileList()[i], &y = *b.CopyFileList()[i];
    EXPECT_EQ(x.Description(), y.Description());
    EXPECT_EQ(x.Filenames(), y.Filenames());
    EXPECT_EQ(x.DestinationGUID(), y.DestinationGUID());
    EXPECT_EQ(x.DestinationPath(), y.DestinationPath());
    EXPECT_EQ(x.WOL(), y.WOL());
    EXPECT_EQ(x.CreateShutdownFile(), y.CreateShutdownFile());
    EXPECT_EQ(x.ShutdownDestination(), y.ShutdownDestination());
    EXPECT_EQ(x.GUID(), y.GUID());
  }
  const TProgramm &p = a.Programm(), &q = b.Programm();
  EXPECT_EQ(p.CopyBufferSize(), q.CopyBufferSize());
  EXPECT_EQ(p.LastOpenDirectory(), q.LastOpenDirectory());
  EXPECT_EQ(p.TimeOutWOL(), q.TimeOutWOL());
  EXPECT_EQ(p.TimeOutStartUp(), q.TimeOutStartUp());
  EXPECT_EQ(p.GWSource(), q.GWSource());
  EXPECT_EQ(p.GWDestination(), q.GWDestination());
  EXPECT_EQ(p.Language(), q.Language());
  EXPECT_EQ(p.SaveLog(), q.SaveLog());
  EXPECT_EQ(p.SnapshotProvider(), q.SnapshotProvider());
  EXPECT_EQ(p.WritersDir(), q.WritersDir());
  EXPECT_EQ(p.SnapshotStateDir(), q.SnapshotStateDir());
  EXPECT_EQ(p.ShutdownCommand(), q.ShutdownCommand());
  const TEMail &m = a.EMail(), &n = b.EMail();
  EXPECT_EQ(m.OwnName(), n.OwnName());
  EXPECT_EQ(m.OwnEMail(), n.OwnEMail());
  EXPECT_EQ(m.SuccessSubject(), n.SuccessSubject());
  EXPECT_EQ(m.FailedSubject(), n.FailedSubject());
  EXPECT_EQ(m.SuccessPriority(), n.SuccessPriority());
  EXPECT_EQ(m.FailedPriority(), n.FailedPriority());
  EXPECT_EQ(m.Recipients(), n.Recipients());
  EXPECT_EQ(m.BCC(), n.BCC());
  EXPECT_EQ(m.CC(), n.CC());
  EXPECT_EQ(m.SMTPServer(), n.SMTPServer());
  EXPECT_EQ(m.SMTPPort(), n.SMTPPort());
  EXPECT_EQ(m.SMTPUser(), n.SMTPUser());
  EXPECT_EQ(m.SMTPPass(), n.SMTPPass());
  EXPECT_EQ(m.Active(), n.Active());
  EXPECT_EQ(m.SMTPVerifyCertificate(), n.SMTPVerifyCertificate());
  EXPECT_EQ(m.SMTPCAFile(), n.SMTPCAFile());
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  auto s = Load();
  // The name is kept although the file is missing, so a later SaveToFile() without an argument
  // writes to it.
  EXPECT_EQ(s->Filename(), File());
  EXPECT_EQ(s->Computerlist().Count(), 0);
  EXPECT_EQ(s->CopyFileList().Count(), 0);
  const TProgramm& p = s->Programm();
  EXPECT_EQ(p.CopyBufferSize(), 8192);
  EXPECT_EQ(p.LastOpenDirectory(), "");
  EXPECT_EQ(p.TimeOutWOL(), 60);
  EXPECT_EQ(p.TimeOutStartUp(), 120);
  EXPECT_EQ(p.GWSource(), 20);
  EXPECT_EQ(p.GWDestination(), 20);
  EXPECT_EQ(p.Language(), TLang::lgDeutsch);
  EXPECT_FALSE(p.SaveLog());
  EXPECT_EQ(p.SnapshotProvider(), "auto");
  EXPECT_EQ(p.WritersDir(), "/etc/pallaston/writers.d");
  EXPECT_EQ(p.SnapshotStateDir(), "/run/pallaston");
  EXPECT_EQ(p.ShutdownCommand(), "net rpc shutdown -S {machine} -C {message} -t {timeout} {force} {reboot}");
  const TEMail& m = s->EMail();
  EXPECT_EQ(m.OwnName(), "Pallaston");
  EXPECT_EQ(m.OwnEMail(), "pallaston@example.org");
  EXPECT_EQ(m.SMTPServer(), "mail.example.org");
  EXPECT_EQ(m.SuccessSubject(), "Pallaston-Backup erfolgreich abgeschlossen");
  EXPECT_EQ(m.FailedSubject(), "Pallaston-Backup fehlgeschlagen");
  EXPECT_EQ(m.SuccessPriority(), TEMailPriority::epNormal);
  EXPECT_EQ(m.FailedPriority(), TEMailPriority::epHighest);
  EXPECT_EQ(m.SMTPPort(), 25);
  EXPECT_TRUE(m.Recipients().empty() && m.CC().empty() && m.BCC().empty());
  EXPECT_EQ(m.SMTPUser(), "");
  EXPECT_EQ(m.SMTPPass(), "");
  EXPECT_FALSE(m.Active());
  EXPECT_TRUE(m.SMTPVerifyCertificate());
  EXPECT_EQ(m.SMTPCAFile(), "");
  // Without a key file the built-in pass phrase is in use.
  EXPECT_EQ(s->PassPhrase(), "QZVKmir");
  // Loading defaults must not create the file.
  EXPECT_FALSE(FileExists(File()));
  EXPECT_TRUE(Messages.empty());
}

TEST_F(SettingsFile, WrittenSettingsLoadBackIdentically) {
  TSettings s;
  auto* pc = s.Computerlist().Add(std::make_unique<TDestination>());
  pc->SetComputername("Müller-PC");
  pc->SetIPAddress("127.0.0.2");
  pc->SetMACAddress("0A-0B-0C-0D-0E-0F");
  pc->SetBCAddress("127.255.255.255");
  pc->SetWOLPort(9);
  // These are values at the edges of what the file must carry: blanks around a name, quotes and
  // umlauts, a negative and a zero timeout, the largest int, an empty recipient between two
  // others, and a password ending in a blank.
  s.Computerlist().Add(std::make_unique<TDestination>())->SetComputername("  blanks  ");
  auto* job = s.CopyFileList().Add(std::make_unique<TCopyFile>());
  job->SetDescription("VMs \"nightly\"");
  job->SetFilenames({"/var/lib/vm/a.qcow2", "/var/lib/vm/*.img"});
  job->SetDestinationGUID(pc->GUID());
  job->SetDestinationPath("/mnt/ziel/ä ö");
  job->SetWOL(true);
  job->SetShutdownDestination(true);
  job->SetGUID(NewGUID());
  s.CopyFileList().Add(std::make_unique<TCopyFile>())->SetCreateShutdownFile(true);
  TProgramm& p = s.Programm();
  p.SetCopyBufferSize(131072);
  p.SetLastOpenDirectory("/home/ü");
  p.SetTimeOutWOL(-3);
  p.SetTimeOutStartUp(0);
  p.SetGWSource(1);
  p.SetGWDestination(2147483647);
  p.SetLanguage(TLang::lgEnglisch);
  p.SetSaveLog(true);
  p.SetSnapshotProvider("reflink");
  p.SetWritersDir("/etc/other writers");
  p.SetSnapshotStateDir("/run/x");
  p.SetShutdownCommand("ssh root@{machine} poweroff");
  TEMail& m = s.EMail();
  m.SetOwnName("Sicherung");
  m.SetOwnEMail("backup@example.org");
  m.SetSuccessSubject("ok");
  m.SetFailedSubject("Fehler – bitte prüfen");
  m.SetSuccessPriority(TEMailPriority::epLowest);
  m.SetFailedPriority(TEMailPriority::epHigher);
  m.SetRecipients({"a@example.org", "", "b@example.org"});
  m.SetBCC({"bcc@example.org"});
  m.SetCC({"cc1@example.org", "cc2@example.org"});
  m.SetSMTPServer("127.0.0.1");
  m.SetSMTPPort(587);
  m.SetSMTPUser("user");
  m.SetSMTPPass("Pässwörd with spaces ");
  m.SetActive(true);
  m.SetSMTPVerifyCertificate(false);
  m.SetSMTPCAFile("/etc/ssl/own.pem");
  // A save with a name also sets the name that later saves without an argument use.
  s.SaveToFile(File());

  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(File());
  EXPECT_EQ(text.find("Pässwörd"), std::string::npos) << "password in the clear";
  // The first LF directly follows the first CR, so lines end in CRLF.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);

  auto back = Load();
  ExpectSame(s, *back);
  EXPECT_TRUE(Messages.empty());

  // Saving what was loaded changes nothing but the freshly seeded password.
  back->SaveToFile();
  TIniFile first(File());
  std::string again = ReadFile(File());
  // Cuts the SMTPPass value up to its line end, so the two saves must match apart from the
  // ciphertext.
  const auto withoutPass = [](std::string t) {
    const size_t at = t.find("SMTPPass=");
    return t.erase(at, t.find("\r\n", at) - at);
  };
  EXPECT_EQ(withoutPass(again), withoutPass(text));
}

TEST_F(SettingsFile, FileWrittenOnWindowsLoads) {
  // Windows-1252 umlauts, CRLF, other letter case, hexadecimal numbers, a lower-case GUID.
  WriteFile(File(),
            "[DESTINATIONS]\r\nCOUNT=1\r\nname0=B\xFC" "ro-PC\r\nip0=127.0.0.5\r\nmac0=00-11-22-33-44-55\r\n"
            "bc0=127.0.0.255\r\nport0=0x9\r\nguid0={5b3e2f1a-0c4d-4e8f-9a7b-6c5d4e3f2a1b}\r\n\r\n"
            "[copyfile]\r\ncount=1\r\ndescription0=T\xE4glich\r\nfilecount0=1\r\n"
            "filename0_0=/srv/gro\xDF.img\r\ndestinationguid0={5b3e2f1a-0c4d-4e8f-9a7b-6c5d4e3f2a1b}\r\n"
            "destinationpath0=/mnt/b\r\nwol0=1\r\nshutdownfile0=0\r\nshutdowndestination0=1\r\n"
            "guid0={00000000-0000-0000-0000-000000000000}\r\n\r\n"
            "[program]\r\ncopybuffersize=0x8000\r\nTIMEOUTWOL=0X1e\r\nSaveLog=2\r\nLanguage=0x101\r\n"
            "GWSource=abc\r\n\r\n"
            "[email]\r\nownname=Gr\xFC\xDF" "e\r\nsmtpport=0x1D\r\nrecipientscount=2\r\nrecipient0=x@example.org\r\n"
            "SuccessPriority=0\r\nactive=1\r\n");
  auto s = Load();
  ASSERT_EQ(s->Computerlist().Count(), 1);
  const TDestination& pc = *s->Computerlist()[0];
  EXPECT_EQ(pc.Computername(), "Büro-PC");
  EXPECT_EQ(pc.WOLPort(), 9);
  EXPECT_EQ(GUIDToString(pc.GUID()), "{5B3E2F1A-0C4D-4E8F-9A7B-6C5D4E3F2A1B}");
  // Both letter case and umlaut case differ from the stored name, yet the lookup finds the
  // computer.
  EXPECT_EQ(s->Computerlist().GetGUID("BÜRO-pc"), pc.GUID());
  ASSERT_EQ(s->CopyFileList().Count(), 1);
  const TCopyFile& job = *s->CopyFileList()[0];
  EXPECT_EQ(job.Description(), "Täglich");
  EXPECT_EQ(job.Filenames(), std::vector<std::string>{"/srv/groß.img"});
  // The job's destination GUID, written in lower case, finds the very object in the computer list.
  EXPECT_EQ(s->Computerlist().Computer(job.DestinationGUID()), &pc);
  EXPECT_TRUE(job.WOL() && job.ShutdownDestination() && !job.CreateShutdownFile());
  // 0x8000 is 32768, and 0X1e, with a capital X, is 30.
  EXPECT_EQ(s->Programm().CopyBufferSize(), 32768);
  EXPECT_EQ(s->Programm().TimeOutWOL(), 30);
  // SaveLog=2 reads as true, not just 1.
  EXPECT_TRUE(s->Programm().SaveLog());
  EXPECT_EQ(s->Programm().Language(), TLang::lgEnglisch) << "low byte of 0x101";
  // GWSource=abc is not a number and keeps the default 20.
  EXPECT_EQ(s->Programm().GWSource(), 20);
  EXPECT_EQ(s->EMail().OwnName(), "Grüße");
  EXPECT_EQ(s->EMail().SMTPPort(), 29);
  // recipientscount=2 with only one recipient key gives an empty second entry.
  EXPECT_EQ(s->EMail().Recipients(), (std::vector<std::string>{"x@example.org", ""}));
  EXPECT_EQ(s->EMail().SuccessPriority(), TEMailPriority::epLowest);
  EXPECT_TRUE(s->EMail().Active());
  EXPECT_TRUE(Messages.empty());

  // Saved again it is UTF-8, and keeps loading the same.
  s->SaveToFile();
  // The key is written as Name0, whatever case it was read in.
  EXPECT_NE(ReadFile(File()).find("Name0=Büro-PC\r\n"), std::string::npos);
  ExpectSame(*s, *Load());
}

TEST_F(SettingsFile, SectionsAndKeysAreWrittenInOrder) {
  TSettings s;
  s.EMail().SetRecipients({"r0"});
  s.SaveToFile(File());
  const std::string text = ReadFile(File());
  // Language=0, SuccessPriority=2 and FailedPriority=4 are the stored numbers of the defaults
  // lgDeutsch, epNormal and epHighest.
  const char* order[] = {
      "[Destinations]\r\nCount=0\r\n", "[Copyfile]\r\nCount=0\r\n", "[Program]\r\n", "CopyBufferSize=8192\r\n",
      "LastOpenDirectory=\r\n", "TimeOutWOL=60\r\n", "TimeOutStartUp=120\r\n", "GWSource=20\r\n",
      "GWDestination=20\r\n", "Language=0\r\n", "SaveLog=0\r\n", "SnapshotProvider=auto\r\n",
      "WritersDir=/etc/pallaston/writers.d\r\n", "SnapshotStateDir=/run/pallaston\r\n", "ShutdownCommand=",
      "[EMail]\r\n", "OwnName=Pallaston\r\n", "OwnEMail=", "SuccessSubject=", "FailedSubject=",
      "SuccessPriority=2\r\n", "FailedPriority=4\r\n", "RecipientsCount=1\r\nRecipient0=r0\r\n",
      "BCCCount=0\r\n", "CCCount=0\r\n", "SMTPServer=", "SMTPPort=25\r\n", "SMTPUser=\r\n", "SMTPPass=",
      "Active=0\r\n", "SMTPVerifyCertificate=1\r\n", "SMTPCAFile=\r\n"};
  // Each fragment is searched for from one past the previous match, so the test fails if any is
  // missing or appears before the one listed ahead of it.
  size_t at = 0;
  for (const char* part : order) {
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " missing or out of order in\n" << text;
    at = found + 1;
  }
  // An empty password is stored as 44 characters and loads back empty.
  EXPECT_EQ(Value("EMail", "SMTPPass").size(), 44u);
  EXPECT_EQ(Load()->EMail().SMTPPass(), "");
}

TEST_F(SettingsFile, ShrunkenListsLeaveTheirOldKeysUnread) {
  TSettings s;
  s.EMail().SetRecipients({"0", "1", "2", "3", "4"});
  s.SaveToFile(File());
  s.EMail().Recipients().resize(3);
  s.SaveToFile();
  // The second save writes the new count but leaves older keys such as Recipient4 in the file. A
  // load reads only as many keys as the count says.
  EXPECT_EQ(Value("EMail", "RecipientsCount"), "3");
  EXPECT_EQ(Value("EMail", "Recipient4"), "4");
  EXPECT_EQ(Load()->EMail().Recipients(), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(SettingsFile, DamagedValuesTakeTheirDefaults) {
  // Non-numbers fall back to the default: SaveLog=word is false, and SMTPVerifyCertificate=nein
  // stays true. 99999999999 does not fit an int and keeps 120. SnapshotProvider is folded to lower
  // case, and an unknown name gives auto. A negative count gives an empty list although CC0
  // exists, and a huge count is cut to 10000 entries, with missing entries left empty.
  struct Case {
    const char* line;  // in [Program] or [EMail]
    std::function<bool(const TSettings&)> check;
  } cases[] = {
      {"[Program]\nSaveLog=word", [](const TSettings& s) { return !s.Programm().SaveLog(); }},
      {"[Program]\nSaveLog=2", [](const TSettings& s) { return s.Programm().SaveLog(); }},
      {"[Program]\nCopyBufferSize=", [](const TSettings& s) { return s.Programm().CopyBufferSize() == 8192; }},
      {"[Program]\nTimeOutStartUp=99999999999", [](const TSettings& s) { return s.Programm().TimeOutStartUp() == 120; }},
      {"[Program]\nSnapshotProvider=BTRFS", [](const TSettings& s) { return s.Programm().SnapshotProvider() == "btrfs"; }},
      {"[Program]\nSnapshotProvider=zfs", [](const TSettings& s) { return s.Programm().SnapshotProvider() == "auto"; }},
      {"[EMail]\nSMTPPort=0x1D", [](const TSettings& s) { return s.EMail().SMTPPort() == 29; }},
      {"[EMail]\nFailedPriority=0x300", [](const TSettings& s) { return s.EMail().FailedPriority() == TEMailPriority::epLowest; }},
      {"[EMail]\nSMTPVerifyCertificate=0", [](const TSettings& s) { return !s.EMail().SMTPVerifyCertificate(); }},
      {"[EMail]\nSMTPVerifyCertificate=nein", [](const TSettings& s) { return s.EMail().SMTPVerifyCertificate(); }},
      {"[EMail]\nCCCount=-5\nCC0=x", [](const TSettings& s) { return s.EMail().CC().empty(); }},
      {"[EMail]\nBCCCount=2147483647", [](const TSettings& s) { return s.EMail().BCC().size() == 10000; }},
      {"[EMail]\nRecipientsCount=3\nRecipient1=b", [](const TSettings& s) {
         return s.EMail().Recipients() == std::vector<std::string>{"", "b", ""};
       }},
  };
  // Each case is the whole file, so everything it leaves out takes its default.
  for (const auto& c : cases) {
    WriteFile(File(), c.line);
    EXPECT_TRUE(c.check(*Load())) << c.line;
  }
}

TEST_F(SettingsFile, MalformedGuidStopsTheLoadWithItsMessage) {
  WriteFile(File(), "[Destinations]\nCount=2\nName0=a\nGUID0={00000000-0000-0000-0000-000000000000}\n"
                    "Name1=b\nGUID1=kaputt\n[Program]\nCopyBufferSize=4096\n");
  TSettings s;
  try {
    s.LoadFromFile(File());
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'kaputt' kein gültiger Wert für GUID");
  }
  // Computer 0, read before the bad GUID, stays in the list.
  EXPECT_EQ(s.Computerlist().Count(), 1);
  EXPECT_EQ(s.Programm().CopyBufferSize(), 8192) << "parts after the error are not loaded";
}

// Whatever a load accepted must come back the same after a save, and the load after that save must not
// fail where the first one did not: the editors save what they loaded.
TEST_F(SettingsFile, WhatLoadsSavesAndLoadsAgainTheSame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Found by the settings fuzzer: behind two byte order marks, then lines cut by a lone CR.
      {"two byte order marks and a broken GUID",
       "\xEF\xBB\xBF\xEF\xBB\xBF[Destinations]\nCount=2\nGUID0={5-6c5d4e3f2a1b}\nGf\r9a7b-6c5d4e3f2a1b}\n"
       "GUID1={5B3E2F1A-0C4D-4E8F-9A7io\n"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[Destinations]\r\nCount=1\r\nName0=nas\r\n"
                               "GUID0={5B3E2F1A-0C4D-4E8F-9A7B-6C5D4E3F2A1B}\r\n"},
      {"lone CR inside a section", "[Copyfile]\rCount=1\rDescription0=a\rb=c\r[Program]\rShutdownCommand=x\ry"},
      {"byte order mark at the start of a later line",
       "[Program]\nSaveLog=1\n\xEF\xBB\xBF[Destinations]\nCount=1\nGUID0=kaputt\n"},
      {"headerless lines and a duplicate section",
       "Count=3\n[Destinations]\nCount=1\nName0=a\n[destinations]\nCount=2\nGUID0=kaputt\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    WriteFile(File(), content);
    TSettings first;
    first.SetOnShowMessage([](const std::string&) {});
    // A load that stops at a malformed GUID keeps what it read before the error. That part is then
    // saved and must load again without error.
    bool firstLoaded = true;
    try {
      first.LoadFromFile(File());
    } catch (const EConvertError&) {
      firstLoaded = false;
    }
    // With an empty name the save goes to the file the object was loaded from, which the second
    // load then reads.
    first.SaveToFile("");
    std::unique_ptr<TSettings> second;
    // If the second load throws, the message shows the file the save wrote.
    ASSERT_NO_THROW(second = Load()) << ReadFile(File());
    // Only a complete first load is compared field by field; after a stopped one only the list
    // sizes must match.
    if (firstLoaded) ExpectSame(first, *second);
    EXPECT_EQ(first.Computerlist().Count(), second->Computerlist().Count());
    EXPECT_EQ(first.CopyFileList().Count(), second->CopyFileList().Count());
  }
}

TEST_F(SettingsFile, DamagedPasswordIsRemovedWithAMessage) {
  TSettings s;
  s.EMail().SetSMTPPass("geheim");
  // Active is set so the test can show that the rest of the file still loads and is written back.
  s.EMail().SetActive(true);
  s.SaveToFile(File());
  std::string stored = Value("EMail", "SMTPPass");
  // Swaps the sixth character of the stored text between A and B, so it always differs from what
  // was saved.
  stored[5] = stored[5] == 'A' ? 'B' : 'A';
  TIniFile edit(File());
  // The damaged value goes back through a separate TIniFile, leaving the other saved keys as they
  // were.
  edit.WriteString("EMail", "SMTPPass", stored);
  edit.UpdateFile();

  auto back = Load();
  EXPECT_EQ(back->EMail().SMTPPass(), "");
  EXPECT_TRUE(back->EMail().Active()) << "the rest of the file loads";
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0],
            "Das SMTP-Server-Passwort konnte nicht korrekt aus den Einstellungen gelesen werden. Es wird daher aus "
            "den Einstellungen entfernt.\n\rBitte tragen sie das SMTP-Server-Passwort in den "
            "Programmeinstellungen erneut korrkt ein.");
  // The load itself rewrote the file: the password is empty there, and other keys such as Active
  // are kept.
  EXPECT_EQ(Value("EMail", "SMTPPass"), "");
  EXPECT_EQ(Value("EMail", "Active"), "1");
}

TEST_F(SettingsFile, PassPhraseComesFromTheKeyFile) {
  // Written with the built-in pass phrase: loads while there is no key file.
  WriteFile(File(), "[EMail]\r\nSMTPPass=" + EncipherPassword("alt", "QZVKmir") + "\r\n");
  EXPECT_EQ(Load()->EMail().SMTPPass(), "alt");

  // Only the first line of the key file is the pass phrase; its line end and the lines after it
  // are dropped.
  WriteFile(TSettings::KeyFilename(File()), "eigener Schlüssel\r\nsecond line\r\n");
  TSettings s;
  s.LoadFromFile(File());
  EXPECT_EQ(s.PassPhrase(), "eigener Schlüssel");
  s.EMail().SetSMTPPass("neu");
  s.SaveToFile();
  bool mismatch = false;
  // The save enciphered with the key file's phrase, so deciphering with it gives back the password
  // and reports no mismatch.
  EXPECT_EQ(DecipherPassword(Value("EMail", "SMTPPass"), "eigener Schlüssel", mismatch), "neu");
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(Load()->EMail().SMTPPass(), "neu");

  // A key file that is there but cannot be read stops the load instead of wiping the password.
  unlink(TSettings::KeyFilename(File()).c_str());
  mkdir(TSettings::KeyFilename(File()).c_str(), 0700);
  TSettings t;
  EXPECT_THROW(t.LoadFromFile(File()), ESettingsError);
  rmdir(TSettings::KeyFilename(File()).c_str());
  // The failed load did not write the file, so the stored password is still there.
  EXPECT_NE(Value("EMail", "SMTPPass"), "");
}

TEST_F(SettingsFile, FailedSaveKeepsTheOldFile) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root";
  // A small tmpfs that FillUp leaves without free space, so the larger save below must fail while
  // writing.
  TLoopVolume vol(TLoopFs::Tmpfs, 1);
  ASSERT_TRUE(vol.Ok()) << vol.Error();
  // A tmpfs starts writable by everybody, and root refuses settings in such a folder.
  chmod(vol.MountPoint().c_str(), 0755);
  const std::string file = vol.Path("pallaston.ini");
  TSettings s;
  s.Computerlist().Add(std::make_unique<TDestination>())->SetComputername("old");
  s.SaveToFile(file);
  const std::string before = ReadFile(file);
  FillUp(vol.MountPoint());

  // 3000 names of 300 characters each make the new file far larger than the old one.
  for (int i = 0; i < 3000; ++i)
    s.Computerlist().Add(std::make_unique<TDestination>())->SetComputername(std::string(300, 'n'));
  try {
    s.SaveToFile();
    FAIL() << "save into a full filesystem succeeded";
  } catch (const EIniFileException& e) {
    // The file and the system's reason, so the user knows what to free or fix.
    EXPECT_EQ(std::string(e.what()).rfind("In " + file + " kann nicht geschrieben werden: ", 0), 0u) << e.what();
    // The system's own error text is passed through in the message.
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(s.Computerlist().Count(), 3001) << "the changes stay in memory";
  EXPECT_EQ(CountEntries(vol.MountPoint()), 2);
}

TEST_F(SettingsFile, PasswordThatCannotBeRemovedStopsTheLoad) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root";
  TLoopVolume vol(TLoopFs::Tmpfs, 1);
  ASSERT_TRUE(vol.Ok()) << vol.Error();
  // A tmpfs starts writable by everybody, and root refuses settings in such a folder.
  chmod(vol.MountPoint().c_str(), 0755);
  const std::string file = vol.Path("pallaston.ini");
  // The password is enciphered with a phrase other than the one in use, so it cannot be
  // deciphered, and the load tries to rewrite the file without it.
  WriteFile(file, "[EMail]\r\nSMTPPass=" + EncipherPassword("x", "another phrase") + "\r\nActive=1\r\n" +
                      std::string(8192, ';') + "\r\n");
  // With the volume full that rewrite fails, and the load throws ESettingsError instead of going
  // on.
  FillUp(vol.MountPoint());
  TSettings s;
  try {
    s.LoadFromFile(file);
    FAIL();
  } catch (const ESettingsError& e) {
    EXPECT_STREQ(e.what(), "SMTPPasswort konnte nicht entschlüsselt werden. Löschen Sie SMTPPass aus der INI-Datei.");
  }
  EXPECT_FALSE(s.EMail().Active()) << "Active is not read after the error";
  EXPECT_EQ(s.EMail().SMTPPass(), "");
}

TEST_F(SettingsFile, UnusableFilesLoadDefaultsAndAreNotOverwritten) {
  // A folder at the settings path cannot be read as a file. The load gives defaults with one
  // message, and a save to that path throws.
  mkdir(File().c_str(), 0700);
  auto s = Load();
  EXPECT_EQ(s->Programm().CopyBufferSize(), 8192);
  EXPECT_EQ(Messages.size(), 1u);
  EXPECT_THROW(s->SaveToFile(), EIniFileException);
  rmdir(File().c_str());

  // Empty, blank lines, a lone byte order mark, zero bytes and broken headers or keys all load
  // like an empty file: defaults and no message.
  const std::string empties[] = {"", "\r\n\r\n", "\xEF\xBB\xBF", std::string(4096, '\0'), "[", "=", "[]\n="};
  for (const auto& content : empties) {
    WriteFile(File(), content);
    Messages.clear();
    auto e = Load();
    EXPECT_EQ(e->Computerlist().Count(), 0);
    EXPECT_EQ(e->EMail().SMTPPort(), 25);
    EXPECT_TRUE(Messages.empty());
  }
}

}  // namespace

namespace {
// The window program writes every key; the administrator's comments stay, also in the sections of the
// computers and jobs whose keys it writes anew, and so do lines it does not know and the line ends.
TEST_F(SettingsFile, AFullSaveKeepsCommentsUnknownLinesAndLineEnds) {
  WriteFile(File(),
            "; my notes\n[Destinations]\n; the NAS in the cellar\nCount=2\nName0=a\nName1=b\n; end of computers\n\n"
            "[Program]\n; buffer for the slow disk\nCopyBufferSize=65536\nMyOwnKey=1\n");
  auto Settings = Load();
  ASSERT_EQ(Settings->Computerlist().Count(), 2);
  // Deleting computer 1 makes the save drop the Name1 key, while the comments in and around the
  // section stay in place.
  Settings->Computerlist().Delete(1);
  Settings->SaveToFile();
  const std::string Text = ReadFile(File());
  // The file used LF only, and the save keeps that instead of writing CRLF.
  EXPECT_EQ(Text.find('\r'), std::string::npos) << Text;
  EXPECT_EQ(Text.rfind("; my notes\n[Destinations]\n; the NAS in the cellar\nCount=1\nName0=a\n", 0), 0u) << Text;
  EXPECT_NE(Text.find("; end of computers\n"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("Name1="), std::string::npos) << "no key of the longer list survives\n" << Text;
  // The unknown key MyOwnKey stays where it was, after the comment and the value it followed.
  EXPECT_NE(Text.find("[Program]\n; buffer for the slow disk\nCopyBufferSize=65536\nMyOwnKey=1\n"), std::string::npos) << Text;
}
}  // namespace
