/* The messages between the Wine bus driver (usbbus.c) and the modem server (modemd.cpp): the
 * bus is the host controller, the server holds the device model and answers transactions.
 * One request, one reply, in order, over one TCP connection; little-endian, packed. A request
 * may carry a whole transfer's worth of packets: the server moves them one packet at a time
 * and stops at the first short packet, NAK, STALL or error, as the controller would. */
#ifndef KORVA_WINE_WIRE_H
#define KORVA_WINE_WIRE_H

#include <stdint.h>

enum {
  kWireControl = 1, /* a control request: setup, then `length` bytes of data stage */
  kWireIn = 2,      /* IN packets on `endpoint` into up to `length` bytes */
  kWireOut = 3,     /* OUT packets on `endpoint` from `length` bytes (0: one empty packet) */
  kWireWait = 4,    /* block until the device's generation differs from `generation`, or
                       `length` milliseconds have passed */
  kWireDevice = 5,  /* the device descriptor, as the bus reads it at plug time */
};

enum {
  kWireDone = 0,  /* the transfer ended: full length, or a short IN packet (`shortPacket`) */
  kWireNak = 1,   /* the device NAKed; `length` bytes moved before it */
  kWireStall = 2, /* STALL */
  kWireError = 3, /* a transaction error: `usbdStatus`, and `ntStatus` when not zero */
};

#pragma pack(push, 1)
struct WireRequest {
  uint8_t op;
  uint8_t endpoint;
  uint16_t maxPacket;
  uint32_t length;
  uint8_t setup[8];
  uint32_t generation;
};

struct WireReply {
  uint8_t kind;
  uint8_t shortPacket;
  uint16_t reserved;
  uint32_t length;
  uint32_t usbdStatus;
  uint32_t ntStatus;
  /* The device's change count when the server began the request: a WAIT given it returns as
   * soon as anything changed after that, so no change between two requests is missed. */
  uint32_t generation;
};
#pragma pack(pop)

/* The largest data stage or transfer a request carries. */
#define KORVA_WIRE_MAX_DATA (64u * 1024u)

#endif
