#pragma once
// The main window: the list of copy jobs, the progress of the running copy, the log of the run, and the
// way into the editors. It owns the settings for the program's lifetime and drives the run.

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "util/file_stamp.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTreeView;
class QWidget;
class TListModel;
class TQtDispatcher;
class TRunController;
class TLinuxSnapshotService;
class TSettings;
class TfrmAbout;
class TfrmComputer;
class TfrmComputers;
class TfrmCopyFile;
class TfrmEinstellungen;
class TfrmQuelldatei;
struct TStartOptions;

class TfrmMain : public QMainWindow {
  Q_OBJECT
public:
  explicit TfrmMain(const TStartOptions& Options, QWidget* Parent = nullptr);
  ~TfrmMain() override;

  TSettings& Settings() { return *FSettings; }
  bool Automaticmode() const { return FAutomaticmode; }
  // True while a run is going on (the window then refuses to close).
  bool CopyThreadRunning() const;
  TRunController& RunController() { return *FController; }
  // The program's exit status. With "/A" that of pallaston-cli run: 0 every job succeeded, 1 a job failed,
  // 2 not started as root, 3 the report mail or a shutdown request failed, RunLockedExitStatus another run
  // of the same settings is going on.
  int ExitStatus() const { return FExitStatus; }
  // A shutdown request or a test mail was still running when the user chose to close without waiting:
  // the program must end without waiting for it.
  bool WorkAbandoned() const { return FWorkAbandoned; }
  // Ctrl+C or SIGTERM (the first; the second ends the program in the signal handler): asks the running
  // job to stop, passes over the jobs not yet started, and closes the window once the run is over, or at
  // once when none goes on. Nobody is asked anything; the exit status is 128+Signal.
  void EndOnSignal(int Signal);

  // Loads the settings file again when another program (pallaston-cli) has changed it since it was read
  // or written here, and no run uses the settings. True when it was loaded again.
  bool ReloadSettingsIfChanged();

  // Log, job list and progress display. AddLog stamps the line with the time; ShowLogLine puts an
  // already stamped line into the view.
  void AddLog(const QString& Text, bool Replace);
  void ShowLogLine(const QString& Line, bool Replace);
  // A line of the snapshot service. It is held back while the last line of the log still waits for its
  // result ("Create Snapshot..." or a progress line), which would otherwise replace the service's line.
  void AddServiceLogLine(const std::string& Text);
  void FillCopyFileList();
  QString VSTCopyFilesGetText(int Row, int Column) const;
  // The height a job's row gets: one default row per source entry, at least one.
  int NodeHeight(int Row) const;
  int DefaultNodeHeight() const;
  void ThCopyFileStartProgress(int Max);
  void ThCopyFileOverallProgress(int Position, int Max);
  void ThCopyFileUpdateProgress(int Position, const QString& SpeedStr);
  void ThCopyFileEndProgress();

  // Buttons and menu.
  void bdgbtnNeuClick();
  void bdgbtnAendernClick();
  void bdgbtnLoeschenClick();
  void bdgbtnStartClick();
  void Zielcomputer1Click();
  void Programmeinstellungen1Click();
  void berPallaston1Click();
  void CheckBitness();

  // Controls, named as the tests and the screenshots find them.
  QWidget* pnlList;
  QTreeView* VSTCopyFiles;
  QWidget* pnlListButtons;
  QPushButton* bdgbtnNeu;
  QPushButton* bdgbtnAendern;
  QPushButton* bdgbtnLoeschen;
  QPushButton* bdgbtnStart;
  QSplitter* spl2;
  QWidget* pnlProgress;
  QLabel* lbl1;
  QProgressBar* pbAktVorgang;
  QLabel* lbl2;
  QProgressBar* pbGesamt;
  QLabel* lblSpeed;
  QSplitter* spl1;
  QWidget* pnlLog;
  QPlainTextEdit* mmoLog;
  QAction* Beenden1;
  QAction* Zielcomputer1;
  QAction* Programmeinstellungen1;
  QAction* berPallaston1;

  TfrmComputers* frmComputers;
  TfrmComputer* frmComputer;
  TfrmCopyFile* frmCopyFile;
  TfrmEinstellungen* frmEinstellungen;
  TfrmAbout* frmAbout;
  TfrmQuelldatei* frmQuelldatei;

protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void BuildWindow();
  void FirstPaint();
  int FocusedJob() const;
  // Saves the settings file; a failure is shown and the change stays in memory. A file that another
  // program has changed meanwhile is not overwritten: it is loaded again and the user is told.
  void SaveSettings();
  // A message box that names the jobs whose computer is not in the list, before a save writes them.
  void WarnAboutJobsWithoutComputer();
  // The text of the status line at the end of a run, and the bars, from the run's results.
  void ShowRunResult();
  // Not root: says at once what the program needs and how to start it.
  void ExplainMissingRootRights();
  // The work that a close would leave running (a shutdown request, a test mail), or an empty text.
  QString RunningWork() const;
  // (Re-)registers the snapshot service with the settings' provider and folders.
  void RegisterSnapshotService();
  bool LastLogLineOpen() const;
  void FlushServiceLines();
  // The description column fills the width the other columns leave, at least as wide as its header.
  void FitDescriptionColumn();

  std::unique_ptr<TSettings> FSettings;
  std::shared_ptr<TLinuxSnapshotService> FSnapshotService;
  std::unique_ptr<TRunController> FController;
  TListModel* FCopyFilesModel = nullptr;
  TQtDispatcher* FDispatcher = nullptr;
  bool FAutomaticmode = false;
  bool FFirstpaint = false;
  bool FShownOnce = false;
  std::vector<std::string> FHeldServiceLines;
  bool FFlushingServiceLines = false;
  bool FLastLineFromService = false;
  int FExitStatus = 0;
  bool FWorkAbandoned = false;
  // Closes for a signal: open dialogs are closed, a running shutdown request or test mail is left.
  void CloseOnSignal();
  // A signal asked the program to end.
  bool FEndOnSignal = false;
  // Close once the running shutdown request or test mail has ended.
  bool FCloseWhenIdle = false;
  // The settings file as it was read or last written here.
  TFileStamp FSettingsStamp;
  // Messages of the settings loader while the program runs without root rights: shown below the one
  // message that says why.
  QStringList FStartMessages;
  int FDescriptionMinWidth = 0;
  // Compared with, never used: events reach the filter while the view is being destroyed.
  QObject* FCopyFilesViewport = nullptr;
  bool FFittingColumns = false;
};
