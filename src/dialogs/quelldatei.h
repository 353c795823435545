#pragma once
// The small dialog in which one source entry of a copy job is typed or picked.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TfrmQuelldatei : public QDialog {
  Q_OBJECT
public:
  explicit TfrmQuelldatei(QWidget* Parent = nullptr);

  QLineEdit* edtSourceFile;
  QPushButton* btnSelectDir;
  QLabel* lbl1;
  QPushButton* bdgbtnOK;
  QPushButton* bdgbtnAbort;

  void btnSelectDirClick();

protected:
  // The text field has the focus whenever the dialog opens, however it was closed the last time.
  void showEvent(QShowEvent* Event) override;
};
