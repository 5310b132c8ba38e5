/*
 * Classic socket filters on packet sockets, for the tcpdump boot.
 *
 * "pkt_filter_e2e attach <device> <seconds>" reads a program as tcpdump -dd
 * prints it ("{ 0x28, 0, 0, 0x0000000c },", one instruction a line) from its
 * input, attaches it to a packet socket of every protocol bound to the
 * device, reads it back (SO_GET_FILTER: the count with an empty buffer, then
 * the instructions) and compares, prints "pkt_filter_e2e: ready", and
 * counts the frames it receives for the given time ("pkt_filter_e2e:
 * received <n>").
 *
 * "pkt_filter_e2e refusals" attaches the longest program, refused within the
 * socket's option-memory limit and taken under a raised one (and charged
 * for as long as it stays attached), then programs the kernel must refuse
 * (a jump past the end, a scratch word out of range, no instructions, one
 * instruction too many, no return at the end, a bad pointer, a short
 * description) to a socket that holds a drop-everything filter, which must
 * stay in place and keep dropping; then detaching, and the lock, which
 * refuses attaching, detaching, unlocking and a fanout group's program.
 * Prints "pkt_filter_e2e: passed" when every check held.
 *
 * "pkt_filter_e2e vlan <count>" sends that many frames over lo, each with an
 * 802.1Q tag in the frame (priority 3, VLAN 5) before the test protocol's
 * type, for the captures to find.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define CHECK_PROGRAM "pkt_filter_e2e"
#include "inet_checks.h"

#define ETH_P_ALL 0x0003
#define P_TEST 0x88b5
#define FRAME_LEN 60
#define MAX_INSNS 4096
#define FANOUT_CBPF 6

#ifndef SO_ATTACH_FILTER
#define SO_ATTACH_FILTER 26
#endif
#ifndef SO_DETACH_FILTER
#define SO_DETACH_FILTER 27
#endif
#ifndef SO_GET_FILTER
#define SO_GET_FILTER SO_ATTACH_FILTER
#endif
#ifndef SO_LOCK_FILTER
#define SO_LOCK_FILTER 44
#endif
#ifndef PACKET_FANOUT_DATA
#define PACKET_FANOUT_DATA 22
#endif

struct insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct fprog {
	unsigned short len;
	struct insn *filter;
};

static int err_of(int ret)
{
	return ret < 0 ? errno : 0;
}

static int open_bound(const char *dev, int proto)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(proto));
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(proto),
				 .sll_ifindex = (int)if_nametoindex(dev) };

	if (fd < 0 || a.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		fail("a packet socket bound to %s: %s", dev, strerror(errno));
		exit(1);
	}
	return fd;
}

static int attach(int fd, struct insn *f, unsigned int n)
{
	struct fprog p = { (unsigned short)n, f };

	return err_of(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p)));
}

/* The attached program's length in instructions (SO_GET_FILTER with no room), or -errno. */
static int attached_len(int fd)
{
	socklen_t n = 0;

	if (getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, NULL, &n) < 0)
		return -errno;
	return (int)n;
}

static int do_attach(const char *dev, int seconds)
{
	static struct insn prog[MAX_INSNS + 1], back[MAX_INSNS + 1];
	unsigned int n = 0, code, jt, jf, k;
	char line[256];

	while (fgets(line, sizeof(line), stdin)) {
		if (sscanf(line, " { 0x%x, %u, %u, 0x%x },", &code, &jt, &jf, &k) != 4)
			continue;
		if (n == MAX_INSNS) {
			fail("more than %d instructions", MAX_INSNS);
			return 1;
		}
		prog[n++] = (struct insn){ (unsigned short)code, (unsigned char)jt, (unsigned char)jf, k };
	}
	CHECK(n > 0, "no instructions on the input");
	int fd = open_bound(dev, ETH_P_ALL);
	int err = attach(fd, prog, n);

	CHECK(err == 0, "attaching %u instructions: %s", n, strerror(err));
	CHECK(attached_len(fd) == (int)n, "SO_GET_FILTER's count: %d, attached %u", attached_len(fd), n);
	socklen_t small = n - 1;
	CHECK(n < 2 || err_of(getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, back, &small)) == EINVAL,
	      "SO_GET_FILTER with room for one instruction fewer");
	socklen_t room = MAX_INSNS + 1;
	memset(back, 0xa5, sizeof(back));
	CHECK(getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, back, &room) == 0 && room == n,
	      "SO_GET_FILTER: %s, %u instructions", strerror(errno), room);
	CHECK(memcmp(back, prog, n * sizeof(prog[0])) == 0, "the program read back differs from the one attached");
	CHECK(back[n].code == 0xa5a5, "SO_GET_FILTER wrote past the program");
	printf("pkt_filter_e2e: attached %u instructions, read back the same\n", n);
	/* Frames that came before the filter was in place are not counted. */
	char buf[2048];
	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0)
		;
	printf("pkt_filter_e2e: ready\n");
	fflush(stdout);

	struct timespec end, now;
	long count = 0;
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += seconds;
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		long ms = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
		if (ms <= 0)
			break;
		struct pollfd p = { .fd = fd, .events = POLLIN };
		if (poll(&p, 1, (int)ms) == 1)
			while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0)
				count++;
	}
	printf("pkt_filter_e2e: received %ld\n", count);
	close(fd);
	return failures ? 1 : 0;
}

static int send_test_frame(int tx)
{
	unsigned char f[FRAME_LEN] = { 0 };
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(P_TEST),
				 .sll_ifindex = (int)if_nametoindex("lo"), .sll_halen = 6 };

	f[12] = P_TEST >> 8;
	f[13] = P_TEST & 0xff;
	return err_of((int)sendto(tx, f, sizeof(f), 0, (struct sockaddr *)&a, sizeof(a)));
}

/* Whether a frame sent now reaches the socket within 300 ms. */
static int frame_arrives(int fd, int tx)
{
	char buf[128];
	struct pollfd p = { .fd = fd, .events = POLLIN };

	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0)
		;
	CHECK(send_test_frame(tx) == 0, "sending a test frame");
	if (poll(&p, 1, 300) != 1)
		return 0;
	return recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == FRAME_LEN;
}

static int read_int(const char *path)
{
	FILE *f = fopen(path, "r");
	int v = -1;

	if (!f || fscanf(f, "%d", &v) != 1)
		fail("reading %s: %s", path, strerror(errno));
	if (f)
		fclose(f);
	return v;
}

static int write_int(const char *path, int v)
{
	FILE *f = fopen(path, "w");

	if (!f)
		return -1;
	fprintf(f, "%d\n", v);
	return fclose(f) == 0 ? 0 : -1;
}

#define S(c, k) { (unsigned short)(c), 0, 0, (unsigned int)(k) }
#define J(c, t, f, k) { (unsigned short)(c), (unsigned char)(t), (unsigned char)(f), (unsigned int)(k) }
#define RET_K 0x06
#define LD_MEM 0x60
#define JEQ_K 0x15
#define JA 0x05
#define LD_IMM 0x00

static int do_refusals(void)
{
	static struct insn big[MAX_INSNS + 1];
	static struct insn drop[] = { S(RET_K, 0) };
	static struct insn keep[] = { S(RET_K, 0xffff) };
	static struct insn jump_past[] = { J(JEQ_K, 0, 2, 0), S(RET_K, 0) };
	static struct insn ja_past[] = { S(JA, 1), S(RET_K, 0) };
	static struct insn scratch16[] = { S(LD_MEM, 16), S(RET_K, 0) };
	static struct insn no_ret[] = { S(RET_K, 0), S(LD_IMM, 1) };
	struct {
		const char *name;
		struct insn *f;
		unsigned int n;
		int expect;
	} cases[] = {
		{ "a conditional jump past the end", jump_past, 2, EINVAL },
		{ "an unconditional jump past the end", ja_past, 2, EINVAL },
		{ "a load of scratch word 16", scratch16, 2, EINVAL },
		{ "no instructions", drop, 0, EINVAL },
		{ "one instruction too many", big, MAX_INSNS + 1, EINVAL },
		{ "no return at the end", no_ret, 2, EINVAL },
		{ "a bad pointer", (struct insn *)8, 1, EFAULT },
	};
	int fd = open_bound("lo", P_TEST);
	int tx = socket(AF_PACKET, SOCK_RAW, 0);

	CHECK(tx >= 0, "a sending socket: %s", strerror(errno));
	for (unsigned int i = 0; i < MAX_INSNS + 1; i++)
		big[i] = (struct insn)S(RET_K, 0);
	CHECK(frame_arrives(fd, tx), "a frame with no filter");
	/*
	 * The longest program (32 KiB of instructions) passes the socket's
	 * option-memory limit as it starts (20480 bytes), and fits once the
	 * limit is raised.
	 */
	int limit = read_int("/proc/sys/net/core/optmem_max");
	CHECK(limit == 20480, "optmem_max at %d, want 20480", limit);
	CHECK(attach(fd, big, MAX_INSNS) == ENOMEM, "the longest program within the option-memory limit");
	CHECK(attached_len(fd) == 0, "a filter after the refused longest program: %d", attached_len(fd));
	CHECK(write_int("/proc/sys/net/core/optmem_max", 1 << 20) == 0, "raising optmem_max");
	CHECK(attach(fd, big, MAX_INSNS) == 0, "attaching %d instructions under a raised limit", MAX_INSNS);
	CHECK(attached_len(fd) == MAX_INSNS, "the longest program read back: %d", attached_len(fd));
	/*
	 * Back under the old limit the longest program stays charged while it
	 * is attached: a replacement is charged beside it and refused, until
	 * detaching gives its memory back.
	 */
	CHECK(write_int("/proc/sys/net/core/optmem_max", limit) == 0, "restoring optmem_max");
	CHECK(attach(fd, drop, 1) == ENOMEM, "a replacement charged beside the longest program");
	CHECK(attached_len(fd) == MAX_INSNS, "the longest program after a refused replacement: %d", attached_len(fd));
	int zero = 0;
	CHECK(setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)) == 0, "detaching the longest program");
	CHECK(attach(fd, drop, 1) == 0, "attaching the drop-everything filter");
	CHECK(!frame_arrives(fd, tx), "a frame through the drop-everything filter");
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = attach(fd, cases[i].f, cases[i].n);

		CHECK(err == cases[i].expect, "%s: error %d, want %d", cases[i].name, err, cases[i].expect);
		CHECK(attached_len(fd) == 1, "%s: the old filter no longer attached (%d)", cases[i].name,
		      attached_len(fd));
	}
	struct fprog p = { 1, keep };
	CHECK(err_of(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p) - 1)) == EINVAL,
	      "a short program description");
	CHECK(!frame_arrives(fd, tx), "a frame after the refusals: the old filter stopped dropping");

	/* Detaching lets frames through again; a second detach finds nothing. */
	int v = 0;
	CHECK(setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &v, sizeof(v)) == 0, "detaching: %s", strerror(errno));
	CHECK(attached_len(fd) == 0, "a filter read back after detaching: %d", attached_len(fd));
	CHECK(frame_arrives(fd, tx), "a frame after detaching");
	CHECK(err_of(setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &v, sizeof(v))) == ENOENT,
	      "detaching with no filter");

	/* Locked: the drop-everything filter can be neither replaced nor removed, the lock not undone. */
	CHECK(attach(fd, drop, 1) == 0, "attaching before the lock");
	v = 1;
	CHECK(setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof(v)) == 0, "locking: %s", strerror(errno));
	socklen_t l = sizeof(v);
	v = 0;
	CHECK(getsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, &l) == 0 && v == 1, "the lock read back: %d", v);
	CHECK(attach(fd, keep, 1) == EPERM, "attaching over the lock");
	CHECK(err_of(setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &v, sizeof(v))) == EPERM, "detaching under the lock");
	v = 0;
	CHECK(err_of(setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, sizeof(v))) == EPERM, "unlocking");
	CHECK(!frame_arrives(fd, tx), "a frame under the locked filter");

	/* A fanout group's program is a filter too: refused under the lock. */
	int fan = FANOUT_CBPF << 16 | 77;
	CHECK(setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &fan, sizeof(fan)) == 0, "joining a program group: %s",
	      strerror(errno));
	CHECK(err_of(setsockopt(fd, SOL_PACKET, PACKET_FANOUT_DATA, &p, sizeof(p))) == EPERM,
	      "a fanout program under the lock");
	close(fd);

	/* An unlocked member takes the group's program. */
	int m = open_bound("lo", P_TEST);
	CHECK(setsockopt(m, SOL_PACKET, PACKET_FANOUT, &fan, sizeof(fan)) == 0, "joining unlocked: %s", strerror(errno));
	CHECK(setsockopt(m, SOL_PACKET, PACKET_FANOUT_DATA, &p, sizeof(p)) == 0, "a fanout program: %s",
	      strerror(errno));
	close(m);
	close(tx);
	if (!failures)
		printf("pkt_filter_e2e: passed\n");
	return failures ? 1 : 0;
}

static int do_vlan(int count)
{
	unsigned char f[FRAME_LEN] = { 0 };
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(0x8100),
				 .sll_ifindex = (int)if_nametoindex("lo"), .sll_halen = 6 };
	int tx = socket(AF_PACKET, SOCK_RAW, 0);

	f[12] = 0x81;
	f[13] = 0x00;
	f[14] = 3 << 5;
	f[15] = 5;
	f[16] = P_TEST >> 8;
	f[17] = P_TEST & 0xff;
	for (int i = 18; i < FRAME_LEN; i++)
		f[i] = (unsigned char)i;
	CHECK(tx >= 0, "a sending socket: %s", strerror(errno));
	for (int i = 0; i < count; i++)
		CHECK(sendto(tx, f, sizeof(f), 0, (struct sockaddr *)&a, sizeof(a)) == FRAME_LEN, "sending tagged frame %d: %s",
		      i, strerror(errno));
	close(tx);
	return failures ? 1 : 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 4 && strcmp(argv[1], "attach") == 0)
		return do_attach(argv[2], atoi(argv[3]));
	if (argc == 2 && strcmp(argv[1], "refusals") == 0)
		return do_refusals();
	if (argc == 3 && strcmp(argv[1], "vlan") == 0)
		return do_vlan(atoi(argv[2]));
	fprintf(stderr, "usage: pkt_filter_e2e attach <device> <seconds> | refusals | vlan <count>\n");
	return 2;
}
