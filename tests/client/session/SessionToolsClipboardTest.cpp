// The Qt clipboard of the session tools, offscreen: change notices reach the tools, and a
// received text set on the clipboard is not sent back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include "client/session/KelvoToolsClipboard_qt.h"
#include "tests/base/TempDir.h"

using namespace kelvo;

TEST(SessionToolsClipboard, NoticesReachTheToolsWithoutEcho) {
  int argc = 1;
  char name[] = "SessionToolsClipboardTest";
  char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  test::TTempDir dir;
  TMsgChannel channel;
  TToolsSetup setup{&channel, "Ann", "123456789", true, {}};
  std::unique_ptr<TSessionTools> tools;
  int notices = 0;
  TQtToolsClipboard clip([&] {
    ++notices;
    if (tools) tools->ClipboardChanged();
  });
  tools = std::make_unique<TSessionTools>(
      setup, TToolsEnv{&clip, nullptr, {}, {}, dir.Path().string(), (dir / "h.csv").string()});

  QGuiApplication::clipboard()->setText(QString::fromUtf8("copied \xC3\xA9"), QClipboard::Clipboard);
  QApplication::processEvents();
  EXPECT_GE(notices, 1);
  EXPECT_EQ(clip.Text(), std::optional<std::string>("copied \xC3\xA9"));
  EXPECT_EQ(channel.Backlog(), 1u);

  // A text from the other side goes onto the clipboard and its notice sends nothing.
  tools->HandleMessage(TChannelMsg{2, false, Utf8Bytes("from afar")});
  QApplication::processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(), "from afar");
  EXPECT_EQ(channel.Backlog(), 1u);
  tools.reset();
}
