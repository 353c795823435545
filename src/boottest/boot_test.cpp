/*
 * Runs a boot test under an exclusive slot. It reads the original domain's inactive definition,
 * checks that every file-backed disk has a copy, and starts a paused throw-away domain whose disks
 * are qcow2 overlays over those copies in a private folder. Once QEMU is seen holding exactly the
 * checked copies, the guest is resumed and watched through its agent or console log until an
 * answer, a stop, its end or the time-out. TBootTestTeardown destroys the domain and removes the
 * folder on every return path.
 */
#include "boottest/boot_test.h"

#include <fcntl.h>
#include <libvirt/libvirt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <thread>

#include "boottest/boot_test_slot.h"
#include "boottest/overlay_file.h"
#include "boottest/test_domain_checks.h"
#include "boottest/test_domain_definition.h"
#include "shadowcopy/service/libvirt_domains.h"
#include "util/file_descriptor.h"
#include "util/guid.h"

namespace {

// A guest agent is asked at most this long each time, so a stop or the time-out is seen in time.
constexpr int PingSeconds = 2;

// Letters, digits, "-", "_" and "." of Text; anything else becomes "_" (a domain's and a folder's name).
std::string NamePart(const std::string& Text) {
  std::string out;
  // Each byte outside the allowed set becomes one "_", so "Web server #1" gives "Web_server__1".
  for (const unsigned char c : Text) out += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '_';
  return out.substr(0, 64);
}

bool CopyFile(const std::string& From, const std::string& To, std::string& Error) {
  TFileDescriptor in(open(From.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_EXCL makes the copy fail when the destination already exists, rather than writing into a
  // file this code did not create.
  TFileDescriptor out(open(To.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!in.Valid() || !out.Valid()) {
    Error = "the firmware's variable store " + From + " cannot be copied";
    return false;
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(in.Fd(), buffer, sizeof buffer)) > 0)
    if (write(out.Fd(), buffer, static_cast<size_t>(n)) != n) n = -1;
  if (n < 0) Error = "the firmware's variable store " + From + " cannot be copied";
  // True only when reading reached the end of the source, that is, when read returned 0.
  return n == 0;
}

// The whole file is read again on each call, since the guest keeps appending to it.
bool ConsoleShowsOutput(const std::string& Console, bool& LoginPrompt) {
  TFileDescriptor fd(open(Console.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return false;
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd.Fd(), buffer, sizeof buffer)) > 0 && text.size() < (4u << 20)) text.append(buffer, static_cast<size_t>(n));
  LoginPrompt = text.find("login:") != std::string::npos;
  return !text.empty();
}

// Everything the test made, undone in reverse order whatever way the test ends.
class TBootTestTeardown {
 public:
  explicit TBootTestTeardown(TBootTestSlot& Slot) : FSlot(Slot) {}
  // Runs before the slot's destructor, because RunBootTest declares the teardown after the slot,
  // so the record is forgotten while the lock is still held.
  ~TBootTestTeardown() {
    std::string error;
    if (FDomain) {
      virDomainDestroy(FDomain);
      virDomainFree(FDomain);
    }
    if (!FRecord.Folder.empty()) {
      FRecord.Uuid.clear();  // destroyed above
      // The record stays when clearing fails, so that the next run's ClearLeftOver tries again.
      if (ClearBootTest(FRecord, error)) FSlot.Forget();
      else if (FLog) FLog("Warning: " + error);
    }
  }
  // What Save wrote to the slot; an empty Folder means there is no folder of this test to remove.
  TBootTestRecord FRecord;
  // The running test domain, destroyed and freed by the destructor; null until it starts.
  virDomainPtr FDomain = nullptr;
  std::function<void(const std::string&)> FLog;

 private:
  TBootTestSlot& FSlot;
};

}  // namespace

const char* BootTestStateText(TBootTestState State) {
  switch (State) {
    case TBootTestState::Ok: return "ok";
    case TBootTestState::NotConfirmed: return "not confirmed";
    case TBootTestState::NoAnswer: return "no answer";
    // NotPossible leaves the switch, so it shares the final return with any value outside the
    // enumeration.
    case TBootTestState::NotPossible: break;
  }
  return "not possible";
}

std::string BootTestScreenshotPath(const std::string& LogFolder, const std::string& Job) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  // An empty LogFolder puts the file in the current folder, and a trailing "/" is not doubled.
  const std::string folder = LogFolder.empty() ? std::string(".") : LogFolder;
  return folder + (folder.back() == '/' ? "" : "/") + "Pallaston_" + stamp + "_" + NamePart(Job) + ".png";
}

std::string BootTestResultText(const TBootTestResult& Result) {
  std::string text = BootTestStateText(Result.State);
  if (Result.State == TBootTestState::Ok || Result.State == TBootTestState::NotConfirmed)
    text += " after " + std::to_string(static_cast<int>(Result.Seconds + 0.5)) + " s";
  if (!Result.Stamp.empty()) text += " (copies of " + Result.Stamp + ")";
  if (!Result.Reason.empty()) text += ": " + Result.Reason;
  return text;
}

TBootTestResult RunBootTest(const TBootTestRequest& Request) {
  TBootTestResult result;
  auto log = [&](const std::string& Line) {
    if (Request.Log) Request.Log(Line);
  };
  auto notPossible = [&](const std::string& Why) {
    result.State = TBootTestState::NotPossible;
    result.Reason = Why;
    return result;
  };
  // Stamps have the form YYYY-MM-DD_HHMMSS, so the greatest string is the newest copy.
  for (const TBootTestCopy& copy : Request.Copies)
    if (copy.Stamp > result.Stamp) result.Stamp = copy.Stamp;

  TBootTestSlot slot;
  std::string error;
  // Held until the function returns; a second concurrent test fails here, before anything is made.
  if (!slot.Take(Request.StateDir, error)) return notPossible(error);
  // Whatever a killed run left (a domain, a folder) is removed before this test makes its own.
  for (const std::string& line : slot.ClearLeftOver()) log(line);

  TLibvirtConnection connection;
  if (!connection.Open(Request.Uri, error)) return notPossible(error);
  TLibvirtDomainHandle original(connection, Request.DomainUuid);
  char* inactive = original ? virDomainGetXMLDesc(original.Handle(), VIR_DOMAIN_XML_INACTIVE) : nullptr;
  if (!inactive) return notPossible("the domain " + Request.DomainUuid + " is not found: " + LibvirtLastError());
  const std::string originalXml = inactive;
  std::free(inactive);
  if (const char* name = virDomainGetName(original.Handle())) result.Domain = name;
  TLibvirtDomain described;
  ParseLibvirtDomainXml(originalXml, described);
  TOriginalDomain shape;
  if (!ReadOriginalDomain(originalXml, shape, error)) return notPossible(error);
  // Refuses the test when any file-backed disk of the domain has no copy in the request, naming
  // that disk's source path in the reason.
  for (const std::string& target : shape.FileDisks) {
    if (std::none_of(Request.Copies.begin(), Request.Copies.end(), [&](const TBootTestCopy& C) { return C.Target == target; })) {
      std::string source;
      for (const TLibvirtDisk& disk : described.Disks)
        if (disk.Target == target) source = disk.Source;
      return notPossible("disk " + target + " \"" + source + "\" of domain " + result.Domain + " is copied by no job");
    }
  }

  const std::string name = BootTestPrefix + NamePart(Request.Job) + "-" + NamePart(result.Stamp);
  // Declared after slot so that it is destroyed first; from here on, each return tears down
  // whatever exists so far.
  TBootTestTeardown teardown(slot);
  teardown.FLog = Request.Log;
  // Its result is not checked: an existing WorkDir is fine, and a missing one makes the mkdir of
  // the test folder below fail.
  mkdir(Request.WorkDir.c_str(), 0700);
  const std::string folder = Request.WorkDir + "/" + name;
  teardown.FRecord = {Request.Uri, name, GUIDToString(NewGUID()), folder};
  // The braces of the GUID's text are no part of a UUID.
  std::string& uuid = teardown.FRecord.Uuid;
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '{'), uuid.end());
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '}'), uuid.end());
  // Recorded before anything exists, so that a kill at any later moment leaves nothing unrecorded.
  if (!slot.Save(teardown.FRecord, error)) return notPossible(error);
  // On failure Folder is cleared so the teardown removes nothing, since a folder of that name that
  // already existed was not made by this test.
  if (mkdir(folder.c_str(), 0700) != 0) {
    teardown.FRecord.Folder.clear();
    slot.Forget();
    return notPossible("cannot make the test folder " + folder + ": " + std::strerror(errno));
  }

  TBootTestDefinition definition;
  definition.Name = name;
  definition.Uuid = uuid;
  definition.MemoryCapMiB = Request.MaxMemoryMiB;
  definition.Console = folder + "/console.log";
  definition.SecurityModels = DaemonSecurityModels(connection.Handle());
  // Device and inode of each checked copy, later compared with the files QEMU holds open.
  std::vector<std::pair<dev_t, ino_t>> copies;
  for (const TBootTestCopy& copy : Request.Copies) {
    // Copies for disks that are not file-backed in the original are not attached.
    if (std::find(shape.FileDisks.begin(), shape.FileDisks.end(), copy.Target) == shape.FileDisks.end()) continue;
    // The copy's format is the original disk's, or "raw" when the definition names none.
    std::string format = "raw";
    for (const TLibvirtDisk& disk : described.Disks)
      if (disk.Target == copy.Target && !disk.Format.empty()) format = disk.Format;
    TBootTestDisk disk{copy.Target, folder + "/" + copy.Target + ".qcow2", copy.Path, format};
    // The overlay is sized like the copy, whose size was taken when it was checked.
    if (!CreateOverlayFile(disk.Overlay, disk.Copy, disk.CopyFormat, copy.Stat.st_size, error)) return notPossible(error);
    definition.Disks.push_back(disk);
    copies.emplace_back(copy.Stat.st_dev, copy.Stat.st_ino);
  }
  if (!shape.Nvram.empty()) {
    // The firmware's variables are copied into the folder, so the guest writes to this copy and
    // not to the original store.
    definition.Nvram = folder + "/VARS.fd";
    if (!CopyFile(shape.Nvram, definition.Nvram, error)) return notPossible(error);
  }
  std::string xml;
  if (!BootTestDomainXml(originalXml, definition, xml, error)) return notPossible(error);

  // Paused until QEMU is seen holding the very copies that were checked: no guest code runs before.
  // Auto-destroyed when this connection closes, so a killed run leaves no running guest.
  teardown.FDomain = virDomainCreateXML(connection.Handle(), xml.c_str(),
                                        VIR_DOMAIN_START_PAUSED | VIR_DOMAIN_START_AUTODESTROY);
  if (!teardown.FDomain) return notPossible("the test domain does not start: " + LibvirtLastError());
  if (!QemuHoldsFiles(name, copies, error)) return notPossible(error);
  if (Request.OnStarted) Request.OnStarted(name);
  log("Boot test of domain " + result.Domain + " from the copies of " + result.Stamp + " started as " + name);
  // The clock starts before the resume, so Seconds covers the guest's whole run.
  const auto start = std::chrono::steady_clock::now();
  if (virDomainResume(teardown.FDomain) != 0) return notPossible("the test domain does not run: " + LibvirtLastError());

  // Preset so that every exit from the loop other than an answer keeps NoAnswer; the stop and end
  // branches replace only the reason.
  result.State = TBootTestState::NoAnswer;
  result.Reason = "nothing answered within " + std::to_string(Request.TimeOutSeconds) + " s";
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  bool login = false;
  while (true) {
    if (Request.Stop && Request.Stop()) {
      result.Reason = "stopped after " + std::to_string(static_cast<int>(elapsed())) + " s";
      break;
    }
    if (virDomainIsActive(teardown.FDomain) != 1) {
      result.Reason = "the guest ended after " + std::to_string(static_cast<int>(elapsed())) + " s without an answer";
      break;
    }
    // With an agent, each try waits up to PingSeconds; without one, the console must show
    // "login:".
    if (shape.Agent ? GuestAgentAnswers(teardown.FDomain, PingSeconds)
                    : ConsoleShowsOutput(definition.Console, login) && login) {
      result.State = shape.Agent ? TBootTestState::Ok : TBootTestState::NotConfirmed;
      break;
    }
    if (elapsed() >= Request.TimeOutSeconds) {
      // At the time-out, console output without a login prompt still counts as NotConfirmed.
      if (!shape.Agent && ConsoleShowsOutput(definition.Console, login)) result.State = TBootTestState::NotConfirmed;
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  result.Seconds = elapsed();
  // The reason is kept only for NoAnswer, as set by the stop, end or time-out branch.
  if (result.State != TBootTestState::NoAnswer) result.Reason.clear();
  if (result.State == TBootTestState::NotConfirmed)
    result.Reason = "the guest has no agent; its console shows it running";

  if (!Request.ScreenshotPath.empty()) {
    // Taken while the test domain still runs; the teardown destroys it only after this function
    // returns.
    const std::string png = DomainScreenshotPng(connection.Handle(), teardown.FDomain, error);
    TFileDescriptor out(png.empty() ? -1
                                    : open(Request.ScreenshotPath.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Result.Screenshot is set only when the whole PNG was written; otherwise the reason is logged
    // as a warning.
    if (out.Valid() && write(out.Fd(), png.data(), png.size()) == static_cast<ssize_t>(png.size()))
      result.Screenshot = Request.ScreenshotPath;
    else
      log("Warning: the boot test's screenshot is not kept: " + (png.empty() ? error : std::string(std::strerror(errno))));
  }
  return result;
}
