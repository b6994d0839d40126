#pragma once
// The emulated Basso: 65-byte output reports on its vendor output interface,
// 9-byte acknowledges on its vendor input interface, five tables per profile.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "hidsim.h"

namespace hidsim {

struct BassoOptions {
  std::uint8_t version = 0x21;
  // Without it the keyboard has no input interface and acknowledges nothing.
  bool readInterface = true;
  // What every table of every profile holds before the host writes it.
  std::uint8_t initialFill = 0x00;
};

class BassoModel : public Model {
 public:
  // Interfaces in enumeration order: the boot keyboard, the report
  // interface, the acknowledge interface.
  static constexpr int kKeyboardItf = 0;
  static constexpr int kWriteItf = 1;
  static constexpr int kReadItf = 2;
  static constexpr std::size_t kKeys = 144;
  static constexpr std::uint8_t kProfiles = 8;

  struct Tables {
    // Three bytes per key, key by key, as the host keeps them.
    std::array<std::uint8_t, 3 * kKeys> primaryColors{};
    std::array<std::uint8_t, 3 * kKeys> secondaryColors{};
    std::array<std::uint8_t, kKeys> primaryEffects{};
    std::array<std::uint8_t, kKeys> secondaryEffects{};
    std::array<std::uint8_t, kKeys> secondaryParams{};
    bool operator==(const Tables&) const = default;
  };
  // What reports 0x0C and 0x42 last showed on a key.
  struct KeyNow {
    std::array<std::uint8_t, 3> color{};
    std::uint8_t effect = 0;
  };

  explicit BassoModel(BassoOptions options = {});

  int Write(Device& device, int itf, std::span<const std::uint8_t> data) override;

  Tables TablesOf(std::uint8_t profile) const;
  std::uint8_t CurrentProfile() const;
  KeyNow KeyNowOf(std::uint8_t keyIndex) const;

  // Fault scripts. Failing calls, error texts and unplugging are Device::Arm
  // and Bus::Unplug; these are the keyboard's own misbehaviour.
  void SetVersion(std::uint8_t version);
  // The nth report from now (of `command`, if given) is refused and not
  // applied.
  void RejectReport(int nth, std::optional<std::uint8_t> command = std::nullopt);
  // The next report is answered by `count` not-yet acknowledges first.
  void SendNotYet(int count);
  // A hung keyboard: reports are taken and neither applied nor answered.
  void SetSilent(bool silent);

 private:
  struct Rejection {
    int remaining;
    std::optional<std::uint8_t> command;
  };
  // Applies one well-formed report; false refuses it.
  bool Apply(const std::array<std::uint8_t, 65>& report);
  bool ApplyChunk(std::span<std::uint8_t> table, std::size_t chunks,
                  const std::array<std::uint8_t, 65>& report);
  bool TakeRejection(std::uint8_t command);
  static bool UnusedBytesZero(const std::array<std::uint8_t, 65>& report);

  mutable std::mutex mutex_;
  BassoOptions options_;
  std::array<Tables, kProfiles> tables_{};
  std::array<KeyNow, kKeys> keyNow_{};
  std::uint8_t profile_ = 0;
  std::vector<Rejection> rejections_;
  int notYet_ = 0;
  bool silent_ = false;
};

// A Basso with its three interfaces, not yet plugged; `index` keeps the paths
// of several apart.
std::shared_ptr<Device> MakeBassoDevice(int index, BassoOptions options = {});

// Makes "basso" a model name for HIDSIM_DEVICES.
void RegisterBassoModel();

}  // namespace hidsim
