/*
 * Turns the window program's arguments into TStartOptions. The settings file starts as the
 * program's path with ".ini" (through DefaultSettingsFile), and --config replaces it. The log
 * folder is derived last, from whichever file won. Options that QApplication reads itself are
 * skipped together with their value, so they are not reported as unknown. Any other unknown
 * argument sets Error, but parsing goes on.
 */
#include "app/start_options.h"

#include "config/settings_location.h"

namespace {
// Options that QApplication reads itself from the command line; the ones in the first list take a value.
bool IsQtOptionWithValue(const QString& Argument) {
  // Both "-platform" and "--platform" match, because mid(1) drops one leading character, so
  // "--style" is looked up as "-style".
  static const QStringList Names = {QStringLiteral("-platform"),     QStringLiteral("-platformpluginpath"),
                                    QStringLiteral("-platformtheme"), QStringLiteral("-plugin"),
                                    QStringLiteral("-display"),       QStringLiteral("-style"),
                                    QStringLiteral("-stylesheet"),    QStringLiteral("-qwindowgeometry"),
                                    QStringLiteral("-geometry"),      QStringLiteral("-qwindowtitle"),
                                    QStringLiteral("-qwindowicon"),   QStringLiteral("-session")};
  return Names.contains(Argument) || Names.contains(Argument.mid(1));
}
bool IsQtOptionWithoutValue(const QString& Argument) {
  return Argument == QLatin1String("-reverse") || Argument == QLatin1String("-widgetcount") ||
         Argument == QLatin1String("-nograb") || Argument == QLatin1String("-dograb") || Argument == QLatin1String("-sync");
}
}  // namespace

TStartOptions ParseStartOptions(const QStringList& Arguments, const QString& ExecutablePath) {
  TStartOptions Options;
  // Set before the loop so that a --config anywhere on the line overrides it; e.g.
  // "/opt/p/pallaston" gives the candidate "/opt/p/pallaston.ini".
  Options.SettingsFile =
      QString::fromStdString(DefaultSettingsFile((ExecutablePath + QStringLiteral(".ini")).toStdString()));
  for (int i = 0; i < Arguments.size(); ++i) {
    const QString& Argument = Arguments[i];
    if (Argument == QLatin1String("--config")) {
      if (i + 1 >= Arguments.size()) {
        Options.Error = QStringLiteral("--config erwartet den Pfad der Einstellungsdatei");
        // Stops parsing, since there is no path to consume; this error replaces any earlier one.
        break;
      }
      Options.SettingsFile = Arguments[++i];
    } else if (Argument.startsWith(QLatin1String("--config="))) {
      // 9 is the length of "--config=", so "--config=/srv/p.ini" yields "/srv/p.ini".
      Options.SettingsFile = Argument.mid(9);
    } else if (Argument.toUpper() == QLatin1String("/A")) {
      Options.Automaticmode = true;
    } else if (Argument == QLatin1String("--help") || Argument == QLatin1String("-h")) {
      Options.Help = true;
    } else if (Argument == QLatin1String("--version")) {
      Options.Version = true;
    } else if (IsQtOptionWithValue(Argument) && i + 1 < Arguments.size()) {
      // Skips the option's value, e.g. "-style fusion" consumes "fusion" so it is not taken for an
      // unknown option.
      ++i;
    } else if (IsQtOptionWithValue(Argument.section(QLatin1Char('='), 0, 0)) || IsQtOptionWithoutValue(Argument)) {
    } else if (Options.Error.isEmpty()) {
      // A mistyped switch ("/auto", "-A") would otherwise open the window instead of running the jobs, and a
      // scheduler would wait for a window nobody closes.
      Options.Error = QStringLiteral("unbekannte Option \"%1\" (pallaston --help nennt die Optionen)").arg(Argument);
    }
  }
  // Derived after the loop so it follows the settings file that --config chose.
  Options.LogFolder =
      QString::fromStdString(RunLogFolder(Options.SettingsFile.toStdString(), ExecutablePath.toStdString()));
  return Options;
}

// Returns the help text only; it prints nothing.
QString StartUsage() {
  return QStringLiteral(
      "Usage: pallaston [--config PATH] [/A]\n"
      "       pallaston --help | --version\n\n"
      "Shows the main window of the backup program.\n\n"
      "  --config PATH  the settings file; without it the file beside the program (its path with \".ini\")\n"
      "                 when it exists, else /etc/pallaston/pallaston.ini\n"
      "  /A             runs every copy job after the window has opened and closes it at the end\n"
      "  --help, -h     prints this text\n"
      "  --version      prints the program's version\n\n"
      "The window needs a display (DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM). Without one, use\n"
      "pallaston-cli (pallaston-cli --help).\n");
}
