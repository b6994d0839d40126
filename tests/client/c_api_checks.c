/* The C client API used from C, through its header alone, against a service
 * with an Alto, a Basso and a Corvo. Returns NULL when every check held, else
 * what failed. */

#include <stdio.h>
#include <string.h>

#include "halcy/halcy.h"

/* Drives one client handle through the library's calls in a fixed order: failures before a
   connection, listing, identify, colours and effects, flashing, raw requests and use after
   closing. The first check that fails ends the run, and the handle is freed on either way out.
   Later steps lean on earlier ones: the alto, basso and corvo pointers refer into the listed
   array, and marker values set at the start show whether a call wrote to its outputs. */
const char* HalcyCApiChecks(const char* endpoint, const char* good_hex, const char* bad_hex);

/* Static so that the returned text outlives the call; the next failure overwrites it. */
static char failure[512];

/* Needs a variable named client in scope. The last error is copied into failure before the handle
   is freed, and the NULL test is for the first check, which runs before the handle is known to
   exist. */
#define CHECK(condition, what)                                              \
  do {                                                                      \
    if (!(condition)) {                                                     \
      snprintf(failure, sizeof failure, "%s (line %d): %s", what, __LINE__, \
               client != NULL ? halcy_last_error(client) : "");             \
      halcy_client_free(client);                                            \
      return failure;                                                       \
    }                                                                       \
  } while (0)

/* The result points into the caller's array, so it follows later changes there and is valid only
   as long as the array. */
static const halcy_keyboard* Find(const halcy_keyboard* keyboards, size_t count,
                                  const char* model) {
  size_t i;
  for (i = 0; i < count; ++i) {
    if (strcmp(keyboards[i].model, model) == 0) return &keyboards[i];
  }
  return NULL;
}

const char* HalcyCApiChecks(const char* endpoint, const char* good_hex, const char* bad_hex) {
  halcy_client* client = halcy_client_new();
  halcy_keyboard keyboards[4] = {HALCY_KEYBOARD_INIT, HALCY_KEYBOARD_INIT, HALCY_KEYBOARD_INIT,
                                 HALCY_KEYBOARD_INIT};
  halcy_keyboard unsized;
  struct {
    halcy_keyboard keyboard;
    uint32_t later;
  } larger[3];
  size_t i;
  size_t count = 0;
  const halcy_keyboard *alto, *basso, *corvo;
  uint8_t version[3] = {9, 9, 9};
  char path[64];
  halcy_colour orange = {0xFF, 0x80, 0x00};
  uint8_t request[7] = {0, 0, 0, 0, 1, 0, 15};
  uint8_t reply[2];
  size_t reply_length = 0;
  uint8_t result = 0xAA;
  char missing[600];

  CHECK(client != NULL, "a new handle");
  CHECK(halcy_version() == HALCY_CLIENT_VERSION, "the library is the header's version");
  CHECK(strcmp(halcy_strerror(HALCY_TIMEOUT), "no connection or no reply in the time allowed") == 0,
        "a text for a code");
  CHECK(strcmp(halcy_strerror((halcy_error)99), "unknown error") == 0, "a text for any code");
  snprintf(missing, sizeof missing, "%s.missing", endpoint);
  CHECK(halcy_connect(client, missing, 1000) == HALCY_NOT_RUNNING, "no service there");
  CHECK(strstr(halcy_last_error(client), "not running") != NULL, "the reason is said");
  CHECK(halcy_list_keyboards(client, keyboards, 4, &count) == HALCY_CLOSED, "not connected");

  CHECK(halcy_connect(client, endpoint, 0) == HALCY_OK, "connect");
  CHECK(halcy_last_error(client)[0] == '\0', "no error text after success");
  CHECK(halcy_service_version(client, version) == HALCY_OK, "service version");
  CHECK(version[0] == 0 && version[1] == 0 && version[2] == 5, "service version 0.0.5");

  /* With room for one keyboard the call still succeeds and reports 3, so count can exceed the
     array and is no loop bound by itself. */
  CHECK(halcy_list_keyboards(client, keyboards, 1, &count) == HALCY_OK, "short list");
  CHECK(count == 3, "the count is of all keyboards, also beyond the array");
  CHECK(halcy_list_keyboards(client, keyboards, 4, &count) == HALCY_OK && count == 3, "list");
  alto = Find(keyboards, count, "alto");
  basso = Find(keyboards, count, "basso");
  corvo = Find(keyboards, count, "corvo");
  CHECK(alto != NULL && basso != NULL && corvo != NULL, "one keyboard of each model");
  CHECK(keyboards[0].size == sizeof(halcy_keyboard), "the size stays the caller's");
  /* A copy is changed instead of the listed element, because corvo is passed to later calls and
     needs its size. */
  memcpy(&unsized, corvo, sizeof unsized);
  unsized.size = 0;
  CHECK(halcy_commit(client, &unsized) == HALCY_BAD_ARGUMENT, "a keyboard without its size");
  keyboards[1].size = 0;
  CHECK(halcy_list_keyboards(client, keyboards, 4, &count) == HALCY_BAD_ARGUMENT,
        "a list with an element without its size");
  /* Restored because one of the three pointers found above refers to this element. */
  keyboards[1].size = sizeof(halcy_keyboard);
  /* A caller built with a later, larger struct: filled at its own stride,
   * its newer fields left alone. */
  for (i = 0; i < 3; ++i) {
    /* size tells the library how far apart the elements are. With the plain struct's size, the
       second keyboard would be written starting inside the first larger element. */
    larger[i].keyboard.size = sizeof larger[i];
    larger[i].later = 0xC0FFEEu;
  }
  CHECK(halcy_list_keyboards(client, &larger[0].keyboard, 3, &count) == HALCY_OK, "larger structs");
  CHECK(larger[2].keyboard.id == keyboards[2].id && larger[2].keyboard.size == sizeof larger[2] &&
            strcmp(larger[2].keyboard.model, keyboards[2].model) == 0,
        "the third at the caller's stride");
  CHECK(larger[0].later == 0xC0FFEEu && larger[2].later == 0xC0FFEEu, "newer fields untouched");
  CHECK(corvo->id == 0xFFFFFE02u && corvo->firmware[0] == 1 && corvo->firmware[2] == 2,
        "the Corvo's id and firmware");

  CHECK(halcy_identify(client, basso, version, path, sizeof path) == HALCY_OK, "identify");
  CHECK(strcmp(path, "basso-0:1") == 0 && version[1] == 4, "identify: path and firmware");
  /* A buffer of 4 holds three characters and the terminator, so "basso-0:1" becomes "bas"; the
     version pointer may be NULL. */
  CHECK(halcy_identify(client, basso, NULL, path, 4) == HALCY_OK && strcmp(path, "bas") == 0,
        "a path cut to fit, terminated");

  CHECK(halcy_set_key_colour(client, corvo, 5, orange) == HALCY_OK, "Corvo key colour");
  /* Success on either model is HALCY_OK, so only the status shows which reply came back: 0 here,
     20 from the Alto. */
  CHECK(halcy_last_status(client) == 0, "the Corvo answers ok");
  CHECK(halcy_set_key_colour(client, alto, 9, orange) == HALCY_OK, "Alto key colour");
  CHECK(halcy_last_status(client) == 20, "the Alto answers done");
  CHECK(halcy_set_key_effect(client, basso, 7, 135, orange, 4) == HALCY_OK, "Basso key effect");
  CHECK(halcy_set_key_effect(client, basso, -1, 8, orange, 0) == HALCY_OK, "all-keys effect");
  /* Key -1 stands for all keys; effect 8 is accepted with it and effect 3 is refused. */
  CHECK(halcy_set_key_effect(client, basso, -1, 3, orange, 0) == HALCY_BAD_ARGUMENT,
        "a per-key effect for all keys");
  CHECK(halcy_set_key_effect(client, basso, 256, 3, orange, 0) == HALCY_BAD_ARGUMENT,
        "a key out of range");
  CHECK(halcy_set_all_keys_colour(client, corvo, orange) == HALCY_OK, "all keys");
  CHECK(halcy_commit(client, basso) == HALCY_OK, "commit");
  CHECK(halcy_commit(client, corvo) == HALCY_NOT_SUPPORTED, "commit on a Corvo");
  CHECK(strstr(halcy_last_error(client), "commit is for Basso keyboards") != NULL,
        "the reason is said");

  CHECK(halcy_flash(client, alto, bad_hex, NULL, NULL, &result) == HALCY_BAD_FILE,
        "a bad firmware file");
  /* This has to run before the successful flash below, which overwrites the 0xAA set at the start. */
  CHECK(result == 0xAA, "no result byte without a reply");
  CHECK(halcy_flash(client, corvo, good_hex, NULL, NULL, &result) == HALCY_NOT_SUPPORTED,
        "flash a Corvo");
  CHECK(halcy_flash(client, alto, good_hex, NULL, NULL, &result) == HALCY_OK && result == 0,
        "flash");

  CHECK(halcy_raw_request(client, request, sizeof request, reply, sizeof reply, &reply_length) ==
            HALCY_OK,
        "raw request");
  /* The reply is 23 bytes but the buffer holds 2, so reply_length is the full length, not the
     bytes copied, and the status, which lies beyond the buffer, is read through halcy_last_status. */
  CHECK(reply_length == 23 && reply[0] == 0 && halcy_last_status(client) == 1,
        "the whole length of the raw reply, its status");
  CHECK(halcy_raw_request(client, request, 0, reply, sizeof reply, &reply_length) ==
            HALCY_BAD_ARGUMENT,
        "an empty raw request");

  halcy_close(client);
  /* Closing ends the connection but not the handle, which still answers and must be freed
     separately; CHECK frees it only on failure. */
  CHECK(halcy_commit(client, basso) == HALCY_CLOSED, "closed");
  halcy_client_free(client);
  return NULL;
}
