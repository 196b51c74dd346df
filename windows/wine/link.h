/* The bus driver's connection to the modem server (link.c). Called at PASSIVE_LEVEL from the
 * bus's service thread only; blocking. */
#ifndef KORVA_WINE_LINK_H
#define KORVA_WINE_LINK_H

#include <stdint.h>

#include "wire.h"

/* Connects to the server on 127.0.0.1:port. Nonzero on success. */
int Link_Open(unsigned short port, uintptr_t* link);
/* Sends a request (with `out`, request->length bytes, for OUT and host-to-device control) and
 * receives its reply (IN data into `in`, at most inRoom bytes). Nonzero on success; zero when
 * the connection failed or the server broke the protocol. */
int Link_Exchange(uintptr_t link, const struct WireRequest* request, const void* out,
                  struct WireReply* reply, void* in, uint32_t inRoom);
void Link_Close(uintptr_t link);

#endif
