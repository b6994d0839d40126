#include "service_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "halcy_protocol.h"
#include "wire/models.h"

namespace halcy::openrgb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Records every request and answers from a script, in order.
struct ScriptedService {
  std::vector<Bytes> requests;
  std::deque<std::optional<Bytes>> replies;
  ServiceBackend::Exchange Exchange() {
    return [this](std::span<const std::uint8_t> request) -> std::optional<Bytes> {
      requests.emplace_back(request.begin(), request.end());
      if (replies.empty()) return std::nullopt;
      auto reply = replies.front();
      replies.pop_front();
      return reply;
    };
  }
};

std::uint16_t ProductOf(const char* model) {
  for (const ModelName& entry : ModelNames()) {
    if (std::string(entry.name) == model) return entry.productId;
  }
  return 0;
}

KeyboardDescription Described(KeyboardModel model, std::uint32_t id) {
  KeyboardDescription keyboard;
  keyboard.deviceId = id;
  keyboard.model = model;
  return keyboard;
}

const Bytes kOk = {2, 0xFE, 0xFF, 0xFF, 0, 0, 0};

TEST(ServiceBackend, RequestBytesPerOperation) {
  struct Case {
    const char* name;
    std::function<bool(ServiceBackend&)> call;
    Bytes request;
  };
  const KeyboardDescription corvo = Described(KeyboardModel::Corvo, 0xFFFFFE02);
  const KeyboardDescription basso = Described(KeyboardModel::Basso, 0xFFFFFE02);
  const Case cases[] = {
      {"Corvo key",
       [&](ServiceBackend& b) {
         return b.SetKeyColour(corvo, 5, {1, 2, 3});
       },
       {0x02, 0xFE, 0xFF, 0xFF, 1, 0, 1, 5, 1, 2, 3}},
      {"all keys",
       [&](ServiceBackend& b) {
         return b.SetAllKeys(corvo, {4, 5, 6});
       },
       {0x02, 0xFE, 0xFF, 0xFF, 1, 0, 2, 4, 5, 6}},
      {"effect",
       [&](ServiceBackend& b) {
         return b.SetEffect(basso, {6, true}, {7, 8, 9});
       },
       {0x02, 0xFE, 0xFF, 0xFF, 1, 0, 6, 7, 8, 9}},
      {"commit",
       [&](ServiceBackend& b) { return b.Commit(basso); },
       {0x02, 0xFE, 0xFF, 0xFF, 1, 0, 255}},
  };
  for (const Case& c : cases) {
    ScriptedService service;
    service.replies.push_back(kOk);
    ServiceBackend backend(service.Exchange());
    EXPECT_TRUE(c.call(backend)) << c.name;
    ASSERT_EQ(service.requests.size(), 1u) << c.name;
    EXPECT_THAT(service.requests[0], ElementsAreArray(c.request)) << c.name;
  }
}

TEST(ServiceBackend, AltoKeyIsOneLightingRecord) {
  ScriptedService service;
  service.replies.push_back(Bytes{0, 0xFE, 0xFF, 0xFF, 0, 0, 20});  // done
  ServiceBackend backend(service.Exchange());
  EXPECT_TRUE(
      backend.SetKeyColour(Described(KeyboardModel::Alto, 0xFFFFFE00), 9, {0xAA, 0xBB, 0xCC}));
  // Selector 0, the byte the service sets, key index 9, then the colour at
  // request bytes 11, 13, 17 and again at 21, 23, 27, as 16-bit values.
  const Bytes expected = {0x00, 0xFE, 0xFF, 0xFF, 1, 0, 40,   0, 1,    9, 0, 0xAA, 0,    0xBB, 0,
                          0,    0,    0xCC, 0,    0, 0, 0xAA, 0, 0xBB, 0, 0, 0,    0xCC, 0};
  EXPECT_THAT(service.requests[0], ElementsAreArray(expected));
}

TEST(ServiceBackend, StatusesThatCountAsDone) {
  struct Case {
    KeyboardModel model;
    std::optional<Bytes> reply;
    bool done;
  };
  const Case cases[] = {
      {KeyboardModel::Corvo, Bytes{0, 0, 0, 0, 0, 0, 0}, true},
      {KeyboardModel::Corvo, Bytes{0, 0, 0, 0, 0, 0, 2}, false},
      {KeyboardModel::Alto, Bytes{0, 0, 0, 0, 0, 0, 20}, true},
      {KeyboardModel::Alto, Bytes{0, 0, 0, 0, 0, 0, 49}, false},
      {KeyboardModel::Alto, Bytes{0, 0, 0, 0, 0, 0, 0}, false},
      {KeyboardModel::Basso, Bytes{0, 0, 0}, false},  // shorter than a header
      {KeyboardModel::Basso, std::nullopt, false},    // no reply
  };
  for (const Case& c : cases) {
    ScriptedService service;
    service.replies.push_back(c.reply);
    ServiceBackend backend(service.Exchange());
    EXPECT_EQ(backend.SetAllKeys(Described(c.model, 1), {}), c.done);
  }
}

TEST(ServiceBackend, ListAsksEachNewKeyboardItsPathOnce) {
  const std::uint16_t corvo = ProductOf("corvo");
  ASSERT_NE(corvo, 0);
  // Info list: product id, device id, three version bytes per keyboard.
  const Bytes infoList = {0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          1,
                          static_cast<std::uint8_t>(corvo),
                          static_cast<std::uint8_t>(corvo >> 8),
                          0x02,
                          0xFE,
                          0xFF,
                          0xFF,
                          1,
                          3,
                          0};
  const Bytes identify = {0x02, 0xFE, 0xFF, 0xFF, 0, 0, 21, 1, 3, 0, 'p', '/', '1'};
  ScriptedService service;
  service.replies = {infoList, identify, infoList};
  ServiceBackend backend(service.Exchange());
  auto first = backend.ListKeyboards();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].deviceId, 0xFFFFFE02u);
  EXPECT_EQ((*first)[0].model, KeyboardModel::Corvo);
  EXPECT_EQ((*first)[0].firmware, "1.3.0");
  EXPECT_EQ((*first)[0].path, "p/1");
  auto second = backend.ListKeyboards();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].path, "p/1");
  ASSERT_EQ(service.requests.size(), 3u) << "identify once";
  EXPECT_THAT(service.requests[0], ElementsAre(0, 0, 0, 0, 1, 0, 13));
  EXPECT_THAT(service.requests[1], ElementsAre(0x02, 0xFE, 0xFF, 0xFF, 0, 0, 47));

  ScriptedService gone;
  ServiceBackend unreachable(gone.Exchange());
  EXPECT_FALSE(unreachable.ListKeyboards()) << "no reply: the service is not there";
}

}  // namespace
}  // namespace halcy::openrgb
