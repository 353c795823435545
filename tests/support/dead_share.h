#pragma once
// A share whose server is gone, for tests: a FUSE filesystem whose requests are never read, so every
// call that reaches it (stat, open, statfs) sleeps in the kernel. The mount lives only in a private
// mount namespace of a child process; no other process of the machine ever sees it (a walk over the
// host's mounts would hang on it). Closing the /dev/fuse descriptor aborts the connection and ends
// every waiting call; the mount is detached at the end, also when the body fails or hangs.

#include <functional>
#include <string>

// Runs Body in a grandchild process inside a fresh private mount namespace in which MountPoint (an
// existing folder) holds the dead share. Body's result is the exit status; a body that has not ended
// after LimitSeconds is ended (status 124). Answers -1 when the share could not be set up (no root,
// no /dev/fuse); Error then says why.
int WithDeadShare(const std::string& MountPoint, int LimitSeconds, const std::function<int()>& Body,
                  std::string* Error = nullptr);
