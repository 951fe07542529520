// The viewer's recording, monitor list with its thumbnail strip, transfer panel and full-screen
// bar, offscreen.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "client/shell/KelvoButtons.h"
#include "tests/client/session/ViewerRig.h"

namespace kelvo {
namespace {

struct TMessages {
  // Each OnMessage call is kept as (error flag, text) in the order received.
  std::vector<std::pair<bool, QString>> All;
  void Attach(TViewerForm& AForm) {
    AForm.OnMessage = [this](bool AError, const QString& AText) { All.emplace_back(AError, AText); };
  }
};

QByteArray FileStart(const QString& APath, int ABytes) {
  QFile f(APath);
  // An unreadable file gives an empty array, so the comparisons fail instead of reading garbage.
  return f.open(QIODevice::ReadOnly) ? f.read(ABytes) : QByteArray();
}

TEST(ViewerParts, RecordingNeedsAPictureAndNeverReplacesAFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath("videos/Kelvo Out");
  TViewerRig rig;
  TMessages messages;
  messages.Attach(*rig.Form);
  // RecordFolder returns the path with the surrounding spaces trimmed.
  rig.Form->SetRecordFolder("  " + folder.toStdString() + " ");
  EXPECT_EQ(rig.Form->RecordFolder(), folder);

  // No picture yet, and a picture too small: nothing is created.
  rig.Form->BarButton("Record")->OnClick();
  rig.Picture(15, 200);
  // A 15-pixel-wide picture is refused with the same message as no picture at all.
  rig.Form->StartRecording();
  ASSERT_EQ(messages.All.size(), 2u);
  for (const auto& [error, text] : messages.All) {
    EXPECT_FALSE(error);
    EXPECT_EQ(text, "There is no picture to record yet.");
  }
  EXPECT_FALSE(rig.Form->Recording());
  // A refused start creates nothing, not even the folder.
  EXPECT_FALSE(QDir(folder).exists());
  messages.All.clear();

  // Files already there for this second and the next: the recording takes a numbered name and
  // leaves them as they were. A picture wider than 1920 is recorded at 1920 wide.
  QDir().mkpath(folder);
  const QDateTime now = QDateTime::currentDateTime();
  std::vector<QString> taken;
  for (int s = 0; s < 3; ++s) {
    // The files are named as a recording would be, for this second and the next two. Whichever of
    // those seconds the recording starts in, its plain name is already taken.
    taken.push_back(folder + "/Kelvo Out " + now.addSecs(s).toString("yyyy-MM-dd hh.mm.ss") + ".mp4");
    QFile f(taken.back());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
  }
  rig.Picture(2560, 1440);
  rig.Form->BarButton("Record")->OnClick();
  ASSERT_TRUE(rig.Form->Recording()) << (messages.All.empty() ? QString() : messages.All[0].second).toStdString();
  const QString file = rig.Form->RecordFile();
  // The first free numbered name ends in " (2)".
  EXPECT_TRUE(file.endsWith(" (2).mp4")) << file.toStdString();
  EXPECT_TRUE(file.startsWith(folder + "/Kelvo Out ")) << file.toStdString();
  for (int i = 0; i < 4; ++i) rig.Form->RecordFrame();
  rig.Form->BarButton("Record")->OnClick();  // "Stop"
  EXPECT_FALSE(rig.Form->Recording());
  ASSERT_EQ(messages.All.size(), 1u);
  EXPECT_FALSE(messages.All[0].first);
  EXPECT_EQ(messages.All[0].second, "Recording saved:\n" + file);
  // An MP4 file starts with a 4-byte box size followed by the box type "ftyp".
  EXPECT_EQ(FileStart(file, 8).mid(4, 4), QByteArray("ftyp")) << "an MP4 file";
  // Files already in the folder keep their contents.
  for (const QString& t : taken) EXPECT_EQ(FileStart(t, 10), QByteArray("keep")) << t.toStdString();
}

TEST(ViewerParts, RecordingErrorsAreShownAndClosingFinishesSilently) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The folder cannot be made: a file is in the way.
  QFile blocker(dir.filePath("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  TViewerRig rig;
  TMessages messages;
  messages.Attach(*rig.Form);
  rig.Picture(320, 200);
  rig.Form->SetRecordFolder(dir.filePath("blocked/sub").toStdString());
  rig.Form->StartRecording();
  EXPECT_FALSE(rig.Form->Recording());
  ASSERT_EQ(messages.All.size(), 1u);
  // A failed start is reported with the error flag set.
  EXPECT_TRUE(messages.All[0].first);
  EXPECT_TRUE(messages.All[0].second.startsWith("Recording could not start: ")) << messages.All[0].second.toStdString();

  // Closing the window completes the file without a word.
  messages.All.clear();
  rig.Form->SetRecordFolder(dir.filePath("ok").toStdString());
  rig.Form->StartRecording();
  ASSERT_TRUE(rig.Form->Recording());
  const QString file = rig.Form->RecordFile();
  rig.Form->RecordFrame();
  // Closing ends the recording without any message, and the file is still written completely.
  rig.Form->RequestClose();
  EXPECT_FALSE(rig.Form->Recording());
  EXPECT_TRUE(messages.All.empty());
  EXPECT_EQ(FileStart(file, 8).mid(4, 4), QByteArray("ftyp"));
}

TEST(ViewerParts, ScreenListAndThumbnailStrip) {
  TViewerRig rig;
  rig.Picture(800, 450);
  std::vector<int> picked;
  std::vector<bool> thumbsShown;
  rig.Form->OnPickScreen = [&](int AIndex) { picked.push_back(AIndex); };
  rig.Form->OnShowThumbs = [&](bool AOn) { thumbsShown.push_back(AOn); };
  // Monitor 0 gets a red thumbnail, 1 a green one, and 2 a null image.
  rig.Form->OnGetThumb = [](int AIndex) {
    QImage thumb(160, 90, QImage::Format_RGB32);
    thumb.fill(AIndex == 0 ? QColor(0xCC, 0x22, 0x22) : QColor(0x22, 0xAA, 0x44));
    return AIndex == 2 ? QImage() : thumb;  // no thumbnail yet for the third
  };
  QComboBox* list = rig.Form->ScreenBox();
  EXPECT_EQ(list->currentText(), "Main screen");
  // With no list from the session, one disabled "Main screen" entry is shown.
  EXPECT_FALSE(list->isEnabled());

  rig.Form->SetScreens(3, 1);
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  // Labels count from 1, and the main monitor (index 1) is marked.
  EXPECT_EQ(items, (QStringList{"Screen 1", "Screen 2 (main)", "Screen 3"}));
  EXPECT_TRUE(list->isEnabled());
  EXPECT_EQ(rig.Form->CurrentScreen(), 1);
  EXPECT_TRUE(picked.empty()) << "filling the list picks nothing";
  QWidget* strip = rig.Form->Strip();
  EXPECT_TRUE(strip->isVisible());
  // The strip sits 16 pixels in from the left and 16 below the 56-pixel bar. It is 3 slots of 176
  // plus 8 wide, and 118 high.
  EXPECT_EQ(strip->geometry(), QRect(16, 56 + 16, 176 * 3 + 8, 118));
  EXPECT_EQ(thumbsShown, (std::vector<bool>{true}));
  QApplication::processEvents();
  SaveShot(*rig.Form, "viewer-thumbnails.png");
  const QImage shot = strip->grab().toImage();
  // Slot i starts at x = 8 + 176 * i. The point 84 across and 30 down from the slot's top is
  // inside the fitted thumbnail.
  EXPECT_EQ(shot.pixelColor(8 + 84, 20 + 30), QColor(0xCC, 0x22, 0x22)) << "screen 1's thumbnail, fitted";
  EXPECT_EQ(shot.pixelColor(8 + 176 + 84, 20 + 30), QColor(0x22, 0xAA, 0x44));
  EXPECT_EQ(shot.pixelColor(8 + 352 + 84, 20 + 30), QColor(Qt::black)) << "no thumbnail: black";
  // A white frame, wider around the monitor shown.
  EXPECT_EQ(shot.pixelColor(8 + 176 + 3, 20 + 45), QColor(Qt::white));
  EXPECT_NE(shot.pixelColor(8 + 3, 20 + 45), QColor(Qt::white));

  // The list and a thumbnail pick; SelectScreen (the session) does not.
  list->setCurrentIndex(2);
  rig.Form->SelectScreen(0);
  EXPECT_EQ(list->currentIndex(), 0);
  rig.Mouse(QEvent::MouseButtonPress, {}, Qt::LeftButton, Qt::LeftButton);  // on the picture: not a pick
  QWidget* third = strip->childAt(8 + 352 + 20, 40);
  ASSERT_TRUE(third);
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(20, 20), third->mapToGlobal(QPointF(20, 20)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // Clicking the third thumbnail reports 2 again, making two picks in all.
  QApplication::sendEvent(third, &click);
  EXPECT_EQ(picked, (std::vector<int>{2, 2}));
  EXPECT_EQ(rig.Form->CurrentScreen(), 2);

  // "Hide screens" hides the strip; dragging keeps it below the bar and inside the window.
  ui::TBarButton* screens = rig.Form->BarButton("Hide screens");  // "Show screens" while hidden
  ASSERT_TRUE(screens && screens->isVisible());
  // The first click hides the strip and reports false, the second shows it and reports true.
  screens->OnClick();
  EXPECT_FALSE(strip->isVisible());
  EXPECT_FALSE(rig.Form->StripOpen());
  screens->OnClick();
  EXPECT_EQ(thumbsShown, (std::vector<bool>{true, false, true}));
  // A press at y = 5 in the strip starts a drag. A move far up and left is clamped to (0, 56),
  // just below the bar.
  QMouseEvent grab(QEvent::MouseButtonPress, QPointF(100, 5), strip->mapToGlobal(QPointF(100, 5)), Qt::LeftButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(strip, &grab);
  QMouseEvent drag(QEvent::MouseMove, QPointF(-3000, -3000), strip->mapToGlobal(QPointF(-3000, -3000)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(strip, &drag);
  EXPECT_EQ(strip->pos(), QPoint(0, 56));

  // One monitor: no list, no strip, no button.
  rig.Form->SetScreens(1, 0);
  EXPECT_FALSE(list->isEnabled());
  EXPECT_FALSE(strip->isVisible());
  EXPECT_FALSE(screens->isVisible());
  // With a single monitor the strip is closed and reported as hidden.
  EXPECT_EQ(thumbsShown.back(), false);
}

TEST(ViewerParts, TransferPanel) {
  // The window is 1600 wide, so the bar has room for the panel.
  TViewerRig rig({1600, 700});
  int cancels = 0;
  rig.Form->OnCancelSend = [&] { ++cancels; };
  QWidget* panel = rig.Form->TransferPanel();
  EXPECT_FALSE(panel->isVisible());
  // Two more files follow after this one, so TransferText adds "(+2 more)".
  rig.Form->SetTransfer("report <b>2024</b>.pdf", 1, 3, 2);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(rig.Form->TransferText(), "Sending report <b>2024</b>.pdf (+2 more)");
  // The position is out of 1000, so 1 of 3 gives 1000 * 1 / 3 = 333.
  EXPECT_EQ(rig.Form->TransferPosition(), 333);
  EXPECT_EQ(panel->width(), 360);
  EXPECT_LT(panel->geometry().right(), rig.Form->BarButton("Disconnect")->x()) << "left of Disconnect";
  ui::TBarButton* record = rig.Form->BarButton("Record");
  EXPECT_LT(record->geometry().right(), panel->x()) << "the bar makes room for the panel";
  SaveShot(*rig.Form, "viewer-transfer.png");
  rig.Form->SetTransfer("last.txt", 5, 5, 0);
  EXPECT_EQ(rig.Form->TransferText(), "Sending last.txt");
  // 5 of 5 gives 1000, and with none left no "(+n more)" is added.
  EXPECT_EQ(rig.Form->TransferPosition(), 1000);
  panel->findChild<ui::TBarButton*>("Cancel")->OnClick();
  EXPECT_EQ(cancels, 1);
  // An empty name with zero counts hides the panel.
  rig.Form->SetTransfer("", 0, 0, 0);
  EXPECT_FALSE(panel->isVisible());
}

TEST(ViewerParts, FullScreenBarFollowsThePointer) {
  TViewerRig rig;
  rig.Picture(1920, 1080);
  rig.Form->SetFullScreen(true);
  QWidget* bar = rig.Form->FsBar();
  ASSERT_TRUE(bar->isVisible()) << "shown when full screen starts";
  EXPECT_EQ(bar->y(), 0);
  EXPECT_LE(std::abs(bar->x() * 2 + bar->width() - rig.Form->width()), 1) << "centred";
  const QPoint away(rig.Form->width() / 2, rig.Form->height() / 2);
  const std::int64_t t = 1'000'000;
  // Times are in milliseconds. The pointer on the top row keeps the bar shown.
  rig.Form->FsBarStep({away.x(), 1}, t);  // the pointer at the top
  rig.Form->FsBarStep(away, t + 2000);
  EXPECT_TRUE(bar->isVisible()) << "still within 2000 ms";
  rig.Form->FsBarStep(away, t + 2200);
  // The bar hides somewhere between 2000 and 2200 ms after the pointer leaves the top.
  EXPECT_FALSE(bar->isVisible());
  // A point 10 pixels left of the bar and 10 below it counts as near and shows the bar again.
  rig.Form->FsBarStep({bar->x() - 10, bar->geometry().bottom() + 10}, t + 3000);
  EXPECT_TRUE(bar->isVisible()) << "within 12 pixels of the bar";
  rig.Form->FsBarStep({5, 40}, t + 9000);
  EXPECT_FALSE(bar->isVisible()) << "40 pixels down, away from the bar, is not the top";
  // "Tool bar" brings the tool bar back: the top zone grows by its height.
  bar->findChild<ui::TBarButton*>("Tool bar")->OnClick();
  EXPECT_TRUE(rig.Form->BarShown());
  EXPECT_EQ(rig.Form->Dest().top() >= 56, true);
  // With the tool bar shown, the top zone includes its 56 pixels, so y = 40 now shows the bar,
  // placed at y = 56 below the tool bar.
  rig.Form->FsBarStep({5, 40}, t + 10000);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->y(), 56);
  SaveShot(*rig.Form, "viewer-fullscreen-bar.png");
  bar->findChild<ui::TBarButton*>("Back to window")->OnClick();
  QApplication::processEvents();
  EXPECT_FALSE(rig.Form->FullScreen());
  EXPECT_FALSE(bar->isVisible());
  // Leaving full screen from the bar restores the 1280 x 760 window.
  EXPECT_EQ(rig.Form->size(), QSize(1280, 760));
}

}  // namespace
}  // namespace kelvo
