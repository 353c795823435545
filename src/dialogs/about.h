#pragma once
// The about box: name, version, bitness of the program and of the system, the maker and two links.

#include <QDialog>

class QLabel;
class QPushButton;

class TfrmAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfrmAbout(QWidget* Parent = nullptr);

  // Computes the version and the two bitness texts anew.
  void FillLabels();

  QLabel* img1;
  QLabel* lbl1;
  QLabel* lblVersion;
  QLabel* lblSystem;
  QLabel* lblWindows;
  QLabel* lbl7;
  QLabel* lbl8;
  QLabel* lblEmail;
  QLabel* lblWebsite;
  QPushButton* bdgbtnclose;

  static const char* const MakerEMail;
  static const char* const MakerWebsite;

  void lblEmailClick();
  void lblWebsiteClick();
};

// The program's logo drawn at the given size (also the window icon).
QPixmap PallastonLogo(int Size);
