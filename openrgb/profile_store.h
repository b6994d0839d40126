#pragma once
// OpenRGB profiles as the bridge keeps them: one file per profile in its
// state directory, holding each keyboard's mode and colours by the
// keyboard's stable identity, so that a profile finds a re-plugged keyboard.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sdk_protocol.h"

namespace halcy::openrgb {

// One keyboard's lighting in a profile.
struct ProfileEntry {
  std::string identity;  // the controller's serial
  std::int32_t mode = 0;
  std::vector<ModeFields> modes;  // speed, brightness, direction, colours per mode
  std::vector<Rgb> leds;
  friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};

// The profile file's text and back; null for a text that is not one.
std::string EncodeProfile(const std::vector<ProfileEntry>& entries);
std::optional<std::vector<ProfileEntry>> ParseProfile(const std::string& text);

// The longest profile name served; names are clients' text.
inline constexpr std::size_t kMaxProfileName = 100;

// The files of the profiles. A name becomes a file name with every byte but
// letters, digits, blank, '-' and '_' written as %XX, so a name can never
// reach outside the directory or make a hidden file. Called from the socket
// loop's thread only.
class ProfileStore {
 public:
  explicit ProfileStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Profile names, sorted.
  std::vector<std::string> List() const;
  // False, with the reason, when the name is empty or too long or the file
  // cannot be written; the file is replaced whole or not at all.
  bool Save(const std::string& name, const std::string& text, std::string& error);
  std::optional<std::string> Load(const std::string& name) const;
  bool Delete(const std::string& name);

  static std::string FileNameOf(const std::string& name);
  static std::optional<std::string> NameOfFile(const std::string& fileName);

 private:
  std::filesystem::path directory_;
};

}  // namespace halcy::openrgb
