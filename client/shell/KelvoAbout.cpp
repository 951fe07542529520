/*
 * Builds the about dialog and its "What's new" dialog with fixed geometry: each child is placed at
 * hand-chosen pixel positions, and the about box's height is summed from top to bottom as its rows
 * are laid out. The top band holds the icon, name and build line. Below it come the word-wrapped
 * description, a link label that opens through the desktop, and the buttons. ProgramChanges reads
 * the embedded change log that a caller can pass as AChanges; a non-empty text adds a button that
 * opens TWhatsNewForm modally. Both dialogs call ApplyTheme last, once every child exists.
 */
#include "client/shell/KelvoAbout.h"

#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoUiFonts.h"

namespace kelvo {
namespace {

using namespace kelvo::ui;

constexpr int KWidth = 500;
constexpr int KBandHeight = 72;

// The band paints itself, so no theme change can recolour it.
class TAboutBand final : public QWidget {
 public:
  explicit TAboutBand(QWidget* AParent) : QWidget(AParent) {}

 protected:
  // The fill takes Accent() at each paint, so the band shows the accent value current when it is
  // drawn.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Accent()); }
};

QLabel* PlainLabel(QWidget* AParent, const QString& AText, const QFont& AFont, const QColor& AInk) {
  auto* label = new QLabel(AText, AParent);
  // Plain text keeps a product name or build string from being read as rich-text markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(AFont);
  // The palette is copied first so only the WindowText role, the label's ink, changes.
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, AInk);
  label->setPalette(p);
  return label;
}

QString DescriptionText(const QString& AProductName) {
  return AProductName +
         QStringLiteral(
             " lets a helper see and control another PC over the internet, and only after the person at "
             "that PC has allowed it.\n\n"
             "\u2022 The relay server only introduces the two PCs; what passes between them it cannot read.\n"
             "\u2022 Every packet is sealed with AES-256-GCM under session keys agreed with ECDH P-256; the "
             "relay proves itself with an ECDSA P-256 key this PC remembers.\n"
             "\u2022 The screen travels as H.264 video, from a hardware encoder where the PC has one, with "
             "zlib-packed tiles as the fall-back; the PC's sound at 16 kHz in G.711.\n"
             "\u2022 Chat, file transfer, recording, several screens and tabs, unattended access, start "
             "with the desktop.\n"
             "\u2022 Signed updates that install themselves. Runs on Linux desktops with X11.");
}

}  // namespace

QString ProgramChanges() {
  QFile file(QStringLiteral(":/kelvo/CHANGES"));
  // A missing or unreadable resource gives an empty string, which leaves the about box without a
  // "What's new" button.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

TAboutForm::TAboutForm(QWidget* AParent, const QString& AProductName, const QString& ABuild, const QPixmap& AIcon,
                       const QString& AChanges)
    : QDialog(AParent) {
  setWindowTitle(QStringLiteral("About ") + AProductName);
  setFont(KitFont(12));

  FBand = new TAboutBand(this);
  FBand->setGeometry(0, 0, KWidth, KBandHeight);
  auto* icon = new QLabel(FBand);
  icon->setGeometry(16, 12, 48, 48);
  icon->setPixmap(AIcon.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // The text starts right of the 48 px icon at x 16, plus a 12 px gap. Its width is 500 - 76 - 12
  // = 412 px, keeping a 12 px right margin.
  PlainLabel(FBand, AProductName, KitFont(20, true), Rgb(0xFFFFFF))->setGeometry(76, 12, KWidth - 76 - 12, 28);
  PlainLabel(FBand, QStringLiteral("Remote assistance - build ") + ABuild, KitFont(12), Rgb(0xDBEDFE))
      ->setGeometry(76, 42, KWidth - 76 - 12, 18);

  int y = KBandHeight + 20;
  FDescription = new QLabel(DescriptionText(AProductName), this);
  FDescription->setTextFormat(Qt::PlainText);
  FDescription->setWordWrap(true);
  FDescription->setFont(KitFont(12));
  // The wrapped height for the 460 px column (500 minus two 20 px margins) is measured before
  // placing the label, so the rows below follow the text's real height.
  const int textHeight = FDescription->heightForWidth(460);
  FDescription->setGeometry(20, y, 460, textHeight);
  y += textHeight + 14;

  // The link is the program's own text and address, never anything received.
  auto* link = new QLabel(this);
  link->setTextFormat(Qt::RichText);
  link->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(QString::fromLatin1(KPublisherSite)));
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // With external opening off, QLabel only emits linkActivated, and the lambda below does the
  // opening.
  link->setOpenExternalLinks(false);
  QObject::connect(link, &QLabel::linkActivated, this, [](const QString& AUrl) { QDesktopServices::openUrl(QUrl(AUrl)); });
  link->setGeometry(20, y, 460, 20);
  y += 20 + 16;

  FOk = new QPushButton(QStringLiteral("OK"), this);
  FOk->setDefault(true);
  // The OK button is right-aligned: x = 500 - 20 - 88 = 392, level with "What's new" at x 20.
  FOk->setGeometry(KWidth - 20 - 88, y, 88, 28);
  QObject::connect(FOk, &QPushButton::clicked, this, &QDialog::accept);
  if (!AChanges.isEmpty()) {
    FWhatsNew = new QPushButton(QStringLiteral("What's new"), this);
    FWhatsNew->setGeometry(20, y, 110, 28);
    // AChanges is captured by value because the constructor's reference argument does not outlive
    // the constructor.
    QObject::connect(FWhatsNew, &QPushButton::clicked, this, [this, AChanges] {
      // The form is parented to the about box's parent when there is one, else to the about box.
      // exec runs it modally, and it is destroyed when the lambda returns.
      TWhatsNewForm whatsNew(parentWidget() ? parentWidget() : this, AChanges);
      whatsNew.exec();
    });
  }
  // Example: a 200 px description puts the link at 92 + 200 + 14 = 306 and the buttons at 342, so
  // the dialog is 342 + 28 + 16 = 386 px high.
  setFixedSize(KWidth, y + 28 + 16);
  ApplyTheme(this);
}

TWhatsNewForm::TWhatsNewForm(QWidget* AParent, const QString& AText) : QDialog(AParent) {
  setWindowTitle(QStringLiteral("What's new"));
  setFixedSize(640, 480);
  auto* text = new QPlainTextEdit(this);
  text->setReadOnly(true);
  text->setPlainText(AText);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // A pixel size keeps the change log at 13 px whatever the system font's point size.
  fixed.setPixelSize(13);
  text->setFont(fixed);
  // The text box covers the whole fixed 640x480 dialog.
  text->setGeometry(0, 0, 640, 480);
  ApplyTheme(this);
}

}  // namespace kelvo
