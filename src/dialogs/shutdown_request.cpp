/*
 * Sends a shutdown request to one computer as background work and turns its outcome into the
 * message shown afterwards. The work fills an outcome object that the finishing callback then
 * reads; both lambdas hold the same shared_ptr, so it lives until both are done.
 */
#include "dialogs/shutdown_request.h"

#include <QPointer>
#include <QWidget>
#include <memory>

#include "dialogs/background_work.h"
#include "dialogs/user_prompts.h"

QString ShutdownOutcomeText(const QString& ComputerName, const TShutdownOutcome& Outcome) {
  const QString Head = QStringLiteral("Shutdown von \"%1\": ").arg(ComputerName);
  if (Outcome.Succeeded()) return Head + QStringLiteral("die Anfrage wurde angenommen.");
  QString Reason;
  // The first cause found decides the text: not started, then timed out, then a negative exit
  // status, then any other status.
  if (!Outcome.Started)
    Reason = QStringLiteral("die Anfrage konnte nicht gestellt werden (%1).").arg(QString::fromStdString(Outcome.Error));
  else if (Outcome.TimedOut)
    Reason = QStringLiteral("der Befehl hat nicht rechtzeitig geantwortet und wurde beendet.");
  else if (Outcome.ExitStatus < 0)
    Reason = QStringLiteral("der Befehl wurde abgebrochen.");
  else
    Reason = QStringLiteral("der Befehl endete mit dem Status %1.").arg(Outcome.ExitStatus);
  // Decoded in the local 8-bit encoding and trimmed, so output made only of blanks adds nothing.
  const QString Output = QString::fromLocal8Bit(Outcome.Output.data(), static_cast<qsizetype>(Outcome.Output.size())).trimmed();
  // The command's own words say why (a wrong password, an unknown host); a page of them would not fit.
  if (!Output.isEmpty()) Reason += QStringLiteral("\n\n") + Output.left(600);
  return Head + QStringLiteral("fehlgeschlagen: ") + Reason;
}

bool StartShutdownRequest(TBackgroundWork& Work, QWidget* Parent, const QString& ComputerName,
                          const std::string& CommandTemplate, std::function<void()> Done) {
  auto Outcome = std::make_shared<TShutdownOutcome>();
  // The name gets two leading backslashes, so "PC1" is passed as \\PC1.
  const std::string Machine = "\\\\" + ComputerName.toStdString();
  // A QPointer turns null when the parent widget is destroyed, so the message is skipped if that
  // window closed during the request.
  QPointer<QWidget> Owner(Parent);
  return Work.Start(
      QStringLiteral("Die Shutdown-Anfrage an \"%1\"").arg(ComputerName),
      [Outcome, Machine, CommandTemplate] {
        *Outcome = RunShutdownCommand(Machine, "Shutdown by Cobbleway", true, false, 60, CommandTemplate);
      },
      [Outcome, Owner, ComputerName, Done = std::move(Done)] {
        // Done runs before the message, whether or not the owner still exists.
        if (Done) Done();
        if (Owner) ShowMessage(Owner, ShutdownOutcomeText(ComputerName, *Outcome));
      });
}
