#pragma once
// What the service remembers of one keyboard's lighting: the requests it
// accepted, compacted so that replaying them after Open gives the keyboard
// the same lighting again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "devices/model_descriptor.h"

namespace halcy {

struct LightingEntry {
  std::vector<std::uint8_t> request;  // as the client sent it, header included
  LightingEffect effect;
  bool operator==(const LightingEntry& other) const { return request == other.request; }
};

// Drops every entry whose parts are all set again by later entries before
// any entry sends them again; the others keep their order.
void CompactLighting(std::vector<LightingEntry>& entries);

// Requests kept for one keyboard at most.
inline constexpr std::size_t kMaxKeptRequests = 4096;

class KeyboardLighting {
 public:
  // One request the keyboard accepted, with what its model says it does;
  // true when what is remembered changed.
  bool Accept(std::span<const std::uint8_t> request, const LightingEffect& effect);
  // The keyboard was registered afresh: what awaited a commit is gone with
  // the driver's tables.
  void DropUncommitted() { uncommitted_.clear(); }
  // The requests to replay, in order; the commit, if any, last.
  std::vector<LightingEntry> Replay() const;
  // What the keyboard was told since its last commit, oldest first.
  const std::vector<LightingEntry>& Uncommitted() const { return uncommitted_; }
  bool Empty() const { return kept_.empty() && !commit_; }
  // Puts back what a state file held: `kept` in order, then the commit.
  void Load(std::vector<LightingEntry> kept, std::optional<LightingEntry> commit);

 private:
  std::vector<LightingEntry> kept_;
  std::vector<LightingEntry> uncommitted_;
  std::optional<LightingEntry> commit_;
};

}  // namespace halcy
