/*
 * Puts session viewers into the tabs of a page control. AddViewer moves each viewer into a sheet
 * that keeps it at full size, records its actions and title in a map, and keeps the tab text in
 * step with the viewer's window title. A viewer's destruction removes its tab and sheet. Closing
 * goes through the entry's RequestClose action, reached by the context menu, a middle click or
 * CloseActive, and the picture gets focus whenever a viewer tab becomes current. The home page is
 * never treated as a viewer, and Quietly ignores null actions and swallows their exceptions.
 */
#include "client/shell/KelvoSessionTabs.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>

namespace kelvo {
namespace {

// A tab sheet: whatever widget sits on it fills it, also after a viewer left for full screen
// and came back.
class TTabSheet final : public QWidget {
 public:
  explicit TTabSheet(QWidget* AParent) : QWidget(AParent) {}

 protected:
  void resizeEvent(QResizeEvent* AEvent) override {
    QWidget::resizeEvent(AEvent);
    Fill();
  }
  void childEvent(QChildEvent* AEvent) override {
    QWidget::childEvent(AEvent);
    // Only additions matter: a viewer coming back from full screen is added again as a child and
    // takes the sheet's size.
    if (AEvent->added()) Fill();
  }

 private:
  void Fill() {
    // Top-level children such as dialogs parented to the sheet keep their own geometry.
    for (QObject* child : children())
      if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) w->setGeometry(rect());
  }
};

class TSessionTabBar final : public QTabBar {
 public:
  explicit TSessionTabBar(QWidget* AParent) : QTabBar(AParent) {
    setElideMode(Qt::ElideRight);
    setUsesScrollButtons(true);
  }

 protected:
  QSize tabSizeHint(int AIndex) const override {
    QSize size = QTabBar::tabSizeHint(AIndex);
    // Only caps the width; with the right elide mode a long caption is cut with an ellipsis.
    size.setWidth(std::min(size.width(), TSessionPages::KMaxTabWidth));
    return size;
  }
};

void Quietly(const std::function<void()>& AAction) {
  if (!AAction) return;
  try {
    AAction();
  } catch (...) {
  }
}

}  // namespace

TSessionPages::TSessionPages(QWidget* AParent) : QTabWidget(AParent) {
  setTabBar(new TSessionTabBar(this));
  // With auto-hide the tab bar shows only when there are at least two tabs.
  setTabBarAutoHide(true);
  setDocumentMode(true);
}

TSessionTabs* TSessionTabs::CreateTabs(QObject* AOwner, QWidget* AHome, QTabWidget* APages) {
  return new TSessionTabs(AOwner, AHome, APages);
}

TSessionTabs::TSessionTabs(QObject* AOwner, QWidget* AHome, QTabWidget* APages)
    : QObject(AOwner), FPages(APages), FHome(AHome) {
  QObject::connect(FPages, &QTabWidget::currentChanged, this, [this](int AIndex) { PageChanged(AIndex); });
  QTabBar* bar = FPages->tabBar();
  FBar = bar;
  bar->installEventFilter(this);
  FMenu = new QMenu(FPages);
  FCloseItem = FMenu->addAction(QStringLiteral("&Disconnect this PC"), this, [this] { CloseActive(); });
  bar->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(bar, &QWidget::customContextMenuRequested, this, [this, bar](const QPoint& APos) {
    // Enabled only when the current page belongs to a viewer, not the home page or an unknown
    // page.
    FCloseItem->setEnabled(EntryAt(FPages->currentIndex()) != nullptr);
    FMenu->popup(bar->mapToGlobal(APos));
  });
}

TSessionTabs::~TSessionTabs() { DetachAll(); }

void TSessionTabs::AddViewer(QWidget* AViewer, const QString& ACaption, TTabViewerActions AActions) {
  // A null viewer or one already added is ignored.
  if (!AViewer || FViewers.count(AViewer)) return;
  auto* sheet = new TTabSheet(FPages);
  const QString caption = ACaption.isEmpty() ? QStringLiteral("  PC  ") : QStringLiteral("  ") + ACaption + "  ";
  // The viewer loses its frame and its own position: a child of the sheet, filling it.
  AViewer->setParent(sheet, Qt::Widget);
  AViewer->setGeometry(sheet->rect());
  AViewer->show();
  // The entry is stored before addTab, so PageChanged, which may fire while the tab is added,
  // already finds it.
  FViewers[AViewer] = TEntry{sheet, std::move(AActions), AViewer->windowTitle()};
  QObject::connect(AViewer, &QObject::destroyed, this, [this](QObject* AGone) { ViewerFreed(AGone); });
  // The tab follows the viewer's caption as the session changes it ("waiting for permission"...).
  QObject::connect(AViewer, &QWidget::windowTitleChanged, this, [this, AViewer](const QString& ATitle) {
    auto it = FViewers.find(AViewer);
    // With an empty stored title there is nothing to find in the tab text, so the tab keeps its
    // caption.
    if (it == FViewers.end() || it->second.Title.isEmpty()) return;
    const int at = FPages->indexOf(it->second.Sheet);
    if (at < 0) return;
    QString text = FPages->tabText(at);
    // Only the old title's part is replaced, so the padding and any other text in the tab stay.
    text.replace(it->second.Title, ATitle);
    it->second.Title = ATitle;
    FPages->setTabText(at, text);
    FPages->setTabToolTip(at, text.trimmed());
  });
  const int index = FPages->addTab(sheet, caption);
  FPages->setTabToolTip(index, ACaption);
  CountChanged();
  FPages->setCurrentIndex(index);
  Quietly(FViewers[AViewer].Actions.FocusPicture);
}

void TSessionTabs::CloseActive() {
  if (const TEntry* entry = EntryAt(FPages->currentIndex())) Quietly(entry->Actions.RequestClose);
}

QWidget* TSessionTabs::SheetOf(QWidget* AViewer) const {
  auto it = FViewers.find(AViewer);
  return it == FViewers.end() ? nullptr : it->second.Sheet;
}

void TSessionTabs::DetachAll() {
  for (auto& [viewer, entry] : FViewers) {
    // Signals are cut and the viewer is unparented so that deleting the sheets later does not
    // delete the viewers, and ViewerFreed does not run on a cleared map.
    QObject::disconnect(viewer, nullptr, this, nullptr);
    auto* w = static_cast<QWidget*>(viewer);
    w->hide();
    w->setParent(nullptr);
  }
  FViewers.clear();
}

void TSessionTabs::ViewerFreed(QObject* AViewer) {
  auto it = FViewers.find(AViewer);
  if (it == FViewers.end()) return;
  QPointer<QWidget> sheet = it->second.Sheet;
  FViewers.erase(it);
  if (sheet) {
    const int index = FPages->indexOf(sheet);
    if (index >= 0) FPages->removeTab(index);
    // A sheet that is being destroyed already has its delete request dropped with it.
    sheet->deleteLater();
  }
  // Called even when no sheet remained, since the map lost an entry.
  CountChanged();
}

void TSessionTabs::PageChanged(int AIndex) {
  if (const TEntry* entry = EntryAt(AIndex)) Quietly(entry->Actions.FocusPicture);
}

const TSessionTabs::TEntry* TSessionTabs::EntryAt(int AIndex) const {
  // A negative index, the home page or a page with no viewer gives null; the lookup is a linear
  // scan of the map.
  QWidget* page = AIndex >= 0 ? FPages->widget(AIndex) : nullptr;
  if (!page || page == FHome) return nullptr;
  for (const auto& [viewer, entry] : FViewers)
    if (entry.Sheet == page) return &entry;
  return nullptr;
}

void TSessionTabs::CountChanged() {
  if (OnCountChanged) OnCountChanged(*this, Count());
}

bool TSessionTabs::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Only the stored bar is compared: the filter also sees events while the page control goes.
  if (AWatched == FBar && AEvent->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(AEvent);
    const int index = FPages->tabBar()->tabAt(mouse->position().toPoint());
    if (mouse->button() == Qt::MiddleButton) {
      if (const TEntry* entry = EntryAt(index)) Quietly(entry->Actions.RequestClose);
      // The middle click is consumed even over the home tab or empty bar space.
      return true;
    }
    // A right click first activates its tab, so the menu that follows acts on it.
    if (mouse->button() == Qt::RightButton && index >= 0 && index != FPages->currentIndex())
      FPages->setCurrentIndex(index);
  }
  return QObject::eventFilter(AWatched, AEvent);
}

}  // namespace kelvo
