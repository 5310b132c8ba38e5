/*
 * Local sockets from a program: every type over a file-system name, an
 * abstract name and an unnamed pair; connection errors (missing name, no
 * listener, type mismatch, full backlog), the write permission a path lookup
 * needs, names cut at the given length or filling the whole path field,
 * automatic names, shutdown each
 * way, peeking and truncation, the datagram queue limit, a 16 MiB stream
 * with checksums, single writes of 64 and 100 KiB read back by peeks,
 * reads of odd sizes and splices, poll and epoll, wake-up of a blocked
 * reader when the other end closes, a reset of pending clients when the
 * listener goes, and /proc/net/unix; connectors waiting for room (a raised
 * backlog, a listener gone, time-outs and signals), calls in the wrong
 * state, asynchronous notice, credentials of data sent before accept and
 * of pages sent from a file, datagram destinations that refuse, change or
 * fill up, the limits on files in flight, and stream reads into pages
 * not yet present or not mapped. Prints "unix_sock: passed" when every
 * check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include "proc_mount.h"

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

/*
 * Path names: reaching a socket by its path needs write permission on the
 * socket node; a name runs to the given length (not to a later zero byte),
 * and 108 path bytes without a terminator are a name.
 */
static void check_path_names(void)
{
	static const struct {
		mode_t mode;
		int err;
	} modes[] = { { 0755, EACCES }, { 0757, 0 } };
	struct sockaddr_un a;
	socklen_t len = mkaddr(&a, "guarded", 0);
	int srv = socket(AF_UNIX, SOCK_DGRAM, 0), s, c;

	CHECK(bind(srv, (struct sockaddr *)&a, len) == 0, "bind guarded: %s", strerror(errno));
	for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
		int status = 0;
		pid_t pid;

		CHECK(chmod("/us/guarded", modes[i].mode) == 0, "chmod guarded: %s", strerror(errno));
		pid = fork();
		if (pid == 0) {
			int fd = socket(AF_UNIX, SOCK_DGRAM, 0);

			if (setgid(1234) || setuid(1234))
				_exit(90);
			_exit(connect(fd, (struct sockaddr *)&a, len) < 0 ? errno : 0);
		}
		waitpid(pid, &status, 0);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == modes[i].err, "connect of uid 1234 to mode %o: status %#x",
		      (unsigned)modes[i].mode, status);
	}
	close(srv);
	unlink("/us/guarded");

	/* The given length ends the name. */
	struct sockaddr_storage got;
	socklen_t glen = sizeof(got);
	memset(&a, 0, sizeof(a));
	a.sun_family = AF_UNIX;
	strcpy(a.sun_path, "/us/cutXYZ");
	s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(s, (struct sockaddr *)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 7)) == 0,
	      "bind cut name: %s", strerror(errno));
	CHECK(access("/us/cut", F_OK) == 0 && access("/us/cutXYZ", F_OK) < 0, "cut name: node not at /us/cut");
	CHECK(getsockname(s, (struct sockaddr *)&got, &glen) == 0 && glen == offsetof(struct sockaddr_un, sun_path) + 8 &&
		      !strcmp(((struct sockaddr_un *)&got)->sun_path, "/us/cut"),
	      "cut name: length %u", (unsigned)glen);
	close(s);
	unlink("/us/cut");

	/* The whole path field, no terminator. */
	memset(&a, 0, sizeof(a));
	a.sun_family = AF_UNIX;
	memcpy(a.sun_path, "/us/", 4);
	memset(a.sun_path + 4, 'n', sizeof(a.sun_path) - 4);
	s = socket(AF_UNIX, SOCK_DGRAM, 0);
	c = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(s, (struct sockaddr *)&a, sizeof(a)) == 0, "bind 108-byte path: %s", strerror(errno));
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) == 0, "connect 108-byte path: %s", strerror(errno));
	glen = sizeof(got);
	CHECK(getsockname(s, (struct sockaddr *)&got, &glen) == 0 && glen == sizeof(a) + 1 &&
		      !memcmp(((struct sockaddr_un *)&got)->sun_path, a.sun_path, sizeof(a.sun_path)),
	      "108-byte path: length %u", (unsigned)glen);
	close(c);
	close(s);
	char path[sizeof(a.sun_path) + 1];
	memcpy(path, a.sun_path, sizeof(a.sun_path));
	path[sizeof(a.sun_path)] = 0;
	unlink(path);
	printf("unix_sock: path names\n");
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

	FILE *f = fopen("/proc/net/unix", "r");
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

static void on_alarm(int sig) { (void)sig; }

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

	/*
	 * Blocked stream reads: a signal whose handler does not restart ends
	 * the wait with EINTR; a peek past every queued byte (peek offset)
	 * sleeps until more bytes come and then returns only those.
	 */
	struct sigaction sa = { .sa_handler = on_alarm }, old_sa;
	sigaction(SIGALRM, &sa, &old_sa);
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	struct itimerval soon = { { 0, 0 }, { 0, 100000 } }, never = { { 0, 0 }, { 0, 0 } };
	setitimer(ITIMER_REAL, &soon, NULL);
	errno = 0;
	ssize_t n = read(fds[1], &b, 1);
	CHECK(n < 0 && errno == EINTR, "blocked read under a signal: %zd %s", n, strerror(errno));
	setitimer(ITIMER_REAL, &never, NULL);
	sigaction(SIGALRM, &old_sa, NULL);
	int off = 0;
	char pk[4] = { 0 };
	CHECK(write(fds[0], "ab", 2) == 2 && setsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)) == 0 &&
		      recv(fds[1], pk, sizeof(pk), MSG_PEEK) == 2,
	      "peek of the queued bytes");
	pid = fork();
	if (pid == 0) {
		usleep(50000);
		_exit(write(fds[0], "c", 1) == 1 ? 0 : 5);
	}
	n = recv(fds[1], pk, sizeof(pk), MSG_PEEK);
	CHECK(n == 1 && pk[0] == 'c', "peek past the queued bytes: %zd '%c'", n, n > 0 ? pk[0] : '?');
	n = read(fds[1], pk, sizeof(pk));
	CHECK(n == 3 && !memcmp(pk, "abc", 3), "read after the peeks: %zd", n);
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "late writer %x", status);
	close(fds[0]);
	close(fds[1]);
	printf("unix_sock: poll, epoll and wake-ups\n");
}


/* ---- socket-level options ---- */

static int getint(int fd, int opt, int *v)
{
	socklen_t l = sizeof(*v);

	return getsockopt(fd, SOL_SOCKET, opt, v, &l);
}

static long read_sysctl(const char *path)
{
	char b[32];
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, b, sizeof(b) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	b[n] = 0;
	return strtol(b, NULL, 10);
}

static void check_socket_options(void)
{
	long wmem_max = read_sysctl("/proc/sys/net/core/wmem_max");
	long rmem_max = read_sysctl("/proc/sys/net/core/rmem_max");
	int fds[2], v, err;
	socklen_t l;

	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);

	/*
	 * The caps: twice net.core.[wr]mem_max where those are shown; either way
	 * a huge size is capped, not taken, and -1 is capped the same way.
	 */
	int cap_snd = 0, cap_rcv = 0;
	v = 0x7fffffff;
	setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
	getint(fds[0], SO_SNDBUF, &cap_snd);
	setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
	getint(fds[0], SO_RCVBUF, &cap_rcv);
	CHECK(cap_snd > 4608 && cap_snd < 0x7fffffff && cap_rcv > 2304 && cap_rcv < 0x7fffffff,
	      "buffer caps %d %d", cap_snd, cap_rcv);
	if (wmem_max > 0)
		CHECK(cap_snd == 2 * wmem_max, "send cap %d, wmem_max %ld", cap_snd, wmem_max);
	if (rmem_max > 0)
		CHECK(cap_rcv == 2 * rmem_max, "receive cap %d, rmem_max %ld", cap_rcv, rmem_max);

	/* Integer options: the value set, and the value read back (or the error of the set). */
	static const struct {
		int opt, set, want_err, want;
		const char *what;
	} ints[] = {
		{ SO_SNDBUF, 1, 0, 4608, "SO_SNDBUF 1 gives the floor" },
		{ SO_RCVBUF, 1, 0, 2304, "SO_RCVBUF 1 gives the floor" },
		{ SO_SNDBUF, 10000, 0, 20000, "SO_SNDBUF doubles" },
		{ SO_SNDBUF, -1, 0, -2, "SO_SNDBUF -1 is capped (unsigned) at wmem_max" },
		{ SO_RCVBUF, -1, 0, -3, "SO_RCVBUF -1 is capped (unsigned) at rmem_max" },
		{ SO_RCVLOWAT, -1, 0, 0x7fffffff, "SO_RCVLOWAT -1" },
		{ SO_RCVLOWAT, 0, 0, 1, "SO_RCVLOWAT 0" },
		{ SO_PASSCRED, 5, 0, 1, "SO_PASSCRED on" },
		{ SO_PASSCRED, 0, 0, 0, "SO_PASSCRED off" },
		{ SO_REUSEADDR, 7, 0, 1, "SO_REUSEADDR" },
		{ SO_KEEPALIVE, 1, 0, 1, "SO_KEEPALIVE" },
		{ SO_BROADCAST, 1, 0, 1, "SO_BROADCAST" },
		{ SO_PRIORITY, 6, 0, 6, "SO_PRIORITY 6" },
		{ SO_MARK, 77, 0, 77, "SO_MARK as root" },
		{ SO_PEEK_OFF, 3, 0, 3, "SO_PEEK_OFF" },
		{ SO_TIMESTAMPING, 4096, EINVAL, 0, "SO_TIMESTAMPING with an unknown bit" },
		{ SO_TIMESTAMPING, 16, 0, 16, "SO_TIMESTAMPING software stamps" },
		{ SO_TYPE, 1, ENOPROTOOPT, 0, "SO_TYPE is read-only" },
		{ SO_PEERCRED, 1, ENOPROTOOPT, 0, "SO_PEERCRED is read-only" },
		{ 200, 1, ENOPROTOOPT, 0, "an unknown option" },
	};
	for (size_t i = 0; i < sizeof(ints) / sizeof(ints[0]); i++) {
		int want = ints[i].want;

		if (want == -2)
			want = cap_snd;
		else if (want == -3)
			want = cap_rcv;
		v = ints[i].set;
		err = setsockopt(fds[0], SOL_SOCKET, ints[i].opt, &v, sizeof(v)) ? errno : 0;
		CHECK(err == ints[i].want_err, "%s: set gives %s", ints[i].what, strerror(err));
		if (ints[i].want_err)
			continue;
		v = -12345;
		CHECK(getint(fds[0], ints[i].opt, &v) == 0 && v == want, "%s: reads %d, want %d", ints[i].what,
		      v, want);
	}

	/* Read-only facts of the socket. */
	static const struct {
		int opt, want;
	} facts[] = {
		{ SO_TYPE, SOCK_STREAM }, { SO_DOMAIN, AF_UNIX }, { SO_PROTOCOL, 0 },
		{ SO_ACCEPTCONN, 0 },     { SO_ERROR, 0 },        { SO_SNDLOWAT, 1 },
	};
	for (size_t i = 0; i < sizeof(facts) / sizeof(facts[0]); i++) {
		v = -1;
		CHECK(getint(fds[1], facts[i].opt, &v) == 0 && v == facts[i].want, "option %d reads %d", facts[i].opt,
		      v);
	}

	/* Lengths: below an int is refused; a short read buffer gets a short value. */
	v = 1;
	CHECK(setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &v, 2) < 0 && errno == EINVAL, "2-byte set");
	CHECK(getsockopt(fds[0], SOL_SOCKET, SO_TYPE, &v, (socklen_t[]){ (socklen_t)-1 }) < 0 && errno == EINVAL,
	      "negative length read");

	/* The two timestamp forms exclude each other. */
	v = 1;
	setsockopt(fds[0], SOL_SOCKET, SO_TIMESTAMPNS, &v, sizeof(v));
	setsockopt(fds[0], SOL_SOCKET, SO_TIMESTAMP, &v, sizeof(v));
	int ts = -1, tsns = -1;
	getint(fds[0], SO_TIMESTAMP, &ts);
	getint(fds[0], SO_TIMESTAMPNS, &tsns);
	CHECK(ts == 1 && tsns == 0, "SO_TIMESTAMP after SO_TIMESTAMPNS: %d %d", ts, tsns);

	/*
	 * Classic filters through the options: a program that keeps two bytes
	 * trims a datagram, one that keeps none drops it (the send still
	 * succeeds), the program reads back by instruction count, a detached
	 * filter lets everything through, a second detach finds none.
	 */
	{
		struct tinsn {
			unsigned short code;
			unsigned char jt, jf;
			unsigned int k;
		} keep2[] = { { 0x06, 0, 0, 2 } }, drop[] = { { 0x06, 0, 0, 0 } }, back[2];
		struct tfprog {
			unsigned short len;
			struct tinsn *filter;
		} pk = { 1, keep2 }, pd = { 1, drop };
		int d[2];
		char buf[16];

		CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, d) == 0, "datagram pair");
		CHECK(setsockopt(d[1], SOL_SOCKET, SO_ATTACH_FILTER, &pk, 8) < 0 && errno == EINVAL,
		      "short program descriptor");
		CHECK(setsockopt(d[1], SOL_SOCKET, SO_ATTACH_FILTER, &pk, sizeof(pk)) == 0, "attach keep-2");
		CHECK(send(d[0], "hello", 5, 0) == 5, "send to the filtered socket");
		CHECK(recv(d[1], buf, sizeof(buf), MSG_DONTWAIT) == 2 && !memcmp(buf, "he", 2), "trimmed to 2");
		socklen_t n = 0;
		CHECK(getsockopt(d[1], SOL_SOCKET, SO_GET_FILTER, back, &n) == 0 && n == 1, "count: %u", n);
		n = 2;
		CHECK(getsockopt(d[1], SOL_SOCKET, SO_GET_FILTER, back, &n) == 0 && n == 1 &&
			      !memcmp(back, keep2, sizeof(keep2)),
		      "program read back");
		CHECK(setsockopt(d[1], SOL_SOCKET, SO_ATTACH_FILTER, &pd, sizeof(pd)) == 0, "attach drop-all");
		CHECK(send(d[0], "x", 1, 0) == 1, "a dropped datagram is sent");
		CHECK(recv(d[1], buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "dropped");
		CHECK(setsockopt(d[1], SOL_SOCKET, SO_DETACH_FILTER, &v, sizeof(v)) == 0, "detach");
		CHECK(setsockopt(d[1], SOL_SOCKET, SO_DETACH_FILTER, &v, sizeof(v)) < 0 && errno == ENOENT,
		      "detach without a filter");
		CHECK(send(d[0], "abc", 3, 0) == 3 && recv(d[1], buf, sizeof(buf), MSG_DONTWAIT) == 3, "whole again");
		v = 1;
		CHECK(setsockopt(d[1], SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof(v)) == 0, "lock");
		CHECK(setsockopt(d[1], SOL_SOCKET, SO_ATTACH_FILTER, &pk, sizeof(pk)) < 0 && errno == EPERM,
		      "attach under the lock");
		close(d[0]);
		close(d[1]);
	}

	/* Binding to a device: by name in the socket's namespace, read back by name, an empty name unbinds. */
	{
		char name[16] = "";
		socklen_t n = sizeof(name);
		CHECK(setsockopt(fds[1], SOL_SOCKET, SO_BINDTODEVICE, "nosuch0", 8) < 0 && errno == ENODEV,
		      "bind to a missing device");
		CHECK(setsockopt(fds[1], SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0, "bind to lo");
		CHECK(getsockopt(fds[1], SOL_SOCKET, SO_BINDTODEVICE, name, &n) == 0 && n == 3 && !strcmp(name, "lo"),
		      "bound device reads '%s' (%u)", name, n);
		n = 8;
		CHECK(getsockopt(fds[1], SOL_SOCKET, SO_BINDTODEVICE, name, &n) < 0 && errno == EINVAL,
		      "a short buffer for the name");
		CHECK(setsockopt(fds[1], SOL_SOCKET, SO_BINDTODEVICE, "", 0) == 0, "unbind");
		n = sizeof(name);
		CHECK(getsockopt(fds[1], SOL_SOCKET, SO_BINDTODEVICE, name, &n) == 0 && n == 0, "unbound: length %u", n);
	}

	/* The filter lock cannot be lifted once set. */
	v = 1;
	CHECK(setsockopt(fds[0], SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof(v)) == 0, "lock the filter");
	v = 0;
	CHECK(setsockopt(fds[0], SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof(v)) < 0 && errno == EPERM,
	      "unlock the filter");
	v = 1;
	CHECK(setsockopt(fds[0], SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof(v)) == 0, "lock the filter again");

	/* Timeouts: {seconds, microseconds}, rounded up to ticks of 4 ms. */
	static const struct {
		long sec, usec;
		int want_err;
		long rsec, rusec;
	} tmo[] = {
		{ 0, 1, 0, 0, 4000 },       { 2, 500000, 0, 2, 500000 }, { 0, 0, 0, 0, 0 },
		{ -1, 0, 0, 0, 0 },         { 0, 1000000, EDOM, 0, 0 },  { 0, -1, EDOM, 0, 0 },
		{ 1, 4001, 0, 1, 8000 },
	};
	for (size_t i = 0; i < sizeof(tmo) / sizeof(tmo[0]); i++) {
		struct timeval tv = { tmo[i].sec, tmo[i].usec }, out = { -7, -7 };

		err = setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) ? errno : 0;
		CHECK(err == tmo[i].want_err, "SO_RCVTIMEO {%ld,%ld}: %s", tmo[i].sec, tmo[i].usec, strerror(err));
		if (err)
			continue;
		l = sizeof(out);
		CHECK(getsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &out, &l) == 0 && l == sizeof(out) &&
			      out.tv_sec == tmo[i].rsec && out.tv_usec == tmo[i].rusec,
		      "SO_RCVTIMEO {%ld,%ld} reads {%ld,%ld}", tmo[i].sec, tmo[i].usec, (long)out.tv_sec,
		      (long)out.tv_usec);
	}
	{
		struct timeval tv = { 0, 0 };

		CHECK(setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, 8) < 0 && errno == EINVAL, "8-byte timeout");
		long secs[2] = { -1, -1 };
		tv.tv_sec = 3;
		setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		l = 8;
		CHECK(getsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, secs, &l) == 0 && l == 8 && secs[0] == 3 &&
			      secs[1] == -1,
		      "8-byte read of SO_SNDTIMEO: %ld %ld len %u", secs[0], secs[1], l);
	}

	/* A receive timeout ends a blocking read with EAGAIN after about that long. */
	{
		struct timeval tv = { 0, 100000 };
		struct timespec t0, t1;
		char c;

		setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		clock_gettime(CLOCK_MONOTONIC, &t0);
		ssize_t n = recv(fds[1], &c, 1, 0);
		err = errno;
		clock_gettime(CLOCK_MONOTONIC, &t1);
		long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
		/*
		 * The wait is counted in ticks: an emulator catching up on ticks a
		 * busy host held back runs them faster than the clock (84 ms seen),
		 * so only a wait far too short fails here.
		 */
		CHECK(n < 0 && err == EAGAIN && ms >= 50, "timed read: %zd %s after %ld ms", n, strerror(err), ms);
	}

	/* Linger: on/off and whole seconds. */
	{
		struct linger lg = { 1, 5 }, out = { 0, 0 };

		CHECK(setsockopt(fds[0], SOL_SOCKET, SO_LINGER, &lg, 4) < 0 && errno == EINVAL, "4-byte linger");
		CHECK(setsockopt(fds[0], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0, "set linger");
		l = sizeof(out);
		CHECK(getsockopt(fds[0], SOL_SOCKET, SO_LINGER, &out, &l) == 0 && out.l_onoff == 1 && out.l_linger == 5,
		      "linger reads {%d,%d}", out.l_onoff, out.l_linger);
		lg.l_onoff = 0;
		setsockopt(fds[0], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
		getsockopt(fds[0], SOL_SOCKET, SO_LINGER, &out, &l);
		CHECK(out.l_onoff == 0, "linger off reads on");
	}

	/* Device binding: an empty name unbinds; reading an unbound socket gives length 0. */
	CHECK(setsockopt(fds[0], SOL_SOCKET, SO_BINDTODEVICE, "", 1) == 0, "unbind: %s", strerror(errno));
	{
		char name[16];

		l = sizeof(name);
		CHECK(getsockopt(fds[0], SOL_SOCKET, SO_BINDTODEVICE, name, &l) == 0 && l == 0, "unbound device len %u",
		      l);
	}

	/* Peer credentials of a pair are the creator's; an unconnected socket has none. */
	{
		struct ucred cr = { 0, 0, 0 };
		int s = socket(AF_UNIX, SOCK_STREAM, 0);

		l = sizeof(cr);
		CHECK(getsockopt(fds[0], SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && l == sizeof(cr) &&
			      cr.pid == getpid() && cr.uid == geteuid() && cr.gid == getegid(),
		      "pair SO_PEERCRED %d %u %u", cr.pid, cr.uid, cr.gid);
		l = sizeof(cr);
		CHECK(getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && cr.pid == 0 && cr.uid == (uid_t)-1 &&
			      cr.gid == (gid_t)-1,
		      "unconnected SO_PEERCRED %d %d %d", cr.pid, (int)cr.uid, (int)cr.gid);
		l = 4;
		cr.pid = 0;
		CHECK(getsockopt(fds[0], SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && l == 4 && cr.pid == getpid(),
		      "4-byte SO_PEERCRED");
		close(s);
	}
	close(fds[0]);
	close(fds[1]);

	/* Peer credentials over a connection: the connecting process's; the peer's name. */
	{
		struct sockaddr_un a, pn;
		socklen_t al = mkaddr(&a, "optsrv", 1);
		int srv = socket(AF_UNIX, SOCK_STREAM, 0);
		int one = 1;

		bind(srv, (struct sockaddr *)&a, al);
		listen(srv, 4);
		CHECK(getint(srv, SO_ACCEPTCONN, &v) == 0 && v == 1, "listener SO_ACCEPTCONN %d", v);
		pid_t child = fork();
		if (child == 0) {
			int c = socket(AF_UNIX, SOCK_STREAM, 0);
			char b;

			connect(c, (struct sockaddr *)&a, al);
			read(c, &b, 1);
			_exit(0);
		}
		int c = accept(srv, NULL, NULL);
		struct ucred cr = { 0, 0, 0 };

		l = sizeof(cr);
		CHECK(getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && cr.pid == child, "accepted peer pid %d, child %d",
		      cr.pid, child);
		write(c, &one, 1);
		waitpid(child, NULL, 0);
		close(c);

		int fd2[2];
		struct sockaddr_un b;
		socklen_t bl = mkaddr(&b, "optpeer", 1);

		socketpair(AF_UNIX, SOCK_DGRAM, 0, fd2);
		bind(fd2[0], (struct sockaddr *)&b, bl);
		l = sizeof(pn);
		memset(&pn, 0, sizeof(pn));
		CHECK(getsockopt(fd2[1], SOL_SOCKET, SO_PEERNAME, &pn, &l) < 0 && errno == EINVAL,
		      "SO_PEERNAME with a buffer longer than the name");
		l = bl;
		CHECK(getsockopt(fd2[1], SOL_SOCKET, SO_PEERNAME, &pn, &l) == 0 && l == bl && !memcmp(&pn, &b, bl),
		      "SO_PEERNAME: %s", strerror(errno));
		close(fd2[0]);
		close(fd2[1]);
		close(srv);
	}
	printf("unix_sock: socket options\n");
}

/* ---- passing descriptors and credentials ---- */

static int count_open_fds(void)
{
	int n = 0;

	for (int fd = 0; fd < 1024; fd++)
		if (fcntl(fd, F_GETFD) >= 0)
			n++;
	return n;
}

/* Send n descriptors (each a dup of fd) in one record; errno on failure. */
static int send_fds(int sock, int fd, int n, int records)
{
	size_t per = (size_t)n, space = records * CMSG_SPACE(per * sizeof(int));
	char *ctl = calloc(1, space);
	char c = 'F';
	struct iovec iov = { &c, 1 };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = space };
	int *dups = calloc((size_t)(n * records), sizeof(int));
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	int err = 0;

	for (int r = 0; r < records; r++, cm = CMSG_NXTHDR(&mh, cm)) {
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		cm->cmsg_len = CMSG_LEN(per * sizeof(int));
		for (int i = 0; i < n; i++) {
			dups[r * n + i] = fd < 0 ? fd : dup(fd);
			((int *)CMSG_DATA(cm))[i] = dups[r * n + i];
		}
	}
	/* The system call itself: the C library refuses more than 1 KiB of control data. */
	if (syscall(SYS_sendmsg, sock, &mh, 0) < 0)
		err = errno;
	for (int i = 0; i < n * records; i++)
		if (dups[i] >= 0)
			close(dups[i]);
	free(dups);
	free(ctl);
	return err;
}

/* Receive one byte and whatever descriptors fit ctl_space; returns how many came, -1 on error. */
static int recv_fds(int sock, size_t ctl_space, int flags, int *out, int max, int *msg_flags)
{
	char *ctl = ctl_space ? calloc(1, ctl_space) : NULL;
	char c;
	struct iovec iov = { &c, 1 };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = ctl_space };
	int got = 0;

	if (recvmsg(sock, &mh, flags) < 0) {
		free(ctl);
		return -1;
	}
	*msg_flags = mh.msg_flags;
	for (struct cmsghdr *cm = ctl_space ? CMSG_FIRSTHDR(&mh) : NULL; cm; cm = CMSG_NXTHDR(&mh, cm)) {
		if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
			continue;
		int k = (int)((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		for (int i = 0; i < k; i++) {
			int fd = ((int *)CMSG_DATA(cm))[i];

			if (got < max)
				out[got] = fd;
			else
				close(fd);
			got++;
		}
	}
	free(ctl);
	return got;
}

/* ---- the net.core tunables ---- */

#define NET_CORE "/proc/sys/net/core/"

/* Writes text to a tunable: 0, or the errno of the open or the write. */
static int write_sysctl(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int err = 0;

	if (fd < 0)
		return errno;
	if (write(fd, text, strlen(text)) < 0)
		err = errno;
	close(fd);
	return err;
}

static void restore_sysctl(const char *path, long old)
{
	char b[32];

	snprintf(b, sizeof(b), "%ld", old);
	CHECK(write_sysctl(path, b) == 0 && read_sysctl(path) == old, "%s not restored to %ld", path, old);
}

/* A fresh socket pair's option value. */
static int new_socket_option(int opt)
{
	int fds[2], v = -1;

	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
		return -1;
	getint(fds[0], opt, &v);
	close(fds[0]);
	close(fds[1]);
	return v;
}

static void check_net_core_sysctls(void)
{
	/* The boot values. */
	static const struct {
		const char *name;
		long want;
	} defaults[] = {
		{ "wmem_max", 212992 },	    { "rmem_max", 212992 },	 { "wmem_default", 212992 },
		{ "rmem_default", 212992 }, { "dev_weight", 64 },	 { "netdev_max_backlog", 1000 },
		{ "message_cost", 5 },	    { "message_burst", 10 },	 { "optmem_max", 20480 },
		{ "busy_poll", 0 },	    { "busy_read", 0 },		 { "netdev_budget", 300 },
		{ "warnings", 0 },	    { "max_skb_frags", 17 },	 { "somaxconn", 128 },
		{ "tstamp_allow_data", 1 }, { "netdev_tstamp_prequeue", 1 }, { "bpf_jit_harden", 0 },
	};
	char path[96];

	for (size_t i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		snprintf(path, sizeof(path), NET_CORE "%s", defaults[i].name);
		long v = read_sysctl(path);
		CHECK(v == defaults[i].want, "%s reads %ld, want %ld", path, v, defaults[i].want);
	}

	/* Writes: the error, and what reads back (the old value after a refusal). */
	static const struct {
		const char *name, *text;
		int want_err;
	} writes[] = {
		{ "wmem_max", "4607", EINVAL },	     { "wmem_max", "4608", 0 },
		{ "rmem_max", "2303", EINVAL },	     { "rmem_max", "2304", 0 },
		{ "wmem_default", "4607", EINVAL },  { "rmem_default", "-5", EINVAL },
		{ "busy_poll", "-1", EINVAL },	     { "busy_poll", "50", 0 },
		{ "busy_read", "-1", EINVAL },	     { "busy_read", "25", 0 },
		{ "max_skb_frags", "0", EINVAL },    { "max_skb_frags", "18", EINVAL },
		{ "max_skb_frags", "1", 0 },	     { "message_cost", "7", 0 },
		{ "message_burst", "3", 0 },	     { "netdev_max_backlog", "2000", 0 },
		{ "dev_weight", "16", 0 },	     { "netdev_budget", "600", 0 },
		{ "warnings", "1", 0 },		     { "optmem_max", "40960", 0 },
		{ "somaxconn", "-1", EINVAL },
		{ "tstamp_allow_data", "2", EINVAL }, { "tstamp_allow_data", "-1", EINVAL },
		{ "tstamp_allow_data", "0", 0 },
	};
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		snprintf(path, sizeof(path), NET_CORE "%s", writes[i].name);
		long old = read_sysctl(path);
		int err = write_sysctl(path, writes[i].text);
		long now = read_sysctl(path);
		long want = writes[i].want_err ? old : strtol(writes[i].text, NULL, 10);

		CHECK(err == writes[i].want_err, "%s <- %s: %s", path, writes[i].text, strerror(err));
		CHECK(now == want, "%s <- %s reads %ld, want %ld", path, writes[i].text, now, want);
		restore_sysctl(path, old);
	}

	/* Whether compiled bytecode masks its constants is root's alone to read. */
	{
		struct stat st;

		CHECK(stat(NET_CORE "bpf_jit_harden", &st) == 0 && (st.st_mode & 0777) == 0600,
		      "bpf_jit_harden mode %o", (unsigned int)(st.st_mode & 0777));
	}

	/*
	 * The two text tunables: the default queueing discipline by name (an
	 * unknown name refused, the old one kept) and the read-only RSS key,
	 * 52 hexadecimal bytes between colons.
	 */
	{
		static const struct {
			const char *text;
			int want_err;
			const char *reads;
		} qdiscs[] = {
			{ "pfifo", 0, "pfifo" },
			{ "nonesuch", ENOENT, "pfifo" },
			{ "pfifo_fast", 0, "pfifo_fast" },
		};
		char text[200];
		int fd;
		ssize_t n;

		fd = open(NET_CORE "default_qdisc", O_RDONLY);
		n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
		if (fd >= 0)
			close(fd);
		CHECK(n == 11 && !memcmp(text, "pfifo_fast\n", 11), "default_qdisc reads %.*s", (int)(n > 0 ? n : 0), text);
		for (size_t i = 0; i < sizeof(qdiscs) / sizeof(qdiscs[0]); i++) {
			int err = write_sysctl(NET_CORE "default_qdisc", qdiscs[i].text);

			fd = open(NET_CORE "default_qdisc", O_RDONLY);
			n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
			if (fd >= 0)
				close(fd);
			text[n > 0 ? n - 1 : 0] = 0;
			CHECK(err == qdiscs[i].want_err && !strcmp(text, qdiscs[i].reads), "default_qdisc <- %s: %s, reads %s",
			      qdiscs[i].text, strerror(err), text);
		}
		fd = open(NET_CORE "netdev_rss_key", O_RDONLY);
		n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
		if (fd >= 0)
			close(fd);
		int form = n == 156 && text[155] == '\n';

		for (int i = 0; form && i < 155; i++)
			form = i % 3 == 2 ? text[i] == ':' : !!strchr("0123456789abcdef", text[i]);
		CHECK(form, "netdev_rss_key reads %.*s", (int)(n > 0 ? n : 0), text);
		CHECK(write_sysctl(NET_CORE "netdev_rss_key", "00") == EACCES, "netdev_rss_key written");
	}

	/* What sockets take from the tunables. */
	static const struct {
		const char *name;
		long set;
		int opt, huge, want;
	} effects[] = {
		{ "rmem_max", 50000, SO_RCVBUF, 1, 100000 },
		{ "wmem_max", 60000, SO_SNDBUF, 1, 120000 },
		{ "rmem_default", 10000, SO_RCVBUF, 0, 10000 },
		{ "wmem_default", 20000, SO_SNDBUF, 0, 20000 },
		{ "busy_read", 30, SO_BUSY_POLL, 0, 30 },
	};
	for (size_t i = 0; i < sizeof(effects) / sizeof(effects[0]); i++) {
		char text[32];
		int got = -1;

		snprintf(path, sizeof(path), NET_CORE "%s", effects[i].name);
		snprintf(text, sizeof(text), "%ld", effects[i].set);
		long old = read_sysctl(path);
		CHECK(write_sysctl(path, text) == 0, "%s <- %s refused", path, text);
		if (effects[i].huge) {
			int fds[2], v = 0x7fffffff;

			socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
			setsockopt(fds[0], SOL_SOCKET, effects[i].opt, &v, sizeof(v));
			getint(fds[0], effects[i].opt, &got);
			close(fds[0]);
			close(fds[1]);
		} else {
			got = new_socket_option(effects[i].opt);
		}
		CHECK(got == effects[i].want, "with %s %ld option %d reads %d, want %d", effects[i].name,
		      effects[i].set, effects[i].opt, got, effects[i].want);
		restore_sysctl(path, old);
	}

	/*
	 * With busy polling on, poll and select still wait out their timeout on
	 * an idle socket and report exactly the readiness asked for.
	 */
	long old_busy = read_sysctl(NET_CORE "busy_poll");
	int bp[2];

	CHECK(write_sysctl(NET_CORE "busy_poll", "50") == 0, "busy_poll <- 50 refused");
	socketpair(AF_UNIX, SOCK_STREAM, 0, bp);
	for (int data = 0; data < 2; data++) {
		struct pollfd pfd = { .fd = bp[0], .events = POLLIN };
		struct timeval tv = { .tv_sec = 0, .tv_usec = 10000 };
		struct timespec t0, t1;
		fd_set rd;
		int n;

		if (data)
			CHECK(write(bp[1], "x", 1) == 1, "busy-poll write");
		clock_gettime(CLOCK_MONOTONIC, &t0);
		n = poll(&pfd, 1, 10);
		clock_gettime(CLOCK_MONOTONIC, &t1);
		long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
		CHECK(n == data && pfd.revents == (data ? POLLIN : 0), "busy poll(), data %d: %d revents %#x", data,
		      n, pfd.revents);
		CHECK(data || ms >= 9, "busy poll() on an idle socket returned after %ld ms", ms);
		FD_ZERO(&rd);
		FD_SET(bp[0], &rd);
		n = select(bp[0] + 1, &rd, NULL, NULL, &tv);
		CHECK(n == data && (FD_ISSET(bp[0], &rd) != 0) == data, "busy select(), data %d: %d", data, n);
	}
	close(bp[0]);
	close(bp[1]);
	restore_sysctl(NET_CORE "busy_poll", old_busy);

	/* A new network namespace shows only its own somaxconn. */
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWNET) < 0)
			_exit(2);
		if (access(NET_CORE "rmem_max", F_OK) == 0 || errno != ENOENT)
			_exit(3);
		_exit(read_sysctl(NET_CORE "somaxconn") == 128 ? 0 : 4);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "new namespace's net.core: status %#x", st);
	printf("unix_sock: net.core tunables\n");
}

static void check_descriptor_passing(void)
{
	static int got[300];
	int p[2], fds[2], mf, n;
	char c;

	CHECK(pipe(p) == 0, "pipe");
	int base = count_open_fds();

	/* Rejected sends. */
	static const struct {
		int type, n, records, badfd, want_err;
		const char *what;
	} bad[] = {
		{ SOCK_STREAM, 254, 1, 0, EINVAL, "254 descriptors in one record" },
		{ SOCK_STREAM, 200, 2, 0, EINVAL, "two records of 200" },
		{ SOCK_DGRAM, 1, 1, 1, EBADF, "a negative descriptor" },
		{ SOCK_SEQPACKET, 254, 1, 0, EINVAL, "254 descriptors on seqpacket" },
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		socketpair(AF_UNIX, bad[i].type, 0, fds);
		int err = send_fds(fds[0], bad[i].badfd ? -1 : p[0], bad[i].n, bad[i].records);
		CHECK(err == bad[i].want_err, "%s: %s", bad[i].what, strerror(err));
		CHECK(recv(fds[1], &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN, "%s: data went through", bad[i].what);
		close(fds[0]);
		close(fds[1]);
	}
	CHECK(count_open_fds() == base, "refused sends leaked descriptors: %d, was %d", count_open_fds(), base);

	/* Delivered sends: type, count sent, control room, flags; how many arrive and whether MSG_CTRUNC. */
	static const struct {
		int type, n;
		size_t room;
		int flags, want, ctrunc;
		const char *what;
	} cases[] = {
		{ SOCK_STREAM, 250, CMSG_SPACE(250 * sizeof(int)), 0, 250, 0, "250 over a stream" },
		{ SOCK_DGRAM, 250, CMSG_SPACE(250 * sizeof(int)), 0, 250, 0, "250 over a datagram" },
		{ SOCK_SEQPACKET, 3, CMSG_SPACE(3 * sizeof(int)), 0, 3, 0, "3 over seqpacket" },
		{ SOCK_STREAM, 5, 24, 0, 2, 1, "5 into room for 2" },
		{ SOCK_DGRAM, 5, 24, 0, 2, 1, "5 into room for 2 (datagram)" },
		{ SOCK_STREAM, 4, 0, 0, 0, 1, "4 without a control buffer" },
		{ SOCK_STREAM, 2, 10, 0, 0, 1, "2 into 10 bytes" },
		{ SOCK_STREAM, 1, CMSG_SPACE(sizeof(int)), MSG_CMSG_CLOEXEC, 1, 0, "1 with MSG_CMSG_CLOEXEC" },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		socketpair(AF_UNIX, cases[i].type, 0, fds);
		int err = send_fds(fds[0], p[1], cases[i].n, 1);
		CHECK(!err, "%s: send %s", cases[i].what, strerror(err));
		mf = 0;
		n = recv_fds(fds[1], cases[i].room, cases[i].flags, got, 300, &mf);
		CHECK(n == cases[i].want, "%s: %d arrived", cases[i].what, n);
		CHECK(!!(mf & MSG_CTRUNC) == cases[i].ctrunc, "%s: flags %x", cases[i].what, mf);
		for (int k = 0; k < n && k < 300; k++) {
			struct stat a, b;
			int cloexec = fcntl(got[k], F_GETFD) & FD_CLOEXEC;

			CHECK(fstat(got[k], &a) == 0 && fstat(p[1], &b) == 0 && a.st_ino == b.st_ino, "%s: fd %d is not the pipe",
			      cases[i].what, got[k]);
			CHECK(!!cloexec == !!(cases[i].flags & MSG_CMSG_CLOEXEC), "%s: close-on-exec %d", cases[i].what,
			      cloexec);
		}
		/* A received descriptor works: write through it, read at the pipe's other end. */
		if (n > 0) {
			CHECK(write(got[n - 1], "x", 1) == 1 && read(p[0], &c, 1) == 1 && c == 'x', "%s: write through it",
			      cases[i].what);
		}
		for (int k = 0; k < n && k < 300; k++)
			close(got[k]);
		close(fds[0]);
		close(fds[1]);
		CHECK(count_open_fds() == base, "%s: %d descriptors open, was %d", cases[i].what, count_open_fds(), base);
	}

	/* Peeking duplicates the passed files and leaves them queued; the read takes them. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	send_fds(fds[0], p[1], 2, 1);
	n = recv_fds(fds[1], CMSG_SPACE(2 * sizeof(int)), MSG_PEEK, got, 2, &mf);
	CHECK(n == 2, "peek delivers %d", n);
	close(got[0]);
	close(got[1]);
	n = recv_fds(fds[1], CMSG_SPACE(2 * sizeof(int)), 0, got, 2, &mf);
	CHECK(n == 2, "read after peek delivers %d", n);
	close(got[0]);
	close(got[1]);
	close(fds[0]);
	close(fds[1]);

	/* Data with files is not merged with later data in one stream read. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	send_fds(fds[0], p[1], 1, 1);
	send(fds[0], "yz", 2, 0);
	{
		char b[8], ctl[CMSG_SPACE(sizeof(int))];
		struct iovec iov = { b, sizeof(b) };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl) };
		ssize_t r = recvmsg(fds[1], &mh, 0);
		struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);

		CHECK(r == 1 && cm && cm->cmsg_type == SCM_RIGHTS, "read with a file gives %zd", r);
		if (cm)
			close(*(int *)CMSG_DATA(cm));
		r = recv(fds[1], b, sizeof(b), 0);
		CHECK(r == 2, "the following data reads %zd", r);
	}
	close(fds[0]);
	close(fds[1]);

	/*
	 * A control buffer whose record header lies in a read-only page and
	 * whose descriptor slots in a writable one: the header cannot be
	 * written, so the reader could never learn of descriptors installed
	 * for it. It gets none (and the truncation flag); the bytes arrive.
	 */
	{
		const long page = sysconf(_SC_PAGESIZE);
		char *map = mmap(NULL, 2 * (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		CHECK(map != MAP_FAILED && mprotect(map, (size_t)page, PROT_READ) == 0, "read-only header page: %s",
		      strerror(errno));
		if (map != MAP_FAILED) {
			static const int types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };

			for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
				const int t = types[i];
				char b[4];
				struct iovec iov = { b, sizeof(b) };
				struct msghdr mh = { .msg_iov = &iov,
						     .msg_iovlen = 1,
						     .msg_control = map + page - sizeof(struct cmsghdr),
						     .msg_controllen = CMSG_SPACE(2 * sizeof(int)) };

				socketpair(AF_UNIX, t, 0, fds);
				CHECK(!send_fds(fds[0], p[1], 2, 1), "%s: send to an unwritable header", type_name(t));
				const int before = count_open_fds();
				ssize_t r = recvmsg(fds[1], &mh, 0);
				CHECK(r == 1, "%s: read with an unwritable header gave %zd (%s)", type_name(t), r,
				      strerror(errno));
				CHECK(count_open_fds() == before,
				      "%s: descriptors installed behind an unwritable header: %d open, was %d", type_name(t),
				      count_open_fds(), before);
				CHECK(mh.msg_controllen == 0 && (mh.msg_flags & MSG_CTRUNC),
				      "%s: unwritable header: control length %zu, flags %x", type_name(t),
				      (size_t)mh.msg_controllen, mh.msg_flags);
				close(fds[0]);
				close(fds[1]);
			}
			munmap(map, 2 * (size_t)page);
		}
	}
	CHECK(count_open_fds() == base, "descriptors open %d, was %d", count_open_fds(), base);
	close(p[0]);
	close(p[1]);
	printf("unix_sock: descriptor passing\n");
}

static int send_creds(int sock, pid_t pid, uid_t uid, gid_t gid, size_t len)
{
	char ctl[CMSG_SPACE(sizeof(struct ucred)) + 8];
	struct iovec iov = { "c", 1 };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = CMSG_SPACE(len) };
	struct cmsghdr *cm = (struct cmsghdr *)ctl;
	struct ucred cr = { pid, uid, gid };

	memset(ctl, 0, sizeof(ctl));
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = SCM_CREDENTIALS;
	cm->cmsg_len = CMSG_LEN(len);
	memcpy(CMSG_DATA(cm), &cr, sizeof(cr));
	return sendmsg(sock, &mh, 0) < 0 ? errno : 0;
}

static int recv_creds(int sock, struct ucred *cr, int *msg_flags)
{
	char ctl[CMSG_SPACE(sizeof(struct ucred))], c;
	struct iovec iov = { &c, 1 };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl) };

	if (recvmsg(sock, &mh, MSG_DONTWAIT) < 0)
		return -1;
	*msg_flags = mh.msg_flags;
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
		if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS) {
			memcpy(cr, CMSG_DATA(cm), sizeof(*cr));
			return 1;
		}
	return 0;
}

static void check_credentials(void)
{
	int fds[2], one = 1, mf;
	struct ucred cr;

	/* As root: own ids, or another process's pid (capability), are accepted and arrive as sent. */
	static const struct {
		int type;
		int other_pid;
		size_t len;
		int want_err;
		const char *what;
	} cases[] = {
		{ SOCK_DGRAM, 0, sizeof(struct ucred), 0, "own credentials, datagram" },
		{ SOCK_STREAM, 0, sizeof(struct ucred), 0, "own credentials, stream" },
		{ SOCK_DGRAM, 1, sizeof(struct ucred), 0, "pid 1 with the capability" },
		{ SOCK_DGRAM, 0, sizeof(struct ucred) + 4, EINVAL, "a 32-byte record" },
		{ SOCK_DGRAM, 99999, sizeof(struct ucred), ESRCH, "a pid nobody has" },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = cases[i].other_pid ? cases[i].other_pid : getpid();

		socketpair(AF_UNIX, cases[i].type, 0, fds);
		setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
		int err = send_creds(fds[0], pid, getuid(), getgid(), cases[i].len);
		CHECK(err == cases[i].want_err, "%s: send %s", cases[i].what, strerror(err));
		if (!err) {
			memset(&cr, 0, sizeof(cr));
			CHECK(recv_creds(fds[1], &cr, &mf) == 1 && cr.pid == pid && cr.uid == getuid() && cr.gid == getgid(),
			      "%s: received %d %u %u", cases[i].what, cr.pid, cr.uid, cr.gid);
		}
		close(fds[0]);
		close(fds[1]);
	}

	/* Without sending any, a receiver that asks gets the sender's; one that does not, none. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
	send(fds[0], "a", 1, 0);
	CHECK(recv_creds(fds[1], &cr, &mf) == 0, "credentials without SO_PASSCRED");
	setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
	pid_t child = fork();
	if (child == 0) {
		send(fds[0], "b", 1, 0);
		_exit(0);
	}
	waitpid(child, NULL, 0);
	memset(&cr, 0, sizeof(cr));
	CHECK(recv_creds(fds[1], &cr, &mf) == 1 && cr.pid == child, "implicit credentials: pid %d, child %d", cr.pid,
	      child);
	close(fds[0]);
	close(fds[1]);

	/* An unprivileged sender may not claim another pid or user. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
	child = fork();
	if (child == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int e1 = send_creds(fds[0], 1, 1000, 1000, sizeof(struct ucred));
		int e2 = send_creds(fds[0], getpid(), 0, 1000, sizeof(struct ucred));
		int e3 = send_creds(fds[0], getpid(), 1000, 1000, sizeof(struct ucred));
		_exit(e1 == EPERM && e2 == EPERM && e3 == 0 ? 0 : 1);
	}
	int status = 0;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged forged credentials: status %x", status);
	close(fds[0]);
	close(fds[1]);
	printf("unix_sock: credentials\n");
}

/* ---- the collector of sockets reachable only from messages in flight ---- */

static int proc_unix_has(const char *name)
{
	static char buf[65536];
	int fd = open("/proc/net/unix", O_RDONLY);
	size_t len = 0;
	ssize_t n;

	if (fd < 0)
		return -1;
	while ((n = read(fd, buf + len, sizeof(buf) - 1 - len)) > 0)
		len += (size_t)n;
	close(fd);
	buf[len] = 0;
	return strstr(buf, name) != NULL;
}

static int send_one_fd(int sock, int fd)
{
	return send_fds(sock, fd, 1, 1);
}

/* A socket with an abstract name, so that /proc/net/unix shows whether it still exists. */
static void name_socket(int fd, const char *name)
{
	struct sockaddr_un a;
	socklen_t al = mkaddr(&a, name, 1);

	CHECK(bind(fd, (struct sockaddr *)&a, al) == 0, "bind @%s: %s", name, strerror(errno));
}

static void check_garbage_collection(void)
{
	int a[2], b[2], t;

	/* A socket carrying itself: freed by the next collection after its last descriptor closes. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, a);
	name_socket(a[1], "gc-self");
	CHECK(!send_one_fd(a[0], a[1]), "send a socket to itself");
	close(a[1]);
	CHECK(proc_unix_has("@gc-self") == 1, "the in-flight socket went at close");
	close(a[0]); /* a unix socket released with sockets in flight: a collection runs */
	CHECK(proc_unix_has("@gc-self") == 0, "a socket carrying itself was not collected");

	/* Two sockets each passed over the other, both closed: freed together by the next collection. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, a);
	name_socket(a[0], "gc-x");
	CHECK(!send_one_fd(a[0], a[0]) && !send_one_fd(a[1], a[1]), "cross passing");
	close(a[0]);
	close(a[1]);
	CHECK(proc_unix_has("@gc-x") == 1, "a cycle went at close");
	t = socket(AF_UNIX, SOCK_DGRAM, 0);
	close(t);
	CHECK(proc_unix_has("@gc-x") == 0, "a two-socket cycle was not collected");

	/*
	 * A listener carried in a message queued on one of its own pending
	 * connections: reachable only through itself, so collected, and the
	 * connecting client is reset.
	 */
	{
		struct sockaddr_un la;
		socklen_t ll = mkaddr(&la, "gc-listener", 1);
		int l = socket(AF_UNIX, SOCK_STREAM, 0), c = socket(AF_UNIX, SOCK_STREAM, 0);
		char ch;

		CHECK(bind(l, (struct sockaddr *)&la, ll) == 0 && listen(l, 1) == 0 &&
			      connect(c, (struct sockaddr *)&la, ll) == 0 && !send_one_fd(c, l),
		      "pass a listener over its pending connection: %s", strerror(errno));
		close(l);
		CHECK(proc_unix_has("@gc-listener") == 1, "the in-flight listener went at close");
		t = socket(AF_UNIX, SOCK_DGRAM, 0);
		close(t);
		CHECK(proc_unix_has("@gc-listener") == 0, "a listener carried by its own pending connection was not collected");
		CHECK(recv(c, &ch, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET, "client of the collected listener: %s",
		      strerror(errno));
		close(c);
	}

	/* A socket in flight whose file is still open elsewhere is never collected. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, b);
	name_socket(b[1], "gc-kept");
	int keep = dup(b[1]);
	send_one_fd(b[0], b[1]);
	close(b[1]);
	close(b[0]);
	t = socket(AF_UNIX, SOCK_DGRAM, 0);
	close(t);
	CHECK(proc_unix_has("@gc-kept") == 1, "a socket still open was collected");
	/* Its own queue holds itself: receiving takes it out of flight. */
	int got[1], mf = 0;
	CHECK(recv_fds(keep, CMSG_SPACE(sizeof(int)), MSG_DONTWAIT, got, 1, &mf) == 1, "receive the kept socket");
	close(got[0]);
	close(keep);
	CHECK(proc_unix_has("@gc-kept") == 0, "the kept socket outlived its descriptors");

	/* Nesting: a socket carried five levels deep may not be passed again. */
	{
		int s[7][2], err = 0, level;

		for (level = 0; level < 7; level++)
			socketpair(AF_UNIX, SOCK_DGRAM, 0, s[level]);
		/* Each pass puts socket level-1's receiving end into the next pair's receiver. */
		for (level = 1; level < 7 && !err; level++)
			err = send_one_fd(s[level][0], s[level - 1][1]);
		CHECK(err == ETOOMANYREFS && level == 7, "nesting stopped at pass %d with %s", level - 1, strerror(err));
		for (level = 0; level < 7; level++) {
			close(s[level][0]);
			close(s[level][1]);
		}
	}
	printf("unix_sock: garbage collection\n");
}

/* ---- the socket file's ioctls ---- */

#ifndef SIOCGIFVLAN
#define SIOCGIFVLAN 0x8982
#endif

static void check_socket_ioctls(void)
{
	int fds[2], v;

	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	/* The owner for signal-driven I/O: a process (positive) or a group (negative), read back as set. */
	static const int owners[] = { 0, 1, -1 };
	for (size_t i = 0; i < sizeof(owners) / sizeof(owners[0]); i++) {
		int want = owners[i] == 1 ? getpid() : owners[i] == -1 ? -getpgrp() : 0;

		v = want;
		CHECK(ioctl(fds[0], FIOSETOWN, &v) == 0, "FIOSETOWN %d: %s", want, strerror(errno));
		v = 12345;
		CHECK(ioctl(fds[0], FIOGETOWN, &v) == 0 && v == want, "FIOGETOWN reads %d, want %d", v, want);
		v = 12345;
		CHECK(ioctl(fds[0], SIOCGPGRP, &v) == 0 && v == want, "SIOCGPGRP reads %d, want %d", v, want);
		CHECK(fcntl(fds[0], F_GETOWN) == want, "F_GETOWN after FIOSETOWN %d", want);
	}
	v = 0;
	CHECK(ioctl(fds[0], SIOCSPGRP, &v) == 0 && fcntl(fds[0], F_GETOWN) == 0, "SIOCSPGRP 0");
	CHECK(ioctl(fds[0], FIOSETOWN, (void *)8) < 0 && errno == EFAULT, "FIOSETOWN from a bad address");

	/* Requests for handlers no module provides, the device layer, or nobody. */
	static const struct {
		unsigned long cmd;
		int want_err;
		const char *what;
	} refused[] = {
		{ SIOCGIFBR, ENOPKG, "bridge request without a bridge" },
		{ SIOCGIFVLAN, ENOPKG, "VLAN request without 802.1Q" },
		{ SIOCADDDLCI, ENOPKG, "frame-relay request without DLCI" },
		{ SIOCATMARK, ENOTTY, "SIOCATMARK on a unix socket" },
		{ SIOCGSTAMP, ENOTTY, "SIOCGSTAMP on a unix socket" },
		{ SIOCDEVPRIVATE, ENODEV, "a device-private request naming no device" },
	};
	char arg[64];
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		memset(arg, 0, sizeof(arg));
		errno = 0;
		CHECK(ioctl(fds[0], refused[i].cmd, arg) < 0 && errno == refused[i].want_err, "%s: %s", refused[i].what,
		      strerror(errno));
	}
	close(fds[0]);
	close(fds[1]);
	printf("unix_sock: socket ioctls\n");
}

/* ---- splicing out of and into a stream socket ---- */

static void check_splice(void)
{
	int fds[2], p[2];
	char buf[64];
	loff_t off = 1;

	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	CHECK(pipe(p) == 0, "pipe");
	send(fds[0], "abcdefgh", 8, 0);
	send(fds[0], "ijkl", 4, 0);
	/* Out of the socket: at most what was asked, across buffers, and the rest stays queued. */
	ssize_t n = splice(fds[1], NULL, p[1], NULL, 10, 0);
	CHECK(n == 10, "splice out of the socket: %zd (%s)", n, strerror(errno));
	CHECK(read(p[0], buf, sizeof(buf)) == 10 && !memcmp(buf, "abcdefghij", 10), "spliced bytes");
	CHECK(recv(fds[1], buf, sizeof(buf), 0) == 2 && !memcmp(buf, "kl", 2), "the rest after the splice");
	/* A socket has no positions: the splice layer refuses an offset before the socket sees it. */
	CHECK(splice(fds[1], &off, p[1], NULL, 4, 0) < 0 && errno == EINVAL, "splice at an offset: %s", strerror(errno));
	CHECK(splice(fds[1], NULL, p[1], NULL, 4, SPLICE_F_NONBLOCK) < 0 && errno == EAGAIN,
	      "non-blocking splice of nothing: %s", strerror(errno));
	/* Into the socket from a pipe. */
	CHECK(write(p[1], "mnop", 4) == 4, "fill the pipe");
	n = splice(p[0], NULL, fds[0], NULL, 4, 0);
	CHECK(n == 4 && recv(fds[1], buf, sizeof(buf), 0) == 4 && !memcmp(buf, "mnop", 4), "splice into the socket: %zd",
	      n);
	/* A file sent as pages: appended to the queued data and read back in order, peeked first. */
	{
		static unsigned char fbuf[20000], rbuf[20100];
		int f = open("/us/pages", O_CREAT | O_RDWR | O_TRUNC, 0600);

		for (size_t i = 0; i < sizeof(fbuf); i++)
			fbuf[i] = (unsigned char)(i * 7 + i / 251);
		CHECK(f >= 0 && write(f, fbuf, sizeof(fbuf)) == (ssize_t)sizeof(fbuf), "page file");
		send(fds[0], "head", 4, 0);
		off_t foff = 0;
		ssize_t sent = 0;
		while (sent < (ssize_t)sizeof(fbuf)) {
			ssize_t k = sendfile(fds[0], f, &foff, sizeof(fbuf) - (size_t)sent);
			if (k <= 0)
				break;
			sent += k;
		}
		CHECK(sent == (ssize_t)sizeof(fbuf), "sendfile into the socket: %zd (%s)", sent, strerror(errno));
		send(fds[0], "tail", 4, 0);
		CHECK(recv(fds[1], rbuf, 8, MSG_PEEK) == 8 && !memcmp(rbuf, "head", 4) && !memcmp(rbuf + 4, fbuf, 4),
		      "peek across the page data");
		size_t got = 0;
		while (got < sizeof(fbuf) + 8) {
			ssize_t k = recv(fds[1], rbuf + got, sizeof(rbuf) - got, MSG_DONTWAIT);
			if (k <= 0)
				break;
			got += (size_t)k;
		}
		CHECK(got == sizeof(fbuf) + 8 && !memcmp(rbuf, "head", 4) && !memcmp(rbuf + 4, fbuf, sizeof(fbuf)) &&
			      !memcmp(rbuf + 4 + sizeof(fbuf), "tail", 4),
		      "page data read back: %zu bytes", got);
		close(f);
		unlink("/us/pages");
	}
	/* The peer's close ends a splice with 0. */
	close(fds[0]);
	CHECK(splice(fds[1], NULL, p[1], NULL, 4, 0) == 0, "splice after the peer closed");
	close(fds[1]);
	close(p[0]);
	close(p[1]);
	printf("unix_sock: splice\n");
}

/* ---- large writes: buffers of a linear part and page fragments ---- */

/* A byte that differs with its position (no period of a page or a buffer). */
static unsigned char pattern_at(size_t i)
{
	return (unsigned char)(((unsigned int)i * 2654435761u) >> 13 ^ (unsigned int)(i >> 16));
}

/* The first position from base where got differs from the pattern, or -1. */
static long pattern_mismatch(const unsigned char *got, size_t base, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (got[i] != pattern_at(base + i))
			return (long)(base + i);
	return -1;
}

/* Moves n bytes out of the pipe into buf, or into the file f at its position. */
static size_t drain_pipe(int p, int f, unsigned char *buf, size_t n)
{
	size_t done = 0;

	while (done < n) {
		ssize_t k = f >= 0 ? splice(p, NULL, f, NULL, n - done, 0) : read(p, buf + done, n - done);
		if (k <= 0)
			break;
		done += (size_t)k;
	}
	return done;
}

/*
 * Peeks from peek offsets at and around the borders of a buffer's linear
 * part, its fragments, its pages and the buffer itself, with base bytes
 * already read and avail queued: the bytes there, and the offset moved
 * past them.
 */
static void check_peeks(int s, size_t base, size_t avail)
{
	enum { PEEK = 5000 };
	static unsigned char seen[PEEK];
	static const size_t peek_at[] = { 0,     1,     3775,  3776,  3777,  4095,  4096,  36543,
					  36544, 36545, 40319, 40320, 65535, 73087, 73088, 73089 };

	for (size_t i = 0; i < sizeof(peek_at) / sizeof(peek_at[0]); i++) {
		size_t at = peek_at[i], want = avail - at < PEEK ? avail - at : PEEK;
		int off = (int)at;
		socklen_t olen = sizeof(off);

		if (at >= avail)
			continue;
		CHECK(setsockopt(s, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)) == 0, "SO_PEEK_OFF %zu", at);
		ssize_t n = recv(s, seen, PEEK, MSG_PEEK | MSG_DONTWAIT);
		long bad = n > 0 ? pattern_mismatch(seen, base + at, (size_t)n) : 0;
		CHECK(n == (ssize_t)want && bad < 0, "%zu bytes read: peek at %zu gave %zd bytes (want %zu), wrong from %ld",
		      base, at, n, want, bad);
		CHECK(getsockopt(s, SOL_SOCKET, SO_PEEK_OFF, &off, &olen) == 0 && off == (int)(at + want),
		      "%zu bytes read: peek offset after a peek at %zu: %d", base, at, off);
	}
}

/*
 * One write of 64 KiB or 100 KiB, far more than one buffer takes, read
 * back every way: peeks at offsets around the borders of a buffer's linear
 * part, its fragments and the buffer itself; pages sent after it appended
 * to its last buffer; reads of sizes that end all over; a splice to a pipe
 * (and on to a file); and passed files that come with the first buffer only.
 */
static void check_large_writes(void)
{
	enum { MAXLEN = 100 << 10, FILEPART = 20000 };
	static unsigned char wbuf[MAXLEN + FILEPART], rbuf[MAXLEN + FILEPART];
	static const struct {
		size_t len;
		int splice_to_file;
	} cases[] = { { 64 << 10, 0 }, { 100 << 10, 1 } };
	static const size_t read_sizes[] = { 1, 3775, 4097, 333, 36544, 7, 50001 };
	size_t nreads = sizeof(read_sizes) / sizeof(read_sizes[0]);

	for (size_t i = 0; i < sizeof(wbuf); i++)
		wbuf[i] = pattern_at(i);
	for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		size_t len = cases[c].len, total = len + FILEPART;
		int fds[2], p[2], inq = -1, off, f;
		socklen_t olen = sizeof(off);
		ssize_t n;
		long bad;

		CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 && pipe(p) == 0, "%zu: socket pair and pipe", len);
		CHECK(write(fds[0], wbuf, len) == (ssize_t)len, "%zu: one write: %s", len, strerror(errno));
		CHECK(ioctl(fds[1], FIONREAD, &inq) == 0 && inq == (int)len, "%zu: FIONREAD %d", len, inq);

		check_peeks(fds[1], 0, len);
		off = -1;
		setsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off));

		/* Pages of a file sent next go onto the last buffer of the write. */
		f = open("/us/large", O_CREAT | O_RDWR | O_TRUNC, 0600);
		CHECK(f >= 0 && write(f, wbuf + len, FILEPART) == FILEPART, "%zu: page file", len);
		off_t foff = 0;
		size_t sent = 0;
		while (sent < FILEPART) {
			n = sendfile(fds[0], f, &foff, FILEPART - sent);
			if (n <= 0)
				break;
			sent += (size_t)n;
		}
		CHECK(sent == FILEPART, "%zu: sendfile after the write: %zu (%s)", len, sent, strerror(errno));
		close(f);

		/* A read that ends inside the first buffer's fragment moves the peek offset back by what it took. */
		off = 10000;
		setsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off));
		size_t got = recv(fds[1], rbuf, 3777, MSG_DONTWAIT) == 3777 ? 3777 : 0;
		olen = sizeof(off);
		CHECK(got && getsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, &olen) == 0 && off == 10000 - 3777,
		      "%zu: a read of 3777 bytes with the peek offset at 10000: offset %d", len, off);
		/* Peeks past the part already read. */
		check_peeks(fds[1], got, total - got);
		off = -1;
		setsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off));

		/* Reads of sizes that end inside linear parts, fragments and pages. */
		for (size_t k = 0; got < total; k++) {
			size_t want = read_sizes[k % nreads] < total - got ? read_sizes[k % nreads] : total - got;

			n = recv(fds[1], rbuf + got, want, MSG_DONTWAIT);
			if (n <= 0)
				break;
			got += (size_t)n;
		}
		bad = pattern_mismatch(rbuf, 0, got);
		CHECK(got == total && bad < 0, "%zu: read back %zu of %zu bytes, wrong from %ld", len, got, total, bad);
		CHECK(ioctl(fds[1], FIONREAD, &inq) == 0 && inq == 0, "%zu: FIONREAD after the reads %d", len, inq);

		/* The same write spliced out to a pipe, and from there read or spliced on to a file. */
		CHECK(write(fds[0], wbuf, len) == (ssize_t)len, "%zu: write to splice: %s", len, strerror(errno));
		f = cases[c].splice_to_file ? open("/us/large", O_RDWR | O_TRUNC) : -1;
		size_t spliced = 0, drained = 0;
		while (spliced < len) {
			n = splice(fds[1], NULL, p[1], NULL, len - spliced, SPLICE_F_NONBLOCK);
			if (n <= 0)
				break;
			spliced += (size_t)n;
			drained += drain_pipe(p[0], f, rbuf + drained, (size_t)n);
		}
		if (f >= 0) {
			memset(rbuf, 0, len);
			CHECK(pread(f, rbuf, len, 0) == (ssize_t)drained, "%zu: file after the splice", len);
			close(f);
		}
		bad = pattern_mismatch(rbuf, 0, drained);
		CHECK(spliced == len && drained == len && bad < 0, "%zu: spliced %zu, moved on %zu, wrong from %ld", len,
		      spliced, drained, bad);

		/* Files passed with a large write come with its first buffer, and the read ends there. */
		int fdv = p[0], rfd = -1;
		char ctl[CMSG_SPACE(sizeof(int))];
		struct iovec iov = { wbuf, len };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl) };
		struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);

		memset(ctl, 0, sizeof(ctl));
		cm->cmsg_level = SOL_SOCKET;
		cm->cmsg_type = SCM_RIGHTS;
		cm->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(cm), &fdv, sizeof(int));
		CHECK(sendmsg(fds[0], &mh, 0) == (ssize_t)len, "%zu: write with a file: %s", len, strerror(errno));
		iov.iov_base = rbuf;
		mh.msg_controllen = sizeof(ctl);
		n = recvmsg(fds[1], &mh, MSG_DONTWAIT);
		cm = CMSG_FIRSTHDR(&mh);
		if (cm && cm->cmsg_type == SCM_RIGHTS)
			memcpy(&rfd, CMSG_DATA(cm), sizeof(int));
		CHECK(n > 0 && (size_t)n < len && rfd >= 0 && pattern_mismatch(rbuf, 0, (size_t)n) < 0,
		      "%zu: first read of a write with a file: %zd bytes, descriptor %d", len, n, rfd);
		if (rfd >= 0)
			close(rfd);
		got = n > 0 ? (size_t)n : 0;
		mh.msg_controllen = sizeof(ctl);
		iov.iov_base = rbuf + got;
		iov.iov_len = len - got;
		n = recvmsg(fds[1], &mh, MSG_DONTWAIT);
		CHECK(n == (ssize_t)(len - got) && mh.msg_controllen == 0 && pattern_mismatch(rbuf, 0, len) < 0,
		      "%zu: the rest of a write with a file: %zd bytes, %zu control bytes", len, n, (size_t)mh.msg_controllen);
		unlink("/us/large");
		close(fds[0]);
		close(fds[1]);
		close(p[0]);
		close(p[1]);
	}
	printf("unix_sock: large writes\n");
}

/* ---- receive timestamps on datagrams ---- */

static void check_receive_timestamps(void)
{
	static const struct {
		int opt, want_type;
		size_t want_len;
		const char *what;
	} cases[] = {
		{ SO_TIMESTAMP, SCM_TIMESTAMP, sizeof(struct timeval), "microsecond stamps" },
		{ SO_TIMESTAMPNS, SCM_TIMESTAMPNS, sizeof(struct timespec), "nanosecond stamps" },
		{ 0, 0, 0, "no stamps asked for" },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fds[2], one = 1, records = 0;
		char c, ctl[256];
		struct iovec iov = { &c, 1 };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl) };
		struct timespec before, after;

		socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
		if (cases[i].opt)
			setsockopt(fds[1], SOL_SOCKET, cases[i].opt, &one, sizeof(one));
		clock_gettime(CLOCK_REALTIME, &before);
		send(fds[0], "t", 1, 0);
		clock_gettime(CLOCK_REALTIME, &after);
		CHECK(recvmsg(fds[1], &mh, 0) == 1, "%s: receive", cases[i].what);
		for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
			records++;
			CHECK(cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == cases[i].want_type &&
				      cm->cmsg_len == CMSG_LEN(cases[i].want_len),
			      "%s: record %d/%d of %zu bytes", cases[i].what, cm->cmsg_level, cm->cmsg_type,
			      (size_t)cm->cmsg_len);
			long sec = ((long *)CMSG_DATA(cm))[0], sub = ((long *)CMSG_DATA(cm))[1];
			long ns = cases[i].want_type == SCM_TIMESTAMP ? sub * 1000 : sub;
			long long t = sec * 1000000000LL + ns;
			long long lo = before.tv_sec * 1000000000LL + before.tv_nsec - 1000;
			long long hi = after.tv_sec * 1000000000LL + after.tv_nsec + 1000;
			CHECK(t >= lo && t <= hi, "%s: stamp %ld.%09ld outside the send", cases[i].what, sec, ns);
		}
		CHECK(records == (cases[i].opt ? 1 : 0), "%s: %d records", cases[i].what, records);
		close(fds[0]);
		close(fds[1]);
	}
	printf("unix_sock: receive timestamps\n");
}

/* ---- waits, signals and errors of connections, datagram destinations, limits of files in flight ---- */

static volatile int caught;
/* Where a caught signal is also told (a byte written), when it is set. */
static int caught_note = -1;

static void count_signal(int sig)
{
	(void)sig;
	caught++;
	if (caught_note >= 0 && write(caught_note, "s", 1) != 1)
		caught++;
}

/* A handler that counts, restarting interrupted calls or not. */
static void catch_signal(int sig, int restart)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = count_signal;
	sa.sa_flags = restart ? SA_RESTART : 0;
	sigaction(sig, &sa, NULL);
}

/* A call's errno, or 0 when it succeeded. */
static int errno_of(long r)
{
	return r < 0 ? errno : 0;
}

/* Whether a child sleeps (state S in /proc/PID/stat) within five seconds. */
static int asleep(pid_t pid)
{
	char path[64], line[256];

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	for (int i = 0; i < 500; i++) {
		int fd = open(path, O_RDONLY);
		ssize_t n = fd >= 0 ? read(fd, line, sizeof(line) - 1) : -1;
		char *end;

		if (fd >= 0)
			close(fd);
		if (n > 0) {
			line[n] = 0;
			end = strrchr(line, ')');
			if (end && end[1] == ' ' && end[2] == 'S')
				return 1;
		}
		usleep(10000);
	}
	return 0;
}

/* A child that connects to a; exits 0 when its connect succeeded, else 10 + errno. */
static pid_t fork_connector(const struct sockaddr_un *a, socklen_t len, int close_fd)
{
	pid_t pid = fork();

	if (pid == 0) {
		int c = socket(AF_UNIX, SOCK_STREAM, 0);

		alarm(20);
		if (close_fd >= 0)
			close(close_fd);
		_exit(connect(c, (const struct sockaddr *)a, len) == 0 ? 0 : 10 + errno);
	}
	return pid;
}

static int exit_code(pid_t pid)
{
	int status = 0;

	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

/* A listener of backlog 0 with its one pending connection; returns the listener, *pending the client. */
static int full_listener(struct sockaddr_un *a, socklen_t *len, const char *name, int *pending)
{
	int srv = socket(AF_UNIX, SOCK_STREAM, 0);

	*len = mkaddr(a, name, 1);
	CHECK(bind(srv, (struct sockaddr *)a, *len) == 0 && listen(srv, 0) == 0, "listen @%s: %s", name,
	      strerror(errno));
	*pending = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(*pending, (struct sockaddr *)a, *len) == 0, "pending connect @%s: %s", name, strerror(errno));
	return srv;
}

static void check_stream_waits_and_errors(void)
{
	struct sockaddr_un a;
	socklen_t len;
	int srv, pending, c, fds[2];
	ssize_t r;
	char buf[64];

	/* Connectors blocked on a full backlog: all go on when a second listen raises it. */
	srv = full_listener(&a, &len, "w-raise", &pending);
	pid_t kids[3];
	for (int k = 0; k < 3; k++) {
		kids[k] = fork_connector(&a, len, -1);
		CHECK(asleep(kids[k]), "connector %d does not wait for room", k);
	}
	CHECK(listen(srv, 5) == 0, "raise the backlog: %s", strerror(errno));
	for (int k = 0; k < 3; k++)
		CHECK(exit_code(kids[k]) == 0, "connector %d after the backlog grew", k);
	close(pending);
	close(srv);

	/* The listener goes while a connector waits: the lookup is made again and finds nobody. */
	srv = full_listener(&a, &len, "w-gone", &pending);
	pid_t kid = fork_connector(&a, len, srv);
	CHECK(asleep(kid), "connector does not wait for room");
	close(srv);
	r = exit_code(kid);
	CHECK(r == 10 + ECONNREFUSED, "connect to a listener closed during the wait: %zd", r);
	close(pending);

	/*
	 * A connect waiting for room ends with EAGAIN when its send time-out runs
	 * out and with EINTR when a signal comes first, also for a handler that
	 * restarts calls; without a time-out a restarting handler lets it go on
	 * waiting, and it connects once there is room.
	 */
	srv = full_listener(&a, &len, "w-timed", &pending);
	c = socket(AF_UNIX, SOCK_STREAM, 0);
	{
		struct timeval tv = { 0, 50000 };

		setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		r = connect(c, (struct sockaddr *)&a, len);
		CHECK(r < 0 && errno == EAGAIN, "connect past its time-out: %s", strerror(errno));
		tv.tv_sec = 5;
		setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		catch_signal(SIGALRM, 1);
		ualarm(50000, 0);
		r = connect(c, (struct sockaddr *)&a, len);
		CHECK(r < 0 && errno == EINTR, "timed connect interrupted: %s", strerror(errno));
		signal(SIGALRM, SIG_DFL);
	}
	close(c);
	int note[2];
	CHECK(pipe(note) == 0, "pipe");
	kid = fork();
	if (kid == 0) {
		c = socket(AF_UNIX, SOCK_STREAM, 0);
		alarm(20);
		caught = 0;
		caught_note = note[1];
		catch_signal(SIGUSR1, 1);
		r = connect(c, (struct sockaddr *)&a, len);
		_exit(r == 0 && caught == 1 ? 0 : r == 0 ? 1 : 10 + errno);
	}
	CHECK(asleep(kid), "untimed connector does not wait");
	kill(kid, SIGUSR1);
	CHECK(read(note[0], buf, 1) == 1, "the connector's handler did not run");
	CHECK(asleep(kid), "untimed connector did not restart its wait");
	close(note[0]);
	close(note[1]);
	close(accept(srv, NULL, NULL));
	r = exit_code(kid);
	CHECK(r == 0, "restarted connect: %zd", r);
	close(pending);
	close(srv);

	/* Calls in the wrong state. */
	{
		int d = socket(AF_UNIX, SOCK_DGRAM, 0), s = socket(AF_UNIX, SOCK_STREAM, 0), l = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un to;
		socklen_t tolen = mkaddr(&to, "w-state", 1);

		socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
		CHECK(bind(l, (struct sockaddr *)&to, tolen) == 0 && listen(l, 1) == 0, "listen @w-state");
		const struct {
			const char *what;
			int got, want; /* errno of the call, 0 for success */
		} cases[] = {
			{ "listen on a datagram socket", errno_of(listen(d, 1)), EOPNOTSUPP },
			{ "accept on a datagram socket", errno_of(accept(d, NULL, NULL)), EOPNOTSUPP },
			{ "listen unbound", errno_of(listen(s, 1)), EINVAL },
			{ "accept without listening", errno_of(accept(s, NULL, NULL)), EINVAL },
			{ "listen when connected", errno_of(listen(fds[0], 1)), EINVAL },
			{ "connect a listener", errno_of(connect(l, (struct sockaddr *)&to, tolen)), EINVAL },
			{ "connect when connected", errno_of(connect(fds[0], (struct sockaddr *)&to, tolen)), EISCONN },
			{ "read unconnected", errno_of(recv(s, buf, 1, MSG_DONTWAIT)), EINVAL },
			{ "send unconnected", errno_of(send(s, "x", 1, MSG_NOSIGNAL)), ENOTCONN },
			{ "send from a listener", errno_of(send(l, "x", 1, MSG_NOSIGNAL)), ENOTCONN },
			{ "send to a name unconnected",
			  errno_of(sendto(s, "x", 1, MSG_NOSIGNAL, (struct sockaddr *)&to, tolen)), EOPNOTSUPP },
			{ "send to a name connected",
			  errno_of(sendto(fds[0], "x", 1, MSG_NOSIGNAL, (struct sockaddr *)&to, tolen)), EISCONN },
			{ "send out of band", errno_of(send(fds[0], "x", 1, MSG_OOB)), EOPNOTSUPP },
			{ "read out of band", errno_of(recv(fds[1], buf, 1, MSG_OOB)), EOPNOTSUPP },
		};
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
			CHECK(cases[i].got == cases[i].want, "%s: %s", cases[i].what, strerror(cases[i].got));
		CHECK(recv(fds[1], buf, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN, "a refused send queued data");
		close(fds[0]);
		close(fds[1]);
		close(d);
		close(s);
		close(l);
	}

	/* A read moves the peek offset back by what it took, not below 0. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	send(fds[0], "abcdefgh", 8, 0);
	{
		int off = 5;
		socklen_t ol = sizeof(off);

		setsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off));
		CHECK(recv(fds[1], buf, 3, 0) == 3, "read before the offset");
		CHECK(getsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, &ol) == 0 && off == 2, "offset after a read: %d",
		      off);
		r = recv(fds[1], buf, sizeof(buf), MSG_PEEK);
		CHECK(r == 3 && !memcmp(buf, "fgh", 3), "peek at the moved offset: %zd", r);
		CHECK(recv(fds[1], buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN,
		      "peek past the queued bytes: %s", strerror(errno));
		CHECK(recv(fds[1], buf, 4, 0) == 4 && getsockopt(fds[1], SOL_SOCKET, SO_PEEK_OFF, &off, &ol) == 0 && off == 1,
		      "offset after a second read: %d", off);
	}
	close(fds[0]);
	close(fds[1]);

	/*
	 * Wait-all stops after a buffer with files; a signal ends a wait with the
	 * bytes already copied, or with EINTR when there are none; the receive
	 * time-out gives EAGAIN.
	 */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	{
		int p[2];

		CHECK(pipe(p) == 0, "pipe");
		send(fds[0], "ab", 2, 0);
		send_fds(fds[0], p[1], 1, 1);
		send(fds[0], "cd", 2, 0);
		r = recv(fds[1], buf, 10, MSG_WAITALL | MSG_DONTWAIT);
		CHECK(r == 3, "wait-all read across a buffer with files: %zd", r);
		close(p[0]);
		close(p[1]);
		catch_signal(SIGALRM, 0);
		ualarm(50000, 0);
		r = recv(fds[1], buf, 10, MSG_WAITALL);
		CHECK(r == 2, "wait-all read interrupted after 2 bytes: %zd (%s)", r, strerror(errno));
		ualarm(50000, 0);
		r = recv(fds[1], buf, 10, MSG_WAITALL);
		CHECK(r < 0 && errno == EINTR, "read interrupted before any byte: %zd (%s)", r, strerror(errno));
		/* The bytes an interrupted wait-all read returns come with their writer's credentials. */
		{
			int one = 1;
			char ctl[CMSG_SPACE(sizeof(struct ucred))];
			struct iovec iov = { buf, 10 };
			struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl) };
			struct ucred cr = { 0, 0, 0 };

			setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
			send(fds[0], "ef", 2, 0);
			ualarm(50000, 0);
			r = recvmsg(fds[1], &mh, MSG_WAITALL);
			struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
			if (cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS)
				memcpy(&cr, CMSG_DATA(cm), sizeof(cr));
			CHECK(r == 2 && cr.pid == getpid() && cr.uid == getuid(),
			      "wait-all read with credentials interrupted after 2 bytes: %zd, pid %d", r, cr.pid);
			one = 0;
			setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
		}
		signal(SIGALRM, SIG_DFL);
		struct timeval tv = { 0, 50000 };
		setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		r = recv(fds[1], buf, 10, 0);
		CHECK(r < 0 && errno == EAGAIN, "read past its time-out: %zd (%s)", r, strerror(errno));
	}
	close(fds[0]);
	close(fds[1]);

	/*
	 * A read of no bytes returns 0 at once: it neither waits for data nor
	 * takes the files of the buffer at the head, which the next read
	 * delivers with its byte.
	 */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	{
		int p[2], got[1] = { -1 }, mf = 0;

		CHECK(pipe(p) == 0, "pipe");
		r = recv(fds[1], buf, 0, MSG_DONTWAIT);
		CHECK(r == 0, "non-blocking read of no bytes from an empty queue: %zd (%s)", r, strerror(errno));
		catch_signal(SIGALRM, 0);
		ualarm(200000, 0);
		r = recv(fds[1], buf, 0, 0);
		ualarm(0, 0);
		CHECK(r == 0, "blocking read of no bytes from an empty queue: %zd (%s)", r, strerror(errno));
		signal(SIGALRM, SIG_DFL);
		send_fds(fds[0], p[1], 1, 1);
		r = recv(fds[1], buf, 0, MSG_DONTWAIT);
		CHECK(r == 0, "read of no bytes before a buffer with a file: %zd (%s)", r, strerror(errno));
		CHECK(recv_fds(fds[1], CMSG_SPACE(sizeof(int)), MSG_DONTWAIT, got, 1, &mf) == 1,
		      "the file after a read of no bytes did not arrive (flags %x)", mf);
		if (got[0] >= 0)
			close(got[0]);
		close(p[0]);
		close(p[1]);
	}
	close(fds[0]);
	close(fds[1]);

	/* Asynchronous notice: data and the peer's shutdown of its sending side signal, its receiving side alone not. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	catch_signal(SIGIO, 0);
	fcntl(fds[1], F_SETOWN, getpid());
	fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_ASYNC);
	{
		static const struct {
			const char *what;
			int how; /* -1: send a byte, 9: close */
			int signals;
		} steps[] = {
			{ "data", -1, 1 },
			{ "peer shut its sending side", SHUT_WR, 1 },
			{ "peer shut its receiving side", SHUT_RD, 0 },
			{ "peer closed", 9, 1 },
		};
		for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
			caught = 0;
			if (steps[i].how == -1)
				send(fds[0], "x", 1, 0);
			else if (steps[i].how == 9)
				close(fds[0]);
			else
				shutdown(fds[0], steps[i].how);
			CHECK(caught == steps[i].signals, "SIGIO for %s: %d", steps[i].what, caught);
		}
	}
	fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_ASYNC);
	signal(SIGIO, SIG_DFL);
	close(fds[1]);

	/* Pages sent from a file join the writer's buffers: one read takes them and what follows, with its credentials. */
	{
		int one = 1, f = open("/us/w-pages", O_CREAT | O_RDWR | O_TRUNC, 0644);
		static unsigned char data[9000], got[9004];
		char ctl[CMSG_SPACE(sizeof(struct ucred))];
		struct iovec iov = { got, sizeof(got) };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl) };
		struct ucred cr = { 0, 0, 0 };
		off_t o = 0;

		for (size_t k = 0; k < sizeof(data); k++)
			data[k] = pattern_at(k);
		CHECK(f >= 0 && write(f, data, sizeof(data)) == (ssize_t)sizeof(data), "file for sendfile");
		socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
		setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
		CHECK(sendfile(fds[0], f, &o, sizeof(data)) == (ssize_t)sizeof(data), "sendfile: %s", strerror(errno));
		send(fds[0], "tail", 4, 0);
		r = recvmsg(fds[1], &mh, MSG_WAITALL);
		struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
		if (cm && cm->cmsg_type == SCM_CREDENTIALS)
			memcpy(&cr, CMSG_DATA(cm), sizeof(cr));
		CHECK(r == (ssize_t)sizeof(got) && !memcmp(got, data, sizeof(data)) && !memcmp(got + sizeof(data), "tail", 4),
		      "pages and data read back: %zd", r);
		CHECK(cr.pid == getpid() && cr.uid == getuid(), "credentials of the pages: pid %d", cr.pid);
		/* Pages behind a byte sent with other credentials go into a buffer of their own. */
		CHECK(send_creds(fds[0], 1, getuid(), getgid(), sizeof(struct ucred)) == 0, "send as pid 1");
		o = 0;
		CHECK(sendfile(fds[0], f, &o, 100) == 100, "sendfile behind it: %s", strerror(errno));
		const struct {
			size_t len;
			pid_t pid;
		} reads[] = { { 1, 1 }, { 100, getpid() } };
		for (size_t i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
			memset(&cr, 0, sizeof(cr));
			mh.msg_controllen = sizeof(ctl);
			r = recvmsg(fds[1], &mh, MSG_DONTWAIT);
			cm = CMSG_FIRSTHDR(&mh);
			if (cm && cm->cmsg_type == SCM_CREDENTIALS)
				memcpy(&cr, CMSG_DATA(cm), sizeof(cr));
			CHECK(r == (ssize_t)reads[i].len && cr.pid == reads[i].pid, "read %zu after other credentials: %zd, pid %d",
			      i, r, cr.pid);
		}
		close(f);
		unlink("/us/w-pages");
		close(fds[0]);
		close(fds[1]);
	}
	/*
	 * Before accept the server side has no socket of its own yet, so data
	 * sent then carries the sender's credentials; the accepted socket takes
	 * the listener's SO_PASSCRED.
	 */
	for (int passcred = 0; passcred < 2; passcred++) {
		int one = 1, v = -1, mf = 0;
		socklen_t vl = sizeof(v);
		struct ucred cr = { 0, 0, 0 };
		int l = socket(AF_UNIX, SOCK_STREAM, 0);

		len = mkaddr(&a, "w-embryo", 1);
		if (passcred)
			setsockopt(l, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
		c = socket(AF_UNIX, SOCK_STREAM, 0);
		CHECK(bind(l, (struct sockaddr *)&a, len) == 0 && listen(l, 1) == 0 &&
			      connect(c, (struct sockaddr *)&a, len) == 0 && send(c, "e", 1, 0) == 1,
		      "connect and send before accept: %s", strerror(errno));
		int srv_side = accept(l, NULL, NULL);
		CHECK(getsockopt(srv_side, SOL_SOCKET, SO_PASSCRED, &v, &vl) == 0 && v == passcred,
		      "accepted SO_PASSCRED %d, listener's %d", v, passcred);
		setsockopt(srv_side, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
		CHECK(recv_creds(srv_side, &cr, &mf) == 1 && cr.pid == getpid() && cr.uid == getuid(),
		      "credentials of data sent before accept: pid %d", cr.pid);
		close(srv_side);
		close(c);
		close(l);
	}

	/* A send cut short by the peer's shutdown returns what went, without a signal. */
	socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
	pid_t writer = fork();
	if (writer == 0) {
		static char big[1 << 20];

		alarm(20);
		caught = 0;
		catch_signal(SIGPIPE, 0);
		r = send(fds[0], big, sizeof(big), 0);
		_exit(r > 0 && r < (ssize_t)sizeof(big) && !caught ? 0 : r < 0 ? 10 + errno : 1 + caught);
	}
	CHECK(asleep(writer), "writer does not wait for room");
	shutdown(fds[1], SHUT_RD);
	r = exit_code(writer);
	CHECK(r == 0, "send cut short by the peer's shutdown: %zd", r);
	close(fds[0]);
	close(fds[1]);
	printf("unix_sock: stream waits and errors\n");
}

static void check_datagram_destinations(void)
{
	struct sockaddr_un a;
	socklen_t len;
	int fds[2];
	char buf[64];

	/* The largest datagram is the send buffer less 32 bytes. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
	{
		int sb = 0;
		socklen_t sl = sizeof(sb);

		getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sb, &sl);
		char *big = calloc(1, (size_t)sb);
		CHECK(send(fds[0], big, (size_t)sb - 32, MSG_DONTWAIT) == sb - 32, "datagram of the send buffer less 32: %s",
		      strerror(errno));
		CHECK(recv(fds[1], big, (size_t)sb, 0) == sb - 32, "the largest datagram read back");
		CHECK(send(fds[0], big, (size_t)sb - 31, MSG_DONTWAIT) < 0 && errno == EMSGSIZE, "one byte more: %s",
		      strerror(errno));
		free(big);
	}
	close(fds[0]);
	close(fds[1]);

	/* A peeked datagram's files come as copies; the read delivers them again. */
	socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
	{
		int p[2], got[2], mf = 0;

		CHECK(pipe(p) == 0, "pipe");
		send_fds(fds[0], p[1], 1, 1);
		for (int flags = MSG_PEEK;; flags = 0) {
			int n = recv_fds(fds[1], CMSG_SPACE(sizeof(int)), flags, got, 2, &mf);

			CHECK(n == 1, "datagram files %s: %d", flags ? "peeked" : "read", n);
			if (n == 1)
				close(got[0]);
			if (!flags)
				break;
		}
		close(p[0]);
		close(p[1]);
	}
	close(fds[0]);
	close(fds[1]);

	/*
	 * Destinations: a socket connected elsewhere is refused; one that changes
	 * its destination drops what waits in its own queue and resets the old
	 * destination that was connected back to it; a shut receiving side gives
	 * EPIPE without a signal.
	 */
	{
		int x = socket(AF_UNIX, SOCK_DGRAM, 0), y = socket(AF_UNIX, SOCK_DGRAM, 0), z = socket(AF_UNIX, SOCK_DGRAM, 0);
		struct sockaddr_un ax, ay, az;
		socklen_t lx = mkaddr(&ax, "d-x", 1), ly = mkaddr(&ay, "d-y", 1), lz = mkaddr(&az, "d-z", 1);
		int e = 0;
		socklen_t el = sizeof(e);

		CHECK(!bind(x, (struct sockaddr *)&ax, lx) && !bind(y, (struct sockaddr *)&ay, ly) &&
			      !bind(z, (struct sockaddr *)&az, lz),
		      "bind the datagram sockets");
		CHECK(connect(x, (struct sockaddr *)&ax, 1) < 0 && errno == EINVAL, "connect with a 1-byte address: %s",
		      strerror(errno));
		CHECK(connect(y, (struct sockaddr *)&az, lz) == 0 && connect(z, (struct sockaddr *)&ay, ly) == 0,
		      "y and z connected to each other");
		CHECK(connect(x, (struct sockaddr *)&ay, ly) < 0 && errno == EPERM, "connect to a socket connected elsewhere: %s",
		      strerror(errno));
		CHECK(sendto(x, "1", 1, 0, (struct sockaddr *)&ay, ly) < 0 && errno == EPERM,
		      "send to a socket connected elsewhere: %s", strerror(errno));
		CHECK(send(z, "q", 1, 0) == 1 && connect(y, (struct sockaddr *)&ax, lx) == 0, "y reconnects to x");
		CHECK(getsockopt(z, SOL_SOCKET, SO_ERROR, &e, &el) == 0 && e == ECONNRESET, "old destination's error: %d", e);
		CHECK(recv(y, buf, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN, "queue kept across the reconnect");
		/* With an empty queue a reconnect reports nothing. */
		CHECK(connect(y, (struct sockaddr *)&az, lz) == 0 && connect(y, (struct sockaddr *)&ax, lx) == 0,
		      "reconnects with an empty queue");
		CHECK(getsockopt(z, SOL_SOCKET, SO_ERROR, &e, &el) == 0 && e == 0, "reset without queued data: %d", e);
		shutdown(x, SHUT_RD);
		catch_signal(SIGPIPE, 0);
		caught = 0;
		CHECK(send(y, "1", 1, 0) < 0 && errno == EPIPE && !caught, "send to a shut receiver: %s, %d signals",
		      strerror(errno), caught);
		signal(SIGPIPE, SIG_DFL);
		close(x);
		close(y);
		close(z);
	}

	/* Sequenced packets: an address given is ignored; a short read loses the rest of the record. */
	socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
	len = mkaddr(&a, "d-nobody", 1);
	CHECK(sendto(fds[0], "ab", 2, 0, (struct sockaddr *)&a, len) == 2, "seqpacket send with an address: %s",
	      strerror(errno));
	CHECK(recv(fds[1], buf, 1, 0) == 1 && recv(fds[1], buf, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN,
	      "seqpacket short read");
	close(fds[0]);
	close(fds[1]);
	{
		int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);

		CHECK(send(s, "x", 1, MSG_NOSIGNAL) < 0 && errno == ENOTCONN, "unconnected seqpacket send: %s",
		      strerror(errno));
		CHECK(recv(s, buf, 1, MSG_DONTWAIT) < 0 && errno == ENOTCONN, "unconnected seqpacket read: %s",
		      strerror(errno));
		close(s);
	}

	/*
	 * A full receiver not connected back: the send time-out gives EAGAIN, a
	 * signal EINTR; a blocked sender and a poller are both woken by one read.
	 */
	{
		int rcv = socket(AF_UNIX, SOCK_DGRAM, 0), snd = socket(AF_UNIX, SOCK_DGRAM, 0);
		struct timeval tv = { 0, 50000 };

		len = mkaddr(&a, "d-full", 1);
		CHECK(!bind(rcv, (struct sockaddr *)&a, len) && !connect(snd, (struct sockaddr *)&a, len), "d-full");
		while (send(snd, "k", 1, MSG_DONTWAIT) == 1)
			;
		setsockopt(snd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		CHECK(send(snd, "k", 1, 0) < 0 && errno == EAGAIN, "datagram send past its time-out: %s", strerror(errno));
		tv.tv_sec = 5;
		setsockopt(snd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		catch_signal(SIGALRM, 1);
		ualarm(50000, 0);
		CHECK(send(snd, "k", 1, 0) < 0 && errno == EINTR, "timed datagram send interrupted: %s", strerror(errno));
		signal(SIGALRM, SIG_DFL);
		for (int poller = 0; poller < 2; poller++) {
			pid_t kid = fork();

			if (kid == 0) {
				struct pollfd p = { snd, POLLOUT, 0 };

				alarm(20);
				if (poller)
					_exit(poll(&p, 1, 4000) == 1 && (p.revents & POLLOUT) ? 0 : 1);
				_exit(send(snd, "k", 1, 0) == 1 ? 0 : 10 + errno);
			}
			CHECK(asleep(kid), "%s does not wait", poller ? "poller" : "sender");
			recv(rcv, buf, 1, 0);
			CHECK(exit_code(kid) == 0, "%s woken by the read", poller ? "poller" : "sender");
		}
		close(rcv);
		close(snd);
	}

	/*
	 * The queue limit is unsigned: -1 written to max_dgram_qlen leaves new
	 * sockets practically unlimited; a socket made before keeps its limit.
	 */
	{
		const char *qlen = "/proc/sys/net/unix/max_dgram_qlen";
		long old = read_sysctl(qlen);
		int before = socket(AF_UNIX, SOCK_DGRAM, 0), snd = socket(AF_UNIX, SOCK_DGRAM, 0);

		CHECK(old >= 0 && old < 99 && write_sysctl(qlen, "-1") == 0, "max_dgram_qlen %ld, then -1", old);
		int after = socket(AF_UNIX, SOCK_DGRAM, 0);
		restore_sysctl(qlen, old);
		const struct {
			int sock, want;
			const char *name;
		} cases[] = { { after, 100, "d-after" }, { before, (int)old + 1, "d-before" } };
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			int n = 0;

			len = mkaddr(&a, cases[i].name, 1);
			bind(cases[i].sock, (struct sockaddr *)&a, len);
			while (n < 100 && sendto(snd, "k", 1, MSG_DONTWAIT, (struct sockaddr *)&a, len) == 1)
				n++;
			CHECK(n == cases[i].want, "@%s queued %d", cases[i].name, n);
		}
		close(before);
		close(after);
		close(snd);
	}
	printf("unix_sock: datagram destinations\n");
}

static void check_in_flight_limits(void)
{
	/*
	 * A user with more files in flight than its open-files limit may pass no
	 * more unless privileged; a peek leaves the count, reading lowers it.
	 */
	pid_t kid = fork();

	if (kid == 0) {
		struct rlimit rl = { 10, 10 };
		int s[2], p[2], i, err = 0, got[1], mf;

		if (pipe(p) || socketpair(AF_UNIX, SOCK_DGRAM, 0, s) || setrlimit(RLIMIT_NOFILE, &rl) || setgid(65534) ||
		    setuid(65534))
			_exit(2);
		for (i = 0; i < 20 && !err; i++)
			err = send_fds(s[0], p[0], 1, 1);
		if (err != ETOOMANYREFS || i != 12)
			_exit(30 + i);
		if (recv_fds(s[1], CMSG_SPACE(sizeof(int)), MSG_PEEK, got, 1, &mf) != 1)
			_exit(3);
		close(got[0]);
		if (send_fds(s[0], p[0], 1, 1) != ETOOMANYREFS)
			_exit(4);
		for (i = 0; i < 2; i++) {
			if (recv_fds(s[1], CMSG_SPACE(sizeof(int)), 0, got, 1, &mf) != 1)
				_exit(5);
			close(got[0]);
		}
		_exit(send_fds(s[0], p[0], 1, 1) == 0 ? 0 : 6);
	}
	int r = exit_code(kid);
	CHECK(r == 0, "files in flight past the open-files limit: %d", r);

	/* A stream reader that finds its queue empty counts as nested no more: it may be passed again. */
	int s[7][2], err = 0, level, got[1], mf;
	char b;

	for (level = 0; level < 7; level++)
		socketpair(AF_UNIX, SOCK_STREAM, 0, s[level]);
	for (level = 1; level < 7 && !err; level++)
		err = send_one_fd(s[level][0], s[level - 1][1]);
	CHECK(err == ETOOMANYREFS && level == 7, "stream nesting stopped at pass %d with %s", level - 1, strerror(err));
	CHECK(recv_fds(s[5][1], CMSG_SPACE(sizeof(int)), MSG_DONTWAIT, got, 1, &mf) == 1, "take the nested socket");
	close(got[0]);
	CHECK(recv(s[5][1], &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN, "queue emptied");
	err = send_one_fd(s[6][0], s[5][1]);
	CHECK(err == 0, "pass after the reader found its queue empty: %s", strerror(err));
	for (level = 0; level < 7; level++) {
		close(s[level][0]);
		close(s[level][1]);
	}
	printf("unix_sock: files in flight limits\n");
}

/*
 * Stream reads into memory the copy cannot reach at once: a fresh
 * anonymous page (not yet present), a read that starts on a present page
 * and runs into a fresh one, and an address nothing is mapped at. The
 * first two get their bytes whole; the third fails with EFAULT and leaves
 * the bytes queued for the next read. Afterwards the reading task can
 * still be moved to another processor (nothing left it pinned).
 */
static void check_stream_reads_into_absent_pages(void)
{
	static const struct {
		const char *what;
		long offset; /* from the start of the second page; -1: nothing mapped */
		size_t len;
		int fails;
	} cases[] = {
		{ "a fresh page", 0, 64, 0 },
		{ "a present page running into a fresh one", -40, 100, 0 },
		{ "an unmapped address", -1, 16, 1 },
	};
	const long page = sysconf(_SC_PAGESIZE);

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned char sent[128], back[128];
		int sv[2];
		char *map = mmap(NULL, 3 * (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		if (map == MAP_FAILED || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
			fail("%s: set-up: %s", cases[i].what, strerror(errno));
			return;
		}
		map[0] = 1; /* the first page present, the others fresh */
		munmap(map + 2 * page, (size_t)page);
		for (size_t k = 0; k < cases[i].len; k++)
			sent[k] = (unsigned char)(k * 7 + i);
		CHECK(write(sv[0], sent, cases[i].len) == (ssize_t)cases[i].len, "%s: write", cases[i].what);
		char *dst = cases[i].offset < 0 && cases[i].fails ? map + 2 * page : map + page + cases[i].offset;
		ssize_t n = read(sv[1], dst, cases[i].len);
		if (cases[i].fails) {
			CHECK(n < 0 && errno == EFAULT, "%s: read gave %zd (%s), not EFAULT", cases[i].what, n,
			      strerror(errno));
			n = read(sv[1], back, sizeof(back));
			CHECK(n == (ssize_t)cases[i].len && !memcmp(back, sent, cases[i].len),
			      "%s: the bytes were not left queued (%zd)", cases[i].what, n);
		} else {
			CHECK(n == (ssize_t)cases[i].len && !memcmp(dst, sent, cases[i].len),
			      "%s: read gave %zd, bytes %s", cases[i].what, n,
			      n > 0 && !memcmp(dst, sent, (size_t)n) ? "right" : "wrong");
		}
		close(sv[0]);
		close(sv[1]);
		munmap(map, 2 * (size_t)page);
	}

	cpu_set_t old, one;
	const int cpu = sched_getcpu(), other = cpu == 0 ? 1 : 0;
	if (sysconf(_SC_NPROCESSORS_ONLN) >= 2 && cpu >= 0 && sched_getaffinity(0, sizeof(old), &old) == 0) {
		CPU_ZERO(&one);
		CPU_SET(other, &one);
		CHECK(sched_setaffinity(0, sizeof(one), &one) == 0 && sched_getcpu() == other,
		      "after the reads the task did not move to processor %d (on %d)", other, sched_getcpu());
		sched_setaffinity(0, sizeof(old), &old);
	}
	printf("unix_sock: stream reads into absent pages\n");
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
	proc_mount(); /* for /proc/net/unix and the net.core settings */
	check_types_and_names();
	check_connect_errors();
	check_path_names();
	check_autobind_and_proc();
	check_shutdown();
	check_peek_and_truncation();
	check_dgram_queue_limit();
	check_bulk_stream();
	check_poll_and_wakeups();
	check_socket_options();
	check_net_core_sysctls();
	check_descriptor_passing();
	check_credentials();
	check_garbage_collection();
	check_socket_ioctls();
	check_splice();
	check_large_writes();
	check_receive_timestamps();
	check_stream_waits_and_errors();
	check_datagram_destinations();
	check_in_flight_limits();
	check_stream_reads_into_absent_pages();
	proc_unmount();
	if (failures) {
		printf("unix_sock: %d failures\n", failures);
		return 1;
	}
	printf("unix_sock: passed\n");
	return 0;
}
