#pragma once
// Opens a file below a folder the way root may read files that other users can write links into.
//
// A user who can write a source folder can put a symbolic link where a file is expected (evil.img ->
// /etc/shadow, or a folder -> a folder only root may read); a plain open by root follows it. Here a link
// is followed only when the whole path stays below the folder (an absolute link and a ".." that climbs
// out are refused, so a link in a snapshot never leads to a live file) and every link on the way belongs
// to root or to the owner of the file it leads to: nobody gets a file through a link that they could not
// have named themselves.
//
// The path is walked one name at a time from descriptors already held, and every link is judged on the
// descriptor its text was read from: the user cannot swap a link for something else between the check
// and the open, since nothing is looked up by name twice.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct TOpenBelow {
  int Fd = -1;              // open for reading, owned by the caller; -1 when refused or not found
  bool ThroughLink = false; // a symbolic link was on the way
  std::string Reason;       // why Fd is -1
  // When the last name of the path, as given, is itself a link: its text and owner as they were read.
  bool LastIsLink = false;
  std::string LastLinkText;
  uid_t LastLinkUid = 0;
  gid_t LastLinkGid = 0;
  // The folder in which the file was found, as it was opened.
  struct stat Folder {};
};

// Root: a folder descriptor (O_PATH is enough). Relative: the path below it ("a/b.img", leading "/" allowed).
TOpenBelow OpenBelow(int Root, const std::string& Relative);
