#pragma once
// The list of destination computers. It edits the list it is given in place: every add, change and
// delete acts on the live list at once; only the caller saves the file. "Abbrechen" brings back the
// computers deleted since the dialog opened (a job may still name them); added and changed ones stay.

#include <QDialog>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/u_computers.h"

class QPushButton;
class QTreeView;
class TBackgroundWork;
class TCopyFileList;
class TfrmComputer;
class TListModel;

class TfrmComputers : public QDialog {
  Q_OBJECT
public:
  TfrmComputers(TfrmComputer* Computer, QWidget* Parent = nullptr);

  // Set by the caller before showing; not owned.
  TDestinationList* DestinationList = nullptr;
  // The jobs, to name those that use a computer before it is deleted. Set by the caller; not owned.
  const TCopyFileList* CopyFileList = nullptr;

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
  // A computer that jobs use is deleted only after a question that names them.
  void bdgbtnLoeschenClick();
  void bdgbtnWakeOnLanClick();
  // Runs on a thread of its own; the button stays disabled until the request has ended.
  void bdgbtnShutdownClick();
  bool ShutdownRunning() const;

  // Puts the deleted computers back when the dialog is left without saving.
  void done(int Result) override;

protected:
  void showEvent(QShowEvent* Event) override;

private:
  // The descriptions of the jobs that send their copies to Computer, quoted and joined by ", ".
  QString JobsUsing(const TDestination& Computer) const;
  // The names of the other computers, for the check against a second computer of the same name.
  std::vector<std::string> NamesBesides(const TDestination* Computer) const;

  // The row with the focus, or -1.
  int FocusedRow() const;

  TfrmComputer* FComputer;
  TListModel* FModel;
  TBackgroundWork* FShutdownWork;
  // Computers deleted since the dialog opened, with the row each had.
  std::vector<std::pair<int, std::unique_ptr<TDestination>>> FDeleted;
};
