/*
 * Answers device calls from scripts a test has filled in and records each call that arrives. A
 * feature request takes the queue of its interface first, then the standing reply, and fails when
 * there is neither; a write takes at most one queued input report, which goes to the host through
 * the device. One mutex guards the queues, the standing replies and the record.
 */
#include "generic_model.h"

#include <algorithm>

namespace hidsim {

void GenericModel::QueueFeatureReply(std::vector<std::uint8_t> reply, int itf) {
  std::lock_guard<std::mutex> lock(mu_);
  featureReplies_[itf].push_back(std::move(reply));
}

void GenericModel::SetFeatureReply(std::vector<std::uint8_t> reply, int itf) {
  std::lock_guard<std::mutex> lock(mu_);
  featureDefaults_[itf] = std::move(reply);
}

void GenericModel::QueueWriteReply(std::vector<std::uint8_t> report, int itf) {
  std::lock_guard<std::mutex> lock(mu_);
  writeReplies_[itf].push_back(std::move(report));
}

std::vector<Report> GenericModel::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<std::vector<std::uint8_t>> GenericModel::Received(Call call, int itf) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const Report& report : received_) {
    if (report.call == call && (itf < 0 || report.itf == itf)) bytes.push_back(report.bytes);
  }
  return bytes;
}

void GenericModel::ClearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

int GenericModel::SendFeatureReport(Device&, int itf, std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back({Call::SendFeatureReport, itf, true, {data.begin(), data.end()}});
  return static_cast<int>(data.size());
}

int GenericModel::GetFeatureReport(Device&, int itf, std::span<std::uint8_t> out) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before a reply is looked for, so requests that fail with -1 appear too. The buffer
  // must hold at least the report id byte.
  received_.push_back({Call::GetFeatureReport, itf, true, {out[0]}});
  std::vector<std::uint8_t> reply;
  auto& queue = featureReplies_[itf];
  if (!queue.empty()) {
    reply = std::move(queue.front());
    queue.pop_front();
  } else if (auto it = featureDefaults_.find(itf); it != featureDefaults_.end()) {
    reply = it->second;
  } else {
    return -1;
  }
  // A reply longer than the host's buffer is cut; for a queued reply the rest is lost, as its
  // entry is already gone.
  std::size_t n = std::min(reply.size(), out.size());
  std::copy_n(reply.begin(), n, out.begin());
  return static_cast<int>(n);
}

int GenericModel::Write(Device& device, int itf, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back({Call::Write, itf, true, {data.begin(), data.end()}});
    auto& queue = writeReplies_[itf];
    if (!queue.empty()) {
      answer = std::move(queue.front());
      queue.pop_front();
    }
  }
  // PushInput runs after mu_ is released, so the model's mutex is not held while the device does
  // its own work.
  if (!answer.empty()) device.PushInput(itf, std::move(answer));
  return static_cast<int>(data.size());
}

std::shared_ptr<Device> MakeGenericDevice(std::vector<InterfaceInfo> interfaces) {
  return std::make_shared<Device>(std::move(interfaces), std::make_shared<GenericModel>());
}

}  // namespace hidsim
