#pragma once
// The dialog for one destination computer: name, addresses, Wake-on-LAN port, and two test buttons that
// act on the values as they stand in the dialog.

#include <QDialog>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class TBackgroundWork;
class TIpAddressEdit;

// The six pairs hold only zeros (the preset of a new computer): no network card has that address.
bool IsZeroMAC(const QString& Text);
// Six pairs of hexadecimal digits, separated by "-" or ":".
bool IsCompleteMAC(const QString& Text);

class TfrmComputer : public QDialog {
  Q_OBJECT
public:
  explicit TfrmComputer(QWidget* Parent = nullptr);

  QLineEdit* edtComputername;
  TIpAddressEdit* edtIP;
  TIpAddressEdit* edtBC;
  QLineEdit* medtMAC;
  QLineEdit* edtWOL;
  QPushButton* bdgbtnWakeOnLan;
  QPushButton* bdgbtnShutdown;
  QPushButton* bdgbtnSpeichern;
  QPushButton* bdgbtnAbbrechen;

  // The command template of the shutdown buttons, from the settings.
  std::string ShutdownCommand;
  // The names of the other computers, set before the dialog opens: a job names its computer by what
  // the job editor shows, so a second computer of the same name could never be chosen.
  std::vector<std::string> TakenNames;

  // Shows a stored MAC text in the mask, whose separators are "-".
  void SetMACText(const QString& Value);
  void bdgbtnWakeOnLanClick();
  // Runs on a thread of its own; the button stays disabled until the request has ended, and a message box
  // then says how it went.
  void bdgbtnShutdownClick();
  // Closes with OK unless the MAC address is incomplete, the name is empty, one that a command could take
  // for an option or for several words or one of TakenNames in any letter case, or the port is no number
  // from 0 to 65535; then a message names the field, which gets the focus.
  void bdgbtnSpeichernClick();
  bool ShutdownRunning() const;

protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  // The key filter of the MAC field: true when the typed key may reach the field.
  static bool medtMACKeyPress(QChar Key);
  // True when the name may be stored and used; otherwise an error box has said why.
  bool CheckComputername();
  // True when all twelve digits of the MAC address are typed; otherwise an error box has said so and the
  // field has the focus.
  bool CheckMAC();

  TBackgroundWork* FShutdownWork;
};
