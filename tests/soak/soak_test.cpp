// The fault soak: four clients send a mix of requests to all three models
// over the real socket while keyboards are pulled and put back every few
// milliseconds. Every request must get its reply, or its documented silence;
// a request to a keyboard that has gone must fail cleanly; and afterwards no
// descriptor, HID handle or heap growth may remain beyond a small bound.
//
// Its size comes from the environment (scripts/soak.sh runs it bigger):
// HALCY_SOAK_PLUGS hot-plug events, and at least HALCY_SOAK_REQUESTS requests
// per client; the clients go on until the last hot-plug event.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/alto/alto_firmware.h"
#include "halcy_client.h"
#include "soak_rig.h"

namespace halcy::soak {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// A reply that has not come in this long is lost.
constexpr milliseconds kReplyPatience{15000};
constexpr int kClients = 4;

const Bytes kVersionReply = {0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Bytes Request(std::uint32_t id, std::uint16_t kind, std::uint8_t command, const Bytes& args = {}) {
  Bytes bytes(7 + args.size());
  WriteLe32(bytes.data(), id);
  WriteLe16(bytes.data() + 4, kind);
  bytes[6] = command;
  std::copy(args.begin(), args.end(), bytes.begin() + 7);
  return bytes;
}

// What the clients saw, summed over all of them.
struct Tally {
  std::atomic<int> requests{0};
  std::atomic<int> replies{0};
  std::atomic<int> silent{0};          // documented no-reply, confirmed by the next reply
  std::atomic<int> vanished{0};        // the keyboard had gone: failed cleanly
  std::atomic<int> keyboardFailed{0};  // the driver answered with a failure status
  std::atomic<int> flashes{0};
  std::mutex mutex;
  std::vector<std::string> faults;

  void Fault(std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (faults.size() < 20) faults.push_back(std::move(what));
  }
};

std::string Hex(const Bytes& bytes) {
  std::string text;
  char buffer[4];
  for (std::size_t i = 0; i < bytes.size() && i < 24; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02X ", bytes[i]);
    text += buffer;
  }
  return text;
}

class Client {
 public:
  Client(int index, const std::string& endpoint, const std::string& firmware, Tally& tally)
      : rng_(1000 + index), endpoint_(endpoint), firmware_(firmware), tally_(tally) {}

  // At least `requests`, and on for as long as keyboards come and go.
  void Run(int requests, const std::atomic<bool>& plugging) {
    if (!connection_.Connect(endpoint_, std::chrono::seconds(10))) {
      tally_.Fault("connect: " + connection_.Error().text);
      return;
    }
    for (int i = 0; i < requests || plugging; ++i) One();
  }

 private:
  // Sends one request and checks its reply; false when none came.
  bool Exchange(const Bytes& request, Bytes& reply) {
    ++tally_.requests;
    if (!connection_.Exchange(request, reply, kReplyPatience)) {
      tally_.Fault("no reply to " + Hex(request) + ": " + connection_.Error().text);
      connection_.Connect(endpoint_, std::chrono::seconds(10));
      return false;
    }
    ++tally_.replies;
    return true;
  }

  void CheckVersion(const Bytes& reply) {
    if (reply != kVersionReply) tally_.Fault("version reply " + Hex(reply));
  }

  bool CheckList(const Bytes& reply, std::uint8_t status, std::size_t entry) {
    const bool header = reply.size() >= 8 &&
                        std::all_of(reply.begin(), reply.begin() + 6, [](auto b) { return !b; }) &&
                        reply[6] == status;
    const bool empty = reply.size() == 8 && reply[7] == 0;
    if (!header || (!empty && (reply.size() - 7) % entry != 0)) {
      tally_.Fault("list reply " + Hex(reply));
      return false;
    }
    return !empty;
  }

  void LearnIds(const Bytes& reply) {
    if (!CheckList(reply, StatusResult, 9)) return;
    for (std::size_t at = 7; at + 9 <= reply.size(); at += 9) {
      const std::uint16_t product = ReadLe16(&reply[at]);
      for (int m = 0; m < 3; ++m) {
        if (product == kProductIds[m]) ids_[m] = ReadLe32(&reply[at + 2]);
      }
    }
  }

  // A request for one keyboard: its reply answers for that keyboard with
  // one of `statuses` (and, when `payload` is not 0, that payload length),
  // or, once the keyboard has gone, fails cleanly.
  void ToKeyboard(Model model, const Bytes& request, std::initializer_list<std::uint8_t> statuses) {
    Bytes reply;
    if (!Exchange(request, reply)) return;
    const std::uint32_t id = ReadLe32(request.data());
    const std::uint16_t kind = ReadLe16(request.data() + 4);
    if (reply.size() < 7) {
      tally_.Fault("short reply " + Hex(reply));
      return;
    }
    const bool ownId = ReadLe32(reply.data()) == id;
    const std::uint16_t product = ReadLe16(reply.data() + 4);
    if (ownId && product == 0 && reply.size() == 7 && reply[6] == StatusFailed && kind == Command) {
      ++tally_.vanished;  // no keyboard has this id any more
      return;
    }
    if (kind == Query && ReadLe32(reply.data()) == 0 && reply[6] == StatusData) {
      if (CheckList(reply, StatusData, 4) || reply.size() == 8) ++tally_.vanished;
      return;
    }
    if (!ownId || product != kProductIds[model]) {
      tally_.Fault("reply for another device " + Hex(reply) + " to " + Hex(request));
      return;
    }
    const std::uint8_t status = reply[6];
    if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) {
      tally_.Fault("status of " + Hex(reply) + " to " + Hex(request));
      return;
    }
    if (status == StatusFailed || status == StatusDeviceError) ++tally_.keyboardFailed;
  }

  std::uint8_t Byte() { return static_cast<std::uint8_t>(rng_()); }

  void One() {
    Bytes reply;
    const int pick = static_cast<int>(rng_() % 100);
    if (pick < 8) {
      if (Exchange(Request(0, Command, 15), reply)) CheckVersion(reply);
    } else if (pick < 16) {
      if (Exchange(Request(0, Query, 0), reply)) CheckList(reply, StatusData, 4);
    } else if (pick < 30) {
      if (Exchange(Request(0, Command, 13), reply)) LearnIds(reply);
    } else if (pick < 44) {
      // Corvo key colour, key code 1..111.
      ToKeyboard(Corvo,
                 Request(ids_[Corvo], Command, 1,
                         {std::uint8_t(1 + Byte() % 111), Byte(), Byte(), Byte()}),
                 {StatusOk, StatusFailed});
    } else if (pick < 56) {
      ToKeyboard(Basso,
                 Request(ids_[Basso], Command, 1,
                         {std::uint8_t(1 + Byte() % 117), Byte(), Byte(), Byte()}),
                 {StatusOk, StatusFailed});
    } else if (pick < 62) {
      ToKeyboard(Basso, Request(ids_[Basso], Command, 255), {StatusOk, StatusFailed});
    } else if (pick < 68) {
      ToKeyboard(Corvo, Request(ids_[Corvo], Command, 4, {Byte(), Byte(), Byte()}),
                 {StatusOk, StatusFailed});
    } else if (pick < 76) {
      ToKeyboard(Alto, Request(ids_[Alto], Command, 41), {StatusData, StatusDeviceError});
    } else if (pick < 82) {
      Bytes args(22);
      for (auto& b : args) b = Byte();
      ToKeyboard(Alto, Request(ids_[Alto], Command, 40, args), {StatusDone, StatusDeviceError});
    } else if (pick < 88) {
      const Model model = static_cast<Model>(rng_() % 3);
      ToKeyboard(model, Request(ids_[model], Query, 47), {StatusData});
    } else if (pick < 94) {
      // Kind 2 gets no reply; the next request's reply shows nothing was lost.
      ++tally_.requests;
      if (!connection_.Send(Request(0, 2, 15))) tally_.Fault("send: " + connection_.Error().text);
      ++tally_.silent;
      if (Exchange(Request(0, Command, 15), reply)) CheckVersion(reply);
    } else if (pick < 99) {
      if (Exchange(Request(7, Command, 14), reply) &&
          reply != Bytes{7, 0, 0, 0, 0, 0, StatusFailed}) {
        tally_.Fault("unknown id reply " + Hex(reply));
      }
    } else {
      Bytes args = {static_cast<std::uint8_t>(firmware_.size())};
      args.insert(args.end(), firmware_.begin(), firmware_.end());
      ++tally_.flashes;
      ToKeyboard(Alto, Request(ids_[Alto], Command, 0xF0, args), {StatusResult});
    }
  }

  std::mt19937 rng_;
  std::string endpoint_;
  std::string firmware_;
  Tally& tally_;
  client::Connection connection_;
  // The ids the last info list gave; stale ones are the point.
  std::uint32_t ids_[3] = {0xFFFFFFF0, 0xFFFFFFF1, 0xFFFFFFF2};
};

// One command each model must carry out, to the keyboards the info list
// names; true when all three were listed and succeeded.
bool EveryKeyboardAnswers(const std::string& endpoint) {
  client::Connection connection;
  Bytes reply;
  if (!connection.Connect(endpoint) ||
      !connection.Exchange(Request(0, Command, 13), reply, kReplyPatience) || reply.size() < 7) {
    ADD_FAILURE() << "no info list after the soak";
    return false;
  }
  bool all = reply.size() == 7 + 3 * 9;
  for (std::size_t at = 7; at + 9 <= reply.size(); at += 9) {
    const std::uint16_t product = ReadLe16(&reply[at]);
    const std::uint32_t id = ReadLe32(&reply[at + 2]);
    Bytes request;
    std::uint8_t expected = 0;
    if (product == kProductIds[Alto]) {
      request = Request(id, Command, 41);
      expected = StatusData;
    } else if (product == kProductIds[Basso]) {
      request = Request(id, Command, 255);
      expected = StatusOk;
    } else {
      request = Request(id, Command, 1, {1, 1, 2, 3});
      expected = StatusOk;
    }
    Bytes answer;
    const bool ok = connection.Exchange(request, answer, kReplyPatience) && answer.size() >= 7 &&
                    answer[6] == expected;
    if (!ok)
      ADD_FAILURE() << "after the soak, keyboard " << std::hex << id << " answers " << Hex(answer)
                    << " to " << Hex(request);
    all = all && ok;
  }
  return all;
}

TEST(Soak, FourClientsWhileKeyboardsComeAndGo) {
  const int plugs = SizeFromEnvironment("HALCY_SOAK_PLUGS", 60);
  const int requests = SizeFromEnvironment("HALCY_SOAK_REQUESTS", 100);

  hidsim::Bus::Instance().Reset();
  const double perHandle = HidsimBytesPerHandle();
  const int fdsBefore = OpenFdCount();
  const long rssBefore = ResidentKiB();
  const std::size_t heapBefore = HeapInUse();
  int opened = 0;
  Tally tally;
  int unplugs = 0;
  int replugs = 0;
  int midCall = 0;
  const auto started = std::chrono::steady_clock::now();
  {
    Keyboards keyboards;
    if (!keyboards.Available()) GTEST_SKIP() << "a keyboard model is not part of this build";
    Service service;
    {
      std::ofstream hex(service.FirmwareFile());
      hex << ":0400000001020304F2\n:00000001FF\n";
    }
    ASSERT_TRUE(service.Start());

    std::atomic<bool> plugging{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Client(c, service.Endpoint(), service.FirmwareFile(), tally).Run(requests, plugging);
      });
    }
    std::mt19937 rng(7);
    for (int i = 0; i < plugs; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 3000));
      // Every removal brings its scan, also one in the middle of a call.
      for (int m = 0; m < 3; ++m) {
        if (keyboards.WentAway(static_cast<Model>(m))) service.HotPlug(false);
      }
      const Model model = static_cast<Model>(rng() % 3);
      if (keyboards.Plugged(model)) {
        if (rng() % 4 == 0) {
          keyboards.UnplugDuringCall(model, 1 + static_cast<int>(rng() % 6));
          ++midCall;
          continue;
        }
        keyboards.Unplug(model);
        ++unplugs;
        service.HotPlug(false);
      } else {
        keyboards.Plug(model);
        ++replugs;
        service.HotPlug(true);
      }
    }
    // Everything back, as after the last arrival.
    keyboards.PlugAll();
    service.HotPlug(true);
    plugging = false;
    for (auto& t : clients) t.join();
    keyboards.DisarmAll();
    keyboards.PlugAll();
    service.HotPlug(true);

    // After the storm every keyboard that is plugged in works again.
    EXPECT_TRUE(EveryKeyboardAnswers(service.Endpoint()));

    // Exactly the handles of the three listed keyboards are open: none of
    // the earlier plugs left one behind.
    EXPECT_EQ(service.Registry().SnapshotDevices().size(), 3u);
    EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(),
              kHandlesPerModel[0] + kHandlesPerModel[1] + kHandlesPerModel[2]);
    service.Stop();
    // Plugged, so that the bus names every path for the count of opens below.
    keyboards.PlugAll();
  }
  for (const auto& device : hidsim::Bus::Instance().Devices()) {
    for (const auto& itf : device->Interfaces())
      opened += hidsim::Bus::Instance().OpenCount(itf.path);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(hidsim::Bus::Instance().OpenHandleCount(), 0);
  EXPECT_TRUE(hidsim::Bus::Instance().Violations().empty());
  const int fdsAfter = OpenFdCount();
  EXPECT_EQ(fdsAfter, fdsBefore);
  hidsim::Bus::Instance().Reset();
  const std::size_t heapAfter = HeapInUse();
  const long growth = static_cast<long>(heapAfter) - static_cast<long>(heapBefore);
  // Beyond hidsim's record of each handle (and the index that finds it, which
  // grows in steps), nothing may stay.
  const long hidsimShare = static_cast<long>(perHandle * opened);
  const long bound = 256 * 1024 + 16L * opened;
  EXPECT_LT(growth - hidsimShare, bound);

  std::printf(
      "soak: %d clients, %d requests (%d replies, %d documented no-replies, %d to a vanished "
      "keyboard failed cleanly, %d failed at the keyboard, %d firmware updates); %d hot-plug "
      "events (%d unplugs, %d plugs, %d unplugs during a call); %.1f s; fds %d -> %d; HID "
      "handles opened %d, open after %d; heap growth %ld bytes, of which hidsim's handle "
      "records %ld (bound on the rest %ld); resident %ld -> %ld KiB\n",
      kClients, tally.requests.load(), tally.replies.load(), tally.silent.load(),
      tally.vanished.load(), tally.keyboardFailed.load(), tally.flashes.load(), plugs, unplugs,
      replugs, midCall, seconds, fdsBefore, fdsAfter, opened,
      hidsim::Bus::Instance().OpenHandleCount(), growth, hidsimShare, bound, rssBefore,
      ResidentKiB());
  for (const auto& fault : tally.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(tally.replies + tally.silent, tally.requests);
}

}  // namespace
}  // namespace halcy::soak
