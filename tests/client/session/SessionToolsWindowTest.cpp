// The Qt side of a session's tools offscreen: the chat-and-files window made on first use and
// released safely whichever of tools and window goes first, and the helper's profile picture
// scaled to a longer side of 96 pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <fstream>

#include "client/session/KelvoTools.h"
#include "client/session/KelvoToolsWindow_qt.h"
#include "client/shell/KelvoRealSession.h"
#include "tests/base/TempDir.h"
#include "tests/support/QtTestApp.h"

using namespace kelvo;

namespace {

void App() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  kelvo::testing::EnsureQtApp();
}

void FlushDeletes() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

}  // namespace

TEST(SessionToolsWindow, MadeOnFirstUseShownWhenAskedAndReleasedAfterTheTools) {
  App();
  test::TTempDir dir;
  TMsgChannel channel;
  auto window = std::make_unique<TToolsWindow>();
  std::vector<std::string> lines;
  window->OnLine = [&](const std::string& AText) { lines.push_back(AText); };
  auto tools = std::make_unique<TSessionTools>(
      TToolsSetup{&channel, "Ann", "123456789", true, {}},
      TToolsEnv{window->Clipboard(), nullptr, {}, {}, dir.Path().string(), (dir / "h.csv").string()});
  window->Attach(*tools);
  EXPECT_EQ(window->Form(), nullptr) << "no window before anything is shown in it";

  // A line that is not "shown" makes the window but leaves it hidden; a received chat shows it.
  tools->HandleMessage(TChannelMsg{10, false, Utf8Bytes("pc|ann|Debian")});
  ASSERT_NE(window->Form(), nullptr);
  EXPECT_FALSE(window->Form()->isVisible());
  tools->HandleMessage(TChannelMsg{1, false, Utf8Bytes("hello")});
  EXPECT_TRUE(window->Form()->isVisible());
  EXPECT_EQ(lines.back(), "Other PC: hello");
  EXPECT_TRUE(window->Form()->LogMemo()->toPlainText().contains("Connected to pc (user ann), Debian"));

  // Typing in the window reaches the tools.
  QTest::keyClicks(window->Form()->Input(), "from the window");
  QTest::keyClick(window->Form()->Input(), Qt::Key_Return);
  EXPECT_EQ(channel.Backlog(), 1u);

  // The tools go first (as in a session); the window then no longer reaches them, and goes
  // with its owner.
  QPointer<TToolsForm> form = window->Form();
  tools.reset();
  window->Detach();
  QTest::keyClicks(form->Input(), "after the session");
  QTest::keyClick(form->Input(), Qt::Key_Return);
  EXPECT_EQ(channel.Backlog(), 1u);
  window.reset();
  FlushDeletes();
  EXPECT_TRUE(form.isNull());
}

TEST(SessionToolsWindow, ProfilePictureLongerSideIs96) {
  App();
  test::TTempDir dir;
  struct TCase {
    int W, H, OutW, OutH;
  } cases[] = {{640, 480, 96, 72}, {300, 1000, 29, 96}, {5000, 1, 96, 1}, {50, 50, 96, 96}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
    QImage picture(c.W, c.H, QImage::Format_RGB32);
    picture.fill(QColor(200, 30, 10));
    const std::string path = (dir / "me.png").string();
    ASSERT_TRUE(picture.save(QString::fromStdString(path)));
    TSessionProfile profile;
    ASSERT_TRUE(LoadProfilePicture(path, profile));
    EXPECT_EQ(profile.PictureW, c.OutW);
    EXPECT_EQ(profile.PictureH, c.OutH);
    ASSERT_EQ(profile.PictureBgr.size(), static_cast<std::size_t>(c.OutW) * c.OutH * 3);
    // Blue, green, red in that order.
    EXPECT_NEAR(profile.PictureBgr[0], 10, 2);
    EXPECT_NEAR(profile.PictureBgr[1], 30, 2);
    EXPECT_NEAR(profile.PictureBgr[2], 200, 2);
  }
  TSessionProfile none;
  std::ofstream(dir / "broken.png") << "not a picture";
  EXPECT_FALSE(LoadProfilePicture((dir / "broken.png").string(), none));
  EXPECT_FALSE(LoadProfilePicture((dir / "missing.png").string(), none));
  EXPECT_TRUE(none.PictureBgr.empty());
}
