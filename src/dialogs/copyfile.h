#pragma once
// The copy job editor. It holds no job of its own: the main window copies a job into the controls before
// showing it and back after OK.

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class TfrmQuelldatei;

class TfrmCopyFile : public QDialog {
  Q_OBJECT
public:
  TfrmCopyFile(TfrmQuelldatei* Quelldatei, QWidget* Parent = nullptr);

  QLineEdit* edtDescription;
  QListWidget* lstFilenames;
  QPushButton* btnSelectFile;
  QPushButton* btnRemove;
  QComboBox* cbbDestination;
  QLineEdit* edtDestinationPath;
  QPushButton* btnSelectDir;
  QCheckBox* chkWOL;
  QCheckBox* chkCreateShutdownfile;
  QCheckBox* chkShutdownDestination;
  QPushButton* bdgbtnSpeichern;
  QPushButton* bdgbtnAbort;

  void bdgbtnSpeichernClick();
  void btnSelectFileClick();
  void btnRemoveClick();
  void btnSelectDirClick();

protected:
  void showEvent(QShowEvent* Event) override;

private:
  TfrmQuelldatei* FQuelldatei;
};
