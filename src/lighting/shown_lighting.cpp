/*
 * Replays remembered requests into a map from key code to colour, where a later request overwrites
 * an earlier one. ShownColours applies the held requests first, then the pending ones whose effect
 * is visible before a commit, and reads the map out in layout order.
 */
#include "lighting/shown_lighting.h"

#include <map>

namespace halcy {
namespace {

constexpr std::size_t kCommandByte = 6;

// Applies one request to `colours` (by the key's own code) as the model's
// data lays it out; requests that carry no colour change nothing.
void Apply(const ModelData& model, const std::vector<std::uint8_t>& request,
           std::map<std::uint8_t, std::array<std::uint8_t, 3>>& colours) {
  // The command sits at index 6, so a request of 6 bytes or fewer has none and is ignored.
  if (request.size() <= kCommandByte) return;
  const EffectInfo* effect = FindEffectByCommand(model, request[kCommandByte]);
  if (effect == nullptr || !effect->colour) return;
  for (std::uint8_t at : effect->colourAt) {
    if (at >= request.size()) return;
  }
  const std::array<std::uint8_t, 3> colour = {
      request[effect->colourAt[0]], request[effect->colourAt[1]], request[effect->colourAt[2]]};
  // keyAt 0 means the colour goes to the whole keyboard; keys that alias another get no entry.
  if (effect->keyAt == 0) {
    for (const KeyPlace& key : model.keys) {
      if (key.sameKeyAs == 0) colours[key.code] = colour;
    }
    return;
  }
  if (effect->keyAt >= request.size()) return;
  const KeyPlace* key = FindKeyByCode(model, request[effect->keyAt]);
  if (key == nullptr) return;
  // An alias is filed under the key it stands for: code 5 with sameKeyAs 9 colours entry 9.
  colours[key->sameKeyAs != 0 ? key->sameKeyAs : key->code] = colour;
}

}  // namespace

std::vector<ShownKey> ShownColours(const ModelData& model, std::span<const LightingEntry> held,
                                   std::span<const LightingEntry> pending) {
  std::map<std::uint8_t, std::array<std::uint8_t, 3>> colours;
  for (const LightingEntry& entry : held) Apply(model, entry.request, colours);
  for (const LightingEntry& entry : pending) {
    if (entry.request.size() <= kCommandByte) continue;
    const EffectInfo* effect = FindEffectByCommand(model, entry.request[kCommandByte]);
    if (effect != nullptr && !effect->shownAfterCommit) Apply(model, entry.request, colours);
  }
  std::vector<ShownKey> shown;
  for (const KeyPlace& key : model.keys) {
    if (auto it = colours.find(key.code); it != colours.end())
      shown.push_back({key.code, it->second});
  }
  return shown;
}

}  // namespace halcy
