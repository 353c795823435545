#pragma once
// Which domain a job's files are the disks of, and which copies in the job's target folder stand for
// each of its disks. The libvirt provider's match is used: a job's file is a domain's disk when both are
// the same file (device and inode), however either path is spelled.

#include <string>

#include "boottest/boot_test.h"

class TCopyFile;

struct TBootTestChoice {
  std::string File;        // the copy's name (a file of the job), "" for the job's only domain
  std::string Generation;  // the stamp of an older copy of File, "" for the newest copies
};

// Fills Request's Uri, DomainUuid, Job and Copies for Job, whose target folder is open as Folder (shown as
// FolderPath). False with the reason ("not possible") otherwise; NoDisk (when given) tells that no file of
// the job is a domain's disk at all.
bool PlanBootTest(const TCopyFile& Job, int Folder, const std::string& FolderPath, const std::string& Uri,
                  const TBootTestChoice& Choice, TBootTestRequest& Request, std::string& Error,
                  bool* NoDisk = nullptr);
