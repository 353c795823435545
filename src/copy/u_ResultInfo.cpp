/*
 * Makes deep copies of a job's result record and derives the run-wide verdicts from a list of job
 * results. AssignTo copies each scalar field, then rebuilds the target's entry records one at a
 * time, because the owning list forbids copying. Result and FreeSpaceWarning scan the jobs, and
 * FreeSpaceWarning also scans each job's entries.
 */
#include "copy/u_ResultInfo.h"

void TResultInfo::AssignTo(TObject* Dest) const {
  auto* target = dynamic_cast<TResultInfo*>(Dest);
  // Onto itself the copy is already complete; clearing first would destroy the records being copied.
  if (target == nullptr || target == this) return;
  // Clearing first keeps the target's earlier records from staying ahead of the copied ones.
  target->FSourceInfo->Clear();
  target->FStartTime = FStartTime;
  target->FEndTime = FEndTime;
  target->FDuration = FDuration;
  target->FDestinationFree = FDestinationFree;
  target->FDestinationSize = FDestinationSize;
  target->FComment = FComment;
  target->FDestination = FDestination;
  target->FResult = FResult;
  target->FDescription = FDescription;
  target->FFreeSpaceWarning = FFreeSpaceWarning;
  target->FBytesWritten = FBytesWritten;
  // Each record is rebuilt field by field and handed to the target's list, which owns it; the
  // source's records stay as they were.
  for (const auto& source : *FSourceInfo) {
    auto copy = std::make_unique<TSourceFileInfo>();
    copy->SetFilename(source->Filename());
    copy->SetFilesize(source->Filesize());
    copy->SetFileCount(source->FileCount());
    copy->SetDiskFree(source->DiskFree());
    copy->SetDiskSize(source->DiskSize());
    copy->SetStartTime(source->StartTime());
    copy->SetEndTime(source->EndTime());
    copy->SetDuration(source->Duration());
    copy->SetComment(source->Comment());
    copy->SetResult(source->Result());
    copy->SetFreeSpaceWarning(source->FreeSpaceWarning());
    copy->SetGenerationsKept(source->GenerationsKept());
    copy->SetPrunedGenerations(source->PrunedGenerations());
    copy->SetWay(source->Way());
    copy->SetBytesWritten(source->BytesWritten());
    copy->SetBytesRead(source->BytesRead());
    copy->SetDamagedCopies(source->DamagedCopies());
    copy->SetVerified(source->Verified());
    target->FSourceInfo->Add(std::move(copy));
  }
}

bool TResultInfoList::Result() const {
  // A run with no jobs counts as failed, never as succeeded.
  if (Empty()) return false;
  for (const auto& item : *this)
    if (!item->Result()) return false;
  return true;
}

bool TResultInfoList::FreeSpaceWarning() const {
  // A warning on a job or on any one of its entries is enough: one warned entry in the third job
  // makes the whole run true.
  for (const auto& item : *this) {
    if (item->FreeSpaceWarning()) return true;
    for (const auto& file : item->SourceInfo())
      if (file->FreeSpaceWarning()) return true;
  }
  return false;
}
