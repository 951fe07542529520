#pragma once
// The one QApplication of a test program and where its screenshots go.
#include <QImage>
#include <QString>

#include <functional>
#include <string>

class QWidget;

namespace kelvo::testing {

// Creates the application on first use (offscreen unless QT_QPA_PLATFORM says otherwise) and
// frees it when the test program ends.
void EnsureQtApp();
// Frees the application now, for a test whose X display goes away before the program ends (the
// xcb platform cannot close its connection once the server is gone). EnsureQtApp makes a new one.
void ReleaseQtApp();
// $KELVO_SCREENSHOT_DIR (set by CTest to <build>/screenshots), else "screenshots" in the current
// folder; created when missing.
std::string ScreenshotDir();
// Writes AImage as <dir>/<AName>.png; returns the path (empty when it could not be written).
std::string SaveScreenshot(const QImage& AImage, const std::string& AName);
// Renders AWidget (shown offscreen) into an image of its logical size.
QImage Render(QWidget* AWidget);
// Lets queued events and timers run for up to AMs milliseconds, or until APredicate holds.
void ProcessEventsFor(int AMs);
bool ProcessEventsUntil(const std::function<bool()>& APredicate, int AMs);

// "#RRGGBB" of a pixel, for readable failure messages.
std::string Hex(QRgb APixel);
// Channels within ATolerance of each other.
bool Near(QRgb A, QRgb B, int ATolerance = 2);

}  // namespace kelvo::testing
