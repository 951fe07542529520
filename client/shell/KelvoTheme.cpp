/*
 * Holds the process-wide look state (night flag and accent pair) and turns it into colours.
 * LookPalette builds the application palette, and the named kit colours pick a day or night value
 * through Pick. NightBackground and NightText map remembered day colours to night ones for
 * TThemeMemory. InitTheme decides the flag from the settings and the desktop. SetNightLook then
 * stores it, forces Fusion, installs the palette and re-colours open windows. Every colour call
 * reads the flag afresh.
 */
#include "client/shell/KelvoTheme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>

#include "client/shell/KelvoColorScheme.h"
#include "client/shell/KelvoSettings.h"
#include "client/shell/KelvoThemeMemory.h"
#include "client/shell/KelvoUi.h"

namespace kelvo::ui {
namespace {

// The process-wide night flag and accent pair; read by every palette query and every paint.
bool GNight = false;
QColor GAccent = QColor::fromRgb(KDefaultAccent);
QColor GAccentDark = QColor::fromRgb(KDefaultAccentDark);

QColor Pick(unsigned ADay, unsigned ANight) { return Rgb(GNight ? ANight : ADay); }

// Compares red, green and blue only, so alpha does not matter; an invalid colour never matches.
bool SameRgb(const QColor& A, unsigned ARgb) { return A.isValid() && (A.rgb() & 0xFFFFFF) == ARgb; }

// Both looks use the accent for Highlight; the night Link is the accent lightened with 40% white.
// Disabled text gets its own grey per look.
QPalette LookPalette(bool ANight) {
  QPalette p;
  const QColor window = ANight ? Rgb(0x202020) : Rgb(0xF0F0F0);
  const QColor text = ANight ? Rgb(0xF0F0F0) : Rgb(0x000000);
  const QColor base = ANight ? Rgb(0x2B2B2B) : Rgb(0xFFFFFF);
  const QColor button = ANight ? Rgb(0x383838) : Rgb(0xF0F0F0);
  const QColor grey = ANight ? Rgb(0xA8A8A8) : Rgb(0x6D6D6D);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, ANight ? Rgb(0x303030) : Rgb(0xF5F7FA));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Rgb(0xFFFFFF));
  p.setColor(QPalette::ToolTipBase, ANight ? Rgb(0x2B2B2B) : Rgb(0xFFFFFF));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, grey);
  p.setColor(QPalette::Highlight, GAccent);
  p.setColor(QPalette::HighlightedText, Rgb(0xFFFFFF));
  p.setColor(QPalette::Link, ANight ? Mix(GAccent, 60, Rgb(0xFFFFFF), 40) : GAccent);
  p.setColor(QPalette::Light, ANight ? Rgb(0x505050) : Rgb(0xFFFFFF));
  p.setColor(QPalette::Midlight, ANight ? Rgb(0x404040) : Rgb(0xE3E3E3));
  p.setColor(QPalette::Mid, ANight ? Rgb(0x303030) : Rgb(0xA0A0A0));
  p.setColor(QPalette::Dark, ANight ? Rgb(0x1A1A1A) : Rgb(0x808080));
  p.setColor(QPalette::Shadow, Rgb(0x000000));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, ANight ? Rgb(0x707070) : Rgb(0xA3AAB4));
  return p;
}

// The colour a "system" role has in the day look.
QColor SystemDay(TSystemColor ASystem) {
  // The window role maps onto Base (white) and the button face onto Window; scNone gives an
  // invalid colour.
  const QPalette day = LookPalette(false);
  switch (ASystem) {
    case TSystemColor::scWindow: return day.color(QPalette::Base);
    case TSystemColor::scWindowText: return day.color(QPalette::WindowText);
    case TSystemColor::scButtonText: return day.color(QPalette::ButtonText);
    case TSystemColor::scGrayText: return day.color(QPalette::PlaceholderText);
    case TSystemColor::scButtonFace: return day.color(QPalette::Window);
    case TSystemColor::scNone: break;
  }
  return {};
}

}  // namespace

// Masks to 24 bits and forces full alpha, so 0xFF2563EB and 0x2563EB give the same opaque colour.
QColor Rgb(unsigned ARgb) { return QColor::fromRgb(QRgb(0xFF000000u | (ARgb & 0xFFFFFFu))); }

bool IsNight() { return GNight; }
QColor Accent() { return GAccent; }
QColor AccentDark() { return GAccentDark; }

// Example: a channel of 200 becomes 200 - 203/6 = 200 - 33 = 167; a channel of 0 stays 0.
QColor DarkerAccent(const QColor& AAccent) {
  if (SameRgb(AAccent, KDefaultAccent)) return Rgb(KDefaultAccentDark);
  auto down = [](int c) { return c - (c + 3) / 6; };
  return QColor(down(AAccent.red()), down(AAccent.green()), down(AAccent.blue()));
}

// An invalid colour is ignored, and any alpha is dropped. The palette is not rebuilt here, so
// Highlight takes the new accent only at the next SetNightLook.
void SetAccent(const QColor& AAccent) {
  if (!AAccent.isValid()) return;
  GAccent = Rgb(AAccent.rgb());
  GAccentDark = DarkerAccent(GAccent);
}

// The weights are not required to add up to 100. Example: the default accent at 60 with white at
// 40 gives red (37*60 + 255*40)/100 = 124.
QColor Mix(const QColor& A, int P, const QColor& B, int Q) {
  return QColor((A.red() * P + B.red() * Q) / 100, (A.green() * P + B.green() * Q) / 100,
                (A.blue() * P + B.blue() * Q) / 100);
}

QColor PageBackground() { return Pick(0xEEF1F6, 0x202020); }
QColor CardFace() { return Pick(0xFFFFFF, 0x2B2B2B); }
QColor CardBorder() { return Pick(0xE3E8EF, 0x3D3D3D); }
QColor MainText() { return Pick(0x1F2937, 0xF0F0F0); }
QColor SecondaryText() { return Pick(0x6B7280, 0xA8A8A8); }
QColor FieldFace() { return Pick(0xF1F4F8, 0x383838); }
QColor AccentText() { return GNight ? Mix(GAccent, 60, Rgb(0xFFFFFF), 40) : GAccent; }
QColor FieldBorder() { return Pick(0xD6DEE6, 0x505050); }
QColor SegmentTrack() { return Pick(0xE5E9F0, 0x363636); }
QColor ToggleOff() { return Pick(0xCBD5E1, 0x5A5A5A); }
QColor NeutralFace(TFaceState AState) {
  switch (AState) {
    case TFaceState::fsHot: return Pick(0xE2E8F0, 0x484848);
    case TFaceState::fsPressed: return Pick(0xD5DDE8, 0x555555);
    case TFaceState::fsNormal: break;
  }
  return Pick(0xEEF2F6, 0x3A3A3A);
}
QColor StatusBarFace() { return Pick(0xF9FAFC, 0x262626); }

// The known kit day faces map to night faces (page background to 0x202020, white to 0x2B2B2B,
// field and track to 0x383838). Any other plain colour, invalid included, is kept; system roles
// other than the window give their day colour.
QColor NightBackground(const QColor& ADay, TSystemColor ASystem) {
  if (ASystem == TSystemColor::scWindow) return Rgb(0x2B2B2B);
  if (ASystem != TSystemColor::scNone) return SystemDay(ASystem);
  if (SameRgb(ADay, 0xEEF1F6)) return Rgb(0x202020);
  if (SameRgb(ADay, 0xFFFFFF)) return Rgb(0x2B2B2B);
  if (SameRgb(ADay, 0xE5E9F0) || SameRgb(ADay, 0xF1F4F8)) return Rgb(0x383838);
  return ADay;
}

// System text roles map straight to night greys. A plain colour first tries the fixed table, then
// a colourful one (channel spread 48 or more) is kept and a greyish one goes by luma. Example:
// 0x404040 has luma 64 and becomes 0xF0F0F0; 0x808080 has luma 128 and becomes 0xA8A8A8.
QColor NightText(const QColor& ADay, TSystemColor ASystem) {
  switch (ASystem) {
    case TSystemColor::scWindowText:
    case TSystemColor::scButtonText: return Rgb(0xF0F0F0);
    case TSystemColor::scGrayText: return Rgb(0xA8A8A8);
    case TSystemColor::scWindow:
    case TSystemColor::scButtonFace: return SystemDay(ASystem);
    case TSystemColor::scNone: break;
  }
  if (!ADay.isValid()) return ADay;
  static const struct {
    unsigned Day, Night;
  } KFixed[] = {{0x000000, 0xF0F0F0}, {0x1F2937, 0xF0F0F0}, {0xD97706, 0xFBBF24}, {0xDC2626, 0xF87171},
                {0x16A34A, 0x4ADE80}, {0x6B7280, 0xA8A8A8}, {0x2563EB, 0x60A5FA}};
  for (const auto& f : KFixed)
    if (SameRgb(ADay, f.Day)) return Rgb(f.Night);
  const int r = ADay.red(), g = ADay.green(), b = ADay.blue();
  if (std::max({r, g, b}) - std::min({r, g, b}) >= 48) return ADay;
  const int luma = (299 * r + 587 * g + 114 * b) / 1000;
  if (luma < 80) return Rgb(0xF0F0F0);
  if (luma < 170) return Rgb(0xA8A8A8);
  return ADay;
}

void InitTheme(const TKelvoConfig& AConfig) {
  bool night = false;
  switch (ThemeSetting(AConfig)) {
    case TThemeChoice::tcLight: night = false; break;
    case TThemeChoice::tcDark: night = true; break;
    case TThemeChoice::tcFollowSystem: night = DesktopPrefersDark(); break;
  }
  SetNightLook(night);
}

void SetNightLook(bool ANight) {
  GNight = ANight;
  // Without a QApplication only the flag is stored, and the kit colours still follow it.
  if (!qApp) return;
  if (QApplication::style()->name().compare(QStringLiteral("Fusion"), Qt::CaseInsensitive) != 0) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  }
  QApplication::setPalette(LookPalette(ANight));
  for (QWidget* w : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = w->windowType();
    // Only plain windows and dialogs are re-coloured; for each, the kit colours are updated before
    // ApplyTheme re-colours the remaining controls.
    if (type != Qt::Window && type != Qt::Dialog) continue;
    UpdateKitColors(w);
    ApplyTheme(w);
  }
}

void ApplyTheme(QWidget* AForm) {
  if (!AForm) return;
  TThemeMemory::Of(AForm).Apply(GNight);
}

}  // namespace kelvo::ui
