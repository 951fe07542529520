/*
 * Reads the portal's color-scheme setting over the session bus. The constructor makes one blocking
 * call to learn whether the portal answers at all. After that, each PrefersDark call returns the
 * stored value at once and starts at most one asynchronous re-read, whose reply updates the shared
 * state for a later call.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFileInfo>

#include <cstdlib>
#include <string>

#include "client/shell/KelvoColorScheme.h"

namespace kelvo::ui {
namespace {

// Upper bound on the blocking first call, so start-up waits at most half a second for a slow or
// absent portal.
constexpr int KFirstAnswerMs = 500;

// Only a bus that is already there: without an address libdbus would start a bus of its own
// (autolaunch), which outlives the program.
bool SessionBusKnown() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus"));
}

QDBusMessage ReadMessage() {
  QDBusMessage m = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  m << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // The bus is not asked to start a portal service that is not running, so the call fails instead
  // and GSettings is used.
  m.setAutoStartService(false);
  return m;
}

// The reply is a variant that holds a variant (older portals) or the value itself.
std::optional<unsigned> SchemeOf(const QDBusMessage& AReply) {
  if (AReply.type() != QDBusMessage::ReplyMessage || AReply.arguments().isEmpty()) return std::nullopt;
  QVariant v = AReply.arguments().constFirst();
  // Unwraps at most three nested variant layers, so a value wrapped once or twice both reach the
  // number below.
  for (int depth = 0; depth < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>();
       ++depth)
    v = qvariant_cast<QDBusVariant>(v).variant();
  bool ok = false;
  const unsigned value = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace

struct TPortalColorScheme::TState {
  unsigned Scheme = 0;
  bool Pending = false;
};

TPortalColorScheme::TPortalColorScheme() : FState(std::make_shared<TState>()) {
  if (!SessionBusKnown()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  const auto scheme = SchemeOf(bus.call(ReadMessage(), QDBus::Block, KFirstAnswerMs));
  if (!scheme) return;
  FAnswers = true;
  FState->Scheme = *scheme;
}

TPortalColorScheme::~TPortalColorScheme() = default;

std::optional<bool> TPortalColorScheme::PrefersDark() {
  if (!FAnswers) return std::nullopt;
  if (!FState->Pending) {
    FState->Pending = true;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ReadMessage(), 2000));
    // The reply handler holds only a weak reference, so when this object is gone before the reply,
    // the reply is just freed.
    std::weak_ptr<TState> state = FState;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [state](QDBusPendingCallWatcher* AW) {
      if (auto s = state.lock()) {
        s->Pending = false;
        if (const auto scheme = SchemeOf(AW->reply())) s->Scheme = *scheme;
      }
      AW->deleteLater();
    });
  }
  // Value 1 means dark, while 0 and 2 read as light. The answer reflects the last reply, not the
  // call just started.
  return FState->Scheme == 1;
}

}  // namespace kelvo::ui
