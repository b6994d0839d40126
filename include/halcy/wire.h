#ifndef HALCY_WIRE_H
#define HALCY_WIRE_H
/* What travels on the service's socket (a named pipe on Windows), byte for
 * byte, as far as an application needs it for halcy_raw_request. The service
 * takes these values from here too, so they cannot drift apart. Plain C. */

/* Request: device id (4 bytes), kind (2), command (1), arguments.
 * Reply: device id (4), product id (2), status (1), payload.
 * Integers are little-endian. */
#define HALCY_WIRE_HEADER_SIZE 7
/* The largest request and the largest reply, in bytes. */
#define HALCY_WIRE_MESSAGE_MAX 1024

/* Request kinds. */
#define HALCY_KIND_QUERY 0
#define HALCY_KIND_COMMAND 1

/* Status bytes of a reply. */
#define HALCY_STATUS_OK 0
#define HALCY_STATUS_RESULT 1
#define HALCY_STATUS_FAILED 2
#define HALCY_STATUS_DONE 20
#define HALCY_STATUS_DATA 21
#define HALCY_STATUS_DEVICE_ERROR 49

/* Commands the service itself answers, for any device id. */
#define HALCY_COMMAND_DEVICE_INFO_LIST 13
#define HALCY_COMMAND_SERVICE_VERSION 15
/* Clears the lighting the service remembers for one keyboard. */
#define HALCY_COMMAND_FORGET_LIGHTING 14
/* A query every keyboard answers: firmware version and HID path. */
#define HALCY_COMMAND_IDENTIFY 47

/* Lighting commands. */
#define HALCY_COMMAND_KEY_COLOR 1
#define HALCY_COMMAND_ALL_KEYS_COLOR 2
#define HALCY_COMMAND_COMMIT 255
#define HALCY_COMMAND_ALTO_LIGHTING 40
#define HALCY_COMMAND_ALTO_FIRMWARE 0xF0

/* The result byte of a firmware update (status HALCY_STATUS_RESULT). Every
 * early stop has its own value, so that no failure reads as a finished one. */
#define HALCY_FIRMWARE_FLASHED 0        /* all 1150 blocks acknowledged */
#define HALCY_FIRMWARE_CANNOT_OPEN 1    /* the file cannot be opened for reading */
#define HALCY_FIRMWARE_BAD_PATH 2       /* the path does not match its length byte */
#define HALCY_FIRMWARE_BAD_FILE 3       /* not a valid Intel HEX file; nothing was sent */
#define HALCY_FIRMWARE_HEADER_REFUSED 4 /* the keyboard did not acknowledge the header */
#define HALCY_FIRMWARE_BLOCK_REFUSED 5  /* a block was refused; later blocks not sent */
#define HALCY_FIRMWARE_KEYBOARD_GONE 6  /* the keyboard went away during the upload */
#define HALCY_FIRMWARE_STOPPING 7       /* the service began to stop; upload abandoned */
#define HALCY_FIRMWARE_NO_MEMORY 255    /* no memory for the path or the image */

/* The longest firmware path a request carries, and the largest firmware file
 * a client sends and the service reads. */
#define HALCY_FIRMWARE_PATH_MAX 255
#define HALCY_FIRMWARE_FILE_MAX (4u << 20)

/* Where the service listens unless HALCY_PIPE names another endpoint. */
#define HALCY_DEFAULT_ENDPOINT_LINUX "/run/halcy/halcy_pipe"
#define HALCY_DEFAULT_ENDPOINT_WINDOWS "\\\\.\\PIPE\\halcy_pipe"

#endif /* HALCY_WIRE_H */
