/*
 * Small drawing helpers used by the kit controls. FillRound, OutlineRound and FillPill draw
 * through SaneRect and SaneRadius, so a degenerate rectangle or radius still draws something
 * sensible. SoftShadow stacks FillRound layers whose alpha comes from ShadowAlpha. The shape
 * helpers save and restore the painter, so the caller's pen and brush survive.
 */
#include "client/shell/KelvoUiPaint.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "client/shell/KelvoTheme.h"

namespace kelvo::ui {

void PrepareKitPainter(QPainter& APainter) {
  APainter.setRenderHint(QPainter::Antialiasing, true);
  APainter.setRenderHint(QPainter::TextAntialiasing, true);
  APainter.setPen(Qt::NoPen);
}

QRectF SaneRect(const QRectF& ARect) {
  return QRectF(ARect.x(), ARect.y(), std::max(1.0, ARect.width()), std::max(1.0, ARect.height()));
}

double SaneRadius(const QRectF& ARect, double ARadius) {
  const QRectF r = SaneRect(ARect);
  // Example: a 10×4 rectangle with radius 8 gives min(8, 4/2) = 2; a radius of 0 is raised to 0.5.
  return std::max(0.5, std::min(ARadius, std::min(r.width(), r.height()) / 2));
}

void FillRound(QPainter& APainter, const QRectF& ARect, double ARadius, const QColor& AColor) {
  // An invalid colour means "draw nothing", which lets callers pass a default QColor to skip a
  // layer.
  if (!AColor.isValid()) return;
  const QRectF r = SaneRect(ARect);
  const double radius = SaneRadius(r, ARadius);
  APainter.save();
  APainter.setPen(Qt::NoPen);
  APainter.setBrush(AColor);
  APainter.drawRoundedRect(r, radius, radius);
  APainter.restore();
}

void OutlineRound(QPainter& APainter, const QRectF& ARect, double ARadius, double AWidth, const QColor& AColor) {
  if (!AColor.isValid()) return;
  const double half = AWidth / 2;
  // Example: width 2 on (0,0,20,10) strokes (1,1,18,8) with the radius reduced by 1, so the pen's
  // outer edge meets the original rectangle.
  const QRectF r = SaneRect(ARect.adjusted(half, half, -half, -half));
  const double radius = SaneRadius(r, ARadius - half);
  APainter.save();
  APainter.setBrush(Qt::NoBrush);
  APainter.setPen(QPen(AColor, AWidth));
  APainter.drawRoundedRect(r, radius, radius);
  APainter.restore();
}

int ShadowAlpha(int ALayer, int ALayers, bool ANight) {
  // Integer arithmetic. Four day layers give 7·1/4 = 1 for the outermost layer and 7·4/4 = 7 for
  // the innermost. The outer max keeps every layer at alpha 1 or more, and the inner max avoids
  // dividing by zero when ALayers is 0.
  return std::max(1, (ANight ? 16 : 7) * ALayer / std::max(1, ALayers));
}

void SoftShadow(QPainter& APainter, const QRectF& ARect, double ARadius, int ALayers, double AOffset) {
  for (int i = 1; i <= ALayers; ++i) {
    // grow falls from ALayers for i = 1 to 1 for the last layer, so the large, faint rectangles
    // are drawn first and the smaller, darker ones go on top.
    const double grow = ALayers - i + 1;
    const QRectF r = ARect.adjusted(-grow, -grow, grow, grow).translated(0, AOffset);
    FillRound(APainter, r, ARadius + grow, QColor(0, 0, 0, ShadowAlpha(i, ALayers, IsNight())));
  }
}

void FillPill(QPainter& APainter, const QRectF& ARect, const QColor& AColor) {
  FillRound(APainter, ARect, ARect.height() / 2, AColor);
}

QColor WithAlpha(const QColor& AColor, int AAlpha) {
  QColor c = AColor;
  c.setAlpha(AAlpha);
  return c;
}

}  // namespace kelvo::ui
