#include "shadowcopy/service/service_settings.h"

#include "config/u_programm.h"

// Copies provider, writers folder, state folder and libvirt URI from the program settings
// unchecked, and moves the log callback in.
TSnapshotServiceOptions SnapshotServiceOptionsFrom(const TProgramm& Programm,
                                                   std::function<void(const std::string&)> OnLogMessage) {
  TSnapshotServiceOptions options;
  options.Provider = Programm.SnapshotProvider();
  options.WritersDir = Programm.WritersDir();
  options.StateDir = Programm.SnapshotStateDir();
  options.LibvirtURI = Programm.LibvirtURI();
  options.OnLogMessage = std::move(OnLogMessage);
  return options;
}
