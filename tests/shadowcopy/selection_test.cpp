/*
 * Checks how SelectComponentsForBackup decides which writers and components of a VolumeA backup
 * take part, and how BackupComplete marks them afterwards. Each case scripts writers and optional
 * exclusion and inclusion lists. It then compares the log from the first selection step on, the
 * component names passed to AddComponent, and the EComError code raised. Selection needs
 * Initialize and GatherWriterMetadata first, and it logs its steps in the fixed order of the
 * headings below. Errors in the inclusion list abort with E_INVALIDARG after the verifying
 * heading.
 */
#include <optional>

#include "requester_fixture.h"

namespace {

// Step headings in the order selection logs them. Each case's expected log puts its own lines
// between them.
const char* const Directly = "Discover directly excluded components ...";
const char* const Outside = "Discover components that reside outside the shadow set ...";
const char* const AllExcluded = "Discover all excluded components ...";
const char* const Writers = "Discover excluded writes ...";
const char* const Explicit = "Discover explicitly included components ...";
const char* const Verifying = "Verifying explicitly specified writers/components ...";
const char* const Select = "Select explicitly included components ...";

class TSelectionTest : public TRequesterTest {};

// A nullopt list is passed as a null pointer, which is not the same as an empty list. An Error of
// S_OK means no exception is expected.
struct TCase {
  const char* Name;
  std::vector<TScriptWriter> Writers;
  std::optional<std::vector<std::string>> Excluded;
  std::optional<std::vector<std::string>> Included;
  std::vector<std::string> Log;   // from the first selection step on
  std::vector<std::string> Added; // component names given to AddComponent
  HRESULT Error = S_OK;
};

// Component(parent, name, ...) gives the logical path: ("A", "B") is \A\B under \A. AC and D have
// a file on DriveB, outside a VolumeA set, so they are excluded. A and AB lie wholly on DriveA.
TEST_F(TSelectionTest, WritersAndComponentsTakingPart) {
  const auto A = Component("", "A", true, {DriveA + "a"});
  const auto AB = Component("A", "B", true, {DriveA + "b"});
  auto ANotSelectable = Component("", "A", false, {DriveA + "a"});
  const auto AC = Component("A", "C", true, {DriveA + "c", DriveB + "c"});
  const auto D = Component("", "D", true, {DriveB + "d"});
  // Writer id of the writer scripted as number 7; the cases use it to name "Tree" by id.
  const std::string TreeId = Guid(ScriptGuid(7, 0xA0));
  const std::string NeedsB = " is excluded from backup (it requires \"" + DriveB + "\" in the shadow set)";

  // Across the cases, a component with a file outside the set is excluded, and so is any ancestor
  // with an excluded descendant. A writer left with nothing includable is dropped. Only the
  // topmost includable component of a tree is added, so \A covers \A\B. Names in the lists match
  // regardless of letter case and may use the writer id.
  const std::vector<TCase> Cases = {
      {"component with a file on another volume",
       {Writer("Mixed", 3, {Component("", "Db", true, {DriveA + "db", DriveB + "log"})})},
       std::nullopt,
       std::nullopt,
       {Directly, Outside, " * Writer: \"Mixed\":", "  * Component: \"\\Db\":",
        "    Component \"\\Db\" from writer \"Mixed\"" + NeedsB, AllExcluded, Writers,
        "- The writer \"Mixed\" is now entirely excluded from the backup:",
        "  (it does not contain any components that can be potentially included in the backup)", Explicit, Verifying,
        Select},
       {}},
      {"only the topmost includable component is added",
       {Writer("Tree", 7, {A, AB})},
       std::nullopt,
       std::nullopt,
       {Directly, Outside, " * Writer: \"Tree\":", "  * Component: \"\\A\":", "  * Component: \"\\A\\B\":", AllExcluded,
        Writers, Explicit, Verifying, Select, " * Writer \"Tree\":", "  - Add component \\A"},
       {"A"}},
      {"excluded descendant excludes a non-selectable top level and its writer",
       {Writer("Tree", 7, {ANotSelectable, AB, AC})},
       std::nullopt,
       std::nullopt,
       {Directly, Outside, " * Writer: \"Tree\":", "  * Component: \"\\A\":", "  * Component: \"\\A\\B\":",
        "  * Component: \"\\A\\C\":", "    Component \"\\A\\C\" from writer \"Tree\"" + NeedsB, AllExcluded,
        "- Component \"\\A\" from writer \"Tree\" is excluded from backup (it has an excluded descendent: C)", Writers,
        "- The writer \"Tree\" is now entirely excluded from the backup:",
        "  (the top-level non-selectable component \"\\A\" is an excluded component)", Explicit, Verifying, Select},
       {}},
      {"included component implied by its included ancestor",
       {Writer("Tree", 7, {A, AB})},
       std::nullopt,
       std::vector<std::string>{"tree:\\a\\B"},
       {Directly, Outside, " * Writer: \"Tree\":", "  * Component: \"\\A\":", "  * Component: \"\\A\\B\":", AllExcluded,
        Writers, Explicit, Verifying, "- Verifing component \"tree:\\a\\B\" ...",
        " - The component \"tree:\\a\\B\" is selected", Select, " * Writer \"Tree\":", "  - Add component \\A"},
       {"A"}},
      {"inclusion naming an excluded writer",
       {Writer("Empty Writer", 2), Writer("Tree", 7, {A})},
       std::nullopt,
       std::vector<std::string>{"empty WRITER"},
       {Directly, "- Excluding writer \"Empty Writer\" since it has no selected components for restore.", Outside,
        " * Writer: \"Empty Writer\":", "  - Excluded", " * Writer: \"Tree\":", "  * Component: \"\\A\":", AllExcluded,
        Writers, Explicit, Verifying, "- Verifing that all components of writer \"empty WRITER\" are included in backup ...",
        "ERROR : The writer \"empty WRITER\" was not included in the backup! Aborting backup ...",
        "- Please review the component/subcomponent definitions",
        "- Also, please verify list of volumes to be shadow copied."},
       {},
       E_INVALIDARG},
      {"writer excluded by name in other letter case",
       {Writer("Tree", 7, {A})},
       std::vector<std::string>{"TREE"},
       std::nullopt,
       {Directly, Outside, " * Writer: \"Tree\":", "  - Excluded", AllExcluded, Writers, Explicit, Verifying, Select},
       {}},
      {"component excluded by writer id and path",
       {Writer("Tree", 7, {A, AB})},
       std::vector<std::string>{TreeId + ":\\A\\B"},
       std::nullopt,
       {Directly, "- Component \"\\A\\B\" from writer \"Tree\" is explicitly excluded from backup", Outside,
        " * Writer: \"Tree\":", "  * Component: \"\\A\":", "  * Component: \"\\A\\B\":", "  - Excluded", AllExcluded,
        "- Component \"\\A\" from writer \"Tree\" is excluded from backup (it has an excluded descendent: B)", Writers,
        "- The writer \"Tree\" is now entirely excluded from the backup:",
        "  (it does not contain any components that can be potentially included in the backup)", Explicit, Verifying,
        Select},
       {}},
      {"unknown writer",
       {Writer("Tree", 7, {A})},
       std::nullopt,
       std::vector<std::string>{"Nobody"},
       {Directly, Outside, " * Writer: \"Tree\":", "  * Component: \"\\A\":", AllExcluded, Writers, Explicit, Verifying,
        "- Verifing that all components of writer \"Nobody\" are included in backup ...",
        "\"ERROR : The writer \\\"Nobody\\\" was not found! Aborting backup ...",
        "- Please check the syntax of the writer name/id."},
       {},
       E_INVALIDARG},
      {"unknown component",
       {Writer("Tree", 7, {A})},
       std::nullopt,
       std::vector<std::string>{"Tree:\\X"},
       {Directly, Outside, " * Writer: \"Tree\":", "  * Component: \"\\A\":", AllExcluded, Writers, Explicit, Verifying,
        "- Verifing component \"Tree:\\X\" ...",
        "ERROR : The component \"Tree:\\X\" was not found in the writer components list! Aborting backup ...",
        "- Please check the syntax of the component name."},
       {},
       E_INVALIDARG},
      {"included writer with a component left out",
       {Writer("Tree", 7, {A, D})},
       std::nullopt,
       std::vector<std::string>{"Tree"},
       {Directly, Outside, " * Writer: \"Tree\":", "  * Component: \"\\A\":", "  * Component: \"\\D\":",
        "    Component \"\\D\" from writer \"Tree\"" + NeedsB, AllExcluded, Writers, Explicit, Verifying,
        "- Verifing that all components of writer \"Tree\" are included in backup ...",
        "ERROR : The writer \"Tree\" has components not included in the backup! Aborting backup ...",
        "- The component \"\\D\" was not included in the backup.",
        "- Please reveiw the component/subcomponent definitions",
        "- Also, please verify list of volumes to be shadow copied."},
       {},
       E_INVALIDARG},
      {"included writer complete",
       {Writer("Tree", 7, {A, AB})},
       std::nullopt,
       std::vector<std::string>{TreeId},
       {Directly, Outside, " * Writer: \"Tree\":", "  * Component: \"\\A\":", "  * Component: \"\\A\\B\":", AllExcluded,
        Writers, Explicit, Verifying, "- Verifing that all components of writer \"" + TreeId + "\" are included in backup ...",
        "  - All components from writer \"" + TreeId + "\" are selected", Select, " * Writer \"Tree\":",
        "  - Add component \\A"},
       {"A"}},
  };

  // Each case starts with an empty log and call list, and replaces the scripted writers.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::remove(LogName.c_str());
    Vss->Calls.clear();
    Vss->Writers = C.Writers;
    auto R = NewRequester();
    R->Initialize(0, "", false);
    R->GatherWriterMetadata();
    HRESULT Error = S_OK;
    try {
      // The optionals are passed as pointers into them, or as nullptr when a list is absent.
      R->SelectComponentsForBackup({VolumeA}, C.Excluded ? &*C.Excluded : nullptr, C.Included ? &*C.Included : nullptr);
    } catch (const EComError& E) {
      Error = E.ErrorCode();
    }
    EXPECT_EQ(Error, C.Error);
    // LogFrom starts at the first heading, so the initialisation and gathering lines are not
    // compared.
    EXPECT_EQ(LogFrom(Directly), C.Log);
    std::vector<std::string> Added;
    for (const auto& Call : Vss->Calls)
      if (Call.rfind("AddComponent(", 0) == 0) Added.push_back(Call.substr(Call.rfind(',') + 1, Call.size() - Call.rfind(',') - 2));
    EXPECT_EQ(Added, C.Added);
  }
}

// BackupComplete calls SetBackupSucceeded once per marked component: \A for Tree, but not \A\B,
// and Logs\L for Other even though it is not selectable.
TEST_F(TSelectionTest, IncludedComponentsAreMarkedSucceededAfterTheBackup) {
  Vss->Writers = {Writer("Tree", 7, {Component("", "A", true, {DriveA + "a"}), Component("A", "B", true, {DriveA + "b"})}),
                  Writer("Other", 8, {Component("Logs", "L", false, {DriveA + "l"})})};
  auto R = NewRequester(false);
  R->Initialize(0, "", false);
  R->CreateSnapshotSet(VolumeA);
  Vss->Calls.clear();
  R->BackupComplete(false);
  std::vector<std::string> Marked;
  for (const auto& Call : Vss->Calls)
    if (Call.rfind("SetBackupSucceeded(", 0) == 0) Marked.push_back(Call);
  // The recorded arguments start with the instance id (0x10) and then the writer id (0xA0), the
  // same pairing as the failed-state log lines.
  const std::string Tree = Guid(ScriptGuid(7, 0x10)) + "," + Guid(ScriptGuid(7, 0xA0));
  const std::string Other = Guid(ScriptGuid(8, 0x10)) + "," + Guid(ScriptGuid(8, 0xA0));
  EXPECT_EQ(Marked, (std::vector<std::string>{"SetBackupSucceeded(" + Tree + ",2,,A,false)",
                                              "SetBackupSucceeded(" + Other + ",2,Logs,L,false)"}));
}

} // namespace
