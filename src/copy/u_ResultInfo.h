#pragma once
// What a run did: one TResultInfo per copy job with one TSourceFileInfo per source entry, and the
// TResultInfoList of the whole run that the report and the mail subject are made from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/datetime.h"
#include "util/object.h"

// The outcome of one source entry of a job.
class TSourceFileInfo : public TObject {
 public:
  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& Value) { FFilename = Value; }
  // Sum of the sizes of the files the entry matches; -1 when it matches nothing.
  int64_t Filesize() const { return FFilesize; }
  void SetFilesize(int64_t Value) { FFilesize = Value; }
  // Files the entry copied (a pattern copies several); 0 until it has been copied.
  int64_t FileCount() const { return FFileCount; }
  void SetFileCount(int64_t Value) { FFileCount = Value; }
  int64_t DiskFree() const { return FDiskFree; }
  void SetDiskFree(int64_t Value) { FDiskFree = Value; }
  int64_t DiskSize() const { return FDiskSize; }
  void SetDiskSize(int64_t Value) { FDiskSize = Value; }
  TDateTime StartTime() const { return FStartTime; }
  void SetStartTime(TDateTime Value) { FStartTime = Value; }
  TDateTime EndTime() const { return FEndTime; }
  void SetEndTime(TDateTime Value) { FEndTime = Value; }
  // Whole seconds between StartTime and EndTime (SecondsBetween).
  int64_t Duration() const { return FDuration; }
  void SetDuration(int64_t Value) { FDuration = Value; }
  const std::string& Comment() const { return FComment; }
  void SetComment(const std::string& Value) { FComment = Value; }
  bool FreeSpaceWarning() const { return FFreeSpaceWarning; }
  void SetFreeSpaceWarning(bool Value) { FFreeSpaceWarning = Value; }
  bool Result() const { return FResult; }
  void SetResult(bool Value) { FResult = Value; }
  // The copies of the entry's files kept at the destination after this run (each file and its
  // generations), and the generations the retention policy removed.
  int32_t GenerationsKept() const { return FGenerationsKept; }
  void SetGenerationsKept(int32_t Value) { FGenerationsKept = Value; }
  const std::vector<std::string>& PrunedGenerations() const { return FPrunedGenerations; }
  void SetPrunedGenerations(const std::vector<std::string>& Value) { FPrunedGenerations = Value; }
  // How the entry's files travelled: the way ("full", "clone+changes", "offload+changes", "patch+changes";
  // "mixed" when its files went different ways), the bytes written to the destination and those read from the source.
  const std::string& Way() const { return FWay; }
  void SetWay(const std::string& Value) { FWay = Value; }
  int64_t BytesWritten() const { return FBytesWritten; }
  void SetBytesWritten(int64_t Value) { FBytesWritten = Value; }
  int64_t BytesRead() const { return FBytesRead; }
  void SetBytesRead(int64_t Value) { FBytesRead = Value; }
  // Copies at the destination that this run found damaged: a last copy that read back differently, then
  // the generations that hold the same blocks.
  const std::vector<std::string>& DamagedCopies() const { return FDamagedCopies; }
  void SetDamagedCopies(const std::vector<std::string>& Value) { FDamagedCopies = Value; }
  // With VerifyAfterCopy: 1 every file of the entry was read back from the destination and held what was
  // read out of the snapshot, -1 one was not (it differed, could not be read, or its copy failed before);
  // 0 when no read-back was asked for.
  int32_t Verified() const { return FVerified; }
  void SetVerified(int32_t Value) { FVerified = Value; }

 private:
  std::string FFilename;
  int32_t FGenerationsKept = 0;
  std::vector<std::string> FPrunedGenerations;
  std::string FWay;
  int64_t FBytesWritten = 0;
  int64_t FBytesRead = 0;
  std::vector<std::string> FDamagedCopies;
  int32_t FVerified = 0;
  int64_t FDiskFree = 0;
  int64_t FFilesize = 0;
  int64_t FFileCount = 0;
  int64_t FDiskSize = 0;
  TDateTime FStartTime = 0;
  TDateTime FEndTime = 0;
  int64_t FDuration = 0;
  std::string FComment;
  bool FResult = false;
  bool FFreeSpaceWarning = false;
};

// A list that owns its records: removing, clearing or destroying it destroys them.
template <typename T>
class TOwningRecordList {
 public:
  TOwningRecordList() = default;
  TOwningRecordList(const TOwningRecordList&) = delete;
  TOwningRecordList& operator=(const TOwningRecordList&) = delete;

  // Takes ownership of Item and returns it.
  T* Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return FItems.back().get();
  }
  // Appends a fresh record and returns it.
  T* Add() { return Add(std::make_unique<T>()); }
  void Delete(size_t Index) { FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index)); }
  void Clear() { FItems.clear(); }
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  T& operator[](size_t Index) { return *FItems.at(Index); }
  const T& operator[](size_t Index) const { return *FItems.at(Index); }
  auto begin() { return FItems.begin(); }
  auto end() { return FItems.end(); }
  auto begin() const { return FItems.cbegin(); }
  auto end() const { return FItems.cend(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};

// The records of a job's source entries, in the order of the job's source list.
class TSourceInfo : public TOwningRecordList<TSourceFileInfo> {};

// The outcome of one copy job.
class TResultInfo : public TObject {
 public:
  TResultInfo() : FSourceInfo(std::make_unique<TSourceInfo>()) {}
  TResultInfo(const TResultInfo&) = delete;
  TResultInfo& operator=(const TResultInfo&) = delete;

  // Makes Dest a deep copy of this record when Dest is a TResultInfo; any other object is left alone.
  void AssignTo(TObject* Dest) const;
  void AssignTo(TObject& Dest) const { AssignTo(&Dest); }

  TSourceInfo& SourceInfo() { return *FSourceInfo; }
  const TSourceInfo& SourceInfo() const { return *FSourceInfo; }
  TDateTime StartTime() const { return FStartTime; }
  void SetStartTime(TDateTime Value) { FStartTime = Value; }
  TDateTime EndTime() const { return FEndTime; }
  void SetEndTime(TDateTime Value) { FEndTime = Value; }
  // Whole seconds between StartTime and EndTime (SecondsBetween).
  int64_t Duration() const { return FDuration; }
  void SetDuration(int64_t Value) { FDuration = Value; }
  int64_t DestinationFree() const { return FDestinationFree; }
  void SetDestinationFree(int64_t Value) { FDestinationFree = Value; }
  int64_t DestinationSize() const { return FDestinationSize; }
  void SetDestinationSize(int64_t Value) { FDestinationSize = Value; }
  const std::string& Comment() const { return FComment; }
  void SetComment(const std::string& Value) { FComment = Value; }
  // The job's destination directory, with its trailing separator.
  const std::string& Destination() const { return FDestination; }
  void SetDestination(const std::string& Value) { FDestination = Value; }
  bool Result() const { return FResult; }
  void SetResult(bool Value) { FResult = Value; }
  const std::string& Description() const { return FDescription; }
  void SetDescription(const std::string& Value) { FDescription = Value; }
  bool FreeSpaceWarning() const { return FFreeSpaceWarning; }
  void SetFreeSpaceWarning(bool Value) { FFreeSpaceWarning = Value; }
  // Bytes of file data written to the destination by a job that was given up while it copied (its
  // entries were never counted); 0 for every other job.
  int64_t BytesWritten() const { return FBytesWritten; }
  void SetBytesWritten(int64_t Value) { FBytesWritten = Value; }

 private:
  int64_t FBytesWritten = 0;
  int64_t FDestinationFree = 0;
  TDateTime FStartTime = 0;
  TDateTime FEndTime = 0;
  int64_t FDuration = 0;
  std::unique_ptr<TSourceInfo> FSourceInfo;
  int64_t FDestinationSize = 0;
  std::string FComment;
  std::string FDestination;
  bool FResult = false;
  std::string FDescription;
  bool FFreeSpaceWarning = false;
};

// The results of a run, one per job in the order the jobs ran.
class TResultInfoList : public TOwningRecordList<TResultInfo> {
 public:
  // True when there is at least one job and every job succeeded.
  bool Result() const;
  // True when any job or any of its source entries ran short of free space.
  bool FreeSpaceWarning() const;
};
