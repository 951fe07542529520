#pragma once
// TConsentForm: asks the person at the helped PC whether a helper may see the screen, and may
// also control it. Only the "View only" and "Allow control" buttons allow anything: every key,
// closing the window and 30 seconds without an answer deny.
#include <QDialog>
#include <QImage>
#include <QString>

#include <functional>

#include "client/session/SessionPorts.h"

class QLabel;
class QTimer;

namespace kelvo {

struct TConsentBrand {
  QString Name;      // empty: no brand name
  QString LogoPath;  // empty or missing: no logo
};

// Peer texts for the dialog: control characters and bidirectional overrides removed.
QString CleanPeerText(const QString& AText);

class TConsentForm final : public QDialog {
  Q_OBJECT
 public:
  static constexpr int KSeconds = 30;

  TConsentForm(const QString& AHelper, const QString& AAddress, const QString& ACheckNumber, const QImage& APicture,
               const TConsentBrand& ABrand = {}, QWidget* AParent = nullptr);

  TConsentAnswer Answer() const { return FAnswer; }
  int SecondsLeft() const { return FLeft; }
  QLabel* TitleLabel() const { return FTitle; }
  QLabel* CountdownLabel() const { return FCountdown; }

 public slots:
  // One second of the countdown (the timer calls it every 1000 ms).
  void CountDown();
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  void Finish(TConsentAnswer AAnswer);

  TConsentAnswer FAnswer = caDeny;
  int FLeft = KSeconds + 1;
  QLabel* FTitle = nullptr;
  QLabel* FCountdown = nullptr;
  QTimer* FTimer = nullptr;
};

// The session's consent question as the dialog: shown application-modal, answered through the
// callback once it closes, then freed.
class TConsentPromptQt final : public IConsentPrompt {
 public:
  TConsentBrand Brand;
  void Ask(const TConsentRequest& ARequest, std::function<void(TConsentAnswer)> ADone) override;
};

}  // namespace kelvo
