// The viewer's tool bar: its buttons, the view menu, mute, and the layout in up to three passes
// (normal buttons with the info area, compact buttons with it, compact buttons without it).
#include <QActionGroup>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QFileDialog>
#include <QComboBox>
#include <QMenu>

#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoButtons.h"

namespace kelvo {

namespace {

// KButtonGap follows each item; a separator adds KSeparatorGap minus that gap, so items on either
// side of a separator end up 12 pixels apart instead of 4.
constexpr int KButtonGap = 4;
constexpr int KSeparatorGap = 12;
// Every bar item is this tall and is centred in the 56-pixel bar, giving a top of (56 - 32) / 2 =
// 12.
constexpr int KButtonHeight = 32;

// Any mode other than sharp or 1:1 reads as fit, so an out-of-range mode gets the smooth-fit
// caption.
QString ViewCaption(int AMode) {
  switch (AMode) {
    case vmFitSharp: return QStringLiteral("View: sharp");
    case vmOriginal: return QStringLiteral("View: 1:1");
    default: return QStringLiteral("View: fit");
  }
}

}  // namespace

// The button is appended to FBarItems, so the order of AddButton calls is the left-to-right order
// LayoutBar places them in. The caption also becomes the object name that BarButton searches for.
ui::TBarButton* TViewerForm::AddButton(const QString& ACaption, const QString& AHint, char16_t AGlyph,
                                       std::function<void()> AClick) {
  auto* b = new ui::TBarButton(FBar, ACaption);
  b->SetGlyph(QString(QChar(AGlyph)));
  b->setToolTip(AHint);
  b->setFocusPolicy(Qt::NoFocus);  // the keyboard stays with the picture
  b->OnClick = std::move(AClick);
  b->setObjectName(ACaption);
  FBarItems.push_back(b);
  return b;
}

// FBar must already exist, because every button is created as its child. The nullptr entries
// pushed here are separators, which split the buttons into trays.
void TViewerForm::BuildBar() {
  // Qt shows a doubled ampersand as a single one.
  AddButton(QStringLiteral("Chat && files"), QStringLiteral("Chat, clipboard and files with the other PC"), 0xE8BD,
            [this] { if (OnChat) OnChat(); });
  AddButton(QStringLiteral("Send files"), QStringLiteral("Send files to the other PC (or drop them on the picture)"),
            0xE898, [this] { SendFilesClicked(); });
  FBarItems.push_back(nullptr);
  // The screen list must be built before it is pushed; a null FScreenBox would be taken for a
  // separator.
  BuildScreens();
  FBarItems.push_back(FScreenBox);
  FViewBtn = AddButton(ViewCaption(FViewMode),
                       QStringLiteral("Fit the picture to the window (smooth or sharp), or show it at its original size"),
                       0xE71E, [this] { ShowViewMenu(); });
  FViewBtn->SetFitText(QStringLiteral("View: sharp"));
  FFullBtn = AddButton(QStringLiteral("Full screen"),
                       QStringLiteral("Use the whole screen for the other PC (F11); F11 again, or the bar at the top, goes back"),
                       0xE740, [this] { SetFullScreen(!FFull); });
  FFullBtn->SetFitText(QStringLiteral("Full screen"));
  FBarItems.push_back(nullptr);
  FMuteBtn = AddButton(QStringLiteral("Mute"), QStringLiteral("Hear the other PC's sound, or mute it"), 0xE767,
                       [this] { ToggleMute(); });
  FMuteBtn->SetFitText(QStringLiteral("Sound on"));
  AddButton(QStringLiteral("Admin rights"),
            QStringLiteral("Ask the other PC to restart Kelvo Out as administrator, for admin windows"), 0xEA18,
            [this] { if (OnElevate) OnElevate(); });
  AddButton(QStringLiteral("Restart PC"), QStringLiteral("Restart the other PC; Kelvo Out connects again when it is back"),
            0xE72C, [this] { AskRestart(); });
  FRecBtn = AddButton(QStringLiteral("Record"), QStringLiteral("Record the session to a video file"), 0xE7C8,
                      [this] {
                        if (FRec)
                          StopRecording();
                        else
                          StartRecording();
                      });
  FRecBtn->SetFitText(QStringLiteral("Record"));
  FThumbBtn = AddButton(QStringLiteral("Hide screens"), QStringLiteral("Little pictures of the other PC's screens"),
                        0xE7F4, [this] { SetStripOpen(!FStripOpen); });
  FThumbBtn->SetFitText(QStringLiteral("Show screens"));
  // The thumbnail button starts hidden; LayoutBar skips hidden items, so it takes no room until it
  // is shown.
  FThumbBtn->hide();
  // "Disconnect" is right-aligned, outside the run of controls.
  FCloseBtn = new ui::TBarButton(FBar, QStringLiteral("Disconnect"));
  FCloseBtn->SetGlyph(QString(QChar(char16_t(0xE711))));
  FCloseBtn->SetDanger(true);
  FCloseBtn->setObjectName(QStringLiteral("Disconnect"));
  FCloseBtn->setToolTip(QStringLiteral("End the session with this PC"));
  FCloseBtn->setFocusPolicy(Qt::NoFocus);
  FCloseBtn->OnClick = [this] { RequestClose(); };
  BuildTransfer();
  BuildFsBar();

  // The actions sit in an exclusive QActionGroup, so only one mode is checked. Each action's data
  // holds its mode, 0..2, which ShowViewMenu compares with FViewMode.
  FViewMenu = new QMenu(this);
  auto* group = new QActionGroup(FViewMenu);
  const QString items[] = {QStringLiteral("Fit to window, smooth (best for text)"),
                           QStringLiteral("Fit to window, sharp pixels"),
                           QStringLiteral("Original size (1:1), move the mouse to an edge to scroll")};
  for (int mode = 0; mode < 3; ++mode) {
    QAction* a = FViewMenu->addAction(items[mode]);
    a->setCheckable(true);
    a->setData(mode);
    group->addAction(a);
    connect(a, &QAction::triggered, this, [this, mode] { SetViewMode(mode); });
  }
}

// Looks up the object name, which is the caption the button was created with. "Mute" still finds
// the mute button while it reads "Sound on". Only FBar's children are searched, not the
// full-screen bar.
ui::TBarButton* TViewerForm::BarButton(const QString& ACaption) const {
  return FBar->findChild<ui::TBarButton*>(ACaption);
}

void TViewerForm::ShowViewMenu() {
  // The checks are set again before each popup, because SetViewMode can change the mode without
  // the menu. The menu opens under the button's bottom-left corner.
  for (QAction* a : FViewMenu->actions()) a->setChecked(a->data().toInt() == FViewMode);
  FViewMenu->popup(FViewBtn->mapToGlobal(QPoint(0, FViewBtn->height())));
}

void TViewerForm::ToggleMute() {
  FMuted = !FMuted;
  // The caption can change width, so the bar is laid out again.
  FMuteBtn->SetCaption(FMuted ? QStringLiteral("Sound on") : QStringLiteral("Mute"));
  FMuteBtn->SetGlyph(QString(QChar(char16_t(FMuted ? 0xE74F : 0xE767))));
  LayoutBar();
  if (OnMute) OnMute(FMuted);
}

void TViewerForm::SendFilesClicked() {
  QStringList files;
  // False means the viewer was freed while the dialog was open; the chosen files are dropped and
  // no member is touched.
  if (!RunDialog([&] { files = QFileDialog::getOpenFileNames(this, QStringLiteral("Send files to the other PC")); }))
    return;
  if (files.isEmpty() || !OnSendFiles) return;
  std::vector<std::string> paths;
  for (const QString& f : files) paths.push_back(f.toStdString());
  OnSendFiles(paths);
}

void TViewerForm::dragEnterEvent(QDragEnterEvent* AEvent) {
  // Only drags carrying URLs are accepted; DropFiles then keeps the local files.
  if (AEvent->mimeData()->hasUrls()) AEvent->acceptProposedAction();
}

void TViewerForm::dropEvent(QDropEvent* AEvent) {
  AEvent->acceptProposedAction();
  DropFiles(AEvent->mimeData()->urls());
}

void TViewerForm::DropFiles(const QList<QUrl>& AUrls) {
  std::vector<std::string> paths;
  for (const QUrl& url : AUrls) {
    // Non-local URLs and anything that is not a regular file, such as folders, are skipped. An
    // empty result raises nothing.
    const QFileInfo info(url.toLocalFile());
    if (url.isLocalFile() && info.isFile()) paths.push_back(info.absoluteFilePath().toStdString());
  }
  if (!paths.empty() && OnSendFiles) OnSendFiles(paths);
}

int TViewerForm::ItemWidth(QWidget* AItem) const {
  if (auto* b = dynamic_cast<ui::TBarButton*>(AItem)) return b->FitWidth();
  // The screen list's width: 124 pixels in pass 1, 90 in the compact passes.
  return FBarPass == 1 ? 124 : 90;  // the screen list
}

void TViewerForm::LayoutBar() {
  // Nothing is laid out until BuildBar has made the Disconnect button.
  if (!FCloseBtn) return;
  if (FViewBtn) FViewBtn->SetCaption(ViewCaption(FViewMode));
  if (FFullBtn) FFullBtn->SetCaption(FFull ? QStringLiteral("Window") : QStringLiteral("Full screen"));
  const int barW = FBar->width();
  const int closeW = FCloseBtn->FitWidth();
  const bool xfer = FXfer && !FXfer->isHidden();
  // Room left for the run of items. Example: with a 1200-pixel bar, a 120-pixel Disconnect and no
  // transfer panel, the limit is 1200 - 120 - 112 = 968.
  const int limit = barW - closeW - 112 - (xfer ? KXferWidth : 0);
  for (int pass = 1; pass <= 3; ++pass) {
    FBarPass = pass;
    const int info = pass < 3 ? 250 : 0;
    // Items start 19 pixels right of the info area: at 269 with it, at 19 without. If no item is
    // visible, end stays at x.
    int x = info + 19, end = x;
    for (QWidget* item : FBarItems) {
      if (!item) {
        x += KSeparatorGap - KButtonGap;
        continue;
      }
      if (item->isHidden()) continue;
      // Compactness is set while measuring, so ItemWidth reflects this pass; the kept pass's
      // setting stays on the buttons for placing.
      if (auto* b = dynamic_cast<ui::TBarButton*>(item)) b->SetCompact(pass > 1);
      end = x + ItemWidth(item);
      x = end + KButtonGap;
    }
    // Example: if normal buttons end at 1010 against a limit of 968, pass 2 is tried; if compact
    // ones end at 900, pass 2 is kept with FInfoW 250. Pass 3 is kept whatever it measures.
    if (end < limit || pass == 3) {
      FInfoW = info;
      break;
    }
  }
  // Place the kept pass, with a tray behind every run between separators.
  FTrays.clear();
  const int y = (KBarHeight - KButtonHeight) / 2;
  // This loop repeats the measuring arithmetic, so items land where the kept pass measured them.
  int x = FInfoW + 19;
  QRect run;
  for (QWidget* item : FBarItems) {
    if (!item) {
      // A tray is the union of one run's items, grown by 4 pixels on every side. A run with no
      // visible item gives no tray.
      if (!run.isNull()) FTrays.push_back(run.adjusted(-4, -4, 4, 4));
      run = QRect();
      x += KSeparatorGap - KButtonGap;
      continue;
    }
    if (item->isHidden()) continue;
    const int w = ItemWidth(item);
    item->setGeometry(x, y, w, KButtonHeight);
    run = run.isNull() ? item->geometry() : run.united(item->geometry());
    x += w + KButtonGap;
  }
  if (!run.isNull()) FTrays.push_back(run.adjusted(-4, -4, 4, 4));
  // Disconnect sits 12 pixels in from the bar's right edge.
  FCloseBtn->setGeometry(barW - closeW - 12, y, closeW, KButtonHeight);
  // The transfer panel ends 8 pixels left of Disconnect; at 40 pixels tall its top is (56 - 40) /
  // 2 = 8.
  if (FXfer) FXfer->setGeometry(FCloseBtn->x() - 8 - KXferWidth, (KBarHeight - 40) / 2, KXferWidth, 40);
  FBar->update();
}

}  // namespace kelvo
