/*
 * IPv4 sockets from a program, in a network namespace of its own: bringing
 * "lo" up gives it 127.0.0.1/8; UDP datagrams over 127.0.0.1 (bind, ports,
 * EADDRINUSE, sendto/recvfrom, connect, peek and truncation, the errors of
 * bad addresses, and ECONNREFUSED from ICMP port unreachable on a connected
 * socket); raw ICMP echo to 127.0.0.1 with the type filter; ping sockets
 * refused outside the ping group range; and address and route messages,
 * well-formed and malformed, with their effect on binding and routing;
 * and a 60000-byte datagram over "lo" at MTU 1500 (fragmented and
 * reassembled, with and without IP options); multicast group membership on
 * "lo" (members receive, a non-member and a member that left do not, the
 * errors of bad joins, the membership limit, /proc/net/igmp, the version 3
 * reports of a join and a leave); and the per-socket IPsec policy option's
 * refusals.
 * Prints "inet_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#define AF_NL 16
struct nl_addr {
	unsigned short nl_family, nl_pad;
	unsigned int nl_pid, nl_groups;
};
struct nl_hdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_attr {
	unsigned short len, type;
};
struct ifa_msg {
	unsigned char family, prefixlen, flags, scope;
	unsigned int index;
};
struct rt_msg {
	unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
	unsigned int flags;
};
struct ifa_cache {
	unsigned int prefered, valid, cstamp, tstamp;
};
struct icmp_hdr {
	unsigned char type, code;
	unsigned short checksum, id, seq;
};

#define F_REQUEST 0x1
#define F_MULTI 0x2
#define F_ACK 0x4
#define F_DUMP 0x300
#define F_REPLACE 0x100
#define F_EXCL 0x200
#define F_CREATE 0x400
#define T_ERROR 2
#define T_DONE 3
#define M_NEWADDR 20
#define M_DELADDR 21
#define M_GETADDR 22
#define M_NEWROUTE 24
#define M_DELROUTE 25
#define M_GETROUTE 26
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define IFA_CACHEINFO 6
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_TABLE 15

#define CHECK_PROGRAM "inet_sock"
#include "inet_checks.h"

static int udp_bound(const char *ip, int port, int *got_port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in s = sin_of(ip, port);
	socklen_t len = sizeof(s);

	if (fd < 0 || bind(fd, (struct sockaddr *)&s, sizeof(s)) < 0) {
		if (fd >= 0)
			close(fd);
		return -errno;
	}
	getsockname(fd, (struct sockaddr *)&s, &len);
	if (got_port)
		*got_port = ntohs(s.sin_port);
	return fd;
}

/* Waits up to a second for fd to become readable. */
static int readable(int fd)
{
	struct pollfd p = { fd, POLLIN, 0 };

	return poll(&p, 1, 1000) == 1;
}

/* ---- routing netlink ---- */

struct req {
	union {
		struct nl_hdr h;
		char buf[512];
	};
};

static void req_init(struct req *r, unsigned short type, unsigned short flags, const void *body, int len)
{
	memset(r, 0, sizeof(*r));
	r->h.len = sizeof(struct nl_hdr) + (unsigned int)len;
	r->h.type = type;
	r->h.flags = F_REQUEST | F_ACK | flags;
	memcpy(r->buf + sizeof(struct nl_hdr), body, (size_t)len);
}

static void put_attr(struct req *r, unsigned short type, const void *data, int len)
{
	struct nl_attr *a = (struct nl_attr *)(r->buf + r->h.len);

	a->type = type;
	a->len = (unsigned short)(sizeof(*a) + (size_t)len);
	memcpy(a + 1, data, (size_t)len);
	r->h.len += (unsigned int)((sizeof(*a) + (size_t)len + 3) & ~3u);
}

static void put_ip(struct req *r, unsigned short type, const char *ip)
{
	struct in_addr a;

	inet_pton(AF_INET, ip, &a);
	put_attr(r, type, &a, 4);
}

/* Sends a request; the acknowledgement's error (0 on success). */
static int nl_talk(int fd, struct req *r)
{
	static unsigned int seq;
	char buf[8192];

	r->h.seq = ++seq;
	if (send(fd, r, r->h.len, 0) < 0)
		return -1000 - errno;
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);

		if (n <= 0)
			return -2000;
		for (struct nl_hdr *h = (struct nl_hdr *)buf; n >= (ssize_t)sizeof(*h) && h->len <= (size_t)n;
		     n -= (h->len + 3) & ~3u, h = (struct nl_hdr *)((char *)h + ((h->len + 3) & ~3u))) {
			if (h->type == T_ERROR && h->seq == r->h.seq)
				return *(int *)(h + 1);
			if (h->len < sizeof(*h))
				return -3000;
		}
	}
}

/* Dumps type and counts the messages whose body and attribute match. */
static int nl_dump_count(int fd, unsigned short type, int family, unsigned short attr, const char *ip, int plen)
{
	struct req r;
	struct rt_msg body = { (unsigned char)family, 0, 0, 0, 0, 0, 0, 0, 0 };
	char buf[16384];
	struct in_addr want;
	int count = 0;

	inet_pton(AF_INET, ip, &want);
	req_init(&r, type, F_DUMP, &body, type == M_GETROUTE ? (int)sizeof(body) : (int)sizeof(struct ifa_msg));
	r.h.flags &= (unsigned short)~F_ACK;
	r.h.seq = 777;
	if (send(fd, &r, r.h.len, 0) < 0)
		return -1;
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);

		if (n <= 0)
			return -1;
		for (struct nl_hdr *h = (struct nl_hdr *)buf; n >= (ssize_t)sizeof(*h) && h->len <= (size_t)n;
		     n -= (h->len + 3) & ~3u, h = (struct nl_hdr *)((char *)h + ((h->len + 3) & ~3u))) {
			if (h->type == T_DONE)
				return count;
			if (h->type == T_ERROR)
				return -1;
			int hdr = type == M_GETROUTE ? (int)sizeof(struct rt_msg) : (int)sizeof(struct ifa_msg);
			int body_plen = type == M_GETROUTE ? ((struct rt_msg *)(h + 1))->dst_len
							   : ((struct ifa_msg *)(h + 1))->prefixlen;
			char *p = (char *)(h + 1) + hdr;
			int left = (int)h->len - (int)sizeof(*h) - hdr;

			while (left >= (int)sizeof(struct nl_attr)) {
				struct nl_attr *a = (struct nl_attr *)p;

				if (a->len < sizeof(*a) || a->len > left)
					break;
				if (a->type == attr && a->len == 8 && !memcmp(a + 1, &want, 4) && body_plen == plen)
					count++;
				p += (a->len + 3) & ~3u;
				left -= (a->len + 3) & ~3u;
			}
		}
	}
}

static int addr_req(int fd, unsigned short type, unsigned short flags, int index, int plen, const char *local,
		    const struct ifa_cache *ci)
{
	struct req r;
	struct ifa_msg m = { AF_INET, (unsigned char)plen, 0, 0, (unsigned int)index };

	req_init(&r, type, flags, &m, sizeof(m));
	if (local)
		put_ip(&r, IFA_LOCAL, local);
	if (ci)
		put_attr(&r, IFA_CACHEINFO, ci, sizeof(*ci));
	return nl_talk(fd, &r);
}

static int route_req(int fd, unsigned short type, unsigned short flags, const char *dst, int plen, int oif,
		     int rtype, int table_attr_len)
{
	struct req r;
	struct rt_msg m = { AF_INET, (unsigned char)plen, 0, 0, 254, 4, 253, (unsigned char)rtype, 0 };

	req_init(&r, type, flags, &m, sizeof(m));
	if (dst)
		put_ip(&r, RTA_DST, dst);
	if (oif)
		put_attr(&r, RTA_OIF, &oif, 4);
	if (table_attr_len) {
		unsigned int table = 254;

		put_attr(&r, RTA_TABLE, &table, table_attr_len);
	}
	return nl_talk(fd, &r);
}

/* ---- the parts ---- */

static void lo_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;

	CHECK(fd >= 0, "udp socket: %s", strerror(errno));
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS: %s", strerror(errno));
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS: %s", strerror(errno));
	close(fd);
}

static void udp_part(void)
{
	int pa, pb, pc;
	int a = udp_bound("127.0.0.1", 0, &pa);
	char buf[64];
	struct sockaddr_in from;
	socklen_t flen = sizeof(from);

	CHECK(a >= 0 && pa > 0, "bind 127.0.0.1:0: %d port %d", a, pa);
	CHECK(udp_bound("127.0.0.1", pa, NULL) == -EADDRINUSE, "second bind of port %d not EADDRINUSE", pa);
	CHECK(udp_bound("0.0.0.0", pa, NULL) == -EADDRINUSE, "wildcard bind of a taken port not EADDRINUSE");

	/* A table of binds refused for their address. */
	static const struct {
		const char *name, *ip;
		int len, family, want;
	} binds[] = {
		{ "address not local", "10.0.0.1", 16, AF_INET, -EADDRNOTAVAIL },
		{ "short address", "127.0.0.1", 15, AF_INET, -EINVAL },
		{ "wrong family", "127.0.0.1", 16, AF_INET6, -EAFNOSUPPORT },
	};
	for (unsigned i = 0; i < sizeof(binds) / sizeof(binds[0]); i++) {
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in s = sin_of(binds[i].ip, 0);

		s.sin_family = (unsigned short)binds[i].family;
		int rc = bind(fd, (struct sockaddr *)&s, (socklen_t)binds[i].len) < 0 ? -errno : 0;
		CHECK(rc == binds[i].want, "bind %s: %d, want %d", binds[i].name, rc, binds[i].want);
		close(fd);
	}

	/* An unbound sender gets a port at its first send; the receiver sees it. */
	int b = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = sin_of("127.0.0.1", pa);

	CHECK(sendto(b, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5, "sendto: %s", strerror(errno));
	CHECK(readable(a), "nothing arrived at port %d", pa);
	ssize_t n = recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
	struct sockaddr_in bs;
	socklen_t bl = sizeof(bs);

	getsockname(b, (struct sockaddr *)&bs, &bl);
	pb = ntohs(bs.sin_port);
	CHECK(n == 5 && !memcmp(buf, "hello", 5), "recvfrom got %zd bytes", n);
	CHECK(from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(from.sin_port) == pb && pb != 0,
	      "sender address %08x:%d, want 127.0.0.1:%d", ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), pb);

	/* Connected: send and peer name; peek leaves the datagram, a short read truncates. */
	CHECK(connect(b, (struct sockaddr *)&to, sizeof(to)) == 0, "connect: %s", strerror(errno));
	struct sockaddr_in peer;
	socklen_t pl = sizeof(peer);
	CHECK(getpeername(b, (struct sockaddr *)&peer, &pl) == 0 && ntohs(peer.sin_port) == pa, "getpeername");
	CHECK(send(b, "0123456789", 10, 0) == 10, "send on connected: %s", strerror(errno));
	CHECK(readable(a), "connected send did not arrive");
	CHECK(recv(a, buf, sizeof(buf), MSG_PEEK) == 10, "peek");
	n = recv(a, buf, 4, MSG_DONTWAIT | MSG_TRUNC);
	CHECK(n == 10 && !memcmp(buf, "0123", 4), "truncating read: %zd", n);
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "queue not empty after read");

	/* Send errors. */
	struct sockaddr_in port0 = sin_of("127.0.0.1", 0), far = sin_of("10.9.9.9", 7),
			   bcast = sin_of("127.255.255.255", 7);
	int c = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(send(c, "x", 1, 0) < 0 && errno == EDESTADDRREQ, "send unconnected: %s", strerror(errno));
	CHECK(sendto(c, "x", 1, 0, (struct sockaddr *)&port0, sizeof(port0)) < 0 && errno == EINVAL, "port 0");
	CHECK(sendto(c, "x", 1, 0, (struct sockaddr *)&far, sizeof(far)) < 0 && errno == ENETUNREACH,
	      "no route: %s", strerror(errno));
	CHECK(sendto(c, "x", 1, 0, (struct sockaddr *)&bcast, sizeof(bcast)) < 0 && errno == EACCES,
	      "broadcast without SO_BROADCAST: %s", strerror(errno));
	close(c);

	/* A closed port answers with port unreachable: a connected socket reads ECONNREFUSED. */
	int closed_port;
	int tmp = udp_bound("127.0.0.1", 0, &closed_port);
	close(tmp);
	struct sockaddr_in gone = sin_of("127.0.0.1", closed_port);
	c = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sendto(c, "x", 1, 0, (struct sockaddr *)&gone, sizeof(gone)) == 1, "unconnected send to closed port");
	CHECK(!readable(c) || recv(c, buf, 1, MSG_DONTWAIT) >= 0, "unconnected socket got an error");
	CHECK(connect(c, (struct sockaddr *)&gone, sizeof(gone)) == 0, "connect to closed port");
	CHECK(send(c, "x", 1, 0) == 1, "send to closed port: %s", strerror(errno));
	struct pollfd p = { c, POLLIN, 0 };
	poll(&p, 1, 1000);
	CHECK(recv(c, buf, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED, "no ECONNREFUSED: %s", strerror(errno));
	close(c);
	pc = 0;
	(void)pc;
	close(a);
	close(b);
	printf("inet_sock: UDP over 127.0.0.1\n");
}

/* Datagrams larger than the link: fragmented on the way out, reassembled on the way in. */
static void fragment_part(void)
{
	static unsigned char big[60000], got[65536];
	int fd = socket(AF_INET, SOCK_DGRAM, 0), port;
	int a = udp_bound("127.0.0.1", 0, &port);
	struct sockaddr_in to = sin_of("127.0.0.1", port);
	struct ifreq ifr;
	char line[128];

	CHECK(fd >= 0 && a >= 0, "sockets");
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	ifr.ifr_mtu = 1500;
	CHECK(ioctl(fd, SIOCSIFMTU, &ifr) == 0, "SIOCSIFMTU 1500: %s", strerror(errno));
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (unsigned char)(i * 7 + (i >> 8));

	/* Two rounds: plain, then with a record-route option set on the sending socket. */
	for (int round = 0; round < 2; round++) {
		CHECK(sendto(fd, big, sizeof(big), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(big),
		      "send of %zu bytes: %s", sizeof(big), strerror(errno));
		CHECK(readable(a), "the 60000-byte datagram did not arrive (round %d)", round);
		ssize_t n = recv(a, got, sizeof(got), MSG_DONTWAIT);
		CHECK(n == (ssize_t)sizeof(big) && !memcmp(got, big, sizeof(big)), "received %zd bytes, want %zu intact",
		      n, sizeof(big));

		const unsigned char rr[8] = { 7, 7, 4, 0, 0, 0, 0, 0 };
		unsigned char back[40];
		socklen_t bl = sizeof(back);
		CHECK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, rr, sizeof(rr)) == 0, "IP_OPTIONS: %s", strerror(errno));
		CHECK(getsockopt(fd, IPPROTO_IP, IP_OPTIONS, back, &bl) == 0 && bl == 8 && !memcmp(back, rr, 8),
		      "IP_OPTIONS read back: %u bytes", (unsigned)bl);
	}
	/* Malformed and privileged-looking options are refused; an empty set clears them. */
	const unsigned char bad[4] = { 7, 12, 4, 0 };
	CHECK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, bad, sizeof(bad)) < 0 && errno == EINVAL, "bad option accepted");
	CHECK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, big, 41) < 0 && errno == EINVAL, "41 bytes of options");
	CHECK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, NULL, 0) == 0, "clearing options: %s", strerror(errno));
	socklen_t bl = 40;
	CHECK(getsockopt(fd, IPPROTO_IP, IP_OPTIONS, got, &bl) == 0 && bl == 0, "options left: %u", (unsigned)bl);

	/* With path-MTU discovery forced, a datagram over the MTU is refused instead. */
	int val = IP_PMTUDISC_DO;
	CHECK(setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof(val)) == 0, "IP_MTU_DISCOVER");
	CHECK(sendto(fd, big, 2000, 0, (struct sockaddr *)&to, sizeof(to)) < 0 && errno == EMSGSIZE,
	      "DF datagram over the MTU: %s", strerror(errno));

	/* The reassembly settings and the ARP table of this namespace. */
	FILE *f = fopen("/proc/sys/net/ipv4/ipfrag_high_thresh", "r");
	CHECK(f && fgets(line, sizeof(line), f) && !strcmp(line, "4194304\n"), "ipfrag_high_thresh: %s",
	      f ? line : strerror(errno));
	if (f)
		fclose(f);
	f = fopen("/proc/net/arp", "r");
	CHECK(f && fgets(line, sizeof(line), f) &&
		      !strcmp(line, "IP address       HW type     Flags       HW address            Mask     Device\n"),
	      "/proc/net/arp header: %s", f ? line : strerror(errno));
	if (f)
		fclose(f);
	ifr.ifr_mtu = 65536;
	ioctl(fd, SIOCSIFMTU, &ifr);
	close(fd);
	close(a);
	printf("inet_sock: 60000-byte UDP datagram fragmented and reassembled\n");
}

static unsigned short icmp_sum(const void *data, int len)
{
	const unsigned char *p = data;
	unsigned int s = 0;

	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned int)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		s += (unsigned int)(p[len - 1] << 8);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return htons((unsigned short)~s);
}

static void icmp_part(void)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	struct sockaddr_in to = sin_of("127.0.0.1", 0);
	unsigned char pkt[64], buf[256];
	struct icmp_hdr *h = (struct icmp_hdr *)pkt;
	int got_request = 0, got_reply = 0;

	CHECK(fd >= 0, "raw ICMP socket: %s", strerror(errno));
	memset(pkt, 0xa5, sizeof(pkt));
	h->type = 8;
	h->code = 0;
	h->id = htons(0x1234);
	h->seq = htons(1);
	h->checksum = 0;
	h->checksum = icmp_sum(pkt, sizeof(pkt));
	CHECK(sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(pkt),
	      "raw send: %s", strerror(errno));
	/* The raw socket sees the request arrive and then the reply. */
	while (readable(fd)) {
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		int ihl = (buf[0] & 15) * 4;
		struct icmp_hdr *r = (struct icmp_hdr *)(buf + ihl);

		if (n != ihl + (ssize_t)sizeof(pkt) || ntohs(r->id) != 0x1234)
			continue;
		if (r->type == 8)
			got_request++;
		if (r->type == 0 && !memcmp(r + 1, pkt + 8, sizeof(pkt) - 8) && icmp_sum(r, (int)sizeof(pkt)) == 0)
			got_reply++;
		if (got_reply)
			break;
	}
	CHECK(got_request == 1 && got_reply == 1, "echo: %d requests, %d replies seen", got_request, got_reply);

	/* Filtering out echo requests leaves only the reply. */
	unsigned int filter = 1u << 8;
	CHECK(setsockopt(fd, 255, 1, &filter, sizeof(filter)) == 0, "ICMP_FILTER: %s", strerror(errno));
	h->seq = htons(2);
	h->checksum = 0;
	h->checksum = icmp_sum(pkt, sizeof(pkt));
	sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to));
	got_request = got_reply = 0;
	while (readable(fd)) {
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		struct icmp_hdr *r = (struct icmp_hdr *)(buf + (buf[0] & 15) * 4);

		if (n <= 0)
			break;
		got_request += r->type == 8;
		got_reply += r->type == 0;
		if (got_reply)
			break;
	}
	CHECK(got_request == 0 && got_reply == 1, "filtered: %d requests, %d replies", got_request, got_reply);
	close(fd);

	/* No group may open ping sockets until the range is set. */
	int ps = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(ps < 0 && errno == EACCES, "ping socket outside the group range: %d %s", ps, strerror(errno));
	if (ps >= 0)
		close(ps);
	printf("inet_sock: ICMP echo to 127.0.0.1\n");
}

static void netlink_part(void)
{
	int nl = socket(AF_NL, SOCK_RAW, 0);
	int lo = (int)if_nametoindex("lo");
	static const struct ifa_cache zero_valid = { 0, 0, 0, 0 }, pref_over = { 200, 100, 0, 0 };

	CHECK(nl >= 0 && lo > 0, "netlink socket %d, lo %d", nl, lo);
	CHECK(nl_dump_count(nl, M_GETADDR, AF_INET, IFA_LOCAL, "127.0.0.1", 8) == 1, "127.0.0.1/8 not listed");

	static const struct {
		const char *name;
		unsigned short type, flags;
		int index, plen;
		const char *local;
		const struct ifa_cache *ci;
		int want;
	} addrs[] = {
		{ "prefix 33", M_NEWADDR, F_CREATE, 0, 33, "10.1.2.3", NULL, -EINVAL },
		{ "no local address", M_NEWADDR, F_CREATE, 0, 24, NULL, NULL, -EINVAL },
		{ "no such device", M_NEWADDR, F_CREATE, 999, 24, "10.1.2.3", NULL, -ENODEV },
		{ "valid lifetime 0", M_NEWADDR, F_CREATE, 0, 24, "10.1.2.3", &zero_valid, -EINVAL },
		{ "preferred above valid", M_NEWADDR, F_CREATE, 0, 24, "10.1.2.3", &pref_over, -EINVAL },
		{ "add", M_NEWADDR, F_CREATE | F_EXCL, 0, 24, "10.1.2.3", NULL, 0 },
		{ "add again", M_NEWADDR, F_CREATE | F_EXCL, 0, 24, "10.1.2.3", NULL, -EEXIST },
		{ "replace", M_NEWADDR, F_CREATE | F_REPLACE, 0, 24, "10.1.2.3", NULL, 0 },
		{ "delete absent", M_DELADDR, 0, 0, 24, "10.7.7.7", NULL, -EADDRNOTAVAIL },
	};
	for (unsigned i = 0; i < sizeof(addrs) / sizeof(addrs[0]); i++) {
		int rc = addr_req(nl, addrs[i].type, addrs[i].flags, addrs[i].index ? addrs[i].index : lo,
				  addrs[i].plen, addrs[i].local, addrs[i].ci);
		CHECK(rc == addrs[i].want, "address %s: %d, want %d", addrs[i].name, rc, addrs[i].want);
	}
	/* A request too short for its body. */
	struct req r;
	req_init(&r, M_NEWADDR, F_CREATE, "\2", 1);
	CHECK(nl_talk(nl, &r) == -EINVAL, "short address request accepted");

	/* The new address is local: it can be bound and reached, and its routes are listed. */
	int port, a = udp_bound("10.1.2.3", 0, &port);
	CHECK(a >= 0, "bind to the added address: %d", a);
	if (a >= 0) {
		int b = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in to = sin_of("10.1.2.3", port), from;
		socklen_t fl = sizeof(from);
		char buf[8];

		sendto(b, "ab", 2, 0, (struct sockaddr *)&to, sizeof(to));
		CHECK(readable(a) && recvfrom(a, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl) == 2 &&
			      from.sin_addr.s_addr == to.sin_addr.s_addr,
		      "datagram to the added address");
		close(b);
		close(a);
	}
	CHECK(nl_dump_count(nl, M_GETROUTE, AF_INET, RTA_DST, "10.1.2.0", 24) == 1, "prefix route not listed");
	CHECK(nl_dump_count(nl, M_GETROUTE, AF_INET, RTA_DST, "10.1.2.3", 32) == 1, "local route not listed");
	CHECK(addr_req(nl, M_DELADDR, 0, lo, 24, "10.1.2.3", NULL) == 0, "delete the address");
	CHECK(udp_bound("10.1.2.3", 0, NULL) == -EADDRNOTAVAIL, "deleted address still bindable");
	CHECK(nl_dump_count(nl, M_GETROUTE, AF_INET, RTA_DST, "10.1.2.0", 24) == 0, "prefix route left behind");

	static const struct {
		const char *name;
		unsigned short type, flags;
		const char *dst;
		int plen, oif, rtype, table_len, want;
	} routes[] = {
		{ "host bits", M_NEWROUTE, F_CREATE, "10.5.0.1", 16, -1, 1, 0, -EINVAL },
		{ "prefix 33", M_NEWROUTE, F_CREATE, "10.5.0.0", 33, -1, 1, 0, -EINVAL },
		{ "type 12", M_NEWROUTE, F_CREATE, "10.5.0.0", 16, -1, 12, 0, -EINVAL },
		{ "table attribute of 2 bytes", M_NEWROUTE, F_CREATE, "10.5.0.0", 16, -1, 1, 2, -ERANGE },
		{ "no such device", M_NEWROUTE, F_CREATE, "10.5.0.0", 16, 999, 1, 0, -ENODEV },
		{ "add", M_NEWROUTE, F_CREATE | F_EXCL, "10.5.0.0", 16, -1, 1, 4, 0 },
		{ "add again", M_NEWROUTE, F_CREATE | F_EXCL, "10.5.0.0", 16, -1, 1, 0, -EEXIST },
		{ "delete absent", M_DELROUTE, 0, "10.6.0.0", 16, -1, 0, 0, -ESRCH },
	};
	for (unsigned i = 0; i < sizeof(routes) / sizeof(routes[0]); i++) {
		int rc = route_req(nl, routes[i].type, routes[i].flags, routes[i].dst, routes[i].plen,
				   routes[i].oif < 0 ? lo : routes[i].oif, routes[i].rtype, routes[i].table_len);
		CHECK(rc == routes[i].want, "route %s: %d, want %d", routes[i].name, rc, routes[i].want);
	}
	CHECK(nl_dump_count(nl, M_GETROUTE, AF_INET, RTA_DST, "10.5.0.0", 16) == 1, "added route not listed");
	/* With the route a send that had no route goes out. */
	int c = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in via = sin_of("10.5.0.9", 7);
	CHECK(sendto(c, "x", 1, 0, (struct sockaddr *)&via, sizeof(via)) == 1, "send over the added route: %s",
	      strerror(errno));
	close(c);
	CHECK(route_req(nl, M_DELROUTE, 0, "10.5.0.0", 16, lo, 0, 0) == 0, "delete route");
	CHECK(nl_dump_count(nl, M_GETROUTE, AF_INET, RTA_DST, "10.5.0.0", 16) == 0, "deleted route listed");
	close(nl);
	printf("inet_sock: address and route messages\n");
}

/*
 * The value of a label in /proc/net/snmp: each group is a line of labels
 * followed by a line of values, both led by "Group:". -1 when missing.
 */
static long long snmp_stat(const char *group, const char *label)
{
	static char text[16384];
	char *lines[64];
	int n = 0, len = 0, r, fd = open("/proc/net/snmp", O_RDONLY);
	size_t glen = strlen(group);

	if (fd < 0)
		return -1;
	while (len < (int)sizeof(text) - 1 && (r = (int)read(fd, text + len, sizeof(text) - 1 - (size_t)len)) > 0)
		len += r;
	close(fd);
	text[len] = 0;
	for (char *save, *l = strtok_r(text, "\n", &save); l && n < 64; l = strtok_r(NULL, "\n", &save))
		lines[n++] = l;
	for (int i = 0; i + 1 < n; i += 2) {
		if (strncmp(lines[i], group, glen) || lines[i][glen] != ':')
			continue;
		char *ls, *vs;
		char *lab = strtok_r(lines[i] + glen + 1, " ", &ls);
		char *v = strtok_r(lines[i + 1] + glen + 1, " ", &vs);

		for (; lab && v; lab = strtok_r(NULL, " ", &ls), v = strtok_r(NULL, " ", &vs))
			if (!strcmp(lab, label))
				return strtoll(v, NULL, 10);
	}
	return -1;
}

/* The datagrams, errors, echoes and fragments above, as the namespace's counters show them. */
static void statistics_part(void)
{
	static const struct {
		const char *group, *label;
		long long least;
	} rows[] = {
		{ "Udp", "InDatagrams", 2 },	 { "Udp", "OutDatagrams", 2 },	{ "Udp", "NoPorts", 1 },
		{ "Icmp", "InMsgs", 3 },	 { "Icmp", "OutMsgs", 3 },	{ "Icmp", "InDestUnreachs", 1 },
		{ "Icmp", "OutDestUnreachs", 1 }, { "Icmp", "OutEchos", 1 },	{ "Icmp", "InEchoReps", 1 },
		{ "IcmpMsg", "InType3", 1 },	 { "IcmpMsg", "OutType3", 1 },	{ "IcmpMsg", "InType8", 1 },
		{ "IcmpMsg", "OutType0", 1 },	 { "Ip", "FragOKs", 1 },	{ "Ip", "FragCreates", 2 },
		{ "Ip", "ReasmOKs", 1 },	 { "Ip", "ReasmReqds", 2 },	{ "Ip", "OutRequests", 10 },
		{ "UdpLite", "InDatagrams", 0 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long long v = snmp_stat(rows[i].group, rows[i].label);

		CHECK(v >= rows[i].least, "/proc/net/snmp %s %s: %lld, expected at least %lld", rows[i].group,
		      rows[i].label, v, rows[i].least);
	}
	printf("inet_sock: statistics\n");
}

/*
 * The per-socket IPsec policy option: its length and buffer are checked,
 * and with no key manager to compile the policy it is refused.
 */
static void ipsec_policy_part(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	static char page[4097];
	static const struct {
		const char *name;
		void *buf;
		socklen_t len;
		int err;
	} cases[] = {
		{ "length 0", page, 0, EMSGSIZE },
		{ "length 4097", page, 4097, EMSGSIZE },
		{ "unreadable buffer", (void *)8, 4096, EFAULT },
		{ "a policy nobody compiles", page, 64, EINVAL },
	};

	CHECK(fd >= 0, "udp socket: %s", strerror(errno));
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int rc = setsockopt(fd, IPPROTO_IP, 17 /* IP_XFRM_POLICY */, cases[i].buf, cases[i].len);

		CHECK(rc < 0 && errno == cases[i].err, "IP_XFRM_POLICY %s: %d errno %d, want %d", cases[i].name, rc,
		      rc < 0 ? errno : 0, cases[i].err);
	}
	close(fd);
}

/* ---- multicast membership ---- */

static int mc_join(int fd, int opt, const char *group, const char *ifaddr, int ifindex, socklen_t len)
{
	struct ip_mreqn m;

	memset(&m, 0, sizeof(m));
	inet_pton(AF_INET, group, &m.imr_multiaddr);
	inet_pton(AF_INET, ifaddr, &m.imr_address);
	m.imr_ifindex = ifindex;
	return setsockopt(fd, IPPROTO_IP, opt, &m, len) < 0 ? -errno : 0;
}

/* A socket on port that hears only its own groups unless all is set (the default: every joined group). */
static int mc_member(int port, int all)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0), one = 1;
	struct sockaddr_in any = sin_of("0.0.0.0", port);

	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	CHECK(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all)) == 0, "IP_MULTICAST_ALL");
	CHECK(bind(fd, (struct sockaddr *)&any, sizeof(any)) == 0, "bind 0.0.0.0:%d: %s", port, strerror(errno));
	return fd;
}

/* Whether fd holds exactly the datagram msg now (delivery to all members happens at once). */
static int mc_got(int fd, const char *msg)
{
	char buf[64];
	ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);

	return n == (ssize_t)strlen(msg) && !memcmp(buf, msg, (size_t)n);
}

/* Whether /proc/net/igmp has the line want. */
static int igmp_has(const char *want)
{
	FILE *f = fopen("/proc/net/igmp", "r");
	char line[256];
	int found = 0;

	if (!f)
		return 0;
	while (fgets(line, sizeof(line), f))
		found |= !strcmp(line, want);
	fclose(f);
	return found;
}

static void multicast_part(void)
{
	const int port = 5400, lo = (int)if_nametoindex("lo");
	int a = mc_member(port, 0), b = mc_member(port, 0), c = mc_member(port, 0), d = mc_member(port, 1);
	int s = socket(AF_INET, SOCK_DGRAM, 0), t = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in grp = sin_of("239.1.2.3", port);
	struct in_addr ifa, back;
	socklen_t bl = sizeof(back);
	char line[128];

	CHECK(lo > 0 && s >= 0 && t >= 0, "sockets for multicast");
	/* The all-hosts group is joined while the interface is up. */
	CHECK(igmp_has("Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"), "/proc/net/igmp header");
	snprintf(line, sizeof(line), "%d\tlo        :     1      V3\n", lo);
	CHECK(igmp_has(line), "/proc/net/igmp: lo with only 224.0.0.1");
	CHECK(igmp_has("\t\t\t\t010000E0     1 0:00000000\t\t0\n"), "/proc/net/igmp: 224.0.0.1 line");

	/* One member names the interface by index, the other by its address in the short request. */
	CHECK(mc_join(a, IP_ADD_MEMBERSHIP, "239.1.2.3", "0.0.0.0", lo, sizeof(struct ip_mreqn)) == 0, "join by index");
	CHECK(mc_join(b, IP_ADD_MEMBERSHIP, "239.1.2.3", "127.0.0.1", 0, sizeof(struct ip_mreq)) == 0,
	      "join by address");
	snprintf(line, sizeof(line), "%d\tlo        :     2      V3\n", lo);
	CHECK(igmp_has(line), "/proc/net/igmp: lo with two groups");
	CHECK(igmp_has("\t\t\t\t030201EF     2 0:00000000\t\t0\n"), "/proc/net/igmp: 239.1.2.3 with two users");

	inet_pton(AF_INET, "127.0.0.1", &ifa);
	CHECK(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) == 0, "IP_MULTICAST_IF: %s",
	      strerror(errno));
	CHECK(getsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &back, &bl) == 0 && bl == 4 && back.s_addr == ifa.s_addr,
	      "IP_MULTICAST_IF read back");
	CHECK(sendto(s, "grp1", 4, 0, (struct sockaddr *)&grp, sizeof(grp)) == 4, "send to group: %s",
	      strerror(errno));
	CHECK(readable(a) && mc_got(a, "grp1"), "member by index did not get the datagram");
	CHECK(mc_got(b, "grp1"), "member by address did not get the datagram");
	CHECK(!mc_got(c, "grp1"), "a non-member got the group's datagram");
	CHECK(mc_got(d, "grp1"), "a non-member with IP_MULTICAST_ALL did not get a joined group's datagram");

	CHECK(mc_join(a, IP_DROP_MEMBERSHIP, "239.1.2.3", "0.0.0.0", lo, sizeof(struct ip_mreqn)) == 0, "leave");
	CHECK(igmp_has("\t\t\t\t030201EF     1 0:00000000\t\t0\n"), "/proc/net/igmp: one user after a leave");
	CHECK(sendto(s, "grp2", 4, 0, (struct sockaddr *)&grp, sizeof(grp)) == 4, "second send to group");
	CHECK(readable(b) && mc_got(b, "grp2"), "the remaining member did not get the datagram");
	CHECK(!mc_got(a, "grp2"), "a member that left still got the group's datagram");

	static const struct {
		const char *name, *group, *ifaddr;
		int sock, opt, ifindex, len, want;
	} bad[] = {
		{ "not a group", "10.0.0.1", "0.0.0.0", 0, IP_ADD_MEMBERSHIP, 1, 12, -EINVAL },
		{ "no such index", "239.1.1.1", "0.0.0.0", 0, IP_ADD_MEMBERSHIP, 9999, 12, -ENODEV },
		{ "no such address", "239.1.1.1", "10.9.9.9", 0, IP_ADD_MEMBERSHIP, 0, 8, -ENODEV },
		{ "no route to the group", "239.1.1.1", "0.0.0.0", 0, IP_ADD_MEMBERSHIP, 0, 8, -ENODEV },
		{ "joined already", "239.1.2.3", "127.0.0.1", 1, IP_ADD_MEMBERSHIP, 0, 8, -EADDRINUSE },
		{ "short request", "239.1.1.1", "127.0.0.1", 0, IP_ADD_MEMBERSHIP, 0, 7, -EINVAL },
		{ "stream socket", "239.1.1.1", "127.0.0.1", 2, IP_ADD_MEMBERSHIP, 0, 8, -EPROTO },
		{ "leave unjoined", "239.1.1.1", "127.0.0.1", 0, IP_DROP_MEMBERSHIP, 0, 8, -EADDRNOTAVAIL },
	};
	const int socks[] = { c, b, t };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int rc = mc_join(socks[bad[i].sock], bad[i].opt, bad[i].group, bad[i].ifaddr, bad[i].ifindex,
				 (socklen_t)bad[i].len);

		CHECK(rc == bad[i].want, "membership %s: %d, want %d", bad[i].name, rc, bad[i].want);
	}
	inet_pton(AF_INET, "10.9.9.9", &ifa);
	CHECK(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) < 0 && errno == EADDRNOTAVAIL,
	      "IP_MULTICAST_IF to a foreign address");

	/* Twenty groups fill a socket; with that many the interface looks groups up by hash. */
	for (int i = 1; i <= 20; i++) {
		snprintf(line, sizeof(line), "239.2.0.%d", i);
		CHECK(mc_join(c, IP_ADD_MEMBERSHIP, line, "0.0.0.0", lo, 12) == 0, "join %d of 20", i);
	}
	CHECK(mc_join(c, IP_ADD_MEMBERSHIP, "239.2.0.21", "0.0.0.0", lo, 12) == -ENOBUFS, "21st join not ENOBUFS");
	snprintf(line, sizeof(line), "%d\tlo        :    22      V3\n", lo);
	CHECK(igmp_has(line), "/proc/net/igmp: lo with 22 groups");
	grp = sin_of("239.2.0.17", port);
	CHECK(sendto(s, "grp3", 4, 0, (struct sockaddr *)&grp, sizeof(grp)) == 4, "send to the 17th group");
	CHECK(readable(c) && mc_got(c, "grp3"), "member of 20 groups did not get the datagram");
	CHECK(!mc_got(b, "grp3"), "a member of another group got the datagram");

	/* Closing a socket leaves its groups. */
	close(c);
	close(b);
	snprintf(line, sizeof(line), "%d\tlo        :     1      V3\n", lo);
	CHECK(igmp_has(line), "/proc/net/igmp: groups left after close");
	close(a);
	close(d);
	close(s);
	close(t);
	printf("inet_sock: multicast\n");
}

/*
 * Reads IGMP packets from the raw socket r until a version 3 report with a
 * record of type rtype for group arrives; checks the header every report carries.
 */
static int igmp_report_seen(int r, const char *group, int rtype)
{
	unsigned char pkt[1500];
	struct in_addr g;

	inet_pton(AF_INET, group, &g);
	for (int tries = 0; tries < 20 && readable(r); tries++) {
		ssize_t n = recv(r, pkt, sizeof(pkt), 0);

		if (n < 32 || pkt[9] != IPPROTO_IGMP || pkt[32 - 8] != 0x22)
			continue;
		CHECK((pkt[0] & 0x0f) == 6 && pkt[1] == 0xc0 && pkt[8] == 1 && pkt[20] == 0x94 && pkt[21] == 4 &&
			      !memcmp(pkt + 16, "\340\0\0\026", 4),
		      "report header: ihl %d tos %#x ttl %d option %#x, to %d.%d.%d.%d", pkt[0] & 0x0f, pkt[1], pkt[8],
		      pkt[20], pkt[16], pkt[17], pkt[18], pkt[19]);
		int ngrec = pkt[30] << 8 | pkt[31];
		const unsigned char *rec = pkt + 32;

		for (int i = 0; i < ngrec && rec + 8 <= pkt + n; i++) {
			if (rec[0] == rtype && !memcmp(rec + 4, &g, 4))
				return 1;
			rec += 8 + 4 * (rec[2] << 8 | rec[3]);
		}
	}
	return 0;
}

/* A join and a leave are announced to the multicast routers (224.0.0.22) as version 3 mode changes. */
static void igmp_report_part(void)
{
	const int lo = (int)if_nametoindex("lo");
	int r = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP), e = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(r >= 0 && e >= 0, "raw IGMP socket: %s", strerror(errno));
	CHECK(mc_join(r, IP_ADD_MEMBERSHIP, "224.0.0.22", "0.0.0.0", lo, 12) == 0, "join 224.0.0.22");
	CHECK(mc_join(e, IP_ADD_MEMBERSHIP, "239.3.3.3", "0.0.0.0", lo, 12) == 0, "join 239.3.3.3");
	CHECK(igmp_report_seen(r, "239.3.3.3", 4), "no CHANGE_TO_EXCLUDE record for a join");
	CHECK(mc_join(e, IP_DROP_MEMBERSHIP, "239.3.3.3", "0.0.0.0", lo, 12) == 0, "leave 239.3.3.3");
	CHECK(igmp_report_seen(r, "239.3.3.3", 3), "no CHANGE_TO_INCLUDE record for a leave");
	close(e);
	close(r);
	printf("inet_sock: IGMP reports\n");
}

int main(void)
{
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
		printf("inet_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	/* A private /proc shows this namespace's files. */
	mkdir("/proc", 0755);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		printf("inet_sock: FAIL mount proc: %s\n", strerror(errno));
		return 1;
	}
	lo_up();
	udp_part();
	fragment_part();
	multicast_part();
	igmp_report_part();
	icmp_part();
	netlink_part();
	statistics_part();
	ipsec_policy_part();
	if (failures)
		return 1;
	printf("inet_sock: passed\n");
	return 0;
}
