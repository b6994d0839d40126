/*
 * Turns each client's bytes into calls on the keyboard hub and the profile store, and the answers
 * into packets for the sink. OnData feeds a session's reader, HandleHeld takes whole packets from
 * it, and Handle acts on them by id. A session is served or waiting for a slot; waiting_ must
 * change together with a session's waiting flag, since ClientCount is derived from it. A failure
 * met while packets are handled goes into toClose_, and HandleHeld closes those clients once the
 * handling is over. Tick enforces the deadlines and announces list changes.
 */
#include "sdk_server.h"

#include <algorithm>

namespace halcy::openrgb {
namespace {

Bytes U32Block(std::uint32_t value) {
  BlockWriter out;
  out.U32(value);
  return out.bytes();
}

// A list reply: the block's size, the count, the names.
Bytes NameList(const std::vector<std::string>& names) {
  // The size is not known until the names are written, so a zero holds its place and is
  // overwritten low byte first. It counts itself: an empty list is 4 + 2 = 6 bytes and starts 06
  // 00 00 00.
  BlockWriter out;
  out.U32(0);
  out.U16(static_cast<std::uint16_t>(std::min<std::size_t>(names.size(), 0xFFFF)));
  for (std::size_t i = 0; i < names.size() && i < 0xFFFF; ++i) out.String(names[i]);
  Bytes& bytes = out.bytes();
  const auto size = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  return bytes;
}

// A profile packet's name: the bytes up to the first zero; null when longer
// than a name may be.
std::optional<std::string> ProfileName(std::span<const std::uint8_t> data) {
  std::string name;
  for (std::uint8_t byte : data) {
    if (byte == 0) break;
    // Tested before the byte is added, so a name of exactly kMaxProfileName bytes passes and one
    // more non-zero byte refuses it. Empty data gives an empty name, which HandleProfile turns
    // down.
    if (name.size() == kMaxProfileName) return std::nullopt;
    name.push_back(static_cast<char>(byte));
  }
  return name;
}

}  // namespace

SdkServer::SdkServer(KeyboardHub& hub, PacketSink& sink, Log log, ServerLimits limits,
                     ProfileStore* profiles)
    : hub_(hub),
      sink_(sink),
      log_(std::move(log)),
      limits_(limits),
      profiles_(profiles),
      generation_(hub.ListGeneration()) {}

bool SdkServer::OnAccepted(ClientId client, const std::string& peer, Clock::time_point now) {
  // Taken before the new session is stored, which would count itself. With the default limits and
  // nobody idle, 16 clients are served, the next 16 wait and the 33rd is refused.
  const bool full = ClientCount() >= limits_.maxClients;
  if (full && waiting_ >= limits_.maxWaiting) {
    // Once per run of refusals: a client retrying in a loop must not fill the log.
    if (!refusing_) {
      log_("refusing clients, the first from " + peer + ": already " +
           std::to_string(limits_.maxClients) + " clients and " +
           std::to_string(limits_.maxWaiting) + " waiting");
    }
    refusing_ = true;
    return false;
  }
  refusing_ = false;
  Session& session = sessions_[client];
  session.peer = peer;
  session.waitingSince = session.lastHeard = now;
  if (full) {
    session.waiting = true;
    ++waiting_;
    AdmitWaiting(now);
  }
  return true;
}

void SdkServer::OnClosed(ClientId client) {
  auto found = sessions_.find(client);
  if (found == sessions_.end()) return;
  if (found->second.waiting) --waiting_;
  sessions_.erase(found);
  AdmitWaiting(Clock::now());
}

void SdkServer::AdmitWaiting(Clock::time_point now) {
  while (waiting_ > 0) {
    if (ClientCount() >= limits_.maxClients) {
      // The served client heard from least recently, if it is idle enough.
      auto idlest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.waiting) continue;
        if (idlest == sessions_.end() || it->second.lastHeard < idlest->second.lastHeard) {
          idlest = it;
        }
      }
      // Idle for exactly idleBound is enough. With the default of 10 s, a client last heard from 9
      // s ago keeps its slot, and as the others were heard from no earlier, none can be freed.
      if (idlest == sessions_.end() || now - idlest->second.lastHeard < limits_.idleBound) return;
      CloseClient(idlest->first,
                  "idle for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         now - idlest->second.lastHeard)
                                         .count()) +
                      " s while another client waited for its slot");
    }
    // The one that has waited longest comes first; client ids grow with time.
    auto next = std::find_if(sessions_.begin(), sessions_.end(),
                             [](const auto& entry) { return entry.second.waiting; });
    Session& session = next->second;
    session.waiting = false;
    --waiting_;
    // Both clocks restart, so the time spent in the queue counts neither towards the first
    // packet's deadline nor as idleness.
    session.waitingSince = session.lastHeard = now;
    // This may close the client and come back into AdmitWaiting, so session and next may be
    // dangling afterwards; the loop goes on from the counts alone.
    HandleHeld(next->first, session, now, false);
  }
}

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
  if (found->second.waiting) --waiting_;
  // Erased before the sink is told, so an OnClosed that follows for this id finds no session and
  // does nothing.
  sessions_.erase(found);
  sink_.Close(client);
}

void SdkServer::OnData(ClientId client, std::span<const std::uint8_t> bytes,
                       Clock::time_point now) {
  auto found = sessions_.find(client);
  if (found == sessions_.end()) return;
  Session& session = found->second;
  if (session.waiting) {
    session.reader.Feed(bytes);
    // What a waiting client may send before it is served: a few packets.
    if (session.reader.Held() > 2 * (kHeaderSize + kMaxPacketData)) {
      CloseClient(client, "it sent too much while it waited for a slot");
    }
    return;
  }
  // Read before Feed, since new bytes can make Partial true; HandleHeld needs to know whether a
  // packet was already under way.
  const bool wasPartial = session.reader.Partial();
  session.reader.Feed(bytes);
  HandleHeld(client, session, now, wasPartial);
}

void SdkServer::HandleHeld(ClientId client, Session& session, Clock::time_point now,
                           bool wasPartial) {
  while (auto packet = session.reader.Next()) {
    session.sentPacket = true;
    session.lastHeard = now;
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
        // While one packet stays incomplete over several reads, neither this line nor the one
        // above moves waitingSince, so bytes trickling in do not extend its time.
        if (!session.reader.Partial()) session.waitingSince = now;
        break;
    }
  }
  // Closing may admit a waiting client, whose packets are handled in turn.
  std::vector<std::pair<ClientId, std::string>> closing;
  // Swapped into a local list because AdmitWaiting can lead back into HandleHeld, which takes a
  // non-empty toClose_ as a failure of the client it is handling. Once CloseClient has run,
  // session may refer to an erased entry.
  closing.swap(toClose_);
  for (auto& [id, why] : closing) CloseClient(id, why);
  if (!closing.empty()) AdmitWaiting(now);
}

// The earliest deadline of the served clients wins. A packet begun 4 s ago under the default 10 s
// leaves 6 s; a deadline already past gives zero, not a negative wait.
std::optional<SdkServer::Clock::duration> SdkServer::NextDeadline(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& [client, session] : sessions_) {
    if (session.waiting) continue;
    if (!session.sentPacket || session.reader.Partial()) {
      consider(session.waitingSince + limits_.packetWithin);
    }
    if (waiting_ > 0) consider(session.lastHeard + limits_.idleBound);
  }
  if (!next) return std::nullopt;
  return *next > now ? *next - now : Clock::duration::zero();
}

void SdkServer::Tick(Clock::time_point now) {
  // Collected first and closed afterwards, because CloseClient erases from the map being walked;
  // the stuck list below exists for the same reason.
  std::vector<ClientId> late;
  for (const auto& [client, session] : sessions_) {
    if (session.waiting) continue;
    const bool waiting = !session.sentPacket || session.reader.Partial();
    if (waiting && now - session.waitingSince > limits_.packetWithin) late.push_back(client);
  }
  for (ClientId client : late) {
    CloseClient(client, "no complete packet within " +
                            std::to_string(limits_.packetWithin.count()) + " ms");
  }
  AdmitWaiting(now);

  const std::uint64_t generation = hub_.ListGeneration();
  if (generation == generation_) return;
  generation_ = generation;
  std::vector<ClientId> stuck;
  const Bytes push = EncodeHeader(0, kDeviceListUpdated, 0);
  for (const auto& [client, session] : sessions_) {
    // A waiting client gets no push: its requests have not been handled yet, so it holds no list
    // that could be out of date.
    if (!session.waiting && !sink_.Send(client, push)) stuck.push_back(client);
  }
  for (ClientId client : stuck) CloseClient(client, "it does not read what it is sent");
}

void SdkServer::Reply(ClientId client, std::uint32_t deviceIndex, std::uint32_t id,
                      const Bytes& data) {
  if (!sink_.Send(client, EncodePacket(deviceIndex, id, data))) {
    // Only noted, not closed here: Handle and HandleHeld, further up the call chain, still hold a
    // reference to the session.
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
      // The layout follows the version named in this very request, not session.version: asking for
      // 7 yields 5, and naming none yields 0.
      const std::uint32_t version =
          std::min(ParseRequestedVersion(packet.data), kMaxProtocolVersion);
      Reply(client, packet.deviceIndex, kRequestControllerData,
            EncodeControllerData(*data, version));
      return;
    }
    case kRequestProtocolVersion:
      // The client learns ours and takes the lower itself; a request
      // without a version is a client of version 0.
      session.version = std::min(ParseClientVersion(packet.data), kMaxProtocolVersion);
      // A client of version 3 is still sent 5 while session.version becomes 3. The stored value
      // matters later, when ParseModeRequest reads this client's mode blocks.
      Reply(client, 0, kRequestProtocolVersion, U32Block(kMaxProtocolVersion));
      return;
    case kSetClientName:
      session.name = ParseClientName(packet.data);
      return;
    case kRequestPluginList:
      // No plugins here; the empty list keeps clients that wait for an
      // answer going.
      Reply(client, 0, packet.id, NameList({}));
      return;
    case kRequestProfileList:
    case kSaveProfile:
    case kLoadProfile:
    case kDeleteProfile:
      HandleProfile(client, packet);
      return;
    case kRequestRescanDevices:
      hub_.RequestRescan();
      return;
    case kUpdateLeds:
    case kUpdateZoneLeds: {
      if (!SizeFieldAgrees(packet.data)) {
        toClose_.emplace_back(client, "a packet whose size field disagrees with its length");
        return;
      }
      auto update = packet.id == kUpdateLeds ? ParseUpdateLeds(packet.data)
                                             : ParseUpdateZoneLeds(packet.data);
      // More colours than LEDs is not a frame of this keyboard: dropped whole.
      const auto leds = hub_.LedCount(index);
      // An index that names no controller leaves leds empty, and the frame is dropped; so is one
      // for a zone other than 0. With 100 LEDs, 40 colours are passed on from LED 0, but 101 are
      // not passed on at all.
      if (update && update->zone == 0 && leds && update->colours.size() <= *leds) {
        hub_.SetLeds(index, 0, update->colours);
      }
      return;
    }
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
      if (!SizeFieldAgrees(packet.data)) {
        toClose_.emplace_back(client, "a packet whose size field disagrees with its length");
        return;
      }
      // Nothing is stored on the keyboards beyond what they show, so saving
      // a mode is setting it.
      if (auto request = ParseModeRequest(packet.data, session.version)) {
        hub_.SetMode(index, request->modeIndex, request->mode);
      }
      return;
    default:
      // Plugins, zone resizing and segments (the zones are fixed) and
      // unknown ids: ignored, as the reference server ignores them.
      return;
  }
}

// Only the list request gets a reply; the others report to the log at most. The list is answered
// even without a store, with no names, so a client waiting for it can go on.
void SdkServer::HandleProfile(ClientId client, const Packet& packet) {
  if (packet.id == kRequestProfileList) {
    Reply(client, 0, packet.id,
          NameList(profiles_ ? profiles_->List() : std::vector<std::string>{}));
    return;
  }
  const auto name = ProfileName(packet.data);
  if (!profiles_ || !name || name->empty()) {
    log_(profiles_ ? "a profile name is 1 to " + std::to_string(kMaxProfileName) + " bytes"
                   : "profiles are not kept: no state directory");
    return;
  }
  switch (packet.id) {
    case kSaveProfile: {
      std::string error;
      if (!profiles_->Save(*name, EncodeProfile(hub_.SnapshotProfile()), error)) {
        log_("cannot save the profile \"" + *name + "\": " + error);
      }
      return;
    }
    case kLoadProfile: {
      const auto text = profiles_->Load(*name);
      // A missing profile and one whose text does not parse both end up empty here and share one
      // log line; the hub is not touched.
      const auto entries = text ? ParseProfile(*text) : std::nullopt;
      if (!entries) {
        log_("no profile \"" + *name + "\" to load");
        return;
      }
      hub_.ApplyProfile(*entries);
      return;
    }
    case kDeleteProfile:
      profiles_->Delete(*name);
      return;
  }
}

}  // namespace halcy::openrgb
