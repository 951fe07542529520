#pragma once
// The desktop clipboard (CLIPBOARD selection) for the session tools through QClipboard, with
// its change notices.
#include <QObject>
#include <functional>

#include "client/session/KelvoTools.h"

namespace kelvo {

class TQtToolsClipboard final : public QObject, public IToolsClipboard {
  Q_OBJECT
 public:
  // AOnChanged runs on the GUI thread after every change of the CLIPBOARD selection.
  explicit TQtToolsClipboard(std::function<void()> AOnChanged, QObject* AParent = nullptr);
  std::optional<std::string> Text() override;
  void SetText(const std::string& AText) override;

 private:
  std::function<void()> FOnChanged;
};

}  // namespace kelvo
