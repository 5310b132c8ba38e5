#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/printk_host.h"
#include "host_prefix.h"
#include <asm/alternative.h>
#include <asm/processor.h>
#include "../../../arch/x86/kernel/alternative_internal.h"
#include "host_unprefix.h"

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
}

namespace {

using Bytes = std::vector<u8>;

Bytes nop(const unsigned char *const *table, unsigned n)
{
	return Bytes(table[n], table[n] + (n == NOP_ATOMIC5 ? 5 : n));
}

class Alternatives : public ::testing::Test {
protected:
	void SetUp() override
	{
		ideal_nops = p6_nops;
		debug_alternative = 0;
		host_log_reset();
	}
	void TearDown() override { ideal_nops = p6_nops; }
};

TEST_F(Alternatives, NopTablesHoldTheVendorSequences)
{
	EXPECT_EQ(nop(p6_nops, 3), (Bytes{ 0x0f, 0x1f, 0x00 }));
	EXPECT_EQ(nop(p6_nops, 6), (Bytes{ 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00 }));
	EXPECT_EQ(nop(p6_nops, 8), (Bytes{ 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 }));
	EXPECT_EQ(nop(p6_nops, NOP_ATOMIC5), (Bytes{ 0x0f, 0x1f, 0x44, 0x00, 0x00 }));
	EXPECT_EQ(nop(k8_nops, 5), (Bytes{ 0x66, 0x66, 0x90, 0x66, 0x90 }));
	EXPECT_EQ(nop(k8_nops, 8), (Bytes{ 0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90 }));
	EXPECT_EQ(nop(k8_nops, NOP_ATOMIC5), (Bytes{ 0x66, 0x66, 0x66, 0x66, 0x90 }));
	for (unsigned n = 1; n <= ASM_NOP_MAX; n++) {
		/* Every NOP of a table ends in 0x90 (k8) or is one long NOP (p6). */
		EXPECT_EQ(nop(k8_nops, n).back(), 0x90) << n;
		EXPECT_EQ(nop(p6_nops, n).size(), n);
	}
}

TEST_F(Alternatives, IdealNopsFollowTheProcessor)
{
	struct Case {
		u8 vendor, family, model;
		bool k8;
	};
	const Case cases[] = {
		{ X86_VENDOR_INTEL, 6, 0x0f, true },  { X86_VENDOR_INTEL, 6, 0x2f, true },
		{ X86_VENDOR_INTEL, 6, 0x17, true },  { X86_VENDOR_INTEL, 6, 0x1c, false },
		{ X86_VENDOR_INTEL, 6, 0x26, false }, { X86_VENDOR_INTEL, 6, 0x27, false },
		{ X86_VENDOR_INTEL, 6, 0x0e, false }, { X86_VENDOR_INTEL, 6, 0x30, false },
		{ X86_VENDOR_INTEL, 15, 0x10, false }, { X86_VENDOR_AMD, 0x10, 2, false },
		{ X86_VENDOR_AMD, 0x17, 1, false },   { X86_VENDOR_AMD, 0xf, 5, true },
		{ X86_VENDOR_CENTAUR, 6, 0x0f, true }, { X86_VENDOR_UNKNOWN, 6, 0x30, true },
	};
	for (const Case &c : cases) {
		boot_cpu_data.x86_vendor = c.vendor;
		boot_cpu_data.x86 = c.family;
		boot_cpu_data.x86_model = c.model;
		arch_init_ideal_nops();
		EXPECT_EQ(ideal_nops, c.k8 ? k8_nops : p6_nops)
			<< "vendor " << int(c.vendor) << " family " << int(c.family) << " model "
			<< int(c.model);
	}
}

TEST_F(Alternatives, AddNopsUsesLongestNopsFirst)
{
	for (const unsigned char *const *table : { p6_nops, k8_nops }) {
		ideal_nops = table;
		for (unsigned len : { 0u, 1u, 5u, 8u, 11u, 13u, 17u }) {
			Bytes buf(len + 1, 0xaa);
			add_nops(buf.data(), len);
			Bytes want;
			for (unsigned left = len; left;) {
				unsigned n = left > ASM_NOP_MAX ? ASM_NOP_MAX : left;
				Bytes part = nop(table, n);
				want.insert(want.end(), part.begin(), part.end());
				left -= n;
			}
			want.push_back(0xaa); /* nothing written past len */
			EXPECT_EQ(buf, want) << "len " << len;
		}
	}
}

/*
 * One arena holds the site and the replacement, so displacements between
 * them are real: the site at SITE, the replacement at REPL.
 */
struct Arena {
	static constexpr size_t SIZE = 1024, SITE = 300, REPL = 600;
	u8 mem[SIZE] = {};
	u8 *site() { return mem + SITE; }
	u8 *repl() { return mem + REPL; }
};

alt_instr record(u8 instrlen, u8 replacementlen)
{
	alt_instr a = {};
	a.instrlen = instrlen;
	a.replacementlen = replacementlen;
	return a;
}

TEST_F(Alternatives, ShorterAndEmptyReplacementsArePaddedWithNops)
{
	Arena ar;
	const Bytes repl = { 0x0f, 0xae, 0xe8 }; /* lfence */
	memcpy(ar.repl(), repl.data(), repl.size());

	struct Case {
		u8 instrlen, replen;
	};
	for (const Case c : { Case{ 3, 3 }, Case{ 6, 3 }, Case{ 13, 3 }, Case{ 7, 0 } }) {
		u8 buf[MAX_PATCH_LEN];
		alt_instr a = record(c.instrlen, c.replen);
		unsigned len = alt_build_patch(&a, ar.site(), ar.repl(), buf);
		ASSERT_EQ(len, c.instrlen);
		Bytes want(repl.begin(), repl.begin() + c.replen);
		Bytes pad(c.instrlen - c.replen);
		add_nops(pad.data(), (unsigned)pad.size());
		want.insert(want.end(), pad.begin(), pad.end());
		EXPECT_EQ(Bytes(buf, buf + len), want) << int(c.instrlen) << "/" << int(c.replen);
	}
}

void put_rel32(u8 *p, u8 op, s32 d)
{
	p[0] = op;
	memcpy(p + 1, &d, 4);
}

s32 rel32(const u8 *p)
{
	s32 d;
	memcpy(&d, p + 1, 4);
	return d;
}

TEST_F(Alternatives, CallKeepsItsTargetWhenMoved)
{
	Arena ar;
	const u8 *target = ar.mem + 20;
	put_rel32(ar.repl(), 0xe8, (s32)(target - (ar.repl() + 5)));
	alt_instr a = record(7, 5);
	u8 buf[MAX_PATCH_LEN];

	ASSERT_EQ(alt_build_patch(&a, ar.site(), ar.repl(), buf), 7u);
	EXPECT_EQ(buf[0], 0xe8);
	EXPECT_EQ(ar.site() + 5 + rel32(buf), target);
	EXPECT_EQ(Bytes(buf + 5, buf + 7), nop(p6_nops, 2));
}

TEST_F(Alternatives, JumpIsRecomputedAndShortenedWhenNear)
{
	struct Case {
		long target_from_site; /* target - site */
		u8 first_op;           /* replacement's opcode */
		Bytes want;
	};
	ideal_nops = k8_nops;
	const Bytes nop3 = nop(k8_nops, 3);
	auto short_jmp = [&](u8 d) {
		Bytes b = { 0xeb, d };
		b.insert(b.end(), nop3.begin(), nop3.end());
		return b;
	};
	const Case cases[] = {
		{ 100, 0xe9, short_jmp(0x62) },
		{ -50, 0xe9, short_jmp(0xcc) },
		{ 129, 0xe9, short_jmp(0x7f) },                   /* d - 2 = 127 */
		{ -126, 0xe9, short_jmp(0x80) },                  /* d - 2 = -128 */
		{ 130, 0xe9, Bytes{ 0xe9, 0x7d, 0x00, 0x00, 0x00 } }, /* d - 2 = 128 */
		{ 200, 0xe9, Bytes{ 0xe9, 0xc3, 0x00, 0x00, 0x00 } }, /* displacement 195 */
		{ -200, 0xe9, Bytes{ 0xe9, 0x33, 0xff, 0xff, 0xff } },
	};
	for (const Case &c : cases) {
		Arena ar;
		const u8 *target = ar.site() + c.target_from_site;
		put_rel32(ar.repl(), c.first_op, (s32)(target - (ar.repl() + 5)));
		alt_instr a = record(5, 5);
		u8 buf[MAX_PATCH_LEN];

		ASSERT_EQ(alt_build_patch(&a, ar.site(), ar.repl(), buf), 5u);
		EXPECT_EQ(Bytes(buf, buf + 5), c.want) << "target at site" << c.target_from_site;
	}
}

TEST_F(Alternatives, JumpOfOtherLengthIsCopiedAsIs)
{
	Arena ar;
	const Bytes repl = { 0xeb, 0x10 }; /* short jump: relative to its own end, left alone */
	memcpy(ar.repl(), repl.data(), repl.size());
	alt_instr a = record(2, 2);
	u8 buf[MAX_PATCH_LEN];

	ASSERT_EQ(alt_build_patch(&a, ar.site(), ar.repl(), buf), 2u);
	EXPECT_EQ(Bytes(buf, buf + 2), repl);
}

TEST_F(Alternatives, DebugReportsTheRelocations)
{
	Arena ar;
	put_rel32(ar.repl(), 0xe9, (s32)(ar.site() + 100 - (ar.repl() + 5)));
	alt_instr a = record(5, 5);
	u8 buf[MAX_PATCH_LEN];

	alt_build_patch(&a, ar.site(), ar.repl(), buf);
	EXPECT_TRUE(host_log_texts().empty());

	debug_alternative = 1;
	alt_build_patch(&a, ar.site(), ar.repl(), buf);
	std::string all;
	for (const std::string &l : host_log_texts())
		all += l + "\n";
	EXPECT_NE(all.find("recompute_jump: target RIP: "), std::string::npos) << all;
	EXPECT_NE(all.find("new_displ: 0x64"), std::string::npos) << all;
	EXPECT_NE(all.find("recompute_jump: final displ: 0x"), std::string::npos) << all;
}

} // namespace
