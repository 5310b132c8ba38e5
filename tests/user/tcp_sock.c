/*
 * TCP over 127.0.0.1 from a program, in a network namespace of its own:
 * listen, accept and connect with the addresses each side sees; a
 * 256 KiB stream echoed back after the client's half-close (shutdown of
 * its sending side while it keeps reading); small request/response
 * exchanges; FIONREAD; ECONNREFUSED from a closed port; EADDRINUSE, the
 * SO_REUSEADDR rule and automatic ports; non-blocking accept and connect;
 * a reset seen as ECONNRESET when unread data is dropped by close; EOF
 * after the peer's close; the counters of /proc/net/snmp and
 * /proc/net/netstat, fresh and after that traffic; a connection made from a
 * SYN cookie (net.ipv4.tcp_syncookies = 2). Prints "tcp_sock: passed" when every check held.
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define CHECK_PROGRAM "tcp_sock"
#include "inet_checks.h"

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

/* A listener on 127.0.0.1:port (0: any port, reported in *got). */
static int listener(int port, int backlog, int *got)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = sin_of("127.0.0.1", port);
	socklen_t len = sizeof(a);

	if (fd < 0) {
		fail("socket: %s", strerror(errno));
		return -1;
	}
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		fail("bind %d: %s", port, strerror(errno));
		close(fd);
		return -1;
	}
	if (listen(fd, backlog) < 0) {
		fail("listen: %s", strerror(errno));
		close(fd);
		return -1;
	}
	getsockname(fd, (struct sockaddr *)&a, &len);
	if (got)
		*got = ntohs(a.sin_port);
	return fd;
}

static int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = sin_of("127.0.0.1", port);

	if (connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		int e = errno;

		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

static int read_full(int fd, unsigned char *buf, int len)
{
	int got = 0;

	while (got < len) {
		ssize_t n = read(fd, buf + got, (size_t)(len - got));

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (int)n;
	}
	return got;
}

static int write_full(int fd, const unsigned char *buf, int len)
{
	int put = 0;

	while (put < len) {
		ssize_t n = write(fd, buf + put, (size_t)(len - put));

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		put += (int)n;
	}
	return put;
}

static unsigned char pattern(int i)
{
	return (unsigned char)((i * 7 + (i >> 8)) & 0xff);
}

/* The lines of /proc/net/tcp for local port port in state st: their count, each checked for its width. */
static int proc_lines(int port, int st)
{
	FILE *f = fopen("/proc/net/tcp", "r");
	char line[512], want[32];
	int n = 0;

	if (!f) {
		fail("/proc/net/tcp: %s", strerror(errno));
		return -1;
	}
	static const char header[] =
		"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

	if (!fgets(line, sizeof(line), f) || strncmp(line, header, sizeof(header) - 1) || strlen(line) != 150)
		fail("/proc/net/tcp header (%zu): %s", strlen(line), line);
	snprintf(want, sizeof(want), "0100007F:%04X", port);
	while (fgets(line, sizeof(line), f)) {
		unsigned int state;
		char local[32], remote[32];

		CHECK(strlen(line) == 150, "/proc/net/tcp line of %zu bytes: %s", strlen(line), line);
		if (sscanf(line, "%*d: %31s %31s %X", local, remote, &state) != 3) {
			fail("/proc/net/tcp line: %s", line);
			continue;
		}
		if ((!strcmp(local, want) || !strncmp(remote, want, strlen(want))) && (int)state == st)
			n++;
	}
	fclose(f);
	return n;
}

/* ---- the parts ---- */

static void connect_part(void)
{
	int port, lfd = listener(0, 4, &port);
	int cfd, afd;
	struct sockaddr_in a, b, peer;
	socklen_t len = sizeof(a);

	if (lfd < 0)
		return;
	CHECK(port >= 32768 && port <= 60999, "automatic port %d outside the local range", port);
	cfd = connect_to(port);
	CHECK(cfd >= 0, "connect: %s", strerror(errno));
	len = sizeof(peer);
	afd = accept(lfd, (struct sockaddr *)&peer, &len);
	CHECK(afd >= 0, "accept: %s", strerror(errno));
	if (cfd < 0 || afd < 0)
		goto out;
	len = sizeof(a);
	CHECK(getsockname(cfd, (struct sockaddr *)&a, &len) == 0, "getsockname");
	len = sizeof(b);
	CHECK(getpeername(afd, (struct sockaddr *)&b, &len) == 0, "getpeername");
	CHECK(a.sin_port == b.sin_port && a.sin_port == peer.sin_port && a.sin_port != 0,
	      "client port %d, accepted peer %d, accept address %d", ntohs(a.sin_port), ntohs(b.sin_port),
	      ntohs(peer.sin_port));
	CHECK(peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK), "peer address %08x", ntohl(peer.sin_addr.s_addr));
	len = sizeof(b);
	CHECK(getpeername(cfd, (struct sockaddr *)&b, &len) == 0 && ntohs(b.sin_port) == port, "client's peer port");

	/* Small exchanges both ways, each answered before the next. */
	for (int i = 0; i < 20; i++) {
		char q[16], r[16];
		int n = snprintf(q, sizeof(q), "ping %d", i);

		CHECK(write(cfd, q, (size_t)n) == n, "write ping %d", i);
		CHECK(read(afd, r, sizeof(r)) == n && !memcmp(q, r, (size_t)n), "read ping %d", i);
		r[0] = 'P';
		CHECK(write(afd, r, (size_t)n) == n, "write pong %d", i);
		CHECK(read(cfd, q, sizeof(q)) == n && q[0] == 'P', "read pong %d", i);
	}
	{
		int avail = -1;

		CHECK(write(afd, "12345", 5) == 5, "write 5");
		struct pollfd p = { .fd = cfd, .events = POLLIN };
		CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLIN), "poll for data: %x", p.revents);
		CHECK(ioctl(cfd, FIONREAD, &avail) == 0 && avail == 5, "FIONREAD %d", avail);
		char buf[8];
		CHECK(recv(cfd, buf, 2, MSG_PEEK) == 2 && buf[0] == '1', "peek");
		CHECK(recv(cfd, buf, sizeof(buf), 0) == 5 && !memcmp(buf, "12345", 5), "read after peek");
	}
	/* The connection record: the kernel's view of what just happened. */
	{
		struct tcp_info ti;
		socklen_t tl = sizeof(ti);

		memset(&ti, 0xff, sizeof(ti));
		CHECK(getsockopt(cfd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0, "TCP_INFO: %s", strerror(errno));
		CHECK(tl >= 104 && ti.tcpi_state == 1, "TCP_INFO length %u state %u", tl, ti.tcpi_state);
		CHECK(ti.tcpi_snd_mss > 0 && ti.tcpi_rcv_mss > 0 && ti.tcpi_advmss > 0, "TCP_INFO segment sizes %u %u %u",
		      ti.tcpi_snd_mss, ti.tcpi_rcv_mss, ti.tcpi_advmss);
		/* Timestamps (1), SACK (2) and window scaling (4) are agreed on by default. */
		CHECK((ti.tcpi_options & 7) == 7, "timestamps, SACK, window scaling not all reported: options %x",
		      ti.tcpi_options);
		CHECK(ti.tcpi_unacked == 0 && ti.tcpi_snd_cwnd >= 10 && ti.tcpi_rto >= 200000,
		      "TCP_INFO unacked %u cwnd %u rto %u", ti.tcpi_unacked, ti.tcpi_snd_cwnd, ti.tcpi_rto);
		char head[100];
		tl = sizeof(head);
		CHECK(getsockopt(cfd, IPPROTO_TCP, TCP_INFO, head, &tl) == 0 && tl == 100, "short TCP_INFO: %u", tl);
		tl = sizeof(ti);
		CHECK(getsockopt(lfd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_state == 10 &&
			      ti.tcpi_unacked == 0 && ti.tcpi_sacked == 4,
		      "listener TCP_INFO: state %u queue %u of %u", ti.tcpi_state, ti.tcpi_unacked, ti.tcpi_sacked);
	}
	/* The listing: the listener, and both ends of the connection by the listener's port. */
	CHECK(proc_lines(port, 0x0A) == 1, "/proc/net/tcp: %d listeners", proc_lines(port, 0x0A));
	CHECK(proc_lines(port, 0x01) == 2, "/proc/net/tcp: %d established ends", proc_lines(port, 0x01));
	/* The peer closes: the reader sees end of file, again and again. */
	close(afd);
	afd = -1;
	{
		char c;

		CHECK(read(cfd, &c, 1) == 0, "EOF after the peer's close");
		CHECK(read(cfd, &c, 1) == 0, "EOF stays");
	}
out:
	if (afd >= 0)
		close(afd);
	if (cfd >= 0)
		close(cfd);
	close(lfd);
	printf("tcp_sock: listen, accept and connect over 127.0.0.1\n");
	fflush(stdout);
}

#define STREAM_LEN (256 * 1024)

/* The server echoes everything it reads, after the client's half-close. */
static void echo_part(void)
{
	int port, lfd = listener(0, 1, &port);
	static unsigned char out[STREAM_LEN], in[STREAM_LEN];
	pid_t pid;
	int cfd, st = 0;

	if (lfd < 0)
		return;
	for (int i = 0; i < STREAM_LEN; i++)
		out[i] = pattern(i);
	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		int afd = accept(lfd, NULL, NULL);
		int got;

		if (afd < 0)
			_exit(10);
		got = read_full(afd, in, STREAM_LEN);
		if (got != STREAM_LEN)
			_exit(11);
		{
			char c;

			/* The client shut its sending side: EOF here. */
			if (read(afd, &c, 1) != 0)
				_exit(12);
		}
		if (write_full(afd, in, STREAM_LEN) != STREAM_LEN)
			_exit(13);
		close(afd);
		_exit(0);
	}
	cfd = connect_to(port);
	CHECK(cfd >= 0, "echo connect: %s", strerror(errno));
	if (cfd >= 0) {
		CHECK(write_full(cfd, out, STREAM_LEN) == STREAM_LEN, "write the stream: %s", strerror(errno));
		CHECK(shutdown(cfd, SHUT_WR) == 0, "shutdown(SHUT_WR): %s", strerror(errno));
		CHECK(write(cfd, "x", 1) < 0 && errno == EPIPE, "write after SHUT_WR: errno %d", errno);
		memset(in, 0, sizeof(in));
		int got = read_full(cfd, in, STREAM_LEN);

		CHECK(got == STREAM_LEN, "echo read %d of %d", got, STREAM_LEN);
		CHECK(!memcmp(in, out, STREAM_LEN), "echoed bytes differ");
		char c;
		CHECK(read(cfd, &c, 1) == 0, "EOF after the echo");
		close(cfd);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "echo server status %x", st);
	close(lfd);
	printf("tcp_sock: echo with half-close\n");
	fflush(stdout);
}

/*
 * Flow control: a writer that never blocks fills the peer's receive buffer
 * and its own send buffer until EAGAIN (the window closed); once the reader
 * drains it all, every byte arrives in order.
 */
static void flow_part(void)
{
	int port, lfd = listener(0, 1, &port);
	static unsigned char chunk[65536], in[65536];
	long total = 0, got = 0;
	int cfd, afd;

	if (lfd < 0)
		return;
	/* A small receive buffer closes the window soon; the accepted socket inherits it. */
	int small = 16384;

	CHECK(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0, "SO_RCVBUF");
	cfd = connect_to(port);
	afd = accept(lfd, NULL, NULL);
	CHECK(cfd >= 0 && afd >= 0, "flow connection");
	if (cfd < 0 || afd < 0)
		return;
	fcntl(cfd, F_SETFL, O_NONBLOCK);
	for (;;) {
		for (int i = 0; i < (int)sizeof(chunk); i++)
			chunk[i] = pattern((int)(total + i));
		ssize_t n = write(cfd, chunk, sizeof(chunk));

		if (n < 0) {
			CHECK(errno == EAGAIN, "non-blocking write: errno %d", errno);
			if (errno != EAGAIN)
				break;
			/*
			 * Room comes back as the peer acknowledges, until its window is
			 * closed: then nothing more comes (a slow machine only stops earlier).
			 */
			struct pollfd w = { .fd = cfd, .events = POLLOUT };

			if (poll(&w, 1, 300) == 0)
				break;
			continue;
		}
		total += n;
		if (total > 64L * 1024 * 1024) {
			fail("the window never closed");
			break;
		}
	}
	CHECK(total > 0, "nothing written before EAGAIN");
	struct pollfd p = { .fd = cfd, .events = POLLOUT };
	while (got < total) {
		ssize_t n = read(afd, in, sizeof(in));

		if (n <= 0) {
			fail("flow read at %ld of %ld: %zd errno %d", got, total, n, errno);
			break;
		}
		for (ssize_t i = 0; i < n; i++) {
			if (in[i] != pattern((int)(got + i))) {
				fail("flow byte %ld differs", got + i);
				got = total;
				break;
			}
		}
		got += n;
	}
	/* Drained: the writer may write again. */
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT), "writable after the drain: %x", p.revents);
	close(cfd);
	close(afd);
	close(lfd);
	printf("tcp_sock: flow control, %ld bytes through a closed window\n", total);
	fflush(stdout);
}

static void error_part(void)
{
	int port, lfd, fd, fd2, one = 1;
	struct sockaddr_in a;

	/* A port nobody listens on: the reset turns into ECONNREFUSED. */
	lfd = listener(0, 1, &port);
	close(lfd);
	fd = connect_to(port);
	CHECK(fd < 0 && errno == ECONNREFUSED, "connect to a closed port: %d errno %d", fd, errno);
	if (fd >= 0)
		close(fd);

	/* The same port twice, also with SO_REUSEADDR while one listens. */
	lfd = listener(0, 1, &port);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	a = sin_of("127.0.0.1", port);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EADDRINUSE, "second bind: errno %d", errno);
	close(fd);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	a = sin_of("0.0.0.0", port);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EADDRINUSE,
	      "wildcard bind with SO_REUSEADDR beside a listener: errno %d", errno);
	close(fd);

	/* Non-blocking accept with nothing queued. */
	fcntl(lfd, F_SETFL, O_NONBLOCK);
	CHECK(accept(lfd, NULL, NULL) < 0 && errno == EAGAIN, "non-blocking accept: errno %d", errno);

	/* Non-blocking connect: EINPROGRESS, then writable with SO_ERROR 0. */
	fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	a = sin_of("127.0.0.1", port);
	int r = connect(fd, (struct sockaddr *)&a, sizeof(a));
	CHECK(r == 0 || errno == EINPROGRESS, "non-blocking connect: errno %d", errno);
	struct pollfd p = { .fd = fd, .events = POLLOUT };
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT), "poll for the connection: %x", p.revents);
	int err = -1;
	socklen_t len = sizeof(err);
	CHECK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0, "SO_ERROR %d", err);
	struct pollfd pl = { .fd = lfd, .events = POLLIN };
	CHECK(poll(&pl, 1, 5000) == 1, "listener readable");
	fd2 = accept(lfd, NULL, NULL);
	CHECK(fd2 >= 0, "accept after poll: %s", strerror(errno));

	/* Closing with unread data resets the connection: the peer sees ECONNRESET. */
	CHECK(write(fd, "unread", 6) == 6, "write unread");
	int nd = 1;
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof(nd)) == 0, "TCP_NODELAY");
	nd = 0;
	len = sizeof(nd);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, &len) == 0 && nd == 1, "TCP_NODELAY read back %d", nd);
	struct pollfd pa = { .fd = fd2, .events = POLLIN };
	CHECK(poll(&pa, 1, 5000) == 1, "accepted socket readable");
	close(fd2);
	char buf[8];
	fcntl(fd, F_SETFL, 0);
	r = (int)read(fd, buf, sizeof(buf));
	CHECK(r < 0 && errno == ECONNRESET, "read after the peer reset: %d errno %d", r, errno);
	close(fd);
	close(lfd);

	/* A socket connecting to its own address: both ends open at once, and it talks to itself. */
	fd = socket(AF_INET, SOCK_STREAM, 0);
	a = sin_of("127.0.0.1", 0);
	len = sizeof(a);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0, "self bind");
	getsockname(fd, (struct sockaddr *)&a, &len);
	CHECK(connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0, "connect to itself: %s", strerror(errno));
	CHECK(write(fd, "self", 4) == 4, "write to itself");
	CHECK(read(fd, buf, sizeof(buf)) == 4 && !memcmp(buf, "self", 4), "read from itself");
	close(fd);

	/* The congestion control: CUBIC by default, Reno on request, unknown names refused. */
	fd = socket(AF_INET, SOCK_STREAM, 0);
	char name[16] = "";
	len = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) == 0 && !strcmp(name, "cubic"),
	      "default congestion control \"%s\"", name);
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4) == 0, "TCP_CONGESTION reno: %s", strerror(errno));
	len = sizeof(name);
	CHECK(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) == 0 && !strcmp(name, "reno"), "now \"%s\"", name);
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "nonesuch", 8) < 0 && errno == ENOENT,
	      "unknown congestion control: errno %d", errno);
	close(fd);

	/* Connecting twice. */
	lfd = listener(0, 1, &port);
	fd = connect_to(port);
	a = sin_of("127.0.0.1", port);
	CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EISCONN, "second connect: %d",
	      errno);
	if (fd >= 0)
		close(fd);
	close(lfd);
	/*
	 * A server that closes first leaves its port in TIME-WAIT: a restart
	 * binds it again only with SO_REUSEADDR (the old listener had it too).
	 */
	lfd = socket(AF_INET, SOCK_STREAM, 0);
	setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	a = sin_of("127.0.0.1", 0);
	len = sizeof(a);
	CHECK(bind(lfd, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(lfd, 1) == 0, "restart listener");
	getsockname(lfd, (struct sockaddr *)&a, &len);
	port = ntohs(a.sin_port);
	fd = connect_to(port);
	fd2 = accept(lfd, NULL, NULL);
	CHECK(fd >= 0 && fd2 >= 0, "restart connection");
	close(fd2);
	CHECK(read(fd, buf, 1) == 0, "EOF from the closing server");
	close(fd);
	close(lfd);
	/* The server's end lingers as a TIME-WAIT record (or on its way there, in FIN-WAIT-2). */
	CHECK(proc_lines(port, 0x06) + proc_lines(port, 0x05) == 1, "/proc/net/tcp: no TIME-WAIT line for port %d",
	      port);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	a = sin_of("127.0.0.1", port);
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EADDRINUSE,
	      "bind over TIME-WAIT without SO_REUSEADDR: errno %d", errno);
	close(fd);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	CHECK(bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 1) == 0,
	      "restart over TIME-WAIT with SO_REUSEADDR: errno %d", errno);
	fd2 = connect_to(port);
	CHECK(fd2 >= 0, "connect to the restarted server: %s", strerror(errno));
	if (fd2 >= 0)
		close(fd2);
	close(fd);
	printf("tcp_sock: errors\n");
	fflush(stdout);
}

/*
 * The value of a label in /proc/net/snmp or /proc/net/netstat: each group
 * is a line of labels followed by a line of values, both led by "Group:".
 * Returns 0 and sets *val, or -1 when the label is missing.
 */
static int net_stat(const char *file, const char *group, const char *label, long long *val)
{
	static char text[16384];
	char path[64], *lines[64];
	int n = 0, fd, len = 0, r;
	size_t glen = strlen(group);

	snprintf(path, sizeof(path), "/proc/net/%s", file);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	while (len < (int)sizeof(text) - 1 && (r = (int)read(fd, text + len, sizeof(text) - 1 - (size_t)len)) > 0)
		len += r;
	close(fd);
	text[len] = 0;
	for (char *save, *l = strtok_r(text, "\n", &save); l && n < 64; l = strtok_r(NULL, "\n", &save))
		lines[n++] = l;
	for (int i = 0; i + 1 < n; i++) {
		if (strncmp(lines[i], group, glen) || lines[i][glen] != ':' || strncmp(lines[i + 1], group, glen))
			continue;
		char *ls, *vs;
		char *lab = strtok_r(lines[i] + glen + 1, " ", &ls);
		char *v = strtok_r(lines[i + 1] + glen + 1, " ", &vs);

		for (; lab && v; lab = strtok_r(NULL, " ", &ls), v = strtok_r(NULL, " ", &vs)) {
			if (!strcmp(lab, label)) {
				*val = strtoll(v, NULL, 10);
				return 0;
			}
		}
		return -1;
	}
	return -1;
}

static long long stat_of(const char *file, const char *group, const char *label)
{
	long long v = -12345;

	if (net_stat(file, group, label, &v) < 0)
		fail("/proc/net/%s: no %s %s", file, group, label);
	return v;
}

/* A fresh namespace's files: the fixed rows of the TCP and IP groups, no traffic yet. */
static void fresh_stats_part(void)
{
	static const struct {
		const char *file, *group, *label;
		long long want;
	} rows[] = {
		{ "snmp", "Ip", "Forwarding", 2 },	 { "snmp", "Ip", "DefaultTTL", 64 },
		{ "snmp", "Tcp", "RtoAlgorithm", 1 },	 { "snmp", "Tcp", "RtoMin", 200 },
		{ "snmp", "Tcp", "RtoMax", 120000 },	 { "snmp", "Tcp", "MaxConn", -1 },
		{ "snmp", "Tcp", "ActiveOpens", 0 },	 { "snmp", "Tcp", "CurrEstab", 0 },
		{ "snmp", "Tcp", "RetransSegs", 0 },	 { "snmp", "Udp", "InDatagrams", 0 },
		{ "snmp", "UdpLite", "IgnoredMulti", 0 }, { "snmp", "Icmp", "OutMsgs", 0 },
		{ "netstat", "TcpExt", "SyncookiesSent", 0 }, { "netstat", "TcpExt", "TCPMTUPSuccess", 0 },
		{ "netstat", "IpExt", "InCEPkts", 0 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long long v = stat_of(rows[i].file, rows[i].group, rows[i].label);

		CHECK(v == rows[i].want, "fresh %s %s: %lld, not %lld", rows[i].group, rows[i].label, v, rows[i].want);
	}
	long long dummy;
	CHECK(net_stat("snmp", "IcmpMsg", "InType0", &dummy) < 0, "IcmpMsg lines without ICMP traffic");
	printf("tcp_sock: fresh statistics\n");
	fflush(stdout);
}

/*
 * The counters after the other parts, and a SYN dropped by a full accept
 * queue: the client's retransmission is counted when its timer fires.
 */
static void stats_part(void)
{
	struct tcp_info ti;
	socklen_t tl = sizeof(ti);
	int port, lfd = listener(0, 0, &port);
	long long rts0 = stat_of("snmp", "Tcp", "RetransSegs"), ovf0 = stat_of("netstat", "TcpExt", "ListenOverflows");
	int fd1 = connect_to(port);
	int fd2 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	struct sockaddr_in a = sin_of("127.0.0.1", port);

	CHECK(fd1 >= 0, "first connection to the backlog-0 listener: %s", strerror(errno));
	CHECK(connect(fd2, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EINPROGRESS, "second connect: errno %d",
	      errno);
	/* Once the listener has refused the SYN, make room: the retransmitted SYN gets in. */
	for (int i = 0; i < 100 && stat_of("netstat", "TcpExt", "ListenOverflows") == ovf0; i++)
		usleep(20000);
	CHECK(stat_of("netstat", "TcpExt", "ListenOverflows") > ovf0, "ListenOverflows did not move");
	int afd = accept(lfd, NULL, NULL);
	struct pollfd p = { .fd = fd2, .events = POLLOUT };
	CHECK(afd >= 0 && poll(&p, 1, 10000) == 1 && (p.revents & POLLOUT), "second connection after the drop: %x",
	      p.revents);
	tl = sizeof(ti);
	CHECK(getsockopt(fd2, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_total_retrans > 0,
	      "the dropped SYN was never sent again");
	CHECK(stat_of("snmp", "Tcp", "RetransSegs") > rts0, "RetransSegs did not move");
	CHECK(stat_of("netstat", "TcpExt", "TCPSynRetrans") >= 1, "TCPSynRetrans did not move");
	CHECK(stat_of("netstat", "TcpExt", "TCPTimeouts") >= 1, "TCPTimeouts did not move");
	close(afd);
	close(fd1);
	close(fd2);
	close(lfd);

	static const struct {
		const char *file, *group, *label;
		long long least;
	} rows[] = {
		{ "snmp", "Tcp", "ActiveOpens", 10 },	  { "snmp", "Tcp", "PassiveOpens", 8 },
		{ "snmp", "Tcp", "AttemptFails", 1 },	  { "snmp", "Tcp", "EstabResets", 1 },
		{ "snmp", "Tcp", "InSegs", 100 },	  { "snmp", "Tcp", "OutSegs", 100 },
		{ "snmp", "Tcp", "OutRsts", 2 },	  { "snmp", "Ip", "InReceives", 100 },
		{ "snmp", "Ip", "OutRequests", 100 },	  { "snmp", "Ip", "InDelivers", 100 },
		{ "netstat", "TcpExt", "TCPOrigDataSent", 10 }, { "netstat", "IpExt", "InOctets", 10000 },
		{ "netstat", "IpExt", "OutOctets", 10000 }, { "netstat", "TcpExt", "ListenDrops", 1 },
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long long v = stat_of(rows[i].file, rows[i].group, rows[i].label);

		CHECK(v >= rows[i].least, "%s %s: %lld, expected at least %lld", rows[i].group, rows[i].label, v,
		      rows[i].least);
	}
	/* Every connection has left ESTABLISHED, some only once the peer's FIN has come in. */
	long long est = -1;
	for (int i = 0; i < 100 && (est = stat_of("snmp", "Tcp", "CurrEstab")) != 0; i++)
		usleep(20000);
	CHECK(est == 0, "CurrEstab %lld with every connection closed", est);
	printf("tcp_sock: statistics\n");
	fflush(stdout);
}

static int write_setting(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	int ok;

	if (fd < 0)
		return -1;
	ok = write(fd, value, strlen(value)) == (ssize_t)strlen(value) ? 0 : -1;
	close(fd);
	return ok;
}

/*
 * net.ipv4.tcp_syncookies = 2 answers every SYN with a cookie: the
 * connection is made from the final ACK alone, keeps the options the
 * cookie's timestamp carried and carries data both ways; the counters show
 * the cookie sent and received.
 */
static void cookies_part(void)
{
	static unsigned char buf[65536], back[65536];

	CHECK(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "2") == 0, "tcp_syncookies 2: %s", strerror(errno));
	CHECK(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "3") < 0, "tcp_syncookies 3 accepted");
	{
		long long sent0 = stat_of("netstat", "TcpExt", "SyncookiesSent");
		long long recv0 = stat_of("netstat", "TcpExt", "SyncookiesRecv");
		struct tcp_info ti;
		socklen_t tl = sizeof(ti);
		int port, lfd, cfd, afd;

		lfd = listener(0, 4, &port);
		cfd = connect_to(port);
		afd = accept(lfd, NULL, NULL);
		CHECK(cfd >= 0 && afd >= 0, "connect and accept with cookies: %s", strerror(errno));
		if (cfd < 0 || afd < 0)
			goto next;
		CHECK(stat_of("netstat", "TcpExt", "SyncookiesSent") == sent0 + 1, "SyncookiesSent did not move");
		CHECK(stat_of("netstat", "TcpExt", "SyncookiesRecv") == recv0 + 1, "SyncookiesRecv did not move");
		CHECK(getsockopt(afd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && (ti.tcpi_options & 7) == 7,
		      "cookie child options %x, not 7", ti.tcpi_options);
		for (int i = 0; i < (int)sizeof(buf); i++)
			buf[i] = pattern(i);
		CHECK(write_full(cfd, buf, sizeof(buf)) == (int)sizeof(buf), "write to the cookie child");
		CHECK(read_full(afd, back, sizeof(back)) == (int)sizeof(back) && !memcmp(buf, back, sizeof(buf)),
		      "the cookie child's data");
		CHECK(write_full(afd, buf, 1000) == 1000 && read_full(cfd, back, 1000) == 1000 && !memcmp(buf, back, 1000),
		      "data from the cookie child");
next:
		if (cfd >= 0)
			close(cfd);
		if (afd >= 0)
			close(afd);
		if (lfd >= 0)
			close(lfd);
	}
	write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1");
	printf("tcp_sock: syn cookies\n");
	fflush(stdout);
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	if (unshare(CLONE_NEWNET) < 0) {
		printf("tcp_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	lo_up();
	if (access("/proc/net/tcp", R_OK) < 0) {
		mkdir("/proc", 0555);
		if (mount("proc", "/proc", "proc", 0, NULL) < 0)
			fail("mount /proc: %s", strerror(errno));
	}
	fresh_stats_part();
	connect_part();
	echo_part();
	flow_part();
	error_part();
	stats_part();
	cookies_part();
	if (failures)
		return 1;
	printf("tcp_sock: passed\n");
	return 0;
}
