/*
 * Builds the editor for one destination computer and checks its fields. An input mask plus a key
 * filter keep the MAC field to hex digits. Speichern checks the name, its uniqueness, the MAC and
 * the port, in that order, before accepting. The two test buttons act directly on the field
 * contents, so they work before anything is saved. The shutdown test runs through a
 * TBackgroundWork owned by the dialog, and the owner sets ShutdownCommand and TakenNames before
 * each opening.
 */
#include "dialogs/computer.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <exception>

#include "dialogs/background_work.h"
#include "dialogs/field_to_int.h"
#include "dialogs/ipaddress_edit.h"
#include "dialogs/shutdown_request.h"
#include "dialogs/user_prompts.h"
#include "remote/u_shutdown.h"
#include "remote/u_wol.h"
#include "util/textcase.h"

TfrmComputer::TfrmComputer(QWidget* Parent) : QDialog(Parent), ShutdownCommand(DefaultShutdownCommand) {
  setObjectName(QStringLiteral("frmComputer"));
  setWindowTitle(QStringLiteral("Computer"));

  edtComputername = new QLineEdit(this);
  edtComputername->setObjectName(QStringLiteral("edtComputername"));
  edtIP = new TIpAddressEdit(this);
  edtIP->setObjectName(QStringLiteral("edtIP"));
  edtBC = new TIpAddressEdit(this);
  edtBC->setObjectName(QStringLiteral("edtBC"));
  medtMAC = new QLineEdit(this);
  medtMAC->setObjectName(QStringLiteral("medtMAC"));
  // Each H takes one hex digit, so hasAcceptableInput is true only when all twelve are typed. The
  // event filter installed next sees key presses before the field does.
  medtMAC->setInputMask(QStringLiteral("HH-HH-HH-HH-HH-HH;_"));
  medtMAC->installEventFilter(this);
  edtWOL = new QLineEdit(this);
  edtWOL->setObjectName(QStringLiteral("edtWOL"));
  // Digits only, empty included; the 0 to 65535 range is checked on saving.
  edtWOL->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtWOL));
  edtWOL->setMaximumWidth(80);

  auto MakeButton = [this](const QString& Name, const QString& Caption) {
    auto* Button = new QPushButton(Caption, this);
    Button->setObjectName(Name);
    Button->setFixedSize(85, 39);
    // Without auto-default, a focused button does not take over Enter, which stays with Speichern.
    Button->setAutoDefault(false);
    return Button;
  };
  bdgbtnWakeOnLan = MakeButton(QStringLiteral("bdgbtnWakeOnLan"), QStringLiteral("Test WOL"));
  bdgbtnShutdown = MakeButton(QStringLiteral("bdgbtnShutdown"), QStringLiteral("Shutdown"));
  bdgbtnSpeichern = MakeButton(QStringLiteral("bdgbtnSpeichern"), QStringLiteral("Speichern"));
  bdgbtnAbbrechen = MakeButton(QStringLiteral("bdgbtnAbbrechen"), QStringLiteral("Abbrechen"));
  // Enter in any field saves, as in the other editors.
  bdgbtnSpeichern->setDefault(true);
  // A child of the dialog, destroyed with it; its destructor waits for a request still running.
  FShutdownWork = new TBackgroundWork(this);

  auto* Form = new QFormLayout;
  Form->addRow(QStringLiteral("Computername"), edtComputername);
  Form->addRow(QStringLiteral("IP-Adresse"), edtIP);
  Form->addRow(QStringLiteral("Broadcast-Adresse"), edtBC);
  Form->addRow(QStringLiteral("MAC-Adresse"), medtMAC);
  Form->addRow(QStringLiteral("WOL-Port"), edtWOL);
  auto* Tests = new QHBoxLayout;
  Tests->addWidget(bdgbtnWakeOnLan);
  Tests->addWidget(bdgbtnShutdown);
  Tests->addStretch(1);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  Buttons->addWidget(bdgbtnSpeichern);
  Buttons->addWidget(bdgbtnAbbrechen);
  auto* Layout = new QVBoxLayout(this);
  Layout->addLayout(Form);
  Layout->addLayout(Tests);
  Layout->addSpacing(8);
  Layout->addLayout(Buttons);

  connect(bdgbtnWakeOnLan, &QPushButton::clicked, this, &TfrmComputer::bdgbtnWakeOnLanClick);
  connect(bdgbtnShutdown, &QPushButton::clicked, this, &TfrmComputer::bdgbtnShutdownClick);
  connect(bdgbtnSpeichern, &QPushButton::clicked, this, &TfrmComputer::bdgbtnSpeichernClick);
  connect(bdgbtnAbbrechen, &QPushButton::clicked, this, &QDialog::reject);
}

// Separators and mask blanks are neither letters nor digits and are skipped. For example,
// "00-00-00-00-00-00" gives true, "00-1A-…" gives false at the "1", and "-----" gives false
// because no digit was seen.
bool IsZeroMAC(const QString& Text) {
  bool Digits = false;
  for (const QChar C : Text) {
    if (C.isLetterOrNumber()) {
      if (C != QLatin1Char('0')) return false;
      Digits = true;
    }
  }
  return Digits;
}

// Each separator is matched on its own, so "00:1a:2B-3c-4D-5e" passes, while five pairs or a
// single-digit pair fail.
bool IsCompleteMAC(const QString& Text) {
  static const QRegularExpression Pattern(QStringLiteral("^[0-9A-Fa-f]{2}([-:][0-9A-Fa-f]{2}){5}$"));
  return Pattern.match(Text).hasMatch();
}

void TfrmComputer::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // The dialog is reused: without this the field that had the focus last time would take the typing.
  edtComputername->setFocus();
}

// Stored addresses may use ":", as the preset "00:00:00:00:00:00" does; converting them to "-"
// lets the text fit the mask's separators.
void TfrmComputer::SetMACText(const QString& Value) {
  QString Text = Value;
  Text.replace(QLatin1Char(':'), QLatin1Char('-'));
  medtMAC->setText(Text);
}

// Character 8 is backspace. Only digits and A–F in either case pass besides it.
bool TfrmComputer::medtMACKeyPress(QChar Key) {
  return Key == QChar(8) || (Key >= QLatin1Char('0') && Key <= QLatin1Char('9')) ||
         (Key >= QLatin1Char('A') && Key <= QLatin1Char('F')) || (Key >= QLatin1Char('a') && Key <= QLatin1Char('f'));
}

// Returning true consumes the key press, so the field never sees a filtered character.
bool TfrmComputer::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == medtMAC && Event->type() == QEvent::KeyPress) {
    auto* Key = static_cast<QKeyEvent*>(Event);
    // Keys without a printable character (arrows, Delete, Tab, Enter, shortcuts) move, edit or leave the
    // field as usual; typed characters are filtered.
    if (!Key->text().isEmpty() && Key->text().at(0).isPrint() && !(Key->modifiers() & Qt::ControlModifier) &&
        !medtMACKeyPress(Key->text().at(0)))
      return true;
  }
  return QDialog::eventFilter(Watched, Event);
}

bool TfrmComputer::CheckMAC() {
  // The mask lets an empty or half-typed field through as "-----" or "AA-BB-CC---"; stored, it would wake
  // nobody, and the magic packet would carry zeros in place of the missing digits.
  if (!medtMAC->hasAcceptableInput()) {
    ShowErrorMessage(this, QStringLiteral("Das Feld \"MAC-Adresse\" muss sechs Paare aus Hexadezimalziffern "
                                          "enthalten (z.B. 00-1A-2B-3C-4D-5E)."));
    medtMAC->setFocus();
    return false;
  }
  return true;
}

// Completeness is checked before the zero preset, and only then is the packet sent with the fields
// as typed. Any std::exception from the port conversion or from the send becomes a message box,
// and the dialog stays open.
void TfrmComputer::bdgbtnWakeOnLanClick() {
  if (!CheckMAC()) return;
  if (IsZeroMAC(medtMAC->text())) {
    ShowErrorMessage(this, QStringLiteral("Die MAC-Adresse 00-00-00-00-00-00 gehört zu keiner Netzwerkkarte; es wurde "
                                          "kein Wake-on-LAN-Paket gesendet. Tragen sie die MAC-Adresse des "
                                          "Zielcomputers ein."));
    medtMAC->setFocus();
    return;
  }
  try {
    WakeOnLan(medtMAC->text().toStdString(), edtBC->Text().toStdString(), FieldToInt(edtWOL->text()));
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
  }
}

// An empty name passes here, which is why bdgbtnSpeichernClick tests emptiness first with its own
// message.
bool TfrmComputer::CheckComputername() {
  const std::string Name = edtComputername->text().toStdString();
  if (Name.empty() || IsSafeComputerName(Name)) return true;
  ShowErrorMessage(this, QStringLiteral("Der Computername darf nicht mit \"-\" beginnen und weder Leerzeichen noch "
                                        "Steuerzeichen enthalten."));
  return false;
}

void TfrmComputer::bdgbtnShutdownClick() {
  if (!CheckComputername()) return;
  const std::string Command = ShutdownCommand;
  // On false nothing was started and the button stays enabled. The lambda re-enables it once the
  // request has ended.
  if (!StartShutdownRequest(*FShutdownWork, this, edtComputername->text(), Command,
                            [this] { bdgbtnShutdown->setEnabled(true); }))
    return;
  bdgbtnShutdown->setEnabled(false);
}

bool TfrmComputer::ShutdownRunning() const { return FShutdownWork->Busy(); }

// The order of the checks decides which field gets the focus first. Names are compared after
// lowercasing, so "Server1" is refused when TakenNames holds "SERVER1", because both become
// "server1".
void TfrmComputer::bdgbtnSpeichernClick() {
  if (edtComputername->text().isEmpty()) {
    ShowErrorMessage(this, QStringLiteral("Das Feld \"Computername\" darf nicht leer sein."));
    edtComputername->setFocus();
    return;
  }
  if (!CheckComputername()) {
    edtComputername->setFocus();
    return;
  }
  const std::string Wanted = Utf8ToLower(edtComputername->text().toStdString());
  for (const std::string& Taken : TakenNames) {
    if (Utf8ToLower(Taken) != Wanted) continue;
    ShowErrorMessage(this, QStringLiteral("Es gibt bereits einen Zielcomputer \"%1\". Jeder Zielcomputer braucht einen "
                                          "eigenen Namen, auch ohne Beachtung der Groß- und Kleinschreibung.")
                               .arg(QString::fromStdString(Taken)));
    edtComputername->setFocus();
    edtComputername->selectAll();
    return;
  }
  if (!CheckMAC()) return;
  bool Ok = false;
  // Empty text makes Ok false; since the validator already allows digits only, the range test
  // catches values such as 70000.
  const int Port = edtWOL->text().toInt(&Ok);
  if (!Ok || Port < 0 || Port > 65535) {
    ShowErrorMessage(this, QStringLiteral("Das Feld \"WOL-Port\" muss eine Zahl von 0 bis 65535 enthalten."));
    edtWOL->setFocus();
    edtWOL->selectAll();
    return;
  }
  accept();
}
