#pragma once
// The settings file of the history tests that run the command line: one computer at 127.0.0.1 and one job
// "vms" that copies Entry into Target, with the run's state, writers and block indexes in folders below
// Folder (nothing of the machine's own) and the retention policy Keep.

#include <functional>
#include <string>

#include "config/u_programm.h"

void WriteHistoryJobSettings(const std::string& Ini, const std::string& Folder, const std::string& Entry,
                             const std::string& Target, const TKeepValues& Keep,
                             const std::function<void(TProgramm&)>& Adjust = {});
