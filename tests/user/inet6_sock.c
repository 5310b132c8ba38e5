/*
 * IPv6 sockets from a program, in a network namespace of its own: bringing
 * "lo" up gives it ::1; UDP datagrams over ::1 (bind, automatic ports,
 * EADDRINUSE and the shared IPv4 port space, sendto/recvfrom with the hop
 * limit and packet-info control messages, connect and getpeername, the
 * errors of bad addresses, and ECONNREFUSED from an ICMPv6 port
 * unreachable on a connected socket); IPv4 peers of a dual-stack socket
 * through IPv4-mapped addresses, and none for an IPv6-only one; raw ICMPv6 echo to ::1 through the
 * type filter; echo sockets refused outside the ping group range; and the
 * address dump of routing netlink and /proc/net/if_inet6 showing ::1/128
 * with host scope; datagrams longer than the path fragmented and
 * reassembled over ::1, with the counters and settings of reassembly; the
 * files of /proc/sys/net/ipv6/conf/all, default and lo (each file of a
 * device's directory with its mode), the namespace's net.ipv6 table,
 * bindv6only and ip_nonlocal_bind; flow labels reserved with IPV6_FLOWLABEL_MGR (a table
 * of requests with their errors and sharing rules, /proc/net/ip6_flowlabel,
 * a held label carried by datagrams, an unheld one refused); addresses set and
 * deleted with the ioctls of an IPv6 socket (a table of refusals);
 * /proc/net/if_inet6 read in pieces over hundreds of addresses; sticky
 * extension headers (a table of refused sets, the headers read back and
 * seen on the wire by a packet socket on lo, received as ancillary data,
 * removed, options for routing hops left out without a routing header,
 * a home-address routing header sending to its address); UDP-Lite over
 * ::1 (the coverage options, partial coverage on the wire and at
 * receivers, hand-made datagrams with damage outside and inside the
 * coverage, /proc/net/snmp6 and sockstat6, /proc/net/udp6 and udplite6);
 * UDP connect to ::, to ::ffff:0.0.0.0 and to :: from an IPv4-mapped
 * address with the addresses both ends see, and the route of a connected
 * socket through its routing header or its label's headers.
 * Prints "inet6_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHECK_PROGRAM "inet6_sock"
/* UDP-Lite's option level and coverage options (the C library has no names for them). */
#define SOL_UDPLITE 136
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#include "inet_checks.h"

/* A UDP socket bound to ip:port, or -errno; its port in *got_port. */
static int udp6_bound(const char *ip, int port, int *got_port)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_in6 s = sin6_of(ip, port);
	socklen_t len = sizeof(s);

	if (fd < 0)
		return -errno;
	if (bind(fd, (struct sockaddr *)&s, sizeof(s)) < 0) {
		int e = errno;

		close(fd);
		return -e;
	}
	getsockname(fd, (struct sockaddr *)&s, &len);
	if (got_port)
		*got_port = ntohs(s.sin6_port);
	return fd;
}

/* Waits up to a second for fd to become readable. */
static int readable(int fd)
{
	struct pollfd p = { fd, POLLIN, 0 };

	return poll(&p, 1, 1000) == 1;
}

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
	int pa, pb;
	int a = udp6_bound("::1", 0, &pa);
	int b = udp6_bound("::", 0, &pb);
	char buf[64], cbuf[256];
	struct sockaddr_in6 from, to;
	socklen_t flen = sizeof(from);

	CHECK(a >= 0 && b >= 0, "bind ::1 and :: : %d %d", a, b);
	CHECK(pa >= 1024 && pb >= 1024 && pa != pb, "automatic ports %d %d", pa, pb);

	/* The errors of binding. */
	static const struct {
		const char *what, *ip;
		int port; /* -1: a's port */
		int err;
	} bad[] = {
		{ "address of no device", "2001:db8::1", 0, EADDRNOTAVAIL },
		{ "link-local without a scope", "fe80::1", 0, EINVAL },
		{ "port in use on ::1", "::1", -1, EADDRINUSE },
		{ "port in use, wildcard", "::", -1, EADDRINUSE },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int r = udp6_bound(bad[i].ip, bad[i].port < 0 ? pa : bad[i].port, NULL);

		CHECK(r == -bad[i].err, "bind %s: got %d, want %d", bad[i].what, r, -bad[i].err);
		if (r >= 0)
			close(r);
	}
	/* A wildcard IPv6 socket takes the port for IPv4 too; an IPv6-only one leaves it. */
	{
		struct sockaddr_in s4;
		int f4 = socket(AF_INET, SOCK_DGRAM, 0);

		memset(&s4, 0, sizeof(s4));
		s4.sin_family = AF_INET;
		s4.sin_port = htons((unsigned short)pb);
		CHECK(bind(f4, (struct sockaddr *)&s4, sizeof(s4)) < 0 && errno == EADDRINUSE,
		      "IPv4 bind on the port of a dual-stack socket: %s", strerror(errno));
		close(f4);
		int v6 = socket(AF_INET6, SOCK_DGRAM, 0), on = 1, off = 0, got = 0;
		socklen_t gl = sizeof(got);

		CHECK(setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0, "IPV6_V6ONLY");
		CHECK(getsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &got, &gl) == 0 && got == 1, "IPV6_V6ONLY reads %d", got);
		struct sockaddr_in6 w = sin6_of("::", 0);

		CHECK(bind(v6, (struct sockaddr *)&w, sizeof(w)) == 0, "bind v6-only: %s", strerror(errno));
		socklen_t wl = sizeof(w);

		getsockname(v6, (struct sockaddr *)&w, &wl);
		f4 = socket(AF_INET, SOCK_DGRAM, 0);
		s4.sin_port = w.sin6_port;
		CHECK(bind(f4, (struct sockaddr *)&s4, sizeof(s4)) == 0, "IPv4 bind beside a v6-only socket: %s",
		      strerror(errno));
		CHECK(setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0 && errno == EINVAL,
		      "IPV6_V6ONLY after bind: %s", strerror(errno));
		close(f4);
		close(v6);
	}

	/* A datagram from a to b, with the hop limit and the packet's destination asked for. */
	int on = 1;

	CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on)) == 0, "IPV6_RECVHOPLIMIT");
	CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) == 0, "IPV6_RECVPKTINFO");
	to = sin6_of("::1", pb);
	CHECK(sendto(a, "hello6", 6, 0, (struct sockaddr *)&to, sizeof(to)) == 6, "sendto: %s", strerror(errno));
	CHECK(readable(b), "b got nothing");
	{
		struct iovec iov = { buf, sizeof(buf) };
		struct msghdr m = { .msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov, .msg_iovlen = 1,
				    .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
		ssize_t n = recvmsg(b, &m, 0);
		int hlim = -1, ifindex = -1;
		char dst[64] = "";

		CHECK(n == 6 && !memcmp(buf, "hello6", 6), "recvmsg: %zd", n);
		CHECK(m.msg_namelen == sizeof(from) && ntohs(from.sin6_port) == pa &&
			      IN6_IS_ADDR_LOOPBACK(&from.sin6_addr),
		      "source of the datagram: port %d", ntohs(from.sin6_port));
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
			if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
				memcpy(&hlim, CMSG_DATA(c), sizeof(hlim));
			if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
				struct in6_pktinfo pi;

				memcpy(&pi, CMSG_DATA(c), sizeof(pi));
				ifindex = (int)pi.ipi6_ifindex;
				inet_ntop(AF_INET6, &pi.ipi6_addr, dst, sizeof(dst));
			}
		}
		CHECK(hlim == 64, "hop limit %d", hlim);
		CHECK(ifindex == (int)if_nametoindex("lo") && !strcmp(dst, "::1"), "packet info %d %s", ifindex, dst);
	}
	/* A hop limit set on the socket reaches the receiver. */
	{
		int h = 7;

		CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &h, sizeof(h)) == 0, "IPV6_UNICAST_HOPS");
		h = 256;
		CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &h, sizeof(h)) < 0 && errno == EINVAL,
		      "hop limit 256 accepted");
		sendto(a, "x", 1, 0, (struct sockaddr *)&to, sizeof(to));
		CHECK(readable(b), "second datagram lost");
		struct iovec iov = { buf, sizeof(buf) };
		struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
		int hlim = -1;

		recvmsg(b, &m, 0);
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
			if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
				memcpy(&hlim, CMSG_DATA(c), sizeof(hlim));
		CHECK(hlim == 7, "hop limit after IPV6_UNICAST_HOPS %d", hlim);
	}
	/* Connected: getpeername, send without an address, and the peer's replies. */
	CHECK(connect(a, (struct sockaddr *)&to, sizeof(to)) == 0, "connect: %s", strerror(errno));
	flen = sizeof(from);
	CHECK(getpeername(a, (struct sockaddr *)&from, &flen) == 0 && ntohs(from.sin6_port) == pb, "getpeername");
	CHECK(send(a, "abc", 3, 0) == 3, "send: %s", strerror(errno));
	CHECK(readable(b) && recv(b, buf, sizeof(buf), 0) == 3, "connected datagram");
	/* Sending to a link-local address needs its link. */
	{
		struct sockaddr_in6 ll = sin6_of("fe80::1", 9);

		CHECK(sendto(b, "x", 1, 0, (struct sockaddr *)&ll, sizeof(ll)) < 0 && errno == EINVAL,
		      "link-local without scope: %s", strerror(errno));
	}
	/* Nobody on the port: the ICMPv6 error reaches the connected socket. */
	close(b);
	send(a, "gone", 4, 0);
	{
		struct pollfd p = { a, POLLERR, 0 };

		poll(&p, 1, 1000);
	}
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == ECONNREFUSED, "ECONNREFUSED: %s",
	      strerror(errno));
	close(a);
	printf("inet6_sock: UDP over ::1\n");
}

/* A dual-stack socket talks to IPv4 peers through IPv4-mapped addresses; an IPv6-only one does not. */
static void mapped_part(void)
{
	int p6, p4;
	int s6 = udp6_bound("::", 0, &p6);
	int s4 = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a4;
	socklen_t l4 = sizeof(a4);
	char buf[32];

	memset(&a4, 0, sizeof(a4));
	a4.sin_family = AF_INET;
	inet_pton(AF_INET, "127.0.0.1", &a4.sin_addr);
	CHECK(s6 >= 0 && s4 >= 0 && bind(s4, (struct sockaddr *)&a4, sizeof(a4)) == 0, "sockets: %s", strerror(errno));
	getsockname(s4, (struct sockaddr *)&a4, &l4);
	p4 = ntohs(a4.sin_port);
	/* IPv4 to the IPv6 socket's port: it arrives from ::ffff:127.0.0.1. */
	struct sockaddr_in to4 = a4;

	to4.sin_port = htons((unsigned short)p6);
	/* Both families' receive items: the packet information in the mapped form, and the IPv4 TTL. */
	int yes = 1;

	CHECK(setsockopt(s6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &yes, sizeof(yes)) == 0 &&
		      setsockopt(s6, IPPROTO_IP, IP_RECVTTL, &yes, sizeof(yes)) == 0,
	      "receive items: %s", strerror(errno));
	CHECK(sendto(s4, "v4", 2, 0, (struct sockaddr *)&to4, sizeof(to4)) == 2, "IPv4 sendto: %s", strerror(errno));
	CHECK(readable(s6), "the dual-stack socket got nothing");
	struct sockaddr_in6 from;
	socklen_t flen = sizeof(from);
	char text[64] = "";
	union {
		char raw[256];
		struct cmsghdr align;
	} control;
	struct iovec iov = { buf, sizeof(buf) };
	struct msghdr mh;

	memset(&mh, 0, sizeof(mh));
	mh.msg_name = &from;
	mh.msg_namelen = sizeof(from);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control.raw;
	mh.msg_controllen = sizeof(control.raw);
	int have_pktinfo = 0, have_ttl = 0;

	CHECK(recvmsg(s6, &mh, MSG_DONTWAIT) == 2, "recvmsg: %s", strerror(errno));
	flen = mh.msg_namelen;
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
		if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
			struct in6_pktinfo pi;

			memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
			inet_ntop(AF_INET6, &pi.ipi6_addr, text, sizeof(text));
			have_pktinfo = !strcmp(text, "::ffff:127.0.0.1") && pi.ipi6_ifindex > 0;
		}
		if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TTL) {
			int ttl;

			memcpy(&ttl, CMSG_DATA(cm), sizeof(ttl));
			have_ttl = ttl > 0 && ttl <= 255;
		}
	}
	CHECK(have_pktinfo && have_ttl, "IPv4 datagram's items: packet info %d, TTL %d", have_pktinfo, have_ttl);
	inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text));
	CHECK(flen == sizeof(from) && !strcmp(text, "::ffff:127.0.0.1") && ntohs(from.sin6_port) == p4,
	      "mapped source %s port %d", text, ntohs(from.sin6_port));
	/* And back: to the mapped address, through IPv4. */
	struct sockaddr_in6 to6 = sin6_of("::ffff:127.0.0.1", p4);

	CHECK(sendto(s6, "v6", 2, 0, (struct sockaddr *)&to6, sizeof(to6)) == 2, "mapped sendto: %s", strerror(errno));
	CHECK(readable(s4) && recv(s4, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "v6", 2), "IPv4 peer got nothing");
	/* Connected to the mapped peer: plain sends, its replies, and the peer's name in IPv6 form. */
	CHECK(connect(s6, (struct sockaddr *)&to6, sizeof(to6)) == 0, "connect to a mapped peer: %s", strerror(errno));
	flen = sizeof(from);
	CHECK(getpeername(s6, (struct sockaddr *)&from, &flen) == 0 && ntohs(from.sin6_port) == p4 &&
		      !memcmp(&from.sin6_addr, &to6.sin6_addr, 16),
	      "getpeername of a mapped peer");
	CHECK(send(s6, "c6", 2, 0) == 2, "connected mapped send: %s", strerror(errno));
	CHECK(readable(s4) && recv(s4, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "c6", 2), "IPv4 peer missed c6");
	to4.sin_port = htons((unsigned short)p6);
	CHECK(sendto(s4, "r4", 2, 0, (struct sockaddr *)&to4, sizeof(to4)) == 2, "IPv4 reply: %s", strerror(errno));
	CHECK(readable(s6) && recv(s6, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "r4", 2), "connected socket missed r4");
	close(s6);
	/* An IPv4 address form connects a dual-stack socket too; an IPv6-only one and raw sockets refuse it. */
	{
		int d = socket(AF_INET6, SOCK_DGRAM, 0), o = socket(AF_INET6, SOCK_DGRAM, 0);
		int r = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6), one = 1;

		CHECK(connect(d, (struct sockaddr *)&a4, sizeof(a4)) == 0, "IPv4 form connect: %s", strerror(errno));
		flen = sizeof(from);
		CHECK(getpeername(d, (struct sockaddr *)&from, &flen) == 0 && from.sin6_family == AF_INET6 &&
			      ntohs(from.sin6_port) == p4 && !memcmp(&from.sin6_addr, &to6.sin6_addr, 16),
		      "peer of an IPv4 form connect");
		CHECK(send(d, "f4", 2, 0) == 2 && readable(s4) && recv(s4, buf, sizeof(buf), 0) == 2 &&
			      !memcmp(buf, "f4", 2),
		      "IPv4 peer missed f4");
		setsockopt(o, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
		CHECK(connect(o, (struct sockaddr *)&a4, sizeof(a4)) < 0 && errno == EAFNOSUPPORT,
		      "IPv4 form connect of a v6-only socket: %s", strerror(errno));
		CHECK(r >= 0 && connect(r, (struct sockaddr *)&a4, sizeof(a4)) < 0 && errno == EAFNOSUPPORT,
		      "IPv4 form connect of a raw socket: %s", strerror(errno));
		close(d);
		close(o);
		close(r);
	}
	/*
	 * Destinations in other forms: an IPv4 address goes out through IPv4,
	 * AF_UNSPEC names none (refused unconnected, the peer once connected),
	 * and :: from a socket bound to an IPv4-mapped address is 127.0.0.1.
	 * Corked pieces to a mapped peer leave as one IPv4 datagram.
	 */
	{
		int d = socket(AF_INET6, SOCK_DGRAM, 0), pm;
		int m = udp6_bound("::ffff:127.0.0.1", 0, &pm);
		struct sockaddr_in6 unspec, any = sin6_of("::", p4);

		memset(&unspec, 0, sizeof(unspec));
		unspec.sin6_family = AF_UNSPEC;
		CHECK(d >= 0 && sendto(d, "i4", 2, 0, (struct sockaddr *)&a4, sizeof(a4)) == 2 && readable(s4) &&
			      recv(s4, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "i4", 2),
		      "sendto an IPv4 address form: %s", strerror(errno));
		CHECK(sendto(d, "u", 1, 0, (struct sockaddr *)&unspec, sizeof(unspec)) < 0 && errno == EDESTADDRREQ,
		      "AF_UNSPEC unconnected: %s", strerror(errno));
		CHECK(connect(d, (struct sockaddr *)&to6, sizeof(to6)) == 0 &&
			      sendto(d, "u6", 2, 0, (struct sockaddr *)&unspec, sizeof(unspec)) == 2 && readable(s4) &&
			      recv(s4, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "u6", 2),
		      "AF_UNSPEC connected: %s", strerror(errno));
		CHECK(m >= 0 && sendto(m, "a4", 2, 0, (struct sockaddr *)&any, sizeof(any)) == 2 && readable(s4) &&
			      recv(s4, buf, sizeof(buf), 0) == 2 && !memcmp(buf, "a4", 2),
		      ":: from a mapped address: %s", strerror(errno));
		CHECK(sendto(m, "co", 2, MSG_MORE, (struct sockaddr *)&to6, sizeof(to6)) == 2 &&
			      sendto(m, "rk", 2, MSG_MORE, (struct sockaddr *)&to6, sizeof(to6)) == 2 &&
			      sendto(m, "ed", 2, 0, (struct sockaddr *)&to6, sizeof(to6)) == 2,
		      "corked sends to a mapped peer: %s", strerror(errno));
		CHECK(readable(s4) && recv(s4, buf, sizeof(buf), 0) == 6 && !memcmp(buf, "corked", 6),
		      "corked mapped datagram");
		close(d);
		close(m);
	}

	/* IPv6 only: no mapped sends, and IPv4 datagrams find no socket (the sender hears of it). */
	int v6 = socket(AF_INET6, SOCK_DGRAM, 0), on = 1;
	struct sockaddr_in6 w = sin6_of("::", 0);
	socklen_t wl = sizeof(w);

	CHECK(setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0 &&
		      bind(v6, (struct sockaddr *)&w, sizeof(w)) == 0,
	      "v6-only socket: %s", strerror(errno));
	getsockname(v6, (struct sockaddr *)&w, &wl);
	CHECK(sendto(v6, "x", 1, 0, (struct sockaddr *)&to6, sizeof(to6)) < 0 && errno == ENETUNREACH,
	      "mapped send from a v6-only socket: %s", strerror(errno));
	to4.sin_port = w.sin6_port;
	CHECK(connect(s4, (struct sockaddr *)&to4, sizeof(to4)) == 0, "IPv4 connect: %s", strerror(errno));
	send(s4, "x", 1, 0);
	{
		struct pollfd p = { s4, POLLERR, 0 };

		poll(&p, 1, 1000);
	}
	CHECK(recv(s4, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == ECONNREFUSED,
	      "IPv4 datagram to a v6-only port: %s", strerror(errno));
	close(v6);
	close(s4);
	printf("inet6_sock: IPv4-mapped peers\n");
}

struct icmp6 {
	unsigned char type, code;
	unsigned short cksum, id, seq;
};

static void icmp_part(void)
{
	int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	struct icmp6_filter_s {
		unsigned int data[8];
	} filt;
	struct sockaddr_in6 to = sin6_of("::1", 0);
	struct icmp6 req = { 128, 0, 0, htons(0x1234), htons(1) };
	char buf[256];
	int got_request = 0, got_reply = 0;

	CHECK(fd >= 0, "raw ICMPv6 socket: %s", strerror(errno));
	/* Block everything but echo replies (a set bit blocks a type). */
	memset(&filt, 0xff, sizeof(filt));
	filt.data[129 >> 5] &= ~(1u << (129 & 31));
	CHECK(setsockopt(fd, IPPROTO_ICMPV6, 1 /* ICMP6_FILTER */, &filt, sizeof(filt)) == 0, "ICMP6_FILTER: %s",
	      strerror(errno));
	CHECK(sendto(fd, &req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(req), "echo send: %s",
	      strerror(errno));
	while (readable(fd)) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		struct icmp6 *r = (struct icmp6 *)buf;

		if (n < (ssize_t)sizeof(*r))
			break;
		got_request += r->type == 128;
		got_reply += r->type == 129 && r->id == htons(0x1234) && r->seq == htons(1);
		if (got_reply)
			break;
	}
	CHECK(got_request == 0 && got_reply == 1, "filtered: %d requests, %d replies", got_request, got_reply);
	/* The kernel fills in the ICMPv6 checksum: the offset cannot be moved. */
	{
		int off = 4;

		CHECK(setsockopt(fd, IPPROTO_RAW, 7 /* IPV6_CHECKSUM */, &off, sizeof(off)) < 0 && errno == EINVAL,
		      "ICMPv6 checksum offset moved");
	}
	/* /proc/net/raw6: the header, then the socket with its protocol as local port, unbound, unconnected. */
	{
		FILE *f = fopen("/proc/net/raw6", "r");
		char line[256];
		int header = 0, rows = 0, ours = 0;

		while (f && fgets(line, sizeof(line), f)) {
			if (!strncmp(line, "  sl  local_address                         remote_address", 58)) {
				header++;
				continue;
			}
			rows++;
			ours += strstr(line, ": 00000000000000000000000000000000:003A 00000000000000000000000000000000:0000 07 ") !=
				NULL;
		}
		if (f)
			fclose(f);
		CHECK(header == 1 && rows == 1 && ours == 1, "raw6: %d headers, %d rows, %d of them the socket", header,
		      rows, ours);
	}
	close(fd);
	{
		FILE *f = fopen("/proc/net/raw6", "r");
		char line[256];
		int lines = 0;

		while (f && fgets(line, sizeof(line), f))
			lines++;
		if (f)
			fclose(f);
		CHECK(lines == 1, "raw6 lists %d lines after the close", lines);
	}
	/* No group may open echo sockets until the range is set. */
	int ps = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);

	CHECK(ps < 0 && errno == EACCES, "echo socket outside the group range: %d %s", ps, strerror(errno));
	if (ps >= 0)
		close(ps);
	printf("inet6_sock: ICMPv6 echo to ::1\n");
}

/* The address dump of routing netlink: ::1/128, host scope, on lo. */
static void netlink_part(void)
{
	struct {
		unsigned int len;
		unsigned short type, flags;
		unsigned int seq, pid;
		unsigned char family, prefixlen, flags2, scope;
		unsigned int index;
	} req = { sizeof(req), 22 /* RTM_GETADDR */, 0x301 /* REQUEST | DUMP */, 1, 0, AF_INET6, 0, 0, 0, 0 };
	int nl = socket(AF_NETLINK, SOCK_RAW, 0);
	char buf[16384];
	int found = 0, others = 0, done = 0;
	struct in6_addr lo6 = IN6ADDR_LOOPBACK_INIT;

	CHECK(nl >= 0 && send(nl, &req, sizeof(req), 0) == sizeof(req), "address dump request: %s", strerror(errno));
	while (!done && readable(nl)) {
		ssize_t n = recv(nl, buf, sizeof(buf), 0);

		for (char *p = buf; n >= 16;) {
			unsigned int len = *(unsigned int *)p;
			unsigned short type = *(unsigned short *)(p + 4);

			if (len < 16 || len > (size_t)n)
				break;
			if (type == 3 /* DONE */ || type == 2 /* ERROR */) {
				done = 1;
				break;
			}
			unsigned char *ifa = (unsigned char *)p + 16;
			char *a = p + 24;
			int left = (int)len - 24;

			while (left >= 4) {
				unsigned short alen = *(unsigned short *)a, atype = *(unsigned short *)(a + 2);

				if (alen < 4 || alen > left)
					break;
				if (atype == 1 /* IFA_ADDRESS */ && alen == 20) {
					if (!memcmp(a + 4, &lo6, 16) && ifa[0] == AF_INET6 && ifa[1] == 128 &&
					    ifa[3] == 254 /* host */ && *(unsigned int *)(ifa + 4) == if_nametoindex("lo"))
						found++;
					else
						others++;
				}
				a += (alen + 3) & ~3u;
				left -= (alen + 3) & ~3u;
			}
			p += (len + 3) & ~3u;
			n -= (len + 3) & ~3u;
		}
	}
	CHECK(done && found == 1 && others == 0, "address dump: done %d, ::1 %d times, %d others", done, found, others);
	close(nl);
	/* The same address in /proc/net/if_inet6: index 1, prefix 128, host scope, permanent. */
	FILE *f = fopen("/proc/net/if_inet6", "r");
	char line[128] = "";

	CHECK(f && fgets(line, sizeof(line), f), "/proc/net/if_inet6: %s", strerror(errno));
	CHECK(!strcmp(line, "00000000000000000000000000000001 01 80 10 80       lo\n"), "if_inet6 line '%s'", line);
	CHECK(f && !fgets(line, sizeof(line), f), "if_inet6 has a second line '%s'", line);
	if (f)
		fclose(f);
	printf("inet6_sock: address messages\n");
}

/* A counter of /proc/net/snmp6, or -1. */
static long snmp6(const char *name)
{
	FILE *f = fopen("/proc/net/snmp6", "r");
	char line[128], key[64];
	long v, found = -1;

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "%63s %ld", key, &v) == 2 && !strcmp(key, name))
			found = v;
	fclose(f);
	return found;
}

/* Switches lo's UDP fragmentation offload (the device control command "set-ufo", 0x22) on or off. */
static void lo_ufo(int on)
{
	struct {
		uint32_t cmd, data;
	} v = { 0x22, (uint32_t)on };
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	ifr.ifr_data = (char *)&v;
	CHECK(fd >= 0 && ioctl(fd, 0x8946, &ifr) == 0, "lo ufo %d: %s", on, strerror(errno));
	if (fd >= 0)
		close(fd);
}

/* Writes text to a sysctl file: 0 or -errno. */
static int sysctl_write(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");
	int r = 0;

	if (!f)
		return -errno;
	if (fputs(text, f) < 0 || fflush(f) != 0)
		r = -errno;
	if (fclose(f) != 0 && !r)
		r = -errno;
	return r;
}

static long sysctl_read(const char *path)
{
	FILE *f = fopen(path, "r");
	long v = -1;

	if (f) {
		if (fscanf(f, "%ld", &v) != 1)
			v = -1;
		fclose(f);
	}
	return v;
}

/*
 * Datagrams longer than the path over ::1: handed to lo whole while it
 * takes UDP fragmentation offload (it delivers them as they are: nothing
 * cut, nothing reassembled); without the offload cut up by the sender,
 * whole at the receiver, and counted in /proc/net/snmp6; refused when the
 * sender asked for path-MTU discovery; lost, and counted, when reassembly
 * is given no memory.
 */
static void fragment_part(void)
{
	enum { LEN = 60000 };
	static char buf[65536], got[65536];
	int pb, mtu = 1280, on = IPV6_PMTUDISC_DO;
	int a = udp6_bound("::1", 0, NULL), b = udp6_bound("::1", 0, &pb);
	struct sockaddr_in6 to = sin6_of("::1", pb);

	CHECK(a >= 0 && b >= 0, "udp sockets: %d %d", a, b);
	for (int i = 0; i < (int)sizeof(buf); i++)
		buf[i] = (char)(i * 7 + (i >> 8));
	/* 60,008 bytes behind the fixed header, 1,232 per fragment: 49 of them. */
	static const struct {
		const char *name;
		int lo_mtu, len, frags, ufo;
	} cases[] = {
		{ "60000 bytes over lo at 1280, lo offloading", 1280, LEN, 0, 1 },
		{ "60000 bytes over lo at 1280", 1280, LEN, 49, 0 },
		{ "the largest datagram over lo at 65536", 65536, 65527, 2, 0 },
		{ "one that fits lo at 1280", 1280, 1232, 0, 0 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long creates = snmp6("Ip6FragCreates"), fragoks = snmp6("Ip6FragOKs");
		long reqds = snmp6("Ip6ReasmReqds"), reasmoks = snmp6("Ip6ReasmOKs");

		lo_ufo(cases[i].ufo);
		lo_mtu(cases[i].lo_mtu);
		CHECK(sendto(a, buf, cases[i].len, 0, (struct sockaddr *)&to, sizeof(to)) == cases[i].len,
		      "%s: sendto: %s", cases[i].name, strerror(errno));
		ssize_t n = readable(b) ? recv(b, got, sizeof(got), MSG_DONTWAIT) : -1;
		CHECK(n == cases[i].len && !memcmp(got, buf, (size_t)cases[i].len), "%s: received %zd bytes",
		      cases[i].name, n);
		CHECK(snmp6("Ip6FragCreates") - creates == cases[i].frags, "%s: Ip6FragCreates +%ld", cases[i].name,
		      snmp6("Ip6FragCreates") - creates);
		CHECK(snmp6("Ip6FragOKs") - fragoks == (cases[i].frags ? 1 : 0), "%s: Ip6FragOKs +%ld", cases[i].name,
		      snmp6("Ip6FragOKs") - fragoks);
		CHECK(snmp6("Ip6ReasmReqds") - reqds == cases[i].frags, "%s: Ip6ReasmReqds +%ld", cases[i].name,
		      snmp6("Ip6ReasmReqds") - reqds);
		CHECK(snmp6("Ip6ReasmOKs") - reasmoks == (cases[i].frags ? 1 : 0), "%s: Ip6ReasmOKs +%ld",
		      cases[i].name, snmp6("Ip6ReasmOKs") - reasmoks);
	}
	CHECK(sendto(a, buf, 65528, 0, (struct sockaddr *)&to, sizeof(to)) < 0 && errno == EMSGSIZE,
	      "65528 bytes: %s", strerror(errno));

	/* Below the path a datagram goes whole, so a socket's own smaller MTU limits only discovery. */

	/* With path-MTU discovery the sender may not cut its own datagrams. */
	mtu = 1280;
	CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_MTU, &mtu, sizeof(mtu)) == 0, "IPV6_MTU: %s", strerror(errno));
	CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &on, sizeof(on)) == 0, "IPV6_MTU_DISCOVER: %s",
	      strerror(errno));
	CHECK(sendto(a, buf, 1233, 0, (struct sockaddr *)&to, sizeof(to)) < 0 && errno == EMSGSIZE,
	      "1233 bytes with IPV6_PMTUDISC_DO: %s", strerror(errno));
	CHECK(sendto(a, buf, 1232, 0, (struct sockaddr *)&to, sizeof(to)) == 1232,
	      "1232 bytes with IPV6_PMTUDISC_DO: %s", strerror(errno));
	CHECK(readable(b) && recv(b, got, sizeof(got), 0) == 1232, "1232 bytes not received");
	on = IPV6_PMTUDISC_WANT;
	setsockopt(a, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &on, sizeof(on));

	/* The settings: defaults, a high threshold below the low one refused, and none at all. */
	CHECK(sysctl_read("/proc/sys/net/ipv6/ip6frag_time") == 60, "ip6frag_time %ld",
	      sysctl_read("/proc/sys/net/ipv6/ip6frag_time"));
	CHECK(sysctl_read("/proc/sys/net/ipv6/ip6frag_high_thresh") == 4194304, "ip6frag_high_thresh %ld",
	      sysctl_read("/proc/sys/net/ipv6/ip6frag_high_thresh"));
	CHECK(sysctl_read("/proc/sys/net/ipv6/ip6frag_low_thresh") == 3145728, "ip6frag_low_thresh %ld",
	      sysctl_read("/proc/sys/net/ipv6/ip6frag_low_thresh"));
	CHECK(sysctl_write("/proc/sys/net/ipv6/ip6frag_high_thresh", "1000\n") == -EINVAL,
	      "high threshold below the low one accepted");
	CHECK(sysctl_write("/proc/sys/net/ipv6/ip6frag_low_thresh", "0\n") == 0 &&
		      sysctl_write("/proc/sys/net/ipv6/ip6frag_high_thresh", "0\n") == 0,
	      "thresholds of 0 refused");
	lo_mtu(1280);
	long fails = snmp6("Ip6ReasmFails");
	CHECK(sendto(a, buf, LEN, 0, (struct sockaddr *)&to, sizeof(to)) == LEN, "sendto: %s", strerror(errno));
	/* Loopback delivery may run later than the send: wait for every fragment to be counted. */
	for (int i = 0; i < 1000 && snmp6("Ip6ReasmFails") - fails < 49; i++)
		usleep(1000);
	CHECK(snmp6("Ip6ReasmFails") - fails == 49, "Ip6ReasmFails +%ld", snmp6("Ip6ReasmFails") - fails);
	CHECK(recv(b, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN, "a datagram got through without memory");
	CHECK(sysctl_write("/proc/sys/net/ipv6/ip6frag_high_thresh", "4194304\n") == 0 &&
		      sysctl_write("/proc/sys/net/ipv6/ip6frag_low_thresh", "3145728\n") == 0,
	      "thresholds not restored");
	lo_mtu(65536);
	lo_ufo(1);
	close(a);
	close(b);
	printf("inet6_sock: fragments over ::1\n");
}

/*
 * The namespace's IPv6 settings under /proc/sys/net/ipv6/conf: "all" and
 * "default" read their start values, refuse values out of range, and
 * forwarding switched on "all" is switched on "default" too.
 */
static void conf_part(void)
{
	static const struct {
		const char *file, *text;
		int err;	/* of the write */
		long after;	/* value read back */
	} rows[] = {
		{ "all/hop_limit", "0\n", -EINVAL, 64 },
		{ "all/hop_limit", "256\n", -EINVAL, 64 },
		{ "all/hop_limit", "32\n", 0, 32 },
		{ "default/mtu", "1279\n", -EINVAL, 1280 },
		{ "default/mtu", "1400\n", 0, 1400 },
		{ "default/router_solicitations", "-2\n", -EINVAL, 3 },
		{ "default/router_solicitation_interval", "7\n", 0, 7 },
		{ "all/proxy_ndp", "1\n", 0, 1 },
		{ "all/forwarding", "1\n", 0, 1 },
		{ "default/forwarding", NULL, 0, 1 },
		{ "lo/forwarding", NULL, 0, 1 },
		{ "all/forwarding", "0\n", 0, 0 },
		{ "default/forwarding", NULL, 0, 0 },
		{ "lo/forwarding", NULL, 0, 0 },
		/* The device's own directory: its MTU bounded by the device's, its values its own. */
		{ "lo/mtu", NULL, 0, 65536 },
		{ "lo/mtu", "65537\n", -EINVAL, 65536 },
		{ "lo/mtu", "1279\n", -EINVAL, 65536 },
		{ "lo/mtu", "9000\n", 0, 9000 },
		{ "lo/mtu", "65536\n", 0, 65536 },
		{ "lo/hop_limit", NULL, 0, 64 },
		{ "lo/hop_limit", "17\n", 0, 17 },
		{ "all/hop_limit", NULL, 0, 32 },
		{ "../icmp/ratelimit", NULL, 0, 1000 },
		{ "../icmp/ratelimit", "500\n", 0, 500 },
		{ "../icmp/ratelimit", "1000\n", 0, 1000 },
		/* "all" and "default" bound the MTU from below only. */
		{ "all/mtu", "1279\n", -EINVAL, 1280 },
		{ "all/mtu", "70000\n", 0, 70000 },
		{ "all/mtu", "1280\n", 0, 1280 },
		/* The neighbour-discovery and address switches and their start values. */
		{ "lo/suppress_frag_ndisc", NULL, 0, 1 },
		{ "default/suppress_frag_ndisc", NULL, 0, 1 },
		{ "lo/drop_unsolicited_na", NULL, 0, 0 },
		{ "lo/force_tllao", NULL, 0, 0 },
		{ "lo/ndisc_notify", NULL, 0, 0 },
		{ "lo/keep_addr_on_down", NULL, 0, 0 },
		{ "lo/drop_unicast_in_l2_multicast", NULL, 0, 0 },
		{ "lo/use_oif_addrs_only", NULL, 0, 0 },
		{ "lo/accept_redirects", NULL, 0, 1 },
		/* The namespace's own table. */
		{ "../idgen_retries", NULL, 0, 3 },
		{ "../idgen_delay", NULL, 0, 1 },
		{ "../anycast_src_echo_reply", NULL, 0, 0 },
		{ "../fwmark_reflect", NULL, 0, 0 },
		{ "../flowlabel_consistency", NULL, 0, 1 },
		{ "../auto_flowlabels", "4\n", -EINVAL, 1 },
		{ "../auto_flowlabels", "3\n", 0, 3 },
		{ "../auto_flowlabels", "1\n", 0, 1 },
	};
	char path[96];

	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s", rows[i].file);
		if (rows[i].text) {
			int r = sysctl_write(path, rows[i].text);
			CHECK(r == rows[i].err, "%s <- %.*s: %d, not %d", rows[i].file, (int)strlen(rows[i].text) - 1,
			      rows[i].text, r, rows[i].err);
		}
		CHECK(sysctl_read(path) == rows[i].after, "%s reads %ld, not %ld", rows[i].file, sysctl_read(path),
		      rows[i].after);
	}

	/* A device's directory has every file of the record, each file its mode. */
	static const char *const files[] = {
		"forwarding", "hop_limit", "mtu", "accept_ra", "accept_redirects", "autoconf", "dad_transmits",
		"router_solicitations", "router_solicitation_interval", "router_solicitation_max_interval",
		"router_solicitation_delay", "force_mld_version", "mldv1_unsolicited_report_interval",
		"mldv2_unsolicited_report_interval", "use_tempaddr", "temp_valid_lft", "temp_prefered_lft",
		"regen_max_retry", "max_desync_factor", "max_addresses", "accept_ra_defrtr", "accept_ra_min_hop_limit",
		"accept_ra_pinfo", "accept_ra_rtr_pref", "router_probe_interval", "accept_ra_rt_info_max_plen",
		"proxy_ndp", "accept_source_route", "optimistic_dad", "use_optimistic", "mc_forwarding",
		"disable_ipv6", "accept_dad", "force_tllao", "ndisc_notify", "suppress_frag_ndisc",
		"accept_ra_from_local", "accept_ra_mtu", "stable_secret", "use_oif_addrs_only",
		"ignore_routes_with_linkdown", "drop_unicast_in_l2_multicast", "drop_unsolicited_na",
		"keep_addr_on_down",
	};
	int nfiles = 0;
	DIR *d = opendir("/proc/sys/net/ipv6/conf/lo");

	CHECK(d != NULL, "conf/lo: %s", strerror(errno));
	for (struct dirent *e; d && (e = readdir(d));)
		nfiles += e->d_name[0] != '.';
	if (d)
		closedir(d);
	CHECK(nfiles == (int)(sizeof(files) / sizeof(files[0])), "conf/lo has %d files, not %d", nfiles,
	      (int)(sizeof(files) / sizeof(files[0])));
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		struct stat st;
		unsigned int want = !strcmp(files[i], "mc_forwarding") ? 0444 : !strcmp(files[i], "stable_secret") ? 0600 : 0644;

		snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/lo/%s", files[i]);
		CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == want, "%s: mode %o, not %o (%s)", files[i],
		      st.st_mode & 0777, want, strerror(errno));
	}
	/* The listener-discovery limits are the system's: the first namespace has them, others not. */
	CHECK(access("/proc/sys/net/ipv6/mld_max_msf", F_OK) < 0, "mld_max_msf in a second namespace");

	/* bindv6only: new AF_INET6 sockets start IPv6-only. */
	for (int on = 1; on >= 0; on--) {
		int fd, got = -1;
		socklen_t gl = sizeof(got);

		CHECK(sysctl_write("/proc/sys/net/ipv6/bindv6only", on ? "1\n" : "0\n") == 0, "bindv6only <- %d", on);
		fd = socket(AF_INET6, SOCK_DGRAM, 0);
		CHECK(fd >= 0 && getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &got, &gl) == 0 && got == on,
		      "bindv6only %d: a new socket's IPV6_V6ONLY is %d", on, got);
		if (fd >= 0)
			close(fd);
	}
	/* ip_nonlocal_bind: an address the host does not have may be bound. */
	static const struct {
		const char *setting;
		int err;
	} binds[] = { { "0\n", -EADDRNOTAVAIL }, { "1\n", 0 }, { "0\n", -EADDRNOTAVAIL } };
	for (unsigned int i = 0; i < sizeof(binds) / sizeof(binds[0]); i++) {
		CHECK(sysctl_write("/proc/sys/net/ipv6/ip_nonlocal_bind", binds[i].setting) == 0, "ip_nonlocal_bind");
		int fd = udp6_bound("2001:db8::99", 0, NULL);

		CHECK((fd >= 0 ? 0 : fd) == binds[i].err, "ip_nonlocal_bind %c: bind gave %d, not %d", binds[i].setting[0],
		      fd >= 0 ? 0 : fd, binds[i].err);
		if (fd >= 0)
			close(fd);
	}
	printf("inet6_sock: configuration files\n");
}

#ifndef IPV6_FLOWINFO
#define IPV6_FLOWINFO 11
#endif
#ifndef IPV6_FLOWLABEL_MGR
#define IPV6_FLOWLABEL_MGR 32
#endif
#ifndef IPV6_FLOWINFO_SEND
#define IPV6_FLOWINFO_SEND 33
#endif

struct flowlabel_req {
	struct in6_addr dst;
	uint32_t label; /* network order */
	uint8_t action, share;
	uint16_t flags, expires, linger;
	uint32_t pad;
};

enum { FL_GET, FL_PUT, FL_RENEW };
enum { FL_CREATE = 1, FL_EXCL = 2, FL_REFLECT = 4 };
enum { FL_S_EXCL = 1, FL_S_PROCESS = 2, FL_S_USER = 3, FL_S_ANY = 255 };

/* IPV6_FLOWLABEL_MGR: 0 or -errno; a label chosen by the kernel comes back in *label. */
static int fl_request(int fd, int action, uint32_t *label, int share, int flags, int linger, const char *dst)
{
	struct flowlabel_req r;

	memset(&r, 0, sizeof(r));
	inet_pton(AF_INET6, dst, &r.dst);
	r.label = htonl(*label);
	r.action = (uint8_t)action;
	r.share = (uint8_t)share;
	r.flags = (uint16_t)flags;
	r.linger = (uint16_t)linger;
	r.expires = (uint16_t)linger;
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof(r)) < 0)
		return -errno;
	*label = ntohl(r.label);
	return 0;
}

/* The line of /proc/net/ip6_flowlabel for label: share, users and linger read from it; 0 when absent. */
static int fl_proc_line(uint32_t label, int *share, int *users, long *linger, char *dst, size_t dstlen)
{
	FILE *f = fopen("/proc/net/ip6_flowlabel", "r");
	char line[256];
	int found = 0;

	if (!f)
		return -1;
	if (!fgets(line, sizeof(line), f) ||
	    strcmp(line, "Label S Owner  Users  Linger Expires  Dst                              Opt\n"))
		found = -2;
	while (found == 0 && fgets(line, sizeof(line), f)) {
		unsigned int l;
		int owner, opt;
		long expires;
		char d[64];

		if (sscanf(line, "%x %d %d %d %ld %ld %63s %d", &l, share, &owner, users, linger, &expires, d, &opt) == 8 &&
		    l == label) {
			found = 1;
			snprintf(dst, dstlen, "%s", d);
		}
	}
	fclose(f);
	return found;
}

static void flowlabel_part(void)
{
	int a = socket(AF_INET6, SOCK_DGRAM, 0), b = socket(AF_INET6, SOCK_DGRAM, 0);
	uint32_t excl = 0, any = 0, l;
	int share, users;
	long linger;
	char dst[64];

	CHECK(a >= 0 && b >= 0, "flow label sockets");
	/* A label chosen by the kernel: non-zero, within 20 bits, listed with a linger of at least 6 seconds. */
	CHECK(fl_request(a, FL_GET, &excl, FL_S_EXCL, FL_CREATE, 2, "::1") == 0 && excl && excl <= 0xFFFFF,
	      "a random exclusive label: %x", excl);
	CHECK(fl_proc_line(excl, &share, &users, &linger, dst, sizeof(dst)) == 1 && share == 1 && users == 1 &&
		      linger == 6 && !strcmp(dst, "00000000000000000000000000000001"),
	      "/proc/net/ip6_flowlabel line of %x: share %d users %d linger %ld dst %s", excl, share, users, linger,
	      dst);
	CHECK(fl_request(a, FL_GET, &any, FL_S_ANY, FL_CREATE, 10, "::1") == 0 && any && any != excl,
	      "a random shared label: %x", any);
	static const struct {
		const char *name;
		int on_b; /* asked by the second socket */
		int action;
		uint32_t label; /* 1: the exclusive one, 2: the shared one */
		int share, flags, linger;
		const char *dst;
		int err;
	} rows[] = {
		{ "another socket taking an exclusive label", 1, FL_GET, 1, FL_S_EXCL, 0, 10, "::1", -EPERM },
		{ "the holder asking again with the exclusive-get flag", 0, FL_GET, 1, FL_S_EXCL, FL_EXCL, 10, "::1",
		  -EEXIST },
		{ "a shared label under another share mode", 1, FL_GET, 2, FL_S_EXCL, 0, 10, "::1", -EPERM },
		{ "another socket sharing a label for anyone", 1, FL_GET, 2, FL_S_ANY, 0, 10, "::1", 0 },
		{ "a label beyond 20 bits", 0, FL_GET, 0x100000, FL_S_EXCL, FL_CREATE, 10, "::1", -EINVAL },
		{ "a missing label without the create flag", 0, FL_GET, 0x12345, FL_S_EXCL, 0, 10, "::1", -ENOENT },
		{ "the unspecified destination", 0, FL_GET, 0x12346, FL_S_EXCL, FL_CREATE, 10, "::", -EINVAL },
		{ "an IPv4-mapped destination", 0, FL_GET, 0x12347, FL_S_EXCL, FL_CREATE, 10, "::ffff:127.0.0.1",
		  -EINVAL },
		{ "share mode 0", 0, FL_GET, 0x12348, 0, FL_CREATE, 10, "::1", -EINVAL },
		{ "reflecting while flowlabel_consistency is on", 0, FL_GET, 0, FL_S_EXCL, FL_REFLECT, 10, "::1",
		  -EPERM },
		{ "putting a label not held", 0, FL_PUT, 0x54321, 0, 0, 0, "::1", -ESRCH },
		{ "renewing a label not held", 0, FL_RENEW, 0x54321, 0, 0, 10, "::1", -ESRCH },
		{ "an unknown action", 0, 3, 1, 0, 0, 0, "::1", -EINVAL },
		{ "renewing a held label", 0, FL_RENEW, 1, 0, 0, 20, "::1", 0 },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		l = rows[i].label == 1 ? excl : rows[i].label == 2 ? any : rows[i].label;
		int r = fl_request(rows[i].on_b ? b : a, rows[i].action, &l, rows[i].share, rows[i].flags, rows[i].linger,
				   rows[i].dst);

		CHECK(r == rows[i].err, "flow label: %s: %d, not %d", rows[i].name, r, rows[i].err);
	}
	CHECK(fl_proc_line(any, &share, &users, &linger, dst, sizeof(dst)) == 1 && share == 255 && users == 2,
	      "the shared label: share %d, %d users", share, users);
	CHECK(fl_proc_line(excl, &share, &users, &linger, dst, sizeof(dst)) == 1 && linger == 20,
	      "the renewed label lingers %ld s", linger);
	/* Stateless labels keep the top half of the space once flowlabel_state_ranges is on. */
	CHECK(sysctl_write("/proc/sys/net/ipv6/flowlabel_state_ranges", "1\n") == 0, "flowlabel_state_ranges <- 1");
	l = 0x80001;
	CHECK(fl_request(a, FL_GET, &l, FL_S_EXCL, FL_CREATE, 10, "::1") == -ERANGE, "a stateless-range label");
	sysctl_write("/proc/sys/net/ipv6/flowlabel_state_ranges", "0\n");
	CHECK(sysctl_write("/proc/sys/net/ipv6/flowlabel_consistency", "0\n") == 0, "flowlabel_consistency <- 0");
	l = 0;
	CHECK(fl_request(a, FL_GET, &l, FL_S_EXCL, FL_REFLECT, 10, "::1") == -ENOPROTOOPT,
	      "reflecting on a datagram socket");
	sysctl_write("/proc/sys/net/ipv6/flowlabel_consistency", "1\n");

	/* Sending with flow information: a held label goes on the wire, any other is refused. */
	int port = 0, rx = udp6_bound("::1", 0, &port), one = 1, got = 0;
	struct sockaddr_in6 to = sin6_of("::1", port);
	char buf[64], cbuf[128];
	struct iovec iov = { buf, sizeof(buf) };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };

	CHECK(rx >= 0 && setsockopt(rx, IPPROTO_IPV6, IPV6_FLOWINFO, &one, sizeof(one)) == 0, "IPV6_FLOWINFO");
	CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &one, sizeof(one)) == 0, "IPV6_FLOWINFO_SEND");
	to.sin6_flowinfo = htonl(0x54321);
	CHECK(sendto(a, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)) < 0 && errno == EINVAL,
	      "a datagram with a label not held: %s", strerror(errno));
	to.sin6_flowinfo = htonl(excl);
	CHECK(sendto(a, "y", 1, 0, (struct sockaddr *)&to, sizeof(to)) == 1, "a datagram with a held label: %s",
	      strerror(errno));
	if (readable(rx) && recvmsg(rx, &m, 0) == 1) {
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
			if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_FLOWINFO) {
				uint32_t fi;

				memcpy(&fi, CMSG_DATA(c), sizeof(fi));
				got = (ntohl(fi) & 0xFFFFF) == excl;
			}
	}
	CHECK(got, "the datagram carried label %x", excl);
	/* Connected with the label: the option reads it back with its destination and share mode. */
	struct flowlabel_req q;
	socklen_t ql = sizeof(q);

	memset(&q, 0, sizeof(q));
	CHECK(getsockopt(a, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &q, &ql) < 0 && errno == ENOENT,
	      "the label of an unconnected socket: %s", strerror(errno));
	CHECK(connect(a, (struct sockaddr *)&to, sizeof(to)) == 0, "connect with a held label: %s", strerror(errno));
	memset(&q, 0, sizeof(q));
	ql = sizeof(q);
	CHECK(getsockopt(a, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &q, &ql) == 0 && ntohl(q.label) == excl &&
		      q.share == FL_S_EXCL && q.linger == 20 && IN6_IS_ADDR_LOOPBACK(&q.dst),
	      "IPV6_FLOWLABEL_MGR reads label %x share %d linger %d", ntohl(q.label), q.share, q.linger);
	/* Put back, the label stays listed for its linger time with no user. */
	l = excl;
	CHECK(fl_request(a, FL_PUT, &l, 0, 0, 0, "::1") == 0, "putting the label back");
	CHECK(fl_proc_line(excl, &share, &users, &linger, dst, sizeof(dst)) == 1 && users == 0,
	      "the label after its put: %d users", users);
	close(a);
	CHECK(fl_proc_line(any, &share, &users, &linger, dst, sizeof(dst)) == 1 && users == 1,
	      "the shared label after one holder closed: %d users", users);
	close(b);
	close(rx);
	printf("inet6_sock: flow labels\n");
}

/*
 * Datagram connect: an unspecified destination is this host (:: is ::1;
 * ::ffff:0.0.0.0, and :: from a socket bound to an IPv4-mapped address,
 * are 127.0.0.1 over IPv4), named so by the client and seen so by the
 * server, whose reply passes the connected client's filter on its peer;
 * and the route of a connected socket goes to its routing header's hop,
 * unless the label it connects with brings headers of its own (here none).
 */
static void connect_part(void)
{
	static const struct {
		const char *bind_to; /* NULL: unbound */
		const char *dest, *want;
	} rows[] = {
		{ NULL, "::", "::1" },
		{ NULL, "::ffff:0.0.0.0", "::ffff:127.0.0.1" },
		{ "::ffff:127.0.0.1", "::", "::ffff:127.0.0.1" },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int ps = 0, srv = udp6_bound("::", 0, &ps);
		int c = rows[i].bind_to ? udp6_bound(rows[i].bind_to, 0, NULL) : socket(AF_INET6, SOCK_DGRAM, 0);
		struct sockaddr_in6 d = sin6_of(rows[i].dest, ps), peer, own, from;
		socklen_t pl = sizeof(peer), ol = sizeof(own), fl = sizeof(from);
		char a[INET6_ADDRSTRLEN] = "", b[INET6_ADDRSTRLEN] = "", f[INET6_ADDRSTRLEN] = "", buf[8];

		CHECK(srv >= 0 && c >= 0 && connect(c, (struct sockaddr *)&d, sizeof(d)) == 0,
		      "UDP connect to [%s] (bound to %s): %s", rows[i].dest, rows[i].bind_to ? rows[i].bind_to : "nothing",
		      strerror(errno));
		CHECK(getpeername(c, (struct sockaddr *)&peer, &pl) == 0 && getsockname(c, (struct sockaddr *)&own, &ol) == 0,
		      "[%s]: the client's names: %s", rows[i].dest, strerror(errno));
		inet_ntop(AF_INET6, &peer.sin6_addr, a, sizeof(a));
		inet_ntop(AF_INET6, &own.sin6_addr, b, sizeof(b));
		CHECK(!strcmp(a, rows[i].want) && ntohs(peer.sin6_port) == ps && !strcmp(b, rows[i].want) && own.sin6_port,
		      "[%s]: the client's peer %s port %d and own address %s, not %s", rows[i].dest, a,
		      ntohs(peer.sin6_port), b, rows[i].want);
		CHECK(send(c, "q", 1, 0) == 1 && readable(srv) &&
			      recvfrom(srv, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl) == 1,
		      "[%s]: the client's datagram: %s", rows[i].dest, strerror(errno));
		inet_ntop(AF_INET6, &from.sin6_addr, f, sizeof(f));
		CHECK(!strcmp(f, rows[i].want) && from.sin6_port == own.sin6_port, "[%s]: the server saw %s port %d",
		      rows[i].dest, f, ntohs(from.sin6_port));
		CHECK(sendto(srv, "r", 1, 0, (struct sockaddr *)&from, fl) == 1 && readable(c) &&
			      recv(c, buf, sizeof(buf), MSG_DONTWAIT) == 1 && buf[0] == 'r',
		      "[%s]: the server's reply did not reach the connected client", rows[i].dest);
		close(c);
		close(srv);
	}

	/* 2001:db8::1 has no route here; ::1, the routing header's hop, has. */
	unsigned char rt2[24] = { 0, 2, 2, 1 };
	struct in6_addr lo6 = IN6ADDR_LOOPBACK_INIT;

	memcpy(rt2 + 8, &lo6, 16);
	static const struct {
		const char *what;
		int rthdr, label;
		int err;
	} routed[] = {
		{ "without a routing header", 0, 0, ENETUNREACH },
		{ "through a routing header's hop ::1", 1, 0, 0 },
		{ "with a label of no headers beside the routing header", 1, 1, ENETUNREACH },
	};
	for (unsigned int i = 0; i < sizeof(routed) / sizeof(routed[0]); i++) {
		int u = socket(AF_INET6, SOCK_DGRAM, 0), one = 1, r;
		struct sockaddr_in6 far = sin6_of("2001:db8::1", 9);
		uint32_t l = 0;

		CHECK(!routed[i].rthdr || setsockopt(u, IPPROTO_IPV6, IPV6_RTHDR, rt2, sizeof(rt2)) == 0,
		      "IPV6_RTHDR: %s", strerror(errno));
		if (routed[i].label) {
			CHECK(setsockopt(u, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &one, sizeof(one)) == 0 &&
				      fl_request(u, FL_GET, &l, FL_S_EXCL, FL_CREATE, 2, "2001:db8::1") == 0,
			      "a label to connect with: %s", strerror(errno));
			far.sin6_flowinfo = htonl(l);
		}
		errno = 0;
		r = connect(u, (struct sockaddr *)&far, sizeof(far));
		CHECK(routed[i].err ? r < 0 && errno == routed[i].err : r == 0, "UDP connect to 2001:db8::1 %s: %s",
		      routed[i].what, r ? strerror(errno) : "connected");
		close(u);
	}
	printf("inet6_sock: datagram connect\n");
}

#ifndef SIOCDIFADDR
#define SIOCDIFADDR 0x8936
#endif

struct ip6_ifreq {
	struct in6_addr addr;
	uint32_t prefixlen;
	int ifindex;
};

/* The flags field of addr's line in /proc/net/if_inet6 (-1: no line), the whole line in line. */
static int if_inet6_flags(const char *hex, char *line, size_t len)
{
	FILE *f = fopen("/proc/net/if_inet6", "r");
	int flags = -1;

	if (!f)
		return -1;
	while (fgets(line, (int)len, f)) {
		unsigned int fl;

		if (!strncmp(line, hex, 32) && sscanf(line + 33, "%*x %*x %*x %x", &fl) == 1) {
			flags = (int)fl;
			break;
		}
	}
	fclose(f);
	return flags;
}

/* Addresses set and deleted with the ioctls of an IPv6 socket, as "ifconfig lo add" does. */
static void ioctl_part(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	int lo = (int)if_nametoindex("lo");
	static const struct {
		const char *name;
		unsigned long cmd;
		const char *addr;
		uint32_t plen;
		int ifindex; /* 0: lo */
		int err;
	} rows[] = {
		{ "add", SIOCSIFADDR, "2001:db8:77::1", 64, 0, 0 },
		{ "add again", SIOCSIFADDR, "2001:db8:77::1", 64, 0, EEXIST },
		{ "prefix length 129", SIOCSIFADDR, "2001:db8:77::2", 129, 0, EINVAL },
		{ "no such device", SIOCSIFADDR, "2001:db8:77::2", 64, 9999, ENODEV },
		{ "a multicast address", SIOCSIFADDR, "ff02::5", 64, 0, EADDRNOTAVAIL },
		{ "delete with another prefix length", SIOCDIFADDR, "2001:db8:77::1", 48, 0, EADDRNOTAVAIL },
		{ "delete from no such device", SIOCDIFADDR, "2001:db8:77::1", 64, 9999, ENODEV },
		{ "tunnel end on a device that is no tunnel", SIOCSIFDSTADDR, "::10.0.0.1", 96, 0, ENODEV },
	};
	char line[128] = "";
	const char *hex = "20010db8007700000000000000000001";

	CHECK(fd >= 0, "udp6 socket: %s", strerror(errno));
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct ip6_ifreq r = { .prefixlen = rows[i].plen, .ifindex = rows[i].ifindex ? rows[i].ifindex : lo };

		inet_pton(AF_INET6, rows[i].addr, &r.addr);
		int ret = ioctl(fd, rows[i].cmd, &r);
		CHECK((ret < 0 ? errno : 0) == rows[i].err, "%s: %s, not %s", rows[i].name, ret < 0 ? strerror(errno) : "done",
		      rows[i].err ? strerror(rows[i].err) : "done");
	}
	CHECK(ioctl(fd, SIOCSIFADDR, (void *)8) < 0 && errno == EFAULT, "add from a bad pointer: %s", strerror(errno));
	/* The address is there, permanent, global, /64 on lo; usable once its (immediate) DAD has run. */
	int flags = -1;
	for (int i = 0; i < 100; i++) {
		flags = if_inet6_flags(hex, line, sizeof(line));
		if (flags >= 0 && !(flags & 0x40))
			break;
		usleep(10000);
	}
	CHECK(flags == 0x80 && !strcmp(line, "20010db8007700000000000000000001 01 40 00 80       lo\n"),
	      "if_inet6 line of the added address '%s' (flags %d)", line, flags);
	struct ip6_ifreq del = { .prefixlen = 64, .ifindex = lo };
	inet_pton(AF_INET6, "2001:db8:77::1", &del.addr);
	CHECK(ioctl(fd, SIOCDIFADDR, &del) == 0, "delete: %s", strerror(errno));
	CHECK(if_inet6_flags(hex, line, sizeof(line)) == -1, "the deleted address is still listed");
	CHECK(ioctl(fd, SIOCDIFADDR, &del) < 0 && errno == EADDRNOTAVAIL, "delete again: %s", strerror(errno));
	close(fd);
	printf("inet6_sock: address ioctls\n");
}

/*
 * /proc/net/if_inet6 with more addresses than one read gives: read in small
 * pieces (every read resumes the walk where the last stopped) it lists each
 * address exactly once, as a single large read does.
 */
static void if_inet6_part(void)
{
	enum { N = 300 };
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	int lo = (int)if_nametoindex("lo");
	static char whole[65536], pieces[65536];
	static unsigned char seen[N];
	size_t wlen = 0, plen = 0;
	ssize_t r;

	CHECK(fd >= 0, "udp6 socket: %s", strerror(errno));
	for (int i = 0; i < N; i++) {
		struct ip6_ifreq q = { .prefixlen = 128, .ifindex = lo };
		char a[64];
		int ret, tries = 0;

		snprintf(a, sizeof(a), "2001:db8:78::%x", i + 1);
		inet_pton(AF_INET6, a, &q.addr);
		/*
		 * An address's local route takes its per-processor part without
		 * sleeping, from what the per-CPU allocator's background work
		 * keeps ready: in a burst of adds that work may not have caught
		 * up, and the add is refused for memory. Given the processor
		 * for a moment it has, and the add goes through.
		 */
		while ((ret = ioctl(fd, SIOCSIFADDR, &q)) < 0 && errno == ENOMEM && ++tries < 300)
			usleep(10000);
		CHECK(ret == 0, "add %s: %s", a, strerror(errno));
	}
	/*
	 * A new address stays tentative until its duplicate detection (a work
	 * item, immediate on the loopback) has run: both reads must see the
	 * addresses settled, or their flags differ.
	 */
	int f = -1;
	for (int tries = 0; tries < 200; tries++) {
		wlen = 0;
		whole[0] = 0;
		f = open("/proc/net/if_inet6", O_RDONLY);
		while (f >= 0 && (r = read(f, whole + wlen, sizeof(whole) - 1 - wlen)) > 0)
			wlen += (size_t)r;
		if (f >= 0)
			close(f);
		whole[wlen] = 0;
		int tentative = 0;
		for (char *line = whole; *line;) {
			char *end = strchr(line, '\n');
			unsigned int ifindex, plen_, scope, flags;
			if (sscanf(line, "%*32s %x %x %x %x", &ifindex, &plen_, &scope, &flags) == 4 && (flags & 0x40))
				tentative++;
			if (!end)
				break;
			line = end + 1;
		}
		if (!tentative)
			break;
		usleep(20000);
	}
	f = open("/proc/net/if_inet6", O_RDONLY);
	static const int sizes[] = { 1, 7, 54, 55, 97, 4000 };
	for (unsigned int k = 0; f >= 0 && (r = read(f, pieces + plen, (size_t)sizes[k % 6])) > 0; k++)
		plen += (size_t)r;
	if (f >= 0)
		close(f);
	whole[wlen] = pieces[plen] = 0;
	CHECK(wlen == plen && !memcmp(whole, pieces, wlen), "read in pieces: %zu bytes, at once %zu, or other text",
	      plen, wlen);
	int lines = 0, loopback = 0;
	for (char *line = pieces; *line;) {
		char *end = strchr(line, '\n');
		unsigned int i;

		if (!end)
			break;
		lines++;
		if (!strncmp(line, "00000000000000000000000000000001 ", 33))
			loopback++;
		else if (!strncmp(line, "20010db8007800000000000000000", 29) && sscanf(line + 29, "%3x", &i) == 1 &&
			 i >= 1 && i <= N)
			seen[i - 1]++;
		line = end + 1;
	}
	int once = 0;
	for (int i = 0; i < N; i++)
		once += seen[i] == 1;
	CHECK(lines == N + 1 && loopback == 1 && once == N, "%d lines, ::1 %d times, %d of %d added addresses once",
	      lines, loopback, once, N);
	for (int i = 0; i < N; i++) {
		struct ip6_ifreq q = { .prefixlen = 128, .ifindex = lo };
		char a[64];

		snprintf(a, sizeof(a), "2001:db8:78::%x", i + 1);
		inet_pton(AF_INET6, a, &q.addr);
		CHECK(ioctl(fd, SIOCDIFADDR, &q) == 0, "delete %s: %s", a, strerror(errno));
	}
	close(fd);
	printf("inet6_sock: if_inet6 read in pieces\n");
}

/*
 * The next frame sent on the packet socket's device that carries a UDP
 * datagram to port (lo shows each frame once more as received); its IPv6
 * packet in buf, its length.
 */
static int wire_packet(int pfd, unsigned char *buf, int size, int port)
{
	for (int tries = 0; tries < 16 && readable(pfd); tries++) {
		struct sockaddr_ll from;
		socklen_t fl = sizeof(from);
		int n = (int)recvfrom(pfd, buf, (size_t)size, 0, (struct sockaddr *)&from, &fl);
		unsigned char nh;
		int off = 40;

		if (n < 40 || ntohs(from.sll_protocol) != 0x86DD || from.sll_pkttype != PACKET_OUTGOING)
			continue;
		/* Walk hop-by-hop, destination and routing headers to the UDP header. */
		nh = buf[6];
		while ((nh == 0 || nh == 60 || nh == 43) && off + 8 <= n) {
			nh = buf[off];
			off += (buf[off + 1] + 1) * 8;
		}
		if (nh == IPPROTO_UDP && off + 8 <= n && ((buf[off + 2] << 8) | buf[off + 3]) == port)
			return n;
	}
	return -1;
}

static void sticky_part(void)
{
	/* Hop-by-hop: one option of a type receivers skip (00 in its top bits), four data bytes. */
	static const unsigned char hop[8] = { 0, 0, 0x1e, 4, 0x11, 0x22, 0x33, 0x44 };
	/* Destination options of 16 bytes: the same type with twelve data bytes. */
	static const unsigned char dst[16] = { 0, 1, 0x1e, 12, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6,
					       0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac };
	static const unsigned char dst0[8] = { 0, 0, 0x1e, 4, 0x55, 0x66, 0x77, 0x88 };
	unsigned char rt0[24] = { 0, 2, 0, 1 }, rt2[24] = { 0, 2, 2, 1 }, rt2_spent[24] = { 0, 2, 2, 0 };
	unsigned char hop_bad_len[8] = { 0, 1, 0x1e, 4 }, big[2048];
	struct in6_addr lo6 = IN6ADDR_LOOPBACK_INIT;

	memcpy(rt0 + 8, &lo6, 16);
	memcpy(rt2 + 8, &lo6, 16);
	memcpy(rt2_spent + 8, &lo6, 16);
	memset(big, 0, sizeof(big));
	big[1] = 255;
	const struct {
		const char *what;
		int opt;
		const unsigned char *val;
		int len;
	} refused[] = {
		{ "hop-by-hop of 12 bytes", IPV6_HOPOPTS, hop, 12 },
		{ "hop-by-hop declaring 16 bytes in 8", IPV6_HOPOPTS, hop_bad_len, 8 },
		{ "hop-by-hop of 2048 bytes", IPV6_HOPOPTS, big, 2048 },
		{ "destination options of 1 byte", IPV6_DSTOPTS, dst, 1 },
		{ "routing header of type 0", IPV6_RTHDR, rt0, 24 },
		{ "home-address routing header with no segments left", IPV6_RTHDR, rt2_spent, 24 },
	};
	int tx = socket(AF_INET6, SOCK_DGRAM, 0);

	CHECK(tx >= 0, "sticky: socket: %s", strerror(errno));
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int r = setsockopt(tx, IPPROTO_IPV6, refused[i].opt, refused[i].val, (socklen_t)refused[i].len);

		CHECK(r < 0 && errno == EINVAL, "sticky: %s: %d (%s), want EINVAL", refused[i].what, r, strerror(errno));
	}
	/* A refused set leaves none behind. */
	{
		unsigned char got[16];
		socklen_t gl = sizeof(got);

		CHECK(getsockopt(tx, IPPROTO_IPV6, IPV6_RTHDR, got, &gl) == 0 && gl == 0,
		      "sticky: routing header after refusals: length %u", (unsigned)gl);
	}
	CHECK(setsockopt(tx, IPPROTO_IPV6, IPV6_HOPOPTS, hop, sizeof(hop)) == 0, "sticky: IPV6_HOPOPTS: %s",
	      strerror(errno));
	CHECK(setsockopt(tx, IPPROTO_IPV6, IPV6_DSTOPTS, dst, sizeof(dst)) == 0, "sticky: IPV6_DSTOPTS: %s",
	      strerror(errno));
	{
		unsigned char got[64];
		socklen_t gl = sizeof(got);

		CHECK(getsockopt(tx, IPPROTO_IPV6, IPV6_HOPOPTS, got, &gl) == 0 && gl == sizeof(hop) &&
			      memcmp(got, hop, sizeof(hop)) == 0,
		      "sticky: hop-by-hop read back (%u bytes)", (unsigned)gl);
		gl = 10; /* a short buffer takes what fits */
		CHECK(getsockopt(tx, IPPROTO_IPV6, IPV6_DSTOPTS, got, &gl) == 0 && gl == 10 && memcmp(got, dst, 10) == 0,
		      "sticky: destination options read into 10 bytes: %u", (unsigned)gl);
	}

	/* Frames going out reach the taps of every protocol only. */
	int pfd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
	struct sockaddr_ll ll;

	CHECK(pfd >= 0, "sticky: packet socket: %s", strerror(errno));
	memset(&ll, 0, sizeof(ll));
	ll.sll_family = AF_PACKET;
	ll.sll_protocol = htons(ETH_P_ALL);
	ll.sll_ifindex = (int)if_nametoindex("lo");
	CHECK(bind(pfd, (struct sockaddr *)&ll, sizeof(ll)) == 0, "sticky: bind packet socket: %s", strerror(errno));

	int port, rx = udp6_bound("::1", 0, &port), on = 1;
	struct sockaddr_in6 to = sin6_of("::1", port);
	unsigned char pkt[2048];
	int n;

	CHECK(setsockopt(rx, IPPROTO_IPV6, IPV6_RECVHOPOPTS, &on, sizeof(on)) == 0 &&
		      setsockopt(rx, IPPROTO_IPV6, IPV6_RECVDSTOPTS, &on, sizeof(on)) == 0,
	      "sticky: receive options: %s", strerror(errno));
	CHECK(sendto(tx, "sticky", 6, 0, (struct sockaddr *)&to, sizeof(to)) == 6, "sticky: send: %s",
	      strerror(errno));
	n = wire_packet(pfd, pkt, sizeof(pkt), port);
	CHECK(n == 40 + 8 + 16 + 8 + 6, "sticky: packet with both headers: %d bytes", n);
	if (n == 40 + 8 + 16 + 8 + 6) {
		CHECK(pkt[6] == 0 && ((pkt[4] << 8) | pkt[5]) == 8 + 16 + 8 + 6, "sticky: IPv6 header next %u length %u",
		      pkt[6], (pkt[4] << 8) | pkt[5]);
		CHECK(pkt[40] == 60 && memcmp(pkt + 41, hop + 1, 7) == 0, "sticky: hop-by-hop header on the wire");
		CHECK(pkt[48] == IPPROTO_UDP && memcmp(pkt + 49, dst + 1, 15) == 0,
		      "sticky: destination options on the wire");
		CHECK(memcmp(pkt + 72, "sticky", 6) == 0, "sticky: payload after the headers");
	}
	/* The receiver gets the datagram and both headers as ancillary data. */
	{
		char buf[16], cbuf[256];
		struct iovec iov = { buf, sizeof(buf) };
		struct msghdr mh;
		int seen_hop = 0, seen_dst = 0;

		memset(&mh, 0, sizeof(mh));
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		CHECK(readable(rx) && recvmsg(rx, &mh, 0) == 6 && memcmp(buf, "sticky", 6) == 0,
		      "sticky: datagram received: %s", strerror(errno));
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
			if (c->cmsg_level != IPPROTO_IPV6)
				continue;
			if (c->cmsg_type == IPV6_HOPOPTS && c->cmsg_len == CMSG_LEN(8))
				seen_hop = memcmp(CMSG_DATA(c) + 1, hop + 1, 7) == 0;
			if (c->cmsg_type == IPV6_DSTOPTS && c->cmsg_len == CMSG_LEN(16))
				seen_dst = memcmp(CMSG_DATA(c) + 1, dst + 1, 15) == 0;
		}
		CHECK(seen_hop && seen_dst, "sticky: ancillary headers hop %d destination %d", seen_hop, seen_dst);
	}
	/*
	 * Without hop-by-hop, with options for routing hops but no routing
	 * header: only the destination options leave.
	 */
	CHECK(setsockopt(tx, IPPROTO_IPV6, IPV6_HOPOPTS, NULL, 0) == 0, "sticky: remove hop-by-hop: %s",
	      strerror(errno));
	CHECK(setsockopt(tx, IPPROTO_IPV6, IPV6_RTHDRDSTOPTS, dst0, sizeof(dst0)) == 0,
	      "sticky: IPV6_RTHDRDSTOPTS: %s", strerror(errno));
	{
		unsigned char got[16];
		socklen_t gl = sizeof(got);

		CHECK(getsockopt(tx, IPPROTO_IPV6, IPV6_HOPOPTS, got, &gl) == 0 && gl == 0,
		      "sticky: removed hop-by-hop reads %u bytes", (unsigned)gl);
	}
	CHECK(sendto(tx, "again!", 6, 0, (struct sockaddr *)&to, sizeof(to)) == 6, "sticky: second send: %s",
	      strerror(errno));
	n = wire_packet(pfd, pkt, sizeof(pkt), port);
	CHECK(n == 40 + 16 + 8 + 6 && pkt[6] == 60 && pkt[40] == IPPROTO_UDP,
	      "sticky: packet with destination options only: %d bytes, next %u", n, n > 6 ? pkt[6] : 0);
	{
		char buf[16];

		CHECK(readable(rx) && recv(rx, buf, sizeof(buf), 0) == 6, "sticky: second datagram received");
	}
	/*
	 * A home-address routing header: the packet goes to the header's
	 * address (::1) with the final destination inside the header,
	 * and the options for routing hops now go along.
	 */
	CHECK(setsockopt(tx, IPPROTO_IPV6, IPV6_RTHDR, rt2, sizeof(rt2)) == 0, "sticky: IPV6_RTHDR type 2: %s",
	      strerror(errno));
	{
		struct sockaddr_in6 far = sin6_of("2001:db8::2", port);
		struct in6_addr two;
		int found = 0;

		inet_pton(AF_INET6, "2001:db8::2", &two);
		CHECK(sendto(tx, "routed", 6, 0, (struct sockaddr *)&far, sizeof(far)) == 6, "sticky: routed send: %s",
		      strerror(errno));
		/* Destination options, routing header, destination options, UDP. */
		n = wire_packet(pfd, pkt, sizeof(pkt), port);
		found = n == 40 + 8 + 24 + 16 + 8 + 6;
		CHECK(found, "sticky: routed packet of %d bytes", n);
		if (found) {
			CHECK(memcmp(pkt + 24, &lo6, 16) == 0, "sticky: routed packet not sent to the header's address");
			CHECK(pkt[6] == 60 && pkt[40] == 43 && memcmp(pkt + 42, dst0 + 2, 6) == 0,
			      "sticky: options for routing hops first: next %u %u", pkt[6], pkt[40]);
			CHECK(pkt[48] == 60 && pkt[50] == 2 && pkt[51] == 1 && memcmp(pkt + 56, &two, 16) == 0,
			      "sticky: routing header holds the final destination");
			CHECK(pkt[72] == IPPROTO_UDP, "sticky: destination options last: next %u", pkt[72]);
		}
	}
	close(pfd);
	close(rx);
	close(tx);
	printf("inet6_sock: sticky options\n");
}

/* The checksum of a UDP-Lite datagram from ::1 to ::1 of len bytes, summed over its first cov. */
static unsigned short udplite6_csum(const unsigned char *d, int len, int cov)
{
	unsigned long sum = 1 + 1 + (unsigned long)len + IPPROTO_UDPLITE; /* the pseudo-header of ::1 to ::1 */

	for (int i = 0; i + 1 < cov; i += 2)
		sum += (unsigned long)(d[i] << 8 | d[i + 1]);
	if (cov & 1)
		sum += (unsigned long)(d[cov - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	sum = ~sum & 0xffff;
	return (unsigned short)(sum ? sum : 0xffff);
}

static int sockstat6_udplite(void)
{
	FILE *f = fopen("/proc/net/sockstat6", "r");
	char line[128];
	int n = -1;

	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "UDPLITE6: inuse %d", &n) == 1)
			break;
	if (f)
		fclose(f);
	return n;
}

/* Whether a listing of /proc/net holds a socket bound to ::1 at port with no peer. */
static int listed_on_lo6(const char *file, int port)
{
	char path[64], want[96], line[256];
	int found = 0;
	FILE *f;

	snprintf(path, sizeof(path), "/proc/net/%s", file);
	snprintf(want, sizeof(want), ": 00000000000000000000000001000000:%04X 00000000000000000000000000000000:0000 07 ",
		 port);
	f = fopen(path, "r");
	if (!f)
		return -1;
	if (!fgets(line, sizeof(line), f) || strncmp(line, "  sl  local_address                         remote_address", 57))
		found = -2;
	while (found == 0 && fgets(line, sizeof(line), f))
		found = strstr(line, want) != NULL;
	fclose(f);
	return found;
}

static void udplite_part(void)
{
	int in_use = sockstat6_udplite();
	int tx = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE), rx = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDPLITE);
	int udp = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
	struct sockaddr_in6 a = sin6_of("::1", 0);
	socklen_t al = sizeof(a);
	int v = 20, got = 0;
	socklen_t gl = sizeof(got);

	CHECK(tx >= 0 && rx >= 0, "udplite: sockets: %s", strerror(errno));
	CHECK(bind(rx, (struct sockaddr *)&a, sizeof(a)) == 0 && getsockname(rx, (struct sockaddr *)&a, &al) == 0,
	      "udplite: bind: %s", strerror(errno));
	CHECK(sockstat6_udplite() == in_use + 1, "udplite: sockstat6 in use %d, was %d", sockstat6_udplite(), in_use);
	/* Each table has its listing: the UDP-Lite socket in udplite6, a UDP one in udp6, neither in the other. */
	{
		struct sockaddr_in6 u = sin6_of("::1", 0);
		socklen_t ul = sizeof(u);
		int lport = ntohs(a.sin6_port);

		CHECK(bind(udp, (struct sockaddr *)&u, sizeof(u)) == 0 && getsockname(udp, (struct sockaddr *)&u, &ul) == 0,
		      "udplite: bind UDP: %s", strerror(errno));
		CHECK(listed_on_lo6("udplite6", lport) == 1, "udplite: /proc/net/udplite6: %d",
		      listed_on_lo6("udplite6", lport));
		CHECK(listed_on_lo6("udp6", ntohs(u.sin6_port)) == 1, "udplite: /proc/net/udp6: %d",
		      listed_on_lo6("udp6", ntohs(u.sin6_port)));
		CHECK(listed_on_lo6("udp6", lport) == 0 && listed_on_lo6("udplite6", ntohs(u.sin6_port)) == 0,
		      "udplite: a socket listed in the other protocol's file");
	}
	/* Coverage is UDP-Lite's: a UDP socket refuses it. */
	CHECK(setsockopt(udp, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &v, sizeof(v)) < 0 && errno == ENOPROTOOPT,
	      "udplite: coverage on a UDP socket: %s", strerror(errno));
	CHECK(setsockopt(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &v, sizeof(v)) == 0 &&
		      getsockopt(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &got, &gl) == 0 && got == 20,
	      "udplite: send coverage reads %d", got);
	v = 3; /* less than the header is the header */
	CHECK(setsockopt(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, &v, sizeof(v)) == 0 &&
		      getsockopt(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, &got, &gl) == 0 && got == 8,
	      "udplite: receive coverage 3 reads %d", got);

	int pfd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
	struct sockaddr_ll ll;

	memset(&ll, 0, sizeof(ll));
	ll.sll_family = AF_PACKET;
	ll.sll_protocol = htons(ETH_P_ALL);
	ll.sll_ifindex = (int)if_nametoindex("lo");
	CHECK(pfd >= 0 && bind(pfd, (struct sockaddr *)&ll, sizeof(ll)) == 0, "udplite: packet socket: %s",
	      strerror(errno));
	long out0 = snmp6("UdpLite6OutDatagrams"), in0 = snmp6("UdpLite6InDatagrams");
	unsigned char payload[100], pkt[256], buf[128];

	for (int i = 0; i < 100; i++)
		payload[i] = (unsigned char)i;
	CHECK(sendto(tx, payload, sizeof(payload), 0, (struct sockaddr *)&a, sizeof(a)) == 100, "udplite: send: %s",
	      strerror(errno));
	/* On the wire: next header 136, the coverage in the length field, the sum over those 20 bytes. */
	int n = -1;

	for (int tries = 0; tries < 8 && readable(pfd); tries++) {
		struct sockaddr_ll from;
		socklen_t fl = sizeof(from);
		int m = (int)recvfrom(pfd, pkt, sizeof(pkt), 0, (struct sockaddr *)&from, &fl);

		if (m == 40 + 108 && from.sll_pkttype == PACKET_OUTGOING && pkt[6] == IPPROTO_UDPLITE) {
			n = m;
			break;
		}
	}
	CHECK(n == 148, "udplite: datagram on the wire: %d", n);
	if (n == 148) {
		unsigned char *u = pkt + 40;
		unsigned short sum = (unsigned short)(u[6] << 8 | u[7]);

		u[6] = u[7] = 0;
		CHECK((u[4] << 8 | u[5]) == 20, "udplite: length field %d, want the coverage 20", u[4] << 8 | u[5]);
		CHECK(sum == udplite6_csum(u, 108, 20), "udplite: checksum %#x, want %#x over 20 bytes", sum,
		      udplite6_csum(u, 108, 20));
	}
	CHECK(readable(rx) && recv(rx, buf, sizeof(buf), 0) == 100 && memcmp(buf, payload, 100) == 0,
	      "udplite: partly covered datagram received");
	CHECK(snmp6("UdpLite6OutDatagrams") == out0 + 1 && snmp6("UdpLite6InDatagrams") == in0 + 1,
	      "udplite: counters out %ld in %ld", snmp6("UdpLite6OutDatagrams") - out0,
	      snmp6("UdpLite6InDatagrams") - in0);
	/* A receiver asking for 40 covered bytes takes no datagram covered by 20, and all of a whole one. */
	v = 40;
	CHECK(setsockopt(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, &v, sizeof(v)) == 0, "udplite: receive coverage 40");
	long inerr0 = snmp6("UdpLite6InErrors");

	CHECK(sendto(tx, payload, sizeof(payload), 0, (struct sockaddr *)&a, sizeof(a)) == 100, "udplite: send");
	CHECK(!readable(rx), "udplite: datagram covered by 20 reached a receiver wanting 40");
	CHECK(snmp6("UdpLite6InErrors") == inerr0 + 1, "udplite: refused datagram not counted");
	v = 0;
	CHECK(setsockopt(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, &v, sizeof(v)) == 0, "udplite: whole coverage");
	CHECK(sendto(tx, payload, sizeof(payload), 0, (struct sockaddr *)&a, sizeof(a)) == 100, "udplite: send");
	CHECK(readable(rx) && recv(rx, buf, sizeof(buf), 0) == 100, "udplite: wholly covered datagram received");

	/* Hand-made datagrams: damage past the coverage is delivered; inside it, or a coverage below 8, is not. */
	/* (A least coverage of 0 would ask for whole coverage.) */
	v = 8;
	CHECK(setsockopt(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, &v, sizeof(v)) == 0, "udplite: receive coverage 8");
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_UDPLITE);
	struct sockaddr_in6 dst = sin6_of("::1", 0);
	const struct {
		const char *what;
		int cov;	/* in the length field */
		int sum_cov;	/* bytes the checksum is made over */
		int damage;	/* a byte changed after summing, or -1 */
		int delivered;
		const char *counter;
	} cases[] = {
		{ "damage past the coverage", 12, 12, 40, 1, "UdpLite6InDatagrams" },
		{ "damage inside the coverage", 12, 12, 10, 0, "UdpLite6InCsumErrors" },
		{ "coverage below the header", 4, 4, -1, 0, "UdpLite6InErrors" },
		{ "coverage beyond the datagram", 60, 48, -1, 0, "UdpLite6InErrors" },
	};
	CHECK(raw >= 0, "udplite: raw socket: %s", strerror(errno));
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned char d[48];
		long before = snmp6(cases[i].counter);

		memset(d, 0x5a, sizeof(d));
		d[0] = 0x30, d[1] = 0x39; /* source port 12345 */
		memcpy(d + 2, &a.sin6_port, 2);
		d[4] = 0, d[5] = (unsigned char)cases[i].cov;
		d[6] = d[7] = 0;
		unsigned short sum = udplite6_csum(d, sizeof(d), cases[i].sum_cov);

		d[6] = (unsigned char)(sum >> 8), d[7] = (unsigned char)sum;
		if (cases[i].damage >= 0)
			d[cases[i].damage] ^= 0xff;
		CHECK(sendto(raw, d, sizeof(d), 0, (struct sockaddr *)&dst, sizeof(dst)) == sizeof(d),
		      "udplite: %s: send: %s", cases[i].what, strerror(errno));
		int r = readable(rx) ? (int)recv(rx, buf, sizeof(buf), 0) : -1;

		CHECK(cases[i].delivered ? r == 40 : r < 0, "udplite: %s: received %d", cases[i].what, r);
		CHECK(snmp6(cases[i].counter) == before + 1, "udplite: %s: %s not counted", cases[i].what,
		      cases[i].counter);
	}
	close(raw);
	close(pfd);
	close(udp);
	close(tx);
	close(rx);
	CHECK(sockstat6_udplite() == in_use, "udplite: sockstat6 in use %d after close, was %d", sockstat6_udplite(),
	      in_use);
	printf("inet6_sock: UDP-Lite over ::1\n");
}

int main(void)
{
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
		printf("inet6_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	/* A private /proc shows this namespace's files. */
	mkdir("/proc", 0755);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		printf("inet6_sock: FAIL mount proc: %s\n", strerror(errno));
		return 1;
	}
	lo_up();
	udp_part();
	mapped_part();
	icmp_part();
	netlink_part();
	fragment_part();
	conf_part();
	ioctl_part();
	if_inet6_part();
	flowlabel_part();
	sticky_part();
	udplite_part();
	connect_part();
	if (failures)
		return 1;
	printf("inet6_sock: passed\n");
	return 0;
}
