/*
 * Turns keyboard lighting into a line-based text and back, and keeps such texts as files in one
 * directory. EncodeProfile and ParseProfile deal only with text, while ProfileStore deals only
 * with files and does not check what is inside them, so a loaded text still has to go through
 * ParseProfile. Identities and profile names share a %XX escaping that Unescaped undoes. The store
 * remembers nothing but its directory, so List, Load and Delete go by what is on disk at that
 * moment.
 */
#include "profile_store.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace halcy::openrgb {
namespace {

// ParseProfile accepts only this exact first line, so changing it makes files saved earlier
// unreadable.
constexpr char kFirstLine[] = "halcy-openrgb profile 1";
constexpr char kSuffix[] = ".profile";
// A profile file is a few kilobytes; anything much larger is not ours.
constexpr std::uintmax_t kMaxProfileFile = 1 << 20;

// Compares ASCII ranges instead of asking the C library, so the result does not depend on the
// locale. Bytes above 127 are not plain.
bool Plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blanks are escaped too, because ParseProfile splits a line at blanks: "K 1" becomes "K%201". An
// empty text would leave no field at all, hence the lone "%", which cannot arise otherwise since a
// real '%' becomes "%25".
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (Plain(c) && c != ' ') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out.empty() ? "%" : out;  // "%" alone: the empty text
}

std::optional<std::string> Unescaped(const std::string& text) {
  if (text == "%") return std::string();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the '%': "%41" has size 3 and passes at i = 0, "%4" has size 2 and is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Six hex digits per colour, joined by commas: {255, 0, 16} gives "ff0010". An empty list is
// written as "-" so that the field is still there when the line is split.
std::string ColourList(const std::vector<Rgb>& colours) {
  std::string out;
  for (const Rgb& c : colours) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", c.r, c.g, c.b);
    if (!out.empty()) out += ',';
    out += hex;
  }
  return out.empty() ? "-" : out;
}

std::optional<std::vector<Rgb>> ParseColours(const std::string& text) {
  std::vector<Rgb> colours;
  if (text == "-") return colours;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // The exact length also refuses an empty item between two commas and keeps the indexing below
    // in range.
    if (item.size() != 6) return std::nullopt;
    std::uint8_t bytes[3];
    for (int i = 0; i < 3; ++i) {
      const int high = HexDigit(item[2 * i]), low = HexDigit(item[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    colours.push_back({bytes[0], bytes[1], bytes[2]});
  }
  return colours;
}

std::optional<std::uint32_t> ParseNumber(const std::string& text) {
  // Ten digits are enough for 4294967295, and at most 9999999999 cannot overflow the 64-bit sum.
  // The range check after the loop then refuses 4294967296 and above.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// keyboard IDENTITY MODE LEDS, then a line per mode: mode SPEED BRIGHTNESS
// DIRECTION COLOURS.
std::string EncodeProfile(const std::vector<ProfileEntry>& entries) {
  std::string text = std::string(kFirstLine) + "\n";
  for (const ProfileEntry& entry : entries) {
    text += "keyboard " + Escaped(entry.identity) + " " + std::to_string(entry.mode) + " " +
            ColourList(entry.leds) + "\n";
    for (const ModeFields& mode : entry.modes) {
      // Neither index nor name is written: a mode is known by its place among the lines after its
      // keyboard, so their order must be kept.
      text += "mode " + std::to_string(mode.speed) + " " + std::to_string(mode.brightness) + " " +
              std::to_string(mode.direction) + " " + ColourList(mode.colours) + "\n";
    }
  }
  return text;
}

// Strict: one bad line refuses the whole text, so a caller never gets half a profile. Empty lines
// are skipped.
std::optional<std::vector<ProfileEntry>> ParseProfile(const std::string& text) {
  std::stringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kFirstLine) return std::nullopt;
  std::vector<ProfileEntry> entries;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream fields(line);
    std::string kind, a, b, c, d;
    fields >> kind >> a >> b >> c;
    if (kind == "keyboard") {
      auto identity = Unescaped(a);
      auto mode = ParseNumber(b);
      auto leds = ParseColours(c);
      if (!identity || !mode || !leds) return std::nullopt;
      entries.push_back({*identity, static_cast<std::int32_t>(*mode), {}, *leds});
    } else if (kind == "mode" && !entries.empty()) {
      fields >> d;
      auto speed = ParseNumber(a), brightness = ParseNumber(b), direction = ParseNumber(c);
      auto colours = ParseColours(d);
      if (!speed || !brightness || !direction || !colours) return std::nullopt;
      ModeFields mode;
      mode.speed = *speed;
      mode.brightness = *brightness;
      mode.direction = *direction;
      mode.colours = *colours;
      entries.back().modes.push_back(std::move(mode));
    } else {
      return std::nullopt;
    }
  }
  return entries;
}

// Like Escaped, but blanks stay as they are: "a/b c" becomes "a%2Fb c.profile". An empty name
// would give just ".profile", so Save, Load and Delete refuse it beforehand.
std::string ProfileStore::FileNameOf(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (Plain(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out + kSuffix;
}

std::optional<std::string> ProfileStore::NameOfFile(const std::string& fileName) {
  const std::string suffix = kSuffix;
  // With <= a file called just ".profile" is refused, as it has no name in front.
  if (fileName.size() <= suffix.size() ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string stem = fileName.substr(0, fileName.size() - suffix.size());
  auto name = Unescaped(stem);
  // Only the spelling FileNameOf gives: any other file is not a profile.
  if (!name || name->empty() || FileNameOf(*name) != fileName) return std::nullopt;
  return name;
}

std::vector<std::string> ProfileStore::List() const {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be opened, such as one not made yet, gives an empty list.
  for (const auto& item : std::filesystem::directory_iterator(directory_, error)) {
    if (!item.is_regular_file(error)) continue;
    if (auto name = NameOfFile(item.path().filename().string())) names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool ProfileStore::Save(const std::string& name, const std::string& text, std::string& error) {
  if (name.empty() || name.size() > kMaxProfileName) {
    error = "a profile name is 1 to " + std::to_string(kMaxProfileName) + " bytes";
    return false;
  }
  std::error_code code;
  // The outcome is not looked at here: without the directory, opening the temporary file fails and
  // is reported below.
  std::filesystem::create_directories(directory_, code);
  const std::filesystem::path path = directory_ / FileNameOf(name);
  // Written beside it under a name no profile has, then put in its place.
  const std::filesystem::path temporary = directory_ / (".saving-" + FileNameOf(name));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream buffers, so a full disk may show only when the bytes are really written. Flushing
    // before the test catches that while the old profile is still untouched.
    out.flush();
    if (!out) {
      error = "cannot write " + temporary.string();
      std::filesystem::remove(temporary, code);
      return false;
    }
  }
  // Replaces an existing profile of that name. The stream's scope has ended, so the file is closed
  // by now, and both paths are in one directory and so on one file system.
  std::filesystem::rename(temporary, path, code);
  if (code) {
    error = "cannot put " + path.string() + " in place: " + code.message();
    std::filesystem::remove(temporary, code);
    return false;
  }
  return true;
}

std::optional<std::string> ProfileStore::Load(const std::string& name) const {
  if (name.empty() || name.size() > kMaxProfileName) return std::nullopt;
  const std::filesystem::path path = directory_ / FileNameOf(name);
  std::error_code code;
  // The size is checked before reading, so a file above 1048576 bytes is never loaded into memory.
  if (!std::filesystem::is_regular_file(path, code) ||
      std::filesystem::file_size(path, code) > kMaxProfileFile || code) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ProfileStore::Delete(const std::string& name) {
  if (name.empty() || name.size() > kMaxProfileName) return false;
  std::error_code code;
  // False also when there was no such file.
  return std::filesystem::remove(directory_ / FileNameOf(name), code);
}

}  // namespace halcy::openrgb
