#pragma once
// The uptime record: the periods during which the relay ran, in Uptime.txt, and the share of
// a recent window that they cover.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "relay/RelaySessions.h"

namespace kelvo {

struct TUptimeRun {
  std::int64_t StartUnix = 0, EndUnix = 0;
};

class TUptimeTracker {
 public:
  static constexpr std::int64_t KGapSeconds = 180;      // a longer silence starts a new run
  static constexpr std::int64_t KBackSeconds = 60;      // a clock back by more starts one too
  static constexpr std::int64_t KSaveEverySeconds = 60;
  static constexpr std::int64_t KKeepSeconds = 7776000;  // 90 days
  static constexpr std::size_t KMaxRuns = 20000;

  // Reads Uptime.txt and starts a new run now.
  explicit TUptimeTracker(const std::string& ADataDir, TUnixClock AClock = SystemUnixClock());

  // Once a second: extends the current run or starts a new one, and saves every minute. Returns
  // the text of a save failure the first time it happens, else the empty text.
  std::string Beat();
  // At shutdown: closes the current run now and saves.
  void Stop();
  // Share of the last AHours covered by runs, "99.87"; empty when there is less than a minute
  // to look at.
  std::string Percent(int AHours) const;
  // Local date of the first recorded start, "yyyy-mm-dd"; empty without runs.
  std::string Since() const;
  std::vector<TUptimeRun> Runs() const;
  std::string FileName() const { return FFile; }

 private:
  void Prune(std::int64_t ANow);
  std::string Save();  // the failure's message, or empty

  mutable std::mutex FLock;
  std::string FFile;
  TUnixClock FClock;
  std::vector<TUptimeRun> FRuns;
  std::int64_t FLastSave = 0;
  bool FSaveFailed = false;
};

}  // namespace kelvo
