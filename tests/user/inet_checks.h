/*
 * What the IPv4 and IPv6 socket test programs share: every check runs and
 * each failure is printed as "<program>: FAIL <message>" and counted in
 * `failures` (the program's exit status comes from it); socket addresses
 * from their text form; the loopback device's MTU. The program defines CHECK_PROGRAM, its name, first.
 */
#ifndef VARNO_TESTS_INET_CHECKS_H
#define VARNO_TESTS_INET_CHECKS_H

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("%s: FAIL ", CHECK_PROGRAM);
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	fflush(stdout);
	failures++;
}

#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

static inline struct sockaddr_in sin_of(const char *ip, int port)
{
	struct sockaddr_in s;

	memset(&s, 0, sizeof(s));
	s.sin_family = AF_INET;
	s.sin_port = htons((unsigned short)port);
	inet_pton(AF_INET, ip, &s.sin_addr);
	return s;
}

static inline struct sockaddr_in6 sin6_of(const char *ip, int port)
{
	struct sockaddr_in6 s;

	memset(&s, 0, sizeof(s));
	s.sin6_family = AF_INET6;
	s.sin6_port = htons((unsigned short)port);
	inet_pton(AF_INET6, ip, &s.sin6_addr);
	return s;
}

static inline void lo_mtu(int mtu)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	ifr.ifr_mtu = mtu;
	CHECK(fd >= 0 && ioctl(fd, SIOCSIFMTU, &ifr) == 0, "lo MTU %d: %s", mtu, strerror(errno));
	if (fd >= 0)
		close(fd);
}

#endif
