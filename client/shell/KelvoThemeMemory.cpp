#include "client/shell/KelvoThemeMemory.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>

#include <vector>

#include "client/shell/KelvoTheme.h"

namespace kelvo::ui {
namespace {

constexpr const char* KMemoryName = "kelvoThemeMemory";

enum class TKind { tkOther, tkLabel, tkPanel, tkEdit };

TKind KindOf(const QWidget* W) {
  if (W->property(KKitControlProperty).toBool()) return TKind::tkOther;
  if (qobject_cast<const QLabel*>(W)) return TKind::tkLabel;
  if (const auto* edit = qobject_cast<const QLineEdit*>(W)) {
    // The edit inside a kit field takes the field's face (UpdateKitColors), not a memory.
    const QWidget* parent = W->parentWidget();
    if (edit->hasFrame() || (parent && parent->property(KKitControlProperty).toBool())) return TKind::tkOther;
    return TKind::tkEdit;
  }
  if (qobject_cast<const QFrame*>(W) || W->metaObject() == &QWidget::staticMetaObject) return TKind::tkPanel;
  return TKind::tkOther;
}

// Depth-first list of the controls of a window, not entering nested windows.
void Collect(QWidget* AParent, std::vector<QWidget*>& AOut) {
  for (QObject* child : AParent->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (!w || w->isWindow()) continue;
    AOut.push_back(w);
    Collect(w, AOut);
  }
}

}  // namespace

TThemeMemory::TThemeMemory(QWidget* AForm) : QObject(AForm), FForm(AForm) {
  setObjectName(QString::fromLatin1(KMemoryName));
}

TThemeMemory& TThemeMemory::Of(QWidget* AForm) {
  for (QObject* child : AForm->children())
    if (auto* memory = dynamic_cast<TThemeMemory*>(child)) return *memory;
  // Owned by the form (a child object), freed with it.
  return *new TThemeMemory(AForm);
}

const TThemeMemory::TEntry* TThemeMemory::Find(const QWidget* AControl) const {
  const auto it = FColors.find(AControl);
  if (it == FColors.end() || it->second.Guard.data() != AControl) return nullptr;
  return &it->second;
}

TThemeMemory::TEntry& TThemeMemory::Remember(QWidget* AControl) {
  auto it = FColors.find(AControl);
  if (it != FColors.end() && it->second.Guard.data() == AControl) return it->second;
  if (it != FColors.end()) FColors.erase(it);  // a stale entry at a reused address
  const QPalette& p = AControl->palette();
  // Windows and edits always paint their face; other panels only when they fill their background.
  const bool paintsFace = AControl == FForm || KindOf(AControl) == TKind::tkEdit || AControl->autoFillBackground();
  TEntry entry{AControl, p, p.isBrushSet(QPalette::Active, AControl->backgroundRole()) && paintsFace,
               p.isBrushSet(QPalette::Active, AControl->foregroundRole())};
  QObject::connect(AControl, &QObject::destroyed, this, [this, AControl] { FColors.erase(AControl); });
  return FColors.insert_or_assign(AControl, entry).first->second;
}

void TThemeMemory::ApplyTo(QWidget* AControl, const TEntry& AEntry, bool ANight, bool AForm) {
  const TKind kind = AForm ? TKind::tkPanel : KindOf(AControl);
  if (kind == TKind::tkOther) return;
  const QPalette::ColorRole bgRole = AControl->backgroundRole();
  const QPalette::ColorRole fgRole = AControl->foregroundRole();
  if (!ANight) {
    if (AEntry.OwnBackground || AEntry.OwnText) AControl->setPalette(AEntry.Day);
    return;
  }
  QPalette p = AEntry.Day;
  const QColor dayText = AEntry.Day.color(QPalette::Active, fgRole);
  const TSystemColor textSystem = AEntry.OwnText ? TSystemColor::scNone : TSystemColor::scWindowText;
  if (kind == TKind::tkLabel) {
    if (!AEntry.OwnText) return;  // the style's text colour follows the look by itself
    p.setColor(fgRole, NightText(dayText));
    AControl->setPalette(p);
    return;
  }
  if (!AEntry.OwnBackground) return;  // the style paints face and font
  const QColor dayFace = AEntry.Day.color(QPalette::Active, bgRole);
  const QColor nightFace = NightBackground(dayFace);
  p.setColor(bgRole, nightFace);
  const bool keepText = nightFace == dayFace;
  p.setColor(fgRole, keepText ? dayText : NightText(AEntry.OwnText ? dayText : QColor(), textSystem));
  AControl->setPalette(p);
}

void TThemeMemory::Apply(bool ANight) {
  std::vector<QWidget*> controls;
  Collect(FForm, controls);
  // Everything is remembered before anything changes: a child inherits its parent's colours,
  // so remembering after the parent changed would record night colours as day colours.
  Remember(FForm);
  for (QWidget* w : controls) Remember(w);
  ApplyTo(FForm, FColors.at(FForm), ANight, true);
  for (QWidget* w : controls) ApplyTo(w, FColors.at(w), ANight, false);
  FForm->update();
  for (QWidget* w : controls) w->update();
}

}  // namespace kelvo::ui
