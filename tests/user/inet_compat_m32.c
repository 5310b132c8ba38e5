/*
 * IPv4 socket options from a 32-bit i386 program on the C library, called
 * by number with "int $0x80": a multicast group joined and left with the
 * 32-bit group record (its address at offset 4, not 8) on a UDP socket and
 * refused on a TCP one, the UDP, TCP and IP levels through the 32-bit paths, and a raw
 * ICMP socket's filter.
 * The records are spelled out here. Prints "inet_compat: passed" when every
 * check held.
 */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "compat_sc_i386.h"
#define CHECK_PREFIX "inet_compat"
#include "libc_checks.h"

enum { E_PROTO = 71, E_ADDRINUSE = 98, E_ADDRNOTAVAIL = 99 };
enum { NR_SOCKET = 359, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_CLOSE = 6 };
enum { AF_INET_ = 2, SOCK_STREAM_ = 1, SOCK_DGRAM_ = 2, SOCK_RAW_ = 3, PROTO_ICMP = 1 };
enum { SOL_IP_ = 0, SOL_TCP_ = 6, SOL_UDP_ = 17, SOL_RAW_ = 255 };
enum { OPT_TTL = 2, OPT_MCAST_JOIN = 42, OPT_MCAST_LEAVE = 45, OPT_UDP_CORK = 1, OPT_ICMP_FILTER = 1,
       OPT_TCP_NODELAY = 1 };

/* The 32-bit group record: the interface, then the group's storage right behind it. */
struct group_req32 {
	uint32_t interface;
	struct {
		uint16_t family;
		uint16_t port;
		uint32_t addr;
		uint8_t pad[120];
	} __attribute__((packed)) group;
} __attribute__((packed));

static long setopt(long fd, int level, int opt, const void *val, unsigned int len)
{
	return compat_sc(NR_SETSOCKOPT, fd, level, opt, (long)(uintptr_t)val, (long)len, 0);
}

static long getopt_int(long fd, int level, int opt, int *val)
{
	unsigned int len = sizeof(*val);

	return compat_sc(NR_GETSOCKOPT, fd, level, opt, (long)(uintptr_t)val, (long)(uintptr_t)&len, 0);
}

int main(void)
{
	struct group_req32 g;
	memset(&g, 0, sizeof(g));
	g.interface = 1; /* lo */
	g.group.family = AF_INET_;
	g.group.addr = 0x030707efU; /* 239.7.7.3 as it lies in memory */
	/* The record reaches IP for either kind of socket; a connection socket takes no groups. */
	static const struct {
		int opt;
		long want[2]; /* datagram, stream */
	} steps[] = {
		{ OPT_MCAST_JOIN, { 0, -E_PROTO } },
		{ OPT_MCAST_JOIN, { -E_ADDRINUSE, -E_PROTO } },
		{ OPT_MCAST_LEAVE, { 0, -E_PROTO } },
		{ OPT_MCAST_LEAVE, { -E_ADDRNOTAVAIL, -E_PROTO } },
	};
	static const int types[2] = { SOCK_DGRAM_, SOCK_STREAM_ };
	for (unsigned int k = 0; k < 2; k++) {
		long s = compat_sc(NR_SOCKET, AF_INET_, types[k], 0, 0, 0, 0);
		CHECK(s >= 0);
		for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
			long r = setopt(s, SOL_IP_, steps[i].opt, &g, sizeof(g));
			if (r != steps[i].want[k])
				out("inet_compat: FAIL group step %u of type %d: %ld, want %ld\n", i, types[k], r,
				    steps[i].want[k]),
					failed = 1;
		}
		compat_sc(NR_CLOSE, s, 0, 0, 0, 0, 0);
	}

	long u = compat_sc(NR_SOCKET, AF_INET_, SOCK_DGRAM_, 0, 0, 0, 0);
	CHECK(u >= 0);

	/* Plain integers pass through both levels unchanged. */
	int v = 9, got = -1;
	CHECK_EQ(setopt(u, SOL_IP_, OPT_TTL, &v, sizeof(v)), 0);
	CHECK_EQ(getopt_int(u, SOL_IP_, OPT_TTL, &got), 0);
	CHECK_EQ(got, 9);
	v = 1;
	CHECK_EQ(setopt(u, SOL_UDP_, OPT_UDP_CORK, &v, sizeof(v)), 0);
	got = -1;
	CHECK_EQ(getopt_int(u, SOL_UDP_, OPT_UDP_CORK, &got), 0);
	CHECK_EQ(got, 1);
	compat_sc(NR_CLOSE, u, 0, 0, 0, 0, 0);

	/* And through TCP's levels. */
	long c = compat_sc(NR_SOCKET, AF_INET_, SOCK_STREAM_, 0, 0, 0, 0);
	CHECK(c >= 0);
	v = 1;
	CHECK_EQ(setopt(c, SOL_TCP_, OPT_TCP_NODELAY, &v, sizeof(v)), 0);
	got = -1;
	CHECK_EQ(getopt_int(c, SOL_TCP_, OPT_TCP_NODELAY, &got), 0);
	CHECK_EQ(got, 1);
	v = 7;
	CHECK_EQ(setopt(c, SOL_IP_, OPT_TTL, &v, sizeof(v)), 0);
	got = -1;
	CHECK_EQ(getopt_int(c, SOL_IP_, OPT_TTL, &got), 0);
	CHECK_EQ(got, 7);
	compat_sc(NR_CLOSE, c, 0, 0, 0, 0, 0);

	/* The raw level of an ICMP socket. */
	long r = compat_sc(NR_SOCKET, AF_INET_, SOCK_RAW_, PROTO_ICMP, 0, 0, 0);
	CHECK(r >= 0);
	unsigned int filter = 1u << 8;
	CHECK_EQ(setopt(r, SOL_RAW_, OPT_ICMP_FILTER, &filter, sizeof(filter)), 0);
	int back = 0;
	CHECK_EQ(getopt_int(r, SOL_RAW_, OPT_ICMP_FILTER, &back), 0);
	CHECK_EQ((unsigned int)back, filter);
	compat_sc(NR_CLOSE, r, 0, 0, 0, 0, 0);
	if (!failed)
		out("inet_compat: passed\n");
	return failed;
}
