/*
 * The x86-64 compiler against the interpreter: a table of programs over
 * every instruction kind and the edges of their encodings (extended
 * registers, short and long forms, division by a zero register, r4 as
 * shift operand, byte stores of r1, r2 and r10, several exits, helper and
 * tail calls, packet loads on the fast, copy and negative paths, failed
 * loads) and 2,000 random programs from fixed seeds (200 on several
 * processors), each run interpreted, compiled and compiled with constant
 * blinding, with equal results; the
 * bytes of the image (prologue, encodings, filler, read-only pages), the
 * cases the compiler refuses, which stay on the interpreter, and the user
 * programs of the bpf and seccomp suites with their programs compiled.
 */
#include <varno/bpf.h>
#include <varno/filter.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/cgroup.h>
#include <varno/delay.h>
#include <varno/highmem.h>
#include <varno/mm.h>
#include <varno/cred.h>
#include <varno/rcupdate.h>
#include <varno/sched/user.h>
#include <varno/workqueue.h>
#include <varno/skbuff.h>
#include <varno/cpumask.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>
#include <asm/pgtable_types.h>
#include "ktest_log.h"
#include "ktest_uprog.h"

namespace {

using Insn = struct bpf_insn;

constexpr Insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return bpf_insn_make(code, dst, src, off, imm); }
constexpr Insn EXIT = BPF_EXIT_INSN();
constexpr Insn LD64_LO(u8 dst, u64 v) { return I(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, (s32)(u32)v); }
constexpr Insn LD64_HI(u64 v) { return I(0, 0, 0, 0, (s32)(u32)(v >> 32)); }
constexpr Insn CALL(s32 imm) { return I(BPF_JMP | BPF_CALL, 0, 0, 0, imm); }
constexpr Insn TAIL_CALL = I(BPF_JMP | BPF_CALL | BPF_X, 0, 0, 0, 0);
constexpr Insn LD_ABS(u8 size, s32 k) { return I((u8)(BPF_LD | BPF_ABS | size), 0, 0, 0, k); }
constexpr Insn LD_IND(u8 size, u8 src, s32 k) { return I((u8)(BPF_LD | BPF_IND | size), 0, src, 0, k); }

/* A helper the programs call: every argument counts. */
u64 jit_test_helper(u64 a, u64 b, u64 c, u64 d, u64 e)
{
	return (a * 3) ^ (b << 1) ^ c ^ (d * 7) ^ (e >> 3) ^ 0x1234;
}

s32 helper_imm()
{
	return (s32)(reinterpret_cast<long>(jit_test_helper) - reinterpret_cast<long>(__bpf_call_base));
}

enum class Mode { Interpreted, Compiled, Blinded };

/* A program object as the loaders make it, through the runtime selection of the given mode. */
struct bpf_prog *make_prog(const Insn *insns, u32 n, Mode mode, int jit_enable = 1)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(n), 0);
	if (!fp)
		return nullptr;
	fp->len = n;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	memcpy(fp->insnsi, insns, n * sizeof(*insns));

	const int enable = bpf_jit_enable, harden = bpf_jit_harden;
	bpf_jit_enable = mode != Mode::Interpreted ? jit_enable : 0;
	bpf_jit_harden = mode == Mode::Blinded ? 2 : 0;
	int err = 0;
	fp = bpf_prog_select_runtime(fp, &err);
	bpf_jit_enable = enable;
	bpf_jit_harden = harden;
	return fp;
}

/* The program's answer and what it left in its 128-byte context. */
struct Outcome {
	u32 ret;
	bool jited;
	u64 buf[16];
};

constexpr u64 BUF_SEED = 0x0123456789abcdefULL;

bool run_mode(const Insn *insns, u32 n, Mode mode, void *ctx, Outcome &out)
{
	struct bpf_prog *fp = make_prog(insns, n, mode);
	if (!fp)
		return false;
	for (int k = 0; k < 16; k++)
		out.buf[k] = BUF_SEED * (u64)(k + 1);
	out.ret = bpf_prog_run(fp, ctx ? ctx : out.buf);
	out.jited = fp->jited;
	bpf_jit_free(fp);
	return true;
}

/* Interpreted, compiled and blinded: the same answer and context; false on a mismatch. */
bool same_everywhere(struct ktest *t, const char *what, const Insn *insns, u32 n, void *ctx, u32 *ret = nullptr)
{
	Outcome o[3];
	const Mode modes[3] = { Mode::Interpreted, Mode::Compiled, Mode::Blinded };

	for (int m = 0; m < 3; m++) {
		if (!run_mode(insns, n, modes[m], ctx, o[m])) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no memory", what);
			return false;
		}
	}
	bool ok = true;
	for (int m = 1; m < 3; m++) {
		if (!o[m].jited) {
			ktest_fail(t, __FILE__, __LINE__, "%s: not compiled (mode %d)", what, m);
			ok = false;
		}
		if (o[m].ret != o[0].ret) {
			ktest_fail(t, __FILE__, __LINE__, "%s: returned %#x compiled (mode %d), %#x interpreted", what,
				   o[m].ret, m, o[0].ret);
			ok = false;
		}
		for (int k = 0; k < 16 && !ctx; k++) {
			if (o[m].buf[k] != o[0].buf[k]) {
				ktest_fail(t, __FILE__, __LINE__, "%s: word %d %#llx compiled (mode %d), %#llx interpreted",
					   what, k, (unsigned long long)o[m].buf[k], m, (unsigned long long)o[0].buf[k]);
				ok = false;
				break;
			}
		}
	}
	if (ret)
		*ret = o[0].ret;
	return ok;
}

constexpr u32 NO_WANT = 0xdeadbeef;

struct TableCase {
	const char *what;
	Insn insns[24];
	u32 want;	/* the answer, or NO_WANT where only the three runs' agreement counts */
};

u32 count(const Insn *insns)
{
	u32 n = 24;
	while (n && insns[n - 1].code == 0 && insns[n - 1].imm == 0 && insns[n - 1].dst_reg == 0)
		n--;
	return n;
}

/* r1 is the 128-byte context; results are stored there or returned. */
const TableCase table[] = {
	{ "64-bit arithmetic on extended registers",
	  { LD64_LO(7, 0x8000000180000001ULL), LD64_HI(0x8000000180000001ULL), BPF_MOV64_IMM(8, -5), BPF_MOV64_IMM(9, 300),
	    BPF_MOV64_IMM(5, 1000000), BPF_ALU64_REG(BPF_ADD, 7, 8), BPF_ALU64_REG(BPF_SUB, 9, 7), BPF_ALU64_REG(BPF_XOR, 5, 9),
	    BPF_ALU64_REG(BPF_OR, 8, 5), BPF_ALU64_REG(BPF_AND, 9, 8), BPF_ALU64_IMM(BPF_ADD, 7, 100000),
	    BPF_ALU64_IMM(BPF_SUB, 8, -100), BPF_ALU64_IMM(BPF_XOR, 5, 0x7fffffff), BPF_STX_MEM(BPF_DW, 1, 7, 0),
	    BPF_STX_MEM(BPF_DW, 1, 8, 8), BPF_STX_MEM(BPF_DW, 1, 9, 16), BPF_STX_MEM(BPF_DW, 1, 5, 120),
	    BPF_MOV64_REG(0, 9), EXIT },
	  NO_WANT },
	{ "32-bit arithmetic clears the upper half",
	  { BPF_MOV64_IMM(2, -1), BPF_ALU32_IMM(BPF_ADD, 2, 1), BPF_MOV64_IMM(7, -1), BPF_ALU32_REG(BPF_MOV, 7, 7),
	    BPF_MOV64_IMM(3, -2), BPF_ALU32_IMM(BPF_OR, 3, 0), BPF_STX_MEM(BPF_DW, 1, 2, 0), BPF_STX_MEM(BPF_DW, 1, 7, 8),
	    BPF_STX_MEM(BPF_DW, 1, 3, 16), BPF_MOV64_REG(0, 7), BPF_ALU64_IMM(BPF_RSH, 0, 16), EXIT },
	  0xffff },
	{ "moves of -1, 1 and 0",
	  { BPF_MOV64_IMM(1, -1), BPF_MOV64_IMM(2, 1), BPF_MOV64_IMM(3, 0), BPF_MOV64_IMM(9, -1), BPF_MOV32_IMM(8, -1),
	    BPF_MOV64_REG(0, 1), BPF_ALU64_REG(BPF_ADD, 0, 2), BPF_ALU64_REG(BPF_ADD, 0, 3), BPF_ALU64_REG(BPF_ADD, 0, 9),
	    BPF_ALU64_REG(BPF_ADD, 0, 8), BPF_ALU64_IMM(BPF_RSH, 0, 8), EXIT },
	  0xffffff },
	{ "64-bit immediates, zero and not",
	  { LD64_LO(0, 0), LD64_HI(0), LD64_LO(9, 0xfedcba9876543210ULL), LD64_HI(0xfedcba9876543210ULL),
	    BPF_STX_MEM(BPF_DW, 1, 9, 0), BPF_ALU64_REG(BPF_ADD, 0, 9), BPF_ALU64_IMM(BPF_RSH, 0, 32), EXIT },
	  0xfedcba98 },
	{ "multiplication through rax and rdx",
	  { BPF_MOV64_IMM(0, 7), BPF_MOV64_IMM(3, 11), BPF_MOV64_IMM(7, -3), BPF_ALU64_REG(BPF_MUL, 3, 0),
	    BPF_ALU64_REG(BPF_MUL, 0, 3), BPF_ALU64_REG(BPF_MUL, 7, 3), BPF_ALU32_IMM(BPF_MUL, 3, 0x10001),
	    BPF_ALU64_IMM(BPF_MUL, 0, -2), BPF_STX_MEM(BPF_DW, 1, 3, 0), BPF_STX_MEM(BPF_DW, 1, 7, 8), EXIT },
	  (u32)(7 * 77 * -2) },
	{ "division and modulo by registers and immediates",
	  { BPF_MOV64_IMM(0, 1000), BPF_MOV64_IMM(3, 7), BPF_MOV64_IMM(8, 13), BPF_ALU64_REG(BPF_DIV, 0, 3),
	    BPF_ALU64_REG(BPF_MOD, 8, 3), BPF_MOV64_IMM(7, -1), BPF_ALU64_IMM(BPF_DIV, 7, 3), BPF_MOV32_IMM(9, -1),
	    BPF_ALU32_IMM(BPF_MOD, 9, 10), BPF_STX_MEM(BPF_DW, 1, 7, 0), BPF_STX_MEM(BPF_DW, 1, 9, 8),
	    BPF_STX_MEM(BPF_DW, 1, 8, 16), BPF_STX_MEM(BPF_DW, 1, 3, 24), EXIT },
	  142 },
	{ "64-bit division by a zero register returns 0",
	  { BPF_MOV64_IMM(0, 7), BPF_MOV64_IMM(5, 0), BPF_ALU64_REG(BPF_DIV, 0, 5), BPF_MOV64_IMM(0, 9), EXIT }, 0 },
	{ "32-bit modulo by a zero register returns 0",
	  { BPF_MOV64_IMM(0, 7), BPF_MOV64_IMM(5, 1), BPF_ALU64_IMM(BPF_LSH, 5, 32), BPF_MOV32_REG(5, 5),
	    BPF_ALU32_REG(BPF_MOD, 0, 5), BPF_MOV64_IMM(0, 9), EXIT },
	  0 },
	/* The verifier's form of a 32-bit division by a register: the low half through AX. */
	{ "32-bit division and modulo through AX leave the divisor whole",
	  { BPF_MOV64_IMM(0, 9), BPF_MOV64_IMM(1, 1), BPF_ALU64_IMM(BPF_LSH, 1, 32), BPF_ALU64_IMM(BPF_ADD, 1, 3),
	    BPF_MOV32_REG(BPF_REG_AX, 1), BPF_ALU32_REG(BPF_DIV, 0, BPF_REG_AX), BPF_MOV32_REG(BPF_REG_AX, 1),
	    BPF_ALU32_REG(BPF_MOD, 0, BPF_REG_AX), BPF_MOV64_REG(2, 1), BPF_ALU64_IMM(BPF_RSH, 2, 32),
	    BPF_ALU64_IMM(BPF_LSH, 2, 4), BPF_ALU64_REG(BPF_ADD, 0, 2), EXIT },
	  0x10 },
	{ "32-bit division through AX by a register of zero low half returns 0",
	  { BPF_MOV64_IMM(0, 7), BPF_MOV64_IMM(5, 1), BPF_ALU64_IMM(BPF_LSH, 5, 32), BPF_MOV32_REG(BPF_REG_AX, 5),
	    BPF_ALU32_REG(BPF_DIV, 0, BPF_REG_AX), BPF_MOV64_IMM(0, 9), EXIT },
	  0 },
	{ "shifts with r4 as destination and count",
	  { BPF_MOV64_IMM(4, 3), BPF_ALU64_REG(BPF_LSH, 4, 4), BPF_MOV64_IMM(2, 5), BPF_ALU64_REG(BPF_LSH, 2, 4),
	    BPF_MOV64_IMM(7, -256), BPF_ALU64_REG(BPF_ARSH, 7, 4), BPF_MOV64_IMM(8, 68), BPF_ALU32_REG(BPF_RSH, 4, 8),
	    BPF_STX_MEM(BPF_DW, 1, 4, 0), BPF_STX_MEM(BPF_DW, 1, 2, 8), BPF_STX_MEM(BPF_DW, 1, 7, 16), BPF_MOV64_REG(0, 4),
	    EXIT },
	  1 },
	{ "immediate shifts of both widths",
	  { BPF_MOV64_IMM(9, -7), BPF_ALU64_IMM(BPF_ARSH, 9, 1), BPF_MOV64_IMM(8, -7), BPF_ALU32_IMM(BPF_RSH, 8, 1),
	    BPF_MOV64_IMM(0, -1), BPF_ALU32_IMM(BPF_RSH, 0, 4), BPF_ALU64_IMM(BPF_LSH, 0, 36), BPF_ALU64_IMM(BPF_RSH, 0, 40),
	    BPF_STX_MEM(BPF_DW, 1, 9, 0), BPF_STX_MEM(BPF_DW, 1, 8, 8), EXIT },
	  0xffffff },
	{ "byte order conversions",
	  { LD64_LO(7, 0x1122334455667788ULL), LD64_HI(0x1122334455667788ULL), BPF_MOV64_REG(8, 7), BPF_MOV64_REG(9, 7),
	    BPF_MOV64_REG(0, 7), BPF_MOV64_REG(2, 7), BPF_ENDIAN(BPF_TO_BE, 7, 16), BPF_ENDIAN(BPF_TO_BE, 8, 32),
	    BPF_ENDIAN(BPF_TO_BE, 9, 64), BPF_ENDIAN(BPF_TO_LE, 0, 16), BPF_ENDIAN(BPF_TO_LE, 2, 32),
	    BPF_STX_MEM(BPF_DW, 1, 7, 0), BPF_STX_MEM(BPF_DW, 1, 8, 8), BPF_STX_MEM(BPF_DW, 1, 9, 16),
	    BPF_STX_MEM(BPF_DW, 1, 2, 24), EXIT },
	  0x7788 },
	{ "stores and loads of every size, near and far",
	  { BPF_ST_MEM(BPF_DW, 10, -8, -1), BPF_ST_MEM(BPF_B, 10, -8, 0x12), BPF_ST_MEM(BPF_H, 10, -6, 0x3456),
	    BPF_ST_MEM(BPF_W, 10, -300, 0x789abcde), BPF_ST_MEM(BPF_DW, 10, -296, 0x7f), BPF_MOV64_IMM(9, 0x55),
	    BPF_STX_MEM(BPF_B, 10, 9, -7), BPF_STX_MEM(BPF_H, 1, 9, 40), BPF_STX_MEM(BPF_W, 1, 9, 200 - 100),
	    BPF_LDX_MEM(BPF_DW, 0, 10, -8), BPF_LDX_MEM(BPF_W, 7, 10, -300), BPF_LDX_MEM(BPF_H, 8, 10, -6),
	    BPF_LDX_MEM(BPF_B, 5, 10, -7), BPF_LDX_MEM(BPF_DW, 3, 10, -296), BPF_STX_MEM(BPF_DW, 1, 7, 0),
	    BPF_STX_MEM(BPF_DW, 1, 8, 8), BPF_STX_MEM(BPF_DW, 1, 5, 16), BPF_STX_MEM(BPF_DW, 1, 3, 24),
	    BPF_STX_MEM(BPF_DW, 1, 0, 32), EXIT },
	  0x34565512 },
	{ "byte stores of r1, r2 and r10 store their own low byte",
	  { BPF_MOV64_REG(6, 1), BPF_MOV64_IMM(2, 0x1ab), BPF_STX_MEM(BPF_B, 6, 1, 0), BPF_STX_MEM(BPF_B, 6, 2, 1),
	    BPF_STX_MEM(BPF_B, 6, 10, 2), BPF_MOV64_REG(1, 10), BPF_STX_MEM(BPF_B, 6, 1, 3), BPF_LDX_MEM(BPF_B, 0, 6, 2),
	    BPF_LDX_MEM(BPF_B, 3, 6, 3), BPF_ALU64_REG(BPF_SUB, 0, 3), BPF_LDX_MEM(BPF_B, 3, 6, 1), BPF_ALU64_REG(BPF_ADD, 0, 3),
	    BPF_ST_MEM(BPF_W, 6, 0, 0) /* the addresses differ from run to run */, EXIT },
	  0xab },
	{ "atomic adds of both widths",
	  { BPF_MOV64_IMM(7, 5), BPF_ST_MEM(BPF_DW, 10, -8, -1), I(BPF_STX | BPF_XADD | BPF_W, 10, 7, -8, 0),
	    I(BPF_STX | BPF_XADD | BPF_DW, 1, 7, 16, 0), I(BPF_STX | BPF_XADD | BPF_W, 1, 7, 124, 0),
	    BPF_LDX_MEM(BPF_DW, 0, 10, -8), BPF_ALU64_IMM(BPF_RSH, 0, 8), EXIT },
	  0xff000000 },
	{ "every conditional jump, register and immediate",
	  { BPF_MOV64_IMM(0, 0), BPF_MOV64_IMM(7, -2), BPF_MOV64_IMM(8, 3),
	    BPF_JMP_REG(BPF_JSGT, 7, 8, 1), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_JMP_REG(BPF_JGT, 7, 8, 1),
	    BPF_ALU64_IMM(BPF_ADD, 0, 2), BPF_JMP_IMM(BPF_JSGE, 7, -2, 1), BPF_ALU64_IMM(BPF_ADD, 0, 4),
	    BPF_JMP_IMM(BPF_JGE, 8, 4, 1), BPF_ALU64_IMM(BPF_ADD, 0, 8), BPF_JMP_IMM(BPF_JSET, 8, 4, 1),
	    BPF_ALU64_IMM(BPF_ADD, 0, 16), BPF_JMP_REG(BPF_JSET, 8, 7, 1), BPF_ALU64_IMM(BPF_ADD, 0, 32),
	    BPF_JMP_IMM(BPF_JNE, 7, -2, 1), BPF_ALU64_IMM(BPF_ADD, 0, 64), BPF_JMP_REG(BPF_JEQ, 8, 8, 1),
	    BPF_ALU64_IMM(BPF_ADD, 0, 128), BPF_JMP_IMM(BPF_JGT, 7, 0x7fffffff, 1), BPF_ALU64_IMM(BPF_ADD, 0, 256),
	    BPF_JMP_REG(BPF_JGE, 8, 7, 1), BPF_ALU64_IMM(BPF_ADD, 0, 512), EXIT },
	  1 + 8 + 16 + 64 + 512 },
	{ "several exits and a jump to the next instruction",
	  { BPF_MOV64_IMM(0, 1), I(BPF_JMP | BPF_JA, 0, 0, 0, 0), BPF_JMP_IMM(BPF_JEQ, 0, 2, 1), BPF_JMP_IMM(BPF_JEQ, 0, 1, 1),
	    EXIT, BPF_MOV64_IMM(0, 5), BPF_JMP_IMM(BPF_JNE, 0, 5, 1), EXIT, BPF_MOV64_IMM(0, 6), EXIT },
	  5 },
	{ "a helper call with five arguments",
	  { BPF_MOV64_REG(6, 1), BPF_MOV64_IMM(1, 11), BPF_MOV64_IMM(2, 22), BPF_MOV64_IMM(3, 33), BPF_MOV64_IMM(4, 44),
	    BPF_MOV64_IMM(5, -55), BPF_MOV64_IMM(7, 77), CALL(0 /* helper */), BPF_STX_MEM(BPF_DW, 6, 0, 0),
	    BPF_ALU64_REG(BPF_ADD, 0, 7), EXIT },
	  NO_WANT },
};

/* The table's helper calls name the test helper. */
void fix_calls(Insn *insns, u32 n)
{
	for (u32 k = 0; k < n; k++)
		if (insns[k].code == (BPF_JMP | BPF_CALL) && insns[k].imm == 0)
			insns[k].imm = helper_imm();
}

void table_runs_agree(struct ktest *t)
{
	for (const TableCase &c : table) {
		Insn insns[24];
		const u32 n = count(c.insns);
		u32 ret = 0;

		memcpy(insns, c.insns, sizeof(insns));
		fix_calls(insns, n);
		if (same_everywhere(t, c.what, insns, n, nullptr, &ret) && c.want != NO_WANT && ret != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: returned %#x, want %#x", c.what, ret, c.want);
	}
}

/* ---- long jumps: more than 127 bytes of code between a jump and its target ---- */

void long_jumps_agree(struct ktest *t)
{
	constexpr u32 N = 80;
	Insn insns[N];
	u32 n = 0;

	insns[n++] = BPF_MOV64_IMM(0, 1);
	insns[n++] = BPF_JMP_IMM(BPF_JEQ, 0, 1, 60);	/* over 60 multiplications */
	for (int k = 0; k < 60; k++)
		insns[n++] = BPF_ALU64_IMM(BPF_MUL, 0, 3);
	insns[n++] = BPF_ALU64_IMM(BPF_ADD, 0, 10);
	insns[n++] = I(BPF_JMP | BPF_JA, 0, 0, 1, 0);
	insns[n++] = EXIT;
	insns[n++] = BPF_MOV64_IMM(2, 0);
	insns[n++] = BPF_ALU64_REG(BPF_DIV, 0, 2);	/* its exit is far behind */
	insns[n++] = EXIT;
	u32 ret = 0;
	if (same_everywhere(t, "long jumps", insns, n, nullptr, &ret))
		KTEST_EXPECT_EQ(t, ret, 0u);
}

/* ---- tail calls ---- */

struct ProgArray {
	struct bpf_array *array;
	struct bpf_prog *progs[2];
};

/* Slot 0: counts into the context word 0 and calls itself; slot 1 returns 77. */
void build_tail_programs(ProgArray &pa, Mode mode)
{
	const u64 a = (u64)(unsigned long)pa.array;
	const Insn self[] = {
		BPF_MOV64_REG(6, 1), BPF_LDX_MEM(BPF_DW, 0, 6, 0), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_STX_MEM(BPF_DW, 6, 0, 0),
		LD64_LO(2, a), LD64_HI(a), BPF_LDX_MEM(BPF_DW, 3, 6, 8), TAIL_CALL,
		BPF_LDX_MEM(BPF_DW, 0, 6, 0), EXIT,
	};
	const Insn other[] = { BPF_MOV64_IMM(0, 77), EXIT };

	pa.progs[0] = make_prog(self, ARRAY_SIZE(self), mode);
	pa.progs[1] = make_prog(other, ARRAY_SIZE(other), mode);
	pa.array->ptrs[0] = pa.progs[0];
	pa.array->ptrs[1] = pa.progs[1];
}

void tail_calls_agree(struct ktest *t)
{
	/* The context's word 1 picks the slot of every call: the same one, the other, past the end. */
	struct Case {
		const char *what;
		u64 index;
		u32 want;
	} cases[] = {
		{ "33 tail calls succeed, the 34th falls through", 0, 34 },
		{ "a tail call to another program", 1, 77 },
		{ "an index past the end falls through", 2, 1 },
		{ "only the low 32 bits of the index count", 0x100000002ULL, 1 },
	};
	const Mode modes[] = { Mode::Interpreted, Mode::Compiled, Mode::Blinded };

	for (const Mode mode : modes) {
		ProgArray pa = {};
		pa.array = static_cast<struct bpf_array *>(kzalloc(sizeof(*pa.array) + 2 * sizeof(void *), GFP_KERNEL));
		KTEST_ASSERT(t, pa.array);
		pa.array->map.max_entries = 2;
		build_tail_programs(pa, mode);
		KTEST_ASSERT(t, pa.progs[0] && pa.progs[1]);
		KTEST_EXPECT_EQ(t, pa.progs[0]->jited, mode != Mode::Interpreted);
		for (const Case &c : cases) {
			u64 ctx[16] = { 0, c.index };
			KTEST_CASE_EQ(t, c.what, bpf_prog_run(pa.progs[0], ctx), c.want);
		}
		bpf_jit_free(pa.progs[0]);
		bpf_jit_free(pa.progs[1]);
		kfree(pa.array);
	}
}

/* ---- packet loads ---- */

constexpr unsigned int LINEAR = 40, PAGED = 60;

/* 40 linear bytes (a 14-byte link header before them) and 60 in a page fragment: byte i is 0x10 + i. */
struct sk_buff *make_packet()
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb->mac_header = (u16)(skb->data - skb->head - 14);
	for (unsigned int i = 0; i < 14; i++)
		skb->data[(int)i - 14] = (u8)(0xe0 + i);
	u8 *p = skb_put(skb, LINEAR);
	for (unsigned int i = 0; i < LINEAR; i++)
		p[i] = (u8)(0x10 + i);
	skb_reset_network_header(skb);
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page) {
		kfree_skb(skb);
		return nullptr;
	}
	u8 *q = static_cast<u8 *>(page_address(page));
	for (unsigned int i = 0; i < PAGED; i++)
		q[i] = (u8)(0x10 + LINEAR + i);
	skb_fill_page_desc(skb, 0, page, 0, PAGED);
	skb->len += PAGED;
	skb->data_len += PAGED;
	skb->truesize += PAGE_SIZE;
	return skb;
}

void packet_loads_agree(struct ktest *t)
{
	struct Case {
		const char *what;
		u8 mode, size;
		s32 k;
		u64 x;	/* the indirect load's base register */
		u32 want;
	};
	const Case cases[] = {
		{ "word at 0", BPF_ABS, BPF_W, 0, 0, 0x10111213 },
		{ "half at 2", BPF_ABS, BPF_H, 2, 0, 0x1213 },
		{ "byte at 39, the last linear one", BPF_ABS, BPF_B, 39, 0, 0x37 },
		{ "word ending at the linear end", BPF_ABS, BPF_W, 36, 0, 0x34353637 },
		{ "word straddling into the fragment", BPF_ABS, BPF_W, 38, 0, 0x36373839 },
		{ "half straddling", BPF_ABS, BPF_H, 39, 0, 0x3738 },
		{ "byte in the fragment", BPF_ABS, BPF_B, 70, 0, 0x56 },
		{ "word at the packet's end", BPF_ABS, BPF_W, 96, 0, 0x70717273 },
		{ "word past the end", BPF_ABS, BPF_W, 97, 0, 0 },
		{ "byte far past the end", BPF_ABS, BPF_B, 100000, 0, 0 },
		{ "indirect word", BPF_IND, BPF_W, 4, 6, 0x1a1b1c1d },
		{ "indirect with a large immediate", BPF_IND, BPF_B, 0x1000, (u64)-0x1000 + 5, 0x15 },
		{ "indirect: only the low 32 bits of the base", BPF_IND, BPF_H, 1, 0x100000002ULL, 0x1314 },
		{ "indirect without an immediate, upper bits set", BPF_IND, BPF_B, 0, 0xffffffff00000003ULL, 0x13 },
		{ "indirect to a negative offset", BPF_IND, BPF_B, -1, 0, 0 },
		{ "network header", BPF_ABS, BPF_H, SKF_NET_OFF + 2, 0, 0x1213 },
		{ "link-layer header", BPF_ABS, BPF_W, SKF_LL_OFF + 1, 0, 0xe1e2e3e4 },
		{ "indirect link-layer", BPF_IND, BPF_B, SKF_LL_OFF, 13, 0xed },
		{ "below the special offsets", BPF_ABS, BPF_B, SKF_LL_OFF - 1, 0, 0 },
		{ "network header past the linear end", BPF_ABS, BPF_W, SKF_NET_OFF + 38, 0, 0 },
	};
	struct sk_buff *skb = make_packet();
	KTEST_ASSERT(t, skb);

	for (const Case &c : cases) {
		/* r0 = 5 first: a failed load must end the program with 0, not leave it. */
		const Insn insns[] = {
			BPF_MOV64_REG(6, 1), LD64_LO(7, c.x), LD64_HI(c.x), BPF_MOV64_IMM(0, 5),
			I((u8)(BPF_LD | c.mode | c.size), 0, 7, 0, c.k), BPF_ALU64_IMM(BPF_ADD, 0, 0), EXIT,
		};
		u32 ret = 0;
		if (same_everywhere(t, c.what, insns, ARRAY_SIZE(insns), skb, &ret))
			KTEST_CASE_EQ(t, c.what, ret, c.want);
	}

	/* Loads around a helper call: the cached length and data survive it. */
	const Insn around_call[] = {
		BPF_MOV64_REG(6, 1), LD_ABS(BPF_W, 0), BPF_MOV64_REG(7, 0), BPF_MOV64_IMM(1, 1), BPF_MOV64_IMM(2, 2),
		BPF_MOV64_IMM(3, 3), BPF_MOV64_IMM(4, 4), BPF_MOV64_IMM(5, 5), CALL(helper_imm()), BPF_MOV64_REG(8, 0),
		LD_ABS(BPF_B, 30), BPF_ALU64_REG(BPF_ADD, 0, 7), BPF_ALU64_REG(BPF_XOR, 0, 8), BPF_MOV64_REG(9, 0),
		BPF_MOV64_IMM(7, 20), LD_IND(BPF_H, 7, 4), BPF_ALU64_REG(BPF_ADD, 0, 9), EXIT,
	};
	same_everywhere(t, "loads around a helper call", around_call, ARRAY_SIZE(around_call), skb);
	kfree_skb(skb);
}

/* ---- random programs ---- */

struct Rng {
	u64 s;
	u64 next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	u32 below(u32 n) { return (u32)(next() % n); }
};

constexpr u8 RAND_REGS[] = { 0, 1, 2, 3, 4, 5, 7, 8, 9 };	/* r6 holds the context */
constexpr int STACK_SLOTS = 16;					/* zeroed at -8 ... -128 */
constexpr s16 FAR_SLOTS[] = { -256, -384, -512 };		/* zeroed too: disp32 forms */
constexpr u32 MAX_UNITS = 48, MAX_INSNS = 400;

struct RandProg {
	Insn insns[MAX_INSNS];
	u32 n;
	/* Per unit: its first instruction; jumps name units and are fixed up at the end. */
	u32 unit_start[MAX_UNITS + 1];
	struct { u32 at, unit; } jumps[MAX_UNITS];
	u32 njumps;
	void add(const Insn &i) { insns[n++] = i; }
};

u8 rand_reg(Rng &r) { return RAND_REGS[r.below(ARRAY_SIZE(RAND_REGS))]; }

s32 rand_imm(Rng &r)
{
	switch (r.below(4)) {
	case 0: return (s32)r.below(256) - 128;		/* the 8-bit forms */
	case 1: return (s32)r.next();
	case 2: return (s32)r.below(5);
	default: return -(s32)r.below(1 << 20);
	}
}

/* A stack or context address with room for size bytes: base register and offset. */
void rand_mem(Rng &r, u8 size_bytes, u8 &base, s16 &off)
{
	if (r.below(3) == 0) {
		base = 6;
		off = (s16)(r.below(128 / size_bytes) * size_bytes);
	} else if (r.below(4) == 0) {
		base = 10;
		off = FAR_SLOTS[r.below(ARRAY_SIZE(FAR_SLOTS))];
	} else {
		base = 10;
		off = (s16)(-(s16)(STACK_SLOTS * 8) + (s16)(r.below(STACK_SLOTS * 8 / size_bytes) * size_bytes));
	}
}

void rand_unit(Rng &r, RandProg &p, u32 unit, u32 units)
{
	static constexpr u8 ALU_OPS[] = { BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_LSH, BPF_RSH,
					  BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH };
	static constexpr u8 JMP_OPS[] = { BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT, BPF_JSGE };
	static constexpr u8 SIZES[] = { BPF_B, BPF_H, BPF_W, BPF_DW };
	static constexpr u8 SIZE_BYTES[] = { 1, 2, 4, 8 };
	const u32 kind = r.below(100);
	const u8 dst = rand_reg(r), src = rand_reg(r);

	if (kind < 45) {
		u8 op = ALU_OPS[r.below(ARRAY_SIZE(ALU_OPS))];
		const bool is64 = r.below(2);

		/* The machine has no 32-bit arithmetic shift (the verifier refuses it). */
		if (!is64 && op == BPF_ARSH)
			op = BPF_RSH;
		const u8 cls = is64 ? BPF_ALU64 : BPF_ALU;

		if (op == BPF_NEG) {
			p.add(I((u8)(cls | BPF_NEG), dst, 0, 0, 0));
		} else if (r.below(2)) {
			/* As the verifier's fix-up does: a 32-bit divisor register is the low half alone. */
			if (!is64 && (op == BPF_DIV || op == BPF_MOD))
				p.add(BPF_MOV32_REG(src, src));
			p.add(I((u8)(cls | op | BPF_X), dst, src, 0, 0));
		} else {
			s32 imm = rand_imm(r);
			if (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH)
				imm = (s32)r.below(is64 ? 64 : 32);
			if ((op == BPF_DIV || op == BPF_MOD) && imm == 0)
				imm = 3;
			p.add(I((u8)(cls | op | BPF_K), dst, 0, 0, imm));
		}
	} else if (kind < 50) {
		static constexpr s32 BITS[] = { 16, 32, 64 };
		p.add(BPF_ENDIAN(r.below(2) ? BPF_TO_BE : BPF_TO_LE, dst, BITS[r.below(3)]));
	} else if (kind < 54) {
		const u64 v = r.below(4) ? r.next() : 0;
		p.add(LD64_LO(dst, v));
		p.add(LD64_HI(v));
	} else if (kind < 64) {
		const u32 s = r.below(4);
		u8 base;
		s16 off;
		rand_mem(r, SIZE_BYTES[s], base, off);
		if (r.below(2))
			p.add(BPF_STX_MEM(SIZES[s], base, src, off));
		else
			p.add(BPF_ST_MEM(SIZES[s], base, off, rand_imm(r)));
	} else if (kind < 74) {
		const u32 s = r.below(4);
		u8 base;
		s16 off;
		rand_mem(r, SIZE_BYTES[s], base, off);
		p.add(BPF_LDX_MEM(SIZES[s], dst, base, off));
	} else if (kind < 77) {
		const bool dw = r.below(2);
		u8 base;
		s16 off;
		rand_mem(r, 8, base, off);
		p.add(I((u8)(BPF_STX | BPF_XADD | (dw ? BPF_DW : BPF_W)), base, src, off, 0));
	} else if (kind < 92) {
		/* Forward only: to a later unit or to the final dump. */
		const u32 target = unit + 1 + r.below(units - unit);
		const u8 op = JMP_OPS[r.below(ARRAY_SIZE(JMP_OPS))];
		p.jumps[p.njumps++] = { p.n, target };
		if (r.below(2))
			p.add(BPF_JMP_REG(op, dst, src, 0));
		else
			p.add(BPF_JMP_IMM(op, dst, rand_imm(r), 0));
	} else if (kind < 95) {
		const u32 target = unit + 1 + r.below(units - unit);
		p.jumps[p.njumps++] = { p.n, target };
		p.add(I(BPF_JMP | BPF_JA, 0, 0, 0, 0));
	} else if (kind < 99) {
		/* r1-r5 are dead after a call: the interpreter keeps them, compiled code does not. */
		p.add(CALL(helper_imm()));
		for (u8 k = 1; k <= 5; k++)
			p.add(BPF_MOV64_IMM(k, rand_imm(r)));
	} else {
		p.add(EXIT);
	}
}

void build_random(Rng &r, RandProg &p)
{
	const u32 units = 4 + r.below(MAX_UNITS - 4);

	p.n = 0;
	p.njumps = 0;
	p.add(BPF_MOV64_REG(6, 1));
	for (const u8 reg : RAND_REGS) {
		if (reg == 1)
			continue;
		const u64 v = r.next();
		p.add(LD64_LO(reg, v));
		p.add(LD64_HI(v));
	}
	p.add(BPF_MOV64_IMM(1, (s32)r.next()));
	for (int k = 1; k <= STACK_SLOTS; k++)
		p.add(BPF_ST_MEM(BPF_DW, 10, (s16)(-8 * k), 0));
	for (const s16 off : FAR_SLOTS)
		p.add(BPF_ST_MEM(BPF_DW, 10, off, 0));
	for (u32 u = 0; u < units; u++) {
		p.unit_start[u] = p.n;
		rand_unit(r, p, u, units);
	}
	/* The dump: every register in the context's first ten words. */
	p.unit_start[units] = p.n;
	for (u8 reg = 0; reg <= 9; reg++)
		if (reg != 6)
			p.add(BPF_STX_MEM(BPF_DW, 6, reg, (s16)(8 * reg)));
	p.add(EXIT);
	for (u32 j = 0; j < p.njumps; j++)
		p.insns[p.jumps[j].at].off = (s16)(p.unit_start[p.jumps[j].unit] - p.jumps[j].at - 1);
}

void random_programs_agree(struct ktest *t)
{
	/*
	 * The programs do not depend on the processor count, but each image's
	 * protection changes flush every processor's TLB: a machine of several
	 * runs the first tenth.
	 */
	const int programs = num_online_cpus() > 1 ? 200 : 2000;
	auto *p = static_cast<RandProg *>(kmalloc(sizeof(RandProg), GFP_KERNEL));
	KTEST_ASSERT(t, p);
	int failed = 0;

	for (int seed = 1; seed <= programs && failed < 5; seed++) {
		Rng r = { 0x9e3779b97f4a7c15ULL * (u64)seed };
		char what[32];

		build_random(r, *p);
		snprintf(what, sizeof(what), "random program %d", seed);
		if (!same_everywhere(t, what, p->insns, p->n, nullptr))
			failed++;
	}
	kfree(p);
}

/* ---- the image ---- */

struct bpf_binary_header *image_header(const struct bpf_prog *fp)
{
	return reinterpret_cast<struct bpf_binary_header *>(reinterpret_cast<unsigned long>(fp->bpf_func) & PAGE_MASK);
}

constexpr u8 PROLOGUE[48] = {
	0x55, 0x48, 0x89, 0xE5, 0x48, 0x81, 0xEC, 0x28, 0x02, 0x00, 0x00, 0x48, 0x89, 0x9D, 0xD8, 0xFD,
	0xFF, 0xFF, 0x4C, 0x89, 0xAD, 0xE0, 0xFD, 0xFF, 0xFF, 0x4C, 0x89, 0xB5, 0xE8, 0xFD, 0xFF, 0xFF,
	0x4C, 0x89, 0xBD, 0xF0, 0xFD, 0xFF, 0xFF, 0x31, 0xC0, 0x48, 0x89, 0x85, 0xF8, 0xFD, 0xFF, 0xFF,
};
constexpr u8 EPILOGUE[30] = {
	0x48, 0x8B, 0x9D, 0xD8, 0xFD, 0xFF, 0xFF, 0x4C, 0x8B, 0xAD, 0xE0, 0xFD, 0xFF, 0xFF, 0x4C,
	0x8B, 0xB5, 0xE8, 0xFD, 0xFF, 0xFF, 0x4C, 0x8B, 0xBD, 0xF0, 0xFD, 0xFF, 0xFF, 0xC9, 0xC3,
};

/* The bytes one instruction becomes, between the prologue and the epilogue of [insn, exit]. */
void encodings_have_their_exact_bytes(struct ktest *t)
{
	struct Case {
		const char *what;
		Insn insn;
		u8 len;
		u8 code[16];
	};
	const Case cases[] = {
		{ "mov64 r1, -1 sign-extends in 7 bytes", BPF_MOV64_IMM(1, -1), 7, { 0x48, 0xC7, 0xC7, 0xFF, 0xFF, 0xFF, 0xFF } },
		{ "mov64 r1, 1 in 5 bytes", BPF_MOV64_IMM(1, 1), 5, { 0xBF, 0x01, 0x00, 0x00, 0x00 } },
		{ "mov64 r1, 0 is a 2-byte xor", BPF_MOV64_IMM(1, 0), 2, { 0x31, 0xFF } },
		{ "mov64 r7, 0 with REX", BPF_MOV64_IMM(7, 0), 3, { 0x45, 0x31, 0xED } },
		{ "ja +0 emits nothing", I(BPF_JMP | BPF_JA, 0, 0, 0, 0), 0, {} },
		{ "mov64 r1, r1 emits nothing", BPF_MOV64_REG(1, 1), 0, {} },
		{ "add64 r9, 1 in the 8-bit form", BPF_ALU64_IMM(BPF_ADD, 9, 1), 4, { 0x49, 0x83, 0xC7, 0x01 } },
		{ "stxb [r10-8], r10 stores bpl", BPF_STX_MEM(BPF_B, 10, 10, -8), 4, { 0x40, 0x88, 0x6D, 0xF8 } },
		{ "stxb [r10-8], r1 stores dil", BPF_STX_MEM(BPF_B, 10, 1, -8), 4, { 0x40, 0x88, 0x7D, 0xF8 } },
		{ "stxb [r10-8], r3 needs no REX", BPF_STX_MEM(BPF_B, 10, 3, -8), 3, { 0x88, 0x55, 0xF8 } },
		{ "ldxdw r0, [r10-300] with a 32-bit offset", BPF_LDX_MEM(BPF_DW, 0, 10, -300), 7,
		  { 0x48, 0x8B, 0x85, 0xD4, 0xFE, 0xFF, 0xFF } },
		{ "lsh64 r4, r4 shifts rcx through r11", BPF_ALU64_REG(BPF_LSH, 4, 4), 9,
		  { 0x49, 0x89, 0xCB, 0x49, 0xD3, 0xE3, 0x4C, 0x89, 0xD9 } },
		{ "be16 r0", BPF_ENDIAN(BPF_TO_BE, 0, 16), 7, { 0x66, 0xC1, 0xC8, 0x08, 0x0F, 0xB7, 0xC0 } },
	};
	for (const Case &c : cases) {
		const Insn insns[] = { c.insn, EXIT };
		struct bpf_prog *fp = make_prog(insns, 2, Mode::Compiled);
		KTEST_ASSERT(t, fp);
		KTEST_CASE_EQ(t, c.what, fp->jited, 1);
		if (fp->jited) {
			const u8 *code = reinterpret_cast<const u8 *>(fp->bpf_func);
			KTEST_CASE_EQ(t, c.what, memcmp(code, PROLOGUE, sizeof(PROLOGUE)), 0);
			KTEST_CASE_EQ(t, c.what, memcmp(code + 48, c.code, c.len), 0);
			KTEST_CASE_EQ(t, c.what, memcmp(code + 48 + c.len, EPILOGUE, sizeof(EPILOGUE)), 0);
			KTEST_CASE_EQ(t, c.what, code[48 + c.len + 30], 0xcc);
		}
		bpf_jit_free(fp);
	}

	/* A second exit jumps back to the first one's epilogue: 48 + 30 + 2 - 48 = 32 bytes back. */
	const Insn two_exits[] = { EXIT, EXIT };
	struct bpf_prog *fp = make_prog(two_exits, 2, Mode::Compiled);
	KTEST_ASSERT(t, fp && fp->jited);
	const u8 *code = reinterpret_cast<const u8 *>(fp->bpf_func);
	KTEST_EXPECT_EQ(t, code[78], 0xEB);
	KTEST_EXPECT_EQ(t, code[79], 0xE0);
	bpf_jit_free(fp);
}

void image_is_read_only_in_module_space(struct ktest *t)
{
	const Insn insns[] = { BPF_MOV64_IMM(0, 7), EXIT };
	struct bpf_prog *fp = make_prog(insns, 2, Mode::Compiled);
	KTEST_ASSERT(t, fp && fp->jited);
	struct bpf_binary_header *hdr = image_header(fp);
	const unsigned long addr = reinterpret_cast<unsigned long>(fp->bpf_func);
	const unsigned int start = (unsigned int)(addr - reinterpret_cast<unsigned long>(hdr->image));
	const unsigned int end = start + 48 + 5 + 30;

	KTEST_EXPECT(t, addr >= MODULES_VADDR && addr < MODULES_END);
	KTEST_EXPECT_EQ(t, hdr->pages, 1u);
	KTEST_EXPECT(t, start < PAGE_SIZE - sizeof(*hdr));
	bool filler = true;
	for (unsigned int i = 0; i < PAGE_SIZE - sizeof(*hdr); i++)
		if ((i < start || i >= end) && hdr->image[i] != 0xcc)
			filler = false;
	KTEST_EXPECT(t, filler);

	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	KTEST_ASSERT(t, pte);
	KTEST_EXPECT(t, pte_present(*pte));
	KTEST_EXPECT(t, !pte_write(*pte));
	KTEST_EXPECT(t, !(pte_flags(*pte) & _PAGE_NX));
	/* The program object is read-only too. */
	pte = lookup_address(reinterpret_cast<unsigned long>(fp), &level);
	KTEST_ASSERT(t, pte);
	KTEST_EXPECT(t, !pte_write(*pte));
	KTEST_EXPECT_EQ(t, bpf_prog_run(fp, nullptr), 7u);
	bpf_jit_free(fp);
}

/* Blinded code holds none of the program's constants; unblinded code holds them as they are. */
void blinding_shows_in_the_image(struct ktest *t)
{
	const u64 big = 0x1122334455667788ULL;
	const Insn insns[] = {
		LD64_LO(0, big), LD64_HI(big), BPF_MOV64_IMM(1, 0x0badcafe), BPF_ALU64_REG(BPF_XOR, 0, 1),
		BPF_ALU64_IMM(BPF_ADD, 0, 0x5eed1e55), BPF_JMP_IMM(BPF_JEQ, 1, 0x0badcafe, 1), BPF_MOV64_IMM(0, 0), EXIT,
	};
	constexpr u32 PATTERNS[] = { 0x55667788, 0x11223344, 0x0badcafe, 0x5eed1e55 };
	const Mode modes[] = { Mode::Compiled, Mode::Blinded };
	u32 results[2];

	for (int m = 0; m < 2; m++) {
		struct bpf_prog *fp = make_prog(insns, ARRAY_SIZE(insns), modes[m]);
		KTEST_ASSERT(t, fp && fp->jited);
		const struct bpf_binary_header *hdr = image_header(fp);
		const u8 *area = hdr->image;
		const unsigned int size = hdr->pages * PAGE_SIZE - sizeof(*hdr);
		int found = 0;

		for (const u32 pat : PATTERNS)
			for (unsigned int i = 0; i + 4 <= size; i++)
				if (!memcmp(area + i, &pat, 4)) {
					found++;
					break;
				}
		if (modes[m] == Mode::Compiled) {
			KTEST_EXPECT_EQ(t, found, 4);
			KTEST_EXPECT_EQ(t, fp->len, ARRAY_SIZE(insns));
		} else {
			KTEST_EXPECT_EQ(t, found, 0);
			KTEST_EXPECT(t, fp->len > ARRAY_SIZE(insns));	/* the blinded copy is what runs */
		}
		results[m] = bpf_prog_run(fp, nullptr);
		bpf_jit_free(fp);
	}
	KTEST_EXPECT_EQ(t, results[0], results[1]);
	KTEST_EXPECT_EQ(t, results[0], (u32)((big ^ 0x0badcafe) + 0x5eed1e55));
}

/*
 * A program whose code has the same length in two passes while its
 * instructions still move (a later exit's jump to the epilogue grows as
 * another jump shrinks): the jumps of the last pass were measured with
 * the previous pass's ends, so such a program stays interpreted.
 */
void moving_instructions_are_not_compiled(struct ktest *t)
{
	static const Insn insns[] = {
		BPF_MOV32_IMM(1, 0),
		I(BPF_JMP | BPF_JA, 0, 0, 13, 0),
		I(BPF_JMP | BPF_JA, 0, 0, 18, 0),
		BPF_MOV64_IMM(1, -1),
		BPF_ALU64_IMM(BPF_DIV, 1, 3),
		I(BPF_JMP | BPF_JA, 0, 0, 16, 0),
		I(BPF_JMP | BPF_JA, 0, 0, 20, 0),
		I(BPF_JMP | BPF_JA, 0, 0, 20, 0),
		I(BPF_JMP | BPF_JA, 0, 0, 14, 0),
		EXIT,
		I(BPF_JMP | BPF_JA, 0, 0, 15, 0),
		BPF_JMP_IMM(BPF_JEQ, 1, 1, 0),
		BPF_JMP_IMM(BPF_JEQ, 1, 1, 13),
		EXIT,
		BPF_JMP_IMM(BPF_JEQ, 1, 1, 3),
		BPF_ALU64_IMM(BPF_DIV, 1, 3),
		EXIT,
		I(BPF_JMP | BPF_JA, 0, 0, 8, 0),
		BPF_JMP_IMM(BPF_JEQ, 1, 1, 0),
		EXIT,
		I(BPF_JMP | BPF_JA, 0, 0, 6, 0),
		BPF_ALU64_IMM(BPF_DIV, 1, 3),
		EXIT,
		BPF_MOV64_REG(1, 2),
		I(BPF_JMP | BPF_JA, 0, 0, 0, 0),
		EXIT,
		I(BPF_JMP | BPF_JA, 0, 0, 1, 0),
		I(BPF_JMP | BPF_JA, 0, 0, 0, 0),
		EXIT,
	};
	const u32 n = ARRAY_SIZE(insns);
	Outcome interp;

	KTEST_ASSERT(t, run_mode(insns, n, Mode::Interpreted, nullptr, interp));
	struct bpf_prog *fp = make_prog(insns, n, Mode::Compiled);
	KTEST_ASSERT(t, fp != nullptr);
	/* Compiled code with misplaced jumps would run into the middle of instructions: not run. */
	KTEST_EXPECT_EQ(t, (bool)fp->jited, false);
	if (!fp->jited)
		KTEST_EXPECT_EQ(t, bpf_prog_run(fp, interp.buf), interp.ret);
	bpf_jit_free(fp);
}

/* What the compiler refuses runs on the interpreter, unblinded. */
void refusals_stay_interpreted(struct ktest *t)
{
	struct Case {
		const char *what;
		Insn insns[4];
		u32 n;
		Mode mode;
	};
	const Case cases[] = {
		{ "the compiler switched off", { BPF_MOV64_IMM(0, 1), EXIT }, 2, Mode::Interpreted },
		{ "an unknown opcode", { BPF_MOV64_IMM(0, 1), I(BPF_ALU64 | 0xe0 | BPF_K, 0, 0, 0, 1), EXIT }, 3, Mode::Compiled },
		{ "a byte swap of 8 bits", { BPF_MOV64_IMM(0, 1), BPF_ENDIAN(BPF_TO_BE, 0, 8), EXIT }, 3, Mode::Compiled },
		{ "a bad second slot of a 64-bit immediate", { LD64_LO(0, 1), I(0, 1, 0, 0, 0), EXIT }, 3, Mode::Compiled },
		{ "a 64-bit immediate cut short", { BPF_MOV64_IMM(0, 1), EXIT, LD64_LO(0, 1) }, 3, Mode::Compiled },
		{ "helper 0", { CALL(0), BPF_MOV64_IMM(0, 1), EXIT }, 3, Mode::Compiled },
		{ "a register beyond AX", { I(BPF_ALU64 | BPF_MOV | BPF_K, 12, 0, 0, 1), BPF_MOV64_IMM(0, 1), EXIT }, 3,
		  Mode::Compiled },
		{ "refused while blinding", { BPF_MOV64_IMM(0, 0x4444), I(BPF_ALU64 | 0xe0 | BPF_K, 0, 0, 0, 1), EXIT }, 3,
		  Mode::Blinded },
	};
	for (const Case &c : cases) {
		struct bpf_prog *fp = make_prog(c.insns, c.n, c.mode);
		KTEST_ASSERT(t, fp);
		KTEST_CASE_EQ(t, c.what, fp->jited, 0);
		KTEST_CASE_EQ(t, c.what, fp->bpf_func == __bpf_prog_run, true);
		KTEST_CASE_EQ(t, c.what, fp->len, c.n);
		KTEST_CASE_EQ(t, c.what, memcmp(fp->insnsi, c.insns, c.n * sizeof(Insn)), 0);
		KTEST_CASE_EQ(t, c.what, fp->aux->prog == fp, true);
		bpf_jit_free(fp);
	}
}

/* What the log says: the summary and dump with bpf_jit_enable 2, and each refusal's reason. */
void log_lines(struct ktest *t)
{
	struct Case {
		const char *what;
		Insn insns[3];
		u32 n;
		int enable;
		const char *line;
	};
	const Case cases[] = {
		{ "summary", { BPF_MOV64_IMM(0, 7), EXIT }, 2, 2, "flen=2 proglen=83 pass=" },
		{ "dump", { BPF_MOV64_IMM(0, 7), EXIT }, 2, 2, "JIT code: 00000000: 55 48 89 e5 48 81 ec 28 02 00 00" },
		{ "no summary at 1", { BPF_MOV64_IMM(0, 8), EXIT }, 2, 1, nullptr },
		{ "unknown opcode", { I(BPF_ALU64 | 0xe0 | BPF_K, 0, 0, 0, 1), EXIT }, 2, 1, "bpf_jit: unknown opcode e7" },
		{ "bad pair", { LD64_LO(0, 1), I(0, 1, 0, 0, 0), EXIT }, 3, 1, "invalid BPF_LD_IMM64 insn" },
		{ "helper 0", { CALL(0), EXIT }, 2, 1, "unsupported bpf func 0 addr" },
	};
	static char text[4096], dict[64];

	for (const Case &c : cases) {
		const u64 seq = ktest_log::seq_now();
		struct bpf_prog *fp = make_prog(c.insns, c.n, Mode::Compiled, c.enable);
		KTEST_ASSERT(t, fp);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		if (c.line)
			KTEST_CASE_EQ(t, c.what, strstr(text, c.line) != nullptr, true);
		else
			KTEST_CASE_EQ(t, c.what, strstr(text, "flen=") == nullptr && strstr(text, "JIT code") == nullptr, true);
		bpf_jit_free(fp);
	}
}

/* Maps and programs go through RCU and the system work queue; their charges with them. */
void settle_bpf_releases(void)
{
	for (int i = 0; i < 3; i++) {
		rcu_barrier();
		flush_scheduled_work();
	}
}

long root_locked_vm(void)
{
	return atomic_long_read(&current_user()->locked_vm);
}

/*
 * The user-space suite of the bytecode machine, with every program
 * compiled, then also blinded: afterwards root has exactly the locked
 * memory charged it had before (blinded copies are larger than what was
 * charged at load).
 */
void user_program_bpf_sock_compiled(struct ktest *t, int harden)
{
	static const char *const lines[] = {
		"bpf_sock: maps", "bpf_sock: socket filter counts and drops", "bpf_sock: tail calls", "bpf_sock: verifier refusals",
		"bpf_sock: malformed calls", "bpf_sock: pinning", "bpf_sock: unprivileged use", "bpf_sock: passed", nullptr,
	};
	const int enable = bpf_jit_enable, old_harden = bpf_jit_harden;

	/* The bpf suite sets unprivileged_bpf_disabled for good: these runs leave it as it is. */
	static const char *const args[] = { "keep-switch", nullptr };

	settle_bpf_releases();
	const long charged = root_locked_vm();
	bpf_jit_enable = 1;
	bpf_jit_harden = harden;
	ktest_uprog::check_run(t, { "bpf_sock", args, lines });
	bpf_jit_enable = enable;
	bpf_jit_harden = old_harden;
	settle_bpf_releases();
	KTEST_EXPECT_EQ(t, root_locked_vm(), charged);
}

/*
 * Seccomp's classic filters, converted and compiled. Not blinded: the path
 * limit counts stored instructions, and blinded copies store more of them.
 */
void user_program_seccomp_filter_jit(struct ktest *t)
{
	static const char *const lines[] = {
		"seccomp_filter: strict mode", "seccomp_filter: verdicts", "seccomp_filter: the most restrictive verdict wins",
		"seccomp_filter: arguments, length and arch", "seccomp_filter: filters kept across fork and exec",
		"seccomp_filter: malformed filters refused", "seccomp_filter: no_new_privs or CAP_SYS_ADMIN required",
		"seccomp_filter: path limit", "seccomp_filter: tracer stops, changes and reads back",
		"seccomp_filter: thread synchronisation", "seccomp_filter: passed", nullptr,
	};
	const int enable = bpf_jit_enable, harden = bpf_jit_harden;

	bpf_jit_enable = 1;
	bpf_jit_harden = 0;
	ktest_uprog::check_run(t, { "seccomp_filter", nullptr, lines });
	bpf_jit_enable = enable;
	bpf_jit_harden = harden;
}

/*
 * The cgroup the suite makes is freed once the cgroup array holding it is:
 * after the program, the map and a grace period. Waits for that, so that
 * no later suite sees it die, and tells whether it happened.
 */
bool jit_cgroups_back_to(int before)
{
	for (int i = 0; i < 1000; i++) {
		rcu_barrier();
		flush_scheduled_work();
		if (atomic_read(&cgrp_dfl_root.nr_cgrps) == before)
			return true;
		msleep(10);
	}
	return false;
}

/* The tracing programs' suite with every program compiled: kprobe, tracepoint and perf-event contexts, helpers. */
void user_program_bpf_trace_jit(struct ktest *t)
{
	static const char *const lines[] = {
		"bpf_trace: kprobe program counts", "bpf_trace: probe read and write",
		"bpf_trace: tracepoint program reads its record", "bpf_trace: trace_printk into trace_pipe",
		"bpf_trace: perf output and stack ids", "bpf_trace: cgroup membership", "bpf_trace: verifier refusals",
		"bpf_trace: perf-event program", "bpf_trace: passed", nullptr,
	};
	const int enable = bpf_jit_enable, harden = bpf_jit_harden;

	const int cgroups = atomic_read(&cgrp_dfl_root.nr_cgrps);
	bpf_jit_enable = 1;
	bpf_jit_harden = 0;
	ktest_uprog::check_run(t, { "bpf_trace", nullptr, lines });
	bpf_jit_enable = enable;
	bpf_jit_harden = harden;
	KTEST_EXPECT(t, jit_cgroups_back_to(cgroups));
}

void user_program_bpf_sock_jit(struct ktest *t) { user_program_bpf_sock_compiled(t, 0); }
void user_program_bpf_sock_jit_hardened(struct ktest *t) { user_program_bpf_sock_compiled(t, 2); }

} // namespace

KTEST_SUITE(bpf_jit, KTEST_CASE(table_runs_agree), KTEST_CASE(long_jumps_agree), KTEST_CASE(tail_calls_agree),
	    KTEST_CASE(packet_loads_agree), KTEST_CASE(random_programs_agree), KTEST_CASE(encodings_have_their_exact_bytes),
	    KTEST_CASE(image_is_read_only_in_module_space), KTEST_CASE(blinding_shows_in_the_image),
	    KTEST_CASE(refusals_stay_interpreted), KTEST_CASE(moving_instructions_are_not_compiled), KTEST_CASE(log_lines), KTEST_CASE(user_program_bpf_sock_jit),
	    KTEST_CASE(user_program_bpf_sock_jit_hardened), KTEST_CASE(user_program_seccomp_filter_jit),
	    KTEST_CASE(user_program_bpf_trace_jit));
