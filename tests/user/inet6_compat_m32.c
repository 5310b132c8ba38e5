/*
 * IPv6 socket options from a 32-bit i386 program on the C library, called
 * by number with "int $0x80": a multicast group joined and left on a UDP
 * socket with the 32-bit group record (its address at offset 4, not 8),
 * an integer option of the IPv6 level set and read back, the UDP level's
 * cork, a raw ICMPv6 socket's filter and a raw socket's checksum offset,
 * a TCP socket's ancillary-data option in 32-bit control records, and an
 * option no level knows. The records are spelled out here. Prints
 * "inet6_compat: passed" when every check held.
 */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "compat_sc_i386.h"
#define CHECK_PREFIX "inet6_compat"
#include "libc_checks.h"

enum { E_NOPROTOOPT = 92, E_ADDRINUSE = 98, E_ADDRNOTAVAIL = 99, E_INVAL = 22 };
enum { NR_SOCKET = 359, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_CLOSE = 6 };
enum { AF_INET6_ = 10, SOCK_STREAM_ = 1, SOCK_DGRAM_ = 2, SOCK_RAW_ = 3, PROTO_ICMPV6 = 58, PROTO_UDP = 17, PROTO_RAW_OSPF = 89 };
enum { SOL_IPV6_ = 41, SOL_UDP_ = 17, SOL_RAW_ = 255, SOL_ICMPV6_ = 58 };
enum { OPT_UNICAST_HOPS = 16, OPT_CHECKSUM = 7, OPT_MCAST_JOIN = 42, OPT_MCAST_LEAVE = 45, OPT_UDP_CORK = 1,
       OPT_ICMPV6_FILTER = 1, OPT_UNKNOWN = 199, OPT_2292PKTOPTIONS = 6, OPT_RECVHOPLIMIT = 51,
       CM_HOPLIMIT = 52 };

/* The 32-bit group record: the interface, then the group's storage right behind it. */
struct group_req32 {
	uint32_t interface;
	struct {
		uint16_t family;
		uint16_t port;
		uint32_t flowinfo;
		uint8_t addr[16];
		uint32_t scope_id;
		uint8_t pad[100];
	} __attribute__((packed)) group;
} __attribute__((packed));

static long setopt(long fd, int level, int opt, const void *val, unsigned int len)
{
	return compat_sc(NR_SETSOCKOPT, fd, level, opt, (long)(uintptr_t)val, (long)len, 0);
}

static long getopt_raw(long fd, int level, int opt, void *val, unsigned int *len)
{
	return compat_sc(NR_GETSOCKOPT, fd, level, opt, (long)(uintptr_t)val, (long)(uintptr_t)len, 0);
}

static long getopt_int(long fd, int level, int opt, int *val)
{
	unsigned int len = sizeof(*val);

	return getopt_raw(fd, level, opt, val, &len);
}

int main(void)
{
	long u = compat_sc(NR_SOCKET, AF_INET6_, SOCK_DGRAM_, PROTO_UDP, 0, 0, 0);
	CHECK(u >= 0);

	struct group_req32 g;
	memset(&g, 0, sizeof(g));
	g.interface = 1; /* lo */
	g.group.family = AF_INET6_;
	static const uint8_t group[16] = { 0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x32, 0x00, 0x07 };
	memcpy(g.group.addr, group, sizeof(group));
	static const struct {
		int opt;
		long want;
	} steps[] = {
		{ OPT_MCAST_JOIN, 0 },
		{ OPT_MCAST_JOIN, -E_ADDRINUSE },
		{ OPT_MCAST_LEAVE, 0 },
		{ OPT_MCAST_LEAVE, -E_ADDRNOTAVAIL },
	};
	for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		long r = setopt(u, SOL_IPV6_, steps[i].opt, &g, sizeof(g));
		if (r != steps[i].want)
			out("inet6_compat: FAIL group step %u: %ld, want %ld\n", i, r, steps[i].want), failed = 1;
	}

	/* Plain integers pass through the IPv6 and UDP levels unchanged. */
	int v = 9, got = -1;
	CHECK_EQ(setopt(u, SOL_IPV6_, OPT_UNICAST_HOPS, &v, sizeof(v)), 0);
	CHECK_EQ(getopt_int(u, SOL_IPV6_, OPT_UNICAST_HOPS, &got), 0);
	CHECK_EQ(got, 9);
	v = 1;
	CHECK_EQ(setopt(u, SOL_UDP_, OPT_UDP_CORK, &v, sizeof(v)), 0);
	got = -1;
	CHECK_EQ(getopt_int(u, SOL_UDP_, OPT_UDP_CORK, &got), 0);
	CHECK_EQ(got, 1);
	/* No level knows it, and no netfilter module does either. */
	CHECK_EQ(setopt(u, SOL_IPV6_, OPT_UNKNOWN, &v, sizeof(v)), -E_NOPROTOOPT);
	CHECK_EQ(getopt_int(u, SOL_IPV6_, OPT_UNKNOWN, &got), -E_NOPROTOOPT);
	compat_sc(NR_CLOSE, u, 0, 0, 0, 0, 0);

	/* A raw ICMPv6 socket's filter: eight words, read back as written. */
	long r = compat_sc(NR_SOCKET, AF_INET6_, SOCK_RAW_, PROTO_ICMPV6, 0, 0, 0);
	CHECK(r >= 0);
	uint32_t filter[8], back[8];
	for (unsigned int i = 0; i < 8; i++)
		filter[i] = 0x01010101u << (i % 4);
	CHECK_EQ(setopt(r, SOL_ICMPV6_, OPT_ICMPV6_FILTER, filter, sizeof(filter)), 0);
	unsigned int blen = sizeof(back);
	memset(back, 0, sizeof(back));
	CHECK_EQ(getopt_raw(r, SOL_ICMPV6_, OPT_ICMPV6_FILTER, back, &blen), 0);
	CHECK_EQ(blen, (unsigned int)sizeof(back));
	CHECK_EQ(memcmp(back, filter, sizeof(filter)), 0);
	/* ICMPv6 keeps its checksum where it is. */
	v = 4;
	CHECK_EQ(setopt(r, SOL_IPV6_, OPT_CHECKSUM, &v, sizeof(v)), -E_INVAL);
	compat_sc(NR_CLOSE, r, 0, 0, 0, 0, 0);

	/* Another protocol's raw socket takes a checksum offset at the IPv6 level. */
	r = compat_sc(NR_SOCKET, AF_INET6_, SOCK_RAW_, PROTO_RAW_OSPF, 0, 0, 0);
	CHECK(r >= 0);
	v = 12;
	CHECK_EQ(setopt(r, SOL_IPV6_, OPT_CHECKSUM, &v, sizeof(v)), 0);
	got = -1;
	CHECK_EQ(getopt_int(r, SOL_IPV6_, OPT_CHECKSUM, &got), 0);
	CHECK_EQ(got, 12);
	compat_sc(NR_CLOSE, r, 0, 0, 0, 0, 0);
	/*
	 * A TCP socket's ancillary data, built from its state: the hop limit
	 * it asked for, in a 32-bit record (a 12-byte header and the integer,
	 * 16 bytes in all).
	 */
	r = compat_sc(NR_SOCKET, AF_INET6_, SOCK_STREAM_, 0, 0, 0, 0);
	CHECK(r >= 0);
	v = 1;
	CHECK_EQ(setopt(r, SOL_IPV6_, OPT_RECVHOPLIMIT, &v, sizeof(v)), 0);
	uint32_t ctl[16];
	memset(ctl, 0xee, sizeof(ctl));
	blen = sizeof(ctl);
	CHECK_EQ(getopt_raw(r, SOL_IPV6_, OPT_2292PKTOPTIONS, ctl, &blen), 0);
	CHECK_EQ(blen, 16u);
	CHECK_EQ(ctl[0], 16u);
	CHECK_EQ(ctl[1], (uint32_t)SOL_IPV6_);
	CHECK_EQ(ctl[2], (uint32_t)CM_HOPLIMIT);
	CHECK_EQ(ctl[4], 0xeeeeeeeeu);
	compat_sc(NR_CLOSE, r, 0, 0, 0, 0, 0);
	if (!failed)
		out("inet6_compat: passed\n");
	return failed;
}
