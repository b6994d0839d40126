#include "sdk_server.h"

#include <algorithm>

namespace halcy::openrgb {
namespace {

Bytes U32Block(std::uint32_t value) {
  BlockWriter out;
  out.U32(value);
  return out.bytes();
}

// A list reply with nothing in it: the block's size and a zero count.
Bytes EmptyList() {
  BlockWriter out;
  out.U32(6);
  out.U16(0);
  return out.bytes();
}

}  // namespace

SdkServer::SdkServer(KeyboardHub& hub, PacketSink& sink, Log log, ServerLimits limits)
    : hub_(hub),
      sink_(sink),
      log_(std::move(log)),
      limits_(limits),
      generation_(hub.ListGeneration()) {}

bool SdkServer::OnAccepted(ClientId client, const std::string& peer, Clock::time_point now) {
  if (sessions_.size() >= limits_.maxClients) {
    // Once per run of refusals: a client retrying in a loop must not fill the log.
    if (!refusing_) {
      log_("refusing clients, the first from " + peer + ": already " +
           std::to_string(limits_.maxClients) + " clients");
    }
    refusing_ = true;
    return false;
  }
  refusing_ = false;
  Session& session = sessions_[client];
  session.peer = peer;
  session.waitingSince = now;
  return true;
}

void SdkServer::OnClosed(ClientId client) { sessions_.erase(client); }

std::uint32_t SdkServer::NegotiatedVersion(ClientId client) const {
  auto found = sessions_.find(client);
  return found == sessions_.end() ? 0 : found->second.version;
}

void SdkServer::CloseClient(ClientId client, const std::string& why) {
  auto found = sessions_.find(client);
  if (found == sessions_.end()) return;
  const std::string who = found->second.name.empty()
                              ? found->second.peer
                              : found->second.name + " at " + found->second.peer;
  log_("closed the client " + who + ": " + why);
  sessions_.erase(found);
  sink_.Close(client);
}

void SdkServer::OnData(ClientId client, std::span<const std::uint8_t> bytes,
                       Clock::time_point now) {
  auto found = sessions_.find(client);
  if (found == sessions_.end()) return;
  Session& session = found->second;
  const bool wasPartial = session.reader.Partial();
  session.reader.Feed(bytes);
  while (auto packet = session.reader.Next()) {
    session.sentPacket = true;
    Handle(client, session, *packet);
    if (!toClose_.empty()) break;
  }
  if (toClose_.empty()) {
    switch (session.reader.state()) {
      case PacketReader::State::BadMagic:
        toClose_.emplace_back(client, "not a packet of the SDK protocol");
        break;
      case PacketReader::State::TooLarge:
        toClose_.emplace_back(client,
                              "a packet larger than " + std::to_string(kMaxPacketData) + " bytes");
        break;
      case PacketReader::State::Ok:
        // The deadline runs from the start of the packet now pending.
        if (session.reader.Partial() && !wasPartial) session.waitingSince = now;
        if (!session.reader.Partial()) session.waitingSince = now;
        break;
    }
  }
  for (auto& [id, why] : toClose_) CloseClient(id, why);
  toClose_.clear();
}

void SdkServer::Tick(Clock::time_point now) {
  std::vector<ClientId> late;
  for (const auto& [client, session] : sessions_) {
    const bool waiting = !session.sentPacket || session.reader.Partial();
    if (waiting && now - session.waitingSince > limits_.packetWithin) late.push_back(client);
  }
  for (ClientId client : late) {
    CloseClient(client, "no complete packet within " +
                            std::to_string(limits_.packetWithin.count()) + " ms");
  }

  const std::uint64_t generation = hub_.ListGeneration();
  if (generation == generation_) return;
  generation_ = generation;
  std::vector<ClientId> stuck;
  const Bytes push = EncodeHeader(0, kDeviceListUpdated, 0);
  for (const auto& [client, session] : sessions_) {
    if (!sink_.Send(client, push)) stuck.push_back(client);
  }
  for (ClientId client : stuck) CloseClient(client, "it does not read what it is sent");
}

void SdkServer::Reply(ClientId client, std::uint32_t deviceIndex, std::uint32_t id,
                      const Bytes& data) {
  if (!sink_.Send(client, EncodePacket(deviceIndex, id, data))) {
    toClose_.emplace_back(client, "it does not read what it is sent");
  }
}

void SdkServer::Handle(ClientId client, Session& session, const Packet& packet) {
  const std::size_t index = packet.deviceIndex;
  switch (packet.id) {
    case kRequestControllerCount:
      Reply(client, 0, kRequestControllerCount,
            U32Block(static_cast<std::uint32_t>(hub_.ControllerCount())));
      return;
    case kRequestControllerData: {
      // An index that names no controller gets no reply, as in the
      // reference server; the client asks again after the next list push.
      auto data = hub_.Describe(index);
      if (!data) return;
      const std::uint32_t version =
          std::min(ParseRequestedVersion(packet.data), kMaxProtocolVersion);
      Reply(client, packet.deviceIndex, kRequestControllerData,
            EncodeControllerData(*data, version));
      return;
    }
    case kRequestProtocolVersion:
      session.version = std::min(ParseClientVersion(packet.data), kMaxProtocolVersion);
      Reply(client, 0, kRequestProtocolVersion, U32Block(session.version));
      return;
    case kSetClientName:
      session.name = ParseClientName(packet.data);
      return;
    case kRequestProfileList:
    case kRequestPluginList:
      // No profiles and no plugins here; the empty lists keep clients that
      // wait for an answer going.
      Reply(client, 0, packet.id, EmptyList());
      return;
    case kUpdateLeds:
      if (auto update = ParseUpdateLeds(packet.data)) hub_.SetLeds(index, 0, update->colours);
      return;
    case kUpdateZoneLeds:
      if (auto update = ParseUpdateZoneLeds(packet.data); update && update->zone == 0) {
        hub_.SetLeds(index, 0, update->colours);
      }
      return;
    case kUpdateSingleLed:
      if (auto update = ParseUpdateSingleLed(packet.data)) {
        hub_.SetLeds(index, update->led, std::span<const Rgb>(&update->colour, 1));
      }
      return;
    case kSetCustomMode:
      hub_.SetMode(index, 0, std::nullopt);
      return;
    case kUpdateMode:
    case kSaveMode:
      // Nothing is stored on the keyboards beyond what they show, so saving
      // a mode is setting it.
      if (auto request = ParseModeRequest(packet.data, session.version)) {
        std::optional<Rgb> colour;
        if (!request->mode.colours.empty()) colour = request->mode.colours.front();
        hub_.SetMode(index, request->modeIndex, colour);
      }
      return;
    default:
      // Rescan, profiles, plugins, zone resizing, segments and unknown ids:
      // ignored, as the reference server ignores what it does not serve.
      return;
  }
}

}  // namespace halcy::openrgb
