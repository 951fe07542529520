#pragma once
// A relay and any number of clients on one simulated network, with helpers to register them
// and connect two of them.
#include <memory>
#include <string>
#include <vector>

#include "SimNet.h"
#include "SimRelay.h"

namespace kelvo::sim {

inline constexpr const char* KRelayIP = "198.51.100.1";
inline constexpr std::uint16_t KRelayPort = 47800;

struct TSimWorld {
  explicit TSimWorld(std::uint32_t ASeed = 7, std::vector<std::uint16_t> ATcpPorts = {8443})
      : Net(ASeed), Relay(Net, KRelayIP, KRelayPort, ATcpPorts) {
    SetTcpPortList("8443,443,80");
  }

  // A NAT realm with its own public address.
  int AddNat(const TNatConfig& AConfig) {
    ++FNats;
    return Net.AddNat("203.0.113." + std::to_string(FNats), AConfig);
  }
  // A client at a private (or, in realm 0, public) address.
  TSimClient& AddClient(int ARealm, const std::string& AKeyHex = "",
                        const std::string& ARelayHost = KRelayIP) {
    ++FHosts;
    std::string ip = ARealm == 0 ? "192.0.2." + std::to_string(FHosts)
                                 : "10.0." + std::to_string(ARealm) + "." + std::to_string(FHosts);
    Clients.push_back(std::make_unique<TSimClient>(Net, ARealm, ip,
                                                   static_cast<std::uint16_t>(40000 + FHosts),
                                                   ARelayHost, KRelayPort, AKeyHex));
    return *Clients.back();
  }
  bool Register(TSimClient& c, std::uint64_t AMaxMs = 20000) {
    c.Start();
    return Net.RunUntil([&] { return c->MyID() != "0"; }, AMaxMs);
  }

  TSimNet Net;
  TSimRelay Relay;
  std::vector<std::unique_ptr<TSimClient>> Clients;

 private:
  int FNats = 0;
  int FHosts = 0;
};

}  // namespace kelvo::sim
