/*
 * Builds a session's chat-and-files window and connects it to the tools. Buttons, Enter and drops
 * go to private handlers that forward to the On* callbacks, which BindToolsForm fills with calls
 * into TSessionTools while pointing the tools' log and progress at the window through a QPointer.
 * Release and PickFiles work together: a Release during the file dialog only hides the window and
 * sets a flag, and PickFiles deletes it once the dialog returns.
 */
#include "client/session/KelvoToolsForm.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTime>
#include <QUrl>
#include <QVBoxLayout>

#include "client/session/KelvoTools.h"
#include "platform/UserPaths.h"

namespace kelvo {

TToolsForm::TToolsForm(const std::string& APartnerName, const std::string& APartnerID, QWidget* AParent)
    : QWidget(AParent, Qt::Window) {
  // The partner shows as "Name (ID)", or only the ID when the name is empty.
  std::string who = APartnerName.empty() ? APartnerID : APartnerName + " (" + APartnerID + ")";
  setWindowTitle(QString::fromStdString("Kelvo Out - chat and files with " + who));
  resize(520, 380);
  setAcceptDrops(true);
  auto* sendFiles = new QPushButton("Send files...", this);
  auto* openReceived = new QPushButton("Open received files", this);
  FShareClip = new QCheckBox("Share clipboard", this);
  // Sharing starts on; only later toggles reach OnShareClipboard.
  FShareClip->setChecked(true);
  FProgress = new QLabel(this);
  // Plain text, so a file name is never read as rich text.
  FProgress->setTextFormat(Qt::PlainText);
  auto* top = new QHBoxLayout;
  top->addWidget(sendFiles);
  top->addWidget(openReceived);
  top->addWidget(FShareClip);
  top->addWidget(FProgress, 1);
  FLog = new QPlainTextEdit(this);
  FLog->setReadOnly(true);
  FLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  FLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  FLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FInput = new QLineEdit(this);
  auto* send = new QPushButton("Send", this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(FInput, 1);
  bottom->addWidget(send);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addWidget(FLog, 1);
  all->addLayout(bottom);
  connect(send, &QPushButton::clicked, this, [this] { SendClicked(); });
  connect(FInput, &QLineEdit::returnPressed, this, [this] { SendClicked(); });
  connect(sendFiles, &QPushButton::clicked, this, [this] { PickFiles(); });
  connect(openReceived, &QPushButton::clicked, this, [this] { OpenReceived(); });
  connect(FShareClip, &QCheckBox::toggled, this, [this](bool AOn) {
    if (OnShareClipboard) OnShareClipboard(AOn);
  });
}

void TToolsForm::AddLine(const std::string& AText, bool AShow) {
  FLog->appendPlainText(QTime::currentTime().toString("hh:mm") + "  " + QString::fromStdString(AText));
  if (AShow && !isVisible()) show();
  if (AShow) raise();
}

void TToolsForm::SetProgress(const std::string& AText) { FProgress->setText(QString::fromStdString(AText)); }

bool TToolsForm::ShareClipboard() const { return FShareClip->isChecked(); }

void TToolsForm::SendClicked() {
  // Whitespace-only input is not sent; the input clears before the callback, and an exception it
  // throws becomes a "Not sent" line without raising the window.
  std::string text = FInput->text().trimmed().toStdString();
  if (text.empty()) return;
  FInput->clear();
  try {
    if (OnSendText) OnSendText(text);
  } catch (const std::exception& e) {
    AddLine(std::string("Not sent: ") + e.what(), false);
  }
}

void TToolsForm::PickFiles() {
  // The dialog runs its own event loop, so Release can arrive meanwhile; then the window is
  // deleted and nothing is sent.
  FInDialog = true;
  QStringList files = QFileDialog::getOpenFileNames(this, "Send files to the other PC");
  FInDialog = false;
  if (FFreeAfterDialog) {
    deleteLater();
    return;
  }
  std::vector<std::string> paths;
  for (const QString& f : files) paths.push_back(f.toStdString());
  if (!paths.empty() && OnSendFiles) OnSendFiles(paths);
}

void TToolsForm::OpenReceived() {
  // Empty after Release, so the button then does nothing.
  if (!ReceiveFolder) return;
  std::string folder = ReceiveFolder();
  try {
    // The folder is created first so there is something to open.
    MakeFolders(folder, 0755);
  } catch (const std::exception& e) {
    AddLine(std::string("Could not open the folder: ") + e.what(), false);
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
}

void TToolsForm::Release() {
  // Cleared so no click reaches tools that may be freed.
  OnSendText = nullptr;
  OnSendFiles = nullptr;
  OnShareClipboard = nullptr;
  ReceiveFolder = nullptr;
  if (FInDialog) {
    FFreeAfterDialog = true;
    hide();
  } else {
    deleteLater();
  }
}

void TToolsForm::dragEnterEvent(QDragEnterEvent* AEvent) {
  if (AEvent->mimeData()->hasUrls()) AEvent->acceptProposedAction();
}

void TToolsForm::dropEvent(QDropEvent* AEvent) {
  DropUrls(AEvent->mimeData()->urls());
  AEvent->acceptProposedAction();
}

void TToolsForm::DropUrls(const QList<QUrl>& AUrls) {
  std::vector<std::string> paths;
  for (const QUrl& url : AUrls)
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  // Only local URLs count; SendFiles then skips anything not a regular file.
  if (!paths.empty() && OnSendFiles) OnSendFiles(paths);
}

void BindToolsForm(TSessionTools& ATools, TToolsForm& AForm) {
  // The window may go before the tools: they reach it only while it exists.
  QPointer<TToolsForm> form(&AForm);
  ATools.OnLog = [form](const std::string& AText, bool AShow) {
    if (form) form->AddLine(AText, AShow);
  };
  ATools.OnProgressText = [form](const std::string& AText) {
    if (form) form->SetProgress(AText);
  };
  // These capture the tools by reference; Release and TToolsWindow::Detach clear them before the
  // tools go.
  AForm.OnSendText = [&ATools](const std::string& AText) { ATools.SendChat(AText); };
  AForm.OnSendFiles = [&ATools](const std::vector<std::string>& AFiles) { ATools.SendFiles(AFiles); };
  AForm.OnShareClipboard = [&ATools](bool AOn) { ATools.SetShareClipboard(AOn); };
  AForm.ReceiveFolder = [&ATools] { return ATools.ReceiveFolder(); };
}

}  // namespace kelvo
