#pragma once
// Drawing primitives shared by the kit controls: anti-aliased rounded rectangles whose radius
// and size are kept sane, outlines kept inside their rectangle, and layered soft shadows.
#include <QColor>
#include <QRectF>

class QPainter;

namespace kelvo::ui {

// Smoothing on; every primitive works on half-pixel positions so 1 px lines stay crisp.
void PrepareKitPainter(QPainter& APainter);
// The radius limited to half the smaller side and to at least 0.5; width and height at least 1.
QRectF SaneRect(const QRectF& ARect);
double SaneRadius(const QRectF& ARect, double ARadius);

void FillRound(QPainter& APainter, const QRectF& ARect, double ARadius, const QColor& AColor);
// An outline of AWidth drawn on the rectangle shrunk by half the width, so it stays inside.
void OutlineRound(QPainter& APainter, const QRectF& ARect, double ARadius, double AWidth, const QColor& AColor);
// ALayers black rounded rectangles from the outermost (grown by ALayers, radius + ALayers) to
// the innermost (grown by 1), each shifted down by AOffset, alpha 7 (day) or 16 (night) times
// the layer number from the outside divided by ALayers, at least 1.
void SoftShadow(QPainter& APainter, const QRectF& ARect, double ARadius, int ALayers, double AOffset);
// Alpha of shadow layer i (1 = outermost) of n.
int ShadowAlpha(int ALayer, int ALayers, bool ANight);
// A pill: the rectangle with a radius of half its height.
void FillPill(QPainter& APainter, const QRectF& ARect, const QColor& AColor);

QColor WithAlpha(const QColor& AColor, int AAlpha);

}  // namespace kelvo::ui
