/* The start-up benchmark's yardstick: the least a loopback server can do
   between exec and its first answer. It binds 127.0.0.1 on a free port,
   prints "port <n>", answers one HTTP request with "ok" and exits. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0)
    return 1;
  printf("port %d\n", ntohs(address.sin_port));
  fflush(stdout);
  int client = accept(listener, NULL, NULL);
  if (client < 0) return 1;
  char request[4096];
  if (read(client, request, sizeof request) <= 0) return 1;
  const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  if (write(client, answer, sizeof answer - 1) < 0) return 1;
  close(client);
  return 0;
}
