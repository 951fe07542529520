/*
 * A background thread waits for reported pin changes and takes the whole pending batch under the
 * lock. It applies the batch to its own map and writes the file with the lock released. FReported
 * and FWritten let Flush wait for every change reported before it. When stopping, the thread saves
 * whatever remains before it ends.
 */
#include "relay/RelayPinWriter.h"

#include "relay/RelayFiles.h"

namespace kelvo {

TRelayPinWriter::TRelayPinWriter(std::string APath, std::map<std::string, std::string> APins,
                                 std::function<void(const std::string&)> AOnError)
    : FPath(std::move(APath)), FPins(std::move(APins)), FOnError(std::move(AOnError)) {
  FThread = std::thread([this] { Run(); });
}

TRelayPinWriter::~TRelayPinWriter() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    // FStop is set under the lock so that Run's wait sees it.
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TRelayPinWriter::PinChanged(const std::string& AId, const std::string& AHash) {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FChanges.emplace_back(AId, AHash);
    ++FReported;
  }
  FWake.notify_one();
}

void TRelayPinWriter::Flush() {
  std::unique_lock<std::mutex> Guard(FLock);
  const std::uint64_t Target = FReported;
  // Flush also returns once stopping has begun.
  FDone.wait(Guard, [&] { return FWritten >= Target || FStop; });
}

std::uint64_t TRelayPinWriter::Saves() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FSaves;
}

void TRelayPinWriter::Run() {
  std::unique_lock<std::mutex> Guard(FLock);
  for (;;) {
    FWake.wait(Guard, [&] { return FStop || !FChanges.empty(); });
    // When stopping with changes still waiting, the loop goes round once more to save them.
    if (FChanges.empty()) break;  // stopping with nothing left to save
    std::vector<std::pair<std::string, std::string>> Batch;
    Batch.swap(FChanges);
    // Upto is read under the same lock as the swap, so it counts exactly the changes in this batch
    // and those before it.
    const std::uint64_t Upto = FReported;
    Guard.unlock();
    for (auto& [Id, Hash] : Batch) {
      // An empty hash removes the pin.
      if (Hash.empty())
        FPins.erase(Id);
      else
        FPins[Id] = std::move(Hash);
    }
    std::string Error;
    const bool Ok = WritePinFile(FPath, FPins, Error);
    if (!Ok && FOnError) FOnError("Could not save " + FPath + ": " + Error);
    Guard.lock();
    // FWritten advances even after a failed write, so Flush does not hang; the failure goes to
    // FOnError instead.
    FWritten = Upto;
    ++FSaves;
    FDone.notify_all();
  }
}

}  // namespace kelvo
