#include "lighting/keyboard_lighting.h"

#include <algorithm>
#include <map>
#include <utility>

namespace halcy {

void CompactLighting(std::vector<LightingEntry>& entries) {
  using Scope = LightingEffect::Scope;
  // One pass from the newest entry back, tracking per key the parts whose
  // value still matters: set by nothing later, or sent again by a later
  // entry. An entry that sets none of those can go.
  constexpr std::uint8_t kEveryPart = 0xFF;
  std::uint8_t otherKeys = kEveryPart;  // keys no later one-key entry names
  std::map<std::uint16_t, std::uint8_t> live;
  std::vector<bool> keep(entries.size(), false);
  for (std::size_t i = entries.size(); i-- > 0;) {
    const LightingEffect& effect = entries[i].effect;
    if (effect.scope == Scope::OneKey) {
      auto [it, added] = live.try_emplace(effect.slot, otherKeys);
      if ((it->second & effect.writes) == 0) continue;
      it->second = static_cast<std::uint8_t>((it->second & ~effect.writes) | effect.reads);
    } else {
      bool needed = (otherKeys & effect.writes) != 0;
      for (const auto& [slot, parts] : live) needed = needed || (parts & effect.writes) != 0;
      if (!needed) continue;
      auto after = [&effect](std::uint8_t parts) {
        return static_cast<std::uint8_t>((parts & ~effect.writes) | effect.reads);
      };
      otherKeys = after(otherKeys);
      for (auto& [slot, parts] : live) parts = after(parts);
    }
    keep[i] = true;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keep[i]) continue;
    if (next != i) entries[next] = std::move(entries[i]);
    ++next;
  }
  entries.resize(next);
}

bool KeyboardLighting::Accept(std::span<const std::uint8_t> request, const LightingEffect& effect) {
  using Scope = LightingEffect::Scope;
  if (effect.scope == Scope::None) return false;
  LightingEntry entry{{request.begin(), request.end()}, effect};
  if (effect.awaitsCommit) {
    uncommitted_.push_back(std::move(entry));
    CompactLighting(uncommitted_);
    return false;
  }
  const std::vector<LightingEntry> keptBefore = kept_;
  const std::optional<LightingEntry> commitBefore = commit_;
  if (effect.scope == Scope::Commit) {
    kept_.insert(kept_.end(), std::make_move_iterator(uncommitted_.begin()),
                 std::make_move_iterator(uncommitted_.end()));
    uncommitted_.clear();
    commit_ = std::move(entry);
  } else {
    kept_.push_back(std::move(entry));
  }
  CompactLighting(kept_);
  // Compaction bounds what one client can make a keyboard keep, but a client
  // naming ever new Alto selectors could still grow it: the oldest give way.
  if (kept_.size() > kMaxKeptRequests) {
    kept_.erase(kept_.begin(), kept_.end() - static_cast<std::ptrdiff_t>(kMaxKeptRequests));
  }
  // A commit of nothing anyone set leaves nothing to put back.
  if (kept_.empty()) commit_.reset();
  // The same lighting told again (a client's resend, a replay) changes nothing.
  return kept_ != keptBefore || commit_ != commitBefore;
}

std::vector<LightingEntry> KeyboardLighting::Replay() const {
  std::vector<LightingEntry> replay = kept_;
  if (commit_) replay.push_back(*commit_);
  return replay;
}

void KeyboardLighting::Load(std::vector<LightingEntry> kept, std::optional<LightingEntry> commit) {
  kept_ = std::move(kept);
  CompactLighting(kept_);
  commit_ = std::move(commit);
  uncommitted_.clear();
}

}  // namespace halcy
