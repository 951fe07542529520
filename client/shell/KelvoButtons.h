#pragma once
// TBarButton: the tool-bar button of the viewer window. Fixed pixel sizes (not scaled).
#include <QColor>
#include <QString>

#include <functional>

#include "client/shell/KelvoUi.h"

namespace kelvo::ui {

class TBarButton : public TUiControl {
 public:
  explicit TBarButton(QWidget* AParent, const QString& ACaption = {});
  // AGlyph is an icon-font character; AFallback is drawn in the symbol face without an icon font.
  void SetGlyph(const QString& AGlyph, const QString& AFallback = {});
  void SetGlyphColor(const QColor& AColor);
  void SetCompact(bool ACompact);
  void SetDanger(bool ADanger);
  void SetFilled(bool AFilled);
  void SetCaption(const QString& ACaption);
  // The width FitWidth computes also covers this text (so a caption that changes keeps a width).
  void SetFitText(const QString& AText) { FFitText = AText; }
  int FitWidth() const;
  std::function<void()> OnClick;
  QSize sizeHint() const override { return {100, 28}; }

  QColor Face() const;  // invalid: no face
  QColor Ink() const;
  QColor GlyphInk() const;

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void enterEvent(QEnterEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

 private:
  bool GlyphShown() const;
  bool CaptionShown() const;
  QString FCaption, FGlyph, FGlyphFallback, FFitText;
  QColor FGlyphColor;
  bool FDanger = false;
  bool FFilled = false;
  bool FHover = false;
  bool FDown = false;
  bool FCompact = false;
};

}  // namespace kelvo::ui
