/*
 * Gives a test program one QApplication held by a GoogleTest environment, plus helpers that run
 * its event loop, grab widgets and compare pixels. EnsureQtApp registers the environment once and
 * creates the application; ReleaseQtApp frees it early, and a later EnsureQtApp makes a new one.
 */
#include "tests/support/QtTestApp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kelvo::testing {
namespace {

class TQtEnvironment : public ::testing::Environment {
 public:
  // Calling it again while an application exists does nothing.
  void Start() {
    if (FApp) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    FApp = std::make_unique<QApplication>(FArgc, FArgv);
  }
  void TearDown() override { FApp.reset(); }

 private:
  // argc and argv are members because QApplication keeps referring to them for its whole life;
  // FName is a writable array since argv holds char*.
  int FArgc = 1;
  char FName[16] = "kelvo-test";
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<QApplication> FApp;
};

TQtEnvironment* GEnvironment = nullptr;

// Runs the event loop for about AMs (woken by a timer), so waiting does not spin the processor.
void Spin(int AMs) {
  QEventLoop loop;
  // The timer ends the loop, so exec returns after about AMs while still handling events
  // meanwhile.
  QTimer::singleShot(AMs, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

void EnsureQtApp() {
  if (!GEnvironment) {
    // GoogleTest owns the environment and calls TearDown when the tests are over.
    GEnvironment = static_cast<TQtEnvironment*>(::testing::AddGlobalTestEnvironment(new TQtEnvironment));
  }
  GEnvironment->Start();
}

void ReleaseQtApp() {
  if (GEnvironment) GEnvironment->TearDown();
}

std::string ScreenshotDir() {
  const char* dir = std::getenv("KELVO_SCREENSHOT_DIR");
  const std::string path = dir && *dir ? dir : "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

std::string SaveScreenshot(const QImage& AImage, const std::string& AName) {
  const std::string path = ScreenshotDir() + "/" + AName + ".png";
  return AImage.save(QString::fromStdString(path), "PNG") ? path : std::string();
}

QImage Render(QWidget* AWidget) {
  AWidget->show();
  QApplication::processEvents();
  return AWidget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

void ProcessEventsFor(int AMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < AMs) Spin(int(std::min<qint64>(10, AMs - t.elapsed())));
}

bool ProcessEventsUntil(const std::function<bool()>& APredicate, int AMs) {
  QElapsedTimer t;
  t.start();
  // The predicate is checked before each spin, so one that already holds returns true even with
  // AMs of 0.
  while (!APredicate()) {
    if (t.elapsed() >= AMs) return false;
    Spin(10);
  }
  return true;
}

std::string Hex(QRgb APixel) {
  char buf[8];
  // Alpha is masked off: 0xFF129A34 gives "#129A34", which fills buf exactly with its terminator.
  std::snprintf(buf, sizeof buf, "#%06X", unsigned(APixel & 0xFFFFFF));
  return buf;
}

bool Near(QRgb A, QRgb B, int ATolerance) {
  // Alpha is not compared.
  return std::abs(qRed(A) - qRed(B)) <= ATolerance && std::abs(qGreen(A) - qGreen(B)) <= ATolerance &&
         std::abs(qBlue(A) - qBlue(B)) <= ATolerance;
}

}  // namespace kelvo::testing
