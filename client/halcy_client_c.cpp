/*
 * Wraps the typed client in a C interface of plain structs and error codes. Most calls run their
 * body inside Guard, which turns exceptions into codes; the body checks the caller's pointers,
 * converts the structs, runs the typed call and ends in Keep, which stores the status byte and
 * text in the handle for halcy_last_status and halcy_last_error. A handle serves one call at a
 * time, except that halcy_cancel may come from another thread while halcy_flash waits; the two
 * meet only in the handle's flash fields.
 */
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "halcy/client.h"
#include "halcy/halcy.h"

using halcy::client::Client;
using halcy::client::ClientOptions;
using halcy::client::Colour;
using halcy::client::ErrorKind;
using halcy::client::Keyboard;
using halcy::client::Result;

// What a C caller holds as an opaque handle. `status` and `error` describe the latest call that
// reported through Keep or Fail and are overwritten by the next one.
struct halcy_client {
  Client client;
  std::uint8_t status = 0;
  std::string error;
  // halcy_cancel's side: whether a flash waits, and whether it was told to stop.
  std::mutex flashLock;
  // Read and written under flashLock. A cancel that finds it false is dropped, so it cannot stop a
  // flash started later.
  bool flashing = false;
  // Atomic because the flash's tick reads it without taking the lock.
  std::atomic<bool> cancelled{false};
};

namespace {

// There is no default label, so compilers that check enum switches can point out a kind added
// without a code. The return at the end covers values outside the enum.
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

// Ends a call that reached the typed client. The status is 0 unless a reply with a header came.
// After a time-out the handle is left unconnected, and the caller has to connect again before the
// next request. Copying the text may throw, so this has to run inside Guard.
template <class T>
halcy_error Keep(halcy_client* handle, const Result<T>& result) {
  handle->status = result.replied ? result.status : 0;
  handle->error = result.error;
  // A reply that comes after its time-out would be read as the next call's.
  if (result.kind == ErrorKind::Timeout) handle->client.Close();
  return CodeOf(result.kind);
}

// For failures found on this side; the status is cleared so that an earlier call's byte is not
// taken for this one's.
halcy_error Fail(halcy_client* handle, halcy_error code, const char* text) {
  handle->status = 0;
  // Guard calls this from its catch blocks, where a second exception would go on into the C
  // caller.
  try {
    handle->error = text;
  } catch (...) {
    handle->error.clear();  // no memory even for the text; the code says it
  }
  return code;
}

halcy_error BadArgument(halcy_client* handle, const char* text) {
  return Fail(handle, HALCY_BAD_ARGUMENT, text);
}

constexpr const char* kNoKeyboard = "no keyboard, or its size field not set";
// Often enough that a cancel is seen within about a tenth of a second.
constexpr std::chrono::milliseconds kFlashTickEvery{100};

// Thrown from a flash's tick to stop its wait; it never leaves this file.
struct FlashCancelled {};

// The smallest halcy_keyboard a caller may pass: the first version's.
constexpr std::uint32_t kKeyboardSizeV1 = offsetof(halcy_keyboard, model) + 16;
// Callers built against another header pass structs of their own size, so the fields they know
// must keep their places.
static_assert(sizeof(halcy_keyboard) == 32, "halcy_keyboard changed: only grow it at its end");

// Runs one call's body with nothing escaping into C.
template <class Body>
halcy_error Guard(halcy_client* handle, Body&& body) {
  // Without a handle there is nowhere to keep a text, so only the code is returned.
  if (handle == nullptr) return HALCY_BAD_ARGUMENT;
  try {
    return body();
  } catch (const FlashCancelled&) {
    // The update's reply is still to come; closing keeps it from being read as the answer to a
    // later request. The caller must connect again.
    handle->client.Close();
    return Fail(handle, HALCY_CANCELLED,
                "the wait for the update was cancelled; the update goes on in the service");
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, so that lack of memory keeps its own code.
    return Fail(handle, HALCY_NO_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Fail(handle, HALCY_INTERNAL, e.what());
  } catch (...) {
    return Fail(handle, HALCY_INTERNAL, "a fault inside the client library");
  }
}

// A larger size is accepted, as from a caller whose header has more fields; a zeroed struct whose
// size was never set is not.
bool SizeSet(const halcy_keyboard* keyboard) {
  return keyboard != nullptr && keyboard->size >= kKeyboardSizeV1;
}

// 0 asks for the fallback: 2500 gives 2.5 seconds, 0 gives whatever the caller passes as default.
std::chrono::milliseconds OrDefault(std::uint32_t ms, std::chrono::milliseconds fallback) {
  return ms != 0 ? std::chrono::milliseconds(ms) : fallback;
}

// The keyboard as the typed API knows it: the model follows the product id.
Keyboard FromC(const halcy_keyboard& keyboard) {
  Keyboard k;
  k.deviceId = keyboard.id;
  k.productId = keyboard.product_id;
  // The model text in the caller's struct is ignored, so changing it does not change which
  // commands are allowed.
  k.model = halcy::client::ModelOfProduct(keyboard.product_id);
  std::copy(keyboard.firmware, keyboard.firmware + 3, k.version);
  return k;
}

Colour FromC(halcy_colour colour) { return {colour.r, colour.g, colour.b}; }

// Cuts what does not fit and ends the text with a zero in any case: 20 characters into 16 bytes
// leave 15 and the terminator. A null or zero-sized target is skipped, which makes such outputs
// optional.
void CopyText(const std::string& text, char* to, std::size_t size) {
  if (to == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

}  // namespace

extern "C" {

uint32_t halcy_version(void) {
  return HALCY_CLIENT_MAKE_VERSION(HALCY_CLIENT_VERSION_MAJOR, HALCY_CLIENT_VERSION_MINOR,
                                   HALCY_CLIENT_VERSION_PATCH);
}

// Returns string constants, so the caller frees nothing and may keep the pointer. Numbers outside
// the list, as C allows in an enum, get the default text.
const char* halcy_strerror(halcy_error code) {
  switch (code) {
    case HALCY_OK:
      return "success";
    case HALCY_NOT_RUNNING:
      return "the service is not running";
    case HALCY_ACCESS_DENIED:
      return "this user may not use the service";
    case HALCY_TIMEOUT:
      return "no connection or no reply in the time allowed";
    case HALCY_CLOSED:
      return "not connected, or the service closed the connection";
    case HALCY_IO:
      return "input/output error on the connection";
    case HALCY_BAD_REPLY:
      return "the service sent a reply that makes no sense";
    case HALCY_REFUSED:
      return "the service or the keyboard refused the request";
    case HALCY_NOT_SUPPORTED:
      return "the keyboard's model has no such command";
    case HALCY_BAD_FILE:
      return "the firmware file is not valid";
    case HALCY_BAD_ARGUMENT:
      return "an argument is out of range or missing";
    case HALCY_CANCELLED:
      return "cancelled";
    case HALCY_NO_MEMORY:
      return "out of memory";
    case HALCY_INTERNAL:
      return "a fault inside the client library";
    default:
      return "unknown error";
  }
}

// Null when the handle could not be made; there is no handle yet to carry a reason. The new client
// is not connected.
halcy_client* halcy_client_new(void) {
  try {
    return new halcy_client();
  } catch (...) {
    return nullptr;
  }
}

// Null is allowed, as for any delete. The connection closes with the handle, and no other thread
// may still be using it, halcy_cancel included.
void halcy_client_free(halcy_client* client) { delete client; }

uint8_t halcy_last_status(const halcy_client* client) {
  return client != nullptr ? client->status : 0;
}

// The pointer leads into the handle's own string: it holds until the next call that reports on
// this handle, or until the handle is freed. Copy the text to keep it longer.
const char* halcy_last_error(const halcy_client* client) {
  return client != nullptr ? client->error.c_str() : "no client";
}

halcy_error halcy_set_reply_timeout(halcy_client* client, uint32_t timeout_ms) {
  return Guard(client, [&] {
    // A 0 brings back the library's own default, taken from fresh options, not the value set
    // before.
    client->client.options().replyTimeout = OrDefault(timeout_ms, ClientOptions{}.replyTimeout);
    // Reporting an empty outcome clears the previous call's status and error text.
    return Keep(client, halcy::client::Outcome{});
  });
}

halcy_error halcy_set_flash_timeout(halcy_client* client, uint32_t timeout_ms) {
  return Guard(client, [&] {
    client->client.options().flashTimeout = OrDefault(timeout_ms, ClientOptions{}.flashTimeout);
    return Keep(client, halcy::client::Outcome{});
  });
}

halcy_error halcy_connect(halcy_client* client, const char* endpoint, uint32_t timeout_ms) {
  return Guard(client, [&] {
    client->client.options().connectTimeout = OrDefault(timeout_ms, ClientOptions{}.connectTimeout);
    // A null endpoint becomes an empty one, for which Connect takes the default pipe endpoint.
    return Keep(client, client->client.Connect(endpoint != nullptr ? endpoint : ""));
  });
}

// Keeps the handle, which can connect again, and leaves its last status and error as they were.
void halcy_close(halcy_client* client) {
  if (client == nullptr) return;
  try {
    client->client.Close();
  } catch (...) {
  }
}

// Fills up to `capacity` elements and sets `count` to the number of keyboards found, which may be
// larger. A null array with capacity 0 asks for the count alone.
halcy_error halcy_list_keyboards(halcy_client* client, halcy_keyboard* keyboards, size_t capacity,
                                 size_t* count) {
  return Guard(client, [&] {
    if (count == nullptr || (keyboards == nullptr && capacity != 0)) {
      return BadArgument(client, "no place for the keyboards");
    }
    // The caller's elements are as large as its header made them.
    const std::size_t stride = capacity != 0 ? keyboards[0].size : 0;
    // Steps in bytes by the caller's element size; plain indexing would use this library's size
    // and land inside the wrong element when the two differ.
    auto at = [&](std::size_t i) {
      return reinterpret_cast<halcy_keyboard*>(reinterpret_cast<char*>(keyboards) + i * stride);
    };
    // All elements are checked before the service is asked. A differing size would mean the array
    // is not laid out in steps of `stride`.
    for (std::size_t i = 0; i < capacity; ++i) {
      if (at(i)->size < kKeyboardSizeV1 || at(i)->size != stride) {
        return BadArgument(client, "set size of every halcy_keyboard to sizeof(halcy_keyboard)");
      }
    }
    auto list = client->client.ListKeyboards();
    *count = list.value.size();
    // With room for 2 and 5 keyboards found, two are written and `count` says 5. After a failure
    // the list is empty, so `count` is 0 and nothing is written.
    for (std::size_t i = 0; i < list.value.size() && i < capacity; ++i) {
      const Keyboard& k = list.value[i];
      // Built in full first, zeroed, then copied past the leading size field up to the smaller of
      // the two struct sizes. With 32 bytes here and 40 at the caller, the caller's last 8 stay
      // untouched.
      halcy_keyboard out{};
      out.size = sizeof out;
      out.id = k.deviceId;
      out.product_id = k.productId;
      CopyText(k.modelName, out.model, sizeof out.model);
      std::copy(k.version, k.version + 3, out.firmware);
      // Only as much as the caller's struct holds; its size stays its own.
      std::memcpy(reinterpret_cast<char*>(at(i)) + sizeof out.size,
                  reinterpret_cast<const char*>(&out) + sizeof out.size,
                  std::min<std::size_t>(stride, sizeof out) - sizeof out.size);
    }
    return Keep(client, list);
  });
}

halcy_error halcy_service_version(halcy_client* client, uint8_t version[3]) {
  return Guard(client, [&] {
    if (version == nullptr) return BadArgument(client, "no place for the version");
    auto result = client->client.Version();
    // Copied after a failure too; the version is then 0, 0, 0, and the returned code tells the
    // difference.
    std::copy(result.value.version, result.value.version + 3, version);
    return Keep(client, result);
  });
}

// `firmware` and `path` are both optional: a null is skipped, and a path too long for its buffer
// is cut.
halcy_error halcy_identify(halcy_client* client, const halcy_keyboard* keyboard,
                           uint8_t firmware[3], char* path, size_t path_size) {
  return Guard(client, [&] {
    if (!SizeSet(keyboard)) return BadArgument(client, kNoKeyboard);
    auto result = client->client.Identify(FromC(*keyboard));
    if (firmware != nullptr) std::copy(result.value.version, result.value.version + 3, firmware);
    CopyText(result.value.path, path, path_size);
    return Keep(client, result);
  });
}

halcy_error halcy_set_key_colour(halcy_client* client, const halcy_keyboard* keyboard, uint8_t key,
                                 halcy_colour colour) {
  return Guard(client, [&] {
    if (!SizeSet(keyboard)) return BadArgument(client, kNoKeyboard);
    return Keep(client, client->client.SetKeyColour(FromC(*keyboard), key, FromC(colour)));
  });
}

halcy_error halcy_set_key_effect(halcy_client* client, const halcy_keyboard* keyboard, int key,
                                 uint8_t effect, halcy_colour colour, uint8_t param) {
  return Guard(client, [&] {
    if (!SizeSet(keyboard)) return BadArgument(client, kNoKeyboard);
    // Checked while the key is still an int: cast first, 256 would become key 0 and colour the
    // wrong key.
    if (key < -1 || key > 255) return BadArgument(client, "a key is 0 to 255, or -1 for all keys");
    // Stays empty for -1, which the typed call takes as all keys; 0 is an ordinary key.
    std::optional<std::uint8_t> target;
    if (key >= 0) target = static_cast<std::uint8_t>(key);
    return Keep(client, client->client.SetKeyEffect(FromC(*keyboard), target, effect, FromC(colour),
                                                    param));
  });
}

halcy_error halcy_set_all_keys_colour(halcy_client* client, const halcy_keyboard* keyboard,
                                      halcy_colour colour) {
  return Guard(client, [&] {
    if (!SizeSet(keyboard)) return BadArgument(client, kNoKeyboard);
    return Keep(client, client->client.SetAllKeysColour(FromC(*keyboard), FromC(colour)));
  });
}

// A model without a commit command gives HALCY_NOT_SUPPORTED, with nothing sent.
halcy_error halcy_commit(halcy_client* client, const halcy_keyboard* keyboard) {
  return Guard(client, [&] {
    if (!SizeSet(keyboard)) return BadArgument(client, kNoKeyboard);
    return Keep(client, client->client.Commit(FromC(*keyboard)));
  });
}

// Works for any model, and an unknown keyboard comes back as HALCY_REFUSED.
halcy_error halcy_forget(halcy_client* client, const halcy_keyboard* keyboard) {
  return Guard(client, [&] {
    if (!SizeSet(keyboard)) return BadArgument(client, kNoKeyboard);
    return Keep(client, client->client.Forget(FromC(*keyboard)));
  });
}

// Blocks until the update ends, the time runs out or the wait is cancelled. `result` is written
// only when the service gave a result byte, which includes a failed update: the code is then
// HALCY_REFUSED and the byte says why. Otherwise the caller's variable is left alone.
halcy_error halcy_flash(halcy_client* client, const halcy_keyboard* keyboard, const char* path,
                        halcy_flash_progress progress, void* user_data, uint8_t* result) {
  return Guard(client, [&] {
    if (!SizeSet(keyboard) || path == nullptr) {
      return BadArgument(client, "no keyboard or no file");
    }
    {
      // Clears a cancel left from an earlier flash. halcy_cancel tests and sets under the same
      // lock, so its request falls either wholly before this reset or wholly after it.
      std::lock_guard<std::mutex> guard(client->flashLock);
      client->flashing = true;
      client->cancelled = false;
    }
    // A destructor, so that the flag also drops when FlashCancelled unwinds the call; that happens
    // before Guard's handler runs.
    struct Done {
      halcy_client* client;
      ~Done() {
        std::lock_guard<std::mutex> guard(client->flashLock);
        client->flashing = false;
      }
    } done{client};
    auto tick = [&](std::chrono::milliseconds waited) {
      // Looked at before the callback, so a flash without a progress function can be cancelled as
      // well.
      if (client->cancelled) throw FlashCancelled{};
      if (progress == nullptr) return;
      int stop = 1;  // a callback that throws (from C++) stops the wait too
      try {
        stop = progress(static_cast<uint32_t>(waited.count()), user_data);
      } catch (...) {
      }
      // Any value but 0 from the callback ends the wait.
      if (stop != 0) throw FlashCancelled{};
    };
    // Stays set in the options afterwards; the other calls here pass no tick, so only flashes
    // notice it.
    client->client.options().tickEvery = kFlashTickEvery;
    auto flash = client->client.Flash(FromC(*keyboard), std::string(path), tick);
    if (result != nullptr && flash.value.finished) *result = flash.value.result;
    return Keep(client, flash);
  });
}

// Returns at once without waiting for the flash to stop; the waiting thread sees the flag at its
// next tick. It leaves status and error alone, since they belong to the thread inside halcy_flash.
void halcy_cancel(halcy_client* client) {
  if (client == nullptr) return;
  try {
    std::lock_guard<std::mutex> guard(client->flashLock);
    if (client->flashing) client->cancelled = true;
  } catch (...) {
    client->cancelled = true;  // the lock failed; a flash still sees the flag
  }
}

halcy_error halcy_raw_request(halcy_client* client, const uint8_t* request, size_t length,
                              uint8_t* reply, size_t capacity, size_t* reply_length) {
  return Guard(client, [&] {
    if (request == nullptr || reply_length == nullptr || (reply == nullptr && capacity != 0)) {
      return BadArgument(client, "no request or no place for the reply");
    }
    auto raw = client->client.Raw(std::span<const std::uint8_t>(request, length));
    *reply_length = raw.value.bytes.size();
    // Copies what fits while `reply_length` gives the full size: a reply of 100 bytes with room
    // for 64 leaves 64 in the buffer and 100 in the length, so a larger length tells the caller
    // that bytes were cut.
    std::copy_n(raw.value.bytes.begin(), std::min(capacity, raw.value.bytes.size()), reply);
    return Keep(client, raw);
  });
}

}  // extern "C"
