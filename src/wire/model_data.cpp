/*
 * Searches the model tables in order, by name, type, product id, code or command. Each search
 * returns a pointer to the first matching entry, not a copy, or nullptr when none fits. Names are
 * folded on both sides before they are compared.
 */
#include "wire/model_data.h"

#include <cctype>
#include <string>

namespace halcy {
namespace {

// Lower case without blanks, so that "Left Shift" and "leftshift" meet.
std::string Folded(std::string_view text) {
  std::string folded;
  for (char c : text) {
    if (c == ' ') continue;
    // Plain char may be negative for bytes above 127, which tolower does not accept; hence the
    // cast.
    folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

}  // namespace

const ModelData* FindModelData(std::string_view name) {
  const std::string wanted = Folded(name);
  for (const ModelData* model : AllModelData()) {
    if (Folded(model->name) == wanted) return model;
  }
  return nullptr;
}

const ModelData* FindModelDataByType(std::uint8_t type) {
  for (const ModelData* model : AllModelData()) {
    if (model->type == type) return model;
  }
  return nullptr;
}

const ModelData* FindModelDataByProduct(std::uint16_t productId) {
  for (const ModelData* model : AllModelData()) {
    for (std::uint16_t id : model->productIds) {
      if (id == productId) return model;
    }
  }
  return nullptr;
}

const KeyPlace* FindKey(const ModelData& model, std::string_view name) {
  const std::string wanted = Folded(name);
  // A name of blanks alone folds to nothing and would match a key without a name.
  if (wanted.empty()) return nullptr;
  for (const KeyPlace& key : model.keys) {
    // Entries with a nonzero sameKeyAs are passed over here, though FindKeyByCode can still return
    // them.
    if (key.sameKeyAs == 0 && Folded(key.name) == wanted) return &key;
  }
  return nullptr;
}

const KeyPlace* FindKeyByCode(const ModelData& model, std::uint8_t code) {
  for (const KeyPlace& key : model.keys) {
    if (key.code == code) return &key;
  }
  return nullptr;
}

const EffectInfo* FindEffect(const ModelData& model, std::string_view name, bool allKeys) {
  const std::string wanted = Folded(name);
  for (const EffectInfo& effect : model.effects) {
    // With allKeys set only effects whose keyAt is 0 qualify, otherwise only the others, so one
    // name can stand for both kinds.
    if ((effect.keyAt == 0) == allKeys && Folded(effect.name) == wanted) return &effect;
  }
  return nullptr;
}

const EffectInfo* FindEffectByCommand(const ModelData& model, std::uint8_t command) {
  for (const EffectInfo& effect : model.effects) {
    if (effect.command == command) return &effect;
  }
  return nullptr;
}

}  // namespace halcy
