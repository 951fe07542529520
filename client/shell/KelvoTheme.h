#pragma once
// The day and night looks: the process-wide night flag and accent colour, the two palettes of
// the kit, the switch between Fusion's light and dark palettes, and the re-colouring of the
// plain panels, labels and borderless edits of a window (ApplyTheme), which remembers their day
// colours so that the day look comes back exactly.
//
// "No colour" is an invalid QColor (QColor()).
#include <QColor>

class QWidget;

namespace kelvo {

class TKelvoConfig;

namespace ui {

// ---------------------------------------------------------------- flag and accent
bool IsNight();
QColor Accent();
QColor AccentDark();
// Replaces the accent and derives its darker companion (DarkerAccent).
void SetAccent(const QColor& AAccent);
inline constexpr unsigned KDefaultAccent = 0x2563EB;
inline constexpr unsigned KDefaultAccentDark = 0x1D4ED8;
// The darker companion: the default pair as it is; any other colour loses a sixth of every
// channel, rounded to the nearest (c - (c + 3) / 6).
QColor DarkerAccent(const QColor& AAccent);

// mix(A p, B q): p % of A and q % of B per channel, integer division by 100.
QColor Mix(const QColor& A, int P, const QColor& B, int Q);
QColor Rgb(unsigned ARgb);

// ---------------------------------------------------------------- palette (current look)
QColor PageBackground();
QColor CardFace();
QColor CardBorder();  // also the status bar's top line
QColor MainText();
QColor SecondaryText();
QColor FieldFace();
QColor AccentText();
QColor FieldBorder();
QColor SegmentTrack();
QColor ToggleOff();
enum class TFaceState { fsNormal, fsHot, fsPressed };
QColor NeutralFace(TFaceState AState);
QColor StatusBarFace();

// ---------------------------------------------------------------- night counterparts
// Day colours that are "system" colours are passed as an invalid QColor with ASystem naming the
// role; kit callers only pass plain colours.
enum class TSystemColor { scNone, scWindow, scWindowText, scButtonText, scGrayText, scButtonFace };
QColor NightBackground(const QColor& ADay, TSystemColor ASystem = TSystemColor::scNone);
QColor NightText(const QColor& ADay, TSystemColor ASystem = TSystemColor::scNone);

// ---------------------------------------------------------------- switching
// [UI] Theme of the user's settings: 1 day, 2 night, anything else follows the desktop's
// colour-scheme preference (IsDesktopDark). Then SetNightLook.
void InitTheme(const TKelvoConfig& AConfig);
// Stores the flag, puts the Fusion style with the light or dark palette in place, and applies
// the theme to every open window.
void SetNightLook(bool ANight);
// Re-colours one window (see the header comment); every window calls it once it is built.
void ApplyTheme(QWidget* AForm);

}  // namespace ui
}  // namespace kelvo
