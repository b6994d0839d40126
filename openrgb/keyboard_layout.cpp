/*
 * Turns a model's key list into LED names and a grid of whole keys. LayoutOf fixes the LED order,
 * gives each key a cell, then writes the LED indexes into the matrix. LedName works apart from
 * that, on one key at a time, rewriting only the names that the spelling table or the keypad
 * prefix covers.
 */
#include "keyboard_layout.h"

#include <algorithm>
#include <string_view>

#include "sdk_protocol.h"

namespace halcy::openrgb {
namespace {

// The model data's key names where OpenRGB clients spell them otherwise.
struct Spelling {
  std::string_view ours, theirs;
};
constexpr Spelling kSpellings[] = {
    {"Left Ctrl", "Left Control"},  {"Right Ctrl", "Right Control"},
    {"Left Super", "Left Windows"}, {"Right Super", "Right Windows"},
    {"Pause", "Pause/Break"},       {"Up", "Up Arrow"},
    {"Down", "Down Arrow"},         {"Left", "Left Arrow"},
    {"Right", "Right Arrow"},       {"\\", "\\ (ANSI)"},
    {"Extra \\", "\\ (ISO)"},       {"Keypad Enter", "Number Pad Enter"},
};
constexpr std::string_view kKeypad = "Keypad ";

}  // namespace

std::string LedName(const KeyPlace& key) {
  const std::string_view name = key.name;
  for (const Spelling& spelling : kSpellings) {
    if (name == spelling.ours) return "Key: " + std::string(spelling.theirs);
  }
  if (name.substr(0, kKeypad.size()) == kKeypad) {
    return "Key: Number Pad " + std::string(name.substr(kKeypad.size()));
  }
  return "Key: " + std::string(name);
}

KeyboardLayout LayoutOf(const ModelData& model) {
  KeyboardLayout layout;
  for (const KeyPlace& key : model.keys) {
    // The layout keeps pointers into the model's keys, so the model must outlive it.
    if (key.sameKeyAs == 0) layout.keys.push_back(&key);
  }
  // Each key in the cell of whole keys nearest its left edge; one that finds
  // its cell taken (a key after a wide one) moves right to the next free one.
  struct Cell {
    std::uint32_t row, column;
  };
  std::vector<std::size_t> leftToRight(layout.keys.size());
  for (std::size_t led = 0; led < leftToRight.size(); ++led) leftToRight[led] = led;
  // Placing from left to right means a key pushed right has already let its left neighbours
  // choose. Only the index list is sorted, so LED numbers keep the model's order.
  std::sort(leftToRight.begin(), leftToRight.end(), [&](std::size_t a, std::size_t b) {
    const KeyPlace& x = *layout.keys[a];
    const KeyPlace& y = *layout.keys[b];
    return x.row != y.row ? x.row < y.row : x.column < y.column;
  });
  std::vector<Cell> cells(layout.keys.size());
  std::vector<std::vector<bool>> taken;
  for (std::size_t led : leftToRight) {
    const KeyPlace& key = *layout.keys[led];
    if (key.row >= taken.size()) taken.resize(key.row + 1u);
    std::vector<bool>& row = taken[key.row];
    // Rounds quarter-key positions to the nearest whole cell: column 5 gives 1, column 6 gives 2.
    std::uint32_t column = (key.column + 2u) / 4u;
    while (column < row.size() && row[column]) ++column;
    if (column >= row.size()) row.resize(column + 1u, false);
    row[column] = true;
    cells[led] = {key.row, column};
  }
  // Rows without keys below the highest used row still count.
  layout.height = static_cast<std::uint32_t>(taken.size());
  for (const auto& row : taken) {
    layout.width = std::max(layout.width, static_cast<std::uint32_t>(row.size()));
  }
  // Rows differ in length, so cells past a row's end stay kNoLed.
  layout.matrix.assign(std::size_t{layout.height} * layout.width, kNoLed);
  for (std::size_t led = 0; led < cells.size(); ++led) {
    layout.matrix[std::size_t{cells[led].row} * layout.width + cells[led].column] =
        static_cast<std::uint32_t>(led);
  }
  return layout;
}

}  // namespace halcy::openrgb
