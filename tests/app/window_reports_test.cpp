// What the window says: how a shutdown request from the computer dialogs went, why the settings file
// could not be written, how a run ended (no full bars after a failure), that a close while a request
// runs can wait or leave it, and that left-behind snapshots are looked for only when a run starts.

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "app/main.h"
#include "app/start_options.h"
#include "app_fixture.h"
#include "config/u_computers.h"
#include "config/u_settings.h"
#include "dialogs/computer.h"
#include "dialogs/computers.h"
#include "dialogs/shutdown_request.h"
#include "held_command.h"
#include "run/run_controller.h"
#include "run/run_exit_status.h"
#include "scripted_prompts.h"
#include "support/loop_volume.h"

namespace {

TEST(WindowReports, BothShutdownButtonsSayHowTheRequestWent) {
  struct TCase {
    const char* Template;
    const char* Said;
  } const Cases[] = {
      {"/bin/true {machine}", "Shutdown von \"nas\": die Anfrage wurde angenommen."},
      {"/bin/sh -c 'echo Zugriff verweigert; exit 5' {machine}", "der Befehl endete mit dem Status 5.\n\nZugriff verweigert"},
      {"/nirgends/kein-programm {machine}", "die Anfrage konnte nicht gestellt werden"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Template);
    TScriptedPrompts Prompts;
    TDestinationList Computers;
    Computers.Add(std::make_unique<TDestination>())->SetComputername("nas");
    TfrmComputer Dialog;
    TfrmComputers List(&Dialog);
    Dialog.ShutdownCommand = List.ShutdownCommand = Case.Template;
    List.DestinationList = &Computers;
    List.FillDestinationList();
    List.VSTDestination->setCurrentIndex(List.VSTDestination->model()->index(0, 0));
    Dialog.edtComputername->setText(QStringLiteral("nas"));
    for (QPushButton* Button : {Dialog.bdgbtnShutdown, List.bdgbtnShutdown}) {
      Prompts.Messages.clear();
      Button->click();
      EXPECT_FALSE(Button->isEnabled());
      QTRY_COMPARE_WITH_TIMEOUT(Prompts.Messages.size(), 1, 20000);
      EXPECT_TRUE(Prompts.Messages[0].contains(QString::fromUtf8(Case.Said))) << Prompts.Messages[0].toStdString();
      EXPECT_TRUE(Button->isEnabled());
    }
  }
}

class WindowRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Options.SettingsFile = Dir.filePath(QStringLiteral("pallaston.ini"));
  }
  // One job whose computer is gone: it fails at once, without a snapshot or a network.
  void SeedFailingJob(const std::function<void(TSettings&)>& Extra = nullptr) {
    SeedSettingsFile(Options.SettingsFile, [&](TSettings& Seed) {
      auto Job = std::make_unique<TCopyFile>();
      Job->SetDescription("Ohne Computer");
      Job->Filenames() = {"/nirgends/disk.img"};
      Job->SetDestinationGUID(NewGUID());
      Seed.CopyFileList().Add(std::move(Job));
      if (Extra) Extra(Seed);
    });
  }
  QTemporaryDir Dir;
  TStartOptions Options;
};

TEST_F(WindowRunTest, AfterAFailedJobTheStatusLineCountsTheFailuresAndNoBarStandsFull) {
  SeedFailingJob();
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));
  Main.bdgbtnStartClick();
  EXPECT_EQ(Main.bdgbtnStart->text(), QStringLiteral("Start Copy"));
  EXPECT_EQ(Main.lblSpeed->text(), QStringLiteral("Lauf beendet: 1 von 1 Aufträgen fehlgeschlagen"));
  EXPECT_EQ(Main.pbGesamt->value(), 0);
  EXPECT_EQ(Main.pbAktVorgang->value(), 0);
  // What a scheduler would learn from "/A".
  EXPECT_EQ(RunExitStatus(Main.RunController()), 1);
}

TEST_F(WindowRunTest, LeftBehindSnapshotsAreLookedForWhenARunStartsNotAtStartOrSave) {
  // A state folder that is a file: the search for left-behind snapshots reports it, so its line shows
  // exactly when the search happens.
  const QString Blocker = Dir.filePath(QStringLiteral("no-folder"));
  { QFile File(Blocker); ASSERT_TRUE(File.open(QIODevice::WriteOnly)); }
  SeedFailingJob([&](TSettings& Seed) { Seed.Programm().SetSnapshotStateDir(Blocker.toStdString()); });
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));
  Prompts.Expect(QStringLiteral("frmEinstellungen"), [](QDialog&) { return int(QDialog::Accepted); });
  Main.Programmeinstellungen1Click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(Main.mmoLog->toPlainText().contains(QStringLiteral("is no folder"))) << Main.mmoLog->toPlainText().toStdString();
  Main.bdgbtnStartClick();
  QTRY_VERIFY_WITH_TIMEOUT(Main.mmoLog->toPlainText().contains(QStringLiteral("is no folder")), 5000);
}

TEST_F(WindowRunTest, ASettingsFileThatCannotBeWrittenSaysWhyAndWhich) {
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "needs root and loop devices";
  TLoopVolume Volume(TLoopFs::Tmpfs, 1);
  ASSERT_TRUE(Volume.Ok()) << Volume.Error();
  // Root's folder, as the trust check of the settings wants it.
  ASSERT_EQ(chmod(Volume.MountPoint().c_str(), 0755), 0);
  Options.SettingsFile = QString::fromStdString(Volume.Path("pallaston.ini"));
  SeedSettingsFile(Options.SettingsFile);
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  {
    // The filesystem is full; the next settings file does not fit beside the old one.
    std::ofstream Filler(Volume.Path("filler"), std::ios::binary);
    const std::string Block(65536, 'x');
    while (Filler.write(Block.data(), Block.size())) {
    }
  }
  for (int i = 0; i < 40; ++i) {
    auto Computer = std::make_unique<TDestination>();
    Computer->SetComputername(std::string(200, 'n') + std::to_string(i));
    Main.Settings().Computerlist().Add(std::move(Computer));
  }
  Prompts.Expect(QStringLiteral("frmComputers"), [](QDialog&) { return int(QDialog::Accepted); });
  Main.Zielcomputer1Click();
  ASSERT_EQ(Prompts.Messages.size(), 1);
  const QString Said = Prompts.Messages[0];
  EXPECT_TRUE(Said.contains(Options.SettingsFile)) << Said.toStdString();
  EXPECT_TRUE(Said.contains(QStringLiteral("No space left on device"))) << Said.toStdString();
}

// The main window with a computer whose shutdown command waits until the test releases it.
TEST_F(WindowRunTest, ClosingWhileAShutdownRequestRunsWaitsOrLeavesItAsTheUserChooses) {
  SeedFailingJob();
  THeldCommand Held;
  TScriptedPrompts Prompts;
  auto Main = std::make_unique<TfrmMain>(Options);
  Main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Main.get()));
  Main->frmComputer->ShutdownCommand = Held.Template().toStdString();
  Main->frmComputer->edtComputername->setText(QStringLiteral("nas"));
  Main->frmComputer->bdgbtnShutdown->click();
  QTRY_VERIFY_WITH_TIMEOUT(Held.Started(), 10000);

  // "Warten": the window stays, and closes by itself once the request has ended.
  QString Asked;
  Prompts.Expect(QStringLiteral("CloseWhileWorking"), [&Asked](QDialog& Box) {
    Asked = static_cast<QMessageBox&>(Box).text();
    return int(QMessageBox::Retry);
  });
  EXPECT_FALSE(Main->close());
  EXPECT_TRUE(Asked.contains(QStringLiteral("Shutdown-Anfrage an \"nas\""))) << Asked.toStdString();
  EXPECT_TRUE(Main->isVisible());
  Held.Release();
  QTRY_VERIFY_WITH_TIMEOUT(!Main->isVisible(), 20000);
  EXPECT_FALSE(Main->WorkAbandoned());

  // "Jetzt beenden": the window closes at once and the program knows not to wait for the request.
  THeldCommand Second;
  Main = std::make_unique<TfrmMain>(Options);
  Main->show();
  Main->frmComputer->ShutdownCommand = Second.Template().toStdString();
  Main->frmComputer->edtComputername->setText(QStringLiteral("nas"));
  Main->frmComputer->bdgbtnShutdown->click();
  QTRY_VERIFY_WITH_TIMEOUT(Second.Started(), 10000);
  Prompts.Expect(QStringLiteral("CloseWhileWorking"), [](QDialog&) { return int(QMessageBox::Abort); });
  EXPECT_TRUE(Main->close());
  EXPECT_TRUE(Main->WorkAbandoned());
  // The window goes while the request is still held; nothing waits for it.
  Main.reset();
  EXPECT_FALSE(Second.Ended());
  Second.Release();
  QTRY_VERIFY_WITH_TIMEOUT(Second.Ended(), 20000);
  EXPECT_TRUE(Prompts.AllUsed());
}

}  // namespace
