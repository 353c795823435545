#pragma once
// When a job's copies are due for a boot test: BootTestDays of the job (or of [Program]) days after its
// last one, counted from a mark kept on local disk in the boot test folder (which a reboot does not empty).

#include <ctime>
#include <string>

class TCopyFile;
class TProgramm;

// The job's BootTestDays, or [Program]'s where the job sets none; 0: never.
int JobBootTestDays(const TProgramm& Program, const TCopyFile& Job);
// Whether the job is due at Now.
bool BootTestDue(const TProgramm& Program, const TCopyFile& Job, time_t Now);
// Marks the job's boot test as done at Now (whatever it found: a failed test waits its days like a good one).
void NoteBootTestDone(const TProgramm& Program, const TCopyFile& Job, time_t Now);
