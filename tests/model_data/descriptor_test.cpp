// Checks every model of the build the same way, so a new model's folder is
// held to what the three first ones promise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "devices/alto/alto_tables.h"
#include "devices/hc_device.h"
#include "hidsim.h"
#include "models/model_list.h"
#include "wire/model_data.h"

namespace halcy {
namespace {

// GoogleTest puts this into the test's name, which may hold only letters, digits and underscores;
// HasANameAndProductIds holds model names to lower-case letters.
std::string NameOf(const ::testing::TestParamInfo<const ModelData*>& info) {
  return info.param->name;
}

// Each TEST_P below runs once per model, with a pointer to that model's entry in AllModelData() as
// its parameter.
class EachModel : public ::testing::TestWithParam<const ModelData*> {
 protected:
  const ModelData& model() const { return *GetParam(); }

  // The model's driver, made but not opened: enough to ask its key map.
  std::unique_ptr<HCDevice> Driver() const {
    // Zeroed but for path and product id. The cast is needed because hidapi declares path as a
    // plain char pointer. The same record stands for both interfaces.
    hid_device_info record{};
    record.path = const_cast<char*>("descriptor-test");
    record.product_id = model().productIds[0];
    return CreateDevice(model().type, record, record, 0xFFFFFE00);
  }
};

TEST(ModelList, NumbersProductIdsAndNamesAreUnique) {
  // The sets span all models, so a clash is reported at the second model that claims the value.
  std::set<std::uint8_t> types;
  std::set<std::uint16_t> products;
  std::set<std::string> names;
  for (const ModelData* model : AllModelData()) {
    EXPECT_TRUE(types.insert(model->type).second) << model->name << ": model number taken";
    EXPECT_TRUE(names.insert(model->name).second) << model->name << ": name taken";
    for (std::uint16_t id : model->productIds) {
      EXPECT_TRUE(products.insert(id).second) << model->name << ": product id " << id << " taken";
    }
  }
}

TEST(ModelList, EveryDescriptorHasItsData) {
  // Equal counts catch data that has no driver; the loop catches a driver that has no data.
  EXPECT_EQ(ModelDescriptors().size(), AllModelData().size());
  for (const ModelDescriptor* descriptor : ModelDescriptors()) {
    EXPECT_NE(descriptor->data, nullptr) << descriptor->name << " has no model_data.inc";
  }
}

TEST(ModelList, LooksUpByNameNumberAndProduct) {
  for (const ModelData* model : AllModelData()) {
    std::string upper = model->name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The names are lower case, so finding the upper-case form shows that the lookup ignores case.
    EXPECT_EQ(FindModelData(upper), model);
    EXPECT_EQ(FindModelDataByType(model->type), model);
    for (std::uint16_t id : model->productIds) EXPECT_EQ(FindModelDataByProduct(id), model);
  }
  EXPECT_EQ(FindModelData("no such model"), nullptr);
  // Number 0 must stay unused by models.
  EXPECT_EQ(FindModelDataByType(0), nullptr);
}

TEST_P(EachModel, HasANameAndProductIds) {
  const std::string name = model().name;
  ASSERT_FALSE(name.empty());
  for (char c : name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c))) << name;
  EXPECT_TRUE(model().title != nullptr && *model().title != '\0');
  EXPECT_FALSE(model().productIds.empty());
  EXPECT_TRUE(model().interfaceCount == 1 || model().interfaceCount == 2);
}

TEST_P(EachModel, ItsDriverReportsItsNumberAndGetsARowPerProduct) {
  const ModelDescriptor* descriptor = FindModel(model().type);
  ASSERT_NE(descriptor, nullptr) << "no driver reports model number " << int(model().type);
  // Compares addresses, not contents: the driver must point at this very entry.
  EXPECT_EQ(descriptor->data, &model()) << "the driver's model number is another model's";
  EXPECT_STREQ(descriptor->name, model().name);
  // Must stop the test on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(descriptor->devices.size(), model().productIds.size())
      << "the driver's own model number differs from its data";
  for (std::size_t i = 0; i < descriptor->devices.size(); ++i) {
    EXPECT_EQ(descriptor->devices[i].productId, model().productIds[i]);
    EXPECT_EQ(descriptor->devices[i].deviceType, model().type);
  }
  auto driver = Driver();
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->modelType(), model().type);
}

TEST_P(EachModel, HasAnEmulatorWithItsIdsAndInterfaces) {
  std::shared_ptr<hidsim::Device> device = hidsim::Bus::MakeDevice(model().name, 0);
  ASSERT_NE(device, nullptr) << "hidsim has no model " << model().name;
  // Gathered over all interfaces, so their order does not matter and one interface may match both
  // selectors.
  bool foundA = false, foundB = false;
  for (const hidsim::InterfaceInfo& itf : device->Interfaces()) {
    EXPECT_EQ(itf.productId, model().productIds[0]);
    foundA |= itf.usagePage == model().selectorA.usagePage && itf.usage == model().selectorA.usage;
    foundB |= itf.usagePage == model().selectorB.usagePage && itf.usage == model().selectorB.usage;
  }
  EXPECT_TRUE(foundA && foundB) << "the emulator lacks an interface the scan selects";
}

TEST_P(EachModel, LayoutHasUniqueKeysInSensiblePlaces) {
  ASSERT_FALSE(model().keys.empty());
  std::set<int> codes;
  std::set<std::string> names;
  // Filled completely before the second pass, so a second code may be listed ahead of the key it
  // points at.
  std::map<int, const KeyPlace*> byCode;
  for (const KeyPlace& key : model().keys) {
    EXPECT_TRUE(codes.insert(key.code).second) << "code " << int(key.code) << " listed twice";
    byCode[key.code] = &key;
    ASSERT_NE(key.name, nullptr);
    EXPECT_GT(key.width, 0) << key.name;
    // Only a key's own entry needs a unique name; a second code may repeat it.
    if (key.sameKeyAs == 0) {
      EXPECT_TRUE(names.insert(key.name).second) << "two keys are named " << key.name;
    }
  }
  for (const KeyPlace& key : model().keys) {
    if (key.sameKeyAs == 0) continue;
    // Has to stop the test here: for a missing code, operator[] would insert a null pointer that
    // the next line dereferences.
    ASSERT_TRUE(byCode.contains(key.sameKeyAs)) << "code " << int(key.code);
    const KeyPlace& own = *byCode[key.sameKeyAs];
    // Second codes are one step deep, which lets the driver test below resolve them with a single
    // lookup.
    EXPECT_EQ(own.sameKeyAs, 0) << "a second code points at another second code";
    EXPECT_EQ(own.row, key.row);
    EXPECT_EQ(own.column, key.column);
  }
  // Keys of one row do not overlap.
  std::map<int, std::vector<const KeyPlace*>> rows;
  for (const KeyPlace& key : model().keys) {
    // A second code has the place of its own key and would always overlap it.
    if (key.sameKeyAs == 0) rows[key.row].push_back(&key);
  }
  for (auto& [row, keys] : rows) {
    for (const KeyPlace* a : keys) {
      for (const KeyPlace* b : keys) {
        if (a == b) continue;
        // Keys that only touch are fine: column 0 with width 4 ends at 4, where a key at column 4
        // may start. Each pair is tested in both orders, so an overlap is reported twice.
        EXPECT_TRUE(a->column + a->width <= b->column || b->column + b->width <= a->column)
            << a->name << " and " << b->name << " overlap in row " << row;
      }
    }
  }
}

TEST_P(EachModel, LayoutCoversEveryKeyCodeItsDriverAccepts) {
  auto driver = Driver();
  ASSERT_NE(driver, nullptr);
  std::map<int, int> codeOfIndex;  // key index -> the code of its own entry
  bool hasKeyMap = false;
  for (int code = 0; code < 256; ++code) {
    const std::uint8_t index = driver->KeyIndex(static_cast<std::uint8_t>(code));
    const KeyPlace* key = FindKeyByCode(model(), static_cast<std::uint8_t>(code));
    // Codes the driver does not map need no place in the layout; the last loop rejects those that
    // have one.
    if (index == kNoKey) continue;
    hasKeyMap = true;
    ASSERT_NE(key, nullptr) << "code " << code << " has a key but no place in the layout";
    const int own = key->sameKeyAs != 0 ? key->sameKeyAs : key->code;
    // emplace keeps the first entry for an index. If codes 5 and 70 both give index 9, the second
    // passes only when 70 has sameKeyAs 5, since both then resolve to 5.
    auto it = codeOfIndex.emplace(index, own).first;
    EXPECT_EQ(it->second, own) << "codes " << it->second << " and " << code
                               << " reach one key but the layout keeps them apart";
  }
  if (!hasKeyMap) GTEST_SKIP() << model().name << " has no key map: its layout names key indexes";
  // The other direction: every code in the layout, second codes included, must reach a key of the
  // driver.
  for (const KeyPlace& key : model().keys) {
    EXPECT_NE(driver->KeyIndex(key.code), kNoKey)
        << key.name << " (code " << int(key.code) << ") is not a key of the driver";
  }
}

TEST_P(EachModel, EffectsFitTheirRequests) {
  std::set<int> commands;
  // The flag is true for an effect on all keys (keyAt is 0), so one name may serve both a per-key
  // and an all-keys command.
  std::set<std::pair<std::string, bool>> names;
  for (const EffectInfo& effect : model().effects) {
    EXPECT_TRUE(commands.insert(effect.command).second) << "command " << int(effect.command);
    EXPECT_TRUE(names.insert({effect.name, effect.keyAt == 0}).second) << effect.name;
    // Offsets count from the start of the request, whose header takes bytes 0 to 6. A key at 7 and
    // a colour at 8, 9 and 10 therefore need a length of at least 11.
    EXPECT_GE(effect.length, 7);
    EXPECT_LT(effect.keyAt, effect.length) << effect.name;
    if (effect.colour) {
      for (std::uint8_t at : effect.colourAt) {
        EXPECT_TRUE(at >= 7 && at < effect.length) << effect.name;
      }
    }
    if (effect.argument.kind != ArgumentKind::None) {
      EXPECT_TRUE(effect.argument.at >= 7 && effect.argument.at < effect.length) << effect.name;
      EXPECT_LE(effect.argument.min, effect.argument.max) << effect.name;
    }
  }
  // A capability the model claims must be backed by an effect named "colour"; the last argument
  // chooses between one key and all keys.
  if (model().capabilities.keyColour) {
    EXPECT_NE(FindEffect(model(), "colour", false), nullptr) << "no per-key colour command";
  }
  if (model().capabilities.allKeysColour) {
    EXPECT_NE(FindEffect(model(), "colour", true), nullptr) << "no all-keys colour command";
  }
}

TEST_P(EachModel, FindsKeysByNameInAnyCase) {
  const KeyPlace& first = model().keys[0];
  std::string lower;
  for (char c : std::string(first.name)) {
    // Spaces are dropped as well, so the lookup has to ignore them along with case.
    if (c != ' ') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(FindKey(model(), lower), &first);
  EXPECT_EQ(FindKey(model(), ""), nullptr);
}

// The one model without a key map: a request names the key index, so its
// layout must hold every index either bank map has an entry for.
TEST(KeyIndexLayout, ListsEveryIndexOfEitherBankMap) {
  const ModelData* model = FindModelData("alto");
  if (model == nullptr) GTEST_SKIP() << "not in this build";
  for (int index = 0; index < 256; ++index) {
    const auto k = static_cast<std::uint8_t>(index);
    const bool mapped =
        BaseBank(kLayoutBankMapA, k) != kNoBank || BaseBank(kLayoutBankMapB, k) != kNoBank;
    // Equality checks both directions: a mapped index without a place fails, and so does a place
    // for an index neither map has.
    EXPECT_EQ(FindKeyByCode(*model, k) != nullptr, mapped) << "key index " << index;
  }
}

// Takes its values from the model list, so a model added there gets all these tests without a
// change here.
INSTANTIATE_TEST_SUITE_P(Models, EachModel, ::testing::ValuesIn(AllModelData()), NameOf);

}  // namespace
}  // namespace halcy
