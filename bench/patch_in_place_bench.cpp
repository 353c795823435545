// A night over a share that can neither clone nor hand the copy to its server: an sshfs share of the tests'
// sshd in a network namespace, served from an ext4 volume, behind a veth whose two ends `tc` limits to each
// RATE. For 1 % and 50 % of the image's 1 MiB blocks changed since the generation that the policy lets go,
// side by side with the same change, cold caches for each:
//   - full:           this program's full copy (the nights before there is a generation to let go);
//   - patch+changes:  this program's night that patches that generation in place (read-back off; with the
//                     default ReadBackDays=14 on a line of its own);
//   - rsync delta:    `rsync --inplace --no-whole-file` from the image onto the copy on the share;
//   - rsync ssh:      `rsync` over ssh to the same sshd, into the copy on the server's disk;
//   - floor:          the image read once and only the changed blocks written over the share.
// Printed per row: seconds, bytes over the link (both directions of the veth), the ratio of the time to
// rsync over ssh, and whether the copies check out (`sha256sum -c` on the server's disk).
//
//   build/bench/patch_in_place_bench [FOLDER [SIZE_MIB [RATES_MBIT]]]
//     FOLDER: where the image lies (default $TMPDIR or /var/tmp); SIZE_MIB: the image (default 1024);
//     RATES_MBIT: comma-separated (default 1000,100). Needs root, sshd, sshfs, rsync and tc.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "copy/copy_worker.h"
#include "copy/generations.h"
#include "copy/th_copyfile.h"
#include "support/captured_run.h"
#include "support/loop_volume.h"
#include "support/sshfs_share.h"
#include "support/test_process.h"
#include "util/file_descriptor.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int64_t MiB = 1024 * 1024;

double Seconds(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

std::string Shell(const std::string& Command, bool* Ok = nullptr) {
  std::string output;
  const int status = RunCaptured({"sh", "-c", Command}, &output, 3600 * 1000);
  if (Ok) *Ok = status == 0;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Block Index of the image as it is Version (0: the base; each other version rewrites the blocks it changes).
void FillBlock(std::vector<uint64_t>& Block, int64_t Index, int Version) {
  std::mt19937_64 random(static_cast<uint64_t>(Index) * 1000003u + static_cast<uint64_t>(Version));
  for (uint64_t& w : Block) w = random();
}

// The blocks a change of Percent % rewrites, spread at random over Blocks.
std::vector<int64_t> ChangedBlocks(int64_t Blocks, int Percent) {
  std::vector<int64_t> order(static_cast<size_t>(Blocks));
  for (int64_t i = 0; i < Blocks; ++i) order[static_cast<size_t>(i)] = i;
  std::mt19937 random(static_cast<unsigned>(Percent));
  std::shuffle(order.begin(), order.end(), random);
  order.resize(static_cast<size_t>(std::max<int64_t>(1, Blocks * Percent / 100)));
  std::sort(order.begin(), order.end());
  return order;
}

// Writes the blocks Which of the image at Path (all of them: empty Which and All) as Version has them.
bool WriteBlocks(const std::string& Path, int64_t Size, const std::vector<int64_t>& Which, bool All, int Version) {
  TFileDescriptor out(open(Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  std::vector<uint64_t> block(MiB / 8);
  std::vector<int64_t> every;
  if (All)
    for (int64_t i = 0; i < Size / MiB; ++i) every.push_back(i);
  for (int64_t i : All ? every : Which) {
    FillBlock(block, i, All ? 0 : Version);
    if (pwrite(out.Fd(), block.data(), MiB, i * MiB) != MiB) return false;
  }
  return fsync(out.Fd()) == 0;
}

// The link: both ends of the veth pair between the client's namespace and the server's.
struct TLink {
  std::string Client, Server, ClientIf, ServerIf;
  bool Find() {
    Client = TSshServer::Shared().ClientNamespace();
    Server = "pallaston-t" + Client.substr(std::string("pallaston-c").size());
    ClientIf = Shell("ip -n " + Client + " -o link show 2>/dev/null | awk -F': ' '$2 != \"lo\" {print $2}' | cut -d@ -f1");
    ServerIf = Shell("ip -n " + Server + " -o link show 2>/dev/null | awk -F': ' '$2 != \"lo\" {print $2}' | cut -d@ -f1");
    return !ClientIf.empty() && !ServerIf.empty();
  }
  // 0: no limit.
  bool Limit(int Mbit) {
    bool ok = true;
    for (const auto& [ns, dev] : {std::pair{Client, ClientIf}, std::pair{Server, ServerIf}}) {
      Shell("ip -n " + ns + " link set dev " + dev + " txqueuelen 1000 && tc -n " + ns + " qdisc del dev " + dev + " root 2>/dev/null");
      if (Mbit > 0) {
        bool set = false;
        Shell("tc -n " + ns + " qdisc add dev " + dev + " root tbf rate " + std::to_string(Mbit) + "mbit burst " +
                  std::to_string(std::max(32, Mbit / 4)) + "kb latency 200ms",
              &set);
        ok = ok && set;
      }
    }
    return ok;
  }
  int64_t Bytes() const {
    int64_t sum = 0;
    std::istringstream in(Shell("ip netns exec " + Client + " cat /sys/class/net/" + ClientIf +
                                "/statistics/tx_bytes /sys/class/net/" + ClientIf + "/statistics/rx_bytes"));
    for (int64_t b = 0; in >> b;) sum += b;
    return sum;
  }
};

struct TRow {
  std::string Name;
  double Seconds = 0;
  int64_t LinkBytes = 0;
  bool Ok = false;
  std::string Note;
};

// One night of this program's copy of Image into Folder (on the share), with its own state under Host.
bool Night(const std::string& Image, const std::string& Folder, const std::string& Host, int Day, int32_t ReadBackDays,
           std::string& Way, std::string& Log) {
  SetHistoryClock(1767225600 + Day * 86400);  // 2026-01-01 and the days after
  TThCopyFile thread(true, {}, Folder, "127.0.0.1", 65536, 0, 0, 0, 0);
  thread.SetAllowLocalTarget(true);
  thread.SetRetentionPolicy({2, 0, 0, 0, 0});
  thread.SetHostIndexDir(Host);
  thread.SetJobKey("bench");
  thread.SetReadBackDays(ReadBackDays);
  Log.clear();
  thread.SetOnLogMessage([&](TThCopyFile*, const std::string& Text, bool) { Log += Text + "\n"; });
  const bool ok = thread.CopyFiles(Image, Folder);
  Way = thread.Way();
  SetHistoryClock(0);
  return ok;
}

void Print(const TRow& Row, double RsyncSsh, int64_t Change) {
  std::printf("    %-34s %8.2f s %10.1f MiB over the link (%5.2fx the change) %6.2fx rsync-ssh's time %s%s\n",
              Row.Name.c_str(), Row.Seconds, static_cast<double>(Row.LinkBytes) / MiB,
              Change > 0 ? static_cast<double>(Row.LinkBytes) / static_cast<double>(Change) : 0.0,
              RsyncSsh > 0 ? Row.Seconds / RsyncSsh : 0.0, Row.Ok ? "ok" : "FAILED", Row.Note.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  // This program's copies start it again as their copy worker, as the real programs do.
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured, also into a file
  const char* tmp = getenv("TMPDIR");
  const std::string base = argc > 1 ? argv[1] : tmp && *tmp ? tmp : "/var/tmp";
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) * MiB;
  std::vector<int> rates;
  {
    std::istringstream in(argc > 3 ? argv[3] : "1000,100");
    for (std::string r; std::getline(in, r, ',');) rates.push_back(std::atoi(r.c_str()));
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "patch_in_place_bench: needs root\n");
    return 2;
  }
  KeepTheTestsMountsToItself();
  std::string why;
  if (!CanMountSshfs(&why) || Shell("command -v rsync tc >/dev/null && echo yes") != "yes") {
    std::fprintf(stderr, "patch_in_place_bench: %s\n", why.empty() ? "needs rsync and tc" : why.c_str());
    return 2;
  }
  std::string work = base + "/pallaston-patch-bench.XXXXXX";
  if (!mkdtemp(work.data())) return 2;
  const std::string source = work + "/source", image = source + "/disk.img";
  mkdir(source.c_str(), 0700);
  // Room for the copies of every contender (rsync over ssh writes a second one beside its copy) and of this
  // program's nights and generations.
  TLoopVolume served(TLoopFs::Ext4, static_cast<int>(size / MiB) * 11 + 512);
  TSshfsShare share(served.MountPoint());
  TLink link;
  bool ok = served.Ok() && share.Ok() && link.Find() && link.Limit(0);
  if (!ok) {
    std::fprintf(stderr, "patch_in_place_bench: no share: %s %s\n", served.Error().c_str(), share.Error().c_str());
    return 2;
  }
  std::printf("patch_in_place_bench: %lld MiB image, sshfs share %s, link %s <-> %s, load %s\n",
              static_cast<long long>(size / MiB), share.MountPoint().c_str(), link.ClientIf.c_str(),
              link.ServerIf.c_str(), LoadAverage().c_str());
  const std::string keys = TSshServer::Shared().Folder();
  const std::string ssh = "ssh -F /dev/null -i " + keys + "/client_key -o IdentitiesOnly=yes -o UserKnownHostsFile=" +
                          keys + "/known_hosts -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes "
                          "-o BatchMode=yes";
  auto checked = [&](const std::string& Folder) {
    bool sums = false;
    Shell("cd '" + served.Path(Folder) + "' && sha256sum -c --strict --quiet pallaston.sha256", &sums);
    return sums;
  };
  auto sameAsImage = [&](const std::string& Path) {
    return Shell("cmp '" + image + "' '" + Path + "' && echo same") == "same";
  };

  int day = 0;
  bool failed = false;
  for (int rate : rates) {
    std::printf("  %d Mbit/s\n", rate);
    for (int percent : {1, 50}) {
      const int64_t blocks = size / MiB;
      const std::vector<int64_t> changed = ChangedBlocks(blocks, percent);
      const int64_t change = static_cast<int64_t>(changed.size()) * MiB;
      const std::string tag = std::to_string(rate) + "-" + std::to_string(percent);
      std::printf("   %d %% of the blocks changed (%.1f MiB)\n", percent, static_cast<double>(change) / MiB);
      std::vector<TRow> rows;
      std::string way, log;

      // Two nights of the base image without a limit: the second leaves the first as the generation that the
      // third lets go. The copies of the other contenders start as the base image too.
      ok = ok && WriteBlocks(image, size, {}, true, 0);
      for (const std::string& folder : {"patch-" + tag, "readback-" + tag, "rsync-delta-" + tag, "rsync-ssh-" + tag, "floor-" + tag})
        mkdir(served.Path(folder).c_str(), 0755);
      const std::string host = work + "/host-" + tag, hostReadBack = work + "/host-readback-" + tag;
      for (int night = 0; ok && night < 2; ++night) {
        ok = Night(image, share.Path("patch-" + tag), host, ++day, 0, way, log) &&
             (percent != 1 || Night(image, share.Path("readback-" + tag), hostReadBack, day, 14, way, log));
        if (!ok) std::printf("   setup failed:\n%s", log.c_str());
      }
      for (const std::string& folder : {"rsync-delta-" + tag, "rsync-ssh-" + tag, "floor-" + tag})
        ok = ok && !Shell("cp '" + image + "' '" + served.Path(folder) + "/disk.img' && echo x").empty();

      // The change, the same for everyone.
      ok = ok && WriteBlocks(image, size, changed, false, percent) && link.Limit(rate);
      if (!ok) break;

      // The full copy of the changed image: what every night cost before.
      if (percent == 1) {
        mkdir(served.Path("full-" + tag).c_str(), 0755);
        DropCaches();
        TRow row;
        row.Name = "full (this program, first night)";
        const int64_t before = link.Bytes();
        const auto start = Clock::now();
        row.Ok = Night(image, share.Path("full-" + tag), work + "/host-full-" + tag, day, 0, way, log) && way == "full";
        row.Seconds = Seconds(start);
        row.LinkBytes = link.Bytes() - before;
        row.Ok = row.Ok && checked("full-" + tag);
        rows.push_back(row);
      }
      {
        DropCaches();
        TRow row;
        row.Name = "patch+changes (this program)";
        const int64_t before = link.Bytes();
        const auto start = Clock::now();
        row.Ok = Night(image, share.Path("patch-" + tag), host, ++day, 0, way, log) && way == "patch+changes";
        row.Seconds = Seconds(start);
        row.LinkBytes = link.Bytes() - before;
        row.Ok = row.Ok && checked("patch-" + tag) && sameAsImage(served.Path("patch-" + tag + "/disk.img"));
        if (way != "patch+changes") row.Note = " (way " + way + ")\n" + log;
        rows.push_back(row);
      }
      if (percent == 1) {
        DropCaches();
        TRow row;
        row.Name = "patch+changes, ReadBackDays=14";
        const int64_t before = link.Bytes();
        const auto start = Clock::now();
        row.Ok = Night(image, share.Path("readback-" + tag), hostReadBack, day, 14, way, log) && way == "patch+changes";
        row.Seconds = Seconds(start);
        row.LinkBytes = link.Bytes() - before;
        row.Ok = row.Ok && checked("readback-" + tag);
        rows.push_back(row);
      }
      auto timed = [&](const std::string& Name, const std::string& Command, const std::string& Result) {
        DropCaches();
        TRow row;
        row.Name = Name;
        const int64_t before = link.Bytes();
        const auto start = Clock::now();
        const std::string output = Shell(Command + " 2>&1", &row.Ok);
        row.Seconds = Seconds(start);
        row.LinkBytes = link.Bytes() - before;
        const bool ran = row.Ok;
        row.Ok = row.Ok && sameAsImage(Result);
        if (!row.Ok) row.Note = ran ? " (differs from the image)" : " (" + output + ")";
        rows.push_back(row);
      };
      timed("rsync delta onto the share", "rsync --inplace --no-whole-file '" + image + "' '" +
                                              share.Path("rsync-delta-" + tag + "/disk.img") + "'",
            served.Path("rsync-delta-" + tag + "/disk.img"));
      timed("rsync over ssh", "ip netns exec " + link.Client + " rsync -e '" + ssh + "' '" + image + "' root@" +
                                  TSshServer::Shared().Address() + ":" + served.Path("rsync-ssh-" + tag + "/disk.img"),
            served.Path("rsync-ssh-" + tag + "/disk.img"));
      {
        // The floor: one read of the image, the changed blocks written over the share, flushed.
        DropCaches();
        TRow row;
        row.Name = "floor (read once, write the change)";
        const int64_t before = link.Bytes();
        const auto start = Clock::now();
        TFileDescriptor in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
        TFileDescriptor out(open(share.Path("floor-" + tag + "/disk.img").c_str(), O_WRONLY | O_CLOEXEC));
        std::vector<char> buffer(MiB);
        size_t next = 0;
        row.Ok = in.Valid() && out.Valid();
        for (int64_t i = 0; row.Ok && i < blocks; ++i) {
          row.Ok = pread(in.Fd(), buffer.data(), MiB, i * MiB) == MiB;
          if (next < changed.size() && changed[next] == i) {
            row.Ok = row.Ok && pwrite(out.Fd(), buffer.data(), MiB, i * MiB) == MiB;
            ++next;
          }
        }
        row.Ok = row.Ok && fsync(out.Fd()) == 0;
        row.Seconds = Seconds(start);
        row.LinkBytes = link.Bytes() - before;
        row.Ok = row.Ok && sameAsImage(served.Path("floor-" + tag + "/disk.img"));
        rows.push_back(row);
      }
      link.Limit(0);
      double rsyncSsh = 0;
      for (const TRow& row : rows)
        if (row.Name == "rsync over ssh") rsyncSsh = row.Seconds;
      for (const TRow& row : rows) {
        Print(row, rsyncSsh, change);
        failed = failed || !row.Ok;
      }
      // Room for the next rows.
      Shell("rm -rf '" + served.MountPoint() + "'/*-" + tag + " '" + work + "'/host*-" + tag);
    }
  }
  link.Limit(0);
  Shell("rm -rf '" + work + "'");
  return ok && !failed ? 0 : 1;
}
