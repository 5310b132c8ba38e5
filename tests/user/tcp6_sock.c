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
 * connections over ::1 open from SYN cookies (the counters show each
 * cookie sent and received, the child keeps the options the cookie
 * carried), backlog 0 included;
 * a table of bind conflicts between IPv4, IPv6, dual-stack and IPv6-only
 * sockets on one port; the resets answering segments to a closed port, seen
 * through a raw IPv6 socket (ACK clear and the sequence taken from the
 * segment's acknowledgement, or ACK set acknowledging a SYN); connect to ::
 * from a socket bound to an IPv4-mapped address going to 127.0.0.1, and a
 * scope that contradicts the bound interface refused; MD5 signatures over
 * IPv6 and IPv4-mapped peers (matching keys connect, a wrong key or a key on
 * one end only is dropped and counted, the option's refusals), a signed
 * reset from a closed connection ending its peer, and the signed replies to
 * signed segments for a closed port (a reset signed with the key of the
 * listener on the segment's source port, nothing for a wrong key); a
 * listener reflecting flow labels giving each child its client's label; the
 * packet options an accepted connection latches from the SYN and from each
 * in-order segment (IPV6_2292PKTOPTIONS); connect to ::, to ::ffff:0.0.0.0
 * and to :: from an IPv4-mapped address with the addresses both ends see,
 * the resets reaching them and a closed port refusing; the MSS of
 * connections carrying sticky destination options (set before connect or
 * on the connection) and a routing header's hop routed to by connect; the
 * flow information given to connect kept but for its ECN bits.
 * Prints "tcp6_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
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
/* The socket option that lets connect() and sends carry flow information (the C library has no name for it). */
#ifndef IPV6_FLOWINFO_SEND
#define IPV6_FLOWINFO_SEND 33
#endif
#include "inet_checks.h"
#include "md5_digest.h"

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

/* A TcpExt counter of /proc/net/netstat, or -1. */
static long long tcpext(const char *label)
{
	static char text[16384];
	FILE *f = fopen("/proc/net/netstat", "r");
	char *names = NULL, *values = NULL, *save1, *save2;
	size_t len;

	if (!f)
		return -1;
	len = fread(text, 1, sizeof(text) - 1, f);
	fclose(f);
	text[len] = 0;
	for (char *l = strtok_r(text, "\n", &save1); l; l = strtok_r(NULL, "\n", &save1)) {
		if (strncmp(l, "TcpExt:", 7))
			continue;
		if (!names)
			names = l + 7;
		else {
			values = l + 7;
			break;
		}
	}
	if (!names || !values)
		return -1;
	char *n = strtok_r(names, " ", &save1), *v = strtok_r(values, " ", &save2);
	for (; n && v; n = strtok_r(NULL, " ", &save1), v = strtok_r(NULL, " ", &save2))
		if (!strcmp(n, label))
			return strtoll(v, NULL, 10);
	return -1;
}

/* Sets (key NULL: deletes) the MD5 key of fd for peer ip: an IPv6 address unless family is AF_INET. */
static int md5_key(int fd, const char *ip, const char *key, int family)
{
	struct tcp_md5sig m;

	memset(&m, 0, sizeof(m));
	if (family == AF_INET) {
		struct sockaddr_in a = sin_of(ip, 0);

		memcpy(&m.tcpm_addr, &a, sizeof(a));
	} else {
		struct sockaddr_in6 a = sin6_of(ip, 0);

		a.sin6_family = (sa_family_t)family;
		memcpy(&m.tcpm_addr, &a, sizeof(a));
	}
	m.tcpm_keylen = key ? (uint16_t)strlen(key) : 0;
	if (key)
		memcpy(m.tcpm_key, key, strlen(key));
	return setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &m, sizeof(m));
}

static int family_of(const char *ip)
{
	return strchr(ip, ':') ? AF_INET6 : AF_INET;
}

/* A listener of ip's family on ip (port 0: automatic), or -1. */
static int md5_listener(const char *ip, int *port)
{
	if (family_of(ip) == AF_INET6)
		return listener6(ip, 0, port);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in s = sin_of(ip, 0);
	socklen_t len = sizeof(s);

	if (fd < 0 || bind(fd, (struct sockaddr *)&s, sizeof(s)) < 0 || listen(fd, 8) < 0)
		return -1;
	getsockname(fd, (struct sockaddr *)&s, &len);
	*port = ntohs(s.sin_port);
	return fd;
}

/*
 * The server closes a signed connection, the client writes after the
 * end of stream: the server's reset must carry the signature, or the
 * client drops it and never learns that its peer is gone.
 */
static void md5_late_write(int cfd, int afd, const char *name)
{
	/* No events asked: only an error or a hang-up wakes the poll (the end of stream stays readable). */
	struct pollfd p = { .fd = cfd, .events = 0 };
	long long notfound0 = tcpext("TCPMD5NotFound");
	int err = 0;
	socklen_t el = sizeof(err);
	char c;

	close(afd);
	CHECK(read(cfd, &c, 1) == 0, "%s: end of stream after the server's close", name);
	CHECK(write(cfd, "late", 4) == 4, "%s: write after the end of stream: %s", name, strerror(errno));
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & (POLLERR | POLLHUP)), "%s: no reset reached the client: %x", name,
	      p.revents);
	CHECK(getsockopt(cfd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == EPIPE, "%s: error %d after the reset",
	      name, err);
	CHECK(tcpext("TCPMD5NotFound") == notfound0, "%s: an unsigned segment reached the client", name);
}

/*
 * MD5 signatures between IPv6 sockets and IPv4-mapped peers: the row's
 * keys on each end (an IPv6 socket given ::ffff:127.0.0.1 keeps an IPv4
 * key), and the connection made or the SYN dropped and counted.
 */
static void md5_part(void)
{
	static const struct {
		const char *name;
		const char *listen_ip, *connect_ip;
		const char *client_key, *client_peer; /* client_peer: the address its key names */
		const char *server_key, *server_peer;
		const char *counter; /* the drop counted, or NULL: the connection works */
	} cases[] = {
		{ "matching keys over ::1", "::1", "::1", "md5-over-v6", "::1", "md5-over-v6", "::1", NULL },
		{ "a mismatched key", "::1", "::1", "md5-over-v6", "::1", "another-key", "::1", "TCPMD5Failure" },
		{ "a key on the connecting end only", "::1", "::1", "md5-over-v6", "::1", NULL, NULL, "TCPMD5Unexpected" },
		{ "a key on the listening end only", "::1", "::1", NULL, NULL, "md5-over-v6", "::1", "TCPMD5NotFound" },
		{ "a key for another peer", "::1", "::1", "md5-over-v6", "::1", "md5-over-v6", "::2", "TCPMD5Unexpected" },
		{ "a mapped key to an IPv4 listener", "127.0.0.1", "::ffff:127.0.0.1", "mapped-key", "::ffff:127.0.0.1",
		  "mapped-key", "127.0.0.1", NULL },
		{ "an IPv4 client to a mapped key", "::", "127.0.0.1", "mapped-key", "127.0.0.1", "mapped-key",
		  "::ffff:127.0.0.1", NULL },
		{ "an IPv6 key does not sign IPv4", "::", "127.0.0.1", "mapped-key", "127.0.0.1", "mapped-key", "::1",
		  "TCPMD5Unexpected" },
	};
	static const struct {
		const char *name;
		int family, keylen;
		size_t optlen;
		int err;
	} refusals[] = {
		{ "a short option", AF_INET6, 4, sizeof(struct tcp_md5sig) - 1, EINVAL },
		{ "an IPv4 address", AF_INET, 4, sizeof(struct tcp_md5sig), EINVAL },
		{ "an 81-byte key", AF_INET6, 81, sizeof(struct tcp_md5sig), EINVAL },
		{ "deleting a missing key", AF_INET6, 0, sizeof(struct tcp_md5sig), ENOENT },
		{ "an 80-byte key", AF_INET6, 80, sizeof(struct tcp_md5sig), 0 },
		{ "deleting it", AF_INET6, 0, sizeof(struct tcp_md5sig), 0 },
	};
	int fd = socket(AF_INET6, SOCK_STREAM, 0);

	for (size_t i = 0; i < sizeof(refusals) / sizeof(refusals[0]); i++) {
		struct tcp_md5sig m;
		struct sockaddr_in6 a = sin6_of("::1", 0);

		memset(&m, 0, sizeof(m));
		a.sin6_family = (sa_family_t)refusals[i].family;
		memcpy(&m.tcpm_addr, &a, sizeof(a));
		m.tcpm_keylen = (uint16_t)refusals[i].keylen;
		memset(m.tcpm_key, 'k', sizeof(m.tcpm_key));
		errno = 0;
		int r = setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &m, (socklen_t)refusals[i].optlen);

		CHECK(refusals[i].err ? r < 0 && errno == refusals[i].err : r == 0, "TCP_MD5SIG with %s: %d errno %d",
		      refusals[i].name, r, errno);
	}
	close(fd);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *name = cases[i].name;
		int port = 0, lfd = md5_listener(cases[i].listen_ip, &port);
		int cfam = family_of(cases[i].connect_ip), cfd = socket(cfam, SOCK_STREAM, 0), afd = -1, r;
		long long drops0 = cases[i].counter ? tcpext(cases[i].counter) : 0;
		struct pollfd p = { .fd = cfd, .events = POLLOUT };
		char buf[8];

		CHECK(lfd >= 0 && cfd >= 0, "%s: sockets", name);
		if (cases[i].server_key)
			CHECK(md5_key(lfd, cases[i].server_peer, cases[i].server_key, family_of(cases[i].listen_ip)) == 0,
			      "%s: listener key: %s", name, strerror(errno));
		if (cases[i].client_key)
			CHECK(md5_key(cfd, cases[i].client_peer, cases[i].client_key, cfam) == 0, "%s: client key: %s",
			      name, strerror(errno));
		fcntl(cfd, F_SETFL, O_NONBLOCK);
		if (cfam == AF_INET6) {
			struct sockaddr_in6 a = sin6_of(cases[i].connect_ip, port);

			r = connect(cfd, (struct sockaddr *)&a, sizeof(a));
		} else {
			struct sockaddr_in a = sin_of(cases[i].connect_ip, port);

			r = connect(cfd, (struct sockaddr *)&a, sizeof(a));
		}
		CHECK(r == 0 || errno == EINPROGRESS, "%s: connect: %s", name, strerror(errno));
		if (!cases[i].counter) {
			CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT) && !(p.revents & POLLERR), "%s: poll %x", name,
			      p.revents);
			afd = accept(lfd, NULL, NULL);
			fcntl(cfd, F_SETFL, 0);
			CHECK(afd >= 0 && write(cfd, "ping", 4) == 4 && read(afd, buf, 4) == 4 && write(afd, "pong", 4) == 4 &&
				      read(cfd, buf, 4) == 4 && !memcmp(buf, "pong", 4),
			      "%s: data over the signed connection", name);
			if (afd >= 0)
				md5_late_write(cfd, afd, name);
		} else {
			for (int w = 0; w < 5000 && tcpext(cases[i].counter) == drops0; w++)
				usleep(1000);
			CHECK(tcpext(cases[i].counter) > drops0, "%s: %s did not move", name, cases[i].counter);
			/* The SYN went nowhere: nothing to accept, the connect still waits. */
			CHECK(poll(&p, 1, 0) == 0, "%s: the connect finished: %x", name, p.revents);
			fcntl(lfd, F_SETFL, O_NONBLOCK);
			CHECK(accept(lfd, NULL, NULL) < 0 && errno == EAGAIN, "%s: a connection to accept", name);
		}
		close(cfd);
		close(lfd);
	}
	printf("tcp6_sock: md5 signatures\n");
}

/* The digest of a TCP segment between ::1 and ::1: pseudo-header, fixed header, payload, key. */
static void md5_segment(const unsigned char *seg, size_t len, const char *key, unsigned char out[16])
{
	unsigned char ph[40], th[20];
	struct tcphdr *h = (struct tcphdr *)th;
	size_t hlen = (size_t)((const struct tcphdr *)seg)->th_off * 4;

	memset(ph, 0, sizeof(ph));
	ph[15] = 1;
	ph[31] = 1;
	ph[32] = (unsigned char)(len >> 24);
	ph[33] = (unsigned char)(len >> 16);
	ph[34] = (unsigned char)(len >> 8);
	ph[35] = (unsigned char)len;
	ph[39] = 6;
	memcpy(th, seg, sizeof(th));
	h->th_sum = 0;
	struct md5_piece pieces[] = { { ph, sizeof(ph) }, { th, sizeof(th) }, { seg + hlen, len - hlen },
				      { key, strlen(key) } };

	md5_of(pieces, 4, out);
}

/*
 * Signed segments to a closed port, through a raw socket: answered by a
 * reset only when the listener on the segment's source port number holds
 * a key for ::1 that verifies the segment, and that reset is signed with
 * it (its digest checked here). An unsigned segment after each row is
 * answered unsigned; as the loopback keeps order, a reset for the row
 * would have come before it.
 */
static void md5_reset_part(void)
{
	static const struct {
		const char *name;
		const char *sign_with; /* NULL: unsigned */
		int listener;	       /* a listener with key "reset-key" on the segment's source port */
		int want_reset;
	} rows[] = {
		{ "signed with the listener's key", "reset-key", 1, 1 },
		{ "signed with another key", "not-the-key", 1, 0 },
		{ "signed, no listener on the source port", "reset-key", 0, 0 },
		{ "unsigned", NULL, 1, 1 },
	};
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
	int csum_off = 16;
	struct sockaddr_in6 lo = sin6_of("::1", 0);

	CHECK(raw >= 0 && setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM, &csum_off, sizeof(csum_off)) == 0,
	      "raw IPv6 TCP socket: %s", strerror(errno));
	if (raw < 0)
		return;
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int port = 0, lfd = rows[i].listener ? listener6("::1", 0, &port) : -1;
		unsigned short sport = lfd >= 0 ? (unsigned short)port : (unsigned short)(42000 + i);

		if (lfd >= 0)
			CHECK(md5_key(lfd, "::1", "reset-key", AF_INET6) == 0, "%s: listener key", rows[i].name);
		for (int probe = 0; probe < 2; probe++) {
			unsigned char seg[44];
			struct tcphdr *th = (struct tcphdr *)seg;
			int signed_seg = !probe && rows[i].sign_with;
			size_t len = signed_seg ? 44 : 24;

			memset(seg, 0, sizeof(seg));
			th->th_sport = htons(probe ? (unsigned short)(43000 + i) : sport);
			th->th_dport = htons(9);
			th->th_seq = htonl(1000);
			th->th_ack = htonl(0x2468ace0);
			th->th_off = signed_seg ? 10 : 5;
			th->th_flags = TH_ACK;
			th->th_win = htons(1000);
			memcpy(seg + len - 4, "data", 4);
			if (signed_seg) {
				seg[20] = 1;
				seg[21] = 1;
				seg[22] = 19;
				seg[23] = 18;
				md5_segment(seg, len, rows[i].sign_with, seg + 24);
			}
			if (probe && !rows[i].sign_with)
				break;
			CHECK(sendto(raw, seg, len, 0, (struct sockaddr *)&lo, sizeof(lo)) == (ssize_t)len, "%s: send: %s",
			      rows[i].name, strerror(errno));
		}
		/* The first reset that comes tells whether the row's segment was answered. */
		int got = 0;

		for (int tries = 0; tries < 16 && !got; tries++) {
			unsigned char in[128], want[16];
			struct pollfd p = { .fd = raw, .events = POLLIN };

			if (poll(&p, 1, 5000) <= 0)
				break;
			ssize_t n = recv(raw, in, sizeof(in), 0);
			const struct tcphdr *r = (const struct tcphdr *)in;

			if (n < 20 || ntohs(r->th_sport) != 9 || !(r->th_flags & TH_RST) ||
			    (ntohs(r->th_dport) != sport && ntohs(r->th_dport) != 43000 + i))
				continue; /* our own segments, or another row's reset */
			got = 1;
			if (ntohs(r->th_dport) != sport) {
				CHECK(!rows[i].want_reset, "%s: no reset came", rows[i].name);
				CHECK(r->th_off == 5, "%s: the unsigned segment's reset has options", rows[i].name);
				break;
			}
			CHECK(rows[i].want_reset, "%s: a reset came", rows[i].name);
			CHECK(ntohl(r->th_seq) == 0x2468ace0, "%s: reset sequence %x", rows[i].name, ntohl(r->th_seq));
			if (!rows[i].sign_with) {
				CHECK(r->th_off == 5, "%s: unsigned reset with options (offset %d)", rows[i].name, r->th_off);
				break;
			}
			CHECK(n == 40 && r->th_off == 10 && in[20] == 1 && in[21] == 1 && in[22] == 19 && in[23] == 18,
			      "%s: reset of %zd bytes, offset %d, without the signature option", rows[i].name, n, r->th_off);
			md5_segment(in, 40, "reset-key", want);
			CHECK(n == 40 && !memcmp(in + 24, want, 16), "%s: the reset's signature does not verify", rows[i].name);
		}
		CHECK(got, "%s: no reply at all", rows[i].name);
		if (lfd >= 0)
			close(lfd);
	}
	close(raw);
	printf("tcp6_sock: md5 resets\n");
}

/*
 * Cookies asked for every SYN: each connection over ::1 is made from the
 * final ACK alone, counted as a cookie sent and received, keeps the options
 * the cookie's timestamp carried, and carries data; backlog 0 included.
 */
static void cookie_part(void)
{
	FILE *f = fopen("/proc/sys/net/ipv4/tcp_syncookies", "w");

	CHECK(f && fputs("2", f) >= 0 && fclose(f) == 0, "tcp_syncookies = 2: %s", strerror(errno));
	for (int backlog = 0; backlog <= 4; backlog += 4) {
		int port = 0;
		int lfd = listener6("::1", 0, &port);
		long long sent0 = tcpext("SyncookiesSent"), recv0 = tcpext("SyncookiesRecv");

		CHECK(lfd >= 0 && listen(lfd, backlog) == 0, "listen backlog %d", backlog);
		int cfd = connect6("::1", port, 0);
		int afd = accept(lfd, NULL, NULL);
		char buf[8] = "";

		CHECK(cfd >= 0 && afd >= 0, "connect with cookies always on, backlog %d: %s", backlog,
		      strerror(cfd < 0 ? -cfd : errno));
		CHECK(tcpext("SyncookiesSent") == sent0 + 1, "backlog %d: SyncookiesSent %lld, not %lld", backlog,
		      tcpext("SyncookiesSent"), sent0 + 1);
		CHECK(tcpext("SyncookiesRecv") == recv0 + 1, "backlog %d: SyncookiesRecv %lld, not %lld", backlog,
		      tcpext("SyncookiesRecv"), recv0 + 1);
		if (afd >= 0) {
			struct tcp_info ti;
			socklen_t tl = sizeof(ti);

			/* Timestamps, SACK and window scaling: what the cookie's timestamp carried. */
			CHECK(getsockopt(afd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && (ti.tcpi_options & 7) == 7,
			      "backlog %d: cookie child options %x, not 7", backlog, ti.tcpi_options);
		}
		CHECK(cfd >= 0 && afd >= 0 && write(cfd, "ck", 2) == 2 && read(afd, buf, sizeof(buf)) == 2,
		      "data with cookies always on, backlog %d", backlog);
		CHECK(cfd >= 0 && afd >= 0 && write(afd, "back", 4) == 4 && read(cfd, buf, sizeof(buf)) == 4 &&
			      !memcmp(buf, "back", 4),
		      "data from the cookie child, backlog %d", backlog);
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

#ifndef IPV6_FLOWLABEL_MGR
#define IPV6_FLOWLABEL_MGR 32
#endif
#ifndef IPV6_FLOWINFO_SEND
#define IPV6_FLOWINFO_SEND 33
#endif

struct fl_req {
	struct in6_addr dst;
	uint32_t label;
	uint8_t action, share;
	uint16_t flags, expires, linger;
	uint32_t pad;
};

/*
 * A listener reflecting flow labels (allowed once flowlabel_consistency is
 * off) answers each client with the client's own label: the accepted
 * socket reads back the label the client connected with.
 */
static void reflect_part(void)
{
	FILE *f = fopen("/proc/sys/net/ipv6/flowlabel_consistency", "w");
	struct fl_req r;
	socklen_t rl = sizeof(r);
	int port = 0, one = 1;

	CHECK(f && fputs("0", f) >= 0 && fclose(f) == 0, "flowlabel_consistency = 0");
	int lfd = listener6("::1", 0, &port), cfd = socket(AF_INET6, SOCK_STREAM, 0);

	memset(&r, 0, sizeof(r));
	r.flags = 4; /* reflect */
	CHECK(lfd >= 0 && setsockopt(lfd, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof(r)) == 0,
	      "a listener reflecting labels: %s", strerror(errno));
	memset(&r, 0, sizeof(r));
	inet_pton(AF_INET6, "::1", &r.dst);
	r.share = 1;
	r.flags = 1; /* create, a random label */
	CHECK(setsockopt(cfd, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &r, sizeof(r)) == 0 && r.label,
	      "the client's label: %s", strerror(errno));
	uint32_t label = r.label;
	struct sockaddr_in6 a = sin6_of("::1", port);

	a.sin6_flowinfo = label;
	CHECK(setsockopt(cfd, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &one, sizeof(one)) == 0 &&
		      connect(cfd, (struct sockaddr *)&a, sizeof(a)) == 0,
	      "connect with the label: %s", strerror(errno));
	int afd = accept(lfd, NULL, NULL);

	memset(&r, 0, sizeof(r));
	CHECK(afd >= 0 && getsockopt(afd, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, &r, &rl) == 0 && r.label == label,
	      "the accepted socket's label %x, not the client's %x", ntohl(r.label), ntohl(label));
	if (afd >= 0)
		close(afd);
	close(cfd);
	close(lfd);
	f = fopen("/proc/sys/net/ipv6/flowlabel_consistency", "w");
	if (f) {
		fputs("1", f);
		fclose(f);
	}
	printf("tcp6_sock: reflected flow labels\n");
}

/* What IPV6_2292PKTOPTIONS shows on an accepted socket: hop-by-hop options found, and the hop limit. */
struct pktopt_seen {
	int hopopts; /* an IPV6_2292HOPOPTS item of 8 bytes */
	int hlim;    /* the IPV6_2292HOPLIMIT item, -1 without one */
};

static int pktoptions_of(int fd, struct pktopt_seen *seen)
{
	unsigned char buf[256];
	socklen_t len = sizeof(buf);
	struct msghdr m;

	memset(&m, 0, sizeof(m));
	seen->hopopts = 0;
	seen->hlim = -1;
	if (getsockopt(fd, IPPROTO_IPV6, 6 /* IPV6_2292PKTOPTIONS */, buf, &len) < 0)
		return -1;
	m.msg_control = buf;
	m.msg_controllen = len;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level != IPPROTO_IPV6)
			continue;
		if (c->cmsg_type == 3 /* IPV6_2292HOPOPTS */ && c->cmsg_len == CMSG_LEN(8))
			seen->hopopts = 1;
		if (c->cmsg_type == 8 /* IPV6_2292HOPLIMIT */ && c->cmsg_len == CMSG_LEN(sizeof(int)))
			memcpy(&seen->hlim, CMSG_DATA(c), sizeof(int));
	}
	return 0;
}

/*
 * The options an accepted connection latches from its peer's in-order
 * segments: the SYN's while nothing else came, then each data segment's;
 * a segment without hop-by-hop options leaves only the hop limit.
 */
static void pktoptions_part(void)
{
	/* A hop-by-hop header holding one 4-byte PadN option. */
	static const unsigned char hbh[8] = { 0, 0, 1, 4, 0, 0, 0, 0 };
	static const struct {
		const char *what;
		int send;	/* bytes written before looking, 0 for the handshake's state */
		int sticky;	/* the client sends the hop-by-hop header */
		int hops;	/* the client's hop limit */
		int hopopts;	/* expected: the header reported */
	} steps[] = {
		{ "the SYN's options", 0, 1, 77, 1 },
		{ "a data segment's options", 1, 1, 55, 1 },
		{ "a segment without options", 1, 0, 33, 0 },
	};
	int port = 0, one = 1, lfd = listener6("::1", 0, &port), cfd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 a = sin6_of("::1", port);
	struct pktopt_seen seen;
	char c;

	CHECK(lfd >= 0 && setsockopt(lfd, IPPROTO_IPV6, 3 /* IPV6_2292HOPOPTS */, &one, sizeof(one)) == 0 &&
		      setsockopt(lfd, IPPROTO_IPV6, 8 /* IPV6_2292HOPLIMIT */, &one, sizeof(one)) == 0,
	      "the listener asks for hop-by-hop options and hop limits: %s", strerror(errno));
	CHECK(setsockopt(cfd, IPPROTO_IPV6, IPV6_HOPOPTS, hbh, sizeof(hbh)) == 0, "sticky hop-by-hop header: %s",
	      strerror(errno));
	CHECK(setsockopt(cfd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &steps[0].hops, sizeof(int)) == 0 &&
		      connect(cfd, (struct sockaddr *)&a, sizeof(a)) == 0,
	      "connect: %s", strerror(errno));
	int afd = accept(lfd, NULL, NULL);

	CHECK(afd >= 0, "accept: %s", strerror(errno));
	for (unsigned i = 0; afd >= 0 && i < sizeof(steps) / sizeof(steps[0]); i++) {
		if (steps[i].send) {
			if (!steps[i].sticky)
				setsockopt(cfd, IPPROTO_IPV6, IPV6_HOPOPTS, NULL, 0);
			setsockopt(cfd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &steps[i].hops, sizeof(int));
			CHECK(write(cfd, "x", 1) == 1 && read(afd, &c, 1) == 1, "%s: the byte", steps[i].what);
		}
		CHECK(pktoptions_of(afd, &seen) == 0, "%s: IPV6_2292PKTOPTIONS: %s", steps[i].what, strerror(errno));
		CHECK(seen.hopopts == steps[i].hopopts && seen.hlim == steps[i].hops,
		      "%s: hop-by-hop %d hop limit %d, not %d %d", steps[i].what, seen.hopopts, seen.hlim,
		      steps[i].hopopts, steps[i].hops);
	}
	/* Only stream sockets keep packets. */
	int ufd = socket(AF_INET6, SOCK_DGRAM, 0);
	unsigned char buf[64];
	socklen_t len = sizeof(buf);

	CHECK(getsockopt(ufd, IPPROTO_IPV6, 6, buf, &len) < 0 && errno == ENOPROTOOPT,
	      "IPV6_2292PKTOPTIONS on a datagram socket: %s", strerror(errno));
	close(ufd);
	if (afd >= 0)
		close(afd);
	close(cfd);
	close(lfd);
	printf("tcp6_sock: latched packet options\n");
}

/*
 * connect() to an unspecified destination reaches this host: over IPv6 to
 * ::1, or over IPv4 to 127.0.0.1 for ::ffff:0.0.0.0 and for :: from a
 * socket bound to an IPv4-mapped address. Both ends name those addresses,
 * the server's reset reaches the client, and with nobody listening the
 * reset answering the SYN refuses the connect.
 */
static void unspecified_part(void)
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
		int port = 0;
		int lfd = listener6("::", 0, &port);
		struct sockaddr_in6 d = sin6_of(rows[i].dest, port), b = sin6_of(rows[i].bind_to ? rows[i].bind_to : "::", 0);
		struct linger lg = { 1, 0 };
		char c = 'x', a[INET6_ADDRSTRLEN] = "";
		int cfd = socket(AF_INET6, SOCK_STREAM, 0);

		CHECK(lfd >= 0 && cfd >= 0 && (!rows[i].bind_to || bind(cfd, (struct sockaddr *)&b, sizeof(b)) == 0) &&
			      connect(cfd, (struct sockaddr *)&d, sizeof(d)) == 0,
		      "connect to [%s]:%d (bound to %s): %s", rows[i].dest, port, rows[i].bind_to ? rows[i].bind_to : "nothing",
		      strerror(errno));
		int afd = accept(lfd, NULL, NULL);

		CHECK(afd >= 0, "[%s]: accept: %s", rows[i].dest, strerror(errno));
		static const struct {
			const char *what;
			int peer; /* getpeername, else getsockname */
			int of_client;
		} ends[] = { { "the client's peer", 1, 1 }, { "the client's own", 0, 1 },
			     { "the server's peer", 1, 0 }, { "the server's own", 0, 0 } };
		int ports[4] = { 0 };

		for (unsigned int e = 0; e < sizeof(ends) / sizeof(ends[0]); e++) {
			int fd = ends[e].of_client ? cfd : afd;
			struct sockaddr_in6 n;
			socklen_t len = sizeof(n);

			memset(&n, 0, sizeof(n));
			CHECK((ends[e].peer ? getpeername(fd, (struct sockaddr *)&n, &len) :
					      getsockname(fd, (struct sockaddr *)&n, &len)) == 0 &&
				      n.sin6_family == AF_INET6 && !strcmp(ntop6(&n, a), rows[i].want),
			      "[%s]: %s address is %s, not %s", rows[i].dest, ends[e].what, a, rows[i].want);
			ports[e] = ntohs(n.sin6_port);
		}
		CHECK(ports[0] == port && ports[3] == port && ports[1] == ports[2] && ports[1] != 0,
		      "[%s]: ports %d %d %d %d", rows[i].dest, ports[0], ports[1], ports[2], ports[3]);
		/* The server aborts: its reset must reach the client. */
		CHECK(setsockopt(afd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0 && write(afd, "a", 1) == 1 &&
			      read(cfd, &c, 1) == 1,
		      "[%s]: a byte across", rows[i].dest);
		close(afd);
		struct pollfd p = { .fd = cfd, .events = POLLIN };

		errno = 0;
		CHECK(poll(&p, 1, 5000) == 1 && read(cfd, &c, 1) < 0 && errno == ECONNRESET,
		      "[%s]: the client's read after the server's abort: %s", rows[i].dest, strerror(errno));
		close(cfd);
		close(lfd);

		/* Nobody listens on the port any more. */
		cfd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
		int err = -1;
		socklen_t el = sizeof(err);

		if (rows[i].bind_to)
			bind(cfd, (struct sockaddr *)&b, sizeof(b));
		errno = 0;
		if (connect(cfd, (struct sockaddr *)&d, sizeof(d)) == 0)
			err = 0;
		else if (errno != EINPROGRESS)
			err = errno;
		else {
			p.fd = cfd;
			p.events = POLLOUT;
			if (poll(&p, 1, 5000) == 1)
				getsockopt(cfd, SOL_SOCKET, SO_ERROR, &err, &el);
		}
		CHECK(err == ECONNREFUSED, "[%s]: connect to a closed port: %s", rows[i].dest,
		      err < 0 ? "no answer" : strerror(err));
		close(cfd);
	}
	printf("tcp6_sock: connect to :: and ::ffff:0.0.0.0\n");
}

/*
 * Sticky extension headers of a TCP socket: their length comes off the MSS
 * whether they were set before connect() or on the connection, and
 * connect() routes to the first hop of a routing header.
 */
static void exthdr_part(void)
{
	/* Destination options of 16 bytes: one option of a type receivers skip. */
	static const unsigned char dst[16] = { 0, 1, 0x1e, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
	static const struct {
		const char *what;
		int before, after; /* the header set before connect(), on the connection */
	} rows[] = {
		{ "without headers", 0, 0 },
		{ "with destination options set before connect", 1, 0 },
		{ "with destination options set on the connection", 0, 1 },
	};
	int port = 0, plain = -1;
	char c;

	/* Below half of the first window, so that the MSS follows the MTU alone. */
	lo_mtu(1500);
	int lfd = listener6("::1", 0, &port);
	struct sockaddr_in6 to = sin6_of("::1", port);

	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int cfd = socket(AF_INET6, SOCK_STREAM, 0), mss = -1;
		socklen_t ml = sizeof(mss);

		CHECK(!rows[i].before || setsockopt(cfd, IPPROTO_IPV6, IPV6_DSTOPTS, dst, sizeof(dst)) == 0,
		      "%s: IPV6_DSTOPTS: %s", rows[i].what, strerror(errno));
		CHECK(lfd >= 0 && connect(cfd, (struct sockaddr *)&to, sizeof(to)) == 0, "%s: connect: %s", rows[i].what,
		      strerror(errno));
		int afd = accept(lfd, NULL, NULL);

		CHECK(!rows[i].after || setsockopt(cfd, IPPROTO_IPV6, IPV6_DSTOPTS, dst, sizeof(dst)) == 0,
		      "%s: IPV6_DSTOPTS: %s", rows[i].what, strerror(errno));
		CHECK(afd >= 0 && write(cfd, "x", 1) == 1 && read(afd, &c, 1) == 1, "%s: a byte across", rows[i].what);
		CHECK(getsockopt(cfd, IPPROTO_TCP, TCP_MAXSEG, &mss, &ml) == 0 && mss > 0, "%s: TCP_MAXSEG: %s",
		      rows[i].what, strerror(errno));
		if (i == 0)
			plain = mss;
		else
			CHECK(mss == plain - (int)sizeof(dst), "%s: MSS %d, %d without headers", rows[i].what, mss, plain);
		close(afd);
		close(cfd);
	}
	close(lfd);
	lo_mtu(65536);

	/* 2001:db8::1 has no route here; ::1, the routing header's hop, has. */
	unsigned char rt2[24] = { 0, 2, 2, 1 };
	struct in6_addr lo6 = IN6ADDR_LOOPBACK_INIT;

	memcpy(rt2 + 8, &lo6, 16);
	static const struct {
		const char *what;
		int rthdr;
		int err;
	} routed[] = {
		{ "without a routing header", 0, ENETUNREACH },
		{ "through a routing header's hop ::1", 1, EINPROGRESS },
	};
	for (unsigned int i = 0; i < sizeof(routed) / sizeof(routed[0]); i++) {
		int cfd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
		struct sockaddr_in6 far = sin6_of("2001:db8::1", 9);

		CHECK(!routed[i].rthdr || setsockopt(cfd, IPPROTO_IPV6, IPV6_RTHDR, rt2, sizeof(rt2)) == 0,
		      "IPV6_RTHDR: %s", strerror(errno));
		errno = 0;
		CHECK(connect(cfd, (struct sockaddr *)&far, sizeof(far)) < 0 && errno == routed[i].err,
		      "connect to 2001:db8::1 %s: %s, not %s", routed[i].what, strerror(errno), strerror(routed[i].err));
		close(cfd);
	}
	printf("tcp6_sock: sticky extension headers\n");
}

/*
 * With IPV6_FLOWINFO_SEND, the flow information given to connect() is the
 * connection's, as its peer name shows: traffic class and label, all but
 * the ECN bits, which are TCP's own.
 */
static void flowinfo_part(void)
{
	int port = 0, on = 1;
	int lfd = listener6("::1", 0, &port);
	int cfd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 to = sin6_of("::1", port), peer;
	socklen_t len = sizeof(peer);

	to.sin6_flowinfo = htonl(0xb9u << 20); /* DSCP 46 and ECT(1), no label */
	CHECK(lfd >= 0 && cfd >= 0 && setsockopt(cfd, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &on, sizeof(on)) == 0 &&
		      connect(cfd, (struct sockaddr *)&to, sizeof(to)) == 0,
	      "connect with a traffic class: %s", strerror(errno));
	memset(&peer, 0, sizeof(peer));
	CHECK(getpeername(cfd, (struct sockaddr *)&peer, &len) == 0 && ntohl(peer.sin6_flowinfo) == 0xb8u << 20,
	      "the connection's flow information %#x, not %#x", ntohl(peer.sin6_flowinfo), 0xb8u << 20);
	close(cfd);
	close(lfd);
	printf("tcp6_sock: flow information from connect\n");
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
	md5_part();
	md5_reset_part();
	reflect_part();
	pktoptions_part();
	unspecified_part();
	exthdr_part();
	flowinfo_part();
	if (failures)
		return 1;
	printf("tcp6_sock: passed\n");
	return 0;
}
