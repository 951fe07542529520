// Offscreen pixel tests of every kit control by day and by night, their mouse and keyboard
// behaviour, and screenshots of the whole kit.
#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <memory>

#include "client/shell/KelvoButtons.h"
#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoUi.h"
#include "tests/client/shell/KitGallery.h"
#include "tests/support/QtTestApp.h"

namespace kelvo::ui {
namespace {

using kelvo::testing::Hex;
using kelvo::testing::Near;
using kelvo::testing::TKitGallery;

// Alpha blend of AOver at AAlpha on ABase, as the painter does it.
unsigned Blend(unsigned ABase, unsigned AOver, int AAlpha) {
  // The lambda mixes one 8-bit channel at shift s. It takes AAlpha/255 of the overlay and the rest
  // of the base, and the +127 rounds to the nearest value instead of truncating. For example,
  // black at alpha 3 on 0xEE gives (238*252+127)/255 = 235, which is 0xEB.
  auto ch = [&](int s) {
    const int b = int(ABase >> s) & 0xFF, o = int(AOver >> s) & 0xFF;
    return unsigned((o * AAlpha + b * (255 - AAlpha) + 127) / 255) << s;
  };
  // Only the three colour channels are rebuilt, so the top byte of the result is zero.
  return ch(16) | ch(8) | ch(0);
}

// The event is sent with sendEvent, so it is handled at once with no pointer or window system. The
// same local point (5, 5) serves for every control.
void Hover(QWidget* W) {
  QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(W, &e);
}
// The fifth argument is the set of buttons still held after the event. On a release it is empty,
// and otherwise the left button is down.
void Mouse(QWidget* W, QEvent::Type AType, QPoint APos) {
  QMouseEvent e(AType, APos, W->mapToGlobal(APos), Qt::LeftButton,
                AType == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(W, &e);
}
// The event carries only the key code and no text, which is enough for keys the controls handle by
// code, such as arrows and Space.
void Key(QWidget* W, QEvent::Type AType, int AKey) {
  QKeyEvent e(AType, AKey, Qt::NoModifier);
  QApplication::sendEvent(W, &e);
}

// Each TEST_P runs twice, with false for the day look and true for the night look.
class KitTest : public ::testing::TestWithParam<bool> {
 protected:
  // The look is set before the gallery is built, because the gallery applies the theme in its
  // constructor.
  void SetUp() override {
    kelvo::testing::EnsureQtApp();
    SetNightLook(Night());
    Gallery = std::make_unique<TKitGallery>();
  }
  // The gallery is destroyed first, and then the look goes back to day, so later tests in the
  // process start by day.
  void TearDown() override {
    Gallery.reset();
    SetNightLook(false);
  }
  bool Night() const { return GetParam(); }
  unsigned Pick(unsigned ADay, unsigned ANight) const { return Night() ? ANight : ADay; }
  // Pixel of the gallery window at a point of AWidget.
  QRgb At(QWidget* AWidget, int AX, int AY) {
    if (Shot.isNull()) Shot = kelvo::testing::Render(Gallery.get());
    const QPoint p = AWidget->mapTo(Gallery.get(), QPoint(AX, AY));
    return Shot.pixel(p);
  }
  // ATolerance is handed to Near as is. The message names the look and gives both colours in hex.
  void Expect(QWidget* AWidget, int AX, int AY, unsigned ARgb, const char* AWhat, int ATolerance = 2) {
    const QRgb got = At(AWidget, AX, AY);
    EXPECT_TRUE(Near(got, ARgb, ATolerance)) << AWhat << (Night() ? " at night" : " by day") << ": got "
                                             << Hex(got) << ", want " << Hex(ARgb);
  }
  // This only drops the cached image; the next At renders again.
  void Repaint() { Shot = QImage(); }

  std::unique_ptr<TKitGallery> Gallery;
  QImage Shot;
};

TEST_P(KitTest, PageCardAndFieldFaces) {
  Expect(Gallery->Page, TKitGallery::KPageX, TKitGallery::KPageY, Pick(0xEEF1F6, 0x202020), "page");
  Expect(Gallery->Card, 2, 2, Pick(0xEEF1F6, 0x202020), "card margin shows the page");
  Expect(Gallery->Card, 130, 14, Pick(0xFFFFFF, 0x2B2B2B), "card face");
  Expect(Gallery->Card, 130, 8, Pick(0xE3E8EF, 0x3D3D3D), "card outline");
  // The shadow is black blended on the page. Its alpha is 3*7/6 = 3 by day and 3*16/6 = 8 at
  // night, in integer division. By day 0xEEF1F6 becomes 0xEBEEF3.
  Expect(Gallery->Card, 130, 6, Blend(Pick(0xEEF1F6, 0x202020), 0, 3 * (Night() ? 16 : 7) / 6), "card shadow", 3);
  Expect(Gallery->Field, 100, 5, Pick(0xF1F4F8, 0x383838), "field face");
  // At start the gallery's line edit holds the focus, so its field shows the accent outline.
  // Moving the focus to a toggle brings back the plain outline.
  Expect(Gallery->Field, 100, 0, 0x2563EB, "field outline while its edit has the focus");
  Gallery->ToggleOn->setFocus();
  Repaint();
  Expect(Gallery->Field, 100, 0, Pick(0xD6DEE6, 0x505050), "field outline");
  Expect(Gallery->StatusBar, 300, 0, Pick(0xE3E8EF, 0x3D3D3D), "status bar top line");
  Expect(Gallery->StatusBar, 635, 20, Pick(0xF9FAFC, 0x262626), "status bar face");
  // The colour asked for by day is the colour the gallery gives SetLeft.
  Expect(Gallery->StatusBar, 20, 14, Pick(0x16A34A, 0x4ADE80), "status bar left dot");
}

TEST_P(KitTest, ToggleTrackAndKnob) {
  Expect(Gallery->ToggleOn, 9, 14, 0x2563EB, "checked track");
  Expect(Gallery->ToggleOn, 30, 14, 0xFFFFFF, "checked knob (right end)");
  Expect(Gallery->ToggleOff, 36, 14, Pick(0xCBD5E1, 0x5A5A5A), "unchecked track");
  Expect(Gallery->ToggleOff, 14, 14, Pick(0xFFFFFF, 0xE6E6E6), "unchecked knob (left end)");
  // Hover alone does not change the cached shot, so Repaint follows before the track is sampled
  // again.
  Hover(Gallery->ToggleOff);
  Repaint();
  Expect(Gallery->ToggleOff, 36, 14, Pick(0xB1BBC7, 0x707070), "hot track: 85 % off colour, 15 % text");
}

TEST_P(KitTest, SegmentedSelectionAndPill) {
  // The segmented control is 138 px wide with three segments. x 8 falls in the first segment and x
  // 100 in the third.
  Expect(Gallery->Segmented, 8, 16, Pick(0xFFFFFF, 0x505050), "selected segment face");
  Expect(Gallery->Segmented, 100, 16, Pick(0xE5E9F0, 0x363636), "track");
  Gallery->Segmented->SetItemIndex(2);
  Repaint();
  Expect(Gallery->Segmented, 8, 16, Pick(0xE5E9F0, 0x363636), "deselected segment");
  Expect(Gallery->Segmented, 100, 16, Pick(0xFFFFFF, 0x505050), "new selection");

  const unsigned dot = Pick(0x16A34A, 0x4ADE80), card = Pick(0xFFFFFF, 0x2B2B2B);
  Expect(Gallery->Pill, 16, 14, dot, "pill dot");
  // The pill face is the dot colour laid over the card face, with a higher alpha at night than by
  // day.
  Expect(Gallery->Pill, 150, 14, Blend(card, dot, Night() ? 38 : 26), "pill face", 3);
  Expect(Gallery->Logo, 6, 22, 0x2563EB, "logo tile");
}

// Each colour pair is indexed by the look: 0 is day and 1 is night.
struct TButtonCase {
  TUiButtonKind Kind;
  unsigned Normal[2], Hot[2], Pressed[2];  // day, night
};

TEST_P(KitTest, ButtonFacesNormalHotAndPressed) {
  // The rows follow the gallery's button order, and the ASSERT on Kind catches a mismatch. The
  // success kind keeps one face in all three states.
  const TButtonCase cases[] = {
      {TUiButtonKind::ubPrimary, {0x2563EB, 0x2563EB}, {0x2057CE, 0x2057CE}, {0x1C4BB2, 0x1C4BB2}},
      {TUiButtonKind::ubSecondary, {0xEEF2F6, 0x3A3A3A}, {0xE2E8F0, 0x484848}, {0xD5DDE8, 0x555555}},
      {TUiButtonKind::ubDanger, {0xDC2626, 0xDC2626}, {0xB91C1C, 0xB91C1C}, {0x991B1B, 0x991B1B}},
      {TUiButtonKind::ubSuccess, {0xDCFCE7, 0x1F3A2B}, {0xDCFCE7, 0x1F3A2B}, {0xDCFCE7, 0x1F3A2B}},
      {TUiButtonKind::ubGhost, {0xEEF1F6, 0x202020}, {0xE2E8F0, 0x484848}, {0xD5DDE8, 0x555555}},
  };
  const int n = Night() ? 1 : 0;
  for (int i = 0; i < 5; ++i) {
    TUiButton* b = Gallery->Buttons[i];
    ASSERT_EQ(b->Kind(), cases[i].Kind);
    Repaint();
    // Every state change is followed by a Repaint, because At would otherwise read the cached
    // shot. The release at the end of each round leaves the button unpressed.
    Expect(b, 12, 17, cases[i].Normal[n], "normal face");
    Hover(b);
    Repaint();
    Expect(b, 12, 17, cases[i].Hot[n], "hot face");
    Mouse(b, QEvent::MouseButtonPress, {12, 17});
    Repaint();
    Expect(b, 12, 17, cases[i].Pressed[n], "pressed face");
    Mouse(b, QEvent::MouseButtonRelease, {12, 17});
  }
  Expect(Gallery->Disabled, 12, 17, Pick(0xEEF0F3, 0x333333), "disabled face");
  // rgb() includes an opaque alpha byte, so it is masked off before the compare. Buttons[3] is the
  // success button, "Allowed".
  EXPECT_EQ(Gallery->Disabled->Ink().rgb() & 0xFFFFFF, Pick(0xA3AAB4, 0x707070));
  EXPECT_EQ(Gallery->Buttons[3]->Ink().rgb() & 0xFFFFFF, Pick(0x15803D, 0x4ADE80));
}

TEST_P(KitTest, BarButtonsBubbleAndStatusBar) {
  Expect(Gallery->BarDanger, 5, 14, 0xDC2626, "filled danger bar button");
  // An idle bar button draws no face, so the page colour shows through. The filled danger one
  // paints the same red in both looks.
  Expect(Gallery->Bar, 5, 14, Pick(0xEEF1F6, 0x202020), "idle bar button has no face");
  Hover(Gallery->Bar);
  Repaint();
  Expect(Gallery->Bar, 5, 14, Pick(0xD2D9E3, 0x4C4C4C), "hot bar button");
  Mouse(Gallery->Bar, QEvent::MouseButtonPress, {5, 14});
  Repaint();
  Expect(Gallery->Bar, 5, 14, Pick(0xC4CCD8, 0x606060), "pressed bar button");
  // The face is sampled near the left edge, halfway down below the arrow. The arrow itself is
  // sampled at its own x, 3 px from the top.
  Expect(Gallery->Bubble, 4, 6 + Gallery->Bubble->height() / 2 - 3, Pick(0x1F2937, 0xF0F0F0), "bubble face");
  Expect(Gallery->Bubble, Gallery->Bubble->ArrowX(), 3, Pick(0x1F2937, 0xF0F0F0), "bubble arrow");
}

TEST_P(KitTest, ScreenshotOfTheKit) {
  const std::string path =
      kelvo::testing::SaveScreenshot(kelvo::testing::Render(Gallery.get()), Night() ? "kit-night" : "kit-day");
  EXPECT_FALSE(path.empty());
}

// The name generator turns the parameter into "Day" or "Night" instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(DayAndNight, KitTest, ::testing::Values(false, true),
                         [](const auto& AInfo) { return AInfo.param ? "Night" : "Day"; });

// ---------------------------------------------------------------- behaviour
class KitBehaviour : public ::testing::Test {
 protected:
  void SetUp() override { kelvo::testing::EnsureQtApp(); }
  // Controls made in these tests are children of Parent, which deletes them when the fixture ends.
  // Parent is never shown, so events are sent directly.
  QWidget Parent;
};

// Trace of the changes: from -1, Left and Right each select segment 0 (2 changes), and Up at 0 is
// clamped (still 2). Down goes to 1 (3) and Right to 2 (4), and the second Right is clamped.
// SetItemIndex from code fires nothing, and 7 gives -1. A press on segment 1 selects it (5).
TEST_F(KitBehaviour, SegmentedKeysClampAndOnlyTheUserFiresOnChange) {
  auto* seg = new TUiSegmented(&Parent);
  for (const char* t : {"A", "B", "C"}) seg->AddItem({}, {}, {}, {}, QString::fromLatin1(t));
  int changes = 0;
  seg->SetOnChange([&] { ++changes; });
  for (int key : {Qt::Key_Left, Qt::Key_Right}) {
    seg->SetItemIndex(-1);
    Key(seg, QEvent::KeyPress, key);
    EXPECT_EQ(seg->ItemIndex(), 0) << "from -1 either arrow moves to the first segment";
  }
  EXPECT_EQ(changes, 2);
  Key(seg, QEvent::KeyPress, Qt::Key_Up);
  EXPECT_EQ(seg->ItemIndex(), 0);
  EXPECT_EQ(changes, 2) << "clamped at the start: no change";
  Key(seg, QEvent::KeyPress, Qt::Key_Down);
  Key(seg, QEvent::KeyPress, Qt::Key_Right);
  Key(seg, QEvent::KeyPress, Qt::Key_Right);
  EXPECT_EQ(seg->ItemIndex(), 2);
  EXPECT_EQ(changes, 4);
  seg->SetItemIndex(1);
  seg->SetItemIndex(7);
  EXPECT_EQ(seg->ItemIndex(), -1) << "an index outside the items";
  EXPECT_EQ(changes, 4) << "setting from code fires nothing";
  Mouse(seg, QEvent::MouseButtonPress, seg->SegmentRect(1).center());
  EXPECT_EQ(seg->ItemIndex(), 1);
  EXPECT_EQ(changes, 5);
}

// A flip needs a release inside the toggle or a Space release. Each flip calls OnClick once, so
// clicks reaches 2. A disabled toggle ignores the mouse.
TEST_F(KitBehaviour, ToggleFlipsOnReleaseInsideAndOnSpace) {
  auto* toggle = new TUiToggle(&Parent, QStringLiteral("Keep my ID"));
  int clicks = 0;
  toggle->OnClick = [&] { ++clicks; };
  Mouse(toggle, QEvent::MouseButtonPress, {10, 10});
  Mouse(toggle, QEvent::MouseButtonRelease, {300, 10});
  EXPECT_FALSE(toggle->Checked()) << "released outside";
  Mouse(toggle, QEvent::MouseButtonPress, {10, 10});
  Mouse(toggle, QEvent::MouseButtonRelease, {12, 12});
  EXPECT_TRUE(toggle->Checked());
  Key(toggle, QEvent::KeyRelease, Qt::Key_Space);
  EXPECT_FALSE(toggle->Checked());
  EXPECT_EQ(clicks, 2);
  toggle->setEnabled(false);
  Mouse(toggle, QEvent::MouseButtonPress, {10, 10});
  Mouse(toggle, QEvent::MouseButtonRelease, {10, 10});
  EXPECT_FALSE(toggle->Checked()) << "disabled";
}

// Without OnClick the secondary face stays 0xEEF2F6 through hover and press. With a handler, a
// release outside still gives no click, and only a press and release inside count.
TEST_F(KitBehaviour, ButtonWithoutHandlerIsNotClickable) {
  auto* button = new TUiButton(&Parent, QStringLiteral("Connect"), TUiButtonKind::ubSecondary);
  Hover(button);
  Mouse(button, QEvent::MouseButtonPress, {10, 10});
  EXPECT_EQ(button->Face().rgb() & 0xFFFFFF, 0xEEF2F6u) << "no hot or pressed face";
  int clicks = 0;
  button->OnClick = [&] { ++clicks; };
  Mouse(button, QEvent::MouseButtonPress, {10, 10});
  Mouse(button, QEvent::MouseButtonRelease, {200, 10});
  EXPECT_EQ(clicks, 0) << "released outside";
  Mouse(button, QEvent::MouseButtonPress, {10, 10});
  Mouse(button, QEvent::MouseButtonRelease, {10, 10});
  EXPECT_EQ(clicks, 1);
}

// A 200 ms request is raised to 500 ms. The anchor ends at y 30 (10 + 20) and the bubble's top is
// at 33. An anchor near the right edge is clamped 6 px inside the 300 px parent, and the arrow is
// kept at least 12 px from the bubble's right end. A press hides the bubble and stops its timer,
// and empty text shows nothing. A zero duration still hides on its own, within the 5 s wait.
TEST_F(KitBehaviour, BubbleStaysAtLeastHalfASecondAndKeepsInsideItsParent) {
  Parent.resize(300, 200);
  auto* bubble = new TUiBubble(&Parent);
  bubble->Popup(QStringLiteral("Copied"), QRect(10, 10, 40, 20), 200);
  EXPECT_TRUE(bubble->isVisibleTo(&Parent));
  EXPECT_EQ(bubble->DismissAfterMs(), 500);
  EXPECT_TRUE(bubble->TimerRunning());
  EXPECT_EQ(bubble->y(), 33);
  EXPECT_GE(bubble->x(), 6);
  bubble->Popup(QStringLiteral("Copied"), QRect(280, 10, 20, 20), 1500);
  EXPECT_EQ(bubble->DismissAfterMs(), 1500);
  EXPECT_EQ(bubble->x() + bubble->width(), 300 - 6) << "kept 6 px from the right edge";
  EXPECT_LE(bubble->ArrowX(), bubble->width() - 12);
  Mouse(bubble, QEvent::MouseButtonPress, {5, 10});
  EXPECT_FALSE(bubble->isVisibleTo(&Parent));
  EXPECT_FALSE(bubble->TimerRunning());
  bubble->Popup(QString(), QRect(10, 10, 40, 20), 1000);
  EXPECT_FALSE(bubble->isVisibleTo(&Parent)) << "no text, no bubble";
  bubble->Popup(QStringLiteral("x"), QRect(10, 10, 40, 20), 0);
  EXPECT_TRUE(kelvo::testing::ProcessEventsUntil([&] { return !bubble->isVisibleTo(&Parent); }, 5000));
}

// The right part ends 16 px from the right edge, at 384. The 200-character middle text is capped
// at (400 - 32) / 2 = 184 px, and parts are 24 px apart. Only a release on the left part calls the
// handler, so the release on the right part leaves clicks at 1.
TEST_F(KitBehaviour, StatusBarPartsAndLeftClick) {
  Parent.resize(400, 28);
  auto* bar = new TUiStatusBar(&Parent);
  bar->setGeometry(0, 0, 400, 28);
  bar->SetRight(QStringLiteral("v1"), {}, {});
  bar->SetMiddle(QString(200, QLatin1Char('m')), {}, Rgb(0xD97706));
  bar->SetLeft(QStringLiteral("Online"), {}, {});
  const auto parts = bar->PartRects();
  EXPECT_EQ(parts[2].right() + 1, 400 - 16);
  EXPECT_EQ(parts[1].width(), (400 - 32) / 2) << "middle part at most half the width";
  EXPECT_EQ(parts[1].right() + 1, parts[2].left() - 24);
  EXPECT_EQ(parts[0].left(), 16);
  EXPECT_EQ(parts[0].right() + 1, parts[1].left() - 24);
  int clicks = 0;
  bar->SetOnLeftClick([&] { ++clicks; });
  Mouse(bar, QEvent::MouseButtonRelease, parts[0].center());
  Mouse(bar, QEvent::MouseButtonRelease, parts[2].center());
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace kelvo::ui
