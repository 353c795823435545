#pragma once
// A share whose server stops answering in the middle of a copy, for tests: a small FUSE filesystem of
// one folder, held in memory, that answers every call until a number of writes have been answered and
// then answers nothing more, as a server does whose ssh or SMB session froze or a hard NFS mount whose
// server died. A process whose call is then taken by the share waits in the kernel until the share goes
// away, SIGKILL or not.
//
// As with the dead share, the mount lives only in a private mount namespace of a child process; at the
// end the connection is aborted (every waiting call returns) and the mount detached.

#include <functional>
#include <map>
#include <string>

struct TStallingShareSetup {
  std::string MountPoint;                    // an existing folder
  std::map<std::string, std::string> Files;  // the folder's files at the start
  int WritesBeforeStall = 3;                 // writes answered before the share stops answering
  int FirstAnswerDelayMs = 0;                // the first call after the mount waits this long for its answer,
                                             // as on a server whose disks spin up
  std::string StalledMark;                   // a file made (outside the share) once it stops answering
  std::string FinalState;                    // where the files are written at the end: "name\tsize\tcontent\n"
  int LimitSeconds = 120;                    // a body not ended by then is killed (status 124)
};

// Runs Body in a grandchild process inside the namespace that holds the share; answers Body's result,
// or -1 when the share could not be set up (Error then says why).
int WithStallingShare(const TStallingShareSetup& Setup, const std::function<int()>& Body, std::string* Error = nullptr);

// Reads FinalState back: name -> content.
std::map<std::string, std::string> ReadStallingShareState(const std::string& Path);
