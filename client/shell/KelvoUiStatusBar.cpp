/*
 * A 28-pixel status bar with three text parts. The left part has an optional dot and can act as a
 * link, the middle part has an optional dot and is right-aligned, and the right part is pinned to
 * the right edge. SetLeft, SetMiddle and SetRight store text, tooltip and colour through SetPart.
 * PartRects works out the geometry from the current texts and width, and painting, hit testing and
 * tooltips all use it. Mouse tracking keeps FHoverPart current, which drives the link underline,
 * the hand cursor and the part's tooltip.
 */
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoUi.h"
#include "client/shell/KelvoUiFonts.h"
#include "client/shell/KelvoUiPaint.h"

namespace kelvo::ui {
namespace {

// Pixel layout: margin at both ends, gap between parts, dot diameter, and the space from a dot to
// its text.
constexpr int KMargin = 16;
constexpr int KGap = 24;
constexpr int KDot = 8;
constexpr int KDotGap = 8;

// Dot and ink colours go through NightText in the night look, so callers pass day colours only.
QColor Through(const QColor& AColor) { return IsNight() ? NightText(AColor) : AColor; }

}  // namespace

TUiStatusBar::TUiStatusBar(QWidget* AParent) : TUiControl(AParent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  resize(400, 28);
}

// The right part is laid out first, then the middle part to its left, and the left part gets what
// remains. Example: width 400 and right text 60 wide gives right x = 324; middle text 100 wide
// plus a dot is 116, under the cap (400−32)/2 = 184, so middle spans 184–300; left runs from 16 to
// 160, width 144. On a narrow bar the left width stops at 0 and the middle is capped at half the
// inner width.
std::array<QRect, 3> TUiStatusBar::PartRects() const {
  const QFontMetrics fm(KitFont(12));
  const int w = width();
  const int rightW = fm.horizontalAdvance(FTexts[2]);
  const QRect right(w - KMargin - rightW, 0, rightW, height());
  int midW = fm.horizontalAdvance(FTexts[1]);
  if (FMidDot.isValid() && !FTexts[1].isEmpty()) midW += KDot + KDotGap;
  midW = std::min(midW, std::max(0, (w - 2 * KMargin) / 2));
  const int midEnd = right.left() - KGap;
  const QRect middle(midEnd - midW, 0, midW, height());
  const int leftEnd = middle.left() - KGap;
  const QRect left(KMargin, 0, std::max(0, leftEnd - KMargin), height());
  return {left, middle, right};
}

void TUiStatusBar::paintEvent(QPaintEvent*) {
  // Refreshed at each paint so the stored rectangles match the current width even after a resize
  // with no SetPart call.
  FParts = PartRects();
  QPainter p(this);
  PrepareKitPainter(p);
  p.fillRect(rect(), StatusBarFace());
  p.fillRect(QRect(0, 0, width(), 1), CardBorder());
  QFont font = KitFont(12);
  auto dotAt = [&](int AX, const QColor& AColor) {
    p.setPen(Qt::NoPen);
    p.setBrush(Through(AColor));
    p.drawEllipse(QRectF(AX, (height() - KDot) / 2.0, KDot, KDot));
  };
  // Left: dot, then the text (a link while hovered when it can be clicked).
  QRect left = FParts[0];
  // A dot appears only with text, and the text then starts after the dot and its gap.
  if (FDot.isValid() && !FTexts[0].isEmpty()) {
    dotAt(left.left(), FDot);
    left.setLeft(left.left() + KDot + KDotGap);
  }
  // The link look appears only while the pointer is over the left part and a click handler is set,
  // matching the cursor chosen in mouseMoveEvent.
  const bool link = FHoverPart == 0 && FOnLeftClick;
  QFont leftFont = font;
  leftFont.setUnderline(link);
  p.setFont(leftFont);
  p.setPen(link ? MainText() : SecondaryText());
  p.drawText(left, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             p.fontMetrics().elidedText(FTexts[0], Qt::ElideRight, std::max(0, left.width())));
  // Middle: dot, then the text right-aligned.
  p.setFont(font);
  QRect middle = FParts[1];
  if (FMidDot.isValid() && !FTexts[1].isEmpty()) {
    dotAt(middle.left(), FMidDot);
    middle.setLeft(middle.left() + KDot + KDotGap);
  }
  p.setPen(SecondaryText());
  p.drawText(middle, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
             p.fontMetrics().elidedText(FTexts[1], Qt::ElideRight, std::max(0, middle.width())));
  // Right: its ink or the secondary colour.
  p.setPen(FRightInk.isValid() ? Through(FRightInk) : SecondaryText());
  p.drawText(FParts[2], Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, FTexts[2]);
}

bool TUiStatusBar::SetPart(int APart, const QString& AText, const QString& AHint, const QColor& AColor) {
  // Part 0 uses the left dot, part 1 the middle dot, and any other value the right ink. The index
  // also selects the text and hint, so APart is expected to be 0, 1 or 2.
  QColor& colour = APart == 0 ? FDot : APart == 1 ? FMidDot : FRightInk;
  const std::size_t i = std::size_t(APart);
  // Returns false for an unchanged part, so repeated identical updates cause no repaint and no
  // tooltip refresh.
  if (FTexts[i] == AText && FHints[i] == AHint && colour == AColor) return false;
  FTexts[i] = AText;
  FHints[i] = AHint;
  colour = AColor;
  FParts = PartRects();
  update();
  // Refreshes a tooltip that is already showing for this part, so it follows the new hint.
  if (FHoverPart == APart) ShowHint(APart);
  return true;
}

void TUiStatusBar::SetLeft(const QString& AText, const QString& AHint, const QColor& ADot) {
  SetPart(0, AText, AHint, ADot);
}
void TUiStatusBar::SetMiddle(const QString& AText, const QString& AHint, const QColor& ADot) {
  SetPart(1, AText, AHint, ADot);
}
void TUiStatusBar::SetRight(const QString& AText, const QString& AHint, const QColor& AInk) {
  SetPart(2, AText, AHint, AInk);
}

void TUiStatusBar::SetOnLeftClick(std::function<void()> AOnLeftClick) {
  FOnLeftClick = std::move(AOnLeftClick);
  update();
}

int TUiStatusBar::PartAt(const QPoint& APos) const {
  const auto parts = PartRects();
  for (int i = 0; i < 3; ++i)
    if (parts[std::size_t(i)].contains(APos) && !FTexts[std::size_t(i)].isEmpty()) return i;
  return -1;
}

void TUiStatusBar::ShowHint(int APart) {
  QToolTip::hideText();
  if (APart < 0 || FHints[std::size_t(APart)].isEmpty()) return;
  const QRect part = PartRects()[std::size_t(APart)];
  // Passing the part's rectangle makes Qt hide the tooltip once the pointer leaves that part.
  QToolTip::showText(mapToGlobal(part.bottomLeft()), FHints[std::size_t(APart)], this, part);
}

void TUiStatusBar::mouseMoveEvent(QMouseEvent* AEvent) {
  const int part = PartAt(AEvent->position().toPoint());
  // Acts only when the pointer moves into a different part, so the tooltip is not shown again on
  // every move.
  if (part == FHoverPart) return;
  FHoverPart = part;
  setCursor(part == 0 && FOnLeftClick ? Qt::PointingHandCursor : Qt::ArrowCursor);
  ShowHint(part);
  update();
}

void TUiStatusBar::leaveEvent(QEvent*) {
  if (FHoverPart < 0) return;
  FHoverPart = -1;
  setCursor(Qt::ArrowCursor);
  update();
}

void TUiStatusBar::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() == Qt::LeftButton && FOnLeftClick && PartAt(AEvent->position().toPoint()) == 0)
    FOnLeftClick();
}

}  // namespace kelvo::ui
