/*
 * Both pickers run a read-only Qt file dialog through ExecModal and give back Current unchanged
 * when the user cancels or the dialog returns no selection, so a caller can always write the
 * result straight into its field.
 */
#include "dialogs/pickers.h"

#include <QFileDialog>
#include <QFileInfo>

#include "dialogs/user_prompts.h"

QString PickFolder(QWidget* Parent, const QString& Current) {
  QFileDialog Dialog(Parent, QStringLiteral("Verzeichnis auswählen"), Current);
  Dialog.setObjectName(QStringLiteral("PickFolder"));
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setOption(QFileDialog::ShowDirsOnly);
  // Only picks: the dialog of a program that runs as root must not rename, delete or make anything.
  Dialog.setOption(QFileDialog::ReadOnly);
  Dialog.setFileMode(QFileDialog::Directory);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  Dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Auswählen"));
  // Preselects the current folder, so the dialog opens with it marked.
  if (!Current.isEmpty()) Dialog.selectFile(Current);
  if (ExecModal(Dialog) != QDialog::Accepted) return Current;
  const QStringList Chosen = Dialog.selectedFiles();
  return Chosen.isEmpty() ? Current : Chosen.first();
}

QString PickFile(QWidget* Parent, const QString& Current, const QString& DefaultExt, const QString& TypeName,
                 const QString& Mask) {
  // Opens in the folder of the current file; with no current file the empty start folder leaves
  // the choice to QFileDialog.
  const QString StartDir = Current.isEmpty() ? QString() : QFileInfo(Current).path();
  QFileDialog Dialog(Parent, QStringLiteral("Datei auswählen"), StartDir);
  Dialog.setObjectName(QStringLiteral("PickFile"));
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setOption(QFileDialog::ReadOnly);
  Dialog.setFileMode(QFileDialog::ExistingFile);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  Dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Auswählen"));
  Dialog.setDefaultSuffix(DefaultExt);
  // With a type name the filter reads as, for example, "Images (*.png)"; without one the bare mask
  // is the filter, and an empty mask sets none.
  if (!Mask.isEmpty()) Dialog.setNameFilter(TypeName.isEmpty() ? Mask : TypeName + QStringLiteral(" (") + Mask + ")");
  if (!Current.isEmpty()) Dialog.selectFile(Current);
  // The same cancel rule as PickFolder: Current comes back untouched.
  if (ExecModal(Dialog) != QDialog::Accepted) return Current;
  const QStringList Chosen = Dialog.selectedFiles();
  return Chosen.isEmpty() ? Current : Chosen.first();
}
