/*
 * Converts provider kinds between their configuration text and the enum. Parsing ignores letter
 * case, and naming gives back the lower-case word that parsing accepts.
 */
#include "shadowcopy/service/snapshot_options.h"

#include <strings.h>

bool ParseSnapshotProviderKind(const std::string& Text, TSnapshotProviderKind& Kind) {
  struct {
    const char* Name;
    TSnapshotProviderKind Kind;
  } names[] = {{"auto", TSnapshotProviderKind::Auto},
               {"btrfs", TSnapshotProviderKind::Btrfs},
               {"reflink", TSnapshotProviderKind::Reflink},
               {"libvirt", TSnapshotProviderKind::Libvirt},
               {"none", TSnapshotProviderKind::None}};
  for (const auto& n : names) {
    // strcasecmp compares the whole string, so "btr" or "btrfs " matches no entry.
    if (strcasecmp(Text.c_str(), n.Name) == 0) {
      Kind = n.Kind;
      return true;
    }
  }
  return false;
}

const char* SnapshotProviderKindName(TSnapshotProviderKind Kind) {
  switch (Kind) {
    case TSnapshotProviderKind::Auto: return "auto";
    case TSnapshotProviderKind::Btrfs: return "btrfs";
    case TSnapshotProviderKind::Reflink: return "reflink";
    case TSnapshotProviderKind::None: return "none";
    case TSnapshotProviderKind::Libvirt: return "libvirt";
  }
  // Reached only with a value outside the enum's named members, which is then named "auto".
  return "auto";
}
