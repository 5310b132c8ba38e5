/*
 * Local sockets from a program: every type over a file-system name, an
 * abstract name and an unnamed pair; connection errors (missing name, no
 * listener, type mismatch, full backlog), automatic names, shutdown each
 * way, peeking and truncation, the datagram queue limit, a 16 MiB stream
 * with checksums, poll and epoll, wake-up of a blocked reader when the
 * other end closes, a reset of pending clients when the listener goes, and
 * /proc/net/unix. Prints "unix_sock: passed" when every check held.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("unix_sock: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

#define CHECK(cond, ...)                                                                           \
	do {                                                                                       \
		if (!(cond))                                                                       \
			fail(__VA_ARGS__);                                                         \
	} while (0)

/* A name: a path under /us, or an abstract one (leading zero byte). */
static socklen_t mkaddr(struct sockaddr_un *a, const char *name, int abstract)
{
	memset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	if (abstract) {
		size_t n = strlen(name);

		memcpy(a->sun_path + 1, name, n);
		return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
	}
	snprintf(a->sun_path, sizeof(a->sun_path), "/us/%s", name);
	return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(a->sun_path) + 1);
}

static const char *type_name(int type)
{
	return type == SOCK_STREAM ? "stream" : type == SOCK_DGRAM ? "dgram" : "seqpacket";
}

/* One message each way over a connected pair (for datagrams: a, b point at each other). */
static void exchange(int a, int b, const char *what)
{
	char buf[64];
	ssize_t n;

	CHECK(send(a, "ping", 4, 0) == 4, "%s: send a->b: %s", what, strerror(errno));
	n = recv(b, buf, sizeof(buf), 0);
	CHECK(n == 4 && !memcmp(buf, "ping", 4), "%s: recv b got %zd", what, n);
	CHECK(send(b, "pong!", 5, 0) == 5, "%s: send b->a: %s", what, strerror(errno));
	n = recv(a, buf, sizeof(buf), 0);
	CHECK(n == 5 && !memcmp(buf, "pong!", 5), "%s: recv a got %zd", what, n);
}

/* Connect a client to a server of the given type and name kind; returns both ends. */
static int connect_pair(int type, int abstract, const char *name, int fds[2])
{
	struct sockaddr_un a, got;
	socklen_t len = mkaddr(&a, name, abstract), glen = sizeof(got);
	int srv = socket(AF_UNIX, type, 0), cli = socket(AF_UNIX, type, 0);

	if (srv < 0 || cli < 0 || bind(srv, (struct sockaddr *)&a, len) < 0) {
		fail("%s %s: socket/bind: %s", type_name(type), name, strerror(errno));
		return -1;
	}
	if (type == SOCK_DGRAM) {
		struct sockaddr_un ca;
		char cname[64];
		socklen_t clen;

		snprintf(cname, sizeof(cname), "%s.c", name);
		clen = mkaddr(&ca, cname, abstract);
		if (bind(cli, (struct sockaddr *)&ca, clen) < 0 || connect(cli, (struct sockaddr *)&a, len) < 0 ||
		    connect(srv, (struct sockaddr *)&ca, clen) < 0) {
			fail("dgram %s: bind/connect: %s", name, strerror(errno));
			return -1;
		}
		fds[0] = cli;
		fds[1] = srv;
		return 0;
	}
	if (listen(srv, 4) < 0 || connect(cli, (struct sockaddr *)&a, len) < 0) {
		fail("%s %s: listen/connect: %s", type_name(type), name, strerror(errno));
		return -1;
	}
	fds[1] = accept(srv, (struct sockaddr *)&got, &glen);
	CHECK(fds[1] >= 0, "%s %s: accept: %s", type_name(type), name, strerror(errno));
	/* The accepted socket, and the client's peer, carry the listener's name. */
	CHECK(glen == 2, "%s %s: accept names an unbound client (len %u)", type_name(type), name, glen);
	glen = sizeof(got);
	CHECK(getsockname(fds[1], (struct sockaddr *)&got, &glen) == 0 && glen == len && !memcmp(&got, &a, len),
	      "%s %s: accepted socket's name", type_name(type), name);
	glen = sizeof(got);
	CHECK(getpeername(cli, (struct sockaddr *)&got, &glen) == 0 && glen == len && !memcmp(&got, &a, len),
	      "%s %s: client's peer name", type_name(type), name);
	close(srv);
	fds[0] = cli;
	return 0;
}

static void check_types_and_names(void)
{
	static const int types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };

	for (unsigned i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
		for (int kind = 0; kind < 3; kind++) {
			char what[48];
			int fds[2];

			snprintf(what, sizeof(what), "%s/%s", type_name(types[i]),
				 kind == 0 ? "path" : kind == 1 ? "abstract" : "pair");
			if (kind == 2) {
				if (socketpair(AF_UNIX, types[i], 0, fds) < 0) {
					fail("%s: socketpair: %s", what, strerror(errno));
					continue;
				}
			} else if (connect_pair(types[i], kind == 1, what + strlen(type_name(types[i])) + 1, fds) < 0) {
				continue;
			}
			exchange(fds[0], fds[1], what);
			close(fds[0]);
			close(fds[1]);
		}
		unlink("/us/path");
		unlink("/us/path.c");
	}
	printf("unix_sock: types and names\n");
}

static void check_connect_errors(void)
{
	struct sockaddr_un a;
	socklen_t len;
	int s = socket(AF_UNIX, SOCK_STREAM, 0), c, srv, d;

	len = mkaddr(&a, "missing", 0);
	CHECK(connect(s, (struct sockaddr *)&a, len) < 0 && errno == ENOENT, "missing path: %s", strerror(errno));
	len = mkaddr(&a, "missing", 1);
	CHECK(connect(s, (struct sockaddr *)&a, len) < 0 && errno == ECONNREFUSED, "missing abstract: %s",
	      strerror(errno));

	/* Bound but not listening. */
	srv = socket(AF_UNIX, SOCK_STREAM, 0);
	len = mkaddr(&a, "quiet", 0);
	CHECK(bind(srv, (struct sockaddr *)&a, len) == 0, "bind quiet: %s", strerror(errno));
	CHECK(connect(s, (struct sockaddr *)&a, len) < 0 && errno == ECONNREFUSED, "not listening: %s",
	      strerror(errno));
	/* The name exists now: a second bind, even of another socket, is refused. */
	c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(c, (struct sockaddr *)&a, len) < 0 && errno == EADDRINUSE, "bind existing: %s", strerror(errno));
	/* A datagram socket cannot reach a stream socket's name. */
	d = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(connect(d, (struct sockaddr *)&a, len) < 0 && errno == EPROTOTYPE, "type mismatch: %s",
	      strerror(errno));
	/* A regular file is no socket. */
	close(open("/us/plain", O_CREAT | O_WRONLY, 0644));
	len = mkaddr(&a, "plain", 0);
	CHECK(connect(s, (struct sockaddr *)&a, len) < 0 && errno == ECONNREFUSED, "regular file: %s",
	      strerror(errno));
	CHECK(bind(c, (struct sockaddr *)&a, len) < 0 && errno == EADDRINUSE, "bind over file: %s", strerror(errno));
	close(d);
	close(c);
	close(srv);
	close(s);

	/* Backlog 0 admits one pending connection; the next would block. */
	srv = socket(AF_UNIX, SOCK_STREAM, 0);
	len = mkaddr(&a, "full", 1);
	CHECK(bind(srv, (struct sockaddr *)&a, len) == 0 && listen(srv, 0) == 0, "listen full: %s", strerror(errno));
	c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	d = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(connect(c, (struct sockaddr *)&a, len) == 0, "first pending connect: %s", strerror(errno));
	CHECK(connect(d, (struct sockaddr *)&a, len) < 0 && errno == EAGAIN, "full backlog: %s", strerror(errno));
	/* Closing the listener resets the client still waiting for accept. */
	close(srv);
	char b;
	CHECK(recv(c, &b, 1, 0) < 0 && errno == ECONNRESET, "pending client after listener close: %s",
	      strerror(errno));
	close(c);
	close(d);
	printf("unix_sock: connect errors\n");
}

static void check_autobind_and_proc(void)
{
	struct sockaddr_un a, b;
	socklen_t len = sizeof(a);
	int s = socket(AF_UNIX, SOCK_DGRAM, 0), t = socket(AF_UNIX, SOCK_STREAM, 0);
	char line[256];
	int seen_auto = 0, seen_path = 0;

	a.sun_family = AF_UNIX;
	CHECK(bind(s, (struct sockaddr *)&a, 2) == 0, "autobind: %s", strerror(errno));
	CHECK(getsockname(s, (struct sockaddr *)&a, &len) == 0 && len == 8 && a.sun_path[0] == 0,
	      "autobind name length %u", len);
	for (int i = 1; i < 6; i++)
		CHECK(strchr("0123456789abcdef", a.sun_path[i]) != NULL, "autobind digit %d", i);
	/* Bound once: a name is refused, a bare family changes nothing. */
	len = mkaddr(&b, "late", 1);
	CHECK(bind(s, (struct sockaddr *)&b, len) < 0 && errno == EINVAL, "bind after autobind: %s", strerror(errno));
	CHECK(bind(s, (struct sockaddr *)&b, 2) == 0, "second autobind: %s", strerror(errno));
	/* Unbound: family and nothing else. */
	len = sizeof(b);
	CHECK(getsockname(t, (struct sockaddr *)&b, &len) == 0 && len == 2, "unbound name length %u", len);
	/* An abstract name may be bound once per type. */
	len = mkaddr(&b, "both", 1);
	int u = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(t, (struct sockaddr *)&b, len) == 0 && bind(u, (struct sockaddr *)&b, len) == 0,
	      "same abstract name per type: %s", strerror(errno));
	int v = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(v, (struct sockaddr *)&b, len) < 0 && errno == EADDRINUSE, "abstract name in use: %s",
	      strerror(errno));
	/* Names differing after a zero byte differ; a lone zero byte is a name. */
	memset(&b, 0, sizeof(b));
	b.sun_family = AF_UNIX;
	b.sun_path[2] = 'x';
	CHECK(bind(v, (struct sockaddr *)&b, 5) == 0, "name with inner zero: %s", strerror(errno));
	close(v);
	v = socket(AF_UNIX, SOCK_DGRAM, 0);
	b.sun_path[2] = 'y';
	CHECK(bind(v, (struct sockaddr *)&b, 5) == 0, "second name with inner zero: %s", strerror(errno));
	close(v);
	v = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(v, (struct sockaddr *)&b, 3) == 0, "lone zero byte name: %s", strerror(errno));

	int w = socket(AF_UNIX, SOCK_STREAM, 0);
	len = mkaddr(&b, "listed", 0);
	CHECK(bind(w, (struct sockaddr *)&b, len) == 0 && listen(w, 1) == 0, "bind listed: %s", strerror(errno));

	int mounted = 0;
	FILE *f = fopen("/proc/net/unix", "r");
	if (!f) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
		f = fopen("/proc/net/unix", "r");
	}
	if (!f) {
		fail("open /proc/net/unix: %s", strerror(errno));
	} else {
		char want[16];

		snprintf(want, sizeof(want), " @%.5s\n", a.sun_path + 1);
		CHECK(fgets(line, sizeof(line), f) && !strcmp(line, "Num       RefCount Protocol Flags    Type St Inode Path\n"),
		      "header %s", line);
		while (fgets(line, sizeof(line), f)) {
			size_t n = strlen(line);

			if (n > strlen(want) && !strcmp(line + n - strlen(want), want))
				seen_auto = 1;
			if (strstr(line, " 00010000 0001 01 ") && strstr(line, " /us/listed\n"))
				seen_path = 1;
		}
		fclose(f);
		CHECK(seen_auto, "autobound name not listed");
		CHECK(seen_path, "listening path socket not listed with its flags");
	}
	/* The namespace's datagram queue limit. */
	f = fopen("/proc/sys/net/unix/max_dgram_qlen", "r");
	CHECK(f && fgets(line, sizeof(line), f) && !strcmp(line, "10\n"), "max_dgram_qlen reads %s",
	      f ? line : strerror(errno));
	if (f)
		fclose(f);
	if (mounted)
		umount2("/proc", MNT_DETACH);
	close(s);
	close(t);
	close(u);
	close(v);
	close(w);
	unlink("/us/listed");
	printf("unix_sock: automatic names and /proc/net/unix\n");
}

static void check_shutdown(void)
{
	static const struct {
		int how;
		int reader_eof;	 /* the other end reads end of file */
		int writer_pipe; /* the other end's send fails with EPIPE */
	} cases[] = {
		{ SHUT_WR, 1, 0 },
		{ SHUT_RD, 0, 1 },
		{ SHUT_RDWR, 1, 1 },
	};
	char b;

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fds[2];

		socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
		CHECK(shutdown(fds[0], cases[i].how) == 0, "shutdown %d: %s", cases[i].how, strerror(errno));
		if (cases[i].reader_eof)
			CHECK(recv(fds[1], &b, 1, MSG_DONTWAIT) == 0, "shutdown %d: other end no EOF", cases[i].how);
		else
			CHECK(recv(fds[1], &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN,
			      "shutdown %d: other end reads %s", cases[i].how, strerror(errno));
		ssize_t r = send(fds[1], "x", 1, MSG_NOSIGNAL);
		if (cases[i].writer_pipe)
			CHECK(r < 0 && errno == EPIPE, "shutdown %d: other end sends %zd", cases[i].how, r);
		else
			CHECK(r == 1, "shutdown %d: other end cannot send: %s", cases[i].how, strerror(errno));
		/* Own side: send after SHUT_WR is EPIPE. */
		if (cases[i].how != SHUT_RD)
			CHECK(send(fds[0], "x", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE, "shutdown %d: own send",
			      cases[i].how);
		close(fds[0]);
		close(fds[1]);
	}
	int fd;
	CHECK((fd = socket(AF_UNIX, SOCK_STREAM, 0)) >= 0 && shutdown(fd, 3) < 0 && errno == EINVAL,
	      "shutdown mode 3 accepted");
	close(fd);

	/* Without MSG_NOSIGNAL a broken pipe raises SIGPIPE. */
	int fds[2];
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	close(fds[1]);
	signal(SIGPIPE, SIG_IGN);
	CHECK(send(fds[0], "x", 1, 0) < 0 && errno == EPIPE, "send to closed peer");
	signal(SIGPIPE, SIG_DFL);
	close(fds[0]);
	printf("unix_sock: shutdown\n");
}

static void check_peek_and_truncation(void)
{
	char buf[128], big[100];
	int fds[2];
	ssize_t n;
	struct iovec iov = { buf, 10 };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1 };

	/* Datagrams: a short read truncates and loses the rest. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
	memset(big, 'd', sizeof(big));
	send(fds[0], big, sizeof(big), 0);
	send(fds[0], big, sizeof(big), 0);
	send(fds[0], "tail", 4, 0);
	n = recvmsg(fds[1], &mh, 0);
	CHECK(n == 10 && (mh.msg_flags & MSG_TRUNC), "dgram short read %zd flags %x", n, mh.msg_flags);
	n = recv(fds[1], buf, 10, MSG_TRUNC | MSG_PEEK);
	CHECK(n == 100, "MSG_TRUNC|MSG_PEEK gives %zd", n);
	n = recv(fds[1], buf, 10, MSG_TRUNC);
	CHECK(n == 100, "MSG_TRUNC gives %zd", n);
	int inq = -1;
	CHECK(ioctl(fds[1], FIONREAD, &inq) == 0 && inq == 4, "FIONREAD of a datagram: %d", inq);
	n = recv(fds[1], buf, sizeof(buf), 0);
	CHECK(n == 4 && !memcmp(buf, "tail", 4), "datagram after truncation %zd", n);
	close(fds[0]);
	close(fds[1]);

	/* Streams: peek leaves the bytes, a peek offset skips and advances. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	send(fds[0], "abcdef", 6, 0);
	send(fds[0], "ghij", 4, 0);
	n = recv(fds[1], buf, 3, MSG_PEEK);
	CHECK(n == 3 && !memcmp(buf, "abc", 3), "stream peek %zd", n);
	CHECK(ioctl(fds[1], FIONREAD, &inq) == 0 && inq == 10, "FIONREAD of a stream: %d", inq);
	int off = 4;
	if (setsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)) == 0) {
		n = recv(fds[1], buf, 4, MSG_PEEK);
		CHECK(n == 4 && !memcmp(buf, "efgh", 4), "peek at offset 4: %zd %.4s", n, buf);
	}
	n = recv(fds[1], buf, sizeof(buf), 0);
	CHECK(n == 10 && !memcmp(buf, "abcdefghij", 10), "stream read after peek %zd", n);
	int outq = -1;
	CHECK(ioctl(fds[0], TIOCOUTQ, &outq) == 0 && outq == 0, "TIOCOUTQ after the read: %d", outq);
	close(fds[0]);
	close(fds[1]);

	/* Sequenced packets keep boundaries; reads after the peer's close give 0. */
	socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
	send(fds[0], "one", 3, 0);
	send(fds[0], "three", 5, 0);
	n = recv(fds[1], buf, sizeof(buf), 0);
	CHECK(n == 3, "seqpacket first record %zd", n);
	close(fds[0]);
	n = recv(fds[1], buf, sizeof(buf), 0);
	CHECK(n == 5, "seqpacket second record %zd", n);
	n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == 0, "seqpacket after close %zd (%s)", n, strerror(errno));
	close(fds[1]);
	printf("unix_sock: peek and truncation\n");
}

static void check_dgram_queue_limit(void)
{
	struct sockaddr_un a;
	socklen_t len = mkaddr(&a, "qlimit", 1);
	int r = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_DGRAM, 0);
	int fds[2], sent = 0;
	struct pollfd p;

	bind(r, (struct sockaddr *)&a, len);
	connect(s, (struct sockaddr *)&a, len);
	while (sent < 50 && send(s, "q", 1, MSG_DONTWAIT) == 1)
		sent++;
	CHECK(sent == 11 && errno == EAGAIN, "receiver not connected back took %d (%s)", sent, strerror(errno));
	CHECK(sendto(s, "q", 1, MSG_DONTWAIT, (struct sockaddr *)&a, len) < 0 && errno == EAGAIN,
	      "send by name to a full receiver");
	/* Poll for output reports the full receiver, and output returns once it reads. */
	p.fd = s;
	p.events = POLLOUT;
	CHECK(poll(&p, 1, 0) == 0, "poll on full receiver says %x", p.revents);
	char b;
	recv(r, &b, 1, 0);
	CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT), "poll after the receiver read: %x", p.revents);
	close(r);
	/* The destination went: the send reports it and the socket forgets it. */
	CHECK(send(s, "q", 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED, "send to closed destination: %s",
	      strerror(errno));
	CHECK(send(s, "q", 1, MSG_DONTWAIT) < 0 && errno == ENOTCONN, "send after destination cleared: %s",
	      strerror(errno));
	/* Disconnecting with family 0 is allowed on any socket. */
	struct sockaddr un = { .sa_family = AF_UNSPEC };
	CHECK(connect(s, &un, sizeof(un)) == 0, "disconnect: %s", strerror(errno));
	close(s);

	/* A pair is connected back both ways: no queue limit. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
	for (sent = 0; sent < 50 && send(fds[0], "q", 1, MSG_DONTWAIT) == 1; sent++)
		;
	CHECK(sent == 50, "socket pair limited at %d", sent);
	/* Too large for the send buffer. */
	size_t hugelen = 1 << 20;
	char *huge = calloc(1, hugelen);
	CHECK(send(fds[0], huge, hugelen, MSG_DONTWAIT) < 0 && errno == EMSGSIZE, "oversize datagram: %s",
	      strerror(errno));
	free(huge);
	close(fds[0]);
	close(fds[1]);
	printf("unix_sock: datagram queue limit\n");
}

static unsigned long long sum_update(unsigned long long sum, const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		sum = sum * 1099511628211ULL + p[i];
	return sum;
}

static void check_bulk_stream(void)
{
	enum { TOTAL = 16 << 20 };
	int fds[2];
	static unsigned char buf[65536];
	unsigned long long want = 14695981039346656037ULL, got = want;
	size_t total = 0;
	int pipefd[2];

	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	pipe(pipefd);
	pid_t pid = fork();
	if (pid == 0) {
		unsigned int seed = 12345;
		size_t left = TOTAL;

		close(fds[1]);
		while (left) {
			size_t n = left < sizeof(buf) ? left : (size_t)(seed % sizeof(buf)) + 1;

			if (n > left)
				n = left;
			for (size_t i = 0; i < n; i++) {
				seed = seed * 1103515245u + 12345u;
				buf[i] = (unsigned char)(seed >> 16);
			}
			want = sum_update(want, buf, n);
			for (size_t off = 0; off < n;) {
				ssize_t w = write(fds[0], buf + off, n - off);
				if (w <= 0)
					_exit(2);
				off += (size_t)w;
			}
			left -= n;
		}
		write(pipefd[1], &want, sizeof(want));
		_exit(0);
	}
	close(fds[0]);
	for (;;) {
		ssize_t n = read(fds[1], buf, sizeof(buf));
		if (n <= 0)
			break;
		got = sum_update(got, buf, (size_t)n);
		total += (size_t)n;
	}
	int status;
	waitpid(pid, &status, 0);
	read(pipefd[0], &want, sizeof(want));
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "writer status %x", status);
	CHECK(total == TOTAL, "stream carried %zu bytes", total);
	CHECK(got == want, "stream checksum differs");
	close(fds[1]);
	close(pipefd[0]);
	close(pipefd[1]);
	printf("unix_sock: 16 MiB stream\n");
}

static void check_poll_and_wakeups(void)
{
	int fds[2], ep;
	struct pollfd p[2];
	struct epoll_event ev = { .events = EPOLLIN }, out;

	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	p[0].fd = fds[0];
	p[0].events = POLLIN | POLLOUT;
	CHECK(poll(p, 1, 0) == 1 && p[0].revents == POLLOUT, "idle stream polls %x", p[0].revents);
	ep = epoll_create1(0);
	ev.data.fd = fds[1];
	epoll_ctl(ep, EPOLL_CTL_ADD, fds[1], &ev);
	CHECK(epoll_wait(ep, &out, 1, 0) == 0, "epoll reports an empty socket");

	/* A child writes later: epoll wakes the parent. */
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[1]);
		usleep(50000);
		write(fds[0], "w", 1);
		/* Then blocks reading until the parent closes its end. */
		char b;
		ssize_t n = read(fds[0], &b, 1);
		_exit(n == 0 ? 0 : 3);
	}
	CHECK(epoll_wait(ep, &out, 1, 5000) == 1 && out.data.fd == fds[1], "epoll did not wake");
	char b;
	CHECK(read(fds[1], &b, 1) == 1, "read after epoll");
	usleep(50000);
	close(fds[1]);
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "blocked reader not woken by close: %x", status);
	/* The survivor sees hang-up. */
	p[0].events = POLLIN;
	CHECK(poll(p, 1, 0) == 1 && (p[0].revents & (POLLHUP | POLLIN)) == (POLLHUP | POLLIN),
	      "after peer close polls %x", p[0].revents);
	close(fds[0]);
	close(ep);

	/* A blocked accept wakes for a connecting client. */
	struct sockaddr_un a;
	socklen_t len = mkaddr(&a, "acc", 1);
	int srv = socket(AF_UNIX, SOCK_STREAM, 0);
	bind(srv, (struct sockaddr *)&a, len);
	listen(srv, 1);
	pid = fork();
	if (pid == 0) {
		int c = socket(AF_UNIX, SOCK_STREAM, 0);
		usleep(50000);
		_exit(connect(c, (struct sockaddr *)&a, len) == 0 && write(c, "a", 1) == 1 ? 0 : 4);
	}
	p[0].fd = srv;
	p[0].events = POLLIN;
	CHECK(poll(p, 1, 5000) == 1, "listener poll");
	int c = accept(srv, NULL, NULL);
	CHECK(c >= 0 && read(c, &b, 1) == 1 && b == 'a', "accept after poll");
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "connecting child %x", status);
	close(c);
	close(srv);
	printf("unix_sock: poll, epoll and wake-ups\n");
}

int main(void)
{
	int s;

	setvbuf(stdout, NULL, _IONBF, 0);
	s = socket(AF_UNIX, SOCK_STREAM, 7);

	CHECK(s < 0 && errno == EPROTONOSUPPORT, "protocol 7 accepted");
	s = socket(AF_UNIX, SOCK_RDM, 0);
	CHECK(s < 0 && errno == ESOCKTNOSUPPORT, "SOCK_RDM accepted: %s", strerror(errno));
	if (mkdir("/us", 0777) < 0 && errno != EEXIST)
		fail("mkdir /us: %s", strerror(errno));
	umask(0);
	check_types_and_names();
	check_connect_errors();
	check_autobind_and_proc();
	check_shutdown();
	check_peek_and_truncation();
	check_dgram_queue_limit();
	check_bulk_stream();
	check_poll_and_wakeups();
	if (failures) {
		printf("unix_sock: %d failures\n", failures);
		return 1;
	}
	printf("unix_sock: passed\n");
	return 0;
}
