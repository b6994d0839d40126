/*
 * Drives SdkServer without sockets or waiting: packets go in through OnData, time is an argument
 * of each call, and a recording sink collects the answers and closed clients. Colour and mode
 * requests change the state in KeyboardHub, and SendPending then writes it to the fake backend,
 * whose calls the tests compare as text. A test that expects nothing to reach a keyboard therefore
 * has to call SendPending before it looks. Later fixtures add a profile store, and the last test
 * runs the hub's own thread.
 */
#include "sdk_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fake_backend.h"

namespace halcy::openrgb {
namespace {

using testing::AltoModel;
using testing::BassoModel;
using testing::CorvoModel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeBackend;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Keyboard;
using Clock = SdkServer::Clock;

// Bytes for one client are joined in the order sent, so a test can compare several packets as one
// run. A client listed in full makes Send return false.
class RecordingSink : public PacketSink {
 public:
  bool Send(ClientId client, std::span<const std::uint8_t> bytes) override {
    if (full.count(client)) return false;
    Bytes& out = sent[client];
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  }
  void Close(ClientId client) override { closed.insert(client); }
  // Empties the client's buffer, so the next call shows only what was sent since. A client that
  // got nothing yields empty bytes.
  Bytes Take(ClientId client) {
    Bytes taken;
    taken.swap(sent[client]);
    return taken;
  }

  std::map<ClientId, Bytes> sent;
  std::set<ClientId> closed;
  std::set<ClientId> full;
};

class ServerTest : public ::testing::Test {
 protected:
  // Two keyboards are listed before client 1 is accepted: index 0 is the Alto, index 1 the Corvo.
  // The tests count on this order and on client 1 being there from start_.
  ServerTest()
      : hub_(backend_, [](const std::string&) {}),
        server_(
            hub_, sink_, [this](const std::string& line) { logged_.push_back(line); }, Limits()) {
    backend_.keyboards = {Keyboard(AltoModel(), 0xFFFFFE00), Keyboard(CorvoModel(), 0xFFFFFE01)};
    hub_.RefreshList();
    server_.Tick(start_);  // takes in the first list without a push
    sink_.sent.clear();
    EXPECT_TRUE(server_.OnAccepted(1, "127.0.0.1:5000", start_));
  }
  // Small limits, so that a third client already has to wait and a packet is overdue after one
  // second.
  static ServerLimits Limits() {
    ServerLimits limits;
    limits.maxClients = 2;
    limits.packetWithin = std::chrono::milliseconds(1000);
    return limits;
  }
  // Delivers a whole packet at start_. Tests about time call OnData themselves with a later
  // moment.
  void Send(ClientId client, std::uint32_t index, std::uint32_t id, const Bytes& data = {}) {
    server_.OnData(client, EncodePacket(index, id, data), start_);
  }

  // The order of these members matters: the hub uses backend_, and server_ uses hub_, sink_ and
  // logged_, so server_ is built last and destroyed first.
  FakeBackend backend_;
  KeyboardHub hub_;
  RecordingSink sink_;
  std::vector<std::string> logged_;
  Clock::time_point start_ = Clock::now();
  SdkServer server_;
};

// The reply is 5 whatever the client asks, while the version spoken is the lower of the two: 3
// gives 3, 9 gives 5, and a request without data counts as 0. A client may ask again and get a new
// version.
TEST_F(ServerTest, VersionReplyIsOursAndTheLowerIsSpoken) {
  const std::pair<Bytes, std::uint8_t> cases[] = {
      {{3, 0, 0, 0}, 3}, {{5, 0, 0, 0}, 5}, {{9, 0, 0, 0}, 5}, {{}, 0}, {{0, 0, 0, 0}, 0}};
  for (const auto& [data, spoken] : cases) {
    Send(1, 0, kRequestProtocolVersion, data);
    EXPECT_THAT(sink_.Take(1),
                ElementsAre('O', 'R', 'G', 'B', 0, 0, 0, 0, 40, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0));
    EXPECT_EQ(server_.NegotiatedVersion(1), spoken);
  }
}

TEST_F(ServerTest, ControllerCountAndData) {
  Send(1, 0, kRequestControllerCount);
  EXPECT_THAT(sink_.Take(1),
              ElementsAre('O', 'R', 'G', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0));
  // The version for this block is taken from the request's data; client 1 has not negotiated one.
  Send(1, 1, kRequestControllerData, {3, 0, 0, 0});
  const Bytes expected =
      EncodePacket(1, kRequestControllerData, EncodeControllerData(*hub_.Describe(1), 3));
  EXPECT_THAT(sink_.Take(1), ElementsAreArray(expected));
}

// The size fields in these packets agree with the data, and only what they ask for cannot be done.
// The LED block with count 2, for example, has size 10 and ten bytes, but two colours need 14. A
// size that disagrees closes the client instead.
TEST_F(ServerTest, PacketsThatAreIgnoredKeepTheConnection) {
  const std::pair<const char*, Packet> cases[] = {
      {"controller index out of range", {2, kRequestControllerData, {0, 0, 0, 0}}},
      {"unknown packet id", {0, 7777, {1, 2, 3}}},
      {"rescan", {0, kRequestRescanDevices, {}}},
      {"LEDs of no controller", {9, kUpdateLeds, {10, 0, 0, 0, 1, 0, 1, 2, 3, 0}}},
      {"LED count beyond the block", {1, kUpdateLeds, {10, 0, 0, 0, 2, 0, 1, 2, 3, 0}}},
      {"zone 1 of a one-zone keyboard",
       {1, kUpdateZoneLeds, {14, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 2, 3, 0}}},
      {"single LED out of range", {1, kUpdateSingleLed, {200, 0, 0, 0, 1, 2, 3, 0}}},
      {"mode of no controller", {5, kSetCustomMode, {}}},
      {"resize zone", {1, kResizeZone, {0, 0, 0, 0, 5, 0, 0, 0}}},
      {"load profile", {0, kLoadProfile, {'p', 0}}},
  };
  for (const auto& [name, packet] : cases) {
    Send(1, packet.deviceIndex, packet.id, packet.data);
    EXPECT_THAT(sink_.Take(1), IsEmpty()) << name;
    EXPECT_EQ(server_.ClientCount(), 1u) << name;
  }
  // Flushes whatever the requests might have queued; without this an applied change would go
  // unnoticed.
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), IsEmpty());
  // The answer is the 16-byte header plus a four-byte count.
  Send(1, 0, kRequestControllerCount);
  EXPECT_EQ(sink_.Take(1).size(), 20u) << "still served";
}

// This server has no profile store. The empty list is a block of six bytes: a size that counts
// itself and a 16-bit count of 0.
TEST_F(ServerTest, ProfileAndPluginListsAreEmpty) {
  for (std::uint32_t id : {kRequestProfileList, kRequestPluginList}) {
    Send(1, 0, id);
    const Bytes header = EncodeHeader(0, id, 6);
    Bytes expected(header);
    expected.insert(expected.end(), {6, 0, 0, 0, 0, 0});
    EXPECT_THAT(sink_.Take(1), ElementsAreArray(expected));
  }
}

TEST_F(ServerTest, BrokenStreamsCloseOnlyThatClient) {
  ASSERT_TRUE(server_.OnAccepted(2, "127.0.0.1:5001", start_));
  const std::pair<const char*, Bytes> cases[] = {
      {"wrong magic", {'H', 'T', 'T', 'P'}},
      {"size over the cap", EncodeHeader(0, kUpdateLeds, kMaxPacketData + 1)},
  };
  // Client 2 is accepted again after each case, so every case starts with a fresh reader. The
  // oversized header has to stay last, because the check below looks at the last logged line.
  for (const auto& [name, bytes] : cases) {
    sink_.closed.clear();
    server_.OnData(2, bytes, start_);
    EXPECT_THAT(sink_.closed, ElementsAre(2u)) << name;
    ASSERT_TRUE(server_.OnAccepted(2, "127.0.0.1:5001", start_));
  }
  EXPECT_THAT(logged_.back(), HasSubstr("larger than 65536"));
  Send(1, 0, kRequestControllerCount);
  EXPECT_EQ(sink_.Take(1).size(), 20u);
}

// With a limit of 1000 ms, client 1 is overdue at 1001 because it sent nothing since start_.
// Client 2 sent 10 of 16 header bytes at 500, so its limit runs from there: 900 ms have passed at
// 1400, and 1100 ms at 1600.
TEST_F(ServerTest, ClientsThatSendNothingOrStopMidPacketAreClosed) {
  ASSERT_TRUE(server_.OnAccepted(2, "127.0.0.1:5001", start_));
  const Bytes half = EncodeHeader(0, kRequestControllerCount, 0);
  server_.OnData(2, std::span(half).first(10), start_ + std::chrono::milliseconds(500));
  server_.Tick(start_ + std::chrono::milliseconds(1001));
  EXPECT_THAT(sink_.closed, ElementsAre(1u)) << "1 never sent anything";
  server_.Tick(start_ + std::chrono::milliseconds(1400));
  EXPECT_THAT(sink_.closed, ElementsAre(1u)) << "2's packet began 900 ms ago";
  server_.Tick(start_ + std::chrono::milliseconds(1600));
  EXPECT_THAT(sink_.closed, ElementsAre(1u, 2u));
  EXPECT_EQ(server_.ClientCount(), 0u);
}

// The packet limit does not run between packets: once a whole one has arrived, silence alone
// closes nobody here, where no other client waits for the slot.
TEST_F(ServerTest, ClientThatWentQuietAfterAPacketStays) {
  Send(1, 0, kSetClientName, {'g', 'u', 'i', 0});
  server_.Tick(start_ + std::chrono::hours(1));
  EXPECT_THAT(sink_.closed, IsEmpty()) << "a client that only listens for pushes is fine";
}

// Each size differs from the data's real length: 14 against 10, 10 against 12, 9 against 10 and
// 200 against 8.
TEST_F(ServerTest, SizeFieldThatDisagreesWithThePacketClosesTheClient) {
  ASSERT_TRUE(server_.OnAccepted(2, "127.0.0.1:5001", start_));
  const std::pair<const char*, Packet> cases[] = {
      {"LED block claims more", {1, kUpdateLeds, {14, 0, 0, 0, 2, 0, 1, 2, 3, 0}}},
      {"LED block claims less", {1, kUpdateLeds, {10, 0, 0, 0, 1, 0, 1, 2, 3, 0, 9, 9}}},
      {"zone block", {1, kUpdateZoneLeds, {9, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"mode block", {1, kUpdateMode, {200, 0, 0, 0, 1, 0, 0, 0}}},
  };
  for (const auto& [name, packet] : cases) {
    sink_.closed.clear();
    Send(2, packet.deviceIndex, packet.id, packet.data);
    EXPECT_THAT(sink_.closed, ElementsAre(2u)) << name;
    ASSERT_TRUE(server_.OnAccepted(2, "127.0.0.1:5001", start_));
  }
  EXPECT_THAT(logged_.back(), HasSubstr("size field disagrees"));
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), IsEmpty()) << "nothing of them applied";
}

TEST_F(ServerTest, MoreColoursThanLedsAreDroppedWhole) {
  // Controller 1 is the Corvo with 110 LEDs.
  for (std::size_t count : {111u, 110u}) {
    BlockWriter block;
    // The size agrees with the data even for 111 colours, which make 450 bytes. Otherwise the
    // client would be closed and the LED limit would not be reached.
    block.U32(static_cast<std::uint32_t>(4 + 2 + 4 * count));
    block.U16(static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) block.Colour({1, 2, 3});
    Send(1, 1, kUpdateLeds, block.bytes());
    hub_.SendPending();
    EXPECT_EQ(backend_.Take().size(), count == 111 ? 0u : 110u) << count << " colours";
  }
  EXPECT_EQ(server_.ClientCount(), 1u);
}

TEST_F(ServerTest, WhenFullANewClientWaitsAndTheIdlestGivesUpItsSlot) {
  using std::chrono::milliseconds;
  ServerLimits limits = Limits();
  limits.maxWaiting = 1;
  limits.idleBound = milliseconds(10000);
  // A second server with its own limits, sharing the fixture's hub and sink. server_ is not ticked
  // meanwhile, so the closed clients recorded here come from this one.
  SdkServer server(
      hub_, sink_, [](const std::string&) {}, limits);
  auto sendAt = [&](ClientId client, Clock::time_point at) {
    server.OnData(client, EncodePacket(0, kRequestControllerCount, {}), at);
  };
  ASSERT_TRUE(server.OnAccepted(1, "a", start_));
  ASSERT_TRUE(server.OnAccepted(2, "b", start_));
  sendAt(1, start_);
  sendAt(2, start_ + milliseconds(3000));
  sink_.sent.clear();
  // Full: 3 waits, its request kept; 4 finds the waiting room full too.
  ASSERT_TRUE(server.OnAccepted(3, "c", start_ + milliseconds(4000)));
  sendAt(3, start_ + milliseconds(4000));
  // OnAccepted also returns true for a client that has to wait; WaitingCount shows which it was.
  EXPECT_FALSE(server.OnAccepted(4, "d", start_ + milliseconds(4000)));
  EXPECT_EQ(server.WaitingCount(), 1u);
  EXPECT_THAT(sink_.Take(3), IsEmpty()) << "not served while it waits";
  // Client 1 was last heard at 0 and reaches the bound at 10000, which is 6000 ms from now.
  EXPECT_EQ(*server.NextDeadline(start_ + milliseconds(4000)), milliseconds(6000));
  // 1 talks every few seconds and keeps its slot; 2 went quiet.
  sendAt(1, start_ + milliseconds(8000));
  server.Tick(start_ + milliseconds(12000));
  EXPECT_THAT(sink_.closed, IsEmpty()) << "nobody idle 10 s yet";
  // By 13001 client 1 has been idle for 501 ms, client 2 for 10001 ms. Just client 2 is past the
  // bound and makes room.
  sendAt(1, start_ + milliseconds(12500));
  server.Tick(start_ + milliseconds(13001));
  EXPECT_THAT(sink_.closed, ElementsAre(2u));
  EXPECT_EQ(server.WaitingCount(), 0u);
  EXPECT_EQ(server.ClientCount(), 2u);
  EXPECT_EQ(sink_.Take(3).size(), 20u) << "its request answered once admitted";
  EXPECT_FALSE(server.NextDeadline(start_ + milliseconds(13001))) << "nothing waits any more";
}

TEST_F(ServerTest, SilentClientsNeverLockOthersOut) {
  // Sixteen clients that each sent one valid packet and went silent.
  ServerLimits limits;
  SdkServer server(
      hub_, sink_, [](const std::string&) {}, limits);
  // The loop has to fill every slot of the default limits; with one free, the newcomer would need
  // nobody's place and no client would be closed.
  for (ClientId client = 10; client < 26; ++client) {
    ASSERT_TRUE(server.OnAccepted(client, "silent", start_));
    server.OnData(client, EncodePacket(0, kSetClientName, Bytes{'x', 0}), start_);
  }
  // No Tick runs here: OnAccepted itself looks for a client past the idle bound, and closes one,
  // not all sixteen.
  const auto later = start_ + limits.idleBound + std::chrono::milliseconds(1);
  ASSERT_TRUE(server.OnAccepted(99, "gui", later));
  EXPECT_EQ(server.WaitingCount(), 0u) << "a silent client gave its slot at once";
  EXPECT_EQ(sink_.closed.size(), 1u);
  server.OnData(99, EncodePacket(0, kRequestControllerCount, {}), later);
  EXPECT_EQ(sink_.Take(99).size(), 20u);
}

TEST_F(ServerTest, AWaitingClientIsAdmittedWhenAClientLeaves) {
  ASSERT_TRUE(server_.OnAccepted(2, "127.0.0.1:5001", start_));
  Send(2, 0, kSetClientName, {'b', 0});
  ASSERT_TRUE(server_.OnAccepted(3, "127.0.0.1:5002", start_));
  EXPECT_EQ(server_.WaitingCount(), 1u);
  // The freed slot goes to the waiting client within this call, without a Tick.
  server_.OnClosed(2);
  EXPECT_EQ(server_.WaitingCount(), 0u);
  EXPECT_EQ(server_.ClientCount(), 2u);
}

TEST_F(ServerTest, ListChangeIsPushedToEveryClient) {
  ASSERT_TRUE(server_.OnAccepted(2, "127.0.0.1:5001", start_));
  server_.Tick(start_);
  EXPECT_THAT(sink_.Take(1), IsEmpty());
  // The hub learns of the missing keyboard in RefreshList, and the push goes out with the next
  // Tick. It is a bare header with id 100 and no data.
  backend_.keyboards.pop_back();
  hub_.RefreshList();
  server_.Tick(start_);
  const Bytes push = {'O', 'R', 'G', 'B', 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THAT(sink_.Take(1), ElementsAreArray(push));
  EXPECT_THAT(sink_.Take(2), ElementsAreArray(push));
  server_.Tick(start_);
  EXPECT_THAT(sink_.Take(1), IsEmpty()) << "once per change";
}

// An answer the sink does not take is not retried: the client is closed.
TEST_F(ServerTest, ClientThatDoesNotReadIsClosed) {
  sink_.full.insert(1);
  Send(1, 0, kRequestControllerCount);
  EXPECT_THAT(sink_.closed, ElementsAre(1u));
}

TEST_F(ServerTest, LedAndModeRequestsReachTheHub) {
  // Controller 1 is the Corvo: LED 0 is key code 1.
  Send(1, 1, kUpdateLeds, {14, 0, 0, 0, 2, 0, 1, 2, 3, 0, 4, 5, 6, 0});
  // LED 1 is overwritten before anything is sent, so the keyboard gets just the later colour. All
  // 110 keys are written, although the requests named two.
  Send(1, 1, kUpdateSingleLed, {1, 0, 0, 0, 9, 9, 9, 0});
  hub_.SendPending();
  auto calls = backend_.Take();
  ASSERT_EQ(calls.size(), 110u);
  EXPECT_EQ(calls[0], "Corvo key 1 010203");
  EXPECT_EQ(calls[1], "Corvo key 2 090909");

  // Update mode with the npm client's layout for version 0: index 2 (Pulse, command 4).
  BlockWriter mode;
  mode.U32(0);
  mode.U32(2);
  mode.String("Pulse");
  for (int i = 0; i < 9; ++i) mode.U32(0);
  mode.U16(1);
  mode.Colour({0x10, 0x20, 0x30});
  // The size is known only now: 4 + 4 + 8 + 36 + 2 + 4 = 58, which fits in the lowest byte.
  mode.bytes()[0] = static_cast<std::uint8_t>(mode.bytes().size());
  Send(1, 1, kUpdateMode, mode.bytes());
  hub_.SendPending();
  EXPECT_THAT(backend_.Take(), ElementsAre("Corvo effect 4 102030"));
  EXPECT_EQ(hub_.Describe(1)->activeMode, 2);
  Send(1, 1, kSetCustomMode);
  EXPECT_EQ(hub_.Describe(1)->activeMode, 0);
}

}  // namespace
}  // namespace halcy::openrgb

namespace halcy::openrgb {
namespace {

// Adds a second server with a profile store, on the same hub and sink as server_. Its one client
// is 7, so its answers stay apart from those to client 1.
class ProfileServerTest : public ServerTest {
 protected:
  ProfileServerTest() { EXPECT_TRUE(profiled_.OnAccepted(7, "127.0.0.1:6000", start_)); }
  // Runs before the members are destroyed, so the directory is removed while store_ still exists.
  ~ProfileServerTest() override { std::filesystem::remove_all(dir_); }
  void Ask(std::uint32_t index, std::uint32_t id, const Bytes& data = {}) {
    profiled_.OnData(7, EncodePacket(index, id, data), start_);
  }
  static Bytes Name(const std::string& name) {
    Bytes bytes(name.begin(), name.end());
    bytes.push_back(0);
    return bytes;
  }

  // The random suffix keeps test runs from sharing a directory. The next two members are each
  // built from the one before, so their order has to stay.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("halcy-server-profiles-" + std::to_string(std::random_device{}()));
  ProfileStore store_{dir_};
  SdkServer profiled_{hub_, sink_, [](const std::string&) {}, Limits(), &store_};
};

TEST_F(ProfileServerTest, SavedProfileLoadsBackEveryKeyboardsModeAndColours) {
  // Controller 0 the Alto, 1 the Corvo.
  hub_.SetLeds(0, 0, std::vector<Rgb>{{1, 1, 1}, {2, 2, 2}});
  ModeFields pulse;
  pulse.speed = 2;
  pulse.colours = {{0x10, 0x20, 0x30}};
  hub_.SetMode(1, 2, pulse);
  Ask(0, kSaveProfile, Name("Evening"));
  Ask(0, kRequestProfileList);
  Bytes list = EncodeHeader(0, kRequestProfileList, 16);
  // The size 16 is made up of 4 for itself, 2 for the count, 2 for the name's length and 8 for the
  // name with its null.
  list.insert(list.end(), {16, 0, 0, 0, 1, 0, 8, 0, 'E', 'v', 'e', 'n', 'i', 'n', 'g', 0});
  EXPECT_THAT(sink_.Take(7), ElementsAreArray(list));

  // Both keyboards are moved away from the saved state, and the resulting calls are thrown away,
  // so that what Take gives later comes from loading the profile.
  hub_.SetLeds(0, 0, std::vector<Rgb>{{9, 9, 9}});
  hub_.SetMode(1, 0, std::nullopt);
  hub_.SendPending();
  backend_.Take();
  Ask(0, kLoadProfile, Name("Evening"));
  EXPECT_EQ(hub_.Describe(0)->colours[0], (Rgb{1, 1, 1}));
  EXPECT_EQ(hub_.Describe(1)->activeMode, 2);
  EXPECT_EQ(hub_.Describe(1)->modes[2].speed, 2u) << "every field of the mode came back";
  hub_.SendPending();
  // LED 1 of the Alto still had its saved colour, so one key is written and not two.
  EXPECT_THAT(backend_.Take(), ElementsAre("Alto key 0 010101", "Corvo effect 4 102030"))
      << "the loaded profile reached the keyboards";

  Ask(0, kDeleteProfile, Name("Evening"));
  Ask(0, kRequestProfileList);
  EXPECT_EQ(sink_.Take(7).size(), 16u + 6u) << "empty again";
}

// The list thread takes the rescan to the service, then asks for the list.
class RescanBackend : public FakeBackend {
 public:
  bool Rescan() override {
    ++rescans;
    return true;
  }
  // Atomic because the hub's thread counts it up while the test thread reads it.
  std::atomic<int> rescans{0};
};

TEST(RescanPacket, AsksTheServiceToRescan) {
  RescanBackend backend;
  KeyboardHub hub(backend, [](const std::string&) {});
  RecordingSink sink;
  SdkServer server(hub, sink, [](const std::string&) {});
  const auto now = Clock::now();
  ASSERT_TRUE(server.OnAccepted(1, "127.0.0.1:5000", now));
  hub.Start(std::chrono::hours(1));
  server.OnData(1, EncodePacket(0, kRequestRescanDevices, {}), now);
  // The rescan happens on another thread, so the test polls, for about two seconds at most, and
  // goes on as soon as it sees the call.
  for (int i = 0; i < 1000 && backend.rescans.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  hub.Stop();
  EXPECT_EQ(backend.rescans.load(), 1);
  EXPECT_THAT(sink.Take(1), IsEmpty()) << "the reference answers nothing";
}

}  // namespace
}  // namespace halcy::openrgb
