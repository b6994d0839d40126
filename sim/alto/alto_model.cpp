/*
 * Plays the keyboard's side of a command-and-reply exchange over 65-byte feature reports.
 * SendFeatureReport checks a report and routes it to TakeAcknowledge or TakePacket; the latter
 * queues answers through Reply, and GetFeatureReport hands them out in order. Until command 19
 * brings the right code, no other command takes effect, and a firmware upload needs its header (8)
 * before its blocks (9). Departures from the protocol are collected as violations for a test to
 * read. One mutex guards the state, and the private Take methods, Reply and Violation expect it to
 * be held already.
 */
#include "alto/alto_model.h"

#include <algorithm>
#include <cstring>

#include "halcy/settings.h"
#include "wire/model_data.h"

namespace hidsim {
namespace {

// Values of byte 2 in a reply. The host's own acknowledge uses 20 as well, in the place of a
// command number.
constexpr std::uint8_t kAcknowledge = 20;
constexpr std::uint8_t kDataReply = 21;
constexpr std::uint8_t kWrongKind = 0x33;

// The keyboard's own check word, kept apart from the driver's so that tests
// compare two implementations.
std::uint16_t CheckWordOf(const std::uint8_t* bytes, std::size_t count) {
  // The byte sum, kept to 16 bits, is mirrored so that bit 0 becomes bit 15. Bytes 1 and 2 sum to
  // 3, bits 0 and 1, which gives 0xC000.
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint16_t>(sum + bytes[i]);
  std::uint16_t word = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if (sum & (1u << bit)) word = static_cast<std::uint16_t>(word | (0x8000u >> bit));
  }
  return word;
}

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The build's unlock setting as the 33 bytes the keyboard expects, its
// terminating zero included.
std::vector<std::uint8_t> DefaultUnlockCode() {
  return {std::begin(halcy::settings::kAltoUnlockCode), std::end(halcy::settings::kAltoUnlockCode)};
}

// Commands that get a data reply after an accepting acknowledge; the other answered commands get
// the acknowledge alone.
bool IsDataCommand(std::uint8_t command) {
  switch (command) {
    case 2:
    case 4:
    case 6:
    case 13:
    case 15:
    case 17:
    case 26:
    case 27:
    case 28:
    case 30:
    case 31:
    case 32:
    case 39:
    case 41:
    case 42:
      return true;
    default:
      return false;
  }
}

}  // namespace

AltoModel::AltoModel() : AltoModel(Config{}) {}

AltoModel::AltoModel(Config config) : config_(std::move(config)) {
  // An empty code means none was configured, so the build's setting takes its place before the
  // first command can arrive.
  if (config_.unlockCode.empty()) config_.unlockCode = DefaultUnlockCode();
  // Commands 41 and 42 read back lighting data; give them something to tell apart.
  for (std::uint8_t command : {std::uint8_t{41}, std::uint8_t{42}}) {
    // Each payload counts up from its command number: 41, 42, up to 99 for command 41, and 42 up
    // to 100 for command 42.
    Data data{};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(command + i);
    dataReplies_[command] = data;
  }
}

int AltoModel::SendFeatureReport(Device&, int, std::span<const std::uint8_t> data) {
  Packet packet;
  {
    std::lock_guard lock(mutex_);
    // The size is tested first because the indexing below relies on all 65 bytes being there. A
    // report refused here is not recorded as a packet and reaches no hook.
    if (data.size() != kPacketSize || data[0] != 0) {
      Violation("feature report of " + std::to_string(data.size()) + " bytes, report id " +
                std::to_string(data.empty() ? -1 : data[0]));
      return -1;
    }
    // Byte 2 is the command, byte 3 the sequence number, bytes 4 to 62 the data. The check word
    // covers bytes 1 to 62 and sits low byte first in bytes 63 and 64.
    packet.command = data[2];
    packet.sequence = data[3];
    std::copy_n(data.begin() + 4, kDataSize, packet.data.begin());
    packet.checkWordOk = CheckWordOf(data.data() + 1, 62) == Le16(data.data() + 63);
    if (!packet.checkWordOk) Violation("bad check word, command " + std::to_string(packet.command));

    if (packet.command == kAcknowledge) {
      // A damaged acknowledge settles nothing: the data reply stays unacknowledged, and the
      // transfer itself still counts as successful.
      if (!packet.checkWordOk) return static_cast<int>(data.size());
      TakeAcknowledge(packet.sequence);
      // An acknowledge carries nothing but its sequence number.
      if (std::any_of(data.begin() + 4, data.begin() + 63, [](std::uint8_t b) { return b != 0; })) {
        Violation("acknowledge with data");
      }
    } else {
      // Recorded before it is judged, so Packets() also lists commands that were refused or had a
      // bad check word.
      packets_.push_back(packet);
      TakePacket(packet);
    }
  }
  std::function<void(const Packet&)> hook;
  {
    // The hook is copied under the lock and called without it. The mutex is not recursive, so a
    // hook that calls Script or Packets would otherwise deadlock.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(packet);
  return static_cast<int>(data.size());
}

int AltoModel::GetFeatureReport(Device&, int, std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  // The keyboard keeps handing out its latest reply until it has a new one.
  if (!pending_.empty()) {
    // With nothing queued, current_ stays as it was and is read again; before the first reply it
    // is all zeros. The debt of an acknowledge starts at this read, not when the reply was queued,
    // so a data reply the host never fetched is not held against it.
    current_ = pending_.front();
    pending_.erase(pending_.begin());
    // From now on the host owes an acknowledge for this data reply.
    if (current_[2] == kDataReply) awaitingAcknowledge_ = current_[3];
  }
  const std::size_t n = std::min(out.size(), current_.size());
  std::copy_n(current_.begin(), n, out.begin());
  return static_cast<int>(n);
}

// A wrong acknowledge still clears the debt and is still listed, so one mistake yields one
// violation and not another at the next command.
void AltoModel::TakeAcknowledge(std::uint8_t sequence) {
  if (!awaitingAcknowledge_) {
    Violation("acknowledge without a data reply");
  } else if (*awaitingAcknowledge_ != sequence) {
    Violation("acknowledge for sequence " + std::to_string(sequence) + ", data reply carried " +
              std::to_string(*awaitingAcknowledge_));
  }
  awaitingAcknowledge_.reset();
  acknowledges_.push_back(sequence);
}

void AltoModel::TakePacket(const Packet& packet) {
  // A resend repeats command, sequence and data exactly. It excuses a missing acknowledge, since a
  // host that rejected the data reply asks again instead of confirming it.
  const bool resend = lastCommand_ && lastCommand_->command == packet.command &&
                      lastCommand_->sequence == packet.sequence &&
                      lastCommand_->data == packet.data;
  if (awaitingAcknowledge_ && !resend) {
    Violation("data reply " + std::to_string(*awaitingAcknowledge_) + " never acknowledged");
  }
  awaitingAcknowledge_.reset();
  // A new command drops replies the host has not fetched, so they cannot be taken for answers to
  // this one.
  pending_.clear();
  lastCommand_ = packet;

  const std::uint8_t command = packet.command;
  const Data none{};
  // These numbers get no reply at all, only a violation; a host that reads now sees the previous
  // report again.
  if (command == 0 || command > 45 || command == 20 || command == 21 || command == 33 ||
      command == 34) {
    Violation("refused command " + std::to_string(command) + " sent");
    return;
  }
  if (!packet.checkWordOk) {
    Reply(command, false, packet.sequence, kStatusBadCheckWord, none);
    return;
  }
  // Handled ahead of the lock test because these commands are never acknowledged: while locked
  // they are dropped without a status or a violation.
  if (command >= 43) {
    // Taken without an answer.
    if (unlocked_) lastData_[command] = packet.data;
    return;
  }
  // The length test comes first because std::equal reads as many data bytes as the code has; a
  // configured code of another length never matches. A wrong code after a right one does not lock
  // the keyboard again.
  if (command == 19) {
    const bool right =
        config_.unlockCode.size() == 33 &&
        std::equal(config_.unlockCode.begin(), config_.unlockCode.end(), packet.data.begin());
    if (right) unlocked_ = true;
    Reply(command, false, packet.sequence, right ? 0 : kStatusWrongCode, none);
    return;
  }
  if (!unlocked_) {
    Reply(command, false, packet.sequence, kStatusLocked, none);
    return;
  }

  std::uint16_t status = 0;
  // The state changes before the acknowledge is built, so a scripted fault on that acknowledge
  // leaves the change in place. Bytes 0 and 2 of the data select the entry, and all 59 bytes are
  // kept.
  if (command == 40) {
    keyState_[{packet.data[0], packet.data[2]}] = packet.data;
  } else if (command == 8) {
    TakeHeader(packet);
  } else if (command == 9) {
    status = TakeBlock(packet, resend);
  }
  // A refused acknowledge is not followed by data.
  if (!Reply(command, false, packet.sequence, status, none)) return;
  if (IsDataCommand(command)) {
    Data payload{};
    // Version bytes fill 0 to 2 and the layout code byte 3. Other commands without a stored reply
    // answer with zeros.
    if (command == 17) {
      std::copy(config_.version.begin(), config_.version.end(), payload.begin());
      payload[3] = config_.layoutCode;
    } else if (auto it = dataReplies_.find(command); it != dataReplies_.end()) {
      payload = it->second;
    }
    // The data reply carries the next sequence number, wrapping at 255: 10 is followed by 11, and
    // 254 by 0.
    Reply(command, true, static_cast<std::uint8_t>((packet.sequence + 1) % 255), 0, payload);
  }
}

void AltoModel::TakeHeader(const Packet& packet) {
  // Each header starts over, discarding the blocks of an unfinished upload but not the image in
  // flashed_.
  upload_ = Upload{};
  upload_.started = true;
  upload_.blockCount = static_cast<std::uint32_t>(packet.data[3]) | (packet.data[4] << 8) |
                       (packet.data[5] << 16) | (static_cast<std::uint32_t>(packet.data[6]) << 24);
  upload_.blockSize = packet.data[7];
  upload_.announcedCheckWord = Le16(&packet.data[8]);
  upload_.image.assign(kImageSize, 0);
  // A deviating header is reported but still acknowledged with status 0. The expected 1150 blocks
  // of 57 bytes hold 65550 bytes, just enough for the 65536 of the image.
  if (packet.data[0] != 1 || packet.data[1] != 0 || packet.data[2] != 0 ||
      upload_.blockCount != 1150 || upload_.blockSize != 57 ||
      std::any_of(packet.data.begin() + 10, packet.data.end(), [](std::uint8_t b) { return b; })) {
    Violation("unexpected firmware header");
  }
}

std::uint16_t AltoModel::TakeBlock(const Packet& packet, bool resend) {
  if (!upload_.started || upload_.complete) {
    Violation("firmware block without a header");
    return kStatusBadUpload;
  }
  const std::uint16_t block = Le16(&packet.data[0]);
  // Blocks are accepted strictly in order from 0, so the number taken so far is also the number
  // expected next.
  const std::size_t next = upload_.blocks.size();
  // The same block again, after an acknowledge the host did not take.
  if (resend && next > 0 && block == upload_.blocks.back()) return 0;
  if (block != next || block >= upload_.blockCount) {
    Violation("firmware block " + std::to_string(block) + " out of order");
    return kStatusBadUpload;
  }
  const std::size_t start = std::size_t{57} * block;
  // Cuts the last block at the image's end: block 1149 starts at 65493, so 43 bytes are copied and
  // the remaining 14 must be zero.
  const std::size_t count = std::min<std::size_t>(57, kImageSize - std::min(kImageSize, start));
  std::copy_n(packet.data.begin() + 2, count, upload_.image.begin() + static_cast<long>(start));
  if (std::any_of(packet.data.begin() + 2 + static_cast<long>(count), packet.data.end(),
                  [](std::uint8_t b) { return b != 0; })) {
    Violation("firmware block " + std::to_string(block) + " padding not zero");
  }
  upload_.blocks.push_back(block);
  if (upload_.blocks.size() == upload_.blockCount) {
    // Set before verification, so after a failed image too the next upload has to begin with a new
    // header.
    upload_.complete = true;
    const auto& image = upload_.image;
    // Both check words must hold: the one inside the image over its first 65530 bytes, and the
    // header's over all 65536. Otherwise flashed_ keeps the last image that verified.
    upload_.imageCheckWordOk = CheckWordOf(image.data(), 65530) == Le16(&image[65531]);
    upload_.uploadCheckWordOk = CheckWordOf(image.data(), kImageSize) == upload_.announcedCheckWord;
    if (upload_.imageCheckWordOk && upload_.uploadCheckWordOk) {
      flashed_ = image;
    } else {
      Violation("firmware image does not verify");
      return kStatusBadUpload;
    }
  }
  return 0;
}

bool AltoModel::Reply(std::uint8_t command, bool data, std::uint8_t sequence, std::uint16_t status,
                      const Data& payload) {
  Report report{};
  report[2] = data ? kDataReply : kAcknowledge;
  report[3] = sequence;
  if (data) {
    std::copy(payload.begin(), payload.end(), report.begin() + 4);
  } else {
    report[4] = static_cast<std::uint8_t>(status);
    report[5] = static_cast<std::uint8_t>(status >> 8);
  }
  // The first script that matches and is not used up decides alone, even while it is only
  // skipping; later ones do not see this reply. With skip 2 and count 1, two matching replies pass
  // and the third is spoiled.
  for (ReplyScript& script : scripts_) {
    if (script.count == 0 || script.dataReply != data) continue;
    if (script.command >= 0 && script.command != command) continue;
    if (script.skip > 0) {
      --script.skip;
      break;
    }
    switch (script.fault) {
      case ReplyScript::Fault::WrongSequence:
        // Shifts the number by 7 within 0 to 254, so 250 becomes 2 and can never equal the right
        // one.
        report[3] = static_cast<std::uint8_t>((report[3] + 7) % 255);
        break;
      case ReplyScript::Fault::StatusWord:
        // In a data reply these two bytes are the start of the payload.
        report[4] = static_cast<std::uint8_t>(script.statusWord);
        report[5] = static_cast<std::uint8_t>(script.statusWord >> 8);
        break;
      case ReplyScript::Fault::WrongKind:
        report[2] = kWrongKind;
        break;
    }
    if (script.count > 0) --script.count;
    break;
  }
  // Computed after the fault is applied, so a spoiled reply still has a valid check word and the
  // host meets only the intended fault.
  const std::uint16_t word = CheckWordOf(report.data() + 1, 62);
  report[63] = static_cast<std::uint8_t>(word);
  report[64] = static_cast<std::uint8_t>(word >> 8);
  pending_.push_back(report);
  // Judges the report as spoiled: a scripted nonzero status or wrong kind also suppresses the data
  // reply, while a wrong sequence number does not.
  return report[2] == kAcknowledge && report[4] == 0 && report[5] == 0;
}

void AltoModel::Violation(std::string what) { violations_.push_back(std::move(what)); }

void AltoModel::Script(ReplyScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
}

void AltoModel::SetDataReply(std::uint8_t command, const Data& data) {
  std::lock_guard lock(mutex_);
  dataReplies_[command] = data;
}

void AltoModel::SetPacketHook(std::function<void(const Packet&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

bool AltoModel::Unlocked() const {
  std::lock_guard lock(mutex_);
  return unlocked_;
}

// This and the other getters return copies made under the lock, so a test can inspect them while
// the host goes on sending.
std::vector<AltoModel::Packet> AltoModel::Packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::vector<std::uint8_t> AltoModel::Acknowledges() const {
  std::lock_guard lock(mutex_);
  return acknowledges_;
}

std::vector<std::string> AltoModel::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

AltoModel::Upload AltoModel::LastUpload() const {
  std::lock_guard lock(mutex_);
  return upload_;
}

std::vector<std::uint8_t> AltoModel::FlashedImage() const {
  std::lock_guard lock(mutex_);
  return flashed_;
}

std::optional<AltoModel::Data> AltoModel::KeyState(std::uint8_t bank, std::uint8_t keyIndex) const {
  std::lock_guard lock(mutex_);
  auto it = keyState_.find({bank, keyIndex});
  if (it == keyState_.end()) return std::nullopt;
  return it->second;
}

std::optional<AltoModel::Data> AltoModel::LastData(std::uint8_t command) const {
  std::lock_guard lock(mutex_);
  auto it = lastData_.find(command);
  if (it == lastData_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<Device> MakeAltoDevice(int index, std::shared_ptr<AltoModel> model,
                                       std::uint16_t productId) {
  // A caller that wants to script or inspect the keyboard passes its own model and keeps the
  // pointer. The index only makes the path distinct, and product id 0 selects the first in the
  // table.
  if (!model) model = std::make_shared<AltoModel>();
  const halcy::ModelData& data = *halcy::FindModelData("alto");
  if (productId == 0) productId = data.productIds[0];
  return std::make_shared<Device>(
      std::vector<InterfaceInfo>{
          MakeInterface("hidsim/" + std::string(data.name) + "/" + std::to_string(index),
                        halcy::settings::kVendorId, productId, data.selectorA.usagePage,
                        data.selectorA.usage, data.selectorA.interfaceNumber)},
      std::move(model));
}

// Called by models.cpp: HIDSIM_DEVICES=alto plugs a default emulated Alto.
void RegisterAltoModel() {
  // Each call of the maker builds a fresh model, so devices share no lock state or lighting.
  Bus::RegisterModel(halcy::FindModelData("alto")->name,
                     [](int index) { return MakeAltoDevice(index); });
}

}  // namespace hidsim
