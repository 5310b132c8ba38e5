/*
 * An IPv6 multicast routing daemon in small, run in a router namespace
 * whose two links are named by its arguments while a host on the first
 * link sends to ff0e::5700:1: it claims the table with a raw ICMPv6
 * socket (after a table of refused requests), adds both links as mifs,
 * waits for the kernel's upcall for the unknown (source, group), installs
 * the entry that sends the flow out of the second link, sees the entry's
 * and the mifs' counters grow and reads /proc/net/ip6_mr_vif and
 * ip6_mr_cache. Prints "ip6mr_daemon: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define CHECK_PROGRAM "ip6mr_daemon"
#include "inet_checks.h"

/* These numbers and the structures below go to the kernel as raw option values and bytes, so each
   value, field order and width must match its IPv6 multicast routing interface. */
#define MRT6_INIT 200
#define MRT6_ADD_MIF 202
#define MRT6_ADD_MFC 204
#define MRT6_VERSION 206
#define MRT6_TABLE 209
#define SIOCGETMIFCNT_IN6 0x89E0
#define SIOCGETSGCNT_IN6 0x89E1

struct mif6ctl {
	uint16_t mif6c_mifi;
	unsigned char mif6c_flags;
	unsigned char vifc_threshold;
	uint16_t mif6c_pifi;
	unsigned int vifc_rate_limit;
};

struct mf6cctl {
	struct sockaddr_in6 mf6cc_origin;
	struct sockaddr_in6 mf6cc_mcastgrp;
	uint16_t mf6cc_parent;
	/* One bit per outgoing mif: mif n is bit n % 32 of word n / 32. */
	uint32_t ifs_bits[8];
};

struct sioc_sg_req6 {
	struct sockaddr_in6 src, grp;
	unsigned long pktcnt, bytecnt, wrong_if;
};

struct sioc_mif_req6 {
	uint16_t mifi;
	unsigned long icount, ocount, ibytes, obytes;
};

/* The layout is 1 + 1 + 2 + 4 + 16 + 16 = 40 bytes. The first byte lies where an ICMPv6 message
   has its type, and wait_upcall tells the two apart by it. */
struct mrt6msg {
	uint8_t im6_mbz, im6_msgtype;
	uint16_t im6_mif;
	uint32_t im6_pad;
	struct in6_addr im6_src, im6_dst;
};

static const char *SOURCE = "2001:db8:1::1", *GROUP = "ff0e::5700:1";

/* Returns 0 or a negative errno, whereas opt_err returns it positive; refusals flips the sign
   before comparing. */
static int add_mif(int fd, int mifi, int flags, int ifindex)
{
	struct mif6ctl mc;

	memset(&mc, 0, sizeof(mc));
	mc.mif6c_mifi = (uint16_t)mifi;
	mc.mif6c_flags = (unsigned char)flags;
	mc.vifc_threshold = 1;
	/* The field has 16 bits, so the index 99999 in the refusals table arrives as 34463. */
	mc.mif6c_pifi = (uint16_t)ifindex;
	return setsockopt(fd, IPPROTO_IPV6, MRT6_ADD_MIF, &mc, sizeof(mc)) ? -errno : 0;
}

/* The option's error number (0 on success). */
static int opt_err(int fd, int opt, const void *val, socklen_t len)
{
	return setsockopt(fd, IPPROTO_IPV6, opt, val, len) ? errno : 0;
}

/* The row order matters: the third row really claims the table, which the rows after it and the
   rest of main rely on, and "claiming twice" fails only because of it. */
static void refusals(int udp, int daemon, int ifindex)
{
	int one = 1;
	/* Nine digits: after the seven letters of "pim6reg" that makes 16 characters, leaving no room
	   for the terminating null in an interface name. */
	unsigned int big_table = 100000000;
	struct mf6cctl fc;
	struct mif6ctl mc;
	struct {
		const char *what;
		int fd, opt;
		const void *val;
		socklen_t len;
		int err;
	} cases[] = {
		{ "claiming with a UDP socket", udp, MRT6_INIT, &one, sizeof(one), EOPNOTSUPP },
		{ "claiming with a short value", daemon, MRT6_INIT, &one, 2, EINVAL },
		{ "claiming", daemon, MRT6_INIT, &one, sizeof(one), 0 },
		{ "claiming twice", daemon, MRT6_INIT, &one, sizeof(one), EADDRINUSE },
		{ "a short mif request", daemon, MRT6_ADD_MIF, &mc, sizeof(mc) - 1, EINVAL },
		{ "a short entry request", daemon, MRT6_ADD_MFC, &fc, sizeof(fc) - 1, EINVAL },
		{ "setting the version", daemon, MRT6_VERSION, &one, sizeof(one), ENOPROTOOPT },
		{ "a table identifier too long for a name", daemon, MRT6_TABLE, &big_table, 4, EINVAL },
	};
	/* Valid mif numbers run from 0 to 31, so 32 is the first one refused. As every row must fail,
	   no slot is taken before main adds mifs 0 and 1. */
	const struct {
		const char *what;
		int mifi, flags, ifindex, err;
	} mifs[] = {
		{ "mif 32", 32, 0, ifindex, ENFILE },
		{ "a missing interface", 3, 0, 99999, EADDRNOTAVAIL },
		{ "unknown mif flags", 3, 4, ifindex, EINVAL },
	};

	/* The table above holds only the addresses of fc and mc, so clearing them here still settles
	   what the calls send. */
	memset(&fc, 0, sizeof(fc));
	memset(&mc, 0, sizeof(mc));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int got = opt_err(cases[i].fd, cases[i].opt, cases[i].val, cases[i].len);
		CHECK(got == cases[i].err, "%s: errno %d, want %d", cases[i].what, got, cases[i].err);
	}
	for (size_t i = 0; i < sizeof(mifs) / sizeof(mifs[0]); i++) {
		int got = -add_mif(daemon, mifs[i].mifi, mifs[i].flags, mifs[i].ifindex);
		CHECK(got == mifs[i].err, "%s: errno %d, want %d", mifs[i].what, got, mifs[i].err);
	}
	int version = 0;
	socklen_t len = sizeof(version);
	CHECK(getsockopt(daemon, IPPROTO_IPV6, MRT6_VERSION, &version, &len) == 0 && version == 0x305 && len == 4,
	      "version %#x length %u", version, (unsigned)len);
	printf("ip6mr_daemon: refusals\n");
}

/* The first upcall within five seconds; 0 when none came. */
static int wait_upcall(int fd, struct mrt6msg *msg)
{
	unsigned char buf[256];
	struct pollfd p = { fd, POLLIN, 0 };

	/* 50 tries of up to 100 ms each. A packet that is not an upcall is dropped and uses up a try
	   too. */
	for (int tries = 0; tries < 50; tries++) {
		if (poll(&p, 1, 100) <= 0)
			continue;
		ssize_t got = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		/* The raw socket also receives ordinary ICMPv6 traffic such as neighbour discovery, whose
		   first byte is a non-zero type. */
		if (got >= (ssize_t)sizeof(*msg) && buf[0] == 0) {
			memcpy(msg, buf, sizeof(*msg));
			return (int)got;
		}
	}
	return 0;
}

/* Looks at no more than the first 4095 bytes; a file that cannot be opened counts as not
   containing the text. */
static int file_contains(const char *path, const char *text)
{
	char buf[4096];
	FILE *f = fopen(path, "r");
	size_t n;

	if (!f)
		return 0;
	n = fread(buf, 1, sizeof(buf) - 1, f);
	buf[n] = 0;
	fclose(f);
	return strstr(buf, text) != NULL;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: ip6mr_daemon IN-LINK OUT-LINK\n");
		return 2;
	}
	/* A private /proc of this task's namespaces. */
	if (unshare(CLONE_NEWNS) < 0 || (mkdir("/proc", 0755), mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY)) {
		printf("ip6mr_daemon: FAIL mounting /proc: %s\n", strerror(errno));
		return 1;
	}
	int in = (int)if_nametoindex(argv[1]), out = (int)if_nametoindex(argv[2]);
	int udp = socket(AF_INET6, SOCK_DGRAM, 0), daemon = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	CHECK(in > 0 && out > 0 && udp >= 0 && daemon >= 0, "set-up: %s", strerror(errno));
	if (failures)
		return 1;
	refusals(udp, daemon, in);
	CHECK(add_mif(daemon, 0, 0, in) == 0, "mif 0 on %s", argv[1]);
	CHECK(add_mif(daemon, 1, 0, out) == 0, "mif 1 on %s", argv[2]);

	/* The host's flow is unknown: the kernel asks. */
	struct mrt6msg msg;
	struct in6_addr src, grp;
	inet_pton(AF_INET6, SOURCE, &src);
	inet_pton(AF_INET6, GROUP, &grp);
	int len = wait_upcall(daemon, &msg);
	/* wait_upcall returns the full datagram length, though it copies out only the 40 bytes of
	   struct mrt6msg. */
	CHECK(len == 80, "upcall of %d bytes", len);
	CHECK(msg.im6_msgtype == 1 && msg.im6_mif == 0 && !memcmp(&msg.im6_src, &src, 16) &&
		      !memcmp(&msg.im6_dst, &grp, 16),
	      "upcall type %d mif %d", msg.im6_msgtype, msg.im6_mif);
	printf("ip6mr_daemon: upcall\n");

	/* The answer: from mif 0 out of mif 1. */
	struct mf6cctl fc;
	memset(&fc, 0, sizeof(fc));
	fc.mf6cc_origin = sin6_of(SOURCE, 0);
	fc.mf6cc_mcastgrp = sin6_of(GROUP, 0);
	fc.mf6cc_parent = 0;
	/* Bit 1 of the first word, value 2, selects mif 1, the second link. */
	fc.ifs_bits[0] = 1U << 1;
	CHECK(opt_err(daemon, MRT6_ADD_MFC, &fc, sizeof(fc)) == 0, "adding the entry: %s", strerror(errno));
	struct sioc_sg_req6 sg;
	struct sioc_mif_req6 mr;
	int seen = 0;
	/* Up to 100 rounds 50 ms apart, because the counters grow only as the host keeps sending. Both
	   requests are rebuilt each round, since the ioctls write their results into them. */
	for (int tries = 0; tries < 100 && !seen; tries++) {
		memset(&sg, 0, sizeof(sg));
		sg.src = fc.mf6cc_origin;
		sg.grp = fc.mf6cc_mcastgrp;
		memset(&mr, 0, sizeof(mr));
		mr.mifi = 1;
		if (ioctl(daemon, SIOCGETSGCNT_IN6, &sg) == 0 && ioctl(daemon, SIOCGETMIFCNT_IN6, &mr) == 0 &&
		    sg.pktcnt >= 2 && mr.ocount >= 2 && sg.wrong_if == 0)
			seen = 1;
		else
			usleep(50000);
	}
	CHECK(seen, "entry %lu packets, mif 1 %lu out", sg.pktcnt, mr.ocount);
	/* Only mifs 0 and 1 were added, so 7 lies beyond the highest one in use. */
	mr.mifi = 7;
	CHECK(ioctl(daemon, SIOCGETMIFCNT_IN6, &mr) == -1 && errno == EINVAL, "mif 7 past the table: %s",
	      strerror(errno));
	printf("ip6mr_daemon: forwarded\n");

	char want[128];
	/* The name is padded to ten columns to match the listing, and the leading space keeps the
	   index from matching the tail of a longer number. */
	snprintf(want, sizeof(want), " 0 %-10s ", argv[1]);
	CHECK(file_contains("/proc/net/ip6_mr_vif", want), "ip6_mr_vif lacks \"%s\"", want);
	snprintf(want, sizeof(want), " 1 %-10s ", argv[2]);
	CHECK(file_contains("/proc/net/ip6_mr_vif", want), "ip6_mr_vif lacks \"%s\"", want);
	CHECK(file_contains("/proc/net/ip6_mr_cache", "ff0e:0000:0000:0000:0000:0000:5700:0001 "
						      "2001:0db8:0001:0000:0000:0000:0000:0001 0   "),
	      "ip6_mr_cache lacks the entry");
	/* The output mif and its threshold: mif 1 with the threshold 1 set by add_mif. The newline
	   shows that no further mif follows. */
	CHECK(file_contains("/proc/net/ip6_mr_cache", "  1:1  \n"), "ip6_mr_cache lacks the output mif");
	printf("ip6mr_daemon: listings\n");

	/* Closing the claiming socket gives up the table along with its mifs and entries, so the
	   listings have to be read first. */
	close(daemon);
	close(udp);
	if (failures)
		return 1;
	printf("ip6mr_daemon: passed\n");
	return 0;
}
