// The file and folder pickers of a program that runs as root only pick: nothing in them renames, deletes
// or makes a file or folder.

#include "dialogs/pickers.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

#include "scripted_prompts.h"

namespace {
// Looks at the open dialog: every way to change the filesystem is off, and the model refuses a rename.
int CheckReadOnly(QDialog& Dialog, const QString& Folder) {
  auto& Picker = static_cast<QFileDialog&>(Dialog);
  EXPECT_TRUE(Picker.testOption(QFileDialog::ReadOnly));
  auto* NewFolder = Picker.findChild<QToolButton*>(QStringLiteral("newFolderButton"));
  EXPECT_TRUE(NewFolder && !NewFolder->isEnabled());
  for (const char* Name : {"qt_rename_action", "qt_delete_action"}) {
    auto* Action = Picker.findChild<QAction*>(QLatin1String(Name));
    EXPECT_TRUE(Action && !Action->isEnabled()) << Name;
  }
  auto* Model = Picker.findChild<QFileSystemModel*>();
  EXPECT_NE(Model, nullptr);
  if (Model) {
    EXPECT_TRUE(Model->isReadOnly());
    const QModelIndex Index = Model->index(Folder + QStringLiteral("/victim"));
    EXPECT_TRUE(Index.isValid());
    EXPECT_FALSE(Model->setData(Index, QStringLiteral("renamed")));
  }
  return QDialog::Rejected;
}
}  // namespace

TEST(Pickers, PickWithoutChangingAnything) {
  QTemporaryDir Dir;
  ASSERT_TRUE(Dir.isValid());
  ASSERT_TRUE(QDir(Dir.path()).mkdir(QStringLiteral("victim")));
  TScriptedPrompts Prompts;
  Prompts.Expect(QStringLiteral("PickFolder"), [&](QDialog& Dialog) { return CheckReadOnly(Dialog, Dir.path()); });
  EXPECT_EQ(PickFolder(nullptr, Dir.path()), Dir.path());
  Prompts.Expect(QStringLiteral("PickFile"), [&](QDialog& Dialog) { return CheckReadOnly(Dialog, Dir.path()); });
  const QString Current = Dir.filePath(QStringLiteral("ca.pem"));
  EXPECT_EQ(PickFile(nullptr, Current, QString(), QStringLiteral("Zertifikate"), QStringLiteral("*.pem")), Current);
  EXPECT_TRUE(Prompts.AllUsed());
  EXPECT_TRUE(QDir(Dir.filePath(QStringLiteral("victim"))).exists());
  EXPECT_FALSE(QDir(Dir.filePath(QStringLiteral("renamed"))).exists());
}
