#pragma once
// Writers: programs that must be quiet while a snapshot is taken. Each is described by a definition file
// (INI form) in the writers folder:
//
//   [Writer]
//   Name=Virtual machine web01
//   WriterId={5C3F3A8E-6A7B-4F3B-9D0A-1B2C3D4E5F60}
//   InstanceId={...}                     (optional; derived from WriterId and the file name)
//   Freeze=/usr/bin/virsh domfsfreeze web01
//   FreezeTimeout=60                     (seconds the freeze may take, and may last after it: a writer
//                                         frozen longer counts as failed at thaw, and a watchdog
//                                         process thaws it at the latest twice this after the freeze
//                                         began, or at once when this process dies)
//   Thaw=/usr/bin/virsh domfsthaw web01
//   ThawTimeout=60
//
//   [Component web01-disks]              (one section per component, in file order)
//   LogicalPath=vms
//   Name=web01
//   Caption=Disks of web01
//   Selectable=yes
//   File=/var/lib/libvirt/images|web01*.qcow2|no      (path|filespec|recursive; repeatable)
//
// Commands are argument vectors: words split at blanks, "double" or 'single' quotes group, a backslash
// escapes the next character; nothing is expanded and no shell is involved.

#include <string>
#include <vector>

#include "util/guid.h"

struct TWriterFileSpec {
  std::string Path;
  std::string Filespec;
  bool Recursive = false;
};

struct TWriterComponentDefinition {
  std::string LogicalPath;
  std::string Name;
  std::string Caption;
  bool Selectable = true;
  std::vector<TWriterFileSpec> Files;
};

struct TWriterDefinition {
  std::string FileName;                // the definition file
  std::string Name;
  TGUID WriterId;
  TGUID InstanceId;
  std::vector<std::string> FreezeCommand;
  int FreezeTimeoutSeconds = 60;
  std::vector<std::string> ThawCommand;
  int ThawTimeoutSeconds = 60;
  std::vector<TWriterComponentDefinition> Components;
};

// Splits a command line into its words as described above; false for an unterminated quote.
bool SplitCommandLine(const std::string& Line, std::vector<std::string>& Words);

// Reads one definition; false with a reason (file and line) when it is malformed.
bool ParseWriterDefinition(const std::string& Text, const std::string& FileName, TWriterDefinition& Definition,
                           std::string& Error);

// Every "*.ini" file of the folder, sorted by name. Broken files are left out and named in Errors.
std::vector<TWriterDefinition> LoadWriterDefinitions(const std::string& Folder, std::vector<std::string>& Errors);
