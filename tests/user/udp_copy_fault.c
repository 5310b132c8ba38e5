/*
 * A UDP datagram the reader cannot take: over IPv4 and IPv6 loopback, a
 * socket sends itself one datagram, then reads it into an unmapped buffer,
 * first peeking (the datagram stays queued) and then taking it, both
 * refused with EFAULT; a last peek with a good buffer finds nothing left.
 * It brings the loopback device up first.
 */
#include "uprog.h"
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

static int fails;

static void check(int ok, const char *what)
{
	if (!ok) {
		put("udp_copy_fault: FAIL ");
		put(what);
		put("\n");
		fails++;
	}
}

static void lo_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	check(fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS lo");
	ifr.ifr_flags |= IFF_UP;
	check(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS lo up");
	close(fd);
}

static void one_family(int family)
{
	struct sockaddr_storage ss;
	socklen_t len;
	char good[16];

	memset(&ss, 0, sizeof(ss));
	if (family == AF_INET) {
		struct sockaddr_in *s = (struct sockaddr_in *)&ss;
		s->sin_family = AF_INET;
		s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		len = sizeof(*s);
	} else {
		struct sockaddr_in6 *s = (struct sockaddr_in6 *)&ss;
		s->sin6_family = AF_INET6;
		s->sin6_addr = in6addr_loopback;
		len = sizeof(*s);
	}
	int fd = socket(family, SOCK_DGRAM, 0);
	check(fd >= 0, "socket");
	if (fd < 0)
		return;
	check(bind(fd, (struct sockaddr *)&ss, len) == 0, "bind");
	check(getsockname(fd, (struct sockaddr *)&ss, &len) == 0, "getsockname");
	check(sendto(fd, "datagram", 8, 0, (struct sockaddr *)&ss, len) == 8, "sendto");
	errno = 0;
	check(recv(fd, (void *)8, 8, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EFAULT, "peek into a bad buffer");
	errno = 0;
	check(recv(fd, (void *)8, 8, MSG_DONTWAIT) < 0 && errno == EFAULT, "read into a bad buffer");
	check(recv(fd, good, sizeof(good), MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN, "nothing left");
	close(fd);
}

int main(void)
{
	lo_up();
	one_family(AF_INET);
	one_family(AF_INET6);
	if (fails)
		return 1;
	put("udp_copy_fault: done\n");
	return 0;
}
