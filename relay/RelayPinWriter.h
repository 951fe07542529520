#pragma once
// Saves PinnedIDs.txt on a thread of its own. The relay reports each change under its registry
// lock and goes on at once; the writer applies every change that has arrived to its own copy
// and rewrites the file once for the whole batch, so a burst of pins costs one write.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/RelayCore.h"

namespace kelvo {

class TRelayPinWriter : public IRelayPinSink {
 public:
  // APins: the pins as read at start. AOnError gets the text of a failed save.
  TRelayPinWriter(std::string APath, std::map<std::string, std::string> APins,
                  std::function<void(const std::string&)> AOnError);
  ~TRelayPinWriter() override;  // saves what is still waiting

  void PinChanged(const std::string& AId, const std::string& AHash) override;
  // Waits until every change reported so far is in the file.
  void Flush();
  std::uint64_t Saves() const;

 private:
  void Run();

  std::string FPath;
  std::map<std::string, std::string> FPins;  // touched by the writer thread only
  std::function<void(const std::string&)> FOnError;
  mutable std::mutex FLock;
  std::condition_variable FWake, FDone;
  std::vector<std::pair<std::string, std::string>> FChanges;
  std::uint64_t FReported = 0, FWritten = 0, FSaves = 0;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace kelvo
