// A run from the window: the start button runs every job over a loop-mounted source volume to a target
// folder of a destination at 127.0.0.1, with the log, both bars and the close guard as the user sees them;
// and the program started with "/a" runs by itself after its first paint and ends.

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>
#include <QTreeView>
#include <gtest/gtest.h>
#include <algorithm>
#include <random>

#include "app/main.h"
#include "app/start_options.h"
#include "app_fixture.h"
#include "config/u_settings.h"
#include "run/run_controller.h"
#include "scripted_prompts.h"
#include "held_command.h"
#include "support/child_processes.h"
#include "support/cli_process.h"
#include "support/held_copy_process.h"
#include "support/loop_volume.h"

namespace {

QByteArray RandomBytes(int Size) {
  std::mt19937 Random(7);
  QByteArray Data(Size, '\0');
  for (char& Byte : Data) Byte = static_cast<char>(Random());
  return Data;
}

QByteArray ReadAll(const QString& Path) {
  QFile File(Path);
  return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray();
}

// The text of a log line after its time stamp "yyyy.mm.dd hh:nn:ss: ".
QString TextOf(const QString& Line) { return Line.mid(21); }

class RunTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
    Source = std::make_unique<TLoopVolume>(TLoopFs::Xfs);
    ASSERT_TRUE(Source->Ok()) << Source->Error();
    Folder = QString::fromStdString(Folders.Path());
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(Source->Path("vm"))));
    SourceFile = QString::fromStdString(Source->Path("vm/disk.img"));
    QFile File(SourceFile);
    ASSERT_TRUE(File.open(QIODevice::WriteOnly));
    File.write(RandomBytes(6 * 1024 * 1024));
    File.close();
    Target = Folder + QStringLiteral("/ziel");
    ASSERT_TRUE(QDir().mkpath(Target));
    Options.SettingsFile = Folder + QStringLiteral("/pallaston.ini");
  }

  // One computer at 127.0.0.1 and one job copying the source file; Extra adds to it.
  void Seed(const std::function<void(TSettings&)>& Extra = nullptr) {
    SeedSettingsFile(Options.SettingsFile, [&](TSettings& Settings) {
      Settings.Programm().SetTimeOutWOL(5);
      Settings.Programm().SetTimeOutStartUp(5);
      Settings.Programm().SetAllowLocalTarget(true);
      Settings.Programm().SetCopyBufferSize(65536);
      auto Computer = std::make_unique<TDestination>();
      Computer->SetComputername("loopback");
      Computer->SetIPAddress("127.0.0.1");
      const TGUID Guid = Computer->GUID();
      Settings.Computerlist().Add(std::move(Computer));
      auto Job = std::make_unique<TCopyFile>();
      Job->SetDescription("VM");
      Job->Filenames().push_back(SourceFile.toStdString());
      Job->SetDestinationPath(Target.toStdString());
      Job->SetDestinationGUID(Guid);
      Settings.CopyFileList().Add(std::move(Job));
      if (Extra) Extra(Settings);
    });
  }

  std::unique_ptr<TLoopVolume> Source;
  TTempFolder Folders;
  QString Folder;
  QString SourceFile;
  QString Target;
  TStartOptions Options;
};

TEST_F(RunTest, TheStartButtonRunsTheJobsWithLogBarsAndCloseGuard) {
  Seed([](TSettings& Settings) { Settings.CopyFileList().Items(0)->SetCreateShutdownFile(true); });
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));

  std::vector<int> Current, Overall;
  bool TriedToClose = false, ClosedDuringRun = true, DeleteEnabledDuringRun = true;
  QString CaptionDuringRun;
  QObject::connect(Main.pbAktVorgang, &QProgressBar::valueChanged, [&](int Value) {
    Current.push_back(Value);
    if (Value > 0 && !TriedToClose) {
      TriedToClose = true;
      CaptionDuringRun = Main.bdgbtnStart->text();
      ClosedDuringRun = Main.close();
      // Removing the running job would shift the run's job index.
      DeleteEnabledDuringRun = Main.bdgbtnLoeschen->isEnabled();
      Main.VSTCopyFiles->setCurrentIndex(Main.VSTCopyFiles->model()->index(0, 0));
      Main.bdgbtnLoeschenClick();
    }
  });
  QObject::connect(Main.pbGesamt, &QProgressBar::valueChanged, [&](int Value) { Overall.push_back(Value); });
  // The remaining time while the first half of the file is copied: never a made-up "0 Sekunden".
  // The label takes its text after the bar its value, so the text of a position is read at the next one.
  QStringList EarlyRemaining;
  int LastPosition = 0;
  QObject::connect(Main.pbAktVorgang, &QProgressBar::valueChanged, [&](int Value) {
    if (LastPosition > 0 && LastPosition < 50) EarlyRemaining << Main.lblSpeed->text();
    LastPosition = Value;
  });

  Main.bdgbtnStart->click();

  // The whole run took place inside the click.
  EXPECT_EQ(Main.bdgbtnStart->text(), QStringLiteral("Start Copy"));
  EXPECT_EQ(ReadAll(Target + QStringLiteral("/disk.img")), ReadAll(SourceFile));
  ASSERT_TRUE(TriedToClose);
  EXPECT_EQ(CaptionDuringRun, QStringLiteral("Abbrechen"));
  EXPECT_FALSE(ClosedDuringRun);
  EXPECT_FALSE(DeleteEnabledDuringRun);
  EXPECT_EQ(Main.Settings().CopyFileList().Count(), 1);
  EXPECT_TRUE(Main.bdgbtnLoeschen->isEnabled());
  ASSERT_EQ(Main.RunController().ResultInfoList().Count(), 1u);
  EXPECT_EQ(Main.RunController().ResultInfoList()[0].Description(),
            Main.Settings().CopyFileList().Items(0)->Description());
  ASSERT_GE(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0],
            QStringLiteral("Copy-Prozess läuft. Beenden sie den Copy-Prozess bevor sie Cobbleway beenden."));

  const QStringList Lines = Main.mmoLog->toPlainText().split('\n');
  // The saved run log is made from the controller's lines: the view shows the same.
  const std::vector<std::string>& RunLog = Main.RunController().LogLines();
  ASSERT_EQ(static_cast<size_t>(Lines.size()), RunLog.size());
  for (size_t i = 0; i < RunLog.size(); ++i) EXPECT_EQ(Lines[static_cast<qsizetype>(i)].toStdString(), RunLog[i]);
  const QString Expected[] = {
      QStringLiteral("Waiting for Ping-Respons...success (PC is starting)"),
      QStringLiteral("Waiting for directoryaccees...success (Directory is reachable)"),
      QStringLiteral("Create Snapshot successfully"),
      QStringLiteral("Copy ") + SourceFile + QStringLiteral(" ==> "),
      QStringLiteral("+-- Copy "),
      QStringLiteral("Kopierfortschritt: 100 %"),
      QStringLiteral("Copy success"),
      QStringLiteral("Removing Snapshot successfully"),
      QStringLiteral("Theadende: Erfolgreich"),
      QStringLiteral("Write Shutdownfile: loopback"),
  };
  const int ExpectedCount = static_cast<int>(std::size(Expected));
  int Next = 0;
  for (const QString& Line : Lines) {
    EXPECT_FALSE(TextOf(Line).endsWith(QStringLiteral("..."))) << "a dots line was not replaced: " << Line.toStdString();
    if (Next < ExpectedCount && TextOf(Line).startsWith(Expected[Next])) ++Next;
  }
  EXPECT_EQ(Next, ExpectedCount) << "missing in order: " << (Next < ExpectedCount ? Expected[Next].toStdString() : "")
                                 << "\n" << Main.mmoLog->toPlainText().toStdString();
  EXPECT_TRUE(QFile::exists(Target + QStringLiteral("/shutdownfile.txt")));
  // Exactly one progress line per file, rewritten in place.
  EXPECT_EQ(Lines.filter(QStringLiteral("Kopierfortschritt:")).size(), 1);

  // The current bar climbed through the percentages to 100 and was reset at the end of the file; the
  // overall bar went from job 0 to its end.
  const auto Full = std::find(Current.begin(), Current.end(), 100);
  ASSERT_NE(Full, Current.end());
  EXPECT_GT(std::count_if(Current.begin(), Full, [](int V) { return V > 0 && V < 100; }), 0);
  EXPECT_NE(std::find(Full, Current.end(), 0), Current.end());
  // A run of one job moves the overall bar with its copy, never back, and stands full at its end.
  EXPECT_EQ(Main.pbGesamt->maximum(), TRunController::kOverallStepsPerJob);
  EXPECT_EQ(Main.pbGesamt->value(), TRunController::kOverallStepsPerJob);
  EXPECT_GT(std::count_if(Overall.begin(), Overall.end(),
                          [](int V) { return V > 0 && V < TRunController::kOverallStepsPerJob; }),
            0);
  EXPECT_TRUE(std::is_sorted(Overall.begin(), Overall.end()));
  EXPECT_FALSE(EarlyRemaining.isEmpty());
  for (const QString& Text : EarlyRemaining)
    EXPECT_FALSE(Text.startsWith(QStringLiteral("Restdauer: 0 Sekunden"))) << Text.toStdString();

  // The remaining time belonged to the job; after the run the line tells the run's result.
  EXPECT_EQ(Main.lblSpeed->text(), QStringLiteral("Lauf beendet: 1 von 1 Aufträgen erfolgreich"));

  // After the run the window closes at once.
  EXPECT_TRUE(Main.close());
}

// A loopback port where the kernel completes the handshake and nobody ever answers.
class TSilentServer {
public:
  TSilentServer() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    listen(FSocket, 4);
    socklen_t Length = sizeof Address;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
  }
  ~TSilentServer() { Close(); }
  int Port() const { return FPort; }
  // Resets the connections that wait for an answer.
  void Close() {
    if (FSocket >= 0) close(FSocket);
    FSocket = -1;
  }

private:
  int FSocket = -1;
  int FPort = 0;
};

// A source pattern that matches no file: the log names it, the job's reasons (for the mail and the JSON
// result) hold that line, and the job's other entry is still copied.
TEST_F(RunTest, APatternThatMatchesNothingIsNamedInTheLogAndTheReasons) {
  const QString Pattern = QString::fromStdString(Source->Path("vm/*.qcow2"));
  Seed([&](TSettings& Settings) { Settings.CopyFileList().Items(0)->Filenames().insert(
                                      Settings.CopyFileList().Items(0)->Filenames().begin(), Pattern.toStdString()); });
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));
  Main.bdgbtnStart->click();

  const QString Error = QStringLiteral("    Error: no file matches the pattern ") + Pattern + QStringLiteral(" in the snapshot");
  QStringList Texts;
  for (const QString& Line : Main.mmoLog->toPlainText().split('\n')) Texts << TextOf(Line);
  EXPECT_TRUE(Texts.contains(Error)) << Main.mmoLog->toPlainText().toStdString();
  EXPECT_TRUE(Texts.contains(QStringLiteral("Theadende: Quelldatei nicht gefunden")));
  EXPECT_FALSE(Texts.contains(QStringLiteral("Theadende: ")));
  const std::vector<std::string>& Reasons = Main.RunController().JobReasonLines(0);
  EXPECT_TRUE(std::any_of(Reasons.begin(), Reasons.end(),
                          [&](const std::string& Line) { return QString::fromStdString(Line).endsWith(Error); }));
  EXPECT_EQ(ReadAll(Target + QStringLiteral("/disk.img")), ReadAll(SourceFile));
  EXPECT_EQ(Main.lblSpeed->text(), QStringLiteral("Lauf beendet: 1 von 1 Aufträgen fehlgeschlagen"));
}

TEST_F(RunTest, TheWindowStaysResponsiveWhileTheEndOfRunShutsDownAndMails) {
  THeldCommand Command;
  TSilentServer MailServer;
  Seed([&](TSettings& Settings) {
    Settings.CopyFileList().Items(0)->SetShutdownDestination(true);
    Settings.Programm().SetShutdownCommand(Command.Template().toStdString());
    Settings.EMail().SetActive(true);
    Settings.EMail().SetSMTPServer("127.0.0.1");
    Settings.EMail().SetSMTPPort(MailServer.Port());
    Settings.EMail().Recipients() = {"it@example.org"};
  });
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));

  // What the window shows while the end of the run waits: the timer only fires when its event loop runs.
  enum TPhase { Copying, Shutdown, Mail, Over };
  TPhase Phase = Copying;
  int TicksInShutdown = 0, TicksInMail = 0;
  bool BusyShown = true, StartDisabled = true, ClosedMeanwhile = false;
  QString LastLineInShutdown, LastLineInMail;
  QTimer Timer;
  QObject::connect(&Timer, &QTimer::timeout, [&] {
    const QString Last = Main.mmoLog->toPlainText().section(QLatin1Char('\n'), -1);
    const bool Busy = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor;
    if (Phase == Copying && Command.Started()) Phase = Shutdown;
    if (Phase == Shutdown) {
      ++TicksInShutdown;
      if (TicksInShutdown < 10) LastLineInShutdown = Last;
      BusyShown = BusyShown && Busy;
      StartDisabled = StartDisabled && !Main.bdgbtnStart->isEnabled();
      if (TicksInShutdown == 5) ClosedMeanwhile = Main.close();
      if (TicksInShutdown >= 10) {
        Command.Release();
        if (TextOf(Last).startsWith(QStringLiteral("Sende E-Mail ..."))) Phase = Mail;
      }
    } else if (Phase == Mail) {
      ++TicksInMail;
      LastLineInMail = Last;
      BusyShown = BusyShown && Busy;
      StartDisabled = StartDisabled && !Main.bdgbtnStart->isEnabled();
      if (TicksInMail >= 10) {
        MailServer.Close();
        Phase = Over;
      }
    }
  });
  Timer.start(50);

  Main.bdgbtnStart->click();
  Timer.stop();

  EXPECT_GE(TicksInShutdown, 10);
  EXPECT_GE(TicksInMail, 10);
  EXPECT_EQ(TextOf(LastLineInShutdown), QStringLiteral("Shutdown Computer: loopback"));
  EXPECT_EQ(TextOf(LastLineInMail), QStringLiteral("Sende E-Mail ..."));
  EXPECT_TRUE(BusyShown);
  EXPECT_TRUE(StartDisabled);
  // The close guard covers the end of the run.
  EXPECT_FALSE(ClosedMeanwhile);
  EXPECT_EQ(Prompts.Messages.value(0),
            QStringLiteral("Copy-Prozess läuft. Beenden sie den Copy-Prozess bevor sie Cobbleway beenden."));
  EXPECT_EQ(Command.Machines(), QStringLiteral("loopback\n"));
  EXPECT_TRUE(Command.Ended());
  const QString Last = Main.mmoLog->toPlainText().section(QLatin1Char('\n'), -1);
  EXPECT_TRUE(TextOf(Last).startsWith(QStringLiteral("Sende E-Mail: "))) << Last.toStdString();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(Main.bdgbtnStart->isEnabled());
  EXPECT_EQ(Main.bdgbtnStart->text(), QStringLiteral("Start Copy"));
  // The mail could not go out: the status line says so beside the jobs' result.
  EXPECT_EQ(Main.lblSpeed->text(),
            QStringLiteral("Lauf beendet: 1 von 1 Aufträgen erfolgreich; Bericht-E-Mail nicht gesendet"));
  EXPECT_TRUE(Main.close());
}

TEST_F(RunTest, StartedWithSlashAItRunsEveryJobAfterTheFirstPaintAndEnds) {
  // A first job whose computer is gone is passed over; the second job must still run.
  Seed([](TSettings& Settings) {
    Settings.Programm().SetSaveLog(true);
    auto Orphan = std::make_unique<TCopyFile>();
    Orphan->SetDescription("Ohne Computer");
    Orphan->Filenames().push_back("/nirgends/x.img");
    Orphan->SetDestinationGUID(NewGUID());
    Settings.CopyFileList().Insert(0, std::move(Orphan));
  });
  QProcess Program;
  QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
  Environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  Program.setProcessEnvironment(Environment);
  Program.setProcessChannelMode(QProcess::MergedChannels);
  Program.start(QStringLiteral(PALLASTON_GUI_PROGRAM), {QStringLiteral("--config"), Options.SettingsFile, QStringLiteral("/a")});
  ASSERT_TRUE(Program.waitForStarted(10000));
  const bool Ended = Program.waitForFinished(50000);
  if (!Ended) {
    Program.kill();
    Program.waitForFinished(5000);
  }
  ASSERT_TRUE(Ended) << "the program did not end by itself: " << Program.readAll().toStdString();
  EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
  // The first job failed: a scheduler learns it from the status, as from pallaston-cli run.
  EXPECT_EQ(Program.exitCode(), 1);
  EXPECT_EQ(ReadAll(Target + QStringLiteral("/disk.img")), ReadAll(SourceFile));
  // The job log beside the settings file is written at the end of the copy job, the run's log at the end
  // of the run, with both jobs in it.
  EXPECT_TRUE(QFile::exists(Folder + QStringLiteral("/pallaston.log")));
  const QStringList Saved = QDir(Folder).entryList({QStringLiteral("Pallaston_*.log")}, QDir::Files);
  ASSERT_EQ(Saved.size(), 1) << Program.readAll().toStdString();
  const QString Log = QString::fromUtf8(ReadAll(Folder + QLatin1Char('/') + Saved[0]));
  const int Skipped = Log.indexOf(QStringLiteral("\"Ohne Computer\""));
  const int Copied = Log.indexOf(QStringLiteral("Theadende: Erfolgreich"));
  EXPECT_GE(Skipped, 0) << Log.toStdString();
  EXPECT_GT(Copied, Skipped) << Log.toStdString();
}

// With "/A" the program ends with the status of pallaston-cli run: 0 when everything worked, 3 when the
// jobs did but a shutdown request at the end failed.
TEST_F(RunTest, SlashAEndsWithTheStatusOfTheRun) {
  struct TCase {
    const char* ShutdownCommand;  // empty: no shutdown asked for
    int Status;
  } const Cases[] = {{"", 0}, {"/bin/false {machine}", 3}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.ShutdownCommand);
    Seed([&](TSettings& Settings) {
      if (!*Case.ShutdownCommand) return;
      Settings.Programm().SetShutdownCommand(Case.ShutdownCommand);
      Settings.CopyFileList().Items(0)->SetShutdownDestination(true);
    });
    QProcess Program;
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
    Environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    Program.setProcessEnvironment(Environment);
    Program.setProcessChannelMode(QProcess::MergedChannels);
    Program.start(QStringLiteral(PALLASTON_GUI_PROGRAM), {QStringLiteral("--config"), Options.SettingsFile, QStringLiteral("/A")});
    ASSERT_TRUE(Program.waitForStarted(10000));
    const bool Ended = Program.waitForFinished(50000);
    if (!Ended) {
      Program.kill();
      Program.waitForFinished(5000);
    }
    ASSERT_TRUE(Ended) << Program.readAll().toStdString();
    EXPECT_EQ(Program.exitCode(), Case.Status) << Program.readAll().toStdString();
  }
}

// Ctrl+C or SIGTERM to the window program while a job copies, as to pallaston-cli run: the first stops
// the running job (its partial copy removed) and closes the window once the run is over; the second ends
// the program at once, and the copy process it leaves still removes its partial copy. The copy process is
// held halfway (support/held_copy_process.h), so the signals certainly come while it copies.
class WindowSignalTest : public RunTest {
protected:
  void SetUp() override {
    RunTest::SetUp();
    if (IsSkipped()) return;
    QFile File(SourceFile);
    ASSERT_TRUE(File.open(QIODevice::WriteOnly));
    File.write(QByteArray(64 * 1024 * 1024, 'b'));
    File.close();
    Seed();
  }
  void Start(QProcess& Program) {
    QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
    Environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    Program.setProcessEnvironment(Environment);
    Program.setProcessChannelMode(QProcess::MergedChannels);
    Program.start(QStringLiteral(PALLASTON_GUI_PROGRAM), {QStringLiteral("--config"), Options.SettingsFile, QStringLiteral("/A")});
    ASSERT_TRUE(Program.waitForStarted(10000));
  }
  // Reads the program's output until it holds Text (at most 30 s).
  bool WaitForOutput(QProcess& Program, QString& Output, const QString& Text) {
    for (int i = 0; i < 300 && !Output.contains(Text); ++i) {
      Program.waitForReadyRead(100);
      Output += QString::fromUtf8(Program.readAll());
    }
    return Output.contains(Text);
  }
  // Waits for the program's end (killed after Ms); its output joins Output.
  bool WaitForEnd(QProcess& Program, int Ms, QString& Output) {
    const bool Ended = Program.waitForFinished(Ms);
    Output += QString::fromUtf8(Program.readAll());
    if (!Ended) {
      Program.kill();
      Program.waitForFinished(5000);
    }
    return Ended;
  }
  // Everything in the target folder.
  QStringList TargetNames() const { return QDir(Target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }
};

TEST_F(WindowSignalTest, TheFirstSignalStopsTheRunningJobAndClosesTheWindow) {
  THeldCopyProcess Held(1);
  QProcess Program;
  Start(Program);
  ASSERT_TRUE(Held.WaitUntilHeld(static_cast<pid_t>(Program.processId()))) << Program.readAll().toStdString();
  kill(static_cast<pid_t>(Program.processId()), SIGTERM);
  // The run's own stop request reaches the copy process: only then may it go on.
  Held.WaitUntilSignalled(SIGUSR1);
  Held.Release();
  QString Output;
  ASSERT_TRUE(WaitForEnd(Program, 60000, Output)) << "the window did not close\n" << Output.toStdString();
  EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Program.exitCode(), 128 + SIGTERM) << Output.toStdString();
  EXPECT_TRUE(Output.contains(QStringLiteral("Abbruch angefordert"))) << Output.toStdString();
  EXPECT_FALSE(Output.contains(QStringLiteral("abgebrochen (ein Snapshot"))) << "ended in order\n" << Output.toStdString();
  EXPECT_TRUE(TargetNames().isEmpty()) << TargetNames().join(QLatin1Char(' ')).toStdString();
}

TEST_F(WindowSignalTest, TheSecondSignalEndsAtOnceAndTheCopyProcessRemovesItsPartialCopy) {
  THeldCopyProcess Held(1);
  QProcess Program;
  Start(Program);
  const pid_t Pid = static_cast<pid_t>(Program.processId());
  ASSERT_TRUE(Held.WaitUntilHeld(Pid)) << Program.readAll().toStdString();
  const std::vector<pid_t> Workers = ChildProcessesOf(Pid);
  kill(Pid, SIGINT);
  QString Output;
  ASSERT_TRUE(WaitForOutput(Program, Output, QStringLiteral("Abbruch angefordert"))) << Output.toStdString();
  // The copy process is still held: the run cannot end by itself, only the second signal ends it.
  kill(Pid, SIGTERM);
  ASSERT_TRUE(WaitForEnd(Program, 30000, Output)) << "the second signal did not end the program\n" << Output.toStdString();
  EXPECT_EQ(Program.exitCode(), 128 + SIGTERM) << Output.toStdString();
  EXPECT_TRUE(Output.contains(QStringLiteral("pallaston: abgebrochen (ein Snapshot"))) << Output.toStdString();
  // The program told its copy process to stop before it went; let go, it removes its partial copy.
  Held.WaitUntilSignalled(SIGTERM);
  Held.Release();
  for (int i = 0; i < 600; ++i) {
    bool Alive = false;
    for (pid_t Worker : Workers) Alive |= kill(Worker, 0) == 0 && ProcessState(Worker) != 'Z';
    if (!Alive) break;
    QTest::qWait(50);
  }
  EXPECT_TRUE(TargetNames().isEmpty()) << TargetNames().join(QLatin1Char(' ')).toStdString();
  // The snapshot the program could not remove; not "delete-all", which would take other programs' too.
  TCliResult Clean = RunCli({"--config", Options.SettingsFile.toStdString(), "snapshots", "delete-oldest", Source->MountPoint()});
  EXPECT_EQ(Clean.Status, 0) << Clean.Out << Clean.Err;
}

}  // namespace
