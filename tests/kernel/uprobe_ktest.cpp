/*
 * User probes. "uprobe_analysis": which probed instructions are refused,
 * emulated or stepped, and how a stepped copy is rewritten (a table of
 * encodings, both address-space widths), and the step set-up in a
 * block-stepped task. "uprobe_e2e": the program
 * tests/user/uprobe_e2e.c places probes on its own functions through
 * tracefs and perf and checks what they record and leave behind.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/uprobes.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <varno/jump_label.h>
#include "ktest_uprog.h"

namespace {

struct AnalysisCase {
	const char *what;
	u8 bytes[8];
	bool x86_64;
	int ret;
	bool emulated;   /* branch table */
	u8 fixups;       /* stepped: expected fix-up bits */
	int modrm_at;    /* stepped: offset of a rewritten ModRM byte, or -1 */
	u8 modrm;        /* its expected value */
};

constexpr AnalysisCase analysis_cases[] = {
	{ "lock add", { 0xf0, 0x01, 0x07 }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "ds override", { 0x3e, 0x8b, 0x07 }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "fs override", { 0x64, 0x8b, 0x07 }, true, 0, false, UPROBE_FIX_IP, -1, 0 },
	{ "push es, 64-bit", { 0x06 }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "push es, 32-bit", { 0x06 }, false, 0, false, UPROBE_FIX_IP, -1, 0 },
	{ "into", { 0xce }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "int3", { 0xcc }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "syscall", { 0x0f, 0x05 }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "ud2", { 0x0f, 0x0b }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "call rel32", { 0xe8, 0x10, 0x00, 0x00, 0x00 }, true, 0, true, 0, -1, 0 },
	{ "jmp rel8", { 0xeb, 0x05 }, true, 0, true, 0, -1, 0 },
	{ "je rel32", { 0x0f, 0x84, 0x00, 0x01, 0x00, 0x00 }, true, 0, true, 0, -1, 0 },
	{ "nop", { 0x90 }, true, 0, true, 0, -1, 0 },
	{ "jmp rel16 with 0x66", { 0x66, 0xe9, 0x10, 0x00 }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "ret", { 0xc3 }, true, 0, false, 0, -1, 0 },
	{ "popf", { 0x9d }, true, 0, false, UPROBE_FIX_SETF | UPROBE_FIX_IP, -1, 0 },
	{ "call *%rax", { 0xff, 0xd0 }, true, 0, false, UPROBE_FIX_CALL, -1, 0 },
	{ "jmp *%rax", { 0xff, 0xe0 }, true, 0, false, 0, -1, 0 },
	{ "mov rip+8, %eax", { 0x8b, 0x05, 0x08, 0x00, 0x00, 0x00 }, true, 0, false,
	  UPROBE_FIX_IP | UPROBE_FIX_RIP_SI, 1, 0x86 },
	{ "mov rip+8, %esi", { 0x8b, 0x35, 0x08, 0x00, 0x00, 0x00 }, true, 0, false,
	  UPROBE_FIX_IP | UPROBE_FIX_RIP_DI, 1, 0xb7 },
	{ "mov rip+8, %r8", { 0x4c, 0x8b, 0x05, 0x08, 0x00, 0x00, 0x00 }, true, 0, false,
	  UPROBE_FIX_IP | UPROBE_FIX_RIP_SI, 2, 0x86 },
	{ "call *rip+8", { 0xff, 0x15, 0x08, 0x00, 0x00, 0x00 }, true, 0, false,
	  UPROBE_FIX_CALL | UPROBE_FIX_RIP_SI, 1, 0x96 },
	/* 0x90 with REX.B exchanges r8 and rax: stepped, not skipped as a nop. */
	{ "xchg %r8d, %eax", { 0x41, 0x90 }, true, 0, false, UPROBE_FIX_IP, -1, 0 },
	{ "xchg %r8, %rax", { 0x49, 0x90 }, true, 0, false, UPROBE_FIX_IP, -1, 0 },
	{ "pause", { 0xf3, 0x90 }, true, 0, true, 0, -1, 0 },
	/* A refused prefix behind four others is still seen. */
	{ "lock after four prefixes", { 0x66, 0x67, 0xf2, 0x64, 0xf0, 0x01, 0x07 }, true, -ENOTSUPP, false, 0, -1, 0 },
	{ "ds after four prefixes", { 0x66, 0x67, 0xf2, 0x64, 0x3e, 0x8b, 0x07 }, true, -ENOTSUPP, false, 0, -1, 0 },
};

void analysis_table(struct ktest *t)
{
	for (const auto &c : analysis_cases) {
		struct arch_uprobe au;

		memset(&au, 0, sizeof(au));
		memcpy(au.insn, c.bytes, sizeof(c.bytes));
		int ret = arch_uprobe_analyze_mode(&au, c.x86_64);
		KTEST_CASE_EQ(t, c.what, ret, c.ret);
		if (ret || c.ret)
			continue;
		bool emulated = au.ops && au.ops->emulate;
		KTEST_CASE_EQ(t, c.what, emulated, c.emulated);
		if (c.emulated)
			continue;
		KTEST_CASE_EQ(t, c.what, au.defparam.fixups, c.fixups);
		if (c.modrm_at >= 0)
			KTEST_CASE_EQ(t, c.what, au.ixol[c.modrm_at], c.modrm);
	}
	/* The call's copy is a call of the next instruction; REX.B goes from a rewritten operand. */
	struct arch_uprobe au;
	memset(&au, 0, sizeof(au));
	const u8 call[] = { 0xe8, 0x10, 0x20, 0x30, 0x40 };
	memcpy(au.insn, call, sizeof(call));
	KTEST_EXPECT_EQ(t, arch_uprobe_analyze_mode(&au, true), 0);
	KTEST_EXPECT_EQ(t, au.branch.offs, 0x40302010);
	KTEST_EXPECT_EQ(t, au.ixol[1] | au.ixol[2] | au.ixol[3] | au.ixol[4], 0);
	memset(&au, 0, sizeof(au));
	const u8 rexb[] = { 0x49, 0x8b, 0x05, 0x08, 0x00, 0x00, 0x00 };
	memcpy(au.insn, rexb, sizeof(rexb));
	KTEST_EXPECT_EQ(t, arch_uprobe_analyze_mode(&au, true), 0);
	KTEST_EXPECT_EQ(t, au.ixol[0], 0x48);
	/* The file's bytes stay for removal to write back. */
	KTEST_EXPECT_EQ(t, au.insn[0], 0x49);
}

/*
 * A step out of line in a task a debugger block-steps: block stepping goes
 * off for the step, but the debugger's single stepping and the trap flag
 * the step needs stay. The running thread stands in for the probed task,
 * its saved user registers and flags put back afterwards.
 */
void step_under_block_step(struct ktest *t)
{
	constexpr unsigned long TF = 0x100;
	struct arch_uprobe au;
	memset(&au, 0, sizeof(au));
	const u8 load[] = { 0x8b, 0x07 }; /* mov (%rdi), %eax: stepped */
	memcpy(au.insn, load, sizeof(load));
	KTEST_ASSERT(t, arch_uprobe_analyze_mode(&au, true) == 0);

	struct uprobe_task ut;
	memset(&ut, 0, sizeof(ut));
	ut.vaddr = 0x401000;
	ut.xol_vaddr = 0x7ffff000;
	preempt_disable();
	struct task_struct *tsk = current;
	struct uprobe_task *saved_utask = tsk->utask;
	struct pt_regs *regs = task_pt_regs(tsk);
	struct pt_regs saved_regs = *regs;
	unsigned long saved_tif = tsk->thread_info.flags;
	unsigned long saved_trap = tsk->thread.trap_nr;
	tsk->utask = &ut;
	regs->ip = ut.vaddr;
	regs->flags = 0x202 | TF;
	set_tsk_thread_flag(tsk, TIF_SINGLESTEP);
	set_tsk_thread_flag(tsk, TIF_FORCED_TF);
	set_tsk_thread_flag(tsk, TIF_BLOCKSTEP);

	int ret = arch_uprobe_pre_xol(&au, regs);
	unsigned long ip = regs->ip, flags = regs->flags;
	bool blockstep = test_tsk_thread_flag(tsk, TIF_BLOCKSTEP);
	bool singlestep = test_tsk_thread_flag(tsk, TIF_SINGLESTEP);
	bool forced = test_tsk_thread_flag(tsk, TIF_FORCED_TF);
	arch_uprobe_abort_xol(&au, regs);
	unsigned long ip_after_abort = regs->ip, flags_after_abort = regs->flags;

	*regs = saved_regs;
	tsk->thread.trap_nr = saved_trap;
	tsk->thread_info.flags = saved_tif;
	tsk->utask = saved_utask;
	preempt_enable();

	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, ip, ut.xol_vaddr);
	KTEST_EXPECT_EQ(t, flags & TF, TF);
	KTEST_EXPECT(t, !blockstep);
	KTEST_EXPECT(t, singlestep);
	KTEST_EXPECT(t, forced);
	/* Aborted, the task is back at the probe with the trap flag it had. */
	KTEST_EXPECT_EQ(t, ip_after_abort, ut.vaddr);
	KTEST_EXPECT_EQ(t, flags_after_abort & TF, TF);
}

constexpr const char *x32_loaded = "uprobe_e2e: an x32 program's out-of-line page is below 4 GiB";
constexpr const char *x32_refused = "uprobe_e2e: with x32 calls off an x32 program is not loaded";

const char *uprobe_e2e_lines[] = {
	"uprobe_e2e: uprobe_events probes record arguments, return values and forked children",
	"uprobe_e2e: removal gives the original bytes back, the file is never written",
	"uprobe_e2e: strings and bit fields are read from the probed process",
	"uprobe_e2e: perf counts the hits of a uprobe event",
	"uprobe_e2e: perf places the breakpoint only where its events want it",
	"uprobe_e2e: an event whose task has gone places no breakpoint elsewhere",
	"uprobe_e2e: the uprobe PMU counts entries and returns",
	"uprobe_e2e: return probes follow tail calls; a stray trampoline return is a SIGILL",
	"uprobe_e2e: return probes nest 64 deep and drop frames a longjmp left",
	"uprobe_e2e: a fault in the stepped copy is taken at the probed address",
	"uprobe_e2e: a probe at the end of a file has no instruction to read",
	"uprobe_e2e: a 32-bit program's probed instruction is decoded as 32-bit code",
	"uprobe_e2e: children forked while a probe goes in have it",
	x32_loaded, /* or x32_refused: chosen by the boot's "syscall.x32" */
	"uprobe_e2e: passed",
	nullptr,
};

void uprobe_e2e(struct ktest *t)
{
	/* An x32 program is loaded only while the boot switched x32 calls on. */
	const bool x32_on = static_key_enabled(&x32_enabled_skey.key);

	for (auto &line : uprobe_e2e_lines)
		if (line == x32_loaded || line == x32_refused)
			line = x32_on ? x32_loaded : x32_refused;
	static const char *const x32_args[] = { "x32", nullptr };
	ktest_uprog::check_run(t, { "uprobe_e2e", x32_on ? x32_args : nullptr, uprobe_e2e_lines });
}

} // namespace

KTEST_SUITE(uprobe_analysis, KTEST_CASE(analysis_table), KTEST_CASE(step_under_block_step));
KTEST_SUITE(uprobe, KTEST_CASE(uprobe_e2e));
