/*
 * Emulates a keyboard that takes 65-byte output reports on one interface and answers with 9-byte
 * acknowledges on another. Write runs a report through TakeRejection, UnusedBytesZero and Apply,
 * in that order, and pushes the replies after releasing the lock. Apply changes the current
 * profile, the tables of a profile, or the immediate state of a key. The remaining methods let a
 * test arrange faults or read copies of the state, under the same mutex.
 */
#include "basso/basso_model.h"

#include <algorithm>
#include <string>

#include "halcy/settings.h"
#include "wire/model_data.h"

namespace hidsim {

namespace {

using ReportBytes = std::array<std::uint8_t, 65>;

constexpr std::uint8_t kTag = 0x07;
constexpr std::size_t kChunk = 60;

// Nine bytes beginning with 0x08. Write puts 0 or 1 for accepted or refused in byte 1 and echoes
// the command in byte 3.
std::vector<std::uint8_t> Acknowledge(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return {0x08, b1, b2, b3, 0x00, 0x00, 0x00, 0x00, 0x00};
}

}  // namespace

BassoModel::BassoModel(BassoOptions options) : options_(options) {
  // Only the stored tables get the fill value; the immediate key states keep their defaults.
  for (Tables& t : tables_) {
    t.primaryColors.fill(options.initialFill);
    t.secondaryColors.fill(options.initialFill);
    t.primaryEffects.fill(options.initialFill);
    t.secondaryEffects.fill(options.initialFill);
    t.secondaryParams.fill(options.initialFill);
  }
}

int BassoModel::Write(Device& device, int itf, std::span<const std::uint8_t> data) {
  // Vendor reports go to one interface only; anything else has no such
  // output report.
  // The output report is 64 bytes after its id; the keyboard stalls anything
  // shorter or longer.
  if (itf != kWriteItf || data.size() != 65 || data[0] != 0x00) return -1;
  // A fixed 65-byte copy lets the helpers index chunk data up to byte 64 without further length
  // checks.
  ReportBytes report{};
  std::copy(data.begin(), data.end(), report.begin());

  std::vector<std::vector<std::uint8_t>> replies;
  {
    std::lock_guard lock(mutex_);
    // A silent keyboard takes the bytes but does nothing with them: no state changes, no reply
    // comes, and pending rejections do not count down.
    if (silent_) return static_cast<int>(data.size());
    const std::uint8_t command = report[2];
    // Uses up the whole count on this one report: after SendNotYet(3), three such replies come
    // ahead of the real acknowledge.
    for (; notYet_ > 0; --notYet_) {
      auto notYet = Acknowledge(0x67, 0x0C, 0x07);
      notYet[6] = 0xEE;  // not a version: a host must not take it for one
      replies.push_back(std::move(notYet));
    }
    // The order matters. TakeRejection runs first so that malformed reports count too, and Apply
    // runs last so that a refused report changes nothing.
    const bool accepted =
        !TakeRejection(command) && report[1] == kTag && UnusedBytesZero(report) && Apply(report);
    auto ack = accepted ? Acknowledge(0x00, 0x08, command) : Acknowledge(0x01, 0x08, command);
    // Only the answer to 0x81 carries data: the current profile in byte 4 and the version in byte
    // 6.
    if (accepted && command == 0x81) {
      ack[4] = profile_;
      ack[6] = options_.version;
    }
    replies.push_back(std::move(ack));
  }
  if (options_.readInterface) {
    // Without a read interface the replies are dropped, though the report has already taken
    // effect.
    for (auto& reply : replies) device.PushInput(kReadItf, std::move(reply));
  }
  return static_cast<int>(data.size());
}

// The firmware refuses a report with anything after the bytes its command
// uses, as it does a report it does not know.
bool BassoModel::UnusedBytesZero(const ReportBytes& report) {
  // Counts the leading bytes in use: report id, tag and command for a start, then whatever the
  // command adds. 65 leaves nothing to check.
  std::size_t used = 3;
  switch (report[2]) {
    case 0x01:
      used = 4;
      break;
    case 0x0C:
      used = 9;
      break;
    case 0x42:
      used = 5;
      break;
    case 0x09:
    case 0x0A:
      // The last of the eight chunks carries the last 12 stream bytes.
      used = report[4] == 7 ? 5 + 12 : 65;
      break;
    case 0x0D:
    case 0x0E:
    case 0x0F:
      // Chunk 2 is the last: 2 × 60 + 24 makes 144 table bytes. An index past it gets through here
      // and is refused by ApplyChunk.
      used = report[4] == 2 ? 5 + 24 : 65;
      break;
    default:
      break;
  }
  return std::all_of(report.begin() + static_cast<long>(used), report.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Every entry that matches counts down, even when another one fires on the same report. Given {2,
// any} and {1, 0x09}, a 0x09 report is refused by the second entry and leaves the first at 1, so
// the next report is refused too.
bool BassoModel::TakeRejection(std::uint8_t command) {
  bool reject = false;
  for (auto it = rejections_.begin(); it != rejections_.end();) {
    if (!it->command || *it->command == command) {
      if (--it->remaining == 0) {
        reject = true;
        // erase returns the following entry, so the increment below must be skipped or that entry
        // would miss its countdown.
        it = rejections_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return reject;
}

bool BassoModel::ApplyChunk(std::span<std::uint8_t> table, std::size_t chunks,
                            const ReportBytes& report) {
  const std::size_t index = report[4];
  if (index >= chunks) return false;
  // The size test shortens the last chunk. In a table of 144 bytes, chunk 2 writes entries 120 to
  // 143 from report bytes 5 to 28.
  for (std::size_t i = 0; i < kChunk && index * kChunk + i < table.size(); ++i) {
    table[index * kChunk + i] = report[5 + i];
  }
  return true;
}

bool BassoModel::Apply(const ReportBytes& report) {
  const std::uint8_t command = report[2];
  // These commands are settled before the common profile test because byte 3 is not a profile in
  // all of them: 0x42 has a key index there.
  switch (command) {
    case 0x01:
      if (report[3] >= kProfiles) return false;
      profile_ = report[3];
      return true;
    case 0x81:
      return true;
    case 0x0C: {
      // The profile must be valid, but the colour is kept per key and not per profile.
      if (report[3] >= kProfiles || report[4] != 0x01 || report[5] >= kKeys) return false;
      keyNow_[report[5]].color = {report[6], report[7], report[8]};
      return true;
    }
    case 0x42:
      if (report[3] >= kKeys) return false;
      keyNow_[report[3]].effect = report[4];
      return true;
    default:
      break;
  }
  // For all commands from here on, byte 3 selects the profile whose tables are written.
  if (report[3] >= kProfiles) return false;
  Tables& t = tables_[report[3]];
  switch (command) {
    case 0x09:
    case 0x0A: {
      // The colours travel as planes: byte 0 of every key, then byte 1, then 2.
      std::array<std::uint8_t, 3 * kKeys> stream{};
      auto& colors = command == 0x09 ? t.primaryColors : t.secondaryColors;
      // The table keeps three bytes per key side by side. Stream position kKeys + 1 is byte 1 of
      // key 1, at colors[4]. The stream is filled from the table first because a chunk replaces at
      // most 60 bytes and the rest must survive the copy back.
      for (std::size_t p = 0; p < stream.size(); ++p)
        stream[p] = colors[3 * (p % kKeys) + p / kKeys];
      if (!ApplyChunk(stream, 8, report)) return false;
      for (std::size_t p = 0; p < stream.size(); ++p)
        colors[3 * (p % kKeys) + p / kKeys] = stream[p];
      return true;
    }
    case 0x0D:
      return ApplyChunk(t.primaryEffects, 3, report);
    case 0x0E:
      return ApplyChunk(t.secondaryEffects, 3, report);
    case 0x0F:
      return ApplyChunk(t.secondaryParams, 3, report);
    default:
      return false;
  }
}

BassoModel::Tables BassoModel::TablesOf(std::uint8_t profile) const {
  std::lock_guard lock(mutex_);
  // A profile out of range yields default tables, not an error.
  return profile < kProfiles ? tables_[profile] : Tables{};
}

std::uint8_t BassoModel::CurrentProfile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

BassoModel::KeyNow BassoModel::KeyNowOf(std::uint8_t keyIndex) const {
  std::lock_guard lock(mutex_);
  return keyIndex < kKeys ? keyNow_[keyIndex] : KeyNow{};
}

void BassoModel::SetVersion(std::uint8_t version) {
  std::lock_guard lock(mutex_);
  options_.version = version;
}

void BassoModel::RejectReport(int nth, std::optional<std::uint8_t> command) {
  std::lock_guard lock(mutex_);
  // A count of zero or less would step past the zero that TakeRejection waits for and never fire,
  // so it is not stored.
  if (nth > 0) rejections_.push_back({nth, command});
}

void BassoModel::SendNotYet(int count) {
  std::lock_guard lock(mutex_);
  // Replaces any count still pending; negative values mean none.
  notYet_ = std::max(count, 0);
}

void BassoModel::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

std::shared_ptr<Device> MakeBassoDevice(int index, BassoOptions options) {
  const halcy::ModelData& data = *halcy::FindModelData("basso");
  const std::uint16_t vendor = halcy::settings::kVendorId;
  const std::uint16_t product = data.productIds[0];
  const std::string base = "hidsim/" + std::string(data.name) + "/" + std::to_string(index) + "/";
  // The boot keyboard, then the report interface (the scan's write
  // selector), then the acknowledge interface (its read selector).
  const halcy::InterfaceSelector& write = data.selectorB;
  const halcy::InterfaceSelector& read = data.selectorA;
  std::vector<InterfaceInfo> interfaces = {
      MakeInterface(base + "0", vendor, product, 0x0001, 0x0006, 0),
      MakeInterface(base + "1", vendor, product, write.usagePage, write.usage,
                    write.interfaceNumber),
  };
  // The model gets the same options, so a device built without this interface also pushes no
  // replies to it.
  if (options.readInterface) {
    interfaces.push_back(MakeInterface(base + "2", vendor, product, read.usagePage, read.usage,
                                       read.interfaceNumber));
  }
  return std::make_shared<Device>(std::move(interfaces), std::make_shared<BassoModel>(options));
}

void RegisterBassoModel() {
  Bus::RegisterModel(halcy::FindModelData("basso")->name,
                     [](int index) { return MakeBassoDevice(index); });
}

}  // namespace hidsim
