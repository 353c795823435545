#pragma once
// The list of destination computers. It edits the list it is given in place: every add, change and
// delete acts on the live list at once; only the caller saves the file.

#include <QDialog>
#include <string>

class QPushButton;
class QTreeView;
class TBackgroundWork;
class TDestinationList;
class TfrmComputer;
class TListModel;

class TfrmComputers : public QDialog {
  Q_OBJECT
public:
  TfrmComputers(TfrmComputer* Computer, QWidget* Parent = nullptr);

  // Set by the caller before showing; not owned.
  TDestinationList* DestinationList = nullptr;

  QTreeView* VSTDestination;
  QPushButton* bdgbtnNeu;
  QPushButton* bdgbtnAendern;
  QPushButton* bdgbtnLoeschen;
  QPushButton* bdgbtnWakeOnLan;
  QPushButton* bdgbtnShutdown;
  QPushButton* bdgbtnSpeichern;
  QPushButton* bdgbtnAbbrechen;

  // The command template of the shutdown buttons, from the settings.
  std::string ShutdownCommand;

  void FillDestinationList();
  QString VSTDestinationGetText(int Row, int Column) const;
  void bdgbtnNeuClick();
  void bdgbtnAendernClick();
  void bdgbtnLoeschenClick();
  void bdgbtnWakeOnLanClick();
  // Runs on a thread of its own; the button stays disabled until the request has ended.
  void bdgbtnShutdownClick();
  bool ShutdownRunning() const;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  // The row with the focus, or -1.
  int FocusedRow() const;

  TfrmComputer* FComputer;
  TListModel* FModel;
  TBackgroundWork* FShutdownWork;
};
