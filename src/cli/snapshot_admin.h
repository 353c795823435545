#pragma once
// Runs one admin operation of the snapshot requester: registers the snapshot service with the settings
// file's options, initialises a requester whose log is standard output, and turns errors into an exit
// status (0 success, 1 failure). A read-only operation changes no file: the service then neither creates
// its state folder nor removes snapshots that dead processes left behind (it only lists them).
// A snapshot whose owner is another process that still runs is deleted only with Force; kept ones make
// the status 1.

#include <functional>

#include "cli/command.h"
#include "shadowcopy/VssUtils.h"

enum class TRequesterUse { ReadOnly, Changes };

class TLinuxSnapshotService;

int RunWithRequester(const TCliContext& Context, TRequesterUse Use,
                     const std::function<void(TVolumeShadowCopy&)>& Operation, bool Force = false);

// The owner of every recorded snapshot, and whether it still runs, one line each.
void PrintSnapshotOwners(TLinuxSnapshotService& Service);

class TSettings;
// The settings once more, for what a listing adds after RunWithRequester: only read (a stored password
// that cannot be deciphered stays in the file) and quietly, since RunWithRequester has reported what is
// wrong with them. False when they cannot be loaded.
bool LoadSettingsForListing(const TCliContext& Context, TSettings& Settings);
