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
 * with host scope.
 * Prints "inet6_sock: passed" when every check held.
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
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHECK_PROGRAM "inet6_sock"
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
	CHECK(sendto(s4, "v4", 2, 0, (struct sockaddr *)&to4, sizeof(to4)) == 2, "IPv4 sendto: %s", strerror(errno));
	CHECK(readable(s6), "the dual-stack socket got nothing");
	struct sockaddr_in6 from;
	socklen_t flen = sizeof(from);
	char text[64] = "";

	CHECK(recvfrom(s6, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen) == 2, "recvfrom: %s",
	      strerror(errno));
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
	close(fd);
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
	if (failures)
		return 1;
	printf("inet6_sock: passed\n");
	return 0;
}
