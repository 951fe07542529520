/*
 * Implements the kit controls: each paints itself in paintEvent from the theme's colour functions,
 * and its mouse and keyboard handlers only change private state flags (hover, pressed, checked,
 * selected index) and call update(), so the next paint shows the new state. TUiControl, the shared
 * base, tags every control with the kit property and records whether focus arrived from the
 * keyboard, which decides whether focus rings are drawn. ParentBackground lets controls fill their
 * rectangle with the colour behind them before drawing rounded shapes, so the corners blend in.
 * Callbacks (OnClick, FOnChange) run only after the new state is stored. Cards and fields also put
 * their face into their palette, and UpdateKitColors walks a widget tree to refresh those palettes
 * after the look changes.
 */
#include "client/shell/KelvoUi.h"

#include <QApplication>
#include <QChildEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

#include "client/shell/KelvoTheme.h"
#include "client/shell/KelvoThemeMemory.h"
#include "client/shell/KelvoUiFonts.h"
#include "client/shell/KelvoUiPaint.h"

namespace kelvo::ui {
namespace {

// Decided by IsNight() at the moment of the call, so a colour taken during paint follows the
// current look on the next repaint.
QColor DayNight(unsigned ADay, unsigned ANight) { return Rgb(IsNight() ? ANight : ADay); }

// The text is cut with an ellipsis on the right to fit the rectangle. A negative width, for
// example when a caption starts beyond width-8, is clamped to 0. The text is always a single line
// and vertically centred, whatever horizontal alignment is passed.
void DrawElided(QPainter& APainter, const QRect& ARect, const QString& AText, Qt::Alignment AAlign) {
  const QString shown = APainter.fontMetrics().elidedText(AText, Qt::ElideRight, std::max(0, ARect.width()));
  APainter.drawText(ARect, int(AAlign | Qt::AlignVCenter | Qt::TextSingleLine), shown);
}

}  // namespace

// ---------------------------------------------------------------- base
TUiControl::TUiControl(QWidget* AParent) : QWidget(AParent) { setProperty(KKitControlProperty, true); }

// Focus from a mouse click gives no ring until the user presses a key.
bool TUiControl::ShowFocusRing() const { return hasFocus() && FKeyboardFocus; }

void TUiControl::focusInEvent(QFocusEvent* AEvent) {
  // Each focus-in decides again: Tab, Backtab and shortcuts count as keyboard focus, and every
  // other reason resets the flag to false.
  FKeyboardFocus = AEvent->reason() == Qt::TabFocusReason || AEvent->reason() == Qt::BacktabFocusReason ||
                   AEvent->reason() == Qt::ShortcutFocusReason;
  update();
  QWidget::focusInEvent(AEvent);
}

void TUiControl::focusOutEvent(QFocusEvent* AEvent) {
  // The flag is left as it is here; the ring still disappears because ShowFocusRing also requires
  // hasFocus().
  update();
  QWidget::focusOutEvent(AEvent);
}

void TUiControl::keyPressEvent(QKeyEvent* AEvent) {
  // The first key pressed after mouse focus switches to keyboard mode, so the ring appears as soon
  // as the user starts using keys.
  if (!FKeyboardFocus) {
    FKeyboardFocus = true;
    update();
  }
  QWidget::keyPressEvent(AEvent);
}

// Card and field parents are asked for their face function rather than their palette, so the
// colour follows the current look even before UpdateColors has run. Any other parent gives the
// palette colour of its background role, and a control without a parent gets the page background.
QColor TUiControl::ParentBackground() const {
  const QWidget* parent = parentWidget();
  if (!parent) return PageBackground();
  if (dynamic_cast<const TUiCard*>(parent)) return CardFace();
  if (dynamic_cast<const TUiField*>(parent)) return FieldFace();
  return parent->palette().color(parent->backgroundRole());
}

// ---------------------------------------------------------------- card
TUiCard::TUiCard(QWidget* AParent) : TUiControl(AParent) {
  // Qt does not clear the background before painting, so paintEvent must cover the whole
  // rectangle, which it does with ParentBackground first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(240, 160);
  // Window is set to the card face so that plain children which inherit the palette take on the
  // card colour.
  UpdateColors();
}

void TUiCard::UpdateColors() {
  QPalette p = palette();
  p.setColor(QPalette::Window, CardFace());
  setPalette(p);
  update();
}

// Depth-first: the container itself is refreshed first, then every child widget, stopping at child
// windows.
void UpdateKitColors(QWidget* AContainer) {
  if (auto* card = dynamic_cast<TUiCard*>(AContainer)) card->UpdateColors();
  if (auto* field = dynamic_cast<TUiField*>(AContainer)) field->UpdateColors();
  for (QObject* child : AContainer->children())
    if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) UpdateKitColors(w);
}

void TUiCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  // The corners outside the rounded body keep the colour of whatever lies behind the card.
  p.fillRect(rect(), ParentBackground());
  const QRectF inner = QRectF(rect()).adjusted(Inset(), Inset(), -Inset(), -Inset());
  // With an inset of 8 on each side, a card narrower or shorter than 24 px (inner size under 8)
  // paints only its background; for example, a width of 20 leaves an inner width of 4.
  if (inner.width() < 8 || inner.height() < 8) return;
  // The order matters: shadow first, then the face over it, then the outline on top.
  SoftShadow(p, inner, 14, 6, 2);
  FillRound(p, inner, 14, CardFace());
  OutlineRound(p, inner, 14, 1, CardBorder());
}

// ---------------------------------------------------------------- button
TUiButton::TUiButton(QWidget* AParent, const QString& ACaption, TUiButtonKind AKind)
    : TUiControl(AParent), FKind(AKind), FCaption(ACaption) {
  setCursor(Qt::PointingHandCursor);
  // Buttons never take focus, so they never show a ring and react only to the mouse.
  setFocusPolicy(Qt::NoFocus);
  resize(120, 34);
}

void TUiButton::SetKind(TUiButtonKind AKind) {
  if (FKind == AKind) return;
  FKind = AKind;
  update();
}

void TUiButton::SetGlyph(const QString& AGlyph, const QString& AFallback) {
  if (FGlyph == AGlyph && FGlyphFallback == AFallback) return;
  FGlyph = AGlyph;
  FGlyphFallback = AFallback;
  update();
}

void TUiButton::SetIconOnly(bool AIconOnly) {
  if (FIconOnly == AIconOnly) return;
  FIconOnly = AIconOnly;
  update();
}

void TUiButton::SetCaption(const QString& ACaption) {
  if (FCaption == ACaption) return;
  FCaption = ACaption;
  update();
}

bool TUiButton::GlyphShown() const { return !FGlyph.isEmpty() && (HasIconFont() || !FGlyphFallback.isEmpty()); }
QString TUiButton::GlyphText() const { return HasIconFont() ? FGlyph : FGlyphFallback; }

// A disabled state takes precedence over everything else, and a disabled ghost button gets an
// invalid colour. Pressed takes precedence over hover in state. A primary button mixes black into
// the accent: 24% when pressed and 12% when hovered. Secondary and ghost buttons react to hover
// and press only while clickable, and a ghost button has a face only then.
QColor TUiButton::Face() const {
  const bool clickable = Clickable();
  const TFaceState state = FDown ? TFaceState::fsPressed : FHover ? TFaceState::fsHot : TFaceState::fsNormal;
  if (!isEnabled()) return FKind == TUiButtonKind::ubGhost ? QColor() : DayNight(0xEEF0F3, 0x333333);
  switch (FKind) {
    case TUiButtonKind::ubPrimary:
      if (FDown) return Mix(Accent(), 76, Rgb(0), 24);
      if (FHover) return Mix(Accent(), 88, Rgb(0), 12);
      return Accent();
    case TUiButtonKind::ubSecondary: return NeutralFace(clickable ? state : TFaceState::fsNormal);
    case TUiButtonKind::ubDanger: return Rgb(FDown ? 0x991B1B : FHover ? 0xB91C1C : 0xDC2626);
    case TUiButtonKind::ubSuccess: return DayNight(0xDCFCE7, 0x1F3A2B);
    case TUiButtonKind::ubGhost:
      return clickable && (FHover || FDown) ? NeutralFace(state) : QColor();
  }
  return {};
}

// A ghost button's ink brightens to the main text colour only while it is clickable and hovered.
QColor TUiButton::Ink() const {
  if (!isEnabled()) return DayNight(0xA3AAB4, 0x707070);
  switch (FKind) {
    case TUiButtonKind::ubPrimary:
    case TUiButtonKind::ubDanger: return Rgb(0xFFFFFF);
    case TUiButtonKind::ubSecondary: return MainText();
    case TUiButtonKind::ubSuccess: return DayNight(0x15803D, 0x4ADE80);
    case TUiButtonKind::ubGhost: return Clickable() && FHover ? MainText() : SecondaryText();
  }
  return MainText();
}

// Uses the same layout as paintEvent: 18 px padding on each side, plus a 16 px glyph and an 8 px
// gap when a glyph shows. For example, a 60 px caption with a glyph gives 60+36+24 = 120. Without
// a caption the button is square (width equals height).
int TUiButton::IdealWidth() const {
  const bool glyph = GlyphShown();
  const bool caption = !FCaption.isEmpty() && !(FIconOnly && glyph);
  if (!caption) return height();
  return QFontMetrics(KitFont(13, true)).horizontalAdvance(FCaption) + 2 * 18 + (glyph ? 16 + 8 : 0);
}

void TUiButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  FillPill(p, rect(), Face());
  const bool glyph = GlyphShown();
  const bool caption = !FCaption.isEmpty() && !(FIconOnly && glyph);
  const QFont captionFont = KitFont(13, true);
  const int textW = caption ? QFontMetrics(captionFont).horizontalAdvance(FCaption) : 0;
  const int groupW = (glyph ? 16 : 0) + (glyph && caption ? 8 : 0) + textW;
  // The glyph and caption are centred as one group. With a caption, x is kept at 8 or more, so an
  // oversized group starts at the left and the text is elided at width-8. For example, width 120
  // and a group 140 wide give x=-10, which becomes 8.
  int x = (width() - groupW) / 2;
  if (caption) x = std::max(8, x);
  p.setPen(Ink());
  if (glyph) {
    // Uses the icon font when one exists; otherwise the fallback text is drawn in the symbol face,
    // as GlyphText chooses.
    p.setFont(HasIconFont() ? IconFont(16) : SymbolFont(16));
    p.drawText(QRect(x, 0, 16, height()), Qt::AlignCenter, GlyphText());
    x += 16 + (caption ? 8 : 0);
  }
  if (caption) {
    p.setFont(captionFont);
    DrawElided(p, QRect(x, 0, width() - 8 - x, height()), FCaption, Qt::AlignLeft);
  }
}

void TUiButton::enterEvent(QEnterEvent*) {
  FHover = true;
  update();
}

void TUiButton::leaveEvent(QEvent*) {
  FHover = false;
  // Leaving cancels the press, so dragging off the button and back before releasing does not click
  // it.
  FDown = false;
  update();
}

void TUiButton::mousePressEvent(QMouseEvent* AEvent) {
  // A press registers only when the button is clickable; other presses are dropped without calling
  // the base class.
  if (AEvent->button() == Qt::LeftButton && Clickable()) {
    FDown = true;
    update();
  }
}

void TUiButton::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton || !FDown) return;
  FDown = false;
  update();
  // The pressed look is reset before OnClick runs. The click fires only if the release is inside
  // the button and it is still clickable.
  if (rect().contains(AEvent->position().toPoint()) && Clickable()) OnClick();
}

void TUiButton::changeEvent(QEvent* AEvent) {
  // Disabling the button in the middle of a press clears the pressed state, so it does not look
  // stuck once it is enabled again.
  if (AEvent->type() == QEvent::EnabledChange) {
    FDown = false;
    update();
  }
  QWidget::changeEvent(AEvent);
}

// ---------------------------------------------------------------- field
TUiField::TUiField(QWidget* AParent) : TUiControl(AParent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::IBeamCursor);
  resize(200, 44);
  // Base and Text are set too, so child editors that inherit the palette draw with the field's
  // colours.
  UpdateColors();
}

void TUiField::UpdateColors() {
  QPalette p = palette();
  p.setColor(QPalette::Window, FieldFace());
  p.setColor(QPalette::Base, FieldFace());
  p.setColor(QPalette::Text, MainText());
  p.setColor(QPalette::WindowText, MainText());
  setPalette(p);
  update();
}

// True when the focus widget is the field itself or any widget nested inside it.
bool TUiField::FocusInside() const {
  const QWidget* focus = QApplication::focusWidget();
  return focus && (focus == this || isAncestorOf(focus));
}

void TUiField::paintEvent(QPaintEvent*) {
  // Focus is worked out again on every paint instead of being tracked; the event filter on
  // children triggers those paints when focus moves into or out of child editors.
  FFocused = FocusInside();
  QPainter p(this);
  PrepareKitPainter(p);
  p.fillRect(rect(), ParentBackground());
  FillRound(p, rect(), 12, FieldFace());
  if (FFocused)
    OutlineRound(p, rect(), 12, 2, Accent());
  else
    OutlineRound(p, rect(), 12, 1, FieldBorder());
}

// A click on the field's padding gives focus to the first child, in children() order, that is
// enabled, visible and accepts click focus.
void TUiField::mousePressEvent(QMouseEvent*) {
  for (QObject* child : children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && w->isEnabled() && w->isVisible() && (w->focusPolicy() & Qt::ClickFocus)) {
      w->setFocus(Qt::MouseFocusReason);
      return;
    }
  }
}

void TUiField::childEvent(QChildEvent* AEvent) {
  // Each child added gets the filter, so focus changes inside the field repaint its outline.
  if (AEvent->added()) AEvent->child()->installEventFilter(this);
  QWidget::childEvent(AEvent);
}

bool TUiField::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Only triggers a repaint; the event is passed on and is not consumed.
  if (AEvent->type() == QEvent::FocusIn || AEvent->type() == QEvent::FocusOut) update();
  return QWidget::eventFilter(AWatched, AEvent);
}

// ---------------------------------------------------------------- toggle
TUiToggle::TUiToggle(QWidget* AParent, const QString& ACaption) : TUiControl(AParent), FCaption(ACaption) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  resize(240, 28);
}

void TUiToggle::SetChecked(bool AChecked) {
  if (FChecked == AChecked) return;
  FChecked = AChecked;
  update();
  // OnClick fires for every real change, including changes made from code; setting the same value
  // does nothing.
  if (OnClick) OnClick();
}

void TUiToggle::SetCaption(const QString& ACaption) {
  if (FCaption == ACaption) return;
  FCaption = ACaption;
  update();
}

// A 38x22 track at x=3, vertically centred with integer division; a height of 28 puts its top at
// 3.
QRectF TUiToggle::TrackRect() const { return QRectF(3, (height() - 22) / 2, 38, 22); }

QColor TUiToggle::TrackColor() const {
  QColor c = FChecked ? Accent() : ToggleOff();
  // Hover lightens only the unchecked track, mixing in 15% of the main text colour. A disabled
  // track is faded 55% toward the background.
  if (!FChecked && FHover && isEnabled()) c = Mix(ToggleOff(), 85, MainText(), 15);
  if (!isEnabled()) c = Mix(c, 45, ParentBackground(), 55);
  return c;
}

void TUiToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  p.fillRect(rect(), ParentBackground());
  const QRectF track = TrackRect();
  FillPill(p, track, TrackColor());
  // The 16 px knob keeps a 3 px margin inside the track: the track's right edge is 41, so the knob
  // sits at x=22 when checked and x=6 when unchecked.
  const double knobX = FChecked ? track.right() - 3 - 16 : track.left() + 3;
  const QRectF knob(knobX, track.top() + 3, 16, 16);
  // A translucent black ellipse shifted 1 px down acts as the knob's shadow.
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(knob.translated(0, 1));
  p.setBrush(IsNight() && !FChecked ? Rgb(0xE6E6E6) : Rgb(0xFFFFFF));
  p.drawEllipse(knob);
  if (ShowFocusRing()) {
    const QRectF ring = track.adjusted(-2, -2, 2, 2);
    OutlineRound(p, ring, ring.height() / 2, 2, WithAlpha(Accent(), 150));
  }
  p.setFont(KitFont(13));
  p.setPen(isEnabled() ? MainText() : SecondaryText());
  // The caption starts 10 px past the track, at x=51.
  const int left = int(track.right()) + 10;
  DrawElided(p, QRect(left, 0, width() - left, height()), FCaption, Qt::AlignLeft);
}

void TUiToggle::enterEvent(QEnterEvent*) {
  FHover = true;
  update();
}

void TUiToggle::leaveEvent(QEvent*) {
  FHover = false;
  update();
}

void TUiToggle::mousePressEvent(QMouseEvent* AEvent) {
  // The press takes focus with the mouse reason, so no ring appears. There is no repaint, because
  // the look does not depend on FDown.
  if (AEvent->button() != Qt::LeftButton || !isEnabled()) return;
  setFocus(Qt::MouseFocusReason);
  FDown = true;
}

void TUiToggle::mouseReleaseEvent(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton || !FDown) return;
  FDown = false;
  // Toggles only when the release is inside the control.
  if (rect().contains(AEvent->position().toPoint())) SetChecked(!FChecked);
}

void TUiToggle::keyReleaseEvent(QKeyEvent* AEvent) {
  // Acts on release and ignores auto-repeat, so holding Space toggles once.
  if (AEvent->key() == Qt::Key_Space && !AEvent->isAutoRepeat() && isEnabled()) {
    SetChecked(!FChecked);
    return;
  }
  QWidget::keyReleaseEvent(AEvent);
}

// ---------------------------------------------------------------- segmented
TUiSegmented::TUiSegmented(QWidget* AParent) : TUiControl(AParent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  resize(138, 32);
}

void TUiSegmented::AddItem(const QString& AGlyph, const QString& AFallback, const QColor& ALit, const QString& AHint,
                           const QString& AText) {
  FItems.push_back({AGlyph, AFallback, AText, AHint, ALit});
  update();
}

// Segment edges are cumulative integer divisions, so the segments tile with no gaps. For example,
// width 138 with 4 items gives edges 0, 34, 69, 103, 138. n is at least 1 so an empty control does
// not divide by zero.
QRect TUiSegmented::SegmentRect(int AIndex) const {
  const int n = std::max(1, Count());
  const int left = AIndex * width() / n;
  const int right = (AIndex + 1) * width() / n;
  return QRect(left, 0, right - left, height());
}

void TUiSegmented::SetItemIndex(int AIndex) {
  // Any out-of-range index, -1 included, clears the selection; no callback runs.
  const int index = AIndex >= 0 && AIndex < Count() ? AIndex : -1;
  if (index == FItemIndex) return;
  FItemIndex = index;
  update();
}

// QRect::right() is inclusive (left+width-1), so neighbouring segments never both match; an x
// outside every segment gives -1.
int TUiSegmented::SegmentAt(int AX) const {
  for (int i = 0; i < Count(); ++i)
    if (AX >= SegmentRect(i).left() && AX <= SegmentRect(i).right()) return i;
  return -1;
}

void TUiSegmented::Select(int AIndex) {
  // Invalid indices and the current index are ignored, so a click outside the segments or on the
  // selected one fires nothing.
  if (AIndex < 0 || AIndex >= Count() || AIndex == FItemIndex) return;
  FItemIndex = AIndex;
  update();
  if (FOnChange) FOnChange();
}

QColor TUiSegmented::SegmentInk(int AIndex) const {
  const TUiSegment& item = FItems[std::size_t(AIndex)];
  // Lit applies only to a selected segment that draws a symbol (an icon glyph or a fallback). At
  // night it is mixed 30% toward white. A disabled control pulls the ink halfway toward the track
  // colour.
  const bool symbol = (!item.Glyph.isEmpty() && HasIconFont()) || !item.Fallback.isEmpty();
  QColor ink = SecondaryText();
  if (AIndex == FItemIndex) {
    ink = MainText();
    if (symbol && item.Lit.isValid()) ink = IsNight() ? Mix(item.Lit, 70, Rgb(0xFFFFFF), 30) : item.Lit;
  }
  if (!isEnabled()) ink = Mix(ink, 50, SegmentTrack(), 50);
  return ink;
}

void TUiSegmented::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  p.fillRect(rect(), ParentBackground());
  FillPill(p, rect(), SegmentTrack());
  // The selected segment gets a pill inset by 3 px over a shadow shifted 1 px down. The hover pill
  // uses the same face at alpha 90 and is skipped on the selected segment and when disabled.
  const QColor face = IsNight() ? Rgb(0x505050) : Rgb(0xFFFFFF);
  if (FItemIndex >= 0) {
    const QRectF sel = QRectF(SegmentRect(FItemIndex)).adjusted(3, 3, -3, -3);
    FillPill(p, sel.translated(0, 1), QColor(0, 0, 0, 30));
    FillPill(p, sel, face);
  }
  if (FHoverIndex >= 0 && FHoverIndex != FItemIndex && isEnabled())
    FillPill(p, QRectF(SegmentRect(FHoverIndex)).adjusted(3, 3, -3, -3), WithAlpha(face, 90));
  if (ShowFocusRing()) OutlineRound(p, rect(), height() / 2.0, 2, WithAlpha(Accent(), 170));
  for (int i = 0; i < Count(); ++i) {
    const TUiSegment& item = FItems[std::size_t(i)];
    QString text = item.Text;
    // For each item: the icon glyph if an icon font exists, otherwise the fallback in the symbol
    // face, otherwise the text in the bold kit font.
    if (!item.Glyph.isEmpty() && HasIconFont()) {
      p.setFont(IconFont(15));
      text = item.Glyph;
    } else if (!item.Fallback.isEmpty()) {
      p.setFont(SymbolFont(15));
      text = item.Fallback;
    } else {
      p.setFont(KitFont(12, true));
    }
    p.setPen(SegmentInk(i));
    p.drawText(SegmentRect(i), Qt::AlignCenter | Qt::TextSingleLine, text);
  }
}

void TUiSegmented::mouseMoveEvent(QMouseEvent* AEvent) {
  // Acts only when the hovered segment changes; it hides any open tooltip and gives the widget
  // that segment's hint, so each segment has its own tooltip.
  const int hot = SegmentAt(int(AEvent->position().x()));
  if (hot == FHoverIndex) return;
  FHoverIndex = hot;
  QToolTip::hideText();
  setToolTip(hot >= 0 ? FItems[std::size_t(hot)].Hint : QString());
  update();
}

void TUiSegmented::leaveEvent(QEvent*) {
  FHoverIndex = -1;
  update();
}

void TUiSegmented::mousePressEvent(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton || !isEnabled()) return;
  Select(SegmentAt(int(AEvent->position().x())));
}

void TUiSegmented::keyPressEvent(QKeyEvent* AEvent) {
  const int last = Count() - 1;
  switch (AEvent->key()) {
    case Qt::Key_Left:
    // Moves one step, clamped to the items. With no selection (-1), both directions select item 0.
    // With no items, Select(0) is rejected.
    case Qt::Key_Up: Select(std::clamp(FItemIndex - 1, 0, std::max(0, last))); break;
    case Qt::Key_Right:
    case Qt::Key_Down: Select(std::clamp(FItemIndex + 1, 0, std::max(0, last))); break;
    default: TUiControl::keyPressEvent(AEvent); return;
  }
  // Handled arrows also reach the base class, so an arrow pressed after a mouse click turns the
  // focus ring on.
  TUiControl::keyPressEvent(AEvent);
}

// ---------------------------------------------------------------- pill
TUiPill::TUiPill(QWidget* AParent, const QString& ACaption) : TUiControl(AParent), FCaption(ACaption) {
  resize(180, 28);
}

void TUiPill::SetDotColor(const QColor& AColor) {
  if (FDotColor == AColor) return;
  FDotColor = AColor;
  update();
}

void TUiPill::SetCaption(const QString& ACaption) {
  if (FCaption == ACaption) return;
  FCaption = ACaption;
  update();
}

// The caption starts at 28 and paint leaves 10 px on the right, so 42 gives the text 4 px to spare
// before it is elided.
int TUiPill::IdealWidth() const { return QFontMetrics(KitFont(12, true)).horizontalAdvance(FCaption) + 42; }

void TUiPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  // The night look uses the NightText variant of the dot colour and a stronger fill (alpha 38
  // instead of 26). The dot at x=16 has a halo of radius 7 and a core of radius 4.
  const QColor dot = IsNight() ? NightText(FDotColor) : FDotColor;
  FillPill(p, rect(), WithAlpha(dot, IsNight() ? 38 : 26));
  OutlineRound(p, rect(), height() / 2.0, 1, WithAlpha(dot, 72));
  const QPointF centre(12 + 4, height() / 2.0);
  p.setBrush(WithAlpha(dot, 60));
  p.drawEllipse(centre, 7.0, 7.0);
  p.setBrush(dot);
  p.drawEllipse(centre, 4.0, 4.0);
  p.setFont(KitFont(12, true));
  p.setPen(MainText());
  DrawElided(p, QRect(28, 0, width() - 10 - 28, height()), FCaption, Qt::AlignLeft);
}

// ---------------------------------------------------------------- logo tile
TUiLogoTile::TUiLogoTile(QWidget* AParent) : TUiControl(AParent) { resize(44, 44); }

void TUiLogoTile::SetGlyph(const QString& AGlyph) {
  if (FGlyph == AGlyph) return;
  FGlyph = AGlyph;
  update();
}

void TUiLogoTile::SetLetter(const QString& ALetter) {
  if (FLetter == ALetter) return;
  FLetter = ALetter;
  update();
}

void TUiLogoTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  // Draws in the largest centred square, with corners at 28% of its side; for example, 44 gives a
  // radius of 12.32.
  const int side = std::min(width(), height());
  const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
  FillRound(p, square, side * 0.28, Accent());
  p.setPen(Rgb(0xFFFFFF));
  if (!FGlyph.isEmpty() && HasIconFont()) {
    // The glyph is half the side; the letter is 52% of it (22 at 44). max(1, …) keeps the font
    // size positive on very small tiles.
    p.setFont(IconFont(std::max(1, side / 2)));
    p.drawText(square, Qt::AlignCenter, FGlyph);
  } else {
    QFont f = KitFont(std::max(1, side * 52 / 100), true);
    p.setFont(f);
    p.drawText(square, Qt::AlignCenter, FLetter);
  }
}

// ---------------------------------------------------------------- bubble
TUiBubble::TUiBubble(QWidget* AParent) : TUiControl(AParent), FTimer(new QTimer(this)) {
  // Single-shot: each Popup restarts it and Dismiss stops it.
  FTimer->setSingleShot(true);
  QObject::connect(FTimer, &QTimer::timeout, this, [this] { Dismiss(); });
  hide();
}

void TUiBubble::Popup(const QString& AText, const QRect& ATarget, int AMilliseconds) {
  // The geometry is in parent coordinates, so without a parent nothing happens; empty text also
  // leaves the current bubble as it is.
  if (!parentWidget() || AText.isEmpty()) return;
  const QFontMetrics fm(KitFont(12));
  const int textW = fm.horizontalAdvance(AText);
  const int w = textW + 2 * 12;
  const int h = 6 + fm.height() + 2 * 6;
  // The bubble is centred under the target, then kept 6 px from the right edge, then 6 px from the
  // left; the left limit wins when the bubble is wider than the parent. Example: parent 300,
  // target centre 290, w 100 gives 240, then min(240, 194) = 194.
  int left = ATarget.center().x() - w / 2;
  left = std::min(left, parentWidget()->width() - 6 - w);
  left = std::max(left, 6);
  // QRect::bottom() is inclusive, so the +1 moves below the target, and the bubble sits 3 px
  // lower.
  const int top = ATarget.bottom() + 1 + 3;
  FText = AText;
  // The arrow position is relative to the bubble and clamped to the text span. Continuing the
  // example with textW 76: 290-194 = 96, which is clamped to 88.
  FArrowX = std::clamp(ATarget.center().x() - left, 12, 12 + textW);
  setGeometry(left, top, w, h);
  show();
  raise();
  update();
  // Shown for at least 500 ms.
  FTimer->start(std::max(500, AMilliseconds));
}

void TUiBubble::Dismiss() {
  FTimer->stop();
  hide();
}

int TUiBubble::DismissAfterMs() const { return FTimer->interval(); }
bool TUiBubble::TimerRunning() const { return FTimer->isActive(); }

void TUiBubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PrepareKitPainter(p);
  const QColor face = DayNight(0x1F2937, 0xF0F0F0);
  // The body sits below a 6 px strip that holds the arrow. The arrow's base line, at y=6.5,
  // reaches half a pixel into the body, so the two shapes join.
  const QRectF body(0, 6, width(), height() - 6);
  FillRound(p, body, 8, face);
  QPainterPath arrow;
  arrow.moveTo(FArrowX - 6, 6.5);
  arrow.lineTo(FArrowX, 0);
  arrow.lineTo(FArrowX + 6, 6.5);
  arrow.closeSubpath();
  p.fillPath(arrow, face);
  p.setFont(KitFont(12));
  p.setPen(DayNight(0xFFFFFF, 0x202020));
  p.drawText(body, Qt::AlignCenter | Qt::TextSingleLine, FText);
}

// Any click on the bubble hides it at once.
void TUiBubble::mousePressEvent(QMouseEvent*) { Dismiss(); }

}  // namespace kelvo::ui
