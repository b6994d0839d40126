#include <algorithm>
#include <cstddef>
#include <span>

#include "devices/basso/hc_device_basso.h"
#include "devices/command_table.h"

namespace halcy {

namespace {

// Where the command's colour goes.
enum class ColorTo : std::uint8_t { None, Primary, Secondary, SecondaryFromPrimary };
enum class EffectTo : std::uint8_t { None, Primary, Secondary };
// What reaches the keyboard at once.
enum class Send : std::uint8_t {
  Nothing,
  EffectsThenColors,
  ColorsThenEffects,
  Effects,
  KeyNow,
  Reselect,
  Commit,
};

// What a command changes in the tables and sends at once.
struct TableChange {
  ColorTo color;
  EffectTo effect;
  std::uint8_t effectCode;  // stored, or sent with report 0x42 by KeyNow
  std::uint8_t paramByte;   // offset of the secondaryParams byte; 0: none
  Send send;
};
using Row = CommandRow<TableChange>;

// k is the key index of byte 7; a per-key colour is bytes 8-10, an all-keys
// colour bytes 7-9; "all" is every one of the 144 entries. The base answers
// command 47.
// clang-format off
constexpr Row kCommands[] = {
    {kCommandIdentify, Accepts::Query, Scope::Device, 7, {}},
    {kCommandKeyColor, Accepts::Command, Scope::Key, 11, {ColorTo::Primary, EffectTo::None, 0, 0, Send::Nothing}},
    {kCommandAllKeysColor, Accepts::Command, Scope::AllKeys, 10, {ColorTo::Primary, EffectTo::Primary, 0, 0, Send::EffectsThenColors}},
    {kCommandKeyColorEffect1, Accepts::Command, Scope::Key, 11, {ColorTo::Primary, EffectTo::Primary, 4, 0, Send::Nothing}},
    {kCommandAllKeysColorEffect1, Accepts::Command, Scope::AllKeys, 10, {ColorTo::Primary, EffectTo::Primary, 4, 0, Send::ColorsThenEffects}},
    {kCommandKeyColorEffect2, Accepts::Command, Scope::Key, 11, {ColorTo::Primary, EffectTo::Primary, 1, 0, Send::Nothing}},
    {kCommandAllKeysColorEffect2, Accepts::Command, Scope::AllKeys, 10, {ColorTo::Primary, EffectTo::Primary, 1, 0, Send::ColorsThenEffects}},
    {kCommandKeyEffect1, Accepts::Command, Scope::Key, 8, {ColorTo::None, EffectTo::Primary, 3, 0, Send::Nothing}},
    {kCommandAllKeysEffect1, Accepts::Command, Scope::AllKeys, 7, {ColorTo::None, EffectTo::Primary, 3, 0, Send::Effects}},
    {kCommandKeyColorEffect3, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::None, 5, 0, Send::KeyNow}},
    {kCommandKeyColorEffect4, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::None, 7, 0, Send::KeyNow}},
    {kCommandKeyColorEffect5, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::None, 6, 0, Send::KeyNow}},
    {kCommandAllKeysEffect2, Accepts::Command, Scope::AllKeys, 7, {ColorTo::None, EffectTo::Primary, 2, 0, Send::Effects}},
    {kCommandReselectProfile, Accepts::Command, Scope::Device, 7, {ColorTo::None, EffectTo::None, 0, 0, Send::Reselect}},
    {kCommandKeyClear, Accepts::Command, Scope::Key, 8, {ColorTo::None, EffectTo::Primary, 0, 0, Send::Nothing}},
    {kCommandTimedKeyColor, Accepts::Command, Scope::Key, 12, {ColorTo::Secondary, EffectTo::Secondary, 0, 11, Send::Nothing}},
    {kCommandTimedKeyColorEffect1, Accepts::Command, Scope::Key, 12, {ColorTo::Secondary, EffectTo::Secondary, 4, 11, Send::Nothing}},
    {kCommandTimedKeyColorEffect2, Accepts::Command, Scope::Key, 12, {ColorTo::Secondary, EffectTo::Secondary, 1, 11, Send::Nothing}},
    {kCommandTimedKeyEffect1, Accepts::Command, Scope::Key, 9, {ColorTo::None, EffectTo::Secondary, 3, 8, Send::Nothing}},
    {kCommandTimedKeyColorEffect3, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::Secondary, 5, 0, Send::Nothing}},
    {kCommandTimedKeyColorEffect4, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::Secondary, 7, 0, Send::Nothing}},
    {kCommandTimedKeyColorEffect5, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::Secondary, 6, 0, Send::Nothing}},
    {kCommandTimedKeyClear, Accepts::Command, Scope::Key, 8, {ColorTo::SecondaryFromPrimary, EffectTo::Secondary, 0, 0, Send::Nothing}},
    {kCommandCommit, Accepts::Command, Scope::Device, 7, {ColorTo::None, EffectTo::None, 0, 0, Send::Commit}},
};
// clang-format on

// The table changes and transfers of one row, for key index k: 0 or -1.
int RunRow(HCDeviceBasso& device, const Row& row, const PipeRequest& request, std::uint8_t k) {
  const TableChange& change = row.handler;

  const std::size_t colorAt = kHeaderSize + (row.scope == Scope::Key ? 1 : 0);
  basso::Color color{};
  if (change.color == ColorTo::Primary || change.color == ColorTo::Secondary) {
    color = {request.At(colorAt), request.At(colorAt + 1), request.At(colorAt + 2)};
  }

  // The tables change first and stay changed if a transfer fails.
  if (row.scope == Scope::AllKeys) {
    if (change.color == ColorTo::Primary) device.primaryColors.fill(color);
    if (change.effect == EffectTo::Primary) device.primaryEffects.fill(change.effectCode);
  } else if (row.scope == Scope::Key) {
    switch (change.color) {
      case ColorTo::Primary:
        device.primaryColors[k] = color;
        break;
      case ColorTo::Secondary:
        device.secondaryColors[k] = color;
        break;
      case ColorTo::SecondaryFromPrimary:
        device.secondaryColors[k] = device.primaryColors[k];
        break;
      case ColorTo::None:
        break;
    }
    if (change.paramByte != 0) device.secondaryParams[k] = request.At(change.paramByte);
    if (change.effect == EffectTo::Primary) device.primaryEffects[k] = change.effectCode;
    if (change.effect == EffectTo::Secondary) device.secondaryEffects[k] = change.effectCode;
  }

  int result = 0;
  switch (change.send) {
    case Send::Nothing:
      break;
    case Send::EffectsThenColors:
      result = device.UploadTable(device.primaryEffects, basso::PrimaryEffectsReport);
      if (result == 0)
        result = device.UploadColors(device.primaryColors, basso::PrimaryColorsReport);
      break;
    case Send::ColorsThenEffects:
      result = device.UploadColors(device.primaryColors, basso::PrimaryColorsReport);
      if (result == 0)
        result = device.UploadTable(device.primaryEffects, basso::PrimaryEffectsReport);
      break;
    case Send::Effects:
      result = device.UploadTable(device.primaryEffects, basso::PrimaryEffectsReport);
      break;
    case Send::KeyNow:
      result = device.SetKeyColorNow(k, color);
      if (result == 0) result = device.SetKeyEffectNow(k, change.effectCode);
      break;
    case Send::Reselect:
      result = device.SelectProfile(0);
      if (result == 0) result = device.SelectProfile(device.activeProfile);
      break;
    case Send::Commit:
      result = device.CommitTables();
      break;
  }
  return result;
}

}  // namespace

void HCDeviceBasso::HandleRequest(const PipeRequest& request, PipeResponse& response) {
  static constexpr Refusal kRefusal = {true, StatusFailed};
  // A short request is refused before any table changes.
  Dispatch(
      std::span<const Row>(kCommands), kRefusal, request, response,
      [&](const Row& row, std::uint8_t k) { return OkOrFailed(RunRow(*this, row, request, k)); });
}

}  // namespace halcy
