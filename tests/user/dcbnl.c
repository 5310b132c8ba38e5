/*
 * Data-centre bridging requests from a program, against the device named
 * by argv[1] (a test device whose driver keeps DCB settings): the state,
 * capabilities, BCN and priority-group reads, the application table through
 * CEE and IEEE commands, an IEEE set whose ETS the driver refuses (answered
 * in the status byte and multicast on the DCB group), malformed and refused
 * requests, and a user without privileges, who may read but not change.
 * Prints "dcbnl: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

/* Builds rtnetlink messages by hand, sends each one and compares the answer with what the test
   device should give. A check calls req_init, appends attributes with put_attr and the nest
   helpers, then calls transact, which leaves the answer in the shared reply buffer. The lookups
   top, inner and u8_of read that buffer, so a result must be used before the next transact or recv
   overwrites it. Failed checks are counted and the run goes on. Device state carries over from one
   check to the next, so their order matters. */
#define AF_NL 16
#define NL_ROUTE 0
#define SOL_NL 270
#define NL_ADD_MEMBERSHIP 1

#define M_GETDCB 78
#define M_SETDCB 79
#define T_ERROR 2
#define F_REQUEST 0x1
#define GRP_DCB 23

enum { C_GSTATE = 1, C_SSTATE = 2, C_PGTX_GCFG = 3, C_GCAP = 11, C_BCN_GCFG = 16, C_GAPP = 18, C_SAPP = 19,
       C_IEEE_SET = 20, C_IEEE_GET = 21, C_GFEATCFG = 24, C_SFEATCFG = 25, C_IEEE_DEL = 27 };
enum { A_IFNAME = 1, A_STATE = 2, A_PG_CFG = 6, A_CAP = 9, A_BCN = 11, A_APP = 12, A_IEEE = 13, A_DCBX = 14,
       A_FEATCFG = 15 };
enum { IEEE_ETS = 1, IEEE_APP_TABLE = 3, IEEE_APP = 1 };

struct nl_addr {
	unsigned short nl_family, nl_pad;
	unsigned int nl_pid, nl_groups;
};
struct nl_hdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_attr {
	unsigned short len, type;
};
struct dcb_hdr {
	unsigned char family, cmd;
	unsigned short pad;
};
struct dcb_app {
	unsigned char selector, priority;
	unsigned short protocol;
};

static int failures;
/* Read by req_init for each named request; check_errors swaps it for a moment to aim at another
   device. */
static const char *ifname;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("dcbnl: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/* The message arguments are evaluated only when the condition fails, after it, so they can read
   the same reply the condition looked at. */
#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

/* The union aligns the buffer for the header and lets h.len serve as the write position. Nothing
   checks the 1024 bytes, so callers must keep their messages below that. */
struct req {
	union {
		struct nl_hdr h;
		char buf[1024];
	};
};

/* Starts a message whose h.len is already a valid total: 16 bytes of netlink header plus 4 of DCB
   header make 20. With the name "lo" the attribute has length 7 (4 + 2 + the terminating zero) but
   takes 8 bytes, so the total becomes 28. */
static void req_init(struct req *r, unsigned short type, unsigned char cmd, int with_name)
{
	static unsigned int seq = 100;

	memset(r, 0, sizeof(*r));
	r->h.len = sizeof(struct nl_hdr) + sizeof(struct dcb_hdr);
	r->h.type = type;
	r->h.flags = F_REQUEST;
	r->h.seq = ++seq;
	((struct dcb_hdr *)(r->buf + sizeof(struct nl_hdr)))->cmd = cmd;
	if (with_name) {
		struct nl_attr *a = (struct nl_attr *)(r->buf + r->h.len);
		a->type = A_IFNAME;
		a->len = (unsigned short)(sizeof(*a) + strlen(ifname) + 1);
		memcpy(a + 1, ifname, strlen(ifname) + 1);
		r->h.len += (a->len + 3) & ~3u;
	}
}

/* Appends at h.len and advances it by the padded size, while the attribute's own length leaves the
   padding out: one byte of data gives a->len 5 and moves h.len by 8. With len 0 only the header is
   written and data may be NULL. */
static struct nl_attr *put_attr(struct req *r, unsigned short type, const void *data, int len)
{
	struct nl_attr *a = (struct nl_attr *)(r->buf + r->h.len);

	a->type = type;
	a->len = (unsigned short)(sizeof(*a) + (size_t)len);
	if (len)
		memcpy(a + 1, data, (size_t)len);
	r->h.len += (unsigned int)((sizeof(*a) + (size_t)len + 3) & ~3u);
	return a;
}

static void put_u8(struct req *r, unsigned short type, unsigned char v) { put_attr(r, type, &v, 1); }
static void put_u16(struct req *r, unsigned short type, unsigned short v) { put_attr(r, type, &v, 2); }
static struct nl_attr *nest_start(struct req *r, unsigned short type) { return put_attr(r, type, NULL, 0); }
/* Sets the nest's length to the distance from its header to the current end of the message,
   padding of its members included: a nest holding one u8 gets 4 + 8 = 12. Call it after the last
   member and before anything that belongs outside the nest. */
static void nest_end(struct req *r, struct nl_attr *a) { a->len = (unsigned short)(r->buf + r->h.len - (char *)a); }

static int open_sock(unsigned int groups)
{
	int fd = socket(AF_NL, SOCK_RAW, NL_ROUTE);
	struct nl_addr a = { AF_NL, 0, 0, groups };
	struct timeval tv = { 5, 0 };

	if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		printf("dcbnl: FAIL socket: %s\n", strerror(errno));
		exit(1);
	}
	/* A missing answer or notification ends recv after five seconds, so it shows up as a failed
	   check and not as a hang. */
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

static char reply[8192];
static int reply_len;

/* Sends r and reads the answer: 0 with the reply in `reply`, or the negative error of an error message. */
static int transact(int fd, struct req *r)
{
	struct nl_addr k = { AF_NL, 0, 0, 0 };

	/* Local failures are moved to -1000 and -2000 minus errno, so a failed check's number tells
	   them apart from an error the kernel answered with. */
	if (sendto(fd, r->buf, r->h.len, 0, (struct sockaddr *)&k, sizeof(k)) != (ssize_t)r->h.len)
		return -1000 - errno;
	reply_len = (int)recv(fd, reply, sizeof(reply), 0);
	if (reply_len < (int)sizeof(struct nl_hdr))
		return -2000 - errno;
	struct nl_hdr *h = (struct nl_hdr *)reply;
	/* The payload of an error message starts with the error code, already negative, or 0 for a
	   plain acknowledgement. */
	if (h->type == T_ERROR)
		return *(int *)(h + 1);
	return 0;
}

static struct nl_hdr *reply_hdr(void) { return (struct nl_hdr *)reply; }

/* The attribute of type `type` among len bytes at p, or NULL. */
static struct nl_attr *find(void *p, int len, unsigned short type)
{
	struct nl_attr *a = p;

	/* Stops at an attribute that claims less than its own header or more than the bytes left; a
	   length of 0 would otherwise loop forever. */
	while (len >= (int)sizeof(*a) && a->len >= sizeof(*a) && a->len <= len) {
		/* The two top bits of the type are flags (nested, byte order) and must not take part in
		   the comparison. */
		if ((a->type & 0x3fff) == type)
			return a;
		/* The next attribute starts at a multiple of four: length 5 steps by 8. If the last one
		   lacks its padding, len turns negative and the loop ends. */
		int step = (a->len + 3) & ~3;
		len -= step;
		a = (struct nl_attr *)((char *)a + step);
	}
	return NULL;
}

static struct nl_attr *top(unsigned short type)
{
	int off = sizeof(struct nl_hdr) + sizeof(struct dcb_hdr);
	return find(reply + off, reply_hdr()->len - off, type);
}

/* Passes NULL through, so a chain such as u8_of(inner(top(x), y)) yields -1 whichever level is
   absent. */
static struct nl_attr *inner(struct nl_attr *a, unsigned short type)
{
	return a ? find(a + 1, a->len - (int)sizeof(*a), type) : NULL;
}

static int u8_of(struct nl_attr *a) { return a ? *(unsigned char *)(a + 1) : -1; }

static int simple(int fd, unsigned short type, unsigned char cmd)
{
	struct req r;

	req_init(&r, type, cmd, 1);
	return transact(fd, &r);
}

static void check_errors(int fd)
{
	struct req r;
	static const struct {
		const char *name;
		unsigned short type;
		unsigned char cmd;
		int with_name;
		const char *dev;
		int err;
	} cases[] = {
		{ "command 0", M_GETDCB, 0, 1, NULL, -EOPNOTSUPP },
		{ "command 28", M_GETDCB, 28, 1, NULL, -EINVAL },
		{ "no device name", M_GETDCB, C_GSTATE, 0, NULL, -EINVAL },
		{ "unknown device", M_GETDCB, C_GSTATE, 1, "nosuchdcb0", -ENODEV },
		{ "device without DCB", M_GETDCB, C_GSTATE, 1, "lo", -EOPNOTSUPP },
		{ "SFEATCFG without the operation", M_SETDCB, C_SFEATCFG, 1, NULL, -524 },
		{ "SSTATE without its attribute", M_SETDCB, C_SSTATE, 1, NULL, -EINVAL },
		{ "GCAP without its attribute", M_GETDCB, C_GCAP, 1, NULL, -EINVAL },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* Only req_init reads the name, so it is restored before the send and later rows use the
		   real device again. */
		const char *saved = ifname;
		if (cases[i].dev)
			ifname = cases[i].dev;
		req_init(&r, cases[i].type, cases[i].cmd, cases[i].with_name);
		ifname = saved;
		/* This row carries its nested attribute, so that the refusal is not about a missing one;
		   the SSTATE and GCAP rows below it go without on purpose. */
		if (cases[i].cmd == C_SFEATCFG) {
			struct nl_attr *n = nest_start(&r, A_FEATCFG);
			put_u8(&r, 2, 1);
			nest_end(&r, n);
		}
		int err = transact(fd, &r);
		CHECK(err == cases[i].err, "%s: %d, wanted %d", cases[i].name, err, cases[i].err);
	}
	/* A message too short for its DCB header. */
	req_init(&r, M_GETDCB, C_GSTATE, 0);
	/* 18 bytes are sent, two short of the complete DCB header. */
	r.h.len = sizeof(struct nl_hdr) + 2;
	CHECK(transact(fd, &r) == -EINVAL, "short message accepted");
}

static void check_state(int fd)
{
	struct req r;

	CHECK(simple(fd, M_GETDCB, C_GSTATE) == 0 && reply_hdr()->type == M_GETDCB && u8_of(top(A_STATE)) == 1,
	      "GSTATE: type %d state %d", reply_hdr()->type, u8_of(top(A_STATE)));
	req_init(&r, M_SETDCB, C_SSTATE, 1);
	put_u8(&r, A_STATE, 0);
	CHECK(transact(fd, &r) == 0 && reply_hdr()->type == M_SETDCB && u8_of(top(A_STATE)) == 0,
	      "SSTATE answer");
	CHECK(simple(fd, M_GETDCB, C_GSTATE) == 0 && u8_of(top(A_STATE)) == 0, "state not changed");
	req_init(&r, M_SETDCB, C_SSTATE, 1);
	put_u8(&r, A_STATE, 1);
	/* The state has to be 1 again here, because check_unprivileged expects to read 1. */
	CHECK(transact(fd, &r) == 0, "SSTATE back");
	/* A get command in a set message needs the privilege, and is answered as a get. */
	CHECK(simple(fd, M_SETDCB, C_GSTATE) == 0 && reply_hdr()->type == M_GETDCB, "GSTATE in RTM_SETDCB");
}

static void check_reads(int fd)
{
	struct req r;
	struct nl_attr *n, *t;

	/* Every capability but the one the driver cannot report. */
	req_init(&r, M_GETDCB, C_GCAP, 1);
	n = nest_start(&r, A_CAP);
	put_attr(&r, 1, NULL, 0);
	nest_end(&r, n);
	CHECK(transact(fd, &r) == 0, "GCAP");
	for (int c = 2; c <= 9; c++) {
		int v = u8_of(inner(top(A_CAP), (unsigned short)c));
		/* The device reports 0x10 plus the attribute number, so capability 3 reads 0x13; number 7
		   must be absent, which u8_of shows as -1. */
		CHECK(c == 7 ? v == -1 : v == 0x10 + c, "capability %d: %d", c, v);
	}

	/* BCN: priorities 1-8 and parameters 10-23, never 24. */
	req_init(&r, M_GETDCB, C_BCN_GCFG, 1);
	n = nest_start(&r, A_BCN);
	put_attr(&r, 25, NULL, 0);
	nest_end(&r, n);
	CHECK(transact(fd, &r) == 0, "BCN_GCFG");
	for (int a = 1; a <= 25; a++) {
		int want = (a >= 1 && a <= 8) || (a >= 10 && a <= 23);
		/* Besides 24, numbers 9 and 25 must be absent too: 25 is the attribute sent in the request
		   and does not come back. */
		CHECK(!!inner(top(A_BCN), (unsigned short)a) == want, "BCN attribute %d", a);
	}
	struct nl_attr *alpha = inner(top(A_BCN), 12);
	CHECK(alpha && *(unsigned int *)(alpha + 1) == 1200, "BCN alpha");

	/* Priority groups: the all-classes parameter set holding only the group id. */
	req_init(&r, M_GETDCB, C_PGTX_GCFG, 1);
	n = nest_start(&r, A_PG_CFG);
	t = nest_start(&r, 10);
	put_u8(&r, 1, 0);
	nest_end(&r, t);
	nest_end(&r, n);
	CHECK(transact(fd, &r) == 0, "PGTX_GCFG");
	for (int c = 1; c <= 8; c++) {
		struct nl_attr *blk = inner(top(A_PG_CFG), (unsigned short)c);
		/* Block c carries its group id as c - 1, so block 1 holds 0 and block 8 holds 7;
		   attributes 2 to 4 were not requested and must not appear. */
		CHECK(blk && u8_of(inner(blk, 1)) == c - 1 && !inner(blk, 2) && !inner(blk, 3) && !inner(blk, 4),
		      "class block %d", c);
	}
	CHECK(!inner(top(A_PG_CFG), 11), "bandwidth group not asked for");

	/* A failing feature read leaves the block out of a reply that still goes. */
	req_init(&r, M_GETDCB, C_GFEATCFG, 1);
	n = nest_start(&r, A_FEATCFG);
	put_attr(&r, 1, NULL, 0);
	nest_end(&r, n);
	CHECK(transact(fd, &r) == 0 && !top(A_FEATCFG), "GFEATCFG failure");
}

static void check_apps(int fd, int group_fd)
{
	struct req r;
	struct nl_attr *n, *t;

	/* CEE: one priority per selector and protocol, kept in the system table. */
	static const struct {
		unsigned char idtype, prio;
		/* `err` is the result of the SAPP request, `then` the priority GAPP must read back
		   afterwards. The refused third row leaves the 5 of the second in place. */
		int err, then;
	} sapp[] = { { 0, 3, 0, 3 }, { 0, 5, 0, 5 }, { 2, 1, -EINVAL, 5 }, { 0, 0, 0, 0 } };
	for (size_t i = 0; i < sizeof(sapp) / sizeof(sapp[0]); i++) {
		req_init(&r, M_SETDCB, C_SAPP, 1);
		n = nest_start(&r, A_APP);
		put_u8(&r, 1, sapp[i].idtype);
		put_u16(&r, 2, 0x8906);
		put_u8(&r, 3, sapp[i].prio);
		nest_end(&r, n);
		int err = transact(fd, &r);
		/* After a refusal the reply holds an error message, so the status byte is looked at only
		   when err is 0. */
		CHECK(err == sapp[i].err && (err || u8_of(top(A_APP)) == 0), "SAPP %zu: %d", i, err);
		req_init(&r, M_GETDCB, C_GAPP, 1);
		n = nest_start(&r, A_APP);
		put_u8(&r, 1, 0);
		put_u16(&r, 2, 0x8906);
		nest_end(&r, n);
		CHECK(transact(fd, &r) == 0 && u8_of(inner(top(A_APP), 3)) == sapp[i].then, "GAPP after %zu: %d", i,
		      u8_of(inner(top(A_APP), 3)));
	}

	/* Each change through the table multicast a CEE report. */
	int cee = 0;
	/* Empties the group socket without waiting. Three of the four rows succeeded, hence three
	   reports; draining them also lets the recv calls below find the IEEE reports first. */
	while (recv(group_fd, reply, sizeof(reply), MSG_DONTWAIT) > 0)
		cee += reply_hdr()->type == M_SETDCB &&
		       ((struct dcb_hdr *)(reply + sizeof(struct nl_hdr)))->cmd == C_SAPP && top(16);
	CHECK(cee == 3, "%d CEE notifications, wanted 3", cee);

	/* IEEE: two priorities for one protocol; the driver refuses ETS, so nothing after it is applied. */
	struct dcb_app apps[2] = { { 1, 4, 3260 }, { 1, 6, 3260 } };
	char ets[59] = { 0 };
	/* Pass 0 includes the ETS block the driver refuses, pass 1 sends the application table alone
	   and must succeed. */
	for (int pass = 0; pass < 2; pass++) {
		req_init(&r, M_SETDCB, C_IEEE_SET, 1);
		n = nest_start(&r, A_IEEE);
		if (pass == 0)
			put_attr(&r, IEEE_ETS, ets, sizeof(ets));
		t = nest_start(&r, IEEE_APP_TABLE);
		put_attr(&r, IEEE_APP, &apps[0], 4);
		put_attr(&r, IEEE_APP, &apps[1], 4);
		nest_end(&r, t);
		nest_end(&r, n);
		CHECK(transact(fd, &r) == 0, "IEEE_SET %d", pass);
		/* The request itself succeeds even when the driver refuses; the error travels as one
		   unsigned byte, so -EINVAL (-22) reads 234. */
		CHECK(u8_of(top(A_IEEE)) == (pass == 0 ? (unsigned char)-EINVAL : 0), "IEEE_SET %d status %d", pass,
		      u8_of(top(A_IEEE)));
		/* Both passes multicast the IEEE report. */
		int len = (int)recv(group_fd, reply, sizeof(reply), 0);
		CHECK(len > 0 && reply_hdr()->type == M_SETDCB &&
			      ((struct dcb_hdr *)(reply + sizeof(struct nl_hdr)))->cmd == C_IEEE_SET && top(A_IEEE),
		      "IEEE_SET %d notification", pass);
	}
	CHECK(simple(fd, M_GETDCB, C_IEEE_GET) == 0, "IEEE_GET");
	struct nl_attr *table = inner(top(A_IEEE), IEEE_APP_TABLE);
	struct nl_attr *first = inner(table, IEEE_APP);
	/* Both priorities must be listed, the one added last first. Each entry takes 4 bytes of header
	   and 4 of data, so the table is 4 + 2 * 8 = 20 long. */
	CHECK(first && ((struct dcb_app *)(first + 1))->priority == 6 && table->len == 4 + 2 * 8,
	      "IEEE report application table");
	CHECK(u8_of(top(A_DCBX)) == 8 && !inner(top(A_IEEE), IEEE_ETS) && inner(top(A_IEEE), 2),
	      "IEEE report: DCBX mode, refused ETS left out, PFC present");

	req_init(&r, M_SETDCB, C_IEEE_DEL, 1);
	n = nest_start(&r, A_IEEE);
	t = nest_start(&r, IEEE_APP_TABLE);
	put_attr(&r, IEEE_APP, &apps[0], 4);
	put_attr(&r, IEEE_APP, &apps[1], 4);
	/* The second entry is named twice: by then it is gone, so the status is -ENOENT (254 as a
	   byte), although the two deletions before it took effect. */
	put_attr(&r, IEEE_APP, &apps[1], 4);
	nest_end(&r, t);
	nest_end(&r, n);
	CHECK(transact(fd, &r) == 0 && u8_of(top(A_IEEE)) == (unsigned char)-ENOENT, "IEEE_DEL status %d",
	      u8_of(top(A_IEEE)));
	/* Takes the deletion's report off the queue. It overwrites the reply, so the status had to be
	   checked first. */
	recv(group_fd, reply, sizeof(reply), 0);
	/* An empty table is still present in the report, as a bare 4-byte header. */
	CHECK(simple(fd, M_GETDCB, C_IEEE_GET) == 0 && inner(top(A_IEEE), IEEE_APP_TABLE)->len == 4,
	      "table not emptied");
}

/* Runs in a child because the change of user cannot be undone. The child's copy of `failures` is
   lost to the parent, so its results come back in the exit status. */
static void check_unprivileged(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		/* The group goes first: once the user id is no longer root, setgid would be refused. */
		if (setgid(65534) || setuid(65534))
			_exit(2);
		/* Opened after the change of user, since netlink permission checks also look at who opened
		   the socket. */
		int fd = open_sock(0);
		struct req r;
		int bad = 0;

		req_init(&r, M_SETDCB, C_SSTATE, 1);
		put_u8(&r, A_STATE, 0);
		bad |= transact(fd, &r) != -EPERM;
		/* A set command inside a get message must be refused as well, so the message type alone
		   cannot get round the privilege check. */
		req_init(&r, M_GETDCB, C_SSTATE, 1);
		put_u8(&r, A_STATE, 0);
		bad |= (transact(fd, &r) != -EPERM) << 1;
		bad |= (simple(fd, M_GETDCB, C_GSTATE) != 0 || u8_of(top(A_STATE)) != 1) << 2;
		bad |= (simple(fd, M_GETDCB, C_IEEE_GET) != 0) << 3;
		/* Each failed check sets its own bit, so the status names them: 14 means only the state
		   read failed, 13 that both changes were not refused with EPERM. Status 2 means the user
		   could not be changed. */
		_exit(bad ? 10 + bad : 0);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged user: status %d", WEXITSTATUS(st));
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		printf("dcbnl: FAIL usage: dcbnl DEVICE\n");
		return 1;
	}
	ifname = argv[1];
	int fd = open_sock(0);
	int group_fd = open_sock(0);
	int group = GRP_DCB;
	/* Joined before the first check, so that no report is missed. The separate socket keeps
	   notifications from being taken for answers on fd. */
	if (setsockopt(group_fd, SOL_NL, NL_ADD_MEMBERSHIP, &group, sizeof(group)))
		fail("join the DCB group: %s", strerror(errno));

	check_errors(fd);
	check_state(fd);
	check_reads(fd);
	check_apps(fd, group_fd);
	check_unprivileged();
	if (failures)
		return 1;
	printf("dcbnl: passed\n");
	return 0;
}
