/* Linked against the system hidapi; run with libhidsim.so preloaded and two
   generic devices named in HIDSIM_DEVICES. */
#include <hidapi.h>
#include <stdio.h>

int main(void) {
  struct hid_device_info* devs = hid_enumerate(0, 0);
  if (devs == NULL) {
    fprintf(stderr, "no device: %ls\n", hid_error(NULL));
    return 1;
  }
  for (struct hid_device_info* cur = devs; cur != NULL; cur = cur->next) printf("%s ", cur->path);
  hid_device* dev = hid_open_path(devs->path);
  hid_free_enumeration(devs);
  if (dev == NULL) return 1;
  const unsigned char report[3] = {0x01, 0x02, 0x03};
  int written = hid_write(dev, report, sizeof report);
  hid_close(dev);
  if (written != 3) return 1;
  printf("ok\n");
  return 0;
}
