/*
 * TCP over IPv6 from a program, in a network namespace of its own:
 * listen, accept and connect over ::1 with the addresses each side sees; a
 * 256 KiB stream echoed back after the client's half-close; the listener's
 * and the connection's lines in /proc/net/tcp6; ECONNREFUSED from a closed
 * port; connect to :: reaching ::1; the refusals of multicast and unscoped
 * link-local destinations; a reset seen as ECONNRESET when unread data is
 * dropped by close; IPv4-mapped connections both ways (an AF_INET6 socket
 * connecting to an IPv4 listener, a dual-stack listener accepting an IPv4
 * client) and IPV6_V6ONLY refusing them; with net.ipv4.tcp_syncookies = 2
 * (IPv6 has no cookies) connections over ::1 still open, backlog 0 included;
 * a table of bind conflicts between IPv4, IPv6, dual-stack and IPv6-only
 * sockets on one port; the resets answering segments to a closed port, seen
 * through a raw IPv6 socket (ACK clear and the sequence taken from the
 * segment's acknowledgement, or ACK set acknowledging a SYN); connect to ::
 * from a socket bound to an IPv4-mapped address going to 127.0.0.1, and a
 * scope that contradicts the bound interface refused.
 * Prints "tcp6_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define CHECK_PROGRAM "tcp6_sock"
#include "inet_checks.h"

static const char *ntop6(const struct sockaddr_in6 *s, char *buf)
{
	return inet_ntop(AF_INET6, &s->sin6_addr, buf, INET6_ADDRSTRLEN);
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

/* A listening IPv6 socket on ip (port 0: automatic), or -1; its port in *port. */
static int listener6(const char *ip, int v6only, int *port)
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 s = sin6_of(ip, *port);
	socklen_t len = sizeof(s);
	int one = 1;

	if (fd < 0)
		return -1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (v6only && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0)
		fail("IPV6_V6ONLY: %s", strerror(errno));
	if (bind(fd, (struct sockaddr *)&s, sizeof(s)) < 0 || listen(fd, 8) < 0) {
		fail("bind/listen [%s]:%d: %s", ip, *port, strerror(errno));
		close(fd);
		return -1;
	}
	getsockname(fd, (struct sockaddr *)&s, &len);
	*port = ntohs(s.sin6_port);
	return fd;
}

/* connect() of a fresh AF_INET6 stream socket to ip:port: the socket, or -errno. */
static int connect6(const char *ip, int port, int v6only)
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 s = sin6_of(ip, port);
	int one = 1;

	if (fd < 0)
		return -errno;
	if (v6only)
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
	if (connect(fd, (struct sockaddr *)&s, sizeof(s)) < 0) {
		int e = errno;

		close(fd);
		return -e;
	}
	return fd;
}

/* Echo everything until end of stream, then close: the server side of a child process. */
static void echo_until_eof(int fd)
{
	char buf[8192];
	ssize_t n;

	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		for (ssize_t off = 0; off < n;) {
			ssize_t w = write(fd, buf + off, (size_t)(n - off));

			if (w <= 0)
				_exit(2);
			off += w;
		}
	}
	_exit(n == 0 ? 0 : 3);
}

/* Send len pattern bytes, half-close, and read the echo back; whether it came back whole and in order. */
static int stream_echo(int fd, size_t len)
{
	static unsigned char out[262144], in[262144];
	size_t sent = 0, got = 0;

	for (size_t i = 0; i < len; i++)
		out[i] = (unsigned char)(i * 131 + (i >> 9));
	while (got < len) {
		struct pollfd p = { .fd = fd, .events = POLLIN | (sent < len ? POLLOUT : 0) };

		if (poll(&p, 1, 20000) <= 0)
			return 0;
		if ((p.revents & POLLOUT) && sent < len) {
			ssize_t w = send(fd, out + sent, len - sent > 16384 ? 16384 : len - sent, MSG_DONTWAIT);

			if (w > 0)
				sent += (size_t)w;
			if (sent == len && shutdown(fd, SHUT_WR) < 0)
				return 0;
		}
		if (p.revents & POLLIN) {
			ssize_t r = recv(fd, in + got, len - got, MSG_DONTWAIT);

			if (r <= 0)
				return 0;
			got += (size_t)r;
		}
	}
	/* After the echo, the server's close ends the stream. */
	char c;

	return read(fd, &c, 1) == 0 && !memcmp(in, out, len);
}

/* The /proc/net/tcp6 line whose local and remote fields start as given, with its state in *st. */
static int tcp6_line(const char *local, const char *remote, int *st)
{
	FILE *f = fopen("/proc/net/tcp6", "r");
	char line[256];
	int found = 0;

	if (!f)
		return 0;
	if (!fgets(line, sizeof(line), f) ||
	    strcmp(line, "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
			 "tm->when retrnsmt   uid  timeout inode\n"))
		fail("/proc/net/tcp6 header '%s'", line);
	while (fgets(line, sizeof(line), f)) {
		char l[64], r[64];
		unsigned int s;

		if (sscanf(line, "%*d: %63s %63s %x", l, r, &s) == 3 && !strcmp(l, local) && !strcmp(r, remote)) {
			*st = (int)s;
			found++;
		}
	}
	fclose(f);
	return found;
}

static void native_part(void)
{
	int port = 0, st = -1;
	int lfd = listener6("::1", 0, &port);
	char a[INET6_ADDRSTRLEN], pl[80], hex[80];
	struct sockaddr_in6 name;
	socklen_t len = sizeof(name);

	CHECK(lfd >= 0 && port >= 1024, "listener on ::1: %d port %d", lfd, port);
	snprintf(pl, sizeof(pl), "00000000000000000000000001000000:%04X", port);
	CHECK(tcp6_line(pl, "00000000000000000000000000000000:0000", &st) == 1 && st == 0x0A,
	      "/proc/net/tcp6 listener line %s (state %x)", pl, st);

	int cfd = connect6("::1", port, 0);

	CHECK(cfd >= 0, "connect [::1]:%d: %s", port, strerror(-cfd));
	int afd = accept(lfd, (struct sockaddr *)&name, &len);

	CHECK(afd >= 0 && len == sizeof(name) && name.sin6_family == AF_INET6 && !strcmp(ntop6(&name, a), "::1"),
	      "accept: fd %d len %u family %d peer %s", afd, len, name.sin6_family, a);
	int cport = ntohs(name.sin6_port);

	len = sizeof(name);
	CHECK(getpeername(cfd, (struct sockaddr *)&name, &len) == 0 && !strcmp(ntop6(&name, a), "::1") &&
		      ntohs(name.sin6_port) == port,
	      "client's peer %s port %d", a, ntohs(name.sin6_port));
	len = sizeof(name);
	CHECK(getsockname(cfd, (struct sockaddr *)&name, &len) == 0 && !strcmp(ntop6(&name, a), "::1") &&
		      ntohs(name.sin6_port) == cport,
	      "client's own address %s port %d (server saw %d)", a, ntohs(name.sin6_port), cport);
	snprintf(hex, sizeof(hex), "00000000000000000000000001000000:%04X", cport);
	CHECK(tcp6_line(pl, hex, &st) == 1 && st == 0x01, "/proc/net/tcp6 server connection line (state %x)", st);
	CHECK(tcp6_line(hex, pl, &st) == 1 && st == 0x01, "/proc/net/tcp6 client connection line (state %x)", st);
	printf("tcp6_sock: listen, accept and connect over ::1\n");

	pid_t pid = fork();

	if (pid == 0)
		echo_until_eof(afd);
	close(afd);
	CHECK(stream_echo(cfd, 262144), "256 KiB echo over ::1 with half-close");
	int status = -1;

	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "echo server status %x", status);
	close(cfd);
	printf("tcp6_sock: echo with half-close\n");

	/* connect() to :: is a connection to the loopback. */
	cfd = connect6("::", port, 0);
	CHECK(cfd >= 0, "connect [::]:%d: %s", port, strerror(-cfd));
	afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0, "accept after connect to ::: %s", strerror(errno));
	/* Unread data dropped by close makes a reset: the peer's next call fails with ECONNRESET. */
	CHECK(write(cfd, "unread", 6) == 6, "write before the reset");
	usleep(20000);
	close(afd);
	char c;
	struct pollfd p = { .fd = cfd, .events = POLLIN };

	poll(&p, 1, 5000);
	errno = 0;
	CHECK(read(cfd, &c, 1) < 0 && errno == ECONNRESET, "read after the peer's reset: %s", strerror(errno));
	close(cfd);
	close(lfd);

	struct {
		const char *ip;
		int port;
		int err;
	} refusals[] = {
		{ "::1", port, ECONNREFUSED }, /* nobody listens any more: the reset refuses it */
		{ "ff02::1", port, ENETUNREACH },
		{ "fe80::1", port, EINVAL },   /* a link-local peer needs an interface */
	};
	for (unsigned int i = 0; i < sizeof(refusals) / sizeof(refusals[0]); i++) {
		int r = connect6(refusals[i].ip, refusals[i].port, 0);

		CHECK(r == -refusals[i].err, "connect [%s]:%d gave %s, not %s", refusals[i].ip, refusals[i].port,
		      r < 0 ? strerror(-r) : "a connection", strerror(refusals[i].err));
		if (r >= 0)
			close(r);
	}
	printf("tcp6_sock: errors\n");
}

static void mapped_part(void)
{
	/* An AF_INET6 socket reaches an IPv4 listener through ::ffff:127.0.0.1. */
	int l4 = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in s4 = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t len = sizeof(s4);
	char a[INET6_ADDRSTRLEN];
	struct sockaddr_in6 name;

	CHECK(l4 >= 0 && bind(l4, (struct sockaddr *)&s4, sizeof(s4)) == 0 && listen(l4, 4) == 0, "IPv4 listener: %s",
	      strerror(errno));
	getsockname(l4, (struct sockaddr *)&s4, &len);
	int port = ntohs(s4.sin_port);
	int cfd = connect6("::ffff:127.0.0.1", port, 0);

	CHECK(cfd >= 0, "connect [::ffff:127.0.0.1]:%d: %s", port, strerror(cfd < 0 ? -cfd : 0));
	len = sizeof(s4);
	int afd = accept(l4, (struct sockaddr *)&s4, &len);

	CHECK(afd >= 0 && s4.sin_family == AF_INET && s4.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
	      "IPv4 accept of a mapped client: %d", afd);
	len = sizeof(name);
	CHECK(cfd >= 0 && getsockname(cfd, (struct sockaddr *)&name, &len) == 0 && name.sin6_family == AF_INET6 &&
		      !strcmp(ntop6(&name, a), "::ffff:127.0.0.1") && ntohs(name.sin6_port) == ntohs(s4.sin_port),
	      "mapped client's own address %s", a);
	len = sizeof(name);
	CHECK(cfd >= 0 && getpeername(cfd, (struct sockaddr *)&name, &len) == 0 &&
		      !strcmp(ntop6(&name, a), "::ffff:127.0.0.1") && ntohs(name.sin6_port) == port,
	      "mapped client's peer %s", a);
	char buf[16] = "";

	CHECK(write(cfd, "ping4", 5) == 5 && read(afd, buf, sizeof(buf)) == 5 && !memcmp(buf, "ping4", 5),
	      "data from the mapped client");
	CHECK(write(afd, "pong4", 5) == 5 && read(cfd, buf, sizeof(buf)) == 5 && !memcmp(buf, "pong4", 5),
	      "data to the mapped client");
	close(afd);
	close(cfd);
	/* An IPv6-only socket has no IPv4 side. */
	cfd = connect6("::ffff:127.0.0.1", port, 1);
	CHECK(cfd == -ENETUNREACH, "IPV6_V6ONLY connect to a mapped address: %s", cfd < 0 ? strerror(-cfd) : "connected");
	if (cfd >= 0)
		close(cfd);
	/* connect() to :: from a socket bound to an IPv4-mapped address goes to 127.0.0.1. */
	cfd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 b = sin6_of("::ffff:127.0.0.1", 0), any = sin6_of("::", port);

	CHECK(bind(cfd, (struct sockaddr *)&b, sizeof(b)) == 0 && connect(cfd, (struct sockaddr *)&any, sizeof(any)) == 0,
	      "mapped-bound connect to [::]:%d: %s", port, strerror(errno));
	afd = accept(l4, NULL, NULL);
	CHECK(afd >= 0, "IPv4 accept of the connection to ::: %s", strerror(errno));
	len = sizeof(name);
	CHECK(getpeername(cfd, (struct sockaddr *)&name, &len) == 0 && !strcmp(ntop6(&name, a), "::ffff:127.0.0.1"),
	      "peer of the connection to :: is %s", a);
	close(afd);
	close(cfd);
	close(l4);

	/* A scope naming another interface than the bound one contradicts it. */
	cfd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 ll = sin6_of("fe80::1", 80);

	ll.sin6_scope_id = if_nametoindex("lo") + 1;
	errno = 0;
	CHECK(setsockopt(cfd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0 &&
		      connect(cfd, (struct sockaddr *)&ll, sizeof(ll)) < 0 && errno == EINVAL,
	      "connect to fe80::1%%%u bound to lo: %s", ll.sin6_scope_id, strerror(errno));
	close(cfd);

	/* A dual-stack listener accepts an IPv4 client, which it sees as ::ffff:127.0.0.1. */
	port = 0;
	int l6 = listener6("::", 0, &port);
	int c4 = socket(AF_INET, SOCK_STREAM, 0);

	s4.sin_family = AF_INET;
	s4.sin_port = htons((unsigned short)port);
	s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	CHECK(l6 >= 0 && connect(c4, (struct sockaddr *)&s4, sizeof(s4)) == 0, "IPv4 connect to [::]:%d: %s", port,
	      strerror(errno));
	len = sizeof(name);
	afd = accept(l6, (struct sockaddr *)&name, &len);
	CHECK(afd >= 0 && len == sizeof(name) && name.sin6_family == AF_INET6 &&
		      !strcmp(ntop6(&name, a), "::ffff:127.0.0.1"),
	      "dual-stack accept: fd %d peer %s", afd, a);
	pid_t pid = fork();

	if (pid == 0)
		echo_until_eof(afd);
	close(afd);
	CHECK(stream_echo(c4, 65536), "64 KiB echo through a mapped child");
	int status = -1;

	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "mapped echo server status %x", status);
	close(c4);
	close(l6);

	/* The same port on an IPv6-only listener: the IPv4 client is refused. */
	l6 = listener6("::", 1, &port);
	c4 = socket(AF_INET, SOCK_STREAM, 0);
	errno = 0;
	CHECK(l6 >= 0 && connect(c4, (struct sockaddr *)&s4, sizeof(s4)) < 0 && errno == ECONNREFUSED,
	      "IPv4 connect to an IPv6-only listener: %s", strerror(errno));
	close(c4);
	close(l6);
	printf("tcp6_sock: IPv4-mapped connections\n");
}

/* A stream socket of the family bound to ip:port (v6only for AF_INET6), or -errno. */
static int bound_stream(int family, const char *ip, int port, int v6only)
{
	int fd = socket(family, SOCK_STREAM, 0);
	int r;

	if (fd < 0)
		return -errno;
	if (family == AF_INET6) {
		struct sockaddr_in6 s = sin6_of(ip, port);

		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
		r = bind(fd, (struct sockaddr *)&s, sizeof(s));
	} else {
		struct sockaddr_in s = { .sin_family = AF_INET, .sin_port = htons((unsigned short)port) };

		inet_pton(AF_INET, ip, &s.sin_addr);
		r = bind(fd, (struct sockaddr *)&s, sizeof(s));
	}
	if (r < 0) {
		r = -errno;
		close(fd);
		return r;
	}
	return fd;
}

/* Which second bind on a port the first one's address leaves free. */
static void bind_part(void)
{
	static const struct {
		int fam1;
		const char *ip1;
		int only1;
		int fam2;
		const char *ip2;
		int only2;
		int err; /* of the second bind */
	} rows[] = {
		{ AF_INET6, "::1", 0, AF_INET6, "::1", 0, EADDRINUSE },
		{ AF_INET6, "::1", 0, AF_INET6, "::", 0, EADDRINUSE },
		{ AF_INET6, "::1", 0, AF_INET, "127.0.0.1", 0, 0 },
		{ AF_INET6, "::1", 0, AF_INET, "0.0.0.0", 0, EADDRINUSE }, /* the IPv4 wildcard meets every other socket */
		{ AF_INET, "127.0.0.1", 0, AF_INET6, "::1", 0, 0 },
		{ AF_INET, "127.0.0.1", 0, AF_INET6, "::", 0, EADDRINUSE },
		{ AF_INET, "127.0.0.1", 0, AF_INET6, "::", 1, 0 },
		{ AF_INET, "127.0.0.1", 0, AF_INET6, "::ffff:127.0.0.1", 0, EADDRINUSE },
		{ AF_INET6, "::", 0, AF_INET, "127.0.0.1", 0, EADDRINUSE },
		{ AF_INET6, "::", 1, AF_INET, "127.0.0.1", 0, 0 },
		{ AF_INET6, "::", 1, AF_INET6, "::1", 0, EADDRINUSE },
		{ AF_INET6, "::ffff:127.0.0.1", 0, AF_INET, "127.0.0.1", 0, EADDRINUSE },
		{ AF_INET6, "::ffff:127.0.0.1", 0, AF_INET6, "::1", 0, 0 },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int first = bound_stream(rows[i].fam1, rows[i].ip1, 0, rows[i].only1);
		struct sockaddr_in6 s;
		socklen_t len = sizeof(s);

		CHECK(first >= 0, "row %u: first bind %s: %s", i, rows[i].ip1, strerror(first < 0 ? -first : 0));
		if (first < 0)
			continue;
		getsockname(first, (struct sockaddr *)&s, &len);
		/* The port sits at the same offset in both address kinds. */
		int port = ntohs(s.sin6_port);
		int second = bound_stream(rows[i].fam2, rows[i].ip2, port, rows[i].only2);

		CHECK(rows[i].err ? second == -rows[i].err : second >= 0, "row %u: bind %s%s after %s%s on %d: %s", i,
		      rows[i].ip2, rows[i].only2 ? " (v6only)" : "", rows[i].ip1, rows[i].only1 ? " (v6only)" : "", port,
		      second < 0 ? strerror(-second) : "bound");
		if (second >= 0)
			close(second);
		close(first);
	}
	printf("tcp6_sock: bind rules\n");
}

/* Segments to a closed port and the resets that answer them, as a raw IPv6 TCP socket sees both. */
static void reset_part(void)
{
	static const struct {
		unsigned int flags, seq, ack;
		unsigned int want_flags, want_seq, want_ack;
	} rows[] = {
		/* An ACK: the reset takes its acknowledgement as sequence and acknowledges nothing. */
		{ TH_ACK, 1000, 0x12345678, TH_RST, 0x12345678, 0 },
		/* A SYN: sequence 0, acknowledging the SYN. */
		{ TH_SYN, 5000, 0, TH_RST | TH_ACK, 0, 5001 },
		/* A FIN with 4 bytes: acknowledges them and the FIN. */
		{ TH_FIN, 7000, 0, TH_RST | TH_ACK, 0, 7005 },
	};
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
	int csum_off = 16;
	struct sockaddr_in6 lo = sin6_of("::1", 0);

	CHECK(raw >= 0, "raw IPv6 TCP socket: %s", strerror(errno));
	if (raw < 0)
		return;
	CHECK(setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM, &csum_off, sizeof(csum_off)) == 0, "IPV6_CHECKSUM: %s",
	      strerror(errno));
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned char seg[24];
		struct tcphdr *th = (struct tcphdr *)seg;
		unsigned short sport = (unsigned short)(41000 + i);
		size_t len = rows[i].flags & TH_FIN ? 24 : 20;

		memset(seg, 0, sizeof(seg));
		memcpy(seg + 20, "data", 4);
		th->th_sport = htons(sport);
		th->th_dport = htons(9);
		th->th_seq = htonl(rows[i].seq);
		th->th_ack = htonl(rows[i].ack);
		th->th_off = 5;
		th->th_flags = (unsigned char)rows[i].flags;
		th->th_win = htons(1000);
		CHECK(sendto(raw, seg, len, 0, (struct sockaddr *)&lo, sizeof(lo)) == (ssize_t)len, "row %u: send: %s", i,
		      strerror(errno));
		int found = 0;

		for (int tries = 0; tries < 8 && !found; tries++) {
			unsigned char in[128];
			struct pollfd p = { .fd = raw, .events = POLLIN };

			if (poll(&p, 1, 5000) <= 0)
				break;
			ssize_t n = recv(raw, in, sizeof(in), 0);
			const struct tcphdr *r = (const struct tcphdr *)in;

			if (n < 20 || ntohs(r->th_sport) != 9 || ntohs(r->th_dport) != sport)
				continue; /* our own segment, or another row's */
			found = 1;
			CHECK((r->th_flags & (TH_RST | TH_ACK | TH_SYN | TH_FIN)) == rows[i].want_flags &&
				      ntohl(r->th_seq) == rows[i].want_seq && ntohl(r->th_ack) == rows[i].want_ack,
			      "row %u: reset flags %x seq %u ack %u", i, r->th_flags, ntohl(r->th_seq), ntohl(r->th_ack));
		}
		CHECK(found, "row %u: no reset came", i);
	}
	close(raw);
	printf("tcp6_sock: resets\n");
}

/* Cookies asked for every SYN: an IPv6 listener without cookies keeps taking requests, one at a time for backlog 0. */
static void cookie_part(void)
{
	FILE *f = fopen("/proc/sys/net/ipv4/tcp_syncookies", "w");

	CHECK(f && fputs("2", f) >= 0 && fclose(f) == 0, "tcp_syncookies = 2: %s", strerror(errno));
	for (int backlog = 0; backlog <= 4; backlog += 4) {
		int port = 0;
		int lfd = listener6("::1", 0, &port);

		CHECK(lfd >= 0 && listen(lfd, backlog) == 0, "listen backlog %d", backlog);
		int cfd = connect6("::1", port, 0);
		int afd = accept(lfd, NULL, NULL);
		char buf[8] = "";

		CHECK(cfd >= 0 && afd >= 0, "connect with cookies always on, backlog %d: %s", backlog,
		      strerror(cfd < 0 ? -cfd : errno));
		CHECK(cfd >= 0 && afd >= 0 && write(cfd, "ck", 2) == 2 && read(afd, buf, sizeof(buf)) == 2,
		      "data with cookies always on, backlog %d", backlog);
		if (cfd >= 0)
			close(cfd);
		if (afd >= 0)
			close(afd);
		close(lfd);
	}
	f = fopen("/proc/sys/net/ipv4/tcp_syncookies", "w");
	if (f) {
		fputs("1", f);
		fclose(f);
	}
	printf("tcp6_sock: syn cookies on\n");
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
		printf("tcp6_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	/* A private /proc shows this namespace's files. */
	mkdir("/proc", 0755);
	if (mount("proc", "/proc", "proc", 0, 0) < 0 && errno != EBUSY) {
		printf("tcp6_sock: FAIL mount proc: %s\n", strerror(errno));
		return 1;
	}
	lo_up();
	native_part();
	mapped_part();
	cookie_part();
	bind_part();
	reset_part();
	if (failures)
		return 1;
	printf("tcp6_sock: passed\n");
	return 0;
}
