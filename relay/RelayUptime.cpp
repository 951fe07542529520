/*
 * Records the relay's uptime as runs of start and end Unix seconds in Uptime.txt in the data
 * folder. The constructor loads the valid lines, prunes them, opens a run at the current time and
 * saves. Beat extends the last run, or opens a new one after a gap or a backward clock jump, and
 * saves at most every KSaveEverySeconds; Stop extends the run one last time and saves. Percent and
 * Since work on a copy taken under FLock, which guards FRuns for Beat, Stop and Runs.
 */
#include "relay/RelayUptime.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/AtomicFile.h"
#include "base/FileRead.h"
#include "base/TimeText.h"

namespace kelvo {

namespace {

bool ParseInt64(std::string_view AText, std::int64_t& AValue) {
  if (AText.empty()) return false;
  const char* End = AText.data() + AText.size();
  auto [Ptr, Ec] = std::from_chars(AText.data(), End, AValue);
  // The whole text must be a number: "" and "12x" both fail.
  return Ec == std::errc() && Ptr == End;
}

}  // namespace

TUptimeTracker::TUptimeTracker(const std::string& ADataDir, TUnixClock AClock)
    : FFile((std::filesystem::path(ADataDir) / "Uptime.txt").string()), FClock(std::move(AClock)) {
  for (const std::string& Raw : ReadLastLines(FFile, static_cast<std::size_t>(-1))) {
    const std::string Line = TrimSpaces(Raw);
    const auto Space = Line.find(' ');
    if (Space == std::string::npos) continue;
    TUptimeRun Run;
    if (!ParseInt64(std::string_view(Line).substr(0, Space), Run.StartUnix) ||
        !ParseInt64(std::string_view(Line).substr(Space + 1), Run.EndUnix))
      continue;
    // A line is skipped unless its start is positive and its end is not before its start.
    if (Run.StartUnix > 0 && Run.EndUnix >= Run.StartUnix) FRuns.push_back(Run);
  }
  const std::int64_t Now = FClock();
  Prune(Now);
  // Each start opens a run of its own, even right after the last one ended.
  FRuns.push_back({Now, Now});
  Save();
  FLastSave = Now;
}

void TUptimeTracker::Prune(std::int64_t ANow) {
  if (FRuns.size() >= 2) {
    // Starts at the second-to-last run, so the newest run is never dropped for age; afterwards
    // only the newest KMaxRuns are kept.
    for (std::size_t i = FRuns.size() - 1; i-- > 0;)
      if (FRuns[i].EndUnix < ANow - KKeepSeconds) FRuns.erase(FRuns.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (FRuns.size() > KMaxRuns) FRuns.erase(FRuns.begin(), FRuns.end() - static_cast<std::ptrdiff_t>(KMaxRuns));
}

std::string TUptimeTracker::Save() {
  std::string Text;
  for (const auto& R : FRuns) Text += std::to_string(R.StartUnix) + " " + std::to_string(R.EndUnix) + "\r\n";
  std::string Error;
  // Returns an empty string on success, and otherwise the error text.
  if (WriteFileAtomic(FFile, std::string_view(Text), 0644, &Error)) return "";
  return Error.empty() ? "unknown error" : Error;
}

std::string TUptimeTracker::Beat() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FRuns.empty()) return "";
  const std::int64_t Now = FClock();
  TUptimeRun& Last = FRuns.back();
  // A new run starts when more than KGapSeconds have passed since the last end, or when the clock
  // went back more than KBackSeconds; a smaller backward step leaves the run unchanged.
  if (Last.EndUnix + KGapSeconds < Now || Now < Last.EndUnix - KBackSeconds)
    FRuns.push_back({Now, Now});
  else if (Last.EndUnix < Now)
    Last.EndUnix = Now;
  std::string Report;
  // A clock that went back before the last save also forces a save.
  if (Now - FLastSave >= KSaveEverySeconds || Now < FLastSave) {
    FLastSave = Now;
    Prune(Now);
    const std::string Error = Save();
    // Only the first failure in a streak is reported; a success resets FSaveFailed, so the next
    // failure is reported again.
    if (!Error.empty() && !FSaveFailed) Report = "Could not save " + FFile + ": " + Error;
    FSaveFailed = !Error.empty();
  }
  return Report;
}

void TUptimeTracker::Stop() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FRuns.empty()) return;
  const std::int64_t Now = FClock();
  TUptimeRun& Last = FRuns.back();
  // The run is extended only within KGapSeconds, so a stop after a long suspension does not bridge
  // the gap.
  if (Last.EndUnix < Now && Last.EndUnix >= Now - KGapSeconds) Last.EndUnix = Now;
  Save();
}

std::vector<TUptimeRun> TUptimeTracker::Runs() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FRuns;
}

std::string TUptimeTracker::Percent(int AHours) const {
  std::vector<TUptimeRun> Runs = this->Runs();
  if (Runs.empty()) return "";
  const std::int64_t Now = FClock();
  // The copy's last run reaches the current time under the same gap rule as Stop.
  if (Runs.back().EndUnix < Now && Runs.back().EndUnix >= Now - KGapSeconds) Runs.back().EndUnix = Now;
  std::sort(Runs.begin(), Runs.end(),
            [](const TUptimeRun& A, const TUptimeRun& B) { return A.StartUnix < B.StartUnix; });
  const std::int64_t W = std::max(Runs.front().StartUnix, Now - static_cast<std::int64_t>(AHours) * 3600);
  // The window starts at the later of the first run's start and AHours ago; windows shorter than
  // 60 s give an empty string.
  if (Now - W < 60) return "";
  std::int64_t Covered = 0, Reach = W;  // Reach: end of the union counted so far
  for (const auto& R : Runs) {
    // Reach keeps overlapping runs from being counted twice. For example, runs 0–100 and 50–150
    // with W=0 and Now=200 cover 100, then 50 more, for 150.
    const std::int64_t S = std::max(R.StartUnix, Reach), E = std::min(R.EndUnix, Now);
    if (E > S) {
      Covered += E - S;
      Reach = E;
    }
  }
  // Hundredths with rounding, printed without the locale.
  std::int64_t Hundredths = (Covered * 10000 + (Now - W) / 2) / (Now - W);
  Hundredths = std::min<std::int64_t>(Hundredths, 10000);
  std::string Frac = std::to_string(Hundredths % 100);
  // Pads the fraction, so 7505 prints as "75.05" and not "75.5".
  if (Frac.size() < 2) Frac = "0" + Frac;
  return std::to_string(Hundredths / 100) + "." + Frac;
}

std::string TUptimeTracker::Since() const {
  std::vector<TUptimeRun> Runs = this->Runs();
  if (Runs.empty()) return "";
  std::int64_t First = Runs.front().StartUnix;
  for (const auto& R : Runs) First = std::min(First, R.StartUnix);
  // Takes the first ten characters of LocalStampText for the earliest start found across all runs.
  return LocalStampText(First).substr(0, 10);
}

}  // namespace kelvo
