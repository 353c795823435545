/*
 * Questions a running test domain through libvirt and /proc. It pings the guest agent, streams a
 * screenshot from the daemon and converts it to PNG, checks that QEMU holds given files open, and
 * reads the security models from the daemon's capabilities. Each function frees the strings and
 * streams libvirt hands it.
 */
#include "boottest/test_domain_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <libvirt/libvirt-qemu.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "boottest/domain_xml.h"
#include "boottest/png_image.h"
#include "shadowcopy/service/libvirt_domains.h"

namespace {
// A screen larger than this is no screenshot.
constexpr size_t MaxScreenshotBytes = 64u << 20;
const char* const QemuRunFolder = "/run/libvirt/qemu/";
}  // namespace

bool GuestAgentAnswers(virDomainPtr Domain, int TimeoutSeconds) {
  char* answer = virDomainQemuAgentCommand(Domain, "{\"execute\":\"guest-ping\"}", TimeoutSeconds, 0);
  if (!answer) return false;
  // An error reply has no "return" key, so only a real answer counts.
  const bool ok = std::string(answer).find("\"return\"") != std::string::npos;
  std::free(answer);
  return ok;
}

std::string DomainScreenshotPng(virConnectPtr Connection, virDomainPtr Domain, std::string& Error) {
  virStreamPtr stream = virStreamNew(Connection, 0);
  if (!stream) {
    Error = "no stream for the screenshot: " + LibvirtLastError();
    return "";
  }
  char* mime = virDomainScreenshot(Domain, stream, 0, 0);
  if (!mime) {
    Error = "no screenshot: " + LibvirtLastError();
    virStreamFree(stream);
    return "";
  }
  // The MIME type is dropped unread; PngFromScreenshot tells the format from the bytes themselves.
  std::free(mime);
  std::string picture;
  char buffer[65536];
  int n;
  while ((n = virStreamRecv(stream, buffer, sizeof buffer)) > 0) {
    picture.append(buffer, static_cast<size_t>(n));
    if (picture.size() > MaxScreenshotBytes) break;
  }
  // A loop stopped by the size cap leaves n positive, so the size is checked as well as n.
  if (n < 0 || picture.size() > MaxScreenshotBytes) {
    Error = n < 0 ? "the screenshot broke off: " + LibvirtLastError() : std::string("the screenshot is too large");
    virStreamAbort(stream);
    virStreamFree(stream);
    return "";
  }
  virStreamFinish(stream);
  virStreamFree(stream);
  return PngFromScreenshot(picture, Error);
}

bool QemuHoldsFiles(const std::string& Name, const std::vector<std::pair<dev_t, ino_t>>& Wanted, std::string& Error) {
  const std::string pidFile = QemuRunFolder + Name + ".pid";
  // O_NOFOLLOW refuses a pid file that is a symbolic link; strtol stops at the newline after the
  // number.
  const int fd = open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  char text[32] = {};
  const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  if (pid <= 0) {
    Error = "the test domain's QEMU process is not found (" + pidFile + ")";
    return false;
  }
  std::vector<std::pair<dev_t, ino_t>> held;
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fdFolder.c_str());
  if (!folder) {
    Error = "the open files of QEMU (" + fdFolder + ") cannot be read";
    return false;
  }
  while (dirent* e = readdir(folder)) {
    struct stat st {};
    // With no flags, fstatat follows each /proc fd link to the open file, so device and inode
    // belong to what QEMU really holds; only regular files are kept.
    if (fstatat(dirfd(folder), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) held.emplace_back(st.st_dev, st.st_ino);
  }
  closedir(folder);
  for (const auto& file : Wanted) {
    if (std::find(held.begin(), held.end(), file) == held.end()) {
      Error = "QEMU did not open the copy that was checked (was it replaced in between?)";
      return false;
    }
  }
  return true;
}

std::vector<std::string> DaemonSecurityModels(virConnectPtr Connection) {
  std::vector<std::string> models;
  char* caps = virConnectGetCapabilities(Connection);
  if (!caps) return models;
  const std::string xml = caps;
  std::free(caps);
  for (const TXmlElement& secmodel : FindXmlElements(xml, "secmodel")) {
    TXmlElement model;
    // Only the first model inside each secmodel element is taken.
    if (FindXmlElement(xml, "model", secmodel.Begin, secmodel.End, model)) models.push_back(XmlInnerText(xml, model));
  }
  return models;
}
