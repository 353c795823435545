// Admin commands over the requester's writer listings: the writers' metadata and their status.

#include "cli/command.h"
#include "cli/snapshot_admin.h"
#include "config/u_settings.h"
#include "shadowcopy/service/libvirt_listing.h"

#include <iostream>

namespace {

// Any argument other than --detailed or -d ends the command with status 2, before the requester is
// started.
int RunList(const TCliContext& Context) {
  bool detailed = false;
  for (const std::string& a : Context.Args) {
    if (a == "--detailed" || a == "-d") {
      detailed = true;
    } else {
      CliError("unknown argument \"" + a + "\"");
      return 2;
    }
  }
  int status = RunWithRequester(Context, TRequesterUse::ReadOnly, [detailed](TVolumeShadowCopy& Requester) {
    Requester.GatherWriterMetadata();
    Requester.ListWriterMetadata(detailed);
  });
  // Virtual machines are quiet while their disks switch to overlays: the libvirt provider is their writer.
  TSettings settings;
  // As in snapshots list, settings that fail to load turn a zero status into 1 and keep any other
  // status.
  if (!LoadSettingsForListing(Context, settings)) return status == 0 ? 1 : status;
  // One line per libvirt disk on the configured connection URI, printed after the requester's own
  // listing.
  for (const std::string& line : LibvirtDiskLines(settings.Programm().LibvirtURI())) std::cout << line << "\n";
  std::cout.flush();
  return status;
}

int RunStatus(const TCliContext& Context) {
  if (!Context.Args.empty()) {
    CliError("writers status takes no arguments");
    return 2;
  }
  return RunWithRequester(Context, TRequesterUse::ReadOnly, [](TVolumeShadowCopy& Requester) {
    Requester.GatherWriterMetadata();
    Requester.GatherWriterStatus();
    Requester.ListWriterStatus();
  });
}

TCliCommandRegistration list({"writers list", "[--detailed]",
                              "lists the writers of the writers folder (with their files when detailed)", RunList});
TCliCommandRegistration status({"writers status", "", "lists every writer's status", RunStatus});
}  // namespace
