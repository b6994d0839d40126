#include <algorithm>
#include <cstddef>
#include <span>

#include "devices/basso/hc_device_basso.h"
#include "devices/command_table.h"

namespace halcy {

namespace {

constexpr std::uint8_t kIdentifyCommand = 47;
constexpr std::size_t kArgumentsStart = 7;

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
// colour bytes 7-9; "all" is every one of the 144 entries.
// clang-format off
constexpr Row kCommands[] = {
    {1, Accepts::Command, Scope::Key, 11, {ColorTo::Primary, EffectTo::None, 0, 0, Send::Nothing}},
    {2, Accepts::Command, Scope::AllKeys, 10, {ColorTo::Primary, EffectTo::Primary, 0, 0, Send::EffectsThenColors}},
    {3, Accepts::Command, Scope::Key, 11, {ColorTo::Primary, EffectTo::Primary, 4, 0, Send::Nothing}},
    {4, Accepts::Command, Scope::AllKeys, 10, {ColorTo::Primary, EffectTo::Primary, 4, 0, Send::ColorsThenEffects}},
    {5, Accepts::Command, Scope::Key, 11, {ColorTo::Primary, EffectTo::Primary, 1, 0, Send::Nothing}},
    {6, Accepts::Command, Scope::AllKeys, 10, {ColorTo::Primary, EffectTo::Primary, 1, 0, Send::ColorsThenEffects}},
    {7, Accepts::Command, Scope::Key, 8, {ColorTo::None, EffectTo::Primary, 3, 0, Send::Nothing}},
    {8, Accepts::Command, Scope::AllKeys, 7, {ColorTo::None, EffectTo::Primary, 3, 0, Send::Effects}},
    {9, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::None, 5, 0, Send::KeyNow}},
    {10, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::None, 7, 0, Send::KeyNow}},
    {11, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::None, 6, 0, Send::KeyNow}},
    {12, Accepts::Command, Scope::AllKeys, 7, {ColorTo::None, EffectTo::Primary, 2, 0, Send::Effects}},
    {17, Accepts::Command, Scope::Device, 7, {ColorTo::None, EffectTo::None, 0, 0, Send::Reselect}},
    {64, Accepts::Command, Scope::Key, 8, {ColorTo::None, EffectTo::Primary, 0, 0, Send::Nothing}},
    {129, Accepts::Command, Scope::Key, 12, {ColorTo::Secondary, EffectTo::Secondary, 0, 11, Send::Nothing}},
    {131, Accepts::Command, Scope::Key, 12, {ColorTo::Secondary, EffectTo::Secondary, 4, 11, Send::Nothing}},
    {133, Accepts::Command, Scope::Key, 12, {ColorTo::Secondary, EffectTo::Secondary, 1, 11, Send::Nothing}},
    {135, Accepts::Command, Scope::Key, 9, {ColorTo::None, EffectTo::Secondary, 3, 8, Send::Nothing}},
    {137, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::Secondary, 5, 0, Send::Nothing}},
    {138, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::Secondary, 7, 0, Send::Nothing}},
    {139, Accepts::Command, Scope::Key, 11, {ColorTo::Secondary, EffectTo::Secondary, 6, 0, Send::Nothing}},
    {192, Accepts::Command, Scope::Key, 8, {ColorTo::SecondaryFromPrimary, EffectTo::Secondary, 0, 0, Send::Nothing}},
    {255, Accepts::Command, Scope::Device, 7, {ColorTo::None, EffectTo::None, 0, 0, Send::Commit}},
};
// clang-format on

}  // namespace

void HCDeviceBasso::HandleRequest(const PipeRequest& request, PipeResponse& response) {
  const auto answer = [&](int result) {
    response.Fill(deviceId, productId, result == 0 ? StatusOk : StatusFailed, nullptr, 0);
  };
  if (request.kind == Query) {
    if (request.command == kIdentifyCommand) {
      IdentifyReply(response);
    } else {
      answer(-1);
    }
    return;
  }
  if (request.kind != Command) return;

  const Row* row = FindCommand(std::span<const Row>(kCommands), request);
  // A short request is refused before any table changes.
  if (row == nullptr || !HasArguments(*row, request)) return answer(-1);
  const TableChange& change = row->handler;

  std::uint8_t k = 0;
  if (row->scope == Scope::Key) {
    k = KeyIndex(request.At(kArgumentsStart));
    if (k == kNoKey) return answer(-1);
  }
  const std::size_t colorAt = kArgumentsStart + (row->scope == Scope::Key ? 1 : 0);
  basso::Color color{};
  if (change.color == ColorTo::Primary || change.color == ColorTo::Secondary) {
    color = {request.At(colorAt), request.At(colorAt + 1), request.At(colorAt + 2)};
  }

  // The tables change first and stay changed if a transfer fails.
  if (row->scope == Scope::AllKeys) {
    if (change.color == ColorTo::Primary) primaryColors.fill(color);
    if (change.effect == EffectTo::Primary) primaryEffects.fill(change.effectCode);
  } else if (row->scope == Scope::Key) {
    switch (change.color) {
      case ColorTo::Primary:
        primaryColors[k] = color;
        break;
      case ColorTo::Secondary:
        secondaryColors[k] = color;
        break;
      case ColorTo::SecondaryFromPrimary:
        secondaryColors[k] = primaryColors[k];
        break;
      case ColorTo::None:
        break;
    }
    if (change.paramByte != 0) secondaryParams[k] = request.At(change.paramByte);
    if (change.effect == EffectTo::Primary) primaryEffects[k] = change.effectCode;
    if (change.effect == EffectTo::Secondary) secondaryEffects[k] = change.effectCode;
  }

  int result = 0;
  switch (change.send) {
    case Send::Nothing:
      break;
    case Send::EffectsThenColors:
      result = UploadTable(primaryEffects, basso::PrimaryEffectsReport);
      if (result == 0) result = UploadColors(primaryColors, basso::PrimaryColorsReport);
      break;
    case Send::ColorsThenEffects:
      result = UploadColors(primaryColors, basso::PrimaryColorsReport);
      if (result == 0) result = UploadTable(primaryEffects, basso::PrimaryEffectsReport);
      break;
    case Send::Effects:
      result = UploadTable(primaryEffects, basso::PrimaryEffectsReport);
      break;
    case Send::KeyNow:
      result = SetKeyColorNow(k, color);
      if (result == 0) result = SetKeyEffectNow(k, change.effectCode);
      break;
    case Send::Reselect:
      result = SelectProfile(0);
      if (result == 0) result = SelectProfile(activeProfile);
      break;
    case Send::Commit:
      result = CommitTables();
      break;
  }
  answer(result);
}

}  // namespace halcy
