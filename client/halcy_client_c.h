#ifndef HALCY_CLIENT_C_H
#define HALCY_CLIENT_C_H
/* The client API for C and for other languages' bindings: an opaque handle,
 * plain structs, and for every call an error code, with the reply's status
 * byte and a readable text kept on the handle until the next call.
 * A handle is one connection; not thread-safe, one call at a time. */

#include <stddef.h>
#include <stdint.h>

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

/* What a call returns; HALCY_OK (0) on success. */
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
  HALCY_BAD_ARGUMENT = 10  /* an argument out of range, or a null pointer; nothing sent */
} halcy_error;

typedef struct halcy_colour {
  uint8_t r, g, b;
} halcy_colour;

/* One keyboard as the service lists it. */
typedef struct halcy_keyboard {
  uint32_t id;
  uint16_t product_id;
  char model[16]; /* "alto", "basso", "corvo"; "" for a product id of no model */
  uint8_t firmware[3];
} halcy_keyboard;

/* A new handle, not connected; NULL when out of memory. Free it with
 * halcy_client_free (which closes the connection). */
HALCY_CLIENT_API halcy_client* halcy_client_new(void);
HALCY_CLIENT_API void halcy_client_free(halcy_client* client);

/* The status byte of the last reply (0 when none came) and the text of the
 * last error ("" after success); the text belongs to the handle and stays
 * valid until its next call. */
HALCY_CLIENT_API uint8_t halcy_last_status(const halcy_client* client);
HALCY_CLIENT_API const char* halcy_last_error(const halcy_client* client);

/* `endpoint` NULL or "": the default (HALCY_PIPE, else the platform's).
 * `timeout_ms` 0: 5 s. */
HALCY_CLIENT_API halcy_error halcy_connect(halcy_client* client, const char* endpoint,
                                           uint32_t timeout_ms);
HALCY_CLIENT_API void halcy_close(halcy_client* client);

/* Fills up to `capacity` keyboards; `*count` is how many the service listed
 * (more than `capacity` when the array was too small). */
HALCY_CLIENT_API halcy_error halcy_list_keyboards(halcy_client* client, halcy_keyboard* keyboards,
                                                  size_t capacity, size_t* count);
HALCY_CLIENT_API halcy_error halcy_service_version(halcy_client* client, uint8_t version[3]);
/* `path` receives the HID path, cut to fit and always terminated. */
HALCY_CLIENT_API halcy_error halcy_identify(halcy_client* client, const halcy_keyboard* keyboard,
                                            uint8_t firmware[3], char* path, size_t path_size);
HALCY_CLIENT_API halcy_error halcy_set_key_colour(halcy_client* client,
                                                  const halcy_keyboard* keyboard, uint8_t key,
                                                  halcy_colour colour);
/* `key` 0-255, or -1 for an all-keys effect. */
HALCY_CLIENT_API halcy_error halcy_set_key_effect(halcy_client* client,
                                                  const halcy_keyboard* keyboard, int key,
                                                  uint8_t effect, halcy_colour colour,
                                                  uint8_t param);
HALCY_CLIENT_API halcy_error halcy_set_all_keys_colour(halcy_client* client,
                                                       const halcy_keyboard* keyboard,
                                                       halcy_colour colour);
HALCY_CLIENT_API halcy_error halcy_commit(halcy_client* client, const halcy_keyboard* keyboard);
/* Clears the lighting the service remembers for the keyboard. */
HALCY_CLIENT_API halcy_error halcy_forget(halcy_client* client, const halcy_keyboard* keyboard);
/* Checks the Intel HEX file here, then writes it to an Alto. `result`, when
 * not NULL, receives the firmware result byte whenever the service sent one
 * (0: flashed). */
HALCY_CLIENT_API halcy_error halcy_flash(halcy_client* client, const halcy_keyboard* keyboard,
                                         const char* path, uint8_t* result);
/* Sends `length` (1-1024) bytes as one request; the reply's bytes go to
 * `reply`, cut to `capacity`, with `*reply_length` their full count. */
HALCY_CLIENT_API halcy_error halcy_raw_request(halcy_client* client, const uint8_t* request,
                                               size_t length, uint8_t* reply, size_t capacity,
                                               size_t* reply_length);

#ifdef __cplusplus
}
#endif

#endif /* HALCY_CLIENT_C_H */
