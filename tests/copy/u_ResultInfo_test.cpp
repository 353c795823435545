/*
 * Checks the job record TResultInfo, its per-file records TSourceFileInfo and the list
 * TResultInfoList that sums up several jobs. FillFile and MakeJob build records with known values,
 * and ExpectSameFile compares every field of two file records. The tests cover the defaults of new
 * records and the copy made by AssignTo. They also cover what AssignTo does with an unrelated
 * object, a null pointer or the record itself, and how the list derives Result and
 * FreeSpaceWarning from its jobs. The last tests cover deleting and clearing the list, and how
 * SecondsBetween rounds durations.
 */
#include "copy/u_ResultInfo.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Sets every field, deriving disk free and disk size from Size, so that Size 100 gives 300 free of
// 1000. The times are 90 seconds apart to match Duration 90, and only Warning varies between
// calls.
void FillFile(TSourceFileInfo& F, const std::string& Name, int64_t Size, bool Warning) {
  F.SetFilename(Name);
  F.SetFilesize(Size);
  F.SetDiskFree(Size * 3);
  F.SetDiskSize(Size * 10);
  F.SetStartTime(EncodeDateTime(2024, 5, 1, 2, 0, 0));
  F.SetEndTime(EncodeDateTime(2024, 5, 1, 2, 1, 30));
  F.SetDuration(90);
  F.SetComment("Copy Success");
  F.SetResult(true);
  F.SetFreeSpaceWarning(Warning);
}

// Builds a job with Files file records named /vm/diskN.img of size 100+N, none of them warning.
// For example, MakeJob(2) holds disk0.img of 100 and disk1.img of 101.
std::unique_ptr<TResultInfo> MakeJob(int Files, bool Result = true, bool Warning = false) {
  auto job = std::make_unique<TResultInfo>();
  job->SetStartTime(EncodeDateTime(2024, 5, 1, 1, 59, 0));
  job->SetEndTime(EncodeDateTime(2024, 5, 1, 2, 5, 0));
  job->SetDuration(360);
  job->SetDestinationFree(5000);
  job->SetDestinationSize(90000);
  job->SetComment("free text");
  job->SetDestination("/mnt/backup/");
  job->SetResult(Result);
  job->SetDescription("nightly");
  job->SetFreeSpaceWarning(Warning);
  // Add returns the new record held by the list, which is then filled in place.
  for (int i = 0; i < Files; ++i) FillFile(*job->SourceInfo().Add(), "/vm/disk" + std::to_string(i) + ".img", 100 + i, false);
  return job;
}

// The times are floating-point values, so they are compared with EXPECT_DOUBLE_EQ.
void ExpectSameFile(const TSourceFileInfo& A, const TSourceFileInfo& B) {
  EXPECT_EQ(A.Filename(), B.Filename());
  EXPECT_EQ(A.Filesize(), B.Filesize());
  EXPECT_EQ(A.DiskFree(), B.DiskFree());
  EXPECT_EQ(A.DiskSize(), B.DiskSize());
  EXPECT_DOUBLE_EQ(A.StartTime(), B.StartTime());
  EXPECT_DOUBLE_EQ(A.EndTime(), B.EndTime());
  EXPECT_EQ(A.Duration(), B.Duration());
  EXPECT_EQ(A.Comment(), B.Comment());
  EXPECT_EQ(A.Result(), B.Result());
  EXPECT_EQ(A.FreeSpaceWarning(), B.FreeSpaceWarning());
}

}  // namespace

TEST(ResultInfo, NewRecordsAreEmpty) {
  TResultInfo job;
  EXPECT_EQ(job.SourceInfo().Count(), 0u);
  EXPECT_EQ(job.DestinationFree(), 0);
  EXPECT_EQ(job.Duration(), 0);
  EXPECT_FALSE(job.Result());
  EXPECT_FALSE(job.FreeSpaceWarning());
  EXPECT_TRUE(job.Destination().empty());
  TSourceFileInfo file;
  EXPECT_EQ(file.Filesize(), 0);
  EXPECT_DOUBLE_EQ(file.StartTime(), 0.0);
  EXPECT_TRUE(file.Comment().empty());
  EXPECT_FALSE(file.Result());
}

// The copy replaces what the target held, survives the source and shares nothing with it.
TEST(ResultInfo, AssignToMakesAnIndependentDeepCopy) {
  auto source = MakeJob(3, true, true);
  // These file-level values differ from what MakeJob sets, so the copy must carry each record's
  // own fields.
  source->SourceInfo()[1].SetFreeSpaceWarning(true);
  source->SourceInfo()[2].SetComment("Sourcefile not Found");

  TResultInfo target;
  // The target starts with four records, more than the source's three. A count of 3 afterwards
  // proves the old records were dropped, not overwritten in place.
  FillFile(*target.SourceInfo().Add(), "/old/a", 1, true);
  FillFile(*target.SourceInfo().Add(), "/old/b", 2, true);
  FillFile(*target.SourceInfo().Add(), "/old/c", 3, true);
  FillFile(*target.SourceInfo().Add(), "/old/d", 4, true);
  target.SetDescription("old");

  source->AssignTo(&target);
  ASSERT_EQ(target.SourceInfo().Count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ExpectSameFile(target.SourceInfo()[i], source->SourceInfo()[i]);
    // Different addresses show the target holds records of its own.
    EXPECT_NE(&target.SourceInfo()[i], &source->SourceInfo()[i]);
  }
  EXPECT_EQ(target.Description(), "nightly");

  // Changing the copy leaves the source alone.
  target.SourceInfo()[0].SetFilename("/changed");
  EXPECT_EQ(source->SourceInfo()[0].Filename(), "/vm/disk0.img");

  // The source is destroyed here, so every check below proves the target keeps its own values.
  source.reset();
  EXPECT_DOUBLE_EQ(target.StartTime(), EncodeDateTime(2024, 5, 1, 1, 59, 0));
  EXPECT_DOUBLE_EQ(target.EndTime(), EncodeDateTime(2024, 5, 1, 2, 5, 0));
  EXPECT_EQ(target.Duration(), 360);
  EXPECT_EQ(target.DestinationFree(), 5000);
  EXPECT_EQ(target.DestinationSize(), 90000);
  EXPECT_EQ(target.Comment(), "free text");
  EXPECT_EQ(target.Destination(), "/mnt/backup/");
  EXPECT_TRUE(target.Result());
  EXPECT_TRUE(target.FreeSpaceWarning());
  EXPECT_EQ(target.SourceInfo()[1].Filename(), "/vm/disk1.img");
  EXPECT_TRUE(target.SourceInfo()[1].FreeSpaceWarning());
  EXPECT_EQ(target.SourceInfo()[2].Comment(), "Sourcefile not Found");
}

TEST(ResultInfo, AssignToOtherObjectsAndItselfChangesNothing) {
  auto source = MakeJob(2);
  TSourceFileInfo other;
  FillFile(other, "/keep", 7, true);
  // A TSourceFileInfo target and a null pointer are both left untouched. The cast selects the
  // pointer overload.
  source->AssignTo(&other);
  source->AssignTo(static_cast<TObject*>(nullptr));
  EXPECT_EQ(other.Filename(), "/keep");
  EXPECT_EQ(other.Filesize(), 7);
  EXPECT_EQ(other.Comment(), "Copy Success");

  // Self-assignment through the reference overload must keep both records rather than empty the
  // list.
  source->AssignTo(*source);
  ASSERT_EQ(source->SourceInfo().Count(), 2u);
  EXPECT_EQ(source->SourceInfo()[1].Filename(), "/vm/disk1.img");
}

TEST(ResultInfo, ListSummaries) {
  struct TCase {
    const char* Name;
    std::vector<bool> Results;
    std::vector<bool> JobWarnings;
    int FileWarningJob;  // -1: no file record warns
    bool Result;
    bool FreeSpaceWarning;
  };
  // An empty list gives false for both. Result is true only when every job succeeded, and the
  // warning is true when any job or any file record warns.
  const TCase cases[] = {
      {"empty list", {}, {}, -1, false, false},
      {"all succeeded", {true, true, true}, {false, false, false}, -1, true, false},
      {"one failed among successes", {true, false, true}, {false, false, false}, -1, false, false},
      {"single failed job", {false}, {false}, -1, false, false},
      {"one job warns", {true, true}, {false, true}, -1, true, true},
      {"only a file record warns", {true, true, true}, {false, false, false}, 2, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TResultInfoList list;
    for (size_t i = 0; i < c.Results.size(); ++i) {
      auto job = MakeJob(2, c.Results[i], c.JobWarnings[i]);
      // Marks only the second file of that job, leaving the job flag false, so the list has to
      // look into the file records.
      if (static_cast<int>(i) == c.FileWarningJob) job->SourceInfo()[1].SetFreeSpaceWarning(true);
      list.Add(std::move(job));
    }
    EXPECT_EQ(list.Result(), c.Result);
    EXPECT_EQ(list.FreeSpaceWarning(), c.FreeSpaceWarning);
  }
}

TEST(ResultInfo, ClearingTheListDestroysItsRecords) {
  TResultInfoList list;
  list.Add(MakeJob(1, true, true));
  list.Add(MakeJob(1));
  // Removes the warning job, so the remaining record must not warn.
  list.Delete(0);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_FALSE(list[0].FreeSpaceWarning());
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  // A cleared list reports false, as the empty case does.
  EXPECT_FALSE(list.Result());
}

TEST(ResultInfo, DurationsAreWholeSecondsWhateverTheOrder) {
  TDateTime start = EncodeDateTime(2024, 5, 1, 23, 59, 30, 50);
  TDateTime end = EncodeDateTime(2024, 5, 2, 0, 0, 29, 950);  // 59.9 s later, across midnight
  TSourceFileInfo file;
  file.SetStartTime(start);
  file.SetEndTime(end);
  // From 23:59:30.050 to 00:00:29.950 the next day is 59.9 seconds, which gives 59 whole seconds.
  // The reversed call below also gives 59.
  file.SetDuration(SecondsBetween(file.StartTime(), file.EndTime()));
  EXPECT_EQ(file.Duration(), 59);
  EXPECT_EQ(SecondsBetween(end, start), 59);
}
