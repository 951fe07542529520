// drag-source: a small window at the top left of its display that starts dragging a list of
// local files as soon as the left button goes down in it, as a file manager does. Tests drive
// it with XTest (press here, move onto the target, release) to drop files on another program.
//   drag-source FILE...
// Prints "READY" once shown and "DRAG <accepted action>" when the drag has ended.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class TDragSource final : public QWidget {
 public:
  explicit TDragSource(QList<QUrl> AUrls) : FUrls(std::move(AUrls)) {
    setWindowTitle(QStringLiteral("drag-source"));
    setGeometry(0, 0, 160, 120);
  }

 protected:
  void mousePressEvent(QMouseEvent* AEvent) override {
    if (AEvent->button() != Qt::LeftButton) return;
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(FUrls);
    drag->setMimeData(data);
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    std::printf("DRAG %d\n", static_cast<int>(action));
    std::fflush(stdout);
  }

 private:
  QList<QUrl> FUrls;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (int i = 1; i < argc; ++i) urls.push_back(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
  TDragSource source(urls);
  source.show();
  std::printf("READY\n");
  std::fflush(stdout);
  return app.exec();
}
