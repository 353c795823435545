#pragma once
// A small disk that boots on its own, as a virtual machine's disk does: a FAT file system over the whole
// disk with the syslinux boot loader in its boot sector, the test guest's kernel, and an initramfs whose
// init says "pallaston test guest up" and a login prompt on the serial console, then runs the test guest
// agent (guest/guest_agent.c) in the foreground. Built once per test program; each test gets a copy.

#include <string>

// Writes a copy of the bootable disk to Path (sparse). False with the reason (the tools it needs are
// installed by scripts/setup.sh).
bool MakeBootableTestDisk(const std::string& Path, std::string& Error);

// Overwrites the boot sector of the disk at Path with zeros: the firmware finds nothing to boot.
bool DamageBootLoader(const std::string& Path);
