// The SDK server's packet handling: the fuzzer's bytes are what one client
// sends, cut into chunks, to a server with one keyboard of each model; the
// other clients' sessions must be unharmed. Then the keyboards' pending
// frames are sent, and the bytes are also read as each request block alone.
//
// Input: a run of records. A record starts with one byte n: n chunk bytes
// follow and are delivered to client 1 as one read (n = 0: a tick of the
// clock by 20 s, which runs the idle deadlines).

#include <cstddef>
#include <cstdint>
#include <span>

#include "keyboard_hub.h"
#include "sdk_protocol.h"
#include "sdk_server.h"

namespace {

using namespace halcy::openrgb;

class NullBackend : public KeyboardBackend {
 public:
  std::optional<std::vector<KeyboardDescription>> ListKeyboards() override {
    std::vector<KeyboardDescription> keyboards(3);
    for (std::size_t i = 0; i < 3; ++i) {
      keyboards[i].deviceId = 0xFFFFFE00 + static_cast<std::uint32_t>(i);
      keyboards[i].model = halcy::AllModelData()[i % halcy::AllModelData().size()];
    }
    return keyboards;
  }
  bool SetKeyColour(const KeyboardDescription&, std::uint8_t, const Rgb&) override { return true; }
  bool SetAllKeys(const KeyboardDescription&, const Rgb&) override { return true; }
  bool SetEffect(const KeyboardDescription&, const EffectCommand&, const Rgb&,
                 std::uint8_t) override {
    return true;
  }
  bool Commit(const KeyboardDescription&) override { return true; }
};

class CountingSink : public PacketSink {
 public:
  bool Send(ClientId, std::span<const std::uint8_t> bytes) override {
    sent += bytes.size();
    return true;
  }
  void Close(ClientId client) override { closed += client == 2 ? 1000 : 1; }
  std::size_t sent = 0;
  int closed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  for (std::uint32_t version = 0; version <= kMaxProtocolVersion; ++version) {
    ParseModeRequest(input, version);
  }
  ParseUpdateLeds(input);
  ParseUpdateZoneLeds(input);
  ParseUpdateSingleLed(input);

  NullBackend backend;
  KeyboardHub hub(backend, [](const std::string&) {});
  hub.RefreshList();
  CountingSink sink;
  ServerLimits limits;
  SdkServer server(
      hub, sink, [](const std::string&) {}, limits);
  auto now = SdkServer::Clock::now();
  server.OnAccepted(1, "fuzz", now);
  server.OnAccepted(2, "bystander", now);
  // The bystander has spoken once, so idle deadlines do not close it.
  const Bytes hello = EncodePacket(0, kSetClientName, Bytes{'b', 0});
  server.OnData(2, hello, now);

  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = data[at++];
    if (n == 0) {
      now += std::chrono::seconds(20);
      server.Tick(now);
      continue;
    }
    const std::size_t take = n < size - at ? n : size - at;
    server.OnData(1, input.subspan(at, take), now);
    at += take;
  }
  hub.SendPending();
  if (sink.closed >= 1000) __builtin_trap();  // only client 1 may be closed
  return 0;
}
