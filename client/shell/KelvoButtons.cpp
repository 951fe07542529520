/*
 * Paints and drives the tool-bar button: a pill-shaped face, an optional glyph at the left and an
 * elided caption. Mouse events set hover and pressed states, which combine with the danger,
 * filled, enabled and night-theme settings to choose the face and ink colours. A left-button
 * release inside the enabled button calls OnClick. Each setter stores its value and repaints.
 * FitWidth uses the same offsets as paintEvent.
 */
#include "client/shell/KelvoButtons.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoUiFonts.h"
#include "client/shell/KelvoUiPaint.h"

namespace kelvo::ui {

TBarButton::TBarButton(QWidget* AParent, const QString& ACaption) : TUiControl(AParent), FCaption(ACaption) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  resize(100, 28);
}

void TBarButton::SetGlyph(const QString& AGlyph, const QString& AFallback) {
  FGlyph = AGlyph;
  FGlyphFallback = AFallback;
  update();
}
void TBarButton::SetGlyphColor(const QColor& AColor) {
  FGlyphColor = AColor;
  update();
}
void TBarButton::SetCompact(bool ACompact) {
  FCompact = ACompact;
  update();
}
void TBarButton::SetDanger(bool ADanger) {
  FDanger = ADanger;
  update();
}
void TBarButton::SetFilled(bool AFilled) {
  FFilled = AFilled;
  update();
}
void TBarButton::SetCaption(const QString& ACaption) {
  FCaption = ACaption;
  update();
}

// A glyph is drawn when the icon font exists, or else when a fallback text was given.
bool TBarButton::GlyphShown() const { return !FGlyph.isEmpty() && (HasIconFont() || !FGlyphFallback.isEmpty()); }
// Compact mode hides the caption only when the icon-font glyph is drawn; with a fallback glyph the
// caption stays.
bool TBarButton::CaptionShown() const { return !FCaption.isEmpty() && !(FCompact && GlyphShown() && HasIconFont()); }

// The order decides: a hovered or pressed danger button first, then a filled danger button, then
// an ordinary hover or press; anything else has no face.
QColor TBarButton::Face() const {
  const bool enabled = isEnabled();
  if (enabled && FDanger && (FHover || FDown)) return Rgb(FDown ? 0xB91C1C : 0xDC2626);
  if (enabled && FDanger && FFilled) return Rgb(0xDC2626);
  if (enabled && (FHover || FDown)) {
    if (IsNight()) return Rgb(FDown ? 0x606060 : 0x4C4C4C);
    return Rgb(FDown ? 0xC4CCD8 : 0xD2D9E3);
  }
  return {};
}

QColor TBarButton::Ink() const {
  if (!isEnabled()) return Rgb(IsNight() ? 0x707070 : 0x9CA3AF);
  if (FDanger && (FFilled || FHover || FDown)) return Rgb(0xFFFFFF);
  return Rgb(IsNight() ? 0xF0F0F0 : 0x1F2937);
}

QColor TBarButton::GlyphInk() const {
  const bool dangerLit = FDanger && (FFilled || FHover || FDown);
  // A glyph colour gives way to Ink when the button is disabled or its danger face is lit, so the
  // glyph then matches the caption.
  if (FGlyphColor.isValid() && isEnabled() && !dangerLit) return FGlyphColor;
  return Ink();
}

int TBarButton::FitWidth() const {
  const QFontMetrics fm(KitFont(12));
  const bool glyph = GlyphShown();
  const bool caption = CaptionShown();
  QString text = FCaption;
  // "&&" shows as one '&', so the caption is measured as it will be displayed.
  text.replace(QStringLiteral("&&"), QStringLiteral("&"));
  const int textW = caption ? std::max(fm.horizontalAdvance(text), fm.horizontalAdvance(FFitText)) : 0;
  // Example: glyph plus a 60 px caption gives 36 + 7 + 60 = 103 px; the glyph sits at 10..26 and
  // the caption starts at 33.
  return (glyph ? 36 : 20) + (glyph && caption ? 7 : 0) + textW;
}

void TBarButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  FillRound(p, rect(), height() / 2.0, Face());
  const bool glyph = GlyphShown();
  if (glyph) {
    p.setFont(HasIconFont() ? IconFont(16) : SymbolFont(16));
    p.setPen(GlyphInk());
    p.drawText(QRect(10, 0, 16, height()), Qt::AlignCenter, HasIconFont() ? FGlyph : FGlyphFallback);
  }
  if (!CaptionShown()) return;
  p.setFont(KitFont(12));
  p.setPen(Ink());
  const int left = glyph ? 33 : 10;
  // The caption keeps a 6 px right margin, and its width clamps at zero on narrow buttons.
  const QRect area(left, 0, std::max(0, width() - 6 - left), height());
  p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
             p.fontMetrics().elidedText(FCaption, Qt::ElideRight, area.width(), Qt::TextShowMnemonic));
}

void TBarButton::enterEvent(QEnterEvent*) {
  FHover = true;
  update();
}

void TBarButton::leaveEvent(QEvent*) {
  FHover = false;
  // Leaving cancels a press, so a release after the pointer returns does nothing.
  FDown = false;
  update();
}

void TBarButton::mousePressEvent(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton || !isEnabled()) return;
  FDown = true;
  update();
}

void TBarButton::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton || !FDown) return;
  FDown = false;
  update();
  // The click fires only for a release inside the button while it is still enabled.
  if (rect().contains(AEvent->position().toPoint()) && isEnabled() && OnClick) OnClick();
}

}  // namespace kelvo::ui
