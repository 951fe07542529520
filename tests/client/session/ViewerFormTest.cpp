// The viewer window offscreen: where the picture goes in each view mode, the 1:1 edge panning,
// mouse and keyboard turned into input events, the releases when the viewer loses the keyboard,
// the picture size refused before allocating, and a free while a question is open. Screenshots
// by day and by night go to the build's screenshots folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <vector>

#include "client/media/capture/CaptureTypes.h"
#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoButtons.h"
#include "client/shell/KelvoTheme.h"
#include "tests/client/session/ViewerRig.h"

namespace kelvo {
namespace {

// Each case builds a fresh rig with its own window size and mode, then feeds it one plain picture.
// It checks Dest, the rig's picture colour 0x3366CC inside Dest and, when Dest starts right of x =
// 0, a different colour just left of it.
TEST(ViewerForm, PlacesThePictureInEachViewMode) {
  struct TCase {
    const char* Name;
    QSize Window, Picture;
    int Mode;
    QRect Dest;
  } cases[] = {
      // 1280 x 704 below the bar: scale 704/1080, 1252 x 704 at x = 14.
      {"large picture, smooth fit", {1280, 760}, {1920, 1080}, vmFitSmooth, {14, 56, 1252, 704}},
      {"large picture, sharp fit", {1280, 760}, {1920, 1080}, vmFitSharp, {14, 56, 1252, 704}},
      // 1600 x 944 below the bar: scale 944/768, enlarged to 1259 x 944.
      {"small picture enlarged", {1600, 1000}, {1024, 768}, vmFitSmooth, {170, 56, 1259, 944}},
      {"1:1, smaller picture centred", {1280, 760}, {800, 600}, vmOriginal, {240, 108, 800, 600}},
      {"1:1, larger picture from its top left", {1280, 760}, {3000, 2000}, vmOriginal, {0, 56, 3000, 2000}},
  };
  // For the 1:1 cases: 800 x 600 is centred in the 1280 x 704 area below the 56-pixel bar, so x =
  // (1280 - 800) / 2 = 240 and y = 56 + (704 - 600) / 2 = 108. A 3000 x 2000 picture starts at (0,
  // 56) and runs past the window.
  for (const TCase& c : cases) {
    TViewerRig rig(c.Window, c.Mode);
    // Dest stays empty until a picture has arrived.
    EXPECT_TRUE(rig.Form->Dest().isEmpty()) << c.Name << ": nothing before the first picture";
    rig.Picture(c.Picture.width(), c.Picture.height());
    EXPECT_EQ(rig.Form->Dest(), c.Dest) << c.Name;
    const QImage shot = rig.Form->grab().toImage();
    // The centre of the visible part is sampled, because a 1:1 picture larger than the window has
    // its Dest centre outside the form.
    EXPECT_EQ(shot.pixelColor(c.Dest.intersected(rig.Form->rect()).center()), QColor(0x33, 0x66, 0xCC)) << c.Name;
    if (c.Dest.left() > 0) {
      EXPECT_NE(shot.pixelColor(c.Dest.left() - 1, c.Dest.center().y()), QColor(0x33, 0x66, 0xCC)) << c.Name;
    }
    if (c.Mode == vmOriginal) {
      // Nothing to scroll when the picture fits; a move at the right edge does not shift it.
      if (c.Picture.width() < c.Window.width()) {
        // PanStep returns whether the scroll changed. At the right edge nothing moves when the
        // picture is narrower than the window.
        EXPECT_FALSE(rig.Form->PanStep({c.Window.width() - 1, 400})) << c.Name;
      }
      EXPECT_EQ(rig.Form->Scroll(), QPoint(0, 0)) << c.Name;
    }
  }
}

TEST(ViewerForm, SharpFitKeepsPixelsWhereSmoothFitBlends) {
  // A one-pixel black and white checkerboard has no greys, so any grey in the shot comes from
  // scaling.
  auto checker = [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFu : 0x000000u; };
  auto greys = [&](int AMode) {
    TViewerRig rig({1280, 760}, AMode);
    // 16 x 9 is enlarged about 78 times, to 1252 x 704. Sampling every third pixel along the
    // middle row, sharp fit must show only near-black or near-white, while smooth fit blends the
    // cell borders into greys between 30 and 225.
    rig.Picture(16, 9, checker);
    const QImage shot = rig.Form->grab().toImage();
    int n = 0;
    for (int x = rig.Form->Dest().left(); x < rig.Form->Dest().right(); x += 3) {
      const int g = qGray(shot.pixel(x, rig.Form->Dest().center().y()));
      if (g > 30 && g < 225) ++n;
    }
    return n;
  };
  EXPECT_EQ(greys(vmFitSharp), 0);
  EXPECT_GT(greys(vmFitSmooth), 0);
}

TEST(ViewerForm, OriginalSizeScrollsSixteenPixelsPerStepAtTheEdges) {
  TViewerRig rig({1280, 760}, vmOriginal);
  // The first 16 columns are red and the rest green, so one 16-pixel step hides all the red.
  rig.Picture(3000, 2000, [](int x, int) { return x < 16 ? 0xFF0000u : 0x00FF00u; });
  // The pointer on the last column scrolls 16 pixels to the right per call.
  ASSERT_TRUE(rig.Form->PanStep({1279, 400}));
  EXPECT_EQ(rig.Form->Scroll(), QPoint(16, 0));
  ASSERT_TRUE(rig.Form->PanStep({1279, 400}));
  EXPECT_EQ(rig.Form->Scroll(), QPoint(32, 0));
  // Dest moves left by the scroll, to -32 after two steps.
  EXPECT_EQ(rig.Form->Dest().left(), -32);
  // The pointer's new place on the picture is sent as a move.
  ASSERT_FALSE(rig.Sent.empty());
  // At 1:1 the picture starts at the bar's bottom. A move kind of 1 is sent for picture point
  // (1279 + 32, 400 - 56) = (1311, 344).
  EXPECT_EQ(rig.Sent.back(), (TSent{1, 1279 + 32, 400 - 56, 0}));
  // The first red columns are gone after one step back they are still gone; two bring them back.
  EXPECT_TRUE(rig.Form->PanStep({0, 400}));
  EXPECT_EQ(rig.Form->Scroll(), QPoint(16, 0));
  EXPECT_TRUE(rig.Form->PanStep({0, 400}));
  EXPECT_FALSE(rig.Form->PanStep({0, 400})) << "clamped at the left";
  // With the scroll back at 0, column 5 shows red again.
  EXPECT_EQ(rig.Form->grab().toImage().pixelColor(5, 300), QColor(0xFF, 0, 0));
  // Down and 27 pixels in from the right: 2 per step; the middle does not scroll.
  EXPECT_TRUE(rig.Form->PanStep({1280 - 28, 759}));
  // At the bottom row the scroll goes down a full 16, while 27 pixels from the right it goes right
  // by only 2, so the step shrinks with the distance from the edge.
  EXPECT_EQ(rig.Form->Scroll(), QPoint(2, 16));
  EXPECT_FALSE(rig.Form->PanStep({640, 400}));
}

TEST(ViewerForm, MouseGivesOneMovePerRemotePixelAndOnlyThreeButtons) {
  TViewerRig rig;
  // The scale is min(1280 / 100, 704 / 50) = 12.8, giving 1280 x 640 at y = 56 + (704 - 640) / 2 =
  // 88.
  rig.Picture(100, 50);  // enlarged 12.8 times: 1280 x 640 from y = 88
  ASSERT_EQ(rig.Form->Dest(), QRect(0, 88, 1280, 640));
  // Window x of 5..12 is 12 / 12.8 = 0.94 at most, and y 100 is (100 - 88) / 12.8 = 0.94. All fall
  // on remote pixel (0, 0), so only one move goes out.
  for (int x : {5, 6, 10, 12}) rig.Mouse(QEvent::MouseMove, {x, 100});
  EXPECT_EQ(rig.Sent, (std::vector<TSent>{{1, 0, 0, 0}}));
  rig.Mouse(QEvent::MouseMove, {13, 100});
  // x = 13 gives 13 / 12.8 = 1.02, the next remote pixel, so a second move is sent.
  EXPECT_EQ(rig.Sent.back(), (TSent{1, 1, 0, 0}));
  rig.Sent.clear();
  // (1279, 727) maps to (99.9, 49.9), cut to (99, 49). The right button is sent as button 1.
  rig.Mouse(QEvent::MouseButtonPress, {1279, 727}, Qt::RightButton, Qt::RightButton);
  rig.Mouse(QEvent::MouseButtonRelease, {1279, 727}, Qt::RightButton);
  rig.Mouse(QEvent::MouseButtonPress, {640, 400}, Qt::MiddleButton, Qt::MiddleButton);
  rig.Mouse(QEvent::MouseButtonPress, {640, 400}, Qt::BackButton, Qt::BackButton);
  rig.Mouse(QEvent::MouseButtonRelease, {640, 400}, Qt::ForwardButton);
  // Kind 2 is a press and kind 3 a release. Middle at (640, 400) maps to (50, 24) as button 2.
  // Back and forward send nothing, and presses record no extra move.
  EXPECT_EQ(rig.Sent, (std::vector<TSent>{{2, 99, 49, 1}, {3, 99, 49, 1}, {2, 50, 24, 2}}));
}

TEST(ViewerForm, KeysGoOutAsVirtualKeysAndF11OnlyTogglesFullScreen) {
  TViewerRig rig;
  rig.Picture(640, 360);
  bool shortcutFired = false;
  QShortcut quit(QKeySequence(Qt::Key_Tab), rig.Form.get());
  QObject::connect(&quit, &QShortcut::activated, [&] { shortcutFired = true; });
  rig.Key(QEvent::KeyPress, Qt::Key_A);
  rig.Key(QEvent::KeyRelease, Qt::Key_A, true);  // auto-repeat: presses only
  rig.Key(QEvent::KeyPress, Qt::Key_A, true);
  rig.Key(QEvent::KeyRelease, Qt::Key_A);
  QTest::keyClick(rig.Form.get(), Qt::Key_Tab);
  std::vector<int> got;
  for (const TSent& e : rig.Sent) got.push_back(e.Kind * 1000 + e.Data);
  // Each event is encoded as Kind * 1000 + Data, with 5 a key press and 6 a key release. A is 65
  // and Tab is 9. The auto-repeat release is dropped, while the auto-repeat press goes out again.
  EXPECT_EQ(got, (std::vector<int>{5065, 5065, 6065, 5009, 6009}));
  EXPECT_FALSE(shortcutFired) << "the viewer takes the keys of shortcuts";
  EXPECT_TRUE(rig.Form->hasFocus()) << "Tab does not move the focus";

  rig.Sent.clear();
  // F11 is handled by the viewer itself and switches full screen on.
  QTest::keyClick(rig.Form.get(), Qt::Key_F11);
  QApplication::processEvents();
  EXPECT_TRUE(rig.Form->FullScreen());
  EXPECT_TRUE(rig.Form->isFullScreen());
  EXPECT_EQ(rig.Form->geometry(), rig.Form->screen()->geometry()) << "covers the monitor";
  // The margins above and below the picture differ by at most one pixel, so the picture is centred
  // with no bar taking space.
  EXPECT_LE(std::abs(rig.Form->Dest().top() * 2 + rig.Form->Dest().height() - rig.Form->height()), 1)
      << "no bar in full screen";
  QTest::keyClick(rig.Form.get(), Qt::Key_F11);
  QApplication::processEvents();
  EXPECT_FALSE(rig.Form->FullScreen());
  // Leaving full screen restores the 1280 x 760 window, and the fit matches the first placement
  // case again.
  EXPECT_EQ(rig.Form->size(), QSize(1280, 760));
  EXPECT_EQ(rig.Form->Dest(), QRect(14, 56, 1252, 704)) << "the bar is back";
  EXPECT_TRUE(rig.Sent.empty()) << "F11 is never sent";
}

TEST(ViewerForm, HeldKeysAndButtonsAreReleasedWhenTheViewerLetsGo) {
  // Each of the three ways the viewer can lose input must release a held Shift and a held left
  // button exactly once.
  for (const char* how : {"focus loss", "hide", "close"}) {
    TViewerRig rig;
    rig.Picture(640, 360);
    QWidget other;
    other.setFocusPolicy(Qt::StrongFocus);
    other.show();
    bool closed = false;
    rig.Form->OnUserClose = [&] { closed = true; };
    rig.Key(QEvent::KeyPress, Qt::Key_Shift);
    rig.Mouse(QEvent::MouseButtonPress, {640, 400}, Qt::LeftButton, Qt::LeftButton);
    rig.Sent.clear();
    if (how == std::string("focus loss")) {
      other.activateWindow();
      other.setFocus();
      QApplication::processEvents();
      if (rig.Sent.empty()) {  // the offscreen platform may keep the window active
        QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(rig.Form.get(), &out);
      }
    } else if (how == std::string("hide")) {
      rig.Form->hide();
    } else {
      // RequestClose runs OnUserClose and only hides the form, so rig.Form stays usable below.
      rig.Form->RequestClose();
      EXPECT_TRUE(closed);
      EXPECT_TRUE(rig.Form->isHidden()) << "closing only hides";
    }
    std::vector<std::pair<int, int>> got;
    for (const TSent& e : rig.Sent) got.emplace_back(e.Kind, e.Data);
    // Kind 6 with 0x10 releases Shift, and kind 3 with button 0 releases the left button.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{6, 0x10}, {3, 0}})) << how;
    // Nothing is released twice.
    rig.Sent.clear();
    // A later FocusOut sends nothing, which shows the held state was cleared by the first release.
    QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(rig.Form.get(), &out);
    EXPECT_TRUE(rig.Sent.empty()) << how;
  }
}

TEST(ViewerForm, RefusesPictureSidesOutsideTheRange) {
  TViewerRig rig;
  // Zero, negative and over-8192 sides, and a huge size, must throw EKelvoCapture before any
  // buffer is handed out.
  for (QSize s : {QSize(0, 10), QSize(10, 0), QSize(-1, 5), QSize(8193, 10), QSize(10, 8193), QSize(100000, 100000)}) {
    std::uint8_t* bits = nullptr;
    std::ptrdiff_t stride = 0;
    EXPECT_THROW(rig.Form->VideoTarget(s.width(), s.height(), bits, stride), EKelvoCapture) << s.width() << "x" << s.height();
    // On a throw, bits stays untouched.
    EXPECT_EQ(bits, nullptr);
  }
  std::uint8_t* bits = nullptr;
  std::ptrdiff_t stride = 0;
  // 8192 is the largest side accepted.
  rig.Form->VideoTarget(8192, 1, bits, stride);
  EXPECT_NE(bits, nullptr);
  // Rows are 4 bytes per pixel with no padding: 8192 * 4 = 32768.
  EXPECT_EQ(stride, 8192 * 4);
  int w = 0, h = 0;
  rig.Form->PictureSize(w, h);
  EXPECT_EQ(QSize(w, h), QSize(8192, 1));
}

TEST(ViewerForm, FreedWhileTheRestartQuestionIsOpen) {
  auto owner = std::make_unique<TViewerForm>("Helping Ann");
  TViewerForm* form = owner.get();
  QPointer<TViewerForm> alive(form);
  form->show();
  int restarts = 0;
  form->OnRestart = [&] { ++restarts; };
  // This runs inside the modal loop that AskRestart opens, where the question is the active modal
  // widget.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    // Ownership passes to FreeSafely while the dialog is still running inside the form, so the
    // form must survive until that dialog is gone.
    form->FreeSafely(std::move(owner));
    EXPECT_TRUE(alive) << "kept while the question is open";
    // Yes is clicked on a form that is already being freed.
    box->button(QMessageBox::Yes)->click();
  });
  form->AskRestart();
  // A Yes on a form handed to FreeSafely does not call OnRestart.
  EXPECT_EQ(restarts, 0);
  // The deletion was posted as a DeferredDelete, and it runs only here.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(alive) << "released once the question is gone";

  // Without a dialog the viewer goes at once; a Yes on a live viewer restarts.
  auto other = std::make_unique<TViewerForm>("Helping Bob");
  QPointer<TViewerForm> second(other.get());
  other->OnRestart = [&] { ++restarts; };
  // Yes is clicked on the next turn of the dialog's event loop.
  QTimer::singleShot(0, [] { qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->button(QMessageBox::Yes)->click(); });
  other->AskRestart();
  EXPECT_EQ(restarts, 1);
  TViewerForm* raw = other.get();
  // With no dialog open, FreeSafely deletes at once, since no posted events are processed before
  // the check.
  raw->FreeSafely(std::move(other));
  EXPECT_FALSE(second);
}

TEST(ViewerForm, ToolBarLayoutPassesAtThreeWidths) {
  // Wide: normal buttons with the info area. Narrow: compact without it. In between, compact
  // buttons keep the info area where an icon font makes them narrower, else it goes too.
  struct TCase {
    int Width, MinPass, MaxPass;
  } cases[] = {{1700, 1, 1}, {1150, 2, 3}, {700, 3, 3}};
  for (const TCase& c : cases) {
    TViewerRig rig({c.Width, 600});
    const int pass = rig.Form->BarPass();
    EXPECT_GE(pass, c.MinPass) << c.Width;
    EXPECT_LE(pass, c.MaxPass) << c.Width;
    // The info area is 250 wide in passes 1 and 2, and absent in pass 3.
    EXPECT_EQ(rig.Form->InfoWidth(), pass < 3 ? 250 : 0) << c.Width;
    ui::TBarButton* chat = rig.Form->BarButton("Chat && files");
    ui::TBarButton* restart = rig.Form->BarButton("Restart PC");
    ui::TBarButton* record = rig.Form->BarButton("Record");
    ui::TBarButton* close = rig.Form->BarButton("Disconnect");
    ASSERT_TRUE(chat && restart && record && close);
    // Chat starts 19 pixels after the info area, or at 19 when there is none.
    EXPECT_EQ(chat->x(), rig.Form->InfoWidth() + 19) << c.Width;
    EXPECT_EQ(close->geometry().right(), c.Width - 13) << "Disconnect is right-aligned";
    if (pass < 3) {
      // In passes 1 and 2, more than 112 pixels stay free between Record and Disconnect.
      EXPECT_LT(record->geometry().right(), c.Width - close->width() - 112) << c.Width;
    }
    // Three runs between the separators, each on its tray.
    ASSERT_EQ(rig.Form->Trays().size(), 3u) << c.Width;
    EXPECT_TRUE(rig.Form->Trays()[0].contains(chat->geometry())) << c.Width;
    EXPECT_TRUE(rig.Form->Trays()[1].contains(rig.Form->ScreenBox()->geometry())) << c.Width;
    EXPECT_TRUE(rig.Form->Trays()[2].contains(restart->geometry())) << c.Width;
    SaveShot(*rig.Form, QString("viewer-bar-%1.png").arg(c.Width));
  }
}

TEST(ViewerForm, ViewMenuAndMute) {
  TViewerRig rig;
  rig.Picture(800, 600);
  std::vector<bool> muted;
  rig.Form->OnMute = [&](bool AOn) { muted.push_back(AOn); };
  ui::TBarButton* mute = rig.Form->BarButton("Mute");
  ASSERT_TRUE(mute);
  // Each click flips the mute state and reports it, first true then false.
  mute->OnClick();
  mute->OnClick();
  EXPECT_EQ(muted, (std::vector<bool>{true, false}));
  auto* menu = rig.Form->findChild<QMenu*>();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->actions().size(), 3);
  // The third view action is 1:1, placing 800 x 600 at (240, 108) as in the placement cases.
  menu->actions()[2]->trigger();
  EXPECT_EQ(rig.Form->ViewMode(), vmOriginal);
  EXPECT_EQ(rig.Form->Dest(), QRect(240, 108, 800, 600));
  // The second view action is sharp fit.
  menu->actions()[1]->trigger();
  EXPECT_EQ(rig.Form->ViewMode(), vmFitSharp);
  EXPECT_EQ(TViewerForm("x", 7).ViewMode(), vmFitSmooth) << "a Scale setting outside 0..2 means smooth fit";
}

TEST(ViewerForm, DroppedFilesAreSentWithoutFolders) {
  TViewerRig rig;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString a = dir.filePath("a.txt"), b = dir.filePath("b c.pdf"), folder = dir.filePath("sub");
  for (const QString& f : {a, b}) {
    QFile file(f);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QDir().mkdir(folder));
  std::vector<std::vector<std::string>> sent;
  rig.Form->OnSendFiles = [&](const std::vector<std::string>& AFiles) { sent.push_back(AFiles); };
  EXPECT_TRUE(rig.Form->acceptDrops());
  // The folder is skipped, and the files keep their drop order. The path with a space passes
  // unchanged.
  rig.Form->DropFiles({QUrl::fromLocalFile(a), QUrl::fromLocalFile(folder), QUrl::fromLocalFile(b)});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{a.toStdString(), b.toStdString()}));
  // Only a folder: nothing is sent.
  rig.Form->DropFiles({QUrl::fromLocalFile(folder)});
  // A drop holding only folders does not call OnSendFiles at all.
  EXPECT_EQ(sent.size(), 1u);
}

TEST(ViewerForm, WaitingTextNoticeAndScreenshotsByDayAndNight) {
  for (bool night : {false, true}) {
    // The night look is process-wide, so it is reset after the loop.
    ui::SetNightLook(night);
    TViewerRig rig;
    rig.Form->SetSessionInfo("Ann's laptop", "Control - 123 456 789");
    QImage waiting = rig.Form->grab().toImage();
    SaveShot(*rig.Form, night ? "viewer-waiting-night.png" : "viewer-waiting-day.png");
    int light = 0;
    // Pixels lighter than grey 150 are counted in a strip just below the 56-pixel bar, where the
    // waiting text is drawn.
    for (int y = 72; y < 90; ++y)
      for (int x = 16; x < 200; ++x) light += qGray(waiting.pixel(x, y)) > 150;
    EXPECT_GT(light, 20) << "the waiting text";

    rig.Picture(1920, 1080, [](int x, int y) { return ((x / 120 + y / 120) % 2) ? 0x2F6FB0u : 0xE8E8E8u; });
    rig.Form->SetNotice("The other PC shows a secure screen <b>now</b>");
    const QImage shot = rig.Form->grab().toImage();
    SaveShot(*rig.Form, night ? "viewer-fit-night.png" : "viewer-fit-day.png");
    // The notice band starts right below the bar, so y = 60 is inside it.
    EXPECT_EQ(shot.pixelColor(4, 60), QColor(0xEA, 0x7A, 0x10)) << "the notice band";
    // y = 102 lies 2 pixels below a 44-pixel band starting at 56.
    EXPECT_NE(shot.pixelColor(4, 56 + 44 + 2), QColor(0xEA, 0x7A, 0x10)) << "44 pixels high";
  }
  // Later tests in this process start from the day look.
  ui::SetNightLook(false);
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  // The platform is chosen before QApplication is built, so the tests need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
