// The lighting memory under the real registry and request routing, with
// emulated keyboards: what is put back after a re-plug and a restart, what is
// not remembered, forget, the state file's writes and a damaged file.

#include "lighting/lighting_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "alto/alto_model.h"
#include "basso/basso_model.h"
#include "corvo/corvo_model.h"
#include "hidsim.h"
#include "lighting/state_store.h"
#include "registry/device_registry.h"
#include "serving/request_handler.h"

namespace halcy {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Builds a request as a client sends it: the keyboard id in four bytes with the lowest first, then
// 1 and 0, the command at index 6, and its arguments. Id 0xFFFFFE00 with command 1 and arguments
// 5, 1, 2, 3 becomes 00 FE FF FF 01 00 01 05 01 02 03.
Bytes Request(std::uint32_t id, std::uint8_t command, Bytes args = {}) {
  Bytes request = {static_cast<std::uint8_t>(id),
                   static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id >> 16),
                   static_cast<std::uint8_t>(id >> 24),
                   1,
                   0,
                   command};
  for (std::uint8_t byte : args) request.push_back(byte);
  return request;
}

// The dot after each byte keeps different data from giving the same text, as the digits are not
// padded: 01 23 gives "1.23." and 12 03 gives "12.3.". Without the cast to int the stream would
// print characters instead of numbers.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::ostringstream out;
  for (std::size_t i = 0; i < count; ++i) out << std::hex << int(bytes[i]) << ".";
  return out.str();
}

// One model as these tests use it: how to make a fresh keyboard, what a
// client tells it, and the lighting it then shows.
struct ModelCase {
  const char* name;
  DeviceType type;
  std::function<std::shared_ptr<hidsim::Device>(int index)> make;
  std::function<std::vector<Bytes>(std::uint32_t id, std::uint8_t shade)> requests;
  std::function<std::string(hidsim::Device&)> lighting;
};

// Adds a key only where the model holds data for it, with bank and key number in front, so that
// the same data on another key gives another text. The data of command 43 belongs to no key and is
// added at the end.
std::string AltoLighting(hidsim::Device& device) {
  auto& alto = device.ModelAs<hidsim::AltoModel>();
  std::string text;
  for (int bank = 0; bank < 3; ++bank) {
    for (int key = 0; key < 256; ++key) {
      if (auto data = alto.KeyState(std::uint8_t(bank), std::uint8_t(key))) {
        text += std::to_string(bank) + "/" + std::to_string(key) + "=" +
                Hex(data->data(), data->size()) + " ";
      }
    }
  }
  if (auto data = alto.LastData(43)) text += "43=" + Hex(data->data(), data->size());
  return text;
}

// Covers all 256 key codes, not just the ones the requests name, so a replay that changes a wrong
// key makes the comparison fail too.
std::string CorvoLighting(hidsim::Device& device) {
  auto& corvo = device.ModelAs<hidsim::CorvoModel>();
  std::string text;
  for (int key = 0; key < 256; ++key) {
    const auto state = corvo.Key(std::uint8_t(key));
    text += std::to_string(state.effect) + ":" + Hex(state.color.data(), 3) + " ";
  }
  return text;
}

// Reads the tables of the profile the keyboard is on at the time of the call. All four count:
// colours and effects, primary and secondary, because the requests touch both sets.
std::string BassoLighting(hidsim::Device& device) {
  auto& basso = device.ModelAs<hidsim::BassoModel>();
  const auto tables = basso.TablesOf(basso.CurrentProfile());
  return Hex(tables.primaryColors.data(), tables.primaryColors.size()) +
         Hex(tables.primaryEffects.data(), tables.primaryEffects.size()) +
         Hex(tables.secondaryColors.data(), tables.secondaryColors.size()) +
         Hex(tables.secondaryEffects.data(), tables.secondaryEffects.size());
}

// The order matters: tests take basso as kModels[1] and corvo as kModels[2]. Each list sets all or
// several keys and then changes single ones, so a replay must also keep later requests effective
// over earlier ones.
const ModelCase kModels[] = {
    {"alto", 1, [](int i) { return hidsim::MakeAltoDevice(i); },
     [](std::uint32_t id, std::uint8_t shade) {
       return std::vector<Bytes>{
           Request(id, 40, {0, 0, 9, shade, 0, 0x80, 0, 0}),
           Request(id, 40, {1, 0, 12, 0, shade, 0, 0, 0}),
           Request(id, 43, {shade, 1, 2}),
       };
     },
     AltoLighting},
    {"basso", 2, [](int i) { return hidsim::MakeBassoDevice(i); },
     [](std::uint32_t id, std::uint8_t shade) {
       // The number of requests is part of a test: the replay failure is expected to read "1 of
       // 4". Adding or removing one here changes that text.
       return std::vector<Bytes>{
           Request(id, 4, {shade, 0, 0}),          // all keys, uploaded at once
           Request(id, 1, {5, 0, shade, 0}),       // one key, in the tables
           Request(id, 129, {6, 0, 0, shade, 3}),  // secondary tables
           Request(id, 255),
       };
     },
     BassoLighting},
    {"corvo", 3, [](int i) { return hidsim::MakeCorvoDevice(i); },
     [](std::uint32_t id, std::uint8_t shade) {
       return std::vector<Bytes>{
           Request(id, 2, {0, shade, 0}),
           Request(id, 1, {5, shade, 0, 0}),
           Request(id, 129, {6, 0, 0, shade, 2}),
       };
     },
     CorvoLighting},
};

// Owns a new folder for one test and deletes it with its contents at the end, whatever the test
// left in it.
class TempFolder {
 public:
  TempFolder() {
    // Test processes run side by side: each folder a name of its own.
    std::random_device random;
    // create_directory returns false when the folder already exists, so a name taken by another
    // process leads to another draw instead of a shared folder. Other errors throw.
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("halcy-lighting-" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempFolder() {
    // The overload with an error code does not throw, which matters in a destructor: a failed
    // clean-up must not end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Holds the whole chain of memory, registry and handler over the emulated bus. The members are
// declared in the order they depend on each other, so even without Stop they would be destroyed
// from the handler back to the folder.
class Restoring : public ::testing::Test {
 protected:
  void SetUp() override { hidsim::Bus::Instance().Reset(); }
  void TearDown() override {
    // The registry goes before the bus is emptied, so no device is still held by it when the
    // emulated keyboards disappear.
    Stop();
    hidsim::Bus::Instance().Reset();
  }

  // The interval of one hour keeps timed writes out of a test's run. Call Stop before a second
  // Start: assigning memory_ destroys the old memory while an old registry would still point to
  // it.
  void Start(bool restore = true, std::chrono::milliseconds interval = std::chrono::hours(1)) {
    memory_ = std::make_unique<LightingMemory>(
        LightingSettings{.directory = folder_.Path(),
                         .restore = restore,
                         .writeInterval = interval,
                         .log = [this](const std::wstring& text) { logged_.push_back(text); }});
    registry_ = std::make_unique<DeviceRegistry>(MakeDeviceFactory(DriverSettings{}),
                                                 SupportedDeviceTable(), memory_.get());
    handler_ = std::make_unique<RequestHandler>(*registry_, memory_.get());
    // Lists the keyboards already plugged in, and puts their lighting back where restoring is on,
    // before Start returns. Tests can therefore compare the lighting right after it.
    registry_->RescanDevices();
  }
  // As the service ends: the registry first, then the memory writes.
  void Stop() {
    // The handler refers to the registry and both hold a plain pointer to the memory, so each user
    // is destroyed before what it uses.
    handler_.reset();
    registry_.reset();
    memory_.reset();
  }

  Bytes Send(const Bytes& request) {
    // The handler writes into a buffer of the full message size and reports the used length, to
    // which the reply is then cut. It is called directly, with no pipe or server thread between.
    Bytes reply(kMessageAreaSize);
    std::uint32_t length = 0;
    handler_->HandleClientRequest(request.data(), static_cast<std::uint32_t>(request.size()),
                                  reply.data(), length);
    reply.resize(length);
    return reply;
  }
  // Finds the id through the registry by comparing the path it reads from with each interface of
  // the emulated keyboard, since a device can have several interfaces and the registry need not
  // use the first.
  std::uint32_t IdOf(const std::shared_ptr<hidsim::Device>& device) {
    for (const DeviceSummary& summary : registry_->SnapshotDevices()) {
      HCDevice* listed = registry_->AcquireDevice(summary.deviceId);
      bool mine = false;
      for (const hidsim::InterfaceInfo& itf : device->Interfaces()) {
        mine = mine || (listed != nullptr && listed->readPath == itf.path);
      }
      // Every acquire is paired with a release before the loop goes on or returns. A device left
      // acquired here would stay in use for the rest of the test.
      registry_->ReleaseDevice(listed);
      if (mine) return summary.deviceId;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the caller goes on with id 0.
    ADD_FAILURE() << "not listed: " << device->Interfaces()[0].path;
    return 0;
  }
  // Out, scanned, then a keyboard fresh from the box at the same place.
  std::shared_ptr<hidsim::Device> Replug(const std::shared_ptr<hidsim::Device>& old,
                                         std::shared_ptr<hidsim::Device> fresh) {
    // The scan between unplugging and plugging lets the registry see the place empty. The fresh
    // keyboard has the same path, so a single scan at the end would meet that path just as before.
    hidsim::Bus::Instance().Unplug(old);
    registry_->RescanDevices();
    hidsim::Bus::Instance().Plug(fresh);
    registry_->RescanDevices();
    return fresh;
  }
  // For requests that must succeed. An assertion failing here leaves only this helper, not the
  // calling test, which then goes on with the remaining steps.
  void SendAll(const std::vector<Bytes>& requests) {
    for (const Bytes& request : requests) {
      Bytes reply = Send(request);
      // The status is at index 6, so a shorter reply has to be ruled out before it is read.
      ASSERT_GE(reply.size(), 7u);
      ASSERT_TRUE(reply[6] == StatusOk || reply[6] == StatusDone) << int(reply[6]);
    }
  }
  // A file that does not exist gives an empty text, not a failure. Binary mode keeps line ends as
  // they were written.
  std::string StateFileText() {
    std::ifstream file(folder_.Path() / kStateFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  TempFolder folder_;
  std::vector<std::wstring> logged_;
  std::unique_ptr<LightingMemory> memory_;
  std::unique_ptr<DeviceRegistry> registry_;
  std::unique_ptr<RequestHandler> handler_;
};

class RestoringEachModel : public Restoring, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(RestoringEachModel, ReplugAndRestartGiveTheSameLighting) {
  const ModelCase& m = GetParam();
  if (FindModel(m.type) == nullptr) GTEST_SKIP() << m.name << " is not in this build";
  auto device = m.make(0);
  // Taken before anything is sent, as the measure of a keyboard without restored lighting.
  const std::string untouched = m.lighting(*device);
  hidsim::Bus::Instance().Plug(device);
  Start();
  SendAll(m.requests(IdOf(device), 0x41));
  const std::string told = m.lighting(*device);
  // Without this the test could pass on nothing: if the requests had no visible effect, a fresh
  // keyboard would match even with no replay at all.
  ASSERT_NE(told, untouched);

  // The same memory object lives on here, so this part shows the replay from what is held in
  // memory; the restart below needs the state file.
  device = Replug(device, m.make(0));
  EXPECT_EQ(m.lighting(*device), told) << "after a re-plug";

  // A restart meets a keyboard that lost its lighting.
  Stop();
  // Swapped while no registry exists. The next Start makes a new memory, so the lighting can reach
  // this fresh keyboard only through the folder.
  hidsim::Bus::Instance().Unplug(device);
  device = m.make(0);
  hidsim::Bus::Instance().Plug(device);
  Start();
  EXPECT_EQ(m.lighting(*device), told) << "after a restart";
  // Neither the two starts nor the two replays may have reported anything, which also shows that
  // the file written by Stop was read without complaint.
  EXPECT_TRUE(logged_.empty());
}

INSTANTIATE_TEST_SUITE_P(Models, RestoringEachModel, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

// The two have different paths and shades 0x11 and 0x22, so lighting kept per model instead of per
// keyboard would give at least one of them the wrong colours.
TEST_F(Restoring, TwoKeyboardsOfOneModelKeepTheirOwn) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  auto first = hidsim::MakeCorvoDevice(0);
  auto second = hidsim::MakeCorvoDevice(1);
  hidsim::Bus::Instance().Plug(first);
  hidsim::Bus::Instance().Plug(second);
  Start();
  SendAll(kModels[2].requests(IdOf(first), 0x11));
  SendAll(kModels[2].requests(IdOf(second), 0x22));
  const std::string firstTold = CorvoLighting(*first);
  const std::string secondTold = CorvoLighting(*second);
  first = Replug(first, hidsim::MakeCorvoDevice(0));
  second = Replug(second, hidsim::MakeCorvoDevice(1));
  EXPECT_EQ(CorvoLighting(*first), firstTold);
  EXPECT_EQ(CorvoLighting(*second), secondTold);
}

TEST_F(Restoring, FailedCommandsAreNotRemembered) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  auto device = hidsim::MakeCorvoDevice(0);
  hidsim::Bus::Instance().Plug(device);
  Start();
  const std::uint32_t id = IdOf(device);
  // The fault is met by the next request, and the same bytes are accepted further down. That makes
  // the result of the command, not its content, the only difference.
  device->Arm({.call = hidsim::Call::SendFeatureReport});
  Bytes reply = Send(Request(id, 1, {5, 1, 2, 3}));
  ASSERT_EQ(reply.size(), 7u);
  EXPECT_EQ(reply[6], StatusFailed);
  // Unknown key code: refused by the driver.
  EXPECT_EQ(Send(Request(id, 1, {0, 1, 2, 3}))[6], StatusFailed);
  // The key is the model name, the word "path" and the path, as KeyboardIdentity builds it for a
  // keyboard without a serial number.
  EXPECT_TRUE(memory_->Remembered("corvo path hidsim/corvo0:1").empty());
  // The same command once the keyboard takes it is remembered.
  SendAll({Request(id, 1, {5, 1, 2, 3})});
  EXPECT_EQ(memory_->Remembered("corvo path hidsim/corvo0:1").size(), 1u);
}

TEST_F(Restoring, KeyboardThatFailsItsReplayIsListedAndTheFailureLogged) {
  if (FindModel(2) == nullptr) GTEST_SKIP() << "needs basso";
  auto device = hidsim::MakeBassoDevice(0);
  hidsim::Bus::Instance().Plug(device);
  Start();
  SendAll(kModels[1].requests(IdOf(device), 0x41));
  // The refusal has to be set before the keyboard is plugged in, because the replay runs within
  // the second scan of Replug.
  auto fresh = hidsim::MakeBassoDevice(0);
  // The colour table of the replayed commit is refused.
  fresh->ModelAs<hidsim::BassoModel>().RejectReport(2, 0x09);
  device = Replug(device, fresh);
  ASSERT_EQ(registry_->SnapshotDevices().size(), 1u);
  // One line for the whole replay with a count of failures, not one for each request. The three
  // other requests were still counted as done.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], HasSubstr(L"Restoring the lighting of basso path hidsim/basso/0/"));
  EXPECT_THAT(logged_[0], HasSubstr(L"failed for 1 of 4 requests"));
  // Still in service.
  EXPECT_EQ(Send(Request(IdOf(device), 255))[6], StatusOk);
}

TEST_F(Restoring, ForgetClearsWhatIsRememberedForThatKeyboard) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  auto device = hidsim::MakeCorvoDevice(0);
  const std::string untouched = CorvoLighting(*device);
  hidsim::Bus::Instance().Plug(device);
  Start();
  // The id is written out because the expected reply below contains its bytes. The first keyboard
  // listed gets 0xFFFFFE00.
  SendAll(kModels[2].requests(0xFFFFFE00, 0x41));
  // Something must be remembered first, otherwise the empty result after the forget command would
  // prove nothing.
  ASSERT_FALSE(memory_->Remembered("corvo path hidsim/corvo0:1").empty());
  // Device id, product id, status ok, nothing else.
  const std::uint16_t product = device->Interfaces()[0].productId;
  EXPECT_EQ(Send({0x00, 0xFE, 0xFF, 0xFF, 1, 0, 14}),
            (Bytes{0x00, 0xFE, 0xFF, 0xFF, std::uint8_t(product), std::uint8_t(product >> 8), 0}));
  EXPECT_TRUE(memory_->Remembered("corvo path hidsim/corvo0:1").empty());
  // The remembered list being empty is not enough: a fresh keyboard must also stay as it came, so
  // no other copy of the lighting was replayed.
  device = Replug(device, hidsim::MakeCorvoDevice(0));
  EXPECT_EQ(CorvoLighting(*device), untouched);
  // No keyboard has the id: failed, as other commands for unknown ids.
  EXPECT_EQ(Send({0x05, 0, 0, 0, 1, 0, 14}), (Bytes{0x05, 0, 0, 0, 0, 0, 2}));
}

TEST_F(Restoring, RestoringOffRemembersButPutsNothingBack) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  auto device = hidsim::MakeCorvoDevice(0);
  const std::string untouched = CorvoLighting(*device);
  hidsim::Bus::Instance().Plug(device);
  Start(/*restore=*/false);
  SendAll(kModels[2].requests(IdOf(device), 0x41));
  device = Replug(device, hidsim::MakeCorvoDevice(0));
  EXPECT_EQ(CorvoLighting(*device), untouched);
  // Turning restoring off stops only the replay. What clients send is still kept.
  EXPECT_FALSE(memory_->Remembered("corvo path hidsim/corvo0:1").empty());
}

TEST_F(Restoring, ManyCommandsWithinOneIntervalCostOneWriteAndTheEndWritesTheRest) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  hidsim::Bus::Instance().Plug(hidsim::MakeCorvoDevice(0));
  Start(true, std::chrono::hours(1));
  // The same key gets 50 colours, the last with i = 49, which is 0x31. Each replaces the one
  // before it in what is remembered.
  for (int i = 0; i < 50; ++i) SendAll({Request(0xFFFFFE00, 1, {5, std::uint8_t(i), 0, 0})});
  // An upper limit, not an exact count: a first change may be written at once or wait for the
  // interval. The flush can add one more, hence the 2 below.
  EXPECT_LE(memory_->WriteCount(), 1);
  EXPECT_EQ(memory_->Flush(), 0u);
  EXPECT_LE(memory_->WriteCount(), 2);
  const std::string text = StateFileText();
  // The last colour, and only it.
  EXPECT_THAT(text, HasSubstr("request 00feffff0100010531000"));
  // 0x30 is the colour just before the last, so finding it would mean that replaced requests pile
  // up in the file.
  EXPECT_EQ(text.find("request 00feffff0100010530"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder_.Path() / "lighting.state.tmp"));
}

TEST_F(Restoring, DamagedStateFileIsLoggedSetAsideAndTheServiceWorks) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  {
    std::ofstream file(folder_.Path() / kStateFileName, std::ios::binary);
    file << "halcy lighting 1\nkeyboard 636f72766f\nrequest 00fe";  // cut short
  }
  auto device = hidsim::MakeCorvoDevice(0);
  hidsim::Bus::Instance().Plug(device);
  Start();
  // The damage is noticed while starting, before any command, and costs one log line.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], HasSubstr(L"damaged"));
  EXPECT_TRUE(std::filesystem::exists(folder_.Path() / "lighting.state.damaged"));
  ASSERT_EQ(registry_->SnapshotDevices().size(), 1u);
  // Goes on to a full restart, so the test also shows that a new state file can be written and
  // read after the damaged one was moved away.
  SendAll(kModels[2].requests(IdOf(device), 0x41));
  const std::string told = CorvoLighting(*device);
  Stop();
  hidsim::Bus::Instance().Unplug(device);
  device = hidsim::MakeCorvoDevice(0);
  hidsim::Bus::Instance().Plug(device);
  Start();
  EXPECT_EQ(CorvoLighting(*device), told);
}

TEST_F(Restoring, UnwritableFolderIsLoggedOnceAndCommandsStillWork) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  // A file where the folder should be.
  const std::filesystem::path blocked = folder_.Path() / "blocked";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // memory is made.
  std::ofstream(blocked) << "x";
  memory_ = std::make_unique<LightingMemory>(
      LightingSettings{.directory = blocked,
                       .writeInterval = std::chrono::hours(1),
                       .log = [this](const std::wstring& text) { logged_.push_back(text); }});
  registry_ = std::make_unique<DeviceRegistry>(MakeDeviceFactory(DriverSettings{}),
                                               SupportedDeviceTable(), memory_.get());
  handler_ = std::make_unique<RequestHandler>(*registry_, memory_.get());
  hidsim::Bus::Instance().Plug(hidsim::MakeCorvoDevice(0));
  registry_->RescanDevices();
  SendAll({Request(0xFFFFFE00, 1, {5, 1, 2, 3})});
  // Flush gives 0 on success and an error value otherwise. The commands before each flush succeed
  // all the same, since the keyboard has already taken them.
  EXPECT_NE(memory_->Flush(), 0u);
  SendAll({Request(0xFFFFFE00, 1, {5, 4, 5, 6})});
  EXPECT_NE(memory_->Flush(), 0u);
  // Two failed flushes but one line, so a folder that stays unwritable does not fill the log.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], HasSubstr(L"failed w/err 0x"));
}

TEST_F(Restoring, ReplugsLeaveNothingBehindForKeyboardsWithNothingToRestore) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  auto device = hidsim::MakeCorvoDevice(0);
  hidsim::Bus::Instance().Plug(device);
  Start();
  // Each round lists a new device object for the same path. An entry left behind by each would
  // bring the count to 51 instead of 1.
  for (int i = 0; i < 50; ++i) device = Replug(device, hidsim::MakeCorvoDevice(0));
  // Only the keyboard plugged in now, and no keyboard without lighting.
  EXPECT_EQ(memory_->TrackedDevices(), 1u);
  EXPECT_EQ(memory_->TrackedKeyboards(), 0u);

  // One that was told something keeps it across re-plugs, once.
  SendAll(kModels[2].requests(IdOf(device), 0x41));
  const std::string told = CorvoLighting(*device);
  for (int i = 0; i < 20; ++i) device = Replug(device, hidsim::MakeCorvoDevice(0));
  EXPECT_EQ(memory_->TrackedDevices(), 1u);
  EXPECT_EQ(memory_->TrackedKeyboards(), 1u);
  EXPECT_EQ(CorvoLighting(*device), told);
  hidsim::Bus::Instance().Unplug(device);
  registry_->RescanDevices();
  EXPECT_EQ(memory_->TrackedDevices(), 0u);
  // The device count follows what is plugged in, while the remembered lighting outlives the
  // keyboard's absence. Dropping it here would leave nothing to restore at the next plug.
  EXPECT_EQ(memory_->TrackedKeyboards(), 1u);
}

#ifndef _WIN32
// What may sit where the state file should be: each is logged, set aside,
// taken as empty, and start-up goes on at once.
struct UnusableFile {
  const char* name;
  std::function<void(const std::filesystem::path& file)> make;
  const wchar_t* logged;
};

class UnusableStateFile : public Restoring, public ::testing::WithParamInterface<UnusableFile> {};

TEST_P(UnusableStateFile, IsLoggedSetAsideAndTakenAsEmpty) {
  const UnusableFile& c = GetParam();
  const std::filesystem::path file = folder_.Path() / kStateFileName;
  c.make(file);
  // Start runs on its own thread, and the promise lets the test wait for it with a time limit, as
  // a blocked call could not be interrupted.
  auto started = std::make_shared<std::promise<void>>();
  auto done = started->get_future();
  // A start that blocks is unblocked by the test, so that the failure shows.
  std::thread start([this, started] {
    Start();
    started->set_value();
  });
  const bool inTime = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!inTime) {
    // Opening the write end lets a reader blocked on a FIFO go on, and closing it gives that
    // reader an end of file. With O_NONBLOCK the open fails at once when nobody is reading, so the
    // test cannot hang here itself.
    const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  // Joined before any fatal assertion: returning with a running thread would end the process, and
  // logged_ may only be read once the thread is done with it.
  start.join();
  EXPECT_TRUE(inTime) << "start-up waited on the state file";
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], HasSubstr(c.logged));
  // symlink_status looks at the link itself. Plain exists would follow it and answer for
  // /dev/zero.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
  std::filesystem::path aside = file;
  // Appends to the file name, giving lighting.state.damaged; the / operator would make a folder
  // level of it.
  aside += ".damaged";
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside)));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnusableStateFile,
    ::testing::Values(
        UnusableFile{"Fifo", [](const auto& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
                     L"a FIFO"},
        UnusableFile{"LinkToDevZero",
                     [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); },
                     L"a symbolic link"},
        UnusableFile{"Directory", [](const auto& file) { std::filesystem::create_directory(file); },
                     L"a directory"},
        UnusableFile{"TooLarge",
                     [](const auto& file) {
                       // The first line is the same heading the other state file uses, and the
                       // size is one byte over the limit, so the size is what has the file
                       // refused.
                       std::ofstream(file) << "halcy lighting 1\n";
                       std::filesystem::resize_file(file, kMaxStateFileSize + 1);
                     },
                     L"larger than"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder somebody else may write to could hold anything planted there:
// nothing is read from it and nothing written to it.
TEST_F(Restoring, StateFolderOthersMayChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  const std::filesystem::path victim = folder_.Path() / "victim";
  std::ofstream(victim) << "root's";
  // Two separate reasons for refusal: a folder owned by root that everyone may write to, and one
  // closed to others but owned by uid 4245. The mode is printed in decimal, so the folders are
  // state511 and state493.
  for (const auto& [owner, mode] : {std::pair<uid_t, mode_t>{0, 0777}, {4245, 0755}}) {
    const std::filesystem::path state = folder_.Path() / ("state" + std::to_string(mode));
    std::filesystem::create_directory(state);
    ASSERT_EQ(chown(state.c_str(), owner, 0), 0);
    // Set explicitly because the process's umask limits the mode a new folder gets.
    ASSERT_EQ(chmod(state.c_str(), mode), 0);
    // Both names lead to the victim file, so writing through either link would change its text,
    // which is checked after both rounds.
    std::filesystem::create_symlink(victim, state / "lighting.state.tmp");
    std::filesystem::create_symlink(victim, state / kStateFileName);
    logged_.clear();
    memory_ = std::make_unique<LightingMemory>(
        LightingSettings{.directory = state,
                         .writeInterval = std::chrono::hours(1),
                         .log = [this](const std::wstring& text) { logged_.push_back(text); }});
    registry_ = std::make_unique<DeviceRegistry>(MakeDeviceFactory(DriverSettings{}),
                                                 SupportedDeviceTable(), memory_.get());
    handler_ = std::make_unique<RequestHandler>(*registry_, memory_.get());
    hidsim::Bus::Instance().Plug(hidsim::MakeCorvoDevice(0));
    registry_->RescanDevices();
    SendAll({Request(IdOf(hidsim::Bus::Instance().Devices().front()), 1, {5, 1, 2, 3})});
    EXPECT_NE(memory_->Flush(), 0u);
    // The first line comes from looking at the folder on start, the second from the refused write.
    // The log is cleared in each round, so the count starts from zero.
    ASSERT_EQ(logged_.size(), 2u) << mode;
    EXPECT_THAT(logged_[0], HasSubstr(owner == 0 ? L"writable by others" : L"owned by uid 4245"));
    EXPECT_THAT(logged_[1], HasSubstr(L"refused"));
    // The next round assigns a new memory_ first, so the handler and registry pointing to the old
    // one must be gone by then.
    Stop();
    hidsim::Bus::Instance().Reset();
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's");
}

// In the service's own folder a link left at the temporary name is removed,
// never written through.
TEST_F(Restoring, LinkAtTheTemporaryNameIsNotFollowed) {
  if (FindModel(3) == nullptr) GTEST_SKIP() << "needs corvo";
  const std::filesystem::path victim = folder_.Path() / "victim";
  std::ofstream(victim) << "kept";
  std::filesystem::create_symlink(victim, folder_.Path() / "lighting.state.tmp");
  auto device = hidsim::MakeCorvoDevice(0);
  hidsim::Bus::Instance().Plug(device);
  Start();
  SendAll({Request(IdOf(device), 1, {5, 1, 2, 3})});
  // The leftover link is no reason to fail: the write succeeds and its text is found under the
  // real name.
  EXPECT_EQ(memory_->Flush(), 0u);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_THAT(StateFileText(), HasSubstr("request"));
  // Had the link been kept and renamed into place, the state name would now be a link to the
  // victim.
  EXPECT_FALSE(std::filesystem::is_symlink(folder_.Path() / kStateFileName));
}
#endif

TEST(KeyboardIdentity, SerialNumberWhenThereIsOneElseThePath) {
  hid_device_info record{};
  char path[] = "/dev/hidraw3";
  record.path = path;
  wchar_t serial[] = L"AB-12\x00e9";
  wchar_t empty[] = L"";
  record.serial_number = serial;
  EXPECT_EQ(KeyboardIdentity("basso", record), "basso serial AB-12\\u00e9");
  record.serial_number = empty;
  EXPECT_EQ(KeyboardIdentity("basso", record), "basso path /dev/hidraw3");
  record.serial_number = nullptr;
  EXPECT_EQ(KeyboardIdentity("basso", record), "basso path /dev/hidraw3");
}

}  // namespace
}  // namespace halcy
