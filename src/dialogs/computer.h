#pragma once
// The dialog for one destination computer: name, addresses, Wake-on-LAN port, and two test buttons that
// act on the values as they stand in the dialog.

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;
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
  void bdgbtnShutdownClick();
  // Accepts the dialog unless the computer name is one that a command could take for an option or for
  // several words (then an error box says so).
  void bdgbtnSpeichernClick();

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  // The key filter of the MAC field: true when the typed key may reach the field.
  static bool medtMACKeyPress(QChar Key);
  // True when the name may be stored and used; otherwise an error box has said why.
  bool CheckComputername();
};
