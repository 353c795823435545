#pragma once
// The dialog for one destination computer: name, addresses, Wake-on-LAN port, and two test buttons that
// act on the values as they stand in the dialog.

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;
class TBackgroundWork;
class TIpAddressEdit;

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

  // Shows a stored MAC text in the mask, whose separators are "-".
  void SetMACText(const QString& Value);
  void bdgbtnWakeOnLanClick();
  // Runs on a thread of its own; the button stays disabled until the request has ended.
  void bdgbtnShutdownClick();
  // Closes with OK unless the name is empty or the port is no number from 0 to 65535; then a message
  // names the field, which gets the focus.
  void bdgbtnSpeichernClick();
  bool ShutdownRunning() const;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  // The key filter of the MAC field: true when the typed key may reach the field.
  static bool medtMACKeyPress(QChar Key);

  TBackgroundWork* FShutdownWork;
};
