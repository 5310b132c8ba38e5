/*
 * Packet rings from a program, inside a network namespace of its own with
 * "lo" brought up: refused ring requests, the mapping's size rules, frames
 * received into version-1 and version-2 rings (headers, addresses, data,
 * drops of a full ring), a large frame's copy queued whole, frames whose offsets reach the end of their
 * 16-bit fields, version-3 blocks closed by their timer and by
 * filling up, a packet clamped to a block, and frames sent from a transmit
 * ring (a malformed one stopping the send or, with loss tolerance,
 * skipped). Prints "packet_ring: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#define P_TEST 0x88b5
#define FRAME_LEN 60

/* The ring formats, as the kernel lays them out. */
struct ring_req {
	unsigned int block_size, block_nr, frame_size, frame_nr;
};
struct ring_req3 {
	unsigned int block_size, block_nr, frame_size, frame_nr;
	unsigned int retire_blk_tov, sizeof_priv, feature_req_word;
};
struct hdr_v1 {
	unsigned long status;
	unsigned int len, snaplen;
	unsigned short mac, net;
	unsigned int sec, usec;
};
struct hdr_v2 {
	uint32_t status, len, snaplen;
	uint16_t mac, net;
	uint32_t sec, nsec;
	uint16_t vlan_tci, vlan_tpid;
	uint8_t padding[4];
};
struct hdr_v3 {
	uint32_t next_offset, sec, nsec, snaplen, len, status;
	uint16_t mac, net;
	uint32_t rxhash, vlan_tci;
	uint16_t vlan_tpid, hv1_padding;
	uint8_t padding[8];
};
struct block_desc {
	uint32_t version, offset_to_priv;
	uint32_t block_status, num_pkts, offset_to_first_pkt, blk_len;
	uint64_t seq_num;
	uint32_t first_sec, first_nsec, last_sec, last_nsec;
};
struct ring_stats {
	unsigned int tp_packets, tp_drops;
};
struct ring_stats3 {
	unsigned int packets, drops, freeze_q_cnt;
};

_Static_assert(sizeof(struct hdr_v1) == 32, "v1 header");
_Static_assert(sizeof(struct hdr_v2) == 32, "v2 header");
_Static_assert(sizeof(struct hdr_v3) == 48, "v3 header");
_Static_assert(sizeof(struct block_desc) == 48, "block descriptor");

enum { V1, V2, V3 };
#define ST_KERNEL 0
#define ST_USER 1
#define ST_COPY 2
#define ST_LOSING 4
#define ST_BLK_TMO 0x20
#define ST_SEND_REQUEST 1
#define ST_WRONG_FORMAT 4
#define ST_TS_SOFTWARE (1u << 29)

static int failures;
static int lo_index;
static const long page = 4096;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("packet_ring: FAIL ");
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

static int err_of(int ret)
{
	return ret < 0 ? errno : 0;
}

static int set_int(int fd, int opt, int val)
{
	return err_of(setsockopt(fd, SOL_PACKET, opt, &val, sizeof(val)));
}

/*
 * Only the test's frames going out: a socket of every protocol sees them
 * while the sender is still in its call, so what a ring holds after a send
 * is known (the copies coming back in arrive later).
 */
static int outgoing_only(int fd)
{
	struct insn {
		unsigned short code;
		unsigned char jt, jf;
		unsigned int k;
	} prog[] = {
		{ 0x20, 0, 0, 0xfffff004 }, /* A = the packet's class */
		{ 0x15, 0, 3, PACKET_OUTGOING },
		{ 0x28, 0, 0, 12 }, /* A = the frame's type */
		{ 0x15, 0, 1, P_TEST },
		{ 0x06, 0, 0, 0xffff },
		{ 0x06, 0, 0, 0 },
	};
	struct {
		unsigned short len;
		struct insn *filter;
	} fprog = { 6, prog };

	return err_of(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)));
}

/* A raw socket on lo for a protocol, in the given ring version. */
static int open_proto_socket(int version, int proto)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(proto));
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(proto), .sll_ifindex = lo_index };

	if (fd < 0) {
		fail("socket: %s", strerror(errno));
		return -1;
	}
	CHECK(set_int(fd, PACKET_VERSION, version) == 0, "version %d", version);
	CHECK(err_of(bind(fd, (struct sockaddr *)&a, sizeof(a))) == 0, "bind: %s", strerror(errno));
	return fd;
}

static int open_ring_socket(int version)
{
	return open_proto_socket(version, P_TEST);
}

/* A receiving ring socket that sees the test's outgoing frames only. */
static int open_tap_socket(int version)
{
	int fd = open_proto_socket(version, 0x0003 /* every protocol */);

	CHECK(outgoing_only(fd) == 0, "filter");
	return fd;
}

static void make_frame(unsigned char *f, unsigned char tag, int len)
{
	memset(f, 0, 12);
	f[12] = P_TEST >> 8;
	f[13] = P_TEST & 0xff;
	f[14] = tag;
	for (int i = 15; i < len; i++)
		f[i] = (unsigned char)(i + tag);
}

static int frame_ok(const unsigned char *f, unsigned char tag, int len)
{
	unsigned char want[FRAME_LEN];

	make_frame(want, tag, len < FRAME_LEN ? len : FRAME_LEN);
	return memcmp(f, want, len < FRAME_LEN ? len : FRAME_LEN) == 0;
}

/* Frames through lo reach a socket bound to it twice: going out and coming back in. */
static void send_frames(int first_tag, int count, int len)
{
	static unsigned char f[16384];
	int fd = socket(AF_PACKET, SOCK_RAW, 0);
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(P_TEST), .sll_ifindex = lo_index,
				 .sll_halen = 6 };

	for (int i = 0; i < count; i++) {
		make_frame(f, (unsigned char)(first_tag + i), len);
		if (sendto(fd, f, (size_t)len, 0, (struct sockaddr *)&a, sizeof(a)) != len)
			fail("send of frame %d: %s", first_tag + i, strerror(errno));
	}
	close(fd);
}

static void check_requests(void)
{
	static const struct {
		const char *what;
		int version, tx;
		struct ring_req req;
		int err;
	} cases[] = {
		{ "block size not a page multiple", V2, 0, { 4000, 4, 2000, 8 }, EINVAL },
		{ "frame size not a multiple of 16", V2, 0, { 4096, 4, 2040, 8 }, EINVAL },
		{ "frame smaller than its header", V2, 0, { 4096, 4, 48, 340 }, EINVAL },
		{ "frame count not blocks times frames", V2, 0, { 4096, 4, 2048, 7 }, EINVAL },
		{ "frame larger than its block", V2, 0, { 4096, 4, 8192, 0 }, EINVAL },
		{ "a removal naming frames", V2, 0, { 0, 0, 0, 3 }, EINVAL },
		{ "blocks beyond 4 GiB", V2, 0, { 1u << 20, 1u << 13, 1u << 20, 1u << 13 }, EINVAL },
		{ "a transmit ring of version 3", V3, 1, { 8192, 2, 2048, 8 }, EINVAL },
		{ "a good version-2 ring", V2, 0, { 4096, 4, 2048, 8 }, 0 },
		{ "a good version-1 transmit ring", V1, 1, { 8192, 2, 1024, 16 }, 0 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = open_ring_socket(cases[i].version);
		struct ring_req3 req3;
		int opt = cases[i].tx ? PACKET_TX_RING : PACKET_RX_RING;

		memset(&req3, 0, sizeof(req3));
		memcpy(&req3, &cases[i].req, sizeof(cases[i].req));
		int err = err_of(setsockopt(fd, SOL_PACKET, opt, &req3,
					    cases[i].version == V3 ? sizeof(req3) : sizeof(struct ring_req)));
		CHECK(err == cases[i].err, "%s: %s, wanted %s", cases[i].what, strerror(err), strerror(cases[i].err));
		if (!err) {
			CHECK(err_of(setsockopt(fd, SOL_PACKET, opt, &req3, sizeof(struct ring_req))) == EBUSY,
			      "%s: a second ring", cases[i].what);
			CHECK(set_int(fd, PACKET_VERSION, V1) == EBUSY, "%s: version with a ring", cases[i].what);
			CHECK(set_int(fd, PACKET_LOSS, 1) == EBUSY, "%s: loss with a ring", cases[i].what);
			struct ring_req none = { 0, 0, 0, 0 };
			CHECK(err_of(setsockopt(fd, SOL_PACKET, opt, &none, sizeof(none))) == 0, "%s: removal",
			      cases[i].what);
			CHECK(set_int(fd, PACKET_VERSION, V1) == 0, "%s: version after removal", cases[i].what);
		}
		close(fd);
	}
	/* A version-3 request is the long form. */
	int fd = open_ring_socket(V3);
	struct ring_req req = { 8192, 2, 2048, 8 };
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req))) == EINVAL,
	      "short version-3 request");
	struct ring_req3 req3 = { 8192, 2, 2048, 8, 10, 8192, 0 };
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req3, sizeof(req3))) == EINVAL,
	      "a private area filling the block");
	close(fd);
	printf("packet_ring: requests\n");
}

static void check_mapping(void)
{
	int fd = open_ring_socket(V2);
	struct ring_req rx = { 4096, 2, 2048, 4 }, tx = { 8192, 1, 2048, 4 };

	CHECK(mmap(NULL, page, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL, "map without rings");
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &rx, sizeof(rx))) == 0, "rx ring");
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &tx, sizeof(tx))) == 0, "tx ring");
	/* Both rings, receive first: 2 + 2 pages. */
	CHECK(mmap(NULL, 3 * page, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL, "short map");
	CHECK(mmap(NULL, 5 * page, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL, "long map");
	CHECK(mmap(NULL, 4 * page, PROT_READ, MAP_SHARED, fd, page) == MAP_FAILED && errno == EINVAL,
	      "map at an offset");
	char *m = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED, "map: %s", strerror(errno));
	struct ring_req none = { 0, 0, 0, 0 };
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none))) == EBUSY,
	      "ring removed while mapped");
	if (m != MAP_FAILED) {
		/* The transmit ring's frames start available. */
		CHECK(((struct hdr_v2 *)(m + 2 * page))->status == 0, "tx frame status");
		munmap(m, 4 * page);
	}
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none))) == 0, "removal after unmap");
	close(fd);
	printf("packet_ring: mapping\n");
}

/* Frames of a version-1 or version-2 ring, with the drops of a ring that filled up. */
static void check_frame_ring(int version)
{
	const char *name = version == V1 ? "v1" : "v2";
	int fd = open_tap_socket(version);
	struct ring_req req = { 4096, 4, 2048, 8 };
	const unsigned int nframes = 8;

	CHECK(set_int(fd, PACKET_TIMESTAMP, 0) == 0, "%s: timestamp source", name);
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req))) == 0, "%s: ring", name);
	char *m = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED) {
		fail("%s: map: %s", name, strerror(errno));
		close(fd);
		return;
	}
	struct pollfd p = { fd, POLLIN, 0 };
	CHECK(poll(&p, 1, 0) == 0, "%s: readable while empty", name);

	/* Three frames: three records in order. */
	send_frames(1, 3, FRAME_LEN);
	CHECK(poll(&p, 1, 2000) == 1 && (p.revents & POLLIN), "%s: not readable", name);
	for (unsigned int i = 0; i < 3; i++) {
		char *f = m + i * 2048;
		unsigned long status;
		unsigned int len, snaplen, mac;

		if (version == V1) {
			struct hdr_v1 *h = (struct hdr_v1 *)f;
			status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac;
		} else {
			struct hdr_v2 *h = (struct hdr_v2 *)f;
			status = h->status, len = h->len, snaplen = h->snaplen, mac = h->mac;
			CHECK(h->sec != 0, "%s: frame %u has no time", name, i);
		}
		struct sockaddr_ll *sll = (struct sockaddr_ll *)(f + 32);
		CHECK(status & ST_USER, "%s: frame %u status %#lx", name, i, status);
		CHECK(len == FRAME_LEN && snaplen == FRAME_LEN, "%s: frame %u lengths %u/%u", name, i, len, snaplen);
		/* The link header ends where the network header starts, 16-aligned past header and address. */
		CHECK(mac == 80 - 14, "%s: frame %u link offset %u", name, i, mac);
		CHECK(frame_ok((unsigned char *)f + mac, (unsigned char)(1 + i), FRAME_LEN), "%s: frame %u data", name, i);
		CHECK(sll->sll_family == AF_PACKET && sll->sll_ifindex == lo_index && sll->sll_protocol == htons(P_TEST) &&
			      sll->sll_pkttype == PACKET_OUTGOING,
		      "%s: frame %u address", name, i);
	}
	/* Nothing handed back: the five free frames fill, the rest is dropped. */
	send_frames(10, 7, FRAME_LEN);
	/* Handed back, the ring takes frames again at its head, saying drops happened. */
	for (unsigned int i = 0; i < nframes; i++) {
		if (version == V1)
			((struct hdr_v1 *)(m + i * 2048))->status = ST_KERNEL;
		else
			((struct hdr_v2 *)(m + i * 2048))->status = ST_KERNEL;
	}
	CHECK(poll(&p, 1, 0) == 0, "%s: readable after handing back", name);
	send_frames(20, 1, FRAME_LEN);
	CHECK(poll(&p, 1, 0) == 1, "%s: not readable after wrapping", name);
	unsigned long status = version == V1 ? ((struct hdr_v1 *)m)->status : ((struct hdr_v2 *)m)->status;
	CHECK((status & (ST_USER | ST_LOSING)) == (ST_USER | ST_LOSING), "%s: status after drops %#lx", name, status);
	CHECK(frame_ok((unsigned char *)m + 66, 20, FRAME_LEN), "%s: data after wrapping", name);
	/* Counted: 3 + 5 + 1 placed, 2 dropped; the read clears them. */
	struct ring_stats st;
	socklen_t sl = sizeof(st);
	CHECK(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0, "%s: statistics", name);
	CHECK(st.tp_packets == 11 && st.tp_drops == 2, "%s: %u packets, %u drops", name, st.tp_packets, st.tp_drops);
	CHECK(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && st.tp_packets == 0 && st.tp_drops == 0,
	      "%s: statistics not cleared", name);
	munmap(m, 4 * page);
	close(fd);
}

/*
 * A frame too large for its slot: the slot holds its head, and with a copy
 * threshold set the whole frame is also queued to be read with recv().
 */
static void check_copy_thresh(void)
{
	static unsigned char buf[16384];
	const int len = 9000, tag = 60;

	for (int thresh = 0; thresh <= 1; thresh++) {
		const char *what = thresh ? "with a copy threshold" : "without a copy threshold";
		int fd = open_tap_socket(V2);
		struct ring_req req = { 4096, 4, 2048, 8 };

		CHECK(set_int(fd, PACKET_COPY_THRESH, thresh) == 0, "%s: option", what);
		CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req))) == 0, "%s: ring", what);
		char *m = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (m == MAP_FAILED) {
			fail("%s: map: %s", what, strerror(errno));
			close(fd);
			continue;
		}
		send_frames(tag, 1, len);
		struct hdr_v2 *h = (struct hdr_v2 *)m;
		uint32_t want = ST_USER | (thresh ? ST_COPY : 0);

		CHECK((h->status & (ST_USER | ST_COPY)) == want, "%s: status %#x", what, h->status);
		CHECK(h->len == (uint32_t)len && h->mac == 66 && h->snaplen == 2048 - 66,
		      "%s: %u of %u bytes at %u", what, h->snaplen, h->len, h->mac);
		CHECK(frame_ok((unsigned char *)m + 66, tag, FRAME_LEN), "%s: head of the frame", what);
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (thresh)
			CHECK(n == len && frame_ok(buf, tag, FRAME_LEN) && buf[len - 1] == (unsigned char)(len - 1 + tag),
			      "%s: queued copy of %zd bytes (%s)", what, n, n < 0 ? strerror(errno) : "");
		else
			CHECK(n < 0 && errno == EAGAIN, "%s: a queued copy of %zd bytes", what, n);
		munmap(m, 4 * page);
		close(fd);
	}
	printf("packet_ring: copies of large frames\n");
}

/*
 * Reserves that push a frame's offsets to the edge of their 16-bit fields:
 * up to 65535 the frame is stored where its header says, beyond it (with
 * or without a virtual-network header before the link header) the frame
 * cannot be described and is counted as a drop, the slot left untouched.
 */
static void check_large_reserve(void)
{
	static const struct {
		const char *what;
		int vnet;
		unsigned int reserve;
		int stored;
	} cases[] = {
		/* Network header at 80 + reserve (+ 10 with the vnet header). */
		{ "network header at 65520", 0, 65440, 1 },
		{ "network header at 65520 after a vnet header", 1, 65430, 1 },
		{ "network header at 65546", 0, 65466, 0 },
		{ "network header at 65556 after a vnet header", 1, 65466, 0 },
	};
	const unsigned int size = 131072;

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *what = cases[i].what;
		int fd = open_tap_socket(V2);
		struct ring_req req = { size, 1, size, 1 };

		CHECK(set_int(fd, PACKET_VNET_HDR, cases[i].vnet) == 0, "%s: vnet header", what);
		CHECK(set_int(fd, PACKET_RESERVE, (int)cases[i].reserve) == 0, "%s: reserve", what);
		CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req))) == 0, "%s: ring: %s", what,
		      strerror(errno));
		char *m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (m == MAP_FAILED) {
			fail("%s: map: %s", what, strerror(errno));
			close(fd);
			continue;
		}
		send_frames(30 + (int)i, 1, FRAME_LEN);
		struct hdr_v2 *h = (struct hdr_v2 *)m;
		struct ring_stats st;
		socklen_t sl = sizeof(st);

		CHECK(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0, "%s: statistics", what);
		if (cases[i].stored) {
			CHECK((h->status & ST_USER) && h->mac == 65506 && h->net == 65520 && h->snaplen == FRAME_LEN,
			      "%s: status %#x, link header at %u, network header at %u, %u bytes", what, h->status,
			      h->mac, h->net, h->snaplen);
			CHECK(frame_ok((unsigned char *)m + 65506, (unsigned char)(30 + i), FRAME_LEN), "%s: data", what);
			CHECK(st.tp_packets == 1 && st.tp_drops == 0, "%s: %u packets, %u drops", what, st.tp_packets,
			      st.tp_drops);
		} else {
			CHECK(h->status == ST_KERNEL && h->len == 0, "%s: frame filled: status %#x, link header at %u",
			      what, h->status, h->mac);
			/* The count of packets includes the drops. */
			CHECK(st.tp_packets == 1 && st.tp_drops == 1, "%s: %u packets, %u drops", what, st.tp_packets,
			      st.tp_drops);
		}
		munmap(m, size);
		close(fd);
	}
	printf("packet_ring: large reserves\n");
}

/* A walk over a closed version-3 block: its packet count, -1 where the block is wrong. */
static int walk_block(struct block_desc *bd, int first_tag, int ntags, unsigned int priv)
{
	char *p = (char *)bd + bd->offset_to_first_pkt;
	unsigned int n = bd->num_pkts;

	if (bd->version != V3 || bd->offset_to_priv != 48 || bd->offset_to_first_pkt != 48 + ((priv + 7) & ~7u))
		return -1;
	unsigned int total = bd->offset_to_first_pkt;
	for (unsigned int i = 0; i < n; i++) {
		struct hdr_v3 *h = (struct hdr_v3 *)p;
		struct sockaddr_ll *sll = (struct sockaddr_ll *)(p + 48);
		int tag = first_tag + (int)i;

		if (!(h->status & ST_USER) || h->len != FRAME_LEN || h->snaplen != FRAME_LEN ||
		    sll->sll_ifindex != lo_index || h->rxhash == 0)
			return -1;
		if (tag >= first_tag + ntags || !frame_ok((unsigned char *)p + h->mac, (unsigned char)tag, FRAME_LEN) ||
		    sll->sll_pkttype != PACKET_OUTGOING)
			return -1;
		if ((i + 1 < n) != (h->next_offset != 0))
			return -1;
		total += (h->mac + h->snaplen + 7) & ~7u;
		p += h->next_offset;
	}
	return total == bd->blk_len ? (int)n : -1;
}

static void check_blocks(void)
{
	int fd = open_tap_socket(V3);
	const unsigned int bsize = 8192, nblocks = 4, priv = 13;

	/* A timer long enough that filling a block never races it. */
	struct ring_req3 req = { bsize, nblocks, 2048, 16, 500, priv, 1 /* fill the flow hash */ };

	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req))) == 0, "v3: ring: %s",
	      strerror(errno));
	char *m = mmap(NULL, bsize * nblocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED) {
		fail("v3: map: %s", strerror(errno));
		close(fd);
		return;
	}
	struct block_desc *b0 = (struct block_desc *)m, *b1 = (struct block_desc *)(m + bsize);
	struct pollfd p = { fd, POLLIN, 0 };

	/* A few packets: the block's timer closes it, marked so. */
	send_frames(1, 2, FRAME_LEN);
	CHECK(poll(&p, 1, 0) == 0, "v3: readable before a block closed");
	CHECK(poll(&p, 1, 5000) == 1, "v3: no block closed");
	CHECK(b0->block_status == (ST_USER | ST_BLK_TMO), "v3: status %#x", b0->block_status);
	CHECK(b0->seq_num == 1 && b0->num_pkts == 2, "v3: block %llu with %u packets",
	      (unsigned long long)b0->seq_num, b0->num_pkts);
	CHECK(walk_block(b0, 1, 2, priv) == 2, "v3: packets of the timed-out block");
	CHECK(b0->last_sec >= b0->first_sec && b0->first_sec != 0, "v3: block times");

	/*
	 * Enough to fill a block: it is closed by the packet that no longer
	 * fits, not by time. A record is 82 bytes to its link header (the
	 * header and address, 16-aligned, less the 14-byte link header) and
	 * the 60-byte frame, 8-aligned: 144 bytes after the 64-byte start.
	 */
	int per_block = 0;
	while (64 + (per_block + 1) * 144 < (int)bsize)
		per_block++;
	send_frames(40, per_block + 1, FRAME_LEN);
	CHECK(b1->block_status == ST_USER, "v3: full block status %#x", b1->block_status);
	CHECK(b1->seq_num == 2 && (int)b1->num_pkts == per_block, "v3: full block %llu with %u packets, %d fit",
	      (unsigned long long)b1->seq_num, b1->num_pkts, per_block);
	CHECK(walk_block(b1, 40, per_block, priv) == per_block, "v3: packets of the full block");

	/*
	 * A packet larger than a block takes what fits: the third block, which
	 * holds the last frame, is closed for it and it goes into the fourth.
	 */
	b0->block_status = ST_KERNEL;
	b1->block_status = ST_KERNEL;
	send_frames(90, 2, 10000);
	int clamped = 0;
	for (unsigned int i = 0; i < nblocks; i++) {
		struct block_desc *b = (struct block_desc *)(m + i * bsize);
		struct hdr_v3 *h = (struct hdr_v3 *)((char *)b + b->offset_to_first_pkt);

		if (!(b->block_status & ST_USER) || !b->num_pkts || h->len != 10000)
			continue;
		CHECK(h->mac + h->snaplen == bsize - 64, "v3: clamped to %u at %u of %u", h->snaplen, h->mac, h->len);
		clamped++;
	}
	CHECK(clamped >= 1, "v3: no clamped packet in a closed block");

	/* Nothing handed back any more: every block fills, the queue freezes and counts it. */
	send_frames(100, 150, FRAME_LEN);
	struct ring_stats3 st;
	socklen_t sl = sizeof(st);
	CHECK(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0 && sl == sizeof(st), "v3: statistics");
	CHECK(st.drops > 0 && st.freeze_q_cnt > 0, "v3: %u drops, %u freezes", st.drops, st.freeze_q_cnt);
	munmap(m, bsize * nblocks);
	close(fd);
	printf("packet_ring: version-3 blocks\n");
}

/* Frames sent from a version-2 transmit ring, seen by a receiving socket. */
static void check_transmit(int loss)
{
	const char *name = loss ? "tx with loss" : "tx";
	int fd = open_ring_socket(V2);
	int rx = open_ring_socket(V2);
	struct ring_req req = { 4096, 2, 2048, 4 };


	if (loss)
		CHECK(set_int(fd, PACKET_LOSS, 1) == 0, "%s: loss", name);
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof(req))) == 0, "%s: ring", name);
	char *m = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED) {
		fail("%s: map: %s", name, strerror(errno));
		close(fd);
		close(rx);
		return;
	}
	struct pollfd p = { fd, POLLOUT, 0 };
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLOUT), "%s: not writable", name);

	/* Frames 0 and 1 good, 2 too long for its frame, 3 good. */
	for (int i = 0; i < 4; i++) {
		struct hdr_v2 *h = (struct hdr_v2 *)(m + i * 2048);

		make_frame((unsigned char *)h + 32, (unsigned char)(50 + i), FRAME_LEN);
		h->len = i == 2 ? 4000 : FRAME_LEN;
		h->status = ST_SEND_REQUEST;
	}
	ssize_t n = send(fd, NULL, 0, 0);
	if (loss) {
		CHECK(n == 3 * FRAME_LEN, "%s: sent %zd", name, n);
	} else {
		CHECK(n < 0 && errno == EMSGSIZE, "%s: sent %zd (%s)", name, n, strerror(errno));
		CHECK(((struct hdr_v2 *)(m + 2 * 2048))->status == ST_WRONG_FORMAT, "%s: bad frame status %#x", name,
		      ((struct hdr_v2 *)(m + 2 * 2048))->status);
		CHECK(((struct hdr_v2 *)(m + 3 * 2048))->status == ST_SEND_REQUEST, "%s: frame after the bad one", name);
	}
	/* Completed frames are the process's again (an error return does not wait for them). */
	for (int i = 0; i < 2; i++) {
		volatile uint32_t *st = &((struct hdr_v2 *)(m + i * 2048))->status;

		for (int tries = 0; tries < 2000 && *st == 2 /* being sent */; tries++)
			usleep(1000);
		CHECK((*st & ~ST_TS_SOFTWARE) == 0, "%s: frame %d status %#x after sending", name, i, *st);
	}
	/* The receiver saw what went out, coming back in. */
	int want = loss ? 3 : 2, got = 0;
	struct pollfd rp = { rx, POLLIN, 0 };
	while (poll(&rp, 1, got < want ? 2000 : 200) == 1) {
		unsigned char f[FRAME_LEN];

		if (recv(rx, f, sizeof(f), MSG_DONTWAIT) != FRAME_LEN)
			break;
		CHECK(f[14] >= 50 && f[14] <= 53 && f[14] != 52 && frame_ok(f, f[14], FRAME_LEN),
		      "%s: received frame %u", name, f[14]);
		got++;
	}
	CHECK(got == want, "%s: receiver saw %d of %d", name, got, want);
	munmap(m, 2 * page);
	close(fd);
	close(rx);
}

static int set_lo_up(void)
{
	struct ifreq ifr;
	int fd = socket(AF_PACKET, SOCK_RAW, 0);
	int err;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	err = err_of(ioctl(fd, SIOCGIFFLAGS, &ifr));
	if (!err) {
		ifr.ifr_flags |= IFF_UP;
		err = err_of(ioctl(fd, SIOCSIFFLAGS, &ifr));
	}
	close(fd);
	return err;
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (unshare(CLONE_NEWNET) < 0) {
		printf("packet_ring: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	lo_index = (int)if_nametoindex("lo");
	if (lo_index <= 0 || set_lo_up()) {
		printf("packet_ring: FAIL lo: index %d\n", lo_index);
		return 1;
	}
	check_requests();
	check_mapping();
	check_frame_ring(V1);
	check_frame_ring(V2);
	printf("packet_ring: frame rings\n");
	check_copy_thresh();
	check_large_reserve();
	check_blocks();
	check_transmit(0);
	check_transmit(1);
	printf("packet_ring: transmit\n");
	if (failures) {
		printf("packet_ring: %d failures\n", failures);
		return 1;
	}
	printf("packet_ring: passed\n");
	return 0;
}
