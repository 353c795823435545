// The main window shows the job list as stored, its rows as high as their source lists, and the log with
// its time stamps and the add-or-replace rule.

#include <sys/wait.h>

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QInputDialog>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/start_options.h"
#include "app/translations.h"
#include "config/u_settings.h"
#include "run/run_controller.h"
#include "dialogs/copyfile.h"
#include "app_fixture.h"
#include "scripted_prompts.h"

namespace {

// Each case parses a program path plus arguments with ParseStartOptions and compares the settings
// file and the automatic flag it chose; every case must also leave Error empty, so "-platform
// offscreen" passes through without being reported as unknown.
TEST(StartOptions, SettingsBesideTheProgramOrNamedAndTheAutomaticSwitch) {
  // A program with its settings beside it keeps them; one without reads the system-wide file.
  QTemporaryDir Folder;
  ASSERT_TRUE(Folder.isValid());
  const QString Program = Folder.path() + QStringLiteral("/pallaston");
  const QString Beside = Program + QStringLiteral(".ini");
  {
    // The block only creates an empty file beside the program and closes it at the brace; its
    // existence alone is what makes the program keep Beside.
    QFile File(Beside);
    ASSERT_TRUE(File.open(QIODevice::WriteOnly));
  }
  // No file exists beside "/opt/p/pallaston" or "/usr/bin/pallaston", so those cases expect this
  // path.
  const QString System = QStringLiteral("/etc/pallaston/pallaston.ini");
  // Both "/a" and "/A" turn on the automatic switch, and "--config PATH" wins over a file beside
  // the program, whatever the switch order.
  struct TCase {
    QString Program;
    QStringList Arguments;
    QString Settings;
    bool Automatic;
  } Cases[] = {
      {Program, {}, Beside, false},
      {Program, {QStringLiteral("/a")}, Beside, true},
      {Program, {QStringLiteral("/A"), QStringLiteral("-platform"), QStringLiteral("offscreen")}, Beside, true},
      {Program, {QStringLiteral("--config"), QStringLiteral("/etc/p.ini")}, QStringLiteral("/etc/p.ini"), false},
      {Program, {QStringLiteral("/a"), QStringLiteral("--config"), QStringLiteral("/etc/p.ini")}, QStringLiteral("/etc/p.ini"), true},
      {QStringLiteral("/opt/p/pallaston"), {}, System, false},
      {QStringLiteral("/usr/bin/pallaston"), {QStringLiteral("/A")}, System, true},
  };
  for (const TCase& Case : Cases) {
    const TStartOptions Options = ParseStartOptions(Case.Arguments, Case.Program);
    // The joined arguments name the failing case in the message, since several cases share the
    // same program.
    EXPECT_EQ(Options.SettingsFile, Case.Settings) << Case.Arguments.join(' ').toStdString();
    EXPECT_EQ(Options.Automaticmode, Case.Automatic) << Case.Arguments.join(' ').toStdString();
    EXPECT_TRUE(Options.Error.isEmpty());
  }
  // Run logs: beside the settings for a program with its own folder, /var/log/pallaston once installed.
  EXPECT_EQ(ParseStartOptions({}, Program).LogFolder, Folder.path());
  EXPECT_EQ(ParseStartOptions({}, QStringLiteral("/usr/bin/pallaston")).LogFolder, QStringLiteral("/var/log/pallaston"));
  // A named settings file takes the log folder with it: "/usr/bin/x.ini" gives "/usr/bin" even
  // though the program is in /usr/bin.
  EXPECT_EQ(ParseStartOptions({QStringLiteral("--config"), QStringLiteral("/usr/bin/x.ini")}, QStringLiteral("/usr/bin/pallaston")).LogFolder,
            QStringLiteral("/usr/bin"));
  EXPECT_TRUE(ParseStartOptions({QStringLiteral("--help")}, Program).Help);
  // "--config" with no path after it must report an error rather than take an empty file.
  EXPECT_FALSE(ParseStartOptions({QStringLiteral("--config")}, QStringLiteral("/p")).Error.isEmpty());
  // A mistyped switch is named, not taken for nothing.
  for (const char* Unknown : {"x", "/ab", "-a", "--conf"})
    EXPECT_TRUE(ParseStartOptions({QString::fromLatin1(Unknown)}, Program).Error.contains(QString::fromLatin1(Unknown)))
        << Unknown;
}

// Each test gets a fresh temporary folder and a seeded settings file holding one computer and two
// jobs: "Drei", tied to that computer, and "Ohne Computer", tied to a GUID no listed computer has.
class MainWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Options.SettingsFile = Dir.filePath(QStringLiteral("pallaston.ini"));
    SeedSettingsFile(Options.SettingsFile, [](TSettings& Seed) {
    auto Computer = std::make_unique<TDestination>();
    Computer->SetComputername("Sicherung");
    // The GUID is read before the move, because Computer no longer owns the object once it is
    // added to the list.
    const TGUID Guid = Computer->GUID();
    Seed.Computerlist().Add(std::move(Computer));
    auto Three = std::make_unique<TCopyFile>();
    Three->SetDescription("Drei");
    // Three file entries give row 0 three text lines, which the row-height check relies on.
    Three->Filenames() = {"/vm/a.vhdx", "/vm/b.vhdx", "/vm/c/*.*"};
    Three->SetDestinationGUID(Guid);
    Three->SetDestinationPath("/mnt/ziel");
    Three->SetCreateShutdownFile(true);
    Seed.CopyFileList().Add(std::move(Three));
    auto Orphan = std::make_unique<TCopyFile>();
    Orphan->SetDescription("Ohne Computer");
    // A fresh GUID matches no computer, so this job's computer cell is empty and its editor shows
    // no selection (-1).
    Orphan->SetDestinationGUID(NewGUID());
    Seed.CopyFileList().Add(std::move(Orphan));
    });
  }
  QTemporaryDir Dir;
  TStartOptions Options;
};

TEST_F(MainWindowTest, LayoutListAndRowHeights) {
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));
  EXPECT_EQ(Main.windowTitle(), QStringLiteral("Pallaston"));

  // Object names are paired with captions so a renamed widget fails on the lookup, not only on the
  // text.
  const std::pair<const char*, const char*> Buttons[] = {
      {"bdgbtnNeu", "Hinzufügen"}, {"bdgbtnAendern", "Ändern"}, {"bdgbtnLoeschen", "Löschen"}, {"bdgbtnStart", "Start Copy"}};
  for (const auto& [Name, Caption] : Buttons) {
    auto* Button = Main.findChild<QPushButton*>(QString::fromLatin1(Name));
    ASSERT_NE(Button, nullptr) << Name;
    EXPECT_EQ(Button->text(), QString::fromUtf8(Caption));
  }
  const std::pair<const char*, const char*> Actions[] = {{"Beenden1", "Beenden"},
                                                        {"Zielcomputer1", "Zielcomputer"},
                                                        {"Programmeinstellungen1", "Programmeinstellungen"},
                                                        {"berPallaston1", "Über Pallaston ..."}};
  for (const auto& [Name, Caption] : Actions) {
    auto* Action = Main.findChild<QAction*>(QString::fromLatin1(Name));
    ASSERT_NE(Action, nullptr) << Name;
    EXPECT_EQ(Action->text(), QString::fromUtf8(Caption));
  }
  EXPECT_EQ(Main.lbl1->text(), QStringLiteral("Aktueller Vorgang"));
  EXPECT_EQ(Main.lbl2->text(), QStringLiteral("Gesamter Vorgang"));
  EXPECT_TRUE(Main.lblSpeed->text().isEmpty());

  QAbstractItemModel* Model = Main.VSTCopyFiles->model();
  const char* Headers[] = {"Bezeichnung", "Dateien für Backup", "Zielcomputer", "Zielpfad", "WOL", "Shutdownfile", "Shutdown"};
  ASSERT_EQ(Model->columnCount(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Model->headerData(i, Qt::Horizontal).toString(), QString::fromUtf8(Headers[i]));
  // Column 3 is "Zielpfad"; its header section must be 252 pixels wide.
  EXPECT_EQ(Main.VSTCopyFiles->header()->sectionSize(3), 252);
  // The mask drops the vertical bits so only the horizontal alignment of the "Shutdownfile" cell
  // is compared.
  EXPECT_EQ(Model->data(Model->index(0, 5), Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask, int(Qt::AlignHCenter));

  ASSERT_EQ(Model->rowCount(), 2);
  // The file list sits in one cell with one entry per line.
  EXPECT_EQ(Model->data(Model->index(0, 1)).toString(), QStringLiteral("/vm/a.vhdx\n/vm/b.vhdx\n/vm/c/*.*"));
  EXPECT_EQ(Model->data(Model->index(0, 2)).toString(), QStringLiteral("Sicherung"));
  EXPECT_EQ(Model->data(Model->index(0, 4)).toString(), QString());
  // The shutdown-file flag set on "Drei" is shown as "X"; column 4 (WOL) stays empty.
  EXPECT_EQ(Model->data(Model->index(0, 5)).toString(), QStringLiteral("X"));
  EXPECT_EQ(Model->data(Model->index(1, 2)).toString(), QString());
  const int Default = Main.DefaultNodeHeight();
  // Row height follows the number of file lines: three entries give 3 × the default height, and
  // the job with no files still gets one default height.
  EXPECT_EQ(Main.VSTCopyFiles->visualRect(Model->index(0, 1)).height(), 3 * Default);
  EXPECT_EQ(Main.VSTCopyFiles->visualRect(Model->index(1, 1)).height(), Default);

  // A double click opens the editor on that job; cancelling keeps it.
  Prompts.Expect(QStringLiteral("frmCopyFile"), [](QDialog& Dialog) {
    auto& Editor = static_cast<TfrmCopyFile&>(Dialog);
    EXPECT_EQ(Editor.edtDescription->text(), QStringLiteral("Ohne Computer"));
    EXPECT_EQ(Editor.cbbDestination->currentIndex(), -1);
    return int(QDialog::Rejected);
  });
  const QRect Row = Main.VSTCopyFiles->visualRect(Model->index(1, 0));
  // The single click first makes row 1 the current row, so the double click and the later
  // "Löschen" both act on "Ohne Computer".
  QTest::mouseClick(Main.VSTCopyFiles->viewport(), Qt::LeftButton, {}, Row.center());
  QTest::mouseDClick(Main.VSTCopyFiles->viewport(), Qt::LeftButton, {}, Row.center());
  EXPECT_TRUE(Prompts.AllUsed());

  // "Löschen" removes the focused job and saves.
  Main.bdgbtnLoeschen->click();
  // Cancelling the editor left the row in place, so the delete now removes "Ohne Computer" and
  // leaves one row.
  EXPECT_EQ(Model->rowCount(), 1);
  // Loading the file again shows the deletion was written to disk, not only removed from the view.
  TSettings Reloaded;
  Reloaded.LoadFromFile(Options.SettingsFile.toStdString());
  ASSERT_EQ(Reloaded.CopyFileList().Count(), 1);
  EXPECT_EQ(Reloaded.CopyFileList().Items(0)->Description(), "Drei");
}

TEST_F(MainWindowTest, LogLinesAreStampedAndReplaceTheirDotsLine) {
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  // Three calls give two lines: with false each call adds a line, and the "Waiting..." line stays
  // because the next call also passes false.
  Main.AddLog(QStringLiteral("Waiting for Ping-Response..."), false);
  Main.AddLog(QStringLiteral("Create Snapshot..."), false);
  // Passing true makes this line take the place of the "Create Snapshot..." line before it.
  Main.AddLog(QStringLiteral("Create Snapshot successfully"), true);
  // The progress calls change only the bar and the speed label, which gets the prefix "Restdauer:
  // "; they add no log lines, so two lines remain.
  Main.ThCopyFileStartProgress(100);
  Main.ThCopyFileUpdateProgress(42, QStringLiteral("1:5 (12,5 MB/s)"));
  EXPECT_EQ(Main.pbAktVorgang->value(), 42);
  EXPECT_EQ(Main.lblSpeed->text(), QStringLiteral("Restdauer: 1:5 (12,5 MB/s)"));
  Main.ThCopyFileEndProgress();
  EXPECT_EQ(Main.pbAktVorgang->value(), 0);

  const QStringList Lines = Main.mmoLog->toPlainText().split('\n');
  ASSERT_EQ(Lines.size(), 2);
  // The stamp is "yyyy.MM.dd hh:mm:ss: ", followed by the text captured in group 1.
  const QRegularExpression Stamp(QStringLiteral("^\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}: (.*)$"));
  const char* Texts[] = {"Waiting for Ping-Response...", "Create Snapshot successfully"};
  for (int i = 0; i < 2; ++i) {
    const auto Match = Stamp.match(Lines[i]);
    ASSERT_TRUE(Match.hasMatch()) << Lines[i].toStdString();
    EXPECT_EQ(Match.captured(1), QString::fromLatin1(Texts[i]));
  }
  // The view shows exactly the lines the run log is saved from.
  ASSERT_EQ(Main.RunController().LogLines().size(), 2u);
  EXPECT_EQ(QString::fromStdString(Main.RunController().LogLines()[1]), Lines[1]);
}

TEST_F(MainWindowTest, SnapshotServiceLinesWaitUntilTheLastLineHasItsResult) {
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  QCoreApplication::processEvents();
  // Clearing the log first drops any lines from start-up, so only the lines below are counted.
  Main.RunController().ClearLog();
  Main.AddLog(QStringLiteral("Create Snapshot..."), false);
  // The service's line arrives while the snapshot is being made.
  Main.AddServiceLogLine("the state folder is no folder");
  Main.AddLog(QStringLiteral("Create Snapshot successfully"), true);
  Main.AddLog(QStringLiteral("Kopierfortschritt: 0 %"), false);
  // "Removed snapshot" arrives before the 100 % line but must show after "Copy success".
  Main.AddServiceLogLine("Removed snapshot");
  Main.AddLog(QStringLiteral("Kopierfortschritt: 100 %"), true);
  Main.AddLog(QStringLiteral("Copy success"), false);
  // A service line of its own that ends in dots holds nothing back.
  Main.AddServiceLogLine("Checking writers ...");
  Main.AddServiceLogLine("Writers ok");

  const QStringList View = Main.mmoLog->toPlainText().split('\n');
  const std::vector<std::string>& RunLog = Main.RunController().LogLines();
  ASSERT_EQ(View.size(), static_cast<qsizetype>(RunLog.size()));
  for (size_t i = 0; i < RunLog.size(); ++i) EXPECT_EQ(View[i].toStdString(), RunLog[i]);
  QStringList Texts;
  // mid(21) drops the 21-character stamp: 10 for the date, 1 space, 8 for the time, then ": ".
  for (const QString& Line : View) Texts << Line.mid(21);
  EXPECT_EQ(Texts, (QStringList{"Create Snapshot successfully", "the state folder is no folder",
                                "Kopierfortschritt: 100 %", "Copy success", "Removed snapshot",
                                "Checking writers ...", "Writers ok"}));
}

TEST_F(MainWindowTest, TheSnapshotServicesOwnLineReachesTheViewAndTheRunLog) {
  // A state folder that is a file: the service, registered when a run starts, reports a line from its
  // own side.
  const QString Blocker = Dir.filePath(QStringLiteral("no-folder"));
  { QFile File(Blocker); ASSERT_TRUE(File.open(QIODevice::WriteOnly)); }
  // The settings now point the snapshot state folder at a regular file and hold one job without a
  // computer.
  SeedSettingsFile(Options.SettingsFile, [&](TSettings& Seed) {
    Seed.Programm().SetSnapshotStateDir(Blocker.toStdString());
    auto Orphan = std::make_unique<TCopyFile>();
    Orphan->SetDescription("Ohne Computer");
    Orphan->SetDestinationGUID(NewGUID());
    Seed.CopyFileList().Add(std::move(Orphan));
  });
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  QCoreApplication::processEvents();
  // The click is called directly, and processEvents then lets lines delivered through the event
  // loop reach the view before it is read.
  Main.bdgbtnStartClick();
  QCoreApplication::processEvents();
  const QStringList View = Main.mmoLog->toPlainText().split('\n');
  const std::vector<std::string>& RunLog = Main.RunController().LogLines();
  ASSERT_EQ(View.size(), static_cast<qsizetype>(RunLog.size()));
  for (size_t i = 0; i < RunLog.size(); ++i) EXPECT_EQ(View[i].toStdString(), RunLog[i]);
  // The service's own complaint about the state folder must be among the lines checked above.
  EXPECT_TRUE(Main.mmoLog->toPlainText().contains(QStringLiteral("is no folder"))) << Main.mmoLog->toPlainText().toStdString();
}

}  // namespace

namespace {

TEST(Translations, StandardButtonsSpeakGerman) {
  ASSERT_TRUE(InstallGermanTranslations(*QCoreApplication::instance()));
  QDialogButtonBox Box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QStringList Texts;
  // Removing '&' drops the shortcut markers, so "&Abbrechen" and "Abbrechen" compare the same.
  for (const QAbstractButton* Button : Box.buttons()) Texts << Button->text().remove('&');
  EXPECT_TRUE(Texts.contains(QStringLiteral("Abbrechen"))) << Texts.join('|').toStdString();
}

}  // namespace

#ifdef PALLASTON_GUI_PROGRAM
namespace {
// Without a display Qt would abort the process; the program says why and ends with status 2 instead,
// and --help needs no display at all.
TEST(WindowProgram, WithoutADisplayItSaysSoAndHelpNeedsNone) {
  // Each case gives the arguments, the exit status expected, and text that must appear in the
  // combined output.
  struct TCase {
    const char* Arguments;
    int Status;
    const char* Expected;
  } Cases[] = {
      {"", 2, "pallaston: no display"},
      {"/A", 2, "pallaston: no display"},
      {"--help", 0, "Usage: pallaston [--config PATH] [/A]"},
      {"--version", 0, "Pallaston "},
  };
  for (const TCase& Case : Cases) {
    // env -u removes every display variable so Qt finds no platform, and 2>&1 sends stderr into
    // the pipe so the message can be read.
    const std::string Command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '") +
                                PALLASTON_GUI_PROGRAM + "' " + Case.Arguments + " 2>&1";
    std::string Output;
    int Status = -1;
    if (FILE* Pipe = popen(Command.c_str(), "r")) {
      char Buffer[4096];
      size_t N;
      while ((N = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Output.append(Buffer, N);
      // pclose returns a wait status; a program killed by a signal gives -1, which matches no
      // expected status.
      const int Raw = pclose(Pipe);
      Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
    }
    EXPECT_EQ(Status, Case.Status) << Case.Arguments << "\n" << Output;
    // A substring is searched because the output may hold more; for "--version" only the
    // "Pallaston " prefix is fixed.
    EXPECT_NE(Output.find(Case.Expected), std::string::npos) << Case.Arguments << "\n" << Output;
  }
}
}  // namespace
#endif
