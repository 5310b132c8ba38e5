/*
 * The file-label side of the Sevarno end-to-end checks, which busybox has
 * no applet for:
 *   sevarno_e2e getcon FILE        prints the "security.sevarno" label
 *   sevarno_e2e setcon FILE CTX    sets it; prints "ok" or the error name
 *   sevarno_e2e open FILE          opens for reading; "ok" or the error name
 *   sevarno_e2e write FILE         opens for appending and writes a line; the same
 *   sevarno_e2e rmcon FILE         removes the label; "ok" or the error name
 *   sevarno_e2e con                prints the domain it runs in
 *   sevarno_e2e sigusr1            prints "ignored" or "default": what SIGUSR1 does
 *   sevarno_e2e readfd N           reads descriptor N: its first line, "empty" or the error name
 *   sevarno_e2e socket             makes a local datagram socket; "ok" or the error name
 *   sevarno_e2e dgram              sends a datagram through a local socket pair and
 *                                  receives it; "ok" or the name of the first error
 *   sevarno_e2e statfs PATH        asks for the file system's figures; "ok" or the error name
 *   sevarno_e2e remount DIR DATA   remounts DIR with exactly DATA as its option text; the same
 *   sevarno_e2e execmem            maps anonymous memory writable and executable; "ok" or the error name
 *   sevarno_e2e msg                makes a private message queue, sends and receives a message;
 *                                  "ok" or "STEP: error name" for the first step refused
 *   sevarno_e2e sem                the same with a semaphore set (semget, semop)
 *   sevarno_e2e shm                the same with a shared-memory segment (shmget, shmat)
 *   sevarno_e2e key [CTX]          adds a user key to the process keyring (labelled CTX through
 *                                  "keycreate" when given) and prints its label
 *   sevarno_e2e query FILE REQ [REQ2]  writes REQ to a query file and prints the reply (each
 *                                  NUL-terminated string on a line of its own) or the error name ("open: " and the name when
 *                                  the file cannot be opened); REQ2 is then written to
 *                                  the same open file and its result printed too
 *   sevarno_e2e status FILE        maps the status page and prints its five fields, then the
 *                                  results of a writable and of a two-page mapping
 *   sevarno_e2e policymap FILE     maps the running policy image and prints whether the mapping
 *                                  shows what a read gives, then what a shared writable mapping,
 *                                  making the mapping writable, a write to a private mapping and a
 *                                  read past the image's last page give
 *   sevarno_e2e dirreload DIR CMD  reads the first entries of DIR, runs CMD with the shell while
 *                                  the directory stays open, then reads on: "rest: N" entries, or
 *                                  the error
 *   sevarno_e2e notice CMD         joins the module's netlink group as uid 1000, runs CMD with the
 *                                  shell as itself and prints every notice then queued: "TYPE LEN VALUE"
 *   sevarno_e2e nlroute TYPE       sends one routing netlink request of TYPE (18: list links,
 *                                  16: new link, 64: one no table knows); "ok" or the error name
 *   sevarno_e2e udpbind ADDR PORT  binds a UDP socket; "ok" or the error name
 *   sevarno_e2e udpbind6 ADDR PORT  binds an IPv6 UDP socket, giving the 24-byte address without
 *                                  its scope; the same
 *   sevarno_e2e tcpconnect ADDR PORT  connects a TCP socket; "ok" or the error name
 *   sevarno_e2e stream             connects a local stream socket to a listener and
 *                                  sends a byte through; the same
 *   sevarno_e2e udpdrop CTX PORT [wait]  registers as the audit daemon, binds a UDP socket labelled CTX (through
 *                                  "sockcreate") to 127.0.0.1:PORT and sends it a datagram from a socket
 *                                  of its own domain; then waits for the first of two events: the datagram
 *                                  arrives ("received"), or an access-vector record of class packet does
 *                                  (printed, then "dropped" when nothing was queued; with "wait", a
 *                                  permissive refusal, the wait goes on for the datagram)
 *   sevarno_e2e udpsend ADDR PORT  sends one datagram; "ok", "ECONNREFUSED" or the error name
 *   sevarno_e2e tcpdrop CTX PORT   the same with a TCP listener labelled CTX and a connection to it:
 *                                  "connected", or the record and "pending" (the request was dropped)
 *   sevarno_e2e auditrule FIELD OP TEXT CMD  registers as the audit daemon, adds a rule for every
 *                                  system call whose FIELD (audit field number) compares with TEXT by
 *                                  OP (eq ne lt gt le ge), runs CMD and prints "rule: ok" or the error,
 *                                  then "records: N", the number of system-call records CMD caused;
 *                                  with a last argument "exclude" the rule goes on the record-type
 *                                  exclude list instead (it then drops the records it selects)
 *   sevarno_e2e mapzero            maps one page at 0x1000 (fixed); "ok" or the error name
 *   sevarno_e2e ioctl FILE CMD     opens FILE for reading and issues ioctl CMD (hex); "ok", "ENOTTY"
 *                                  (the check passed, the file knows no such command) or the error name
 *   sevarno_e2e avc CMD            registers as the audit daemon, runs CMD with the shell, and prints
 *                                  every access-vector record then delivered, up to a marker message
 *                                  of its own sent after CMD (so a record CMD did not cause is absent)
 *   sevarno_e2e errors CMD         the same for the module's error records (refused transitions,
 *                                  invalid computed contexts)
 *   sevarno_e2e nnpexec PROG ARG.. sets no-new-privileges and executes PROG; the error name if it fails
 *   sevarno_e2e peercon unix|tcp|udp  the peer label of each end of a connection, as the socket
 *                                  option gives it: "server: CTX|ERR client: CTX|ERR"; then the
 *                                  option with a one-byte buffer: "short: ERANGE LEN"
 *   sevarno_e2e attr NAME TEXT [nocap]  writes TEXT ("NUL": a zero byte and an "x") to the process
 *                                  attribute NAME, without the policy administrator's capability
 *                                  with "nocap"; "ok VALUE" (NAME read back) or the error name
 *   sevarno_e2e threadcon CTX      writes CTX to "current" while a second thread runs; the same
 *   sevarno_e2e tracedcon CTX      a child traced by this process writes CTX to "current"; the same
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *errname(void)
{
	return errno == EACCES ? "EACCES" : errno == EINVAL ? "EINVAL" : errno == EPERM ? "EPERM" : strerror(errno);
}

/* The first refused step of an IPC sequence, or "ok". */
static int step(const char *what, int rc)
{
	if (rc < 0) {
		printf("%s: %s\n", what, errname());
		return 1;
	}
	return 0;
}

static int ipc_checks(const char *kind)
{
	if (!strcmp(kind, "msg")) {
		int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
		if (step("msgget", id))
			return 1;
		struct { long type; char text[8]; } m = { 1, "hello" }, r;
		int bad = step("msgsnd", msgsnd(id, &m, sizeof(m.text), IPC_NOWAIT)) ||
			  step("msgrcv", (int)msgrcv(id, &r, sizeof(r.text), 0, IPC_NOWAIT));
		msgctl(id, IPC_RMID, NULL);
		if (bad)
			return 1;
	} else if (!strcmp(kind, "sem")) {
		int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
		if (step("semget", id))
			return 1;
		struct sembuf op = { 0, 1, IPC_NOWAIT };
		int bad = step("semop", semop(id, &op, 1));
		semctl(id, 0, IPC_RMID);
		if (bad)
			return 1;
	} else {
		int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
		if (step("shmget", id))
			return 1;
		void *p = shmat(id, NULL, 0);
		int bad = step("shmat", p == (void *)-1 ? -1 : 0);
		if (!bad)
			shmdt(p);
		shmctl(id, IPC_RMID, NULL);
		if (bad)
			return 1;
	}
	printf("ok\n");
	return 0;
}

static int report(int rc)
{
	if (rc < 0) {
		printf("%s\n", errno == EACCES ? "EACCES" : errno == EINVAL ? "EINVAL" : errno == EPERM ? "EPERM"
			       : errno == EBUSY ? "EBUSY" : errno == EOPNOTSUPP ? "EOPNOTSUPP" : strerror(errno));
		return 1;
	}
	printf("ok\n");
	return 0;
}

/* The audit netlink words this program needs, our own definitions. */
#define AUDIT_NL 9
#define AUDIT_SET_MSG 1001
#define AUDIT_USER_MSG 1005
#define AUDIT_AVC_RECORD 1400
#define AUDIT_SEVARNO_ERR 1401

static int audit_send(int sk, unsigned short type, const void *body, unsigned len)
{
	struct { unsigned len; unsigned short type, flags; unsigned seq, pid; char body[256]; } m;
	struct { unsigned short family, pad; unsigned pid, groups; } to = { 16, 0, 0, 0 };
	memset(&m, 0, sizeof(m));
	m.len = 16 + len;
	m.type = type;
	m.flags = 1;
	memcpy(m.body, body, len);
	return (int)sendto(sk, &m, m.len, 0, (struct sockaddr *)&to, sizeof(to));
}

static int audit_set_pid(int sk, unsigned pid)
{
	/* mask (enabled | pid), enabled 1, then the pid; the rest of the status stays zero. */
	unsigned st[10] = { 0x1 | 0x4, 1, 0, pid, 0, 0, 0, 0, 0, 0 };
	return audit_send(sk, AUDIT_SET_MSG, st, sizeof(st));
}

/* The records of one type that running cmd causes, one a line. */
static int audit_records(unsigned short want, const char *cmd)
{
	static const char marker[] = "sevarno-e2e-marker";
	int sk = socket(16, SOCK_RAW, AUDIT_NL);
	if (sk < 0 || audit_set_pid(sk, (unsigned)getpid()) < 0)
		return report(-1);
	fflush(stdout);
	if (system(cmd) != 0)
		printf("command failed\n");
	fflush(stdout);
	int rc = audit_send(sk, AUDIT_USER_MSG, marker, sizeof(marker));
	int seen = 0;
	/* The records come in order: the marker ends what the command caused. */
	while (rc >= 0 && !seen) {
		struct pollfd pfd = { sk, POLLIN, 0 };
		if (poll(&pfd, 1, 20000) != 1)
			break;
		char buf[2048];
		ssize_t n = recv(sk, buf, sizeof(buf) - 1, 0);
		if (n < 16)
			break;
		buf[n] = 0;
		unsigned short type;
		memcpy(&type, buf + 4, 2);
		if (type == want)
			printf("%s\n", buf + 16);
		else if (type == AUDIT_USER_MSG && strstr(buf + 16, marker))
			seen = 1;
	}
	audit_set_pid(sk, 0);
	close(sk);
	if (!seen)
		printf("no marker\n");
	return seen ? 0 : 1;
}

static int write_attr(const char *attr, const char *text)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/attr/%s", attr);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	int rc = (int)write(fd, text, strlen(text));
	close(fd);
	return rc < 0 ? -1 : 0;
}

/* After a write to a process attribute: "ok" and the attribute read back, or the write's error name. */
static int attr_report(const char *attr, int rc)
{
	if (rc < 0)
		return report(-1);
	char path[64], buf[256];
	snprintf(path, sizeof(path), "/proc/self/attr/%s", attr);
	int fd = open(path, O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
	if (fd >= 0)
		close(fd);
	if (n < 0)
		return report(-1);
	buf[n] = 0;
	printf("ok %s\n", buf);
	fflush(stdout);
	return 0;
}

/* Drops the policy administrator's capability (33) from the effective set. */
static int drop_mac_admin(void)
{
	struct { unsigned version; int pid; } hdr = { 0x20080522, 0 };
	struct { unsigned effective, permitted, inheritable; } data[2];
	if (syscall(SYS_capget, &hdr, data) < 0)
		return -1;
	data[1].effective &= ~(1u << (33 - 32));
	return (int)syscall(SYS_capset, &hdr, data);
}

/* The second thread of "threadcon": it waits until the write is done. */
static void *wait_thread(void *arg)
{
	char c;
	if (read(*(int *)arg, &c, 1) < 0)
		return NULL;
	return NULL;
}

static int tcp_drop(const char *ctx, int port)
{
	int ak = socket(16, SOCK_RAW, AUDIT_NL);
	if (ak < 0 || audit_set_pid(ak, (unsigned)getpid()) < 0)
		return report(-1);
	struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons((unsigned short)port) };
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int l = -1, c = -1;
	int bad = step("sockcreate", write_attr("sockcreate", ctx)) ||
		  step("socket", l = socket(AF_INET, SOCK_STREAM, 0)) ||
		  step("sockcreate", write_attr("sockcreate", "\n")) ||
		  step("bind", bind(l, (struct sockaddr *)&sin, sizeof(sin))) || step("listen", listen(l, 1)) ||
		  step("socket", c = socket(AF_INET, SOCK_STREAM, 0)) ||
		  step("nonblock", fcntl(c, F_SETFL, O_NONBLOCK));
	if (!bad && connect(c, (struct sockaddr *)&sin, sizeof(sin)) < 0 && errno != EINPROGRESS)
		bad = step("connect", -1);
	if (bad) {
		audit_set_pid(ak, 0);
		return 1;
	}
	int done = 0;
	while (!done) {
		struct pollfd pfd[2] = { { c, POLLOUT, 0 }, { ak, POLLIN, 0 } };
		if (poll(pfd, 2, 20000) <= 0)
			break;
		char buf[2048];
		if (pfd[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
			int err = 0;
			socklen_t len = sizeof(err);
			getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len);
			printf("%s\n", err ? strerror(err) : "connected");
			done = 1;
		} else if (pfd[1].revents & POLLIN) {
			ssize_t n = recv(ak, buf, sizeof(buf) - 1, 0);
			if (n < 16)
				break;
			buf[n] = 0;
			unsigned short type;
			memcpy(&type, buf + 4, 2);
			if (type == AUDIT_AVC_RECORD)
				printf("%s\n", buf + 16);
			if (type == AUDIT_AVC_RECORD && strstr(buf + 16, "tclass=packet")) {
				/* The request was refused where the record was written: no answer can have come. */
				struct pollfd out = { c, POLLOUT, 0 };
				printf("%s\n", poll(&out, 1, 0) == 0 ? "pending" : "connected");
				done = 1;
			}
		}
	}
	audit_set_pid(ak, 0);
	if (!done)
		printf("neither\n");
	return done ? 0 : 1;
}

static int udp_drop(const char *ctx, int port, int wait)
{
	int ak = socket(16, SOCK_RAW, AUDIT_NL);
	if (ak < 0 || audit_set_pid(ak, (unsigned)getpid()) < 0)
		return report(-1);
	struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons((unsigned short)port) };
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int rx = -1, tx = -1;
	int bad = step("sockcreate", write_attr("sockcreate", ctx)) ||
		  step("socket", rx = socket(AF_INET, SOCK_DGRAM, 0)) ||
		  step("sockcreate", write_attr("sockcreate", "\n")) ||
		  step("socket", tx = socket(AF_INET, SOCK_DGRAM, 0)) ||
		  step("bind", bind(rx, (struct sockaddr *)&sin, sizeof(sin))) ||
		  step("sendto", (int)sendto(tx, "x", 1, 0, (struct sockaddr *)&sin, sizeof(sin)));
	if (bad) {
		audit_set_pid(ak, 0);
		return 1;
	}
	int done = 0, got = 0, recorded = 0;
	/*
	 * Either event ends the wait (with "wait", both are needed); the time
	 * limit only guards against a hang.
	 */
	while (!done) {
		struct pollfd pfd[2] = { { got ? -1 : rx, POLLIN, 0 }, { ak, POLLIN, 0 } };
		if (poll(pfd, 2, 20000) <= 0)
			break;
		char buf[2048];
		if (pfd[0].revents & POLLIN) {
			printf("received\n");
			got = 1;
			done = !wait || recorded;
		} else if (pfd[1].revents & POLLIN) {
			ssize_t n = recv(ak, buf, sizeof(buf) - 1, 0);
			if (n < 16)
				break;
			buf[n] = 0;
			unsigned short type;
			memcpy(&type, buf + 4, 2);
			if (type == AUDIT_AVC_RECORD)
				printf("%s\n", buf + 16);
			if (type == AUDIT_AVC_RECORD && strstr(buf + 16, "tclass=packet")) {
				recorded = 1;
				done = wait && got;
				if (!wait) {
					/* The record is written where the packet is refused: it is gone by now. */
					int none = recv(rx, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN;
					printf("%s\n", none ? "dropped" : "received");
					done = 1;
				}
			}
		}
	}
	audit_set_pid(ak, 0);
	if (!done)
		printf("neither\n");
	return done ? 0 : 1;
}

/* A request with an acknowledgement: its error (0 for success), records meanwhile skipped. */
static int audit_request(int sk, unsigned short type, const void *body, unsigned len)
{
	static unsigned seq = 100;
	struct { unsigned len; unsigned short type, flags; unsigned seq, pid; char body[1200]; } m;
	struct { unsigned short family, pad; unsigned pid, groups; } to = { 16, 0, 0, 0 };
	memset(&m, 0, sizeof(m));
	m.len = 16 + len;
	m.type = type;
	m.flags = 1 | 4; /* a request, acknowledged */
	m.seq = ++seq;
	memcpy(m.body, body, len);
	if (sendto(sk, &m, m.len, 0, (struct sockaddr *)&to, sizeof(to)) < 0)
		return -errno;
	for (;;) {
		struct pollfd pfd = { sk, POLLIN, 0 };
		if (poll(&pfd, 1, 20000) != 1)
			return -ETIMEDOUT;
		char buf[2048];
		ssize_t n = recv(sk, buf, sizeof(buf), 0);
		if (n < 36)
			continue;
		unsigned short t;
		unsigned rseq;
		int err;
		memcpy(&t, buf + 4, 2);
		memcpy(&err, buf + 16, 4);
		memcpy(&rseq, buf + 16 + 4 + 8, 4);
		if (t == 2 && rseq == m.seq)
			return err;
	}
}

static int audit_rule(const char *field, const char *op, const char *text, const char *cmd, int exclude)
{
	static const char *const ops[] = { "eq", "ne", "lt", "gt", "le", "ge" };
	static const unsigned opbits[] = { 0x40000000, 0x30000000, 0x10000000, 0x20000000, 0x50000000, 0x60000000 };
	struct {
		unsigned flags, action, field_count, mask[64], fields[64], values[64], fieldflags[64], buflen;
		char buf[128];
	} r;
	memset(&r, 0, sizeof(r));
	r.flags = exclude ? 5 : 4; /* the record-type exclude list, or at system-call exit */
	r.action = 2; /* always */
	memset(r.mask, 0xff, sizeof(r.mask));
	unsigned bits = 0;
	for (unsigned i = 0; i < 6; i++)
		if (!strcmp(op, ops[i]))
			bits = opbits[i];
	r.field_count = 1;
	r.fields[0] = (unsigned)atoi(field);
	r.fieldflags[0] = bits;
	r.values[0] = r.buflen = (unsigned)strlen(text);
	memcpy(r.buf, text, r.buflen);
	unsigned size = (unsigned)(sizeof(r) - sizeof(r.buf)) + r.buflen;

	static const char marker[] = "sevarno-e2e-marker";
	int sk = socket(16, SOCK_RAW, AUDIT_NL);
	if (sk < 0 || audit_set_pid(sk, (unsigned)getpid()) < 0)
		return report(-1);
	int err = audit_request(sk, 1011, &r, size);
	if (err) {
		errno = -err;
		printf("rule: %s\n", err == -EOPNOTSUPP ? "EOPNOTSUPP" : errname());
		audit_set_pid(sk, 0);
		return 0;
	}
	printf("rule: ok\n");
	fflush(stdout);
	pid_t child = fork();
	if (child == 0) {
		execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
		_exit(127);
	}
	waitpid(child, NULL, 0);
	/* Our own calls from here on are kernel_t's: the marker ends what the command caused. */
	int n = 0, seen = 0;
	if (audit_send(sk, AUDIT_USER_MSG, marker, sizeof(marker)) >= 0) {
		while (!seen) {
			struct pollfd pfd = { sk, POLLIN, 0 };
			if (poll(&pfd, 1, 20000) != 1)
				break;
			char buf[2048];
			ssize_t len = recv(sk, buf, sizeof(buf) - 1, 0);
			if (len < 16)
				break;
			buf[len] = 0;
			unsigned short type;
			memcpy(&type, buf + 4, 2);
			if (type == 1300 && strstr(buf + 16, " pid="))
				n++;
			else if (type == AUDIT_USER_MSG && strstr(buf + 16, marker))
				seen = 1;
		}
	}
	audit_request(sk, 1012, &r, size);
	audit_set_pid(sk, 0);
	printf("records: %d%s\n", n, seen ? "" : " (no marker)");
	return 0;
}

static void peer_label(const char *who, int fd)
{
	char ctx[256];
	socklen_t len = sizeof(ctx) - 1;
	memset(ctx, 0, sizeof(ctx));
	if (getsockopt(fd, SOL_SOCKET, SO_PEERSEC, ctx, &len) < 0)
		printf("%s: %s ", who, errno == ENOPROTOOPT ? "ENOPROTOOPT" : errname());
	else
		printf("%s: %s ", who, ctx);
}

/* A connected pair of the kind asked for: its two ends in fds[0] (server) and fds[1] (client). */
static int peer_pair(const char *kind, int fds[2])
{
	if (!strcmp(kind, "udp")) {
		struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons(62031) };
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		fds[0] = socket(AF_INET, SOCK_DGRAM, 0);
		fds[1] = socket(AF_INET, SOCK_DGRAM, 0);
		if (fds[0] < 0 || fds[1] < 0 || bind(fds[0], (struct sockaddr *)&sin, sizeof(sin)) < 0 ||
		    connect(fds[1], (struct sockaddr *)&sin, sizeof(sin)) < 0)
			return -1;
		return 0;
	}
	int tcp = !strcmp(kind, "tcp");
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons(62030) };
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	memcpy(sun.sun_path, "\0sevarno_peer", 13);
	struct sockaddr *sa = tcp ? (struct sockaddr *)&sin : (struct sockaddr *)&sun;
	socklen_t salen = tcp ? sizeof(sin) : (socklen_t)(sizeof(sun.sun_family) + 13);
	int l = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
	if (l < 0 || bind(l, sa, salen) < 0 || listen(l, 1) < 0)
		return -1;
	fds[1] = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
	if (fds[1] < 0 || connect(fds[1], sa, salen) < 0)
		return -1;
	fds[0] = accept(l, NULL, NULL);
	close(l);
	return fds[0] < 0 ? -1 : 0;
}

int main(int argc, char **argv)
{
	if ((argc == 3 || argc == 4) && !strcmp(argv[1], "getcon")) {
		char buf[256];
		/* A user id as a fourth word reads the label as that user, without capabilities. */
		if (argc == 4 && setuid((uid_t)atoi(argv[3])) < 0)
			return report(-1);
		ssize_t n = getxattr(argv[2], "security.sevarno", buf, sizeof(buf) - 1);
		if (n < 0)
			return report(-1);
		buf[n] = 0;
		printf("%s\n", buf);
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "setcon"))
		return report(setxattr(argv[2], "security.sevarno", argv[3], strlen(argv[3]), 0));
	if (argc == 3 && !strcmp(argv[1], "statfs")) {
		struct statfs st;
		return report(statfs(argv[2], &st));
	}
	if (argc == 4 && !strcmp(argv[1], "remount"))
		return report(mount("none", argv[2], NULL, MS_REMOUNT, argv[3]));
	if (argc == 2 && (!strcmp(argv[1], "msg") || !strcmp(argv[1], "sem") || !strcmp(argv[1], "shm")))
		return ipc_checks(argv[1]);
	if ((argc == 2 || argc == 3) && !strcmp(argv[1], "key")) {
		/* keycreate is cleared by exec: the program sets it itself. */
		if (argc == 3) {
			FILE *f = fopen("/proc/self/attr/keycreate", "w");
			if (!f || fputs(argv[2], f) < 0 || fclose(f) != 0) {
				printf("keycreate: %s\n", errname());
				return 1;
			}
		}
		/* -2: the process keyring; 17: the key's label. */
		long id = syscall(SYS_add_key, "user", "sevtest", "x", 1, -2);
		if (step("add_key", (int)id))
			return 1;
		char buf[256];
		long n = syscall(SYS_keyctl, 17, id, buf, sizeof(buf));
		if (step("keyctl", (int)n))
			return 1;
		printf("%s\n", buf);
		return 0;
	}
	if ((argc == 4 || argc == 5) && !strcmp(argv[1], "query")) {
		int fd = open(argv[2], O_RDWR);
		if (fd < 0) {
			printf("open: %s\n", errname());
			return 1;
		}
		if (write(fd, argv[3], strlen(argv[3])) < 0) {
			printf("%s\n", errname());
		} else {
			char buf[4096] = { 0 };
			ssize_t n = read(fd, buf, sizeof(buf) - 1);
			if (n < 0) {
				printf("%s\n", errname());
			} else {
				/* A reply of several NUL-terminated strings: one a line. */
				for (ssize_t i = 0; i < n; i++)
					putchar(buf[i] ? buf[i] : '\n');
				if (n == 0 || buf[n - 1])
					putchar('\n');
			}
		}
		if (argc == 5)
			report((int)write(fd, argv[4], strlen(argv[4])));
		close(fd);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "status")) {
		int fd = open(argv[2], O_RDONLY);
		if (fd < 0)
			return report(-1);
		unsigned *st = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
		if (st == MAP_FAILED)
			return report(-1);
		printf("%u %u %u %u %u\n", st[0], st[1], st[2], st[3], st[4]);
		int rw = open(argv[2], O_RDWR);
		void *w = rw < 0 ? MAP_FAILED : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
		printf("write: %s\n", w == MAP_FAILED ? errname() : "ok");
		void *big = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
		printf("size: %s\n", big == MAP_FAILED ? (errno == EIO ? "EIO" : errname()) : "ok");
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "policymap")) {
		/* Writable, so that the refusals below are the file system's, not the descriptor's. */
		int fd = open(argv[2], O_RDWR);
		struct stat st;
		if (fd < 0 || fstat(fd, &st))
			return report(-1);
		size_t len = (size_t)st.st_size, span = (len + 4095) & ~(size_t)4095;
		unsigned char *m = mmap(NULL, span + 4096, PROT_READ, MAP_SHARED, fd, 0);
		unsigned char *copy = malloc(len);
		if (m == MAP_FAILED || !copy || pread(fd, copy, len, 0) != (ssize_t)len)
			return report(-1);
		printf("image: %s\n", memcmp(m, copy, len) ? "differs" : "same");
		void *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		printf("shared writable: %s\n", w == MAP_FAILED ? errname() : "ok");
		printf("made writable: %s\n", mprotect(m, 4096, PROT_READ | PROT_WRITE) ? errname() : "ok");
		unsigned char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
		if (p == MAP_FAILED)
			return report(-1);
		/* Each touch in a child of its own: a bus error ends only the child. */
		const struct { const char *what; volatile unsigned char *at; int write; } touch[] = {
			{ "private write", p, 1 },
			{ "past the image", m + span, 0 },
		};
		for (unsigned i = 0; i < sizeof(touch) / sizeof(touch[0]); i++) {
			pid_t pid = fork();
			if (pid == 0) {
				if (touch[i].write)
					*touch[i].at = 1;
				else
					(void)*touch[i].at;
				_exit(0);
			}
			int status = 0;
			waitpid(pid, &status, 0);
			printf("%s: %s\n", touch[i].what,
			       WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS ? "SIGBUS" : "ok");
		}
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "dirreload")) {
		int fd = open(argv[2], O_RDONLY | O_DIRECTORY);
		/* Room for a few entries only: the rest is read after CMD. */
		char buf[96];
		if (fd < 0 || syscall(SYS_getdents64, fd, buf, sizeof(buf)) <= 0)
			return report(-1);
		if (system(argv[3]) != 0)
			return report(-1);
		long n, rest = 0;
		char all[4096];
		while ((n = syscall(SYS_getdents64, fd, all, sizeof(all))) > 0)
			for (long off = 0; off < n; off += *(unsigned short *)(all + off + 16))
				rest++;
		if (n < 0)
			return report(-1);
		printf("rest: %ld\n", rest);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "notice")) {
		/*
		 * The listener is a child without privileges (uid 1000); the
		 * parent runs CMD once it has joined, then lets it read.
		 */
		int ready[2], done[2];
		char c = 0;
		if (pipe(ready) || pipe(done))
			return report(-1);
		pid_t pid = fork();
		if (pid == 0) {
			/* Our own definitions of the few netlink words needed: family 16, protocol 7, group 1. */
			struct { unsigned short family, pad; unsigned pid, groups; } sa = { 16, 0, 0, 1 };
			if (setgid(1000) || setuid(1000))
				_exit(2);
			int sk = socket(16, SOCK_RAW, 7);
			if (sk < 0 || bind(sk, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
				printf("listener: %s\n", errname());
				_exit(1);
			}
			write(ready[1], &c, 1);
			read(done[0], &c, 1);
			unsigned char buf[256];
			ssize_t n;
			while ((n = recv(sk, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
				unsigned len, val;
				unsigned short type;
				memcpy(&len, buf, 4);
				memcpy(&type, buf + 4, 2);
				memcpy(&val, buf + 16, 4);
				printf("%u %u %d\n", type, len, (int)val);
			}
			fflush(stdout);
			_exit(0);
		}
		close(ready[1]);
		if (read(ready[0], &c, 1) != 1) {
			waitpid(pid, NULL, 0);
			return 1;
		}
		fflush(stdout);
		if (system(argv[2]) != 0)
			printf("command failed\n");
		fflush(stdout);
		write(done[1], &c, 1);
		waitpid(pid, NULL, 0);
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "ioctl")) {
		int fd = open(argv[2], O_RDONLY);
		if (fd < 0)
			return report(-1);
		char arg[256] = { 0 };
		int rc = ioctl(fd, (unsigned long)strtoul(argv[3], NULL, 16), arg);
		if (rc < 0 && errno == ENOTTY) {
			printf("ENOTTY\n");
			return 0;
		}
		return report(rc < 0 ? -1 : 0);
	}
	if (argc == 3 && !strcmp(argv[1], "avc"))
		return audit_records(AUDIT_AVC_RECORD, argv[2]);
	if (argc == 3 && !strcmp(argv[1], "errors"))
		return audit_records(AUDIT_SEVARNO_ERR, argv[2]);
	if (argc >= 3 && !strcmp(argv[1], "nnpexec")) {
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
			return report(-1);
		execv(argv[2], argv + 2);
		return report(-1);
	}
	if (argc == 3 && !strcmp(argv[1], "passsec")) {
		/*
		 * A message over a local pair of the kind asked for: the sender's
		 * context with SO_PASSSEC; a stream reader records it with the
		 * credentials, so it asks for those too.
		 */
		int fds[2], one = 1, stream = !strcmp(argv[2], "stream");
		if (socketpair(AF_UNIX, stream ? SOCK_STREAM : SOCK_DGRAM, 0, fds) < 0 ||
		    setsockopt(fds[0], SOL_SOCKET, SO_PASSSEC, &one, sizeof(one)) < 0 ||
		    (stream && setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) < 0) ||
		    write(fds[1], "x", 1) != 1)
			return report(-1);
		char c, cbuf[512];
		struct iovec iov = { &c, 1 };
		struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
		if (recvmsg(fds[0], &m, 0) != 1)
			return report(-1);
		int seen = 0;
		for (struct cmsghdr *h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
			if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == 3 /* SCM_SECURITY */) {
				printf("passsec: %.*s\n", (int)(h->cmsg_len - CMSG_LEN(0)), (char *)CMSG_DATA(h));
				seen = 1;
			}
		if (!seen)
			printf("passsec: none\n");
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "peercon")) {
		int fds[2];
		if (peer_pair(argv[2], fds) < 0)
			return report(-1);
		peer_label("server", fds[0]);
		peer_label("client", fds[1]);
		char tiny[1];
		socklen_t len = sizeof(tiny);
		if (getsockopt(fds[0], SOL_SOCKET, SO_PEERSEC, tiny, &len) < 0)
			printf("short: %s %u\n", errno == ERANGE ? "ERANGE" : errno == ENOPROTOOPT ? "ENOPROTOOPT" : errname(),
			       (unsigned)len);
		else
			printf("short: ok %u\n", (unsigned)len);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "nlroute")) {
		/* A bare request: header and a zeroed 16-byte link message (family 16, protocol 0). */
		struct { unsigned len; unsigned short type, flags; unsigned seq, pid; unsigned char body[16]; } req;
		memset(&req, 0, sizeof(req));
		req.len = sizeof(req);
		req.type = (unsigned short)atoi(argv[2]);
		req.flags = 1; /* a request */
		int sk = socket(16, SOCK_RAW, 0);
		if (sk < 0)
			return report(-1);
		struct { unsigned short family, pad; unsigned pid, groups; } to = { 16, 0, 0, 0 };
		return report((int)sendto(sk, &req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)));
	}
	if (argc == 4 && (!strcmp(argv[1], "udpbind") || !strcmp(argv[1], "tcpconnect"))) {
		struct sockaddr_in sin;
		memset(&sin, 0, sizeof(sin));
		sin.sin_family = AF_INET;
		sin.sin_port = htons((unsigned short)atoi(argv[3]));
		if (inet_pton(AF_INET, argv[2], &sin.sin_addr) != 1)
			return report(-1);
		int udp = !strcmp(argv[1], "udpbind");
		int sk = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
		if (sk < 0)
			return report(-1);
		int rc = udp ? bind(sk, (struct sockaddr *)&sin, sizeof(sin)) : connect(sk, (struct sockaddr *)&sin, sizeof(sin));
		if (rc < 0 && errno == ECONNREFUSED) {
			printf("ECONNREFUSED\n");
			return 1;
		}
		return report(rc);
	}
	if (argc == 4 && !strcmp(argv[1], "udpbind6")) {
		struct sockaddr_in6 sin6;
		memset(&sin6, 0, sizeof(sin6));
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons((unsigned short)atoi(argv[3]));
		int sk = socket(AF_INET6, SOCK_DGRAM, 0);
		if (sk < 0 || inet_pton(AF_INET6, argv[2], &sin6.sin6_addr) != 1)
			return report(-1);
		return report(bind(sk, (struct sockaddr *)&sin6, 24));
	}
	if (argc == 4 && !strcmp(argv[1], "udpsend")) {
		struct sockaddr_in sin = { .sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[3])) };
		int sk = socket(AF_INET, SOCK_DGRAM, 0);
		if (sk < 0 || inet_pton(AF_INET, argv[2], &sin.sin_addr) != 1)
			return report(-1);
		if (sendto(sk, "x", 1, 0, (struct sockaddr *)&sin, sizeof(sin)) < 0 && errno == ECONNREFUSED) {
			printf("ECONNREFUSED\n");
			return 1;
		}
		return report(0);
	}
	if (argc == 4 && !strcmp(argv[1], "tcpdrop"))
		return tcp_drop(argv[2], atoi(argv[3]));
	if ((argc == 6 || (argc == 7 && !strcmp(argv[6], "exclude"))) && !strcmp(argv[1], "auditrule"))
		return audit_rule(argv[2], argv[3], argv[4], argv[5], argc == 7);
	if ((argc == 4 || argc == 5) && !strcmp(argv[1], "udpdrop"))
		return udp_drop(argv[2], atoi(argv[3]), argc == 5);
	if (argc == 2 && !strcmp(argv[1], "mapzero")) {
		void *p = mmap((void *)0x1000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		return report(p == MAP_FAILED ? -1 : 0);
	}
	if (argc == 2 && !strcmp(argv[1], "execmem")) {
		void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		return report(p == MAP_FAILED ? -1 : 0);
	}
	/* Any attribute, written as root or (with a fifth word) as that user id, without its capabilities. */
	if ((argc == 5 || argc == 6) && !strcmp(argv[1], "setxattr")) {
		if (argc == 6) {
			uid_t uid = (uid_t)atoi(argv[5]);
			if (setuid(uid) < 0)
				return report(-1);
		}
		return report(setxattr(argv[2], argv[3], argv[4], strlen(argv[4]), 0));
	}
	if (argc == 3 && !strcmp(argv[1], "rmcon"))
		return report(removexattr(argv[2], "security.sevarno"));
	if (argc == 3 && !strcmp(argv[1], "open")) {
		int fd = open(argv[2], O_RDONLY);
		if (fd >= 0)
			close(fd);
		return report(fd);
	}
	if (argc == 2 && !strcmp(argv[1], "socket")) {
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		if (fd >= 0)
			close(fd);
		return report(fd);
	}
	if (argc == 2 && !strcmp(argv[1], "dgram")) {
		int sv[2];
		char c = 0;
		if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0)
			return report(-1);
		if (send(sv[0], "x", 1, 0) != 1)
			return report(-1);
		if (recv(sv[1], &c, 1, 0) != 1)
			return report(-1);
		if (c != 'x') {
			printf("wrong byte\n");
			return 1;
		}
		return report(0);
	}
	if (argc == 2 && !strcmp(argv[1], "stream")) {
		struct sockaddr_un sa = { .sun_family = AF_UNIX };
		char c = 0;
		memcpy(sa.sun_path, "\0sevarno_e2e", 12);
		socklen_t len = (socklen_t)(sizeof(sa.sun_family) + 12);
		int l = socket(AF_UNIX, SOCK_STREAM, 0);
		if (l < 0 || bind(l, (struct sockaddr *)&sa, len) < 0 || listen(l, 1) < 0)
			return report(-1);
		int cl = socket(AF_UNIX, SOCK_STREAM, 0);
		if (cl < 0 || connect(cl, (struct sockaddr *)&sa, len) < 0)
			return report(-1);
		int a = accept(l, NULL, NULL);
		if (a < 0 || write(cl, "y", 1) != 1 || read(a, &c, 1) != 1)
			return report(-1);
		if (c != 'y') {
			printf("wrong byte\n");
			return 1;
		}
		return report(0);
	}
	if (argc == 2 && !strcmp(argv[1], "con")) {
		char buf[256];
		int fd = open("/proc/self/attr/current", O_RDONLY);
		ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
		if (n < 0)
			return report(-1);
		buf[n] = 0;
		printf("%s\n", buf);
		return 0;
	}
	if (argc == 2 && !strcmp(argv[1], "sigusr1")) {
		struct sigaction sa;
		sigaction(SIGUSR1, NULL, &sa);
		printf("%s\n", sa.sa_handler == SIG_IGN ? "ignored" : "default");
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "readfd")) {
		char buf[256];
		ssize_t n = read(atoi(argv[2]), buf, sizeof(buf) - 1);
		if (n < 0)
			return report(-1);
		if (n == 0) {
			printf("empty\n");
			return 0;
		}
		buf[n] = 0;
		buf[strcspn(buf, "\n")] = 0;
		printf("%s\n", buf);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "write")) {
		int fd = open(argv[2], O_WRONLY | O_APPEND);
		if (fd < 0)
			return report(fd);
		ssize_t n = write(fd, "x\n", 2);
		close(fd);
		return report(n == 2 ? 0 : -1);
	}
	if ((argc == 4 || argc == 5) && !strcmp(argv[1], "attr")) {
		if (argc == 5 && drop_mac_admin() < 0)
			return report(-1);
		char path[64];
		snprintf(path, sizeof(path), "/proc/self/attr/%s", argv[2]);
		int nul = !strcmp(argv[3], "NUL");
		const char *text = nul ? "\0x" : argv[3];
		size_t len = nul ? 2 : strlen(argv[3]);
		int fd = open(path, O_WRONLY);
		int rc = fd < 0 ? -1 : (int)write(fd, text, len);
		if (fd >= 0)
			close(fd);
		return attr_report(argv[2], rc);
	}
	if (argc == 3 && !strcmp(argv[1], "threadcon")) {
		int p[2];
		pthread_t t;
		if (pipe(p) < 0 || pthread_create(&t, NULL, wait_thread, &p[0]))
			return report(-1);
		int rc = write_attr("current", argv[2]);
		int saved = errno;
		close(p[1]);
		pthread_join(t, NULL);
		errno = saved;
		return attr_report("current", rc);
	}
	if (argc == 3 && !strcmp(argv[1], "tracedcon")) {
		fflush(stdout);
		pid_t pid = fork();
		if (pid < 0)
			return report(-1);
		if (pid == 0) {
			if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
				printf("traceme: %s\n", errname());
				exit(1);
			}
			exit(attr_report("current", write_attr("current", argv[2])));
		}
		int st;
		if (waitpid(pid, &st, 0) < 0)
			return report(-1);
		return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
	}
	fprintf(stderr, "usage: sevarno_e2e con | getcon|setcon|rmcon|open|write FILE [CTX]\n");
	return 2;
}
