/*
 * IPv4 sockets from a program, in a network namespace of its own: bringing
 * "lo" up gives it 127.0.0.1/8; UDP datagrams over 127.0.0.1 (bind, ports,
 * EADDRINUSE, sendto/recvfrom, connect, peek and truncation, the errors of
 * bad addresses, FIONREAD stored into a page not yet faulted in, and
 * ECONNREFUSED from ICMP port unreachable on a connected
 * socket); UDP connect to 0.0.0.0 with both ends' addresses, and UDP and
 * raw connects without a route counted in OutNoRoutes; raw ICMP echo to
 * 127.0.0.1 with the type filter; ping sockets
 * refused outside the ping group range and listed in /proc/net/icmp, raw
 * ones in /proc/net/raw; and address and route messages,
 * well-formed and malformed, with their effect on binding and routing;
 * and a 60000-byte datagram over "lo" at MTU 1500 (left whole while "lo"
 * fragments UDP itself; with that off, fragmented and reassembled, with
 * and without IP options); multicast group membership on
 * "lo" (members receive, a non-member and a member that left do not, the
 * errors of bad joins, the membership limit, /proc/net/igmp, the version 3
 * reports of a join and a leave); the IP level's integer options set with
 * 4, 1 and 0 bytes, the unicast-interface option and the original-destination
 * control message; and the per-socket IPsec policy option's refusals.
 * Prints "inet_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <time.h>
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
#define RTA_GATEWAY 5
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

/* A route of universe scope through a gateway. */
static int gw_route_req(int fd, unsigned short type, unsigned short flags, const char *dst, int plen, const char *gw)
{
	struct req r;
	struct rt_msg m = { AF_INET, (unsigned char)plen, 0, 0, 254, 4, 0, 1, 0 };

	req_init(&r, type, flags, &m, sizeof(m));
	put_ip(&r, RTA_DST, dst);
	put_ip(&r, RTA_GATEWAY, gw);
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

static long long snmp_stat(const char *group, const char *label);

/*
 * Datagram connect: to 0.0.0.0 is to this host, so both ends see
 * 127.0.0.1 and the server's reply passes the connected client's filter on
 * its peer; a peer no route leads to refuses the connect of UDP and raw
 * sockets alike with ENETUNREACH, counted once in OutNoRoutes.
 */
/*
 * The receive queue's first datagram length, stored into a page not yet
 * faulted in (the store must not be made under the queue's lock), for a
 * UDP and a raw socket.
 */
static void queue_ioctl_part(void)
{
	int pa;
	int a = udp_bound("127.0.0.1", 0, &pa);
	int r = socket(AF_INET, SOCK_RAW, 253);
	struct sockaddr_in to = sin_of("127.0.0.1", pa);

	CHECK(a >= 0 && r >= 0, "sockets for the queue ioctl: %s", strerror(errno));
	CHECK(sendto(a, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)) == 5, "sendto self: %s", strerror(errno));
	CHECK(sendto(r, "raw", 3, 0, (struct sockaddr *)&to, sizeof(to)) == 3, "raw sendto: %s", strerror(errno));
	CHECK(readable(a) && readable(r), "nothing queued for the queue ioctl");
	static const struct {
		const char *what;
		int which, want;
	} rows[] = { { "UDP", 0, 5 }, { "raw", 1, 20 + 3 } };
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int *fresh = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		CHECK(fresh != MAP_FAILED, "mmap: %s", strerror(errno));
		if (fresh == MAP_FAILED)
			continue;
		int rc = ioctl(rows[i].which ? r : a, FIONREAD, fresh) < 0 ? -errno : 0;
		CHECK(rc == 0 && *fresh == rows[i].want, "%s FIONREAD into a fresh page: %d, %d queued (want %d)",
		      rows[i].what, rc, *fresh, rows[i].want);
		munmap(fresh, 4096);
	}
	close(a);
	close(r);
}

static void connect_part(void)
{
	int port = 0, srv = udp_bound("0.0.0.0", 0, &port), c = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in any = sin_of("0.0.0.0", port), peer, own, from;
	socklen_t pl = sizeof(peer), ol = sizeof(own), fl = sizeof(from);
	char buf[8];

	CHECK(srv >= 0 && c >= 0 && connect(c, (struct sockaddr *)&any, sizeof(any)) == 0, "UDP connect to 0.0.0.0: %s",
	      strerror(errno));
	CHECK(getpeername(c, (struct sockaddr *)&peer, &pl) == 0 && getsockname(c, (struct sockaddr *)&own, &ol) == 0 &&
		      peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port &&
		      own.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && own.sin_port,
	      "UDP connect to 0.0.0.0: peer %08x port %d, own address %08x", ntohl(peer.sin_addr.s_addr),
	      ntohs(peer.sin_port), ntohl(own.sin_addr.s_addr));
	CHECK(send(c, "q", 1, 0) == 1 && readable(srv) &&
		      recvfrom(srv, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl) == 1 &&
		      from.sin_addr.s_addr == own.sin_addr.s_addr && from.sin_port == own.sin_port,
	      "UDP connect to 0.0.0.0: the server saw %08x port %d", ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
	CHECK(sendto(srv, "r", 1, 0, (struct sockaddr *)&from, fl) == 1 && readable(c) &&
		      recv(c, buf, sizeof(buf), MSG_DONTWAIT) == 1 && buf[0] == 'r',
	      "UDP connect to 0.0.0.0: the server's reply did not reach the client");
	close(c);
	close(srv);

	static const struct {
		const char *what;
		int type, protocol;
	} kinds[] = {
		{ "UDP", SOCK_DGRAM, 0 },
		{ "raw ICMP", SOCK_RAW, IPPROTO_ICMP },
	};
	for (unsigned int i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		int fd = socket(AF_INET, kinds[i].type, kinds[i].protocol);
		struct sockaddr_in far = sin_of("192.0.2.1", 9);
		long long before = snmp_stat("Ip", "OutNoRoutes");

		errno = 0;
		CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&far, sizeof(far)) < 0 && errno == ENETUNREACH,
		      "%s connect to 192.0.2.1 without a route: %s", kinds[i].what, strerror(errno));
		long long after = snmp_stat("Ip", "OutNoRoutes");

		CHECK(after == before + 1, "%s connect without a route: OutNoRoutes from %lld to %lld", kinds[i].what,
		      before, after);
		close(fd);
	}
	printf("inet_sock: datagram connect\n");
}

#ifndef SIOCETHTOOL
#define SIOCETHTOOL 0x8946
#endif

/* UDP fragmentation by the device itself on "lo", on or off (ETHTOOL_SUFO): 0 or -1. */
static int lo_ufo(int fd, unsigned int on)
{
	struct {
		unsigned int cmd, data;
	} v = { 0x00000022, on };
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	ifr.ifr_data = (char *)&v;
	return ioctl(fd, SIOCETHTOOL, &ifr);
}

/*
 * Datagrams larger than the link: "lo" fragments UDP itself, so a datagram
 * beyond its MTU leaves it whole; with that turned off, fragmented on the
 * way out, reassembled on the way in.
 */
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

	long long creates = snmp_stat("Ip", "FragCreates");
	CHECK(sendto(fd, big, sizeof(big), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(big),
	      "send of %zu bytes: %s", sizeof(big), strerror(errno));
	CHECK(readable(a), "the 60000-byte datagram did not arrive whole");
	ssize_t whole = recv(a, got, sizeof(got), MSG_DONTWAIT);
	CHECK(whole == (ssize_t)sizeof(big) && !memcmp(got, big, sizeof(big)), "received %zd bytes, want %zu intact",
	      whole, sizeof(big));
	CHECK(snmp_stat("Ip", "FragCreates") == creates, "fragments made for a device that fragments UDP itself");
	CHECK(lo_ufo(fd, 0) == 0, "turning UDP fragmentation by lo off: %s", strerror(errno));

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
	lo_ufo(fd, 1);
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

	/* A request that records its route is answered with the option echoed, the reply's hops recorded too. */
	const unsigned char rr[12] = { 7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1 /* end of list */ };
	CHECK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, rr, sizeof(rr)) == 0, "IP_OPTIONS: %s", strerror(errno));
	h->seq = htons(3);
	h->checksum = 0;
	h->checksum = icmp_sum(pkt, sizeof(pkt));
	sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to));
	int rr_ihl = 0, rr_ptr = 0;
	while (readable(fd)) {
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		int ihl = (buf[0] & 15) * 4;
		struct icmp_hdr *r = (struct icmp_hdr *)(buf + ihl);

		if (n <= 0)
			break;
		if (n == ihl + (ssize_t)sizeof(pkt) && r->type == 0 && ntohs(r->seq) == 3) {
			rr_ihl = ihl;
			rr_ptr = ihl > 22 && buf[20] == 7 ? buf[22] : 0;
			break;
		}
	}
	/* 20 + 12 bytes of options; the request recorded one hop, the reply one more (pointer 4 + 2 * 4). */
	CHECK(rr_ihl == 32 && rr_ptr == 12, "echo reply with record route: header %d, pointer %d", rr_ihl, rr_ptr);
	setsockopt(fd, IPPROTO_IP, IP_OPTIONS, NULL, 0);
	close(fd);

	/* No group may open ping sockets until the range is set. */
	int ps = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(ps < 0 && errno == EACCES, "ping socket outside the group range: %d %s", ps, strerror(errno));
	if (ps >= 0)
		close(ps);
	printf("inet_sock: ICMP echo to 127.0.0.1\n");
}


/* IcmpMsg's count of a type sent: the label is listed once the type has been counted. */
static long long icmp_sent(int type)
{
	char label[16];
	long long v;

	snprintf(label, sizeof(label), "OutType%d", type);
	v = snmp_stat("IcmpMsg", label);
	return v < 0 ? 0 : v;
}

/*
 * Every ICMP message a raw socket sends is counted by the type in the packet
 * (the IP layer builds the header, or the user does with IP_HDRINCL); a
 * datagram too short for an ICMP header is not counted.
 */
static void icmp_out_count_part(void)
{
	static const struct {
		const char *what;
		int protocol, type, len; /* len: bytes after the IP header */
		long long counted;
	} rows[] = {
		{ "echo request", IPPROTO_ICMP, 8, 16, 1 },
		{ "timestamp request", IPPROTO_ICMP, 13, 20, 1 },
		{ "echo request with its IP header", IPPROTO_RAW, 8, 16, 1 },
		{ "timestamp request with its IP header", IPPROTO_RAW, 13, 20, 1 },
		{ "7 bytes of ICMP with its IP header", IPPROTO_RAW, 13, 7, 0 },
	};
	struct sockaddr_in to = sin_of("127.0.0.1", 0);

	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fd = socket(AF_INET, SOCK_RAW, rows[i].protocol);
		unsigned char pkt[64];
		unsigned char *icmp = pkt + (rows[i].protocol == IPPROTO_RAW ? 20 : 0);
		int total = (int)(icmp - pkt) + rows[i].len;

		CHECK(fd >= 0, "%s: raw socket: %s", rows[i].what, strerror(errno));
		if (fd < 0)
			continue;
		memset(pkt, 0, sizeof(pkt));
		if (rows[i].protocol == IPPROTO_RAW) {
			pkt[0] = 0x45;
			pkt[8] = 64; /* TTL */
			pkt[9] = IPPROTO_ICMP;
			memcpy(pkt + 12, &to.sin_addr, 4);
			memcpy(pkt + 16, &to.sin_addr, 4);
		}
		icmp[0] = (unsigned char)rows[i].type;
		icmp[5] = (unsigned char)(i + 1);
		if (rows[i].len >= 8)
			memcpy(icmp + 2, (unsigned short[]){ icmp_sum(icmp, rows[i].len) }, 2);
		long long before = icmp_sent(rows[i].type);
		CHECK(sendto(fd, pkt, (size_t)total, 0, (struct sockaddr *)&to, sizeof(to)) == total, "%s: send: %s",
		      rows[i].what, strerror(errno));
		long long after = icmp_sent(rows[i].type);
		CHECK(after - before == rows[i].counted, "%s: IcmpMsg OutType%d went from %lld to %lld", rows[i].what,
		      rows[i].type, before, after);
		close(fd);
	}
	printf("inet_sock: ICMP messages sent counted by type\n");
}

/*
 * IP_PKTINFO on a wildcard-bound UDP socket: the interface the datagram came
 * in on and the local address a reply leaves from, which for a broadcast is
 * the device's own address and not the destination.
 */
static void pktinfo_part(void)
{
	static const struct { const char *dst, *spec_dst; } cases[] = {
		{ "127.0.0.1", "127.0.0.1" },
		{ "127.0.0.5", "127.0.0.5" },
		{ "127.255.255.255", "127.0.0.1" },
	};
	int port, one = 1;
	int r = udp_bound("0.0.0.0", 0, &port), s = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(r >= 0 && s >= 0, "udp sockets: %d %d", r, s);
	if (r < 0 || s < 0)
		return;
	CHECK(setsockopt(r, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) == 0, "IP_PKTINFO: %s", strerror(errno));
	CHECK(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) == 0, "SO_BROADCAST: %s", strerror(errno));
	for (unsigned int c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		struct sockaddr_in to = sin_of(cases[c].dst, port);
		char data[8], cbuf[128];
		struct iovec iov = { data, sizeof(data) };
		struct msghdr m = { 0 };
		struct in_pktinfo info;
		int found = 0;

		CHECK(sendto(s, "pk", 2, 0, (struct sockaddr *)&to, sizeof(to)) == 2, "send to %s: %s", cases[c].dst,
		      strerror(errno));
		if (!readable(r)) {
			CHECK(0, "nothing arrived for %s", cases[c].dst);
			continue;
		}
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = cbuf;
		m.msg_controllen = sizeof(cbuf);
		CHECK(recvmsg(r, &m, 0) == 2, "recvmsg for %s: %s", cases[c].dst, strerror(errno));
		for (struct cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
			if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
				memcpy(&info, CMSG_DATA(cm), sizeof(info));
				found = 1;
			}
		}
		CHECK(found, "no IP_PKTINFO for %s", cases[c].dst);
		if (!found)
			continue;
		CHECK(info.ipi_ifindex == 1, "%s: interface %d, not lo", cases[c].dst, info.ipi_ifindex);
		CHECK(info.ipi_addr.s_addr == inet_addr(cases[c].dst), "%s: header destination %s", cases[c].dst,
		      inet_ntoa(info.ipi_addr));
		CHECK(info.ipi_spec_dst.s_addr == inet_addr(cases[c].spec_dst), "%s: local address %s, want %s",
		      cases[c].dst, inet_ntoa(info.ipi_spec_dst), cases[c].spec_dst);
	}
	close(r);
	close(s);
	printf("inet_sock: IP_PKTINFO\n");
}

#ifndef IP_PASSSEC
#define IP_PASSSEC 18
#endif
#ifndef IP_RECVORIGDSTADDR
#define IP_RECVORIGDSTADDR 20
#endif
#ifndef IP_ORIGDSTADDR
#define IP_ORIGDSTADDR IP_RECVORIGDSTADDR
#endif
#ifndef IP_CHECKSUM
#define IP_CHECKSUM 23
#endif
#ifndef IP_NODEFRAG
#define IP_NODEFRAG 22
#endif
#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif

/*
 * The IP level's integer options set with 4, 1 and 0 bytes (an empty value
 * is a zero), read back; the unicast-interface option's index in network
 * order and its refusals; and the original-destination control message,
 * after the packet information one; the no-defragmentation option, raw sockets
 * only.
 */
/* An int in network byte order, usable in an initializer (the machine is little-endian). */
#define BE32(x) ((int)((((unsigned int)(x) & 0xffu) << 24) | (((unsigned int)(x) & 0xff00u) << 8) | \
		       (((unsigned int)(x) >> 8) & 0xff00u) | ((unsigned int)(x) >> 24)))

static void ip_int_options_part(void)
{
	/* In order on one UDP socket; want < 0 skips the read-back. */
	static const struct {
		const char *what;
		int opt, len, val, err, want;
	} cases[] = {
		{ "passsec on", IP_PASSSEC, 4, 1, 0, 1 },
		{ "passsec empty", IP_PASSSEC, 0, 1, 0, 0 },
		{ "origdst byte", IP_RECVORIGDSTADDR, 1, 1, 0, 1 },
		{ "origdst off", IP_RECVORIGDSTADDR, 4, 0, 0, 0 },
		{ "checksum on", IP_CHECKSUM, 4, 1, 0, 1 },
		{ "checksum on again", IP_CHECKSUM, 4, 7, 0, 1 },
		{ "checksum empty", IP_CHECKSUM, 0, 1, 0, 0 },
		{ "checksum off again", IP_CHECKSUM, 4, 0, 0, 0 },
		{ "recvttl on", IP_RECVTTL, 4, 1, 0, 1 },
		{ "recvttl empty", IP_RECVTTL, 0, 1, 0, 0 },
		{ "tos", IP_TOS, 4, 0x10, 0, 0x10 },
		{ "tos empty", IP_TOS, 0, 0x10, 0, 0 },
		{ "ttl empty", IP_TTL, 0, 5, EINVAL, -1 },
		{ "multicast loop empty", IP_MULTICAST_LOOP, 0, 1, EINVAL, -1 },
		{ "unicast if lo", IP_UNICAST_IF, 4, BE32(1), 0, BE32(1) },
		{ "unicast if one byte", IP_UNICAST_IF, 1, 1, EINVAL, BE32(1) },
		{ "unicast if eight bytes", IP_UNICAST_IF, 8, BE32(1), EINVAL, BE32(1) },
		{ "unicast if host order", IP_UNICAST_IF, 4, 1, EADDRNOTAVAIL, BE32(1) },
		{ "unicast if unknown", IP_UNICAST_IF, 4, BE32(9999), EADDRNOTAVAIL, BE32(1) },
		{ "unicast if clear", IP_UNICAST_IF, 4, 0, 0, 0 },
		{ "unicast if empty", IP_UNICAST_IF, 0, 0, EINVAL, 0 },
	};
	int s = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(s >= 0, "udp socket: %s", strerror(errno));
	if (s < 0)
		return;
	for (unsigned int c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		int val = cases[c].val, got = -1;
		socklen_t glen = sizeof(got);
		int rc = setsockopt(s, IPPROTO_IP, cases[c].opt, cases[c].len ? &val : NULL, (socklen_t)cases[c].len);

		if (cases[c].err)
			CHECK(rc < 0 && errno == cases[c].err, "%s: %d (%s), want %s", cases[c].what, rc,
			      strerror(errno), strerror(cases[c].err));
		else
			CHECK(rc == 0, "%s: %s", cases[c].what, strerror(errno));
		if (cases[c].want < 0)
			continue;
		CHECK(getsockopt(s, IPPROTO_IP, cases[c].opt, &got, &glen) == 0, "%s: get: %s", cases[c].what,
		      strerror(errno));
		CHECK(got == cases[c].want && glen == sizeof(got), "%s: read back %#x (%u bytes), want %#x",
		      cases[c].what, got, (unsigned int)glen, cases[c].want);
	}
	close(s);

	/* A socket bound to a device keeps to it. */
	int b = socket(AF_INET, SOCK_DGRAM, 0), lo = BE32(1);

	CHECK(b >= 0 && setsockopt(b, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0, "bind to lo: %s", strerror(errno));
	CHECK(setsockopt(b, IPPROTO_IP, IP_UNICAST_IF, &lo, sizeof(lo)) < 0 && errno == EINVAL,
	      "unicast if on a device-bound socket: %s", strerror(errno));
	close(b);

	/* No defragmentation is a raw socket's option alone. */
	int u = socket(AF_INET, SOCK_DGRAM, 0), raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP), on = 1, nd = -1;
	socklen_t ndlen = sizeof(nd);

	CHECK(u >= 0 && setsockopt(u, IPPROTO_IP, IP_NODEFRAG, &on, sizeof(on)) < 0 && errno == ENOPROTOOPT,
	      "nodefrag on a UDP socket: %s", strerror(errno));
	CHECK(raw >= 0 && setsockopt(raw, IPPROTO_IP, IP_NODEFRAG, &on, sizeof(on)) == 0, "nodefrag on a raw socket: %s",
	      strerror(errno));
	CHECK(getsockopt(raw, IPPROTO_IP, IP_NODEFRAG, &nd, &ndlen) == 0 && nd == 1, "nodefrag read back %d", nd);
	CHECK(setsockopt(raw, IPPROTO_IP, IP_NODEFRAG, NULL, 0) == 0, "nodefrag empty: %s", strerror(errno));
	ndlen = sizeof(nd);
	CHECK(getsockopt(raw, IPPROTO_IP, IP_NODEFRAG, &nd, &ndlen) == 0 && nd == 0, "nodefrag empty read back %d", nd);
	close(u);
	close(raw);

	/* The original destination comes after the packet information; alone, it still comes. */
	static const struct {
		int pktinfo;
	} recv_cases[] = { { 1 }, { 0 } };
	for (unsigned int c = 0; c < sizeof(recv_cases) / sizeof(recv_cases[0]); c++) {
		int port, one = 1;
		int r = udp_bound("127.0.0.1", 0, &port), t = socket(AF_INET, SOCK_DGRAM, 0);
		struct sockaddr_in to = sin_of("127.0.0.1", port), orig = { 0 };
		char data[8], cbuf[256];
		struct iovec iov = { data, sizeof(data) };
		struct msghdr m = { 0 };
		int seen_pktinfo = 0, order_ok = 1, found = 0;

		CHECK(r >= 0 && t >= 0, "udp sockets: %d %d", r, t);
		if (r < 0 || t < 0)
			continue;
		CHECK(setsockopt(r, IPPROTO_IP, IP_RECVORIGDSTADDR, &one, sizeof(one)) == 0, "origdst: %s",
		      strerror(errno));
		if (recv_cases[c].pktinfo)
			CHECK(setsockopt(r, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) == 0, "pktinfo: %s",
			      strerror(errno));
		CHECK(sendto(t, "od", 2, 0, (struct sockaddr *)&to, sizeof(to)) == 2, "send: %s", strerror(errno));
		if (readable(r)) {
			m.msg_iov = &iov;
			m.msg_iovlen = 1;
			m.msg_control = cbuf;
			m.msg_controllen = sizeof(cbuf);
			CHECK(recvmsg(r, &m, 0) == 2, "recvmsg: %s", strerror(errno));
			for (struct cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
				if (cm->cmsg_level != IPPROTO_IP)
					continue;
				if (cm->cmsg_type == IP_PKTINFO)
					seen_pktinfo = 1;
				if (cm->cmsg_type == IP_ORIGDSTADDR) {
					CHECK(cm->cmsg_len == CMSG_LEN(sizeof(orig)), "origdst length %u",
					      (unsigned int)cm->cmsg_len);
					memcpy(&orig, CMSG_DATA(cm), sizeof(orig));
					order_ok = seen_pktinfo == recv_cases[c].pktinfo;
					found = 1;
				}
			}
		} else {
			CHECK(0, "nothing arrived");
		}
		CHECK(found, "case %u: no original-destination message", c);
		CHECK(order_ok, "case %u: original destination before the packet information", c);
		CHECK(!found || (orig.sin_family == AF_INET && orig.sin_addr.s_addr == inet_addr("127.0.0.1") &&
				 ntohs(orig.sin_port) == port),
		      "case %u: original destination %d %s:%d, want 127.0.0.1:%d", c, orig.sin_family,
		      inet_ntoa(orig.sin_addr), ntohs(orig.sin_port), port);
		close(r);
		close(t);
	}
	printf("inet_sock: IP integer options\n");
}

/*
 * A raw send sums the payload while it copies it from user memory; short
 * payloads at odd and unaligned user addresses take the routine's 16-bit
 * steps (these once failed with EFAULT under supervisor-mode access prevention).
 */
static void raw_short_send_part(void)
{
	static const struct { int off, len; } cases[] = { { 0, 5 }, { 1, 5 }, { 2, 5 }, { 3, 7 }, { 6, 1 }, { 5, 70 } };
	int fd = socket(AF_INET, SOCK_RAW, 253);
	struct sockaddr_in to = sin_of("127.0.0.1", 0);
	unsigned char area[128] __attribute__((aligned(8))), buf[256];

	CHECK(fd >= 0, "raw socket of protocol 253: %s", strerror(errno));
	if (fd < 0)
		return;
	for (unsigned int c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		unsigned char *p = area + cases[c].off;

		for (int k = 0; k < cases[c].len; k++)
			p[k] = (unsigned char)(0x31 + 7 * k + c);
		ssize_t n = sendto(fd, p, (size_t)cases[c].len, 0, (struct sockaddr *)&to, sizeof(to));
		CHECK(n == cases[c].len, "raw send of %d bytes at offset %d: %zd %s", cases[c].len, cases[c].off, n,
		      strerror(errno));
		int got = 0;
		while (!got && readable(fd)) {
			ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
			int ihl = (buf[0] & 15) * 4;

			if (r <= 0)
				break;
			got = r == ihl + cases[c].len && !memcmp(buf + ihl, p, (size_t)cases[c].len);
		}
		CHECK(got, "raw datagram of %d bytes at offset %d not received intact", cases[c].len, cases[c].off);
	}
	close(fd);
	printf("inet_sock: short raw sends\n");
}


/* ---- address ioctls ---- */

static int ifreq_addr(int fd, unsigned long cmd, const char *name, const char *addr, struct sockaddr_in *out)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
	if (addr)
		*(struct sockaddr_in *)&ifr.ifr_addr = sin_of(addr, 0);
	if (ioctl(fd, cmd, &ifr) < 0)
		return -errno;
	if (out)
		*out = *(struct sockaddr_in *)&ifr.ifr_addr;
	return 0;
}

static int addr_is(const struct sockaddr_in *sin, const char *want)
{
	return sin->sin_family == AF_INET && sin->sin_addr.s_addr == inet_addr(want);
}

/*
 * The interface-address ioctls (ifconfig's calls): an alias made by its
 * address with a classful mask, read back, its mask and broadcast changed,
 * listed by SIOCGIFCONF, taken down by its flags; packet sockets answer
 * the same requests; malformed ones are refused.
 */
static void address_ioctl_part(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0), pk = socket(AF_PACKET, SOCK_DGRAM, 0);
	struct sockaddr_in got;

	CHECK(fd >= 0 && pk >= 0, "sockets: %s", strerror(errno));
	CHECK(ifreq_addr(fd, SIOCSIFADDR, "lo:7", "10.77.0.1", NULL) == 0, "SIOCSIFADDR lo:7");
	CHECK(ifreq_addr(fd, SIOCGIFADDR, "lo:7", NULL, &got) == 0 && addr_is(&got, "10.77.0.1"), "SIOCGIFADDR lo:7");
	CHECK(ifreq_addr(fd, SIOCGIFNETMASK, "lo:7", NULL, &got) == 0 && addr_is(&got, "255.0.0.0"),
	      "a class A address's mask");
	CHECK(ifreq_addr(fd, SIOCSIFNETMASK, "lo:7", "255.255.0.0", NULL) == 0 &&
		      ifreq_addr(fd, SIOCGIFNETMASK, "lo:7", NULL, &got) == 0 && addr_is(&got, "255.255.0.0"),
	      "SIOCSIFNETMASK");
	CHECK(ifreq_addr(fd, SIOCSIFBRDADDR, "lo:7", "10.77.255.255", NULL) == 0 &&
		      ifreq_addr(fd, SIOCGIFBRDADDR, "lo:7", NULL, &got) == 0 && addr_is(&got, "10.77.255.255"),
	      "SIOCSIFBRDADDR");
	CHECK(ifreq_addr(fd, SIOCGIFDSTADDR, "lo:7", NULL, &got) == 0 && addr_is(&got, "10.77.0.1"), "SIOCGIFDSTADDR");
	/* The address is local at once: a socket can bind it. */
	int port, b = udp_bound("10.77.0.1", 0, &port);
	CHECK(b >= 0, "bind the ioctl-made address: %d", b);
	if (b >= 0)
		close(b);
	CHECK(ifreq_addr(pk, SIOCGIFADDR, "lo", NULL, &got) == 0 && addr_is(&got, "127.0.0.1"),
	      "a packet socket answering SIOCGIFADDR");

	/* The list: its size first, then every address with its label. */
	struct ifconf ifc = { 0 };
	CHECK(ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len >= (int)(2 * sizeof(struct ifreq)) &&
		      ifc.ifc_len % (int)sizeof(struct ifreq) == 0,
	      "SIOCGIFCONF size %d", ifc.ifc_len);
	struct ifreq reqs[16];
	ifc.ifc_len = sizeof(reqs);
	ifc.ifc_req = reqs;
	int seen_alias = 0, seen_lo = 0;
	CHECK(ioctl(fd, SIOCGIFCONF, &ifc) == 0, "SIOCGIFCONF: %s", strerror(errno));
	for (int i = 0; i < ifc.ifc_len / (int)sizeof(struct ifreq); i++) {
		struct sockaddr_in *a = (struct sockaddr_in *)&reqs[i].ifr_addr;
		seen_alias |= !strcmp(reqs[i].ifr_name, "lo:7") && addr_is(a, "10.77.0.1");
		seen_lo |= !strcmp(reqs[i].ifr_name, "lo") && addr_is(a, "127.0.0.1");
	}
	CHECK(seen_alias && seen_lo, "SIOCGIFCONF lists lo:7 %d and lo %d", seen_alias, seen_lo);
	/* Room for one: one. */
	ifc.ifc_len = sizeof(struct ifreq) + 8;
	CHECK(ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len == (int)sizeof(struct ifreq), "SIOCGIFCONF with room for one");

	static const struct {
		const char *what;
		unsigned long cmd;
		const char *name, *addr;
		int err;
	} refused[] = {
		{ "an unknown device", SIOCGIFADDR, "nosuch0", NULL, ENODEV },
		{ "an alias without an address", SIOCGIFADDR, "lo:8", NULL, EADDRNOTAVAIL },
		{ "a class E address", SIOCSIFADDR, "lo:8", "240.0.0.1", EINVAL },
		{ "a mask with a hole", SIOCSIFNETMASK, "lo:7", "255.0.255.0", EINVAL },
		{ "an unknown request", SIOCGIFADDR + 0x100, "lo", NULL, EINVAL },
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int rc = ifreq_addr(fd, refused[i].cmd, refused[i].name, refused[i].addr, NULL);
		if (refused[i].cmd == SIOCGIFADDR + 0x100)
			rc = rc == -EINVAL || rc == -ENOTTY ? -EINVAL : rc;
		CHECK(rc == -refused[i].err, "%s: %d, want %d", refused[i].what, rc, -refused[i].err);
	}
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo:8");
	ifr.ifr_addr.sa_family = AF_INET6;
	CHECK(ioctl(fd, SIOCSIFADDR, &ifr) < 0 && errno == EINVAL, "SIOCSIFADDR of another family");

	/* An alias taken down loses its address. */
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo:7");
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS lo:7 down: %s", strerror(errno));
	CHECK(ifreq_addr(fd, SIOCGIFADDR, "lo:7", NULL, NULL) == -EADDRNOTAVAIL, "the alias kept its address");
	close(pk);
	close(fd);
	printf("inet_sock: address ioctls\n");
}

static int igmp_lists(const char *group_hex);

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

	/* A multicast address flagged for auto-join joins its group on the interface, and leaves it when deleted. */
	struct ifa_msg mm = { AF_INET, 32, 0, 0, (unsigned int)lo };
	unsigned int autojoin = 0x400;
	req_init(&r, M_NEWADDR, F_CREATE | F_EXCL, &mm, sizeof(mm));
	put_ip(&r, IFA_LOCAL, "224.1.1.1");
	put_attr(&r, 8 /* IFA_FLAGS */, &autojoin, sizeof(autojoin));
	CHECK(nl_talk(nl, &r) == 0, "auto-join address refused");
	CHECK(igmp_lists("010101E0"), "/proc/net/igmp: the auto-join group was not joined");
	CHECK(addr_req(nl, M_DELADDR, 0, lo, 32, "224.1.1.1", NULL) == 0, "auto-join address not deleted");
	CHECK(!igmp_lists("010101E0"), "/proc/net/igmp: the auto-join group stayed after its address went");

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
	/*
	 * Kept to directly connected destinations (SO_DONTROUTE, MSG_DONTROUTE):
	 * the on-link route still serves, the route through a gateway does not.
	 */
	CHECK(gw_route_req(nl, M_NEWROUTE, F_CREATE | F_EXCL, "10.6.0.0", 16, "10.5.0.1") == 0, "gateway route");
	static const struct {
		const char *what, *dst;
		int sockopt, flags, stream, want; /* want: 0 sent (or connecting), else the errno */
	} local_only[] = {
		{ "through the gateway", "10.6.0.9", 0, 0, 0, 0 },
		{ "through the gateway, MSG_DONTROUTE", "10.6.0.9", 0, MSG_DONTROUTE, 0, ENETUNREACH },
		{ "through the gateway, SO_DONTROUTE", "10.6.0.9", 1, 0, 0, ENETUNREACH },
		{ "on the link, MSG_DONTROUTE", "10.5.0.9", 0, MSG_DONTROUTE, 0, 0 },
		{ "TCP through the gateway, SO_DONTROUTE", "10.6.0.9", 1, 0, 1, ENETUNREACH },
		{ "TCP on the link, SO_DONTROUTE", "10.5.0.9", 1, 0, 1, 0 },
	};
	for (unsigned i = 0; i < sizeof(local_only) / sizeof(local_only[0]); i++) {
		int one = 1, rc, e;
		int fd = socket(AF_INET, (local_only[i].stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
		struct sockaddr_in to = sin_of(local_only[i].dst, 7);

		if (local_only[i].sockopt)
			CHECK(setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &one, sizeof(one)) == 0, "SO_DONTROUTE: %s",
			      strerror(errno));
		if (local_only[i].stream) {
			rc = connect(fd, (struct sockaddr *)&to, sizeof(to));
			e = rc < 0 && errno != EINPROGRESS ? errno : 0;
		} else {
			rc = (int)sendto(fd, "x", 1, local_only[i].flags, (struct sockaddr *)&to, sizeof(to));
			e = rc < 0 ? errno : 0;
		}
		CHECK(e == local_only[i].want, "send %s: errno %d, want %d", local_only[i].what, e, local_only[i].want);
		close(fd);
	}
	CHECK(gw_route_req(nl, M_DELROUTE, 0, "10.6.0.0", 16, "10.5.0.1") == 0, "delete gateway route");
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

/* Timestamp requests over a raw ICMP socket: answered with three times, refused without room for one. */
static void timestamp_part(void)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	struct sockaddr_in to = sin_of("127.0.0.1", 0);
	unsigned char pkt[20], buf[256];
	struct icmp_hdr *h = (struct icmp_hdr *)pkt;
	unsigned int filter = ~(1u << 14); /* replies only */

	CHECK(fd >= 0, "raw ICMP socket: %s", strerror(errno));
	CHECK(setsockopt(fd, 255, 1, &filter, sizeof(filter)) == 0, "ICMP_FILTER: %s", strerror(errno));
	memset(pkt, 0, sizeof(pkt));
	h->type = 13;
	h->id = htons(0x4321);
	h->seq = htons(7);
	memcpy(pkt + 8, "\x11\x22\x33\x44", 4);
	h->checksum = icmp_sum(pkt, sizeof(pkt));
	CHECK(sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(pkt),
	      "timestamp request: %s", strerror(errno));
	int replies = 0;
	while (readable(fd)) {
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		int ihl = (buf[0] & 15) * 4;
		const unsigned char *r = buf + ihl;
		unsigned int rx, tx;

		if (n != ihl + 20 || r[0] != 14 || ((r[4] << 8) | r[5]) != 0x4321)
			continue;
		memcpy(&rx, r + 12, 4);
		memcpy(&tx, r + 16, 4);
		CHECK(r[1] == 0 && ((r[6] << 8) | r[7]) == 7 && !memcmp(r + 8, "\x11\x22\x33\x44", 4),
		      "timestamp reply: code %d, sequence or originate time changed", r[1]);
		CHECK(rx == tx && ntohl(rx) < 86400000u, "receive %u and transmit %u times", ntohl(rx), ntohl(tx));
		CHECK(icmp_sum(r, 20) == 0, "timestamp reply checksum");
		replies++;
		break;
	}
	CHECK(replies == 1, "no timestamp reply");

	/* Three bytes of payload: no originate time, an input error, no reply. */
	long long errors = snmp_stat("Icmp", "InErrors");
	unsigned char shortreq[11] = { 13, 0, 0, 0, 0x43, 0x21, 0, 8, 1, 2, 3 };
	unsigned short sum = icmp_sum(shortreq, sizeof(shortreq));
	memcpy(shortreq + 2, &sum, 2);
	CHECK(sendto(fd, shortreq, sizeof(shortreq), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(shortreq),
	      "short timestamp request: %s", strerror(errno));
	/* A good request behind it: once its reply is here, the short one was handled. */
	h->seq = htons(8);
	h->checksum = 0;
	h->checksum = icmp_sum(pkt, sizeof(pkt));
	sendto(fd, pkt, sizeof(pkt), 0, (struct sockaddr *)&to, sizeof(to));
	int answered = 0;
	while (!answered && readable(fd)) {
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		const unsigned char *r = buf + (buf[0] & 15) * 4;

		answered = n > 0 && r[0] == 14 && ((r[6] << 8) | r[7]) == 8;
	}
	CHECK(answered, "the request behind the short one was not answered");
	CHECK(snmp_stat("Icmp", "InErrors") == errors + 1, "short request: InErrors %lld -> %lld", errors,
	      snmp_stat("Icmp", "InErrors"));
	close(fd);
	printf("inet_sock: ICMP timestamps\n");
}

/* One setting under /proc/sys/net/ipv4 as text: written (value) or read into out; 0 or -errno. */
static int ipv4_setting(const char *name, const char *value, char *out, size_t outlen)
{
	char path[96];
	int fd, n;

	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
	fd = open(path, value ? O_WRONLY : O_RDONLY);
	if (fd < 0)
		return -errno;
	if (value) {
		n = (int)write(fd, value, strlen(value));
		int err = n < 0 ? -errno : 0;
		close(fd);
		return err;
	}
	n = (int)read(fd, out, outlen - 1);
	close(fd);
	if (n < 0)
		return -errno;
	out[n] = 0;
	return 0;
}

/* The namespace's own IPv4 settings: defaults, bounds, and what they change. */
static void ipv4_settings_part(void)
{
	static const struct {
		const char *name, *want;
	} defaults[] = {
		{ "icmp_echo_ignore_all", "0\n" },	      { "icmp_echo_ignore_broadcasts", "1\n" },
		{ "icmp_ignore_bogus_error_responses", "1\n" }, { "icmp_errors_use_inbound_ifaddr", "0\n" },
		{ "ip_default_ttl", "64\n" },	      { "ip_local_port_range", "32768\t60999\n" },
		{ "ping_group_range", "1\t0\n" },
	};
	char buf[64];

	for (unsigned i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		int rc = ipv4_setting(defaults[i].name, NULL, buf, sizeof(buf));
		CHECK(rc == 0 && !strcmp(buf, defaults[i].want), "%s reads '%s' (%d)", defaults[i].name, rc ? "" : buf,
		      rc);
	}
	/* Refused writes leave the value. */
	static const struct {
		const char *name, *value;
	} refused[] = {
		{ "ip_default_ttl", "0" },	   { "ip_default_ttl", "256" },	 { "ip_local_port_range", "5000 4000" },
		{ "ip_local_port_range", "0 10" }, { "ip_local_port_range", "1 65536" },
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK(ipv4_setting(refused[i].name, refused[i].value, NULL, 0) == -EINVAL, "%s took '%s'",
		      refused[i].name, refused[i].value);
	CHECK(ipv4_setting("ip_default_ttl", NULL, buf, sizeof(buf)) == 0 && !strcmp(buf, "64\n"), "ttl changed");

	/* A narrow port range: automatic ports come from it. */
	CHECK(ipv4_setting("ip_local_port_range", "40000 40001", NULL, 0) == 0, "port range write");
	for (int i = 0; i < 2; i++) {
		int port, fd = udp_bound("127.0.0.1", 0, &port);
		CHECK(fd >= 0 && port >= 40000 && port <= 40001, "automatic port %d outside 40000-40001", port);
		if (fd >= 0)
			close(fd);
	}
	ipv4_setting("ip_local_port_range", "32768 60999", NULL, 0);

	/* The ping group range: root's group opens ping sockets once it is inside; an inverted range allows none. */
	CHECK(ipv4_setting("ping_group_range", "0 0", NULL, 0) == 0, "ping_group_range write");
	int ps = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(ps >= 0, "ping socket inside the range: %s", strerror(errno));
	if (ps >= 0) {
		/* Bound, it is listed in /proc/net/icmp by address and identifier; a raw socket in /proc/net/raw. */
		struct sockaddr_in b = sin_of("127.0.0.1", 0x4321);
		int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);

		CHECK(bind(ps, (struct sockaddr *)&b, sizeof(b)) == 0, "ping bind: %s", strerror(errno));
		CHECK(raw >= 0, "raw socket: %s", strerror(errno));
		const struct {
			const char *file, *row;
		} lists[] = {
			{ "/proc/net/icmp", ": 0100007F:4321 00000000:0000 07 " },
			{ "/proc/net/raw", ": 00000000:0001 00000000:0000 07 " },
		};
		for (unsigned int i = 0; i < sizeof(lists) / sizeof(lists[0]); i++) {
			FILE *f = fopen(lists[i].file, "r");
			char line[256];
			int header = 0, rows = 0;

			CHECK(f != NULL, "%s: %s", lists[i].file, strerror(errno));
			if (!f)
				continue;
			if (fgets(line, sizeof(line), f))
				header = !strncmp(line, "  sl  local_address rem_address   st tx_queue rx_queue", 54);
			while (fgets(line, sizeof(line), f))
				rows += strstr(line, lists[i].row) != NULL;
			fclose(f);
			CHECK(header && rows == 1, "%s: header %d, %d rows with '%s'", lists[i].file, header, rows,
			      lists[i].row);
		}
		if (raw >= 0)
			close(raw);

		/* Sends other than a well-formed echo request are refused before anything is routed. */
		static unsigned char big[70000];
		static const struct {
			const char *what;
			unsigned char type, code;
			size_t len;
			int flags, err;
		} bad[] = {
			{ "echo reply", 0, 0, 16, 0, EINVAL },
			{ "timestamp request", 13, 0, 20, 0, EINVAL },
			{ "echo request of code 1", 8, 1, 16, 0, EINVAL },
			{ "7 bytes", 8, 0, 7, 0, EINVAL },
			{ "65,536 bytes", 8, 0, 65536, 0, EMSGSIZE },
			{ "MSG_OOB", 8, 0, 16, MSG_OOB, EOPNOTSUPP },
		};
		struct sockaddr_in to = sin_of("127.0.0.1", 0);
		for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
			big[0] = bad[i].type;
			big[1] = bad[i].code;
			ssize_t n = sendto(ps, big, bad[i].len, bad[i].flags, (struct sockaddr *)&to, sizeof(to));
			CHECK(n < 0 && errno == bad[i].err, "ping send of %s: %zd %s", bad[i].what, n, strerror(errno));
		}
		close(ps);
	}
	CHECK(ipv4_setting("ping_group_range", "5 1", NULL, 0) == 0, "inverted range write");
	CHECK(ipv4_setting("ping_group_range", NULL, buf, sizeof(buf)) == 0 && !strcmp(buf, "1\t0\n"),
	      "inverted range reads '%s'", buf);
	ps = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(ps < 0 && errno == EACCES, "ping socket after an inverted range: %d", ps);
	if (ps >= 0)
		close(ps);
	printf("inet_sock: IPv4 settings\n");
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
 * and 64 bytes are too short for the netlink key manager's format.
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
		{ "a policy too short to compile", page, 64, EINVAL },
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

/* Whether /proc/net/igmp lists the group (its address as the file shows it). */
static int igmp_lists(const char *group_hex)
{
	FILE *f = fopen("/proc/net/igmp", "r");
	char line[256];
	int found = 0;

	if (!f)
		return 0;
	while (fgets(line, sizeof(line), f))
		found |= line[0] == '\t' && strstr(line, group_hex) != NULL;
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

/* One IGMP message to dst through the raw socket r, with its checksum filled in. */
static void igmp_send(int r, const char *dst, unsigned char *msg, size_t len)
{
	struct sockaddr_in to = sin_of(dst, 0);
	unsigned long sum = 0;

	msg[2] = msg[3] = 0;
	for (size_t i = 0; i + 1 < len; i += 2)
		sum += (unsigned long)(msg[i] << 8 | msg[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	msg[2] = (unsigned char)(~sum >> 8);
	msg[3] = (unsigned char)~sum;
	CHECK(sendto(r, msg, len, 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)len, "send IGMP to %s: %s",
	      dst, strerror(errno));
}

/* ---- source filters ---- */

static int mc_source(int fd, int opt, const char *group, const char *source)
{
	struct ip_mreq_source m;

	memset(&m, 0, sizeof(m));
	inet_pton(AF_INET, group, &m.imr_multiaddr);
	inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
	inet_pton(AF_INET, source, &m.imr_sourceaddr);
	return setsockopt(fd, IPPROTO_IP, opt, &m, sizeof(m)) < 0 ? -errno : 0;
}

/* Empties fd's receive queue. */
static void mc_drain(int fd)
{
	char buf[64];

	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;
}

/* A datagram to group:port sent from the local address from. */
static void mc_send_from(const char *from, const char *group, int port, const char *msg)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in src = sin_of(from, 0), dst = sin_of(group, port);
	struct in_addr ifa;

	inet_pton(AF_INET, "127.0.0.1", &ifa);
	CHECK(bind(s, (struct sockaddr *)&src, sizeof(src)) == 0, "bind %s: %s", from, strerror(errno));
	CHECK(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) == 0, "IP_MULTICAST_IF");
	CHECK(sendto(s, msg, strlen(msg), 0, (struct sockaddr *)&dst, sizeof(dst)) == (ssize_t)strlen(msg),
	      "send from %s: %s", from, strerror(errno));
	close(s);
}

/* Whether /proc/net/mcfilter has a record of group and source with these counts. */
static int mcfilter_has(const char *group, const char *source, int inc, int exc)
{
	struct in_addr g, src;
	char want[96], line[128];
	int found = 0;

	inet_pton(AF_INET, group, &g);
	inet_pton(AF_INET, source, &src);
	snprintf(want, sizeof(want), "%3d %6.6s 0x%08x 0x%08x %6d %6d\n", (int)if_nametoindex("lo"), "lo", ntohl(g.s_addr),
		 ntohl(src.s_addr), inc, exc);
	FILE *f = fopen("/proc/net/mcfilter", "r");
	if (!f)
		return 0;
	while (fgets(line, sizeof(line), f))
		found |= !strcmp(line, want);
	fclose(f);
	return found;
}

/*
 * Waits up to ms for a version 3 report with a record of one of the types
 * in the mask rtypes (bit n for type n) for group that lists source (any
 * sources when source is NULL). 1 when it came.
 */
static int igmp_record(int r, const char *group, int rtypes, const char *source, int ms)
{
	unsigned char pkt[1500];
	struct in_addr g, src = { 0 };
	struct timespec t0, t;

	inet_pton(AF_INET, group, &g);
	if (source)
		inet_pton(AF_INET, source, &src);
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &t);
		long left = ms - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
		struct pollfd p = { r, POLLIN, 0 };
		if (left <= 0 || poll(&p, 1, (int)left) != 1)
			return 0;
		ssize_t n = recv(r, pkt, sizeof(pkt), 0);
		if (n < 32 || pkt[9] != IPPROTO_IGMP || pkt[24] != 0x22)
			continue;
		int ngrec = pkt[30] << 8 | pkt[31];
		const unsigned char *rec = pkt + 32;
		for (int i = 0; i < ngrec && rec + 8 <= pkt + n; i++) {
			int nsrcs = rec[2] << 8 | rec[3];
			if (rec[0] < 8 && (rtypes >> rec[0] & 1) && !memcmp(rec + 4, &g, 4)) {
				if (!source)
					return 1;
				for (int k = 0; k < nsrcs && rec + 12 + 4 * k <= pkt + n; k++)
					if (!memcmp(rec + 8 + 4 * k, &src.s_addr, 4))
						return 1;
			}
			rec += 8 + 4 * nsrcs;
		}
	}
}

/*
 * Source filters: a socket including one source hears only it, one
 * excluding it hears the others, the interface sums both in
 * /proc/net/mcfilter, the filter is read back in both forms, malformed
 * or impossible requests are refused, and a filter emptied in include
 * mode is a leave.
 */
static void source_filter_part(void)
{
	const int port = 5410;
	const char *g = "239.1.2.4";
	int a = mc_member(port, 0), b = mc_member(port, 0), c = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(mc_source(a, IP_ADD_SOURCE_MEMBERSHIP, g, "127.0.0.2") == 0, "IP_ADD_SOURCE_MEMBERSHIP");
	CHECK(mc_join(b, IP_ADD_MEMBERSHIP, g, "127.0.0.1", 0, sizeof(struct ip_mreq)) == 0, "join");
	CHECK(mc_source(b, IP_BLOCK_SOURCE, g, "127.0.0.2") == 0, "IP_BLOCK_SOURCE");
	CHECK(mcfilter_has(g, "127.0.0.2", 1, 1), "/proc/net/mcfilter: one listener includes, one excludes");

	mc_send_from("127.0.0.1", g, port, "from1");
	mc_send_from("127.0.0.2", g, port, "from2");
	CHECK(readable(a) && mc_got(a, "from2") && !mc_got(a, "from1"), "the including member heard other sources");
	CHECK(readable(b) && mc_got(b, "from1") && !mc_got(b, "from2"), "the excluding member heard its blocked source");

	/* Read back with room for 2 of 5 sources: the count is the whole, the copy what fits. */
	static const char *more[] = { "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6" };
	for (int i = 0; i < 4; i++)
		CHECK(mc_source(a, IP_ADD_SOURCE_MEMBERSHIP, g, more[i]) == 0, "add %s", more[i]);
	union {
		struct ip_msfilter f;
		char buf[IP_MSFILTER_SIZE(2)];
	} msf;
	socklen_t len = sizeof(msf);
	memset(&msf, 0, sizeof(msf));
	inet_pton(AF_INET, g, &msf.f.imsf_multiaddr);
	inet_pton(AF_INET, "127.0.0.1", &msf.f.imsf_interface);
	msf.f.imsf_numsrc = 2;
	CHECK(getsockopt(a, IPPROTO_IP, IP_MSFILTER, &msf, &len) == 0, "get IP_MSFILTER: %s", strerror(errno));
	CHECK(len == IP_MSFILTER_SIZE(2) && msf.f.imsf_numsrc == 5 && msf.f.imsf_fmode == MCAST_INCLUDE &&
		      msf.f.imsf_slist[0].s_addr == inet_addr("127.0.0.2") && msf.f.imsf_slist[1].s_addr == inet_addr("10.0.0.3"),
	      "IP_MSFILTER read: length %u, %u sources, mode %u", len, msf.f.imsf_numsrc, msf.f.imsf_fmode);
	union {
		struct group_filter f;
		char buf[GROUP_FILTER_SIZE(1)];
	} gf;
	memset(&gf, 0, sizeof(gf));
	gf.f.gf_interface = if_nametoindex("lo");
	*(struct sockaddr_in *)&gf.f.gf_group = sin_of(g, 0);
	gf.f.gf_numsrc = 1;
	len = sizeof(gf);
	CHECK(getsockopt(a, IPPROTO_IP, MCAST_MSFILTER, &gf, &len) == 0, "get MCAST_MSFILTER: %s", strerror(errno));
	struct sockaddr_in *first = (struct sockaddr_in *)&gf.f.gf_slist[0];
	CHECK(len == GROUP_FILTER_SIZE(1) && gf.f.gf_numsrc == 5 && first->sin_family == AF_INET &&
		      first->sin_addr.s_addr == inet_addr("127.0.0.2"),
	      "MCAST_MSFILTER read: length %u, %u sources", len, gf.f.gf_numsrc);

	/* The default bound is 10 sources a filter. */
	static const char *fill[] = { "10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5" };
	for (int i = 0; i < 5; i++)
		CHECK(mc_source(a, IP_ADD_SOURCE_MEMBERSHIP, g, fill[i]) == 0, "add %s", fill[i]);
	union {
		struct ip_msfilter f;
		char buf[IP_MSFILTER_SIZE(11)];
	} big;
	memset(&big, 0, sizeof(big));
	inet_pton(AF_INET, g, &big.f.imsf_multiaddr);
	inet_pton(AF_INET, "127.0.0.1", &big.f.imsf_interface);
	big.f.imsf_numsrc = 11;
	for (int i = 0; i < 11; i++)
		big.f.imsf_slist[i].s_addr = htonl(0x0a000200 + (unsigned)i);
	union {
		struct group_source_req r;
		char buf[sizeof(struct group_source_req)];
	} gsr;
	memset(&gsr, 0, sizeof(gsr));
	gsr.r.gsr_interface = if_nametoindex("lo");
	*(struct sockaddr_in *)&gsr.r.gsr_group = sin_of(g, 0);
	gsr.r.gsr_source.ss_family = AF_INET6;
	union {
		struct group_req r;
		char buf[sizeof(struct group_req)];
	} greq;
	memset(&greq, 0, sizeof(greq));
	greq.r.gr_group.ss_family = AF_INET6;
	struct ip_mreq_source shortreq;
	memset(&shortreq, 0, sizeof(shortreq));

	static const struct {
		const char *what;
		int fd, opt;
		const char *group, *source;
		int err;
	} refused[] = {
		{ "an 11th source", 0, IP_ADD_SOURCE_MEMBERSHIP, "239.1.2.4", "10.0.1.6", ENOBUFS },
		{ "a source already listed", 1, IP_BLOCK_SOURCE, "239.1.2.4", "127.0.0.2", EADDRNOTAVAIL },
		{ "blocking in an include filter", 0, IP_BLOCK_SOURCE, "239.1.2.4", "10.0.9.9", EINVAL },
		{ "dropping a source not listed", 0, IP_DROP_SOURCE_MEMBERSHIP, "239.1.2.4", "10.0.9.9", EADDRNOTAVAIL },
		{ "unblocking a source not blocked", 1, IP_UNBLOCK_SOURCE, "239.1.2.4", "10.0.9.9", EADDRNOTAVAIL },
		{ "blocking without a membership", 2, IP_BLOCK_SOURCE, "239.1.2.4", "10.0.9.9", EINVAL },
		{ "a group that is not multicast", 2, IP_ADD_SOURCE_MEMBERSHIP, "10.1.1.1", "10.0.9.9", EINVAL },
	};
	int fds[] = { a, b, c };
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int rc = mc_source(fds[refused[i].fd], refused[i].opt, refused[i].group, refused[i].source);
		CHECK(rc == -refused[i].err, "%s: %d, want %d", refused[i].what, rc, -refused[i].err);
	}
	CHECK(setsockopt(a, IPPROTO_IP, IP_MSFILTER, &big, sizeof(big)) < 0 && errno == ENOBUFS,
	      "IP_MSFILTER with 11 sources: %s", strerror(errno));
	big.f.imsf_numsrc = 1;
	big.f.imsf_fmode = 2;
	CHECK(setsockopt(a, IPPROTO_IP, IP_MSFILTER, &big, IP_MSFILTER_SIZE(1)) < 0 && errno == EINVAL,
	      "IP_MSFILTER mode 2: %s", strerror(errno));
	CHECK(setsockopt(a, IPPROTO_IP, IP_MSFILTER, &big, 12) < 0 && errno == EINVAL, "IP_MSFILTER of 12 bytes");
	big.f.imsf_numsrc = 3;
	big.f.imsf_fmode = MCAST_EXCLUDE;
	CHECK(setsockopt(a, IPPROTO_IP, IP_MSFILTER, &big, IP_MSFILTER_SIZE(2)) < 0 && errno == EINVAL,
	      "IP_MSFILTER longer than its option: %s", strerror(errno));
	CHECK(setsockopt(a, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &shortreq, 8) < 0 && errno == EINVAL,
	      "a short source request");
	CHECK(setsockopt(a, IPPROTO_IP, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)) < 0 && errno == EADDRNOTAVAIL,
	      "MCAST_BLOCK_SOURCE with an IPv6 source: %s", strerror(errno));
	CHECK(setsockopt(c, IPPROTO_IP, MCAST_JOIN_GROUP, &greq, sizeof(greq)) < 0 && errno == EINVAL,
	      "MCAST_JOIN_GROUP with an IPv6 group: %s", strerror(errno));
	len = sizeof(msf);
	CHECK(getsockopt(c, IPPROTO_IP, IP_MSFILTER, &msf, &len) < 0 && errno == EADDRNOTAVAIL,
	      "IP_MSFILTER read without a membership: %s", strerror(errno));

	mc_drain(a);
	mc_drain(b);
	/* A whole exclude filter replaces the include one: the blocked source is now the only one not heard. */
	big.f.imsf_numsrc = 1;
	big.f.imsf_slist[0].s_addr = inet_addr("127.0.0.1");
	CHECK(setsockopt(a, IPPROTO_IP, IP_MSFILTER, &big, IP_MSFILTER_SIZE(1)) == 0, "IP_MSFILTER exclude: %s",
	      strerror(errno));
	CHECK(mcfilter_has(g, "127.0.0.1", 0, 1) && !mcfilter_has(g, "10.0.0.3", 1, 0), "/proc/net/mcfilter after the swap");
	mc_send_from("127.0.0.1", g, port, "from1");
	mc_send_from("127.0.0.2", g, port, "from2");
	CHECK(readable(a) && mc_got(a, "from2") && !mc_got(a, "from1"), "the swapped filter");

	mc_drain(b);
	/* Unblocking the only blocked source keeps the membership, with every source heard. */
	CHECK(mc_source(b, IP_UNBLOCK_SOURCE, g, "127.0.0.2") == 0, "IP_UNBLOCK_SOURCE");
	len = sizeof(msf);
	msf.f.imsf_numsrc = 2;
	CHECK(getsockopt(b, IPPROTO_IP, IP_MSFILTER, &msf, &len) == 0 && msf.f.imsf_numsrc == 0 &&
		      msf.f.imsf_fmode == MCAST_EXCLUDE,
	      "an emptied exclude filter");
	mc_send_from("127.0.0.2", g, port, "from2");
	CHECK(readable(b) && mc_got(b, "from2"), "an emptied exclude filter hears every source");

	/* Including nothing is leaving: the last source dropped, or an empty include filter set. */
	CHECK(mc_source(c, IP_ADD_SOURCE_MEMBERSHIP, g, "127.0.0.2") == 0 &&
		      mc_source(c, IP_DROP_SOURCE_MEMBERSHIP, g, "127.0.0.2") == 0,
	      "drop the only source");
	len = sizeof(msf);
	CHECK(getsockopt(c, IPPROTO_IP, IP_MSFILTER, &msf, &len) < 0 && errno == EADDRNOTAVAIL,
	      "dropping the only included source left the group");
	big.f.imsf_numsrc = 0;
	big.f.imsf_fmode = MCAST_INCLUDE;
	CHECK(setsockopt(a, IPPROTO_IP, IP_MSFILTER, &big, IP_MSFILTER_SIZE(0)) == 0, "empty include filter");
	len = sizeof(msf);
	CHECK(getsockopt(a, IPPROTO_IP, IP_MSFILTER, &msf, &len) < 0 && errno == EADDRNOTAVAIL,
	      "an empty include filter left the group");
	close(a);
	close(b);
	close(c);
	printf("inet_sock: source filters\n");
}

/*
 * The interface announces its filter changes in version 3 records with the
 * sources: a first included source as a change to include mode, further
 * ones as allowed and removed sources; a source stops being blocked only
 * when the last of two excluding sockets lets it through; a
 * group-and-source query is answered for the sources this host wants and
 * not for others.
 */
static void source_report_part(void)
{
	const int lo = (int)if_nametoindex("lo");
	const char *g = "239.6.6.6", *h = "239.6.6.7";
	int r = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP), e = socket(AF_INET, SOCK_DGRAM, 0);
	int x = socket(AF_INET, SOCK_DGRAM, 0), y = socket(AF_INET, SOCK_DGRAM, 0);

	CHECK(r >= 0 && e >= 0 && x >= 0 && y >= 0, "sockets: %s", strerror(errno));
	CHECK(setsockopt(r, IPPROTO_IP, IP_MULTICAST_IF, &(struct ip_mreqn){ .imr_ifindex = lo }, sizeof(struct ip_mreqn)) == 0,
	      "IP_MULTICAST_IF lo");
	CHECK(mc_join(r, IP_ADD_MEMBERSHIP, "224.0.0.22", "0.0.0.0", lo, 12) == 0, "join 224.0.0.22");
	CHECK(mc_source(e, IP_ADD_SOURCE_MEMBERSHIP, g, "10.9.9.9") == 0, "include 10.9.9.9");
	CHECK(igmp_record(r, g, 1 << 3, "10.9.9.9", 3000), "no CHANGE_TO_INCLUDE record with the first source");
	CHECK(mc_source(e, IP_ADD_SOURCE_MEMBERSHIP, g, "10.9.9.8") == 0, "include 10.9.9.8");
	CHECK(igmp_record(r, g, 1 << 5, "10.9.9.8", 3000), "no ALLOW_NEW_SOURCES record for an added source");
	CHECK(mc_source(e, IP_DROP_SOURCE_MEMBERSHIP, g, "10.9.9.8") == 0, "drop 10.9.9.8");
	CHECK(igmp_record(r, g, 1 << 6, "10.9.9.8", 3000), "no BLOCK_OLD_SOURCES record for a removed source");

	/* Two exclude listeners: the source is blocked while both block it. */
	CHECK(mc_join(x, IP_ADD_MEMBERSHIP, h, "127.0.0.1", 0, sizeof(struct ip_mreq)) == 0 &&
		      mc_join(y, IP_ADD_MEMBERSHIP, h, "127.0.0.1", 0, sizeof(struct ip_mreq)) == 0,
	      "two joins");
	CHECK(mc_source(x, IP_BLOCK_SOURCE, h, "10.8.8.8") == 0 && mc_source(y, IP_BLOCK_SOURCE, h, "10.8.8.8") == 0,
	      "both block 10.8.8.8");
	/* While the joins' mode change is repeated it carries the blocked source; afterwards a block record. */
	CHECK(igmp_record(r, h, 1 << 4 | 1 << 6, "10.8.8.8", 3000), "no record blocking the source once both block");
	CHECK(mcfilter_has(h, "10.8.8.8", 0, 2), "/proc/net/mcfilter: two excluding");
	CHECK(mc_source(x, IP_UNBLOCK_SOURCE, h, "10.8.8.8") == 0, "one unblocks");
	CHECK(igmp_record(r, h, 1 << 5, "10.8.8.8", 3000), "no ALLOW_NEW_SOURCES record when one lets it through");

	/* State-change retransmissions may still come: only current-state records answer the queries. */
	unsigned char q[16] = { 0x11, 5, 0, 0, 0, 0, 0, 0, 2, 0, 0, 1 }; /* 0.5 s, robustness 2, one source */
	inet_pton(AF_INET, g, q + 4);
	inet_pton(AF_INET, "10.9.9.9", q + 12);
	igmp_send(r, g, q, sizeof(q));
	CHECK(igmp_record(r, g, 1 << 1, "10.9.9.9", 3000), "no MODE_IS_INCLUDE record for a query about a wanted source");
	inet_pton(AF_INET, "10.7.7.7", q + 12);
	igmp_send(r, g, q, sizeof(q));
	CHECK(!igmp_record(r, g, 1 << 1, NULL, 1500), "a query about an unwanted source was answered");
	close(x);
	close(y);
	close(e);
	close(r);
	printf("inet_sock: source reports\n");
}

/*
 * Waits up to ms for an IGMP message of type from this host to dst; for a
 * version 3 report, one with a record of rtype for group. 1 when it came.
 */
static int igmp_wait(int r, int type, const char *dst, const char *group, int rtype, int ms)
{
	unsigned char pkt[1500];
	struct in_addr d, g;
	struct timespec t0, t;

	inet_pton(AF_INET, dst, &d);
	inet_pton(AF_INET, group, &g);
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &t);
		long left = ms - ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000);
		struct pollfd p = { r, POLLIN, 0 };
		if (left <= 0 || poll(&p, 1, (int)left) != 1)
			return 0;
		ssize_t n = recv(r, pkt, sizeof(pkt), 0);
		if (n < 32 || pkt[9] != IPPROTO_IGMP || pkt[24] != type || memcmp(pkt + 16, &d, 4))
			continue;
		if (type != 0x22)
			return !memcmp(pkt + 28, &g, 4);
		int ngrec = pkt[30] << 8 | pkt[31];
		const unsigned char *rec = pkt + 32;
		for (int i = 0; i < ngrec && rec + 8 <= pkt + n; i++) {
			if (rec[0] == rtype && !memcmp(rec + 4, &g, 4))
				return 1;
			rec += 8 + 4 * (rec[2] << 8 | rec[3]);
		}
	}
}

/* The net.ipv4 setting name as the namespace has it (read when value is NULL). */
static int igmp_setting(const char *name, const char *value)
{
	char path[96];

	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
	FILE *f = fopen(path, value ? "w" : "r");
	if (!f)
		return -errno;
	int v = 0;
	if (value) {
		fputs(value, f);
		int rc = fclose(f) == 0 ? 0 : -errno;
		return rc;
	}
	int got = fscanf(f, "%d", &v);
	fclose(f);
	return got == 1 ? v : -EIO;
}

#define M_NEWNETCONF 80
#define M_GETNETCONF 82
#define NETCONF_GROUP 24

/* One settings message: its index, the attributes it carried and its length. */
struct netconf_seen {
	int index, forwarding, rp_filter, attrs, len;
};

static void netconf_parse(const struct nl_hdr *h, struct netconf_seen *c)
{
	const char *p = (const char *)(h + 1) + 4;
	int left = (int)h->len - (int)sizeof(*h) - 4;

	memset(c, 0, sizeof(*c));
	c->forwarding = c->rp_filter = -1;
	c->len = (int)h->len;
	while (left >= (int)sizeof(struct nl_attr)) {
		const struct nl_attr *a = (const struct nl_attr *)p;
		int v;

		if (a->len < sizeof(*a) + 4 || a->len > left)
			break;
		memcpy(&v, a + 1, 4);
		c->attrs++;
		if (a->type == 1)
			c->index = v;
		else if (a->type == 2)
			c->forwarding = v;
		else if (a->type == 3)
			c->rp_filter = v;
		p += (a->len + 3) & ~3u;
		left -= (a->len + 3) & ~3u;
	}
}

/*
 * A settings request for index (none when with_index is 0), or a dump
 * (index ignored): the messages seen go to out (up to max), the count or
 * the request's error.
 */
static int netconf_request(int fd, int with_index, int index, int dump, struct netconf_seen *out, int max)
{
	struct req r;
	unsigned char family[4] = { AF_INET, 0, 0, 0 };
	char buf[8192];
	int count = 0;

	req_init(&r, M_GETNETCONF, dump ? F_DUMP : 0, family, 4);
	r.h.flags &= (unsigned short)~F_ACK;
	if (with_index)
		put_attr(&r, 1, &index, 4);
	r.h.seq = 555;
	if (send(fd, &r, r.h.len, 0) < 0)
		return -1000 - errno;
	for (;;) {
		if (!readable(fd))
			return -2000;
		ssize_t n = recv(fd, buf, sizeof(buf), 0);

		if (n <= 0)
			return -2000;
		for (struct nl_hdr *h = (struct nl_hdr *)buf; n >= (ssize_t)sizeof(*h) && h->len <= (size_t)n;
		     n -= (h->len + 3) & ~3u, h = (struct nl_hdr *)((char *)h + ((h->len + 3) & ~3u))) {
			if (h->seq != 555)
				continue;
			if (h->type == T_ERROR)
				return *(int *)(h + 1);
			if (h->type == T_DONE)
				return count;
			if (h->type == M_NEWNETCONF && count < max)
				netconf_parse(h, &out[count]);
			count++;
			if (!dump)
				return count;
		}
	}
}

/* The settings notifications that arrive within a short wait. */
static int netconf_events(int fd, struct netconf_seen *out, int max)
{
	char buf[8192];
	int count = 0;
	struct pollfd p = { fd, POLLIN, 0 };

	while (poll(&p, 1, 200) == 1) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);

		if (n <= 0)
			break;
		for (struct nl_hdr *h = (struct nl_hdr *)buf; n >= (ssize_t)sizeof(*h) && h->len <= (size_t)n;
		     n -= (h->len + 3) & ~3u, h = (struct nl_hdr *)((char *)h + ((h->len + 3) & ~3u)))
			if (h->type == M_NEWNETCONF && count < max)
				netconf_parse(h, &out[count++]);
	}
	return count;
}

/*
 * The interface settings directories: "all", "default" and every
 * interface have their files with their default values; ip_forward
 * switches all of them and takes redirects away from "all"; an
 * interface's own forwarding leaves the others alone; the loopback
 * device keeps the settings it made its own when "default" changes;
 * read-only and missing files are refused. Routing netlink answers for
 * the same records (one, or all in a dump) and announces the changes of
 * the settings its listeners follow.
 */
static void conf_dirs_part(void)
{
	static const struct {
		const char *file;
		int value;
	} defaults[] = {
		{ "conf/all/forwarding", 0 },
		{ "conf/all/accept_redirects", 1 },
		{ "conf/all/secure_redirects", 1 },
		{ "conf/all/send_redirects", 1 },
		{ "conf/all/shared_media", 1 },
		{ "conf/all/accept_source_route", 0 },
		{ "conf/default/accept_source_route", 1 },
		{ "conf/default/igmpv2_unsolicited_report_interval", 10000 },
		{ "conf/default/igmpv3_unsolicited_report_interval", 1000 },
		{ "conf/lo/forwarding", 0 },
		{ "conf/lo/rp_filter", 0 },
		{ "conf/lo/log_martians", 0 },
		{ "conf/lo/disable_xfrm", 1 },
		{ "conf/lo/disable_policy", 1 },
		{ "conf/lo/mc_forwarding", 0 },
		{ "conf/lo/drop_unicast_in_l2_multicast", 0 },
	};
	for (size_t i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		int got = igmp_setting(defaults[i].file, NULL);
		CHECK(got == defaults[i].value, "%s: %d, not %d", defaults[i].file, got, defaults[i].value);
	}

	CHECK(igmp_setting("ip_forward", "1") == 0, "ip_forward not written");
	CHECK(igmp_setting("conf/all/forwarding", NULL) == 1 && igmp_setting("conf/default/forwarding", NULL) == 1 &&
		      igmp_setting("conf/lo/forwarding", NULL) == 1 && igmp_setting("conf/all/accept_redirects", NULL) == 0,
	      "ip_forward did not reach all, default and lo");
	CHECK(igmp_setting("conf/all/forwarding", "0") == 0 && igmp_setting("ip_forward", NULL) == 0 &&
		      igmp_setting("conf/lo/forwarding", NULL) == 0 && igmp_setting("conf/all/accept_redirects", NULL) == 1,
	      "all/forwarding is not ip_forward");
	CHECK(igmp_setting("conf/lo/forwarding", "1") == 0 && igmp_setting("conf/lo/forwarding", NULL) == 1 &&
		      igmp_setting("conf/all/forwarding", NULL) == 0 && igmp_setting("conf/default/forwarding", NULL) == 0,
	      "lo/forwarding reached beyond lo");
	CHECK(igmp_setting("conf/lo/forwarding", "0") == 0, "lo/forwarding not written back");

	CHECK(igmp_setting("conf/default/log_martians", "1") == 0 && igmp_setting("conf/default/log_martians", NULL) == 1,
	      "default/log_martians not written");
	CHECK(igmp_setting("conf/lo/log_martians", NULL) == 0, "lo followed the default it had made its own");
	CHECK(igmp_setting("conf/default/log_martians", "0") == 0, "default/log_martians not written back");

	CHECK(igmp_setting("conf/lo/mc_forwarding", "1") < 0 && igmp_setting("conf/lo/mc_forwarding", NULL) == 0,
	      "mc_forwarding written");
	CHECK(igmp_setting("conf/nosuch/forwarding", NULL) == -ENOENT, "a directory for no interface");
	/* The same settings over routing netlink, asked for and announced. */
	int nl = socket(AF_NL, SOCK_RAW, 0), ev = socket(AF_NL, SOCK_RAW, 0);
	struct nl_addr grp = { AF_NL, 0, 0, 1u << (NETCONF_GROUP - 1) };
	int lo = (int)if_nametoindex("lo");
	struct netconf_seen c[8];

	CHECK(nl >= 0 && ev >= 0 && bind(ev, (struct sockaddr *)&grp, sizeof(grp)) == 0, "settings group: %s",
	      strerror(errno));
	CHECK(netconf_request(nl, 1, -1, 0, c, 1) == 1 && c[0].index == -1 && c[0].attrs == 6 && c[0].len == 68 &&
		      c[0].forwarding == 0 && c[0].rp_filter == 0,
	      "settings of all: index %d, %d attributes, %d bytes", c[0].index, c[0].attrs, c[0].len);
	CHECK(netconf_request(nl, 1, lo, 0, c, 1) == 1 && c[0].index == lo && c[0].attrs == 6, "settings of lo");
	static const struct {
		const char *name;
		int with_index, index;
	} refused[] = {
		{ "no index", 0, 0 },
		{ "no such interface", 1, 9999 },
		{ "index -3", 1, -3 },
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int got = netconf_request(nl, refused[i].with_index, refused[i].index, 0, c, 1);
		CHECK(got == -EINVAL, "settings request with %s: %d", refused[i].name, got);
	}
	/* The dump: every interface with IPv4 state, then all and default. */
	int n = netconf_request(nl, 0, 0, 1, c, 8);
	CHECK(n == 3 && c[0].index == lo && c[1].index == -1 && c[2].index == -2, "settings dump: %d messages", n);

	CHECK(netconf_events(ev, c, 8) == 0, "settings announced unasked");
	CHECK(igmp_setting("conf/lo/rp_filter", "1") == 0, "lo/rp_filter not written");
	n = netconf_events(ev, c, 8);
	CHECK(n == 1 && c[0].index == lo && c[0].rp_filter == 1 && c[0].attrs == 2 && c[0].len == 36,
	      "rp_filter change: %d messages", n);
	CHECK(igmp_setting("conf/lo/rp_filter", "1") == 0 && netconf_events(ev, c, 8) == 0,
	      "rp_filter announced without a change");
	CHECK(igmp_setting("conf/lo/rp_filter", "0") == 0 && netconf_events(ev, c, 8) == 1, "rp_filter back");
	CHECK(igmp_setting("ip_forward", "1") == 0, "ip_forward not written");
	n = netconf_events(ev, c, 8);
	int fwd_all = 0, fwd_dflt = 0, fwd_lo = 0;
	for (int i = 0; i < n && i < 8; i++) {
		fwd_all += c[i].index == -1 && c[i].forwarding == 1;
		fwd_dflt += c[i].index == -2 && c[i].forwarding == 1;
		fwd_lo += c[i].index == lo && c[i].forwarding == 1;
	}
	CHECK(n == 3 && fwd_all == 1 && fwd_dflt == 1 && fwd_lo == 1, "forwarding switch: %d messages", n);
	CHECK(igmp_setting("ip_forward", "0") == 0 && netconf_events(ev, c, 8) == 3, "forwarding back");
	close(ev);
	close(nl);
}

/*
 * Queries from a router (the test's raw socket, over lo) are answered: a
 * version 3 general or group query with a current-state report within its
 * response time, a version 2 query with a version 2 report and, after it,
 * a leave; a version 1 query makes later joins report in version 1.
 */
static void igmp_query_part(void)
{
	const int lo = (int)if_nametoindex("lo");
	int r = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP), e = socket(AF_INET, SOCK_DGRAM, 0);
	unsigned char q3[12] = { 0x11, 10, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0 }; /* 1 s, robustness 2 */
	char line[128];

	CHECK(r >= 0 && e >= 0, "raw IGMP socket: %s", strerror(errno));
	CHECK(setsockopt(r, IPPROTO_IP, IP_MULTICAST_IF, &(struct ip_mreqn){ .imr_ifindex = lo }, sizeof(struct ip_mreqn)) == 0,
	      "IP_MULTICAST_IF lo");
	CHECK(mc_join(r, IP_ADD_MEMBERSHIP, "224.0.0.22", "0.0.0.0", lo, 12) == 0, "join 224.0.0.22");
	CHECK(mc_join(r, IP_ADD_MEMBERSHIP, "224.0.0.2", "0.0.0.0", lo, 12) == 0, "join 224.0.0.2");
	CHECK(mc_join(e, IP_ADD_MEMBERSHIP, "239.4.4.4", "0.0.0.0", lo, 12) == 0, "join 239.4.4.4");
	/* The join's own state-change reports go first. */
	while (igmp_wait(r, 0x22, "224.0.0.22", "239.4.4.4", 4, 300))
		;

	CHECK(igmp_setting("igmp_qrv", NULL) == 2 && igmp_setting("igmp_max_memberships", NULL) == 20 &&
		      igmp_setting("igmp_link_local_mcast_reports", NULL) == 1,
	      "IGMP settings");
	CHECK(igmp_setting("igmp_qrv", "0") == -EINVAL, "igmp_qrv 0 accepted");
	/* The namespace's forwarding switch: off in a new namespace, and it keeps what is written. */
	CHECK(igmp_setting("ip_forward", NULL) == 0, "ip_forward on in a new namespace");
	CHECK(igmp_setting("ip_forward", "1") == 0 && igmp_setting("ip_forward", NULL) == 1 &&
		      igmp_setting("ip_forward", "0") == 0 && igmp_setting("ip_forward", NULL) == 0,
	      "ip_forward not written");

	igmp_send(r, "224.0.0.1", q3, sizeof(q3));
	CHECK(igmp_wait(r, 0x22, "224.0.0.22", "239.4.4.4", 2, 3000), "no current-state record for a general query");
	inet_pton(AF_INET, "239.4.4.4", q3 + 4);
	igmp_send(r, "239.4.4.4", q3, sizeof(q3));
	CHECK(igmp_wait(r, 0x22, "224.0.0.22", "239.4.4.4", 2, 3000), "no current-state record for a group query");
	/* 224.0.0.1, the two groups of the raw socket, 239.4.4.4. */
	snprintf(line, sizeof(line), "%d\tlo        :     4      V3\n", lo);
	CHECK(igmp_has(line), "/proc/net/igmp: still version 3");

	/* A version 2 router: reports in version 2, and the last reporter says when it leaves. */
	unsigned char q2[8] = { 0x11, 10, 0, 0, 0, 0, 0, 0 };
	igmp_send(r, "224.0.0.1", q2, sizeof(q2));
	CHECK(igmp_wait(r, 0x16, "239.4.4.4", "239.4.4.4", 0, 3000), "no version 2 report after a version 2 query");
	snprintf(line, sizeof(line), "%d\tlo        :     4      V2\n", lo);
	CHECK(igmp_has(line), "/proc/net/igmp: version 2 querier");
	CHECK(igmp_has("\t\t\t\t040404EF     1 0:00000000\t\t1\n"), "/proc/net/igmp: 239.4.4.4 reported");
	CHECK(mc_join(e, IP_DROP_MEMBERSHIP, "239.4.4.4", "0.0.0.0", lo, 12) == 0, "leave 239.4.4.4");
	CHECK(igmp_wait(r, 0x17, "224.0.0.2", "239.4.4.4", 0, 3000), "no version 2 leave");

	/* A version 1 router: a join reports at once in version 1. */
	unsigned char q1[8] = { 0x11, 0, 0, 0, 0, 0, 0, 0 };
	igmp_send(r, "224.0.0.1", q1, sizeof(q1));
	snprintf(line, sizeof(line), "%d\tlo        :     3      V1\n", lo);
	for (int i = 0; i < 100 && !igmp_has(line); i++)
		usleep(10000);
	CHECK(igmp_has(line), "/proc/net/igmp: version 1 querier");
	CHECK(mc_join(e, IP_ADD_MEMBERSHIP, "239.5.5.5", "0.0.0.0", lo, 12) == 0, "join 239.5.5.5");
	CHECK(igmp_wait(r, 0x12, "239.5.5.5", "239.5.5.5", 0, 3000), "no version 1 report for a join");
	close(e);
	close(r);
	printf("inet_sock: IGMP queries\n");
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
	queue_ioctl_part();
	connect_part();
	pktinfo_part();
	ip_int_options_part();
	fragment_part();
	multicast_part();
	igmp_report_part();
	source_filter_part();
	source_report_part();
	igmp_query_part();
	conf_dirs_part();
	icmp_part();
	icmp_out_count_part();
	raw_short_send_part();
	netlink_part();
	address_ioctl_part();
	timestamp_part();
	ipv4_settings_part();
	statistics_part();
	ipsec_policy_part();
	if (failures)
		return 1;
	printf("inet_sock: passed\n");
	return 0;
}
