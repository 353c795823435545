/*
 * Tests how TVssWriter and TVssComponent read a writer's metadata: the full paths, top-level
 * status and ancestry of components, path expansion and affected volumes of descriptors, replacing
 * components with restore data, and the texts of enumeration values. ReadWriter scripts one writer
 * into the service, opens a session, fetches the metadata of writer 0 and passes it to Initialize.
 * The restore test instead feeds hand-made IVssComponent objects through a minimal
 * IVssWriterComponentsExt.
 */
#include "shadowcopy/VssWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "shadowcopy/WinApiUtils.h"
#include "support/scripted_vss.h"

namespace {

// A writer with the given components, read through the scripted service's metadata objects.
std::unique_ptr<TVssWriter> ReadWriter(TScriptedVss& Vss, std::vector<TScriptComponent> Components,
                                       std::vector<std::string>* Log = nullptr) {
  // Each call replaces the scripted writer list, so repeated calls read only the newest
  // components.
  TScriptWriter W;
  W.Name = "W";
  W.Components = std::move(Components);
  Vss.Writers = {W};
  std::shared_ptr<IVssBackupComponents> Session;
  EXPECT_EQ(Vss.CreateVssBackupComponents(Session), S_OK);
  VSS_ID Instance;
  std::shared_ptr<IVssExamineWriterMetadata> Metadata;
  EXPECT_EQ(Session->GetWriterMetadata(0, Instance, Metadata), S_OK);
  auto Writer = std::make_unique<TVssWriter>();
  // The log callback has to be set before Initialize to catch lines written while the metadata is
  // read.
  if (Log) Writer->SetOnWriteLineToLog([Log](const std::string& S) { Log->push_back(S); });
  Writer->Initialize(*Metadata);
  return Writer;
}

TScriptComponent Comp(const std::string& LogicalPath, const std::string& Name, std::vector<std::string> Paths = {}) {
  TScriptComponent C;
  C.LogicalPath = LogicalPath;
  C.Name = Name;
  // Each path becomes one file entry with the spec * and its other fields empty or false.
  for (auto& P : Paths) C.Files.push_back(TScriptFile{P, "*", "", false});
  return C;
}

TEST(TVssComponent, FullPathsAncestryAndTopLevel) {
  TScriptedVssRegistration Vss;
  // The full path is a leading backslash, then the logical path, then the name; a logical path
  // that already starts with a backslash gets no second one.
  auto W = ReadWriter(*Vss, {Comp("", "Config"), Comp("Data\\Sub", "Db1"), Comp("\\Root", "X"), Comp("", "Y"),
                             Comp("", "A"), Comp("A", "B"), Comp("", "AB"), Comp("a\\b", "C")});
  const auto& C = W->Components();
  const std::vector<std::string> Paths = {"\\Config", "\\Data\\Sub\\Db1", "\\Root\\X", "\\Y", "\\A", "\\A\\B", "\\AB", "\\a\\b\\C"};
  // A component is top level unless another component's full path is a proper prefix of its own at
  // a backslash boundary, compared without regard to letter case.
  const std::vector<bool> TopLevel = {true, true, true, true, true, false, true, false};
  ASSERT_EQ(C.size(), Paths.size());
  for (size_t I = 0; I < Paths.size(); ++I) {
    EXPECT_EQ(C[I]->FullPath(), Paths[I]);
    EXPECT_EQ(C[I]->IsTopLevel(), TopLevel[I]) << Paths[I];
  }
  const auto& A = *C[4];
  EXPECT_TRUE(A.IsAncestorOf(*C[5]));
  EXPECT_TRUE(A.IsAncestorOf(*C[7])); // any depth, any letter case
  // \AB shares the prefix \A but not at a path boundary, so it is no descendant.
  EXPECT_FALSE(A.IsAncestorOf(*C[6]));
  // A component is never its own ancestor.
  EXPECT_FALSE(A.IsAncestorOf(A));
  EXPECT_FALSE(C[5]->IsAncestorOf(A));
  // Names equal but for letter case are no ancestors of each other, even where the two cases differ in
  // byte length (U+0130 and "i", the Kelvin sign and "k").
  auto Same = ReadWriter(*Vss, {Comp("", "i"), Comp("", "\xC4\xB0"), Comp("", "k"), Comp("", "\xE2\x84\xAA"),
                                Comp("\xC4\xB0", "X")});
  const auto& S = Same->Components();
  for (size_t I = 0; I < 4; ++I) EXPECT_TRUE(S[I]->IsTopLevel()) << S[I]->FullPath();
  EXPECT_FALSE(S[0]->IsAncestorOf(*S[1]));
  EXPECT_FALSE(S[2]->IsAncestorOf(*S[3]));
  // Case folding still applies to ancestry: S[0] is an ancestor of the component whose logical
  // path is S[1]'s name.
  EXPECT_TRUE(S[0]->IsAncestorOf(*S[4]));
  // Neither logical path nor name: the full path is a single backslash.
  EXPECT_EQ(ReadWriter(*Vss, {Comp("", "")})->Components()[0]->FullPath(), "\\");
}

TEST(TVssComponent, CanBeExplicitlyIncluded) {
  TVssComponent C;
  // A default component is neither top level nor excluded; it can be included only while it is top
  // level and not excluded.
  EXPECT_FALSE(C.CanBeExplicitlyIncluded());
  C.SetIsTopLevel(true);
  EXPECT_TRUE(C.CanBeExplicitlyIncluded());
  C.SetIsExcluded(true);
  EXPECT_FALSE(C.CanBeExplicitlyIncluded());
}

TEST(TVssFileDescriptor, ExpandedPathAndAffectedVolume) {
  TScriptedVssRegistration Vss;
  // Environment variables written as %NAME% are expanded in descriptor paths.
  setenv("PALLASTON_TEST_ROOT", "/var", 1);
  const std::string Long(300, 'x');
  setenv("PALLASTON_TEST_LONG", Long.c_str(), 1);
  unsetenv("PALLASTON_TEST_UNSET");
  // The 300-byte value checks that long expansions are kept whole, an unset variable stays as
  // written, a trailing slash is added only where it is missing, and an empty path stays empty.
  auto W = ReadWriter(*Vss, {Comp("", "C", {"%PALLASTON_TEST_ROOT%/lib", "/%PALLASTON_TEST_LONG%", "relative/dir",
                                            "%PALLASTON_TEST_UNSET%/x", "/srv/", ""})});
  const auto& D = W->Components()[0]->Descriptors();
  ASSERT_EQ(D.size(), 6u);
  std::string RootVolume;
  // The expected volume is looked up separately for the expanded path.
  ASSERT_TRUE(GetUniqueVolumeNameForPath("/var/lib", RootVolume));
  EXPECT_EQ(D[0]->ExpandedPath(), "/var/lib/");
  EXPECT_EQ(D[0]->AffectedVolume(), RootVolume);
  EXPECT_EQ(D[1]->ExpandedPath(), "/" + Long + "/");
  EXPECT_EQ(D[2]->ExpandedPath(), "relative/dir/");
  EXPECT_EQ(D[2]->AffectedVolume(), "relative/dir/"); // no volume holds it: the path stands for itself
  EXPECT_EQ(D[3]->ExpandedPath(), "%PALLASTON_TEST_UNSET%/x/");
  EXPECT_EQ(D[4]->ExpandedPath(), "/srv/");
  EXPECT_EQ(D[5]->ExpandedPath(), "");
  EXPECT_EQ(D[5]->AffectedVolume(), "");
  EXPECT_EQ(D[0]->FdType(), VSS_FDT_FILELIST);
  // Distinct, case-insensitive, sorted.
  const auto& Volumes = W->Components()[0]->AffectedVolumes();
  // The root volume appears exactly once in the list.
  EXPECT_EQ(std::count(Volumes.begin(), Volumes.end(), RootVolume), 1);
  EXPECT_TRUE(std::is_sorted(Volumes.begin(), Volumes.end()));
}

// A restore component whose type is always database; the logical path fail makes GetLogicalPath
// return E_FAIL so the error path can be tested.
class TScriptRestoreComponent : public IVssComponent {
public:
  TScriptRestoreComponent(std::string LogicalPath, std::string Name) : FLogicalPath(std::move(LogicalPath)), FName(std::move(Name)) {}
  HRESULT GetComponentType(VSS_COMPONENT_TYPE& Type) override {
    Type = VSS_CT_DATABASE;
    return S_OK;
  }
  HRESULT GetComponentName(std::string& Name) override {
    Name = FName;
    return S_OK;
  }
  HRESULT GetLogicalPath(std::string& LogicalPath) override {
    LogicalPath = FLogicalPath;
    return FLogicalPath == "fail" ? E_FAIL : S_OK;
  }

private:
  std::string FLogicalPath, FName;
};

// Serves a fixed list of components; at throws when the index is out of range.
class TScriptWriterComponents : public IVssWriterComponentsExt {
public:
  std::vector<std::shared_ptr<IVssComponent>> Items;
  HRESULT GetComponentCount(uint32_t& Count) override {
    Count = static_cast<uint32_t>(Items.size());
    return S_OK;
  }
  HRESULT GetComponent(uint32_t Index, std::shared_ptr<IVssComponent>& Component) override {
    Component = Items.at(Index);
    return S_OK;
  }
};

TEST(TVssWriter, ComponentsForRestoreReplaceTheGatheredOnes) {
  TScriptedVssRegistration Vss;
  std::vector<std::string> Log;
  auto W = ReadWriter(*Vss, {Comp("", "Old")}, &Log);
  TScriptWriterComponents Ext;
  Ext.Items = {std::make_shared<TScriptRestoreComponent>("Data", "Db"), std::make_shared<TScriptRestoreComponent>("", "Cfg")};
  // Restore data replaces the components read from metadata, so Old is gone afterwards.
  W->InitializeComponentsForRestore(Ext);
  ASSERT_EQ(W->Components().size(), 2u);
  EXPECT_EQ(W->Components()[0]->FullPath(), "\\Data\\Db");
  EXPECT_EQ(W->Components()[0]->CompType(), VSS_CT_DATABASE);
  // Each restore component is logged with its full path in quotes.
  EXPECT_EQ(Log, (std::vector<std::string>{"- Found component available for restore : \"\\Data\\Db\"",
                                           "- Found component available for restore : \"\\Cfg\""}));
  Ext.Items = {std::make_shared<TScriptRestoreComponent>("fail", "X")};
  // A failing COM call while restore data is read raises EComError.
  EXPECT_THROW(W->InitializeComponentsForRestore(Ext), EComError);
}

TEST(TVssWriter, EnumerationTexts) {
  // Values with no text map to Undefined, including out-of-range casts, while the component type
  // VSS_CT_UNDEFINED gives Unknown constant instead.
  EXPECT_EQ(TVssWriter::GetStringFromRestoreMethod(VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE), "Undefined");
  EXPECT_EQ(TVssWriter::GetStringFromRestoreMethod(VSS_RME_RESTORE_STOP_START), "VSS_RME_RESTORE_STOP_START");
  EXPECT_EQ(TVssWriter::GetStringFromRestoreConditions(static_cast<_VSS_WRITERRESTORE_ENUM>(9)), "Undefined");
  EXPECT_EQ(TVssComponent::GetStringFromComponentType(VSS_CT_UNDEFINED), "Unknown constant");
}

} // namespace
