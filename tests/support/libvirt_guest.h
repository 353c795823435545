#pragma once
// A real libvirt daemon and a tiny real guest for the libvirt provider's tests. The daemon (libvirtd and
// virtlogd, system mode) is started when none answers and stopped when the test process ends. The guest
// boots the Debian kernel that scripts/setup.sh unpacked (-kernel, under TCG) with an initramfs of
// busybox-static and the pattern writer (guest/pattern_writer.c), as a transient domain with one virtio
// disk and no network device; its console goes to a file.

#include <string>
#include <utility>
#include <vector>

#include "support/guest_pattern.h"

// Where the test guest's kernel and virtio modules are kept.
extern const char* const TestGuestKernelDir;

// Whether a guest can run here: root, a kernel, busybox, a compiler and a libvirt daemon (started when
// none answers). False with the reason otherwise.
bool EnsureLibvirtForTests(std::string& Why);

// How long the test guest's agent holds a freeze before it answers it.
constexpr int AgentFreezeHoldSeconds = 3;

struct TTestGuestOptions {
  bool Bulk = false;        // the writer also writes 1 MiB of other data after every block (for benchmarks)
  bool Agent = false;       // a guest agent (guest/guest_agent.c) freezes the writer between two rounds and
                            // answers a freeze AgentFreezeHoldSeconds after the writer has stopped
  bool Persistent = false;  // defined, then started (as a host's domains are), and undefined at the end
  bool Idle = false;        // no kernel: the domain runs its firmware only, finds nothing to boot and waits
                            // (a running domain whose disk is never written, at almost no cost)
};

class TTestGuest {
 public:
  TTestGuest() = default;
  ~TTestGuest();  // destroys the domain and removes its folder
  TTestGuest(const TTestGuest&) = delete;
  TTestGuest& operator=(const TTestGuest&) = delete;

  // Starts a domain on the raw image Image (its folders must be passable for QEMU's user; Image's parent
  // folders are opened for passing by this call). False with a reason.
  bool Start(const std::string& Image, std::string& Error, const TTestGuestOptions& Options = {});
  // Waits until the writer has begun round Round (bounded); false on timeout.
  bool WaitForRound(unsigned long long Round, int TimeoutSeconds);
  // The last round the writer reported.
  unsigned long long LastRound() const;
  std::string Console() const;
  // The file disk vda runs on now ("" when the domain is gone).
  std::string DiskSource() const;
  // The file disk vda starts from at the domain's next start (its persistent definition).
  std::string DefinedDiskSource() const;
  bool Running() const;
  // Whether libvirt sees the guest agent's port held open.
  bool AgentConnected() const;
  // How many console lines are Line, or begin with Line and a blank.
  int ConsoleCount(const std::string& Line) const;
  // Checks Image (this guest's disk) with the guest held still, so what it holds is one moment of its
  // disk; a failed pause or resume is a test failure.
  TPatternCheck CheckImageWhilePaused(const std::string& Image) const;
  const std::string& Name() const { return FName; }
  const std::string& Uuid() const { return FUuid; }

 private:
  bool BuildBoot(bool Agent, bool Bulk, std::string& Boot, std::string& Error);
  std::string FFolder;
  // Folders above the image that were opened for QEMU's user, with their modes before: set back at the end.
  std::vector<std::pair<std::string, unsigned>> FOpenedFolders;
  std::string FName;
  std::string FUuid;
  std::string FConsole;
};
