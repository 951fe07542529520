#pragma once
// The Qt side of one session's tools: the desktop clipboard with its change notices, and the
// chat-and-files window, created on first use (a log line or ShowTools) and released safely
// when this object goes. Made for each tools instance by the session's owner; it must go after
// the tools (the tools still log while they are freed) and never touches them once they are gone.
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "client/session/KelvoTools.h"
#include "client/session/KelvoToolsClipboard_qt.h"
#include "client/session/KelvoToolsForm.h"

namespace kelvo {

class TToolsWindow {
 public:
  TToolsWindow() = default;
  ~TToolsWindow();
  TToolsWindow(const TToolsWindow&) = delete;
  TToolsWindow& operator=(const TToolsWindow&) = delete;

  // The clipboard for TToolsEnv; its notices go to the attached tools.
  IToolsClipboard* Clipboard();
  // Joins a new tools instance (its log lines, progress and clipboard notices).
  void Attach(TSessionTools& ATools);
  // Forgets the tools (they are being freed); the window stays until this object goes.
  void Detach();
  // Creates the window if needed, shows it and brings it to the front.
  void ShowTools();
  TToolsForm* Form() const { return FForm.data(); }

  // Every log line of the tools, as it goes to the window (for the program's event lines).
  std::function<void(const std::string& AText)> OnLine;

 private:
  TToolsForm* EnsureForm();

  TSessionTools* FTools = nullptr;
  std::unique_ptr<TQtToolsClipboard> FClipboard;
  QPointer<TToolsForm> FForm;
};

}  // namespace kelvo
