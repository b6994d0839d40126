#include "halcy_client.h"

#include <utility>

namespace halcy::client {

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      endpoint_(std::move(other.endpoint_)),
      error_(std::move(other.error_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    endpoint_ = std::move(other.endpoint_);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool Connection::Fail(ErrorKind kind, std::string text) {
  error_ = {kind, std::move(text)};
  return false;
}

}  // namespace halcy::client
