/*
 * UDP-Lite sockets over 127.0.0.1 in a namespace of their own: the coverage
 * options and their bounds, datagrams between UDP-Lite sockets (a table
 * of send coverages as the wire shows them to a raw socket, receivers
 * refusing too little coverage), hand-made datagrams from a raw socket
 * (bad coverage, zero or wrong checksums, damage outside the coverage),
 * the port unreachable answer, the UdpLite counters and /proc/net/udplite.
 * Prints "udplite_sock: <part>" per part and "udplite_sock: passed".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#define CHECK_PROGRAM "udplite_sock"
#include "inet_checks.h"

#define PROTO_LITE 136
/* Option levels are the IP protocol numbers, which is why 136 appears both as a socket protocol
   and as a level. */
#define SOL_UDP 17
#define SOL_LITE 136
#define SEND_CSCOV 10
#define RECV_CSCOV 11

/* A timeout (0) and a poll error (-1) both count as not readable; ms 0 only samples the current
   state. A pending socket error also gives true, because poll reports POLLERR without being asked,
   and unreachable_part waits on that. */
static int readable(int fd, int ms)
{
	struct pollfd p = { fd, POLLIN, 0 };

	return poll(&p, 1, ms) == 1;
}

/* A new network namespace starts with lo down, so this has to run before any part sends. */
static void lo_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS: %s", strerror(errno));
	/* The flags read just before are kept and only IFF_UP is added; writing IFF_UP alone would
	   clear the others. */
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS: %s", strerror(errno));
	close(fd);
}

/* A socket of proto bound to 127.0.0.1 (port 0: any); its port in *port. */
static int bound(int proto, int want_port, int *port)
{
	/* Returns the descriptor, which the caller closes, or a negative errno, so callers test for r
	   >= 0. */
	int fd = socket(AF_INET, SOCK_DGRAM, proto);
	struct sockaddr_in s = sin_of("127.0.0.1", want_port);
	socklen_t l = sizeof(s);

	if (fd < 0)
		return -errno;
	if (bind(fd, (struct sockaddr *)&s, sizeof(s)) < 0) {
		/* Saved first because close may overwrite errno. */
		int e = -errno;

		close(fd);
		return e;
	}
	/* With want_port 0 the kernel picks the port at bind, so the address is read back to learn it. */
	getsockname(fd, (struct sockaddr *)&s, &l);
	if (port)
		*port = ntohs(s.sin_port);
	return fd;
}

/* The file holds pairs of lines for each group, first the labels and then the values, both
   starting with "Group:". Returns the value under label, or -1 if the file can't be opened or the
   group or label isn't found. */
static long long snmp_stat(const char *group, const char *label)
{
	/* strtok_r cuts this buffer up in place, so each call reads the file again and gets current
	   counters. */
	static char text[16384];
	char *lines[64];
	int n = 0, len = 0, r, fd = open("/proc/net/snmp", O_RDONLY);
	size_t glen = strlen(group);

	if (fd < 0)
		return -1;
	/* A proc file may come in several short reads, so read until 0; one byte is held back for the
	   terminator. */
	while (len < (int)sizeof(text) - 1 && (r = (int)read(fd, text + len, sizeof(text) - 1 - (size_t)len)) > 0)
		len += r;
	close(fd);
	text[len] = 0;
	for (char *save, *l = strtok_r(text, "\n", &save); l && n < 64; l = strtok_r(NULL, "\n", &save))
		lines[n++] = l;
	for (int i = 0; i + 1 < n; i += 2) {
		/* The colon test keeps "Udp" from matching the "UdpLite:" line, where the character at
		   index 3 is 'L'. */
		if (strncmp(lines[i], group, glen) || lines[i][glen] != ':')
			continue;
		char *ls, *vs;
		char *lab = strtok_r(lines[i] + glen + 1, " ", &ls);
		char *v = strtok_r(lines[i + 1] + glen + 1, " ", &vs);

		/* Label and value lists advance together, so the nth value belongs to the nth label. */
		for (; lab && v; lab = strtok_r(NULL, " ", &ls), v = strtok_r(NULL, " ", &vs))
			if (!strcmp(lab, label))
				return strtoll(v, NULL, 10);
	}
	return -1;
}

static void options_part(void)
{
	int lite = socket(AF_INET, SOCK_DGRAM, PROTO_LITE), udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	int v = 20, got = -1;
	socklen_t gl = sizeof(got);

	CHECK(lite >= 0, "UDP-Lite socket: %s", strerror(errno));
	/* Plain UDP refuses to set a coverage, yet reading one gives 0, as the check after these two
	   expects. */
	CHECK(setsockopt(udp, SOL_UDP, SEND_CSCOV, &v, sizeof(v)) < 0 && errno == ENOPROTOOPT,
	      "send coverage on UDP: %s", strerror(errno));
	CHECK(setsockopt(udp, SOL_UDP, RECV_CSCOV, &v, sizeof(v)) < 0 && errno == ENOPROTOOPT,
	      "receive coverage on UDP: %s", strerror(errno));
	CHECK(getsockopt(udp, SOL_UDP, SEND_CSCOV, &got, &gl) == 0 && got == 0, "coverage read on UDP: %d", got);
	CHECK(setsockopt(lite, SOL_LITE, SEND_CSCOV, &v, 2) < 0 && errno == EINVAL, "short option value accepted");

	/* Values below the header become the header, above 16 bits the largest. */
	static const struct {
		/* Zero is the exception to the lower bound: it stays 0 and means the whole datagram. The
		   SOL_UDP rows show that a UDP-Lite socket takes these options at that level too. The
		   70000 row must stay the last one for SEND_CSCOV, since the two-byte read after the loop
		   expects the 65535 it leaves behind. */
		int level, opt, set, want;
	} rows[] = {
		{ SOL_LITE, SEND_CSCOV, 20, 20 },   { SOL_LITE, SEND_CSCOV, 1, 8 },
		{ SOL_LITE, SEND_CSCOV, 7, 8 },     { SOL_LITE, SEND_CSCOV, -3, 8 },
		{ SOL_LITE, SEND_CSCOV, 0, 0 },     { SOL_LITE, SEND_CSCOV, 70000, 65535 },
		{ SOL_UDP, RECV_CSCOV, 16, 16 },    { SOL_UDP, RECV_CSCOV, 3, 8 },
		{ SOL_LITE, RECV_CSCOV, 65536, 65535 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		/* Both are reset for each row: a stale value could pass for a correct one, and getsockopt
		   overwrites the length. */
		got = -1;
		gl = sizeof(got);
		CHECK(setsockopt(lite, rows[i].level, rows[i].opt, &rows[i].set, sizeof(int)) == 0,
		      "set option %d to %d: %s", rows[i].opt, rows[i].set, strerror(errno));
		CHECK(getsockopt(lite, rows[i].level, rows[i].opt, &got, &gl) == 0 && got == rows[i].want &&
			      gl == sizeof(int),
		      "option %d set to %d reads %d, want %d", rows[i].opt, rows[i].set, got, rows[i].want);
	}
	/* A short read gets the low bytes. */
	unsigned short half = 0;
	gl = sizeof(half);
	CHECK(getsockopt(lite, SOL_LITE, SEND_CSCOV, &half, &gl) == 0 && gl == 2 && half == 65535,
	      "two-byte read: %u (%u bytes)", half, (unsigned)gl);
	close(lite);
	close(udp);
	printf("udplite_sock: options\n");
}

/* A raw UDP-Lite socket sees every UDP-Lite packet this host receives. */
static int raw_header(int raw, unsigned short *len_field, unsigned short *check)
{
	unsigned char pkt[2048];

	/* Looks at up to four packets, waiting at most a second for each, and gives -1 if none is long
	   enough. */
	for (int tries = 0; tries < 4 && readable(raw, 1000); tries++) {
		ssize_t n = recv(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
		/* An IPv4 raw socket delivers the IP header too. Its low nibble counts 4-byte words, so
		   0x45 gives 5 * 4 = 20 bytes to skip. */
		int ihl = (pkt[0] & 15) * 4;

		if (n < ihl + 8)
			continue;
		*len_field = (unsigned short)(pkt[ihl + 4] << 8 | pkt[ihl + 5]);
		*check = (unsigned short)(pkt[ihl + 6] << 8 | pkt[ihl + 7]);
		/* The length without the IP header: 108 for a 100-byte payload behind the 8-byte UDP-Lite
		   header. */
		return (int)n - ihl;
	}
	return -1;
}

static void exchange_part(void)
{
	int rport, uport;
	int r = bound(PROTO_LITE, 0, &rport);
	/* The two protocols keep separate tables: UDP may hold the same port. */
	int u = bound(IPPROTO_UDP, rport, &uport);
	/* Opened before the first send, so that it sees every datagram of the table below. */
	int raw = socket(AF_INET, SOCK_RAW, PROTO_LITE);
	char buf[256], payload[100];
	struct sockaddr_in to = sin_of("127.0.0.1", rport);

	CHECK(r >= 0 && u >= 0 && uport == rport, "UDP bind of the UDP-Lite port %d: %d", rport, u);
	CHECK(raw >= 0, "raw UDP-Lite socket: %s", strerror(errno));
	for (int i = 0; i < (int)sizeof(payload); i++)
		payload[i] = (char)('a' + i % 26);

	/* Send coverage as the wire shows it: the length field carries the coverage if it is less. */
	static const struct {
		const char *name;
		int cscov; /* -1: option not set */
		unsigned short want_len;
	} sends[] = {
		{ "no option", -1, 108 },        { "coverage 20", 20, 20 }, { "coverage 4 (header)", 4, 8 },
		{ "coverage 0 (all)", 0, 0 },    { "coverage past the end", 500, 108 },
	};
	for (unsigned i = 0; i < sizeof(sends) / sizeof(sends[0]); i++) {
		int s = socket(AF_INET, SOCK_DGRAM, PROTO_LITE);
		/* Starting values that fail the check below if raw_header finds no packet. */
		unsigned short lf = 0xdead, ck = 0;

		if (sends[i].cscov >= 0)
			setsockopt(s, SOL_LITE, SEND_CSCOV, &sends[i].cscov, sizeof(int));
		CHECK(sendto(s, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(payload),
		      "%s: send: %s", sends[i].name, strerror(errno));
		/* Takes one packet per send, so the next row reads its own packet and not this one's. */
		int wire = raw_header(raw, &lf, &ck);
		CHECK(wire == 108 && lf == sends[i].want_len && ck != 0, "%s: wire %d bytes, length field %u, check %04x",
		      sends[i].name, wire, lf, ck);
		/* Coverage limits what the checksum protects, not what is delivered, so all 100 bytes must
		   arrive in every row. */
		CHECK(readable(r, 1000) && recv(r, buf, sizeof(buf), MSG_DONTWAIT) == sizeof(payload) &&
			      !memcmp(buf, payload, sizeof(payload)),
		      "%s: not received whole", sends[i].name);
		close(s);
	}
	CHECK(!readable(u, 0), "the UDP socket of the same port got a UDP-Lite datagram");

	/* Receivers that ask for coverage: coverage 20 against their least. */
	static const struct {
		/* The sender covers 20 bytes. Receivers asking for 16 or 20 take it and one asking for 40
		   refuses. Setting 0 asks for full coverage and so refuses as well, unlike leaving the
		   option unset, which takes anything. */
		int pcrlen; /* -1: option not set */
		int taken;
	} recvs[] = { { -1, 1 }, { 0, 0 }, { 16, 1 }, { 20, 1 }, { 40, 0 } };
	int s = socket(AF_INET, SOCK_DGRAM, PROTO_LITE), cov = 20;

	setsockopt(s, SOL_LITE, SEND_CSCOV, &cov, sizeof(cov));
	for (unsigned i = 0; i < sizeof(recvs) / sizeof(recvs[0]); i++) {
		int port, q = bound(PROTO_LITE, 0, &port);
		struct sockaddr_in qa = sin_of("127.0.0.1", port);
		/* Read before the send, so that a refusal shows as exactly one more. */
		long long errs = snmp_stat("UdpLite", "InErrors");

		if (recvs[i].pcrlen >= 0)
			setsockopt(q, SOL_LITE, RECV_CSCOV, &recvs[i].pcrlen, sizeof(int));
		CHECK(sendto(s, payload, sizeof(payload), 0, (struct sockaddr *)&qa, sizeof(qa)) == sizeof(payload),
		      "send to receiver %u", i);
		/* A fully covered marker behind it: what comes first says whether it was taken. */
		int full = socket(AF_INET, SOCK_DGRAM, PROTO_LITE);
		sendto(full, "marker", 6, 0, (struct sockaddr *)&qa, sizeof(qa));
		close(full);
		/* The sizes tell the two apart: 100 bytes is the datagram under test, 6 is the marker. */
		ssize_t first = readable(q, 1000) ? recv(q, buf, sizeof(buf), MSG_DONTWAIT) : -1;
		int got = first == sizeof(payload);
		CHECK(first == sizeof(payload) || first == 6, "receiver wanting coverage %d: no marker", recvs[i].pcrlen);
		CHECK(got == recvs[i].taken, "receiver wanting coverage %d: %s", recvs[i].pcrlen,
		      got ? "took coverage 20" : "refused coverage 20");
		/* The marker has arrived by now, so the refused datagram ahead of it has already been
		   dealt with and counted. */
		if (!recvs[i].taken)
			CHECK(snmp_stat("UdpLite", "InErrors") == errs + 1, "refusal not counted as UdpLite InErrors");
		close(q);
	}
	/* A full-coverage datagram satisfies any receiver. */
	{
		int port, q = bound(PROTO_LITE, 0, &port), least = 40;
		struct sockaddr_in qa = sin_of("127.0.0.1", port);
		int w = socket(AF_INET, SOCK_DGRAM, PROTO_LITE);

		setsockopt(q, SOL_LITE, RECV_CSCOV, &least, sizeof(least));
		sendto(w, payload, sizeof(payload), 0, (struct sockaddr *)&qa, sizeof(qa));
		CHECK(readable(q, 1000), "whole coverage refused by a receiver wanting 40");
		close(w);
		close(q);
	}
	close(s);
	close(raw);
	close(u);
	close(r);
	printf("udplite_sock: datagrams and coverage\n");
}

/* Adds the carries back in, as one's complement arithmetic needs. One pass may carry again:
   0x1ffff becomes 0x10000, then 1. */
static unsigned short fold(unsigned long sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)sum;
}

/* Adds big-endian 16-bit words to sum, an odd last byte counting as the high half of a word. The
   result isn't folded, so a pseudo-header sum can be passed in as the start. */
static unsigned long sum16(const unsigned char *p, int len, unsigned long sum)
{
	for (int i = 0; i + 1 < len; i += 2)
		sum += (unsigned long)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (unsigned long)(p[len - 1] << 8);
	return sum;
}

/* Hand-made UDP-Lite datagrams sent through a raw socket to a UDP-Lite socket. */
static void handmade_part(void)
{
	int port, r = bound(PROTO_LITE, 0, &port);
	int raw = socket(AF_INET, SOCK_RAW, PROTO_LITE), marker = socket(AF_INET, SOCK_DGRAM, PROTO_LITE);
	struct sockaddr_in to = sin_of("127.0.0.1", port);

	CHECK(raw >= 0, "raw socket: %s", strerror(errno));
	static const struct {
		const char *name;
		int len_field;	  /* coverage written in the header */
		int sum_over;	  /* bytes the checksum is computed over */
		int damage_at;	  /* a byte flipped after summing (-1: none) */
		int zero_check;	  /* checksum field 0 */
		/* A checksum failure raises both InCsumErrors and InErrors, while an illegal coverage
		   raises InErrors alone. Offsets refer to the 48-byte datagram of 8 header and 40 payload
		   bytes: with coverage 12, damage at 30 goes unnoticed and damage at 10 is caught. */
		int delivered, csum_errors, in_errors;
	} rows[] = {
		{ "header-only coverage", 8, 8, -1, 0, 1, 0, 0 },
		{ "damage outside the coverage", 12, 12, 30, 0, 1, 0, 0 },
		{ "full coverage (0)", 0, 48, -1, 0, 1, 0, 0 },
		{ "coverage equal to the length", 48, 48, -1, 0, 1, 0, 0 },
		{ "damage inside the coverage", 12, 12, 10, 0, 0, 1, 1 },
		{ "damage with full coverage", 0, 48, 40, 0, 0, 1, 1 },
		{ "zero checksum", 8, 8, -1, 1, 0, 1, 1 },
		{ "coverage 3", 3, 8, -1, 0, 0, 0, 1 },
		{ "coverage past the datagram", 49, 48, -1, 0, 0, 0, 1 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned char d[48];
		long long cs = snmp_stat("UdpLite", "InCsumErrors"), ie = snmp_stat("UdpLite", "InErrors");
		long long in = snmp_stat("UdpLite", "InDatagrams");

		memset(d, 0, sizeof(d));
		d[0] = 0x30; /* source port 12345 */
		d[1] = 0x39;
		d[2] = (unsigned char)(port >> 8);
		d[3] = (unsigned char)port;
		d[4] = (unsigned char)(rows[i].len_field >> 8);
		d[5] = (unsigned char)rows[i].len_field;
		for (int k = 8; k < 48; k++)
			d[k] = (unsigned char)k;
		/* Pseudo header: 127.0.0.1 both ways, protocol, the datagram's length. */
		unsigned long sum = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + PROTO_LITE + sizeof(d);
		/* The pseudo header carries the full length of 48 whatever the coverage, so sum starts at
		   0xfeba. Bytes 6 and 7 are still zero here, as the checksum field must be while it is
		   summed. */
		unsigned short ck = (unsigned short)~fold(sum16(d, rows[i].sum_over, sum));

		/* Zero in the field means no checksum, so a computed 0 is sent as 0xffff, its equal in
		   one's complement. The zero_check override has to come after this or it would be undone. */
		if (ck == 0)
			ck = 0xffff;
		if (rows[i].zero_check)
			ck = 0;
		d[6] = (unsigned char)(ck >> 8);
		d[7] = (unsigned char)ck;
		/* Done after the checksum is stored, so the sum no longer fits the data. d itself changes,
		   so the later memcmp expects the flipped byte to arrive as sent. */
		if (rows[i].damage_at >= 0)
			d[rows[i].damage_at] ^= 0x5a;
		CHECK(sendto(raw, d, sizeof(d), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(d), "%s: raw send: %s",
		      rows[i].name, strerror(errno));
		/* A good 6-byte datagram behind it: what arrives first says whether the row's was taken. */
		CHECK(sendto(marker, "marker", 6, 0, (struct sockaddr *)&to, sizeof(to)) == 6, "marker send");
		char buf[64];
		ssize_t n = readable(r, 1000) ? recv(r, buf, sizeof(buf), MSG_DONTWAIT) : -1;
		int got = n == 40;

		CHECK(got == rows[i].delivered, "%s: %s (%zd bytes first)", rows[i].name, got ? "delivered" : "dropped", n);
		if (got) {
			CHECK(!memcmp(buf, d + 8, 40), "%s: not the payload sent", rows[i].name);
			/* Takes the marker as well, leaving the queue empty for the next row. */
			n = readable(r, 1000) ? recv(r, buf, sizeof(buf), MSG_DONTWAIT) : -1;
		}
		CHECK(n == 6, "%s: marker not received (%zd)", rows[i].name, n);
		/* Compared only after the marker has been read, when both datagrams have been handled.
		   InDatagrams moves by one for the marker plus one if the row's datagram was delivered. */
		CHECK(snmp_stat("UdpLite", "InCsumErrors") == cs + rows[i].csum_errors &&
			      snmp_stat("UdpLite", "InErrors") == ie + rows[i].in_errors &&
			      snmp_stat("UdpLite", "InDatagrams") == in + rows[i].delivered + 1,
		      "%s: counters moved by %lld csum, %lld errors, %lld in", rows[i].name,
		      snmp_stat("UdpLite", "InCsumErrors") - cs, snmp_stat("UdpLite", "InErrors") - ie,
		      snmp_stat("UdpLite", "InDatagrams") - in - 1);
	}
	close(marker);
	close(raw);
	close(r);
	printf("udplite_sock: hand-made datagrams\n");
}

static void unreachable_part(void)
{
	/* Binding and closing at once yields a port number with no socket behind it. */
	int port, tmp = bound(PROTO_LITE, 0, &port);
	char b;

	close(tmp);
	long long lite_noports = snmp_stat("UdpLite", "NoPorts"), udp_noports = snmp_stat("Udp", "NoPorts");
	int c = socket(AF_INET, SOCK_DGRAM, PROTO_LITE);
	struct sockaddr_in gone = sin_of("127.0.0.1", port);

	/* Connecting lets the ICMP port unreachable answer come back to this socket as ECONNREFUSED. */
	CHECK(connect(c, (struct sockaddr *)&gone, sizeof(gone)) == 0, "connect: %s", strerror(errno));
	CHECK(send(c, "x", 1, 0) == 1, "send to a closed port: %s", strerror(errno));
	/* Only waits for the error to arrive; the recv below does the judging. */
	readable(c, 1000);
	CHECK(recv(c, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED, "no ECONNREFUSED: %s", strerror(errno));
	/* The two protocols count separately, so Udp's NoPorts must stand still. */
	CHECK(snmp_stat("UdpLite", "NoPorts") == lite_noports + 1 && snmp_stat("Udp", "NoPorts") == udp_noports,
	      "NoPorts: UdpLite %lld -> %lld, Udp %lld -> %lld", lite_noports, snmp_stat("UdpLite", "NoPorts"),
	      udp_noports, snmp_stat("Udp", "NoPorts"));
	close(c);
	printf("udplite_sock: port unreachable\n");
}

/* Whether the listing at path has a line with local address 127.0.0.1:port; -1 on a bad file. */
static int listed(const char *path, int port)
{
	char text[8192], want[32];
	int fd = open(path, O_RDONLY), len = 0, r;

	if (fd < 0)
		return -1;
	while (len < (int)sizeof(text) - 1 && (r = (int)read(fd, text + len, sizeof(text) - 1 - (size_t)len)) > 0)
		len += r;
	close(fd);
	text[len] = 0;
	if (strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			  "inode ref pointer drops",
		    113))
		return -1;
	/* Every line is 127 characters and a newline. */
	for (int i = 0; i < len; i += 128)
		if (i + 127 >= len || text[i + 127] != '\n')
			return -1;
	snprintf(want, sizeof(want), ": 0100007F:%04X ", port);
	return strstr(text, want) != NULL;
}

static void listing_part(void)
{
	int lport, uport;
	int l = bound(PROTO_LITE, 0, &lport), u = bound(IPPROTO_UDP, 0, &uport);

	/* Each port is looked up in both listings, since a socket must show up under its own protocol
	   and not under the other. */
	CHECK(listed("/proc/net/udplite", lport) == 1, "UDP-Lite port %d not in /proc/net/udplite", lport);
	CHECK(listed("/proc/net/udplite", uport) == 0, "UDP port %d in /proc/net/udplite", uport);
	CHECK(listed("/proc/net/udp", uport) == 1, "UDP port %d not in /proc/net/udp", uport);
	CHECK(listed("/proc/net/udp", lport) == 0, "UDP-Lite port %d in /proc/net/udp", lport);
	close(l);
	close(u);
	CHECK(listed("/proc/net/udplite", lport) == 0, "closed UDP-Lite port %d still listed", lport);
	printf("udplite_sock: listings\n");
}

int main(void)
{
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
		printf("udplite_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	mkdir("/proc", 0755);
	/* EBUSY means procfs is already mounted there, which serves as well; the counter and listing
	   checks read from it. */
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		printf("udplite_sock: FAIL mount proc: %s\n", strerror(errno));
		return 1;
	}
	lo_up();
	options_part();
	exchange_part();
	handmade_part();
	unreachable_part();
	listing_part();
	if (failures)
		return 1;
	printf("udplite_sock: passed\n");
	return 0;
}
