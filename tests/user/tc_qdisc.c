/*
 * Queueing disciplines from a program, as a traffic-control tool would set
 * them up, inside a network namespace of its own: the default discipline
 * of "lo" listed; a pfifo added as the root, listed back with its limit,
 * its counters moving as frames go out through a packet socket and its
 * drops counted once its limit is 0; a blackhole replacing it, which drops
 * every frame and says success; deleting the root bringing the default
 * back; a table of malformed requests and the errors they get; and
 * /proc/net/psched. Prints "tc_qdisc: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "proc_mount.h"

#define AF_NL 16
#define NL_ROUTE 0
#define AF_PKT 17

/* Laid out as the kernel's struct sockaddr_nl, 12 bytes. A zero nl_pid addresses the kernel
   itself. */
struct nl_addr {
	unsigned short nl_family, nl_pad;
	unsigned int nl_pid, nl_groups;
};
/* Laid out as struct nlmsghdr, 16 bytes. len counts this header and everything after it. */
struct nl_hdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_attr {
	unsigned short len, type;
};
struct tc_msg {
	unsigned char family, pad1;
	unsigned short pad2;
	int ifindex;
	unsigned int handle, parent, info;
};
struct ll_addr {
	unsigned short family;
	unsigned short protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen;
	unsigned char addr[8];
};

#define F_REQUEST 0x1
#define F_MULTI 0x2
#define F_ACK 0x4
#define F_ECHO 0x8
/* The same bits as F_REPLACE | F_EXCL: 0x100 | 0x200 = 0x300. The request type decides which
   reading applies, a get dumping and a new replacing or excluding. */
#define F_DUMP 0x300
#define F_REPLACE 0x100
#define F_EXCL 0x200
#define F_CREATE 0x400
#define T_ERROR 2
#define T_DONE 3
#define M_NEWQDISC 36
#define M_DELQDISC 37
#define M_GETQDISC 38
#define M_NEWTCLASS 40
#define M_NEWTFILTER 44
#define M_DELTFILTER 45
#define M_NEWACTION 48

#define A_KIND 1
#define A_OPTIONS 2
#define A_STATS2 7
#define A_STAB 8
#define S_BASIC 1
#define S_QUEUE 3

#define H_ROOT 0xFFFFFFFFu

static int failures;

/* Records the failure and returns, so the test carries on; main turns the count into the exit
   status. */
static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("tc_qdisc: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/* The message arguments are evaluated only after the condition has failed, so they can print errno
   or values that the condition itself filled in. The do-while makes it one statement, usable under
   an if without braces. */
#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

struct req {
	/* The union gives the bytes the alignment of a header. put_attr does not check for room; the
	   longest request built here is 76 bytes (36 of headers, 12 of kind, 28 of size table). */
	union {
		struct nl_hdr h;
		char buf[512];
	};
};

/* Starts a request of 36 bytes, 16 of netlink header and 20 of tc_msg; put_attr then appends at
   h.len. F_ACK is set each time because transact waits for the acknowledgement. Clearing the whole
   buffer also zeroes the padding between attributes. */
static struct tc_msg *req_init(struct req *r, unsigned short type, unsigned short flags, int index,
			       unsigned int handle, unsigned int parent)
{
	memset(r, 0, sizeof(*r));
	r->h.len = sizeof(struct nl_hdr) + sizeof(struct tc_msg);
	r->h.type = type;
	r->h.flags = F_REQUEST | F_ACK | flags;
	struct tc_msg *t = (struct tc_msg *)(r->buf + sizeof(struct nl_hdr));
	t->ifindex = index;
	t->handle = handle;
	t->parent = parent;
	return t;
}

/* Appends one attribute. Its own len leaves out the padding while the message length includes it:
   "pfifo" with its NUL is 6 bytes, so a->len is 10 and h.len grows by 12. With len 0, data may be
   NULL, and the caller can use the bare header as a nest and set its length later. */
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

static void put_str(struct req *r, unsigned short type, const char *s)
{
	put_attr(r, type, s, (int)strlen(s) + 1);
}

/* Shared by transact and dump_qdiscs, so that each request has its own number and a reply left
   over from an earlier one is recognised and skipped. */
static unsigned int seq_no = 100;

/* Sends a request; the error of its acknowledgement (0 for success). */
static int transact(int fd, struct req *r)
{
	r->h.seq = ++seq_no;
	struct nl_addr k = { AF_NL, 0, 0, 0 };
	/* Local failures are moved away from the kernel's answers, -1000 - errno for sending and -2000
	   - errno for receiving, so neither can pass for an expected -EINVAL or -ENOENT. */
	if (sendto(fd, r->buf, r->h.len, 0, (struct sockaddr *)&k, sizeof(k)) < 0)
		return -1000 - errno;
	char buf[8192];
	/* Reads until the acknowledgement with this sequence number arrives, and blocks until then.
	   Other records, such as the qdisc a get answers with, are passed over. */
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n < (ssize_t)sizeof(struct nl_hdr))
			return -2000 - errno;
		/* Messages start on 4-byte boundaries. The test of len against the header size also keeps
		   a zero length from looping for ever. */
		for (struct nl_hdr *h = (struct nl_hdr *)buf; (char *)h < buf + n && h->len >= sizeof(*h);
		     h = (struct nl_hdr *)((char *)h + ((h->len + 3) & ~3u))) {
			/* An acknowledgement is a T_ERROR message whose payload starts with the error: 0 or a
			   negative errno. */
			if (h->seq == r->h.seq && h->type == T_ERROR)
				return *(int *)(h + 1);
		}
	}
}

/* What a qdisc record says. */
struct qdisc {
	unsigned int handle, parent;
	char kind[16];
	int has_options;
	unsigned int limit; /* the fifos' option */
	/* When this is 0 the counters below are 0 as well, since parse_qdisc clears the record first. */
	int has_stats;
	unsigned long long bytes;
	unsigned int packets, qlen, drops;
};

/* Walks the attributes after the tc_msg, and those nested in A_STATS2, skipping types it does not
   know. h->len must lie within the received data. */
static void parse_qdisc(struct nl_hdr *h, struct qdisc *q)
{
	struct tc_msg *t = (struct tc_msg *)(h + 1);
	memset(q, 0, sizeof(*q));
	q->handle = t->handle;
	q->parent = t->parent;
	/* Signed on purpose: the last attribute's padding may take it below zero. With 10 bytes left
	   and a length of 10, 12 are subtracted, and -2 ends the loop. */
	int rem = (int)h->len - (int)(sizeof(*h) + sizeof(*t));
	struct nl_attr *a = (struct nl_attr *)(t + 1);
	while (rem >= (int)sizeof(*a) && a->len >= sizeof(*a) && a->len <= rem) {
		unsigned short type = a->type & 0x3fff; /* without the nesting flags */
		if (type == A_KIND)
			snprintf(q->kind, sizeof(q->kind), "%s", (char *)(a + 1));
		else if (type == A_OPTIONS) {
			q->has_options = 1;
			/* 4 bytes of attribute header and a 4-byte limit. Options of another size leave the
			   limit at 0. */
			if (a->len == 8)
				memcpy(&q->limit, a + 1, 4);
		} else if (type == A_STATS2) {
			q->has_stats = 1;
			int r2 = a->len - (int)sizeof(*a);
			struct nl_attr *s = a + 1;
			while (r2 >= (int)sizeof(*s) && s->len >= sizeof(*s) && s->len <= r2) {
				/* A 64-bit byte count, then a 32-bit packet count. They are copied with memcpy
				   because attributes are aligned to 4 bytes only. */
				if (s->type == S_BASIC && s->len >= 4 + 12) {
					memcpy(&q->bytes, s + 1, 8);
					memcpy(&q->packets, (char *)(s + 1) + 8, 4);
				} else if (s->type == S_QUEUE && s->len >= 4 + 20) {
					/* Five 32-bit words: the queue length comes first and the drops third, hence
					   offset 8. */
					memcpy(&q->qlen, s + 1, 4);
					memcpy(&q->drops, (char *)(s + 1) + 8, 4);
				}
				int l = (s->len + 3) & ~3;
				r2 -= l;
				s = (struct nl_attr *)((char *)s + l);
			}
		}
		int l = (a->len + 3) & ~3;
		rem -= l;
		a = (struct nl_attr *)((char *)a + l);
	}
}

/* Lists the qdiscs of device index; the number found, up to max. */
static int dump_qdiscs(int fd, int index, struct qdisc *out, int max)
{
	struct req r;
	/* No device is named in the request; the records are filtered by ifindex as they are read. */
	req_init(&r, M_GETQDISC, F_DUMP, 0, 0, 0);
	/* The T_DONE record ends a dump, so the acknowledgement that req_init asks for is not needed. */
	r.h.flags &= (unsigned short)~F_ACK;
	r.h.seq = ++seq_no;
	struct nl_addr k = { AF_NL, 0, 0, 0 };
	if (sendto(fd, r.buf, r.h.len, 0, (struct sockaddr *)&k, sizeof(k)) < 0) {
		fail("dump: sendto: %s", strerror(errno));
		return 0;
	}
	int found = 0;
	char buf[16384];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			fail("dump: recv: %s", strerror(errno));
			return found;
		}
		for (struct nl_hdr *h = (struct nl_hdr *)buf; (char *)h < buf + n && h->len >= sizeof(*h);
		     h = (struct nl_hdr *)((char *)h + ((h->len + 3) & ~3u))) {
			if (h->seq != r.h.seq)
				continue;
			if (h->type == T_DONE)
				return found;
			if (h->type == T_ERROR) {
				fail("dump: error %d", *(int *)(h + 1));
				return found;
			}
			if (h->type != M_NEWQDISC || !(h->flags & F_MULTI)) {
				fail("dump: record type %u flags %#x", h->type, h->flags);
				continue;
			}
			/* Once out is full, further records are still read up to T_DONE, which leaves none of
			   this dump queued on the socket. */
			if (((struct tc_msg *)(h + 1))->ifindex == index && found < max)
				parse_qdisc(h, &out[found++]);
		}
	}
}

/* The root qdisc of device index as a dump shows it; 0 when not found. */
static int root_qdisc(int fd, int index, struct qdisc *q)
{
	struct qdisc all[8];
	int n = dump_qdiscs(fd, index, all, 8);
	for (int i = 0; i < n; i++) {
		if (all[i].parent == H_ROOT) {
			*q = all[i];
			return 1;
		}
	}
	/* *q is left as it was, so a caller that ignores the result goes on seeing its previous
	   values. */
	return 0;
}

/* Adds or changes the root qdisc, as flags say. A NULL kind or a negative limit leaves that
   attribute out, whereas a limit of 0 is sent as a real limit. Returns what transact does. */
static int add_qdisc(int fd, unsigned short flags, int index, unsigned int handle, const char *kind, int limit)
{
	struct req r;
	req_init(&r, M_NEWQDISC, flags, index, handle, H_ROOT);
	if (kind)
		put_str(&r, A_KIND, kind);
	if (limit >= 0) {
		unsigned int l = (unsigned int)limit;
		put_attr(&r, A_OPTIONS, &l, 4);
	}
	return transact(fd, &r);
}

/* Sends count frames out of device index through a packet socket; how many were accepted. */
static int send_frames(int index, int count)
{
	/* Protocol 0 makes the socket receive nothing; it is used for sending only. */
	int fd = socket(AF_PKT, SOCK_RAW, 0);
	if (fd < 0) {
		fail("socket(AF_PACKET): %s", strerror(errno));
		return 0;
	}
	struct ll_addr to;
	memset(&to, 0, sizeof(to));
	to.family = AF_PKT;
	/* Stored little-endian this gives the bytes 88 b5, the same as frame[12] and frame[13] below. */
	to.protocol = 0xb588; /* a local experimental ethertype, network order */
	to.ifindex = index;
	to.halen = 6;
	/* A 14-byte Ethernet header and 46 bytes of payload. The byte counter checked later depends on
	   this size: 3 frames make 180. */
	unsigned char frame[60];
	memset(frame, 0, sizeof(frame));
	frame[12] = 0x88;
	frame[13] = 0xb5;
	int sent = 0;
	/* A drop that the qdisc reports makes sendto fail, so the result tells a refusing qdisc from
	   one that drops and reports success. */
	for (int i = 0; i < count; i++)
		if (sendto(fd, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(frame))
			sent++;
	close(fd);
	return sent;
}

static int lo_index(void)
{
	/* Padded to the 40 bytes of struct ifreq on a 64-bit system, as the kernel copies the whole
	   structure. */
	struct {
		char name[16];
		int index;
		char pad[20];
	} ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	int fd = socket(AF_NL, SOCK_RAW, NL_ROUTE);
	int ok = ioctl(fd, 0x8933 /* SIOCGIFINDEX */, &ifr);
	close(fd);
	return ok == 0 ? ifr.index : -1;
}

static void bring_lo_up(void)
{
	struct {
		char name[16];
		short flags;
		char pad[22];
	} ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	int fd = socket(AF_NL, SOCK_RAW, NL_ROUTE);
	CHECK(ioctl(fd, 0x8913 /* SIOCGIFFLAGS */, &ifr) == 0, "SIOCGIFFLAGS: %s", strerror(errno));
	/* Bit 0 is IFF_UP. The flags are read first so that the others are kept. */
	ifr.flags |= 1;
	CHECK(ioctl(fd, 0x8914 /* SIOCSIFFLAGS */, &ifr) == 0, "SIOCSIFFLAGS: %s", strerror(errno));
	close(fd);
}

/* The steps build on one another, each finding the root that the last one left. A handle has its
   major number in the upper 16 bits, so 0x10000 is qdisc 1: and 0x20000 is 2:. */
static void qdiscs_listed_and_counting(int fd, int lo)
{
	printf("tc_qdisc: default, pfifo, blackhole, delete\n");
	struct qdisc q;

	CHECK(root_qdisc(fd, lo, &q), "no root qdisc listed for lo");
	CHECK(!strcmp(q.kind, "noqueue") && q.handle == 0, "lo's default root is %s %#x", q.kind, q.handle);

	/* A pfifo of 5 packets as the root. */
	int err = add_qdisc(fd, F_CREATE | F_EXCL, lo, 0x10000, "pfifo", 5);
	CHECK(err == 0, "add root pfifo 1: = %d", err);
	CHECK(root_qdisc(fd, lo, &q), "pfifo not listed");
	CHECK(!strcmp(q.kind, "pfifo") && q.handle == 0x10000 && q.has_options && q.limit == 5 && q.has_stats,
	      "listed: %s %#x options %d limit %u stats %d", q.kind, q.handle, q.has_options, q.limit, q.has_stats);
	CHECK(q.packets == 0 && q.drops == 0, "a new pfifo counted %u packets, %u drops", q.packets, q.drops);

	CHECK(send_frames(lo, 3) == 3, "frames through pfifo refused");
	/* If no root were listed, q would keep the 0 packets read before and the next check would
	   fail. */
	root_qdisc(fd, lo, &q);
	CHECK(q.packets == 3 && q.bytes == 180 && q.drops == 0, "after 3 frames: %u packets %llu bytes %u drops",
	      q.packets, q.bytes, q.drops);

	/* The same handle again changes it: a limit of 0 drops everything. */
	err = add_qdisc(fd, 0, lo, 0x10000, "pfifo", 0);
	CHECK(err == 0, "change pfifo limit: = %d", err);
	CHECK(send_frames(lo, 2) == 0, "frames into a full pfifo were taken");
	root_qdisc(fd, lo, &q);
	/* A change keeps the same qdisc and its counters: still 3 packets, plus the 2 drops. */
	CHECK(q.limit == 0 && q.packets == 3 && q.drops == 2, "limit 0: limit %u, %u packets, %u drops", q.limit,
	      q.packets, q.drops);

	/* Replaced by a blackhole: every frame is taken and dropped. */
	err = add_qdisc(fd, F_CREATE | F_REPLACE, lo, 0x20000, "blackhole", -1);
	CHECK(err == 0, "replace with blackhole 2: = %d", err);
	CHECK(send_frames(lo, 4) == 4, "blackhole refused frames");
	root_qdisc(fd, lo, &q);
	CHECK(!strcmp(q.kind, "blackhole") && q.handle == 0x20000 && q.drops == 4 && q.packets == 0,
	      "blackhole: %s %#x, %u drops, %u packets", q.kind, q.handle, q.drops, q.packets);
	struct qdisc all[8];
	int n = dump_qdiscs(fd, lo, all, 8);
	CHECK(n == 1, "after the replacement %d qdiscs listed", n);

	/* A get with echo answers with the record. */
	struct req r;
	req_init(&r, M_GETQDISC, F_ECHO, lo, 0, H_ROOT);
	err = transact(fd, &r);
	CHECK(err == 0, "get root: = %d", err);

	/* Deleting the root brings back the default. */
	req_init(&r, M_DELQDISC, 0, lo, 0x20000, H_ROOT);
	err = transact(fd, &r);
	CHECK(err == 0, "delete root: = %d", err);
	CHECK(root_qdisc(fd, lo, &q) && !strcmp(q.kind, "noqueue") && q.handle == 0,
	      "after the deletion the root is %s %#x", q.kind, q.handle);
}

/* One malformed or refused request and its answer. */
struct bad_case {
	const char *name;
	unsigned short type, flags;
	/* The index of lo is known only at run time, while the table is constant. */
	int ifindex; /* 0: lo */
	unsigned int handle, parent;
	const char *kind;
	int optlen; /* bytes of TCA_OPTIONS, -1 none */
	/* Nonzero cuts the message to 8 bytes after the netlink header. */
	int short_header;
	int stab_base_len; /* bytes of a TCA_STAB base, 0 none */
	int expect;
};

/* Each row must be refused and leave pfifo 1: in place, because later rows collide with it, try to
   change it or name it as their parent. A row wrongly accepted can therefore make later ones fail
   too. */
static void malformed_requests(int fd, int lo)
{
	printf("tc_qdisc: malformed requests\n");
	/* An existing root 1: to collide with. */
	CHECK(add_qdisc(fd, F_CREATE, lo, 0x10000, "pfifo", 10) == 0, "add root pfifo for the table");
	static const struct bad_case cases[] = {
		{ "unknown kind", M_NEWQDISC, F_CREATE | F_REPLACE, 0, 0x30000, H_ROOT, "nosuchq", -1, 0, 0, -ENOENT },
		{ "handle with a minor", M_NEWQDISC, F_CREATE | F_REPLACE, 0, 0x30005, H_ROOT, "pfifo", -1, 0, 0, -EINVAL },
		{ "no such device", M_NEWQDISC, F_CREATE, 9999, 0x30000, H_ROOT, "pfifo", -1, 0, 0, -ENODEV },
		{ "header cut short", M_NEWQDISC, F_CREATE, 0, 0, H_ROOT, "pfifo", -1, 1, 0, -EINVAL },
		{ "3-byte fifo options", M_NEWQDISC, F_CREATE | F_REPLACE, 0, 0x30000, H_ROOT, "pfifo", 3, 0, 0, -EINVAL },
		{ "mq on one queue", M_NEWQDISC, F_CREATE | F_REPLACE, 0, 0x30000, H_ROOT, "mq", -1, 0, 0, -EOPNOTSUPP },
		{ "new root without create", M_NEWQDISC, F_REPLACE, 0, 0x30000, H_ROOT, "pfifo", -1, 0, 0, -ENOENT },
		{ "existing root, no replace", M_NEWQDISC, F_CREATE, 0, 0x30000, H_ROOT, "pfifo", -1, 0, 0, -EEXIST },
		{ "change with excl", M_NEWQDISC, F_EXCL, 0, 0x10000, H_ROOT, "pfifo", -1, 0, 0, -EEXIST },
		{ "change to another kind", M_NEWQDISC, 0, 0, 0x10000, H_ROOT, "bfifo", -1, 0, 0, -EINVAL },
		{ "no parent, no handle", M_NEWQDISC, F_CREATE, 0, 0, 0, "pfifo", -1, 0, 0, -EINVAL },
		{ "size table base too short", M_NEWQDISC, 0, 0, 0x10000, H_ROOT, "pfifo", -1, 0, 20, -ERANGE },
		{ "parent that does not exist", M_NEWQDISC, F_CREATE, 0, 0x30000, 0x70001, "pfifo", -1, 0, 0, -ENOENT },
		{ "delete without a parent", M_DELQDISC, 0, 0, 0x10000, 0, NULL, -1, 0, 0, -EINVAL },
		{ "delete, handle mismatch", M_DELQDISC, 0, 0, 0x50000, H_ROOT, NULL, -1, 0, 0, -EINVAL },
		{ "get of a missing handle", M_GETQDISC, 0, 0, 0x60000, 0, NULL, -1, 0, 0, -ENOENT },
		{ "class of a classless qdisc", M_NEWTCLASS, F_CREATE, 0, 0x10001, 0x10000, NULL, -1, 0, 0, -EINVAL },
		{ "filter on a classless qdisc", M_NEWTFILTER, F_CREATE, 0, 0, 0x10000, "u32", -1, 0, 0, -EINVAL },
		{ "filter, prio 0, no create", M_NEWTFILTER, 0, 0, 0, 0x10000, "u32", -1, 0, 0, -ENOENT },
		{ "filter flush, protocol set", M_DELTFILTER, 0, 0, 0, 0x10000, NULL, -1, 0, 0, -ENOENT },
		{ "action without a list", M_NEWACTION, F_CREATE, 0, 0, 0, NULL, -1, 0, 0, -EINVAL },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct bad_case *c = &cases[i];
		struct req r;
		struct tc_msg *t = req_init(&r, c->type, c->flags, c->ifindex ? c->ifindex : lo, c->handle, c->parent);
		/* The row is picked by its name, so this string and the table's must change together. The
		   other M_NEWTFILTER row keeps info at 0, which means priority 0. */
		if (c->type == M_NEWTFILTER && !strcmp(c->name, "filter on a classless qdisc"))
			t->info = (1u << 16) | 0x0300; /* prio 1, every protocol */
		/* The upper half of info is the priority, here 0, and the lower half the protocol in
		   network order. */
		if (c->type == M_DELTFILTER)
			t->info = 0x0300;
		if (c->type == M_NEWACTION) {
			/* The 4-byte action header, and no TCA_ACT_TAB. */
			r.h.len = sizeof(struct nl_hdr) + 4;
		}
		if (c->kind)
			put_str(&r, A_KIND, c->kind);
		if (c->optlen >= 0) {
			static const unsigned char zeros[8];
			put_attr(&r, A_OPTIONS, zeros, c->optlen);
		}
		/* A nest is written as an empty attribute, its content is appended, and its length is then
		   set to cover both: 4 + 4 + 20 = 28 bytes for the 20-byte base. */
		if (c->stab_base_len) {
			struct nl_attr *nest = put_attr(&r, A_STAB, NULL, 0);
			static const unsigned char zeros[24];
			put_attr(&r, 1, zeros, c->stab_base_len);
			nest->len = (unsigned short)((r.buf + r.h.len) - (char *)nest);
		}
		/* Has to come after the attributes, since each of them adds to h.len. The message ends up
		   24 bytes long, short of the 36 that the two headers need. */
		if (c->short_header)
			r.h.len = sizeof(struct nl_hdr) + 8;
		int err = transact(fd, &r);
		CHECK(err == c->expect, "%s: = %d, expected %d", c->name, err, c->expect);
	}
	/* The default root cannot be deleted. */
	struct req r;
	/* Handle 0 names no particular qdisc, so the request applies to whatever root is there: first
	   the pfifo, then the default. */
	req_init(&r, M_DELQDISC, 0, lo, 0, H_ROOT);
	CHECK(transact(fd, &r) == 0, "delete the pfifo root");
	req_init(&r, M_DELQDISC, 0, lo, 0, H_ROOT);
	int err = transact(fd, &r);
	CHECK(err == -ENOENT, "deleting the default root: = %d", err);
}

static void psched_file(void)
{
	printf("tc_qdisc: /proc/net/psched\n");
	char buf[128] = "";
	int fd = open("/proc/net/psched", O_RDONLY);
	CHECK(fd >= 0, "open /proc/net/psched: %s", strerror(errno));
	if (fd < 0)
		return;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	/* After a failed or empty read the buffer becomes an empty string, which the check below
	   rejects. */
	buf[n > 0 ? n : 0] = 0;
	unsigned int a, b, c, d;
	/* The fields are hexadecimal, so 1000 appears as 000003e8. The length of 36 is four fields of
	   8 digits, three spaces and a newline. */
	CHECK(sscanf(buf, "%x %x %x %x", &a, &b, &c, &d) == 4 && a == 1000 && b == 64 && c == 1000000 && d > 0 &&
		      strlen(buf) == 36,
	      "psched reads '%s'", buf);
}

int main(void)
{
	/* Must come before any socket is opened, as a socket stays in the namespace it was created in. */
	if (unshare(CLONE_NEWNET) != 0) {
		fail("unshare(CLONE_NEWNET): %s", strerror(errno));
		return 1;
	}
	/* In a new namespace lo starts down, and frames cannot be sent through it until it is up. */
	bring_lo_up();
	int lo = lo_index();
	CHECK(lo > 0, "no lo");
	int fd = socket(AF_NL, SOCK_RAW, NL_ROUTE);
	if (fd < 0) {
		fail("socket(NETLINK_ROUTE): %s", strerror(errno));
		return 1;
	}
	qdiscs_listed_and_counting(fd, lo);
	malformed_requests(fd, lo);
	close(fd);
	proc_mount();
	psched_file();
	proc_unmount();
	if (failures == 0)
		printf("tc_qdisc: passed\n");
	return failures ? 1 : 0;
}
