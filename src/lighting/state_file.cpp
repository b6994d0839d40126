/*
 * Turns the table of remembered lighting into checked text and back. Formatting writes a header
 * line, then for each keyboard its identity and requests in hex, and a hash of all that text as
 * the last line. Parsing verifies the hash before it looks at any record, and asks the model's
 * describer again what each request means, since only the raw bytes are stored.
 */
#include "lighting/state_file.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "devices/model_descriptor.h"

namespace halcy {
namespace {

constexpr char kFirstLine[] = "halcy lighting 1";

// The multiplication wraps modulo 2^32 by design; the hash detects accidental damage and is no
// signature.
std::uint32_t CheckValue(const std::string& text) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// Hex keeps spaces and newlines inside an identity from breaking the line format: the byte 0x6a
// becomes "6a".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts only what Hex produces: an odd length or an upper-case digit gives null. "6a" gives 6 *
// 16 + 10 = 106.
std::optional<std::string> Unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// The model name is the identity up to its first space, or all of it when there is none. Null
// means no descriptor has that name.
DescribeLighting DescriberOf(const std::string& identity) {
  const std::string model = identity.substr(0, identity.find(' '));
  for (const ModelDescriptor* descriptor : ModelDescriptors()) {
    if (model == descriptor->name) return descriptor->describeLighting;
  }
  return nullptr;
}

}  // namespace

std::string FormatStateFile(const LightingTable& table) {
  std::string text = std::string(kFirstLine) + "\n";
  for (const auto& [identity, lighting] : table) {
    if (lighting.Empty()) continue;
    text += "keyboard " + Hex(identity) + "\n";
    for (const LightingEntry& entry : lighting.Replay()) {
      const bool commit = entry.effect.scope == LightingEffect::Scope::Commit;
      text += (commit ? "commit " : "request ") +
              Hex({entry.request.begin(), entry.request.end()}) + "\n";
    }
  }
  char end[32];
  std::snprintf(end, sizeof end, "end %08x\n", static_cast<unsigned>(CheckValue(text)));
  return text + end;
}

std::optional<LightingTable> ParseStateFile(const std::string& text) {
  const std::size_t endAt = text.rfind("end ");
  // The check line must begin the text or follow a newline. Hex has no 'n', so "end " cannot turn
  // up inside a record's value.
  if (endAt == std::string::npos || (endAt > 0 && text[endAt - 1] != '\n')) return std::nullopt;
  const std::string body = text.substr(0, endAt);
  char expected[32];
  std::snprintf(expected, sizeof expected, "end %08x\n", static_cast<unsigned>(CheckValue(body)));
  // Compares everything up to the end of the text, so even one extra byte after the check line
  // rejects the file.
  if (text.substr(endAt) != expected) return std::nullopt;

  std::istringstream lines(body);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return std::nullopt;
  LightingTable table;
  struct Pending {
    std::string identity;
    DescribeLighting describe = nullptr;
    std::vector<LightingEntry> kept;
    std::optional<LightingEntry> commit;
  };
  std::optional<Pending> current;
  // Stores the keyboard collected so far. It runs at each new keyboard line and once after the
  // loop, or the last keyboard would be lost.
  auto finish = [&table, &current] {
    if (current && current->describe != nullptr) {
      table[current->identity].Load(std::move(current->kept), std::move(current->commit));
    }
  };
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string word = line.substr(0, space);
    const std::optional<std::string> value = Unhex(line.substr(space + 1));
    if (!value) return std::nullopt;
    if (word == "keyboard") {
      finish();
      current = Pending{*value, DescriberOf(*value), {}, std::nullopt};
      continue;
    }
    if (!current || (word != "request" && word != "commit")) return std::nullopt;
    if (current->describe == nullptr) continue;  // a model this build does not have
    LightingEntry entry{{value->begin(), value->end()}, {}};
    entry.effect = current->describe(entry.request);
    const bool commit = entry.effect.scope == LightingEffect::Scope::Commit;
    // A request whose description no longer fits its word is dropped alone; the rest of the file
    // still counts.
    if (entry.effect.scope == LightingEffect::Scope::None || commit != (word == "commit")) {
      continue;
    }
    if (commit) {
      current->commit = std::move(entry);
    } else {
      current->kept.push_back(std::move(entry));
    }
  }
  finish();
  return table;
}

}  // namespace halcy
