/* An application outside the tree, in C: lists the keyboards and lights key
 * 5 of each. Built by scripts/sdk_package_test.sh with
 * `cc list_and_light.c $(pkg-config --cflags --libs halcy-client)`. */
#include <halcy/halcy.h>
#include <stdio.h>

int main(void) {
  halcy_keyboard keyboards[8];
  size_t count = 0, i;
  halcy_colour orange = {255, 128, 0};
  halcy_error error;
  halcy_client* client = halcy_client_new();
  if (client == NULL) return 2;
  for (i = 0; i < 8; ++i) keyboards[i].size = sizeof keyboards[i];
  error = halcy_connect(client, NULL, 0);
  if (error == HALCY_OK) error = halcy_list_keyboards(client, keyboards, 8, &count);
  for (i = 0; error == HALCY_OK && i < count && i < 8; ++i) {
    error = halcy_set_key_colour(client, &keyboards[i], 5, orange);
    printf("0x%08x %s %u.%u.%u\n", (unsigned)keyboards[i].id, keyboards[i].model,
           keyboards[i].firmware[0], keyboards[i].firmware[1], keyboards[i].firmware[2]);
  }
  if (error != HALCY_OK) {
    fprintf(stderr, "%s: %s\n", halcy_strerror(error), halcy_last_error(client));
  }
  halcy_client_free(client);
  return error == HALCY_OK ? 0 : 1;
}
