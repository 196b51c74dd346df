/* The bus driver's connection to the modem server: a blocking TCP socket to 127.0.0.1. Kept in
 * its own file because it is built against the Win32 socket headers, which do not mix with the
 * kernel ones; under Wine a .sys runs in a user process, where Winsock is at hand. */
#include "link.h"

#include <winsock2.h>

int Link_Open(unsigned short port, uintptr_t* link) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&address, sizeof(address)) != 0) {
    closesocket(s);
    return 0;
  }
  /* One small request waits for its reply: Nagle's delay would stall every exchange. */
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof(on));
  *link = (uintptr_t)s;
  return 1;
}

static int SendAll(SOCKET s, const void* bytes, uint32_t length) {
  const char* p = (const char*)bytes;
  while (length > 0) {
    int sent = send(s, p, (int)length, 0);
    if (sent <= 0) return 0;
    p += sent;
    length -= (uint32_t)sent;
  }
  return 1;
}

static int ReceiveAll(SOCKET s, void* bytes, uint32_t length) {
  char* p = (char*)bytes;
  while (length > 0) {
    int got = recv(s, p, (int)length, 0);
    if (got <= 0) return 0;
    p += got;
    length -= (uint32_t)got;
  }
  return 1;
}

int Link_Exchange(uintptr_t link, const struct WireRequest* request, const void* out,
                  struct WireReply* reply, void* in, uint32_t inRoom) {
  SOCKET s = (SOCKET)link;
  if (!SendAll(s, request, sizeof(*request))) return 0;
  if (out != NULL && request->length > 0 && !SendAll(s, out, request->length)) return 0;
  if (!ReceiveAll(s, reply, sizeof(*reply))) return 0;
  const int hasData = request->op == kWireIn || request->op == kWireDevice ||
                      (request->op == kWireControl && (request->setup[0] & 0x80) != 0);
  if (!hasData) return 1; /* reply->length counts the bytes the device took */
  if (reply->length > inRoom) return 0;
  return ReceiveAll(s, in, reply->length);
}

void Link_Close(uintptr_t link) {
  closesocket((SOCKET)link);
}
