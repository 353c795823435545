#include "dialogs/source_entry.h"

#include "shadowcopy/service/volumes.h"

TSourceEntryCheck CheckSourceEntry(const std::string& Entry, const std::string& FirstEntry, bool ListEmpty) {
  const std::string MountPoint = MountPointOfPath(Entry);
  if (MountPoint.empty() || IsOnNetworkFilesystem(Entry)) return TSourceEntryCheck::NotLocal;
  if (ListEmpty) return TSourceEntryCheck::Accepted;
  // A first entry that cannot be placed (an empty one from a hand-edited file) names no volume at all.
  const std::string FirstMountPoint = MountPointOfPath(FirstEntry);
  if (FirstMountPoint.empty() || FirstMountPoint != MountPoint) return TSourceEntryCheck::OtherVolume;
  return TSourceEntryCheck::Accepted;
}
