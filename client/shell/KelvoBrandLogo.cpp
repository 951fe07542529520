/*
 * Loads a logo picture and draws it scaled into a rounded square, both in its own paint and as
 * icon pixmaps. Load checks the picture's size from its header and decodes only pictures up to
 * 4096 px a side; a refused or unreadable file leaves the image null. paintEvent and Icon share
 * DrawFitted. The widget starts hidden with a transparent background.
 */
#include "client/shell/KelvoBrandLogo.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace kelvo {
namespace {
// Logos bigger than this are refused rather than decoded: a tile is 44 pixels wide.
constexpr int KMaxLogoSide = 4096;

void DrawFitted(QPainter& APainter, const QImage& AImage, const QRectF& ABox) {
  if (AImage.isNull()) return;
  // Example: a 200x100 picture in a 44x44 box becomes 44x22, centred 11 px down.
  const QSizeF fitted = QSizeF(AImage.size()).scaled(ABox.size(), Qt::KeepAspectRatio);
  const QRectF target(ABox.x() + (ABox.width() - fitted.width()) / 2, ABox.y() + (ABox.height() - fitted.height()) / 2,
                      fitted.width(), fitted.height());
  QPainterPath clip;
  // The corner radius is 28% of the box side.
  clip.addRoundedRect(ABox, ABox.width() * 0.28, ABox.height() * 0.28);
  APainter.setRenderHint(QPainter::Antialiasing);
  APainter.setRenderHint(QPainter::SmoothPixmapTransform);
  APainter.setClipPath(clip);
  APainter.drawImage(target, AImage);
}
}  // namespace

TLogoImage::TLogoImage(QWidget* AParent) : QWidget(AParent) {
  setAttribute(Qt::WA_TranslucentBackground);
  hide();
}

bool TLogoImage::Load(const QString& APath) {
  FImage = QImage();
  if (!APath.isEmpty()) {
    QImageReader reader(APath);
    // The size comes from the header without decoding; it is invalid when the file cannot be read.
    const QSize size = reader.size();
    if (size.isValid() && size.width() <= KMaxLogoSide && size.height() <= KMaxLogoSide) FImage = reader.read();
  }
  update();
  return !FImage.isNull();
}

QPixmap TLogoImage::Icon(int ASide) const {
  QPixmap pixmap(ASide, ASide);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  DrawFitted(p, FImage, QRectF(0, 0, ASide, ASide));
  return pixmap;
}

void TLogoImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The drawing uses the largest square centred in the widget.
  const int side = std::min(width(), height());
  DrawFitted(p, FImage, QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
}

}  // namespace kelvo
