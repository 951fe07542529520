/*
 * Provides the fallback session factory, whose sessions only log a start line naming the side and
 * an end line from their destructor, and never ask for a restart.
 */
#include "client/shell/KelvoSessionHost.h"

#include "client/shell/KelvoProgramLog.h"

namespace kelvo {
namespace {

class TStandInSession final : public IKelvoSession {
 public:
  TStandInSession(IKelvoLog& ALog, const TSessionParams& AParams) : FLog(ALog) {
    FLog.Log(std::string("[sess] session started as ") + (AParams.Viewer ? "viewer" : "helped PC") +
             " (no picture yet in this build)");
  }
  ~TStandInSession() override { FLog.Log("[sess] session ended"); }
  bool AskedRestart() const override { return false; }

 private:
  IKelvoLog& FLog;
};

}  // namespace

TSessionFactory StandInSessionFactory() {
  return [](IKelvoLink&, const TSessionParams& AParams, IKelvoLog& ALog) -> std::unique_ptr<IKelvoSession> {
    return std::make_unique<TStandInSession>(ALog, AParams);
  };
}

}  // namespace kelvo
