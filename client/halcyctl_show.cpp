/*
 * Renders a keyboard's layout and remembered colours as terminal cells, plain text, SVG or JSON,
 * and lists a model's keys and effects. Both pictures go the same way: the lights become a map
 * from key code to colour, the layout is reduced to one entry per physical key in reading order,
 * and each key is then placed by its row, column and width in quarter keys. The JSON of the
 * colours follows the lights instead, and the key list follows the model's own tables. No state is
 * kept between calls.
 */
#include "halcyctl_show.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "halcyctl_output.h"

namespace halcy::client::output {
namespace {

// One character per quarter key: a standard key is four wide, three of them
// for its name and one for the gap.
constexpr int kCharsPerQuarter = 1;
// In SVG, pixels per quarter key and per row.
constexpr int kPixelsPerQuarter = 12;
// Equal to four quarter keys of 12 pixels, so a standard key comes out square.
constexpr int kRowPixels = 48;
constexpr int kMarginPixels = 16;
constexpr int kTitlePixels = 28;
// A key no remembered request coloured.
constexpr Colour kUnknownKey = {0x30, 0x30, 0x30};

std::map<std::uint8_t, Colour> ColoursByCode(std::span<const KeyLight> lights) {
  std::map<std::uint8_t, Colour> colours;
  // When a code occurs twice, the later light wins.
  for (const KeyLight& light : lights) colours[light.code] = light.colour;
  return colours;
}

// The keys drawn: one per physical key, row by row, left to right.
std::vector<const KeyPlace*> DrawnKeys(const ModelData& model) {
  // A non-zero sameKeyAs marks a further code for a key that is already in the table; drawing it
  // too would put two cells in one place. The pointers lead into model.keys and must not outlive
  // the model.
  std::vector<const KeyPlace*> keys;
  for (const KeyPlace& key : model.keys) {
    if (key.sameKeyAs == 0) keys.push_back(&key);
  }
  // KeyboardPicture relies on the keys of a row standing together and running from left to right.
  // Keys at the same place keep their order in the table.
  std::stable_sort(keys.begin(), keys.end(), [](const KeyPlace* a, const KeyPlace* b) {
    return a->row != b->row ? a->row < b->row : a->column < b->column;
  });
  return keys;
}

// A key's name as short as a cell of a few characters needs it: "LShift",
// "K7", "PgUp".
std::string CellName(const std::string& name) {
  // Compared with the whole text after a prefix has been shortened, so "Enter" becomes "Ent" while
  // "Keypad Enter" is "KEnter" by then and stays so.
  static constexpr std::pair<const char*, const char*> kShort[] = {
      {"Escape", "Esc"},        {"Backspace", "Bksp"}, {"Print Screen", "PrtSc"},
      {"Scroll Lock", "ScrLk"}, {"Num Lock", "NumLk"}, {"Caps Lock", "Caps"},
      {"Page Up", "PgUp"},      {"Page Down", "PgDn"}, {"Insert", "Ins"},
      {"Delete", "Del"},        {"Enter", "Ent"},      {"Space", "Space"},
  };
  static constexpr std::pair<const char*, const char*> kPrefixes[] = {
      {"Keypad ", "K"}, {"Left ", "L"},  {"Right ", "R"},
      {"Macro ", "M"},  {"Extra ", "X"}, {"Key ", ""},
  };
  std::string text = name;
  // At most one prefix is replaced; the break keeps the shortened text from being matched again.
  // "Keypad 7" does not match "Key ", because the blank is part of the prefix.
  for (const auto& [prefix, shorter] : kPrefixes) {
    if (text.rfind(prefix, 0) == 0) {
      text = shorter + text.substr(std::string(prefix).size());
      break;
    }
  }
  for (const auto& [whole, shorter] : kShort) {
    if (text == whole) return shorter;
  }
  return text;
}

// Weighted brightness in whole numbers; the weights add up to 1000, hence the limit of 128 * 1000.
// Pure green gives 149685 and counts as light, so it gets dark text; pure red gives 76245 and gets
// light text.
bool Light(const Colour& colour) {
  return 299 * colour.r + 587 * colour.g + 114 * colour.b > 128 * 1000;
}

// Returns exactly `width` characters, cut or padded. The subtraction cannot wrap, since the text
// was cut to `width` first.
std::string Fitted(const std::string& name, std::size_t width) {
  std::string text = name.substr(0, width);
  return text + std::string(width - text.size(), ' ');
}

// Works through the input once, character by character, so the & of an entity just added is not
// escaped again.
std::string XmlText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The empty default also covers ArgumentKind::None, for which KeyList does not ask.
const char* ArgumentName(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::Duration:
      return "seconds";
    case ArgumentKind::Speed:
      return "speed";
    case ArgumentKind::Brightness:
      return "brightness";
    case ArgumentKind::Direction:
      return "direction";
    case ArgumentKind::Level:
      return "level";
    default:
      return "";
  }
}

}  // namespace

std::string ColourText(const Colour& colour) {
  // Six digits and the terminating null; each component is one byte and so takes two digits.
  char text[7];
  std::snprintf(text, sizeof text, "%02x%02x%02x", colour.r, colour.g, colour.b);
  return text;
}

void KeyboardPicture(std::ostream& out, const ModelData& model, std::span<const KeyLight> lights,
                     bool colour) {
  const std::map<std::uint8_t, Colour> colours = ColoursByCode(lights);
  const std::vector<const KeyPlace*> keys = DrawnKeys(model);
  std::size_t at = 0;
  // The inner loop moves `at` through one row and the outer one starts the next line where it
  // stopped. A row number without keys gives no blank line.
  while (at < keys.size()) {
    const int row = keys[at]->row;
    int cursor = 0;
    std::string line;
    for (; at < keys.size() && keys[at]->row == row; ++at) {
      const KeyPlace& key = *keys[at];
      const int left = key.column * kCharsPerQuarter;
      // One character less than the key's width leaves the gap to its neighbour: a key of 4
      // quarters gets a cell of 3. The minimum of 1 keeps a very narrow key visible.
      const int width = std::max(1, key.width * kCharsPerQuarter - 1);
      // `cursor` counts columns on the screen, not the length of `line`, which also holds escape
      // sequences. After a 3-character cell at column 0, a key at column 4 gets one blank before
      // it.
      if (left > cursor) line += std::string(static_cast<std::size_t>(left - cursor), ' ');
      const std::string name = Fitted(CellName(key.name), static_cast<std::size_t>(width));
      auto lit = colours.find(key.code);
      if (colour) {
        const Colour back = lit != colours.end() ? lit->second : kUnknownKey;
        const Colour fore = Light(back) ? Colour{0, 0, 0} : Colour{0xF0, 0xF0, 0xF0};
        char escape[64];
        std::snprintf(escape, sizeof escape, "\x1b[48;2;%d;%d;%dm\x1b[38;2;%d;%d;%dm", back.r,
                      back.g, back.b, fore.r, fore.g, fore.b);
        // The reset after each cell keeps its background from running into the gap and the next
        // line.
        line += escape + name + "\x1b[0m";
      } else {
        line += name;
      }
      // If a key starts left of the cursor, its cell was appended at the cursor, so the width is
      // counted from there.
      cursor = std::max(cursor, left) + width;
    }
    // Trailing blanks of a name cut to its cell say nothing.
    if (!colour) line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  }
  // Names without colour cannot show which key has which colour, so the list below is added to the
  // plain picture alone.
  if (colour) return;
  out << "\n";
  if (lights.empty()) {
    out << "no key colour is remembered for this keyboard\n";
    return;
  }
  // One line per colour, its keys (name and code) in layout order.
  std::vector<std::pair<std::string, std::vector<std::string>>> byColour;
  for (const KeyLight& light : lights) {
    const std::string colourText = ColourText(light.colour);
    // A linear search keeps the colours in the order they first appear in `lights`; a map would
    // sort them by value.
    auto it = std::find_if(byColour.begin(), byColour.end(),
                           [&](const auto& group) { return group.first == colourText; });
    // Inserting may move the vector's elements, so the iterator has to be taken from the insert.
    if (it == byColour.end()) it = byColour.insert(byColour.end(), {colourText, {}});
    // A light may carry a code the layout does not have; it is still listed, with "?" for its
    // name.
    const KeyPlace* key = FindKeyByCode(model, light.code);
    it->second.push_back(std::string(key ? key->name : "?") + " (" + std::to_string(light.code) +
                         ")");
  }
  constexpr std::size_t kLineWidth = 96;
  for (const auto& [colourText, names] : byColour) {
    std::string line = colourText + " ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The comma belongs to the item, so the width check counts it and a wrapped line ends with
      // it.
      const std::string item = " " + names[i] + (i + 1 < names.size() ? "," : "");
      if (line.size() + item.size() > kLineWidth) {
        out << line << "\n";
        // Seven blanks stand for the six digits and the blank after them, so continued names line
        // up under the first one.
        line = "       ";
      }
      line += item;
    }
    out << line << "\n";
  }
}

std::string KeyboardSvg(const ModelData& model, std::span<const KeyLight> lights,
                        const std::string& title) {
  const std::map<std::uint8_t, Colour> colours = ColoursByCode(lights);
  const std::vector<const KeyPlace*> keys = DrawnKeys(model);
  // The opening tag needs the full size, so the keys are measured before any is drawn. A layout 60
  // quarters wide with 6 rows gives 32 + 720 = 752 by 32 + 28 + 288 = 348 pixels; without keys,
  // the margins and title remain, 32 by 60.
  int widthQuarters = 0, rows = 0;
  for (const KeyPlace* key : keys) {
    widthQuarters = std::max(widthQuarters, key->column + key->width);
    // Rows count from 0, so the number of rows is the highest one plus 1.
    rows = std::max(rows, key->row + 1);
  }
  const int width = 2 * kMarginPixels + widthQuarters * kPixelsPerQuarter;
  const int height = 2 * kMarginPixels + kTitlePixels + rows * kRowPixels;
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#161616\"/>\n"
      << "<text x=\"" << kMarginPixels << "\" y=\"" << kMarginPixels + 16
      << "\" font-family=\"sans-serif\" font-size=\"16\" fill=\"#e0e0e0\">" << XmlText(title)
      << "</text>\n";
  for (const KeyPlace* key : keys) {
    auto lit = colours.find(key->code);
    const Colour fill = lit != colours.end() ? lit->second : kUnknownKey;
    const int x = kMarginPixels + key->column * kPixelsPerQuarter;
    const int y = kMarginPixels + kTitlePixels + key->row * kRowPixels;
    // Four pixels less than the key's place leave a gap between neighbours. A standard key is 48 -
    // 4 = 44 wide, which leaves room for 44 / 6 = 7 characters of its name.
    const int w = key->width * kPixelsPerQuarter - 4;
    const int h = kRowPixels - 4;
    // A name wider than its key is cut, as on the terminal.
    const std::size_t fits = static_cast<std::size_t>(std::max(1, w / 6));
    // The title element carries the full name and code even when the label is cut, and the colour
    // just for a lit key, so the grey of an unlit one is not passed off as set. The label is cut
    // before it is escaped; the other way round could split an entity.
    svg << "<g><title>" << XmlText(key->name) << " (" << int{key->code} << ")"
        << (lit != colours.end() ? " #" + ColourText(fill) : std::string()) << "</title>"
        << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
        << "\" rx=\"5\" fill=\"#" << ColourText(fill) << "\" stroke=\"#000\"/>"
        << "<text x=\"" << x + 4 << "\" y=\"" << y + 15
        << "\" font-family=\"sans-serif\" font-size=\"10\" fill=\""
        << (Light(fill) ? "#000" : "#f0f0f0") << "\">"
        << XmlText(std::string(key->name).substr(0, fits)) << "</text></g>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

void ShownJson(std::ostream& out, const Keyboard& keyboard, const ModelData& model,
               std::span<const KeyLight> lights) {
  out << "{\"id\":" << JsonString(IdText(keyboard.deviceId))
      << ",\"model\":" << JsonString(model.name) << ",\"keys\":[";
  // Follows `lights`, not the drawn keys, so every light is reported in its given order; a code
  // outside the layout gets an empty name.
  for (std::size_t i = 0; i < lights.size(); ++i) {
    const KeyPlace* key = FindKeyByCode(model, lights[i].code);
    // The braces turn the code into an int; a std::uint8_t would be written to the stream as a
    // character.
    out << (i ? "," : "") << "{\"code\":" << int{lights[i].code}
        << ",\"name\":" << JsonString(key ? key->name : "")
        << ",\"colour\":" << JsonString(ColourText(lights[i].colour)) << "}";
  }
  out << "]}\n";
}

// Lists every entry of model.keys in table order, including the further codes of a key that the
// pictures leave out.
void KeyList(std::ostream& out, const ModelData& model, bool json) {
  if (json) {
    out << "{\"model\":" << JsonString(model.name) << ",\"keys\":[";
    bool first = true;
    for (const KeyPlace& key : model.keys) {
      out << (first ? "" : ",") << "{\"code\":" << int{key.code}
          << ",\"name\":" << JsonString(key.name) << ",\"row\":" << int{key.row}
          << ",\"column\":" << int{key.column} << ",\"width\":" << int{key.width}
          << ",\"inferred\":" << (key.inferred ? "true" : "false");
      // Present just for a further code of another key, so a script has to treat this field as
      // optional.
      if (key.sameKeyAs != 0) out << ",\"same_key_as\":" << int{key.sameKeyAs};
      out << "}";
      first = false;
    }
    out << "],\"effects\":[";
    // Reset for the second array, or its first element would start with a comma.
    first = true;
    for (const EffectInfo& effect : model.effects) {
      out << (first ? "" : ",") << "{\"name\":" << JsonString(effect.name)
          << ",\"command\":" << int{effect.command}
          << ",\"all_keys\":" << (effect.keyAt == 0 ? "true" : "false")
          << ",\"colour\":" << (effect.colour ? "true" : "false") << "}";
      first = false;
    }
    out << "]}\n";
    return;
  }
  out << model.title << ": " << model.keys.size() << " key codes; places in quarter keys, row 0 "
      << "at the top; * marks a name read from the key index grid\n";
  // std::left stays set on the stream and serves the rows below too, while setw holds for a single
  // field and is repeated.
  out << std::left << std::setw(6) << "CODE" << std::setw(15) << "NAME" << std::setw(5) << "ROW"
      << std::setw(8) << "COLUMN"
      << "WIDTH\n";
  for (const KeyPlace& key : model.keys) {
    // The name and its star are joined before they are written, so that setw pads them as one
    // field.
    out << std::setw(6) << int{key.code} << std::setw(15)
        << (std::string(key.name) + (key.inferred ? "*" : "")) << std::setw(5) << int{key.row}
        << std::setw(8) << int{key.column} << int{key.width};
    if (key.sameKeyAs != 0) out << "  (the key of code " << int{key.sameKeyAs} << ")";
    out << "\n";
  }
  out << "\nEFFECT          COMMAND  FOR       TAKES\n";
  for (const EffectInfo& effect : model.effects) {
    // Builds the last column piece by piece, with a separator when something precedes. A colour, a
    // speed of 1 to 5 and the commit flag give "colour, speed 1-5; after commit"; an effect with
    // none of them shows "-".
    std::string takes = effect.colour ? "colour" : "";
    if (effect.argument.kind != ArgumentKind::None) {
      takes += std::string(takes.empty() ? "" : ", ") + ArgumentName(effect.argument.kind) + " " +
               std::to_string(effect.argument.min) + "-" + std::to_string(effect.argument.max);
    }
    if (effect.shownAfterCommit) takes += std::string(takes.empty() ? "" : "; ") + "after commit";
    out << std::setw(16) << effect.name << std::setw(9) << int{effect.command} << std::setw(10)
        << (effect.keyAt == 0 ? "all keys" : "a key") << (takes.empty() ? "-" : takes) << "\n";
  }
}

}  // namespace halcy::client::output
