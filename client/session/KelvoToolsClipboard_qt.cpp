/*
 * Adapts the Qt clipboard to IToolsClipboard. Only changes to the Clipboard mode (not the
 * selection) reach the callback, and any exception from it is swallowed inside the signal handler.
 * Text returns nothing when the clipboard holds no text.
 */
#include "client/session/KelvoToolsClipboard_qt.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace kelvo {

TQtToolsClipboard::TQtToolsClipboard(std::function<void()> AOnChanged, QObject* AParent)
    : QObject(AParent), FOnChanged(std::move(AOnChanged)) {
  connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode AMode) {
    if (AMode != QClipboard::Clipboard || !FOnChanged) return;
    try {
      FOnChanged();
    } catch (...) {
      // A clipboard notice never lets an error into the event loop.
    }
  });
}

std::optional<std::string> TQtToolsClipboard::Text() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!data || !data->hasText()) return std::nullopt;
  // toStdString gives UTF-8, which ClipboardChanged measures in bytes and characters.
  return data->text().toStdString();
}

void TQtToolsClipboard::SetText(const std::string& AText) {
  // Plain text is written to the Clipboard mode only.
  QGuiApplication::clipboard()->setText(QString::fromStdString(AText), QClipboard::Clipboard);
}

}  // namespace kelvo
