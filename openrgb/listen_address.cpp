/*
 * Reads and writes the "ADDR:PORT" form of a listen address. The port is checked first, then the
 * host, and any part that fails makes the whole result null.
 */
#include <charconv>

#include "net_poller.h"

namespace halcy::openrgb {
namespace {

bool ParseNumber(const std::string& text, unsigned max, unsigned& value) {
  // Five digits at most keep the value far from overflow; an empty part fails here.
  if (text.empty() || text.size() > 5) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

}  // namespace

std::string ListenAddress::Text() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  ListenAddress address;
  unsigned port = 0;
  if (!ParseNumber(text.substr(colon + 1), 65535, port)) return std::nullopt;
  address.port = static_cast<std::uint16_t>(port);
  if (host == "localhost") return address;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the host, so "1.2.3.4.5" fails on "4.5", which is not all
    // digits.
    const std::size_t dot = i < 3 ? host.find('.', start) : host.size();
    if (dot == std::string::npos) return std::nullopt;
    unsigned part = 0;
    if (!ParseNumber(host.substr(start, dot - start), 255, part)) return std::nullopt;
    address.ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(part);
    start = dot + 1;
  }
  return address;
}

}  // namespace halcy::openrgb
