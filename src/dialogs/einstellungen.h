#pragma once
// The settings dialog: program options and mail options on four pages, and the test mail. It holds no
// settings object: the controls carry the values between filling and writing back.

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QWidget;
class TBackgroundWork;
class TSettings;

class TfrmEinstellungen : public QDialog {
  Q_OBJECT
public:
  explicit TfrmEinstellungen(QWidget* Parent = nullptr);

  // Fills every control from the settings and shows the first page.
  void FillFrom(const TSettings& Settings);
  // Writes the controls back in their fixed order; a number field that holds no number throws with the
  // conversion message, leaving the fields before it written and the rest untouched.
  void WriteTo(TSettings& Settings) const;

  QTabWidget* pgc1;
  QWidget* tsProgramm;
  QWidget* tsEMailServer;
  QWidget* tsEMailRecipients;
  QWidget* tsGrenzwerte;
  QWidget* tsAufbewahrung;

  QComboBox* cbbCopyBufferSize;
  QLineEdit* edtTimeOutWOL;
  QLineEdit* edtTimeOutStartUp;
  QComboBox* cbbLanguage;
  QCheckBox* chkSaveLog;
  QCheckBox* chkAllowLocalTarget;
  QComboBox* cbbSnapshotProvider;
  QLineEdit* edtWritersDir;
  QPushButton* btnSelectWritersDir;
  QLineEdit* edtSnapshotStateDir;
  QPushButton* btnSelectSnapshotStateDir;
  QLineEdit* edtShutdownCommand;

  // Retention of older copies at the destination, in the order KeepLast ... KeepYearly.
  QLineEdit* edtKeepLast;
  QLineEdit* edtKeepDaily;
  QLineEdit* edtKeepWeekly;
  QLineEdit* edtKeepMonthly;
  QLineEdit* edtKeepYearly;
  QCheckBox* chkVerifyAfterCopy;
  // Nights within which every block of a last copy is read back (ReadBackDays), and this host's folder of
  // block indexes (IndexDir).
  QLineEdit* edtReadBackDays;
  QLineEdit* edtIndexDir;
  QPushButton* btnSelectIndexDir;

  QLineEdit* edtOwnName;
  QLineEdit* edtOwnEMail;
  QLineEdit* edtSuccessSubject;
  QComboBox* cbbSuccessPriority;
  QLineEdit* edtFailedSubject;
  QComboBox* cbbFailedPriority;
  QLineEdit* edtSMTPServer;
  QLineEdit* edtSMTPPort;
  QLineEdit* edtSMTPUser;
  QLineEdit* edtSMTPPass;
  QCheckBox* chkSMTPVerifyCertificate;
  QCheckBox* chkSMTPRequireTLS;
  QLineEdit* edtSMTPCAFile;
  QPushButton* btnSelectSMTPCAFile;
  QCheckBox* chkEmailActive;
  QPushButton* bdgbtnSendTestEmail;

  QListWidget* lstRecipients;
  QPushButton* btnAddRecipient;
  QPushButton* btnDelRecipient;
  QListWidget* lstCC;
  QPushButton* btnAddCC;
  QPushButton* btnDelCC;
  QListWidget* lstBCC;
  QPushButton* btnAddBCC;
  QPushButton* btnDelBCC;

  QLabel* lblGrenzwerte;
  QLineEdit* edtGWSource;
  QLineEdit* edtGWDestination;

  QWidget* pnl1;
  QPushButton* bdgbtnSpeichern;
  QPushButton* bdgbtnAbbrechen;

  // Sends on a thread of its own; the button stays disabled until the outcome is shown.
  void bdgbtnSendTestEmailClick();
  bool TestMailRunning() const;
  // Closes with OK only when every number field holds a number; otherwise the message is shown and the
  // field gets the focus, with every other edit kept.
  void bdgbtnSpeichernClick();
  void AddAddress(QListWidget* List, const QString& Caption);
  void DelAddress(QListWidget* List);
  void lstRecipientsDblClick(QListWidget* List);

protected:
  void showEvent(QShowEvent* Event) override;

private:
  void UpdateCAFileEnabled();

  QLabel* FlblSMTPCAFile;
  TBackgroundWork* FTestMailWork;
};
