/*
 * Network devices from a program, inside a network namespace of its own:
 * only "lo" exists there and it is down; a link dump lists it; a table of
 * well-formed and malformed link requests and the answers they get; an MTU
 * change, bringing the device up, renaming it while up and down; the
 * device ioctls; /proc/net/dev; and a user without privileges, who may read
 * but not change. Prints "rtnl_link: passed" when every check held.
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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define AF_NL 16
#define NL_ROUTE 0

/* nl_pid 0 addresses the kernel, as in the sends below; nl_groups is a bit mask of multicast
   groups, which check_nsid uses to listen. */
struct nl_addr {
	unsigned short nl_family, nl_pad;
	unsigned int nl_pid, nl_groups;
};
/* len counts this 16-byte header and what follows it. The next message in a buffer starts at len
   rounded up to four. */
struct nl_hdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_err {
	int error;
	struct nl_hdr msg;
};
/* len includes these four bytes but not the padding behind the data, so a 7-byte attribute takes 8
   bytes in the message. */
struct nl_attr {
	unsigned short len, type;
};
/* change is the mask of the bits in flags that a request sets or clears. With both zero, the
   request leaves the device's flags alone. */
struct if_info {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned int flags, change;
};

#define F_REQUEST 0x1
#define F_MULTI 0x2
#define F_ACK 0x4
#define F_DUMP 0x300
/* The bit overlaps F_DUMP (0x300): it means "exclusive" on a new-link request and is half of the
   dump flag on a get request. */
#define F_EXCL 0x200
#define F_CREATE 0x400
#define T_ERROR 2
#define T_DONE 3
#define M_NEWLINK 16
#define M_DELLINK 17
#define M_GETLINK 18
#define M_SETLINK 19

#define A_IFNAME 3
#define A_MTU 4
#define A_ADDRESS 1
#define A_LINKINFO 18
#define A_AF_SPEC 26
#define A_GROUP 27
#define INFO_KIND 1

#define FL_UP 0x1
#define FL_LOOPBACK 0x8
#define FL_RUNNING 0x40

/* Counted rather than fatal, so later checks still run; main turns a nonzero count into exit
   status 1. A forked child would count in its own copy. */
static int failures;

/* Returns to the caller, so code that cannot go on after a failure has to leave by itself. */
static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("rtnl_link: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/* The message arguments are evaluated after the condition and only when it is false, so a
   strerror(errno) among them describes the call that just failed. */
#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

/* A request under construction. */
struct req {
	/* One buffer seen as header and as bytes. The put functions do not compare against 512, so a
	   request has to stay within it. */
	union {
		struct nl_hdr h;
		char buf[512];
	};
};

static void req_init(struct req *r, unsigned short type, unsigned short flags, int index,
		     unsigned int ifflags, unsigned int change)
{
	memset(r, 0, sizeof(*r));
	/* 16 + 16 = 32 bytes. Attributes are appended at h.len, so this has to be set before the first
	   put call. */
	r->h.len = sizeof(struct nl_hdr) + sizeof(struct if_info);
	r->h.type = type;
	r->h.flags = F_REQUEST | F_ACK | flags;
	struct if_info *ifi = (struct if_info *)(r->buf + sizeof(struct nl_hdr));
	ifi->index = index;
	ifi->flags = ifflags;
	ifi->change = change;
}

/* Appends an attribute whose length field says `len_field` and which carries `len` bytes. */
static struct nl_attr *put_attr_raw(struct req *r, unsigned short type, const void *data, int len, int len_field)
{
	/* h.len is a multiple of four here: it starts at 32 or 20, and the rounding below keeps it
	   aligned for the next attribute. */
	struct nl_attr *a = (struct nl_attr *)(r->buf + r->h.len);

	a->type = type;
	/* The claimed length goes into the attribute alone; h.len grows by what is really there. That
	   is how a test can send an attribute that lies about its size. */
	a->len = (unsigned short)len_field;
	if (len)
		memcpy(a + 1, data, (size_t)len);
	/* Rounds header plus data up to four: 2 bytes of data give 4 + 2 + 3 = 9, masked to 8. The
	   padding is zero from the initial memset. */
	r->h.len += (unsigned int)((sizeof(*a) + (size_t)len + 3) & ~3u);
	return a;
}

static void put_attr(struct req *r, unsigned short type, const void *data, int len)
{
	put_attr_raw(r, type, data, len, (int)sizeof(struct nl_attr) + len);
}

static void put_u32(struct req *r, unsigned short type, unsigned int v)
{
	put_attr(r, type, &v, 4);
}

static void put_str(struct req *r, unsigned short type, const char *s)
{
	/* The terminating zero is sent too: "lo" has 3 bytes of data and a length field of 7. */
	put_attr(r, type, s, (int)strlen(s) + 1);
}

static int route_socket(void)
{
	int fd = socket(AF_NL, SOCK_RAW, NL_ROUTE);

	if (fd < 0)
		fail("socket(NETLINK_ROUTE): %s", strerror(errno));
	return fd;
}

/* Raised before a request is sent, so transact can tell its own answer from one left over from an
   earlier request. */
static unsigned int seq_no = 100;

/* Sends a request and returns the error of its acknowledgement (0 for success). */
static int transact(int fd, struct req *r)
{
	r->h.seq = ++seq_no;
	struct nl_addr k = { AF_NL, 0, 0, 0 };
	/* Socket failures are moved out of the range of the answers the tables expect: a send failing
	   with errno 1 gives -1001, a failed receive -2000 - errno. */
	if (sendto(fd, r->buf, r->h.len, 0, (struct sockaddr *)&k, sizeof(k)) < 0)
		return -1000 - errno;
	char buf[8192];
	/* Messages with another sequence number or type are passed over until the acknowledgement
	   comes. The request must carry F_ACK, or a success would leave this loop blocked in recv. */
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		/* The cast keeps the comparison signed; against a plain sizeof, -1 from recv would become
		   a huge number and pass. */
		if (n < (ssize_t)sizeof(struct nl_hdr))
			return -2000 - errno;
		struct nl_hdr *h = (struct nl_hdr *)buf;
		if (h->seq != r->h.seq)
			continue;
		/* An acknowledgement has the same type as an error and carries error 0. */
		if (h->type == T_ERROR)
			return ((struct nl_err *)(h + 1))->error;
	}
}

/* What a link message says of one device. */
struct link {
	int index;
	unsigned int flags;
	unsigned short type;
	char name[32];
	unsigned int mtu;
	/* Set when the attribute has exactly 192 bytes of data; one of another size counts as absent. */
	int has_stats64;
};

/* Trusts h->len to lie within the received bytes; dump_links compares the two before it calls
   here. */
static void parse_link(struct nl_hdr *h, struct link *l)
{
	struct if_info *ifi = (struct if_info *)(h + 1);
	/* Whatever the message does not mention stays zero or an empty name. */
	memset(l, 0, sizeof(*l));
	l->index = ifi->index;
	l->flags = ifi->flags;
	l->type = ifi->type;
	int rem = (int)h->len - (int)(sizeof(*h) + sizeof(*ifi));
	struct nl_attr *a = (struct nl_attr *)(ifi + 1);
	/* The lower bound on a->len also guarantees progress: a length of 0 would make the step 0 and
	   the loop endless. The upper bound keeps the data inside the message. */
	while (rem >= (int)sizeof(*a) && a->len >= sizeof(*a) && a->len <= rem) {
		if (a->type == A_IFNAME)
			snprintf(l->name, sizeof(l->name), "%s", (char *)(a + 1));
		else if (a->type == A_MTU)
			memcpy(&l->mtu, a + 1, 4);
		else if (a->type == 23 && a->len == 4 + 192)
			l->has_stats64 = 1;
		/* The last attribute may lack its padding; rem then goes below zero, and being signed it
		   ends the loop. */
		int step = (a->len + 3) & ~3;
		rem -= step;
		a = (struct nl_attr *)((char *)a + step);
	}
}

/* Dumps every link; returns how many, filling up to max. */
static int dump_links(int fd, struct link *out, int max)
{
	struct req r;
	memset(&r, 0, sizeof(r));
	r.h.len = sizeof(struct nl_hdr) + sizeof(struct if_info);
	r.h.type = M_GETLINK;
	/* No F_ACK here: the end of a dump is marked by a T_DONE message, which the loop below waits
	   for. */
	r.h.flags = F_REQUEST | F_DUMP;
	r.h.seq = ++seq_no;
	struct nl_addr k = { AF_NL, 0, 0, 0 };
	if (sendto(fd, r.buf, r.h.len, 0, (struct sockaddr *)&k, sizeof(k)) < 0) {
		fail("dump send: %s", strerror(errno));
		return -1;
	}
	int count = 0;
	static char buf[32768];
	/* A dump may take several receives, and one receive may hold several messages, hence two
	   loops. An empty or short buffer does not end the dump. */
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			fail("dump recv: %s", strerror(errno));
			return -1;
		}
		struct nl_hdr *h = (struct nl_hdr *)buf;
		while (n >= (ssize_t)sizeof(*h) && h->len >= sizeof(*h) && h->len <= (size_t)n) {
			if (h->type == T_DONE)
				return count;
			if (h->type == T_ERROR) {
				fail("dump error %d", ((struct nl_err *)(h + 1))->error);
				return -1;
			}
			CHECK(h->type == M_NEWLINK && (h->flags & F_MULTI), "dump message type %u flags %#x", h->type,
			      h->flags);
			/* Links beyond max are counted but not stored, so the result can exceed the number of
			   entries filled in. */
			if (count < max)
				parse_link(h, &out[count]);
			count++;
			int step = (int)((h->len + 3) & ~3u);
			n -= step;
			h = (struct nl_hdr *)((char *)h + step);
		}
	}
}

/* Looks a device up by name. Returns 0 with *l filled, or a negative error with *l untouched. It
   takes the first message received as the answer, so no unread message may be waiting on fd. */
static int get_link(int fd, const char *name, struct link *l)
{
	struct req r;
	req_init(&r, M_GETLINK, 0, 0, 0, 0);
	/* Drops the F_ACK that req_init set. With it, a success would leave an acknowledgement queued,
	   and the next get_link would read that as its answer and return 0 without filling *l. */
	r.h.flags = F_REQUEST;
	put_str(&r, A_IFNAME, name);
	r.h.seq = ++seq_no;
	struct nl_addr k = { AF_NL, 0, 0, 0 };
	if (sendto(fd, r.buf, r.h.len, 0, (struct sockaddr *)&k, sizeof(k)) < 0)
		return -errno;
	char buf[8192];
	ssize_t n = recv(fd, buf, sizeof(buf), 0);
	if (n < (ssize_t)sizeof(struct nl_hdr))
		return -EIO;
	struct nl_hdr *h = (struct nl_hdr *)buf;
	if (h->type == T_ERROR)
		return ((struct nl_err *)(h + 1))->error;
	parse_link(h, l);
	return 0;
}

/* ---- checks ---- */

static void check_fresh_namespace(int fd)
{
	struct link links[8];
	/* A failed dump gives -1, which fails the count check and skips the look at links[0]. */
	int n = dump_links(fd, links, 8);

	CHECK(n == 1, "a new namespace has %d links", n);
	if (n >= 1) {
		CHECK(!strcmp(links[0].name, "lo"), "first link is \"%s\"", links[0].name);
		CHECK(links[0].index == 1, "lo has index %d", links[0].index);
		CHECK(links[0].type == 772, "lo has type %u", links[0].type);
		CHECK(links[0].mtu == 65536, "lo has MTU %u", links[0].mtu);
		/* Compares two bits and ignores the rest: of the mask 0x9, just the loopback bit 0x8 may
		   be set. */
		CHECK((links[0].flags & (FL_UP | FL_LOOPBACK)) == FL_LOOPBACK, "lo flags %#x", links[0].flags);
		CHECK(links[0].has_stats64, "lo's message lacks its statistics");
	}
	printf("rtnl_link: a new namespace has only lo, down\n");
}

static void check_requests(int fd)
{
	/* Sent below without its terminating zero. A device name has room for 16 bytes including that
	   zero, so 15 characters are the longest that fit. */
	char name16[17] = "0123456789abcdef";
	unsigned short mtu_short = 1400;
	unsigned char three[3] = { 1, 2, 3 };
	unsigned char nest[8] = { 8, 0, 3, 0, 0, 0, 0, 0 }; /* one attribute of family 3 (no block registered) */

	/* The switch below picks the attributes by position in this table, so inserting or moving an
	   entry means renumbering its cases. Entries without a case, such as 5 and 6, are sent as the
	   bare headers. */
	struct {
		const char *what;
		unsigned short type, flags;
		int index;
		int expect;
	} cases[] = {
		{ "header only, no link header", M_SETLINK, 0, 1, -EINVAL },
		{ "MTU of two bytes", M_SETLINK, 0, 1, -ERANGE },
		{ "name of 16 characters", M_SETLINK, 0, 1, -ERANGE },
		{ "MTU 0xffffffff", M_SETLINK, 0, 1, -EINVAL },
		{ "unknown attribute type 200", M_SETLINK, 0, 1, 0 },
		{ "no index and no name", M_SETLINK, 0, 0, -EINVAL },
		{ "no such index", M_SETLINK, 0, 999, -ENODEV },
		{ "no such name", M_GETLINK, 0, 0, -ENODEV },
		{ "address shorter than the device's", M_SETLINK, 0, 1, -EINVAL },
		{ "per-family block of an unknown family", M_SETLINK, 0, 1, -EAFNOSUPPORT },
		{ "new link of an unknown kind", M_NEWLINK, F_CREATE | F_EXCL, 0, -EOPNOTSUPP },
		{ "new link without a kind", M_NEWLINK, F_CREATE, 0, -EOPNOTSUPP },
		{ "new link on lo, exclusive", M_NEWLINK, F_EXCL, 1, -EEXIST },
		{ "new link, no device, no create flag", M_NEWLINK, 0, 0, -ENODEV },
		{ "delete lo (no kind)", M_DELLINK, 0, 1, -EOPNOTSUPP },
		{ "delete group 0", M_DELLINK, 0, 0, -EPERM },
		{ "message type 96", 96, 0, 1, -EOPNOTSUPP },
		{ "move lo to another namespace", M_SETLINK, 0, 1, -EINVAL },
		/* Attributes the parser cannot walk are left over, warned about and ignored. */
		{ "MTU attribute longer than the message", M_SETLINK, 0, 1, 0 },
		{ "attribute shorter than its header", M_SETLINK, 0, 1, 0 },
		{ "negative MTU", M_SETLINK, 0, 1, -EINVAL },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct req r;
		req_init(&r, cases[i].type, cases[i].flags, cases[i].index, 0, 0);
		switch (i) {
		/* Cuts the message to 20 bytes, leaving 4 of the 16 bytes of the link header; sendto goes
		   by h.len. */
		case 0: r.h.len = sizeof(struct nl_hdr) + 4; break;
		case 1: put_attr(&r, A_MTU, &mtu_short, 2); break;
		case 2: put_attr(&r, A_IFNAME, name16, 16); break;
		case 3: put_u32(&r, A_MTU, 0xffffffffu); break;
		case 4: put_u32(&r, 200, 7); break;
		case 7: put_str(&r, A_IFNAME, "nosuch0"); break;
		case 8: put_attr(&r, A_ADDRESS, three, 3); break;
		case 9: put_attr(&r, A_AF_SPEC, nest, 8); break;
		case 10: {
			char li[32];
			struct nl_attr *k = (struct nl_attr *)li;
			k->type = INFO_KIND;
			/* Ten characters and a zero make 11, so the inner attribute says 15; the outer one
			   carries it padded to 16. */
			k->len = 4 + 11;
			memcpy(k + 1, "nosuchkind", 11);
			put_str(&r, A_IFNAME, "new0");
			put_attr(&r, A_LINKINFO, li, 16);
			break;
		}
		case 11: put_str(&r, A_IFNAME, "new1"); break;
		case 13: put_str(&r, A_IFNAME, "new2"); break;
		case 15: put_u32(&r, A_GROUP, 0); break;
		case 17: put_u32(&r, 19 /* IFLA_NET_NS_PID */, 1); break;
		case 18: {
			unsigned int mtu = 1300;
			/* The attribute claims 200 bytes in a message of 40. Its value of 1300 must not be
			   applied, which the check of lo after the loop would show. */
			put_attr_raw(&r, A_MTU, &mtu, 4, 200);
			break;
		}
		/* A length of 2 is less than the attribute's own four-byte header; no data is copied, so
		   the pointer may be NULL. */
		case 19: put_attr_raw(&r, A_MTU, NULL, 0, 2); break;
		case 20: put_u32(&r, A_MTU, 0x80000000u); break;
		}
		int got = transact(fd, &r);
		CHECK(got == cases[i].expect, "%s: answer %d, wanted %d", cases[i].what, got, cases[i].expect);
	}
	/* Nothing of that changed lo. */
	struct link l;
	CHECK(get_link(fd, "lo", &l) == 0 && l.mtu == 65536 && !(l.flags & FL_UP), "lo changed: mtu %u flags %#x",
	      l.mtu, l.flags);
	printf("rtnl_link: malformed requests\n");
}

/* Leaves lo named "lo", down and with an MTU of 1280, which check_ioctls expects to find. */
static void check_changes(int fd)
{
	struct req r;
	struct link l;

	req_init(&r, M_SETLINK, 0, 1, 0, 0);
	put_u32(&r, A_MTU, 1280);
	CHECK(transact(fd, &r) == 0, "set MTU 1280");
	CHECK(get_link(fd, "lo", &l) == 0 && l.mtu == 1280, "MTU after set: %u", l.mtu);

	/* Value and mask both name the up bit, so just that bit is set; taking lo down later sends
	   value 0 with the same mask. */
	req_init(&r, M_SETLINK, 0, 1, FL_UP, FL_UP);
	CHECK(transact(fd, &r) == 0, "set lo up");
	CHECK(get_link(fd, "lo", &l) == 0 && (l.flags & (FL_UP | FL_RUNNING)) == (FL_UP | FL_RUNNING),
	      "flags after up: %#x", l.flags);

	/* A device that is up keeps its name. */
	req_init(&r, M_SETLINK, 0, 1, 0, 0);
	put_str(&r, A_IFNAME, "loop0");
	CHECK(transact(fd, &r) == -EBUSY, "rename while up");

	req_init(&r, M_SETLINK, 0, 1, 0, FL_UP);
	CHECK(transact(fd, &r) == 0, "set lo down");
	req_init(&r, M_SETLINK, 0, 1, 0, 0);
	put_str(&r, A_IFNAME, "loop0");
	CHECK(transact(fd, &r) == 0, "rename while down");
	CHECK(get_link(fd, "loop0", &l) == 0 && l.index == 1, "lookup by the new name");
	CHECK(get_link(fd, "lo", &l) == -ENODEV, "the old name is gone");
	req_init(&r, M_SETLINK, 0, 1, 0, 0);
	/* The later checks look the device up as "lo" again. */
	put_str(&r, A_IFNAME, "lo");
	CHECK(transact(fd, &r) == 0, "rename back");
	printf("rtnl_link: MTU, up and rename\n");
}

/* 16 bytes of name and a 24-byte union make the 40 bytes the ioctls exchange on a 64-bit system.
   The union's members share their bytes, so an answer overwrites the previous value. */
struct ifreq_s {
	char name[16];
	union {
		short flags;
		int ivalue;
		char pad[24];
	};
};

static void check_ioctls(void)
{
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq_s ifr;

	CHECK(s >= 0, "socket for ioctls: %s", strerror(errno));
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	CHECK(ioctl(s, 0x8933 /* SIOCGIFINDEX */, &ifr) == 0 && ifr.ivalue == 1, "SIOCGIFINDEX: %s %d",
	      strerror(errno), ifr.ivalue);
	memset(&ifr, 0, sizeof(ifr));
	ifr.ivalue = 1;
	CHECK(ioctl(s, 0x8910 /* SIOCGIFNAME */, &ifr) == 0 && !strcmp(ifr.name, "lo"), "SIOCGIFNAME: %s",
	      strerror(errno));
	ifr.ivalue = 77;
	CHECK(ioctl(s, 0x8910, &ifr) < 0 && errno == ENODEV, "SIOCGIFNAME of a missing index");
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	CHECK(ioctl(s, 0x8921 /* SIOCGIFMTU */, &ifr) == 0 && ifr.ivalue == 1280, "SIOCGIFMTU %d", ifr.ivalue);
	ifr.ivalue = 1500;
	CHECK(ioctl(s, 0x8922 /* SIOCSIFMTU */, &ifr) == 0, "SIOCSIFMTU: %s", strerror(errno));
	/* Cleared first, so that a 1500 read back comes from the device and not from the request just
	   made. */
	ifr.ivalue = 0;
	CHECK(ioctl(s, 0x8921, &ifr) == 0 && ifr.ivalue == 1500, "MTU after SIOCSIFMTU %d", ifr.ivalue);
	CHECK(ioctl(s, 0x8913 /* SIOCGIFFLAGS */, &ifr) == 0 && (ifr.flags & FL_LOOPBACK) && !(ifr.flags & FL_UP),
	      "SIOCGIFFLAGS %#x", ifr.flags);
	/* This call takes a flag word without a mask, so the up bit is added to the flags just read.
	   lo stays up from here on, with an MTU of 1500. */
	ifr.flags |= FL_UP;
	CHECK(ioctl(s, 0x8914 /* SIOCSIFFLAGS */, &ifr) == 0, "SIOCSIFFLAGS up");
	CHECK(ioctl(s, 0x8913, &ifr) == 0 && (ifr.flags & FL_UP), "up after SIOCSIFFLAGS %#x", ifr.flags);
	strcpy(ifr.name, "nosuch");
	CHECK(ioctl(s, 0x8913, &ifr) < 0 && errno == ENODEV, "SIOCGIFFLAGS of a missing device");
	CHECK(ioctl(s, 0x891E /* SIOCSIFMETRIC */, &ifr) < 0, "SIOCSIFMETRIC is refused");
	CHECK(ioctl(s, 0x8911 /* SIOCSIFLINK */, &ifr) < 0 && errno == ENOTTY, "SIOCSIFLINK: %s", strerror(errno));
	close(s);
	printf("rtnl_link: device ioctls\n");
}

static void check_proc_net_dev(void)
{
	char buf[4096];
	struct stat st;
	int mounted = 0;

	if (stat("/proc/self/stat", &st) != 0) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	int fd = open("/proc/net/dev", O_RDONLY);
	CHECK(fd >= 0, "open /proc/net/dev: %s", strerror(errno));
	/* The open descriptor stays usable after a lazy unmount, so the mount can go before the read
	   and on the failure path as well. */
	if (mounted)
		umount2("/proc", MNT_DETACH);
	if (fd < 0)
		return;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	CHECK(!strncmp(buf, "Inter-|   Receive ", 18), "/proc/net/dev header: %.40s", buf);
	int lines = 0;
	/* The increment steps past the newline just found; without it strchr would find the same one
	   again. */
	for (char *p = buf; (p = strchr(p, '\n')); p++)
		lines++;
	/* Two header lines and one for lo. */
	CHECK(lines == 3, "/proc/net/dev has %d lines", lines);
	CHECK(strstr(buf, "\n    lo:       0       0    0    0 ") != NULL, "lo's line: %s", buf);
	printf("rtnl_link: /proc/net/dev\n");
}

#define M_NEWNSID 88
#define M_GETNSID 90
#define NSA_NSID 1
#define NSA_PID 2
#define GRP_NSID 28

/* A namespace-id request about the namespace of process pid. */
static void nsid_req(struct req *r, unsigned short type, unsigned short flags, int pid, int nsid, int with_id)
{
	memset(r, 0, sizeof(*r));
	/* A four-byte family header follows the message header, so attributes start at offset 20
	   rather than 32. */
	r->h.len = sizeof(struct nl_hdr) + 4;
	r->h.type = type;
	r->h.flags = F_REQUEST | flags;
	if (with_id)
		put_attr(r, NSA_NSID, &nsid, 4);
	/* A negative pid leaves the peer out of the request, as with_id 0 leaves out the id. */
	if (pid >= 0)
		put_u32(r, NSA_PID, (unsigned int)pid);
}

/* The id a RTM_NEWNSID message carries, or -1000 when it has none. */
static int nsid_of(struct nl_hdr *h)
{
	struct nl_attr *a = (struct nl_attr *)((char *)h + sizeof(*h) + 4);
	/* 16 + 4 + 8 = 28 bytes is the least that holds one id attribute. The result -1000 stays
	   distinct from -1, which is a proper answer meaning that no id is assigned. */
	if (h->type != M_NEWNSID || h->len < sizeof(*h) + 4 + 8 || a->type != NSA_NSID)
		return -1000;
	int id;
	memcpy(&id, a + 1, 4);
	return id;
}

/* Asks for the id of process 1's namespace. As in get_link, no acknowledgement is requested, since
   one would remain unread on fd. */
static int nsid_query(int fd)
{
	struct req r;
	nsid_req(&r, M_GETNSID, 0, 1, 0, 0);
	r.h.seq = ++seq_no;
	struct nl_addr k = { AF_NL, 0, 0, 0 };
	char buf[1024];
	if (sendto(fd, r.buf, r.h.len, 0, (struct sockaddr *)&k, sizeof(k)) < 0 ||
	    recv(fd, buf, sizeof(buf), 0) < (ssize_t)sizeof(struct nl_hdr))
		return -2000;
	return nsid_of((struct nl_hdr *)buf);
}

/* Ids this namespace gives its peers: none at first, one set, announced, listed. */
static void check_nsid(int fd)
{
	/* Bound before any id is set, so the announcement gets queued; a socket of its own keeps it
	   from mixing with the answers on fd. */
	int listener = route_socket();
	/* Groups are numbered from 1, so group 28 is bit 27 of the mask. */
	struct nl_addr me = { AF_NL, 0, 0, 1u << (GRP_NSID - 1) };
	CHECK(bind(listener, (struct sockaddr *)&me, sizeof(me)) == 0, "bind to the id group: %s", strerror(errno));

	CHECK(nsid_query(fd) == -1, "the first namespace has an id already");
	struct req r;
	static const struct {
		int pid, nsid, with_id, expect;
	} cases[] = {
		{ 1, 5, 0, -EINVAL },  /* no id */
		{ -1, 5, 1, -EINVAL }, /* no peer */
		{ 1, 5, 1, 0 },
		{ 1, 7, 1, -EEXIST },  /* the peer has an id */
	};
	/* The order matters: the third case assigns id 5, and the fourth is refused because of it. */
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		nsid_req(&r, M_NEWNSID, F_ACK, cases[i].pid, cases[i].nsid, cases[i].with_id);
		int got = transact(fd, &r);
		CHECK(got == cases[i].expect, "new id case %zu: %d, wanted %d", i, got, cases[i].expect);
	}
	CHECK(nsid_query(fd) == 5, "the id after setting it: %d", nsid_query(fd));

	char buf[1024];
	/* Without waiting, a missing announcement fails the check below instead of hanging the test. */
	ssize_t n = recv(listener, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n > 0 && nsid_of((struct nl_hdr *)buf) == 5, "announcement of the new id: %zd", n);
	close(listener);

	/* The dump lists the one id. */
	nsid_req(&r, M_GETNSID, F_DUMP, -1, 0, 0);
	r.h.seq = ++seq_no;
	struct nl_addr k = { AF_NL, 0, 0, 0 };
	CHECK(sendto(fd, r.buf, r.h.len, 0, (struct sockaddr *)&k, sizeof(k)) > 0, "dump send");
	int ids = 0, last = -1000;
	for (int done = 0; !done;) {
		n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		for (struct nl_hdr *h = (struct nl_hdr *)buf; n >= (ssize_t)sizeof(*h) && h->len <= (size_t)n;) {
			if (h->type == T_DONE || h->type == T_ERROR) {
				/* The break leaves just the inner loop; done ends the outer one. */
				done = 1;
				break;
			}
			ids++;
			last = nsid_of(h);
			int step = (int)((h->len + 3) & ~3u);
			n -= step;
			h = (struct nl_hdr *)((char *)h + step);
		}
	}
	CHECK(ids == 1 && last == 5, "id dump: %d ids, last %d", ids, last);
	printf("rtnl_link: namespace ids\n");
}

/* Returns 0 or a negative errno. At most size - 1 bytes are read, and buf is terminated even if
   the read fails, but left as it was if the open does. */
static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	/* Taken before close, which could change errno. */
	int err = n < 0 ? -errno : 0;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return err;
}

/* The device's directory as this namespace sees it, on a sysfs mount of our own. */
static void check_sysfs(int fd)
{
	const char *root = "/rtnl_link_sys";
	char buf[256];

	mkdir(root, 0755);
	/* A sysfs mount shows the network devices of the namespace it is mounted from, so a fresh one
	   made after unshare is needed. */
	if (mount("sysfs", root, "sysfs", 0, 0) < 0) {
		fail("mount sysfs: %s", strerror(errno));
		return;
	}
	/* The MTU of 1500 and flags 0x9 (up 0x1, loopback 0x8) are what check_ioctls left behind. */
	static const struct {
		const char *file, *want;
	} cases[] = {
		{ "class/net/lo/ifindex", "1\n" },
		{ "class/net/lo/type", "772\n" },
		{ "class/net/lo/mtu", "1500\n" },
		{ "class/net/lo/address", "00:00:00:00:00:00\n" },
		{ "class/net/lo/addr_len", "6\n" },
		{ "class/net/lo/flags", "0x9\n" },
		{ "class/net/lo/operstate", "unknown\n" },
		{ "class/net/lo/carrier", "1\n" },
		{ "class/net/lo/statistics/tx_packets", "0\n" },
		{ "class/net/lo/statistics/rx_nohandler", "0\n" },
		{ "class/net/lo/proto_down", "0\n" },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), "%s/%s", root, cases[i].file);
		int err = read_file(path, buf, sizeof(buf));
		CHECK(err == 0 && !strcmp(buf, cases[i].want), "%s: %d \"%s\"", cases[i].file, err, buf);
	}
	/* What lo's driver cannot tell or do: the read or write fails with its answer. */
	static const struct {
		const char *file, *write;
		int err;
	} refusals[] = {
		{ "class/net/lo/phys_port_id", NULL, -EOPNOTSUPP },
		{ "class/net/lo/phys_port_name", NULL, -EOPNOTSUPP },
		{ "class/net/lo/phys_switch_id", NULL, -EOPNOTSUPP },
		{ "class/net/lo/proto_down", "1\n", -EOPNOTSUPP },
	};
	for (size_t i = 0; i < sizeof(refusals) / sizeof(refusals[0]); i++) {
		char rpath[128];
		int err;

		snprintf(rpath, sizeof(rpath), "%s/%s", root, refusals[i].file);
		if (refusals[i].write) {
			int rfd = open(rpath, O_WRONLY);

			/* Yields the open's error, else the write's, else 0; an entry without text to write is
			   read instead. */
			err = rfd < 0 ? -errno : write(rfd, refusals[i].write, strlen(refusals[i].write)) < 0 ? -errno : 0;
			if (rfd >= 0)
				close(rfd);
		} else {
			err = read_file(rpath, buf, sizeof(buf));
		}
		CHECK(err == refusals[i].err, "%s: %d, not %d", refusals[i].file, err, refusals[i].err);
	}
	/* Only this namespace's devices are listed. */
	char path[128];
	snprintf(path, sizeof(path), "%s/class/net/ktn0", root);
	CHECK(access(path, F_OK) < 0, "another namespace's device shows");
	/* A write goes through the same change as a request. */
	snprintf(path, sizeof(path), "%s/class/net/lo/mtu", root);
	int wfd = open(path, O_WRONLY);
	CHECK(wfd >= 0 && write(wfd, "1400\n", 5) == 5, "write mtu: %s", strerror(errno));
	if (wfd >= 0)
		close(wfd);
	struct link l;
	CHECK(get_link(fd, "lo", &l) == 0 && l.mtu == 1400, "MTU after the sysfs write: %u", l.mtu);
	/* Detaching takes the mount out of the tree at once, which lets rmdir remove the directory. */
	umount2(root, MNT_DETACH);
	rmdir(root);
	printf("rtnl_link: /sys/class/net\n");
}

static void check_unprivileged(void)
{
	/* The child reports by exit code, since its failure count would not reach the parent: 10 for
	   dropping the ids, 11 for the read, 12 for the change. */
	pid_t pid = fork();
	if (pid == 0) {
		/* The group goes first: once the user id is dropped, the process may no longer change its
		   group. */
		if (setgid(1000) || setuid(1000))
			_exit(10);
		/* Opened after the ids are dropped, because the inherited socket was opened with
		   privileges. */
		int fd = route_socket();
		struct link l;
		if (get_link(fd, "lo", &l) != 0)
			_exit(11);
		struct req r;
		req_init(&r, M_SETLINK, 0, 1, 0, 0);
		put_u32(&r, A_MTU, 1300);
		if (transact(fd, &r) != -EPERM)
			_exit(12);
		_exit(0);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	/* The status is printed raw, with the exit code in its second byte: code 12 shows as 0xc00. */
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged child ended with %#x", st);
	printf("rtnl_link: unprivileged read, no change\n");
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	/* Has to come before the first socket, because a socket belongs to the network namespace it
	   was created in. */
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
		printf("rtnl_link: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	int fd = route_socket();
	if (fd < 0)
		return 1;
	/* These checks share lo and depend on their order. The MTU goes from 65536 to 1280 in
	   check_changes, 1500 in check_ioctls and 1400 in check_sysfs, and the up flag set by the
	   ioctls is expected by the sysfs check. */
	check_fresh_namespace(fd);
	check_requests(fd);
	check_changes(fd);
	check_ioctls();
	check_proc_net_dev();
	check_sysfs(fd);
	check_nsid(fd);
	check_unprivileged();
	close(fd);
	if (failures)
		return 1;
	printf("rtnl_link: passed\n");
	return 0;
}
