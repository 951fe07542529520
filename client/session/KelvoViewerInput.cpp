// The viewer's input side: mouse and keyboard to input events, the edge test and the 1:1
// edge panning.
#include <QCursor>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

#include "client/media/input/KeyMap.h"
#include "client/session/KelvoViewer.h"

namespace kelvo {

namespace {

constexpr std::uint8_t KMove = 1, KButtonDown = 2, KButtonUp = 3, KWheel = 4, KKeyDown = 5, KKeyUp = 6;

// 0 left, 1 right, 2 middle; -1 for every other button (ignored).
int ButtonCode(Qt::MouseButton AButton) {
  switch (AButton) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    case Qt::MiddleButton: return 2;
    default: return -1;
  }
}

int PanSpeed(int ADistance) {
  if (ADistance == 0) return 0;
  return 2 * (ADistance > 0 ? 1 : -1) + ADistance / 2;
}

// How far into the pan zone a coordinate is: -28..-1 near the start, 1..28 near the end.
int PanDistance(int APos, int ASize) {
  if (APos < TViewerForm::KPanZone) return -(TViewerForm::KPanZone - APos);
  if (APos >= ASize - TViewerForm::KPanZone) return TViewerForm::KPanZone - (ASize - 1 - APos);
  return 0;
}

}  // namespace

QPoint TViewerForm::MapToPicture(QPoint AClient) const {
  const int pw = FScreen.Width(), ph = FScreen.Height();
  const int x = int(std::int64_t{pw} * (AClient.x() - FDest.left()) / FDest.width());
  const int y = int(std::int64_t{ph} * (AClient.y() - FDest.top()) / FDest.height());
  return {std::clamp(x, 0, pw - 1), std::clamp(y, 0, ph - 1)};
}

void TViewerForm::Send(std::uint8_t AKind, QPoint APicture, std::int32_t AData) {
  if (OnInput) OnInput(AKind, std::int16_t(APicture.x()), std::int16_t(APicture.y()), AData);
}

void TViewerForm::SendMove(QPoint AClient) {
  if (FDest.isEmpty()) return;
  const QPoint p = MapToPicture(AClient);
  if (p.x() == FLastMoveX && p.y() == FLastMoveY) return;
  FLastMoveX = p.x();
  FLastMoveY = p.y();
  Send(KMove, p, 0);
}

void TViewerForm::EdgeTest(QPoint AClient, Qt::MouseButtons AButtons) {
  if (!OnEdge || FDest.height() < 1 || (AButtons & Qt::LeftButton)) return;
  const double fracY = std::clamp(double(AClient.y() - FDest.top()) / FDest.height(), 0.0, 1.0);
  if (AClient.x() >= FDest.right() + 1 - 2)
    OnEdge(1, fracY);
  else if (AClient.x() <= FDest.left() + 1)
    OnEdge(-1, fracY);
}

void TViewerForm::mouseMoveEvent(QMouseEvent* AEvent) {
  const QPoint at = AEvent->position().toPoint();
  EdgeTest(at, AEvent->buttons());
  SendMove(at);
}

void TViewerForm::mousePressEvent(QMouseEvent* AEvent) {
  if (!hasFocus()) FocusPicture();
  const int code = ButtonCode(AEvent->button());
  if (code < 0 || FDest.isEmpty()) return;
  FButtonsDown.insert(code);
  Send(KButtonDown, MapToPicture(AEvent->position().toPoint()), code);
}

void TViewerForm::mouseReleaseEvent(QMouseEvent* AEvent) {
  const int code = ButtonCode(AEvent->button());
  if (code < 0 || FDest.isEmpty()) return;
  FButtonsDown.erase(code);
  Send(KButtonUp, MapToPicture(AEvent->position().toPoint()), code);
}

void TViewerForm::wheelEvent(QWheelEvent* AEvent) {
  AEvent->accept();
  if (FDest.isEmpty()) return;
  Send(KWheel, MapToPicture(AEvent->position().toPoint()), AEvent->angleDelta().y());
}

bool TViewerForm::event(QEvent* AEvent) {
  // Every key belongs to the other PC: no shortcut of this program fires while the viewer has
  // the focus (F11 included: it is handled in keyPressEvent).
  if (AEvent->type() == QEvent::ShortcutOverride) {
    AEvent->accept();
    return true;
  }
  return QWidget::event(AEvent);
}

bool TViewerForm::focusNextPrevChild(bool) { return false; }  // Tab goes to the other PC

void TViewerForm::keyPressEvent(QKeyEvent* AEvent) {
  AEvent->accept();
  if (AEvent->key() == Qt::Key_F11) {
    // After the key handling is over; never sent.
    if (!AEvent->isAutoRepeat()) QMetaObject::invokeMethod(this, [this] { SetFullScreen(!FFull); }, Qt::QueuedConnection);
    return;
  }
  const std::uint16_t vk = KeyEventToVk(AEvent->nativeVirtualKey(), AEvent->nativeScanCode(), AEvent->key());
  if (vk == 0 || FDest.isEmpty()) return;
  FKeysDown.insert(vk);
  Send(KKeyDown, MapToPicture(mapFromGlobal(QCursor::pos())), vk);
}

void TViewerForm::keyReleaseEvent(QKeyEvent* AEvent) {
  AEvent->accept();
  // Auto-repeat arrives as release + press pairs: only the presses go out.
  if (AEvent->key() == Qt::Key_F11 || AEvent->isAutoRepeat()) return;
  const std::uint16_t vk = KeyEventToVk(AEvent->nativeVirtualKey(), AEvent->nativeScanCode(), AEvent->key());
  if (vk == 0 || FDest.isEmpty()) return;
  FKeysDown.erase(vk);
  Send(KKeyUp, MapToPicture(mapFromGlobal(QCursor::pos())), vk);
}

void TViewerForm::ReleaseAll() {
  // Whatever went down on the other PC comes up again, at the last position sent.
  const QPoint at(std::max(0, FLastMoveX), std::max(0, FLastMoveY));
  const std::set<int> keys = std::exchange(FKeysDown, {});
  const std::set<int> buttons = std::exchange(FButtonsDown, {});
  for (int vk : keys) Send(KKeyUp, at, vk);
  for (int b : buttons) Send(KButtonUp, at, b);
}

void TViewerForm::focusOutEvent(QFocusEvent* AEvent) {
  ReleaseAll();
  QWidget::focusOutEvent(AEvent);
}

void TViewerForm::hideEvent(QHideEvent* AEvent) {
  ReleaseAll();
  ExcludeFromCapture(false);
  QWidget::hideEvent(AEvent);
}

// ---------------------------------------------------------------- 1:1 edge panning

void TViewerForm::OnPanTimer() {
  if (!isVisible() || FScreen.Width() < 1 || !isActiveWindow()) return;
  const QPoint at = mapFromGlobal(QCursor::pos());
  if (!rect().contains(at) || at.y() < AreaTop()) return;
  PanStep(at);
}

bool TViewerForm::PanStep(QPoint AClientPos) {
  if (FViewMode != vmOriginal || FDest.isEmpty()) return false;
  const int top = AreaTop();
  const int dx = PanDistance(AClientPos.x(), width());
  const int dy = PanDistance(AClientPos.y() - top, height() - top);
  const QPoint before = FScroll;
  FScroll += QPoint(PanSpeed(dx), PanSpeed(dy));
  PlacePicture();
  if (FScroll == before) return false;
  update();
  SendMove(AClientPos);
  return true;
}

}  // namespace kelvo
