/*
 * Plays the keyboard's side of a framed request and reply exchange carried in 8-byte feature
 * reports. SendFeatureReport strips the report id and gathers bytes until the frame's length byte
 * is satisfied; then TakeFrame checks the frame, ApplyFrame changes the lighting state and
 * QueueReply builds the answer, bending it where a script is due. GetFeatureReport hands that
 * answer out 8 bytes at a time, so the host has to send a whole request before it fetches. One
 * mutex guards this state: the public methods defined here take it, and the private ones rely on
 * it being held.
 */
#include "corvo/corvo_model.h"

#include <algorithm>
#include <utility>

#include "halcy/settings.h"
#include "wire/model_data.h"

namespace hidsim {

namespace {

constexpr std::uint8_t kFrameStart = 0xEA;
constexpr std::uint8_t kReplyStart = 0xED;
constexpr std::uint8_t kLightingGroup = 0x78;
constexpr std::uint8_t kVersionGroup = 0xB0;
constexpr std::size_t kReportSize = 8;
// Longer than any frame the keyboard knows; a length byte beyond it is junk.
constexpr std::size_t kLongestFrame = 32;

// Folds the bytes into one check byte; an empty span gives 0. EA 03 B0 folds to 59, so the
// complete version query is EA 03 B0 59.
std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
  std::uint8_t check = 0;
  for (std::uint8_t b : bytes) check ^= b;
  return check;
}

bool IsVersionQuery(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == kFrameStart && bytes[1] == 0x03 &&
         bytes[2] == kVersionGroup;
}

// The length byte each lighting frame command comes with.
bool KnownLength(std::uint8_t command, std::uint8_t length) {
  // Each length counts everything after the length byte, check byte included, so command 0x01 with
  // 0x08 is a 10-byte frame. ApplyFrame indexes by these lengths without checking again, so a
  // command or length added here has to fit the indices there.
  switch (command) {
    case 0x01:
      return length == 0x08;
    case 0x03:
      return length == 0x0A || length == 0x0B;
    case 0x04:
      return length == 0x0B;
    case 0x05:
      return length == 0x05;
    case 0x06:
      return length == 0x06;
    case 0x08:
      return length == 0x08;
    case 0x0A:
      return length == 0x03;
    default:
      return false;
  }
}

}  // namespace

void CorvoModel::SetVersionText(std::string text) {
  std::lock_guard lock(mutex_);
  versionText_ = std::move(text);
}

// Scripts count replies, not requests: frame 0x08 gets no reply and does not advance them, while a
// refused frame does. Several scripts may fall due on the same reply, and then each one alters it.
void CorvoModel::ScriptReply(ReplyFault fault, int nth, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  scripts_.push_back({fault, nth, status});
}

CorvoModel::KeyState CorvoModel::Key(std::uint8_t keyIndex) const {
  std::lock_guard lock(mutex_);
  return keys_[keyIndex];
}

std::array<std::uint8_t, 3> CorvoModel::ColorOnly() const {
  std::lock_guard lock(mutex_);
  return colorOnly_;
}

std::vector<std::vector<std::uint8_t>> CorvoModel::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::vector<std::uint8_t>> CorvoModel::RejectedFrames() const {
  std::lock_guard lock(mutex_);
  return rejected_;
}

void CorvoModel::ClearFrames() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  rejected_.clear();
}

int CorvoModel::SendFeatureReport(Device& /*device*/, int itf, std::span<const std::uint8_t> data) {
  if (itf != kControlInterface || data.size() != kReportSize || data[0] != 0x01) return -1;
  std::lock_guard lock(mutex_);
  // A new request drops whatever was left of the last reply.
  reply_.clear();
  replyOffset_ = 0;
  // The report id is dropped here, so each report adds 7 bytes. A 10-byte frame takes two reports:
  // 14 bytes, the last 4 of them zeros.
  incoming_.insert(incoming_.end(), data.begin() + 1, data.end());
  // Only the first report of a frame can fail this, because incoming_ is emptied wherever a frame
  // ends or is refused.
  if (incoming_[0] != kFrameStart) {
    rejected_.push_back(incoming_);
    QueueReply(incoming_.size() > 2 ? incoming_[2] : 0, kRejectedStatus, {});
    incoming_.clear();
    return static_cast<int>(data.size());
  }
  // The version query's length byte says 3, yet only two bytes follow it.
  const std::size_t total = IsVersionQuery(incoming_) ? 4 : std::size_t{incoming_[1]} + 2;
  // Refusing at once matters: a length byte of 0xFF would make total 257, and the reports that
  // follow would be swallowed as part of this frame.
  if (total > kLongestFrame) {
    rejected_.push_back(incoming_);
    QueueReply(incoming_[2], kRejectedStatus, {});
    incoming_.clear();
  } else if (incoming_.size() >= total) {
    // The rest of the last report is padding, and padding is zeros.
    const std::vector<std::uint8_t> frame(incoming_.begin(), incoming_.begin() + total);
    const bool padded = std::all_of(incoming_.begin() + static_cast<long>(total), incoming_.end(),
                                    [](std::uint8_t b) { return b == 0; });
    if (!padded) {
      rejected_.push_back(incoming_);
      QueueReply(frame[2], kRejectedStatus, {});
    }
    incoming_.clear();
    if (padded) TakeFrame(frame);
  }
  return static_cast<int>(data.size());
}

int CorvoModel::GetFeatureReport(Device& /*device*/, int itf, std::span<std::uint8_t> out) {
  // Replies go out as report 0x01 only.
  if (itf != kControlInterface || out.size() < kReportSize || out[0] != 0x01) return -1;
  std::lock_guard lock(mutex_);
  // Nothing asked for a reply: a driver that fetches now is out of step.
  if (replyOffset_ >= reply_.size()) return -1;
  std::fill(out.begin(), out.begin() + kReportSize, 0);
  const std::size_t count = std::min(kReportSize, reply_.size() - replyOffset_);
  std::copy_n(reply_.begin() + replyOffset_, count, out.begin());
  // Steps by a full report even after a short piece, which puts the offset at or past the end. A
  // 5-byte acknowledge is used up by one fetch; the 16 bytes that carry the default version text
  // take two, and a third fetch fails.
  replyOffset_ += kReportSize;
  return static_cast<int>(kReportSize);
}

bool CorvoModel::WellFormed(const std::vector<std::uint8_t>& frame) const {
  if (IsVersionQuery(frame)) return frame.size() == 4 && frame[3] == Xor({frame.data(), 3});
  if (frame.size() < 5 || frame[2] != kLightingGroup) return false;
  if (!KnownLength(frame[3], frame[1])) return false;
  return frame.back() == Xor({frame.data(), frame.size() - 1});
}

void CorvoModel::TakeFrame(const std::vector<std::uint8_t>& frame) {
  if (!WellFormed(frame)) {
    rejected_.push_back(frame);
    QueueReply(frame.size() > 2 ? frame[2] : 0, kRejectedStatus, {});
    return;
  }
  // Recorded before any script is looked at, so a frame that a script refuses still shows up in
  // Frames().
  frames_.push_back(frame);
  const bool version = IsVersionQuery(frame);
  // Frame 0x08 is the one the keyboard does not answer.
  if (!version && frame[3] == 0x08) {
    ApplyFrame(frame);
    return;
  }
  // A scripted refusal leaves the lighting as it was.
  bool refused = false;
  // Looks ahead without counting down: a countdown of 1 falls due in the QueueReply call below,
  // but whether to touch the lighting has to be settled before that.
  for (const Script& script : scripts_) {
    if (script.countdown == 1 && script.fault == ReplyFault::Status) refused = true;
  }
  if (!refused && !version) ApplyFrame(frame);
  if (version) {
    const auto* text = reinterpret_cast<const std::uint8_t*>(versionText_.data());
    QueueReply(frame[2], 0x00, {text, versionText_.size()});
  } else {
    QueueReply(frame[2], 0x00, {});
  }
}

void CorvoModel::ApplyFrame(const std::vector<std::uint8_t>& f) {
  switch (f[3]) {
    case 0x01:
      for (int i = 0; i < kKeyIndexCount; ++i) keys_[i] = {f[5], {f[6], f[7], f[8]}, 0, 0};
      break;
    case 0x03:
      // The 12-byte form sets an effect; the 13-byte form clears the key.
      keys_[f[4]] = f[1] == 0x0A ? KeyState{f[5], {f[6], f[7], f[8]}, 0, 0} : KeyState{};
      break;
    case 0x04:
      // The duration comes high byte first: f[9] = 0x01 and f[10] = 0xF4 give 500 ms.
      keys_[f[4]] = {
          f[5], {f[6], f[7], f[8]}, static_cast<std::uint16_t>((f[9] << 8) | f[10]), f[11]};
      break;
    case 0x06:
      colorOnly_ = {f[4], f[5], f[6]};
      break;
    case 0x08:
      keys_[f[4]] = {f[5], {f[6], f[7], f[8]}, 0, 0};
      break;
    default:
      // 0x05 and 0x0A change no key.
      break;
  }
}

void CorvoModel::QueueReply(std::uint8_t group, std::uint8_t status,
                            std::span<const std::uint8_t> data) {
  // The length byte counts the data, so 252 data bytes are all it can carry.
  data = data.first(std::min<std::size_t>(data.size(), 252));
  std::vector<std::uint8_t> reply{kReplyStart, static_cast<std::uint8_t>(3 + data.size()), group,
                                  status};
  reply.insert(reply.end(), data.begin(), data.end());
  bool badCheck = false;
  for (auto it = scripts_.begin(); it != scripts_.end();) {
    if (--it->countdown > 0) {
      ++it;
      continue;
    }
    switch (it->fault) {
      case ReplyFault::WrongEcho:
        reply[2] = group == kLightingGroup ? kVersionGroup : kLightingGroup;
        break;
      case ReplyFault::Status:
        reply[3] = it->status;
        break;
      case ReplyFault::BadCheck:
        badCheck = true;
        break;
      case ReplyFault::Length255:
        reply[1] = 255;
        reply.resize(256, 0);
        break;
    }
    it = scripts_.erase(it);
  }
  // Computed after the scripts have changed the bytes, so a wrong echo or status still has a
  // matching check byte. Only BadCheck spoils it, and always does, since the value it XORs in is
  // not zero.
  reply.push_back(Xor(reply));
  if (badCheck) reply.back() ^= 0x5A;
  reply_ = std::move(reply);
  replyOffset_ = 0;
}

std::shared_ptr<Device> MakeCorvoDevice(int index, std::shared_ptr<CorvoModel> model) {
  if (!model) model = std::make_shared<CorvoModel>();
  const halcy::ModelData& data = *halcy::FindModelData("corvo");
  const std::uint16_t vendor = halcy::settings::kVendorId;
  const std::uint16_t product = data.productIds[0];
  const std::string base = "hidsim/" + std::string(data.name) + std::to_string(index);
  // The plain keyboard first, then the lighting interface the scan selects.
  const halcy::InterfaceSelector& lighting = data.selectorA;
  // The order has to agree with kControlInterface, which is 1: with the lighting interface in any
  // other place the model would refuse its reports.
  std::vector<InterfaceInfo> interfaces{
      MakeInterface(base + ":0", vendor, product, 0x0001, 0x0006, 0),
      MakeInterface(base + ":1", vendor, product, lighting.usagePage, lighting.usage,
                    lighting.interfaceNumber),
  };
  return std::make_shared<Device>(std::move(interfaces), std::move(model));
}

void RegisterCorvoModel() {
  Bus::RegisterModel(halcy::FindModelData("corvo")->name,
                     [](int index) { return MakeCorvoDevice(index); });
}

}  // namespace hidsim
