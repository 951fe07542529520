// A GUI stand-in for the broker tests: the GUI's broker client driven by commands, one result
// line each on standard output. Commands (arguments):
//   ping | on | off | capture | raw-capture | input:X,Y | key:CODE | wait | big
//   raw:KIND:LEN[:BYTE]   a request of LEN bytes, all BYTE (0 when absent)
// "wait" reads one line from standard input first, so the test can change the seat meanwhile.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "client/broker/BrokerClient.h"

using namespace kelvo;

namespace {

// The colour at (10, 10) of the picture an update paints, as six hex digits.
std::string Colour(const TBytes& AUpdate) {
  TBitmap32 picture;
  try {
    ApplyScreenUpdate(picture, AUpdate);
  } catch (const std::exception&) {
    return "bad-update";
  }
  if (picture.Width() <= 10 || picture.Height() <= 10) return "empty";
  const std::uint8_t* p = picture.Row(10) + 40;
  char text[8];
  std::snprintf(text, sizeof(text), "%02x%02x%02x", p[2], p[1], p[0]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET LOG COMMAND...\n", argv[0]);
    return 2;
  }
  TBrokerClientSetup setup;
  setup.SocketPath = argv[1];
  setup.LogPath = argv[2];
  TBrokerClient client(setup);
  for (int i = 3; i < argc; ++i) {
    const std::string command = argv[i];
    std::string result;
    TBytes reply;
    if (command == "ping") {
      result = client.BrokerPing() ? "ok" : "fail";
    } else if (command == "on" || command == "off") {
      client.BrokerSessionActive(command == "on");
      result = client.Allowed() ? "allowed" : "not-allowed";
    } else if (command == "capture") {
      result = client.CaptureThroughBroker(true, {}, reply) ? Colour(reply) : "fail";
    } else if (command == "raw-capture") {
      result = client.BrokerRequest(bkCapture, CaptureRequestPayload(true, {}), reply) ? Colour(reply) : "fail";
    } else if (command.rfind("input:", 0) == 0) {
      const std::size_t comma = command.find(',');
      const TInputEvent move{1, 1, static_cast<std::int16_t>(std::stoi(command.substr(6, comma - 6))),
                             static_cast<std::int16_t>(std::stoi(command.substr(comma + 1))), 0};
      result = client.DeliverInput(move, {}) == IInputBroker::brDone ? "ok" : "fail";
    } else if (command.rfind("key:", 0) == 0) {
      const std::int32_t key = std::stoi(command.substr(4));
      const bool down = client.DeliverInput(TInputEvent{2, 5, 0, 0, key}, {}) == IInputBroker::brDone;
      const bool up = client.DeliverInput(TInputEvent{3, 6, 0, 0, key}, {}) == IInputBroker::brDone;
      result = down && up ? "ok" : "fail";
    } else if (command.rfind("raw:", 0) == 0) {
      const std::size_t second = command.find(':', 4);
      const std::size_t third = command.find(':', second + 1);
      const int kind = std::stoi(command.substr(4, second - 4));
      const std::size_t length = std::stoul(command.substr(second + 1, third - second - 1));
      const int fill = third == std::string::npos ? 0 : std::stoi(command.substr(third + 1));
      result = client.BrokerRequest(static_cast<std::uint8_t>(kind), TBytes(length, static_cast<std::uint8_t>(fill)),
                                    reply)
                   ? "ok"
                   : "fail";
    } else if (command == "big") {
      // A length over the limit, sent by hand: the broker ends the connection.
      TLocalSocket s = ConnectLocal(setup.SocketPath, 1000);
      std::uint8_t header[KBrokerHeaderSize];
      result = s.Valid() && s.WriteAll(EncodeBrokerHeader(bkPing, 17u << 20), 1000) && !s.ReadAll(header, 5000)
                   ? "closed"
                   : "open";
    } else if (command == "wait") {
      std::string line;
      std::getline(std::cin, line);
      result = "go";
    } else {
      result = "unknown";
    }
    std::cout << command << " " << result << std::endl;
  }
  return 0;
}
