// How the window program starts: a display that cannot be reached and an unknown option end it with a
// sentence and status 2; started without root rights it says at once what it needs and how to start it.

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

#include "app/start_options.h"
#include "app_fixture.h"
#include "shell_run.h"
#include "support/test_user.h"

#ifdef PALLASTON_GUI_PROGRAM
namespace {

TEST(WindowStart, AnUnreachableDisplayOrAnUnknownOptionEndsWithStatus2AndASentence) {
  struct TCase {
    const char* Environment;
    const char* Arguments;
    const char* Said;
  } const Cases[] = {
      // Nothing listens on display 99: Qt would abort the process.
      {"env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=:99", "", "pallaston: the display cannot be reached (DISPLAY=:99"},
      {"env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=:99", "/A", "pallaston: the display cannot be reached"},
      {"env QT_QPA_PLATFORM=offscreen", "/auto", "pallaston: unbekannte Option \"/auto\""},
      {"env QT_QPA_PLATFORM=offscreen", "--config /nirgends.ini -x", "pallaston: unbekannte Option \"-x\""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    const TShellOutcome Outcome = RunShell(std::string(Case.Environment) + " '" + PALLASTON_GUI_PROGRAM + "' " + Case.Arguments);
    EXPECT_EQ(Outcome.Status, 2) << Outcome.Output;
    EXPECT_NE(Outcome.Output.find(Case.Said), std::string::npos) << Outcome.Output;
  }
  // The options of Qt itself are no unknown options.
  const ::TStartOptions Options = ParseStartOptions({QStringLiteral("-platform"), QStringLiteral("offscreen"),
                                                     QStringLiteral("-reverse"), QStringLiteral("/a")},
                                                    QStringLiteral("/usr/bin/pallaston"));
  EXPECT_TRUE(Options.Error.isEmpty()) << Options.Error.toStdString();
  EXPECT_TRUE(Options.Automaticmode);
}

// A desktop user who starts the program directly (not through the menu entry) gets the reason and the
// ways to start it, at once: in the window, on standard error, and with "/A" as status 2.
TEST(WindowStart, WithoutRootRightsItSaysWhatItNeedsAndHowToStartIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  TTestUser User;
  ASSERT_TRUE(User.Ok()) << User.Error();
  // Root's settings, as installed: readable by root alone, in a folder the user can pass.
  QTemporaryDir Dir;
  ASSERT_TRUE(Dir.isValid());
  ASSERT_EQ(chmod(Dir.path().toLocal8Bit().constData(), 0755), 0);
  const QString Settings = Dir.filePath(QStringLiteral("pallaston.ini"));
  SeedSettingsFile(Settings, [](TSettings& Seed) {
    auto Job = std::make_unique<TCopyFile>();
    Job->SetDescription("VM");
    Seed.CopyFileList().Add(std::move(Job));
  });
  ASSERT_EQ(chmod(Settings.toLocal8Bit().constData(), 0600), 0);

  struct TCase {
    const char* Arguments;
    int Status;  // -1: still open when "timeout" ended it
  } const Cases[] = {{"/A", 2}, {"", 124}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    std::vector<std::string> Command = {"env", "QT_QPA_PLATFORM=offscreen", "HOME=/tmp", "USER=" + User.Name(),
                                        "timeout", "-s", "TERM", "8", PALLASTON_GUI_PROGRAM,
                                        "--config", Settings.toStdString()};
    if (*Case.Arguments) Command.push_back(Case.Arguments);
    std::string Output;
    const int Status = User.Run(Command, &Output, 30000);
    EXPECT_EQ(Status, Case.Status) << Output;
    for (const char* Said : {"Pallaston braucht Administratorrechte (root)", "als Benutzer \"", "Anwendungsmenü",
                             "pkexec pallaston", "sudo -E pallaston"})
      EXPECT_NE(Output.find(Said), std::string::npos) << Said << "\n" << Output;
    // No reason that sends the user looking for a fault that is not there.
    EXPECT_EQ(Output.find("can be changed by other users"), std::string::npos) << Output;
  }
}

}  // namespace
#endif
