// The chat-and-files window offscreen, joined to real session tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "client/session/KelvoTools.h"
#include "client/session/KelvoToolsForm.h"
#include "tests/base/TempDir.h"

using namespace kelvo;

// Uses real tools with their history file in a temporary folder. The partner name carries markup,
// which must appear literally in the title and log.
TEST(SessionToolsForm, ChatFilesAndSafeRelease) {
  int argc = 1;
  char name[] = "SessionToolsFormTest";
  char* argv[] = {name, nullptr};
  // Must be set before QApplication is constructed, since that picks the platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  test::TTempDir dir;
  TMsgChannel channel;
  TToolsSetup setup{&channel, "Ann <b>", "123456789", true, {}};
  TSessionTools tools(setup, TToolsEnv{nullptr, nullptr, {}, {}, dir.Path().string(), (dir / "h.csv").string()});
  QPointer<TToolsForm> form = new TToolsForm("Ann <b>", "123456789");
  BindToolsForm(tools, *form);
  EXPECT_EQ(form->windowTitle().toStdString(), "Kelvo Out - chat and files with Ann <b> (123456789)");

  // Return sends the typed line: one message reaches the channel and the input field clears.
  QTest::keyClicks(form->Input(), "  hello  ");
  QTest::keyClick(form->Input(), Qt::Key_Return);
  EXPECT_EQ(channel.Backlog(), 1u);
  EXPECT_TRUE(form->Input()->text().isEmpty());
  // A received line makes the hidden form visible, and its markup shows as plain text in the log.
  tools.HandleMessage(TChannelMsg{1, false, Utf8Bytes("<i>hi</i>")});
  EXPECT_TRUE(form->isVisible()) << "a received line shows the window";
  QString log = form->LogMemo()->toPlainText();
  EXPECT_TRUE(log.contains("  You: hello")) << log.toStdString();
  EXPECT_TRUE(log.contains("  Other PC: <i>hi</i>")) << log.toStdString();

  // Dropped paths: only regular files are queued (a pipe would block the reader).
  std::ofstream(dir / "a.txt") << "x";
  ::mkfifo((dir / "pipe").c_str(), 0600);
  // A regular file, a pipe and a folder are dropped together; only a.txt must be reported as
  // queued.
  form->DropUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "a.txt").string())),
                 QUrl::fromLocalFile(QString::fromStdString((dir / "pipe").string())),
                 QUrl::fromLocalFile(QString::fromStdString(dir.Path().string()))});
  log = form->LogMemo()->toPlainText();
  EXPECT_TRUE(log.contains("Queued to send: a.txt"));
  EXPECT_FALSE(log.contains("pipe"));

  // Saves a picture of the form only when the variable names a folder.
  if (const char* shots = std::getenv("KELVO_SCREENSHOTS")) {
    std::filesystem::create_directories(shots);
    form->grab().save(QString::fromUtf8(shots) + "/session-tools-form.png");
  }
  // Release must delete the form later; once deferred deletes are flushed, the QPointer reads
  // null.
  form->Release();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
}
