// pallaston-cli config init [PATH]: the commented settings template, for a first configuration without
// the window program.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cli/cli_template.h"
#include "cli/command.h"
#include "util/file_descriptor.h"
#include "util/folder_by_path.h"

namespace {
int RunConfigInit(const TCliContext& Context) {
  if (Context.Args.size() > 1) {
    CliError("config init takes at most one path");
    return 2;
  }
  const std::string path = Context.Args.empty() ? Context.ConfigPath : Context.Args[0];
  // Never over an existing file (nor through a link planted in its place or on the folder's way);
  // readable for the owner only, since the file will hold the enciphered SMTP password.
  std::string reason;
  TFileDescriptor folder = OpenFolderByPath(FolderOfPath(path), reason);
  if (!folder.Valid()) {
    CliError(path + " cannot be created: " + reason);
    return 1;
  }
  const std::string name = NameOfPath(path);
  TFileDescriptor fd(openat(folder.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Fd() < 0) {
    if (errno == EEXIST) {
      CliError(path + " exists already and is left as it is");
      return 1;
    }
    CliError(path + " cannot be created: " + std::strerror(errno));
    return 1;
  }
  const std::string text = SettingsTemplate();
  size_t done = 0;
  std::string error;
  while (done < text.size()) {
    const ssize_t n = write(fd.Fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error.empty() && fchmod(fd.Fd(), 0600) != 0) error = std::strerror(errno);
  if (error.empty() && fsync(fd.Fd()) != 0) error = std::strerror(errno);
  if (!error.empty()) {
    fd.Close();
    unlinkat(folder.Fd(), name.c_str(), 0);
    CliError(path + " cannot be written: " + error);
    return 1;
  }
  std::cout << "Wrote the settings template to " << path << "\n";
  return 0;
}

TCliCommandRegistration registration(
    {"config init", "[PATH]",
     "writes the commented settings template (never over an existing file)\n"
     "Writes to PATH, else to the settings file in use (--config, the file beside the program, or\n"
     "/etc/pallaston/pallaston.ini), with mode 0600. An existing file is never replaced (status 1).",
     RunConfigInit});
}  // namespace
