/*
 * Runs one thread that takes the newest job under FLock, computes PeerCheckNumber with the lock
 * released, and stores the result for Take. FReady then wakes the owner. Request overwrites a job
 * that has not started, and a new result overwrites one not yet taken, so only the newest of each
 * survives.
 */
#include "client/net/CheckNumberWorker.h"

#include <exception>

#include "crypto/KelvoCrypto.h"

namespace kelvo {

TCheckNumberWorker::TCheckNumberWorker(std::function<void()> AReady) : FReady(std::move(AReady)) {
  FThread = std::thread([this] { Run(); });
}

TCheckNumberWorker::~TCheckNumberWorker() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
}

void TCheckNumberWorker::Request(std::uint64_t ATicket, TByteView AMyPublic, TByteView APeerPublic) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FJob = TJob{ATicket, TBytes(AMyPublic.begin(), AMyPublic.end()),
                TBytes(APeerPublic.begin(), APeerPublic.end())};
  }
  FWake.notify_all();
}

std::optional<TCheckNumberWorker::TResult> TCheckNumberWorker::Take() {
  std::lock_guard<std::mutex> lock(FLock);
  std::optional<TResult> result;
  result.swap(FResult);
  return result;
}

void TCheckNumberWorker::Run() {
  while (true) {
    TJob job;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStop || FJob; });
      if (FStop) return;
      job = std::move(*FJob);
      FJob.reset();
    }
    // A std::exception from the computation becomes Error text with an empty Number, and the
    // thread keeps serving requests.
    TResult result{job.Ticket, "", ""};
    try {
      result.Number = PeerCheckNumber(job.My, job.Peer);
    } catch (const std::exception& e) {
      result.Error = e.what();
    }
    {
      std::lock_guard<std::mutex> lock(FLock);
      FResult = std::move(result);
    }
    if (FReady) FReady();
  }
}

}  // namespace kelvo
