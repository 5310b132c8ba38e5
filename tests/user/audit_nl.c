/*
 * The audit netlink protocol from a program: it registers itself as the
 * audit daemon, adds system-call rules, has a child open a file and reads
 * the event's records from its socket (system call, working directory,
 * paths, command line, end of event, all with one stamp), lists and
 * deletes rules, submits a user message, and checks a table of malformed
 * control messages and rules against their errors. With no rules loaded a
 * call a system-call filter fails leaves no record, one it kills leaves one.
 * The largest backlog and rate limits lose none of the daemon's records, a
 * sender that moved to another network namespace still gets its replies,
 * and an exit_group is judged by the exit rules when its task ends. Watch
 * rules follow a file created, written, deleted and created again, and go
 * with their
 * directory; an executable rule follows a reinstalled program; a
 * directory-tree rule covers a subdirectory and a mount below it and goes
 * with its directory. Prints
 * "audit_nl: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#define AF_NL 16
#define NL_AUDIT 9
#define F_REQUEST 0x1
#define F_MULTI 0x2
#define F_ACK 0x4
#define T_ERROR 2
#define T_DONE 3

#define A_GET 1000
#define A_SET 1001
#define A_LIST 1002
#define A_USER 1005
#define A_ADD_RULE 1011
#define A_DEL_RULE 1012
#define A_LIST_RULES 1013
#define A_TTY_GET 1016
#define A_TTY_SET 1017
#define A_TRIM 1014
#define A_MAKE_EQUIV 1015
#define A_SET_FEATURE 1018
#define A_GET_FEATURE 1019
#define A_USER_MSG 1112
#define R_SYSCALL 1300
#define R_PATH 1302
#define R_CONFIG 1305
#define R_CWD 1307
#define R_EOE 1320
#define R_PROCTITLE 1327
#define R_SECCOMP 1326

#define ST_ENABLED 0x1
#define ST_FAILURE 0x2
#define ST_PID 0x4
#define ST_RATE 0x08
#define ST_BACKLOG 0x10
#define ST_WAIT 0x20

#define LIST_USER 0
#define LIST_TASK 1
#define LIST_ENTRY 2
#define LIST_EXIT 4
#define ALWAYS 2

#define OP_EQ 0x40000000u
#define OP_NE 0x30000000u
#define OP_LT 0x10000000u
#define OP_BITMASK 0x08000000u

#define F_PID 0
#define F_UID 1
#define F_LOGINUID 9
#define F_ARCH 11
#define F_MSGTYPE 12
#define F_LOGINUID_SET 24
#define F_INODE 102
#define F_SUCCESS 104
#define F_WATCH 105
#define F_PERM 106
#define F_DIR 107
#define F_EXE 112
#define PERM_WRITE 2
#define PERM_ATTR 8
#define F_KEY 210
#define ARCH_X86_64 0xc000003eu
#define NR_OPENAT 257
#define NR_GETPPID 110
#define NR_GETUID 102
#define NR_EXIT_GROUP 231
#define NR_OPEN 2
#define NR_UNLINK 87
#define NR_MKDIR 83
#define NR_FSETXATTR 190
#define NR_FGETXATTR 193
#define NR_FLISTXATTR 196
#define NR_FREMOVEXATTR 199

struct nl_hdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_err {
	int error;
	struct nl_hdr msg;
};
struct status {
	unsigned int mask, enabled, failure, pid, rate_limit, backlog_limit, lost, backlog, features, wait_time;
};
struct rule {
	unsigned int flags, action, field_count;
	unsigned int mask[64];
	unsigned int fields[64];
	unsigned int values[64];
	unsigned int fieldflags[64];
	unsigned int buflen;
	char buf[512];
};
#define RULE_FIXED 1040

static int failures;
static unsigned int seq;
static const char *self = "/uprog/audit_nl";

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("audit_nl: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/*
 * Forks a child that waits for one byte on go[0] before it goes on: 0 in the
 * child once the byte came, the child's pid in the parent (which then closes
 * go[0] and writes the byte to go[1]), -1 with a failure when there is no
 * pipe or no child.
 */
static pid_t fork_held(int go[2])
{
	if (pipe(go) < 0) {
		fail("pipe");
		return -1;
	}
	pid_t c = fork();
	if (c < 0) {
		fail("fork");
		close(go[0]);
		close(go[1]);
		return -1;
	}
	if (c == 0) {
		char b;
		close(go[1]);
		if (read(go[0], &b, 1) != 1)
			_exit(2);
	}
	return c;
}

#define CHECK(cond, ...)                   \
	do {                               \
		if (!(cond))               \
			fail(__VA_ARGS__); \
	} while (0)

static int audit_socket(void)
{
	int fd = socket(AF_NL, SOCK_RAW, NL_AUDIT);
	struct timeval tv = { 5, 0 };

	if (fd < 0) {
		fail("socket: %s", strerror(errno));
		exit(1);
	}
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

static int send_msg(int fd, int type, int flags, const void *payload, size_t len)
{
	static char buf[16384];
	struct nl_hdr *h = (struct nl_hdr *)buf;
	struct sockaddr_storage ss;
	unsigned short *fam = (unsigned short *)&ss;

	memset(&ss, 0, sizeof(ss));
	*fam = AF_NL;
	h->len = (unsigned int)(sizeof(*h) + len);
	h->type = (unsigned short)type;
	h->flags = (unsigned short)(F_REQUEST | flags);
	h->seq = ++seq;
	h->pid = 0;
	if (len)
		memcpy(buf + sizeof(*h), payload, len);
	if (sendto(fd, buf, h->len, 0, (struct sockaddr *)&ss, 12) < 0) {
		fail("sendto type %d: %s", type, strerror(errno));
		return -1;
	}
	return (int)h->seq;
}

/*
 * Next message of one of the wanted types (0 ends the list) into buf;
 * records and replies of other types are skipped. Its length, or -1.
 */
static int recv_type(int fd, char *buf, size_t size, const int *types)
{
	for (int tries = 0; tries < 400; tries++) {
		ssize_t n = recv(fd, buf, size - 1, 0);
		if (n < 0) {
			fail("recv waiting for type %d: %s", types[0], strerror(errno));
			return -1;
		}
		buf[n] = 0;
		const struct nl_hdr *h = (const struct nl_hdr *)buf;
		for (const int *t = types; *t; t++)
			if (h->type == *t)
				return (int)n;
	}
	fail("no message of type %d", types[0]);
	return -1;
}

/* Sends a message asking for an acknowledgement and returns its error. */
static int request(int fd, int type, const void *payload, size_t len)
{
	char buf[8192];
	static const int want[] = { T_ERROR, 0 };
	int s = send_msg(fd, type, F_ACK, payload, len);

	if (s < 0)
		return -9999;
	for (;;) {
		if (recv_type(fd, buf, sizeof(buf), want) < 0)
			return -9999;
		const struct nl_err *e = (const struct nl_err *)(buf + sizeof(struct nl_hdr));
		if (e->msg.seq == (unsigned int)s)
			return e->error;
	}
}

static int get_reply(int fd, int type, void *out, size_t len)
{
	char buf[8192];
	const int want[] = { type, 0 };

	if (send_msg(fd, type, 0, NULL, 0) < 0 || recv_type(fd, buf, sizeof(buf), want) < 0)
		return -1;
	memcpy(out, buf + sizeof(struct nl_hdr), len);
	return 0;
}

static int set_status(int fd, unsigned int mask, unsigned int enabled, unsigned int pid)
{
	struct status s = { 0 };

	s.mask = mask;
	s.enabled = enabled;
	s.pid = pid;
	return request(fd, A_SET, &s, sizeof(s));
}

static void rule_init(struct rule *r, unsigned int list, unsigned int action, int syscall)
{
	memset(r, 0, sizeof(*r));
	r->flags = list;
	r->action = action;
	if (syscall >= 0)
		r->mask[syscall / 32] |= 1u << (syscall % 32);
	else
		memset(r->mask, 0xff, sizeof(r->mask));
}

static void rule_field(struct rule *r, unsigned int type, unsigned int op, unsigned int value)
{
	r->fields[r->field_count] = type;
	r->fieldflags[r->field_count] = op;
	r->values[r->field_count] = value;
	r->field_count++;
}

static void rule_key(struct rule *r, const char *key)
{
	size_t n = strlen(key);

	rule_field(r, F_KEY, OP_EQ, (unsigned int)n);
	memcpy(r->buf + r->buflen, key, n);
	r->buflen += (unsigned int)n;
}

/* A string field (watch, tree, executable path). */
static void rule_str(struct rule *r, unsigned int type, unsigned int op, const char *str)
{
	size_t n = strlen(str);

	rule_field(r, type, op, (unsigned int)n);
	memcpy(r->buf + r->buflen, str, n);
	r->buflen += (unsigned int)n;
}

static size_t rule_size(const struct rule *r)
{
	return RULE_FIXED + r->buflen;
}

/* ---- the settings ---- */

/*
 * A request is answered through the namespace of the socket it came on:
 * a sender that moved to a new network namespace after opening its socket
 * still gets its status and its rule list there.
 */
static void check_moved_sender(void)
{
	pid_t c = fork();

	if (c == 0) {
		static const int want[] = { T_DONE, 0 };
		char buf[8192];
		struct status s;
		int fd = audit_socket();

		if (unshare(CLONE_NEWNET)) {
			fail("unshare: %s", strerror(errno));
			_exit(1);
		}
		CHECK(get_reply(fd, A_GET, &s, sizeof(s)) == 0, "no status reply after moving");
		CHECK(send_msg(fd, A_LIST_RULES, 0, NULL, 0) > 0 && recv_type(fd, buf, sizeof(buf), want) > 0,
		      "no rule list after moving");
		_exit(failures ? 1 : 0);
	}
	int st = 0;
	CHECK(c > 0 && waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0,
	      "replies to a sender in another namespace");
}

/* Reads what kauditd delivers until it has been quiet for half a second. */
static void drain(int fd)
{
	char buf[8192];

	for (int idle = 0; idle < 10;) {
		if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0) {
			idle++;
			usleep(50000);
		} else {
			idle = 0;
		}
	}
}

/* A rate limit above the largest signed number still lets every record of a burst pass. */
static void check_rate_limit_large(int fd)
{
	static const char text[] = "audit_nl rate";
	struct status s = { 0 }, before, after;
	int other = audit_socket();

	s.mask = ST_RATE;
	s.rate_limit = 0x80000000u;
	CHECK(request(other, A_SET, &s, sizeof(s)) == 0, "a large rate limit refused");
	CHECK(get_reply(other, A_GET, &before, sizeof(before)) == 0, "no status reply");
	for (int i = 0; i < 20; i++)
		send_msg(other, A_USER, 0, text, sizeof(text));
	CHECK(get_reply(other, A_GET, &after, sizeof(after)) == 0, "no status reply");
	CHECK(after.lost == before.lost, "%u of 20 records lost under a rate limit of %u",
	      after.lost - before.lost, s.rate_limit);
	s.rate_limit = 0;
	CHECK(request(other, A_SET, &s, sizeof(s)) == 0, "resetting the rate limit");
	close(other);
	drain(fd);
}

/*
 * The backlog limit takes any value, and at the largest one the daemon's
 * own records (which may pass the limit by a few) are still queued. The
 * daemon's socket gets a small buffer and isn't read, so kauditd blocks on
 * it and the backlog grows; then the socket is drained and restored.
 */
static void check_backlog_limit_max(int fd)
{
	static const char text[] = "audit_nl backlog";
	struct status s = { 0 }, before, after;
	int other = audit_socket(), small = 4096, rcvbuf = 0;
	socklen_t len = sizeof(rcvbuf);

	getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	s.mask = ST_BACKLOG;
	s.backlog_limit = 0xffffffffu;
	CHECK(request(other, A_SET, &s, sizeof(s)) == 0, "the largest backlog limit refused");
	CHECK(get_reply(other, A_GET, &before, sizeof(before)) == 0, "no status reply");
	for (int i = 0; i < 200; i++)
		send_msg(other, A_USER, 0, text, sizeof(text));
	CHECK(get_reply(other, A_GET, &after, sizeof(after)) == 0, "no status reply");
	CHECK(after.backlog > 5 && after.lost == before.lost,
	      "backlog %u with the largest limit: %u of the daemon's records lost", after.backlog,
	      after.lost - before.lost);
	drain(fd);
	rcvbuf /= 2; /* read back doubled, as the kernel keeps it */
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	s.backlog_limit = 64;
	CHECK(request(other, A_SET, &s, sizeof(s)) == 0, "resetting the backlog limit");
	close(other);
}

static void check_status(int fd)
{
	struct status s;

	CHECK(get_reply(fd, A_GET, &s, sizeof(s)) == 0, "no status reply");
	CHECK(s.features == 15, "feature bitmap %u", s.features);
	CHECK(s.mask == 0, "reply mask %u", s.mask);
	CHECK(s.wait_time == 60 * 250, "backlog wait time %u", s.wait_time);
	CHECK(set_status(fd, 0, 0, 0) == 0, "a request with mask 0 fails");

	CHECK(set_status(fd, ST_ENABLED | ST_PID, 1, (unsigned int)getpid()) == 0, "registration failed");
	CHECK(get_reply(fd, A_GET, &s, sizeof(s)) == 0, "no status reply");
	CHECK(s.enabled == 1 && s.pid == (unsigned int)getpid(), "status after set: enabled %u pid %u", s.enabled,
	      s.pid);

	/* A second daemon is refused while the first one's socket accepts. */
	int other = audit_socket();
	CHECK(set_status(other, ST_PID, 0, (unsigned int)getpid() + 1000) == -EEXIST, "second daemon accepted");
	close(other);

	unsigned int tty[2] = { 1, 0 }, got[2];
	CHECK(request(fd, A_TTY_SET, tty, sizeof(tty)) == 0, "tty set");
	CHECK(get_reply(fd, A_TTY_GET, got, sizeof(got)) == 0 && got[0] == 1 && got[1] == 0, "tty get %u %u",
	      got[0], got[1]);
	tty[0] = 0;
	CHECK(request(fd, A_TTY_SET, tty, sizeof(tty)) == 0, "tty reset");

	unsigned int feat[4];
	CHECK(get_reply(fd, A_GET_FEATURE, feat, sizeof(feat)) == 0 && feat[0] == 1 && feat[2] == 0,
	      "features %u %u", feat[0], feat[2]);
	check_moved_sender();
	check_backlog_limit_max(fd);
	check_rate_limit_large(fd);
	printf("audit_nl: status, registration and settings\n");
}

/* ---- bad input ---- */

static void check_errors(int fd)
{
	static const struct {
		const char *what;
		int type;
		unsigned int len;
		unsigned int mask, enabled, failure, pid, wait;
		int err;
	} msgs[] = {
		{ "type below 1000", 999, 0, 0, 0, 0, 0, 0, -EINVAL },
		{ "obsolete rule list", A_LIST, 0, 0, 0, 0, 0, 0, -EOPNOTSUPP },
		{ "unused type 1007", 1007, 0, 0, 0, 0, 0, 0, -EINVAL },
		{ "unused type 1050", 1050, 0, 0, 0, 0, 0, 0, -EINVAL },
		{ "type 3000", 3000, 0, 0, 0, 0, 0, 0, -EINVAL },
		{ "short rule", A_ADD_RULE, 100, 0, 0, 0, 0, 0, -EINVAL },
		{ "enabled 3", A_SET, 40, ST_ENABLED, 3, 0, 0, 0, -EINVAL },
		{ "failure 3", A_SET, 40, ST_FAILURE, 0, 3, 0, 0, -EINVAL },
		{ "wait time too long", A_SET, 40, ST_WAIT, 0, 0, 0, 150001, -EINVAL },
		{ "wait time in a short request", A_SET, 36, ST_WAIT, 0, 0, 0, 10, -EINVAL },
		{ "tty enabled 2", A_TTY_SET, 8, 2, 0, 0, 0, 0, -EINVAL },
	};
	for (size_t i = 0; i < sizeof(msgs) / sizeof(msgs[0]); i++) {
		unsigned int p[300] = { 0 };
		p[0] = msgs[i].mask;
		p[1] = msgs[i].enabled;
		p[2] = msgs[i].failure;
		p[3] = msgs[i].pid;
		p[9] = msgs[i].wait;
		int err = request(fd, msgs[i].type, p, msgs[i].len);
		CHECK(err == msgs[i].err, "%s: %d, wanted %d", msgs[i].what, err, msgs[i].err);
	}

	/*
	 * Headers whose length runs past the send end the buffer unanswered,
	 * lengths of 2 GiB and more among them; a request after them is
	 * answered as ever.
	 */
	static const unsigned int past[] = { 33, 0x7fffffff, 0x80000010, 0xfffffff0 };
	for (size_t i = 0; i < sizeof(past) / sizeof(past[0]); i++) {
		struct nl_hdr h[2] = { { past[i], A_GET, F_REQUEST | F_ACK, ++seq, 0 } };
		struct sockaddr_storage ss;
		memset(&ss, 0, sizeof(ss));
		*(unsigned short *)&ss = AF_NL;
		CHECK(sendto(fd, h, sizeof(h), 0, (struct sockaddr *)&ss, 12) == (ssize_t)sizeof(h),
		      "header of length %#x: %s", past[i], strerror(errno));
		/* Records may come in between: only the answers count. */
		static const int want[] = { T_ERROR, 0 };
		unsigned int bad = seq;
		int next = send_msg(fd, A_TTY_SET, F_ACK, (unsigned int[2]){ 0, 0 }, 8);
		char buf[8192];
		while (next > 0 && recv_type(fd, buf, sizeof(buf), want) > 0) {
			const struct nl_err *e = (const struct nl_err *)(buf + sizeof(struct nl_hdr));
			CHECK(e->msg.seq != bad, "header of length %#x was answered with %d", past[i], e->error);
			if (e->msg.seq == (unsigned int)next) {
				CHECK(e->error == 0, "request after a header of length %#x: %d", past[i], e->error);
				break;
			}
		}
	}

	/* Unregistering is only for the daemon itself: a child asks. */
	pid_t c = fork();
	if (c == 0) {
		int s = audit_socket();
		_exit(set_status(s, ST_PID, 0, 0) == -EACCES ? 0 : 1);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unregistering by a stranger not refused with EACCES");

	enum { NONE, LIST3, ACT1, ACT5, ENTRY_ALWAYS, MANY, BADOP, BADTYPE, BITUID, ARCHLT, MSGTYPE_EXIT, TWOKEYS,
	       LONGKEY, STRPAST, INODE_TASK, PERM16, LUIDSET2, NOSTRING };
	static const struct {
		const char *what;
		int kind;
	} rules[] = {
		{ "list 3", LIST3 },
		{ "action possible", ACT1 },
		{ "action 5", ACT5 },
		{ "entry list with always", ENTRY_ALWAYS },
		{ "65 fields", MANY },
		{ "unknown operator", BADOP },
		{ "unknown field type", BADTYPE },
		{ "bit operator on a uid", BITUID },
		{ "architecture with <", ARCHLT },
		{ "record type on the exit list", MSGTYPE_EXIT },
		{ "two keys", TWOKEYS },
		{ "key of 257 bytes", LONGKEY },
		{ "string beyond the buffer", STRPAST },
		{ "inode on the task list", INODE_TASK },
		{ "permission 16", PERM16 },
		{ "login uid set 2", LUIDSET2 },
		{ "empty key", NOSTRING },
	};
	for (size_t i = 0; i < sizeof(rules) / sizeof(rules[0]); i++) {
		static struct rule r;
		rule_init(&r, LIST_EXIT, ALWAYS, NR_OPENAT);
		switch (rules[i].kind) {
		case LIST3: r.flags = 3; break;
		case ACT1: r.action = 1; break;
		case ACT5: r.action = 5; break;
		case ENTRY_ALWAYS: r.flags = LIST_ENTRY; break;
		case MANY: r.field_count = 65; break;
		case BADOP: rule_field(&r, F_PID, 0x70000000u, 1); break;
		case BADTYPE: rule_field(&r, 99, OP_EQ, 1); break;
		case BITUID: rule_field(&r, F_UID, OP_BITMASK, 1); break;
		case ARCHLT: rule_field(&r, F_ARCH, OP_LT, ARCH_X86_64); break;
		case MSGTYPE_EXIT: rule_field(&r, F_MSGTYPE, OP_EQ, 1300); break;
		case TWOKEYS: rule_key(&r, "a"); rule_key(&r, "b"); break;
		case LONGKEY: {
			char k[258];
			memset(k, 'k', 257);
			k[257] = 0;
			rule_key(&r, k);
			break;
		}
		case STRPAST: rule_key(&r, "abc"); r.values[0] = 200; break;
		case INODE_TASK: r.flags = LIST_TASK; rule_field(&r, F_INODE, OP_EQ, 5); break;
		case PERM16: rule_field(&r, F_PERM, OP_EQ, 16); break;
		case LUIDSET2: rule_field(&r, F_LOGINUID_SET, OP_EQ, 2); break;
		case NOSTRING: rule_field(&r, F_KEY, OP_EQ, 0); break;
		}
		int err = request(fd, A_ADD_RULE, &r, rule_size(&r));
		CHECK(err == -EINVAL, "rule with %s: %d, wanted %d", rules[i].what, err, -EINVAL);
	}
	printf("audit_nl: malformed messages and rules\n");
}

/* ---- an audited call ---- */

struct record {
	int type;
	unsigned int serial;
	char text[4096];
};

/* Reads records up to the end of the event that has a SYSCALL record with `want`. */
static int read_event(int fd, const char *want, struct record *recs, int max)
{
	static const int all[] = { R_SYSCALL, R_PATH, R_CWD, R_EOE, R_PROCTITLE, 1303, 1304, 1306, 1309, 1321, 0 };
	char buf[8192];
	unsigned int serial = 0;
	int n = 0;

	for (int tries = 0; tries < 200; tries++) {
		int len = recv_type(fd, buf, sizeof(buf), all);
		if (len < 0)
			return -1;
		const struct nl_hdr *h = (const struct nl_hdr *)buf;
		const char *text = buf + sizeof(*h);
		unsigned int s = 0;
		/* The daemon's copy counts the text only. */
		CHECK((int)h->len == len - (int)sizeof(*h), "record length %u of %d bytes", h->len, len);
		const char *colon = strchr(text, ':');
		if (strncmp(text, "audit(", 6) || !colon || sscanf(colon + 1, "%u", &s) != 1) {
			fail("record without a stamp: %.60s", text);
			continue;
		}
		if (!serial) {
			if (h->type != R_SYSCALL || !strstr(text, want))
				continue;
			serial = s;
		}
		if (s != serial)
			continue;
		if (n < max) {
			recs[n].type = h->type;
			recs[n].serial = s;
			size_t tl = strlen(text);
			if (tl >= sizeof(recs[n].text))
				tl = sizeof(recs[n].text) - 1;
			memcpy(recs[n].text, text, tl);
			recs[n].text[tl] = 0;
			n++;
		}
		if (h->type == R_EOE)
			return n;
	}
	return -1;
}

static const struct record *find(const struct record *recs, int n, int type, const char *with)
{
	for (int i = 0; i < n; i++)
		if (recs[i].type == type && (!with || strstr(recs[i].text, with)))
			return &recs[i];
	return NULL;
}

/*
 * exit_group never returns: the exit rules judge it when its task ends, and
 * its record has no return value.
 */
static void check_exit_call(int fd)
{
	static struct rule r;
	struct record recs[12];
	char want[64];
	int go[2];

	pid_t c = fork_held(go);
	if (c < 0)
		return;
	if (c == 0) {
		syscall(NR_EXIT_GROUP, 0);
		_exit(3);
	}
	close(go[0]);
	rule_init(&r, LIST_EXIT, ALWAYS, NR_EXIT_GROUP);
	rule_field(&r, F_PID, OP_EQ, (unsigned int)c);
	rule_key(&r, "gone");
	CHECK(request(fd, A_ADD_RULE, &r, rule_size(&r)) == 0, "adding the exit_group rule failed");
	if (write(go[1], "g", 1) != 1)
		fail("pipe write");
	close(go[1]);
	snprintf(want, sizeof(want), " pid=%d ", c);
	int n = read_event(fd, want, recs, 12);
	CHECK(n > 0 && strstr(recs[0].text, " syscall=231 a0=0 ") && strstr(recs[0].text, " key=\"gone\""),
	      "exit_group: %s", n > 0 ? recs[0].text : "(no event)");
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "exit_group child status %x", st);
	CHECK(request(fd, A_DEL_RULE, &r, rule_size(&r)) == 0, "deleting the exit_group rule failed");
}

static void check_event(int fd)
{
	static struct rule r, other;
	int go[2];
	char path[64];

	mkdir("/tmp", 01777);
	snprintf(path, sizeof(path), "/tmp/audit_nl_%d", getpid());
	unlink(path);
	pid_t c = fork_held(go);
	if (c < 0)
		return;
	if (c == 0) {
		int f = openat(AT_FDCWD, path, O_CREAT | O_WRONLY, 0600);
		close(f);
		/* A call the rule does not select, and an open that fails. */
		getppid();
		openat(AT_FDCWD, "/nonexistent/x", O_RDONLY);
		/* An exec whose second argument holds a blank. */
		char *const args[] = { "audit_nl", "exec child", NULL };
		if (f >= 0)
			execv(self, args);
		_exit(1);
	}
	close(go[0]);

	/* The child's openat, 64-bit; a rule for another pid must not claim it. */
	rule_init(&r, LIST_EXIT, ALWAYS, NR_OPENAT);
	rule_field(&r, F_ARCH, OP_EQ, ARCH_X86_64);
	rule_field(&r, F_PID, OP_EQ, (unsigned int)c);
	rule_key(&r, "t");
	rule_init(&other, LIST_EXIT | 0x10, ALWAYS, NR_OPENAT);
	rule_field(&other, F_PID, OP_EQ, 1);
	rule_key(&other, "other");
	static struct rule ex;
	rule_init(&ex, LIST_EXIT, ALWAYS, 59);
	rule_field(&ex, F_PID, OP_EQ, (unsigned int)c);
	CHECK(request(fd, A_ADD_RULE, &ex, rule_size(&ex)) == 0, "adding the exec rule failed");
	CHECK(request(fd, A_ADD_RULE, &r, rule_size(&r)) == 0, "adding the rule failed");
	CHECK(request(fd, A_ADD_RULE, &r, rule_size(&r)) == -EEXIST, "the same rule twice");
	CHECK(request(fd, A_ADD_RULE, &other, rule_size(&other)) == 0, "adding the second rule failed");

	if (write(go[1], "g", 1) != 1)
		fail("pipe write");
	close(go[1]);

	struct record *recs = calloc(16, sizeof(*recs));
	char want[64];
	snprintf(want, sizeof(want), " pid=%d ", c);
	int n = read_event(fd, want, recs, 16);
	CHECK(n > 0, "no event for the child's openat");
	if (n > 0) {
		const struct record *sc = find(recs, n, R_SYSCALL, NULL);
		char s[128];
		CHECK(strstr(sc->text, "arch=c000003e syscall=257 success=yes exit=") != NULL, "syscall record: %s",
		      sc->text);
		CHECK(strstr(sc->text, " items=2 ") != NULL, "items: %s", sc->text);
		CHECK(strstr(sc->text, " key=\"t\"") != NULL, "key: %s", sc->text);
		snprintf(s, sizeof(s), " ppid=%d pid=%d ", getpid(), c);
		CHECK(strstr(sc->text, s) != NULL, "pids: %s", sc->text);
		CHECK(strstr(sc->text, " comm=\"audit_nl\"") != NULL, "comm: %s", sc->text);
		CHECK(find(recs, n, R_CWD, "cwd=\"") != NULL, "no working-directory record");
		CHECK(find(recs, n, R_PATH, "item=0 name=\"/tmp/\"") && find(recs, n, R_PATH, "nametype=PARENT"),
		      "no parent path record");
		snprintf(s, sizeof(s), "item=1 name=\"%s\" inode=", path);
		const struct record *p = find(recs, n, R_PATH, s);
		CHECK(p && strstr(p->text, " mode=0100600 ") && strstr(p->text, "nametype=CREATE"),
		      "created path record: %s", p ? p->text : "(none)");
		CHECK(find(recs, n, R_PROCTITLE, "proctitle=") != NULL, "no command-line record");
		CHECK(recs[n - 1].type == R_EOE, "event ends with type %d", recs[n - 1].type);
		CHECK(recs[0].type == R_SYSCALL, "event starts with type %d", recs[0].type);
	}
	/* The failed open: success=no with the error. */
	n = read_event(fd, want, recs, 16);
	CHECK(n > 0 && strstr(recs[0].text, "success=no exit=-2 ") != NULL, "failed openat: %s",
	      n > 0 ? recs[0].text : "(none)");

	/* The exec: its arguments, the one with a blank in hexadecimal. */
	n = read_event(fd, want, recs, 16);
	CHECK(n > 0 && strstr(recs[0].text, "syscall=59 success=yes exit=0 ") != NULL, "exec: %s",
	      n > 0 ? recs[0].text : "(none)");
	if (n > 0) {
		const struct record *e = find(recs, n, 1309, NULL);
		CHECK(e && strstr(e->text, "argc=2 a0=\"audit_nl\" a1=65786563206368696C64"), "exec arguments: %s",
		      e ? e->text : "(none)");
	}

	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status %x", st);
	unlink(path);
	free(recs);
	CHECK(request(fd, A_DEL_RULE, &ex, rule_size(&ex)) == 0, "deleting the exec rule failed");

	/* The rule list holds both rules, the prepended one first. */
	char buf[8192];
	static const int want_list[] = { A_LIST_RULES, T_DONE, 0 };
	int s = send_msg(fd, A_LIST_RULES, 0, NULL, 0), seen = 0, order_ok = 0;
	for (int i = 0; i < 64; i++) {
		if (recv_type(fd, buf, sizeof(buf), want_list) < 0)
			break;
		const struct nl_hdr *h = (const struct nl_hdr *)buf;
		if (h->seq != (unsigned int)s)
			continue;
		if (h->type == T_DONE) {
			CHECK(h->flags & F_MULTI, "done without the multi flag");
			break;
		}
		const struct rule *lr = (const struct rule *)(buf + sizeof(*h));
		if (lr->flags == LIST_EXIT && lr->field_count == 3 && lr->buflen == 1 && lr->buf[0] == 't') {
			seen++;
			CHECK(lr->fields[0] == F_ARCH && lr->values[0] == ARCH_X86_64 && lr->fieldflags[0] == OP_EQ &&
			      lr->fields[1] == F_PID && lr->values[1] == (unsigned int)c && lr->fields[2] == F_KEY &&
			      lr->values[2] == 1 && lr->mask[NR_OPENAT / 32] == 1u << (NR_OPENAT % 32),
			      "listed rule differs");
		}
		if (lr->buflen == 5 && !memcmp(lr->buf, "other", 5))
			order_ok = !seen;
	}
	CHECK(seen == 1, "rule listed %d times", seen);
	CHECK(order_ok, "prepended rule not listed first");

	CHECK(request(fd, A_DEL_RULE, &r, rule_size(&r)) == 0, "deleting the rule failed");
	CHECK(request(fd, A_DEL_RULE, &r, rule_size(&r)) == -ENOENT, "deleting it again");
	CHECK(request(fd, A_DEL_RULE, &other, rule_size(&other)) == -ENOENT,
	      "a prepended rule found with the prepend flag");
	other.flags = LIST_EXIT;
	CHECK(request(fd, A_DEL_RULE, &other, rule_size(&other)) == 0, "deleting the second rule failed");
	check_exit_call(fd);
	printf("audit_nl: system-call rules and records\n");
}

/* ---- system-call filter verdicts ---- */

/*
 * With no rules loaded a task's context is a dummy: a call its filter
 * fails with an errno leaves no record, while a call its filter kills
 * always leaves one (sig=31).
 */
static void check_seccomp(int fd)
{
	static const int want[] = { R_SECCOMP, 0 };
	struct sf {
		unsigned short code;
		unsigned char jt, jf;
		unsigned int k;
	} f[] = {
		{ 0x20, 0, 0, 0 },                  /* A = nr */
		{ 0x15, 0, 1, NR_GETPPID },
		{ 0x06, 0, 0, 0x00050000u | 1 },    /* errno 1 */
		{ 0x15, 0, 1, NR_GETUID },
		{ 0x06, 0, 0, 0 },                  /* kill */
		{ 0x06, 0, 0, 0x7fff0000u },        /* allow */
	};
	struct {
		unsigned short len;
		struct sf *filter;
	} prog = { sizeof(f) / sizeof(f[0]), f };
	char buf[8192], who[32];

	pid_t c = fork();
	if (c == 0) {
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, 2, &prog, 0, 0))
			_exit(2);
		if (syscall(NR_GETPPID) != -1 || errno != EPERM)
			_exit(3);
		syscall(NR_GETUID);
		_exit(4);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == 31, "filtered child status %x", st);
	snprintf(who, sizeof(who), " pid=%d ", c);
	for (int n = 0; n < 16; n++) {
		if (recv_type(fd, buf, sizeof(buf), want) < 0)
			break;
		const char *text = buf + sizeof(struct nl_hdr);
		if (!strstr(text, who))
			continue;
		CHECK(strstr(text, " sig=31 ") && strstr(text, " syscall=102 "),
		      "first filter record of the child is not its kill: %s", text);
		break;
	}
	printf("audit_nl: filter verdicts\n");
}

/* ---- user messages ---- */

/*
 * Refused creations still name their object: a mkdir the directory's
 * permission refuses names the would-be child (CREATE), an exclusive create
 * of an existing name names the file in the way (NORMAL).
 */
static void check_refused_create(int fd)
{
	static struct rule r;
	char dir[64], child[96], there[96], want[64], s[160];
	int go[2];

	mkdir("/tmp", 01777);
	snprintf(dir, sizeof(dir), "/tmp/audit_rc%d", getpid());
	snprintf(child, sizeof(child), "%s/child", dir);
	snprintf(there, sizeof(there), "%s/there", dir);
	int f = -1;
	CHECK(mkdir(dir, 0755) == 0 && (f = open(there, O_CREAT | O_WRONLY, 0644)) >= 0, "set-up in %s: %s", dir,
	      strerror(errno));
	close(f);
	if (pipe(go) < 0) {
		fail("pipe");
		return;
	}
	pid_t c = fork();
	if (c == 0) {
		char b;
		close(go[1]);
		if (setuid(1000) != 0 || read(go[0], &b, 1) != 1)
			_exit(2);
		if (mkdir(child, 0755) == 0 || errno != EACCES)
			_exit(3);
		if (openat(AT_FDCWD, there, O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0 || errno != EEXIST)
			_exit(4);
		_exit(0);
	}
	close(go[0]);
	rule_init(&r, LIST_EXIT, ALWAYS, NR_MKDIR);
	r.mask[NR_OPENAT / 32] |= 1u << (NR_OPENAT % 32);
	rule_field(&r, F_PID, OP_EQ, (unsigned int)c);
	rule_key(&r, "rc");
	CHECK(request(fd, A_ADD_RULE, &r, rule_size(&r)) == 0, "adding the rule failed");
	if (write(go[1], "g", 1) != 1)
		fail("pipe write");
	close(go[1]);

	struct record *recs = calloc(16, sizeof(*recs));
	snprintf(want, sizeof(want), " pid=%d ", c);
	int n = read_event(fd, want, recs, 16);
	CHECK(n > 0 && strstr(recs[0].text, " syscall=83 success=no exit=-13 ") != NULL, "refused mkdir: %s",
	      n > 0 ? recs[0].text : "(none)");
	if (n > 0) {
		snprintf(s, sizeof(s), " name=\"%s\" ", child);
		const struct record *p = find(recs, n, R_PATH, s);
		CHECK(p && strstr(p->text, "nametype=CREATE"), "refused mkdir names no child: %s",
		      p ? p->text : "(none)");
	}
	n = read_event(fd, want, recs, 16);
	CHECK(n > 0 && strstr(recs[0].text, " syscall=257 success=no exit=-17 ") != NULL, "exclusive create: %s",
	      n > 0 ? recs[0].text : "(none)");
	if (n > 0) {
		snprintf(s, sizeof(s), " name=\"%s\" inode=", there);
		const struct record *p = find(recs, n, R_PATH, s);
		CHECK(p && strstr(p->text, "nametype=NORMAL"), "exclusive create names no file: %s",
		      p ? p->text : "(none)");
	}
	free(recs);
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status %x", st);
	CHECK(request(fd, A_DEL_RULE, &r, rule_size(&r)) == 0, "deleting the rule failed");
	unlink(there);
	rmdir(dir);
	printf("audit_nl: refused creations\n");
}

static void check_user_message(int fd)
{
	static const int want[] = { A_USER_MSG, 0 };
	char buf[8192], expect[64];
	const char msg[] = "audit_nl says hello";

	/* A listener of the read-log group gets a copy whose length counts the header too. */
	int mc = audit_socket();
	struct {
		unsigned short family, pad;
		unsigned int pid, groups;
	} addr = { AF_NL, 0, 0, 1 };
	CHECK(bind(mc, (struct sockaddr *)&addr, sizeof(addr)) == 0, "joining the read-log group: %s", strerror(errno));

	/* No acknowledgement asked: the record may arrive before one would. */
	CHECK(send_msg(fd, A_USER_MSG, 0, msg, sizeof(msg)) > 0, "user message not sent");
	int len = recv_type(mc, buf, sizeof(buf), want);
	CHECK(len > 0 && ((struct nl_hdr *)buf)->len == (unsigned int)len, "multicast copy length %u of %d bytes",
	      len > 0 ? ((struct nl_hdr *)buf)->len : 0, len);
	close(mc);
	if (recv_type(fd, buf, sizeof(buf), want) > 0) {
		const char *text = buf + sizeof(struct nl_hdr);
		snprintf(expect, sizeof(expect), "pid=%d uid=0 auid=", getpid());
		CHECK(strstr(text, expect) != NULL, "user record: %s", text);
		CHECK(strstr(text, " msg='audit_nl says hello'") != NULL, "user record text: %s", text);
	}

	/* A long message grows the record and is cut at 8560 characters. */
	static char big[9000], rec[16384];
	memset(big, 'y', sizeof(big));
	CHECK(send_msg(fd, A_USER_MSG, 0, big, sizeof(big)) > 0, "long user message not sent");
	if (recv_type(fd, rec, sizeof(rec), want) > 0) {
		const char *m = strstr(rec + sizeof(struct nl_hdr), " msg='");
		size_t n = m ? strspn(m + 6, "y") : 0;
		CHECK(n == 8560 && m[6 + n] == '\'' && m[7 + n] == 0, "long user message kept %zu characters", n);
	}
	printf("audit_nl: user messages\n");
}

/* ---- login user and session ---- */

static int write_loginuid(const char *value)
{
	int f = open("/proc/self/loginuid", O_WRONLY);
	if (f < 0)
		return -errno;
	int r = write(f, value, strlen(value)) < 0 ? -errno : 0;
	close(f);
	return r;
}

static unsigned int read_uint(const char *path)
{
	char b[32] = { 0 };
	int f = open(path, O_RDONLY);
	if (f < 0 || read(f, b, sizeof(b) - 1) <= 0)
		fail("read %s", path);
	if (f >= 0)
		close(f);
	return (unsigned int)strtoul(b, NULL, 10);
}

static void check_loginuid(int fd)
{
	static const int want[] = { 1006, 0 };
	char buf[8192], expect[128];
	struct stat st;
	int mounted = 0;

	if (stat("/proc/self/stat", &st) != 0) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	/*
	 * A child sets its login user (unset before), then loses its
	 * capabilities and is refused a second change, which is still
	 * recorded with res=0.
	 */
	int res[2];
	if (pipe(res) < 0) {
		fail("pipe");
		return;
	}
	pid_t c = fork();
	if (c == 0) {
		unsigned int r[4];
		r[0] = read_uint("/proc/self/loginuid");
		r[1] = (unsigned int)write_loginuid("1000");
		r[2] = read_uint("/proc/self/sessionid");
		/* Still root, without the audit-control capability (30). */
		struct {
			unsigned int version;
			int pid;
		} hdr = { 0x20080522, 0 };
		struct {
			unsigned int effective, permitted, inheritable;
		} data[2];
		if (syscall(SYS_capget, &hdr, data) < 0)
			_exit(3);
		data[0].effective &= ~(1u << 30);
		data[0].permitted &= ~(1u << 30);
		if (syscall(SYS_capset, &hdr, data) < 0)
			_exit(4);
		r[3] = (unsigned int)write_loginuid("1001");
		_exit(write(res[1], r, sizeof(r)) == sizeof(r) ? 0 : 2);
	}
	unsigned int r[4] = { 0 };
	int st_c;
	waitpid(c, &st_c, 0);
	if (read(res[0], r, sizeof(r)) != sizeof(r))
		fail("no result from the login-user child (status %x)", st_c);
	close(res[0]);
	close(res[1]);
	CHECK(r[0] == 4294967295u, "login uid before: %u", r[0]);
	CHECK(r[1] == 0, "first login uid write: %d", (int)r[1]);
	CHECK(r[2] != 4294967295u && r[2] != 0, "session after the first write: %u", r[2]);
	CHECK((int)r[3] == -EPERM, "second write without the capability: %d", (int)r[3]);

	snprintf(expect, sizeof(expect), "pid=%d uid=0 old-auid=4294967295 auid=1000 tty=(none) old-ses=4294967295 ses=%u res=1", c, r[2]);
	int first = 0, second = 0;
	for (int i = 0; i < 2 && recv_type(fd, buf, sizeof(buf), want) > 0; i++) {
		const char *text = buf + sizeof(struct nl_hdr);
		if (strstr(text, expect))
			first = 1;
		if (strstr(text, " old-auid=1000 auid=1001 ") && strstr(text, " ses=4294967295 res=0"))
			second = 1;
	}
	CHECK(first, "no record of the first change (%s)", expect);
	CHECK(second, "no record of the refused change");
	if (mounted)
		umount2("/proc", MNT_DETACH);
	printf("audit_nl: login user and session\n");
}

/* ---- watch and executable rules ---- */

/* Runs fn(arg) in a child and returns the child's pid once it has ended. */
static pid_t in_child(void (*fn)(const char *), const char *arg)
{
	pid_t c = fork();
	if (c == 0) {
		fn(arg);
		_exit(0);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status %x", st);
	return c;
}

static void do_create(const char *path)
{
	int f = open(path, O_CREAT | O_WRONLY, 0600);
	if (f < 0 || write(f, "x", 1) != 1)
		_exit(1);
	close(f);
}

static void do_write(const char *path)
{
	int f = open(path, O_WRONLY);
	if (f < 0)
		_exit(1);
	close(f);
}

static void do_unlink(const char *path)
{
	if (unlink(path) != 0)
		_exit(1);
}

/* The attribute calls through a descriptor opened for reading (an open no write or attribute watch selects). */
static void do_fd_xattr(const char *path, int nr)
{
	char buf[64];
	int f = open(path, O_RDONLY);
	if (f < 0)
		_exit(1);
	/* Whether the file system keeps user attributes does not matter: the call is audited either way. */
	if (nr == NR_FSETXATTR)
		syscall(SYS_fsetxattr, f, "user.audit", "v", 1, 0);
	else if (nr == NR_FGETXATTR)
		syscall(SYS_fgetxattr, f, "user.audit", buf, sizeof(buf));
	else if (nr == NR_FLISTXATTR)
		syscall(SYS_flistxattr, f, buf, sizeof(buf));
	else
		syscall(SYS_fremovexattr, f, "user.audit");
	close(f);
}

static void do_fsetxattr(const char *path) { do_fd_xattr(path, NR_FSETXATTR); }
static void do_fgetxattr(const char *path) { do_fd_xattr(path, NR_FGETXATTR); }
static void do_flistxattr(const char *path) { do_fd_xattr(path, NR_FLISTXATTR); }
static void do_fremovexattr(const char *path) { do_fd_xattr(path, NR_FREMOVEXATTR); }

static void do_exec(const char *path)
{
	char *const args[] = { "audit_nl", "exe child", NULL };
	execv(path, args);
	_exit(1);
}

/* Reads configuration records until `count` of them hold `with`; how many did. */
static int wait_config(int fd, const char *with, int count)
{
	static const int want[] = { R_CONFIG, 0 };
	char buf[8192];
	int seen = 0;

	for (int i = 0; i < 50 && seen < count; i++) {
		if (recv_type(fd, buf, sizeof(buf), want) < 0)
			break;
		if (strstr(buf + sizeof(struct nl_hdr), with))
			seen++;
	}
	return seen;
}

/* The event of child c, with its system call number and key; its path record naming `name` if given. */
static void expect_event(int fd, pid_t c, int nr, const char *key, const char *name, const char *what)
{
	struct record recs[12];
	char want[64], s[96];

	snprintf(want, sizeof(want), " pid=%d ", c);
	int n = read_event(fd, want, recs, 12);
	if (n <= 0) {
		fail("%s: no event", what);
		return;
	}
	snprintf(s, sizeof(s), " syscall=%d ", nr);
	CHECK(strstr(recs[0].text, s) != NULL, "%s: %s", what, recs[0].text);
	snprintf(s, sizeof(s), " key=\"%s\"", key);
	CHECK(strstr(recs[0].text, s) != NULL, "%s: key: %s", what, recs[0].text);
	if (name) {
		snprintf(s, sizeof(s), " name=\"%s\"", name);
		CHECK(find(recs, n, R_PATH, s) != NULL, "%s: no path record with %s", what, s);
	}
}

/* How many listed rules carry `str` in their strings. */
static int listed_with(int fd, const char *str)
{
	static const int want[] = { A_LIST_RULES, T_DONE, 0 };
	char buf[8192];
	size_t n = strlen(str);
	int s = send_msg(fd, A_LIST_RULES, 0, NULL, 0), found = 0;

	for (int i = 0; i < 64; i++) {
		if (recv_type(fd, buf, sizeof(buf), want) < 0)
			break;
		const struct nl_hdr *h = (const struct nl_hdr *)buf;
		if (h->seq != (unsigned int)s)
			continue;
		if (h->type == T_DONE)
			break;
		const struct rule *lr = (const struct rule *)(buf + sizeof(*h));
		for (unsigned int off = 0; off + n <= lr->buflen; off++)
			if (!memcmp(lr->buf + off, str, n)) {
				found++;
				break;
			}
	}
	return found;
}

static int copy_file(const char *from, const char *to)
{
	static char b[65536];
	int in = open(from, O_RDONLY), out = open(to, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	ssize_t n;
	int ok = in >= 0 && out >= 0;

	while (ok && (n = read(in, b, sizeof(b))) > 0)
		ok = write(out, b, (size_t)n) == n;
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return ok ? 0 : -1;
}

static void check_watch_errors(int fd, const char *dir)
{
	enum { RELATIVE, TRAILING, TASK_LIST, NOT_EQUAL, TWO_WATCHES, INODE_FIRST, INODE_AFTER, NO_DIR, EXE_NE,
	       EXE_TASK, EXE_RELATIVE, EXE_TRAILING, EXE_NO_DIR, TWO_EXES, EMPTY };
	static const struct {
		const char *what;
		int kind, err;
	} cases[] = {
		{ "relative watch", RELATIVE, -EINVAL },
		{ "watch ending in /", TRAILING, -EINVAL },
		{ "watch on the task list", TASK_LIST, -EINVAL },
		{ "watch with !=", NOT_EQUAL, -EINVAL },
		{ "two watches", TWO_WATCHES, -EINVAL },
		{ "inode field then watch", INODE_FIRST, -EINVAL },
		{ "watch then inode field", INODE_AFTER, -EINVAL },
		{ "watch in a missing directory", NO_DIR, -ENOENT },
		{ "executable with !=", EXE_NE, -EINVAL },
		{ "executable on the task list", EXE_TASK, -EINVAL },
		{ "relative executable", EXE_RELATIVE, -EINVAL },
		{ "executable ending in /", EXE_TRAILING, -EINVAL },
		{ "executable in a missing directory", EXE_NO_DIR, -ENOENT },
		{ "two executables", TWO_EXES, -EINVAL },
		{ "empty watch path", EMPTY, -EINVAL },
	};
	char path[128], missing[128];

	snprintf(path, sizeof(path), "%s/f", dir);
	snprintf(missing, sizeof(missing), "%s/none/f", dir);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		static struct rule r;
		rule_init(&r, LIST_EXIT, ALWAYS, -1);
		switch (cases[i].kind) {
		case RELATIVE: rule_str(&r, F_WATCH, OP_EQ, "tmp/f"); break;
		case TRAILING: rule_str(&r, F_WATCH, OP_EQ, "/tmp/"); break;
		case TASK_LIST: r.flags = LIST_TASK; rule_str(&r, F_WATCH, OP_EQ, path); break;
		case NOT_EQUAL: rule_str(&r, F_WATCH, OP_NE, path); break;
		case TWO_WATCHES: rule_str(&r, F_WATCH, OP_EQ, path); rule_str(&r, F_WATCH, OP_EQ, path); break;
		case INODE_FIRST: rule_field(&r, F_INODE, OP_EQ, 5); rule_str(&r, F_WATCH, OP_EQ, path); break;
		case INODE_AFTER: rule_str(&r, F_WATCH, OP_EQ, path); rule_field(&r, F_INODE, OP_EQ, 5); break;
		case NO_DIR: rule_str(&r, F_WATCH, OP_EQ, missing); break;
		case EXE_NE: rule_str(&r, F_EXE, OP_NE, path); break;
		case EXE_TASK: r.flags = LIST_TASK; rule_str(&r, F_EXE, OP_EQ, path); break;
		case EXE_RELATIVE: rule_str(&r, F_EXE, OP_EQ, "bin/sh"); break;
		case EXE_TRAILING: rule_str(&r, F_EXE, OP_EQ, "/bin/"); break;
		case EXE_NO_DIR: rule_str(&r, F_EXE, OP_EQ, missing); break;
		case TWO_EXES: rule_str(&r, F_EXE, OP_EQ, path); rule_str(&r, F_EXE, OP_EQ, path); break;
		case EMPTY: rule_field(&r, F_WATCH, OP_EQ, 0); break;
		}
		int err = request(fd, A_ADD_RULE, &r, rule_size(&r));
		CHECK(err == cases[i].err, "rule with %s: %d, wanted %d", cases[i].what, err, cases[i].err);
	}
	CHECK(listed_with(fd, dir) == 0, "a refused rule was kept");
}

static void check_watch(int fd)
{
	static struct rule w, w2;
	char dir[64], moved[64], path[96], other[96];

	snprintf(dir, sizeof(dir), "/tmp/audit_w%d", getpid());
	snprintf(moved, sizeof(moved), "/tmp/audit_w%d.moved", getpid());
	snprintf(path, sizeof(path), "%s/watched", dir);
	snprintf(other, sizeof(other), "%s/other", dir);
	CHECK(mkdir(dir, 0755) == 0, "mkdir %s: %s", dir, strerror(errno));
	check_watch_errors(fd, dir);

	/* Two rules on a path that does not exist yet, as auditctl -w path -p wa makes them. */
	rule_init(&w, LIST_EXIT, ALWAYS, -1);
	rule_str(&w, F_WATCH, OP_EQ, path);
	rule_field(&w, F_PERM, OP_EQ, PERM_WRITE | PERM_ATTR);
	rule_key(&w, "w");
	rule_init(&w2, LIST_EXIT, ALWAYS, -1);
	rule_str(&w2, F_WATCH, OP_EQ, path);
	rule_field(&w2, F_PERM, OP_EQ, PERM_ATTR);
	rule_key(&w2, "w2");
	CHECK(request(fd, A_ADD_RULE, &w, rule_size(&w)) == 0, "adding the watch rule failed");
	CHECK(request(fd, A_ADD_RULE, &w, rule_size(&w)) == -EEXIST, "the same watch rule twice");
	CHECK(request(fd, A_ADD_RULE, &w2, rule_size(&w2)) == 0, "adding the second watch rule failed");
	CHECK(listed_with(fd, path) == 2, "watch rules listed %d times", listed_with(fd, path));

	/* Creating the file moves both rules to its inode. */
	pid_t c = in_child(do_create, path);
	char upd[160];
	snprintf(upd, sizeof(upd), "op=\"updated_rules\" path=\"%s\"", path);
	CHECK(wait_config(fd, upd, 2) == 2, "no update records for both rules at creation");
	expect_event(fd, c, NR_OPEN, "w", path, "creating the watched file");
	c = in_child(do_write, path);
	expect_event(fd, c, NR_OPEN, "w", path, "writing the watched file");

	/* A file beside it is not watched: the next event is the deletion's. */
	in_child(do_create, other);
	c = in_child(do_unlink, path);
	CHECK(wait_config(fd, upd, 2) == 2, "no update records at deletion");
	expect_event(fd, c, NR_UNLINK, "w", path, "deleting the watched file");

	/* A new file of the same name is watched again; the second rule's deletion leaves the first. */
	in_child(do_create, path);
	CHECK(wait_config(fd, upd, 2) == 2, "no update records at the second creation");
	CHECK(request(fd, A_DEL_RULE, &w2, rule_size(&w2)) == 0, "deleting the second watch rule failed");
	c = in_child(do_write, path);
	expect_event(fd, c, NR_OPEN, "w", path, "writing the new watched file");

	/*
	 * The attribute calls through a descriptor name the file for the watch:
	 * the changes match its attribute permission, and a rule on the two
	 * reading calls selects those.
	 */
	static const struct {
		void (*fn)(const char *);
		int nr;
		const char *key, *what;
	} fd_calls[] = {
		{ do_fsetxattr, NR_FSETXATTR, "w", "setting an attribute through a descriptor" },
		{ do_fremovexattr, NR_FREMOVEXATTR, "w", "removing an attribute through a descriptor" },
		{ do_fgetxattr, NR_FGETXATTR, "wa", "reading an attribute through a descriptor" },
		{ do_flistxattr, NR_FLISTXATTR, "wa", "listing attributes through a descriptor" },
	};
	static struct rule wa;
	rule_init(&wa, LIST_EXIT, ALWAYS, NR_FGETXATTR);
	wa.mask[NR_FLISTXATTR / 32] |= 1u << (NR_FLISTXATTR % 32);
	rule_str(&wa, F_WATCH, OP_EQ, path);
	rule_key(&wa, "wa");
	CHECK(request(fd, A_ADD_RULE, &wa, rule_size(&wa)) == 0, "adding the watch rule on reads failed");
	for (size_t i = 0; i < sizeof(fd_calls) / sizeof(fd_calls[0]); i++) {
		c = in_child(fd_calls[i].fn, path);
		expect_event(fd, c, fd_calls[i].nr, fd_calls[i].key, NULL, fd_calls[i].what);
	}
	CHECK(request(fd, A_DEL_RULE, &wa, rule_size(&wa)) == 0, "deleting the watch rule on reads failed");

	/* Moving the directory away removes the rule. */
	CHECK(rename(dir, moved) == 0, "rename: %s", strerror(errno));
	char rm[160];
	snprintf(rm, sizeof(rm), "op=\"remove_rule\" path=\"%s\" key=\"w\" list=4 res=1", path);
	CHECK(wait_config(fd, rm, 1) == 1, "no removal record when the directory moved");
	CHECK(listed_with(fd, path) == 0, "the watch rule outlived its directory");
	CHECK(request(fd, A_DEL_RULE, &w, rule_size(&w)) == -ENOENT, "deleting the removed watch rule");
	snprintf(path, sizeof(path), "%s/watched", moved);
	snprintf(other, sizeof(other), "%s/other", moved);
	unlink(path);
	unlink(other);
	rmdir(moved);

	/* A watched directory whose file system is unmounted takes its rules along. */
	char mnt[32], wdir[48], wpath[64];
	snprintf(mnt, sizeof(mnt), "/tmp/audit_m%d", getpid());
	snprintf(wdir, sizeof(wdir), "%s/d", mnt);
	snprintf(wpath, sizeof(wpath), "%s/f", wdir);
	CHECK(mkdir(mnt, 0755) == 0 && mount("tmpfs", mnt, "tmpfs", 0, 0) == 0 && mkdir(wdir, 0755) == 0,
	      "a file system at %s: %s", mnt, strerror(errno));
	rule_init(&w, LIST_EXIT, ALWAYS, -1);
	rule_str(&w, F_WATCH, OP_EQ, wpath);
	rule_key(&w, "wm");
	CHECK(request(fd, A_ADD_RULE, &w, rule_size(&w)) == 0, "adding the watch on the mounted file system failed");
	CHECK(umount2(mnt, 0) == 0, "umount %s: %s", mnt, strerror(errno));
	snprintf(rm, sizeof(rm), "op=\"remove_rule\" path=\"%s\" key=\"wm\"", wpath);
	CHECK(wait_config(fd, rm, 1) == 1, "no removal record when the watched file system went");
	CHECK(listed_with(fd, wpath) == 0, "the watch rule outlived its file system");
	rmdir(mnt);
	printf("audit_nl: watch rules\n");
}

static void check_exe(int fd)
{
	static struct rule x;
	char dir[64], moved[64], prog[96], key[16];

	snprintf(dir, sizeof(dir), "/tmp/audit_x%d", getpid());
	snprintf(moved, sizeof(moved), "/tmp/audit_x%d.moved", getpid());
	snprintf(prog, sizeof(prog), "%s/prog", dir);
	CHECK(mkdir(dir, 0755) == 0 && copy_file(self, prog) == 0, "installing %s failed", prog);

	rule_init(&x, LIST_EXIT, ALWAYS, NR_GETPPID);
	rule_str(&x, F_EXE, OP_EQ, prog);
	snprintf(key, sizeof(key), "x");
	rule_key(&x, key);
	CHECK(request(fd, A_ADD_RULE, &x, rule_size(&x)) == 0, "adding the executable rule failed");
	CHECK(listed_with(fd, prog) == 1, "executable rule not listed");

	/* The same program from another path is not audited: the next event is the second run's. */
	pid_t c = in_child(do_exec, prog);
	expect_event(fd, c, NR_GETPPID, "x", NULL, "the program at the path");
	in_child(do_exec, self);
	/* Reinstalled: a new inode at the same path. */
	CHECK(unlink(prog) == 0 && copy_file(self, prog) == 0, "reinstalling %s failed", prog);
	c = in_child(do_exec, prog);
	expect_event(fd, c, NR_GETPPID, "x", NULL, "the reinstalled program");

	/*
	 * A watch rule with an executable in the watched directory: the copy
	 * made when the file appears needs a mark on the directory the
	 * creating call holds locked.
	 */
	static struct rule wx;
	char wfile[96], upd[160];
	snprintf(wfile, sizeof(wfile), "%s/wfile", dir);
	rule_init(&wx, LIST_EXIT, ALWAYS, -1);
	rule_str(&wx, F_WATCH, OP_EQ, wfile);
	rule_str(&wx, F_EXE, OP_EQ, prog);
	rule_key(&wx, "wx");
	CHECK(request(fd, A_ADD_RULE, &wx, rule_size(&wx)) == 0, "adding the watch rule with an executable failed");
	in_child(do_create, wfile);
	snprintf(upd, sizeof(upd), "op=\"updated_rules\" path=\"%s\" key=\"wx\"", wfile);
	CHECK(wait_config(fd, upd, 1) == 1, "no update record of the watch rule with an executable");
	CHECK(request(fd, A_DEL_RULE, &wx, rule_size(&wx)) == 0, "deleting the watch rule with an executable failed");
	unlink(wfile);

	/* A directory-tree rule with the same executable goes with it, off its tree too. */
	static struct rule dx, dt;
	char tdir[64];
	snprintf(tdir, sizeof(tdir), "/tmp/audit_xt%d", getpid());
	CHECK(mkdir(tdir, 0755) == 0, "mkdir %s: %s", tdir, strerror(errno));
	rule_init(&dx, LIST_EXIT, ALWAYS, -1);
	rule_str(&dx, F_DIR, OP_EQ, tdir);
	rule_str(&dx, F_EXE, OP_EQ, prog);
	rule_key(&dx, "dx");
	CHECK(request(fd, A_ADD_RULE, &dx, rule_size(&dx)) == 0, "adding the tree rule with an executable failed");

	/* Moving its directory away removes the rule. */
	CHECK(rename(dir, moved) == 0, "rename: %s", strerror(errno));
	char rm[160];
	snprintf(rm, sizeof(rm), "op=\"autoremove_rule\" path=\"%s\" key=\"x\" list=4 res=1", prog);
	CHECK(wait_config(fd, rm, 1) == 1, "no removal record when the program's directory moved");
	CHECK(listed_with(fd, prog) == 0, "the executable rule outlived its directory");
	CHECK(listed_with(fd, tdir) == 0, "the tree rule with an executable outlived the program's directory");

	/* The tree now lists only the rule added next: removing its directory removes that rule alone. */
	rule_init(&dt, LIST_EXIT, ALWAYS, -1);
	rule_str(&dt, F_DIR, OP_EQ, tdir);
	rule_key(&dt, "dt");
	CHECK(request(fd, A_ADD_RULE, &dt, rule_size(&dt)) == 0, "adding the tree rule failed");
	CHECK(rmdir(tdir) == 0, "rmdir %s: %s", tdir, strerror(errno));
	snprintf(rm, sizeof(rm), "op=\"remove_rule\" dir=\"%s\" key=\"dt\" list=4 res=1", tdir);
	CHECK(wait_config(fd, rm, 1) == 1, "no removal record when the tree's directory went");
	CHECK(listed_with(fd, tdir) == 0, "the tree rule outlived its directory");
	snprintf(prog, sizeof(prog), "%s/prog", moved);
	unlink(prog);
	rmdir(moved);

	/* So does unmounting the file system of its directory. */
	static struct rule xm;
	char emnt[32], eprog[64];
	snprintf(emnt, sizeof(emnt), "/tmp/audit_x%d", getpid());
	snprintf(eprog, sizeof(eprog), "%s/prog", emnt);
	CHECK(mkdir(emnt, 0755) == 0 && mount("tmpfs", emnt, "tmpfs", 0, 0) == 0, "a file system at %s: %s", emnt,
	      strerror(errno));
	rule_init(&xm, LIST_EXIT, ALWAYS, NR_GETPPID);
	rule_str(&xm, F_EXE, OP_EQ, eprog);
	rule_key(&xm, "xm");
	CHECK(request(fd, A_ADD_RULE, &xm, rule_size(&xm)) == 0, "adding the executable rule on a mount failed");
	CHECK(umount2(emnt, 0) == 0, "umount %s: %s", emnt, strerror(errno));
	snprintf(rm, sizeof(rm), "op=\"autoremove_rule\" path=\"%s\" key=\"xm\"", eprog);
	CHECK(wait_config(fd, rm, 1) == 1, "no removal record when the program's file system went");
	CHECK(listed_with(fd, eprog) == 0, "the executable rule outlived its file system");
	rmdir(emnt);
	printf("audit_nl: executable rules\n");
}

/*
 * audit_nl --run COMMAND: registers as the audit daemon, runs COMMAND with
 * /bin/sh and prints every record that arrived meanwhile as "type=N text",
 * up to a user message of its own sent once the command has ended (records
 * pass kauditd in order, so nothing of the command's comes after it).
 */
static int run_and_print(const char *command)
{
	static const int any[] = { R_SYSCALL, R_PATH, R_CONFIG, R_CWD, R_PROCTITLE, A_USER_MSG, 1303, 1304, 1306, 1309,
				   1318, 1321, 0 };
	static char buf[16384];
	const char end[] = "audit_nl run ended";
	int fd = audit_socket();

	if (set_status(fd, ST_ENABLED | ST_PID, 1, (unsigned int)getpid()) != 0) {
		printf("audit_nl: cannot register\n");
		return 1;
	}
	pid_t c = fork();
	if (c == 0) {
		execl("/bin/sh", "sh", "-c", command, (char *)NULL);
		_exit(127);
	}
	int st;
	waitpid(c, &st, 0);
	send_msg(fd, A_USER_MSG, 0, end, sizeof(end));
	for (int i = 0; i < 1000; i++) {
		if (recv_type(fd, buf, sizeof(buf), any) < 0)
			break;
		const struct nl_hdr *h = (const struct nl_hdr *)buf;
		const char *text = buf + sizeof(*h);
		if (h->type == A_USER_MSG && strstr(text, end))
			break;
		printf("type=%u %s\n", h->type, text);
	}
	set_status(fd, ST_PID, 0, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

/* The pid of the next system-call record. */
static int next_syscall_pid(int fd)
{
	static const int want[] = { R_SYSCALL, 0 };
	char buf[8192];
	int pid = -1;

	if (recv_type(fd, buf, sizeof(buf), want) > 0) {
		const char *p = strstr(buf + sizeof(struct nl_hdr), " pid=");
		if (p)
			sscanf(p, " pid=%d", &pid);
	}
	return pid;
}

static void check_tree(int fd)
{
	static struct rule t1, t2, bad;
	char dir[64], sub[96], mnt[96], f[128], outside[96];

	snprintf(dir, sizeof(dir), "/tmp/audit_t%d", getpid());
	snprintf(sub, sizeof(sub), "%s/sub", dir);
	snprintf(mnt, sizeof(mnt), "%s/mnt", dir);
	snprintf(outside, sizeof(outside), "/tmp/audit_t%d.outside", getpid());
	CHECK(mkdir(dir, 0755) == 0 && mkdir(sub, 0755) == 0 && mkdir(mnt, 0755) == 0, "mkdir %s", dir);
	CHECK(mount("tmpfs", mnt, "tmpfs", 0, 0) == 0, "mount on %s: %s", mnt, strerror(errno));

	static const struct {
		const char *what;
		unsigned int list, op;
		const char *path;
		int watch_too, err;
	} cases[] = {
		{ "relative tree", LIST_EXIT, OP_EQ, "tmp", 0, -EINVAL },
		{ "tree on the task list", LIST_TASK, OP_EQ, "/tmp", 0, -EINVAL },
		{ "tree with !=", LIST_EXIT, OP_NE, "/tmp", 0, -EINVAL },
		{ "tree and watch", LIST_EXIT, OP_EQ, "/tmp", 1, -EINVAL },
		{ "tree of a missing directory", LIST_EXIT, OP_EQ, "/tmp/audit_none/x", 0, -ENOENT },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		rule_init(&bad, cases[i].list, ALWAYS, -1);
		if (cases[i].watch_too)
			rule_str(&bad, F_WATCH, OP_EQ, "/tmp/x");
		rule_str(&bad, F_DIR, cases[i].op, cases[i].path);
		int err = request(fd, A_ADD_RULE, &bad, rule_size(&bad));
		CHECK(err == cases[i].err, "rule with %s: %d, wanted %d", cases[i].what, err, cases[i].err);
	}

	rule_init(&t1, LIST_EXIT, ALWAYS, -1);
	rule_str(&t1, F_DIR, OP_EQ, dir);
	rule_field(&t1, F_PERM, OP_EQ, PERM_WRITE);
	rule_key(&t1, "t1");
	rule_init(&t2, LIST_EXIT, ALWAYS, -1);
	rule_str(&t2, F_DIR, OP_EQ, dir);
	rule_field(&t2, F_PERM, OP_EQ, PERM_ATTR);
	rule_key(&t2, "t2");
	CHECK(request(fd, A_ADD_RULE, &t1, rule_size(&t1)) == 0, "adding the tree rule failed");
	CHECK(request(fd, A_ADD_RULE, &t1, rule_size(&t1)) == -EEXIST, "the same tree rule twice");
	CHECK(request(fd, A_ADD_RULE, &t2, rule_size(&t2)) == 0, "adding the second tree rule failed");
	CHECK(listed_with(fd, dir) == 2, "tree rules listed %d times", listed_with(fd, dir));

	/* A file outside is not covered: the next call recorded is the one inside. */
	in_child(do_create, outside);
	snprintf(f, sizeof(f), "%s/f", sub);
	pid_t c = in_child(do_create, f);
	CHECK(next_syscall_pid(fd) == c, "the first recorded call is not the one inside the tree");
	c = in_child(do_write, f);
	expect_event(fd, c, NR_OPEN, "t1", f, "a file in a subdirectory of the tree");
	snprintf(f, sizeof(f), "%s/g", mnt);
	c = in_child(do_create, f);
	expect_event(fd, c, NR_OPEN, "t1", f, "a file on a mount below the tree");

	/* One rule of two goes, the tree stays. */
	CHECK(request(fd, A_DEL_RULE, &t2, rule_size(&t2)) == 0, "deleting the second tree rule failed");
	c = in_child(do_write, f);
	expect_event(fd, c, NR_OPEN, "t1", f, "the tree after one of its rules went");

	/* Trimming after the unmount keeps the rule. */
	CHECK(umount2(mnt, 0) == 0, "umount %s: %s", mnt, strerror(errno));
	/* Without an acknowledgement to wait for, which could pass the record by. */
	CHECK(send_msg(fd, A_TRIM, 0, NULL, 0) > 0, "trim not sent");
	CHECK(wait_config(fd, "op=trim res=1", 1) == 1, "no trim record");
	CHECK(listed_with(fd, dir) == 1, "the tree rule after a trim listed %d times", listed_with(fd, dir));
	unsigned int sizes[2] = { 1, 1 };
	CHECK(request(fd, A_MAKE_EQUIV, sizes, 4) == -EINVAL, "a short make-equivalent request");

	/* A mount made equivalent to a path inside the tree joins the tree. */
	char eq[64], req[256];
	snprintf(eq, sizeof(eq), "/tmp/audit_e%d", getpid());
	CHECK(mkdir(eq, 0755) == 0 && mount("tmpfs", eq, "tmpfs", 0, 0) == 0, "a file system at %s", eq);
	sizes[0] = (unsigned int)strlen(sub);
	sizes[1] = (unsigned int)strlen(eq);
	memcpy(req, sizes, sizeof(sizes));
	memcpy(req + sizeof(sizes), sub, sizes[0]);
	memcpy(req + sizeof(sizes) + sizes[0], eq, sizes[1]);
	CHECK(request(fd, A_MAKE_EQUIV, req, sizeof(sizes) + sizes[0] + sizes[1]) == 0, "make-equivalent failed");
	snprintf(f, sizeof(f), "%s/e", eq);
	c = in_child(do_create, f);
	expect_event(fd, c, NR_OPEN, "t1", f, "a file on a mount made equivalent");
	CHECK(umount2(eq, 0) == 0 && rmdir(eq) == 0, "removing %s", eq);

	/* Removing the directory removes the rule. */
	snprintf(f, sizeof(f), "%s/f", sub);
	unlink(f);
	rmdir(sub);
	rmdir(mnt);
	unlink(outside);
	CHECK(rmdir(dir) == 0, "rmdir %s: %s", dir, strerror(errno));
	char rm[160];
	snprintf(rm, sizeof(rm), "op=\"remove_rule\" dir=\"%s\" key=\"t1\" list=4 res=1", dir);
	CHECK(wait_config(fd, rm, 1) == 1, "no removal record when the tree's directory went");
	CHECK(listed_with(fd, dir) == 0, "the tree rule outlived its directory");
	CHECK(request(fd, A_DEL_RULE, &t1, rule_size(&t1)) == -ENOENT, "deleting the removed tree rule");
	printf("audit_nl: directory-tree rules\n");
}

/*
 * An exec as root after a capability left the bounding set: the new sets
 * are not the full set, so the exec records its capability change.
 */
static void check_fcaps(int fd)
{
	static struct rule ex;
	int go[2];

	pid_t c = fork_held(go);
	if (c < 0)
		return;
	if (c == 0) {
		if (syscall(SYS_prctl, 24 /* PR_CAPBSET_DROP */, 30, 0, 0, 0) != 0)
			_exit(3);
		char *const args[] = { "audit_nl", "exec child", NULL };
		execv(self, args);
		_exit(1);
	}
	close(go[0]);
	rule_init(&ex, LIST_EXIT, ALWAYS, 59);
	rule_field(&ex, F_PID, OP_EQ, (unsigned int)c);
	CHECK(request(fd, A_ADD_RULE, &ex, rule_size(&ex)) == 0, "adding the exec rule failed");
	if (write(go[1], "g", 1) != 1)
		fail("pipe write");
	close(go[1]);

	struct record *recs = calloc(16, sizeof(*recs));
	char want[64];
	snprintf(want, sizeof(want), " pid=%d ", c);
	int n = read_event(fd, want, recs, 16);
	const struct record *f = n > 0 ? find(recs, n, 1321, NULL) : NULL;
	unsigned long long opp = 0, ope = 0, npp = 0, npe = 0;
	CHECK(f && strstr(f->text, "fver=0 fp=0000000000000000 fi=0000000000000000 fe=0 old_pp=") &&
		      sscanf(strstr(f->text, "old_pp="), "old_pp=%llx old_pi=%*x old_pe=%llx new_pp=%llx new_pi=%*x new_pe=%llx",
			     &opp, &ope, &npp, &npe) == 4,
	      "exec capability record: %s", f ? f->text : "(none)");
	CHECK(npp == (opp & ~(1ull << 30)) && npe == npp && ope == opp, "capability sets %llx %llx -> %llx %llx", opp, ope,
	      npp, npe);
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "exec child status %x", st);
	CHECK(request(fd, A_DEL_RULE, &ex, rule_size(&ex)) == 0, "deleting the exec rule failed");
	free(recs);
	printf("audit_nl: exec capability record\n");
}

/*
 * ---- security contexts ----
 * Run as "--contexts" under the test module of the ipc_security suite,
 * which gives a task named "lsm-subj" the context "lsm_subject_t", a
 * semaphore set of key 0x4c534d07 "lsm_object_t", and one of key 0x4c534d08
 * a security id without a context.
 */
#define NR_SEMCTL 66

static void check_contexts(int fd)
{
	static struct rule r;
	int go[2];

	CHECK(set_status(fd, ST_ENABLED | ST_PID, 1, (unsigned int)getpid()) == 0, "registration failed");
	pid_t c = fork_held(go);
	if (c < 0)
		return;
	if (c == 0) {
		prctl(PR_SET_NAME, "lsm-subj", 0, 0, 0);
		int named = semget(0x4c534d07, 1, IPC_CREAT | 0600), bare = semget(0x4c534d08, 1, IPC_CREAT | 0600);
		struct semid_ds ds;
		int ok = named >= 0 && bare >= 0 && semctl(named, 0, IPC_STAT, &ds) == 0 &&
			 semctl(bare, 0, IPC_STAT, &ds) == 0;
		semctl(named, 0, IPC_RMID);
		semctl(bare, 0, IPC_RMID);
		_exit(ok ? 0 : 1);
	}
	close(go[0]);
	rule_init(&r, LIST_EXIT, ALWAYS, NR_SEMCTL);
	rule_field(&r, F_PID, OP_EQ, (unsigned int)c);
	rule_key(&r, "ctx");
	CHECK(request(fd, A_ADD_RULE, &r, rule_size(&r)) == 0, "adding the rule failed");
	if (write(go[1], "g", 1) != 1)
		fail("pipe write");
	close(go[1]);

	struct record *recs = calloc(16, sizeof(*recs));
	char want[64];
	snprintf(want, sizeof(want), " pid=%d ", c);
	/* The object with a context, then the one whose id has none (its number instead). */
	static const char *const objects[] = { " obj=lsm_object_t", " osid=" };
	for (int i = 0; i < 2; i++) {
		int n = read_event(fd, want, recs, 16);
		CHECK(n > 0, "no event for semctl %d", i);
		if (n <= 0)
			break;
		CHECK(strstr(recs[0].text, " subj=lsm_subject_t ") != NULL, "subject: %s", recs[0].text);
		const struct record *ipc = find(recs, n, 1303, NULL);
		CHECK(ipc && strstr(ipc->text, objects[i]) != NULL, "object record %d: %s", i, ipc ? ipc->text : "(none)");
		CHECK(ipc && (i == 1 || !strstr(ipc->text, " osid=")), "both forms: %s", ipc ? ipc->text : "(none)");
	}
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status %x", st);
	free(recs);
	CHECK(request(fd, A_DEL_RULE, &r, rule_size(&r)) == 0, "deleting the rule failed");
	printf("audit_nl: security contexts\n");
}

/*
 * ---- a watch rule that cannot be copied ----
 * Run as "--dupe" under the ipc_security suite's module, which accepts the
 * label "lsm_dupe_fails" of a rule except while the caller is named
 * "lsm-refuse": the copy made when the watched file appears fails, and the
 * rule goes (the suite checks the counts that gate the filters).
 */
#define F_SUBJ_USER 13

static void create_as_refuser(const char *path)
{
	prctl(PR_SET_NAME, "lsm-refuse", 0, 0, 0);
	do_create(path);
}

static void check_failed_copy(int fd)
{
	static struct rule w;
	char dir[64], path[96];

	CHECK(set_status(fd, ST_ENABLED | ST_PID, 1, (unsigned int)getpid()) == 0, "registration failed");
	mkdir("/tmp", 01777);
	snprintf(dir, sizeof(dir), "/tmp/audit_d%d", getpid());
	snprintf(path, sizeof(path), "%s/f", dir);
	CHECK(mkdir(dir, 0755) == 0, "mkdir %s: %s", dir, strerror(errno));
	rule_init(&w, LIST_EXIT, ALWAYS, -1);
	rule_str(&w, F_WATCH, OP_EQ, path);
	rule_str(&w, F_SUBJ_USER, OP_EQ, "lsm_dupe_fails");
	rule_key(&w, "dupe");
	CHECK(request(fd, A_ADD_RULE, &w, rule_size(&w)) == 0, "adding the watch rule failed");
	CHECK(listed_with(fd, path) == 1, "the watch rule is not listed");
	pid_t c = in_child(create_as_refuser, path);
	int st;
	waitpid(c, &st, 0);
	CHECK(listed_with(fd, path) == 0, "a rule whose copy failed is still listed");
	unlink(path);
	rmdir(dir);
	printf("audit_nl: failed watch copy\n");
}

int main(int argc, char **argv)
{
	if (argc > 2 && !strcmp(argv[1], "--run")) {
		setvbuf(stdout, NULL, _IOLBF, 0);
		return run_and_print(argv[2]);
	}
	if (argc > 1 && !strcmp(argv[1], "exec child"))
		return 0;
	if (argc > 1 && !strcmp(argv[1], "exe child"))
		return getppid() > 0 ? 0 : 1;
	if (strchr(argv[0], '/'))
		self = argv[0];
	/* Each line as it happens: a stuck check still shows how far it came, and ends. */
	setvbuf(stdout, NULL, _IOLBF, 0);
	alarm(120);
	int fd = audit_socket();
	if (argc > 1 && (!strcmp(argv[1], "--contexts") || !strcmp(argv[1], "--dupe"))) {
		if (!strcmp(argv[1], "--contexts"))
			check_contexts(fd);
		else
			check_failed_copy(fd);
		CHECK(set_status(fd, ST_PID | ST_ENABLED, 0, 0) == 0, "unregistering failed");
		close(fd);
		printf(failures ? "audit_nl: %d failures\n" : "audit_nl: passed\n", failures);
		return failures ? 1 : 0;
	}

	check_status(fd);
	check_errors(fd);
	check_event(fd);
	check_refused_create(fd);
	check_seccomp(fd);
	check_user_message(fd);
	check_loginuid(fd);
	check_watch(fd);
	check_exe(fd);
	check_fcaps(fd);
	check_tree(fd);
	CHECK(set_status(fd, ST_PID | ST_ENABLED, 0, 0) == 0, "unregistering failed");
	close(fd);
	if (failures) {
		printf("audit_nl: %d failures\n", failures);
		return 1;
	}
	printf("audit_nl: passed\n");
	return 0;
}
