/*
 * Connects one TSessionTools to its Qt clipboard and chat window. Attach routes log lines and
 * progress to the window, creating it on the first line; Detach and the destructor cut the links
 * so no freed tools are reached.
 */
#include "client/session/KelvoToolsWindow_qt.h"

namespace kelvo {

TToolsWindow::~TToolsWindow() {
  Detach();
  // Release frees the window now or after its open dialog.
  if (FForm) FForm->Release();
}

IToolsClipboard* TToolsWindow::Clipboard() {
  if (!FClipboard)
    FClipboard = std::make_unique<TQtToolsClipboard>([this] {
      // After Detach FTools is null and notices are dropped.
      if (FTools) FTools->ClipboardChanged();
    });
  return FClipboard.get();
}

void TToolsWindow::Attach(TSessionTools& ATools) {
  FTools = &ATools;
  ATools.OnLog = [this](const std::string& AText, bool AShow) {
    if (OnLine) OnLine(AText);
    // Null once detached, so no window is made then.
    TToolsForm* form = EnsureForm();
    if (form) form->AddLine(AText, AShow);
  };
  ATools.OnProgressText = [this](const std::string& AText) {
    if (FForm) FForm->SetProgress(AText);
  };
}

void TToolsWindow::Detach() {
  FTools = nullptr;
  if (!FForm) return;
  FForm->OnSendText = nullptr;
  FForm->OnSendFiles = nullptr;
  FForm->OnShareClipboard = nullptr;
  FForm->ReceiveFolder = nullptr;
}

void TToolsWindow::ShowTools() {
  TToolsForm* form = EnsureForm();
  if (!form) return;
  form->show();
  form->raise();
  form->activateWindow();
}

TToolsForm* TToolsWindow::EnsureForm() {
  if (FForm) return FForm.data();
  if (!FTools) return nullptr;
  auto* form = new TToolsForm(FTools->PartnerName(), FTools->PartnerID());
  FForm = form;
  BindToolsForm(*FTools, *form);
  // BindToolsForm points the log at the window it was given; keep creating it on demand.
  Attach(*FTools);
  return form;
}

}  // namespace kelvo
