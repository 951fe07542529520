/*
 * Shows the remote picture held in FScreen, filled by screen updates or by a decoder writing into
 * its bits through VideoTarget then VideoDone. Each shown picture counts a frame for the
 * once-a-second rate the top bar paints, and PlacePicture fits the picture to the area or sets it
 * 1:1 with clamped scrolling. Closing hides the window and calls OnUserClose; dialogs run through
 * RunDialog so that FreeSafely, called meanwhile, defers the destruction until the dialog returns.
 */
#include "client/session/KelvoViewer.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "client/media/capture/KelvoCapture.h"
#include "client/media/video/KelvoMF.h"
#include "client/shell/KelvoButtons.h"
#include "client/shell/KelvoTheme.h"

namespace kelvo {

namespace {

const QColor KPictureBack(0x20, 0x20, 0x24);
const QColor KWaitingText(0xC8, 0xC8, 0xC8);
const QColor KNoticeBand(0xEA, 0x7A, 0x10);

// The bar at the top: the session info and the frame rate.
class TViewerBar final : public QWidget {
 public:
  // No focus, so keys stay with the picture.
  TViewerBar(TViewerForm* AForm) : QWidget(AForm), FForm(AForm) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const bool night = ui::IsNight();
    p.fillRect(rect(), night ? QColor(0x1F, 0x23, 0x2B) : QColor(0xF3, 0xF4, 0xF6));
    p.setPen(night ? QColor(0x37, 0x3D, 0x48) : QColor(0xD1, 0xD5, 0xDB));
    p.drawLine(0, height() - 1, width(), height() - 1);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(night ? QColor(0x2A, 0x30, 0x3A) : QColor(0xE5, 0xE7, 0xEB));
    for (const QRect& tray : FForm->Trays()) p.drawRoundedRect(tray, 10, 10);
    QFont sub = font();
    sub.setPointSizeF(sub.pointSizeF() * 0.85);
    if (FForm->InfoWidth() > 0) PaintInfo(p, night, sub);
    const int fps = FForm->Fps();
    // Negative until the first second with frames, shown as "- fps".
    const QString text = fps < 0 ? QStringLiteral("- fps") : QStringLiteral("%1 fps").arg(fps);
    p.setFont(sub);
    p.setPen(night ? QColor(0x9C, 0xA3, 0xAF) : QColor(0x6B, 0x72, 0x80));
    const int tw = QFontMetrics(sub).horizontalAdvance(text);
    // The frame-rate dot sits left of the transfer panel when it shows, else of "Disconnect".
    const ui::TBarButton* close = FForm->BarButton(QStringLiteral("Disconnect"));
    const QWidget* xfer = FForm->TransferPanel();
    // The text ends 10 px left of the transfer panel, the Disconnect button or the bar's edge.
    const int right = (xfer && !xfer->isHidden() ? xfer->x() : close ? close->x() : width()) - 10;
    p.drawText(QRect(right - tw, 0, tw, height()), Qt::AlignVCenter | Qt::AlignRight, text);
    // Green at 20 or more, red below 8 (the empty "-1" included), amber between.
    const QColor dot = fps >= 20 ? QColor(0x16, 0xA3, 0x4A) : fps < 8 ? QColor(0xDC, 0x26, 0x26) : QColor(0xF5, 0x9E, 0x0B);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(QRect(right - tw - 14, height() / 2 - 4, 8, 8));
  }

 private:
  // The badge and the two info lines.
  void PaintInfo(QPainter& p, bool night, const QFont& sub) {
    p.setPen(Qt::NoPen);
    p.setBrush(ui::Accent());
    p.drawEllipse(QRect(12, 12, 32, 32));
    // Both lines are elided to 194 px, starting right of the 32 px badge.
    const int textW = 250 - 56;
    QFont title = font();
    title.setWeight(QFont::DemiBold);
    p.setFont(title);
    p.setPen(night ? QColor(0xF3, 0xF4, 0xF6) : QColor(0x11, 0x18, 0x27));
    p.drawText(QRect(52, 8, textW, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(title).elidedText(FForm->InfoTitle(), Qt::ElideRight, textW));
    p.setFont(sub);
    p.setPen(night ? QColor(0x9C, 0xA3, 0xAF) : QColor(0x6B, 0x72, 0x80));
    p.drawText(QRect(52, 28, textW, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(sub).elidedText(FForm->InfoSubText(), Qt::ElideRight, textW));
  }

 private:
  TViewerForm* FForm;
};

}  // namespace

TViewerForm::TViewerForm(const QString& ACaption, int AScale, QWidget* AParent) : QWidget(AParent) {
  // The picture covers everything below the bar: no background erase, no flicker.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAcceptDrops(true);
  setWindowTitle(ACaption);
  resize(1280, 760);
  // Centered on the primary screen: 640 and 380 are half of 1280 x 760.
  if (const QScreen* s = QGuiApplication::primaryScreen())
    move(s->availableGeometry().center() - QPoint(640, 380));
  FBar = new TViewerBar(this);
  FBar->setGeometry(0, 0, width(), KBarHeight);
  FPanTimer = new QTimer(this);
  FPanTimer->setInterval(KPanMs);
  connect(FPanTimer, &QTimer::timeout, this, [this] { OnPanTimer(); });
  FFpsTimer = new QTimer(this);
  FFpsTimer->setInterval(1000);
  connect(FFpsTimer, &QTimer::timeout, this, [this] {
    // Before any frame the bar keeps "- fps"; afterward each tick shows the frames of the last
    // second, 0 included.
    if (FFps < 0 && FFrameCount == 0) return;
    FFps = FFrameCount;
    FFrameCount = 0;
    FBar->update();
  });
  FFpsTimer->start();
  FRecTimer = new QTimer(this);
  FRecTimer->setInterval(KRecordMs);
  FRecTimer->setTimerType(Qt::PreciseTimer);  // an even pace in the file
  connect(FRecTimer, &QTimer::timeout, this, [this] { RecordFrame(); });
  BuildBar();
  // A scale outside 0 to 2 falls back to vmFitSmooth.
  SetViewMode(AScale >= 0 && AScale <= 2 ? AScale : vmFitSmooth);
}

TViewerForm::~TViewerForm() {
  // Callbacks go first so nothing calls out during teardown.
  ClearEvents();
  FinishRecording();
  ExcludeFromCapture(false);
}

// ---------------------------------------------------------------- pictures

void TViewerForm::ShowUpdate(TByteView AUpdate) {
  ApplyScreenUpdate(FScreen, AUpdate);
  PictureShown();
}

void TViewerForm::VideoTarget(int AW, int AH, std::uint8_t*& ABits, std::ptrdiff_t& AStride) {
  // The size comes from the peer: refuse it before anything is allocated.
  if (AW < 1 || AH < 1 || AW > KMaxSide || AH > KMaxSide)
    throw EKelvoCapture("picture size " + std::to_string(AW) + "x" + std::to_string(AH) + " refused");
  // The buffer is resized only when the size changes.
  if (FScreen.Width() != AW || FScreen.Height() != AH) FScreen.SetSize(AW, AH);
  ABits = FScreen.Bits();
  // A one-row picture reports a stride of exactly AW * 4; example AW 100, AH 1: 400.
  AStride = AH < 2 ? std::ptrdiff_t{AW} * 4 : FScreen.Stride();
}

void TViewerForm::VideoDone() {
  // Marks the bits the decoder wrote as changed.
  FScreen.Modified();
  PictureShown();
}

void TViewerForm::PictureSize(int& AW, int& AH) const {
  AW = FScreen.Width();
  AH = FScreen.Height();
}

void TViewerForm::PictureShown() {
  ++FFrameCount;
  PlacePicture();
  // Only the area below the bar is repainted.
  update(0, AreaTop(), width(), height() - AreaTop());
}

QImage TViewerForm::PictureImage() const {
  // A view onto the picture's own pixels (32-bit BGRx is Qt's RGB32 on little-endian).
  return QImage(FScreen.Bits(), FScreen.Width(), FScreen.Height(), FScreen.Stride(), QImage::Format_RGB32);
}

// ---------------------------------------------------------------- texts

void TViewerForm::SetCaption(const std::string& ACaption) { setWindowTitle(QString::fromStdString(ACaption)); }

void TViewerForm::SetSessionInfo(const std::string& ATitle, const std::string& ASub) {
  const QString t = QString::fromStdString(ATitle), s = QString::fromStdString(ASub);
  // Unchanged texts cause no repaint.
  if (t == FInfoTitle && s == FInfoSub) return;
  FInfoTitle = t;
  FInfoSub = s;
  FBar->update();
}

void TViewerForm::SetNotice(const std::string& AText) {
  const QString t = QString::fromStdString(AText);
  if (t == FNotice) return;
  FNotice = t;
  update();
}

// ---------------------------------------------------------------- placing and painting

int TViewerForm::AreaTop() const { return FBar->isHidden() ? 0 : KBarHeight; }

void TViewerForm::PlacePicture() {
  const int top = AreaTop();
  const int areaW = width(), areaH = height() - top;
  const int pw = FScreen.Width(), ph = FScreen.Height();
  // An empty FDest means nothing to draw; paintEvent then fills the area.
  if (pw < 1 || ph < 1 || areaW < 1 || areaH < 1) {
    FDest = QRect();
    return;
  }
  if (FViewMode != vmOriginal) {
    // Fits up or down, keeping the aspect: 1920 x 1080 in 1280 x 712 takes scale 712/1080, giving
    // 1266 x 712 at x 7.
    const double scale = std::min(double(areaH) / ph, double(areaW) / pw);
    const int w = int(std::lround(pw * scale)), h = int(std::lround(ph * scale));
    FDest = QRect((areaW - w) / 2, top + (areaH - h) / 2, w, h);
    return;
  }
  // Scrolling is clamped to the overflow; a picture smaller than the area is centered. Example:
  // picture 1920 wide, area 1280, scroll 700 clamps to 640, so x is -640.
  FScroll.setX(std::clamp(FScroll.x(), 0, std::max(0, pw - areaW)));
  FScroll.setY(std::clamp(FScroll.y(), 0, std::max(0, ph - areaH)));
  const int x = pw > areaW ? -FScroll.x() : (areaW - pw) / 2;
  const int y = top + (ph > areaH ? -FScroll.y() : (areaH - ph) / 2);
  FDest = QRect(x, y, pw, ph);
}

void TViewerForm::resizeEvent(QResizeEvent*) {
  FBar->setGeometry(0, 0, width(), KBarHeight);
  LayoutBar();
  PlacePicture();
  PlaceStrip(FStrip->pos());
  PlaceFsBar();
}

void TViewerForm::paintEvent(QPaintEvent*) {
  // Qt composes into the window's backing store, which is the back buffer: every pixel of the
  // area is painted once per update.
  QPainter p(this);
  const int top = AreaTop();
  const QRect area(0, top, width(), height() - top);
  if (FDest.isEmpty()) {
    p.fillRect(area, KPictureBack);
    // The waiting text shows only until the first picture has a size.
    if (FScreen.Width() < 1) {
      p.setPen(KWaitingText);
      p.drawText(QRect(16, top + 16, std::max(0, width() - 32), 40), Qt::AlignLeft | Qt::AlignTop,
                 QStringLiteral("Waiting for the first picture..."));
    }
  } else {
    // Only the borders around the picture get the background.
    const QRegion around = QRegion(area) - QRegion(FDest);
    // Only the borders get the background, so no pixel is painted twice.
    for (const QRect& r : around) p.fillRect(r, KPictureBack);
    const QImage picture = PictureImage();
    // Same size draws 1:1 without scaling.
    if (FDest.size() == picture.size()) {
      p.drawImage(FDest.topLeft(), picture);
    } else {
      // Smoothing only in vmFitSmooth; the other fitted mode scales without it.
      p.setRenderHint(QPainter::SmoothPixmapTransform, FViewMode == vmFitSmooth);
      p.drawImage(FDest, picture);
    }
  }
  if (!FNotice.isEmpty()) {
    // Painted last, the notice band lies over the top of the picture.
    const QRect band(0, top, width(), KNoticeHeight);
    p.fillRect(band, KNoticeBand);
    p.setPen(Qt::white);
    const QRect text = band.adjusted(16, 0, -16, 0);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(FNotice, Qt::ElideRight, text.width()));
  }
}

void TViewerForm::SetViewMode(int AMode) {
  FViewMode = AMode >= 0 && AMode <= 2 ? AMode : vmFitSmooth;
  // Panning runs only at original size.
  if (FViewMode == vmOriginal)
    FPanTimer->start();
  else
    FPanTimer->stop();
  LayoutBar();
  PlacePicture();
  update();
}

// ---------------------------------------------------------------- full screen (KelvoViewerFull.cpp)

void TViewerForm::FocusPicture() { setFocus(Qt::OtherFocusReason); }

void TViewerForm::WarpToEdge(int ADir, double AFracY) {
  if (FDest.isEmpty()) return;
  // ADir 0 or less puts the cursor 13 px inside the right edge, else 12 px inside the left.
  // Example: FDest 0 to 1279 gives x 1267 or 12.
  const int x = ADir <= 0 ? FDest.right() + 1 - 13 : FDest.left() + 12;
  // AFracY 0 to 1 spans the rows: height 720, 0.5 gives top + 360.
  const int y = FDest.top() + int(std::lround((FDest.height() - 1) * AFracY));
  QCursor::setPos(mapToGlobal(QPoint(x, y)));
}

// ---------------------------------------------------------------- closing and dialogs

void TViewerForm::RequestClose() { close(); }

void TViewerForm::closeEvent(QCloseEvent* AEvent) {
  // Closing only hides the window; the session disconnects and frees the viewer.
  AEvent->ignore();
  ReleaseAll();
  FinishRecording();  // silently
  hide();
  // Called after the window is hidden and recording finished.
  if (OnUserClose) OnUserClose();
}

void TViewerForm::ClearEvents() {
  OnInput = nullptr;
  OnUserClose = nullptr;
  OnMute = nullptr;
  OnRestart = nullptr;
  OnEdge = nullptr;
  OnChat = nullptr;
  OnSendFiles = nullptr;
  OnElevate = nullptr;
  OnPickScreen = nullptr;
  OnShowThumbs = nullptr;
  OnGetThumb = nullptr;
  OnCancelSend = nullptr;
}

bool TViewerForm::RunDialog(const std::function<void()>& ADialog) {
  // FInDialog tells FreeSafely to defer while the dialog runs.
  FInDialog = true;
  ADialog();
  FInDialog = false;
  if (!FFreeAfterDialog) return true;
  // The session let go of the viewer meanwhile: release it once this call has returned.
  (void)FSelf.release();
  deleteLater();
  return false;
}

void TViewerForm::FreeSafely(std::unique_ptr<IViewerSurface> ASelf) {
  // Outside a dialog the viewer is destroyed at once; inside, it is parked in FSelf until
  // RunDialog returns.
  if (!FInDialog) {
    ClearEvents();
    ASelf.reset();  // this viewer is gone now
    return;
  }
  ClearEvents();
  FFreeAfterDialog = true;
  FSelf = std::move(ASelf);
}

void TViewerForm::AskRestart() {
  bool yes = false;
  const bool alive = RunDialog([&] {
    yes = QMessageBox::question(
              this, QStringLiteral("Restart PC"),
              QStringLiteral("Restart the other PC now? Unsaved work there is lost. Kelvo Out connects again once "
                             "someone signs in on that PC (it works best when that PC keeps its ID and has "
                             "unattended access on)."),
              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
  });
  // Only after a Yes (No is the default) and only if the viewer survived the dialog.
  if (alive && yes && OnRestart) OnRestart();
}

void TViewerForm::AskPassword(std::function<void(std::optional<std::string>)> ADone) {
  bool ok = false;
  QString text;
  const bool alive = RunDialog([&] {
    text = QInputDialog::getText(this, QStringLiteral("Unattended access"),
                                 QStringLiteral("Password for unattended access to the other PC:"),
                                 QLineEdit::Password, QString(), &ok);
  });
  // ADone is not called if the viewer was freed meanwhile; OK passes the text, even empty, and
  // Cancel passes nullopt.
  if (!alive || !ADone) return;
  if (ok)
    ADone(text.toStdString());
  else
    ADone(std::nullopt);
}

std::unique_ptr<IViewerSurface> CreateViewer(const std::string& ACaption, int AScale,
                                             const std::string& ARecordFolder) {
  auto viewer = std::make_unique<TViewerForm>(QString::fromStdString(ACaption), AScale);
  viewer->SetRecordFolder(ARecordFolder);
  // Shown before the caller gets it.
  viewer->show();
  return viewer;
}

}  // namespace kelvo
