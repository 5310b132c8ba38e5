/*
 * Loopback round trips of IPv4 and IPv6 sockets, one per run (argv[1]);
 * prints "result <n>", nanoseconds (guest instructions under icount) per
 * round trip of 8 bytes between two processes pinned to processor 0, in a
 * network namespace of the program's own (only its lo):
 *   udp4_rt, udp6_rt  a datagram to 127.0.0.1 or ::1 and one back
 *   tcp4_rt, tcp6_rt  8 bytes over a connection (no Nagle delay) and back
 */
#include "uprog.h"
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#define ROUNDS 2000

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static void lo_up(void)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(fd >= 0);
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
	close(fd);
}

/* The loopback address of the family with port 0, and its length. */
static socklen_t lo_addr(int family, struct sockaddr_storage *ss)
{
	memset(ss, 0, sizeof(*ss));
	if (family == AF_INET) {
		struct sockaddr_in *s = (struct sockaddr_in *)ss;

		s->sin_family = AF_INET;
		s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return sizeof(*s);
	}
	struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)ss;

	s6->sin6_family = AF_INET6;
	s6->sin6_addr = in6addr_loopback;
	return sizeof(*s6);
}

static int exchange(int fd, int first_send)
{
	char b[8] = "pingpong";

	if (first_send)
		return send(fd, b, 8, 0) != 8 || recv(fd, b, 8, MSG_WAITALL) != 8;
	return recv(fd, b, 8, MSG_WAITALL) != 8 || send(fd, b, 8, 0) != 8;
}

/* A connected pair of sockets of the family and type over lo: a[0] for the parent, a[1] for the child. */
static void pair(int family, int type, int a[2])
{
	struct sockaddr_storage s, t;
	socklen_t len = lo_addr(family, &s), tl = len;
	int one = 1;

	if (type == SOCK_DGRAM) {
		a[0] = socket(family, SOCK_DGRAM, 0);
		a[1] = socket(family, SOCK_DGRAM, 0);
		CHECK(a[0] >= 0 && a[1] >= 0);
		CHECK_EQ(bind(a[0], (struct sockaddr *)&s, len), 0);
		CHECK_EQ(bind(a[1], (struct sockaddr *)&s, len), 0);
		CHECK_EQ(getsockname(a[1], (struct sockaddr *)&t, &tl), 0);
		CHECK_EQ(connect(a[0], (struct sockaddr *)&t, tl), 0);
		tl = len;
		CHECK_EQ(getsockname(a[0], (struct sockaddr *)&t, &tl), 0);
		CHECK_EQ(connect(a[1], (struct sockaddr *)&t, tl), 0);
		return;
	}
	int l = socket(family, SOCK_STREAM, 0);

	CHECK(l >= 0);
	CHECK_EQ(bind(l, (struct sockaddr *)&s, len), 0);
	CHECK_EQ(listen(l, 1), 0);
	CHECK_EQ(getsockname(l, (struct sockaddr *)&t, &tl), 0);
	a[0] = socket(family, SOCK_STREAM, 0);
	CHECK(a[0] >= 0);
	CHECK_EQ(connect(a[0], (struct sockaddr *)&t, tl), 0);
	a[1] = accept(l, NULL, NULL);
	CHECK(a[1] >= 0);
	CHECK_EQ(setsockopt(a[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
	CHECK_EQ(setsockopt(a[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
	close(l);
}

/* Per round trip, after 100 untimed rounds, of the parent sending and the child answering. */
static unsigned long round_trips(int family, int type)
{
	cpu_set_t set;
	int a[2];

	CPU_ZERO(&set);
	CPU_SET(0, &set);
	CHECK_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
	pair(family, type, a);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(a[0]);
		for (int i = 0; i < ROUNDS + 100; i++)
			if (exchange(a[1], 0))
				_exit(3);
		_exit(0);
	}
	close(a[1]);
	unsigned long t0 = 0;
	for (int i = -100; i < ROUNDS; i++) {
		if (i == 0)
			t0 = ns();
		CHECK_EQ(exchange(a[0], 1), 0);
	}
	unsigned long elapsed = ns() - t0;
	CHECK_EQ(wait_status(pid), 0);
	close(a[0]);
	return elapsed / ROUNDS;
}

int main(int argc, char **argv)
{
	static const struct {
		const char *name;
		int family, type;
	} runs[] = {
		{ "udp4_rt", AF_INET, SOCK_DGRAM },
		{ "udp6_rt", AF_INET6, SOCK_DGRAM },
		{ "tcp4_rt", AF_INET, SOCK_STREAM },
		{ "tcp6_rt", AF_INET6, SOCK_STREAM },
	};
	const char *what = argc > 1 ? argv[1] : "";

	for (unsigned i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
		if (strcmp(what, runs[i].name))
			continue;
		CHECK_EQ(unshare(CLONE_NEWNET), 0);
		lo_up();
		say("result ", (long)round_trips(runs[i].family, runs[i].type), "");
		return 0;
	}
	return 2;
}
