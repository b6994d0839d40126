/*
 * Holds the ownership rules of Connection and LocalFile, plus the small helpers that need no
 * platform call. Each object owns one descriptor, with -1 for none; a move hands it over and
 * leaves -1 behind, so it is closed once.
 */
#include "halcy_client.h"

#include <utility>

namespace halcy::client {

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      endpoint_(std::move(other.endpoint_)),
      error_(std::move(other.error_)) {}

// Closes its own descriptor before taking the other's, which would otherwise leak; the self-check
// keeps it from closing the one it is about to keep.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    endpoint_ = std::move(other.endpoint_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Connection Connection::Adopt(int fd) {
  Connection connection;
  connection.fd_ = fd;
  return connection;
}

// A failed Send returns at once, without waiting for a reply.
bool Connection::Exchange(std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply,
                          std::chrono::milliseconds timeout, const Tick& tick) {
  return Send(request) && Receive(reply, timeout, tick);
}

// Returns false so that callers can write `return Fail(...)`.
bool Connection::Fail(ErrorKind kind, std::string text) {
  error_ = {kind, std::move(text)};
  return false;
}

LocalFile::~LocalFile() { Close(); }

LocalFile::LocalFile(LocalFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace halcy::client
