/*
 * Formats what the commands learned, as one line of JSON for scripts or as text for people. The
 * JSON is put together by hand: text goes through JsonString, ids and product ids are written as
 * strings, and status and result bytes as plain numbers. Nothing here talks to the service or
 * chooses an exit status. Progress differs from the rest in that it returns a callback, which
 * writes while an update runs.
 */
#include "halcyctl_output.h"

#include <cctype>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace halcy::client::output {

std::string Hex16(std::uint16_t value) {
  // "0x", four digits and the terminator: 171 gives "0x00ab".
  char text[7];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  // With a signed char, bytes from 0x80 up would be negative and fall into the control character
  // branch. As unsigned they are copied unchanged, which keeps UTF-8 text intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      default:
        if (c < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

// JSON carries the model's `name`, while the text output shows its title through ModelName.
std::string LowerModelName(Model model) {
  const ModelData* data = DataOf(model);
  return data != nullptr ? data->name : "unknown";
}

void KeyboardList(std::ostream& out, const std::vector<Keyboard>& keyboards, bool json) {
  if (json) {
    out << "{\"keyboards\":[";
    for (std::size_t i = 0; i < keyboards.size(); ++i) {
      const Keyboard& k = keyboards[i];
      // The comma goes before each entry but the first, so no entries give a valid empty array.
      out << (i ? "," : "") << "{\"id\":" << JsonString(IdText(k.deviceId))
          << ",\"model\":" << JsonString(LowerModelName(k.model))
          << ",\"product_id\":" << JsonString(Hex16(k.productId))
          << ",\"firmware\":" << JsonString(VersionText(k.version)) << "}";
    }
    out << "]}\n";
    return;
  }
  if (keyboards.empty()) {
    out << "no keyboards connected\n";
    return;
  }
  // setw holds for one item only and is repeated for each column, with the same widths as in the
  // rows below. `left` stays set, so the rows don't repeat it.
  out << std::left << std::setw(12) << "ID" << std::setw(8) << "MODEL" << std::setw(9) << "PRODUCT"
      << "FIRMWARE\n";
  for (const Keyboard& k : keyboards) {
    out << std::setw(12) << IdText(k.deviceId) << std::setw(8) << ModelName(k.model) << std::setw(9)
        << Hex16(k.productId) << VersionText(k.version) << "\n";
  }
}

void Version(std::ostream& out, const ServiceVersion& version, bool json) {
  const std::string text = VersionText(version.version);
  if (json) {
    out << "{\"version\":" << JsonString(text)
        << ",\"bytes\":" << JsonString(HexBytes(version.bytes, "")) << "}\n";
  } else {
    out << "service version " << text << "\n";
  }
}

void Identity(std::ostream& out, const Keyboard& keyboard, const IdentifyInfo& info, bool json) {
  if (json) {
    out << "{\"id\":" << JsonString(IdText(keyboard.deviceId))
        << ",\"model\":" << JsonString(LowerModelName(keyboard.model))
        << ",\"product_id\":" << JsonString(Hex16(keyboard.productId))
        << ",\"firmware\":" << JsonString(VersionText(info.version))
        << ",\"path\":" << JsonString(info.path) << "}\n";
  } else {
    out << IdText(keyboard.deviceId) << "  " << ModelName(keyboard.model) << "  product "
        << Hex16(keyboard.productId) << "  firmware " << VersionText(info.version) << "  path "
        << info.path << "\n";
  }
}

void CommandJson(std::ostream& out, const Keyboard& keyboard, std::uint8_t command,
                 const Outcome& outcome) {
  out << "{\"id\":" << JsonString(IdText(keyboard.deviceId))
      << ",\"model\":" << JsonString(LowerModelName(keyboard.model))
      << ",\"command\":" << static_cast<int>(command) << ",\"status\":" << int{outcome.status}
      << ",\"ok\":" << (outcome.ok() ? "true" : "false") << "}\n";
}

std::string SecondsText(double seconds) {
  // A separate stream keeps the fixed format and precision from sticking to the caller's. 12.34
  // becomes "12.3".
  std::ostringstream took;
  took << std::fixed << std::setprecision(1) << seconds;
  return took.str();
}

Connection::Tick Progress(std::ostream& err, bool interactive, bool json) {
  // The callback holds `err` by reference, so the stream must outlive it; the two flags are
  // copied.
  return [&err, interactive, json](std::chrono::milliseconds waited) {
    const long seconds = static_cast<long>(waited.count() / 1000);
    if (interactive) {
      // The carriage return goes back to the start of the line. As the line has no newline, it
      // needs the flush to appear.
      err << "\r  " << seconds << " s elapsed" << std::flush;
    } else if (!json && (seconds == 1 || seconds % 5 == 0)) {
      err << "  " << seconds << " s elapsed" << std::endl;
    }
  };
}

void FlashJson(std::ostream& out, const Keyboard& keyboard, const std::string& path,
               const Result<FlashResult>& flash) {
  out << "{\"id\":" << JsonString(IdText(keyboard.deviceId)) << ",\"file\":" << JsonString(path)
      << ",\"result\":" << int{flash.value.result}
      << ",\"ok\":" << (flash.value.result == FirmwareFlashed ? "true" : "false")
      << ",\"seconds\":" << SecondsText(flash.value.seconds) << "}\n";
}

// The bytes are written even when they couldn't be read as a reply; the decoded fields are added
// only when there is one.
void RawReply(std::ostream& out, const client::RawReply& raw, bool json) {
  const auto& reply = raw.reply;
  if (json) {
    // The object stays open here so that the decoded fields can follow; the brace after them
    // closes it in both cases.
    out << "{\"reply\":" << JsonString(HexBytes(raw.bytes, ""));
    if (reply) {
      out << ",\"id\":" << JsonString(IdText(reply->deviceId))
          << ",\"product_id\":" << JsonString(Hex16(reply->productId))
          << ",\"status\":" << int{reply->status}
          << ",\"payload\":" << JsonString(HexBytes(reply->payload, ""));
    }
    out << "}\n";
    return;
  }
  out << HexBytes(raw.bytes) << "\n";
  if (reply) {
    out << "id " << IdText(reply->deviceId) << "  product " << Hex16(reply->productId)
        << "  status " << int{reply->status} << " (" << StatusName(reply->status) << ")  "
        << reply->payload.size() << " payload bytes\n";
  }
}

}  // namespace halcy::client::output
