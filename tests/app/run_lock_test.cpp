// One run at a time from the window too: while another run of the same settings holds the lock, the start
// button says so in a message box and runs nothing; started with "/A", the program ends with status 75.

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/main.h"
#include "app/start_options.h"
#include "app_fixture.h"
#include "run/run_controller.h"
#include "run/run_lock.h"
#include "scripted_prompts.h"

namespace {

TEST(WindowRunLock, ARunOfSettingsThatAnotherRunHoldsDoesNotStart) {
  QTemporaryDir Dir;
  ASSERT_TRUE(Dir.isValid());
  TStartOptions Options;
  Options.SettingsFile = Dir.filePath(QStringLiteral("pallaston.ini"));
  SeedSettingsFile(Options.SettingsFile, [](TSettings& Settings) {
    auto Computer = std::make_unique<TDestination>();
    Computer->SetComputername("loopback");
    Computer->SetIPAddress("127.0.0.1");
    const TGUID Guid = Computer->GUID();
    Settings.Computerlist().Add(std::move(Computer));
    auto Job = std::make_unique<TCopyFile>();
    Job->SetDescription("VM");
    Job->Filenames().push_back("/nirgends/disk.img");
    Job->SetDestinationPath("/nirgends/ziel");
    Job->SetDestinationGUID(Guid);
    Settings.CopyFileList().Add(std::move(Job));
  });
  // The other run: a lock of its own on the same file.
  TRunLock Other;
  ASSERT_EQ(Other.TryAcquire(Options.SettingsFile.toStdString()), TRunLock::TState::Acquired) << Other.Error();
  const QString Expected = QStringLiteral("Ein anderer Lauf mit diesen Einstellungen ist bereits im Gange (Prozess %1). "
                                          "Dieser Lauf wird nicht gestartet.")
                               .arg(getpid());

  TScriptedPrompts Prompts;
  {
    TfrmMain Main(Options);
    Main.bdgbtnStartClick();
    ASSERT_EQ(Prompts.Messages.size(), 1);
    EXPECT_EQ(Prompts.Messages[0], Expected);
    EXPECT_EQ(Main.RunController().ResultInfoList().Count(), 0u) << "no job ran";
    EXPECT_TRUE(Main.RunController().LogLines().empty());
    EXPECT_EQ(Main.bdgbtnStart->text(), QStringLiteral("Start Copy"));
    EXPECT_EQ(Main.ExitStatus(), 0) << "only the automatic mode ends the program";
  }

  Prompts.Messages.clear();
  Options.Automaticmode = true;
  TfrmMain Automatic(Options);
  Automatic.show();
  for (int i = 0; i < 1500 && Prompts.Messages.isEmpty(); ++i) QTest::qWait(20);
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0], Expected);
  EXPECT_EQ(Automatic.ExitStatus(), RunLockedExitStatus);
  EXPECT_FALSE(Automatic.isVisible()) << "the program ends";
  EXPECT_EQ(Automatic.RunController().ResultInfoList().Count(), 0u);
}

}  // namespace
