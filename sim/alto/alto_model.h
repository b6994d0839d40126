#pragma once
// The emulated Alto: the keyboard's side of the feature-report protocol,
// the lighting state it keeps, and the firmware it takes.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hidsim.h"

namespace hidsim {

class AltoModel : public Model {
 public:
  static constexpr std::size_t kPacketSize = 65;
  static constexpr std::size_t kDataSize = 59;
  static constexpr std::size_t kImageSize = 65536;
  using Data = std::array<std::uint8_t, kDataSize>;

  // Status words of the acknowledges this keyboard refuses with.
  static constexpr std::uint16_t kStatusWrongCode = 0x0001;
  static constexpr std::uint16_t kStatusLocked = 0x0002;
  static constexpr std::uint16_t kStatusBadUpload = 0x0003;
  static constexpr std::uint16_t kStatusBadCheckWord = 0x0004;

  struct Config {
    // 33 bytes: 32 characters and a zero. Default: the build's setting.
    std::vector<std::uint8_t> unlockCode{};
    std::array<std::uint8_t, 3> version{1, 4, 2};
    std::uint8_t layoutCode = 0x11;
  };

  // A scripted fault on the replies the keyboard gives.
  struct ReplyScript {
    enum class Fault {
      WrongSequence,  // the sequence number is off
      StatusWord,     // an acknowledge carries `statusWord`
      WrongKind,      // byte 2 is neither acknowledge nor data reply
    };
    Fault fault = Fault::WrongSequence;
    bool dataReply = false;  // spoil data replies (true) or acknowledges (false)
    int command = -1;        // only replies to this command; -1: any
    int skip = 0;            // let this many matching replies pass first
    int count = -1;          // then spoil this many; -1: every one
    std::uint16_t statusWord = 0x0001;
  };

  // A command packet as the keyboard took it.
  struct Packet {
    std::uint8_t command = 0;
    std::uint8_t sequence = 0;
    Data data{};
    bool checkWordOk = false;
  };

  // The latest firmware upload.
  struct Upload {
    bool started = false;
    std::uint32_t blockCount = 0;
    std::uint8_t blockSize = 0;
    std::uint16_t announcedCheckWord = 0;
    std::vector<std::uint16_t> blocks;  // block numbers in the order they arrived
    bool complete = false;              // the last block arrived
    bool imageCheckWordOk = false;      // image bytes 65531-65532 match bytes 0-65529
    bool uploadCheckWordOk = false;     // the whole image matches the header
    std::vector<std::uint8_t> image;    // 65536 bytes as assembled
  };

  AltoModel();
  explicit AltoModel(Config config);

  int SendFeatureReport(Device& device, int itf, std::span<const std::uint8_t> data) override;
  int GetFeatureReport(Device& device, int itf, std::span<std::uint8_t> out) override;

  void Script(ReplyScript script);
  // The 59 bytes a data command is answered with (17 is built from the config).
  void SetDataReply(std::uint8_t command, const Data& data);
  // Called after every packet the keyboard takes, outside the model's lock.
  void SetPacketHook(std::function<void(const Packet&)> hook);

  bool Unlocked() const;
  std::vector<Packet> Packets() const;             // command packets, not the host's acknowledges
  std::vector<std::uint8_t> Acknowledges() const;  // sequence numbers the host confirmed
  std::vector<std::string> Violations() const;
  Upload LastUpload() const;
  // The image of the last upload that verified; empty before one did.
  std::vector<std::uint8_t> FlashedImage() const;
  // What command 40 last set for a bank and key index.
  std::optional<Data> KeyState(std::uint8_t bank, std::uint8_t keyIndex) const;
  // What command 43, 44 or 45 last set.
  std::optional<Data> LastData(std::uint8_t command) const;

 private:
  using Report = std::array<std::uint8_t, kPacketSize>;

  void TakePacket(const Packet& packet);
  void TakeAcknowledge(std::uint8_t sequence);
  void TakeHeader(const Packet& packet);
  std::uint16_t TakeBlock(const Packet& packet, bool resend);
  // Queues a reply, spoiled as the scripts say; true for an accepting acknowledge.
  bool Reply(std::uint8_t command, bool data, std::uint8_t sequence, std::uint16_t status,
             const Data& payload);
  void Violation(std::string what);

  mutable std::mutex mutex_;
  Config config_;
  std::vector<ReplyScript> scripts_;
  std::map<std::uint8_t, Data> dataReplies_;
  std::function<void(const Packet&)> hook_;

  bool unlocked_ = false;
  std::vector<Report> pending_;
  Report current_{};
  std::optional<std::uint8_t> awaitingAcknowledge_;
  std::optional<Packet> lastCommand_;

  std::vector<Packet> packets_;
  std::vector<std::uint8_t> acknowledges_;
  std::vector<std::string> violations_;
  Upload upload_;
  std::vector<std::uint8_t> flashed_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, Data> keyState_;
  std::map<std::uint8_t, Data> lastData_;
};

// An emulated Alto keyboard with one interface, as the service's table selects
// it. `model` defaults to a fresh AltoModel with the build's settings.
std::shared_ptr<Device> MakeAltoDevice(int index, std::shared_ptr<AltoModel> model = nullptr,
                                       std::uint16_t productId = 0);

// Registers the maker of default emulated Altos under the name "alto".
void RegisterAltoModel();

}  // namespace hidsim
