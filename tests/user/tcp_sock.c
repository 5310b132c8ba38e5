/*
 * TCP over 127.0.0.1 from a program, in a network namespace of its own:
 * listen, accept and connect with the addresses each side sees; a
 * 256 KiB stream echoed back after the client's half-close (shutdown of
 * its sending side while it keeps reading); splicing a stream into a
 * pipe and its refusals; a socket filter keeping data out until it is
 * detached; small request/response
 * exchanges; FIONREAD; ECONNREFUSED from a closed port; EADDRINUSE, the
 * SO_REUSEADDR rule and automatic ports; non-blocking accept and connect;
 * a reset seen as ECONNRESET when unread data is dropped by close; EOF
 * after the peer's close; the counters of /proc/net/snmp and
 * /proc/net/netstat, fresh and after that traffic; a connection made from a
 * SYN cookie (net.ipv4.tcp_syncookies = 2, and with 1 once the request
 * queue is full); ECN negotiated with
 * net.ipv4.tcp_ecn = 1, not with its default 2; urgent data out of band and
 * in line (MSG_OOB, SO_OOBINLINE, SIOCATMARK, SIGURG); Fast Open with its
 * cookie, data in the SYN and the key file; MD5 signatures (TCP_MD5SIG); the
 * TCP rows of /proc/sys/net/ipv4 (defaults, bounds, the congestion-control
 * names), the options that read them, tcp_syn_retries bounding a connect to
 * a listener that drops SYNs and keepalive probes from the namespace's times;
 * the checks all TCP options share and their order, and lengths read back;
 * TCP_NODELAY, TCP_CORK and MSG_MORE seen in the segments on lo; a reset
 * from SO_LINGER 0; connect to 0.0.0.0 (both ends see 127.0.0.1 and its
 * resets arrive); connect without a route (ENETUNREACH, counted in
 * OutNoRoutes); a blocking writer held by a closed, probed window;
 * hostile segments written through a packet socket (bad data offsets and
 * checksums, options running past the header, resets and SYNs in and out
 * of the window, data beyond it, a burst of SYNs) with the counters, the
 * answers and the connection's state they must leave. Prints
 * "tcp_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define CHECK_PROGRAM "tcp_sock"
/* The socket ioctl for bytes queued and not yet sent. */
#define TCP_OUTQ_NOTSENT 0x894B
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

/* TCP_SAVE_SYN on a listener: each accepted connection hands out the headers of its SYN once (TCP_SAVED_SYN). */
static void saved_syn_part(void)
{
	int port, one = 1, two = 2, v = -1;
	socklen_t len = sizeof(v);
	int lfd = listener(0, 4, &port);
	int plain = listener(0, 4, NULL);

	if (lfd < 0 || plain < 0)
		return;
	CHECK(setsockopt(lfd, IPPROTO_TCP, TCP_SAVE_SYN, &one, sizeof(one)) == 0, "TCP_SAVE_SYN: %s", strerror(errno));
	CHECK(setsockopt(lfd, IPPROTO_TCP, TCP_SAVE_SYN, &two, sizeof(two)) < 0 && errno == EINVAL,
	      "TCP_SAVE_SYN 2: errno %d", errno);
	CHECK(getsockopt(lfd, IPPROTO_TCP, TCP_SAVE_SYN, &v, &len) == 0 && v == 1, "TCP_SAVE_SYN reads %d", v);

	int cfd = connect_to(port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(cfd >= 0 && afd >= 0, "connect/accept with saved SYNs: %s", strerror(errno));
	if (cfd >= 0 && afd >= 0) {
		unsigned char buf[256];
		socklen_t need = 10;

		CHECK(getsockopt(afd, IPPROTO_TCP, TCP_SAVED_SYN, buf, &need) < 0 && errno == EINVAL,
		      "TCP_SAVED_SYN into 10 bytes: errno %d", errno);
		CHECK(need >= 40 && need <= 80, "TCP_SAVED_SYN needs %u bytes", (unsigned)need);
		socklen_t got = sizeof(buf);
		CHECK(getsockopt(afd, IPPROTO_TCP, TCP_SAVED_SYN, buf, &got) == 0 && got == need,
		      "TCP_SAVED_SYN: %u bytes, want %u (%s)", (unsigned)got, (unsigned)need, strerror(errno));
		if (got == need && need >= 40) {
			unsigned ihl = (buf[0] & 15u) * 4;
			CHECK(buf[0] >> 4 == 4 && buf[9] == IPPROTO_TCP, "saved SYN: version %d protocol %d", buf[0] >> 4,
			      buf[9]);
			CHECK(ihl + 20 <= got && ((buf[ihl + 2] << 8) | buf[ihl + 3]) == port && (buf[ihl + 13] & 0x12) == 0x02,
			      "saved SYN: port %d flags %#x", (buf[ihl + 2] << 8) | buf[ihl + 3], buf[ihl + 13]);
			CHECK(ihl + (buf[ihl + 12] >> 4) * 4u == got, "saved SYN: %u bytes, headers of %u", (unsigned)got,
			      ihl + (buf[ihl + 12] >> 4) * 4u);
		}
		got = sizeof(buf);
		CHECK(getsockopt(afd, IPPROTO_TCP, TCP_SAVED_SYN, buf, &got) == 0 && got == 0,
		      "TCP_SAVED_SYN a second time: %u bytes", (unsigned)got);
	}
	if (cfd >= 0)
		close(cfd);
	if (afd >= 0)
		close(afd);

	/* A listener that did not ask keeps nothing. */
	struct sockaddr_in pa;
	socklen_t plen = sizeof(pa);
	getsockname(plain, (struct sockaddr *)&pa, &plen);
	cfd = connect_to(ntohs(pa.sin_port));
	afd = accept(plain, NULL, NULL);
	if (cfd >= 0 && afd >= 0) {
		unsigned char buf[128];
		socklen_t got = sizeof(buf);
		CHECK(getsockopt(afd, IPPROTO_TCP, TCP_SAVED_SYN, buf, &got) == 0 && got == 0,
		      "TCP_SAVED_SYN without TCP_SAVE_SYN: %u bytes", (unsigned)got);
	} else {
		fail("connect/accept without saved SYNs: %s", strerror(errno));
	}
	if (cfd >= 0)
		close(cfd);
	if (afd >= 0)
		close(afd);
	close(lfd);
	close(plain);
	printf("tcp_sock: saved SYN headers\n");
}

/*
 * Ten thousand connections, one after another, each accepted with the
 * client's own address and port. The client aborts each (SO_LINGER 0):
 * ten thousand TIME-WAIT records would fill the table the later parts use.
 */
static void many_part(void)
{
	enum { CONNECTIONS = 10000 };
	int port, lfd = listener(0, 128, &port);
	int accepted = 0;

	if (lfd < 0)
		return;
	for (int i = 0; i < CONNECTIONS; i++) {
		struct sockaddr_in a, peer;
		socklen_t len = sizeof(peer);
		int cfd = connect_to(port), afd;

		if (cfd < 0) {
			fail("connection %d: connect: %s", i, strerror(errno));
			break;
		}
		afd = accept(lfd, (struct sockaddr *)&peer, &len);
		if (afd < 0) {
			fail("connection %d: accept: %s", i, strerror(errno));
			close(cfd);
			break;
		}
		len = sizeof(a);
		if (getsockname(cfd, (struct sockaddr *)&a, &len) == 0 && a.sin_port == peer.sin_port)
			accepted++;
		struct linger lg = { 1, 0 };

		setsockopt(cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
		close(cfd);
		close(afd);
	}
	close(lfd);
	CHECK(accepted == CONNECTIONS, "%d of %d connections accepted with the client's port", accepted, CONNECTIONS);
	printf("tcp_sock: %d connections accepted\n", accepted);
}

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
		/* The stream's ACKs gave delivery-rate samples and round-trip times. */
		struct tcp_info ti;
		socklen_t tl = sizeof(ti);

		memset(&ti, 0, sizeof(ti));
		CHECK(getsockopt(cfd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && tl >= 168, "TCP_INFO after the echo: %u",
		      tl);
		CHECK(ti.tcpi_delivery_rate > 0 && ti.tcpi_min_rtt > 0 && ti.tcpi_min_rtt != ~0U,
		      "delivery rate %llu, min rtt %u", (unsigned long long)ti.tcpi_delivery_rate, ti.tcpi_min_rtt);
		close(cfd);
	}
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "echo server status %x", st);
	close(lfd);
	printf("tcp_sock: echo with half-close\n");
	fflush(stdout);
}

/*
 * Splicing from a connected socket into a pipe: a stream larger than the
 * pipe arrives whole through repeated splices; a non-blocking splice with
 * nothing queued is EAGAIN; an offset on the socket is EINVAL; after the
 * peer's half-close a splice returns 0; a listening socket refuses.
 */
static void splice_part(void)
{
	int port, lfd = listener(0, 1, &port);
	static unsigned char out[STREAM_LEN], in[STREAM_LEN];
	int cfd, afd, pfd[2];

	if (lfd < 0)
		return;
	for (int i = 0; i < STREAM_LEN; i++)
		out[i] = pattern(i * 3);
	cfd = connect_to(port);
	afd = accept(lfd, NULL, NULL);
	CHECK(cfd >= 0 && afd >= 0, "splice connection: %s", strerror(errno));
	CHECK(pipe(pfd) == 0, "pipe: %s", strerror(errno));
	if (cfd < 0 || afd < 0)
		return;
	CHECK(splice(afd, NULL, pfd[1], NULL, 4096, SPLICE_F_NONBLOCK) < 0 && errno == EAGAIN,
	      "splice with nothing queued: errno %d", errno);
	loff_t off = 1;
	/* A socket has no position: an offset is refused before the socket sees the call. */
	CHECK(splice(afd, &off, pfd[1], NULL, 4096, 0) < 0 && errno == EINVAL, "splice at an offset: errno %d", errno);
	CHECK(splice(lfd, NULL, pfd[1], NULL, 4096, SPLICE_F_NONBLOCK) < 0 && errno == ENOTCONN,
	      "splice from a listener: errno %d", errno);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int rc = write_full(cfd, out, STREAM_LEN) == STREAM_LEN && shutdown(cfd, SHUT_WR) == 0 ? 0 : 20;

		_exit(rc);
	}
	int got = 0, zero = 0;
	while (got < STREAM_LEN) {
		ssize_t n = splice(afd, NULL, pfd[1], NULL, 65536, 0);

		if (n <= 0) {
			zero = n == 0;
			break;
		}
		/* Drain the pipe before the next splice. */
		for (ssize_t left = n; left > 0;) {
			ssize_t r = read(pfd[0], in + got, (size_t)left);

			if (r <= 0)
				break;
			got += (int)r;
			left -= r;
		}
	}
	CHECK(!zero && got == STREAM_LEN, "spliced %d of %d bytes", got, STREAM_LEN);
	CHECK(!memcmp(in, out, (size_t)got), "spliced bytes differ");
	CHECK(splice(afd, NULL, pfd[1], NULL, 4096, 0) == 0, "splice after the half-close: errno %d", errno);
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "splice writer status %x", st);
	close(pfd[0]);
	close(pfd[1]);
	close(afd);
	close(cfd);
	close(lfd);
	printf("tcp_sock: splice into a pipe\n");
	fflush(stdout);
}

/*
 * A socket filter on a connection: one that drops everything keeps the
 * peer's data out (nothing readable); once detached, the retransmission
 * brings the bytes in order.
 */
static void filter_part(void)
{
	int port, lfd = listener(0, 1, &port);
	int cfd, afd;

	if (lfd < 0)
		return;
	cfd = connect_to(port);
	afd = accept(lfd, NULL, NULL);
	CHECK(cfd >= 0 && afd >= 0, "filter connection: %s", strerror(errno));
	if (cfd < 0 || afd < 0)
		return;
	/* A classic program of one instruction: ret #0. */
	struct tinsn {
		unsigned short code;
		unsigned char jt, jf;
		unsigned int k;
	} drop_all[] = { { 0x06, 0, 0, 0 } };
	struct tfprog {
		unsigned short len;
		struct tinsn *filter;
	} prog = { 1, drop_all };
	CHECK(setsockopt(afd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0, "SO_ATTACH_FILTER: %s",
	      strerror(errno));
	CHECK(write(cfd, "abc", 3) == 3, "write under the filter: %s", strerror(errno));
	usleep(300 * 1000);
	int avail = -1;
	CHECK(ioctl(afd, FIONREAD, &avail) == 0 && avail == 0, "%d bytes readable through a dropping filter", avail);
	int dummy = 0;
	CHECK(setsockopt(afd, SOL_SOCKET, SO_DETACH_FILTER, &dummy, sizeof(dummy)) == 0, "SO_DETACH_FILTER: %s",
	      strerror(errno));
	unsigned char buf[8];
	CHECK(read_full(afd, buf, 3) == 3 && !memcmp(buf, "abc", 3), "data after the filter went");
	close(afd);
	close(cfd);
	close(lfd);
	printf("tcp_sock: socket filter\n");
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
	/* Behind a closed window some of what is queued is unsent, and all of that is unacknowledged too. */
	int outq = -1, notsent = -1;

	CHECK(ioctl(cfd, TIOCOUTQ, &outq) == 0, "TIOCOUTQ: %s", strerror(errno));
	CHECK(ioctl(cfd, TCP_OUTQ_NOTSENT, &notsent) == 0, "unsent-bytes ioctl: %s", strerror(errno));
	CHECK(notsent > 0 && notsent <= outq, "%d bytes unsent of %d unacknowledged", notsent, outq);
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
		{ "netstat", "IpExt", "InCEPkts", 0 },	 { "netstat", "TcpExt", "TCPLossProbes", 0 },
		{ "netstat", "TcpExt", "TCPLossProbeRecovery", 0 },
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

static int write_setting(const char *path, const char *value);

static long long total_retrans_of(int fd)
{
	struct tcp_info ti;
	socklen_t tl = sizeof(ti);

	if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) < 0)
		return -1;
	return ti.tcpi_total_retrans;
}

/*
 * The counters after the other parts, and a listener whose accept queue is
 * full (a backlog of 0 holding one connection, cookies off): the next SYN
 * is still answered, its final ACK overflows the queue and the request is
 * kept, its SYN-ACK sent again until accept() makes room. A SYN meanwhile
 * finds the request queue taken and is dropped; its client sends it again.
 */
static void stats_part(void)
{
	struct sockaddr_in a, peer, local;
	socklen_t al;
	int port, lfd, fd1, fd2 = -1, fd3 = -1, afd1 = -1, afd2 = -1;
	long long rts0, ovf0, qdrop0, syn0, tmo0, ldrop0;
	struct pollfd p;

	CHECK(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "0") == 0, "tcp_syncookies 0: %s", strerror(errno));
	lfd = listener(0, 0, &port);
	a = sin_of("127.0.0.1", port);
	fd1 = connect_to(port);
	CHECK(fd1 >= 0, "first connection to the backlog-0 listener: %s", strerror(errno));
	p = (struct pollfd){ .fd = lfd, .events = POLLIN };
	CHECK(poll(&p, 1, 5000) == 1, "the first connection never reached the accept queue");
	rts0 = stat_of("snmp", "Tcp", "RetransSegs");
	ovf0 = stat_of("netstat", "TcpExt", "ListenOverflows");
	qdrop0 = stat_of("netstat", "TcpExt", "TCPReqQFullDrop");
	syn0 = stat_of("netstat", "TcpExt", "TCPSynRetrans");
	tmo0 = stat_of("netstat", "TcpExt", "TCPTimeouts");
	ldrop0 = stat_of("netstat", "TcpExt", "ListenDrops");

	/* The full accept queue has no young request: the second SYN is answered. */
	fd2 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(connect(fd2, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EINPROGRESS, "second connect: errno %d",
	      errno);
	p = (struct pollfd){ .fd = fd2, .events = POLLOUT };
	CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP)),
	      "the second connect did not complete while the accept queue was full: %x", p.revents);
	for (int i = 0; i < 100 && stat_of("netstat", "TcpExt", "ListenOverflows") == ovf0; i++)
		usleep(20000);
	CHECK(stat_of("netstat", "TcpExt", "ListenOverflows") > ovf0, "the final ACK did not count ListenOverflows");
	CHECK(stat_of("netstat", "TcpExt", "TCPReqQFullDrop") == qdrop0, "the second SYN was dropped");

	/* The kept request fills the request queue: the third SYN is dropped and sent again. */
	fd3 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(connect(fd3, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EINPROGRESS, "third connect: errno %d",
	      errno);
	for (int i = 0; i < 250 && total_retrans_of(fd3) == 0; i++)
		usleep(20000);
	CHECK(total_retrans_of(fd3) > 0, "the dropped SYN was never sent again");
	CHECK(stat_of("netstat", "TcpExt", "TCPReqQFullDrop") > qdrop0, "the third SYN was not dropped");
	CHECK(stat_of("netstat", "TcpExt", "ListenDrops") > ldrop0, "ListenDrops did not move");
	close(fd3);

	/* Room in the accept queue: the kept request becomes the second connection. */
	afd1 = accept(lfd, NULL, NULL);
	CHECK(afd1 >= 0, "accept the first connection: %s", strerror(errno));
	p = (struct pollfd){ .fd = lfd, .events = POLLIN };
	CHECK(poll(&p, 1, 10000) == 1 && (p.revents & POLLIN), "the kept request was never accepted: %x", p.revents);
	al = sizeof(peer);
	afd2 = accept(lfd, (struct sockaddr *)&peer, &al);
	al = sizeof(local);
	CHECK(afd2 >= 0 && getsockname(fd2, (struct sockaddr *)&local, &al) == 0 && peer.sin_port == local.sin_port,
	      "the accepted connection is not the second one: %s", strerror(errno));
	if (afd2 >= 0) {
		CHECK(total_retrans_of(afd2) > 0, "the kept request's SYN-ACK was never sent again");
		CHECK(write(fd2, "k", 1) == 1, "write on the second connection: %s", strerror(errno));
		char c = 0;
		p = (struct pollfd){ .fd = afd2, .events = POLLIN };
		CHECK(poll(&p, 1, 5000) == 1 && read(afd2, &c, 1) == 1 && c == 'k', "data over the kept connection");
	}
	CHECK(stat_of("snmp", "Tcp", "RetransSegs") >= rts0 + 2, "RetransSegs did not count both retransmissions");
	CHECK(stat_of("netstat", "TcpExt", "TCPSynRetrans") >= syn0 + 2, "TCPSynRetrans did not count both");
	CHECK(stat_of("netstat", "TcpExt", "TCPTimeouts") >= tmo0 + 2, "TCPTimeouts did not count both");
	CHECK(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1") == 0, "tcp_syncookies 1: %s", strerror(errno));
	if (afd2 >= 0)
		close(afd2);
	if (afd1 >= 0)
		close(afd1);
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
	CHECK(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1") == 0, "tcp_syncookies 1: %s", strerror(errno));
	/*
	 * With the default 1, cookies answer only a listener whose request queue
	 * is full: a deferring listener with a backlog of 2 keeps the requests of
	 * two clients that sent no data, and a third client's connect completes
	 * by cookie and carries its data to accept.
	 */
	{
		long long sent0 = stat_of("netstat", "TcpExt", "SyncookiesSent");
		long long recv0 = stat_of("netstat", "TcpExt", "SyncookiesRecv");
		int port, lfd, held[2], cfd = -1, afd = -1, defer = 30;
		unsigned char c = 0;

		lfd = listener(0, 2, &port);
		CHECK(lfd >= 0 && setsockopt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof(defer)) == 0,
		      "TCP_DEFER_ACCEPT on the cookie listener: %s", strerror(errno));
		for (int i = 0; i < 2; i++) {
			held[i] = connect_to(port);
			CHECK(held[i] >= 0, "connection %d filling the queue: %s", i, strerror(errno));
		}
		CHECK(stat_of("netstat", "TcpExt", "SyncookiesSent") == sent0, "a cookie sent before the queue was full");
		cfd = connect_to(port);
		CHECK(cfd >= 0, "connect to the full queue with cookies on: %s", strerror(errno));
		CHECK(stat_of("netstat", "TcpExt", "SyncookiesSent") == sent0 + 1,
		      "SyncookiesSent moved by %lld for the full queue", stat_of("netstat", "TcpExt", "SyncookiesSent") - sent0);
		if (cfd >= 0 && write(cfd, "q", 1) == 1) {
			struct pollfd p = { .fd = lfd, .events = POLLIN };

			CHECK(poll(&p, 1, 5000) == 1, "the cookie connection is not offered");
			afd = accept(lfd, NULL, NULL);
			CHECK(afd >= 0 && read(afd, &c, 1) == 1 && c == 'q', "the cookie connection's data: %s",
			      strerror(errno));
			CHECK(stat_of("netstat", "TcpExt", "SyncookiesRecv") == recv0 + 1, "SyncookiesRecv did not move");
		}
		if (afd >= 0)
			close(afd);
		if (cfd >= 0)
			close(cfd);
		for (int i = 0; i < 2; i++)
			if (held[i] >= 0)
				close(held[i]);
		if (lfd >= 0)
			close(lfd);
	}
	printf("tcp_sock: syn cookies\n");
	fflush(stdout);
}

static int read_setting(const char *path)
{
	char buf[32] = "";
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

/*
 * The ECN setting with its default; with tcp_ecn 1
 * a connection over loopback negotiates ECN (TCP_INFO says so on both
 * ends) and carries data; with the default 2 it is accepted, not asked for.
 */
static void ecn_part(void)
{
	/* The namespace's own setting (the system-wide ones show in the first namespace only). */
	CHECK(read_setting("/proc/sys/net/ipv4/tcp_ecn") == 2, "tcp_ecn: %d, not 2",
	      read_setting("/proc/sys/net/ipv4/tcp_ecn"));
	CHECK(write_setting("/proc/sys/net/ipv4/tcp_ecn", "3") < 0, "tcp_ecn 3 accepted");
	for (int ask = 2; ask >= 1; ask--) {
		char value[2] = { (char)('0' + ask), 0 };
		struct tcp_info ti;
		socklen_t tl;
		int port, lfd, cfd, afd;
		char c = 'e';

		CHECK(write_setting("/proc/sys/net/ipv4/tcp_ecn", value) == 0, "tcp_ecn %d: %s", ask, strerror(errno));
		lfd = listener(0, 4, &port);
		cfd = connect_to(port);
		afd = accept(lfd, NULL, NULL);
		CHECK(cfd >= 0 && afd >= 0, "ECN connection with tcp_ecn %d: %s", ask, strerror(errno));
		CHECK(write(cfd, &c, 1) == 1 && read(afd, &c, 1) == 1 && c == 'e', "data with tcp_ecn %d", ask);
		for (int end = 0; end < 2; end++) {
			tl = sizeof(ti);
			CHECK(getsockopt(end ? afd : cfd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0, "TCP_INFO");
			CHECK(!!(ti.tcpi_options & 8) == (ask == 1), "tcp_ecn %d: ECN %s on the %s end", ask,
			      ti.tcpi_options & 8 ? "negotiated" : "not negotiated", end ? "accepting" : "connecting");
		}
		/* The receiver saw the data ECN-capable. */
		if (ask == 1)
			CHECK(ti.tcpi_options & 16, "no ECN code point seen on the accepting end");
		close(afd);
		close(cfd);
		close(lfd);
	}
	write_setting("/proc/sys/net/ipv4/tcp_ecn", "2");
	printf("tcp_sock: ECN negotiated by the setting\n");
	fflush(stdout);
}

static volatile sig_atomic_t sigurg_seen;

static void on_sigurg(int sig)
{
	(void)sig;
	sigurg_seen++;
}

/* Everything fd wrote is acknowledged, so it all sits in the peer's receive queue. */
static int all_acked(int fd)
{
	for (int i = 0; i < 2500; i++) {
		int q = -1;

		if (ioctl(fd, TIOCOUTQ, &q) == 0 && q == 0)
			return 1;
		usleep(2000);
	}
	return 0;
}

/*
 * Urgent data: the writes of each row go out in order ("!" marks one sent
 * with MSG_OOB, whose last byte becomes the urgent byte); the reader then
 * sees the normal reads listed, each ending at the urgent mark, with the
 * urgent byte between them read out of band (or in line with SO_OOBINLINE),
 * SIOCATMARK true at the mark, FIONREAD counting to the mark, POLLPRI and
 * SIGURG for the owner.
 */
static void urgent_part(void)
{
	static const struct {
		const char *name;
		int oobinline;
		const char *writes[5];
		const char *reads[2];
		int oob; /* the out-of-band read's byte, or -errno */
	} cases[] = {
		{ "one urgent byte", 0, { "ab", "!X", "cd" }, { "ab", "cd" }, 'X' },
		{ "the last byte of an out-of-band write", 0, { "ab", "!XYZ", "cd" }, { "abXY", "cd" }, 'Z' },
		{ "an urgent byte first", 0, { "!X", "cd" }, { "", "cd" }, 'X' },
		{ "an urgent byte last", 0, { "ab", "!X" }, { "ab", "" }, 'X' },
		{ "a newer mark leaves the older byte in the stream", 0, { "a", "!X", "b", "!Y", "c" }, { "aXb", "c" },
		  'Y' },
		{ "kept in line", 1, { "ab", "!X", "cd" }, { "ab", "Xcd" }, -EINVAL },
	};
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sigurg;
	sigaction(SIGURG, &sa, NULL);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *name = cases[i].name;
		int port, lfd = listener(0, 4, &port), cfd = connect_to(port), afd = accept(lfd, NULL, NULL);
		int one = 1, v = -1, expect_avail;
		char buf[64], c = 0;
		struct pollfd p = { .fd = afd, .events = POLLIN | POLLPRI };
		struct iovec iov = { .iov_base = &c, .iov_len = 1 };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1 };
		ssize_t n;

		CHECK(cfd >= 0 && afd >= 0, "%s: connection: %s", name, strerror(errno));
		if (cfd < 0 || afd < 0)
			continue;
		CHECK(fcntl(afd, F_SETOWN, getpid()) == 0, "%s: F_SETOWN: %s", name, strerror(errno));
		if (cases[i].oobinline)
			CHECK(setsockopt(afd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one)) == 0, "SO_OOBINLINE");
		/* Nothing urgent yet. */
		CHECK(recv(afd, &c, 1, MSG_OOB | MSG_DONTWAIT) < 0 && errno == EINVAL, "%s: early MSG_OOB: errno %d",
		      name, errno);
		sigurg_seen = 0;
		for (int w = 0; w < 5 && cases[i].writes[w]; w++) {
			const char *text = cases[i].writes[w];
			int oob = text[0] == '!';

			text += oob;
			CHECK(send(cfd, text, strlen(text), oob ? MSG_OOB : 0) == (ssize_t)strlen(text), "%s: send %s: %s",
			      name, text, strerror(errno));
		}
		CHECK(all_acked(cfd), "%s: data not acknowledged", name);
		CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLPRI), "%s: poll %x without POLLPRI", name, p.revents);
		CHECK(sigurg_seen > 0, "%s: no SIGURG for the owner", name);
		expect_avail = (int)strlen(cases[i].reads[0]);
		if (cases[i].oobinline)
			expect_avail += (int)strlen(cases[i].reads[1]);
		CHECK(ioctl(afd, FIONREAD, &v) == 0 && v == expect_avail, "%s: FIONREAD %d, not %d", name, v,
		      expect_avail);
		CHECK(ioctl(afd, SIOCATMARK, &v) == 0 && v == !cases[i].reads[0][0], "%s: SIOCATMARK %d first", name,
		      v);
		if (cases[i].reads[0][0]) {
			n = recv(afd, buf, sizeof(buf), MSG_DONTWAIT);
			CHECK(n == (ssize_t)strlen(cases[i].reads[0]) && !memcmp(buf, cases[i].reads[0], (size_t)n),
			      "%s: first read %zd \"%.*s\"", name, n, n > 0 ? (int)n : 0, buf);
		}
		CHECK(ioctl(afd, SIOCATMARK, &v) == 0 && v == 1, "%s: SIOCATMARK %d at the mark", name, v);
		if (cases[i].oob >= 0) {
			CHECK(recv(afd, &c, 1, MSG_OOB | MSG_PEEK) == 1 && c == cases[i].oob, "%s: peek at the urgent byte",
			      name);
			c = 0;
			n = recvmsg(afd, &mh, MSG_OOB);
			CHECK(n == 1 && c == cases[i].oob && (mh.msg_flags & MSG_OOB), "%s: MSG_OOB %zd '%c' flags %x",
			      name, n, c, mh.msg_flags);
		}
		/* The byte is read once; kept in line it is never out of band. */
		n = recv(afd, &c, 1, MSG_OOB);
		CHECK(n < 0 && errno == EINVAL, "%s: MSG_OOB again: %zd errno %d", name, n, errno);
		CHECK(!(poll(&p, 1, 0) == 1 && (p.revents & POLLPRI)) || cases[i].oobinline,
		      "%s: POLLPRI after the read", name);
		shutdown(cfd, SHUT_WR);
		n = read_full(afd, (unsigned char *)buf, sizeof(buf));
		CHECK(n == (ssize_t)strlen(cases[i].reads[1]) && !memcmp(buf, cases[i].reads[1], (size_t)n),
		      "%s: second read %zd \"%.*s\"", name, n, n > 0 ? (int)n : 0, buf);
		CHECK(ioctl(afd, SIOCATMARK, &v) == 0 && v == 0, "%s: SIOCATMARK %d past the mark", name, v);
		close(afd);
		close(cfd);
		close(lfd);
	}
	signal(SIGURG, SIG_DFL);
	printf("tcp_sock: urgent data\n");
	fflush(stdout);
}

/* System-wide settings, opened before the program leaves the first namespace (only it shows them). */
static int fastopen_fd = -1, fastopen_key_fd = -1;
/* net.ipv4.tcp_invalid_ratelimit, a system-wide row: opened before the namespace changes. */
static int ratelimit_fd = -1;

static int put_text(int fd, const char *text)
{
	return pwrite(fd, text, strlen(text), 0) == (ssize_t)strlen(text) ? 0 : -1;
}

static int get_text(int fd, char *buf, size_t len)
{
	ssize_t n = pread(fd, buf, len - 1, 0);

	buf[n > 0 ? n : 0] = 0;
	return n > 0 ? (int)n : -1;
}

#ifndef TCPI_OPT_SYN_DATA
#define TCPI_OPT_SYN_DATA 32
#endif

/*
 * Fast Open: the first connect by sendto(MSG_FASTOPEN) asks the listener
 * (TCP_FASTOPEN set) for a cookie and sends its data after the handshake;
 * the next ones carry the data in the SYN, accepted by the listener; a new
 * key makes the old cookie fail (the data still arrives, after the
 * handshake) and brings a new one. The key file's form and its errors.
 */
static void fastopen_part(void)
{
	static const struct {
		const char *name;
		const char *new_key;
		int nonblock;
		long long reqd, passive, passive_fail, active, active_fail;
	} cases[] = {
		{ "the first connect asks for a cookie", NULL, 0, 1, 0, 0, 0, 0 },
		{ "the cookie lets the data ride in the SYN", NULL, 0, 0, 1, 0, 1, 0 },
		{ "a non-blocking sendto returns with the data sent", NULL, 1, 0, 1, 0, 1, 0 },
		{ "a new key: the old cookie fails", "00000001-00000002-00000003-00000004", 0, 0, 0, 1, 0, 1 },
		{ "the cookie of the new key", NULL, 0, 0, 1, 0, 1, 0 },
	};
	static const char *const labels[] = { "TCPFastOpenCookieReqd", "TCPFastOpenPassive", "TCPFastOpenPassiveFail",
					      "TCPFastOpenActive", "TCPFastOpenActiveFail" };
	char saved[16], key[64];
	int port, lfd, qlen = 5, v = -1;
	socklen_t len = sizeof(v);

	CHECK(fastopen_fd >= 0 && fastopen_key_fd >= 0, "tcp_fastopen settings not opened: %s", strerror(errno));
	if (fastopen_fd < 0 || fastopen_key_fd < 0)
		return;
	CHECK(get_text(fastopen_fd, saved, sizeof(saved)) > 0 && atoi(saved) == 1, "tcp_fastopen: %s, not 1", saved);
	CHECK(put_text(fastopen_fd, "3") == 0, "tcp_fastopen 3: %s", strerror(errno));
	lfd = listener(0, 8, &port);
	CHECK(setsockopt(lfd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)) == 0, "TCP_FASTOPEN: %s", strerror(errno));
	CHECK(getsockopt(lfd, IPPROTO_TCP, TCP_FASTOPEN, &v, &len) == 0 && v == 5, "TCP_FASTOPEN reads %d", v);
	qlen = -1;
	CHECK(setsockopt(lfd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)) < 0 && errno == EINVAL,
	      "TCP_FASTOPEN -1: errno %d", errno);
	/* The listener enabled Fast Open: a key was drawn. */
	CHECK(get_text(fastopen_key_fd, key, sizeof(key)) == 36 && key[8] == '-' && key[17] == '-' && key[26] == '-' &&
		      strcmp(key, "00000000-00000000-00000000-00000000\n"),
	      "tcp_fastopen_key reads \"%s\"", key);
	CHECK(put_text(fastopen_key_fd, "1-2-3") < 0 && errno == EINVAL, "a key of three groups: errno %d", errno);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *name = cases[i].name;
		struct sockaddr_in a = sin_of("127.0.0.1", port);
		char msg[64], got[64];
		long long before[5];
		int fd = socket(AF_INET, SOCK_STREAM, 0), afd, n;
		struct tcp_info ti;
		socklen_t tl = sizeof(ti);

		if (cases[i].new_key) {
			char want[64];

			CHECK(put_text(fastopen_key_fd, cases[i].new_key) == 0, "%s: write the key: %s", name,
			      strerror(errno));
			snprintf(want, sizeof(want), "%s\n", cases[i].new_key);
			CHECK(get_text(fastopen_key_fd, key, sizeof(key)) > 0 && !strcmp(key, want),
			      "%s: the key reads back \"%s\"", name, key);
		}
		for (int c = 0; c < 5; c++)
			before[c] = stat_of("netstat", "TcpExt", labels[c]);
		n = snprintf(msg, sizeof(msg), "fast open %zu", i);
		CHECK(sendto(fd, msg, (size_t)n, MSG_FASTOPEN | (cases[i].nonblock ? MSG_DONTWAIT : 0),
			     (struct sockaddr *)&a, sizeof(a)) == n,
		      "%s: sendto: %s", name, strerror(errno));
		afd = accept(lfd, NULL, NULL);
		CHECK(afd >= 0, "%s: accept: %s", name, strerror(errno));
		CHECK(read_full(afd, (unsigned char *)got, n) == n && !memcmp(got, msg, (size_t)n), "%s: data", name);
		if (cases[i].nonblock) {
			struct pollfd p = { .fd = fd, .events = POLLOUT };

			CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT), "%s: connection: %x", name, p.revents);
		}
		/* Data and replies flow both ways afterwards. */
		CHECK(write(afd, "ok", 2) == 2 && read_full(fd, (unsigned char *)got, 2) == 2 && !memcmp(got, "ok", 2),
		      "%s: reply", name);
		for (int c = 0; c < 5; c++) {
			const long long want[5] = { cases[i].reqd, cases[i].passive, cases[i].passive_fail, cases[i].active,
						    cases[i].active_fail };

			CHECK(stat_of("netstat", "TcpExt", labels[c]) - before[c] == want[c], "%s: %s moved by %lld, not %lld",
			      name, labels[c], stat_of("netstat", "TcpExt", labels[c]) - before[c], want[c]);
		}
		CHECK(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 &&
			      !!(ti.tcpi_options & TCPI_OPT_SYN_DATA) == !!cases[i].active,
		      "%s: TCP_INFO options %x", name, ti.tcpi_options);
		/*
		 * Connected now: another Fast Open send is refused, unless the
		 * connect was left in progress, which it now completes.
		 */
		errno = 0;
		n = (int)sendto(fd, msg, 1, MSG_FASTOPEN, (struct sockaddr *)&a, sizeof(a));
		CHECK(cases[i].nonblock ? n == 1 : (n < 0 && errno == EISCONN), "%s: sendto again: %d errno %d", name, n,
		      errno);
		close(afd);
		close(fd);
	}
	close(lfd);
	put_text(fastopen_fd, saved);
	printf("tcp_sock: fast open\n");
	fflush(stdout);
}

/* Sets (or with key NULL deletes) the MD5 key of fd for peer 127.0.0.1. */
static int md5_key(int fd, const char *key, int family)
{
	struct tcp_md5sig m;
	struct sockaddr_in *a = (struct sockaddr_in *)&m.tcpm_addr;

	memset(&m, 0, sizeof(m));
	*a = sin_of("127.0.0.1", 0);
	a->sin_family = (sa_family_t)family;
	m.tcpm_keylen = key ? (uint16_t)strlen(key) : 0;
	if (key)
		memcpy(m.tcpm_key, key, strlen(key));
	return setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &m, sizeof(m));
}

/*
 * MD5 signatures: with the same key on both ends a connection is made and
 * carries data both ways; a different key, or a key on one end only, gets
 * the SYN dropped (and counted) and no connection. The option's errors.
 */
static void md5_part(void)
{
	static const struct {
		const char *name;
		const char *client, *server;
		const char *counter; /* the drop counted, or NULL: the connection works */
	} cases[] = {
		{ "matching keys", "tcp-md5-secret", "tcp-md5-secret", NULL },
		{ "a mismatched key", "tcp-md5-secret", "another-secret", "TCPMD5Failure" },
		{ "a key on the connecting end only", "tcp-md5-secret", NULL, "TCPMD5Unexpected" },
		{ "a key on the listening end only", NULL, "tcp-md5-secret", "TCPMD5NotFound" },
	};
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct tcp_md5sig m;

	memset(&m, 0, sizeof(m));
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &m, sizeof(m) - 1) < 0 && errno == EINVAL, "short TCP_MD5SIG");
	CHECK(md5_key(fd, "k", AF_INET6) < 0 && errno == EINVAL, "TCP_MD5SIG for another family: errno %d", errno);
	CHECK(md5_key(fd, NULL, AF_INET) < 0 && errno == ENOENT, "deleting a missing key: errno %d", errno);
	m.tcpm_keylen = 81;
	((struct sockaddr_in *)&m.tcpm_addr)->sin_family = AF_INET;
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &m, sizeof(m)) < 0 && errno == EINVAL, "an 81-byte key accepted");
	CHECK(md5_key(fd, "k", AF_INET) == 0 && md5_key(fd, NULL, AF_INET) == 0, "add and delete a key: %s",
	      strerror(errno));
	close(fd);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *name = cases[i].name;
		int port, lfd = listener(0, 4, &port), cfd = socket(AF_INET, SOCK_STREAM, 0), afd = -1, r;
		struct sockaddr_in a = sin_of("127.0.0.1", port);
		long long drops0 = cases[i].counter ? stat_of("netstat", "TcpExt", cases[i].counter) : 0;
		struct pollfd p = { .fd = cfd, .events = POLLOUT };
		char buf[8];

		if (cases[i].server)
			CHECK(md5_key(lfd, cases[i].server, AF_INET) == 0, "%s: listener key: %s", name, strerror(errno));
		if (cases[i].client)
			CHECK(md5_key(cfd, cases[i].client, AF_INET) == 0, "%s: client key: %s", name, strerror(errno));
		fcntl(cfd, F_SETFL, O_NONBLOCK);
		r = connect(cfd, (struct sockaddr *)&a, sizeof(a));
		CHECK(r == 0 || errno == EINPROGRESS, "%s: connect: %s", name, strerror(errno));
		if (!cases[i].counter) {
			CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLOUT) && !(p.revents & POLLERR), "%s: poll %x", name,
			      p.revents);
			afd = accept(lfd, NULL, NULL);
			fcntl(cfd, F_SETFL, 0);
			CHECK(afd >= 0 && write(cfd, "ping", 4) == 4 && read_full(afd, (unsigned char *)buf, 4) == 4 &&
				      write(afd, "pong", 4) == 4 && read_full(cfd, (unsigned char *)buf, 4) == 4 &&
				      !memcmp(buf, "pong", 4),
			      "%s: data over the signed connection", name);
		} else {
			for (int w = 0; w < 5000 && stat_of("netstat", "TcpExt", cases[i].counter) == drops0; w++)
				usleep(1000);
			CHECK(stat_of("netstat", "TcpExt", cases[i].counter) > drops0, "%s: %s did not move", name,
			      cases[i].counter);
			/* The SYN went nowhere: nothing to accept, the connect still waits. */
			CHECK(poll(&p, 1, 0) == 0, "%s: the connect finished: %x", name, p.revents);
			fcntl(lfd, F_SETFL, O_NONBLOCK);
			CHECK(accept(lfd, NULL, NULL) < 0 && errno == EAGAIN, "%s: a connection to accept", name);
		}
		if (afd >= 0)
			close(afd);
		close(cfd);
		close(lfd);
	}
	printf("tcp_sock: md5 signatures\n");
	fflush(stdout);
}

/*
 * The "tcp_metrics" generic-netlink family, spelled out (the C library has
 * no headers of it): the Fast Open client's entry for 127.0.0.1 is listed
 * by a dump and found by a request, with its cookie; unknown peers,
 * requests without an address and short addresses get their errors; an
 * entry deleted is gone, and deleting with no address flushes the lot.
 */
#define NL_GENERIC 16
#define GENL_CTRL_ID 16
#define GENL_CTRL_GETFAMILY 3
#define GENL_CTRL_FAMILY_ID 1
#define GENL_CTRL_FAMILY_NAME 2
#define TM_CMD_GET 1
#define TM_CMD_DEL 2
#define TM_ADDR_IPV4 1
#define TM_ADDR_IPV6 2
#define TM_AGE 3
#define TM_FOPEN_COOKIE 10
#define TM_SADDR_IPV4 11

struct tm_attr {
	uint16_t type, len;
	const void *data;
};

/* Sends one generic-netlink request; flags besides the request bit as given. */
static int genl_send(int fd, uint16_t family, uint8_t cmd, uint16_t flags, const struct tm_attr *at, int n)
{
	char req[256] = { 0 };
	uint32_t len = 16 + 4;

	for (int i = 0; i < n; i++) {
		uint16_t alen = (uint16_t)(4 + at[i].len);

		memcpy(req + len, &alen, 2);
		memcpy(req + len + 2, &at[i].type, 2);
		memcpy(req + len + 4, at[i].data, at[i].len);
		len += (alen + 3u) & ~3u;
	}
	uint16_t nlflags = (uint16_t)(1 | flags);
	uint32_t seq = 7;

	memcpy(req, &len, 4);
	memcpy(req + 4, &family, 2);
	memcpy(req + 6, &nlflags, 2);
	memcpy(req + 8, &seq, 4);
	req[16] = (char)cmd;
	req[17] = 1;
	return send(fd, req, len, 0) == (ssize_t)len ? 0 : -errno;
}

/* The attribute of a generic-netlink message (after its 4-byte header), or NULL. */
static const unsigned char *genl_attr(const char *msg, uint32_t msglen, uint16_t type, uint16_t *alen)
{
	uint32_t off = 16 + 4;

	while (off + 4 <= msglen) {
		uint16_t l, t;

		memcpy(&l, msg + off, 2);
		memcpy(&t, msg + off + 2, 2);
		if (l < 4 || off + l > msglen)
			break;
		if ((t & 0x3fff) == type) {
			*alen = (uint16_t)(l - 4);
			return (const unsigned char *)msg + off + 4;
		}
		off += (l + 3u) & ~3u;
	}
	return NULL;
}

/* A request's answer: 0 or -errno from an error message, or 1 with the reply in ans. */
static int genl_answer(int fd, char *ans, size_t len, uint32_t *anslen)
{
	ssize_t n = recv(fd, ans, len, 0);
	uint16_t type;
	int32_t err;

	if (n < 16)
		return -EIO;
	memcpy(&type, ans + 4, 2);
	*anslen = (uint32_t)n;
	if (type == 2) {
		memcpy(&err, ans + 16, 4);
		return err;
	}
	return 1;
}

static int tm_family(int fd)
{
	char ans[4096];
	uint32_t len;
	uint16_t alen, id = 0;
	struct tm_attr name = { GENL_CTRL_FAMILY_NAME, 12, "tcp_metrics" };

	if (genl_send(fd, GENL_CTRL_ID, GENL_CTRL_GETFAMILY, 0, &name, 1) < 0 || genl_answer(fd, ans, sizeof(ans), &len) != 1)
		return -1;
	const unsigned char *a = genl_attr(ans, len, GENL_CTRL_FAMILY_ID, &alen);

	if (!a || alen != 2)
		return -1;
	memcpy(&id, a, 2);
	return id;
}

/*
 * Who may ask: anyone may read the cache; deleting takes CAP_NET_ADMIN in
 * the initial user namespace, the owner of a namespace of its own included. A child
 * makes its request as user 1000, as the owner of a user and network
 * namespace of its own, or as the owner of a user namespace alone (still
 * in this network namespace), and exits with the negated answer.
 */
static void metrics_rights(void)
{
	static const struct {
		const char *name;
		int how; /* 0: user 1000; 1: new user and network namespace; 2: new user namespace only */
		uint8_t cmd;
		int expect;
	} cases[] = {
		{ "user 1000 reads", 0, TM_CMD_GET, -ESRCH },
		{ "user 1000 cannot delete", 0, TM_CMD_DEL, -EPERM },
		{ "the owner of a namespace of its own cannot delete", 1, TM_CMD_DEL, -EPERM },
		{ "the owner of a user namespace alone cannot delete here", 2, TM_CMD_DEL, -EPERM },
	};
	uint32_t other = htonl(0x7f000002);

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();

		if (pid == 0) {
			char ans[4096];
			uint32_t len;
			int r = -EIO, fd, fam;

			if (cases[i].how == 0 && (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000)))
				_exit(200);
			if (cases[i].how == 1 && unshare(CLONE_NEWUSER | CLONE_NEWNET))
				_exit(201);
			if (cases[i].how == 2 && unshare(CLONE_NEWUSER))
				_exit(202);
			fd = socket(AF_NETLINK, SOCK_RAW, NL_GENERIC);
			fam = fd >= 0 ? tm_family(fd) : -1;
			if (fam <= 0)
				_exit(203);
			const struct tm_attr peer = { TM_ADDR_IPV4, 4, &other };

			/* A read asks for one unknown peer; a delete has no address (a flush). */
			r = genl_send(fd, (uint16_t)fam, cases[i].cmd, 4 /* ack */, &peer, cases[i].cmd == TM_CMD_GET);
			if (r == 0)
				r = genl_answer(fd, ans, sizeof(ans), &len);
			_exit(r <= 0 && r > -200 ? -r : 204);
		}
		int status = 0;

		CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status), "tcp_metrics %s: no child",
		      cases[i].name);
		CHECK(WEXITSTATUS(status) == -cases[i].expect, "tcp_metrics %s: %d, not %d", cases[i].name,
		      -WEXITSTATUS(status), cases[i].expect);
	}
}

static void metrics_part(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, NL_GENERIC), fam;
	uint32_t lo = htonl(INADDR_LOOPBACK), other = htonl(0x7f000002), len = 0;
	char ans[8192];
	uint16_t alen;

	CHECK(fd >= 0, "generic netlink socket: %s", strerror(errno));
	if (fd < 0)
		return;
	fam = tm_family(fd);
	CHECK(fam > 0, "no \"tcp_metrics\" family");
	if (fam <= 0) {
		close(fd);
		return;
	}
	/* The dump lists the Fast Open client's entry with the cookie it learned. */
	int entries = 0, with_cookie = 0, done = 0;

	CHECK(genl_send(fd, (uint16_t)fam, TM_CMD_GET, 0x300, NULL, 0) == 0, "dump request");
	while (!done) {
		ssize_t n = recv(fd, ans, sizeof(ans), 0);

		if (n <= 0)
			break;
		for (uint32_t off = 0; off + 16 <= (uint32_t)n;) {
			uint32_t mlen;
			uint16_t type;

			memcpy(&mlen, ans + off, 4);
			memcpy(&type, ans + off + 4, 2);
			if (mlen < 16 || off + mlen > (uint32_t)n)
				break;
			if (type == 3 || type == 2) {
				done = 1;
				break;
			}
			const unsigned char *a = genl_attr(ans + off, mlen, TM_ADDR_IPV4, &alen);

			if (a && alen == 4 && !memcmp(a, &lo, 4)) {
				entries++;
				with_cookie += genl_attr(ans + off, mlen, TM_FOPEN_COOKIE, &alen) && alen >= 4;
				CHECK(genl_attr(ans + off, mlen, TM_AGE, &alen) && alen == 8, "an entry without its age");
			}
			off += (mlen + 3u) & ~3u;
		}
	}
	CHECK(entries >= 1 && with_cookie >= 1, "dump: %d entries for 127.0.0.1, %d with a cookie", entries, with_cookie);

	static const unsigned char v6_short[8] = { 0 };
	static const uint16_t saddr_short = 1;
	const struct tm_attr get_lo = { TM_ADDR_IPV4, 4, &lo };
	static const struct {
		const char *name;
		uint8_t cmd;
		int nattr;
		struct tm_attr attr[2];
		int expect; /* 1: a reply for 127.0.0.1 */
	} cases[] = {
		{ "get 127.0.0.1", TM_CMD_GET, 1, { { TM_ADDR_IPV4, 4, NULL } }, 1 },
		{ "get 127.0.0.2", TM_CMD_GET, 1, { { TM_ADDR_IPV4, 4, NULL } }, -ESRCH },
		{ "get without an address", TM_CMD_GET, 0, { { 0 } }, -EAFNOSUPPORT },
		{ "get with an 8-byte IPv6 address", TM_CMD_GET, 1, { { TM_ADDR_IPV6, 8, v6_short } }, -EINVAL },
		/* Refused by the attribute check as too short for its type, never read past its end. */
		{ "get with a 2-byte source", TM_CMD_GET, 2, { { TM_ADDR_IPV4, 4, NULL }, { TM_SADDR_IPV4, 2, &saddr_short } },
		  -ERANGE },
		{ "delete 127.0.0.2", TM_CMD_DEL, 1, { { TM_ADDR_IPV4, 4, NULL } }, -ESRCH },
		{ "delete 127.0.0.1", TM_CMD_DEL, 1, { { TM_ADDR_IPV4, 4, NULL } }, 0 },
		{ "get 127.0.0.1 once deleted", TM_CMD_GET, 1, { { TM_ADDR_IPV4, 4, NULL } }, -ESRCH },
		{ "delete everything", TM_CMD_DEL, 0, { { 0 } }, 0 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct tm_attr at[2];
		int r;

		for (int k = 0; k < cases[i].nattr; k++) {
			at[k] = cases[i].attr[k];
			if (!at[k].data)
				at[k].data = strstr(cases[i].name, "127.0.0.2") ? (const void *)&other : get_lo.data;
		}
		r = genl_send(fd, (uint16_t)fam, cases[i].cmd, 4 /* ack */, at, cases[i].nattr);
		if (r == 0)
			r = genl_answer(fd, ans, sizeof(ans), &len);
		if (r == 1) {
			const unsigned char *a = genl_attr(ans, len, TM_ADDR_IPV4, &alen);

			if (!a || alen != 4 || memcmp(a, &lo, 4))
				r = -EBADMSG;
			else
				genl_answer(fd, ans, sizeof(ans), &len); /* the ack after the reply */
		}
		CHECK(r == cases[i].expect, "tcp_metrics %s: %d, not %d", cases[i].name, r, cases[i].expect);
	}
	close(fd);
	metrics_rights();
	printf("tcp_sock: tcp_metrics over generic netlink\n");
	fflush(stdout);
}

/*
 * The TCP rows of /proc/sys/net/ipv4: the default each shows, a value written
 * and read back, and the values its bounds refuse. System-wide rows are
 * reached through descriptors opened in the first namespace (this one has no
 * such files); every row is put back as it was.
 */
struct setting_case {
	const char *name;
	int system_wide;
	const char *dflt;
	const char *good;
	const char *bad[2];
	int bad_errno;
};

static const struct setting_case setting_cases[] = {
	{ "tcp_keepalive_time", 0, "7200", "600", { "x" }, EINVAL },
	{ "tcp_keepalive_probes", 0, "9", "4", { NULL }, 0 },
	{ "tcp_keepalive_intvl", 0, "75", "30", { NULL }, 0 },
	{ "tcp_syn_retries", 0, "6", "127", { "0", "128" }, EINVAL },
	{ "tcp_synack_retries", 0, "5", "2", { NULL }, 0 },
	{ "tcp_reordering", 0, "3", "6", { NULL }, 0 },
	{ "tcp_retries1", 0, "3", "255", { "256" }, EINVAL },
	{ "tcp_orphan_retries", 0, "0", "2", { NULL }, 0 },
	{ "tcp_fin_timeout", 0, "60", "30", { NULL }, 0 },
	{ "tcp_fwmark_accept", 0, "0", "1", { NULL }, 0 },
	{ "tcp_l3mdev_accept", 0, "0", "1", { "2", "-1" }, EINVAL },
	{ "tcp_tw_recycle", 1, "0", "1", { NULL }, 0 },
	{ "tcp_abort_on_overflow", 1, "0", "1", { NULL }, 0 },
	{ "tcp_adv_win_scale", 1, "1", "-31", { "32", "-32" }, EINVAL },
	{ "tcp_workaround_signed_windows", 1, "0", "1", { NULL }, 0 },
	{ "tcp_congestion_control", 1, "cubic", "reno", { "nonesuch" }, ENOENT },
	{ "tcp_allowed_congestion_control", 1, "cubic reno", "reno", { "reno nonesuch" }, ENOENT },
	{ "tcp_available_congestion_control", 1, "cubic reno", NULL, { NULL }, 0 },
};

#define SETTING_CASES (int)(sizeof(setting_cases) / sizeof(setting_cases[0]))

/* Descriptors of the system-wide rows, opened before the namespace changes. */
static int setting_fd[SETTING_CASES];
/* What opening a read-only row for writing gave there. */
static int setting_writable[SETTING_CASES], setting_writable_errno[SETTING_CASES];

static void open_system_settings(void)
{
	for (int i = 0; i < SETTING_CASES; i++) {
		char path[96];

		setting_fd[i] = -1;
		if (!setting_cases[i].system_wide)
			continue;
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", setting_cases[i].name);
		setting_fd[i] = open(path, setting_cases[i].good ? O_RDWR : O_RDONLY);
		if (!setting_cases[i].good) {
			setting_writable[i] = open(path, O_WRONLY);
			setting_writable_errno[i] = errno;
			if (setting_writable[i] >= 0)
				close(setting_writable[i]);
		}
	}
}

/* The row's text without its newline, or "" when unreadable. */
static void setting_text(int i, char *buf, size_t len)
{
	char path[96];
	int fd = setting_fd[i];

	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", setting_cases[i].name);
	if (!setting_cases[i].system_wide)
		fd = open(path, O_RDONLY);
	if (fd < 0 || get_text(fd, buf, len) < 0)
		buf[0] = 0;
	if (!setting_cases[i].system_wide && fd >= 0)
		close(fd);
	buf[strcspn(buf, "\n")] = 0;
}

/* Writes the row; 0 or -errno. */
static int setting_put(int i, const char *value)
{
	char path[96];
	int fd = setting_fd[i], ret;

	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", setting_cases[i].name);
	if (!setting_cases[i].system_wide)
		fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ret = pwrite(fd, value, strlen(value), 0) == (ssize_t)strlen(value) ? 0 : -errno;
	if (!setting_cases[i].system_wide)
		close(fd);
	return ret;
}

static int setting_index(const char *name)
{
	for (int i = 0; i < SETTING_CASES; i++)
		if (!strcmp(setting_cases[i].name, name))
			return i;
	fail("no setting row %s", name);
	return 0;
}

static void settings_part(void)
{
	char text[256], path[96];

	for (int i = 0; i < SETTING_CASES; i++) {
		const struct setting_case *c = &setting_cases[i];

		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", c->name);
		if (c->system_wide) {
			CHECK(setting_fd[i] >= 0, "%s: not in the first namespace", c->name);
			CHECK(access(path, F_OK) < 0 && errno == ENOENT, "%s: present in a new namespace", c->name);
		}
		setting_text(i, text, sizeof(text));
		CHECK(!strcmp(text, c->dflt), "%s: \"%s\", not \"%s\"", c->name, text, c->dflt);
		if (!c->good) {
			/* Read only, even for root. */
			CHECK(setting_writable[i] < 0 && setting_writable_errno[i] == EACCES,
			      "%s: opened for writing (errno %d)", c->name, setting_writable_errno[i]);
			continue;
		}
		CHECK(setting_put(i, c->good) == 0, "%s: writing %s: %s", c->name, c->good, strerror(errno));
		setting_text(i, text, sizeof(text));
		CHECK(!strcmp(text, c->good), "%s: reads \"%s\" after writing %s", c->name, text, c->good);
		for (int b = 0; b < 2 && c->bad[b]; b++) {
			int err = setting_put(i, c->bad[b]);

			CHECK(err == -c->bad_errno, "%s: writing %s gave %d, not %d", c->name, c->bad[b], err, -c->bad_errno);
			setting_text(i, text, sizeof(text));
			CHECK(!strcmp(text, c->good), "%s: refused %s changed it to \"%s\"", c->name, c->bad[b], text);
		}
		CHECK(setting_put(i, c->dflt) == 0, "%s: putting back %s", c->name, c->dflt);
	}
	/* The default algorithm is what new sockets get. */
	{
		int cc = setting_index("tcp_congestion_control");
		char name[16] = "";
		socklen_t len = sizeof(name);
		int fd;

		CHECK(setting_put(cc, "reno") == 0, "tcp_congestion_control reno");
		fd = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) == 0 && !strcmp(name, "reno"),
		      "a new socket's algorithm after the default became reno: \"%s\"", name);
		close(fd);
		CHECK(setting_put(cc, "cubic") == 0, "tcp_congestion_control back to cubic");
		setting_text(setting_index("tcp_available_congestion_control"), name, sizeof(name));
		CHECK(!strcmp(name, "cubic reno"), "the default moved to the head of the list: \"%s\"", name);
	}
	printf("tcp_sock: settings\n");
	fflush(stdout);
}

/*
 * A socket that sets nothing of its own reads the namespace's keepalive,
 * SYN-retry and FIN-WAIT-2 settings through its options; a FIN-WAIT-2
 * lifetime above the namespace's reads back as that default.
 */
static void setting_options_part(void)
{
	static const struct {
		const char *row;
		const char *value;
		int option;
		int expect;
	} cases[] = {
		{ "tcp_keepalive_time", "1234", TCP_KEEPIDLE, 1234 },
		{ "tcp_keepalive_intvl", "17", TCP_KEEPINTVL, 17 },
		{ "tcp_keepalive_probes", "5", TCP_KEEPCNT, 5 },
		{ "tcp_syn_retries", "3", TCP_SYNCNT, 3 },
		{ "tcp_fin_timeout", "40", TCP_LINGER2, 40 },
	};
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int row = setting_index(cases[i].row), val = -1;
		socklen_t len = sizeof(val);

		CHECK(setting_put(row, cases[i].value) == 0, "%s %s", cases[i].row, cases[i].value);
		CHECK(getsockopt(fd, IPPROTO_TCP, cases[i].option, &val, &len) == 0 && val == cases[i].expect,
		      "option %d after %s = %s: %d", cases[i].option, cases[i].row, cases[i].value, val);
		if (cases[i].option == TCP_LINGER2) {
			int big = 1000;

			len = sizeof(val);
			CHECK(setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &big, sizeof(big)) == 0 &&
				      getsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &val, &len) == 0 && val == cases[i].expect,
			      "TCP_LINGER2 1000 reads %d, not the default %d", val, cases[i].expect);
		}
		CHECK(setting_put(row, setting_cases[row].dflt) == 0, "%s back", cases[i].row);
	}
	close(fd);
	printf("tcp_sock: options follow the namespace settings\n");
	fflush(stdout);
}

#ifndef TCP_REPAIR_WINDOW
#define TCP_REPAIR_WINDOW 29
#endif
#ifndef TCP_CC_INFO
#define TCP_CC_INFO 26
#endif

/*
 * The checks every TCP option shares, in their order: a short length, then
 * an unreadable value, then the option's own rules (repair mode before the
 * length of the repair window); options that are unknown or read-only are
 * refused. Reading compares the caller's length unsigned: a negative one
 * takes the whole value or record.
 */
static void option_checks_part(void)
{
	static const struct {
		const char *what;
		int option;
		int len;
		int bad_pointer;
		int err;
	} sets[] = {
		{ "a two-byte value", TCP_NODELAY, 2, 0, EINVAL },
		{ "an unreadable value", TCP_NODELAY, 4, 1, EFAULT },
		{ "an MD5 key of two bytes", TCP_MD5SIG, 2, 0, EINVAL },
		{ "repair options outside repair mode", TCP_REPAIR_OPTIONS, 8, 0, EINVAL },
		{ "unreadable repair options", TCP_REPAIR_OPTIONS, 8, 1, EFAULT },
		{ "a short repair window", TCP_REPAIR_WINDOW, 2, 0, EINVAL },
		{ "a repair window outside repair mode", TCP_REPAIR_WINDOW, 8, 0, EPERM },
		{ "an unreadable repair window", TCP_REPAIR_WINDOW, 20, 1, EFAULT },
		{ "option 0", 0, 4, 0, ENOPROTOOPT },
		{ "the connection record", TCP_INFO, 4, 0, ENOPROTOOPT },
		{ "option 15", 15, 4, 0, ENOPROTOOPT },
		{ "the congestion control's record", TCP_CC_INFO, 4, 0, ENOPROTOOPT },
		{ "the saved SYN", TCP_SAVED_SYN, 4, 0, ENOPROTOOPT },
		{ "option 30", 30, 4, 0, ENOPROTOOPT },
	};
	static const struct {
		const char *what;
		int option;
		unsigned int want_len;
		int err;
	} gets[] = {
		{ "no delay", TCP_NODELAY, 4, 0 },
		{ "the connection record (168 bytes here)", TCP_INFO, 168, 0 },
		{ "the congestion control's name", TCP_CONGESTION, 16, 0 },
		{ "the congestion control's record", TCP_CC_INFO, 0, 0 },
		{ "the MD5 key", TCP_MD5SIG, 0, ENOPROTOOPT },
		{ "the repair options", TCP_REPAIR_OPTIONS, 0, ENOPROTOOPT },
		{ "option 30", 30, 0, ENOPROTOOPT },
	};
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	char buf[256];

	CHECK(fd >= 0, "socket: %s", strerror(errno));
	memset(buf, 0, sizeof(buf));
	for (unsigned int i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		errno = 0;
		CHECK(setsockopt(fd, IPPROTO_TCP, sets[i].option, sets[i].bad_pointer ? (void *)8 : buf,
				 (socklen_t)sets[i].len) < 0 &&
			      errno == sets[i].err,
		      "setting %s: errno %d, want %d", sets[i].what, errno, sets[i].err);
	}
	for (unsigned int i = 0; i < sizeof(gets) / sizeof(gets[0]); i++) {
		socklen_t len = (socklen_t)-1;
		int r;

		memset(buf, 0, sizeof(buf));
		errno = 0;
		r = getsockopt(fd, IPPROTO_TCP, gets[i].option, buf, &len);
		if (gets[i].err)
			CHECK(r < 0 && errno == gets[i].err, "reading %s: %d errno %d, want %d", gets[i].what, r, errno,
			      gets[i].err);
		else
			CHECK(r == 0 && len == gets[i].want_len, "reading %s with length -1: %d (%s) length %u, want %u",
			      gets[i].what, r, strerror(errno), (unsigned)len, gets[i].want_len);
	}
	close(fd);
	printf("tcp_sock: option checks in order\n");
	fflush(stdout);
}

/*
 * tcp_syn_retries bounds a connect whose SYNs are all dropped: ETIMEDOUT
 * after exactly that many retransmissions. With cookies off, a backlog-0
 * listener holding one connection and one kept request (its final ACK found
 * the accept queue full) drops every SYN at once, each counted in
 * TCPReqQFullDrop (no other socket moves it meanwhile; the kept request's
 * SYN-ACKs move the general retransmission counters, so the client's own
 * count is read from its TCP_INFO).
 */
static void syn_retries_part(void)
{
	int row = setting_index("tcp_syn_retries");

	CHECK(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "0") == 0, "tcp_syncookies 0: %s", strerror(errno));
	for (int retries = 1; retries <= 2; retries++) {
		char value[4];
		int port, lfd, first, held, fd, r;
		long long ovf0, qdrop0, ldrop0;
		struct sockaddr_in a;
		struct pollfd p;

		snprintf(value, sizeof(value), "%d", retries);
		CHECK(setting_put(row, value) == 0, "tcp_syn_retries %s", value);
		lfd = listener(0, 0, &port);
		a = sin_of("127.0.0.1", port);
		first = connect_to(port);
		CHECK(first >= 0, "the connection that fills the accept queue: %s", strerror(errno));
		p = (struct pollfd){ .fd = lfd, .events = POLLIN };
		CHECK(poll(&p, 1, 5000) == 1, "the first connection never reached the accept queue");
		ovf0 = stat_of("netstat", "TcpExt", "ListenOverflows");
		held = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		CHECK(connect(held, (struct sockaddr *)&a, sizeof(a)) < 0 && errno == EINPROGRESS,
		      "the connect whose request is kept: errno %d", errno);
		p = (struct pollfd){ .fd = held, .events = POLLOUT };
		CHECK(poll(&p, 1, 5000) == 1 && !(p.revents & (POLLERR | POLLHUP)), "the kept request's connect: %x",
		      p.revents);
		for (int i = 0; i < 100 && stat_of("netstat", "TcpExt", "ListenOverflows") == ovf0; i++)
			usleep(20000);
		CHECK(stat_of("netstat", "TcpExt", "ListenOverflows") > ovf0, "the kept request's final ACK overflowed nothing");
		qdrop0 = stat_of("netstat", "TcpExt", "TCPReqQFullDrop");
		ldrop0 = stat_of("netstat", "TcpExt", "ListenDrops");
		fd = socket(AF_INET, SOCK_STREAM, 0);
		r = connect(fd, (struct sockaddr *)&a, sizeof(a));
		CHECK(r < 0 && errno == ETIMEDOUT, "tcp_syn_retries %d: connect gave %d errno %d", retries, r, errno);
		CHECK(total_retrans_of(fd) == retries, "tcp_syn_retries %d: %lld retransmissions", retries,
		      total_retrans_of(fd));
		CHECK(stat_of("netstat", "TcpExt", "TCPReqQFullDrop") - qdrop0 == retries + 1,
		      "tcp_syn_retries %d: %lld SYNs dropped", retries,
		      stat_of("netstat", "TcpExt", "TCPReqQFullDrop") - qdrop0);
		CHECK(stat_of("netstat", "TcpExt", "ListenDrops") - ldrop0 >= retries + 1,
		      "tcp_syn_retries %d: ListenDrops moved by %lld", retries,
		      stat_of("netstat", "TcpExt", "ListenDrops") - ldrop0);
		close(fd);
		close(held);
		if (first >= 0)
			close(first);
		close(lfd);
	}
	CHECK(write_setting("/proc/sys/net/ipv4/tcp_syncookies", "1") == 0, "tcp_syncookies 1: %s", strerror(errno));
	CHECK(setting_put(row, "6") == 0, "tcp_syn_retries back to 6");
	printf("tcp_sock: tcp_syn_retries bounds a connect\n");
	fflush(stdout);
}

/*
 * TCP_DEFER_ACCEPT: seconds are kept as a count of SYN-ACK retransmissions
 * (time-outs of 1 s, doubling, at most 120 s) and read back as the seconds
 * those add up to. A listener with it offers no connection whose peer has
 * sent only its ACK (counted in TCPDeferAcceptDrop); the first data makes it.
 */
static void defer_accept_part(void)
{
	static const struct {
		int set, get;
	} cases[] = {
		{ 0, 0 }, { -5, 0 }, { 1, 1 }, { 3, 3 }, { 10, 15 }, { 100, 127 }, { 1000000, 127 + 248 * 120 },
	};
	int port, lfd, cfd, afd, val;
	socklen_t len = sizeof(val);
	long long drops0;
	struct pollfd p;
	char c = 0;

	lfd = listener(0, 4, &port);
	if (lfd < 0)
		return;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		val = cases[i].set;
		len = sizeof(val);
		CHECK(setsockopt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &val, sizeof(val)) == 0 &&
			      getsockopt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &val, &len) == 0 && val == cases[i].get,
		      "TCP_DEFER_ACCEPT %d reads %d, want %d", cases[i].set, val, cases[i].get);
	}
	val = 5;
	CHECK(setsockopt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &val, sizeof(val)) == 0, "TCP_DEFER_ACCEPT 5: %s",
	      strerror(errno));
	drops0 = stat_of("netstat", "TcpExt", "TCPDeferAcceptDrop");
	cfd = connect_to(port);
	CHECK(cfd >= 0, "connect to the deferring listener: %s", strerror(errno));
	if (cfd >= 0) {
		p.fd = lfd;
		p.events = POLLIN;
		CHECK(poll(&p, 1, 500) == 0, "the listener offers a connection that sent no data");
		CHECK(stat_of("netstat", "TcpExt", "TCPDeferAcceptDrop") - drops0 >= 1, "TCPDeferAcceptDrop not counted");
		CHECK(write(cfd, "x", 1) == 1, "write: %s", strerror(errno));
		CHECK(poll(&p, 1, 5000) == 1 && (p.revents & POLLIN), "the first data does not make the connection");
		afd = accept(lfd, NULL, NULL);
		CHECK(afd >= 0 && read(afd, &c, 1) == 1 && c == 'x', "the accepted connection does not hold the data");
		if (afd >= 0)
			close(afd);
		close(cfd);
	}
	close(lfd);
	printf("tcp_sock: deferred accept waits for data\n");
	fflush(stdout);
}

/*
 * A reader blocked in read() lets the input path copy what arrives straight
 * into its buffer (the prequeue worked through in its own context, or its
 * backlog): the data is whole and the direct copies are counted.
 */
static void direct_copy_part(void)
{
	enum { BYTES = 3000 };
	static unsigned char out[BYTES], in[BYTES];
	int port, lfd, cfd, afd;
	long long direct0, prequeued0, direct;
	pid_t pid;
	int status = 0;

	lfd = listener(0, 4, &port);
	if (lfd < 0)
		return;
	cfd = connect_to(port);
	afd = accept(lfd, NULL, NULL);
	CHECK(cfd >= 0 && afd >= 0, "direct copy connection: %s", strerror(errno));
	if (cfd < 0 || afd < 0)
		return;
	for (int i = 0; i < BYTES; i++)
		out[i] = (unsigned char)(i * 7 + 1);
	direct0 = stat_of("netstat", "TcpExt", "TCPDirectCopyFromPrequeue") +
		  stat_of("netstat", "TcpExt", "TCPDirectCopyFromBacklog");
	prequeued0 = stat_of("netstat", "TcpExt", "TCPPrequeued");
	pid = fork();
	if (pid == 0) {
		/* The reader is asleep in read() by the time this writes. */
		usleep(300000);
		_exit(write_full(cfd, out, BYTES) == BYTES ? 0 : 1);
	}
	CHECK(read_full(afd, in, BYTES) == BYTES && !memcmp(in, out, BYTES), "the read data is not what was written");
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the writer failed");
	direct = stat_of("netstat", "TcpExt", "TCPDirectCopyFromPrequeue") +
		 stat_of("netstat", "TcpExt", "TCPDirectCopyFromBacklog") - direct0;
	CHECK(direct > 0 && direct <= BYTES, "%lld bytes counted as copied directly", direct);
	CHECK(stat_of("netstat", "TcpExt", "TCPPrequeued") > prequeued0, "TCPPrequeued not counted");
	close(afd);
	close(cfd);
	close(lfd);
	printf("tcp_sock: a waiting reader gets its data copied directly\n");
	fflush(stdout);
}

/*
 * The namespace's keepalive time and interval drive a socket with
 * SO_KEEPALIVE that sets neither: over a live loopback connection the probes
 * are answered, counted in TCPKeepAlive, and the connection stays up.
 */
static void keepalive_part(void)
{
	int time_row = setting_index("tcp_keepalive_time"), intvl_row = setting_index("tcp_keepalive_intvl");
	int port, lfd, cfd, afd, one = 1;
	long long probes0, probes = 0;
	char c = 'k';

	CHECK(setting_put(time_row, "1") == 0 && setting_put(intvl_row, "1") == 0, "keepalive settings 1 s");
	lfd = listener(0, 1, &port);
	cfd = connect_to(port);
	afd = accept(lfd, NULL, NULL);
	CHECK(cfd >= 0 && afd >= 0, "keepalive connection: %s", strerror(errno));
	probes0 = stat_of("netstat", "TcpExt", "TCPKeepAlive");
	CHECK(setsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0, "SO_KEEPALIVE");
	/* Generous: only the count matters, however slow the machine. */
	for (int waited = 0; waited < 600 && probes < 2; waited++) {
		usleep(100000);
		probes = stat_of("netstat", "TcpExt", "TCPKeepAlive") - probes0;
	}
	CHECK(probes >= 2, "%lld keepalive probes with tcp_keepalive_time 1", probes);
	CHECK(write(afd, &c, 1) == 1 && read(cfd, &c, 1) == 1 && c == 'k', "the probed connection still carries data");
	close(afd);
	close(cfd);
	close(lfd);
	CHECK(setting_put(time_row, "7200") == 0 && setting_put(intvl_row, "75") == 0, "keepalive settings back");
	printf("tcp_sock: keepalive from the namespace settings\n");
	fflush(stdout);
}

/*
 * Hostile segments written through a packet socket on lo, checked against
 * what the receive path must do with each: the counters of /proc/net/snmp
 * and /proc/net/netstat that move, the answer seen leaving on lo (none, an
 * ACK, a reset, a SYN-ACK), and the connection's state afterwards. The
 * established target is the accepted end of a real connection; the forged
 * segments come from its client's address and port, with sequence numbers
 * learnt from a byte the client sent. Last, a burst of SYNs from ports
 * nobody holds: every one answered, no request left behind, the listener
 * still accepting.
 */
#define SEG_P_ALL 0x0003
#define SEG_P_IP 0x0800
#define SEG_OUTGOING 4 /* packet type of a frame leaving the machine */
#define TH_FIN 0x01
#define TH_SYN 0x02
#define TH_RST 0x04
#define TH_PSH 0x08
#define TH_ACK 0x10

struct seg {
	uint16_t sport, dport;
	uint32_t seq, ack;
	uint8_t flags;
	int doff;		   /* the data offset written, in words (5 when 0) */
	const unsigned char *opt; /* bytes after the 20-byte header */
	int optlen;
	int datalen;		   /* payload bytes (pattern) after the options */
	int bad_sum;
};

static uint32_t sum16(const unsigned char *p, int len, uint32_t s)
{
	for (int i = 0; i + 1 < len; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		s += (uint32_t)(p[len - 1] << 8);
	return s;
}

static uint16_t fold16(uint32_t s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

/* Sends the segment from 127.0.0.1 to 127.0.0.1 through the packet socket; 0 or -1. */
static int seg_send(int pk, const struct seg *s)
{
	static unsigned char pkt[2048];
	static uint16_t ip_id = 1;
	int tl = 20 + s->optlen + s->datalen, len = 20 + tl;
	unsigned char *ip = pkt, *th = pkt + 20;
	uint32_t sum;

	memset(pkt, 0, (size_t)len);
	ip[0] = 0x45;
	ip[2] = (unsigned char)(len >> 8);
	ip[3] = (unsigned char)len;
	ip[4] = (unsigned char)(ip_id >> 8);
	ip[5] = (unsigned char)ip_id++;
	ip[6] = 0x40; /* don't fragment */
	ip[8] = 64;
	ip[9] = IPPROTO_TCP;
	ip[12] = ip[16] = 127;
	ip[15] = ip[19] = 1;
	sum = fold16(sum16(ip, 20, 0));
	ip[10] = (unsigned char)(sum >> 8);
	ip[11] = (unsigned char)sum;
	th[0] = (unsigned char)(s->sport >> 8);
	th[1] = (unsigned char)s->sport;
	th[2] = (unsigned char)(s->dport >> 8);
	th[3] = (unsigned char)s->dport;
	for (int i = 0; i < 4; i++) {
		th[4 + i] = (unsigned char)(s->seq >> (24 - 8 * i));
		th[8 + i] = (unsigned char)(s->ack >> (24 - 8 * i));
	}
	th[12] = (unsigned char)((s->doff ? s->doff : 5) << 4);
	th[13] = s->flags;
	th[14] = th[15] = 0xff; /* window */
	if (s->optlen)
		memcpy(th + 20, s->opt, (size_t)s->optlen);
	for (int i = 0; i < s->datalen; i++)
		th[20 + s->optlen + i] = pattern(i);
	/* The pseudo-header: addresses, protocol, TCP length. */
	sum = sum16(ip + 12, 8, 0) + IPPROTO_TCP + (uint32_t)tl;
	sum = fold16(sum16(th, tl, sum));
	if (s->bad_sum)
		sum ^= 0x5a5a;
	th[16] = (unsigned char)(sum >> 8);
	th[17] = (unsigned char)sum;

	struct sockaddr_ll to = { .sll_family = AF_PACKET, .sll_protocol = htons(SEG_P_IP),
				  .sll_ifindex = (int)if_nametoindex("lo"), .sll_halen = 6 };

	return sendto(pk, pkt, (size_t)len, 0, (struct sockaddr *)&to, sizeof(to)) == len ? 0 : -1;
}

/* What left on lo from port `from` to port `to`: the segments' count, their flags together, the last one's fields; and what went back. */
struct seg_seen {
	int n;
	uint8_t flags, last_flags;
	uint32_t seq, ack;
	int datalen;
	int back_n;	    /* segments the other way, from `to` to `from` */
	uint8_t back_flags;
	uint16_t last_id;   /* the IP identification of the last one */
	int id_steps;	    /* segments with DF whose identification follows the one before's */
};

/*
 * Reads the tap until it has been quiet for wait_ms, gathering what went
 * from `from` to `to`; a storm of frames that never goes quiet ends the
 * watch after 2000 frames.
 */
static struct seg_seen seg_watch(int tap, int from, int to, int wait_ms)
{
	struct seg_seen w = { 0 };
	unsigned char buf[2048];

	for (int frames = 0; frames < 2000; frames++) {
		struct pollfd p = { .fd = tap, .events = POLLIN };
		struct sockaddr_ll ll;
		socklen_t ll_len = sizeof(ll);

		if (poll(&p, 1, wait_ms) <= 0)
			break;
		ssize_t n = recvfrom(tap, buf, sizeof(buf), 0, (struct sockaddr *)&ll, &ll_len);

		if (n < 40 || ll.sll_pkttype != SEG_OUTGOING || ntohs(ll.sll_protocol) != SEG_P_IP ||
		    buf[9] != IPPROTO_TCP)
			continue;
		int ihl = (buf[0] & 15) * 4, iplen = buf[2] << 8 | buf[3];
		const unsigned char *th = buf + ihl;

		int sp = th[0] << 8 | th[1], dp = th[2] << 8 | th[3];

		if (iplen > n || ihl + 20 > iplen)
			continue;
		if (sp == to && dp == from) {
			w.back_n++;
			w.back_flags |= th[13];
			continue;
		}
		if (sp != from || dp != to)
			continue;
		uint16_t id = (uint16_t)(buf[4] << 8 | buf[5]);

		if (w.n && (buf[6] & 0x40) && id == (uint16_t)(w.last_id + 1))
			w.id_steps++;
		w.last_id = id;
		w.n++;
		w.last_flags = th[13];
		w.flags |= th[13];
		w.seq = (uint32_t)th[4] << 24 | (uint32_t)th[5] << 16 | (uint32_t)th[6] << 8 | th[7];
		w.ack = (uint32_t)th[8] << 24 | (uint32_t)th[9] << 16 | (uint32_t)th[10] << 8 | th[11];
		w.datalen = iplen - ihl - (th[12] >> 4) * 4;
	}
	return w;
}

/* TCP's "inuse" in /proc/net/sockstat, or -1. */
static int sockstat_inuse(void)
{
	char text[1024];
	int fd = open("/proc/net/sockstat", O_RDONLY), n, v = -1;

	if (fd < 0)
		return -1;
	n = (int)read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	char *t = strstr(text, "\nTCP: inuse ");

	if (t)
		v = atoi(t + 12);
	return v;
}

/* Waits up to two seconds for the port's lines in state st to go; their count at the end. */
static int proc_lines_gone(int port, int st)
{
	int n = 0;

	for (int i = 0; i < 200 && (n = proc_lines(port, st)) > 0; i++)
		usleep(10000);
	return n;
}

enum seg_target { TO_ESTABLISHED, TO_LISTENER, TO_CLOSED };
enum seg_answer { ANSWER_NONE, ANSWER_ACK, ANSWER_RST, ANSWER_SYNACK };

/* The counters a case may move, in the order of seg_case.delta. */
static const struct {
	const char *file, *group, *label;
} seg_counters[] = {
	{ "snmp", "Tcp", "InErrs" },		   { "snmp", "Tcp", "InCsumErrors" },
	{ "snmp", "Tcp", "OutRsts" },		   { "netstat", "TcpExt", "TCPChallengeACK" },
	{ "netstat", "TcpExt", "TCPSYNChallenge" }, { "netstat", "TcpExt", "DelayedACKLost" },
};
#define SEG_COUNTERS (int)(sizeof(seg_counters) / sizeof(seg_counters[0]))

struct seg_case {
	const char *what;
	enum seg_target target;
	uint8_t flags;
	int doff;
	const unsigned char *opt;
	int optlen, datalen, bad_sum;
	long long seq_off; /* from the receiver's next expected sequence number */
	enum seg_answer answer;
	int delta[SEG_COUNTERS]; /* InErrs InCsumErrors OutRsts ChallengeACK SYNChallenge DelayedACKLost */
};

static const unsigned char opt_mss_past[] = { 2, 8, 0x05, 0xb4 };	/* MSS whose length runs past the header */
static const unsigned char opt_len0[] = { 3, 0, 1, 1 };		/* an option of length 0 */
static const unsigned char opt_len1[] = { 1, 1, 4, 1 };		/* SACK permitted cut to length 1 */

static const struct seg_case seg_cases[] = {
	/* Malformed headers: dropped before any socket sees them. */
	{ "data offset 4", TO_ESTABLISHED, TH_ACK, 4, NULL, 0, 0, 0, 0, ANSWER_NONE, { 1 } },
	{ "data offset past the segment", TO_ESTABLISHED, TH_ACK, 15, NULL, 0, 0, 0, 0, ANSWER_NONE, { 0 } },
	{ "short segment, bad checksum", TO_ESTABLISHED, TH_ACK, 0, NULL, 0, 8, 1, 0, ANSWER_NONE, { 1, 1 } },
	{ "long segment, bad checksum", TO_ESTABLISHED, TH_ACK | TH_PSH, 0, NULL, 0, 600, 1, 0, ANSWER_NONE, { 1, 1 } },
	{ "bad checksum to a closed port", TO_CLOSED, TH_ACK, 0, NULL, 0, 0, 1, 0, ANSWER_NONE, { 1, 1 } },
	/* Segments a synchronised connection must refuse. */
	{ "no flags at all", TO_ESTABLISHED, 0, 0, NULL, 0, 4, 0, 0, ANSWER_NONE, { 0 } },
	{ "reset out of the window", TO_ESTABLISHED, TH_RST, 0, NULL, 0, 0, 0, 0x40000000, ANSWER_NONE, { 0 } },
	{ "reset in the window, not at its edge", TO_ESTABLISHED, TH_RST, 0, NULL, 0, 0, 0, 1, ANSWER_ACK,
	  { 0, 0, 0, 1 } },
	{ "SYN in the window", TO_ESTABLISHED, TH_SYN, 0, NULL, 0, 0, 0, 0, ANSWER_ACK, { 1, 0, 0, 1, 1 } },
	{ "data beyond the window", TO_ESTABLISHED, TH_ACK, 0, NULL, 0, 100, 0, 0x40000000, ANSWER_ACK, { 0 } },
	{ "data already received", TO_ESTABLISHED, TH_ACK, 0, NULL, 0, 1, 0, -1, ANSWER_ACK, { 0, 0, 0, 0, 0, 1 } },
	/* Segments nobody expects: resets, or the listener's SYN-ACK. */
	{ "ACK to a closed port", TO_CLOSED, TH_ACK, 0, NULL, 0, 0, 0, 0, ANSWER_RST, { 0, 0, 1 } },
	{ "ACK to a listener", TO_LISTENER, TH_ACK, 0, NULL, 0, 0, 0, 0, ANSWER_RST, { 0, 0, 1 } },
	{ "reset to a listener", TO_LISTENER, TH_RST, 0, NULL, 0, 0, 0, 0, ANSWER_NONE, { 0 } },
	{ "SYN, MSS running past the header", TO_LISTENER, TH_SYN, 6, opt_mss_past, 4, 0, 0, 0, ANSWER_SYNACK,
	  { 0, 0, 1 } },
	{ "SYN, an option of length 0", TO_LISTENER, TH_SYN, 6, opt_len0, 4, 0, 0, 0, ANSWER_SYNACK, { 0, 0, 1 } },
	{ "SYN, an option of length 1", TO_LISTENER, TH_SYN, 6, opt_len1, 4, 0, 0, 0, ANSWER_SYNACK, { 0, 0, 1 } },
};

static const char *const answer_name[] = { "nothing", "an ACK", "a reset", "a SYN-ACK" };

/* Ports nobody holds, distinct: each bound at once to an automatic port, then all closed. */
static void free_ports(int *ports, int n)
{
	int fds[64];

	for (int i = 0; i < n; i++) {
		struct sockaddr_in a = sin_of("127.0.0.1", 0);
		socklen_t alen = sizeof(a);

		fds[i] = socket(AF_INET, SOCK_STREAM, 0);
		if (fds[i] < 0 || bind(fds[i], (struct sockaddr *)&a, sizeof(a)) < 0 ||
		    getsockname(fds[i], (struct sockaddr *)&a, &alen) < 0)
			fail("hostile: a free port: %s", strerror(errno));
		ports[i] = ntohs(a.sin_port);
	}
	for (int i = 0; i < n; i++)
		close(fds[i]);
}

static void hostile_part(void)
{
	int inuse0 = sockstat_inuse(), lport, cport, one = 1, ratelimit_was = -1, free[64];
	int lfd = listener(0, 16, &lport);
	int tap = socket(AF_PACKET, SOCK_DGRAM, htons(SEG_P_ALL)), pk = socket(AF_PACKET, SOCK_DGRAM, 0);
	struct sockaddr_ll ll = { .sll_family = AF_PACKET, .sll_protocol = htons(SEG_P_ALL),
				  .sll_ifindex = (int)if_nametoindex("lo") };
	struct sockaddr_in a;
	socklen_t alen = sizeof(a);
	unsigned char byte = 's', got, buf[16];
	struct seg_seen w;

	CHECK(tap >= 0 && pk >= 0, "hostile: packet sockets: %s", strerror(errno));
	CHECK(bind(tap, (struct sockaddr *)&ll, sizeof(ll)) == 0, "hostile: bind the tap: %s", strerror(errno));
	/*
	 * A frame written on lo from 127.0.0.1 carries a local source address
	 * but no route of the machine's own: the input route takes it only
	 * with accept_local (this namespace's lo alone).
	 */
	int local_fd = open("/proc/sys/net/ipv4/conf/lo/accept_local", O_RDWR);

	CHECK(local_fd >= 0 && put_text(local_fd, "1") == 0, "hostile: accept_local on lo: %s", strerror(errno));
	/* Every challenge and out-of-window ACK is sent, not only one each half second. */
	if (ratelimit_fd >= 0) {
		char text[32];

		if (get_text(ratelimit_fd, text, sizeof(text)) > 0)
			ratelimit_was = atoi(text);
		CHECK(pwrite(ratelimit_fd, "0", 1, 0) == 1, "hostile: tcp_invalid_ratelimit 0: %s", strerror(errno));
	} else {
		fail("hostile: no tcp_invalid_ratelimit");
	}

	int cfd = connect_to(lport), afd = accept(lfd, NULL, NULL);

	CHECK(cfd >= 0 && afd >= 0, "hostile: a connection: %s", strerror(errno));
	getsockname(cfd, (struct sockaddr *)&a, &alen);
	cport = ntohs(a.sin_port);
	setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	setsockopt(afd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	seg_watch(tap, -1, -1, 50); /* the handshake's frames */
	CHECK(write(cfd, &byte, 1) == 1 && read(afd, &got, 1) == 1 && got == 's', "hostile: a byte through");
	w = seg_watch(tap, cport, lport, 100);
	/* The receiver expects what follows that byte, and has sent up to the client's acknowledgement. */
	uint32_t rcv_nxt = w.seq + 1, snd_nxt = w.ack;

	CHECK(w.n == 1 && w.datalen == 1 && (w.last_flags & TH_ACK), "hostile: the client's byte on lo: %d, %d bytes",
	      w.n, w.datalen);
	free_ports(free, 64);
	for (unsigned i = 0; i < sizeof(seg_cases) / sizeof(seg_cases[0]); i++) {
		const struct seg_case *c = &seg_cases[i];
		long long before[SEG_COUNTERS];
		struct seg s = { .flags = c->flags, .doff = c->doff, .opt = c->opt, .optlen = c->optlen,
				 .datalen = c->datalen, .bad_sum = c->bad_sum };

		for (int k = 0; k < SEG_COUNTERS; k++)
			before[k] = stat_of(seg_counters[k].file, seg_counters[k].group, seg_counters[k].label);
		if (c->target == TO_ESTABLISHED) {
			s.sport = (uint16_t)cport;
			s.dport = (uint16_t)lport;
			s.seq = rcv_nxt + (uint32_t)c->seq_off;
			s.ack = snd_nxt;
		} else {
			/* From a port nobody holds, so the stack resets any SYN-ACK it gets. */
			s.sport = (uint16_t)free[0];
			s.dport = (uint16_t)(c->target == TO_LISTENER ? lport : free[1]);
			s.seq = 1000u * (i + 1);
			s.ack = c->flags & TH_ACK ? 0x12345678u : 0;
		}
		CHECK(seg_send(pk, &s) == 0, "hostile: %s: send: %s", c->what, strerror(errno));
		w = seg_watch(tap, s.dport, s.sport, 100);

		enum seg_answer ans = ANSWER_NONE;

		if (w.n)
			ans = (w.flags & TH_RST)			     ? ANSWER_RST
			      : (w.flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK) ? ANSWER_SYNACK
			      : (w.flags & TH_ACK)			     ? ANSWER_ACK
									     : ANSWER_NONE;
		CHECK(ans == c->answer && w.n <= 1, "hostile: %s: answered by %s (%d segments, flags %#x), not %s",
		      c->what, answer_name[ans], w.n, w.flags, answer_name[c->answer]);
		if (c->answer == ANSWER_ACK && w.n)
			CHECK(w.ack == rcv_nxt && w.seq == snd_nxt && w.datalen == 0,
			      "hostile: %s: the ACK acknowledges %u from %u (wanted %u from %u)", c->what, w.ack, w.seq,
			      rcv_nxt, snd_nxt);
		if (c->answer == ANSWER_RST && w.n)
			CHECK(w.seq == s.ack, "hostile: %s: the reset's sequence %u is not the ACK's %u", c->what,
			      w.seq, s.ack);
		if (c->answer == ANSWER_SYNACK && w.n)
			CHECK(w.ack == s.seq + 1 && w.back_n == 2 && (w.back_flags & TH_RST),
			      "hostile: %s: the SYN-ACK acknowledges %u, not %u, %d segments back (flags %#x)", c->what,
			      w.ack, s.seq + 1, w.back_n, w.back_flags);
		for (int k = 0; k < SEG_COUNTERS; k++) {
			long long d = stat_of(seg_counters[k].file, seg_counters[k].group, seg_counters[k].label) -
				      before[k];

			CHECK(d == c->delta[k], "hostile: %s: %s %s moved by %lld, not %d", c->what,
			      seg_counters[k].group, seg_counters[k].label, d, c->delta[k]);
		}
		/* Nothing of it reached the reader, and the connection stays. */
		int queued = -1;

		CHECK(ioctl(afd, FIONREAD, &queued) == 0 && queued == 0, "hostile: %s: %d bytes queued", c->what,
		      queued);
		CHECK(proc_lines(lport, 1) == 2, "hostile: %s: the connection is no longer established", c->what);
		if (c->target == TO_LISTENER)
			CHECK(proc_lines_gone(s.sport, 3) == 0, "hostile: %s: a request left behind", c->what);
	}
	/*
	 * The rate limit back: the segment below puts the ends out of step, and
	 * each would answer the other's out-of-window ACK at once, for ever.
	 */
	if (ratelimit_fd >= 0 && ratelimit_was >= 0) {
		char text[16];

		snprintf(text, sizeof(text), "%d", ratelimit_was);
		CHECK(put_text(ratelimit_fd, text) == 0, "hostile: tcp_invalid_ratelimit back");
	}
	/* Data still flows both ways, and the sequence numbers learnt still hold. */
	CHECK(write(cfd, &byte, 1) == 1 && read(afd, &got, 1) == 1 && got == 's', "hostile: a byte after the cases");
	CHECK(write(afd, &byte, 1) == 1 && read(cfd, &got, 1) == 1 && got == 's', "hostile: a byte back");
	rcv_nxt++;
	snd_nxt++;
	seg_watch(tap, -1, -1, 50);

	/*
	 * Data at the edge of the window behind a timestamp option cut short:
	 * the parser stops at the option (a timestamp read past the header
	 * would fail the replay check and drop the data). The client has not
	 * sent these bytes, so the connection ends next, with a reset.
	 */
	static const unsigned char opt_ts_cut[] = { 1, 1, 8, 10, 0, 0, 0, 1 };
	struct seg cut = { .sport = (uint16_t)cport, .dport = (uint16_t)lport, .seq = rcv_nxt, .ack = snd_nxt,
			   .flags = TH_ACK | TH_PSH, .doff = 7, .opt = opt_ts_cut, .optlen = 8, .datalen = 5 };

	CHECK(seg_send(pk, &cut) == 0, "hostile: send the cut option: %s", strerror(errno));
	CHECK(read(afd, buf, sizeof(buf)) == 5 && buf[0] == pattern(0) && buf[4] == pattern(4),
	      "hostile: the data behind a cut option");
	rcv_nxt += 5;
	seg_watch(tap, -1, -1, 50);

	/* A reset exactly at the next expected sequence number ends the connection. */
	struct seg rst = { .sport = (uint16_t)cport, .dport = (uint16_t)lport, .seq = rcv_nxt, .flags = TH_RST };

	CHECK(seg_send(pk, &rst) == 0, "hostile: send the reset: %s", strerror(errno));
	w = seg_watch(tap, lport, cport, 100);
	CHECK(w.n == 0, "hostile: the reset answered by %d segments", w.n);
	CHECK(read(afd, &got, 1) < 0 && errno == ECONNRESET, "hostile: read after the reset: errno %d", errno);
	CHECK(proc_lines(lport, 1) == 1, "hostile: only the client's end still established");
	close(afd);
	/* The client's next segment meets the listener, which resets it. */
	CHECK(write(cfd, &byte, 1) == 1, "hostile: the client writes on");
	struct pollfd p = { .fd = cfd, .events = POLLIN };

	CHECK(poll(&p, 1, 5000) == 1 && read(cfd, &got, 1) < 0 && errno == ECONNRESET,
	      "hostile: the client reset: errno %d", errno);
	close(cfd);

	/* A burst of SYNs, each from a port nobody holds: answered, each request freed by the stack's reset. */
	long long synacks = 0, rsts = 0, cookies0 = stat_of("netstat", "TcpExt", "SyncookiesSent");

	for (int i = 0; i < 64; i++) {
		struct seg syn = { .sport = (uint16_t)free[i], .dport = (uint16_t)lport, .seq = 77u * (uint32_t)i,
				   .flags = TH_SYN };

		CHECK(seg_send(pk, &syn) == 0, "hostile: SYN %d: %s", i, strerror(errno));
		w = seg_watch(tap, lport, syn.sport, 20);
		if (!w.n || !w.back_n) {
			/* A busy machine answered later than the short watch: wait longer for the rest. */
			struct seg_seen late = seg_watch(tap, lport, syn.sport, 500);

			if (late.n) {
				w.ack = late.ack;
				w.n += late.n;
				w.flags |= late.flags;
			}
			w.back_n += late.back_n;
			w.back_flags |= late.back_flags;
		}
		synacks += w.n == 1 && (w.flags & (TH_SYN | TH_ACK)) == (TH_SYN | TH_ACK) && w.ack == syn.seq + 1;
		rsts += (w.back_flags & TH_RST) != 0;
	}
	seg_watch(tap, -1, -1, 50);
	CHECK(synacks == 64 && rsts == 64, "hostile: %lld of 64 SYNs answered, %lld SYN-ACKs reset", synacks, rsts);
	CHECK(proc_lines_gone(lport, 3) == 0, "hostile: requests left behind by the SYN burst");
	CHECK(stat_of("netstat", "TcpExt", "SyncookiesSent") == cookies0,
	      "hostile: the burst filled the queue of 16 (requests not freed)");
	cfd = connect_to(lport);
	afd = accept(lfd, NULL, NULL);
	CHECK(cfd >= 0 && afd >= 0 && write(cfd, &byte, 1) == 1 && read(afd, &got, 1) == 1,
	      "hostile: the listener accepts after the burst");
	close(cfd);
	close(afd);
	close(lfd);
	close(tap);
	close(pk);
	CHECK(proc_lines_gone(lport, 1) == 0 && proc_lines(lport, 10) == 0, "hostile: connections left on the port");
	/* TIME-WAIT records do not count as sockets in use. */
	int inuse = sockstat_inuse();

	for (int i = 0; i < 200 && inuse != inuse0; i++) {
		usleep(10000);
		inuse = sockstat_inuse();
	}
	CHECK(inuse == inuse0, "hostile: TCP sockets in use %d, %d before", inuse, inuse0);
	if (local_fd >= 0) {
		put_text(local_fd, "0");
		close(local_fd);
	}
	printf("tcp_sock: hostile segments from a packet socket\n");
	fflush(stdout);
}

/*
 * The client's segments to the listener's port seen on lo while `send` runs,
 * the bytes the accepted end read, and how many of the segments took the
 * identification after the one before's.
 */
static int segments_of(int tap, int cfd, int afd, int cport, int lport, void (*send)(int fd), int *bytes,
		       int *id_steps)
{
	unsigned char buf[4096];
	int n;

	seg_watch(tap, -1, -1, 50);
	send(cfd);
	struct seg_seen w = seg_watch(tap, cport, lport, 100);

	*bytes = 0;
	while ((n = (int)recv(afd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
		*bytes += n;
	*id_steps = w.id_steps;
	return w.n;
}

static void ten_writes(int fd)
{
	char b[100];

	memset(b, 'c', sizeof(b));
	for (int i = 0; i < 10; i++)
		CHECK(write(fd, b, sizeof(b)) == (ssize_t)sizeof(b), "coalescing: write %d", i);
}

static void ten_corked_writes(int fd)
{
	int on = 1, off = 0;

	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) == 0, "TCP_CORK: %s", strerror(errno));
	ten_writes(fd);
	CHECK(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off)) == 0, "TCP_CORK off: %s", strerror(errno));
}

static void ten_sends_with_more(int fd)
{
	char b[100];

	memset(b, 'm', sizeof(b));
	for (int i = 0; i < 10; i++)
		CHECK(send(fd, b, sizeof(b), i < 9 ? MSG_MORE : 0) == (ssize_t)sizeof(b), "MSG_MORE: send %d", i);
}

/*
 * Ten writes of 100 bytes under TCP_NODELAY leave as ten segments; corked
 * (TCP_CORK, then uncorked) or sent with MSG_MORE but the last they leave
 * as one, though TCP_NODELAY stays on. Each takes the IP identification
 * after the one before.
 */
static void coalescing_part(void)
{
	static const struct {
		const char *what;
		void (*send)(int fd);
		int segments;
	} cases[] = {
		{ "TCP_NODELAY", ten_writes, 10 },
		{ "TCP_CORK", ten_corked_writes, 1 },
		{ "MSG_MORE", ten_sends_with_more, 1 },
	};
	int lport, cport, one = 1;
	int lfd = listener(0, 4, &lport);
	int tap = socket(AF_PACKET, SOCK_DGRAM, htons(SEG_P_ALL));
	struct sockaddr_ll ll = { .sll_family = AF_PACKET, .sll_protocol = htons(SEG_P_ALL),
				  .sll_ifindex = (int)if_nametoindex("lo") };
	struct sockaddr_in a;
	socklen_t alen = sizeof(a);

	if (lfd < 0)
		return;
	CHECK(tap >= 0 && bind(tap, (struct sockaddr *)&ll, sizeof(ll)) == 0, "coalescing: the tap: %s",
	      strerror(errno));
	int cfd = connect_to(lport), afd = accept(lfd, NULL, NULL);

	CHECK(cfd >= 0 && afd >= 0, "coalescing: a connection: %s", strerror(errno));
	getsockname(cfd, (struct sockaddr *)&a, &alen);
	cport = ntohs(a.sin_port);
	CHECK(setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0, "TCP_NODELAY: %s", strerror(errno));
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int bytes, id_steps, n = segments_of(tap, cfd, afd, cport, lport, cases[i].send, &bytes, &id_steps);

		CHECK(n == cases[i].segments && bytes == 1000, "coalescing: %s: %d segments, %d bytes (wanted %d, 1000)",
		      cases[i].what, n, bytes, cases[i].segments);
		/* Never fragmented, a connection's segments number themselves from its own counter. */
		CHECK(id_steps == n - 1, "coalescing: %s: %d of %d segments took the next identification", cases[i].what,
		      id_steps, n - 1);
	}
	close(cfd);
	close(afd);
	close(lfd);
	close(tap);
	printf("tcp_sock: TCP_NODELAY, TCP_CORK and MSG_MORE in segment counts\n");
	fflush(stdout);
}

/* SO_LINGER with a zero time: close sends a reset, not a FIN, and the peer reads ECONNRESET. */
static void linger_reset_part(void)
{
	int port, lfd = listener(0, 4, &port);
	struct linger lg = { 1, 0 };
	char c;

	if (lfd < 0)
		return;
	int cfd = connect_to(port), afd = accept(lfd, NULL, NULL);

	CHECK(cfd >= 0 && afd >= 0, "linger: a connection: %s", strerror(errno));
	long long rsts0 = stat_of("snmp", "Tcp", "OutRsts");

	CHECK(setsockopt(cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0, "SO_LINGER: %s", strerror(errno));
	close(cfd);
	struct pollfd p = { .fd = afd, .events = POLLIN };

	CHECK(poll(&p, 1, 5000) == 1 && read(afd, &c, 1) < 0 && errno == ECONNRESET,
	      "linger: the peer's read after the abort: errno %d", errno);
	CHECK(stat_of("snmp", "Tcp", "OutRsts") == rsts0 + 1, "linger: OutRsts moved by %lld, not 1",
	      stat_of("snmp", "Tcp", "OutRsts") - rsts0);
	CHECK(proc_lines_gone(port, 1) == 0 && proc_lines(port, 6) == 0, "linger: the connection left a line behind");
	close(afd);
	close(lfd);
	printf("tcp_sock: SO_LINGER 0 resets\n");
	fflush(stdout);
}

/*
 * connect() to 0.0.0.0 reaches this host: both ends see 127.0.0.1, the
 * server's abort resets the client, and once nobody listens the reset sent
 * for no socket (built from the SYN's addresses) refuses a connect; every
 * segment carries a checksum over the addresses it is sent between, so none
 * is counted as a checksum error.
 */
static void any_address_part(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = sin_of("0.0.0.0", 0), b;
	socklen_t len = sizeof(a);
	struct linger lg = { 1, 0 };
	char c = 'x';

	CHECK(fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fd, 4) == 0 &&
		      getsockname(fd, (struct sockaddr *)&a, &len) == 0,
	      "any address: a listener on 0.0.0.0: %s", strerror(errno));
	long long csum0 = stat_of("snmp", "Tcp", "InCsumErrors");
	int cfd = socket(AF_INET, SOCK_STREAM, 0);

	CHECK(connect(cfd, (struct sockaddr *)&a, sizeof(a)) == 0, "any address: connect to 0.0.0.0: %s",
	      strerror(errno));
	int afd = accept(fd, NULL, NULL);

	CHECK(afd >= 0, "any address: accept: %s", strerror(errno));
	static const struct {
		const char *what;
		int peer; /* getpeername, else getsockname */
		int of_client;
	} ends[] = { { "the client's peer", 1, 1 }, { "the client's own", 0, 1 },
		     { "the server's peer", 1, 0 }, { "the server's own", 0, 0 } };
	for (size_t i = 0; i < sizeof(ends) / sizeof(ends[0]); i++) {
		int s = ends[i].of_client ? cfd : afd;

		len = sizeof(b);
		memset(&b, 0, sizeof(b));
		CHECK((ends[i].peer ? getpeername(s, (struct sockaddr *)&b, &len) :
				      getsockname(s, (struct sockaddr *)&b, &len)) == 0 &&
			      b.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
		      "any address: %s address %08x", ends[i].what, ntohl(b.sin_addr.s_addr));
	}
	/* The server aborts: its reset must reach the client. */
	CHECK(setsockopt(afd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0, "any address: SO_LINGER");
	CHECK(write(afd, "a", 1) == 1 && read(cfd, &c, 1) == 1, "any address: a byte across");
	close(afd);
	struct pollfd p = { .fd = cfd, .events = POLLIN };

	CHECK(poll(&p, 1, 5000) == 1 && read(cfd, &c, 1) < 0 && errno == ECONNRESET,
	      "any address: the client's read after the abort: errno %d", errno);
	close(cfd);
	close(fd);

	/* Nobody listens on the port any more. */
	int err = -1;
	socklen_t el = sizeof(err);

	cfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	if (connect(cfd, (struct sockaddr *)&a, sizeof(a)) == 0)
		err = 0;
	else if (errno != EINPROGRESS)
		err = errno;
	else {
		p.fd = cfd;
		p.events = POLLOUT;
		if (poll(&p, 1, 5000) == 1)
			getsockopt(cfd, SOL_SOCKET, SO_ERROR, &err, &el);
	}
	CHECK(err == ECONNREFUSED, "any address: connect to a closed port: %s", err < 0 ? "no answer" : strerror(err));
	close(cfd);
	CHECK(stat_of("snmp", "Tcp", "InCsumErrors") == csum0, "any address: %lld checksum errors",
	      stat_of("snmp", "Tcp", "InCsumErrors") - csum0);
	printf("tcp_sock: connect to 0.0.0.0\n");
	fflush(stdout);
}

/* A peer no route leads to: connect() fails with ENETUNREACH, counted once in OutNoRoutes. */
static void no_route_part(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in far = sin_of("192.0.2.1", 9);
	long long before = stat_of("snmp", "Ip", "OutNoRoutes");

	errno = 0;
	CHECK(fd >= 0 && connect(fd, (struct sockaddr *)&far, sizeof(far)) < 0 && errno == ENETUNREACH,
	      "connect to 192.0.2.1 without a route: %s", strerror(errno));
	CHECK(stat_of("snmp", "Ip", "OutNoRoutes") == before + 1, "OutNoRoutes went from %lld to %lld", before,
	      stat_of("snmp", "Ip", "OutNoRoutes"));
	close(fd);
	printf("tcp_sock: connect without a route\n");
	fflush(stdout);
}

/*
 * A blocking writer whose peer stops reading: it blocks once the window
 * closes, the closed window is probed, and when the peer reads again the
 * writer goes on, every byte in order.
 */
static void blocked_writer_part(void)
{
	enum { TOTAL = 1 << 20 };
	int port, lfd = listener(0, 1, &port), small = 16384, done[2];
	static unsigned char in[65536];
	long got = 0;
	char note;

	if (lfd < 0)
		return;
	CHECK(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0, "blocked writer: SO_RCVBUF");
	int cfd = connect_to(port), afd = accept(lfd, NULL, NULL);

	CHECK(cfd >= 0 && afd >= 0 && pipe(done) == 0, "blocked writer: a connection: %s", strerror(errno));
	/* A fixed send buffer too: the window closes long before the writer is through. */
	CHECK(setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)) == 0, "blocked writer: SO_SNDBUF");
	int tap = socket(AF_PACKET, SOCK_DGRAM, htons(SEG_P_ALL)), cport = 0;
	struct sockaddr_ll ll = { .sll_family = AF_PACKET, .sll_protocol = htons(SEG_P_ALL),
				  .sll_ifindex = (int)if_nametoindex("lo") };
	struct sockaddr_in a;
	socklen_t alen = sizeof(a);

	CHECK(tap >= 0 && bind(tap, (struct sockaddr *)&ll, sizeof(ll)) == 0, "blocked writer: the tap: %s",
	      strerror(errno));
	if (getsockname(cfd, (struct sockaddr *)&a, &alen) == 0)
		cport = ntohs(a.sin_port);
	pid_t pid = fork();

	if (pid == 0) {
		static unsigned char chunk[65536];
		long sent = 0;

		close(afd);
		while (sent < TOTAL) {
			for (int i = 0; i < (int)sizeof(chunk); i++)
				chunk[i] = pattern((int)(sent + i));
			ssize_t n = write(cfd, chunk, sizeof(chunk));

			if (n <= 0)
				_exit(1);
			sent += n;
		}
		_exit(write(done[1], "d", 1) == 1 ? 0 : 2);
	}
	close(done[1]);
	close(cfd);
	struct pollfd p = { .fd = done[0], .events = POLLIN };

	/*
	 * Once the window has closed, only probes leave the writer's end: no
	 * data, answered by the reader's end (out-of-window ACKs, whose answers
	 * are rate limited: not each of them). Until the watch has been quiet
	 * a second the writer is still blocked.
	 */
	usleep(300000);
	seg_watch(tap, -1, -1, 0);
	struct seg_seen w = seg_watch(tap, cport, port, 1000);

	CHECK(w.n >= 1 && w.datalen == 0 && w.back_n >= 1, "blocked writer: %d probes, %d answers, %d bytes in the last",
	      w.n, w.back_n, w.datalen);
	CHECK(poll(&p, 1, 0) == 0, "blocked writer: the writer did not block");
	close(tap);
	while (got < TOTAL) {
		ssize_t n = read(afd, in, sizeof(in));

		if (n <= 0) {
			fail("blocked writer: read at %ld of %d: %zd errno %d", got, TOTAL, n, errno);
			break;
		}
		for (ssize_t i = 0; i < n; i++) {
			if (in[i] != pattern((int)(got + i))) {
				fail("blocked writer: byte %ld differs", got + i);
				got = TOTAL;
				break;
			}
		}
		got += n;
	}
	int status = -1;

	CHECK(poll(&p, 1, 5000) == 1 && read(done[0], &note, 1) == 1, "blocked writer: the writer did not finish");
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "blocked writer: the writer's status %#x", status);
	close(done[0]);
	close(afd);
	close(lfd);
	printf("tcp_sock: a blocked writer resumes after window probes\n");
	fflush(stdout);
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	if (access("/proc/net/tcp", R_OK) < 0) {
		mkdir("/proc", 0555);
		if (mount("proc", "/proc", "proc", 0, NULL) < 0)
			fail("mount /proc: %s", strerror(errno));
	}
	fastopen_fd = open("/proc/sys/net/ipv4/tcp_fastopen", O_RDWR);
	fastopen_key_fd = open("/proc/sys/net/ipv4/tcp_fastopen_key", O_RDWR);
	ratelimit_fd = open("/proc/sys/net/ipv4/tcp_invalid_ratelimit", O_RDWR);
	open_system_settings();
	if (unshare(CLONE_NEWNET) < 0) {
		printf("tcp_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	lo_up();
	fresh_stats_part();
	connect_part();
	saved_syn_part();
	many_part();
	echo_part();
	splice_part();
	filter_part();
	flow_part();
	error_part();
	stats_part();
	cookies_part();
	ecn_part();
	settings_part();
	setting_options_part();
	option_checks_part();
	syn_retries_part();
	defer_accept_part();
	direct_copy_part();
	keepalive_part();
	urgent_part();
	fastopen_part();
	metrics_part();
	md5_part();
	coalescing_part();
	linger_reset_part();
	any_address_part();
	no_route_part();
	blocked_writer_part();
	hostile_part();
	if (failures)
		return 1;
	printf("tcp_sock: passed\n");
	return 0;
}
