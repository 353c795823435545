#pragma once
// An entry field for an IPv4 address made of four number fields (0 to 255) joined by dots.

#include <QString>
#include <QWidget>

class QLineEdit;

class TIpAddressEdit : public QWidget {
  Q_OBJECT
public:
  explicit TIpAddressEdit(QWidget* Parent = nullptr);
  // The dotted text; an empty part reads as 0.
  QString Text() const;
  // Takes a dotted text; parts that are missing or not numbers stay empty.
  void SetText(const QString& Value);
  QLineEdit* Part(int Index) const { return FParts[Index]; }

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  QLineEdit* FParts[4];
};
