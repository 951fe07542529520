#pragma once
// TThemeMemory: the day colours of the plain controls of one window, remembered the first time
// the window is themed so that the day look can be restored exactly. One per window (a child
// object of it, created on first use). An entry is dropped when its control is destroyed, and an
// entry is only used while its guard still points at the control, so a new control that happens
// to get a freed control's address starts afresh.
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <unordered_map>

namespace kelvo::ui {

// Marks a widget as a kit control: it paints itself from the palette functions and ApplyTheme
// leaves it alone (apart from repainting it).
inline constexpr const char* KKitControlProperty = "kelvoKitControl";

class TThemeMemory : public QObject {
 public:
  struct TEntry {
    QPointer<QWidget> Guard;
    QPalette Day;        // the control's palette as first seen
    bool OwnBackground;  // the program paints the face (else the style does)
    bool OwnText;        // the font colour was set by the program (else it is a system colour)
  };

  static TThemeMemory& Of(QWidget* AForm);
  // Re-colours the window and every plain control in it (not into nested windows) and repaints.
  void Apply(bool ANight);
  // The remembered entry of a control, or null.
  const TEntry* Find(const QWidget* AControl) const;
  std::size_t Size() const { return FColors.size(); }

 private:
  explicit TThemeMemory(QWidget* AForm);
  TEntry& Remember(QWidget* AControl);
  void ApplyTo(QWidget* AControl, const TEntry& AEntry, bool ANight, bool AForm);

  QWidget* FForm;
  std::unordered_map<const QWidget*, TEntry> FColors;
};

}  // namespace kelvo::ui
