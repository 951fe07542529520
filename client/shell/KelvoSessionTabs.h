#pragma once
// TSessionTabs: viewers of helped PCs as tabs of the main window's page control. The first page
// is the home page; every viewer gets a sheet of its own, loses its window frame and fills the
// sheet. A middle click on a tab, or "Disconnect this PC" in the tabs' menu, asks that viewer to
// close; the sheet goes when the viewer is freed.
#include <QObject>
#include <QString>
#include <QTabWidget>

#include <functional>
#include <map>

class QAction;
class QMenu;
class QWidget;

namespace kelvo {

// The main window's page control: tabs are at most KMaxTabWidth wide, their captions elided at
// the right (the whole caption is the tab's tool tip), so the home tab stays readable beside
// several long viewer captions.
class TSessionPages final : public QTabWidget {
 public:
  static constexpr int KMaxTabWidth = 420;
  explicit TSessionPages(QWidget* AParent);
};

// What the tabs ask of a docked viewer; both optional.
struct TTabViewerActions {
  std::function<void()> RequestClose;
  std::function<void()> FocusPicture;
};

class TSessionTabs final : public QObject {
 public:
  using TTabsCountEvent = std::function<void(TSessionTabs& ASender, int ACount)>;

  // Takes over the page control's page changes and mouse presses on its tabs.
  static TSessionTabs* CreateTabs(QObject* AOwner, QWidget* AHome, QTabWidget* APages);
  ~TSessionTabs() override;

  // A new sheet captioned "  " + ACaption + "  " ("  PC  " without a caption) holding AViewer;
  // the sheet becomes the active page and the viewer's picture gets the focus.
  void AddViewer(QWidget* AViewer, const QString& ACaption, TTabViewerActions AActions = {});
  // Asks the viewer of the active page to close.
  void CloseActive();
  int Count() const { return int(FViewers.size()); }
  // The sheet a viewer sits on (null when it is not docked here).
  QWidget* SheetOf(QWidget* AViewer) const;
  // Lets go of every viewer still docked (their owners free them), before the page control goes.
  void DetachAll();

  QMenu* Menu() const { return FMenu; }
  QAction* CloseItem() const { return FCloseItem; }
  TTabsCountEvent OnCountChanged;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  struct TEntry {
    QWidget* Sheet = nullptr;
    TTabViewerActions Actions;
    QString Title;  // the viewer's caption as the tab shows it
  };
  TSessionTabs(QObject* AOwner, QWidget* AHome, QTabWidget* APages);
  void ViewerFreed(QObject* AViewer);
  void PageChanged(int AIndex);
  const TEntry* EntryAt(int AIndex) const;
  void CountChanged();

  QTabWidget* FPages;
  QObject* FBar = nullptr;  // the page control's tab bar
  QWidget* FHome;
  std::map<QObject*, TEntry> FViewers;
  QMenu* FMenu = nullptr;
  QAction* FCloseItem = nullptr;
};

}  // namespace kelvo
