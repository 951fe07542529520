/*
 * Builds the consent dialog from widgets at fixed positions, and passes every text that comes from
 * the peer through CleanPeerText first. The title font shrinks until the sentence fits, and the
 * helper's name is cut if it still does not. A one-second timer counts down, and every way out,
 * whether a button, a key, closing the window or the time running out, goes through Finish, which
 * records the answer and closes the dialog. TConsentPromptQt turns the request's BGR picture into
 * a QImage, shows the form application-modal, and passes the recorded answer to the callback when
 * the form finishes.
 */
#include "client/session/KelvoConsent.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace kelvo {

namespace {

const QColor KDark(0x1F, 0x29, 0x37);
const QColor KGrey(0x6B, 0x72, 0x80);
const QColor KBlue(0x25, 0x63, 0xEB);
const QColor KRed(0xDC, 0x26, 0x26);
const QColor KGreen(0x16, 0xA3, 0x4A);

constexpr int KWidth = 520;
constexpr int KHeight = 300;
constexpr int KBrandHeight = 352;

// Starts from the application's font, so the desktop's font family is kept; only the pixel size
// and weight change.
QFont Font(int APixels, bool ASemibold) {
  QFont f = QGuiApplication::font();
  f.setPixelSize(APixels);
  if (ASemibold) f.setWeight(QFont::DemiBold);
  return f;
}

// Plain text format stops peer text from being read as rich text. Text without wrapping is cut
// with an ellipsis to the label's width, so it never spills out of its fixed place.
QLabel* Text(QWidget* AParent, int AX, int AY, int AW, int AH, int APixels, bool ASemibold, const QColor& AColour,
             const QString& AText, bool AWrap = false) {
  auto* l = new QLabel(AParent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(Font(APixels, ASemibold));
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, AColour);
  l->setPalette(p);
  l->setGeometry(AX, AY, AW, AH);
  l->setWordWrap(AWrap);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setText(AWrap ? AText : QFontMetrics(l->font()).elidedText(AText, Qt::ElideRight, AW));
  return l;
}

// All buttons sit on one row, 140x48 at y 196. With no focus and no default button, Enter or Space
// cannot press Allow; keyPressEvent handles those keys.
QPushButton* Button(QWidget* AParent, int AX, const QString& ACaption, const QColor& AColour) {
  auto* b = new QPushButton(ACaption, AParent);
  b->setGeometry(AX, 196, 140, 48);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setDefault(false);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(Font(15, true));
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px; }"
                                  "QPushButton:hover { background: %2; }")
                       .arg(AColour.name(), AColour.darker(115).name()));
  return b;
}

// The picture scaled to fit ABox proportionally, centred in it.
QLabel* Picture(QWidget* AParent, const QImage& AImage, const QRect& ABox) {
  // KeepAspectRatio fits the whole picture inside the box. A wide screenshot in a 72x72 box gets
  // the full width and a smaller height, and the label centres it.
  QImage scaled = AImage.scaled(ABox.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  auto* l = new QLabel(AParent);
  l->setGeometry(ABox);
  l->setAlignment(Qt::AlignCenter);
  l->setPixmap(QPixmap::fromImage(scaled));
  return l;
}

// The Unicode bidirectional controls: the embeddings and overrides, the isolates, LRM, RLM and the
// Arabic letter mark. They could make a peer's name display in a different order from its
// characters.
bool IsFormatOverride(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

}  // namespace

QString CleanPeerText(const QString& AText) {
  QString out;
  for (char32_t c : AText.toUcs4()) {
    // C0 controls, DEL, the C1 controls and the line and paragraph separators become spaces, and
    // bidi controls are removed. simplified() then joins runs of spaces and trims the ends, so
    // "Bob\n\nSmith" becomes "Bob Smith".
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) {
      out += QLatin1Char(' ');
    } else if (!IsFormatOverride(c)) {
      out += QString::fromUcs4(&c, 1);
    }
  }
  return out.simplified();
}

TConsentForm::TConsentForm(const QString& AHelper, const QString& AAddress, const QString& ACheckNumber,
                           const QImage& APicture, const TConsentBrand& ABrand, QWidget* AParent)
    : QDialog(AParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
  const QString brandName = CleanPeerText(ABrand.Name);
  QImage logo;
  // The logo is loaded only from an existing file; a file that fails to load leaves logo null, and
  // the form shows no logo.
  if (!ABrand.LogoPath.isEmpty() && QFileInfo::exists(ABrand.LogoPath)) logo.load(ABrand.LogoPath);
  const bool branded = !brandName.isEmpty() || !logo.isNull();

  setWindowTitle(brandName.isEmpty() ? QStringLiteral("Kelvo Out - someone wants to help you")
                                     : brandName + QStringLiteral(" - someone wants to help you"));
  // The branded form is 52 pixels taller to make room for the logo and the brand line at y
  // 296-336.
  setFixedSize(KWidth, branded ? KBrandHeight : KHeight);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setFont(Font(13, false));

  int textWidth = 472;
  // A usable picture takes the top-right 72x72 corner, so the text column narrows from 472 to 388
  // pixels.
  if (!APicture.isNull() && APicture.width() > 0 && APicture.height() > 0) {
    Picture(this, APicture, QRect(424, 16, 72, 72));
    textWidth = 388;
  }
  // A long name is cut, never the words after it; where the desktop's font is wider than the
  // 20 pixels were made for, the line gets a smaller size until the sentence fits.
  const QString helper = CleanPeerText(AHelper);
  const QString rest = QStringLiteral(" wants to see your screen");
  const QString tag = QStringLiteral(" (helper)");
  int titlePixels = 20;
  auto fits = [&](int APixels) {
    QFontMetrics m(Font(APixels, true));
    QString whole = helper.isEmpty() ? QStringLiteral("A helper") : helper + tag;
    return m.horizontalAdvance(whole + rest) <= textWidth;
  };
  while (titlePixels > 14 && !fits(titlePixels)) --titlePixels;
  const QFontMetrics titleMetrics(Font(titlePixels, true));
  QString who = QStringLiteral("A helper");
  if (!helper.isEmpty()) {
    // The name gets what is left after " (helper) wants to see your screen". If that part takes
    // 300 of 388 pixels, the name is cut to 88 pixels; the room is never set below 20.
    int room = textWidth - titleMetrics.horizontalAdvance(tag + rest);
    who = titleMetrics.elidedText(helper, Qt::ElideRight, std::max(room, 20)) + tag;
  }
  FTitle = Text(this, 24, 20, textWidth, 30, titlePixels, true, KDark, who + rest);
  Text(this, 24, 58, textWidth, 18, 12, false, KGrey, QStringLiteral("Connecting from ") + CleanPeerText(AAddress));
  Text(this, 24, 92, 200, 14, 11, true, KGrey, QStringLiteral("CHECK NUMBER"));
  Text(this, 24, 106, 220, 44, 30, true, KBlue, CleanPeerText(ACheckNumber));
  Text(this, 250, 100, 246, 80, 12, false, KDark,
       QStringLiteral("Ask your helper to read out the number on their screen. Only allow access if it is exactly "
                      "the same."),
       true);
  connect(Button(this, 24, QStringLiteral("Deny"), KRed), &QPushButton::clicked, this, [this] { Finish(caDeny); });
  connect(Button(this, 190, QStringLiteral("View only"), KBlue), &QPushButton::clicked, this,
          [this] { Finish(caViewOnly); });
  connect(Button(this, 356, QStringLiteral("Allow control"), KGreen), &QPushButton::clicked, this,
          [this] { Finish(caControl); });
  FCountdown = Text(this, 24, 262, 472, 18, 12, false, KGrey, QString());

  if (branded) {
    int lineX = 24;
    if (!logo.isNull()) {
      Picture(this, logo, QRect(24, 296, 40, 40));
      lineX = 74;
    }
    if (!brandName.isEmpty())
      Text(this, lineX, 308, KWidth - lineX - 24, 18, 12, false, KGrey, QStringLiteral("Remote support by ") + brandName);
  }

  FTimer = new QTimer(this);
  FTimer->setInterval(1000);
  connect(FTimer, &QTimer::timeout, this, &TConsentForm::CountDown);
  // One call before the timer starts moves FLeft from 31 to 30, so the countdown text shows at
  // once instead of after the first second.
  CountDown();
  FTimer->start();

  // Centres the dialog on the primary screen's available area when there is a primary screen.
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

void TConsentForm::CountDown() {
  --FLeft;
  // The 30th tick after the first call brings FLeft to 0 and denies.
  if (FLeft > 0) {
    FCountdown->setText(
        QStringLiteral("No answer in %1 seconds counts as Deny. Enter and Escape also mean Deny.").arg(FLeft));
  } else {
    Finish(caDeny);
  }
}

void TConsentForm::Finish(TConsentAnswer AAnswer) {
  FAnswer = AAnswer;
  // Stopping the timer means no later tick can call Finish a second time. Deny closes the dialog
  // as Rejected, and both allowing answers close it as Accepted.
  FTimer->stop();
  done(AAnswer == caDeny ? QDialog::Rejected : QDialog::Accepted);
}

// QDialog routes closing the window and its own Escape handling here, so both record Deny.
void TConsentForm::reject() { Finish(caDeny); }

void TConsentForm::keyPressEvent(QKeyEvent* AEvent) {
  // No key ever allows: Enter, Return, Escape and Space deny; other keys do nothing.
  switch (AEvent->key()) {
    case Qt::Key_Enter:
    case Qt::Key_Return:
    case Qt::Key_Escape:
    case Qt::Key_Space:
      AEvent->accept();
      Finish(caDeny);
      return;
    default:
      // Other keys are accepted here too, so QDialog's own key handling, such as pressing a
      // default button, never runs.
      AEvent->accept();
  }
}

void TConsentForm::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  raise();
  activateWindow();
}

void TConsentPromptQt::Ask(const TConsentRequest& ARequest, std::function<void(TConsentAnswer)> ADone) {
  QImage picture;
  // The picture is used only when its byte count is exactly W*H*3; a 64x48 picture needs 9216
  // bytes, and any other size means the form shows no picture.
  if (ARequest.PictureW > 0 && ARequest.PictureH > 0 &&
      ARequest.PictureBgr.size() == static_cast<std::size_t>(ARequest.PictureW) * ARequest.PictureH * 3) {
    picture = QImage(ARequest.PictureW, ARequest.PictureH, QImage::Format_RGB888);
    for (int y = 0; y < ARequest.PictureH; ++y) {
      const std::uint8_t* src = ARequest.PictureBgr.data() + static_cast<std::size_t>(y) * ARequest.PictureW * 3;
      std::uint8_t* dst = picture.scanLine(y);
      for (int x = 0; x < ARequest.PictureW; ++x) {
        // Swaps the first and third bytes of each pixel, turning BGR into the RGB888 order the
        // QImage expects.
        dst[x * 3] = src[x * 3 + 2];
        dst[x * 3 + 1] = src[x * 3 + 1];
        dst[x * 3 + 2] = src[x * 3];
      }
    }
  }
  auto* form = new TConsentForm(QString::fromStdString(ARequest.Helper), QString::fromStdString(ARequest.Address),
                                QString::fromStdString(ARequest.CheckNumber), picture, Brand);
  // The form frees itself once closed; the callback is handed the answer that Finish recorded.
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->setWindowModality(Qt::ApplicationModal);
  QObject::connect(form, &QDialog::finished, form, [form, ADone](int) { ADone(form->Answer()); });
  form->show();
}

}  // namespace kelvo
