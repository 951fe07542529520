#include "client/broker/BrokerClient.h"

#include <cerrno>

namespace kelvo {

TBrokerClient::TBrokerClient(TBrokerClientSetup ASetup)
    : FSetup(std::move(ASetup)), FLog(FSetup.LogPath, KProgramLogLimit, *FSetup.Clock) {}

void TBrokerClient::Log(const std::string& AText) {
  const std::uint64_t now = FSetup.Clock->TickMs();
  if (FHasLog && now - FLastLog < 10000) return;
  FHasLog = true;
  FLastLog = now;
  std::error_code ec;
  std::filesystem::create_directories(FLog.Path().parent_path(), ec);
  FLog.Write(AText);
}

bool TBrokerClient::Connect() {
  if (FSocket.Valid()) return true;
  int code = 0;
  FSocket = ConnectLocal(FSetup.SocketPath, FSetup.ConnectTimeoutMs, nullptr, &code);
  if (FSocket.Valid()) return true;
  const bool absent = code == ENOENT || code == ECONNREFUSED || code == EAGAIN || code == ETIMEDOUT;
  Log(std::string(absent ? "No available broker pipe " : "Could not open broker pipe ") + FSetup.SocketPath +
      " (error " + std::to_string(code) + ")");
  return false;
}

void TBrokerClient::Close() {
  FSocket.Close();
  FAllowed = false;
}

bool TBrokerClient::Request(std::uint8_t AKind, TByteView APayload, TBytes& AReply) {
  AReply.clear();
  if (APayload.size() > KMaxBrokerPayload || !Connect()) return false;
  const auto header = EncodeBrokerHeader(AKind, static_cast<std::uint32_t>(APayload.size()));
  std::uint8_t reply[KBrokerHeaderSize];
  bool ok = FSocket.WriteAll(header, FSetup.ExchangeTimeoutMs) && FSocket.WriteAll(APayload, FSetup.ExchangeTimeoutMs) &&
            FSocket.ReadAll(reply, FSetup.ExchangeTimeoutMs);
  TBrokerHeader answer;
  if (ok) {
    answer = DecodeBrokerHeader(reply);
    ok = answer.Length <= KMaxBrokerPayload;
  }
  if (ok) {
    AReply.resize(answer.Length);
    ok = FSocket.ReadAll(AReply, FSetup.ExchangeTimeoutMs);
  }
  if (!ok) {
    // A broken or stalled exchange leaves the stream out of step: start again next time.
    Close();
    AReply.clear();
    return false;
  }
  return answer.Code == bsSuccess;
}

void TBrokerClient::Reenable() {
  if (!FWanted) return;
  TBytes reply;
  const std::uint8_t on = 1;
  FAllowed = Request(bkAllow, {&on, 1}, reply);
}

bool TBrokerClient::BrokerRequest(std::uint8_t AKind, TByteView APayload, TBytes& AReply) {
  std::lock_guard<std::mutex> lock(FLock);
  return Request(AKind, APayload, AReply);
}

void TBrokerClient::BrokerClose() {
  std::lock_guard<std::mutex> lock(FLock);
  Close();
}

void TBrokerClient::BrokerSessionActive(bool AOn) {
  std::lock_guard<std::mutex> lock(FLock);
  if (AOn) {
    ++FSessions;
    FWanted = true;
    Reenable();
    return;
  }
  if (FSessions > 0) --FSessions;
  if (FSessions > 0) return;
  FWanted = false;
  if (FSocket.Valid()) {
    TBytes reply;
    const std::uint8_t off = 0;
    Request(bkAllow, {&off, 1}, reply);
  }
  Close();
}

void TBrokerClient::BrokerReenable() {
  std::lock_guard<std::mutex> lock(FLock);
  Reenable();
}

bool TBrokerClient::BrokerPing() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FAllowed) return true;
  TBytes reply;
  const bool ok = Request(bkPing, {}, reply);
  if (!FAllowed) Close();
  return ok;
}

bool TBrokerClient::CaptureThroughBroker(bool AFull, const TRect& AArea, TBytes& AUpdate) {
  std::lock_guard<std::mutex> lock(FLock);
  // The session asks for a complete picture once; the broker's capturer outlives connections
  // and only knows what it sent. So a complete picture stays asked for until an update came.
  FFullDue = FFullDue || AFull;
  if (!FAllowed) Reenable();
  if (!FAllowed) return false;
  if (Request(bkCapture, CaptureRequestPayload(FFullDue, AArea), AUpdate)) {
    if (!AUpdate.empty()) FFullDue = false;
    return true;
  }
  Close();
  return false;
}

IInputBroker::TResult TBrokerClient::DeliverInput(const TInputEvent& AEvent, const TRect& AArea) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FWanted && !FAllowed) Reenable();
  if (!FAllowed) return IInputBroker::brNotUsed;
  TBytes reply;
  if (Request(bkInput, InputRequestPayload(AEvent, AArea), reply)) return IInputBroker::brDone;
  Close();
  return IInputBroker::brFailed;
}

bool TBrokerClient::Allowed() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAllowed;
}

bool TBrokerClient::Wanted() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWanted;
}

}  // namespace kelvo
