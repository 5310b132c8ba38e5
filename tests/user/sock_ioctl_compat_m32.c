/*
 * Interface and route ioctls from a 32-bit i386 program on the C library,
 * called by number with "int $0x80", in a network namespace of its own: the
 * 32-byte interface requests (flags, index, name by index), the interface
 * list in 32-byte slots (sized with no buffer, cut to whole slots), the
 * device map in its 32-bit layout, route entries added and deleted through
 * the 32-bit record (the device name behind a 32-bit pointer), the device
 * settings request and a device-private one, the ARP requests, with their
 * refusals; the owner, old bridge and last-packet time requests, and the
 * receive times of a 32-bit receiver. Given a device name (the ethtool suite's recording device), it
 * stays in the first namespace and moves classification records of the
 * 32-bit layout and a device-private request through that device instead. The records are spelled out here. Prints
 * "sock_ioctl_compat: passed" when every check held.
 */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "compat_sc_i386.h"
#define CHECK_PREFIX "sock_ioctl_compat"
#include "libc_checks.h"

enum { E_SRCH = 3, E_FAULT = 14, E_NODEV = 19, E_NOMEM = 12, E_OPNOTSUPP = 95, E_PFNOSUPPORT = 96 };
enum { E_NOENT = 2, E_INVAL = 22, E_NOPKG = 65 };
enum { NR_CLOSE = 6, NR_TIME = 13, NR_GETPID = 20, NR_IOCTL = 54, NR_GETPGRP = 65, NR_UNSHARE = 310, NR_SOCKET = 359,
       NR_BIND = 361, NR_GETSOCKNAME = 367, NR_SENDTO = 369, NR_RECVFROM = 371, NR_SETSOCKOPT = 366,
       NR_RECVMSG = 372 };
enum { AF_INET_ = 2, SOCK_DGRAM_ = 2, CLONE_NEWNET_ = 0x40000000 };
enum {
	GIFNAME = 0x8910, GIFCONF = 0x8912, GIFFLAGS = 0x8913, SIFFLAGS = 0x8914, GIFINDEX = 0x8933,
	ADDRT = 0x890B, DELRT = 0x890C, ETHTOOL = 0x8946, GIFMAP = 0x8970, DEVPRIVATE = 0x89F0,
	DARP = 0x8953, GARP = 0x8954, SARP = 0x8955,
	FIOSETOWN_ = 0x8901, SPGRP = 0x8902, FIOGETOWN_ = 0x8903, GPGRP = 0x8904, GSTAMP = 0x8906, GSTAMPNS = 0x8907,
	GIFBR = 0x8940, BRADDBR = 0x89A0,
};

/* The 32-bit interface request: the name, then a 16-byte union. */
struct ifreq32 {
	char name[16];
	union {
		uint8_t raw[16];
		int16_t flags;
		int32_t ivalue;
		uint32_t data;
		struct {
			uint16_t family, port;
			uint32_t addr;
		} sin;
		struct {
			uint32_t mem_start, mem_end;
			uint16_t base_addr;
			uint8_t irq, dma, port;
		} map;
	} u;
};
_Static_assert(sizeof(struct ifreq32) == 32, "32-bit interface request");

struct ifconf32 {
	int32_t len;
	uint32_t buf;
};

struct sockaddr16 {
	uint16_t family, port;
	uint32_t addr;
	uint8_t zero[8];
};

/* The 32-bit route entry (84 bytes). */
struct rtentry32 {
	uint32_t pad1;
	struct sockaddr16 dst, gateway, genmask;
	uint16_t flags;
	int16_t pad2;
	uint32_t pad3;
	uint8_t tos, class_;
	int16_t pad4;
	int16_t metric;
	uint32_t dev;
	uint32_t mtu, window;
	uint16_t irtt;
} __attribute__((aligned(4)));
_Static_assert(sizeof(struct rtentry32) == 84, "32-bit route entry");

static long fd;

static long io(unsigned int cmd, const void *arg)
{
	return compat_sc(NR_IOCTL, fd, cmd, (long)(uintptr_t)arg, 0, 0, 0);
}

static struct ifreq32 named(const char *name)
{
	struct ifreq32 r;

	memset(&r, 0, sizeof(r));
	strncpy(r.name, name, sizeof(r.name) - 1);
	return r;
}

static uint32_t be32(uint32_t v)
{
	return __builtin_bswap32(v);
}

static void interface_requests(void)
{
	struct ifreq32 r = named("lo");

	CHECK_EQ(io(GIFFLAGS, &r), 0);
	r.u.flags |= 1; /* up */
	CHECK_EQ(io(SIFFLAGS, &r), 0);
	r = named("lo");
	CHECK_EQ(io(GIFFLAGS, &r), 0);
	CHECK(r.u.flags & 1);
	r = named("lo");
	CHECK_EQ(io(GIFINDEX, &r), 0);
	CHECK_EQ(r.u.ivalue, 1);
	r = named("");
	r.u.ivalue = 1;
	CHECK_EQ(io(GIFNAME, &r), 0);
	CHECK(!strcmp(r.name, "lo"));
	r.u.ivalue = 999;
	CHECK_EQ(io(GIFNAME, &r), -E_NODEV);
	CHECK_EQ(io(GIFFLAGS, (void *)16), -E_FAULT);
}

static void interface_list(void)
{
	struct ifreq32 slots[3];
	struct ifconf32 c = { 0, 0 };

	/* No buffer: the size of the list, in 32-bit slots (lo's 127.0.0.1). */
	CHECK_EQ(io(GIFCONF, &c), 0);
	CHECK_EQ(c.len, 32);

	memset(slots, 0xee, sizeof(slots));
	c.len = sizeof(slots);
	c.buf = (uint32_t)(uintptr_t)slots;
	CHECK_EQ(io(GIFCONF, &c), 0);
	CHECK_EQ(c.len, 32);
	CHECK(!strcmp(slots[0].name, "lo"));
	CHECK_EQ(slots[0].u.sin.family, AF_INET_);
	CHECK_EQ(slots[0].u.sin.addr, be32(0x7f000001));
	CHECK_EQ(slots[1].name[0], (char)0xee);

	/* Less than one whole slot: nothing. */
	c.len = 31;
	CHECK_EQ(io(GIFCONF, &c), 0);
	CHECK_EQ(c.len, 0);
	c.len = 32;
	c.buf = 16;
	CHECK_EQ(io(GIFCONF, &c), -E_FAULT);
}

static void device_map(void)
{
	struct ifreq32 r = named("lo");

	memset(r.u.raw, 0xff, sizeof(r.u.raw));
	CHECK_EQ(io(GIFMAP, &r), 0);
	CHECK(!strcmp(r.name, "lo"));
	CHECK_EQ(r.u.map.mem_start, 0);
	CHECK_EQ(r.u.map.mem_end, 0);
	CHECK_EQ(r.u.map.base_addr, 0);
	CHECK_EQ(r.u.map.port, 0);
	/* The 32-bit map ends at 13 bytes: what follows is not written. */
	CHECK_EQ(r.u.raw[15], 0xff);
}

static struct rtentry32 route(uint32_t dst, uint32_t mask, const char *dev)
{
	struct rtentry32 e;

	memset(&e, 0, sizeof(e));
	e.dst.family = e.genmask.family = e.gateway.family = AF_INET_;
	e.dst.addr = be32(dst);
	e.genmask.addr = be32(mask);
	e.flags = 1; /* up */
	e.dev = (uint32_t)(uintptr_t)dev;
	return e;
}

static void route_entries(void)
{
	static const char lo[] = "lo", none[] = "nosuch0";
	struct rtentry32 e = route(0x0a090000, 0xffff0000, lo);

	CHECK_EQ(io(ADDRT, &e), 0);
	CHECK_EQ(io(DELRT, &e), 0);
	CHECK_EQ(io(DELRT, &e), -E_SRCH);
	e = route(0x0a090000, 0xffff0000, none);
	CHECK_EQ(io(ADDRT, &e), -E_NODEV);
	e = route(0x0a090000, 0xffff0000, (const char *)16);
	CHECK_EQ(io(ADDRT, &e), -E_FAULT);
	CHECK_EQ(io(ADDRT, (void *)16), -E_FAULT);
}

static void settings_and_private(void)
{
	uint32_t rxnfc[64];
	struct ifreq32 r = named("lo");

	/* The settings record behind a 32-bit pointer; lo has no classification rules. */
	memset(rxnfc, 0, sizeof(rxnfc));
	rxnfc[0] = 0x2d; /* the receive ring count */
	r.u.data = (uint32_t)(uintptr_t)rxnfc;
	CHECK_EQ(io(ETHTOOL, &r), -E_OPNOTSUPP);
	rxnfc[0] = 0x30; /* every rule, with a count beyond the limit */
	rxnfc[176 / 4] = 0x100001;
	CHECK_EQ(io(ETHTOOL, &r), -E_NOMEM);
	r.u.data = 16;
	CHECK_EQ(io(ETHTOOL, &r), -E_FAULT);

	/* Device-private requests pass their name and pointer on. */
	r = named("nosuch0");
	r.u.data = (uint32_t)(uintptr_t)rxnfc;
	CHECK_EQ(io(DEVPRIVATE, &r), -E_NODEV);
}

/* The ARP request has one layout for both: it reaches the ARP table's requests unconverted. */
struct arpreq32 {
	struct sockaddr16 pa, ha;
	int32_t flags;
	struct sockaddr16 netmask;
	char dev[16];
};
_Static_assert(sizeof(struct arpreq32) == 68, "ARP request");

static void arp_requests(void)
{
	static const struct {
		unsigned int cmd;
		uint16_t family;
		const char *dev;
		long want;
	} cases[] = {
		{ GARP, AF_INET_, "nosuch0", -E_NODEV },
		{ GARP, AF_INET_, "", -E_NODEV },
		{ GARP, 0, "lo", -E_PFNOSUPPORT },
		{ SARP, 0, "lo", -E_PFNOSUPPORT },
		{ DARP, AF_INET_, "nosuch0", -E_NODEV },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct arpreq32 a;

		memset(&a, 0, sizeof(a));
		a.pa.family = cases[i].family;
		a.pa.addr = be32(0x0a090001);
		strncpy(a.dev, cases[i].dev, sizeof(a.dev) - 1);
		CHECK_EQ(io(cases[i].cmd, &a), cases[i].want);
	}
	CHECK_EQ(io(GARP, (void *)16), -E_FAULT);
}

/*
 * The 32-bit classification record: the 64-bit data at 8 and the ring
 * cookie at 164 sit on 4-byte boundaries, so the location is at 172, the
 * rule count at 176 and the rules from 180 (native 176, 184 and 188).
 */
enum { RX_DATA = 8, RX_RING_COOKIE = 164, RX_LOCATION = 172, RX_RULE_CNT = 176, RX_RULES = 180 };

static uint32_t word(const uint32_t *rec, unsigned int off)
{
	return rec[off / 4];
}

static void classification_records(const char *dev)
{
	uint32_t rec[64];
	struct ifreq32 r = named(dev);

	r.u.data = (uint32_t)(uintptr_t)rec;
	memset(rec, 0, sizeof(rec));
	rec[0] = 0x2d; /* ring count */
	CHECK_EQ(io(ETHTOOL, &r), 0);
	CHECK_EQ(word(rec, RX_DATA), 4);
	CHECK_EQ(word(rec, RX_DATA + 4), 0);

	memset(rec, 0, sizeof(rec));
	rec[0] = 0x2e; /* rule count */
	CHECK_EQ(io(ETHTOOL, &r), 0);
	CHECK_EQ(word(rec, RX_RULE_CNT), 3);

	/* Room for two of the driver's three rules: two come back, the word after them is untouched. */
	memset(rec, 0xab, sizeof(rec));
	memset(rec, 0, RX_RULES);
	rec[0] = 0x30;
	rec[RX_RULE_CNT / 4] = 2;
	CHECK_EQ(io(ETHTOOL, &r), 0);
	CHECK_EQ(word(rec, RX_RULE_CNT), 2);
	CHECK_EQ(word(rec, RX_RULES), 10);
	CHECK_EQ(word(rec, RX_RULES + 4), 11);
	CHECK_EQ(word(rec, RX_RULES + 8), 0xabababab);

	/* A rule inserted with its cookie and a location the driver chooses (42). */
	memset(rec, 0, sizeof(rec));
	rec[0] = 0x32;
	rec[RX_RING_COOKIE / 4] = 0x55667788;
	rec[RX_RING_COOKIE / 4 + 1] = 0x11223344;
	rec[RX_LOCATION / 4] = 0xfffffffe;
	CHECK_EQ(io(ETHTOOL, &r), 0);
	CHECK_EQ(word(rec, RX_LOCATION), 42);
	CHECK_EQ(word(rec, RX_RING_COOKIE), 0x55667788);
	CHECK_EQ(word(rec, RX_RING_COOKIE + 4), 0x11223344);

	/*
	 * A device-private request: the driver follows the 32-bit data pointer
	 * (the union's bytes after it are not part of it) and answers through it.
	 */
	uint32_t priv = 0x5eed1234;
	r = named(dev);
	r.u.data = (uint32_t)(uintptr_t)&priv;
	memset(r.u.raw + 4, 0xff, 4);
	CHECK_EQ(io(DEVPRIVATE, &r), 0);
	CHECK_EQ(priv, 0x5eed1235);
}


/*
 * The owner requests share one layout; the old bridge query answers its
 * version without a handler, the bridge requests without their module are
 * refused; the last packet's time comes back as two 32-bit words (seconds,
 * then micro- or nanoseconds) and nothing after them is written.
 */
static void owner_bridge_and_stamps(void)
{
	const long me = compat_sc(NR_GETPID, 0, 0, 0, 0, 0, 0), group = compat_sc(NR_GETPGRP, 0, 0, 0, 0, 0, 0);
	int32_t v = (int32_t)me;

	CHECK_EQ(io(FIOSETOWN_, &v), 0);
	v = 0;
	CHECK_EQ(io(FIOGETOWN_, &v), 0);
	CHECK_EQ(v, me);
	v = -(int32_t)group;
	CHECK_EQ(io(SPGRP, &v), 0);
	v = 0;
	CHECK_EQ(io(GPGRP, &v), 0);
	CHECK_EQ(v, -group);
	CHECK_EQ(io(FIOSETOWN_, (void *)16), -E_FAULT);
	v = 0;
	CHECK_EQ(io(FIOSETOWN_, &v), 0);

	uint32_t words[2] = { 0, 0 };
	CHECK_EQ(io(GIFBR, words), 2);
	words[0] = 1;
	CHECK_EQ(io(GIFBR, words), -E_INVAL);
	CHECK_EQ(io(GIFBR, (void *)16), -E_FAULT);
	char bridge[16] = "br0";
	CHECK_EQ(io(BRADDBR, bridge), -E_NOPKG);

	uint32_t stamp[4];
	CHECK_EQ(io(GSTAMP, stamp), -E_NOENT);
	struct sockaddr16 a = { AF_INET_, 0, be32(0x7f000001), { 0 } };
	uint32_t alen = sizeof(a);
	CHECK_EQ(compat_sc(NR_BIND, fd, (long)&a, sizeof(a), 0, 0, 0), 0);
	CHECK_EQ(compat_sc(NR_GETSOCKNAME, fd, (long)&a, (long)&alen, 0, 0, 0), 0);
	char byte = 'x';
	CHECK_EQ(compat_sc(NR_SENDTO, fd, (long)&byte, 1, 0, (long)&a, sizeof(a)), 1);
	CHECK_EQ(compat_sc(NR_RECVFROM, fd, (long)&byte, 1, 0, 0, 0), 1);
	const long now = compat_sc(NR_TIME, 0, 0, 0, 0, 0, 0);

	static const struct {
		unsigned int cmd;
		uint32_t below; /* the sub-second word's bound */
	} stamps[] = { { GSTAMP, 1000000 }, { GSTAMPNS, 1000000000 } };
	for (unsigned int i = 0; i < sizeof(stamps) / sizeof(stamps[0]); i++) {
		memset(stamp, 0xee, sizeof(stamp));
		CHECK_EQ(io(stamps[i].cmd, stamp), 0);
		CHECK((long)stamp[0] <= now && now - (long)stamp[0] <= 5);
		CHECK(stamp[1] < stamps[i].below);
		CHECK_EQ(stamp[2], 0xeeeeeeee);
		CHECK_EQ(stamp[3], 0xeeeeeeee);
	}
}


/*
 * Receive times reach a 32-bit receiver narrowed: one 8-byte pair for the
 * microsecond and nanosecond forms, three for the time-stamping record,
 * each behind a 12-byte header, the buffer advanced by the record's
 * 4-byte-aligned length; a buffer too short for the whole record gets a
 * cut one and the truncation flag.
 */
static void receive_times(void)
{
	enum { SOL_SOCKET_ = 1, SO_TIMESTAMP_ = 29, SO_TIMESTAMPNS_ = 35, SO_TIMESTAMPING_ = 37, MSG_CTRUNC_ = 8 };
	/* Software receive stamps, reported. */
	enum { TS_RX_SOFTWARE = 1 << 3, TS_SOFTWARE = 1 << 4 };
	static const struct {
		int option, value, type;
		uint32_t controllen, reclen, used, flags;
	} cases[] = {
		{ SO_TIMESTAMP_, 1, SO_TIMESTAMP_, 64, 20, 20, 0 },
		{ SO_TIMESTAMPNS_, 1, SO_TIMESTAMPNS_, 64, 20, 20, 0 },
		{ SO_TIMESTAMPING_, TS_RX_SOFTWARE | TS_SOFTWARE, SO_TIMESTAMPING_, 64, 36, 36, 0 },
		{ SO_TIMESTAMP_, 1, SO_TIMESTAMP_, 16, 16, 16, MSG_CTRUNC_ },
	};
	static const int options[3] = { SO_TIMESTAMP_, SO_TIMESTAMPNS_, SO_TIMESTAMPING_ };
	struct sockaddr16 a;
	uint32_t alen = sizeof(a);

	CHECK_EQ(compat_sc(NR_GETSOCKNAME, fd, (long)&a, (long)&alen, 0, 0, 0), 0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int32_t off = 0;
		uint32_t ctl[16];
		char byte = 'y';
		struct {
			uint32_t base, len;
		} iov = { (uint32_t)(uintptr_t)&byte, 1 };
		struct {
			uint32_t name;
			int32_t namelen;
			uint32_t iov, iovlen, control, controllen, flags;
		} mh = { 0, 0, (uint32_t)(uintptr_t)&iov, 1, (uint32_t)(uintptr_t)ctl, cases[i].controllen, 0 };

		for (unsigned int o = 0; o < 3; o++)
			compat_sc(NR_SETSOCKOPT, fd, SOL_SOCKET_, options[o], (long)&off, 4, 0);
		CHECK_EQ(compat_sc(NR_SETSOCKOPT, fd, SOL_SOCKET_, cases[i].option, (long)&cases[i].value, 4, 0), 0);
		CHECK_EQ(compat_sc(NR_SENDTO, fd, (long)&byte, 1, 0, (long)&a, sizeof(a)), 1);
		memset(ctl, 0xee, sizeof(ctl));
		CHECK_EQ(compat_sc(NR_RECVMSG, fd, (long)&mh, 0, 0, 0, 0), 1);
		CHECK_EQ(ctl[0], cases[i].reclen);
		CHECK_EQ(ctl[1], SOL_SOCKET_);
		CHECK_EQ(ctl[2], cases[i].type);
		CHECK_EQ(mh.controllen, cases[i].used);
		CHECK_EQ(mh.flags & MSG_CTRUNC_, cases[i].flags);
		/* Nothing is written past the record. */
		CHECK_EQ(ctl[cases[i].reclen / 4], 0xeeeeeeee);
	}
	for (unsigned int o = 0; o < 3; o++) {
		int32_t off = 0;

		compat_sc(NR_SETSOCKOPT, fd, SOL_SOCKET_, options[o], (long)&off, 4, 0);
	}
}

int main(int argc, char **argv)
{
	if (argc < 2)
		CHECK_EQ(compat_sc(NR_UNSHARE, CLONE_NEWNET_, 0, 0, 0, 0, 0), 0);
	fd = compat_sc(NR_SOCKET, AF_INET_, SOCK_DGRAM_, 0, 0, 0, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;
	if (argc >= 2) {
		classification_records(argv[1]);
		compat_sc(NR_CLOSE, fd, 0, 0, 0, 0, 0);
		if (failed)
			return 1;
		out("sock_ioctl_compat: passed\n");
		return 0;
	}
	interface_requests();
	interface_list();
	device_map();
	route_entries();
	settings_and_private();
	arp_requests();
	owner_bridge_and_stamps();
	receive_times();
	compat_sc(NR_CLOSE, fd, 0, 0, 0, 0, 0);
	if (failed)
		return 1;
	out("sock_ioctl_compat: passed\n");
	return 0;
}
