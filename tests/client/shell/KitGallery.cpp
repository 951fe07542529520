/*
 * Builds one fixed window that holds one of every kit control, placed at set coordinates so pixel
 * tests can sample known points. A page widget and the status bar fill the window, and the card,
 * toggles, segmented control, buttons, bar buttons and bubble sit on the page. The constructor
 * sets each control's state (checked, selected, disabled, filled, popped up), fills in handlers so
 * buttons react, and themes everything at the end.
 */
#include "tests/client/shell/KitGallery.h"

#include <QLabel>
#include <QLineEdit>

#include "client/shell/KelvoTheme.h"

namespace kelvo::testing {

using namespace kelvo::ui;

TKitGallery::TKitGallery() {
  setWindowTitle(QStringLiteral("Kelvo kit gallery"));
  resize(640, 420);
  Page = new QWidget(this);
  // The page is 392 px high, which leaves the bottom 28 px of the 420 px window to the status bar
  // placed at y 392.
  Page->setGeometry(0, 0, 640, 392);
  Page->setAutoFillBackground(true);
  QPalette pal = Page->palette();
  // The day page colour is set directly on the page palette, so the page paints #EEF1F6 even where
  // no theme colour reaches it.
  pal.setColor(QPalette::Window, Rgb(0xEEF1F6));
  Page->setPalette(pal);

  Card = new TUiCard(Page);
  Card->setGeometry(10, 10, 260, 170);
  auto* title = new QLabel(QStringLiteral("Get help"), Card);
  title->setGeometry(24, 20, 200, 20);
  Field = new TUiField(Card);
  Field->setGeometry(24, 48, 200, 44);
  // The edit is a child of the field, inset 12 px and 10 px, so the field's own face and outline
  // still show around it; tests sample the field at y 0 and y 5.
  auto* edit = new QLineEdit(Field);
  edit->setFrame(false);
  edit->setGeometry(12, 10, 176, 24);
  edit->setText(QStringLiteral("123 456 789"));
  Logo = new TUiLogoTile(Card);
  Logo->setGeometry(24, 104, 44, 44);
  Logo->SetLetter(QStringLiteral("K"));
  Pill = new TUiPill(Card, QStringLiteral("Online"));
  Pill->setGeometry(80, 112, 160, 28);
  Pill->SetDotColor(Rgb(0x16A34A));

  ToggleOn = new TUiToggle(Page, QStringLiteral("Keep my ID"));
  ToggleOn->setGeometry(290, 20, 240, 28);
  ToggleOn->SetChecked(true);
  ToggleOff = new TUiToggle(Page, QStringLiteral("Unattended access"));
  ToggleOff->setGeometry(290, 56, 240, 28);
  Segmented = new TUiSegmented(Page);
  Segmented->setGeometry(290, 96, 138, 32);
  Segmented->AddItem({}, QStringLiteral("\u2600"), Rgb(0xD97706), QStringLiteral("Day"));
  Segmented->AddItem({}, QStringLiteral("\u263E"), Rgb(0x2563EB), QStringLiteral("Night"));
  Segmented->AddItem({}, {}, {}, QStringLiteral("Follow the desktop"), QStringLiteral("A"));
  // The first segment starts selected; SegmentedSelectionAndPill relies on this when it samples x
  // 8 before moving the selection.
  Segmented->SetItemIndex(0);

  const char* captions[] = {"Connect", "Settings", "End", "Allowed", "Copy"};
  const TUiButtonKind kinds[] = {TUiButtonKind::ubPrimary, TUiButtonKind::ubSecondary, TUiButtonKind::ubDanger,
                                 TUiButtonKind::ubSuccess, TUiButtonKind::ubGhost};
  // The buttons are 120 px wide with a 124 px step, at x 10, 134, 258, 382 and 506. The last one
  // ends at 626, inside the 640 px window. The order here is the order the button tests check,
  // from primary to ghost.
  for (int i = 0; i < 5; ++i) {
    Buttons[i] = new TUiButton(Page, QString::fromLatin1(captions[i]), kinds[i]);
    Buttons[i]->setGeometry(10 + i * 124, 200, 120, 34);
    // Each button gets an empty handler, because the kit tests show that a button without OnClick
    // takes neither the hot nor the pressed face.
    Buttons[i]->OnClick = [] {};
  }
  Disabled = new TUiButton(Page, QStringLiteral("Disabled"), TUiButtonKind::ubPrimary);
  Disabled->setGeometry(10, 244, 120, 34);
  Disabled->setEnabled(false);
  Bar = new TBarButton(Page, QStringLiteral("Chat"));
  Bar->setGeometry(140, 248, 100, 28);
  Bar->SetGlyph(QStringLiteral("\uE8BD"), QStringLiteral("\u2709"));
  BarDanger = new TBarButton(Page, QStringLiteral("End"));
  BarDanger->setGeometry(250, 248, 100, 28);
  BarDanger->SetDanger(true);
  BarDanger->SetFilled(true);
  Bubble = new TUiBubble(Page);
  // The long 60 s duration keeps the bubble shown through the pixel tests. Its anchor is the
  // segmented control's rectangle, so the bubble's arrow points at it.
  Bubble->Popup(QStringLiteral("Night look"), QRect(290, 96, 46, 32), 60000);

  StatusBar = new TUiStatusBar(this);
  StatusBar->setGeometry(0, 392, 640, 28);
  StatusBar->SetLeft(QStringLiteral("Online"), QStringLiteral("Connected to the server"), Rgb(0x16A34A));
  StatusBar->SetMiddle(QStringLiteral("Relay 127.0.0.1"), {}, Rgb(0xD97706));
  StatusBar->SetRight(QStringLiteral("v0.1"), {}, {});
  // ApplyTheme runs last, once every child exists, so the current day or night look reaches all of
  // them.
  ApplyTheme(this);
}

}  // namespace kelvo::testing
