/*
 * Gives a test a directory that lives as long as one object and wraps client calls as gtest
 * expectations. A test builds its endpoint from `TempDir::Path`, opens it with `ConnectTo` and
 * passes that connection to `ExchangeOn` or `StaysSilent`. A failed connect or exchange marks the
 * test failed but does not end it, so the caller still gets a connection or reply back.
 */
#pragma once
// What the socket tests share: a temporary directory for the endpoint, and
// client calls that report their failure to the running test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "halcy_client.h"

namespace halcy::testing {

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/halcy-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy's destructor would remove the directory while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline client::Connection ConnectTo(const std::string& endpoint) {
  client::Connection connection;
  EXPECT_TRUE(connection.Connect(endpoint)) << connection.Error().text;
  return connection;
}

inline std::vector<std::uint8_t> ExchangeOn(client::Connection& connection,
                                            const std::vector<std::uint8_t>& request,
                                            std::chrono::milliseconds patience) {
  std::vector<std::uint8_t> reply;
  EXPECT_TRUE(connection.Exchange(request, reply, patience)) << connection.Error().text;
  return reply;
}

// True when nothing arrives within `quiet`.
inline bool StaysSilent(client::Connection& connection, std::chrono::milliseconds quiet) {
  std::vector<std::uint8_t> reply;
  // A closed connection also makes `Receive` fail, so only a time-out counts as silence.
  return !connection.Receive(reply, quiet) && connection.Error().kind == client::ErrorKind::Timeout;
}

}  // namespace halcy::testing
