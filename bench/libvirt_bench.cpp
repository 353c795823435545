// The libvirt provider against a real guest under load: how long the switch of a disk to its overlay
// and the commit back take, and the guest's longest pause between two of its block writes meanwhile,
// against its longest pause in a window of the same length without a run. See bench/README.md.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "shadowcopy/service/snapshot_service.h"
#include "support/libvirt_guest.h"
#include "support/loop_volume.h"
#include "util/guid.h"

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point A, TClock::time_point B) { return std::chrono::duration<double>(B - A).count(); }

// The guest's console, read as it grows, each line stamped with the host time it was seen at.
class TConsoleWatch {
 public:
  explicit TConsoleWatch(const TTestGuest& Guest) : FGuest(Guest) {
    FThread = std::thread([this] {
      while (!FStop) {
        std::string text = FGuest.Console();
        if (text.size() > FSeen) {
          auto now = TClock::now();
          std::istringstream lines(text.substr(FSeen));
          std::string line;
          while (std::getline(lines, line)) {
            long ms = -1;
            if (line.rfind("pause ", 0) == 0) ms = std::atol(line.c_str() + 6);
            else if (line.rfind("round ", 0) == 0) {
              size_t blank = line.find(' ', 6);
              if (blank != std::string::npos) ms = std::atol(line.c_str() + blank + 1);
            }
            if (ms >= 0) {
              std::lock_guard<std::mutex> guard(FMutex);
              FPauses.push_back({now, ms});
            }
          }
          FSeen = text.rfind('\n') + 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~TConsoleWatch() {
    FStop = true;
    FThread.join();
  }
  // The longest pause reported by lines seen from From until a second and a half after To (the guest
  // reports once a second).
  long LongestPause(TClock::time_point From, TClock::time_point To) {
    std::this_thread::sleep_until(To + std::chrono::milliseconds(1500));
    std::lock_guard<std::mutex> guard(FMutex);
    long longest = 0;
    for (const auto& p : FPauses)
      if (p.first >= From && p.first <= To + std::chrono::milliseconds(1500)) longest = std::max(longest, p.second);
    return longest;
  }

 private:
  const TTestGuest& FGuest;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  size_t FSeen = 0;
  std::mutex FMutex;
  std::vector<std::pair<TClock::time_point, long>> FPauses;
};

uint64_t AllocatedBytes(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

void Measure(const char* SizeName, int SizeMB) {
  TLoopVolume volume(TLoopFs::Ext4, SizeMB + 2048);
  if (!volume.Ok()) {
    std::printf("%s: no volume: %s\n", SizeName, volume.Error().c_str());
    return;
  }
  mkdir(volume.Path("vm").c_str(), 0755);
  std::string image = volume.Path("vm/disk.img");
  RunQuiet({"truncate", "-s", std::to_string(SizeMB) + "M", image});
  TTestGuest guest;
  std::string error;
  if (!guest.Start(image, error, {.Bulk = true}) || !guest.WaitForRound(2, 600)) {
    std::printf("%s: the guest does not run: %s\n", SizeName, error.c_str());
    return;
  }
  TTempFolder state;
  TSnapshotServiceOptions options;
  options.Provider = "libvirt";
  options.StateDir = state.Path() + "/state";
  options.WritersDir = state.Path() + "/writers.d";
  options.OnLogMessage = [](const std::string&) {};
  TLinuxSnapshotService service(options);
  service.Start();
  TConsoleWatch console(guest);
  for (uint64_t writtenMB : {0, 100, 1024}) {
    TSnapshotRequest request;
    request.SnapshotId = NewGUID();
    request.VolumeName = "bench";
    request.MountPoint = volume.MountPoint() + "/";
    request.HasScope = true;
    request.ScopeEntries = {image};
    std::string reason;
    std::vector<TSnapshotProviderKind> providers = service.ProvidersFor(request, TSnapshotProviderKind::Libvirt, reason);
    TSnapshotRecord record;
    auto t0 = TClock::now();
    if (providers.empty() || !service.TakeSnapshot(request, providers, record, reason)) {
      std::printf("%s: no snapshot: %s\n", SizeName, reason.c_str());
      return;
    }
    auto t1 = TClock::now();
    std::string overlay = record.LibvirtOverlays.empty() ? "" : record.LibvirtOverlays.front().Overlay;
    // The copy's time: until the guest has written this much into the overlay (bounded).
    // A small image's room between the slots fills up: then the guest only rewrites what the overlay has.
    auto deadline = TClock::now() + std::chrono::minutes(10);
    uint64_t last = 0;
    auto grew = TClock::now();
    while (AllocatedBytes(overlay) < writtenMB * 1024 * 1024 && TClock::now() < deadline &&
           TClock::now() - grew < std::chrono::seconds(3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (AllocatedBytes(overlay) > last) {
        last = AllocatedBytes(overlay);
        grew = TClock::now();
      }
    }
    uint64_t held = AllocatedBytes(overlay);
    double copySeconds = Seconds(t1, TClock::now());
    auto t2 = TClock::now();
    if (!service.RemoveSnapshot(record, error)) {
      std::printf("%s: the commit failed: %s\n", SizeName, error.c_str());
      return;
    }
    auto t3 = TClock::now();
    long snapPause = console.LongestPause(t0, t1);
    long commitPause = console.LongestPause(t2, t3);
    // The same length of time without a run, right after it.
    auto q0 = TClock::now();
    std::this_thread::sleep_for(std::max(t1 - t0, t3 - t2));
    long quietPause = console.LongestPause(q0, TClock::now());
    std::printf("%-7s %9llu MiB %8.1f s %10.3f s %10.3f s %9ld ms %9ld ms %9ld ms\n", SizeName,
                static_cast<unsigned long long>(held / (1024 * 1024)), copySeconds, Seconds(t0, t1), Seconds(t2, t3),
                snapPause, commitPause, quietPause);
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  std::string why;
  if (!CanMountLoopVolumes() || !EnsureLibvirtForTests(why)) {
    std::printf("libvirt_bench: no test guest here: %s\n", why.c_str());
    return 1;
  }
  std::printf("%-7s %13s %10s %12s %12s %12s %12s %12s\n", "image", "in overlay", "held", "snapshot", "commit",
              "pause snap", "pause commit", "pause quiet");
  Measure("1 GiB", 1024);
  Measure("10 GiB", 10240);
  return 0;
}
