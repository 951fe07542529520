/*
 * Sets up a viewer form for tests and records every input event it raises. The rig owns a
 * TViewerForm, shows and focuses it, and pumps events so it is ready before a test acts. OnInput
 * appends each event to Sent as a TSent, which tests compare with operator== and print with
 * operator<<. Picture fills the buffer VideoTarget hands out and then calls VideoDone. Mouse and
 * Key deliver events at once through sendEvent.
 */
#pragma once
// A viewer window for offscreen tests: shown, focused, every input event it raises recorded.
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <vector>

#include "client/session/KelvoViewer.h"

namespace kelvo {

struct TSent {
  int Kind, X, Y, Data;
  bool operator==(const TSent&) const = default;
};

inline std::ostream& operator<<(std::ostream& AOut, const TSent& AEvent) {
  return AOut << "{" << AEvent.Kind << "," << AEvent.X << "," << AEvent.Y << "," << AEvent.Data << "}";
}

// A viewer of the given size, shown, with every input event recorded.
struct TViewerRig {
  std::unique_ptr<TViewerForm> Form;
  std::vector<TSent> Sent;

  explicit TViewerRig(QSize ASize = {1280, 760}, int AMode = vmFitSmooth)
      : Form(std::make_unique<TViewerForm>("Helping Ann", AMode)) {
    Form->resize(ASize);
    // The lambda captures this, and the form lives only as long as the rig, so Sent is never
    // written after the rig is gone.
    Form->OnInput = [this](std::uint8_t k, std::int16_t x, std::int16_t y, std::int32_t d) {
      Sent.push_back({k, x, y, d});
    };
    Form->show();
    Form->activateWindow();
    Form->FocusPicture();
    // Processing events here lets show, activation and focus take effect before the first
    // synthetic event.
    QApplication::processEvents();
  }

  // A picture of AW x AH filled by AColor (x, y) as 0xRRGGBB.
  template <typename TColor>
  void Picture(int AW, int AH, TColor AColor) {
    std::uint8_t* bits = nullptr;
    std::ptrdiff_t stride = 0;
    Form->VideoTarget(AW, AH, bits, stride);
    for (int y = 0; y < AH; ++y)
      for (int x = 0; x < AW; ++x) reinterpret_cast<std::uint32_t*>(bits + stride * y)[x] = 0xFF000000u | AColor(x, y);
    Form->VideoDone();
  }
  void Picture(int AW, int AH) {
    Picture(AW, AH, [](int, int) { return 0x3366CCu; });
  }

  void Mouse(QEvent::Type AType, QPoint AAt, Qt::MouseButton AButton = Qt::NoButton, Qt::MouseButtons AHeld = {}) {
    // The global position comes from mapToGlobal so local and screen coordinates agree.
    QMouseEvent e(AType, AAt, Form->mapToGlobal(AAt), AButton, AHeld, Qt::NoModifier);
    QApplication::sendEvent(Form.get(), &e);
  }
  void Key(QEvent::Type AType, Qt::Key AKey, bool AAutoRepeat = false) {
    QKeyEvent e(AType, AKey, Qt::NoModifier, QString(), AAutoRepeat);
    QApplication::sendEvent(Form.get(), &e);
  }
};

inline void SaveShot(QWidget& AWidget, const QString& AName) {
  const char* dir = std::getenv("KELVO_SCREENSHOTS");
  // With KELVO_SCREENSHOTS unset, nothing is saved.
  if (!dir) return;
  QDir().mkpath(dir);
  AWidget.grab().save(QString(dir) + "/" + AName);
}

}  // namespace kelvo
