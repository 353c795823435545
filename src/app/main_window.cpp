#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QApplication>
#include <QGridLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "app/main.h"
#include "app/qt_dispatcher.h"
#include "app/start_options.h"
#include "config/u_settings.h"
#include "dialogs/about.h"
#include "dialogs/background_work.h"
#include "dialogs/computer.h"
#include "dialogs/computers.h"
#include "dialogs/copyfile.h"
#include "dialogs/einstellungen.h"
#include "dialogs/list_model.h"
#include "dialogs/quelldatei.h"
#include "dialogs/user_prompts.h"
#include "run/run_controller.h"
#include "run/run_exit_status.h"
#include "run/run_lock.h"
#include "shadowcopy/service/linux_snapshot_service.h"
#include "util/datetime.h"
#include "util/u_tools.h"

static void InitPallastonResources() { Q_INIT_RESOURCE(pallaston); }

namespace {

// Gives every job row one default row of height per source entry.
class TNodeHeightDelegate : public QStyledItemDelegate {
public:
  TNodeHeightDelegate(const TfrmMain* Main, QObject* Parent) : QStyledItemDelegate(Parent), FMain(Main) {}
  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    QSize Size = QStyledItemDelegate::sizeHint(Option, Index);
    Size.setHeight(FMain->NodeHeight(Index.row()));
    return Size;
  }

  // A cell whose text is cut (with an ellipsis) shows the whole text as its tooltip; a cell that shows
  // everything shows none.
  bool helpEvent(QHelpEvent* Event, QAbstractItemView* View, const QStyleOptionViewItem& Option,
                 const QModelIndex& Index) override {
    if (Event->type() != QEvent::ToolTip || !Index.isValid())
      return QStyledItemDelegate::helpEvent(Event, View, Option, Index);
    const QString Text = Index.data(Qt::DisplayRole).toString();
    // The text margins of the item view, as the style draws them.
    const int Room = Option.rect.width() - 2 * (View->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
    bool Cut = false;
    for (const QString& Line : Text.split(QLatin1Char('\n')))
      if (Option.fontMetrics.horizontalAdvance(Line) > Room) Cut = true;
    if (Cut)
      QToolTip::showText(Event->globalPos(), Text, View);
    else
      QToolTip::hideText();
    return true;
  }

private:
  const TfrmMain* FMain;
};

QPushButton* JobButton(QWidget* Parent, const char* Name, const QString& Caption) {
  auto* Button = new QPushButton(Caption, Parent);
  Button->setObjectName(QString::fromLatin1(Name));
  Button->setFixedSize(85, 39);
  return Button;
}

}  // namespace

TfrmMain::TfrmMain(const TStartOptions& Options, QWidget* Parent) : QMainWindow(Parent) {
  InitPallastonResources();
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Pallaston"));
  setWindowIcon(QIcon(PallastonLogo(64)));
  FDispatcher = new TQtDispatcher(this);
  BuildWindow();

  frmComputer = new TfrmComputer(this);
  frmComputers = new TfrmComputers(frmComputer, this);
  frmQuelldatei = new TfrmQuelldatei(this);
  frmCopyFile = new TfrmCopyFile(frmQuelldatei, this);
  frmEinstellungen = new TfrmEinstellungen(this);
  frmAbout = new TfrmAbout(this);

  // FormCreate
  lblSpeed->clear();
  FSettings = std::make_unique<TSettings>();
  // Without root rights the settings file cannot be read anyway; one message says why, and what the
  // loader says follows it in the log instead of a box of its own.
  const bool Root = geteuid() == 0;
  if (Root)
    FSettings->SetOnShowMessage([this](const std::string& Text) { ShowMessage(this, QString::fromStdString(Text)); });
  else
    FSettings->SetOnShowMessage([this](const std::string& Text) { FStartMessages << QString::fromStdString(Text); });
  FSettings->SetLogFolder(Options.LogFolder.toStdString());
  bool Loaded = true;
  try {
    FSettings->LoadFromFile(Options.SettingsFile.toStdString());
  } catch (const std::exception& Error) {
    // The window opens with what was loaded; an automatic run on half-read settings is not started.
    if (Root) ShowErrorMessage(this, QString::fromStdString(Error.what()));
    else FStartMessages << QString::fromStdString(Error.what());
    Loaded = false;
  }
  // Taken after the load: loading may write the file (a password enciphered anew).
  FSettingsStamp = TakeFileStamp(FSettings->Filename());
  // The snapshot service is registered when a run starts: registering it removes the snapshots that
  // killed runs left behind, which is a run's business, not that of opening a window.
  if (Loaded || !Root) FAutomaticmode = Options.Automaticmode;

  FController = std::make_unique<TRunController>(*FSettings, *FDispatcher);
  FController->SetAutomaticmode(FAutomaticmode);
  FController->SetOnAddLog([this](const std::string& Line, bool Replace) {
    ShowLogLine(QString::fromStdString(Line), Replace);
    FLastLineFromService = FFlushingServiceLines;
    if (!LastLogLineOpen()) FlushServiceLines();
  });
  FController->SetOnClearLog([this] { mmoLog->clear(); });
  FController->SetOnRunEnded([this] {
    bdgbtnLoeschen->setEnabled(true);
    FlushServiceLines();
    // After the start button's handler has shown the result.
    if (FEndOnSignal) QTimer::singleShot(0, this, [this] { CloseOnSignal(); });
  });
  FController->SetOnStartProgress([this](int64_t Max) { ThCopyFileStartProgress(static_cast<int>(Max)); });
  FController->SetOnUpdateProgress([this](int64_t Position, const std::string& SpeedStr) {
    ThCopyFileUpdateProgress(static_cast<int>(Position), QString::fromStdString(SpeedStr));
  });
  FController->SetOnEndProgress([this] { ThCopyFileEndProgress(); });
  FController->SetOnOverallProgress([this](int Position, int Max) { ThCopyFileOverallProgress(Position, Max); });
  FController->SetOnSpeedText([this](const std::string& Text) { lblSpeed->setText(QString::fromStdString(Text)); });
  FController->SetOnStartCaption([this](const std::string& Caption) { bdgbtnStart->setText(QString::fromStdString(Caption)); });
  // The caption "Abbrechen" shows before the first job keeps the window busy. Removing a job would shift
  // the run's job index: the running job's result would carry the next job's name and that job would not run.
  FController->SetOnRunStarted([this] {
    bdgbtnLoeschen->setEnabled(false);
    QCoreApplication::processEvents();
    // After the repaint and before the log is cleared: what the service says reaches this run's log.
    RegisterSnapshotService();
  });
  FController->SetOnCloseProgram([this] {
    // A run ended by a signal says so, as pallaston-cli run does.
    if (!FEndOnSignal) FExitStatus = RunExitStatus(*FController);
    close();
  });
  // A shutdown request or the report mail at the end of the run goes on without holding the window: the
  // busy cursor shows it, and the start button waits until the run is over.
  FController->SetOnBusy([this](bool Busy) {
    if (Busy) {
      QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
      bdgbtnStart->setEnabled(false);
    } else {
      QApplication::restoreOverrideCursor();
      bdgbtnStart->setEnabled(true);
    }
  });
  // A shutdown request or test mail that the user chose to wait for before closing.
  for (TBackgroundWork* Work : findChildren<TBackgroundWork*>())
    connect(Work, &TBackgroundWork::Ended, this, [this] {
      if (FCloseWhenIdle && RunningWork().isEmpty()) close();
    });
}

void TfrmMain::RegisterSnapshotService() {
  TSnapshotServiceOptions Options;
  Options.Provider = FSettings->Programm().SnapshotProvider();
  Options.WritersDir = FSettings->Programm().WritersDir();
  Options.StateDir = FSettings->Programm().SnapshotStateDir();
  Options.LibvirtURI = FSettings->Programm().LibvirtURI();
  // The service speaks from the snapshot worker's thread; its lines join the log on the main thread.
  Options.OnLogMessage = [Dispatcher = QPointer<TQtDispatcher>(FDispatcher), this](const std::string& Line) {
    if (Dispatcher) Dispatcher->Queue([this, Line] { AddServiceLogLine(Line); });
  };
  try {
    FSnapshotService = RegisterLinuxSnapshotService(Options);
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
  }
}

TfrmMain::~TfrmMain() {
  // The views ask the settings for their texts until they are gone, so they go before the settings.
  delete takeCentralWidget();
  frmComputers->DestinationList = nullptr;
  frmComputers->CopyFileList = nullptr;
  FController.reset();
}

void TfrmMain::BuildWindow() {
  resize(975, 708);

  pnlList = new QWidget;
  pnlList->setObjectName(QStringLiteral("pnlList"));
  FCopyFilesModel = new TListModel({{QStringLiteral("Bezeichnung"), 138, Qt::AlignLeft},
                                    {QStringLiteral("Dateien für Backup"), 230, Qt::AlignLeft},
                                    {QStringLiteral("Zielcomputer"), 144, Qt::AlignLeft},
                                    {QStringLiteral("Zielpfad"), 252, Qt::AlignLeft},
                                    {QStringLiteral("WOL"), 43, Qt::AlignHCenter},
                                    {QStringLiteral("Shutdownfile"), 78, Qt::AlignHCenter},
                                    {QStringLiteral("Shutdown"), 88, Qt::AlignHCenter}},
                                   [this] { return FSettings ? static_cast<int>(FSettings->CopyFileList().Count()) : 0; },
                                   [this](int Row, int Column) { return VSTCopyFilesGetText(Row, Column); }, this);
  VSTCopyFiles = new QTreeView(pnlList);
  VSTCopyFiles->setObjectName(QStringLiteral("VSTCopyFiles"));
  VSTCopyFiles->setModel(FCopyFilesModel);
  VSTCopyFiles->setItemDelegate(new TNodeHeightDelegate(this, VSTCopyFiles));
  VSTCopyFiles->setRootIsDecorated(false);
  VSTCopyFiles->setItemsExpandable(false);
  VSTCopyFiles->setUniformRowHeights(false);
  VSTCopyFiles->setAllColumnsShowFocus(true);
  VSTCopyFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  VSTCopyFiles->setSelectionMode(QAbstractItemView::SingleSelection);
  VSTCopyFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  VSTCopyFiles->setTextElideMode(Qt::ElideRight);
  VSTCopyFiles->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  QHeaderView* Header = VSTCopyFiles->header();
  Header->setStretchLastSection(false);
  Header->setSectionsMovable(true);
  Header->setSortIndicatorShown(true);
  Header->setSortIndicator(-1, Qt::AscendingOrder);
  for (int i = 0; i < static_cast<int>(FCopyFilesModel->Columns().size()); ++i) {
    // The design widths were made for a smaller font; a header never starts out cut off.
    const int HeaderWidth = Header->fontMetrics().horizontalAdvance(FCopyFilesModel->Columns()[i].Header) + 16;
    Header->resizeSection(i, std::max(FCopyFilesModel->Columns()[i].Width, HeaderWidth));
    Header->setSectionResizeMode(i, QHeaderView::Interactive);
  }
  // The description column takes whatever width the other columns leave, but never less than its header
  // needs; in a narrow window the view scrolls sideways instead of squeezing columns away.
  FDescriptionMinWidth = Header->fontMetrics().horizontalAdvance(FCopyFilesModel->Columns()[0].Header) + 16;
  connect(Header, &QHeaderView::sectionResized, this, [this](int Section, int, int) {
    if (Section != 0) FitDescriptionColumn();
  });
  FCopyFilesViewport = VSTCopyFiles->viewport();
  FCopyFilesViewport->installEventFilter(this);
  VSTCopyFiles->installEventFilter(this);
  connect(VSTCopyFiles, &QTreeView::doubleClicked, this, [this](const QModelIndex&) { bdgbtnAendernClick(); });

  pnlListButtons = new QWidget(pnlList);
  pnlListButtons->setObjectName(QStringLiteral("pnlListButtons"));
  pnlListButtons->setFixedHeight(52);
  bdgbtnNeu = JobButton(pnlListButtons, "bdgbtnNeu", QStringLiteral("Hinzufügen"));
  bdgbtnAendern = JobButton(pnlListButtons, "bdgbtnAendern", QStringLiteral("Ändern"));
  bdgbtnLoeschen = JobButton(pnlListButtons, "bdgbtnLoeschen", QStringLiteral("Löschen"));
  bdgbtnStart = JobButton(pnlListButtons, "bdgbtnStart", QStringLiteral("Start Copy"));
  {
    auto* Buttons = new QHBoxLayout(pnlListButtons);
    Buttons->setContentsMargins(8, 6, 18, 7);
    Buttons->setSpacing(3);
    Buttons->addWidget(bdgbtnNeu);
    Buttons->addWidget(bdgbtnAendern);
    Buttons->addWidget(bdgbtnLoeschen);
    Buttons->addStretch(1);
    Buttons->addWidget(bdgbtnStart);
    auto* ListLayout = new QVBoxLayout(pnlList);
    ListLayout->setContentsMargins(0, 0, 0, 0);
    ListLayout->setSpacing(0);
    ListLayout->addWidget(VSTCopyFiles, 1);
    ListLayout->addWidget(pnlListButtons);
  }

  pnlProgress = new QWidget;
  pnlProgress->setObjectName(QStringLiteral("pnlProgress"));
  pnlProgress->setFixedHeight(109);
  lbl1 = new QLabel(QStringLiteral("Aktueller Vorgang"), pnlProgress);
  lbl1->setObjectName(QStringLiteral("lbl1"));
  pbAktVorgang = new QProgressBar(pnlProgress);
  pbAktVorgang->setObjectName(QStringLiteral("pbAktVorgang"));
  lbl2 = new QLabel(QStringLiteral("Gesamter Vorgang"), pnlProgress);
  lbl2->setObjectName(QStringLiteral("lbl2"));
  pbGesamt = new QProgressBar(pnlProgress);
  pbGesamt->setObjectName(QStringLiteral("pbGesamt"));
  for (QProgressBar* Bar : {pbAktVorgang, pbGesamt}) {
    Bar->setFixedHeight(17);
    Bar->setTextVisible(false);
    Bar->setRange(0, 100);
    Bar->setValue(0);
  }
  lblSpeed = new QLabel(pnlProgress);
  lblSpeed->setObjectName(QStringLiteral("lblSpeed"));
  lblSpeed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  {
    auto* Grid = new QGridLayout(pnlProgress);
    Grid->setContentsMargins(16, 12, 17, 12);
    Grid->setVerticalSpacing(2);
    Grid->addWidget(lbl1, 0, 0);
    Grid->addWidget(lblSpeed, 0, 1);
    Grid->addWidget(pbAktVorgang, 1, 0, 1, 2);
    Grid->addItem(new QSpacerItem(1, 6), 2, 0);
    Grid->addWidget(lbl2, 3, 0);
    Grid->addWidget(pbGesamt, 4, 0, 1, 2);
    Grid->setRowStretch(5, 1);
  }

  pnlLog = new QWidget;
  pnlLog->setObjectName(QStringLiteral("pnlLog"));
  mmoLog = new QPlainTextEdit(pnlLog);
  mmoLog->setObjectName(QStringLiteral("mmoLog"));
  mmoLog->setReadOnly(true);
  mmoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  {
    auto* LogLayout = new QVBoxLayout(pnlLog);
    LogLayout->setContentsMargins(0, 0, 0, 0);
    LogLayout->addWidget(mmoLog);
  }

  spl2 = new QSplitter(Qt::Vertical);
  spl2->setObjectName(QStringLiteral("spl2"));
  spl2->setHandleWidth(3);
  spl2->setChildrenCollapsible(false);
  spl2->addWidget(pnlList);
  spl2->addWidget(pnlProgress);
  spl2->setStretchFactor(0, 1);
  spl2->setStretchFactor(1, 0);
  spl1 = new QSplitter(Qt::Vertical, this);
  spl1->setObjectName(QStringLiteral("spl1"));
  spl1->setHandleWidth(3);
  spl1->setChildrenCollapsible(false);
  spl1->addWidget(spl2);
  spl1->addWidget(pnlLog);
  spl1->setStretchFactor(0, 1);
  spl1->setStretchFactor(1, 0);
  spl1->setSizes({708 - 158 - 3, 158});
  setCentralWidget(spl1);

  QMenuBar* mm1 = menuBar();
  mm1->setObjectName(QStringLiteral("mm1"));
  QMenu* Datei1 = mm1->addMenu(QStringLiteral("&Datei"));
  Datei1->setObjectName(QStringLiteral("Datei1"));
  Beenden1 = Datei1->addAction(QStringLiteral("Beenden"), this, &QWidget::close);
  Beenden1->setObjectName(QStringLiteral("Beenden1"));
  QMenu* Einstellungen1 = mm1->addMenu(QStringLiteral("&Einstellungen"));
  Einstellungen1->setObjectName(QStringLiteral("Einstellungen1"));
  Zielcomputer1 = Einstellungen1->addAction(QStringLiteral("Zielcomputer"), this, &TfrmMain::Zielcomputer1Click);
  Zielcomputer1->setObjectName(QStringLiteral("Zielcomputer1"));
  Programmeinstellungen1 =
      Einstellungen1->addAction(QStringLiteral("Programmeinstellungen"), this, &TfrmMain::Programmeinstellungen1Click);
  Programmeinstellungen1->setObjectName(QStringLiteral("Programmeinstellungen1"));
  berPallaston1 = mm1->addAction(QStringLiteral("Über Pallaston ..."), this, &TfrmMain::berPallaston1Click);
  berPallaston1->setObjectName(QStringLiteral("berPallaston1"));

  connect(bdgbtnNeu, &QPushButton::clicked, this, &TfrmMain::bdgbtnNeuClick);
  connect(bdgbtnAendern, &QPushButton::clicked, this, &TfrmMain::bdgbtnAendernClick);
  connect(bdgbtnLoeschen, &QPushButton::clicked, this, &TfrmMain::bdgbtnLoeschenClick);
  connect(bdgbtnStart, &QPushButton::clicked, this, &TfrmMain::bdgbtnStartClick);

  centralWidget()->installEventFilter(this);
}

void TfrmMain::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  if (FShownOnce) return;
  FShownOnce = true;
  if (const QScreen* Screen = screen()) {
    QRect Frame = frameGeometry();
    Frame.moveCenter(Screen->availableGeometry().center());
    move(Frame.topLeft());
  }
  // FormShow; the run log is cleared with the view, so both keep the same lines.
  if (FController) FController->ClearLog();
  FillCopyFileList();
  FFirstpaint = true;
}

void TfrmMain::FitDescriptionColumn() {
  if (FFittingColumns) return;
  FFittingColumns = true;
  QHeaderView* Header = VSTCopyFiles->header();
  int Others = 0;
  for (int i = 1; i < Header->count(); ++i) Others += Header->sectionSize(i);
  Header->resizeSection(0, std::max(FDescriptionMinWidth, VSTCopyFiles->viewport()->width() - Others));
  FFittingColumns = false;
}

bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FCopyFilesViewport && Event->type() == QEvent::Resize) FitDescriptionColumn();
  if (Watched == VSTCopyFiles && Event->type() == QEvent::KeyPress) {
    const int Key = static_cast<QKeyEvent*>(Event)->key();
    // Enter on a job opens it, as a double click does.
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
      bdgbtnAendernClick();
      return true;
    }
  }
  if (Watched == centralWidget() && Event->type() == QEvent::Paint && FFirstpaint) {
    FFirstpaint = false;
    // Leave the paint first: the run processes events of its own and must not start inside a paint.
    QTimer::singleShot(0, this, &TfrmMain::FirstPaint);
  }
  return QMainWindow::eventFilter(Watched, Event);
}

void TfrmMain::FirstPaint() {
  if (geteuid() != 0) {
    ExplainMissingRootRights();
    return;
  }
  if (FAutomaticmode) bdgbtnStartClick();
  CheckBitness();
}

void TfrmMain::ExplainMissingRootRights() {
  const QString User = QString::fromLocal8Bit(qgetenv("USER"));
  const QString Text =
      QStringLiteral(
          "Pallaston braucht Administratorrechte (root) und wurde ohne sie gestartet%1. Nur root kann die "
          "Einstellungsdatei \"%2\" lesen und speichern, Snapshots der Quelllaufwerke anlegen, jede Quelldatei "
          "lesen und die Zielcomputer anpingen; so bliebe die Auftragsliste leer und jeder Lauf schlüge fehl.\n\n"
          "So starten sie Pallaston mit den nötigen Rechten:\n"
          "- über den Eintrag \"Pallaston\" im Anwendungsmenü (er fragt nach dem Administratorpasswort),\n"
          "- in einem Terminal mit: pkexec pallaston\n"
          "- oder in einem Terminal mit: sudo -E pallaston")
          .arg(User.isEmpty() ? QString() : QStringLiteral(" (als Benutzer \"%1\")").arg(User),
               QString::fromStdString(FSettings->Filename()));
  std::fprintf(stderr, "pallaston: %s\n", Text.toLocal8Bit().constData());
  std::fflush(stderr);
  for (const QString& Line : Text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) AddLog(Line, false);
  for (const QString& Line : FStartMessages) AddLog(Line, false);
  bdgbtnStart->setEnabled(false);
  if (FAutomaticmode) {
    // A scheduler learns it from the status, as from pallaston-cli run.
    FExitStatus = 2;
    close();
    return;
  }
  ShowErrorMessage(this, Text);
}

void TfrmMain::CheckBitness() {
  const TBitness Program = GetProgramBitness();
  const TBitness System = GetWindowsBitness();
  if (Program == bnUnknown || System == bnUnknown || Program == System) return;
  if (Program == bn32Bit)
    ShowWarningMessage(this, QStringLiteral("Sie haben die 32-Bit-Version von Pallaston auf einem 64-Bit-Windowssystem "
                                            "gestartet. Für die Nutzung von VSS muss die Programmversion zur "
                                            "Windowsversion passen.\n\nBitte staren sie nur die 64-Bit-Version von "
                                            "Pallaston unter einem 64-Bit-Windowssystem."));
  else
    ShowWarningMessage(this, QStringLiteral("Sie haben die 64-Bit-Version von Pallaston auf einem 32-Bit-Windowssystem "
                                            "gestartet. Für die Nutzung von VSS muss die Programmversion zur "
                                            "Windowsversion passen.\n\nBitte staren sie nur die 32-Bit-Version von "
                                            "Pallaston unter einem 32-Bit-Windowssystem."));
}

void TfrmMain::closeEvent(QCloseEvent* Event) {
  if (CopyThreadRunning()) {
    Event->ignore();
    ShowMessage(this, QStringLiteral("Copy-Prozess läuft. Beenden sie den Copy-Prozess bevor sie Cobbleway beenden."));
    return;
  }
  const QString Work = RunningWork();
  if (!Work.isEmpty() && !FWorkAbandoned) {
    // Without asking, the window would vanish while the process lived on, invisibly, until the request
    // ended (a mail server that does not answer holds it for minutes).
    QMessageBox Box(QMessageBox::Question, QStringLiteral("Pallaston"),
                    QStringLiteral("%1 läuft noch. Soll Pallaston warten, bis sie beendet ist, und sich dann "
                                   "schließen, oder jetzt beenden, ohne ihr Ergebnis abzuwarten?")
                        .arg(Work),
                    QMessageBox::Retry | QMessageBox::Abort, this);
    Box.setObjectName(QStringLiteral("CloseWhileWorking"));
    Box.button(QMessageBox::Retry)->setText(QStringLiteral("Warten"));
    Box.button(QMessageBox::Abort)->setText(QStringLiteral("Jetzt beenden"));
    Box.setDefaultButton(QMessageBox::Retry);
    if (ExecModal(Box) != QMessageBox::Abort) {
      FCloseWhenIdle = true;
      lblSpeed->setText(QStringLiteral("Pallaston schließt sich, sobald %1 beendet ist.").arg(Work));
      Event->ignore();
      return;
    }
    FWorkAbandoned = true;
    for (TBackgroundWork* Running : findChildren<TBackgroundWork*>()) Running->Abandon();
  }
  Event->accept();
}

void TfrmMain::EndOnSignal(int Signal) {
  if (FEndOnSignal) return;
  FEndOnSignal = true;
  FExitStatus = 128 + Signal;
  if (FController->RunActive()) {
    std::fprintf(stderr, "pallaston: Abbruch angefordert: der laufende Job wird beendet, weitere Jobs werden nicht "
                         "gestartet (ein zweites Signal beendet sofort)\n");
    AddLog(QStringLiteral("Abbruch angefordert (Signal %1): der laufende Job wird beendet, weitere Jobs werden nicht "
                          "gestartet")
               .arg(Signal),
           false);
    FController->TerminateRun();
    return;  // the end of the run closes the window
  }
  CloseOnSignal();
}

void TfrmMain::CloseOnSignal() {
  // A question now would hold a program that was told to end: open dialogs go, each once.
  QWidget* Last = nullptr;
  while (QWidget* Modal = QApplication::activeModalWidget()) {
    if (Modal == this || Modal == Last) break;
    Last = Modal;
    Modal->close();
  }
  for (QWidget* Popup = QApplication::activePopupWidget(); Popup; Popup = QApplication::activePopupWidget()) {
    if (Popup == Last) break;
    Last = Popup;
    Popup->close();
  }
  if (!RunningWork().isEmpty()) {
    FWorkAbandoned = true;
    for (TBackgroundWork* Running : findChildren<TBackgroundWork*>()) Running->Abandon();
  }
  close();
  QCoreApplication::exit(FExitStatus);
}

QString TfrmMain::RunningWork() const {
  for (const TBackgroundWork* Work : findChildren<TBackgroundWork*>())
    if (Work->Busy()) return Work->Description();
  return {};
}

// ---- Log and progress

void TfrmMain::AddLog(const QString& Text, bool Replace) {
  // The controller keeps the lines too: the saved run log is made from them.
  if (FController) FController->AddLog(Text.toStdString(), Replace);
}

void TfrmMain::AddServiceLogLine(const std::string& Text) {
  FHeldServiceLines.push_back(Text);
  if (!LastLogLineOpen()) FlushServiceLines();
}

bool TfrmMain::LastLogLineOpen() const {
  // Nothing replaces a line of the service itself.
  if (!FController || FController->LogLines().empty() || FLastLineFromService) return false;
  const std::string& Line = FController->LogLines().back();
  // Skip the stamp "yyyy.mm.dd hh:nn:ss: ".
  const std::string Text = Line.size() >= 21 ? Line.substr(21) : Line;
  return Text.ends_with("...") || Text.starts_with("Kopierfortschritt: ");
}

void TfrmMain::FlushServiceLines() {
  if (FFlushingServiceLines || !FController) return;
  FFlushingServiceLines = true;
  std::vector<std::string> Lines;
  Lines.swap(FHeldServiceLines);
  for (const std::string& Text : Lines) FController->AddLog(Text, false);
  FFlushingServiceLines = false;
}

void TfrmMain::ShowLogLine(const QString& Line, bool Replace) {
  if (Replace && !mmoLog->document()->isEmpty()) {
    QTextCursor Cursor(mmoLog->document()->lastBlock());
    Cursor.movePosition(QTextCursor::StartOfBlock);
    Cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    Cursor.insertText(Line);
  } else {
    mmoLog->appendPlainText(Line);
  }
  mmoLog->verticalScrollBar()->setValue(mmoLog->verticalScrollBar()->maximum());
}

// The progress lines of the log ("Kopierfortschritt: N %") come from the run controller; these handlers
// drive the bars and the label.
void TfrmMain::ThCopyFileStartProgress(int Max) {
  pbAktVorgang->setMaximum(Max);
  pbAktVorgang->setValue(0);
  QCoreApplication::processEvents();
}

void TfrmMain::ThCopyFileUpdateProgress(int Position, const QString& SpeedStr) {
  pbAktVorgang->setValue(Position);
  lblSpeed->setText(QStringLiteral("Restdauer: ") + SpeedStr);
}

void TfrmMain::ThCopyFileEndProgress() { pbAktVorgang->setValue(0); }

void TfrmMain::ThCopyFileOverallProgress(int Position, int Max) {
  pbGesamt->setMaximum(Max);
  pbGesamt->setValue(Position);
}

void TfrmMain::ShowRunResult() {
  const TResultInfoList& Results = FController->ResultInfoList();
  const int Count = static_cast<int>(Results.Count());
  int Failed = 0;
  for (const auto& Result : Results)
    if (!Result->Result()) ++Failed;
  QString Text = Failed == 0 ? QStringLiteral("Lauf beendet: %1 von %1 Aufträgen erfolgreich").arg(Count)
                             : QStringLiteral("Lauf beendet: %1 von %2 Aufträgen fehlgeschlagen").arg(Failed).arg(Count);
  for (const TRunController::TEndOfRunOutcome& Outcome : FController->EndOfRunOutcomes()) {
    if (Outcome.Succeeded) continue;
    Text += Outcome.Step == "mail" ? QStringLiteral("; Bericht-E-Mail nicht gesendet")
                                   : QStringLiteral("; Shutdown von \"%1\" fehlgeschlagen").arg(QString::fromStdString(Outcome.Name));
  }
  lblSpeed->setText(Text);
  // Full bars would read as success: the overall bar counts the jobs that succeeded, and the bar of the
  // current job is not left standing full after a failure.
  if (Failed > 0) {
    pbGesamt->setValue((Count - Failed) * TRunController::kOverallStepsPerJob);
    pbAktVorgang->setValue(0);
  }
}

// ---- Job list

void TfrmMain::FillCopyFileList() {
  VSTCopyFiles->setUpdatesEnabled(false);
  FCopyFilesModel->Rebuild();
  VSTCopyFiles->setUpdatesEnabled(true);
}

QString TfrmMain::VSTCopyFilesGetText(int Row, int Column) const {
  if (!FSettings || Row < 0 || Row >= static_cast<int>(FSettings->CopyFileList().Count())) return {};
  const TCopyFile& Job = *FSettings->CopyFileList().Items(Row);
  auto Cross = [](bool Value) { return Value ? QStringLiteral("X") : QString(); };
  switch (Column) {
    case 0: return QString::fromStdString(Job.Description());
    case 1: {
      QStringList Lines;
      for (const std::string& Entry : Job.Filenames()) Lines << QString::fromStdString(Entry);
      return Lines.join(QLatin1Char('\n'));
    }
    case 2: return QString::fromStdString(FSettings->Computerlist().GetComputername(Job.DestinationGUID()));
    case 3: return QString::fromStdString(Job.DestinationPath());
    case 4: return Cross(Job.WOL());
    case 5: return Cross(Job.CreateShutdownFile());
    case 6: return Cross(Job.ShutdownDestination());
    default: return {};
  }
}

int TfrmMain::DefaultNodeHeight() const { return VSTCopyFiles->fontMetrics().height() + 4; }

int TfrmMain::NodeHeight(int Row) const {
  if (!FSettings || Row < 0 || Row >= static_cast<int>(FSettings->CopyFileList().Count())) return DefaultNodeHeight();
  const size_t Entries = FSettings->CopyFileList().Items(Row)->Filenames().size();
  return DefaultNodeHeight() * static_cast<int>(Entries == 0 ? 1 : Entries);
}

int TfrmMain::FocusedJob() const {
  const QModelIndex Current = VSTCopyFiles->currentIndex();
  if (!Current.isValid() || Current.row() >= static_cast<int>(FSettings->CopyFileList().Count())) return -1;
  return Current.row();
}

bool TfrmMain::ReloadSettingsIfChanged() {
  // A run reads its jobs and computers from these objects: they are not replaced under it.
  if (CopyThreadRunning() || FSettings->Filename().empty()) return false;
  if (TakeFileStamp(FSettings->Filename()) == FSettingsStamp) return false;
  try {
    FSettings->LoadFromFile("");
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
  }
  FSettingsStamp = TakeFileStamp(FSettings->Filename());
  FillCopyFileList();
  AddLog(QStringLiteral("Die Einstellungsdatei %1 wurde von einem anderen Programm geändert und neu geladen")
             .arg(QString::fromStdString(FSettings->Filename())),
         false);
  return true;
}

void TfrmMain::SaveSettings() {
  const QString File = QString::fromStdString(FSettings->Filename());
  WarnAboutJobsWithoutComputer();
  if (TakeFileStamp(FSettings->Filename()) != FSettingsStamp) {
    // Written whole, the file would put back what the other program (pallaston-cli job set ...) changed.
    const bool Reloaded = ReloadSettingsIfChanged();
    ShowErrorMessage(this, QStringLiteral("Die Einstellungsdatei \"%1\" wurde von einem anderen Programm geändert, "
                                          "nachdem Pallaston sie gelesen hat. Ihre Änderung wurde nicht gespeichert, "
                                          "damit die andere nicht verloren geht. %2")
                               .arg(File, Reloaded ? QStringLiteral("Die Einstellungen wurden neu geladen; bitte "
                                                                    "nehmen sie ihre Änderung erneut vor.")
                                                   : QStringLiteral("Die Einstellungen werden nach dem Lauf neu "
                                                                    "geladen; nehmen sie ihre Änderung dann erneut vor.")));
    return;
  }
  try {
    FSettings->SaveToFile("");
    FSettingsStamp = TakeFileStamp(FSettings->Filename());
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QStringLiteral("Die Einstellungen wurden nicht gespeichert; die Änderung gilt nur bis zum "
                                          "Ende des Programms.\n\n") +
                               QString::fromStdString(Error.what()));
  }
}

void TfrmMain::WarnAboutJobsWithoutComputer() {
  QStringList Jobs;
  for (const auto& Job : FSettings->CopyFileList())
    if (!FSettings->Computerlist().Computer(Job->DestinationGUID()))
      Jobs << QStringLiteral("\"%1\"").arg(QString::fromStdString(Job->Description()));
  if (Jobs.isEmpty()) return;
  // Saved without a word, the file would let the next night fail.
  ShowWarningMessage(this, QStringLiteral("Die Aufträge %1 haben keinen Zielcomputer und schlagen bei jedem Lauf fehl. "
                                          "Weisen sie ihnen über \"Ändern\" einen Zielcomputer zu.")
                               .arg(Jobs.join(QStringLiteral(", "))));
}

// ---- Job editor

namespace {

void FillDestinations(QComboBox* Box, const TDestinationList& Computers) {
  Box->clear();
  for (int i = 0; i < Computers.Count(); ++i) Box->addItem(QString::fromStdString(Computers.Items(i)->Computername()));
  Box->setCurrentIndex(-1);
}

void WriteJob(const TfrmCopyFile& Editor, const TDestinationList& Computers, TCopyFile& Job) {
  std::vector<std::string> Entries;
  for (int i = 0; i < Editor.lstFilenames->count(); ++i) Entries.push_back(Editor.lstFilenames->item(i)->text().toStdString());
  Job.Filenames() = Entries;
  // By row, not by name: a file written by hand may give two computers one name.
  const int Chosen = Editor.cbbDestination->currentIndex();
  Job.SetDestinationGUID(Chosen >= 0 && Chosen < Computers.Count() ? Computers.Items(Chosen)->GUID() : GUID_NULL);
  Job.SetDestinationPath(Editor.edtDestinationPath->text().toStdString());
  Job.SetDescription(Editor.edtDescription->text().toStdString());
  Job.SetWOL(Editor.chkWOL->isChecked());
  Job.SetCreateShutdownFile(Editor.chkCreateShutdownfile->isChecked());
  Job.SetShutdownDestination(Editor.chkShutdownDestination->isChecked());
}

}  // namespace

void TfrmMain::bdgbtnNeuClick() {
  ReloadSettingsIfChanged();
  TDestinationList& Computers = FSettings->Computerlist();
  if (Computers.Count() == 0) {
    ShowErrorMessage(this, QStringLiteral("Erstellen sie zuerst einen Zielcomputer (über Eisntellungen) bevor sie "
                                          "Kopieraufträge erstellen. Ohne Zielcomputer können keine Dateien kopiert "
                                          "werden."));
    return;
  }
  frmCopyFile->lstFilenames->clear();
  FillDestinations(frmCopyFile->cbbDestination, Computers);
  frmCopyFile->edtDestinationPath->clear();
  frmCopyFile->edtDescription->clear();
  frmCopyFile->chkWOL->setChecked(false);
  frmCopyFile->chkCreateShutdownfile->setChecked(false);
  frmCopyFile->chkShutdownDestination->setChecked(false);
  if (ExecModal(*frmCopyFile) != QDialog::Accepted) return;
  auto Job = std::make_unique<TCopyFile>();
  WriteJob(*frmCopyFile, Computers, *Job);
  FSettings->CopyFileList().Add(std::move(Job));
  SaveSettings();
  FillCopyFileList();
}

namespace {
const char* const JobListReloaded =
    "Die Auftragsliste wurde eben neu geladen, weil ein anderes Programm die Einstellungsdatei geändert hat. "
    "Bitte wählen sie den Auftrag erneut.";
}

void TfrmMain::bdgbtnAendernClick() {
  const int Row = FocusedJob();
  if (Row < 0) return;
  // The row the user chose may stand for another job in the file as it is now.
  if (ReloadSettingsIfChanged()) {
    ShowMessage(this, QString::fromUtf8(JobListReloaded));
    return;
  }
  TDestinationList& Computers = FSettings->Computerlist();
  TCopyFile& Job = *FSettings->CopyFileList().Items(Row);
  FillDestinations(frmCopyFile->cbbDestination, Computers);
  frmCopyFile->lstFilenames->clear();
  for (const std::string& Entry : Job.Filenames()) frmCopyFile->lstFilenames->addItem(QString::fromStdString(Entry));
  for (int i = 0; i < Computers.Count(); ++i) {
    if (Computers.Items(i)->GUID() == Job.DestinationGUID()) {
      frmCopyFile->cbbDestination->setCurrentIndex(i);
      break;
    }
  }
  frmCopyFile->edtDestinationPath->setText(QString::fromStdString(Job.DestinationPath()));
  frmCopyFile->edtDescription->setText(QString::fromStdString(Job.Description()));
  frmCopyFile->chkWOL->setChecked(Job.WOL());
  frmCopyFile->chkCreateShutdownfile->setChecked(Job.CreateShutdownFile());
  frmCopyFile->chkShutdownDestination->setChecked(Job.ShutdownDestination());
  if (ExecModal(*frmCopyFile) != QDialog::Accepted) return;
  WriteJob(*frmCopyFile, Computers, Job);
  SaveSettings();
  FillCopyFileList();
  VSTCopyFiles->setCurrentIndex(FCopyFilesModel->index(Row, 0));
}

void TfrmMain::bdgbtnLoeschenClick() {
  const int Row = FocusedJob();
  if (Row < 0 || CopyThreadRunning()) return;
  if (ReloadSettingsIfChanged()) {
    ShowMessage(this, QString::fromUtf8(JobListReloaded));
    return;
  }
  FSettings->CopyFileList().Remove(FSettings->CopyFileList().Items(Row));
  SaveSettings();
  FillCopyFileList();
}

// ---- Menu

void TfrmMain::Zielcomputer1Click() {
  ReloadSettingsIfChanged();
  frmComputers->DestinationList = &FSettings->Computerlist();
  frmComputers->CopyFileList = &FSettings->CopyFileList();
  frmComputers->ShutdownCommand = FSettings->Programm().ShutdownCommand();
  frmComputer->ShutdownCommand = FSettings->Programm().ShutdownCommand();
  const int Result = ExecModal(*frmComputers);
  // The dialog edits the live list, so the job list may show other names now.
  FillCopyFileList();
  if (Result == QDialog::Accepted) SaveSettings();
}

void TfrmMain::Programmeinstellungen1Click() {
  ReloadSettingsIfChanged();
  frmEinstellungen->FillFrom(*FSettings);
  if (ExecModal(*frmEinstellungen) != QDialog::Accepted) return;
  try {
    frmEinstellungen->WriteTo(*FSettings);
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
    return;
  }
  SaveSettings();
}

void TfrmMain::berPallaston1Click() {
  frmAbout->FillLabels();
  ExecModal(*frmAbout);
}

// ---- Run (wired to the run controller)

// The guard covers the whole run, the end-of-run steps included: closing in between would leave a run
// going on behind a window that is gone.
bool TfrmMain::CopyThreadRunning() const { return FController && FController->RunActive(); }

void TfrmMain::bdgbtnStartClick() {
  if (bdgbtnStart->text() == QLatin1String("Start Copy")) {
    // A run takes the jobs as they are in the file now.
    ReloadSettingsIfChanged();
    if (FSettings->CopyFileList().Count() == 0) return;
    // One run at a time per settings file, whichever program runs it.
    TRunLock Lock;
    const TRunLock::TState State = Lock.TryAcquire(FSettings->Filename(), FSettings->Programm().SnapshotStateDir());
    if (State == TRunLock::TState::Busy || State == TRunLock::TState::Failed) {
      const QString Holder = Lock.HolderPid() > 0 ? QStringLiteral(" (Prozess %1)").arg(Lock.HolderPid()) : QString();
      // Without the guard two runs could copy into the same targets at once.
      ShowMessage(this, State == TRunLock::TState::Busy
                            ? QStringLiteral("Ein anderer Lauf mit diesen Einstellungen ist bereits im Gange%1. Dieser "
                                             "Lauf wird nicht gestartet.")
                                  .arg(Holder)
                            : QStringLiteral("Die Laufsperre kann nicht angelegt werden (%1). Dieser Lauf wird nicht "
                                             "gestartet.")
                                  .arg(QString::fromStdString(Lock.Error())));
      if (FAutomaticmode) {
        FExitStatus = State == TRunLock::TState::Busy ? RunLockedExitStatus : 1;
        close();
      }
      return;
    }
    // Once the run is over, including the controller's own last word on the overall bar.
    if (FController->StartRun()) ShowRunResult();
  } else
    FController->TerminateRunningJob();
}
