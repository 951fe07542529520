// Recording the session to an MP4 file: 15 pictures a second of what the viewer shows, at the
// picture's size (at most 1920 wide), into a file of its own that never replaces another.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPainter>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "client/media/video/KelvoMF.h"
#include "client/session/KelvoTools.h"
#include "client/session/KelvoViewer.h"
#include "client/shell/KelvoButtons.h"

namespace kelvo {

namespace {

// Creates AFolder/AName, or AFolder/"name (n).mp4" when that exists, exclusively: two
// recordings started within one second get two files. Returns the path; raises on failure.
QString CreateFreeFile(const QString& AFolder, const QString& AName) {
  // Try 1 uses AName unchanged and tries 2 to 999 go through NumberedName; once all of them exist,
  // the loop ends in the throw below.
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? AName.toStdString() : NumberedName(AName.toStdString(), n);
    const QString path = AFolder + "/" + QString::fromStdString(name);
    // Mode "wbx" creates the file only if it does not exist yet and fails with EEXIST otherwise,
    // so the check and the creation are one step. The empty file is closed at once and only its
    // path is kept.
    if (std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "wbx")) {
      std::fclose(f);
      return path;
    }
    // Any error other than an existing file, such as a missing folder or no permission, stops the
    // search at once instead of trying the next number.
    if (errno != EEXIST) throw std::runtime_error(path.toStdString() + ": " + std::strerror(errno));
  }
  throw std::runtime_error("no free file name in " + AFolder.toStdString());
}

}  // namespace

QString TViewerForm::RecordFolder() const {
  // A folder set in FRecordFolder wins; otherwise the Movies location plus a "Kelvo Out" subfolder
  // is used, which StartRecording creates if needed.
  if (!FRecordFolder.isEmpty()) return FRecordFolder;
  return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + "/Kelvo Out";
}

void TViewerForm::ShowMessage(bool AError, const QString& AText) {
  // When the host supplies OnMessage, it shows the text and no message box opens here.
  if (OnMessage) {
    OnMessage(AError, AText);
    return;
  }
  RunDialog([&] {
    if (AError)
      QMessageBox::critical(this, QStringLiteral("Kelvo Out"), AText);
    else
      QMessageBox::information(this, QStringLiteral("Kelvo Out"), AText);
  });
}

void TViewerForm::StartRecording() {
  // A start while a recording runs does nothing.
  if (FRec) return;
  const int pw = FScreen.Width(), ph = FScreen.Height();
  // A width or height below 16 counts as no picture yet; this is reported as a notice, not an
  // error.
  if (pw < 16 || ph <= 15) {
    ShowMessage(false, QStringLiteral("There is no picture to record yet."));
    return;
  }
  int w = pw, h = ph;
  // Wide pictures are scaled down with the aspect kept: 2560x1440 with a limit of 1920 gives h =
  // lround(1440 * 1920 / 2560) = 1080.
  if (w > KRecordMaxWidth) {
    h = int(std::lround(double(ph) * KRecordMaxWidth / pw));
    w = KRecordMaxWidth;
  }
  QString path;
  try {
    const QString folder = RecordFolder();
    // mkpath also creates missing parent folders and succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) throw std::runtime_error("cannot create the folder " + folder.toStdString());
    const QString name =
        QStringLiteral("Kelvo Out ") + QDateTime::currentDateTime().toString("yyyy-MM-dd hh.mm.ss") + ".mp4";
    // path is set only once a file has been reserved, so the catch below knows whether an empty
    // file must be removed.
    path = CreateFreeFile(folder, name);
    FRec = std::make_unique<TMP4Recorder>(path.toStdString(), w, h, KRecordFps);
    // The frame buffer takes the size the recorder reports, so the pictures drawn into it have the
    // size AddFrame is given.
    FRecFrame.SetSize(FRec->Width(), FRec->Height());
  } catch (const std::exception& e) {
    FRec.reset();
    if (!path.isEmpty()) QFile::remove(path);  // the empty file reserved for it
    ShowMessage(true, QStringLiteral("Recording could not start: ") + QString::fromStdString(e.what()));
    return;
  }
  FRecFile = path;
  // The button turns into a red Stop; LayoutBar runs because the caption's width changes.
  FRecBtn->SetCaption(QStringLiteral("Stop"));
  FRecBtn->SetGlyph(QString(QChar(char16_t(0xE71A))));
  FRecBtn->SetGlyphColor(QColor(0xDC, 0x26, 0x26));
  LayoutBar();
  // The first frame is written at once rather than one timer period later. A failure there ends
  // the recording and resets FRec, hence the check before the timer starts.
  RecordFrame();
  if (FRec) FRecTimer->start();
}

void TViewerForm::RecordFrame() {
  if (!FRec || FScreen.Width() < 1) return;
  try {
    // This QImage wraps FRecFrame's memory without copying it, so painting writes straight into
    // the buffer that AddFrame reads.
    QImage frame(FRecFrame.Bits(), FRecFrame.Width(), FRecFrame.Height(), FRecFrame.Stride(), QImage::Format_RGB32);
    {
      // The painter lives in its own scope so that painting has ended before AddFrame reads the
      // buffer.
      QPainter p(&frame);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      // The whole current picture is scaled, with smoothing, into the full recording size.
      p.drawImage(frame.rect(), PictureImage());
    }
    FRec->AddFrame(FRecFrame.Bits(), FRecFrame.Stride());
  } catch (const std::exception& e) {
    // Any capture or encoding failure ends the recording, leaving what was already written, and
    // tells the user.
    FinishRecording();
    ShowMessage(true, QStringLiteral("Recording stopped: ") + QString::fromStdString(e.what()));
  }
}

void TViewerForm::StopRecording() {
  if (!FRec) return;
  const QString path = FRecFile;
  try {
    // Finish is called here so that a failure while closing the file reaches the user as an error
    // instead of being swallowed by FinishRecording.
    FRec->Finish();
  } catch (const std::exception& e) {
    FinishRecording();
    ShowMessage(true, QStringLiteral("Recording stopped: ") + QString::fromStdString(e.what()));
    return;
  }
  FinishRecording();
  ShowMessage(false, QStringLiteral("Recording saved:\n") + path);
}

void TViewerForm::FinishRecording() {
  // Stopping the timer first keeps a tick from calling RecordFrame during teardown. Each step
  // checks its own state, so this may run when nothing is recording.
  if (FRecTimer) FRecTimer->stop();
  if (FRec) {
    try {
      FRec->Finish();
    } catch (...) {
      // Closing finishes a recording silently; a failure here leaves what was written.
    }
  }
  FRec.reset();
  // The frame buffer shrinks to nothing between recordings.
  FRecFrame.SetSize(0, 0);
  if (FRecBtn) {
    FRecBtn->SetCaption(QStringLiteral("Record"));
    FRecBtn->SetGlyph(QString(QChar(char16_t(0xE7C8))));
    // An invalid QColor returns the glyph to the button's default colour.
    FRecBtn->SetGlyphColor(QColor());
    LayoutBar();
  }
}

}  // namespace kelvo
