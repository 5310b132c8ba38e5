/*
 * Constant blinding: when it applies (bpf_jit_enable, bpf_jit_harden and
 * the loader's capability), what each instruction kind becomes, that no
 * program-chosen constant is left in the copy, and that the copy computes
 * what the original computes (both run in the interpreter).
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "host_prefix.h"
#include <varno/bpf.h>
#include <varno/err.h>
#include "host_unprefix.h"

extern "C" {
extern bool bpf_test_capable;
extern u32 bpf_test_random_seed;
}

namespace {

using Insns = std::vector<struct bpf_insn>;

constexpr struct bpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	return bpf_insn_make(code, dst, src, off, imm);
}

const struct bpf_insn EXIT = BPF_EXIT_INSN();

struct bpf_prog *make_prog(const Insns &insns)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((unsigned int)insns.size()), 0);

	fp->len = (u32)insns.size();
	memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(insns[0]));
	return fp;
}

/* Blinds a copy under the given settings; the original stays intact and is freed by the caller. */
class Blind : public ::testing::Test {
protected:
	void SetUp() override
	{
		bpf_jit_enable = 1;
		bpf_jit_harden = 2;
		bpf_test_capable = true;
		bpf_test_random_seed = 1;
	}
	void TearDown() override
	{
		bpf_jit_enable = 0;
		bpf_jit_harden = 0;
		bpf_test_capable = true;
		for (auto &[orig, copy] : made) {
			if (copy != orig)
				bpf_jit_prog_release_other(orig, copy);
			__bpf_prog_free(orig);
		}
	}
	struct bpf_prog *blind(struct bpf_prog *orig)
	{
		struct bpf_prog *copy = bpf_jit_blind_constants(orig);

		EXPECT_FALSE(IS_ERR(copy));
		made.push_back({ orig, copy });
		return copy;
	}
	std::vector<std::pair<struct bpf_prog *, struct bpf_prog *>> made;
};

TEST_F(Blind, SettingsAndCapabilityChooseWhoIsBlinded)
{
	struct Case {
		int enable, harden;
		bool privileged, blinded;
	};
	const Case cases[] = {
		{ 0, 2, false, false }, /* the compiler is off: nothing to hide */
		{ 1, 0, false, false },
		{ 1, 1, true, false },  /* hardened for unprivileged loaders only */
		{ 1, 1, false, true },
		{ 1, 2, true, true },
		{ 1, 2, false, true },
		{ 2, 2, true, true },
	};
	for (const Case &c : cases) {
		bpf_jit_enable = c.enable;
		bpf_jit_harden = c.harden;
		bpf_test_capable = c.privileged;
		struct bpf_prog *orig = make_prog({ BPF_MOV64_IMM(0, 0x1234), EXIT });
		struct bpf_prog *copy = blind(orig);
		EXPECT_EQ(copy != orig, c.blinded)
			<< "enable " << c.enable << " harden " << c.harden << " privileged " << c.privileged;
		if (copy != orig) {
			EXPECT_EQ(copy->aux, orig->aux) << "the copy shares the side record";
			EXPECT_EQ(orig->insnsi[0].imm, 0x1234) << "the original is left as it was";
		}
	}
}

/* What one instruction becomes (followed by exit, which stays). */
TEST_F(Blind, EachKindOfConstantIsRewritten)
{
	const u8 AX = BPF_REG_AX;
	struct Case {
		const char *what;
		Insns in;
		std::vector<u8> codes; /* the rewrite's codes, exit excluded */
	};
	const Case cases[] = {
		{ "mov64 of 0 is a xor with itself", { BPF_MOV64_IMM(1, 0) }, { BPF_ALU64 | BPF_XOR | BPF_X } },
		{ "mov32 of 0 likewise", { BPF_MOV32_IMM(1, 0) }, { BPF_ALU64 | BPF_XOR | BPF_X } },
		{ "mov64 of 1", { BPF_MOV64_IMM(1, 1) },
		  { BPF_ALU64 | BPF_MOV | BPF_K, BPF_ALU64 | BPF_XOR | BPF_K, BPF_ALU64 | BPF_MOV | BPF_X } },
		{ "32-bit add", { BPF_ALU32_IMM(BPF_ADD, 1, 5) },
		  { BPF_ALU | BPF_MOV | BPF_K, BPF_ALU | BPF_XOR | BPF_K, BPF_ALU | BPF_ADD | BPF_X } },
		{ "64-bit modulo", { BPF_ALU64_IMM(BPF_MOD, 1, 7) },
		  { BPF_ALU64 | BPF_MOV | BPF_K, BPF_ALU64 | BPF_XOR | BPF_K, BPF_ALU64 | BPF_MOD | BPF_X } },
		{ "shift counts stay", { BPF_ALU64_IMM(BPF_LSH, 1, 7) }, { BPF_ALU64 | BPF_LSH | BPF_K } },
		{ "store of an immediate", { BPF_ST_MEM(BPF_H, 10, -2, 0x7777) },
		  { BPF_ALU64 | BPF_MOV | BPF_K, BPF_ALU64 | BPF_XOR | BPF_K, BPF_STX | BPF_MEM | BPF_H } },
		{ "absolute packet load", { I(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 14) },
		  { BPF_ALU64 | BPF_MOV | BPF_K, BPF_ALU64 | BPF_XOR | BPF_K, BPF_LD | BPF_IND | BPF_W } },
		{ "indirect packet load", { I(BPF_LD | BPF_IND | BPF_B, 0, 7, 0, 2) },
		  { BPF_ALU64 | BPF_MOV | BPF_K, BPF_ALU64 | BPF_XOR | BPF_K, BPF_ALU | BPF_ADD | BPF_X,
		    BPF_LD | BPF_IND | BPF_B } },
		{ "64-bit immediate: seven instructions",
		  { I(BPF_LD | BPF_IMM | BPF_DW, 3, 0, 0, 0x55667788), I(0, 0, 0, 0, 0x11223344) },
		  { BPF_ALU64 | BPF_MOV | BPF_K, BPF_ALU64 | BPF_XOR | BPF_K, BPF_ALU64 | BPF_LSH | BPF_K,
		    BPF_ALU64 | BPF_MOV | BPF_X, BPF_ALU | BPF_MOV | BPF_K, BPF_ALU | BPF_XOR | BPF_K,
		    BPF_ALU64 | BPF_OR | BPF_X } },
		{ "register forms stay", { BPF_ALU64_REG(BPF_ADD, 1, 2) }, { BPF_ALU64 | BPF_ADD | BPF_X } },
	};
	for (const Case &c : cases) {
		Insns in = c.in;
		in.push_back(EXIT);
		struct bpf_prog *copy = blind(make_prog(in));
		ASSERT_EQ(copy->len, c.codes.size() + 1) << c.what;
		for (size_t k = 0; k < c.codes.size(); k++) {
			EXPECT_EQ(copy->insnsi[k].code, c.codes[k]) << c.what << ", instruction " << k;
			const bool names_ax = copy->insnsi[k].dst_reg == AX || copy->insnsi[k].src_reg == AX;
			EXPECT_TRUE(c.codes.size() == 1 || names_ax) << c.what << ", instruction " << k;
		}
		EXPECT_EQ(copy->insnsi[c.codes.size()].code, BPF_JMP | BPF_EXIT) << c.what;
	}
}

TEST_F(Blind, JumpsKeepTheirTargets)
{
	/* 0: jeq forward over 2; 3..7 filler; 8: jne back by 5 (to 4). */
	Insns in = {
		BPF_MOV64_REG(0, 1),
		BPF_JMP_IMM(BPF_JEQ, 0, 99, 2),
		BPF_ALU64_REG(BPF_ADD, 0, 0),
		BPF_ALU64_REG(BPF_ADD, 0, 0),
		BPF_ALU64_REG(BPF_ADD, 0, 0),
		BPF_ALU64_REG(BPF_ADD, 0, 0),
		BPF_ALU64_REG(BPF_ADD, 0, 0),
		BPF_ALU64_REG(BPF_ADD, 0, 0),
		BPF_JMP_IMM(BPF_JNE, 0, 99, -5),
		EXIT,
	};
	struct bpf_prog *copy = blind(make_prog(in));
	ASSERT_EQ(copy->len, in.size() + 4);
	EXPECT_EQ(copy->insnsi[3].code, BPF_JMP | BPF_JEQ | BPF_X);
	EXPECT_EQ(copy->insnsi[3].off, 2) << "a forward jump keeps its offset";
	EXPECT_EQ(copy->insnsi[12].code, BPF_JMP | BPF_JNE | BPF_X);
	EXPECT_EQ(copy->insnsi[12].off, -7) << "a jump back by 5 goes back by 7 past its two new instructions";
}

/* Straight-line programs over r0-r9 and the stack: the same result blinded and not. */
TEST_F(Blind, CopiesComputeWhatTheOriginalsCompute)
{
	const u32 K = 0x5a5a1234;
	const std::vector<Insns> programs = {
		{ BPF_MOV64_IMM(0, (s32)K), BPF_ALU64_IMM(BPF_MUL, 0, 77), BPF_ALU64_IMM(BPF_XOR, 0, -3),
		  BPF_ALU32_IMM(BPF_DIV, 0, 9), EXIT },
		{ BPF_MOV32_IMM(0, -1), BPF_ALU32_IMM(BPF_ADD, 0, 2), BPF_ALU64_IMM(BPF_OR, 0, 0x100), EXIT },
		{ I(BPF_LD | BPF_IMM | BPF_DW, 1, 0, 0, (s32)0x89abcdef), I(0, 0, 0, 0, 0x01234567),
		  BPF_MOV64_REG(0, 1), BPF_ALU64_IMM(BPF_RSH, 0, 28), EXIT },
		{ BPF_ST_MEM(BPF_DW, 10, -8, -2), BPF_ST_MEM(BPF_B, 10, -3, 0x44), BPF_LDX_MEM(BPF_DW, 0, 10, -8),
		  BPF_ALU64_IMM(BPF_RSH, 0, 16), EXIT },
		{ BPF_MOV64_IMM(0, 5), BPF_JMP_IMM(BPF_JGT, 0, 4, 1), BPF_MOV64_IMM(0, 9), BPF_JMP_IMM(BPF_JSET, 0, 4, 1),
		  BPF_ALU64_IMM(BPF_ADD, 0, 100), BPF_JMP_IMM(BPF_JSGE, 0, -1, 1), BPF_MOV64_IMM(0, 1), EXIT },
		{ BPF_MOV64_IMM(0, -7), BPF_ALU64_IMM(BPF_MOD, 0, 5), BPF_ALU64_IMM(BPF_AND, 0, 0xff0f), EXIT },
	};
	for (size_t n = 0; n < programs.size(); n++) {
		struct bpf_prog *orig = make_prog(programs[n]);
		const unsigned int want = __bpf_prog_run(nullptr, orig->insnsi);
		struct bpf_prog *copy = blind(orig);
		ASSERT_NE(copy, orig);
		EXPECT_EQ(__bpf_prog_run(nullptr, copy->insnsi), want) << "program " << n;
		/* No immediate of the copy is one the program chose (a zero or a shift count aside). */
		for (u32 k = 0; k < copy->len; k++) {
			const struct bpf_insn &c = copy->insnsi[k];
			const bool alu = BPF_CLASS(c.code) == BPF_ALU || BPF_CLASS(c.code) == BPF_ALU64;
			if (alu && (BPF_OP(c.code) == BPF_LSH || BPF_OP(c.code) == BPF_RSH || BPF_OP(c.code) == BPF_ARSH))
				continue;
			for (const struct bpf_insn &o : programs[n])
				if (o.imm != 0 && BPF_OP(o.code) != BPF_EXIT)
					EXPECT_NE(c.imm, o.imm) << "program " << n << " instruction " << k;
		}
	}
}

} // namespace
