/*
 * Runs an in-memory FUSE server for one flat folder inside a forked child that stops answering
 * after a set number of writes. The child makes a private mount namespace, opens /dev/fuse, mounts
 * it on Setup.MountPoint, forks a grandchild for Body, and then serves kernel requests on a thread
 * through TServer until Body ends or runs out of time. TServer answers requests one at a time
 * under FLock and counts the writes it answers. On the write after WritesBeforeStall it sets a
 * flag that keeps Run from reading the device, so that write and every later request stay queued.
 * Setup errors reach the parent as text through a pipe, and Body's result travels back as the exit
 * status of the child.
 */
#include "support/stalling_share.h"

#include <fcntl.h>
#include <dirent.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {
// Exit status of the child or grandchild when setup does not get as far as Body. Only fail() also
// writes a reason to the report pipe, and only that reason makes the parent return -1. A bare 200
// without text is passed on as a status.
constexpr int kSetupFailed = 200;
// Node id the kernel uses for the mount's root. It never enters FNodes; file ids start at FNext =
// 2, so they never clash with it or with Find's 0.
constexpr uint64_t kRoot = FUSE_ROOT_ID;

// One file of the flat folder: its name, its whole content, its mode bits including S_IFREG, and
// its mtime in whole seconds.
struct TNode {
  std::string Name;
  std::string Data;
  uint32_t Mode = S_IFREG | 0644;
  int64_t MTime = 0;
};

// Serves one /dev/fuse connection from FNodes, a map of id to node. Run reads and handles requests
// on one thread, and Files is read by another thread after Quit. FStalled and FQuit are atomics
// because Run checks them outside FLock.
class TServer {
 public:
  // Each initial file takes the next id in the map's name order, with the current time as its
  // mtime. For example, Files {"a", "b"} gives a = 2 and b = 3.
  TServer(int Fuse, const TStallingShareSetup& Setup) : FFuse(Fuse), FSetup(Setup) {
    for (const auto& [name, data] : Setup.Files) {
      TNode node;
      node.Name = name;
      node.Data = data;
      node.MTime = time(nullptr);
      FNodes[FNext++] = node;
    }
  }
  // While stalled, Run only sleeps in 50 ms steps and never reads, so the kernel keeps every
  // pending request unanswered. Otherwise it polls in 100 ms turns, so Quit is seen within about
  // that long.
  void Run() {
    // 1 MiB plus 4096 bytes, far more than one request can hold given the 4096-byte max_write
    // announced at INIT, so each request arrives in one read.
    std::vector<char> buffer(1 << 20 | 4096);
    while (!FQuit.load()) {
      if (FStalled.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      pollfd p{FFuse, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(FFuse, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      // A failing read with another errno, or one shorter than a request header (including 0),
      // ends serving for good.
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      Handle(reinterpret_cast<const fuse_in_header*>(buffer.data()), buffer.data() + sizeof(fuse_in_header),
             static_cast<size_t>(n) - sizeof(fuse_in_header));
    }
  }
  // Only sets the flag. Run notices it at its next turn, and the caller joins the thread before it
  // reads Files.
  void Quit() { FQuit.store(true); }
  // Snapshot of the folder as name to content, taken under FLock so it never sees a half-handled
  // request.
  std::map<std::string, std::string> Files() {
    std::lock_guard<std::mutex> lock(FLock);
    std::map<std::string, std::string> files;
    for (const auto& [id, node] : FNodes) files[node.Name] = node.Data;
    return files;
  }

 private:
  // Sends one frame: a header carrying the total length, the negated errno and the request's
  // unique id, with the payload appended only on success. Reply(u, ENOENT) therefore sends a bare
  // 16-byte header with error -2.
  void Reply(uint64_t Unique, int Error, const void* Data = nullptr, size_t Size = 0) {
    fuse_out_header out{};
    out.len = static_cast<uint32_t>(sizeof(out) + (Error ? 0 : Size));
    out.error = -Error;
    out.unique = Unique;
    std::string frame(reinterpret_cast<const char*>(&out), sizeof(out));
    if (!Error && Size) frame.append(static_cast<const char*>(Data), Size);
    if (write(FFuse, frame.data(), frame.size()) < 0) {
    }
  }
  // The root is a 0755 directory with 2 links. A file has 1 link, its content length as size and
  // 512-byte blocks rounded up (1000 bytes gives 2). Its atime, mtime and ctime are all the
  // whole-second MTime with no nanoseconds.
  void Attr(uint64_t Id, fuse_attr& A) {
    A = fuse_attr{};
    A.ino = Id;
    if (Id == kRoot) {
      A.mode = S_IFDIR | 0755;
      A.nlink = 2;
    } else {
      const TNode& n = FNodes[Id];
      A.mode = n.Mode;
      A.nlink = 1;
      A.size = n.Data.size();
      A.blocks = (n.Data.size() + 511) / 512;
      A.mtime = A.ctime = A.atime = static_cast<uint64_t>(n.MTime);
    }
    A.blksize = 4096;
  }
  // Linear search over all nodes. 0 means not found, an id no node can have.
  uint64_t Find(const std::string& Name) {
    for (const auto& [id, node] : FNodes)
      if (node.Name == Name) return id;
    return 0;
  }
  // Answers LOOKUP and CREATE with the id and its attributes. CREATE appends its fuse_open_out
  // after the entry. The validity times stay zero, so the kernel does not keep the entry or its
  // attributes cached.
  void Entry(uint64_t Unique, uint64_t Id, const void* Extra = nullptr, size_t ExtraSize = 0) {
    fuse_entry_out e{};
    e.nodeid = Id;
    Attr(Id, e.attr);
    std::string data(reinterpret_cast<const char*>(&e), sizeof(e));
    if (Extra) data.append(static_cast<const char*>(Extra), ExtraSize);
    Reply(Unique, 0, data.data(), data.size());
  }
  void AttrReply(uint64_t Unique, uint64_t Id) {
    fuse_attr_out a{};
    Attr(Id, a.attr);
    Reply(Unique, 0, &a, sizeof(a));
  }

  // Handles one request by opcode with FLock held for the whole call, reply included. Arg points
  // just past the header, and Size counts the bytes after it.
  void Handle(const fuse_in_header* In, const char* Arg, size_t Size) {
    std::lock_guard<std::mutex> lock(FLock);
    const uint64_t u = In->unique;
    const uint64_t node = In->nodeid;
    // Checked before any indexing of FNodes, so an unknown id gets ENOENT or EBADF instead of
    // operator[] quietly making an empty node.
    const bool known = node == kRoot || FNodes.count(node) != 0;
    // The first request after INIT, whatever its kind, sleeps on the serving thread, so everything
    // queued behind it waits as well.
    if (In->opcode != FUSE_INIT && !FAnsweredOnce) {
      FAnsweredOnce = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(FSetup.FirstAnswerDelayMs));
    }
    switch (In->opcode) {
      case FUSE_INIT: {
        const auto* init = reinterpret_cast<const fuse_init_in*>(Arg);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // Takes the lower of the kernel's minor version and the one this header knows, so both
        // sides speak a protocol they share.
        out.minor = std::min<uint32_t>(init->minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init->max_readahead;
        out.max_write = 4096;  // small writes: the share stops in the middle of a file
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        Reply(u, 0, &out, sizeof(out));
        return;
      }
      case FUSE_LOOKUP: {
        // Only the root has entries, and Arg is the null-terminated name. A lookup inside a file,
        // or of an absent name, gets ENOENT.
        uint64_t id = node == kRoot ? Find(Arg) : 0;
        if (!id) return Reply(u, ENOENT);
        return Entry(u, id);
      }
      case FUSE_GETATTR:
        if (!known) return Reply(u, ENOENT);
        return AttrReply(u, node);
      case FUSE_SETATTR: {
        if (!known) return Reply(u, ENOENT);
        const auto* s = reinterpret_cast<const fuse_setattr_in*>(Arg);
        if (node != kRoot) {
          TNode& n = FNodes[node];
          // The mode keeps S_IFREG. A smaller size truncates the content, and a larger one pads it
          // with zero bytes. The mtime takes whole seconds. On the root nothing changes, but its
          // attributes are still answered.
          if (s->valid & FATTR_MODE) n.Mode = S_IFREG | (s->mode & 07777);
          if (s->valid & FATTR_SIZE) n.Data.resize(s->size);
          if (s->valid & FATTR_MTIME) n.MTime = static_cast<int64_t>(s->mtime);
        }
        return AttrReply(u, node);
      }
      case FUSE_OPENDIR:
      case FUSE_OPEN: {
        if (!known) return Reply(u, ENOENT);
        fuse_open_out o{};
        // The handle is just the node id; later READ and WRITE calls go by nodeid.
        o.fh = node;
        return Reply(u, 0, &o, sizeof(o));
      }
      case FUSE_READDIR: {
        const auto* r = reinterpret_cast<const fuse_read_in*>(Arg);
        // Offsets index this list: 0 and 1 are "." and "..", then the files in id order. Each
        // record's off is its index plus one, so the next READDIR resumes after it. An offset past
        // the end gives an empty reply, which ends the listing.
        std::vector<std::pair<uint64_t, std::string>> entries{{kRoot, "."}, {kRoot, ".."}};
        for (const auto& [id, n] : FNodes) entries.push_back({id, n.Name});
        std::string out;
        for (size_t i = r->offset; i < entries.size(); ++i) {
          const std::string& name = entries[i].second;
          // Record size is the name offset plus the name, rounded up to 8 bytes. "disk.img" takes
          // 24 + 8 = 32, and "a" takes 25, rounded to 32.
          size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
          if (out.size() + size > r->size) break;
          // Starts zero-filled, so the padding after the name is zero.
          std::string record(size, '\0');
          auto* d = reinterpret_cast<fuse_dirent*>(record.data());
          d->ino = entries[i].first;
          d->off = i + 1;
          d->namelen = static_cast<uint32_t>(name.size());
          d->type = entries[i].first == kRoot ? DT_DIR : DT_REG;
          std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
          out += record;
        }
        return Reply(u, 0, out.data(), out.size());
      }
      case FUSE_CREATE: {
        const auto* c = reinterpret_cast<const fuse_create_in*>(Arg);
        // The name follows fuse_create_in, and files exist only in the root. An existing name is
        // reused unless O_EXCL is set (then EEXIST). Either way the file gets the new mode and the
        // current time, and O_TRUNC empties it.
        std::string name(Arg + sizeof(fuse_create_in));
        if (node != kRoot) return Reply(u, ENOENT);
        uint64_t id = Find(name);
        if (id && (c->flags & O_EXCL)) return Reply(u, EEXIST);
        if (!id) {
          id = FNext++;
          FNodes[id].Name = name;
        }
        FNodes[id].Mode = S_IFREG | (c->mode & 07777);
        FNodes[id].MTime = time(nullptr);
        if (c->flags & O_TRUNC) FNodes[id].Data.clear();
        fuse_open_out o{};
        o.fh = id;
        return Entry(u, id, &o, sizeof(o));
      }
      case FUSE_WRITE: {
        const auto* w = reinterpret_cast<const fuse_write_in*>(Arg);
        if (!known || node == kRoot) return Reply(u, EBADF);
        // With the default of 3, writes 1 to 3 are applied and answered. The 4th is neither
        // applied nor answered, and from then on nothing more is read.
        if (FWrites >= FSetup.WritesBeforeStall) {
          // From now on nothing is answered: this write and every later call wait for good.
          FStalled.store(true);
          // Written from the serving thread just once, since no later request is read after
          // FStalled is set.
          if (!FSetup.StalledMark.empty()) std::ofstream(FSetup.StalledMark) << "stalled";
          return;
        }
        ++FWrites;
        const char* data = Arg + sizeof(fuse_write_in);
        TNode& n = FNodes[node];
        // Grows the content to offset plus size, filling any gap with zeros, and copies only the
        // bytes that actually arrived after fuse_write_in.
        if (n.Data.size() < w->offset + w->size) n.Data.resize(w->offset + w->size);
        std::memcpy(n.Data.data() + w->offset, data, std::min<size_t>(w->size, Size - sizeof(fuse_write_in)));
        fuse_write_out o{};
        o.size = w->size;
        return Reply(u, 0, &o, sizeof(o));
      }
      case FUSE_READ: {
        const auto* r = reinterpret_cast<const fuse_read_in*>(Arg);
        if (!known || node == kRoot) return Reply(u, EBADF);
        const std::string& d = FNodes[node].Data;
        // Up to r->size bytes from the offset. An offset at or past the end gives an empty reply,
        // which the kernel takes as end of file.
        std::string part = r->offset < d.size() ? d.substr(r->offset, r->size) : std::string();
        return Reply(u, 0, part.data(), part.size());
      }
      case FUSE_UNLINK: {
        // Removes the first node found with that name.
        uint64_t id = Find(Arg);
        if (!id) return Reply(u, ENOENT);
        FNodes.erase(id);
        return Reply(u, 0);
      }
      case FUSE_RENAME:
      case FUSE_RENAME2: {
        // Both names follow the fixed part, old then new, each null-terminated; the fixed part's
        // size depends on the opcode. A different node already under the new name is erased, so
        // the rename replaces it.
        size_t head = In->opcode == FUSE_RENAME ? sizeof(fuse_rename_in) : sizeof(fuse_rename2_in);
        std::string from(Arg + head);
        std::string to(Arg + head + from.size() + 1);
        uint64_t id = Find(from);
        if (!id) return Reply(u, ENOENT);
        if (uint64_t old = Find(to); old && old != id) FNodes.erase(old);
        FNodes[id].Name = to;
        return Reply(u, 0);
      }
      case FUSE_STATFS: {
        fuse_statfs_out s{};
        // 1<<20 blocks of 4096 bytes is 4 GiB, with half of it free.
        s.st.blocks = 1 << 20;
        s.st.bfree = s.st.bavail = 1 << 19;
        s.st.files = 1000;
        s.st.ffree = 900;
        s.st.bsize = s.st.frsize = 4096;
        s.st.namelen = 255;
        return Reply(u, 0, &s, sizeof(s));
      }
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FSYNC:
      case FUSE_FSYNCDIR:
      case FUSE_ACCESS:
        // These need no state here and are answered with success.
        return Reply(u, 0);
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        // No reply is sent for these.
        return;
      case FUSE_DESTROY:
        return Reply(u, 0);
      default:
        // Every opcode not handled above, such as MKDIR or LINK, gets ENOSYS.
        return Reply(u, ENOSYS);
    }
  }

  int FFuse;
  TStallingShareSetup FSetup;
  std::mutex FLock;
  std::map<uint64_t, TNode> FNodes;
  // Next id to hand out. It starts at 2 because kRoot is 1 and Find uses 0 for none.
  uint64_t FNext = 2;
  // Writes answered so far, compared with WritesBeforeStall before each new write.
  int FWrites = 0;
  bool FAnsweredOnce = false;
  // Once set, it is never cleared, so the stall lasts until the connection goes.
  std::atomic<bool> FStalled{false};
  std::atomic<bool> FQuit{false};
};

// Polls waitpid every 20 ms until Pid ends or Deadline passes. It returns the exit code, or 128
// plus the signal for a killed child (SIGKILL gives 137). It returns -1 on a wait error and -2 on
// timeout.
int WaitWithLimit(pid_t Pid, std::chrono::steady_clock::time_point Deadline) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(Pid, &status, WNOHANG);
    if (r == Pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > Deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace

// The parent reads the report pipe to end of file. That comes once every copy of the write end is
// closed: by fail()'s exit, by the child after setup, and by the grandchild, which inherits one
// and exits. Only then is the child reaped.
int WithStallingShare(const TStallingShareSetup& Setup, const std::function<int()>& Body, std::string* Error) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(report[0]);
    auto fail = [&](const char* What) {
      std::string text = std::string(What) + ": " + std::strerror(errno);
      if (write(report[1], text.data(), text.size()) < 0) {
      }
      _exit(kSetupFailed);
    };
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    // Makes every mount in the new namespace private, so the FUSE mount and its later detach never
    // reach the host's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) fail("open /dev/fuse");
    // fd hands the opened device to the kernel, rootmode is the root's file type (a directory),
    // and allow_other lets users other than the mounting one use the share.
    std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("pallaston-stalling", Setup.MountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      fail("mount fuse");
    // The body is started before the server thread: a fork of a process with threads is not safe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Setup.LimitSeconds);
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) fail("pipe");
    // The grandchild closes its copy of the device, so the child's close later is the last one and
    // ends the connection.
    pid_t body = fork();
    if (body == 0) {
      close(fuse);
      close(go[1]);
      char c;
      // If the child dies before sending go, this read sees end of file and Body never runs.
      if (read(go[0], &c, 1) != 1) _exit(kSetupFailed);
      _exit(Body());
    }
    close(go[0]);
    TServer server(fuse, Setup);
    std::thread serving([&] { server.Run(); });
    close(report[1]);
    // Sent only after the server thread runs and report[1] is closed, so Body's calls find a share
    // that answers.
    if (write(go[1], "g", 1) != 1) {
    }
    close(go[1]);
    // kSetupFailed when the fork failed. Otherwise WaitWithLimit's result, with the deadline
    // counted from before Body was forked.
    int status = body < 0 ? kSetupFailed : WaitWithLimit(body, deadline);
    // A body past its limit is killed and reaped within a further 30 s, and its status is set to
    // 124 whatever the kill produced.
    if (status == -2) {
      kill(body, SIGKILL);
      WaitWithLimit(body, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      status = 124;
    }
    // The server is stopped and joined before Files is read, so the dump sees the final state.
    server.Quit();
    serving.join();
    if (!Setup.FinalState.empty()) {
      std::ofstream out(Setup.FinalState);
      // Each line holds the name, a tab, the byte count, a tab, the raw content and a newline. The
      // count lets a reader take content that contains tabs or newlines.
      for (const auto& [name, data] : server.Files()) out << name << '\t' << data.size() << '\t' << data << '\n';
    }
    // The connection goes with its last descriptor: every call still waiting on the share returns.
    close(fuse);
    umount2(Setup.MountPoint.c_str(), MNT_DETACH);
    // Only a wait error (-1) is left negative here, and it becomes kSetupFailed. Body's result
    // leaves as an 8-bit exit code, so values outside 0 to 255 arrive reduced.
    _exit(status < 0 ? kSetupFailed : status);
  }
  close(report[1]);
  std::string setupError;
  char buffer[512];
  // Only fail() writes to this pipe, so any text at all means setup failed.
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) setupError.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!setupError.empty()) {
    if (Error) *Error = setupError;
    return -1;
  }
  // Body's result, 124 on timeout, or 128 plus the signal that ended the child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the name up to the tab, the size up to the next tab, exactly that many content bytes, then
// skips the newline. "a\t3\tx\ty\n" gives a mapped to "x\ty". A missing file gives an empty map.
std::map<std::string, std::string> ReadStallingShareState(const std::string& Path) {
  std::map<std::string, std::string> files;
  std::ifstream in(Path);
  for (std::string name; std::getline(in, name, '\t');) {
    std::string size;
    std::getline(in, size, '\t');
    std::string data(std::stoul(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    in.get();
    files[name] = data;
  }
  return files;
}
