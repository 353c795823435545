/*
 * Loads and saves the copy jobs of the section "Copyfile": one set of numbered keys per job i,
 * with its source entries as Filename<i>_<j>, so the fourth entry of job 2 is Filename2_3.
 * LoadFromIni rebuilds the list and shares one entry budget across all jobs. SaveToIni erases the
 * section and writes the jobs back, so a count that loading cut down stays cut in the file.
 */
#include "config/u_copyfiles.h"

#include <algorithm>

#include "config/inifile.h"

namespace {
const char kSection[] = "Copyfile";
}

void TCopyFileList::LoadFromIni(const TIniFile* Ini, const TShowMessage& OnMessage) {
  if (!Ini) return;
  Clear();
  const int32_t count = ReadCount(*Ini, kSection, "Count", kMaxListCount, OnMessage);
  // Entries still allowed for the jobs to come, and each job's file count is capped by what is
  // left: with 10 remaining, the next job loads at most 10 entries and every later job none.
  int32_t budget = MaxTotalFilenames;
  // One message for all cut file counts is enough: a damaged file would otherwise ask the user to
  // confirm one per job.
  bool told = false;
  // Only the file counts go through tellOnce. A cut job count reaches OnMessage directly, so one
  // load can bring two messages.
  const TShowMessage tellOnce = [&](const std::string& Text) {
    if (!told && OnMessage) OnMessage(Text);
    told = true;
  };
  for (int32_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription(Ini->ReadString(kSection, "Description" + n, ""));
    const int32_t files = ReadCount(*Ini, kSection, "Filecount" + n, std::min(kMaxListCount, budget), tellOnce);
    budget -= files;
    auto& names = job->Filenames();
    names.reserve(static_cast<size_t>(files));
    for (int32_t j = 0; j < files; ++j)
      names.push_back(Ini->ReadString(kSection, "Filename" + n + "_" + std::to_string(j), ""));
    job->SetDestinationGUID(ReadGUID(*Ini, kSection, "DestinationGUID" + n));
    job->SetDestinationPath(Ini->ReadString(kSection, "DestinationPath" + n, ""));
    job->SetWOL(Ini->ReadBool(kSection, "WOL" + n, false));
    job->SetCreateShutdownFile(Ini->ReadBool(kSection, "Shutdownfile" + n, false));
    job->SetShutdownDestination(Ini->ReadBool(kSection, "ShutdownDestination" + n, false));
    job->SetGUID(ReadGUID(*Ini, kSection, "GUID" + n));
    std::vector<std::string> keepProblems;
    job->SetKeep(ReadKeepValues(*Ini, kSection, n, -1, &keepProblems));
    job->SetKeepProblems(keepProblems);
    // Anything below -1 loads as -1, so a stored -5 means the [Program] value holds, the same as a
    // missing key.
    job->SetBootTestDays(std::max(-1, Ini->ReadInteger(kSection, "BootTestDays" + n, -1)));
    Add(std::move(job));
  }
}

void TCopyFileList::SaveToIni(TIniFile* Ini) const {
  if (!Ini) return;
  // Every key goes, so none of a longer earlier list survives; the administrator's comments stay.
  Ini->EraseKeys(kSection);
  Ini->WriteInteger(kSection, "Count", Count());
  for (int i = 0; i < Count(); ++i) {
    const TCopyFile* job = Items(i);
    const std::string n = std::to_string(i);
    Ini->WriteString(kSection, "Description" + n, job->Description());
    Ini->WriteInteger(kSection, "Filecount" + n, static_cast<int32_t>(job->Filenames().size()));
    for (size_t j = 0; j < job->Filenames().size(); ++j)
      Ini->WriteString(kSection, "Filename" + n + "_" + std::to_string(j), job->Filenames()[j]);
    WriteGUID(*Ini, kSection, "DestinationGUID" + n, job->DestinationGUID());
    Ini->WriteString(kSection, "DestinationPath" + n, job->DestinationPath());
    Ini->WriteBool(kSection, "WOL" + n, job->WOL());
    Ini->WriteBool(kSection, "Shutdownfile" + n, job->CreateShutdownFile());
    Ini->WriteBool(kSection, "ShutdownDestination" + n, job->ShutdownDestination());
    WriteGUID(*Ini, kSection, "GUID" + n, job->GUID());
    WriteKeepValues(*Ini, kSection, n, job->Keep());
    // An inherited value writes no key, and since the section was erased, the next load reads the
    // missing key as -1 again.
    if (job->BootTestDays() >= 0) Ini->WriteInteger(kSection, "BootTestDays" + n, job->BootTestDays());
  }
}
