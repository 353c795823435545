/*
 * Gives the libvirt provider's tests a real daemon and a small guest. EnsureLibvirtForTests checks
 * that the tools are present. It starts virtlogd and then libvirtd when their sockets do not
 * answer, and the file-scope objects stop these daemons and remove their new folders when the
 * process ends. TTestGuest::Start makes a private folder and opens Image's parent folders for
 * QEMU's user. Unless the guest is idle, BuildBoot assembles and packs an initramfs. Start then
 * defines or creates the domain from inline XML. The query methods each open a fresh connection
 * and find the domain by the UUID that Start stored. The destructor destroys the domain, removes
 * the folder and restores the folder modes.
 */
#include "support/libvirt_guest.h"

#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "shadowcopy/service/libvirt_domains.h"
#include "support/files.h"
#include "support/loop_volume.h"
#include "support/test_run.h"

const char* const TestGuestKernelDir = "/var/cache/pallaston/test-guest";

namespace {

const char* const Uri = "qemu:///system";

// A successful connect means a daemon is listening. A path longer than sun_path is truncated by
// snprintf and will not connect.
bool SocketAnswers(const char* Path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", Path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// A daemon this test process started; ended when the process ends.
struct TStartedDaemon {
  // -1 means this process started nothing, so Stop does nothing.
  pid_t Pid = -1;
  ~TStartedDaemon() { Stop(); }
  // Sends SIGTERM and polls for up to 200 × 100 ms, about 20 s. If the daemon has not exited by
  // then, it is killed and reaped with a blocking wait.
  void Stop() {
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(Pid, nullptr, WNOHANG) == Pid) {
        Pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
};

// The daemons' folders that were not there before this process started them: removed once the daemons
// have ended, so the machine is left as it was found. Folders that were there stay, with what is in them.
struct TCreatedFolders {
  std::vector<std::string> Paths;
  bool DaemonStarted = false;
  ~TCreatedFolders() {
    // Folders are removed only when this process started a daemon. A daemon that was already
    // running keeps its folders.
    if (!DaemonStarted) return;
    for (const std::string& p : Paths) {
      std::error_code ignored;
      std::filesystem::remove_all(p, ignored);
    }
  }
};

// Destroyed in reverse order of construction: libvirtd before virtlogd, and both before their folders go.
TCreatedFolders GCreatedFolders;
TStartedDaemon GVirtlogd;
TStartedDaemon GLibvirtd;

bool StartDaemon(TStartedDaemon& Daemon, const char* Program, const char* Socket, int TimeoutSeconds,
                 std::string& Why) {
  // A daemon that already answers is reused. Pid stays -1, so this process never stops it.
  if (SocketAnswers(Socket)) return true;
  pid_t pid = fork();
  if (pid < 0) {
    Why = "cannot fork";
    return false;
  }
  if (pid == 0) {
    // A new session keeps signals sent to the test's process group away from the daemon.
    setsid();
    const std::string mark = "PALLASTON_TEST_RUN=" + TestRunMark();
    // The daemon gets only PATH and the run mark, not the test's environment. _exit(127) ends the
    // child if execle fails.
    const char* env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", mark.c_str(), nullptr};
    execle(Program, Program, static_cast<char*>(nullptr), env);
    _exit(127);
  }
  Daemon.Pid = pid;
  // This is set as soon as a fork succeeds, so the new folders are removed even if the daemon
  // fails.
  GCreatedFolders.DaemonStarted = true;
  // The socket is polled ten times a second; a timeout of 240 gives 2400 polls.
  for (int i = 0; i < TimeoutSeconds * 10; ++i) {
    if (SocketAnswers(Socket)) return true;
    // A child that has already exited is reaped here. Pid is cleared so Stop does not signal a
    // reused pid.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      Daemon.Pid = -1;
      Why = std::string(Program) + " ended at once (see /var/log/libvirt)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Why = std::string(Program) + " did not answer within " + std::to_string(TimeoutSeconds) + " s";
  return false;
}

// This returns the raw status from std::system, so callers only compare it with 0.
int Run(const std::string& Command) { return std::system(Command.c_str()); }

// Wraps the text in single quotes for the shell. Each embedded quote becomes '\'' so, for example,
// it's turns into 'it'\''s'.
std::string Quote(const std::string& Text) {
  std::string out = "'";
  for (char c : Text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool EnsureLibvirtForTests(std::string& Why) {
  if (geteuid() != 0) {
    Why = "needs root";
    return false;
  }
  for (const std::string& f : {std::string(TestGuestKernelDir) + "/vmlinuz", std::string("/bin/busybox"),
                               std::string("/usr/bin/cc"), std::string("/usr/bin/cpio"),
                               std::string("/usr/bin/qemu-system-x86_64"), std::string("/usr/sbin/libvirtd")}) {
    if (access(f.c_str(), R_OK) != 0) {
      Why = f + " is missing (scripts/setup.sh installs it)";
      return false;
    }
  }
  // Only the first call records which folders were missing. Later calls would find the folders
  // that this process itself created.
  static bool noted = false;
  for (const char* d : {"/var/log/libvirt", "/var/lib/libvirt", "/var/cache/libvirt", "/run/libvirt"})
    if (!noted && !std::filesystem::exists(d)) GCreatedFolders.Paths.push_back(d);
  noted = true;
  // mkdir -p accepts folders that already exist, so the exit status is ignored.
  for (const char* d : {"/var/log/libvirt/qemu", "/var/lib/libvirt/qemu", "/var/cache/libvirt/qemu", "/run/libvirt"})
    Run(std::string("mkdir -p ") + d);
  // The first start probes QEMU's capabilities, which takes long on a busy machine.
  if (!StartDaemon(GVirtlogd, "/usr/sbin/virtlogd", "/run/libvirt/virtlogd-sock", 60, Why)) return false;
  // virtlogd is started first, since libvirtd is started only after it answers.
  if (!StartDaemon(GLibvirtd, "/usr/sbin/libvirtd", "/run/libvirt/libvirt-sock", 240, Why)) return false;
  TLibvirtConnection connection;
  // Opening a connection confirms that libvirtd answers requests, not just that its socket
  // accepts.
  return connection.Open(Uri, Why);
}

// The domain is destroyed before its folder goes, because QEMU writes the console file in that
// folder and boots from the initramfs kept there. A persistent definition is undefined too, so
// none stays behind.
TTestGuest::~TTestGuest() {
  if (!FUuid.empty()) {
    TLibvirtConnection connection;
    std::string error;
    if (connection.Open(Uri, error)) {
      TLibvirtDomainHandle dom(connection, FUuid);
      if (dom) {
        virDomainDestroy(dom.Handle());
        if (virDomainIsPersistent(dom.Handle()) == 1) virDomainUndefine(dom.Handle());
      }
    }
  }
  if (!FFolder.empty()) Run("rm -rf " + Quote(FFolder));
  // Each opened folder gets back the exact mode it had before Start changed it.
  for (const auto& [dir, mode] : FOpenedFolders) chmod(dir.c_str(), mode);
}

bool TTestGuest::Start(const std::string& Image, std::string& Error, const TTestGuestOptions& Options) {
  const bool Agent = Options.Agent;
  // mkdtemp rewrites the X's in place, which is why pattern.data() is passed.
  std::string pattern = "/tmp/pallaston-guest-" + TestRunMark() + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    Error = "cannot create the guest's folder";
    return false;
  }
  FFolder = pattern;
  // Opened to 0755 so QEMU's user can reach the console file and the initramfs.
  chmod(FFolder.c_str(), 0755);
  // QEMU runs as its own user: every folder above the image must let it pass.
  for (std::string dir = Image.substr(0, Image.rfind('/')); dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 0001) == 0 &&
        chmod(dir.c_str(), (st.st_mode & 07777) | 0011) == 0)
      FOpenedFolders.emplace_back(dir, st.st_mode & 07777);
  }
  // The name carries the run's mark: a persistent definition that a killed test leaves is found as its own.
  FName = TestRunPrefix() + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 100000);
  FConsole = FFolder + "/console.log";
  std::string boot;
  // An idle guest gets no kernel element, so the domain runs its firmware only.
  if (!Options.Idle && !BuildBoot(Agent, Options.Bulk, boot, Error)) return false;
  // Poweroff, reboot and crash all destroy the domain, so a guest that ends is gone rather than
  // restarted. cache='none' sends the guest's writes to the image file without host caching.
  std::string xml =
      "<domain type='qemu'><name>" + FName +
      "</name><memory unit='MiB'>160</memory><vcpu>1</vcpu>"
      "<os><type arch='x86_64' machine='pc'>hvm</type>" + boot + "</os>"
      "<on_poweroff>destroy</on_poweroff><on_reboot>destroy</on_reboot><on_crash>destroy</on_crash>"
      "<devices><emulator>/usr/bin/qemu-system-x86_64</emulator>"
      "<disk type='file' device='disk'><driver name='qemu' type='raw' cache='none'/><source file='" + Image +
      "'/><target dev='vda' bus='virtio'/></disk>"
      "<serial type='file'><source path='" + FConsole + "'/><target port='0'/></serial>" +
      std::string(Agent ? "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>" : "") +
      "<memballoon model='none'/></devices></domain>";
  TLibvirtConnection connection;
  if (!connection.Open(Uri, Error)) return false;
  // A persistent domain is defined and then started with virDomainCreate. A transient one is
  // created already running.
  virDomainPtr dom = Options.Persistent ? virDomainDefineXML(connection.Handle(), xml.c_str())
                                        : virDomainCreateXML(connection.Handle(), xml.c_str(), 0);
  if (!dom) {
    Error = "the guest cannot be made: " + LibvirtLastError();
    return false;
  }
  char uuid[VIR_UUID_STRING_BUFLEN] = {};
  virDomainGetUUIDString(dom, uuid);
  FUuid = uuid;  // from here on the destructor removes it
  // Only a persistent domain needs a separate start here.
  bool started = !Options.Persistent || virDomainCreate(dom) == 0;
  if (!started) Error = "the guest does not start: " + LibvirtLastError();
  // This frees only the local handle. The domain keeps running and is found again by its UUID.
  virDomainFree(dom);
  return started;
}

// The kernel, initramfs and command line of the writing guest, as domain XML.
bool TTestGuest::BuildBoot(bool Agent, bool Bulk, std::string& Boot, std::string& Error) {
  // Everything is built below the guest's folder, so the destructor removes it.
  std::string root = FFolder + "/root";
  std::string source = std::string(PALLASTON_SOURCE_DIR) + "/tests/support/guest";
  std::ostringstream init;
  init << "#!/bin/busybox sh\n"
          "/bin/busybox mount -t devtmpfs dev /dev\n"
          "/bin/busybox mount -t proc proc /proc\n"
          "/bin/busybox mount -t sysfs sys /sys\n"
          "for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_blk"
       << (Agent ? " virtio_console" : "") << "; do\n"
          "  /bin/busybox insmod /lib/modules/$m.ko\n"
          "done\n";
  // The agent runs in the background. The writer then replaces the shell as PID 1: if it exits,
  // the kernel panics, panic=-1 reboots at once, and on_reboot destroys the domain.
  if (Agent) init << "/bin/guest-agent " << AgentFreezeHoldSeconds << " &\n";
  init << "exec /bin/pattern-writer /dev/vda" << (Bulk ? " bulk" : "") << "\n";
  // The *.ko glob is expanded by the shell that Run starts.
  if (Run("mkdir -p " + Quote(root) + "/bin " + Quote(root) + "/lib/modules " + Quote(root) + "/dev " + Quote(root) +
          "/proc " + Quote(root) + "/sys") != 0 ||
      Run("cp /bin/busybox " + Quote(root) + "/bin/ && cp " + std::string(TestGuestKernelDir) + "/*.ko " + Quote(root) +
          "/lib/modules/") != 0) {
    Error = "cannot lay out the initramfs";
    return false;
  }
  WriteFile(root + "/init", init.str());
  chmod((root + "/init").c_str(), 0755);
  // The programs are linked statically because the initramfs holds no C library. -I on the source
  // folder lets them include the shared pattern format header.
  std::vector<std::pair<std::string, std::string>> programs = {{"pattern_writer.c", "pattern-writer"}};
  if (Agent) programs.emplace_back("guest_agent.c", "guest-agent");
  for (const auto& [file, binary] : programs) {
    if (Run("cc -static -O2 -I" + Quote(source) + " -o " + Quote(root + "/bin/" + binary) + " " +
            Quote(source + "/" + file)) != 0) {
      Error = "cannot build the guest's " + file;
      return false;
    }
  }
  std::string initrd = FFolder + "/initrd";
  // find runs inside root so the archive holds relative paths. The kernel reads initramfs archives
  // in the newc cpio format.
  if (Run("cd " + Quote(root) + " && find . | cpio -o -H newc --quiet > " + Quote(initrd)) != 0) {
    Error = "cannot pack the initramfs";
    return false;
  }
  // console=ttyS0 sends kernel and writer output to the serial port, which the XML maps to the
  // console file.
  Boot = "<kernel>" + std::string(TestGuestKernelDir) + "/vmlinuz</kernel><initrd>" + initrd +
         "</initrd><cmdline>console=ttyS0 panic=-1 quiet</cmdline>";
  return true;
}

// The whole file is read on each call; before Start this returns "".
std::string TTestGuest::Console() const { return FConsole.empty() ? "" : ReadFile(FConsole); }

// The last "round N" line wins. strtoull stops at the first non-digit, so "round 12\r" gives 12.
// The result is 0 when no round has been reported.
unsigned long long TTestGuest::LastRound() const {
  std::istringstream lines(Console());
  std::string line;
  unsigned long long last = 0;
  while (std::getline(lines, line))
    if (line.rfind("round ", 0) == 0) last = std::strtoull(line.c_str() + 6, nullptr, 10);
  return last;
}

bool TTestGuest::WaitForRound(unsigned long long Round, int TimeoutSeconds) {
  // The console is polled ten times a second, so TimeoutSeconds 30 allows 300 checks.
  for (int i = 0; i < TimeoutSeconds * 10; ++i) {
    if (LastRound() >= Round) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Uses the live description, so a block copy that moved vda to another file shows here. Any
// failure gives "".
std::string TTestGuest::DiskSource() const {
  TLibvirtConnection connection;
  std::string error, xml;
  if (!connection.Open(Uri, error)) return "";
  TLibvirtDomainHandle dom(connection, FUuid);
  TLibvirtDomain d;
  if (!dom || !dom.Describe(d, xml, error)) return "";
  for (const TLibvirtDisk& disk : d.Disks)
    if (disk.Target == "vda") return disk.Source;
  return "";
}

std::string TTestGuest::DefinedDiskSource() const {
  TLibvirtConnection connection;
  std::string error;
  if (!connection.Open(Uri, error)) return "";
  TLibvirtDomainHandle dom(connection, FUuid);
  // VIR_DOMAIN_XML_INACTIVE asks for the definition used at the next start, not the running one.
  // libvirt allocates the string, so it is freed with free.
  char* xml = dom ? virDomainGetXMLDesc(dom.Handle(), VIR_DOMAIN_XML_INACTIVE) : nullptr;
  if (!xml) return "";
  TLibvirtDomain d;
  ParseLibvirtDomainXml(xml, d);
  std::free(xml);
  for (const TLibvirtDisk& disk : d.Disks)
    if (disk.Target == "vda") return disk.Source;
  return "";
}

bool TTestGuest::AgentConnected() const {
  TLibvirtConnection connection;
  std::string error, xml;
  if (!connection.Open(Uri, error)) return false;
  TLibvirtDomainHandle dom(connection, FUuid);
  TLibvirtDomain d;
  return dom && dom.Describe(d, xml, error) && d.AgentConnected;
}

// Matching the exact line or Line followed by a space makes "thaw" count "thaw" and "thaw 3" but
// not "thawed".
int TTestGuest::ConsoleCount(const std::string& Line) const {
  std::istringstream lines(Console());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the serial console ends lines with CR LF
    if (line == Line || line.rfind(Line + " ", 0) == 0) ++count;
  }
  return count;
}

bool TTestGuest::Running() const {
  TLibvirtConnection connection;
  std::string error;
  if (!connection.Open(Uri, error)) return false;
  TLibvirtDomainHandle dom(connection, FUuid);
  // virDomainIsActive returns 1 only for a running domain; 0 and the -1 error value both mean
  // false.
  return dom && virDomainIsActive(dom.Handle()) == 1;
}

// The domain is suspended so the writer cannot change the image while CheckPattern reads it.
// EXPECT rather than ASSERT lets the check and the resume still run after a failure.
TPatternCheck TTestGuest::CheckImageWhilePaused(const std::string& Image) const {
  TLibvirtConnection connection;
  std::string error;
  EXPECT_TRUE(connection.Open(Uri, error)) << error;
  TLibvirtDomainHandle dom(connection, FUuid);
  EXPECT_EQ(virDomainSuspend(dom.Handle()), 0) << LibvirtLastError();
  TPatternCheck check = CheckPattern(Image);
  EXPECT_EQ(virDomainResume(dom.Handle()), 0) << LibvirtLastError();
  return check;
}
