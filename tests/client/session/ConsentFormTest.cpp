// The consent dialog offscreen: its layout and colours, every key denying, the buttons, the
// countdown and the brand; a screenshot goes to the build's screenshots folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

#include "client/session/KelvoConsent.h"

namespace kelvo {
namespace {

QPushButton* ButtonOf(TConsentForm& AForm, const QString& ACaption) {
  for (QPushButton* b : AForm.findChildren<QPushButton*>())
    if (b->text() == ACaption) return b;
  return nullptr;
}

// Saves only when KELVO_SCREENSHOTS is set, so the test runs the same without a folder; mkpath
// creates any missing folders first.
void SaveShot(QWidget& AWidget, const QString& AName) {
  const char* dir = std::getenv("KELVO_SCREENSHOTS");
  if (!dir) return;
  QDir().mkpath(dir);
  AWidget.grab().save(QString(dir) + "/" + AName);
}

// Each channel must differ by less than 40, e.g. red (0xDC, 0x26, 0x26) against (200, 40, 40)
// differs by 20, 2 and 2 and passes.
bool Near(QColor A, QColor B) {
  return std::abs(A.red() - B.red()) < 40 && std::abs(A.green() - B.green()) < 40 && std::abs(A.blue() - B.blue()) < 40;
}

// The title label is 388 pixels wide here, leaving room for the helper's picture; without a
// picture it is 472, as the empty-name test checks.
TEST(ConsentForm, LayoutColoursAndTexts) {
  QImage face(96, 48, QImage::Format_RGB32);
  face.fill(QColor(200, 100, 0));
  TConsentForm form("Ann, Acme", "203.0.113.9:41000", "123 456", face);
  form.show();
  EXPECT_EQ(form.size(), QSize(520, 300));
  EXPECT_EQ(form.windowTitle(), "Kelvo Out - someone wants to help you");
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(form.TitleLabel()->text(), "Ann, Acme (helper) wants to see your screen");
  EXPECT_EQ(form.TitleLabel()->width(), 388);
  EXPECT_EQ(form.TitleLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(form.CountdownLabel()->text(),
            "No answer in 30 seconds counts as Deny. Enter and Escape also mean Deny.");
  QImage shot = form.grab().toImage();
  SaveShot(form, "consent-dialog.png");
  EXPECT_TRUE(Near(shot.pixelColor(5, 5), Qt::white));
  // The samples sit at height 220, at x = 30, 196 and 362, each 166 pixels to the right of the one
  // before: one point inside each of the three buttons.
  EXPECT_TRUE(Near(shot.pixelColor(30, 220), QColor(0xDC, 0x26, 0x26))) << "Deny is red";
  EXPECT_TRUE(Near(shot.pixelColor(196, 220), QColor(0x25, 0x63, 0xEB))) << "View only is blue";
  EXPECT_TRUE(Near(shot.pixelColor(362, 220), QColor(0x16, 0xA3, 0x4A))) << "Allow control is green";
  // The helper's picture, scaled into 72 x 72 and centred: 72 x 36 from y = 34.
  EXPECT_TRUE(Near(shot.pixelColor(460, 52), QColor(200, 100, 0)));
  // y = 20 is above the picture's top at 34 but still inside its 72 x 72 box, so the part of the
  // box the picture leaves uncovered stays white.
  EXPECT_TRUE(Near(shot.pixelColor(460, 20), Qt::white));
  // No button takes keyboard focus, so the key handling checked in the next test is the form's
  // own.
  for (QPushButton* b : form.findChildren<QPushButton*>()) EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
}

TEST(ConsentForm, EveryKeyDeniesEvenWithAllowControlUnderThePointer) {
  for (Qt::Key key : {Qt::Key_Enter, Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space}) {
    TConsentForm form("", "1.2.3.4:5", "111 222", QImage());
    form.show();
    QPushButton* allow = ButtonOf(form, "Allow control");
    ASSERT_TRUE(allow);
    // The pointer rests on Allow control before each key, so the test shows that hovering over a
    // button does not make the key choose it.
    QTest::mouseMove(allow);
    QTest::keyClick(&form, key);
    EXPECT_FALSE(form.isVisible()) << key;
    EXPECT_EQ(form.Answer(), caDeny) << key;
    // A key's denial ends the dialog as rejected, the same outcome a caller of exec would see.
    EXPECT_EQ(form.result(), QDialog::Rejected);
  }
  // Other keys do nothing at all.
  TConsentForm form("", "1.2.3.4:5", "111 222", QImage());
  form.show();
  // A letter and Tab are both ignored; Tab does not even move focus, since no button accepts it.
  QTest::keyClick(&form, Qt::Key_A);
  QTest::keyClick(&form, Qt::Key_Tab);
  EXPECT_TRUE(form.isVisible());
}

TEST(ConsentForm, ButtonsGiveTheirAnswers) {
  struct TCase {
    const char* Caption;
    TConsentAnswer Answer;
  };
  for (TCase c : {TCase{"Deny", caDeny}, TCase{"View only", caViewOnly}, TCase{"Allow control", caControl}}) {
    TConsentForm form("Bob", "1.2.3.4:5", "111 222", QImage());
    form.show();
    QTest::mouseClick(ButtonOf(form, c.Caption), Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.Answer(), c.Answer) << c.Caption;
  }
}

TEST(ConsentForm, NoAnswerIn30SecondsDenies) {
  TConsentForm form("", "", "", QImage());
  form.show();
  // Each CountDown is one second: after 29 ticks, 30 - 29 = 1 second is left on the label, and the
  // 30th tick closes the form with Deny.
  for (int i = 0; i < 29; ++i) form.CountDown();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.CountdownLabel()->text(), "No answer in 1 seconds counts as Deny. Enter and Escape also mean Deny.");
  form.CountDown();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.Answer(), caDeny);
}

TEST(ConsentForm, EmptyNameNoPictureAndPeerTextCleaning) {
  TConsentForm plain("", "", "", QImage());
  EXPECT_EQ(plain.TitleLabel()->text(), "A helper wants to see your screen");
  // With no name and no picture the title widens from 388 to 472 pixels, the 84 pixels that the
  // picture's room would take.
  EXPECT_EQ(plain.TitleLabel()->width(), 472);
  // Controls and direction overrides from the peer are gone; a long name is cut to fit.
  TConsentForm odd(QString::fromUtf8("Ev\xE2\x80\xAEil\nBo\x07"), "", "", QImage());
  // The override and bell characters are dropped and the newline becomes a space: "Ev" + "il"
  // gives "Evil", then " Bo".
  EXPECT_EQ(odd.TitleLabel()->text(), "Evil Bo (helper) wants to see your screen");
  // A long name is cut; the words after it stay.
  TConsentForm longName(QString(200, QChar('W')), "", "", QImage());
  const QString t = longName.TitleLabel()->text();
  EXPECT_TRUE(t.endsWith(QString(QChar(0x2026)) + " (helper) wants to see your screen")) << t.toStdString();
  // The cut name, its ellipsis and the fixed words all fit within the 472-pixel title width.
  EXPECT_LE(longName.TitleLabel()->fontMetrics().horizontalAdvance(t), 472);
}

TEST(ConsentForm, BrandNameGrowsTheDialogAMissingLogoDoesNot) {
  TConsentForm logoOnly("", "", "", QImage(), TConsentBrand{"", "/nonexistent/logo.png"});
  // A logo path that cannot be loaded leaves the size at 520 x 300; only a brand name adds 52
  // pixels of height.
  EXPECT_EQ(logoOnly.size(), QSize(520, 300));
  TConsentForm named("", "", "", QImage(), TConsentBrand{"Fixit Ltd", "/nonexistent/logo.png"});
  EXPECT_EQ(named.size(), QSize(520, 352));
  EXPECT_EQ(named.windowTitle(), "Fixit Ltd - someone wants to help you");
  bool line = false;
  for (QLabel* l : named.findChildren<QLabel*>())
    if (l->text() == "Remote support by Fixit Ltd") line = l->x() == 24 && l->y() == 308;
  EXPECT_TRUE(line);
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  // Set before QApplication is built, since the platform is chosen at construction; the tests then
  // need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
