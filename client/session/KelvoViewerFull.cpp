// Full screen on the monitor nearest the viewer, with its small bar at the top that shows while
// the pointer is near it; and keeping the viewer's window out of this program's own capture.
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QCursor>
#include <QElapsedTimer>
#include <QScreen>
#include <QTimer>

#include "client/media/capture/CaptureExclusion.h"
#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoButtons.h"

namespace kelvo {

namespace {

constexpr std::int64_t KFsBarFirstMs = 1500;  // shown at least this long when full screen starts
constexpr std::int64_t KFsBarAwayMs = 2000;   // hidden once the pointer was away this long
constexpr int KFsBarNear = 12;

std::int64_t NowMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

}  // namespace

void TViewerForm::BuildFsBar() {
  FFsBar = new QWidget(this);
  FFsBar->setObjectName(QStringLiteral("FullScreenBar"));
  FFsBar->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(FFsBar);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(4);
  auto add = [&](const QString& ACaption, const QString& AHint, char16_t AGlyph, std::function<void()> AClick) {
    auto* b = new ui::TBarButton(FFsBar, ACaption);
    b->SetGlyph(QString(QChar(AGlyph)));
    b->setToolTip(AHint);
    b->setObjectName(ACaption);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedSize(b->FitWidth(), 32);
    b->OnClick = std::move(AClick);
    row->addWidget(b);
  };
  add(QStringLiteral("Tool bar"), QStringLiteral("Show or hide the full tool bar"), 0xE700, [this] {
    FBar->setVisible(FBar->isHidden());
    LayoutBar();
    PlacePicture();
    PlaceFsBar();
    update();
  });
  add(QStringLiteral("Back to window"), QStringLiteral("Leave full screen (F11)"), 0xE73F, [this] {
    QTimer::singleShot(0, this, [this] { SetFullScreen(false); });
  });
  FFsBar->adjustSize();
  FFsBar->hide();
  FFsTimer = new QTimer(this);
  FFsTimer->setInterval(KFsBarMs);
  connect(FFsTimer, &QTimer::timeout, this, [this] { FsBarStep(mapFromGlobal(QCursor::pos()), NowMs()); });
}

bool TViewerForm::BarShown() const { return !FBar->isHidden(); }

void TViewerForm::PlaceFsBar() {
  FFsBar->move((width() - FFsBar->width()) / 2, AreaTop());
  FFsBar->raise();
}

void TViewerForm::FsBarStep(QPoint AClientPos, std::int64_t ANowMs) {
  if (!FFull) return;
  const int zone = 3 + (BarShown() ? KBarHeight : 0);
  const QRect near = FFsBar->geometry().adjusted(-KFsBarNear, -KFsBarNear, KFsBarNear, KFsBarNear);
  const bool inside = rect().contains(AClientPos);
  if (inside && (AClientPos.y() < zone || near.contains(AClientPos))) FFsSeen = ANowMs;
  const bool show = ANowMs - FFsSeen <= KFsBarAwayMs;
  if (show == FFsBar->isVisible()) return;
  PlaceFsBar();
  FFsBar->setVisible(show);
}

void TViewerForm::SetFullScreen(bool AOn) {
  if (AOn == FFull) return;
  FFull = AOn;
  if (AOn) {
    FHomeParent = parentWidget();
    FHomeFlags = windowFlags();
    FHomeMaximized = isMaximized();
    if (FHomeMaximized) showNormal();
    FHomeBounds = geometry();
    // The monitor nearest the window: the one under its centre, else the one Qt places it on.
    const QPoint centre = mapToGlobal(rect().center());
    QScreen* nearest = QGuiApplication::screenAt(centre);
    if (!nearest) nearest = screen();
    if (FHomeParent) setParent(nullptr, Qt::Window);  // a docked viewer leaves its tab
    FBar->hide();
    if (nearest) setGeometry(nearest->geometry());
    showFullScreen();
    raise();
    activateWindow();
    // The small bar shows for at least 1500 ms, then while the pointer is near the top.
    FFsSeen = NowMs() - (KFsBarAwayMs - KFsBarFirstMs);
    PlaceFsBar();
    FFsBar->show();
    FFsTimer->start();
  } else {
    FFsTimer->stop();
    FFsBar->hide();
    FBar->show();
    if (FHomeParent) {
      setParent(FHomeParent, FHomeFlags);
      setGeometry(FHomeParent->rect());
      show();
    } else {
      showNormal();
      setGeometry(FHomeBounds);
      if (FHomeMaximized) showMaximized();
    }
    FHomeParent = nullptr;
  }
  LayoutBar();
  PlacePicture();
  update();
  FocusPicture();
}

// ---------------------------------------------------------------- kept out of our own capture

void TViewerForm::ExcludeFromCapture(bool AOn) {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
  // The top-level window: the viewer's own, or the main window it is docked in.
  const std::uint32_t window = AOn ? std::uint32_t(this->window()->winId()) : 0;
  if (window == FExcludedWindow) return;
  if (FExcludedWindow) SetExcludedFromCapture({}, FExcludedWindow, false);
  FExcludedWindow = window;
  if (window) SetExcludedFromCapture({}, window, true);
}

void TViewerForm::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  ExcludeFromCapture(true);
}

}  // namespace kelvo
