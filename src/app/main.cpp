// The window program: loads the settings beside the program (or the file named by --config), shows the
// main window, and with "/A" runs all jobs after the first paint and ends by itself.

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <cstdio>

#include "app/main.h"
#include "app/start_options.h"
#include "app/translations.h"
#include "dialogs/about.h"
#include "util/process_protection.h"

int main(int argc, char* argv[]) {
  ProtectProcessMemory();
  QApplication Application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pallaston"));
  QApplication::setDesktopFileName(QStringLiteral("pallaston"));
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  InstallGermanTranslations(Application);

  QStringList Arguments = QApplication::arguments();
  Arguments.removeFirst();
  const TStartOptions Options = ParseStartOptions(Arguments, QApplication::applicationFilePath());
  if (!Options.Error.isEmpty()) {
    std::fprintf(stderr, "pallaston: %s\n", Options.Error.toLocal8Bit().constData());
    return 2;
  }

  TfrmMain Main(Options);
  QApplication::setWindowIcon(Main.windowIcon());
  Main.show();
  const int Status = Application.exec();
  return Main.ExitStatus() != 0 ? Main.ExitStatus() : Status;
}
