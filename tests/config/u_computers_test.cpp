/*
 * Checks the computer list and its [Destinations] INI section. It covers the defaults and fresh
 * GUID of a new TDestination, lookups by name and by GUID, and how saved entries read back. Lists
 * are built in memory through AddComputer, written with SaveToIni and flushed with UpdateFile,
 * then read by LoadFromIni into a new list from a new TIniFile. Hand-written files check
 * lower-case names, hexadecimal and damaged numbers, missing keys, malformed GUIDs and oversized
 * counts.
 */
#include "config/u_computers.h"

#include <gtest/gtest.h>

#include "config/inifile.h"
#include "config_files.h"

namespace {

// A well-formed GUID string, so the first entry of MalformedGuidStopsTheLoadAfterTheGoodOnes loads
// before the bad one stops the load.
const std::string kNull = "{00000000-0000-0000-0000-000000000000}";

// The list takes ownership of the new entry; the returned pointer is what the tests compare
// lookups against while the entry stays in the list.
TDestination* AddComputer(TDestinationList& List, const std::string& Name) {
  auto d = std::make_unique<TDestination>();
  d->SetComputername(Name);
  return List.Add(std::move(d));
}

TEST(Destination, NewComputerHasDefaultsAndFreshGuid) {
  TDestination a, b;
  EXPECT_EQ(a.BCAddress(), "0.0.0.255");
  EXPECT_EQ(a.MACAddress(), "00:00:00:00:00:00");
  EXPECT_EQ(a.IPAddress(), "0.0.0.0");
  EXPECT_EQ(a.WOLPort(), 7);
  EXPECT_EQ(a.Computername(), "");
  // Unlike an entry loaded without a GUID key, a new object gets a non-null GUID, and two objects
  // get different ones.
  EXPECT_FALSE(IsNullGUID(a.GUID()));
  EXPECT_NE(a.GUID(), b.GUID());
}

TEST(DestinationList, LooksUpByGuidAndByNameInAnyCase) {
  TDestinationList list;
  TDestination* server = AddComputer(list, "Server");
  TDestination* upper = AddComputer(list, "SERVER");
  TDestination* mueller = AddComputer(list, "müller");
  TDestination* zeroA = AddComputer(list, "zero-a");
  TDestination* zeroB = AddComputer(list, "zero-b");
  // Two entries share GUID_NULL, so the GUID lookups below show which of two equal GUIDs is found.
  zeroA->SetGUID(GUID_NULL);
  zeroB->SetGUID(GUID_NULL);

  struct NameCase {
    const char* name;
    const TDestination* expected;
  } names[] = {
      {"server", server}, {"SERVER", server}, {"sErVeR", server}, {"MÜLLER", mueller},
      {"Müller", mueller}, {"muller", nullptr}, {" server", nullptr}, {"", nullptr},
  };
  // Name lookup ignores case, also between ü and Ü, but does not drop umlauts or trim blanks. With
  // "Server" and "SERVER" both present the earlier entry wins, and no match gives GUID_NULL.
  for (const auto& c : names)
    EXPECT_EQ(list.GetGUID(c.name), c.expected ? c.expected->GUID() : GUID_NULL) << c.name;

  EXPECT_EQ(list.Computer(upper->GUID()), upper);
  EXPECT_EQ(list.GetComputername(upper->GUID()), "SERVER");
  // Of the two null-GUID entries, the earlier one, zero-a, is the one returned.
  EXPECT_EQ(list.GetComputername(GUID_NULL), "zero-a");
  EXPECT_EQ(list.Computer(GUID_NULL), zeroA);
  const TGUID unknown = NewGUID();
  EXPECT_EQ(list.GetComputername(unknown), "");
  EXPECT_EQ(list.Computer(unknown), nullptr);

  // Once the earlier of the duplicates is removed, the same name finds the later entry.
  list.Remove(server);
  EXPECT_EQ(list.GetGUID("server"), upper->GUID());
  EXPECT_EQ(list.Count(), 4);
}

class DestinationFile : public ::testing::Test {
 protected:
  std::string File() const { return Folder.Path() + "/settings.ini"; }
  TTempFolder Folder;
};

// Saving three entries, deleting the middle one and saving into the same TIniFile again must leave
// two numbered entries. The indices close up, so pc2 becomes entry 1, and no key of the first
// save's entry 2 remains.
TEST_F(DestinationFile, SaveRewritesTheWholeSection) {
  TDestinationList list;
  for (int i = 0; i < 3; ++i) {
    TDestination* d = AddComputer(list, "pc" + std::to_string(i));
    d->SetIPAddress("127.0.0." + std::to_string(i + 1));
    d->SetMACAddress("01-02-03-04-05-0" + std::to_string(i));
    d->SetBCAddress("127.255.255.255");
    d->SetWOLPort(9);
  }
  TIniFile ini(File());
  list.SaveToIni(&ini);
  list.Delete(1);
  list.SaveToIni(&ini);
  ini.UpdateFile();

  // Exact text: Count comes first, then each entry's keys in the order Name, IP, MAC, BC, Port,
  // GUID, all with CRLF line ends.
  const std::string expected = "[Destinations]\r\nCount=2\r\n"
                               "Name0=pc0\r\nIP0=127.0.0.1\r\nMAC0=01-02-03-04-05-00\r\nBC0=127.255.255.255\r\n"
                               "Port0=9\r\nGUID0=" + GUIDToString(list[0]->GUID()) + "\r\n"
                               "Name1=pc2\r\nIP1=127.0.0.3\r\nMAC1=01-02-03-04-05-02\r\nBC1=127.255.255.255\r\n"
                               "Port1=9\r\nGUID1=" + GUIDToString(list[1]->GUID()) + "\r\n";
  EXPECT_EQ(ReadFile(File()), expected);

  // A new TIniFile reads from disk, so the comparison covers the written text and not the first
  // list's memory.
  TIniFile back(File());
  TDestinationList loaded;
  loaded.LoadFromIni(&back);
  ASSERT_EQ(loaded.Count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(loaded[i]->Computername(), list[i]->Computername());
    EXPECT_EQ(loaded[i]->IPAddress(), list[i]->IPAddress());
    EXPECT_EQ(loaded[i]->MACAddress(), list[i]->MACAddress());
    EXPECT_EQ(loaded[i]->BCAddress(), list[i]->BCAddress());
    EXPECT_EQ(loaded[i]->WOLPort(), 9);
    EXPECT_EQ(loaded[i]->GUID(), list[i]->GUID());
  }
}

TEST_F(DestinationFile, MissingAndDamagedKeysTakeTheirDefaults) {
  WriteFile(File(),
            "[destinations]\r\ncount=3\r\n"
            "name0=a\r\nport0=0x10\r\nguid0={0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}\r\n"
            "Name1=b\r\nPort1=seven\r\n");
  TIniFile ini(File());
  TDestinationList list;
  // This entry must vanish: LoadFromIni replaces the list rather than appending to it.
  AddComputer(list, "replaced");
  list.LoadFromIni(&ini);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0]->Computername(), "a");
  // 0x10 is read as hexadecimal, giving 16, while "seven" for entry 1 falls back to the default
  // port 7.
  EXPECT_EQ(list[0]->WOLPort(), 16);
  // The GUID is read in any case and printed in upper case.
  EXPECT_EQ(GUIDToString(list[0]->GUID()), "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}");
  EXPECT_EQ(list[1]->WOLPort(), 7);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(list[i]->IPAddress(), "0.0.0.0");
    EXPECT_EQ(list[i]->MACAddress(), "00:00:00:00:00:00");
    EXPECT_EQ(list[i]->BCAddress(), "0.0.0.255");
    EXPECT_TRUE(IsNullGUID(list[i]->GUID())) << "a missing GUID key must not give a fresh GUID";
  }
  EXPECT_EQ(list[2]->Computername(), "");
  // Entries 1 and 2 both have the null GUID, and the lookup returns the earlier one, "b".
  EXPECT_EQ(list.GetComputername(GUID_NULL), "b");

  list.LoadFromIni(nullptr);  // no INI file: nothing changes
  EXPECT_EQ(list.Count(), 3);
  // A save without an INI file completes without throwing.
  list.SaveToIni(nullptr);
}

TEST_F(DestinationFile, MalformedGuidStopsTheLoadAfterTheGoodOnes) {
  WriteFile(File(), "[Destinations]\nCount=3\nName0=good\nGUID0=" + kNull +
                        "\nName1=bad\nGUID1={1234}\nName2=never\n");
  TIniFile ini(File());
  TDestinationList list;
  // Entry 1 has a malformed GUID. The load throws EConvertError quoting the value, keeps entry 0
  // and never adds entries 1 and 2.
  try {
    list.LoadFromIni(&ini);
    FAIL() << "malformed GUID accepted";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'{1234}' kein gültiger Wert für GUID");
  }
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0]->Computername(), "good");
}

TEST_F(DestinationFile, CorruptCountsNeitherHangNorExhaustMemory) {
  struct Case {
    const char* count;
    int expected;
    bool told;
  } cases[] = {
      {"2147483647", kMaxListCount, true}, {"0x7FFFFFFF", kMaxListCount, true}, {"10001", kMaxListCount, true},
      {"-1", 0, false}, {"-2147483648", 0, false}, {"0xFFFFFFFF", 0, false}, {"2", 2, false},
  };
  // Counts above the cap are cut to kMaxListCount with one message naming the section, and since
  // 10001 is cut, the cap is at most 10000. Negative counts and 0xFFFFFFFF give an empty list
  // without a message. Each case rewrites the file and loads it into a new list.
  for (const auto& c : cases) {
    WriteFile(File(), std::string("[Destinations]\nCount=") + c.count + "\nName0=x\n");
    TIniFile ini(File());
    TDestinationList list;
    std::vector<std::string> messages;
    list.LoadFromIni(&ini, [&](const std::string& m) { messages.push_back(m); });
    EXPECT_EQ(list.Count(), c.expected) << c.count;
    EXPECT_EQ(messages.size(), c.told ? 1u : 0u) << c.count;
    if (c.told && !messages.empty()) {
      EXPECT_NE(messages[0].find("[Destinations]"), std::string::npos);
    }
  }
}

}  // namespace
