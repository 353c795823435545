#pragma once
// The deciphered SMTP password lives in the process from the settings' load to its end, so the whole
// process is kept from other eyes: no core file is written, and no other process of the same user may
// attach to it or read its memory, environment or open files (/proc/PID/mem and the like belong to root
// then). Called first thing in both programs' main.

// False when the kernel refused (the process goes on unprotected).
bool ProtectProcessMemory();
