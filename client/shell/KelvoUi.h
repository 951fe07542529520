#pragma once
// The kit of owner-drawn controls every window of the client is built from. Each control paints
// itself with QPainter from the palette of KelvoTheme, so a switch of the look shows on the next
// repaint. Sizes are logical pixels (Qt scales them for the screen). Events are std::function
// members; a control without an OnClick handler is not clickable.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <vector>

class QTimer;

namespace kelvo::ui {

// Common base: marks the widget as a kit control and tracks whether the focus came from the
// keyboard (focus rings show only then).
class TUiControl : public QWidget {
 public:
  explicit TUiControl(QWidget* AParent);

 protected:
  bool ShowFocusRing() const;
  void focusInEvent(QFocusEvent* AEvent) override;
  void focusOutEvent(QFocusEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;
  // The colour behind the control (its parent's face).
  QColor ParentBackground() const;

 private:
  bool FKeyboardFocus = false;
};

// ---------------------------------------------------------------- card
class TUiCard : public TUiControl {
 public:
  explicit TUiCard(QWidget* AParent);
  int Inset() const { return 8; }
  // Cards and fields take their face as their background colour; a recursive pass.
  void UpdateColors();
  QSize sizeHint() const override { return {240, 160}; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
};
// Sets the face colour of every card and field inside AContainer (and of AContainer itself).
void UpdateKitColors(QWidget* AContainer);

// ---------------------------------------------------------------- button
enum class TUiButtonKind { ubPrimary, ubSecondary, ubDanger, ubSuccess, ubGhost };

class TUiButton : public TUiControl {
 public:
  explicit TUiButton(QWidget* AParent, const QString& ACaption = {}, TUiButtonKind AKind = TUiButtonKind::ubSecondary);
  void SetKind(TUiButtonKind AKind);
  TUiButtonKind Kind() const { return FKind; }
  // AGlyph is an icon-font character; AFallback is drawn in the symbol face where no icon font
  // exists (nothing is drawn without one).
  void SetGlyph(const QString& AGlyph, const QString& AFallback = {});
  void SetIconOnly(bool AIconOnly);
  void SetCaption(const QString& ACaption);
  QString Caption() const { return FCaption; }
  int IdealWidth() const;
  bool Clickable() const { return isEnabled() && static_cast<bool>(OnClick); }
  std::function<void()> OnClick;
  QSize sizeHint() const override { return {120, 34}; }

  // Face and ink for the current state (also what the tests check).
  QColor Face() const;
  QColor Ink() const;

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void enterEvent(QEnterEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;

 private:
  bool GlyphShown() const;
  QString GlyphText() const;
  TUiButtonKind FKind;
  QString FGlyph, FGlyphFallback, FCaption;
  bool FIconOnly = false;
  bool FHover = false;
  bool FDown = false;
};

// ---------------------------------------------------------------- field
class TUiField : public TUiControl {
 public:
  explicit TUiField(QWidget* AParent);
  void UpdateColors();
  QSize sizeHint() const override { return {200, 44}; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void childEvent(QChildEvent* AEvent) override;

 private:
  bool FocusInside() const;
  bool FFocused = false;
};

// ---------------------------------------------------------------- toggle
class TUiToggle : public TUiControl {
 public:
  explicit TUiToggle(QWidget* AParent, const QString& ACaption = {});
  void SetChecked(bool AChecked);
  bool Checked() const { return FChecked; }
  void SetCaption(const QString& ACaption);
  // Fired on every change of Checked (also from code).
  std::function<void()> OnClick;
  QSize sizeHint() const override { return {240, 28}; }

  QRectF TrackRect() const;
  QColor TrackColor() const;

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void enterEvent(QEnterEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void keyReleaseEvent(QKeyEvent* AEvent) override;

 private:
  QString FCaption;
  bool FChecked = false;
  bool FHover = false;
  bool FDown = false;
};

// ---------------------------------------------------------------- segmented
struct TUiSegment {
  QString Glyph;     // icon-font character
  QString Fallback;  // shown in the symbol face when no icon font exists
  QString Text;      // caption when neither glyph nor fallback is set
  QString Hint;
  QColor Lit;        // colour of the selected glyph; invalid: the main text colour
};

class TUiSegmented : public TUiControl {
 public:
  explicit TUiSegmented(QWidget* AParent);
  void AddItem(const QString& AGlyph, const QString& AFallback, const QColor& ALit, const QString& AHint,
               const QString& AText = {});
  QRect SegmentRect(int AIndex) const;
  int Count() const { return int(FItems.size()); }
  // From code: no FOnChange; an index outside the items becomes -1.
  void SetItemIndex(int AIndex);
  int ItemIndex() const { return FItemIndex; }
  void SetOnChange(std::function<void()> AOnChange) { FOnChange = std::move(AOnChange); }
  QSize sizeHint() const override { return {138, 32}; }
  // The ink of segment AIndex in the current state.
  QColor SegmentInk(int AIndex) const;

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;

 private:
  int SegmentAt(int AX) const;
  void Select(int AIndex);  // by the user: fires FOnChange on a change
  std::vector<TUiSegment> FItems;
  int FItemIndex = -1;
  int FHoverIndex = -1;
  std::function<void()> FOnChange;
};

// ---------------------------------------------------------------- pill
class TUiPill : public TUiControl {
 public:
  explicit TUiPill(QWidget* AParent, const QString& ACaption = {});
  void SetDotColor(const QColor& AColor);
  QColor DotColor() const { return FDotColor; }
  void SetCaption(const QString& ACaption);
  int IdealWidth() const;
  QSize sizeHint() const override { return {180, 28}; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  QString FCaption;
  QColor FDotColor = QColor(0x9C, 0xA3, 0xAF);
};

// ---------------------------------------------------------------- logo tile
class TUiLogoTile : public TUiControl {
 public:
  explicit TUiLogoTile(QWidget* AParent);
  void SetGlyph(const QString& AGlyph);
  void SetLetter(const QString& ALetter);
  QSize sizeHint() const override { return {44, 44}; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  QString FGlyph;
  QString FLetter;
};

// ---------------------------------------------------------------- bubble
class TUiBubble : public TUiControl {
 public:
  explicit TUiBubble(QWidget* AParent);
  // Shows AText under ATarget (parent coordinates) for max(500, AMilliseconds).
  void Popup(const QString& AText, const QRect& ATarget, int AMilliseconds);
  void Dismiss();
  int DismissAfterMs() const;
  bool TimerRunning() const;
  int ArrowX() const { return FArrowX; }
  QString Text() const { return FText; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;

 private:
  QTimer* FTimer;
  int FArrowX = 0;
  QString FText;
};

// ---------------------------------------------------------------- status bar
class TUiStatusBar : public TUiControl {
 public:
  explicit TUiStatusBar(QWidget* AParent);
  void SetLeft(const QString& AText, const QString& AHint, const QColor& ADot);
  void SetMiddle(const QString& AText, const QString& AHint, const QColor& ADot);
  void SetRight(const QString& AText, const QString& AHint, const QColor& AInk);
  void SetOnLeftClick(std::function<void()> AOnLeftClick);
  QString Text(int APart) const { return FTexts[std::size_t(APart)]; }
  // The three parts' rectangles (left, middle, right) for the current size and texts.
  std::array<QRect, 3> PartRects() const;
  QSize sizeHint() const override { return {400, 28}; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

 private:
  bool SetPart(int APart, const QString& AText, const QString& AHint, const QColor& AColor);
  int PartAt(const QPoint& APos) const;
  void ShowHint(int APart);
  std::array<QString, 3> FTexts;
  std::array<QString, 3> FHints;
  std::array<QRect, 3> FParts;
  QColor FDot, FMidDot, FRightInk;
  int FHoverPart = -1;
  std::function<void()> FOnLeftClick;
};

}  // namespace kelvo::ui
