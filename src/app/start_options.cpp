#include "app/start_options.h"

TStartOptions ParseStartOptions(const QStringList& Arguments, const QString& ExecutablePath) {
  TStartOptions Options;
  Options.SettingsFile = ExecutablePath + QStringLiteral(".ini");
  for (int i = 0; i < Arguments.size(); ++i) {
    const QString& Argument = Arguments[i];
    if (Argument == QLatin1String("--config")) {
      if (i + 1 >= Arguments.size()) {
        Options.Error = QStringLiteral("--config erwartet den Pfad der Einstellungsdatei");
        break;
      }
      Options.SettingsFile = Arguments[++i];
    } else if (Argument.startsWith(QLatin1String("--config="))) {
      Options.SettingsFile = Argument.mid(9);
    } else if (Argument.toUpper() == QLatin1String("/A")) {
      Options.Automaticmode = true;
    }
  }
  return Options;
}
