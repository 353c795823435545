// Which writers take part in a snapshot and which of their components are added to the backup.

#include "shadowcopy/VssText.h"
#include "shadowcopy/VssUtils.h"

namespace {

// A writer can be named in the lists by its name, its writer id or its instance id, so all three
// texts are tried as keys.
std::vector<std::string> WriterKeys(const TVssWriter& Writer) {
  return {Writer.WriterName(), Writer.WriterId(), Writer.InstanceId()};
}

// Builds one "writer:component" key per writer key; with writer name W and component full path P
// the first key is "W:P", and the two id-based keys take the same shape.
std::vector<std::string> ComponentKeys(const TVssWriter& Writer, const TVssComponent& Component) {
  std::vector<std::string> Keys;
  for (const auto& Key : WriterKeys(Writer)) Keys.push_back(Key + ":" + Component.FullPath());
  return Keys;
}

// Returns true as soon as VssListHolds finds one of the keys in the list; an empty key list gives
// false.
bool ListHoldsAny(const std::vector<std::string>& List, const std::vector<std::string>& Keys) {
  for (const auto& Key : Keys)
    if (VssListHolds(List, Key)) return true;
  return false;
}

// Matches one user entry against the keys with VssSameText, so an entry such as "W:P" selects a
// component whichever of the writer's keys it uses.
bool AnyKeyEquals(const std::vector<std::string>& Keys, const std::string& Entry) {
  for (const auto& Key : Keys)
    if (VssSameText(Key, Entry)) return true;
  return false;
}

// The exception carries no text; the log lines written just before each call give the reason.
[[noreturn]] void RaiseInvalidArg() { throw EComError("", E_INVALIDARG); }

} // namespace

// The steps run in a fixed order because each reads the flags the earlier ones set. First come
// direct exclusions, then components whose volumes lie outside the shadow set, then ancestors of
// excluded components, then whole writers, and only then the explicit-inclusion flags.
// Verification comes after all flags are final, and components are added last. Either list may be
// null, which means no exclusions or nothing to verify.
void TVolumeShadowCopy::SelectComponentsForBackup(const std::vector<std::string>& ShadowSourceVolumes,
                                                  const std::vector<std::string>* ExcludedWriterAndComponentList,
                                                  const std::vector<std::string>* IncludedWriterAndComponentList) {
  DiscoverDirectlyExcludedComponents(ExcludedWriterAndComponentList);
  DiscoverNonShadowedExcludedComponents(ShadowSourceVolumes);
  DiscoverAllExcludedComponents();
  DiscoverExcludedWriters();
  DiscoverExplicitlyIncludedComponents();
  WriteLineToLog("Verifying explicitly specified writers/components ...");
  if (IncludedWriterAndComponentList)
    for (const auto& Entry : *IncludedWriterAndComponentList) {
      // Any colon marks a writer-and-component entry; an entry without one names a whole writer.
      if (Entry.find(':') != std::string::npos)
        VerifyExplicitlyIncludedComponent(Entry);
      else
        VerifyExplicitlyIncludedWriter(Entry);
    }
  SelectExplicitelyIncludedComponents();
}

void TVolumeShadowCopy::DiscoverDirectlyExcludedComponents(const std::vector<std::string>* excluded) {
  ReportStep(5);
  for (const auto& Writer : FWriterList) {
    // A writer matched by any of its own keys is excluded whole; its components keep their flags
    // and are neither examined nor logged.
    if (excluded && ListHoldsAny(*excluded, WriterKeys(*Writer))) {
      Writer->SetIsExcluded(true);
      continue;
    }
    for (const auto& Component : Writer->Components())
      if (excluded && ListHoldsAny(*excluded, ComponentKeys(*Writer, *Component))) {
        WriteLineToLog(VssFormat("- Component \"%s\" from writer \"%s\" is explicitly excluded from backup",
                                 Component->FullPath().c_str(), Writer->WriterName().c_str()));
        Component->SetIsExcluded(true);
      }
    // A writer left with no unexcluded component is excluded too, and so is a writer that has no
    // components at all.
    bool AnyLeft = false;
    for (const auto& Component : Writer->Components())
      if (!Component->IsExcluded()) AnyLeft = true;
    if (!AnyLeft) {
      WriteLineToLog(VssFormat("- Excluding writer \"%s\" since it has no selected components for restore.",
                               Writer->WriterName().c_str()));
      Writer->SetIsExcluded(true);
    }
  }
}

void TVolumeShadowCopy::DiscoverNonShadowedExcludedComponents(const std::vector<std::string>& volumes) {
  ReportStep(6);
  for (const auto& Writer : FWriterList) {
    WriteLineToLog(VssFormat(" * Writer: \"%s\":", Writer->WriterName().c_str()));
    // Components of an excluded writer are not looked at, so their affected volumes are never
    // rewritten or tested.
    if (Writer->IsExcluded()) {
      WriteLineToLog("  - Excluded");
      continue;
    }
    for (const auto& Component : Writer->Components()) {
      WriteLineToLog(VssFormat("  * Component: \"%s\":", Component->FullPath().c_str()));
      if (Component->IsExcluded()) {
        WriteLineToLog("  - Excluded");
        continue;
      }
      // An index loop is used because a cluster shared volume path is replaced in place, and the
      // test below must see the replaced text.
      for (size_t I = 0; I < Component->AffectedVolumes().size(); ++I) {
        // For a path on a cluster shared volume, the stored entry becomes the volume name returned
        // for that mount point, so it can be compared with the volume names of the shadow set.
        if (ClusterIsPathOnSharedVolume(Component->AffectedVolumes()[I])) {
          std::string VolumeName;
          ClusterGetVolumeNameForVolumeMountPoint(Component->AffectedVolumes()[I], VolumeName, 261);
          Component->SetAffectedVolume(I, VolumeName);
        }
        const std::string Entry = Component->AffectedVolumes()[I];
        // Every affected volume must be in the shadow set; the first missing one excludes the
        // component, and the break skips the rest. A component with no affected volumes is never
        // excluded here.
        if (VssListHolds(volumes, Entry)) continue;
        std::string Display;
        // The display name only enriches the log line; without one, the shorter message is
        // written.
        if (GetDisplayNameForVolume(Entry, Display))
          WriteLineToLog(VssFormat(
              "    Component \"%s\" from writer \"%s\" is excluded from backup (it requires \"%s\" in the shadow set)",
              Component->FullPath().c_str(), Writer->WriterName().c_str(), Display.c_str()));
        else
          WriteLineToLog(VssFormat("    Component \"%s\" from writer \"%s\" is excluded from backup",
                                   Component->FullPath().c_str(), Writer->WriterName().c_str()));
        Component->SetIsExcluded(true);
        break;
      }
    }
  }
}

void TVolumeShadowCopy::DiscoverAllExcludedComponents() {
  ReportStep(7);
  // Each component C is compared with every component D of the same writer. C is excluded when it
  // is an ancestor of an excluded D, and the break stops at the first such D. A component excluded
  // in this pass is seen as excluded only by ancestors checked after it in the list.
  for (const auto& Writer : FWriterList) {
    if (Writer->IsExcluded()) continue;
    for (const auto& C : Writer->Components())
      for (const auto& D : Writer->Components())
        if (C->IsAncestorOf(*D) && D->IsExcluded()) {
          WriteLineToLog(VssFormat("- Component \"%s\" from writer \"%s\" is excluded from backup (it has an excluded descendent: %s)",
                                   C->FullPath().c_str(), Writer->WriterName().c_str(), D->CompName().c_str()));
          C->SetIsExcluded(true);
          break;
        }
  }
}

void TVolumeShadowCopy::DiscoverExcludedWriters() {
  ReportStep(8);
  // A writer still in play is first marked excluded and is kept only if at least one of its
  // components reports CanBeExplicitlyIncluded.
  for (const auto& Writer : FWriterList) {
    if (Writer->IsExcluded()) continue;
    Writer->SetIsExcluded(true);
    for (const auto& Component : Writer->Components())
      if (Component->CanBeExplicitlyIncluded()) Writer->SetIsExcluded(false);
    if (Writer->IsExcluded()) {
      WriteLineToLog(VssFormat("- The writer \"%s\" is now entirely excluded from the backup:", Writer->WriterName().c_str()));
      WriteLineToLog("  (it does not contain any components that can be potentially included in the backup)");
      continue;
    }
    // A kept writer is still dropped whole when one of its top-level, non-selectable components
    // has been excluded.
    for (const auto& Component : Writer->Components())
      if (Component->IsTopLevel() && !Component->IsSelectable() && Component->IsExcluded()) {
        WriteLineToLog(VssFormat("- The writer \"%s\" is now entirely excluded from the backup:", Writer->WriterName().c_str()));
        WriteLineToLog(VssFormat("  (the top-level non-selectable component \"%s\" is an excluded component)",
                                 Component->FullPath().c_str()));
        Writer->SetIsExcluded(true);
        break;
      }
  }
}

void TVolumeShadowCopy::DiscoverExplicitlyIncludedComponents() {
  ReportStep(9);
  // Only the topmost includable components are flagged: D is flagged when it can be included and
  // no includable ancestor exists. With an includable parent A and an includable child B, only A
  // is flagged, and B is covered through A.
  for (const auto& Writer : FWriterList) {
    if (Writer->IsExcluded()) continue;
    for (const auto& D : Writer->Components()) {
      if (!D->CanBeExplicitlyIncluded()) continue;
      D->SetIsExplicitlyIncluded(true);
      for (const auto& C : Writer->Components())
        if (C->IsAncestorOf(*D) && C->CanBeExplicitlyIncluded()) {
          D->SetIsExplicitlyIncluded(false);
          break;
        }
    }
  }
}

// The entry is matched only against unexcluded components of unexcluded writers, so an excluded
// component is reported as not found. The first match decides: it is either logged as selected or
// the call raises E_INVALIDARG.
void TVolumeShadowCopy::VerifyExplicitlyIncludedComponent(const std::string& entry) {
  WriteLineToLog(VssFormat("- Verifing component \"%s\" ...", entry.c_str()));
  for (const auto& Writer : FWriterList) {
    if (Writer->IsExcluded()) continue;
    for (const auto& Component : Writer->Components()) {
      if (Component->IsExcluded() || !AnyKeyEquals(ComponentKeys(*Writer, *Component), entry)) continue;
      // During a restore any matching component counts as selected; otherwise it needs its own
      // flag or an explicitly included ancestor.
      bool Included = FDuringRestore || Component->IsExplicitlyIncluded();
      for (const auto& Ancestor : Writer->Components())
        if (!Included && Ancestor->IsAncestorOf(*Component) && Ancestor->IsExplicitlyIncluded()) Included = true;
      if (Included) {
        WriteLineToLog(VssFormat(" - The component \"%s\" is selected", entry.c_str()));
        return;
      }
      WriteLineToLog(VssFormat("ERROR : The component \"%s\" was not included in the backup! Aborting backup ...", entry.c_str()));
      WriteLineToLog("- Please reveiw the component/subcomponent definitions");
      WriteLineToLog("- Also, please verify list of volumes to be shadow copied.");
      RaiseInvalidArg();
    }
  }
  WriteLineToLog(VssFormat("ERROR : The component \"%s\" was not found in the writer components list! Aborting backup ...",
                           entry.c_str()));
  WriteLineToLog("- Please check the syntax of the component name.");
  RaiseInvalidArg();
}

// Unlike the component check, this one also matches excluded writers, so an excluded writer gives
// the "not included" error rather than "not found". The first matching writer decides, and it
// passes only when none of its components is excluded.
void TVolumeShadowCopy::VerifyExplicitlyIncludedWriter(const std::string& entry) {
  WriteLineToLog(VssFormat("- Verifing that all components of writer \"%s\" are included in backup ...", entry.c_str()));
  for (const auto& Writer : FWriterList) {
    if (!AnyKeyEquals(WriterKeys(*Writer), entry)) continue;
    if (Writer->IsExcluded()) {
      WriteLineToLog(VssFormat("ERROR : The writer \"%s\" was not included in the backup! Aborting backup ...", entry.c_str()));
      WriteLineToLog("- Please review the component/subcomponent definitions");
      WriteLineToLog("- Also, please verify list of volumes to be shadow copied.");
      RaiseInvalidArg();
    }
    for (const auto& Component : Writer->Components())
      if (Component->IsExcluded()) {
        WriteLineToLog(VssFormat("ERROR : The writer \"%s\" has components not included in the backup! Aborting backup ...",
                                 entry.c_str()));
        WriteLineToLog(VssFormat("- The component \"%s\" was not included in the backup.", Component->FullPath().c_str()));
        WriteLineToLog("- Please reveiw the component/subcomponent definitions");
        WriteLineToLog("- Also, please verify list of volumes to be shadow copied.");
        RaiseInvalidArg();
      }
    WriteLineToLog(VssFormat("  - All components from writer \"%s\" are selected", entry.c_str()));
    return;
  }
  WriteLineToLog("\"ERROR : The writer \\\"" + entry + "\\\" was not found! Aborting backup ...");
  WriteLineToLog("- Please check the syntax of the writer name/id.");
  RaiseInvalidArg();
}

// Adds each explicitly included component of every unexcluded writer to the backup components
// document. Each is identified by the writer's instance id and writer id and by the component's
// type, logical path and name.
void TVolumeShadowCopy::SelectExplicitelyIncludedComponents() {
  ReportStep(10);
  for (const auto& Writer : FWriterList) {
    if (Writer->IsExcluded()) continue;
    WriteLineToLog(VssFormat(" * Writer \"%s\":", Writer->WriterName().c_str()));
    for (const auto& Component : Writer->Components()) {
      if (!Component->IsExplicitlyIncluded()) continue;
      WriteLineToLog(VssFormat("  - Add component %s", Component->FullPath().c_str()));
      // The ids are kept as text on the writer and are turned back into GUIDs for this call; the
      // result goes through Check with this label.
      Check(Components().AddComponent(StringToGUID(Writer->InstanceId()), StringToGUID(Writer->WriterId()),
                                      Component->CompType(), Component->LogicalPath(), Component->CompName()),
            "TVolumeShadowCopy.SelectExplicitelyIncludedComponents:VssBackupComponents.AddComponent");
    }
  }
}
