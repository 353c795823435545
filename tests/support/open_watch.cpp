/*
 * Watches planted paths with one non-blocking inotify descriptor and collects, in order and
 * without repeats, the paths whose watch has seen an open; what Opened gathers accumulates across
 * calls.
 */
#include "support/open_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

TOpenWatch::TOpenWatch() : FFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

TOpenWatch::~TOpenWatch() {
  if (FFd >= 0) close(FFd);
}

bool TOpenWatch::Add(const std::string& Path) {
  if (FFd < 0) return false;
  const int wd = inotify_add_watch(FFd, Path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
  if (wd < 0) return false;
  FWatches.emplace_back(wd, Path);
  return true;
}

std::vector<std::string> TOpenWatch::Opened() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(FFd, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop instead of waiting.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN)
        for (const auto& [wd, path] : FWatches)
          if (wd == event->wd && std::find(FOpened.begin(), FOpened.end(), path) == FOpened.end())
            FOpened.push_back(path);
      // Events vary in length: a 16-byte header plus len name bytes, which are zero for a watch on
      // the file itself.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return FOpened;
}

bool MakeHarmlessDevice(const std::string& Path) { return mknod(Path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }
