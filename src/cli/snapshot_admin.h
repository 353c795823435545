#pragma once
// Runs one admin operation of the snapshot requester: registers the snapshot service with the settings
// file's options, initialises a requester whose log is standard output, and turns errors into an exit
// status (0 success, 1 failure).

#include <functional>

#include "cli/command.h"
#include "shadowcopy/VssUtils.h"

int RunWithRequester(const TCliContext& Context, const std::function<void(TVolumeShadowCopy&)>& Operation);
