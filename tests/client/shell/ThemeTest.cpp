// The day/night colour rules and ApplyTheme's memory of day colours.
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoThemeMemory.h"
#include "tests/support/QtTestApp.h"

namespace kelvo::ui {
namespace {

using kelvo::testing::Hex;

// Drops the alpha byte, so colours compare as plain 0xRRGGBB values.
unsigned RgbOf(const QColor& C) { return C.rgb() & 0xFFFFFF; }

struct TColourCase {
  unsigned Day, Night;
};

// By luma, grey ink below 80 becomes 0xF0F0F0, from 80 to 169 becomes 0xA8A8A8, and from 170 up
// stays as it is. Ink whose channel spread (max minus min) is 48 or more counts as coloured.
// Listed palette inks get fixed light partners, and other coloured inks stay unchanged.
TEST(NightColours, TextTable) {
  const TColourCase cases[] = {
      {0x000000, 0xF0F0F0}, {0x1F2937, 0xF0F0F0}, {0xD97706, 0xFBBF24}, {0xDC2626, 0xF87171},
      {0x16A34A, 0x4ADE80}, {0x6B7280, 0xA8A8A8}, {0x2563EB, 0x60A5FA},
      {0x808080, 0xA8A8A8},  // luma 128
      {0xC0C0C0, 0xC0C0C0},  // luma 192: light enough already
      {0xB06020, 0xB06020},  // clearly coloured ink (spread above 48)
      {0x303030, 0xF0F0F0},  // luma 48
      {0x4F4F4F, 0xF0F0F0},  // luma 79: the last below 80
      {0x505050, 0xA8A8A8},  // luma 80
      {0xA9A9A9, 0xA8A8A8},  // luma 169
      {0xAAAAAA, 0xAAAAAA},  // luma 170: unchanged
      {0x7A7AA9, 0xA8A8A8},  // spread 47: still grey ink, luma 127
      {0x7A7AAA, 0x7A7AAA},  // spread 48: a coloured ink
  };
  for (const auto& c : cases) EXPECT_EQ(RgbOf(NightText(Rgb(c.Day))), c.Night) << Hex(c.Day);
  // With no colour given, the system-colour argument decides: window and button text become light,
  // and grey text becomes mid grey.
  EXPECT_EQ(RgbOf(NightText({}, TSystemColor::scWindowText)), 0xF0F0F0u);
  EXPECT_EQ(RgbOf(NightText({}, TSystemColor::scButtonText)), 0xF0F0F0u);
  EXPECT_EQ(RgbOf(NightText({}, TSystemColor::scGrayText)), 0xA8A8A8u);
}

TEST(NightColours, BackgroundTable) {
  const TColourCase cases[] = {{0xEEF1F6, 0x202020}, {0xFFFFFF, 0x2B2B2B}, {0xE5E9F0, 0x383838},
                               {0xF1F4F8, 0x383838}, {0x123456, 0x123456}, {0xF9FAFC, 0xF9FAFC}};
  // The listed light backgrounds map to fixed dark greys. The dark blue 0x123456 and the unlisted
  // 0xF9FAFC pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(RgbOf(NightBackground(Rgb(c.Day))), c.Night) << Hex(c.Day);
  EXPECT_EQ(RgbOf(NightBackground({}, TSystemColor::scWindow)), 0x2B2B2Bu);
}

TEST(AccentColours, MixAndDarkerCompanion) {
  // Mix weights each channel by percentage. For example, blue 0.6 × 235 + 0.4 × 255 = 243 = 0xF3,
  // and red 0.6 × 37 + 0.4 × 255 = 124.2, which gives 0x7C.
  EXPECT_EQ(RgbOf(Mix(Rgb(0x2563EB), 60, Rgb(0xFFFFFF), 40)), 0x7CA1F3u);
  EXPECT_EQ(RgbOf(Mix(Rgb(0x2563EB), 88, Rgb(0x000000), 12)), 0x2057CEu);
  // The default pair stays as designed; other accents lose a sixth per channel, rounded.
  EXPECT_EQ(RgbOf(DarkerAccent(Rgb(KDefaultAccent))), unsigned(KDefaultAccentDark));
  // For example, red 0xD9 (217) × 5/6 = 180.8, which gives 0xB5, and green 0x77 (119) gives 0x63.
  const TColourCase rule[] = {{0xFFFFFF, 0xD4D4D4}, {0x000000, 0x000000}, {0x060606, 0x050505},
                              {0x303030, 0x282828}, {0xD97706, 0xB56305}};
  for (const auto& c : rule) EXPECT_EQ(RgbOf(DarkerAccent(Rgb(c.Day))), c.Night) << Hex(c.Day);
  // The accent is global state, and AccentDark follows it through DarkerAccent. The default is
  // restored so that later tests see the default pair.
  SetAccent(Rgb(0xD97706));
  EXPECT_EQ(RgbOf(Accent()), 0xD97706u);
  EXPECT_EQ(RgbOf(AccentDark()), 0xB56305u);
  SetAccent(Rgb(KDefaultAccent));
  EXPECT_EQ(RgbOf(AccentDark()), unsigned(KDefaultAccentDark));
}

// A window with the controls ApplyTheme touches (and one it must not).
struct TForm {
  // The window parents every control, so freeing it through the unique_ptr frees them all.
  std::unique_ptr<QWidget> Window = std::make_unique<QWidget>();
  QFrame* Page;
  QLabel* Warning;
  QLabel* Plain;
  QFrame* Odd;
  QLineEdit* Edit;
  QLineEdit* FramedEdit;

  // Sets the role on a copy of the palette and assigns it back, so the widget holds an explicit
  // colour for that role.
  static void Colour(QWidget* AWidget, QPalette::ColorRole ARole, unsigned ARgb) {
    QPalette p = AWidget->palette();
    p.setColor(ARole, Rgb(ARgb));
    AWidget->setPalette(p);
  }
  TForm() {
    Page = new QFrame(Window.get());
    Page->setAutoFillBackground(true);
    Colour(Page, QPalette::Window, 0xEEF1F6);
    Colour(Page, QPalette::WindowText, 0x000000);
    Warning = new QLabel(QStringLiteral("warning"), Page);
    Colour(Warning, QPalette::WindowText, 0xD97706);
    Plain = new QLabel(QStringLiteral("plain"), Window.get());
    Odd = new QFrame(Window.get());
    Odd->setAutoFillBackground(true);
    Colour(Odd, QPalette::Window, 0x123456);
    Colour(Odd, QPalette::WindowText, 0x000000);
    Edit = new QLineEdit(Window.get());
    Edit->setFrame(false);
    Colour(Edit, QPalette::Base, 0xF1F4F8);
    Colour(Edit, QPalette::Text, 0x1F2937);
    FramedEdit = new QLineEdit(Window.get());
    Colour(FramedEdit, QPalette::Base, 0xFFFFFF);
  }
};

unsigned Role(QWidget* W, QPalette::ColorRole R) { return RgbOf(W->palette().color(R)); }

class ApplyThemeTest : public ::testing::Test {
 protected:
  void SetUp() override { kelvo::testing::EnsureQtApp(); }
  // The night look is global, so each test ends in the day look to avoid affecting later tests.
  void TearDown() override { SetNightLook(false); }
};

TEST_F(ApplyThemeTest, NightThenDayRestoresTheDayColoursExactly) {
  TForm form;
  // Every colour ApplyTheme may change, as the day look has it.
  const std::pair<QWidget*, QPalette::ColorRole> watched[] = {
      {form.Page, QPalette::Window}, {form.Page, QPalette::WindowText}, {form.Warning, QPalette::WindowText},
      {form.Edit, QPalette::Base},   {form.Edit, QPalette::Text},       {form.Odd, QPalette::Window},
      {form.Odd, QPalette::WindowText}};
  std::vector<unsigned> day;
  // Records the day value of each watched role before any theming, for the exact comparison after
  // switching back.
  for (const auto& [w, role] : watched) day.push_back(Role(w, role));
  // ApplyTheme registers the window's controls. SetNightLook then recolours the registered ones.
  ApplyTheme(form.Window.get());
  SetNightLook(true);

  EXPECT_EQ(Role(form.Page, QPalette::Window), 0x202020u);
  EXPECT_EQ(Role(form.Page, QPalette::WindowText), 0xF0F0F0u);
  EXPECT_EQ(Role(form.Warning, QPalette::WindowText), 0xFBBF24u);
  EXPECT_EQ(Role(form.Edit, QPalette::Base), 0x383838u);
  EXPECT_EQ(Role(form.Edit, QPalette::Text), 0xF0F0F0u);
  // An unlisted face keeps its colour and its font.
  EXPECT_EQ(Role(form.Odd, QPalette::Window), 0x123456u);
  EXPECT_EQ(Role(form.Odd, QPalette::WindowText), 0x000000u);
  // A framed edit is left to the style; a label without its own colour follows the style.
  EXPECT_EQ(Role(form.FramedEdit, QPalette::Base), 0xFFFFFFu);
  // Plain has no palette of its own. The palette change reaches it through posted events, which
  // are processed here before the check.
  QCoreApplication::processEvents();
  EXPECT_EQ(Role(form.Plain, QPalette::WindowText), 0xF0F0F0u);

  SetNightLook(false);
  // After switching back, each role must equal the recorded day value exactly, not a value
  // recomputed from the night colour.
  for (std::size_t i = 0; i < day.size(); ++i)
    EXPECT_EQ(Role(watched[i].first, watched[i].second), day[i]) << "colour " << i << " after night and back";
  EXPECT_EQ(Role(form.Warning, QPalette::WindowText), 0xD97706u);

  // A second round gives the same night colours (day colours were not overwritten).
  SetNightLook(true);
  EXPECT_EQ(Role(form.Warning, QPalette::WindowText), 0xFBBF24u);
  EXPECT_EQ(Role(form.Page, QPalette::Window), 0x202020u);
}

TEST_F(ApplyThemeTest, ControlsAddedAtNightRememberTheirOwnDayColours) {
  TForm form;
  SetNightLook(true);
  ApplyTheme(form.Window.get());
  auto* late = new QLabel(QStringLiteral("late"), form.Page);
  TForm::Colour(late, QPalette::WindowText, 0x16A34A);
  // The second ApplyTheme runs while the night look is on. It records the label's own day green
  // before showing its night partner.
  ApplyTheme(form.Window.get());
  EXPECT_EQ(Role(late, QPalette::WindowText), 0x4ADE80u);
  SetNightLook(false);
  EXPECT_EQ(Role(late, QPalette::WindowText), 0x16A34Au);
}

TEST_F(ApplyThemeTest, FreedControlsAreForgottenAndANewOneStartsAfresh) {
  TForm form;
  ApplyTheme(form.Window.get());
  // Of returns the memory attached to the window. Size is the number of controls it remembers.
  TThemeMemory& memory = TThemeMemory::Of(form.Window.get());
  const std::size_t before = memory.Size();
  EXPECT_NE(memory.Find(form.Warning), nullptr);
  form.Warning->deleteLater();
  // Runs the pending deferred deletion now. The label's entry must leave the memory when the label
  // is freed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(memory.Size(), before - 1);
  // Whatever address the new label gets, it is themed from its own colour.
  for (int i = 0; i < 4; ++i) {
    auto* label = new QLabel(QStringLiteral("new"), form.Page);
    TForm::Colour(label, QPalette::WindowText, 0xDC2626);
    SetNightLook(true);
    EXPECT_EQ(Role(label, QPalette::WindowText), 0xF87171u);
    SetNightLook(false);
    EXPECT_EQ(Role(label, QPalette::WindowText), 0xDC2626u);
    label->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // A second call to Of for the same window returns the same memory object.
  EXPECT_EQ(&TThemeMemory::Of(form.Window.get()), &memory) << "one memory per window";
}

}  // namespace
}  // namespace kelvo::ui
