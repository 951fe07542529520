// The helped PC's monitors in the viewer: the drop-down list of the tool bar, the floating strip
// of thumbnails, and the transfer panel that shows a file being sent.
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>

#include <algorithm>
#include <cmath>

#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoButtons.h"

namespace kelvo {

namespace {

// The strip: a caption to drag it by, with one box per monitor.
class TThumbStrip final : public QWidget {
 public:
  // FMoveTo receives the strip's wanted top-left in parent coordinates; the viewer's PlaceStrip
  // clamps it.
  TThumbStrip(QWidget* AParent, std::function<void(QPoint)> AMoveTo) : QWidget(AParent), FMoveTo(std::move(AMoveTo)) {
    // paintEvent fills the whole rectangle, so Qt need not erase first. NoFocus keeps the keyboard
    // focus on the viewer, whose focus-out would otherwise release every held key on the other PC.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::SizeAllCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x1F, 0x23, 0x2B));
    p.setPen(QColor(0xD1, 0xD5, 0xDB));
    // The caption uses the top 20 pixels, the row above where the boxes start.
    p.drawText(QRect(8, 0, width() - 16, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Screens of the other PC  (drag here to move)"));
  }
  void mousePressEvent(QMouseEvent* AEvent) override {
    // FGrab is the press point inside the strip, so the strip keeps that point under the cursor
    // while dragging.
    FGrab = AEvent->position().toPoint();
    AEvent->accept();
  }
  void mouseMoveEvent(QMouseEvent* AEvent) override {
    // Example: a press at (30, 10) and the cursor at (200, 150) in the parent give a new top-left
    // of (170, 140).
    if (AEvent->buttons() & Qt::LeftButton) FMoveTo(mapToParent(AEvent->position().toPoint()) - FGrab);
    AEvent->accept();
  }
  // Press, move and release are all accepted so that none of them reaches the viewer underneath,
  // which would send them to the other PC.
  void mouseReleaseEvent(QMouseEvent* AEvent) override { AEvent->accept(); }

 private:
  std::function<void(QPoint)> FMoveTo;
  QPoint FGrab;
};

// One monitor: its thumbnail fitted and centred, its name, a white frame (wider when shown).
class TThumbBox final : public QWidget {
 public:
  TThumbBox(QWidget* AParent, TViewerForm* AForm, int AIndex) : QWidget(AParent), FForm(AForm), FIndex(AIndex) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    // The thumbnail is fetched on every paint; with no callback or a null image, the box stays
    // black.
    const QImage thumb = FForm->OnGetThumb ? FForm->OnGetThumb(FIndex) : QImage();
    if (!thumb.isNull() && thumb.width() > 0 && thumb.height() > 0) {
      // The fit uses the smaller ratio: a 160x100 box and a 1920x1080 thumbnail give 160/1920, so
      // a 160x90 picture with 5 pixels of black above and below.
      const double scale = std::min(double(width()) / thumb.width(), double(height()) / thumb.height());
      const int w = int(std::lround(thumb.width() * scale)), h = int(std::lround(thumb.height() * scale));
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(QRect((width() - w) / 2, (height() - h) / 2, w, h), thumb);
    }
    const bool shown = FIndex == FForm->CurrentScreen();
    const QString name = shown ? QStringLiteral("Screen %1 (shown)").arg(FIndex + 1) : QStringLiteral("Screen %1").arg(FIndex + 1);
    p.setPen(Qt::white);
    p.drawText(rect().adjusted(8, 0, -8, -6), Qt::AlignLeft | Qt::AlignBottom, name);
    // The rectangle is inset by half the pen width because the pen is centred on the line, which
    // keeps the whole frame inside the widget.
    const int frame = shown ? 4 : 2;
    p.setPen(QPen(Qt::white, frame));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(frame / 2.0, frame / 2.0, -frame / 2.0, -frame / 2.0));
  }
  void mousePressEvent(QMouseEvent* AEvent) override {
    AEvent->accept();
    // The click goes through the combo box, whose currentIndexChanged handler picks the monitor,
    // so a thumbnail and the list take the same path.
    if (AEvent->button() == Qt::LeftButton) FForm->ScreenBox()->setCurrentIndex(FIndex);
  }

 private:
  TViewerForm* FForm;
  int FIndex;
};

}  // namespace

void TViewerForm::BuildScreens() {
  // The list shows a single "Main screen" entry and stays disabled until SetScreens reports at
  // least two monitors.
  FScreenBox = new QComboBox(FBar);
  FScreenBox->setFocusPolicy(Qt::NoFocus);
  FScreenBox->setObjectName(QStringLiteral("Screens"));
  FScreenBox->addItem(QStringLiteral("Main screen"));
  FScreenBox->setEnabled(false);
  // The list and a click on a thumbnail both pick the monitor; SetScreens and SelectScreen
  // change the list quietly.
  connect(FScreenBox, &QComboBox::currentIndexChanged, this, [this](int AIndex) {
    // The index is -1 while the list is cleared; re-picking the shown monitor or having fewer than
    // two monitors sends nothing.
    if (AIndex < 0 || AIndex == FCurrentScreen || FScreenCount < 2) return;
    FCurrentScreen = AIndex;
    for (QWidget* box : FThumbBoxes) box->update();
    if (OnPickScreen) OnPickScreen(AIndex);
  });
  // The strip is a child of the form, not of the bar, so it floats over the picture; dragging it
  // goes through PlaceStrip.
  FStrip = new TThumbStrip(this, [this](QPoint AAt) { PlaceStrip(AAt); });
  FStrip->setGeometry(16, KBarHeight + 16, 360, KStripHeight);
  FStrip->hide();
}

void TViewerForm::SetScreens(int ACount, int AMain) {
  // A negative count is treated as no monitors.
  ACount = std::max(ACount, 0);
  FScreenCount = ACount;
  {
    // The blocker keeps clear and addItem from firing currentIndexChanged, so rebuilding the list
    // never calls OnPickScreen.
    const QSignalBlocker quiet(FScreenBox);
    FScreenBox->clear();
    for (int i = 0; i < ACount; ++i)
      FScreenBox->addItem(QStringLiteral("Screen %1").arg(i + 1) + (i == AMain ? QStringLiteral(" (main)") : QString()));
    if (ACount == 0) FScreenBox->addItem(QStringLiteral("Main screen"));
    // Example: 3 monitors with AMain 5 give index 2; 0 monitors give 0, the single "Main screen"
    // entry.
    FCurrentScreen = std::clamp(AMain, 0, std::max(0, ACount - 1));
    FScreenBox->setCurrentIndex(FCurrentScreen);
  }
  FScreenBox->setEnabled(ACount > 1);
  // The boxes are rebuilt on every call, and none are created for fewer than two monitors.
  for (QWidget* box : FThumbBoxes) delete box;
  FThumbBoxes.clear();
  if (ACount >= 2) {
    for (int i = 0; i < ACount; ++i) {
      auto* box = new TThumbBox(FStrip, this, i);
      // Boxes sit left to right every KThumbStep pixels below the caption, and the strip's width
      // is set to hold all of them plus an 8-pixel margin.
      box->setGeometry(8 + i * KThumbStep, 20, KThumbW, KThumbH);
      box->show();
      FThumbBoxes.push_back(box);
    }
    FStrip->resize(KThumbStep * ACount + 8, KStripHeight);
    // The strip is placed again after the resize, so a wider strip is pulled back inside the form.
    PlaceStrip(FStrip->pos());
  }
  UpdateStrip();
  LayoutBar();
}

void TViewerForm::SelectScreen(int AIndex) {
  // The range is checked against the list, not FScreenCount, so index 0 is accepted when only
  // "Main screen" is listed. Nothing is sent: this only mirrors a choice made elsewhere.
  if (AIndex < 0 || AIndex >= FScreenBox->count()) return;
  FCurrentScreen = AIndex;
  {
    const QSignalBlocker quiet(FScreenBox);
    FScreenBox->setCurrentIndex(AIndex);
  }
  for (QWidget* box : FThumbBoxes) box->update();
}

void TViewerForm::ThumbChanged(int AIndex) {
  // Indices without a box are ignored, as when fewer than two monitors exist.
  if (AIndex >= 0 && AIndex < int(FThumbBoxes.size())) FThumbBoxes[std::size_t(AIndex)]->update();
}

void TViewerForm::SetStripOpen(bool AOpen) {
  FStripOpen = AOpen;
  FThumbBtn->SetCaption(AOpen ? QStringLiteral("Hide screens") : QStringLiteral("Show screens"));
  UpdateStrip();
  LayoutBar();
}

void TViewerForm::UpdateStrip() {
  // The strip shows only when the user opened it and two or more monitors exist; the button is
  // hidden with fewer than two.
  const bool show = FStripOpen && FScreenCount >= 2;
  if (FThumbBtn) FThumbBtn->setVisible(FScreenCount >= 2);
  FStrip->setVisible(show);
  if (show) FStrip->raise();
  // OnShowThumbs fires only when the strip's real visibility changes, not on every call.
  if (show == FStripShown) return;
  FStripShown = show;
  if (OnShowThumbs) OnShowThumbs(show);
}

void TViewerForm::PlaceStrip(QPoint ATopLeft) {
  // Kept inside the client area below the bar.
  const int top = AreaTop();
  // std::max keeps each clamp range valid when the strip is larger than the form, pinning it to
  // the left or top. With a form 800 wide and a strip 360 wide, x stays within 0 to 440.
  const int x = std::clamp(ATopLeft.x(), 0, std::max(0, width() - FStrip->width()));
  const int y = std::clamp(ATopLeft.y(), top, std::max(top, height() - FStrip->height()));
  FStrip->move(x, y);
}

// ---------------------------------------------------------------- the transfer panel

void TViewerForm::BuildTransfer() {
  FXfer = new QWidget(FBar);
  FXfer->setObjectName(QStringLiteral("Transfer"));
  auto* row = new QHBoxLayout(FXfer);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  FXferLabel = new QLabel(FXfer);
  FXferLabel->setTextFormat(Qt::PlainText);  // file names come from the other PC too
  FXferBar = new QProgressBar(FXfer);
  // The range 0 to 1000 gives the bar steps of a tenth of a percent.
  FXferBar->setRange(0, 1000);
  FXferBar->setTextVisible(false);
  FXferBar->setFixedHeight(8);
  column->addWidget(FXferLabel);
  column->addWidget(FXferBar);
  row->addLayout(column, 1);
  auto* cancel = new ui::TBarButton(FXfer, QStringLiteral("Cancel"));
  cancel->SetGlyph(QString(QChar(char16_t(0xE711))));
  cancel->setObjectName(QStringLiteral("Cancel"));
  cancel->setFocusPolicy(Qt::NoFocus);
  cancel->setFixedSize(cancel->FitWidth(), 32);
  // Cancel only forwards the click to OnCancelSend, if one is set.
  cancel->OnClick = [this] { if (OnCancelSend) OnCancelSend(); };
  row->addWidget(cancel);
  FXfer->hide();
}

void TViewerForm::SetTransfer(const std::string& AName, std::int64_t ADone, std::int64_t ATotal, int ALeft) {
  // A total of zero or less means no transfer and hides the panel; the bar is laid out again only
  // when the visibility actually changes.
  if (ATotal <= 0) {
    if (FXfer->isVisible()) {
      FXfer->hide();
      LayoutBar();
    }
    return;
  }
  QString text = QStringLiteral("Sending ") + QString::fromStdString(AName);
  if (ALeft > 0) text += QStringLiteral(" (+%1 more)").arg(ALeft);
  // The label shows a middle-elided text while the tooltip keeps the full text, which TransferText
  // returns.
  FXferLabel->setText(FXferLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, KXferWidth - 110));
  FXferLabel->setToolTip(text);
  // Example: 250 of 1000 bytes gives 250; the clamp keeps a done count above the total at 1000.
  FXferBar->setValue(int(std::lround(std::clamp(double(ADone) / double(ATotal), 0.0, 1.0) * 1000)));
  if (!FXfer->isVisible()) {
    FXfer->show();
    LayoutBar();
  }
}

// This is empty while no transfer is shown.
QString TViewerForm::TransferText() const { return FXfer->isVisible() ? FXferLabel->toolTip() : QString(); }

int TViewerForm::TransferPosition() const { return FXferBar->value(); }

}  // namespace kelvo
