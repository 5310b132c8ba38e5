/*
 * Packet socket options from a 32-bit i386 program on the C library,
 * called by number with "int $0x80": a fanout group's classic program given
 * in the 32-bit descriptor form (8 bytes, a 32-bit pointer), refused where
 * the group takes no program or the program is malformed or unreadable,
 * and the option and statistics calls of 32-bit callers. The records are
 * spelled out here. Prints "packet_compat: passed" when every check held.
 */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "compat_sc_i386.h"
#define CHECK_PREFIX "packet_compat"
#include "libc_checks.h"

enum { E_FAULT = 14, E_INVAL = 22, E_NOPROTOOPT = 92 };
enum { NR_UNSHARE = 310, NR_SOCKET = 359, NR_GETSOCKOPT = 365, NR_SETSOCKOPT = 366, NR_CLOSE = 6 };
enum { PF_PACKET_ = 17, SOCK_RAW_ = 3, SOL_PACKET_ = 263, CLONE_NEWNET_ = 0x40000000 };
enum { OPT_STATISTICS = 6, OPT_VERSION = 10, OPT_FANOUT = 18, OPT_FANOUT_DATA = 22 };

struct insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
/* The 32-bit program descriptor: a count and, at offset 4, a 32-bit pointer. */
struct fprog32 {
	uint16_t len;
	uint32_t filter;
};

static long sock_raw(unsigned int proto)
{
	return compat_sc(NR_SOCKET, PF_PACKET_, SOCK_RAW_, (long)(uint16_t)((proto >> 8) | (proto << 8)), 0, 0, 0);
}

static long setopt(long fd, int opt, const void *val, unsigned int len)
{
	return compat_sc(NR_SETSOCKOPT, fd, SOL_PACKET_, opt, (long)(uintptr_t)val, (long)len, 0);
}

static long join(long fd, int id, int type)
{
	int v = id | type << 16;

	return setopt(fd, OPT_FANOUT, &v, sizeof(v));
}

int main(void)
{
	static const struct insn ret1[] = { { 0x06, 0, 0, 1 } };
	static const struct insn bad[] = { { 0x15, 5, 0, 0 }, { 0x06, 0, 0, 1 } }; /* jumps past the end */

	CHECK_EQ(compat_sc(NR_UNSHARE, CLONE_NEWNET_, 0, 0, 0, 0, 0), 0);
	long a = sock_raw(0x88b5), b = sock_raw(0x88b5);
	CHECK(a >= 0 && b >= 0);
	CHECK_EQ(join(a, 5, 6), 0);
	CHECK_EQ(join(b, 6, 1), 0);

	static const struct {
		int which; /* 0: the program group, 1: the rotation group */
		const struct insn *prog;
		uint16_t count;
		unsigned int len;
		long want;
	} cases[] = {
		{ 0, ret1, 1, sizeof(struct fprog32), 0 },
		{ 0, bad, 2, sizeof(struct fprog32), -E_INVAL },
		{ 0, (const struct insn *)8, 1, sizeof(struct fprog32), -E_FAULT },
		{ 1, ret1, 1, sizeof(struct fprog32), -E_INVAL },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct fprog32 p = { cases[i].count, (uint32_t)(uintptr_t)cases[i].prog };

		long r = setopt(cases[i].which ? b : a, OPT_FANOUT_DATA, &p, cases[i].len);
		if (r != cases[i].want)
			out("packet_compat: FAIL case %u: %ld, want %ld\n", i, r, cases[i].want), failed = 1;
	}

	/* Plain options and statistics pass through unchanged. */
	int v = 1;
	CHECK_EQ(setopt(a, OPT_VERSION, &v, sizeof(v)), 0);
	int got = -1;
	unsigned int len = sizeof(got);
	CHECK_EQ(compat_sc(NR_GETSOCKOPT, a, SOL_PACKET_, OPT_VERSION, (long)(uintptr_t)&got, (long)(uintptr_t)&len, 0), 0);
	CHECK_EQ(got, 1);
	unsigned int st[2] = { 7, 7 };
	len = sizeof(st);
	CHECK_EQ(compat_sc(NR_GETSOCKOPT, a, SOL_PACKET_, OPT_STATISTICS, (long)(uintptr_t)st, (long)(uintptr_t)&len, 0), 0);
	CHECK_EQ(len, 8);
	CHECK_EQ(compat_sc(NR_SETSOCKOPT, a, SOL_PACKET_ + 1, OPT_VERSION, (long)(uintptr_t)&v, sizeof(v), 0), -E_NOPROTOOPT);
	compat_sc(NR_CLOSE, a, 0, 0, 0, 0, 0);
	compat_sc(NR_CLOSE, b, 0, 0, 0, 0, 0);
	if (!failed)
		out("packet_compat: passed\n");
	return failed;
}
