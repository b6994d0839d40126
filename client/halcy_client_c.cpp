#include "halcy_client_c.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "halcy/client.h"

using halcy::client::Client;
using halcy::client::ClientOptions;
using halcy::client::Colour;
using halcy::client::ErrorKind;
using halcy::client::Keyboard;
using halcy::client::Result;

struct halcy_client {
  Client client;
  std::uint8_t status = 0;
  std::string error;
};

namespace {

halcy_error CodeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None:
      return HALCY_OK;
    case ErrorKind::NotRunning:
      return HALCY_NOT_RUNNING;
    case ErrorKind::AccessDenied:
      return HALCY_ACCESS_DENIED;
    case ErrorKind::Timeout:
      return HALCY_TIMEOUT;
    case ErrorKind::Closed:
      return HALCY_CLOSED;
    case ErrorKind::Io:
      return HALCY_IO;
    case ErrorKind::BadReply:
      return HALCY_BAD_REPLY;
    case ErrorKind::Refused:
      return HALCY_REFUSED;
    case ErrorKind::NotSupported:
      return HALCY_NOT_SUPPORTED;
    case ErrorKind::BadFile:
      return HALCY_BAD_FILE;
    case ErrorKind::BadArgument:
      return HALCY_BAD_ARGUMENT;
  }
  return HALCY_IO;
}

template <class T>
halcy_error Keep(halcy_client* handle, const Result<T>& result) {
  handle->status = result.replied ? result.status : 0;
  handle->error = result.error;
  return CodeOf(result.kind);
}

halcy_error BadArgument(halcy_client* handle, const char* text) {
  handle->status = 0;
  handle->error = text;
  return HALCY_BAD_ARGUMENT;
}

// The keyboard as the typed API knows it: the model follows the product id.
Keyboard FromC(const halcy_keyboard& keyboard) {
  Keyboard k;
  k.deviceId = keyboard.id;
  k.productId = keyboard.product_id;
  k.model = halcy::client::ModelOfProduct(keyboard.product_id);
  std::copy(keyboard.firmware, keyboard.firmware + 3, k.version);
  return k;
}

Colour FromC(halcy_colour colour) { return {colour.r, colour.g, colour.b}; }

void CopyText(const std::string& text, char* to, std::size_t size) {
  if (to == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

}  // namespace

extern "C" {

halcy_client* halcy_client_new(void) { return new (std::nothrow) halcy_client(); }

void halcy_client_free(halcy_client* client) { delete client; }

uint8_t halcy_last_status(const halcy_client* client) {
  return client != nullptr ? client->status : 0;
}

const char* halcy_last_error(const halcy_client* client) {
  return client != nullptr ? client->error.c_str() : "no client";
}

halcy_error halcy_connect(halcy_client* client, const char* endpoint, uint32_t timeout_ms) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  ClientOptions options;
  if (timeout_ms != 0) options.connectTimeout = std::chrono::milliseconds(timeout_ms);
  client->client = Client(options);
  return Keep(client, client->client.Connect(endpoint != nullptr ? endpoint : ""));
}

void halcy_close(halcy_client* client) {
  if (client != nullptr) client->client.Close();
}

halcy_error halcy_list_keyboards(halcy_client* client, halcy_keyboard* keyboards, size_t capacity,
                                 size_t* count) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (count == nullptr || (keyboards == nullptr && capacity != 0)) {
    return BadArgument(client, "no place for the keyboards");
  }
  auto list = client->client.ListKeyboards();
  *count = list.value.size();
  for (std::size_t i = 0; i < list.value.size() && i < capacity; ++i) {
    const Keyboard& k = list.value[i];
    halcy_keyboard& out = keyboards[i];
    out = {};
    out.id = k.deviceId;
    out.product_id = k.productId;
    CopyText(k.modelName, out.model, sizeof out.model);
    std::copy(k.version, k.version + 3, out.firmware);
  }
  return Keep(client, list);
}

halcy_error halcy_service_version(halcy_client* client, uint8_t version[3]) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (version == nullptr) return BadArgument(client, "no place for the version");
  auto result = client->client.Version();
  std::copy(result.value.version, result.value.version + 3, version);
  return Keep(client, result);
}

halcy_error halcy_identify(halcy_client* client, const halcy_keyboard* keyboard,
                           uint8_t firmware[3], char* path, size_t path_size) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (keyboard == nullptr) return BadArgument(client, "no keyboard");
  auto result = client->client.Identify(FromC(*keyboard));
  if (firmware != nullptr) std::copy(result.value.version, result.value.version + 3, firmware);
  CopyText(result.value.path, path, path_size);
  return Keep(client, result);
}

halcy_error halcy_set_key_colour(halcy_client* client, const halcy_keyboard* keyboard, uint8_t key,
                                 halcy_colour colour) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (keyboard == nullptr) return BadArgument(client, "no keyboard");
  return Keep(client, client->client.SetKeyColour(FromC(*keyboard), key, FromC(colour)));
}

halcy_error halcy_set_key_effect(halcy_client* client, const halcy_keyboard* keyboard, int key,
                                 uint8_t effect, halcy_colour colour, uint8_t param) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (keyboard == nullptr) return BadArgument(client, "no keyboard");
  if (key < -1 || key > 255) return BadArgument(client, "a key is 0 to 255, or -1 for all keys");
  std::optional<std::uint8_t> target;
  if (key >= 0) target = static_cast<std::uint8_t>(key);
  return Keep(client,
              client->client.SetKeyEffect(FromC(*keyboard), target, effect, FromC(colour), param));
}

halcy_error halcy_set_all_keys_colour(halcy_client* client, const halcy_keyboard* keyboard,
                                      halcy_colour colour) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (keyboard == nullptr) return BadArgument(client, "no keyboard");
  return Keep(client, client->client.SetAllKeysColour(FromC(*keyboard), FromC(colour)));
}

halcy_error halcy_commit(halcy_client* client, const halcy_keyboard* keyboard) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (keyboard == nullptr) return BadArgument(client, "no keyboard");
  return Keep(client, client->client.Commit(FromC(*keyboard)));
}

halcy_error halcy_forget(halcy_client* client, const halcy_keyboard* keyboard) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (keyboard == nullptr) return BadArgument(client, "no keyboard");
  return Keep(client, client->client.Forget(FromC(*keyboard)));
}

halcy_error halcy_flash(halcy_client* client, const halcy_keyboard* keyboard, const char* path,
                        uint8_t* result) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (keyboard == nullptr || path == nullptr) return BadArgument(client, "no keyboard or no file");
  auto flash = client->client.Flash(FromC(*keyboard), std::string(path));
  if (result != nullptr && flash.value.finished) *result = flash.value.result;
  return Keep(client, flash);
}

halcy_error halcy_raw_request(halcy_client* client, const uint8_t* request, size_t length,
                              uint8_t* reply, size_t capacity, size_t* reply_length) {
  if (client == nullptr) return HALCY_BAD_ARGUMENT;
  if (request == nullptr || reply_length == nullptr || (reply == nullptr && capacity != 0)) {
    return BadArgument(client, "no request or no place for the reply");
  }
  auto raw = client->client.Raw(std::span<const std::uint8_t>(request, length));
  *reply_length = raw.value.bytes.size();
  std::copy_n(raw.value.bytes.begin(), std::min(capacity, raw.value.bytes.size()), reply);
  return Keep(client, raw);
}

}  // extern "C"
