#pragma once
// A window showing one of every kit control, for pixel tests, screenshots and the desktop-scheme
// test on Xvfb. Positions are fixed so tests can sample known points.
#include <QWidget>

#include "client/shell/KelvoButtons.h"
#include "client/shell/KelvoUi.h"

namespace kelvo::testing {

class TKitGallery : public QWidget {
 public:
  TKitGallery();
  QWidget* Page;  // page background, #EEF1F6 by day
  ui::TUiCard* Card;
  ui::TUiToggle* ToggleOn;
  ui::TUiToggle* ToggleOff;
  ui::TUiSegmented* Segmented;
  ui::TUiPill* Pill;
  ui::TUiLogoTile* Logo;
  ui::TUiStatusBar* StatusBar;
  ui::TUiField* Field;
  ui::TUiButton* Buttons[5];
  ui::TUiButton* Disabled;
  ui::TBarButton* Bar;
  ui::TBarButton* BarDanger;
  ui::TUiBubble* Bubble;
  // A point of the page that nothing covers.
  static constexpr int KPageX = 600, KPageY = 20;
};

}  // namespace kelvo::testing
