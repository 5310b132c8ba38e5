/*
 * Random netlink messages to the kernel's services: routing, generic netlink
 * (the controller and every family it names), socket diagnostics, IPsec,
 * audit and the connector. From a fixed seed (argv[1], 1 by default) and for
 * argv[2] messages per service and phase (1000 by default) each message gets
 * a random type, flags, family header and attributes, nested ones among
 * them, with lengths that lie now and then (shorter than an attribute
 * header, running past the message); some sends carry several messages,
 * a truncated header or a message length that runs past the send.
 *
 * Two phases run in child processes: one as root in a network namespace of
 * its own (routing, generic netlink, socket diagnostics, IPsec: whatever it
 * changes goes with the namespace), one without privileges in the initial
 * namespace (every service, audit and the connector included). Each send
 * must return its length; every message of a well-framed send that asks for
 * an acknowledgement gets one (an error answer with a user errno, the
 * request's header and the length the acknowledgement rules give, or the end
 * of a dump) from every service but the connector, which never answers.
 * Then random socket calls on netlink sockets of several protocols
 * (options, bind, connect, names, sends, short and peeking reads) give only
 * the errors their calls may give, and option flags and group memberships
 * read back as they were set. Afterwards the initial namespace's /proc/net/netlink and netlink socket
 * count are back to what they were (the suite that runs it judges pages and
 * the kernel's log). Prints one line per phase and "netlink_fuzz: passed".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define AF_NL 16
#define SOL_NL 270
#define NL_CAP_ACK 10
#define P_ROUTE 0
#define P_SOCK_DIAG 4
#define P_XFRM 6
#define P_AUDIT 9
#define P_CONNECTOR 11
#define P_GENERIC 16

#define F_REQUEST 0x1
#define F_MULTI 0x2
#define F_ACK 0x4
#define F_ECHO 0x8
#define F_DUMP 0x300
#define T_ERROR 2
#define T_DONE 3
#define GENL_CTRL 16
#define CMD_NEWFAMILY 1
#define CMD_GETFAMILY 3
#define A_FAMILY_ID 1
#define A_FAMILY_NAME 2
#define A_HDRSIZE 4
#define A_MAXATTR 5
#define A_OPS 6
#define A_OP_ID 1
#define HIGHEST_ERRNO 133
#define ANSWER_WAIT_MS 3000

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

static int failures;
static const char *phase = "";
static unsigned long sends, acks, error_answers, dump_ends, socket_calls, joined_checked;
static unsigned long by_errno[HIGHEST_ERRNO + 1];

/* One write per line: the phases' processes print too. */
static void out(const char *fmt, ...)
{
	va_list ap;
	char line[512];

	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (write(1, line, strlen(line)) < 0)
		_exit(3);
}

static void fail(const char *fmt, ...)
{
	va_list ap;

	char line[512];
	int n = snprintf(line, sizeof(line), "netlink_fuzz: FAIL (%s) ", phase);

	va_start(ap, fmt);
	vsnprintf(line + n, sizeof(line) - (size_t)n - 1, fmt, ap);
	va_end(ap);
	out("%s\n", line);
	failures++;
}

#define CHECK(cond, ...)                                                                           \
	do {                                                                                       \
		if (!(cond))                                                                       \
			fail(__VA_ARGS__);                                                         \
	} while (0)

/* ---- random numbers from the seed ---- */

static unsigned long long rs;

static unsigned int rnd(void)
{
	rs ^= rs << 13;
	rs ^= rs >> 7;
	rs ^= rs << 17;
	return (unsigned int)(rs >> 16);
}

static unsigned int below(unsigned int n)
{
	return n ? rnd() % n : 0;
}

static int chance(unsigned int percent)
{
	return below(100) < percent;
}

static void fill(unsigned char *p, size_t n)
{
	/* Mostly zeroes and small numbers, which get further into the parsers than noise. */
	int kind = (int)below(3);
	for (size_t i = 0; i < n; i++)
		p[i] = kind == 0 ? 0 : kind == 1 ? (unsigned char)below(4) : (unsigned char)rnd();
}

static size_t align4(size_t n)
{
	return (n + 3) & ~(size_t)3;
}

/* ---- the services ---- */

struct family {
	unsigned short id;
	unsigned int hdrsize, maxattr;
	unsigned char cmds[16];
	int ncmds;
};

struct target {
	const char *name;
	int proto;
	unsigned short lo, hi; /* the service's message types */
	unsigned int hdr;      /* the usual size of its fixed header */
	unsigned int maxattr;
	int answers;           /* acknowledges what asks for it (all but the connector) */
};

static const struct target route = { "route", P_ROUTE, 16, 127, 16, 60, 1 };
static const struct target sock_diag = { "sock_diag", P_SOCK_DIAG, 16, 24, 56, 12, 1 };
static const struct target xfrm = { "xfrm", P_XFRM, 16, 40, 56, 34, 1 };
static const struct target audit = { "audit", P_AUDIT, 990, 1030, 16, 10, 1 };
static const struct target generic = { "generic", P_GENERIC, 16, 40, 0, 8, 1 };
static const struct target connector = { "connector", P_CONNECTOR, 0, 32, 20, 0, 0 };

/* Random attributes into room bytes; returns the bytes used. Some lengths lie. */
static size_t put_attrs(unsigned char *b, size_t room, unsigned int maxattr, int depth)
{
	size_t off = 0;
	int n = (int)below(7);

	for (int i = 0; i < n && room - off >= 4; i++) {
		struct nl_attr *a = (struct nl_attr *)(b + off);
		size_t avail = room - off - 4, plen = 0;

		a->type = (unsigned short)(below(maxattr + 3) | (chance(3) ? 0x4000 : 0));
		unsigned char *data = b + off + 4;
		switch (below(8)) {
		case 0: plen = 1; break;
		case 1: plen = 2; break;
		case 2: plen = 4; break;
		case 3: plen = 8; break;
		case 4: /* a string, NUL-terminated or not */
			plen = below(40);
			if (plen > avail)
				plen = avail;
			for (size_t k = 0; k < plen; k++)
				data[k] = (unsigned char)('a' + below(26));
			if (plen && chance(70))
				data[plen - 1] = 0;
			break;
		case 5: /* nested, flagged as such or not */
			if (depth < 3) {
				plen = put_attrs(data, avail < 512 ? avail : 512, maxattr, depth + 1);
				if (chance(50))
					a->type |= 0x8000;
			}
			break;
		case 6: plen = below(65); break;
		default: break;
		}
		if (plen > avail)
			plen = avail;
		if (!(a->type & 0x8000) && plen && data[0] == 0 && data[plen - 1] == 0)
			fill(data, plen);
		a->len = (unsigned short)(4 + plen);
		if (chance(6))
			a->len = (unsigned short)below(4);
		else if (chance(6))
			a->len = (unsigned short)(4 + plen + 1 + below(64));
		else if (chance(2))
			a->len = 0xffff;
		off += align4(4 + plen);
		if (off > room)
			off = room;
	}
	return off;
}

/* One message at b (room bytes): its sent size; *framed tells whether its header's length is that size. */
static size_t build_one(unsigned char *b, size_t room, const struct target *t, const struct family *f,
			unsigned int seq, int *framed)
{
	struct nl_hdr *h = (struct nl_hdr *)b;
	size_t off = sizeof(*h);

	if (f)
		h->type = chance(85) ? f->id : chance(50) ? (unsigned short)(16 + below(24)) : (unsigned short)rnd();
	else
		h->type = chance(85) ? (unsigned short)(t->lo + below(t->hi - t->lo + 1)) : (unsigned short)rnd();
	h->flags = 0;
	if (chance(90))
		h->flags |= F_REQUEST;
	if (chance(75))
		h->flags |= F_ACK;
	if (chance(25))
		h->flags |= F_DUMP;
	if (chance(20))
		h->flags |= (unsigned short)(0x100 << below(4));
	if (chance(10))
		h->flags |= F_ECHO;
	if (chance(3))
		h->flags = (unsigned short)rnd();
	h->seq = seq;
	h->pid = chance(90) ? 0 : rnd();

	size_t hdr;
	if (f) {
		/* The generic header: a command the family has, mostly, then the family's own header. */
		b[off] = f->ncmds && chance(80) ? f->cmds[below((unsigned int)f->ncmds)] : (unsigned char)rnd();
		b[off + 1] = (unsigned char)below(3);
		b[off + 2] = b[off + 3] = 0;
		off += 4;
		hdr = chance(90) ? f->hdrsize : below(f->hdrsize + 8);
	} else {
		hdr = chance(70) ? t->hdr : below(t->hdr + 16);
	}
	if (chance(4) && hdr)
		hdr = below((unsigned int)hdr); /* short of the family header */
	if (hdr > room - off)
		hdr = room - off;
	fill(b + off, hdr);
	off += hdr;
	if (t->proto == P_CONNECTOR && hdr >= 20) {
		/* cn_msg: identity, sequence, acknowledgement, data length. */
		unsigned int *id = (unsigned int *)(b + sizeof(*h));
		id[0] = chance(50) ? 1 : below(16);
		id[1] = chance(50) ? 1 : below(4);
	}
	off = align4(off);
	if (off < room)
		off += put_attrs(b + off, (room - off) < 2048 ? room - off : 2048, f ? f->maxattr : t->maxattr, 0);
	if (chance(2)) {
		/* A large one: past one page, up to the connector's limit and beyond. */
		size_t want = 3000 + below(14000);
		if (want > room)
			want = room;
		if (want > off) {
			fill(b + off, want - off);
			off = want;
		}
	}
	if (t->proto == P_CONNECTOR && off >= sizeof(*h) + 20) {
		unsigned short *len = (unsigned short *)(b + sizeof(*h) + 16);
		unsigned short *flags = len + 1;
		unsigned int data = (unsigned int)(off - sizeof(*h) - 20);
		/* Process events: never a listen or ignore request, which would outlive the run. */
		unsigned int *op = (unsigned int *)(b + sizeof(*h) + 20);
		if (data >= 4 && (*op == 1 || *op == 2))
			*op = 3;
		*len = (unsigned short)(chance(80) ? data : below(data + 64));
		*flags = 0;
	}
	h->len = (unsigned int)off;
	*framed = 1;
	if (chance(4)) {
		h->len = below(16);
		*framed = 0;
	} else if (chance(4)) {
		h->len = (unsigned int)off + 1 + below(200);
		*framed = 0;
	}
	return off;
}

/* ---- a socket and the answers it waits for ---- */

struct expect {
	struct nl_hdr req;
	int want;     /* an acknowledgement or a dump's end must come */
	int answered;
};

#define MAX_EXPECT 4

static unsigned char sbuf[20000];
static unsigned char rbuf[65536];

struct conn {
	int fd;
	unsigned int portid;
	int cap_ack;
	unsigned int seq;
};

static int open_conn(struct conn *c, int proto)
{
	struct nl_addr a = { AF_NL, 0, 0, 0 };
	socklen_t len = sizeof(a);
	int big = 1 << 20;

	c->fd = socket(AF_NL, SOCK_RAW, proto);
	if (c->fd < 0) {
		fail("socket(%d): %s", proto, strerror(errno));
		return -1;
	}
	if (setsockopt(c->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) < 0)
		setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	if (bind(c->fd, (struct sockaddr *)&a, sizeof(a)) < 0 ||
	    getsockname(c->fd, (struct sockaddr *)&a, &len) < 0) {
		fail("bind(%d): %s", proto, strerror(errno));
		close(c->fd);
		return -1;
	}
	c->portid = a.nl_pid;
	c->cap_ack = 0;
	c->seq = 1000;
	return 0;
}

static void set_cap_ack(struct conn *c, int on)
{
	if (setsockopt(c->fd, SOL_NL, NL_CAP_ACK, &on, sizeof(on)) == 0)
		c->cap_ack = on;
}

/* Checks one error answer against the request it names. */
static void check_error(const struct conn *c, const struct target *t, const struct nl_hdr *h, const struct expect *e)
{
	const int *err = (const int *)(h + 1);
	const struct nl_hdr *echo = (const struct nl_hdr *)(err + 1);

	if (h->len < sizeof(*h) + 4 + sizeof(*echo)) {
		fail("%s: error answer of %u bytes", t->name, h->len);
		return;
	}
	CHECK(*err <= 0 && *err >= -HIGHEST_ERRNO && *err != -EINTR,
	      "%s: type %u flags %#x len %u answered with error %d", t->name, e->req.type, e->req.flags, e->req.len,
	      *err);
	CHECK(!memcmp(echo, &e->req, sizeof(*echo)), "%s: type %u answer does not carry the request's header",
	      t->name, e->req.type);
	unsigned int want = (unsigned int)(sizeof(*h) + 4 + sizeof(*echo));
	if (*err && !c->cap_ack)
		want += e->req.len - (unsigned int)sizeof(*echo);
	CHECK(h->len == want, "%s: type %u error %d: answer of %u bytes, wanted %u", t->name, e->req.type, *err,
	      h->len, want);
	CHECK(h->flags == 0 && h->pid == c->portid, "%s: error answer flags %#x port %u", t->name, h->flags, h->pid);
}

/* Reads what has come, matching error answers and dump ends to the expectations. */
static int read_answers(struct conn *c, const struct target *t, struct expect *ex, int n, int wait_ms)
{
	struct pollfd p = { c->fd, POLLIN, 0 };

	if (poll(&p, 1, wait_ms) <= 0)
		return 0;
	ssize_t r = recv(c->fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
	if (r < 0) {
		if (errno != EAGAIN)
			fail("%s: receive: %s", t->name, strerror(errno));
		return errno == EAGAIN ? 1 : 0;
	}
	if (!t->answers)
		fail("%s: %zd bytes came back from a service that never answers", t->name, r);
	size_t off = 0;
	while (off + sizeof(struct nl_hdr) <= (size_t)r) {
		const struct nl_hdr *h = (const struct nl_hdr *)(rbuf + off);
		if (h->len < sizeof(*h) || h->len > (size_t)r - off) {
			fail("%s: answer framing: length %u at %zu of %zd", t->name, h->len, off, r);
			break;
		}
		for (int i = 0; i < n; i++) {
			if (ex[i].req.seq != h->seq || ex[i].answered)
				continue;
			if (h->type == T_ERROR) {
				check_error(c, t, h, &ex[i]);
				ex[i].answered = 1;
				int err = ((const int *)(h + 1))[0];
				if (err) {
					error_answers++;
					if (err < 0 && err >= -HIGHEST_ERRNO)
						by_errno[-err]++;
				}
				if (!err)
					acks++;
			} else if (h->type == T_DONE) {
				CHECK(h->len >= sizeof(*h) + 4 && (h->flags & F_MULTI), "%s: dump end of %u bytes flags %#x",
				      t->name, h->len, h->flags);
				ex[i].answered = 1;
				dump_ends++;
			}
			break;
		}
		off += align4(h->len);
	}
	return 1;
}

/* Sends buf and waits for every answer the expectations name; then reads what else is queued. */
static void exchange(struct conn *c, const struct target *t, const void *buf, size_t len, struct expect *ex, int n,
		     const struct nl_addr *to)
{
	ssize_t r = to ? sendto(c->fd, buf, len, 0, (const struct sockaddr *)to, sizeof(*to))
		       : send(c->fd, buf, len, 0);
	if (r != (ssize_t)len) {
		fail("%s: send of %zu bytes (first type %u) gave %zd: %s", t->name, len,
		     len >= 16 ? ((const struct nl_hdr *)buf)->type : 0, r, r < 0 ? strerror(errno) : "short");
		return;
	}
	sends++;
	for (;;) {
		int pending = -1;
		for (int i = 0; i < n; i++)
			if (ex[i].want && !ex[i].answered && pending < 0)
				pending = i;
		if (pending < 0)
			break;
		if (!read_answers(c, t, ex, n, ANSWER_WAIT_MS)) {
			fail("%s: no answer to type %u flags %#x len %u seq %u", t->name, ex[pending].req.type,
			     ex[pending].req.flags, ex[pending].req.len, ex[pending].req.seq);
			break;
		}
	}
	/* The rest, a dump that runs on as it is read among it. */
	struct pollfd p = { c->fd, POLLIN, 0 };
	while (poll(&p, 1, 0) > 0 && read_answers(c, t, ex, n, 0))
		;
}

/* One random send: one message mostly, sometimes several, a bare fragment or a lying length. */
static void fuzz_one(struct conn *c, const struct target *t, const struct family *fams, int nfams)
{
	struct expect ex[MAX_EXPECT];
	int n = 0, framed_so_far = 1;
	size_t len = 0;
	int count = chance(10) ? 2 + (int)below(MAX_EXPECT - 1) : 1;

	memset(sbuf, 0, sizeof(sbuf));
	if (chance(4)) {
		/* Less than a header: nothing to answer. */
		len = below(16);
		fill(sbuf, len);
	} else {
		for (int i = 0; i < count && len + 64 < sizeof(sbuf); i++) {
			const struct family *f = nfams ? &fams[below((unsigned int)nfams)] : NULL;
			int framed;
			size_t room = sizeof(sbuf) - len;
			size_t one = build_one(sbuf + len, room, t, f, ++c->seq, &framed);
			const struct nl_hdr *h = (const struct nl_hdr *)(sbuf + len);

			/* Answers stop at the first message whose length does not frame it. */
			if (framed_so_far && framed) {
				ex[n].req = *h;
				ex[n].want = t->answers && (h->flags & F_ACK);
				ex[n].answered = 0;
				n++;
			}
			framed_so_far &= framed;
			len += align4(one);
			if (len > sizeof(sbuf))
				len = sizeof(sbuf);
		}
		if (chance(5) && len + 10 <= sizeof(sbuf)) {
			fill(sbuf + len, 10); /* a trailing fragment, ignored */
			len += 10;
		}
	}
	exchange(c, t, sbuf, len, ex, n, NULL);
}

/* ---- generic families, as the controller lists them ---- */

static int list_families(struct conn *c, struct family *fams, int max)
{
	struct {
		struct nl_hdr h;
		unsigned char cmd, version;
		unsigned short reserved;
	} req = { { sizeof(req), GENL_CTRL, F_REQUEST | F_DUMP, 1, 0 }, CMD_GETFAMILY, 1, 0 };
	int nfams = 0, done = 0;

	if (send(c->fd, &req, sizeof(req), 0) != (ssize_t)sizeof(req)) {
		fail("controller dump request: %s", strerror(errno));
		return 0;
	}
	while (!done) {
		struct pollfd p = { c->fd, POLLIN, 0 };
		if (poll(&p, 1, ANSWER_WAIT_MS) <= 0) {
			fail("controller dump: no end");
			break;
		}
		ssize_t r = recv(c->fd, rbuf, sizeof(rbuf), 0);
		if (r <= 0)
			break;
		for (size_t off = 0; off + 16 <= (size_t)r && !done;) {
			const struct nl_hdr *h = (const struct nl_hdr *)(rbuf + off);
			if (h->len < 16 || h->len > (size_t)r - off)
				break;
			if (h->type == T_DONE || h->type == T_ERROR) {
				done = 1;
			} else if (h->type == GENL_CTRL && nfams < max) {
				struct family *f = &fams[nfams++];
				memset(f, 0, sizeof(*f));
				for (size_t a = 20; a + 4 <= h->len;) {
					const struct nl_attr *at = (const struct nl_attr *)((const unsigned char *)h + a);
					const unsigned char *d = (const unsigned char *)(at + 1);
					if (at->len < 4 || a + at->len > h->len)
						break;
					if (at->type == A_FAMILY_ID)
						memcpy(&f->id, d, 2);
					else if (at->type == A_HDRSIZE)
						memcpy(&f->hdrsize, d, 4);
					else if (at->type == A_MAXATTR)
						memcpy(&f->maxattr, d, 4);
					else if ((at->type & 0x7fff) == A_OPS) {
						for (size_t o = 4; o + 4 <= at->len && f->ncmds < 16;) {
							const struct nl_attr *op = (const struct nl_attr *)((const unsigned char *)at + o);
							if (op->len < 4)
								break;
							for (size_t k = 4; k + 8 <= op->len; k += 8) {
								const struct nl_attr *in = (const struct nl_attr *)((const unsigned char *)op + k);
								if (in->type == A_OP_ID)
									f->cmds[f->ncmds++] = *(const unsigned char *)(in + 1);
							}
							o += align4(op->len);
						}
					}
					a += align4(at->len);
				}
			}
			off += align4(h->len);
		}
	}
	return nfams;
}

/* ---- phases ---- */

static void run_target(const struct target *t, int count)
{
	struct conn c;
	struct family fams[16];
	int nfams = 0;

	if (open_conn(&c, t->proto) < 0)
		return;
	if (t->proto == P_GENERIC) {
		nfams = list_families(&c, fams, 16);
		CHECK(nfams >= 1 && fams[0].id == GENL_CTRL, "the controller lists %d families", nfams);
	}
	for (int i = 0; i < count; i++) {
		if (i % 100 == 50)
			set_cap_ack(&c, !c.cap_ack);
		fuzz_one(&c, t, fams, nfams);
	}
	close(c.fd);
}

/*
 * Random socket calls on netlink sockets of several protocols: options with
 * random values and lengths, bind and connect with random ports, masks and
 * address lengths, names, sends to ports and groups, short and peeking
 * reads. Each result is one its call may give; what the option flags and
 * the group memberships read back is what the calls before set.
 */
#define NL_JOIN 1
#define NL_LEAVE 2
#define NL_LIST 9
#define MODEL_GROUPS 64

struct model_sock {
	int fd, proto;
	unsigned int flags;     /* option flags by option number */
	unsigned char groups[MODEL_GROUPS + 1];
	int groups_known;
};

static const int sock_protos[] = { P_ROUTE, 2, P_SOCK_DIAG, P_XFRM, P_AUDIT, P_CONNECTOR, 15, P_GENERIC };

static int allowed(int err, const int *errs)
{
	for (; *errs; errs++)
		if (err == *errs)
			return 1;
	return 0;
}

static void model_open(struct model_sock *m)
{
	m->proto = sock_protos[below(sizeof(sock_protos) / sizeof(sock_protos[0]))];
	m->fd = socket(AF_NL, chance(50) ? SOCK_RAW : SOCK_DGRAM, m->proto);
	m->flags = 0;
	memset(m->groups, 0, sizeof(m->groups));
	m->groups_known = 1;
	CHECK(m->fd >= 0, "socket of protocol %d: %s", m->proto, strerror(errno));
}

static void check_groups(struct model_sock *m)
{
	unsigned int words[8] = { 0 };
	socklen_t len = sizeof(words);

	if (!m->groups_known || getsockopt(m->fd, SOL_NL, NL_LIST, words, &len) < 0)
		return;
	CHECK(len % 4 == 0, "protocol %d: group list of %u bytes", m->proto, len);
	for (int g = 1; g <= MODEL_GROUPS && (unsigned int)(g - 1) / 32 < len / 4 && (g - 1) / 32 < 8; g++) {
		int bit = (words[(g - 1) / 32] >> ((g - 1) % 32)) & 1;
		joined_checked += bit;
		CHECK(bit == m->groups[g], "protocol %d: group %d listed %d, joined %d", m->proto, g, bit, m->groups[g]);
	}
	struct nl_addr a;
	socklen_t alen = sizeof(a);
	if (getsockname(m->fd, (struct sockaddr *)&a, &alen) == 0)
		CHECK(a.nl_groups == words[0], "protocol %d: name's groups %#x, listed %#x", m->proto, a.nl_groups,
		      words[0]);
}

static void socket_call(struct model_sock *m)
{
	static const int set_errs[] = { ENOPROTOOPT, EINVAL, EPERM, ENOENT, 0 };
	static const int get_errs[] = { ENOPROTOOPT, EINVAL, 0 };
	static const int bind_errs[] = { EINVAL, EPERM, EADDRINUSE, ENOENT, 0 };
	static const int connect_errs[] = { EINVAL, EPERM, 0 };
	static const int send_errs[] = { EPERM, ECONNREFUSED, EAGAIN, EINVAL, 0 };
	static const int recv_errs[] = { EAGAIN, ENOBUFS, 0 };
	unsigned char buf[64];
	int r;

	socket_calls++;
	switch (below(7)) {
	case 0: { /* set an option */
		int opt = (int)below(13), val = chance(50) ? (int)below(2) : (int)below(MODEL_GROUPS + 8);
		socklen_t len = chance(85) ? 4 : below(9);
		memcpy(buf, &val, 4);
		memset(buf + 4, 0, 4);
		r = setsockopt(m->fd, chance(97) ? SOL_NL : (int)(2 + below(300)), opt, buf, len) < 0 ? -errno : 0;
		if (r)
			CHECK(allowed(-r, set_errs), "protocol %d: set option %d to %d (length %u): %d", m->proto, opt, val,
			      len, r);
		if (len < 4)
			val = 0;
		if (!r && (opt == 3 || opt == 4 || opt == 5 || opt == 8 || opt == 10))
			m->flags = val ? m->flags | 1u << opt : m->flags & ~(1u << opt);
		if (!r && (opt == NL_JOIN || opt == NL_LEAVE) && val >= 1 && val <= MODEL_GROUPS)
			m->groups[val] = opt == NL_JOIN;
		if (!r && (opt == NL_JOIN || opt == NL_LEAVE) && val > MODEL_GROUPS)
			m->groups_known = 0;
		break;
	}
	case 1: { /* read an option back */
		int opt = (int)below(13), val = -1;
		socklen_t len = chance(85) ? 4 : below(9);
		r = getsockopt(m->fd, SOL_NL, opt, &val, &len) < 0 ? -errno : 0;
		if (r)
			CHECK(allowed(-r, get_errs), "protocol %d: get option %d: %d", m->proto, opt, r);
		else if (opt == 3 || opt == 4 || opt == 5 || opt == 10)
			CHECK(len == 4 && val == !!(m->flags & 1u << opt), "protocol %d: option %d reads %d (length %u), set %d",
			      m->proto, opt, val, len, !!(m->flags & 1u << opt));
		break;
	}
	case 2: { /* bind */
		struct nl_addr a = { chance(95) ? AF_NL : (unsigned short)below(32), 0,
				     chance(70) ? 0 : chance(50) ? (unsigned int)getpid() : rnd(),
				     chance(50) ? 0 : chance(50) ? 1u << below(32) : rnd() };
		socklen_t len = chance(90) ? sizeof(a) : below(16);
		r = bind(m->fd, (struct sockaddr *)&a, len) < 0 ? -errno : 0;
		if (r)
			CHECK(allowed(-r, bind_errs), "protocol %d: bind port %u groups %#x length %u: %d", m->proto, a.nl_pid,
			      a.nl_groups, len, r);
		else
			for (int g = 1; g <= 32; g++)
				m->groups[g] = (a.nl_groups >> (g - 1)) & 1;
		break;
	}
	case 3: { /* connect */
		struct nl_addr a = { chance(20) ? 0 : AF_NL, 0, chance(70) ? 0 : rnd(), chance(70) ? 0 : rnd() };
		socklen_t len = chance(90) ? sizeof(a) : below(16);
		r = connect(m->fd, (struct sockaddr *)&a, len) < 0 ? -errno : 0;
		if (r)
			CHECK(allowed(-r, connect_errs), "protocol %d: connect port %u groups %#x length %u: %d", m->proto,
			      a.nl_pid, a.nl_groups, len, r);
		break;
	}
	case 4: { /* a send to a random port or group */
		struct nl_hdr h = { sizeof(h), (unsigned short)(16 + below(8)), 0, 1, 0 };
		struct nl_addr a = { AF_NL, 0, chance(50) ? 0 : rnd(), chance(70) ? 0 : 1u << below(32) };
		r = sendto(m->fd, &h, sizeof(h), MSG_DONTWAIT, (struct sockaddr *)&a, sizeof(a)) < 0 ? -errno : 0;
		if (r)
			CHECK(allowed(-r, send_errs), "protocol %d: send to port %u groups %#x: %d", m->proto, a.nl_pid,
			      a.nl_groups, r);
		break;
	}
	case 5: { /* a short, peeking or truncating read */
		int flags = MSG_DONTWAIT | (chance(30) ? MSG_PEEK : 0) | (chance(30) ? MSG_TRUNC : 0);
		r = (int)recv(m->fd, buf, below(sizeof(buf)), flags);
		if (r < 0)
			CHECK(allowed(errno, recv_errs), "protocol %d: receive: %s", m->proto, strerror(errno));
		break;
	}
	default:
		check_groups(m);
		if (chance(20)) {
			close(m->fd);
			model_open(m);
		}
		break;
	}
}

static void run_socket_calls(int count)
{
	struct model_sock ms[4];

	for (int i = 0; i < 4; i++)
		model_open(&ms[i]);
	for (int i = 0; i < count; i++) {
		struct model_sock *m = &ms[below(4)];
		if (m->fd >= 0)
			socket_call(m);
	}
	for (int i = 0; i < 4; i++) {
		check_groups(&ms[i]);
		close(ms[i].fd);
	}
}

/* As root in a namespace of its own: what the services change goes with it. */
static int phase_own_namespace(int count)
{
	phase = "own namespace";
	if (unshare(CLONE_NEWNET) < 0) {
		fail("unshare(CLONE_NEWNET): %s", strerror(errno));
		return 1;
	}
	const struct target *ts[] = { &route, &generic, &sock_diag, &xfrm };
	for (size_t i = 0; i < sizeof(ts) / sizeof(ts[0]); i++)
		run_target(ts[i], count);
	run_socket_calls(count);
	return failures != 0;
}

/* Without privileges in the initial namespace: every service, audit and the connector too. */
static int phase_unprivileged(int count)
{
	phase = "unprivileged";
	if (setgroups(0, NULL) < 0 || setgid(65534) < 0 || setuid(65534) < 0) {
		fail("dropping privileges: %s", strerror(errno));
		return 1;
	}
	/* Sending to a routing group needs the administration capability. */
	struct conn c;
	if (open_conn(&c, P_ROUTE) == 0) {
		struct nl_hdr h = { sizeof(h), 16 + 2, F_REQUEST, 1, 0 };
		struct nl_addr to = { AF_NL, 0, 0, 1 };
		ssize_t r = sendto(c.fd, &h, sizeof(h), 0, (struct sockaddr *)&to, sizeof(to));
		CHECK(r < 0 && errno == EPERM, "unprivileged send to a routing group gave %zd/%d", r, errno);
		close(c.fd);
	}
	const struct target *ts[] = { &route, &generic, &sock_diag, &xfrm, &audit, &connector };
	for (size_t i = 0; i < sizeof(ts) / sizeof(ts[0]); i++)
		run_target(ts[i], count);
	run_socket_calls(count);
	return failures != 0;
}

static int run_phase(int (*fn)(int), int count, const char *name, unsigned int index)
{
	pid_t pid = fork();

	if (pid == 0) {
		rs ^= (index + 1) * 0x2545f4914f6cdd1dULL; /* each phase its own sequence */
		int ret = fn(count);
		out("netlink_fuzz: %s: %d messages per service: %lu sends, %lu acknowledgements, %lu errors, %lu dumps; "
		    "%lu socket calls, %lu joined groups read back\n",
		    name, count, sends, acks, error_answers, dump_ends, socket_calls, joined_checked);
		char line[512];
		int n = snprintf(line, sizeof(line), "netlink_fuzz: %s: errors by number:", name);
		for (int e = 1; e <= HIGHEST_ERRNO && n < (int)sizeof(line) - 16; e++)
			if (by_errno[e])
				n += snprintf(line + n, sizeof(line) - (size_t)n, " %d:%lu", e, by_errno[e]);
		out("%s\n", line);
		_exit(ret);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		fail("%s: fork or wait: %s", name, strerror(errno));
		return 1;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		fail("%s: child ended with status %#x", name, status);
		return 1;
	}
	return 0;
}

/* ---- what must be back afterwards ---- */

struct counts {
	long netlink_lines, netlink_socks;
};

static void read_counts(struct counts *k)
{
	char line[512];
	FILE *f;

	memset(k, 0, sizeof(*k));
	if ((f = fopen("/proc/net/netlink", "r"))) {
		while (fgets(line, sizeof(line), f))
			k->netlink_lines++;
		fclose(f);
	}
	if ((f = fopen("/proc/net/protocols", "r"))) {
		while (fgets(line, sizeof(line), f)) {
			char name[32];
			long size, socks;
			if (sscanf(line, "%31s %ld %ld", name, &size, &socks) == 3 && !strcmp(name, "NETLINK"))
				k->netlink_socks = socks;
		}
		fclose(f);
	}
}

static int counts_back(const struct counts *before, const struct counts *now)
{
	return now->netlink_lines <= before->netlink_lines && now->netlink_socks <= before->netlink_socks;
}

int main(int argc, char **argv)
{
	unsigned long seed = argc > 1 ? strtoul(argv[1], NULL, 0) : 1;
	int count = argc > 2 ? atoi(argv[2]) : 1000;
	struct counts before, now;
	struct stat st;
	int mounted = 0;

	if (stat("/proc/self/stat", &st) != 0) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	rs = 0x9e3779b97f4a7c15ULL ^ seed;
	read_counts(&before);
	CHECK(before.netlink_lines > 1 && before.netlink_socks > 0, "counts before: %ld lines, %ld sockets",
	      before.netlink_lines, before.netlink_socks);

	run_phase(phase_own_namespace, count, "own namespace", 0);
	run_phase(phase_unprivileged, count, "unprivileged", 1);

	/* Released sockets and buffers go after grace periods and deferred work: wait for them. */
	for (int i = 0; i < 100; i++) {
		read_counts(&now);
		if (counts_back(&before, &now))
			break;
		usleep(100000);
	}
	CHECK(counts_back(&before, &now),
	      "left behind: /proc/net/netlink %ld lines (%ld before), %ld netlink sockets (%ld before)",
	      now.netlink_lines, before.netlink_lines, now.netlink_socks, before.netlink_socks);
	if (mounted)
		umount2("/proc", MNT_DETACH);
	if (failures) {
		out("netlink_fuzz: %d failures\n", failures);
		return 1;
	}
	out("netlink_fuzz: passed\n");
	return 0;
}
