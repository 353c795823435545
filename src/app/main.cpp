// The window program: loads the settings beside the program (or the file named by --config), shows the
// main window, and with "/A" runs all jobs after the first paint and ends by itself.

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/main.h"
#include "app/start_options.h"
#include "app/translations.h"
#include "dialogs/about.h"
#include "shadowcopy/service/mount_namespace.h"

int main(int argc, char* argv[]) {
  // Before any thread exists (only then can it be done): the snapshot service's mounts stay private.
  if (geteuid() == 0) {
    std::string ignored;  // the service says so when it needs the namespace and has none
    EnterPrivateMountNamespace(ignored);
  }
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
  return Application.exec();
}
