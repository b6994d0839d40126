#include <algorithm>
#include <cstddef>

#include "devices/basso/hc_device_basso.h"

namespace halcy {

namespace {

constexpr std::uint8_t kIdentifyCommand = 47;
constexpr std::size_t kArgumentsStart = 7;

// Which keys a command touches: one (key code in byte 7), all, or none.
enum class Scope : std::uint8_t { None, Key, AllKeys };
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

struct CommandRow {
  std::uint8_t command;
  Scope scope;
  ColorTo color;
  EffectTo effect;
  std::uint8_t effectCode;  // stored, or sent with report 0x42 by KeyNow
  std::uint8_t paramByte;   // offset of the secondaryParams byte; 0: none
  Send send;
};

constexpr CommandRow kCommands[] = {
    {1, Scope::Key, ColorTo::Primary, EffectTo::None, 0, 0, Send::Nothing},
    {2, Scope::AllKeys, ColorTo::Primary, EffectTo::Primary, 0, 0, Send::EffectsThenColors},
    {3, Scope::Key, ColorTo::Primary, EffectTo::Primary, 4, 0, Send::Nothing},
    {4, Scope::AllKeys, ColorTo::Primary, EffectTo::Primary, 4, 0, Send::ColorsThenEffects},
    {5, Scope::Key, ColorTo::Primary, EffectTo::Primary, 1, 0, Send::Nothing},
    {6, Scope::AllKeys, ColorTo::Primary, EffectTo::Primary, 1, 0, Send::ColorsThenEffects},
    {7, Scope::Key, ColorTo::None, EffectTo::Primary, 3, 0, Send::Nothing},
    {8, Scope::AllKeys, ColorTo::None, EffectTo::Primary, 3, 0, Send::Effects},
    {9, Scope::Key, ColorTo::Secondary, EffectTo::None, 5, 0, Send::KeyNow},
    {10, Scope::Key, ColorTo::Secondary, EffectTo::None, 7, 0, Send::KeyNow},
    {11, Scope::Key, ColorTo::Secondary, EffectTo::None, 6, 0, Send::KeyNow},
    {12, Scope::AllKeys, ColorTo::None, EffectTo::Primary, 2, 0, Send::Effects},
    {17, Scope::None, ColorTo::None, EffectTo::None, 0, 0, Send::Reselect},
    {64, Scope::Key, ColorTo::None, EffectTo::Primary, 0, 0, Send::Nothing},
    {129, Scope::Key, ColorTo::Secondary, EffectTo::Secondary, 0, 11, Send::Nothing},
    {131, Scope::Key, ColorTo::Secondary, EffectTo::Secondary, 4, 11, Send::Nothing},
    {133, Scope::Key, ColorTo::Secondary, EffectTo::Secondary, 1, 11, Send::Nothing},
    {135, Scope::Key, ColorTo::None, EffectTo::Secondary, 3, 8, Send::Nothing},
    {137, Scope::Key, ColorTo::Secondary, EffectTo::Secondary, 5, 0, Send::Nothing},
    {138, Scope::Key, ColorTo::Secondary, EffectTo::Secondary, 7, 0, Send::Nothing},
    {139, Scope::Key, ColorTo::Secondary, EffectTo::Secondary, 6, 0, Send::Nothing},
    {192, Scope::Key, ColorTo::SecondaryFromPrimary, EffectTo::Secondary, 0, 0, Send::Nothing},
    {255, Scope::None, ColorTo::None, EffectTo::None, 0, 0, Send::Commit},
};

const CommandRow* FindCommand(std::uint8_t command) {
  for (const CommandRow& row : kCommands) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

// The request length the command needs: the key code, the colour (bytes 8-10
// after a key code, 7-9 for all keys) and the parameter byte.
std::size_t RequiredLength(const CommandRow& row) {
  std::size_t end = kArgumentsStart;
  if (row.scope == Scope::Key) end = kArgumentsStart + 1;
  const bool readsColor = row.color == ColorTo::Primary || row.color == ColorTo::Secondary;
  if (readsColor) end = kArgumentsStart + (row.scope == Scope::Key ? 4 : 3);
  if (row.paramByte != 0) end = std::max<std::size_t>(end, row.paramByte + 1u);
  return end;
}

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

  const CommandRow* row = FindCommand(request.command);
  // A short request is refused before any table changes.
  if (row == nullptr || !request.Has(0, RequiredLength(*row))) return answer(-1);

  std::uint8_t k = 0;
  if (row->scope == Scope::Key) {
    k = KeyIndex(request.At(kArgumentsStart));
    if (k == kNoKey) return answer(-1);
  }
  const std::size_t colorAt = kArgumentsStart + (row->scope == Scope::Key ? 1 : 0);
  basso::Color color{};
  if (row->color == ColorTo::Primary || row->color == ColorTo::Secondary) {
    color = {request.At(colorAt), request.At(colorAt + 1), request.At(colorAt + 2)};
  }

  // The tables change first and stay changed if a transfer fails.
  if (row->scope == Scope::AllKeys) {
    if (row->color == ColorTo::Primary) primaryColors.fill(color);
    if (row->effect == EffectTo::Primary) primaryEffects.fill(row->effectCode);
  } else if (row->scope == Scope::Key) {
    switch (row->color) {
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
    if (row->paramByte != 0) secondaryParams[k] = request.At(row->paramByte);
    if (row->effect == EffectTo::Primary) primaryEffects[k] = row->effectCode;
    if (row->effect == EffectTo::Secondary) secondaryEffects[k] = row->effectCode;
  }

  int result = 0;
  switch (row->send) {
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
      if (result == 0) result = SetKeyEffectNow(k, row->effectCode);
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
