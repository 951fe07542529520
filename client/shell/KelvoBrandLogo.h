#pragma once
// TLogoImage: the brand's logo picture in the header's tile, scaled to fit a rounded square with
// its proportions kept. It replaces the letter tile once a logo file loads.
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace kelvo {

class TLogoImage final : public QWidget {
 public:
  explicit TLogoImage(QWidget* AParent);
  // Loads a picture file (PNG, JPEG and the other formats the toolkit reads); false when it
  // cannot be read, leaving the image empty.
  bool Load(const QString& APath);
  bool Empty() const { return FImage.isNull(); }
  const QImage& Image() const { return FImage; }
  // The picture as an icon of ASide pixels (the about box and the tray use it).
  QPixmap Icon(int ASide) const;

 protected:
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  QImage FImage;
};

}  // namespace kelvo
