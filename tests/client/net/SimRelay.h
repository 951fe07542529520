#pragma once
// A small relay for the simulated network, built on the shared wire format and command words:
// handshake, HELLO (PORTS, BRAND, ID), CONNECT (PEER to both), PING, PIN, SESSION, BYE,
// forwarding of relayed datagrams between partners, UDP and TCP endpoints, and the request for
// a new secure session. Knobs let tests make it older, silent or unwilling to forward.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimNet.h"
#include "crypto/KelvoCrypto.h"
#include "crypto/SecureChannel.h"
#include "protocol/RelayWire.h"

namespace kelvo::sim {

class TSimRelay final : public ISimNode, public ISimTcpListener {
 public:
  TSimRelay(TSimNet& ANet, const std::string& AIP, std::uint16_t AUdpPort,
            std::vector<std::uint16_t> ATcpPorts);

  const TBytes& PublicKey() const { return FKey->PublicKey(); }
  TEndpoint Address() const { return TEndpoint{FIP, FUdpPort}; }

  // Knobs.
  bool Forward = true;            // pass relayed datagrams between partners
  bool AnnounceTransport = true;  // PEER carries the name and transport words
  bool Silent = false;            // drops everything
  bool PinnedIds = false;         // the PC asked for keeps its ID
  bool AnswerPins = true;         // PIN is answered (else only recorded)

  // Every command text received, in order.
  std::vector<std::string> Commands;
  int Count(const std::string& APrefix) const;
  // Forgets every endpoint, as after a restart.
  void Restart() { FRecords.clear(); }
  // Closes every TCP connection from the relay's side.
  void CloseTcp();
  // Sends a command to the endpoint that holds AId.
  void SendTo(const std::string& AId, const std::string& AText);
  void SendToAll(const std::string& AText);
  std::uint64_t Forwarded = 0;
  // Every command text sent, with the ID of the record it went to at that moment.
  std::vector<std::pair<std::string, std::string>> Sent;

  // ISimNode
  void OnDatagram(const TEndpoint& AFrom, const TEndpoint& ATo, const TBytes& AData) override;
  // ISimTcpListener
  void OnTcpOpen(int AConn, const TEndpoint& AFrom) override;
  void OnTcpData(int AConn, const TBytes& AData) override;
  void OnTcpClosed(int AConn) override;

 private:
  struct TRecord {
    TEndpoint Public;
    int Conn = 0;  // TCP connection, 0 for UDP
    std::unique_ptr<TSecureChannel> Channel;
    bool Hello = false;
    std::string Id;
    std::string LanIP;
    std::uint16_t LanPort = 0;
    std::string KeyHex;
    std::string Partner;  // record key
    int BadInRow = 0;
  };
  static std::string KeyOf(const TEndpoint& AFrom, int AConn);
  void Handle(const std::string& AKey, const TEndpoint& AFrom, int AConn, const TBytes& AData);
  void HandleText(const std::string& AKey, const std::string& AText);
  void Send(const std::string& AKey, const TBytes& AData);
  void SendText(const std::string& AKey, const std::string& AText);
  void Forget(const std::string& AKey);
  std::string NewId();

  TSimNet& FNet;
  std::string FIP;
  std::uint16_t FUdpPort;
  std::vector<std::uint16_t> FTcpPorts;
  std::unique_ptr<TEcdsaKey> FKey;
  std::map<std::string, TRecord> FRecords;
  std::map<int, std::unique_ptr<TFrameReader>> FReaders;
  std::map<int, TEndpoint> FConnFrom;
  int FNextId = 0;
};

// A TCP port that accepts connections and never says anything.
class TSimMuteTcp final : public ISimTcpListener {
 public:
  void OnTcpOpen(int, const TEndpoint&) override { ++Opened; }
  void OnTcpData(int, const TBytes&) override { ++Frames; }
  void OnTcpClosed(int) override {}
  int Opened = 0;
  int Frames = 0;
};

}  // namespace kelvo::sim
