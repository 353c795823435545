/* A guest agent for the test guest: answers the host's agent commands on the port
 * "org.qemu.guest_agent.0" the way QEMU's own agent does, for the commands the backup uses. A freeze is
 * what an application does for a consistent backup: the pattern writer is asked to stop at the end of its
 * round (the file FREEZE_REQUEST), and the answer is given once it has stopped (FREEZE_DONE), then after
 * a hold of the seconds named on the command line, so that a test can act while a freeze is under way.
 * A thaw lets the writer go on. Every step is reported on the console ("agent: ..."). Built statically
 * on the host. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "freeze_files.h"

static void Say(const char* Text) {
  printf("agent: %s\n", Text);
  fflush(stdout);
}

/* The device of the agent's port: /dev/<entry> of /sys/class/virtio-ports whose name is the agent's. */
static int OpenPort(void) {
  for (;;) {
    DIR* ports = opendir("/sys/class/virtio-ports");
    struct dirent* e;
    while (ports && (e = readdir(ports)) != NULL) {
      char path[512], name[128] = "";
      snprintf(path, sizeof path, "/sys/class/virtio-ports/%s/name", e->d_name);
      FILE* f = fopen(path, "r");
      if (!f) continue;
      if (!fgets(name, sizeof name, f)) name[0] = 0;
      fclose(f);
      if (strncmp(name, "org.qemu.guest_agent.0", 22) != 0) continue;
      snprintf(path, sizeof path, "/dev/%s", e->d_name);
      int fd = open(path, O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        closedir(ports);
        Say("listening");
        return fd;
      }
    }
    if (ports) closedir(ports);
    usleep(200000);
  }
}

static void Answer(int Fd, const char* Text) {
  size_t done = 0, length = strlen(Text);
  while (done < length) {
    ssize_t n = write(Fd, Text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += (size_t)n;
  }
}

static int Exists(const char* Path) { return access(Path, F_OK) == 0; }

/* Waits (bounded) until Path exists (Wanted 1) or is gone (Wanted 0). */
static int WaitFor(const char* Path, int Wanted, int Seconds) {
  for (int i = 0; i < Seconds * 100; ++i) {
    if (Exists(Path) == Wanted) return 1;
    usleep(10000);
  }
  return 0;
}

static void Handle(int Fd, const char* Command, int HoldSeconds) {
  char reply[256];
  const char* execute = strstr(Command, "\"execute\"");
  char name[64] = "";
  if (execute) {
    const char* open = strchr(execute + 9, '"');
    const char* close = open ? strchr(open + 1, '"') : NULL;
    if (open && close && (size_t)(close - open - 1) < sizeof name) {
      memcpy(name, open + 1, (size_t)(close - open - 1));
      name[close - open - 1] = 0;
    }
  }
  if (strcmp(name, "guest-sync") == 0 || strcmp(name, "guest-sync-delimited") == 0) {
    const char* id = strstr(Command, "\"id\"");
    const char* colon = id ? strchr(id, ':') : NULL;
    unsigned long long value = colon ? strtoull(colon + 1, NULL, 10) : 0;
    snprintf(reply, sizeof reply, "%s{\"return\": %llu}\n", name[10] == '-' ? "\xff" : "", value);
  } else if (strcmp(name, "guest-ping") == 0) {
    snprintf(reply, sizeof reply, "{\"return\": {}}\n");
  } else if (strcmp(name, "guest-fsfreeze-freeze") == 0 || strcmp(name, "guest-fsfreeze-freeze-list") == 0) {
    Say("freeze asked");
    int fd = open(FREEZE_REQUEST, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    if (!WaitFor(FREEZE_DONE, 1, 60)) {
      unlink(FREEZE_REQUEST);
      Say("the writer does not stop");
      snprintf(reply, sizeof reply, "{\"error\": {\"class\": \"GenericError\", \"desc\": \"writer busy\"}}\n");
    } else {
      Say("frozen");
      sleep((unsigned)HoldSeconds);
      Say("freeze answered");
      snprintf(reply, sizeof reply, "{\"return\": 1}\n");
    }
  } else if (strcmp(name, "guest-fsfreeze-thaw") == 0) {
    int was = Exists(FREEZE_REQUEST);
    unlink(FREEZE_REQUEST);
    WaitFor(FREEZE_DONE, 0, 10);
    Say(was ? "thawed" : "thaw asked, nothing frozen");
    snprintf(reply, sizeof reply, "{\"return\": %d}\n", was);
  } else if (strcmp(name, "guest-fsfreeze-status") == 0) {
    snprintf(reply, sizeof reply, "{\"return\": \"%s\"}\n", Exists(FREEZE_REQUEST) ? "frozen" : "thawed");
  } else {
    snprintf(reply, sizeof reply,
             "{\"error\": {\"class\": \"CommandNotFound\", \"desc\": \"The command %s has not been found\"}}\n", name);
  }
  Answer(Fd, reply);
}

int main(int argc, char** argv) {
  int hold = argc > 1 ? atoi(argv[1]) : 0;
  int fd = OpenPort();
  char command[4096];
  size_t length = 0;
  int depth = 0, quoted = 0, escaped = 0;
  for (;;) {
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      usleep(100000); /* nobody on the host side */
      continue;
    }
    /* One JSON object after the other; anything between them (a resync byte 0xFF, blanks) is skipped. */
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (depth == 0 && c != '{') continue;
      if (length + 1 < sizeof command) command[length++] = c;
      if (quoted) {
        if (escaped) escaped = 0;
        else if (c == '\\') escaped = 1;
        else if (c == '"') quoted = 0;
        continue;
      }
      if (c == '"') quoted = 1;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) {
        command[length] = 0;
        Handle(fd, command, hold);
        length = 0;
      }
    }
  }
}
