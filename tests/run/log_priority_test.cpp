// The weight of log lines and the journal stream check, against real descriptors.

#include "run/log_priority.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/journal_stream.h"

// In these cases only "Erfolgreich" after "Theadende: " makes a job's end an info line, and the
// bare "Theadende: " counts as an error. The copy line and the removal line hold "error" and
// "failed" only inside file paths and must stay info. The "/srv/ok.img" line is still an error
// because of its "Error:" text. So a path must not decide the weight either way.
TEST(LogPriority, LinesOfTheRunWeighedAsTheJournalCountsThem) {
  const struct {
    const char* Text;
    TLogPriority Expected;
  } Cases[] = {
      {"Theadende: Erfolgreich", TLogPriority::Info},
      {"Theadende: Timeout für Zielrechner", TLogPriority::Error},
      {"Theadende: ", TLogPriority::Error},
      {"Waiting for Ping-Respons...failed (timeout)", TLogPriority::Error},
      {"    Error: Can't open file: /srv/a.img!", TLogPriority::Error},
      {"Create Snapshot failed", TLogPriority::Error},
      {"WakeUp fehlgeschlagen: no route", TLogPriority::Error},
      {"Zielcomputer des Jobs \"x\" nicht gefunden, Job wird übersprungen", TLogPriority::Error},
      {"Warning: free space of the target folder unknown: EIO", TLogPriority::Warning},
      {"    Skipped: /a is reached through a symbolic link: x", TLogPriority::Warning},
      {"Job \"x\" wird nicht gestartet, der Lauf wurde abgebrochen", TLogPriority::Warning},
      {"Copy success", TLogPriority::Info},
      {"Kopierfortschritt: 40 %", TLogPriority::Info},
      {"Create Snapshot successfully", TLogPriority::Info},
      // The names of the files copied do not count.
      {"+-- Copy /var/log/errors-failed.log ==> /mnt/nas/errors-failed.log", TLogPriority::Info},
      {"    Removed the partial copy /mnt/nas/.error.img of an earlier run", TLogPriority::Info},
      {"    Error: Can't open file: /srv/ok.img!", TLogPriority::Error},
  };
  // Streaming the text into each expectation names the failing line in the test output.
  for (const auto& C : Cases) EXPECT_EQ(LogTextPriority(C.Text), C.Expected) << C.Text;
  // The prefixes are the syslog levels that the journal reads at the start of a stream line: 3 for
  // errors, 4 for warnings and 6 for info.
  EXPECT_EQ(JournalPrefix(TLogPriority::Error), "<3>");
  EXPECT_EQ(JournalPrefix(TLogPriority::Warning), "<4>");
  EXPECT_EQ(JournalPrefix(TLogPriority::Info), "<6>");
}

// The expected text is "device:inode" in decimal, the form the journal gives in JOURNAL_STREAM.
// The file is unlinked at once, but its open descriptor still lets fstat report the pair.
TEST(JournalStream, OnlyTheNamedDeviceAndInodeCount) {
  char name[] = "/tmp/pallaston-journal-XXXXXX";
  const int Fd = mkstemp(name);
  ASSERT_GE(Fd, 0);
  unlink(name);
  struct stat St {};
  ASSERT_EQ(fstat(Fd, &St), 0);
  const std::string Dev = std::to_string(St.st_dev), Ino = std::to_string(St.st_ino);
  EXPECT_TRUE(IsJournalStream(Fd, Dev + ":" + Ino));
  // A value that is off by one in either half must fail, so both halves are compared.
  EXPECT_FALSE(IsJournalStream(Fd, Dev + ":" + std::to_string(St.st_ino + 1)));
  EXPECT_FALSE(IsJournalStream(Fd, std::to_string(St.st_dev + 1) + ":" + Ino));
  // Empty text, a lone colon, one half alone, an empty half and trailing characters are all
  // refused: the text must be exactly two numbers around one colon.
  for (const std::string& Bad : {std::string(""), std::string(":"), Dev, Dev + ":", ":" + Ino, Dev + ":" + Ino + "x"})
    EXPECT_FALSE(IsJournalStream(Fd, Bad)) << Bad;
  close(Fd);
  // Once the descriptor is closed it no longer names the file, so even the right pair must not
  // match.
  EXPECT_FALSE(IsJournalStream(Fd, Dev + ":" + Ino)) << "a closed descriptor";
}
