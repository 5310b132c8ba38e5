/*
 * A 100-instruction program run 1,000,000 times, interpreted and compiled:
 * ns per run (guest instructions under icount) beside the program's own
 * instruction count, the floor of compiled code.
 *
 * The program is what a filter does: loads from its context and stack,
 * arithmetic with registers and constants, comparisons that fall through,
 * stores, and one exit.
 */
#include <varno/bpf.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

constexpr u32 PROG_LEN = 100;
constexpr int RUNS = 1000000;

/* Five to start, ten groups of nine, five to end. */
void build_program(struct bpf_insn *p)
{
	u32 n = 0;

	p[n++] = BPF_MOV64_REG(6, 1);
	p[n++] = BPF_LDX_MEM(BPF_DW, 0, 6, 0);
	p[n++] = BPF_LDX_MEM(BPF_DW, 7, 6, 8);
	p[n++] = BPF_MOV64_IMM(8, 0);
	p[n++] = BPF_MOV64_IMM(9, 1);
	for (int g = 0; g < 10; g++) {
		p[n++] = BPF_ALU64_IMM(BPF_ADD, 0, 3 + g);
		p[n++] = BPF_ALU64_REG(BPF_XOR, 7, 0);
		p[n++] = BPF_ALU64_IMM(BPF_RSH, 7, 1);
		p[n++] = BPF_ALU64_REG(BPF_ADD, 8, 7);
		p[n++] = BPF_STX_MEM(BPF_DW, 10, 8, (s16)(-8 - 8 * (g % 4)));
		p[n++] = BPF_JMP_IMM(BPF_JEQ, 0, -1, 3);	/* never taken */
		p[n++] = BPF_LDX_MEM(BPF_W, 2, 6, (s16)(4 * (g % 4)));
		p[n++] = BPF_ALU64_REG(BPF_OR, 9, 2);
		p[n++] = BPF_ALU32_IMM(BPF_AND, 9, 0xffff);
	}
	p[n++] = BPF_LDX_MEM(BPF_DW, 3, 10, -8);
	p[n++] = BPF_ALU64_REG(BPF_ADD, 0, 3);
	p[n++] = BPF_ALU64_REG(BPF_ADD, 0, 9);
	p[n++] = BPF_ALU64_REG(BPF_SUB, 0, 8);
	p[n++] = BPF_EXIT_INSN();
	static_assert(5 + 10 * 9 + 5 == PROG_LEN);
}

/* ns per run of the program, compiled or not; 0 when it could not be made. */
u64 measure(bool compiled, int runs, u32 &ret, bool &jited)
{
	auto *fp = bpf_prog_alloc(bpf_prog_size(PROG_LEN), 0);
	if (!fp)
		return 0;
	fp->len = PROG_LEN;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	build_program(fp->insnsi);

	const int enable = bpf_jit_enable, harden = bpf_jit_harden;
	int err = 0;
	bpf_jit_enable = compiled;
	bpf_jit_harden = 0;
	fp = bpf_prog_select_runtime(fp, &err);
	bpf_jit_enable = enable;
	bpf_jit_harden = harden;

	u64 ctx[4] = { 0x1234, 0x5678, 0x9abc, 0xdef0 };
	u32 sum = 0;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < runs; i++)
		sum += bpf_prog_run(fp, ctx);
	u64 ns = (kbench_clock_ns() - start) / (u64)runs;
	ret = sum;
	jited = fp->jited;
	bpf_jit_free(fp);
	return ns;
}

void bench_interpreted(const struct kbench *b)
{
	u32 ret;
	bool jited;

	kbench_report(b, "ns/run", measure(false, RUNS, ret, jited));
}

void bench_compiled(const struct kbench *b)
{
	u32 ret_c, ret_i;
	bool jited, jited_i;
	const u64 ns = measure(true, RUNS, ret_c, jited);

	measure(false, RUNS / 1000, ret_i, jited_i);
	ret_i *= 1000;
	/* A compiled run that differs from the interpreter's answer measures nothing. */
	const bool valid = jited && ret_c == ret_i;
	pr_info("kbench: bpf_prog_run_jit: the program's own %u instructions, %s\n", PROG_LEN,
		valid ? "compiled" : "NOT COMPILED OR WRONG");
	kbench_report(b, "ns/run", valid ? ns : 0);
}

} // namespace

KBENCH(bpf_prog_run_interp, bench_interpreted);
KBENCH(bpf_prog_run_jit, bench_compiled);
