#pragma once
// Tells whether anything opened the files a test planted: an inotify watch for IN_OPEN on each. A look
// with O_PATH (or stat) is no open and does not count; an open for reading or writing does.

#include <string>
#include <vector>

class TOpenWatch {
 public:
  TOpenWatch();
  ~TOpenWatch();
  TOpenWatch(const TOpenWatch&) = delete;
  TOpenWatch& operator=(const TOpenWatch&) = delete;

  // Watches Path (not following a link); false when it cannot be watched.
  bool Add(const std::string& Path);
  // The watched paths opened since they were added (each once), read without waiting.
  std::vector<std::string> Opened();

 private:
  int FFd = -1;
  std::vector<std::pair<int, std::string>> FWatches;
  std::vector<std::string> FOpened;
};

// Makes a character device node at Path with the numbers of /dev/null (opening it has no effect, but is
// seen); false when the filesystem refuses it.
bool MakeHarmlessDevice(const std::string& Path);
