#pragma once
// A scriptable device for tests of the registry and the device base: it
// answers from queues the test fills and records what it was sent.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "hidsim.h"

namespace hidsim {

class GenericModel : public Model {
 public:
  // The next hid_get_feature_report on `itf` gets `reply` (report id first);
  // replies are given in the order queued.
  void QueueFeatureReply(std::vector<std::uint8_t> reply, int itf = 0);
  // The answer once the queue of `itf` is empty; without one such a request
  // fails as a stalled request does.
  void SetFeatureReply(std::vector<std::uint8_t> reply, int itf = 0);
  // The next hid_write on `itf` is answered with this input report on the
  // same interface; an empty report leaves that write unanswered.
  void QueueWriteReply(std::vector<std::uint8_t> report, int itf = 0);

  // What reached the model, in order: feature reports and output reports with
  // their bytes, feature requests as their report id byte.
  std::vector<Report> Received() const;
  // The bytes of one kind of call, on one interface or (-1) on all.
  std::vector<std::vector<std::uint8_t>> Received(Call call, int itf = -1) const;
  void ClearReceived();

  int SendFeatureReport(Device& device, int itf, std::span<const std::uint8_t> data) override;
  int GetFeatureReport(Device& device, int itf, std::span<std::uint8_t> out) override;
  int Write(Device& device, int itf, std::span<const std::uint8_t> data) override;

 private:
  mutable std::mutex mu_;
  std::map<int, std::deque<std::vector<std::uint8_t>>> featureReplies_;
  std::map<int, std::vector<std::uint8_t>> featureDefaults_;
  std::map<int, std::deque<std::vector<std::uint8_t>>> writeReplies_;
  std::vector<Report> received_;
};

// A device with these interfaces and a new GenericModel behind them; reach
// the model with device->ModelAs<GenericModel>().
std::shared_ptr<Device> MakeGenericDevice(std::vector<InterfaceInfo> interfaces);

}  // namespace hidsim
