// The window program: loads the settings beside the program (or the file named by --config, or the
// system-wide one), shows the main window, and with "/A" runs all jobs after the first paint and ends by
// itself.

#include <QApplication>
#include <QtGlobal>
#include <QIcon>
#include <QLocale>
#include <QSocketNotifier>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/main.h"
#include "app/start_options.h"
#include "app/translations.h"
#include "config/settings_location.h"
#include "dialogs/about.h"
#include "copy/copy_worker.h"
#include "run/interrupt_signals.h"
#include "util/process_protection.h"

namespace {
bool IsSet(const char* Name) {
  const char* value = std::getenv(Name);
  return value && *value;
}

// Qt aborts the whole process when no platform can be opened; a server without a display deserves a
// sentence and a status instead.
bool DisplayAvailable() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM"); }

// A display that is named but cannot be reached (DISPLAY=:99, an X server that refuses us) makes Qt end
// the process with a fatal message and abort() while QApplication is being made. Until it stands, such a
// message ends the program with a sentence and status 2, as a missing display does.
bool GOpeningDisplay = false;
QtMessageHandler GQtHandler = nullptr;

void StartMessageHandler(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
  if (Type == QtFatalMsg && GOpeningDisplay) {
    const char* Display = std::getenv("DISPLAY");
    const char* Wayland = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr,
                 "pallaston: the display cannot be reached (DISPLAY=%s, WAYLAND_DISPLAY=%s): %s\n"
                 "pallaston: start the window on a desktop session, or use pallaston-cli\n",
                 Display ? Display : "", Wayland ? Wayland : "", Message.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(2);
  }
  if (GQtHandler) GQtHandler(Type, Context, Message);
}
}  // namespace

int main(int argc, char* argv[]) {
  // A job's copy worker is this program started again: it does nothing else (no window, no settings).
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  ProtectProcessMemory();

  QStringList Arguments;
  for (int i = 1; i < argc; ++i) Arguments << QString::fromLocal8Bit(argv[i]);
  std::string Program = RunningProgramPath();
  if (Program.empty()) Program = argv[0];
  const TStartOptions Options = ParseStartOptions(Arguments, QString::fromStdString(Program));
  if (Options.Help) {
    std::fputs(StartUsage().toLocal8Bit().constData(), stdout);
    return 0;
  }
  if (Options.Version) {
    std::printf("Pallaston %d.%d.%d.%d\n", PALLASTON_VERSION_MAJOR, PALLASTON_VERSION_MINOR, PALLASTON_VERSION_PATCH,
                PALLASTON_VERSION_TWEAK);
    return 0;
  }
  if (!Options.Error.isEmpty()) {
    std::fprintf(stderr, "pallaston: %s\n", Options.Error.toLocal8Bit().constData());
    return 2;
  }
  if (!DisplayAvailable()) {
    std::fputs(StartUsage().toLocal8Bit().constData(), stderr);
    std::fputs("\npallaston: no display: neither DISPLAY nor WAYLAND_DISPLAY is set (nor QT_QPA_PLATFORM); "
               "the headless program is pallaston-cli\n",
               stderr);
    return 2;
  }

  GQtHandler = qInstallMessageHandler(StartMessageHandler);
  GOpeningDisplay = true;
  QApplication Application(argc, argv);
  GOpeningDisplay = false;
  QApplication::setApplicationName(QStringLiteral("Pallaston"));
  QApplication::setDesktopFileName(QStringLiteral("pallaston"));
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  InstallGermanTranslations(Application);

  TfrmMain Main(Options);
  QApplication::setWindowIcon(Main.windowIcon());
  Main.show();
  // The first Ctrl+C or SIGTERM stops the running job and closes the window once the run is over; the
  // second ends the program at once, as pallaston-cli run does.
  TInterruptGuard Interrupts("\npallaston: abgebrochen (ein Snapshot des Jobs wird beim nächsten Start entfernt)\n");
  std::unique_ptr<QSocketNotifier> Notifier;
  if (Interrupts.Fd() >= 0) {
    Notifier = std::make_unique<QSocketNotifier>(Interrupts.Fd(), QSocketNotifier::Read);
    QObject::connect(Notifier.get(), &QSocketNotifier::activated, &Main, [&Interrupts, &Main] {
      Interrupts.Drain();
      Main.EndOnSignal(Interrupts.Signal());
    });
  }
  const int Status = Application.exec();
  const int ExitStatus = Main.ExitStatus() != 0 ? Main.ExitStatus() : Status;
  // The user chose not to wait for a shutdown request or a test mail: its thread may still sit in a
  // connection, and nothing of the program may be torn down under it.
  if (Main.WorkAbandoned()) {
    std::fflush(nullptr);
    std::_Exit(ExitStatus);
  }
  return ExitStatus;
}
