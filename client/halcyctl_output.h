#pragma once
// halcyctl's output: the lines for people and the JSON objects for scripts.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "halcy/client.h"

namespace halcy::client::output {

std::string Hex16(std::uint16_t value);
std::string JsonString(const std::string& text);
// "alto", or "unknown" for a product id of no model.
std::string LowerModelName(Model model);

void KeyboardList(std::ostream& out, const std::vector<Keyboard>& keyboards, bool json);
void Version(std::ostream& out, const ServiceVersion& version, bool json);
void Identity(std::ostream& out, const Keyboard& keyboard, const IdentifyInfo& info, bool json);
// The JSON line of a device command, refused or not.
void CommandJson(std::ostream& out, const Keyboard& keyboard, std::uint8_t command,
                 const Outcome& outcome);
void FlashJson(std::ostream& out, const Keyboard& keyboard, const std::string& path,
               const Result<FlashResult>& flash);
std::string SecondsText(double seconds);
// The elapsed time of an update: one line rewritten in place on a terminal,
// else a line at 1 s and every 5 s; nothing for scripts.
Connection::Tick Progress(std::ostream& err, bool interactive, bool json);
void RawReply(std::ostream& out, const client::RawReply& raw, bool json);

}  // namespace halcy::client::output
