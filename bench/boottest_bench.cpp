// The boot test's preparation before the guest runs: the overlay on a 20 GiB copy (sparse), the test
// domain's definition, its start (paused) and the check of the files QEMU holds. It must not grow with the
// copy's size: the target is less than 5 s, the guest's boot time not counted. See bench/README.md.

#include <libvirt/libvirt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "boottest/boot_test.h"
#include "boottest/overlay_file.h"
#include "shadowcopy/service/libvirt_domains.h"
#include "support/libvirt_guest.h"
#include "support/test_run.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr long long CopyBytes = 20LL << 30;

double Seconds(TClock::time_point A, TClock::time_point B) { return std::chrono::duration<double>(B - A).count(); }

}  // namespace

int main() {
  std::string why;
  // Without a libvirt usable for tests, the bench prints why and exits with 0, so a skip is not
  // counted as a failure.
  if (!EnsureLibvirtForTests(why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed; the
  // pid-free name still stays unique.
  std::string folder = "/tmp/" + TestRunPrefix() + "boottest-bench-XXXXXX";
  if (!mkdtemp(folder.data())) return 1;
  const std::string copy = folder + "/disk.img", image = folder + "/original.img";
  // Creates both files empty; truncate then sets them to 20 GiB (20 << 30) without writing data,
  // so they stay sparse.
  for (const std::string& file : {copy, image})
    if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
  if (truncate(copy.c_str(), CopyBytes) != 0 || truncate(image.c_str(), CopyBytes) != 0) return 1;

  TLibvirtConnection connection;
  if (!connection.Open("qemu:///system", why)) return 1;
  // The pid in the name keeps two runs at once from defining the same domain.
  const std::string name = TestRunPrefix() + "boottest-bench-" + std::to_string(getpid());
  // The original domain: its disk vda is the sparse image, and the request below refers to it by
  // UUID and names vda as the target of the copy.
  const std::string xml =
      "<domain type='qemu'><name>" + name +
      "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type></os>"
      "<devices><emulator>/usr/bin/qemu-system-x86_64</emulator><disk type='file' device='disk'><driver name='qemu' "
      "type='raw'/><source file='" + image + "'/><target dev='vda' bus='virtio'/></disk>"
      "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>"
      "<memballoon model='none'/></devices></domain>";
  virDomainPtr original = virDomainDefineXML(connection.Handle(), xml.c_str());
  if (!original) return 1;
  char uuid[VIR_UUID_STRING_BUFLEN] = {};
  virDomainGetUUIDString(original, uuid);

  // overlays holds the qemu-img overlay time alone; preparations holds the time from the
  // RunBootTest call until OnStarted fires.
  std::vector<double> overlays, preparations;
  for (int round = 0; round < 5; ++round) {
    // Each round uses its own overlay name, and the file is removed right after it is timed.
    const std::string overlay = folder + "/overlay-" + std::to_string(round) + ".qcow2";
    auto start = TClock::now();
    if (!CreateOverlayFile(overlay, copy, "raw", CopyBytes, why)) {
      std::printf("overlay: %s\n", why.c_str());
      break;
    }
    overlays.push_back(Seconds(start, TClock::now()));
    unlink(overlay.c_str());

    TBootTestRequest request;
    request.Uri = "qemu:///system";
    request.DomainUuid = uuid;
    request.Job = "bench";
    TBootTestCopy c;
    c.Target = "vda";
    c.Path = copy;
    stat(copy.c_str(), &c.Stat);
    // The round number appended keeps each round's stamp distinct.
    c.Stamp = "2026-12-13_02150" + std::to_string(round);
    request.Copies.push_back(c);
    request.StateDir = folder + "/state";
    request.WorkDir = folder + "/work";
    request.TimeOutSeconds = 5;
    TClock::time_point started;
    bool running = false;
    // OnStarted records when the test domain started; Stop answers running, true from that moment
    // on, so the guest's boot is not part of the figure.
    request.OnStarted = [&](const std::string&) {
      started = TClock::now();
      running = true;
    };
    request.Stop = [&] { return running; };
    start = TClock::now();
    const TBootTestResult result = RunBootTest(request);
    // Without OnStarted there is no start time to measure, so the rounds end here with the
    // result's reason.
    if (!running) {
      std::printf("the test domain did not start: %s\n", result.Reason.c_str());
      break;
    }
    preparations.push_back(Seconds(start, started));
  }
  // Cleanup comes before the figures, so it also runs when a round broke off early.
  virDomainUndefine(original);
  virDomainFree(original);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // Every preparation figure follows an overlay figure, so overlays holds at least as many entries
  // as preparations.
  if (preparations.empty()) return 1;
  std::printf("boot test preparation, 20 GiB copy (sparse), %zu rounds, load %s\n", preparations.size(),
              LoadAverage().c_str());
  std::printf("  overlay (qemu-img):                 median %.3f s, max %.3f s\n", Median(overlays),
              *std::max_element(overlays.begin(), overlays.end()));
  std::printf("  overlay + definition + paused start: median %.3f s, max %.3f s (target < 5 s)\n",
              Median(preparations), *std::max_element(preparations.begin(), preparations.end()));
  // Exit 0 only when the median is under the target; for example, times 1.1, 1.2, 1.3, 1.4 and 6.0
  // give a median of 1.3, so the exit status is 0.
  return Median(preparations) < 5.0 ? 0 : 1;
}
