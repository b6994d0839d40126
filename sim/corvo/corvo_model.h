#pragma once
// The emulated Corvo: reassembles frames from 8-byte feature reports, checks
// them, keeps the lighting state they set and answers with 0xED replies.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "hidsim.h"

namespace hidsim {

class CorvoModel : public Model {
 public:
  // Index of the lighting interface in the device's interface list; the
  // other one is the plain keyboard, which takes no feature reports.
  static constexpr int kControlInterface = 1;
  static constexpr std::uint8_t kRejectedStatus = 0x01;

  // Faults a scripted reply can carry.
  enum class ReplyFault {
    WrongEcho,  // byte 2 is not the request's group byte
    Status,     // a non-zero status with a right check byte; the frame is refused
    BadCheck,   // the check byte is off
    Length255,  // the length byte is 255: a reply longer than any reply area
  };

  struct KeyState {
    std::uint8_t effect = 0;
    std::array<std::uint8_t, 3> color{};
    std::uint16_t durationMs = 0;
    std::uint8_t parameter = 0;
  };

  // Keys that frame 0x01 sets, key index 0 to this count minus one.
  static constexpr int kKeyIndexCount = 131;

  CorvoModel() = default;
  explicit CorvoModel(std::string versionText) : versionText_(std::move(versionText)) {}

  // The text that answers the version query.
  void SetVersionText(std::string text);
  // The nth reply from now (1 is the next one) carries the fault; `status`
  // is the status byte for ReplyFault::Status.
  void ScriptReply(ReplyFault fault, int nth = 1, std::uint8_t status = kRejectedStatus);

  KeyState Key(std::uint8_t keyIndex) const;
  // The colour of the last frame 0x06.
  std::array<std::uint8_t, 3> ColorOnly() const;
  // Every well-formed frame received, start byte to check byte, in order.
  std::vector<std::vector<std::uint8_t>> Frames() const;
  // What arrived but was not a well-formed frame.
  std::vector<std::vector<std::uint8_t>> RejectedFrames() const;
  void ClearFrames();

  int SendFeatureReport(Device& device, int itf, std::span<const std::uint8_t> data) override;
  int GetFeatureReport(Device& device, int itf, std::span<std::uint8_t> out) override;

 private:
  struct Script {
    ReplyFault fault;
    int countdown;
    std::uint8_t status;
  };

  void TakeFrame(const std::vector<std::uint8_t>& frame);
  bool WellFormed(const std::vector<std::uint8_t>& frame) const;
  void ApplyFrame(const std::vector<std::uint8_t>& frame);
  void QueueReply(std::uint8_t group, std::uint8_t status, std::span<const std::uint8_t> data);

  mutable std::mutex mutex_;
  std::string versionText_ = "CORVO V1/V3";
  std::vector<Script> scripts_;
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint8_t> reply_;
  std::size_t replyOffset_ = 0;
  std::array<KeyState, 256> keys_{};
  std::array<std::uint8_t, 3> colorOnly_{};
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::vector<std::uint8_t>> rejected_;
};

// A Corvo with the ids of the settings header: a plain keyboard interface and
// the lighting interface. `index` keeps the paths of several apart.
std::shared_ptr<Device> MakeCorvoDevice(int index, std::shared_ptr<CorvoModel> model = nullptr);

// Registers MakeCorvoDevice as the model "corvo" (HIDSIM_DEVICES=corvo).
void RegisterCorvoModel();

}  // namespace hidsim
