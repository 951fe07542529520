#pragma once
// The chat-and-files window of a session: log, progress, clipboard switch, a one-line input
// with Send, file sending by dialog or by dropping files.
#include <QList>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QUrl;

namespace kelvo {

class TSessionTools;

class TToolsForm final : public QWidget {
 public:
  TToolsForm(const std::string& APartnerName, const std::string& APartnerID, QWidget* AParent = nullptr);

  // Adds "hh:nn  text" to the log; AShow brings the window up.
  void AddLine(const std::string& AText, bool AShow);
  void SetProgress(const std::string& AText);
  bool ShareClipboard() const;
  QLineEdit* Input() const { return FInput; }
  QPlainTextEdit* LogMemo() const { return FLog; }
  // Dropped files: the regular files among them are sent (folders, pipes and devices skipped).
  void DropUrls(const QList<QUrl>& AUrls);
  // Frees the window now, or after its file dialog when one is open.
  void Release();

  std::function<void(const std::string& AText)> OnSendText;
  std::function<void(const std::vector<std::string>& AFiles)> OnSendFiles;
  std::function<void(bool AOn)> OnShareClipboard;
  std::function<std::string()> ReceiveFolder;

 protected:
  void dragEnterEvent(QDragEnterEvent* AEvent) override;
  void dropEvent(QDropEvent* AEvent) override;

 private:
  void SendClicked();
  void PickFiles();
  void OpenReceived();

  QPlainTextEdit* FLog;
  QLineEdit* FInput;
  QLabel* FProgress;
  QCheckBox* FShareClip;
  bool FInDialog = false, FFreeAfterDialog = false;
};

// Joins a tools instance and its window: log lines, progress, chat, files and the switch.
void BindToolsForm(TSessionTools& ATools, TToolsForm& AForm);

}  // namespace kelvo
