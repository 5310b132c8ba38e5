/*
 * Binds a UDP socket to 127.0.0.1 at the port given and sends one datagram
 * to the second port given, printing each call's outcome ("bind ok",
 * "send refused: ..."): what KAGAMI's network checks decide is visible.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	struct sockaddr_in a = { .sin_family = AF_INET };
	int fd;

	if (argc != 3) {
		fprintf(stderr, "usage: kagami_net BIND-PORT SEND-PORT\n");
		return 2;
	}
	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		perror("socket");
		return 1;
	}
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(atoi(argv[1]));
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)))
		printf("bind refused: %s\n", strerror(errno));
	else
		printf("bind ok\n");
	a.sin_port = htons(atoi(argv[2]));
	if (sendto(fd, "x", 1, 0, (struct sockaddr *)&a, sizeof(a)) < 0)
		printf("send refused: %s\n", strerror(errno));
	else
		printf("send ok\n");
	close(fd);
	return 0;
}
