#ifndef HALCY_HALCY_H
#define HALCY_HALCY_H
/* The Halcy Tovi client library: the keyboards the service offers, their
 * lighting and the Alto's firmware, for C and for other languages' bindings.
 * Link with `pkg-config --cflags --libs halcy-client`, or in CMake with
 * find_package(HalcyClient) and the target Halcy::client.
 *
 * Errors: every call that can fail returns a halcy_error (HALCY_OK, 0, on
 * success). The handle also keeps, until its next call, the status byte of
 * the last reply (halcy_last_status) and a sentence saying what went wrong
 * (halcy_last_error); halcy_strerror names a code without a handle. No call
 * lets a C++ exception out, and none calls abort() on bad input.
 *
 * Threads: a handle is one connection. Use it from one thread at a time;
 * calls on one handle from two threads at once must be serialised by the
 * caller. The exceptions are halcy_cancel, which may be called from any
 * thread at any time while the handle exists, and the functions that take no
 * handle (halcy_version, halcy_strerror), which any thread may call at any
 * time. Different handles are independent.
 *
 * Blocking: the calls that talk to the service block the calling thread
 * until the reply comes, at most for the reply time-out (10 s unless
 * halcy_set_reply_timeout says otherwise); halcy_connect at most for its
 * connect time-out; halcy_flash at most for the flash time-out (600 s unless
 * halcy_set_flash_timeout says otherwise). The other calls do not block.
 *
 * Compatibility: within one major version, functions are only added and
 * structs only grow at their end; a struct carries its size in its first
 * field, set by the caller, so that the library never reads or writes past
 * what the caller's copy of this header knew. */

#include <stddef.h>
#include <stdint.h>

#include "halcy/wire.h"

/* The version of this header. halcy_version() gives the library's, which
 * may be newer than the header an application was built with (same major). */
#define HALCY_CLIENT_VERSION_MAJOR 1
#define HALCY_CLIENT_VERSION_MINOR 0
#define HALCY_CLIENT_VERSION_PATCH 0
#define HALCY_CLIENT_MAKE_VERSION(major, minor, patch) \
  (((uint32_t)(major) << 16) | ((uint32_t)(minor) << 8) | (uint32_t)(patch))
#define HALCY_CLIENT_VERSION                                                        \
  HALCY_CLIENT_MAKE_VERSION(HALCY_CLIENT_VERSION_MAJOR, HALCY_CLIENT_VERSION_MINOR, \
                            HALCY_CLIENT_VERSION_PATCH)

#if defined(_WIN32)
#if defined(HALCY_CLIENT_BUILD)
#define HALCY_CLIENT_API __declspec(dllexport)
#else
#define HALCY_CLIENT_API __declspec(dllimport)
#endif
#else
#define HALCY_CLIENT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct halcy_client halcy_client;

/* What a call returns; HALCY_OK (0) on success. New codes may be added in a
 * minor version: treat an unknown one as a failure (halcy_strerror names it). */
typedef enum halcy_error {
  HALCY_OK = 0,
  HALCY_NOT_RUNNING = 1,   /* no service at the endpoint */
  HALCY_ACCESS_DENIED = 2, /* this user may not use the service */
  HALCY_TIMEOUT = 3,       /* no connection or no reply in the time allowed */
  HALCY_CLOSED = 4,        /* the service closed the connection, or none is open */
  HALCY_IO = 5,            /* anything else on the way */
  HALCY_BAD_REPLY = 6,     /* a reply that makes no sense for the request */
  HALCY_REFUSED = 7,       /* the service or keyboard refused; see halcy_last_status */
  HALCY_NOT_SUPPORTED = 8, /* the keyboard's model has no such command; nothing sent */
  HALCY_BAD_FILE = 9,      /* the firmware file failed the local check; nothing sent */
  HALCY_BAD_ARGUMENT = 10, /* an argument out of range, or a null pointer; nothing sent */
  HALCY_CANCELLED = 11,    /* halcy_cancel or the progress callback stopped the wait */
  HALCY_NO_MEMORY = 12,    /* the library ran out of memory */
  HALCY_INTERNAL = 13,     /* a fault inside the library; the handle should be freed */
  HALCY_ERROR_FORCE_32_BITS_ = 0x7FFFFFFF /* keeps the enum 32 bits wide; never returned */
} halcy_error;

typedef struct halcy_colour {
  uint8_t r, g, b;
} halcy_colour;

/* One keyboard as the service lists it. Set `size` to sizeof(halcy_keyboard)
 * before passing one to the library, for instance with HALCY_KEYBOARD_INIT;
 * a keyboard filled by halcy_list_keyboards can be passed back as it is. */
typedef struct halcy_keyboard {
  uint32_t size;
  uint32_t id;         /* the service's id for it, for as long as it stays plugged in */
  uint16_t product_id; /* the USB product id */
  uint8_t firmware[3]; /* the firmware version, major first */
  char model[16];      /* "alto", "basso", "corvo"; "" for a product id of no model */
} halcy_keyboard;
#define HALCY_KEYBOARD_INIT \
  { sizeof(halcy_keyboard), 0, 0, {0, 0, 0}, "" }

/* Called by halcy_flash about ten times a second while the update runs, on
 * the thread that called halcy_flash, with the time since the request was
 * sent (the service sends no progress of its own). Return 0 to go on waiting,
 * anything else to stop waiting (halcy_flash then returns HALCY_CANCELLED).
 * It must not call the library with the same handle, except halcy_cancel. */
typedef int (*halcy_flash_progress)(uint32_t elapsed_ms, void* user_data);

/* The library's version, HALCY_CLIENT_MAKE_VERSION(major, minor, patch).
 * Never fails, never blocks; any thread. */
HALCY_CLIENT_API uint32_t halcy_version(void);

/* A short English text for `code` ("no reply in the time allowed"), also for
 * a code this version does not know. Static: never NULL, never freed.
 * Never blocks; any thread. */
HALCY_CLIENT_API const char* halcy_strerror(halcy_error code);

/* A new handle, not connected; NULL when out of memory. Time-outs start at
 * their defaults. Free it with halcy_client_free. Never blocks. */
HALCY_CLIENT_API halcy_client* halcy_client_new(void);
/* Closes the connection and frees the handle; NULL is ignored. No call on
 * the handle, halcy_cancel included, may run or follow. Never blocks. */
HALCY_CLIENT_API void halcy_client_free(halcy_client* client);

/* The status byte of the last reply (0 when none came, and for a NULL
 * handle). Never blocks. */
HALCY_CLIENT_API uint8_t halcy_last_status(const halcy_client* client);
/* What went wrong in the handle's last call, a sentence ("" after success,
 * "no client" for a NULL handle). The text belongs to the handle and stays
 * valid until its next call. Never blocks. */
HALCY_CLIENT_API const char* halcy_last_error(const halcy_client* client);

/* How long a reply to an ordinary request may take, in milliseconds; 0: the
 * default, 10 000. Applies from the next call on, connected or not.
 * Returns HALCY_OK, or HALCY_BAD_ARGUMENT for a NULL handle. Never blocks. */
HALCY_CLIENT_API halcy_error halcy_set_reply_timeout(halcy_client* client, uint32_t timeout_ms);
/* The same for halcy_flash; 0: the default, 600 000. */
HALCY_CLIENT_API halcy_error halcy_set_flash_timeout(halcy_client* client, uint32_t timeout_ms);

/* Connects to the service, closing any earlier connection first.
 * `endpoint` NULL or "": the default (HALCY_PIPE when set, else the
 * platform's). `timeout_ms` 0: 5 000. Blocks until connected, at most
 * `timeout_ms` (a busy service keeps new clients waiting).
 * Errors: HALCY_NOT_RUNNING, HALCY_ACCESS_DENIED, HALCY_TIMEOUT, HALCY_IO,
 * HALCY_BAD_ARGUMENT (NULL handle). */
HALCY_CLIENT_API halcy_error halcy_connect(halcy_client* client, const char* endpoint,
                                           uint32_t timeout_ms);
/* Closes the connection; the handle can connect again. NULL is ignored.
 * Never blocks. */
HALCY_CLIENT_API void halcy_close(halcy_client* client);

/* The calls below send one request and wait for its reply, at most for the
 * reply time-out. Besides the errors each names, any of them can return
 * HALCY_CLOSED (not connected, or the service went away), HALCY_TIMEOUT,
 * HALCY_IO, HALCY_BAD_REPLY, HALCY_NO_MEMORY, HALCY_INTERNAL, and
 * HALCY_BAD_ARGUMENT for a NULL handle or pointer or a halcy_keyboard whose
 * `size` was not set. HALCY_TIMEOUT closes the connection, since a reply
 * that comes late would be taken for the next call's: connect again. */

/* Fills up to `capacity` keyboards, in the service's order; `*count` is how
 * many the service listed (more than `capacity` when the array was too
 * small). Set `size` of every element first; `keyboards` may be NULL when
 * `capacity` is 0. */
HALCY_CLIENT_API halcy_error halcy_list_keyboards(halcy_client* client, halcy_keyboard* keyboards,
                                                  size_t capacity, size_t* count);
/* The service's version, three bytes. Errors: HALCY_REFUSED. */
HALCY_CLIENT_API halcy_error halcy_service_version(halcy_client* client, uint8_t version[3]);
/* The keyboard's firmware version (`firmware` may be NULL) and HID path:
 * `path` receives it cut to fit `path_size` and always terminated (NULL or
 * 0: not wanted). Errors: HALCY_REFUSED (no such keyboard now). */
HALCY_CLIENT_API halcy_error halcy_identify(halcy_client* client, const halcy_keyboard* keyboard,
                                            uint8_t firmware[3], char* path, size_t path_size);
/* One key's colour. `key` is the key code (Alto: the key index). A Basso
 * shows it after halcy_commit. Errors: HALCY_REFUSED, HALCY_NOT_SUPPORTED
 * (a product id of no model). */
HALCY_CLIENT_API halcy_error halcy_set_key_colour(halcy_client* client,
                                                  const halcy_keyboard* keyboard, uint8_t key,
                                                  halcy_colour colour);
/* A lighting effect on key `key` (0-255), or on all keys with -1; Basso and
 * Corvo. Errors: HALCY_REFUSED, HALCY_NOT_SUPPORTED (an Alto),
 * HALCY_BAD_ARGUMENT (`key` out of range, or an effect not of that kind). */
HALCY_CLIENT_API halcy_error halcy_set_key_effect(halcy_client* client,
                                                  const halcy_keyboard* keyboard, int key,
                                                  uint8_t effect, halcy_colour colour,
                                                  uint8_t param);
/* Every key one colour; Basso and Corvo. Errors: HALCY_REFUSED,
 * HALCY_NOT_SUPPORTED. */
HALCY_CLIENT_API halcy_error halcy_set_all_keys_colour(halcy_client* client,
                                                       const halcy_keyboard* keyboard,
                                                       halcy_colour colour);
/* Shows what was set on a Basso. Errors: HALCY_REFUSED, HALCY_NOT_SUPPORTED. */
HALCY_CLIENT_API halcy_error halcy_commit(halcy_client* client, const halcy_keyboard* keyboard);
/* Clears the lighting the service remembers for the keyboard, so that a
 * re-plug or a restart leaves it as it starts; any model.
 * Errors: HALCY_REFUSED (no such keyboard). */
HALCY_CLIENT_API halcy_error halcy_forget(halcy_client* client, const halcy_keyboard* keyboard);

/* Checks the Intel HEX file at `path` here, with this user's rights, then
 * has the service write it to an Alto. Blocks until the update ends, at most
 * for the flash time-out. `progress` (may be NULL) is called while it runs,
 * with `user_data`. `result`, when not NULL, receives the firmware result
 * byte whenever the service sent one (HALCY_FIRMWARE_FLASHED: done).
 * Errors: HALCY_BAD_FILE and HALCY_BAD_ARGUMENT (the file, or its path too
 * long; nothing sent), HALCY_NOT_SUPPORTED (not an Alto; nothing sent),
 * HALCY_REFUSED (the update failed: see `result`), HALCY_CANCELLED.
 * Cancelled (by halcy_cancel or by `progress`), it returns within about
 * 0.1 s and closes the connection: the update goes on in the service to its
 * end, and its late reply must not be taken for the next call's. Connect
 * again to go on. */
HALCY_CLIENT_API halcy_error halcy_flash(halcy_client* client, const halcy_keyboard* keyboard,
                                         const char* path, halcy_flash_progress progress,
                                         void* user_data, uint8_t* result);
/* Stops a halcy_flash running on `client` in another thread, which then
 * returns HALCY_CANCELLED. When none runs, nothing happens. Any thread,
 * never blocks; NULL is ignored. */
HALCY_CLIENT_API void halcy_cancel(halcy_client* client);

/* Sends `length` (1 to HALCY_WIRE_MESSAGE_MAX) bytes as one request; the
 * reply's bytes go to `reply`, cut to `capacity`, with `*reply_length` their
 * full count. `reply` may be NULL when `capacity` is 0. A request the service
 * does not answer ends in HALCY_TIMEOUT. */
HALCY_CLIENT_API halcy_error halcy_raw_request(halcy_client* client, const uint8_t* request,
                                               size_t length, uint8_t* reply, size_t capacity,
                                               size_t* reply_length);

#ifdef __cplusplus
}
#endif

#endif /* HALCY_HALCY_H */
