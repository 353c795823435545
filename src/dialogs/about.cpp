/*
 * Builds a fixed-size about dialog from absolutely placed labels, a logo drawn from an SVG
 * resource and two rich-text links. The constructor leaves the version and bitness labels empty,
 * so the owner has to call FillLabels before the dialog is shown. Clicks on the links do not open
 * the href themselves: they reach lblEmailClick and lblWebsiteClick, which hand a URL built from
 * the maker constants to the desktop.
 */
#include "dialogs/about.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QUrl>

#include "util/u_tools.h"

const char* const TfrmAbout::MakerEMail = "pallaston@example.org";
const char* const TfrmAbout::MakerWebsite = "https://www.example.org/pallaston/";

// Renders the SVG over the whole square pixmap. The transparent fill comes first so that parts the
// drawing leaves uncovered show the background and not uninitialised pixels.
QPixmap PallastonLogo(int Size) {
  QPixmap Pixmap(Size, Size);
  Pixmap.fill(Qt::transparent);
  QSvgRenderer Renderer(QStringLiteral(":/pallaston.svg"));
  QPainter Painter(&Pixmap);
  Renderer.render(&Painter);
  return Pixmap;
}

TfrmAbout::TfrmAbout(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmAbout"));
  setWindowTitle(QStringLiteral("Über Pallaston"));
  setFixedSize(490, 325);

  // Each label is a child of the dialog, so the dialog owns and deletes it; caption labels whose
  // pointer is dropped here stay alive that way.
  auto Label = [this](const char* Name, const QString& Text, int Left, int Top) {
    auto* Result = new QLabel(Text, this);
    Result->setObjectName(QString::fromLatin1(Name));
    Result->move(Left, Top);
    return Result;
  };
  img1 = Label("img1", QString(), 360, 16);
  img1->setFixedSize(105, 105);
  img1->setPixmap(PallastonLogo(105));
  lbl1 = Label("lbl1", QStringLiteral("Pallaston"), 24, 24);
  QFont Big = lbl1->font();
  Big.setPointSize(15);
  Big.setBold(true);
  lbl1->setFont(Big);
  Label("lbl2", QStringLiteral("Version:"), 24, 64);
  lblVersion = Label("lblVersion", QString(), 80, 64);
  Label("lbl3", QStringLiteral("Programm:"), 24, 84);
  lblSystem = Label("lblSystem", QString(), 80, 84);
  Label("lbl11", QStringLiteral("Windows:"), 24, 105);
  lblWindows = Label("lblWindows", QString(), 80, 105);
  // The value labels are first placed at x 80, then moved to 96 to line up with the maker and link
  // values. The minimum width of 240 leaves room for the texts FillLabels sets later.
  for (QLabel* Value : {lblVersion, lblSystem, lblWindows}) {
    Value->move(96, Value->y());
    Value->setMinimumWidth(240);
  }
  Label("lbl6", QStringLiteral("Hersteller: "), 24, 232);
  lbl7 = Label("lbl7", QStringLiteral("Pallaston-Team"), 96, 232);
  lbl8 = Label("lbl8", QStringLiteral("Musterstadt"), 96, 248);
  Label("lbl9", QStringLiteral("E-Mail:"), 24, 272);
  lblEmail = Label("lblEmail", QStringLiteral("<a href=\"mailto:%1\">%1</a>").arg(QString::fromLatin1(MakerEMail)), 96,
                   272);
  Label("lbl10", QStringLiteral("WWW:"), 24, 296);
  lblWebsite = Label("lblWebsite", QStringLiteral("<a href=\"%1\">%1</a>").arg(QString::fromLatin1(MakerWebsite)), 96,
                     296);
  // With external links off, a click only emits linkActivated, which the two connects below route
  // to the click handlers. adjustSize fits each label to its link text.
  for (QLabel* Link : {lblEmail, lblWebsite}) {
    Link->setTextFormat(Qt::RichText);
    Link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    Link->setOpenExternalLinks(false);
    Link->setCursor(Qt::PointingHandCursor);
    Link->adjustSize();
  }
  connect(lblEmail, &QLabel::linkActivated, this, &TfrmAbout::lblEmailClick);
  connect(lblWebsite, &QLabel::linkActivated, this, &TfrmAbout::lblWebsiteClick);

  bdgbtnclose = new QPushButton(QStringLiteral("Schließen"), this);
  bdgbtnclose->setObjectName(QStringLiteral("bdgbtnclose"));
  bdgbtnclose->setGeometry(380, 278, 85, 39);
  // A close button that did not close would only puzzle; it closes like the window's close box.
  connect(bdgbtnclose, &QPushButton::clicked, this, &QDialog::reject);
}

// Any bitness result other than the two known ones gets the "not determined" text. adjustSize at
// the end refits each value label to its new text; the minimum width of 240 still applies.
void TfrmAbout::FillLabels() {
  switch (GetProgramBitness()) {
    case bn32Bit: lblSystem->setText(QStringLiteral("32-Bit-Programm")); break;
    case bn64Bit: lblSystem->setText(QStringLiteral("64-Bit-Programm")); break;
    default: lblSystem->setText(QStringLiteral("kontte nicht ermittelt werden")); break;
  }
  lblVersion->setText(QString::fromStdString(GetVersionString()));
  switch (GetWindowsBitness()) {
    case bn32Bit: lblWindows->setText(QStringLiteral("32-Bit-Windows")); break;
    case bn64Bit: lblWindows->setText(QStringLiteral("64-Bit-Windows")); break;
    default: lblWindows->setText(QStringLiteral("konnte nicht ermittelt werden")); break;
  }
  for (QLabel* Value : {lblVersion, lblSystem, lblWindows}) Value->adjustSize();
}

// The mailto URL is built from the constant, not taken from the clicked href. QDesktopServices
// passes it to the system's default mail program.
void TfrmAbout::lblEmailClick() {
  QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + QString::fromLatin1(MakerEMail)));
}

void TfrmAbout::lblWebsiteClick() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(MakerWebsite))); }
