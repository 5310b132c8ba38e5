/*
 * Debug registers: the DR7 encoding, breakpoint validation, this
 * processor's four slots, the debug-exception handler's dispatch of hits,
 * the debug registers a tracer reads and writes, and single-stepping.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/mm_fault.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <uapi/varno/mman.h>
#include <varno/slab.h>
#include <varno/preempt.h>
#include <varno/uaccess.h>
#include <varno/kdebug.h>
#include <varno/notifier.h>
#include <varno/ptrace.h>
#include <varno/hw_breakpoint.h>
#include <asm/hw_breakpoint.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/segment.h>
#include <asm/ptrace.h>
#include <asm/thread_struct.h>
#include <asm/tls.h>
#include <asm/user.h>
#include "ktest_child.h"
#include "ktest_tracee.h"

namespace {

using ktest_tracee::Tracee;

constexpr unsigned long TF = 0x100;

void dr7_encoding(struct ktest *t)
{
	/* The worked example: 4-byte write in slot 1. */
	KTEST_EXPECT_EQ(t, encode_dr7(1, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE), 0xd00208);
	unsigned len, type;
	KTEST_EXPECT_EQ(t, decode_dr7(0xd00208, 1, &len, &type), 2);
	KTEST_EXPECT_EQ(t, len, X86_BREAKPOINT_LEN_4);
	KTEST_EXPECT_EQ(t, type, X86_BREAKPOINT_WRITE);

	const unsigned lens[] = { X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_LEN_4,
				  X86_BREAKPOINT_LEN_8 };
	const unsigned types[] = { X86_BREAKPOINT_EXECUTE, X86_BREAKPOINT_WRITE, X86_BREAKPOINT_RW };
	for (int slot = 0; slot < HBP_NUM; slot++) {
		for (unsigned l : lens) {
			for (unsigned ty : types) {
				/* Other slots' bits must not leak into this one. */
				unsigned long dr7 = encode_dr7(slot, l, ty) | encode_dr7((slot + 1) % 4, 0x48, 0x83);
				unsigned dl, dt;
				int en = decode_dr7(dr7, slot, &dl, &dt);
				if (en != 2 || dl != l || dt != ty)
					ktest_fail(t, __FILE__, __LINE__, "slot %d len %#x type %#x: %d %#x %#x", slot,
						   l, ty, en, dl, dt);
			}
		}
		KTEST_EXPECT_EQ(t, decode_dr7(0x200, slot, &len, &type), 0);
	}

	/* Generic fields of x86 codes. */
	struct {
		int len, type, ret, gen_len, gen_type;
	} const gen[] = {
		{ 0x40, 0x80, 0, 8, HW_BREAKPOINT_X },  { 0x44, 0x80, -EINVAL, 0, 0 },
		{ 0x40, 0x81, 0, 1, HW_BREAKPOINT_W },  { 0x44, 0x81, 0, 2, HW_BREAKPOINT_W },
		{ 0x4c, 0x83, 0, 4, HW_BREAKPOINT_RW }, { 0x48, 0x83, 0, 8, HW_BREAKPOINT_RW },
		{ 0x40, 0x82, -EINVAL, 0, 0 },          { 0x50, 0x81, -EINVAL, 0, 0 },
	};
	for (const auto &g : gen) {
		int gl = 0, gt = 0;
		int ret = arch_bp_generic_fields(g.len, g.type, &gl, &gt);
		if (ret != g.ret || (!ret && (gl != g.gen_len || gt != g.gen_type)))
			ktest_fail(t, __FILE__, __LINE__, "len %#x type %#x: %d %d %d", g.len, g.type, ret, gl, gt);
	}
}

struct perf_event make_bp(unsigned int type, u64 len, unsigned long addr)
{
	struct perf_event bp = {};
	bp.attr.type = PERF_TYPE_BREAKPOINT;
	bp.attr.bp_type = type;
	bp.attr.bp_len = len;
	bp.attr.bp_addr = addr;
	/* A hit reaches the handler through the event's period of one, as for any breakpoint event. */
	bp.attr.sample_period = 1;
	bp.hw.sample_period = bp.hw.last_period = 1;
	return bp;
}

void validation(struct ktest *t)
{
	const int range_ret = boot_cpu_has(X86_FEATURE_BPEXT) ? 0 : -EOPNOTSUPP;
	struct {
		const char *what;
		unsigned int type;
		u64 len;
		unsigned long addr;
		int ret;
		u8 x86_len, x86_type;
	} const cases[] = {
		{ "4-byte write at ...2", HW_BREAKPOINT_W, 4, 0x1002, -EINVAL, 0, 0 },
		{ "4-byte write at ...4", HW_BREAKPOINT_W, 4, 0x1004, 0, 0x4c, 0x81 },
		{ "2-byte write odd", HW_BREAKPOINT_W, 2, 0x1001, -EINVAL, 0, 0 },
		{ "1-byte read-write", HW_BREAKPOINT_RW, 1, 0x1003, 0, 0x40, 0x83 },
		{ "8-byte read-write at ...4", HW_BREAKPOINT_RW, 8, 0x1004, -EINVAL, 0, 0 },
		{ "8-byte write", HW_BREAKPOINT_W, 8, 0x1008, 0, 0x48, 0x81 },
		{ "execute, length 1", HW_BREAKPOINT_X, 1, 0x1000, -EINVAL, 0, 0 },
		{ "execute, length 8", HW_BREAKPOINT_X, 8, 0x1000, 0, 0x40, 0x80 },
		{ "read only", HW_BREAKPOINT_R, 4, 0x1000, -EINVAL, 0, 0 },
		{ "length 3", HW_BREAKPOINT_W, 3, 0x1000, -EINVAL, 0, 0 },
		{ "length 0", HW_BREAKPOINT_W, 0, 0x1000, -EINVAL, 0, 0 },
		{ "range 16, aligned", HW_BREAKPOINT_W, 16, 0x1010, range_ret, 0x40, 0x81 },
		{ "range 16, misaligned", HW_BREAKPOINT_W, 16, 0x1008, -EINVAL, 0, 0 },
	};
	for (const auto &c : cases) {
		struct perf_event bp = make_bp(c.type, c.len, c.addr);
		int ret = arch_validate_hwbkpt_settings(&bp);
		if (ret != c.ret) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, ret, c.ret);
			continue;
		}
		if (ret == 0 && (bp.hw.info.len != c.x86_len || bp.hw.info.type != c.x86_type ||
				 bp.hw.info.address != c.addr))
			ktest_fail(t, __FILE__, __LINE__, "%s: codes %#x %#x", c.what, bp.hw.info.len, bp.hw.info.type);
	}

	/*
	 * A range watch (an address mask, on processors that have them) turned
	 * into an execute breakpoint: the mask goes, so an instruction at any
	 * address is accepted and no range is installed.
	 */
	struct perf_event x = make_bp(HW_BREAKPOINT_X, 8, 0x1001);
	x.hw.info.mask = 15;
	KTEST_EXPECT_EQ(t, arch_validate_hwbkpt_settings(&x), 0);
	KTEST_EXPECT_EQ(t, x.hw.info.mask, 0);

	/* Kernel addresses: a user breakpoint may not watch them. */
	struct perf_event_attr attr = {};
	attr.bp_type = HW_BREAKPOINT_W;
	attr.bp_len = 8;
	attr.bp_addr = 0x7ffffffffff8UL;
	attr.exclude_kernel = 1;
	attr.type = PERF_TYPE_BREAKPOINT;
	struct perf_event *ev = register_user_hw_breakpoint(&attr, nullptr, nullptr, current);
	KTEST_EXPECT(t, IS_ERR(ev) && PTR_ERR(ev) == -EINVAL);
	struct perf_event k = make_bp(HW_BREAKPOINT_W, 1, 0x7ffffffff000UL);
	KTEST_EXPECT_EQ(t, arch_validate_hwbkpt_settings(&k), 0);
	KTEST_EXPECT(t, arch_check_bp_in_kernelspace(&k));
	k = make_bp(HW_BREAKPOINT_W, 8, 0x7fffffffeff8UL);
	KTEST_EXPECT_EQ(t, arch_validate_hwbkpt_settings(&k), 0);
	KTEST_EXPECT(t, !arch_check_bp_in_kernelspace(&k));
}

unsigned long read_dr(int n) { return pv_cpu_ops.get_debugreg(n); }

volatile unsigned long watched[4];
/* Written by the debug trap behind the compiler's back. */
volatile int hits[4];

void reset_hits()
{
	for (volatile int &h : hits)
		h = 0;
}

void count_hit(struct perf_event *bp, struct perf_sample_data *, struct pt_regs *)
{
	for (int i = 0; i < 4; i++)
		if (bp->attr.bp_addr == (unsigned long)&watched[i])
			hits[i] = hits[i] + 1;
}

void slots_install_remove(struct ktest *t)
{
	struct perf_event bps[5];
	for (int i = 0; i < 5; i++) {
		bps[i] = make_bp(HW_BREAKPOINT_W, 8, (unsigned long)&watched[i % 4]);
		bps[i].overflow_handler = count_hit;
		KTEST_ASSERT(t, arch_validate_hwbkpt_settings(&bps[i]) == 0);
	}

	PreemptGuard guard;
	/* Nothing else holds a slot of this processor. */
	KTEST_ASSERT(t, (this_cpu_read(cpu_dr7) & ~DR_GLOBAL_SLOWDOWN) == 0);

	unsigned long want = 0;
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, arch_install_hw_breakpoint(&bps[i]), 0);
		want |= encode_dr7(i, X86_BREAKPOINT_LEN_8, X86_BREAKPOINT_WRITE);
		KTEST_EXPECT_EQ(t, read_dr(i), (unsigned long)&watched[i]);
	}
	KTEST_EXPECT_EQ(t, this_cpu_read(cpu_dr7), want);
	KTEST_EXPECT_EQ(t, read_dr(7) & want, want);

	/* Each write to a watched word is a hit on its event; reads are not. */
	reset_hits();
	for (int i = 0; i < 4; i++)
		watched[i] = (unsigned long)i + 1;
	unsigned long sum = 0;
	for (int i = 0; i < 4; i++)
		sum += watched[i];
	KTEST_EXPECT_EQ(t, sum, 10);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, hits[i], 1);

	/* Out of a middle slot: its bits go, the others stay. */
	arch_uninstall_hw_breakpoint(&bps[1]);
	want &= ~(encode_dr7(1, X86_BREAKPOINT_LEN_8, X86_BREAKPOINT_WRITE) & ~DR_GLOBAL_SLOWDOWN);
	KTEST_EXPECT_EQ(t, this_cpu_read(cpu_dr7), want);
	KTEST_EXPECT_EQ(t, read_dr(7) & 0xffff00ffUL, want & 0xffff00ffUL);
	watched[1] = 0;
	KTEST_EXPECT_EQ(t, hits[1], 1);
	/* The free slot is taken again. */
	KTEST_EXPECT_EQ(t, arch_install_hw_breakpoint(&bps[4]), 0);
	KTEST_EXPECT_EQ(t, read_dr(1), (unsigned long)&watched[0]);

	const int rest[] = { 0, 2, 3, 4 };
	for (int i : rest)
		arch_uninstall_hw_breakpoint(&bps[i]);
	KTEST_EXPECT_EQ(t, this_cpu_read(cpu_dr7) & ~DR_GLOBAL_SLOWDOWN, 0);
	watched[0] = 0;
	KTEST_EXPECT_EQ(t, hits[0], 1);
	this_cpu_write(cpu_dr7, 0);
	pv_cpu_ops.set_debugreg(7, 0);
}

/* A fifth breakpoint finds no slot (one warning, so only when the suite is named). */
void no_fifth_slot(struct ktest *t)
{
	if (!ktest_named("x86_hwbp"))
		KTEST_SKIP(t, "warns by design: runs only with ktest=x86_hwbp");

	struct perf_event bps[5];
	for (int i = 0; i < 5; i++) {
		bps[i] = make_bp(HW_BREAKPOINT_RW, 4, (unsigned long)&watched[i % 4]);
		KTEST_ASSERT(t, arch_validate_hwbkpt_settings(&bps[i]) == 0);
	}
	PreemptGuard guard;
	KTEST_ASSERT(t, (this_cpu_read(cpu_dr7) & ~DR_GLOBAL_SLOWDOWN) == 0);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, arch_install_hw_breakpoint(&bps[i]), 0);
	const unsigned long full = this_cpu_read(cpu_dr7);
	KTEST_EXPECT_EQ(t, arch_install_hw_breakpoint(&bps[4]), -EBUSY);
	KTEST_EXPECT_EQ(t, this_cpu_read(cpu_dr7), full);
	/* Taking out one that holds no slot changes nothing either (its own one-time warning). */
	arch_uninstall_hw_breakpoint(&bps[4]);
	KTEST_EXPECT_EQ(t, this_cpu_read(cpu_dr7), full);
	for (int i = 0; i < 4; i++)
		arch_uninstall_hw_breakpoint(&bps[i]);
	KTEST_EXPECT_EQ(t, this_cpu_read(cpu_dr7) & ~DR_GLOBAL_SLOWDOWN, 0);
}

/*
 * A single step in kernel code nobody asked for (the trap flag set by the
 * kernel itself): the trap takes the flag away, takes the step out of the
 * task's DR6 and leaves it to be reported on the way out to user mode. One
 * warning, so only when the suite is named.
 */
void stray_kernel_step(struct ktest *t)
{
	if (!ktest_named("x86_hwbp"))
		KTEST_SKIP(t, "warns by design: runs only with ktest=x86_hwbp");

	const bool was_stepping = test_thread_flag(TIF_SINGLESTEP);
	clear_thread_flag(TIF_SINGLESTEP);
	unsigned long flags;
	asm volatile("pushfq\n\t"
		     "orq %1, (%%rsp)\n\t"
		     "popfq\n\t"
		     "nop\n\t"
		     "nop\n\t"
		     "pushfq\n\t"
		     "popq %0"
		     : "=r"(flags)
		     : "i"(TF)
		     : "memory", "cc");
	KTEST_EXPECT_EQ(t, flags & TF, 0);
	KTEST_EXPECT(t, test_thread_flag(TIF_SINGLESTEP));
	KTEST_EXPECT_EQ(t, current->thread.debugreg6 & DR_STEP, 0);
	if (!was_stepping)
		clear_thread_flag(TIF_SINGLESTEP);
	current->thread.debugreg6 = 0;
}

/* The handler's answers: hits of kernel events are consumed, ptrace hits go on to SIGTRAP. */
void exception_dispatch(struct ktest *t)
{
	struct thread_struct *th = &current->thread;
	struct perf_event kbp = make_bp(HW_BREAKPOINT_W, 8, (unsigned long)&watched[0]);
	kbp.overflow_handler = count_hit;
	KTEST_ASSERT(t, arch_validate_hwbkpt_settings(&kbp) == 0);

	/* A tracer's breakpoint in slot 1 of this thread's debug registers. */
	KTEST_ASSERT(t, ptrace_set_debugreg(current, 1, 0x1000) == 0);
	KTEST_ASSERT(t, ptrace_set_debugreg(current, 7, encode_dr7(1, X86_BREAKPOINT_LEN_1,
								  X86_BREAKPOINT_WRITE)) == 0);
	struct perf_event *pbp = th->ptrace_bps[1];
	KTEST_ASSERT(t, pbp && !pbp->attr.disabled);

	struct {
		const char *what;
		unsigned long dr6;
		int rc;
		unsigned long dr6_after;
		unsigned long debugreg6_bits;
		int kernel_hits;
	} const cases[] = {
		{ "single step", DR_STEP | 1, NOTIFIER_RESULT_DONE, DR_STEP | 1, 0, 0 },
		{ "no slot", 0, NOTIFIER_RESULT_DONE, 0, 0, 0 },
		{ "kernel event", 1, NOTIFIER_RESULT_STOP, 0, 0, 1 },
		{ "ptrace event", 2, NOTIFIER_RESULT_DONE, 0, 2, 0 },
		{ "both", 3, NOTIFIER_RESULT_DONE, 0, 2, 1 },
		{ "kernel event and more", 1 | 0x2000, NOTIFIER_RESULT_DONE, 0x2000, 0, 1 },
		{ "empty slot", 4, NOTIFIER_RESULT_STOP, 0, 0, 0 },
	};

	{
	PreemptGuard guard;
	/*
	 * The breakpoint PMU armed the tracer's event when DR7 enabled it (this
	 * thread runs): it is taken out and put back behind the kernel event,
	 * which gives the slots this table is written for.
	 */
	arch_uninstall_hw_breakpoint(pbp);
	KTEST_ASSERT(t, arch_install_hw_breakpoint(&kbp) == 0);
	KTEST_ASSERT(t, arch_install_hw_breakpoint(pbp) == 0);
	KTEST_EXPECT_EQ(t, read_dr(1), 0x1000);
	const unsigned long dr7 = read_dr(7);
	for (const auto &c : cases) {
		unsigned long dr6 = c.dr6;
		struct pt_regs regs = {};
		/* A hit in user mode: the tracer's event counts user hits only. */
		regs.cs = __USER_CS;
		struct die_args args = { &regs, "debug", (long)&dr6, 1, 5 };
		reset_hits();
		th->debugreg6 = 0xf;
		int rc = hw_breakpoint_exceptions_notify(nullptr, DIE_DEBUG, &args);
		unsigned long want_db6 = (c.dr6 & DR_STEP) || !(c.dr6 & 0xf) ? 0xf : c.debugreg6_bits;
		if (rc != c.rc || dr6 != c.dr6_after || (th->debugreg6 & 0xf) != want_db6 || hits[0] != c.kernel_hits)
			ktest_fail(t, __FILE__, __LINE__, "%s: rc %#x dr6 %#lx debugreg6 %#lx hits %d", c.what, rc,
				   dr6, th->debugreg6, hits[0]);
		/* DR7 is back as it was. */
		KTEST_EXPECT_EQ(t, read_dr(7), dr7);
	}
	KTEST_EXPECT_EQ(t, hw_breakpoint_exceptions_notify(nullptr, DIE_INT3, nullptr), NOTIFIER_RESULT_DONE);

	/* A real hit through the debug trap: the kernel event is counted and the trap ends there. */
	reset_hits();
	th->debugreg6 = 0;
	watched[0] = 42;
	KTEST_EXPECT_EQ(t, hits[0], 1);
	KTEST_EXPECT_EQ(t, th->debugreg6 & 0xf, 0);

	/* The tracer's event stays armed: its release takes it out of its slot. */
	arch_uninstall_hw_breakpoint(&kbp);
	}
	flush_ptrace_hw_breakpoint(current);
	KTEST_EXPECT_EQ(t, this_cpu_read(cpu_dr7) & ~DR_GLOBAL_SLOWDOWN, 0);
	KTEST_EXPECT(t, th->ptrace_bps[1] == nullptr);
	KTEST_EXPECT_EQ(t, th->ptrace_dr7, 0);
}

/* The debug registers a tracer sees on a stopped thread. */
void tracer_debug_registers(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();
	struct thread_struct *th = &child->thread;

	/* Enabling slot 0 before its address: a breakpoint at 0. */
	unsigned long dr7 = encode_dr7(0, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE);
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 7, dr7), 0);
	KTEST_ASSERT(t, th->ptrace_bps[0]);
	KTEST_EXPECT(t, !th->ptrace_bps[0]->attr.disabled);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 0), 0);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 7), dr7);

	/* An address alone makes a disabled breakpoint; a second write moves it. */
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 1, 0x2000), 0);
	KTEST_ASSERT(t, th->ptrace_bps[1]);
	KTEST_EXPECT(t, th->ptrace_bps[1]->attr.disabled);
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 1, 0x2001), 0);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 1), 0x2001);

	/* Slot 2 asks for an execute breakpoint of 4 bytes: nothing changes, slot 1 included. */
	unsigned long bad = dr7 | encode_dr7(1, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_RW) |
			    encode_dr7(2, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_EXECUTE);
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 7, bad), -EINVAL);
	KTEST_EXPECT(t, th->ptrace_bps[1]->attr.disabled);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 1), 0x2001);
	KTEST_EXPECT(t, !th->ptrace_bps[0]->attr.disabled);
	KTEST_EXPECT(t, th->ptrace_bps[2] == nullptr);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 7), dr7);

	/* A 4-byte watch needs an aligned address. */
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 1, 0x2002), 0);
	unsigned long four = dr7 | encode_dr7(1, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE);
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 7, four), -EINVAL);
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 1, 0x2004), 0);
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 7, four), 0);
	KTEST_EXPECT_EQ(t, th->ptrace_bps[1]->attr.bp_len, 4);
	/* Reserved control bits are ignored but the value is kept as written. */
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 7, four | 0xfc00), 0);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 7), four | 0xfc00);

	/*
	 * A disabled breakpoint keeps its kind and is checked by it: a kernel
	 * address, or one misaligned for 4 bytes, is refused and DR1 still
	 * reads the address that holds.
	 */
	unsigned long four_off = four & ~(3UL << (1 * DR_ENABLE_SIZE));
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 7, four_off), 0);
	KTEST_EXPECT(t, th->ptrace_bps[1]->attr.disabled);
	const unsigned long refused_addrs[] = { 0xffff880000000000UL, 0x2006UL };
	for (unsigned long refused : refused_addrs) {
		KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 1, refused), -EINVAL);
		KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 1), 0x2004);
		KTEST_EXPECT_EQ(t, th->ptrace_bps[1]->attr.bp_addr, 0x2004);
	}
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 1, 0x2008), 0);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 1), 0x2008);
	KTEST_EXPECT(t, th->ptrace_bps[1]->attr.disabled);

	/* A user breakpoint may not watch the kernel. */
	KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, 3, 0xffff880000000000UL), -EINVAL);
	KTEST_EXPECT(t, th->ptrace_bps[3] == nullptr);

	struct {
		int n;
		int ret;
	} const others[] = { { 4, -EIO }, { 5, -EIO }, { 6, 0 }, { 8, -EIO } };
	for (const auto &o : others)
		KTEST_EXPECT_EQ(t, ptrace_set_debugreg(child, o.n, 0x4002), o.ret);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 4), 0);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 6), 0x4002);

	flush_ptrace_hw_breakpoint(child);
	for (int i = 0; i < HBP_NUM; i++)
		KTEST_EXPECT(t, th->ptrace_bps[i] == nullptr);
	KTEST_EXPECT_EQ(t, th->debugreg6, 0);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 7), 0);
}

/* A core dump's debug registers: enabled breakpoints only, DR7 encoded from them. */
void core_dump_debugregs(struct ktest *t)
{
	struct thread_struct *th = &current->thread;
	static struct user dump;

	KTEST_ASSERT(t, ptrace_set_debugreg(current, 0, 0x1000) == 0);      /* disabled */
	KTEST_ASSERT(t, ptrace_set_debugreg(current, 2, 0x3008) == 0);
	const unsigned long dr7 = encode_dr7(2, X86_BREAKPOINT_LEN_8, X86_BREAKPOINT_RW);
	KTEST_ASSERT(t, ptrace_set_debugreg(current, 7, dr7) == 0);
	th->debugreg6 = 0x4004;

	memset(&dump, 0x5a, sizeof(dump));
	aout_dump_debugregs(&dump);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[0], 0);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[1], 0);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[2], 0x3008);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[3], 0);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[4], 0);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[5], 0);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[6], 0x4004);
	KTEST_EXPECT_EQ(t, dump.u_debugreg[7], dr7);

	flush_ptrace_hw_breakpoint(current);
}

/*
 * The flush at exit and exec: whichever slots hold an event (none, one of
 * the four alone, or several), all are empty after it, and the status and
 * control words are cleared.
 */
void flush_empties_every_slot(struct ktest *t)
{
	struct thread_struct *th = &current->thread;
	static const struct {
		const char *what;
		unsigned int slots; /* bit i: slot i gets an event */
	} cases[] = {
		{ "none", 0 }, { "slot 0", 1 }, { "slot 1", 2 }, { "slot 2", 4 }, { "slot 3", 8 }, { "0 and 3", 9 },
		{ "all", 15 },
	};
	for (const auto &c : cases) {
		for (int i = 0; i < HBP_NUM; i++)
			if (c.slots & (1u << i))
				KTEST_CASE_EQ(t, c.what, ptrace_set_debugreg(current, i, 0x1000 + 8 * i), 0);
		th->debugreg6 = 0x4004;
		th->ptrace_dr7 = encode_dr7(0, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE);
		flush_ptrace_hw_breakpoint(current);
		for (int i = 0; i < HBP_NUM; i++)
			KTEST_CASE_EQ(t, c.what, th->ptrace_bps[i] == nullptr, true);
		KTEST_CASE_EQ(t, c.what, th->debugreg6, 0);
		KTEST_CASE_EQ(t, c.what, th->ptrace_dr7, 0);
	}
}

/* Exec drops the breakpoints a tracer set: the new program starts with none (in a child, which exec would reset). */
void exec_drops_tracer_breakpoints(struct ktest *t)
{
	struct Seen {
		bool set_before, slot_after, dr7_after;
	} seen = {};
	int code = ktest_child::run_in_child([&]() {
		struct thread_struct *th = &current->thread;
		const unsigned long dr7 = encode_dr7(2, X86_BREAKPOINT_LEN_8, X86_BREAKPOINT_RW);

		if (ptrace_set_debugreg(current, 2, 0x3008) || ptrace_set_debugreg(current, 7, dr7))
			return 1;
		seen.set_before = th->ptrace_bps[2] && th->ptrace_dr7 == dr7;
		flush_thread();
		seen.slot_after = th->ptrace_bps[2] != nullptr;
		seen.dr7_after = th->ptrace_dr7 != 0;
		return 0;
	});
	KTEST_ASSERT(t, code == 0);
	KTEST_EXPECT(t, seen.set_before);
	KTEST_EXPECT(t, !seen.slot_after);
	KTEST_EXPECT(t, !seen.dr7_after);
}

/* Single steps: whose trap flag it is, by the instruction about to run. */
void single_step_ownership(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();
	static u8 code[16];

	/* The tracee's code lies in its own address space, read from there through remote access. */
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	use_mm(mm);
	arch_pick_mmap_layout(mm);
	unsigned long text = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	unuse_mm(mm);
	KTEST_ASSERT(t, !IS_ERR_VALUE(text));
	child->mm = mm;
	child->flags &= ~PF_KTHREAD;

	struct {
		const char *what;
		u8 bytes[4];
		unsigned long cs;
		bool program_tf; /* the program had set the trap flag */
		bool block;
		bool forced;     /* the kernel owns the flag */
		bool blockstep;
		bool tf_after_disable;
	} const cases[] = {
		{ "nop", { 0x90 }, __USER_CS, false, false, true, false, false },
		{ "popf", { 0x9d }, __USER_CS, false, false, false, false, true },
		{ "prefixed popf", { 0x66, 0xf3, 0x2e, 0x9d }, __USER_CS, false, false, false, false, true },
		{ "REX popf, 64-bit", { 0x48, 0x9d }, __USER_CS, false, false, false, false, true },
		{ "dec eax, 32-bit", { 0x48, 0x9d }, __USER32_CS, false, false, true, false, false },
		{ "iret", { 0xcf }, __USER_CS, false, false, false, false, true },
		{ "program's flag", { 0x90 }, __USER_CS, true, false, false, false, true },
		{ "block step", { 0x90 }, __USER_CS, false, true, true, true, false },
		{ "block step, program's flag", { 0x90 }, __USER_CS, true, true, false, false, true },
		{ "block step over popf", { 0x9d }, __USER_CS, false, true, false, false, true },
	};
	for (const auto &c : cases) {
		memset(code, 0x90, sizeof(code));
		memcpy(code, c.bytes, sizeof(c.bytes));
		for (size_t i = sizeof(c.bytes); i > 0 && !c.bytes[i - 1]; i--)
			code[i - 1] = 0x90;
		KTEST_EXPECT_EQ(t, access_remote_vm(mm, text, code, sizeof(code), FOLL_WRITE | FOLL_FORCE), 16);
		tr.regs()->ip = text;
		tr.regs()->cs = c.cs;
		tr.regs()->flags = 0x202 | (c.program_tf ? TF : 0);
		child->thread_info.flags &= ~(_TIF_SINGLESTEP | _TIF_FORCED_TF | _TIF_BLOCKSTEP);

		if (c.block)
			user_enable_block_step(child);
		else
			user_enable_single_step(child);
		bool ok = (tr.regs()->flags & TF) && test_tsk_thread_flag(child, TIF_SINGLESTEP) &&
			  test_tsk_thread_flag(child, TIF_FORCED_TF) == c.forced &&
			  test_tsk_thread_flag(child, TIF_BLOCKSTEP) == c.blockstep;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: flags %#lx thread flags %#lx", c.what, tr.regs()->flags,
				   child->thread_info.flags);

		user_disable_single_step(child);
		if (!!(tr.regs()->flags & TF) != c.tf_after_disable || test_tsk_thread_flag(child, TIF_SINGLESTEP) ||
		    test_tsk_thread_flag(child, TIF_BLOCKSTEP) || test_tsk_thread_flag(child, TIF_FORCED_TF))
			ktest_fail(t, __FILE__, __LINE__, "%s after disable: flags %#lx thread flags %#lx", c.what,
				   tr.regs()->flags, child->thread_info.flags);
	}

	/* A step that trapped in a system call lost the flag: the next enable puts it back. */
	memset(code, 0x90, sizeof(code));
	KTEST_EXPECT_EQ(t, access_remote_vm(mm, text, code, sizeof(code), FOLL_WRITE | FOLL_FORCE), 16);
	tr.regs()->ip = text;
	tr.regs()->cs = __USER_CS;
	tr.regs()->flags = 0x202;
	set_tsk_thread_flag(child, TIF_SINGLESTEP);
	set_tsk_thread_flag(child, TIF_FORCED_TF);
	user_enable_single_step(child);
	KTEST_EXPECT(t, tr.regs()->flags & TF);
	KTEST_EXPECT(t, test_tsk_thread_flag(child, TIF_FORCED_TF));
	user_disable_single_step(child);
	KTEST_EXPECT_EQ(t, tr.regs()->flags & TF, 0);
	child->flags |= PF_KTHREAD;
	child->mm = nullptr;
	mmput(mm);
}

/* The linear address of a code selector of the LDT. */
void ip_to_linear(struct ktest *t)
{
	Tracee tr;
	struct mm_struct *mm = (struct mm_struct *)kzalloc(sizeof(*mm), GFP_KERNEL);
	KTEST_ASSERT(t, tr.task() && mm);
	init_new_context_ldt(current, mm);
	struct task_struct *child = tr.task();

	/* Entry 1: a 32-bit segment at 0x100000; entry 2: a 16-bit one at 0x20000. */
	struct user_desc d = {};
	d.entry_number = 1;
	d.base_addr = 0x100000;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.contents = 2;
	d.seg_not_present = 1;
	KTEST_EXPECT_EQ(t, ldt_write(mm, &d, 16, 0), -EFAULT); /* a kernel buffer is no user buffer */
	{
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		KTEST_EXPECT_EQ(t, ldt_write(mm, &d, 16, 0), 0);
		d.entry_number = 2;
		d.base_addr = 0x20000;
		d.seg_32bit = 0;
		KTEST_EXPECT_EQ(t, ldt_write(mm, &d, 16, 0), 0);
		set_fs(old);
	}

	struct {
		unsigned long cs, ip, linear;
		bool with_mm;
	} const cases[] = {
		{ __USER_CS, 0x401000, 0x401000, true },
		{ 1 * 8 | 4 | 3, 0x1234, 0x101234, true },
		{ 2 * 8 | 4 | 3, 0x12345, 0x22345, true },
		{ 3 * 8 | 4 | 3, 0x10, (unsigned long)-1L, true },
		{ 1 * 8 | 4 | 3, 0x10, (unsigned long)-1L, false },
	};
	for (const auto &c : cases) {
		child->mm = c.with_mm ? mm : nullptr;
		struct pt_regs regs = {};
		regs.cs = c.cs;
		regs.ip = c.ip;
		unsigned long lin = convert_ip_to_linear(child, &regs);
		if (lin != c.linear)
			ktest_fail(t, __FILE__, __LINE__, "cs %#lx ip %#lx: %#lx", c.cs, c.ip, lin);
	}
	child->mm = nullptr;
	destroy_context_ldt(mm);
	kfree(mm);
}

/* Admission of breakpoints to the four registers: per processor, and per task on each processor. */
void slot_admission(struct ktest *t)
{
	struct fake {
		struct perf_event ev;
		bool held;
	};
	static struct fake bps[12];
	static int other_task;
	struct task_struct *const t1 = current, *const t2 = (struct task_struct *)&other_task;
	auto make = [](struct fake *f, int cpu, struct task_struct *target, u32 type) {
		memset(f, 0, sizeof(*f));
		f->ev.attr.type = PERF_TYPE_BREAKPOINT;
		f->ev.attr.bp_type = type;
		f->ev.cpu = cpu;
		f->ev.hw.target = target;
		INIT_LIST_HEAD(&f->ev.hw.bp_list);
	};
	auto reserve = [&](int i, int cpu, struct task_struct *target) {
		make(&bps[i], cpu, target, HW_BREAKPOINT_W);
		int ret = reserve_bp_slot(&bps[i].ev);
		bps[i].held = ret == 0;
		return ret;
	};
	auto release_all = [&]() {
		for (auto &f : bps)
			if (f.held)
				release_bp_slot(&f.ev), f.held = false;
	};

	/* Four bound to processor 0 fit, a fifth does not; another processor has its own four. */
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, reserve(i, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, reserve(4, 0, nullptr), -ENOSPC);
	if (nr_cpu_ids > 1)
		for (int i = 5; i < 9; i++)
			KTEST_EXPECT_EQ(t, reserve(i, 1, nullptr), 0);
	/* A task breakpoint for any processor finds processor 0 full. */
	KTEST_EXPECT_EQ(t, reserve(9, -1, t1), -ENOSPC);
	release_all();

	/* Three of one task for any processor and one bound to processor 0 fill processor 0 for that task... */
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, reserve(i, -1, t1), 0);
	KTEST_EXPECT_EQ(t, reserve(3, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, reserve(4, -1, t1), -ENOSPC);
	/* ...but not for another task, whose own breakpoints are counted apart. */
	KTEST_EXPECT_EQ(t, reserve(5, 0, t2), 0);
	/* The busiest task (three) plus the bound one: a second bound one still fits, a third does not. */
	KTEST_EXPECT_EQ(t, reserve(6, 0, nullptr), -ENOSPC);
	/* Releasing one of the task's moves it down a bucket: the bound one fits now. */
	release_bp_slot(&bps[0].ev);
	bps[0].held = false;
	KTEST_EXPECT_EQ(t, reserve(6, 0, nullptr), 0);
	release_all();
	/* Everything released: all four registers are free again. */
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, reserve(i, 0, nullptr), 0);
	release_all();

	/* No access kind, or all three at once: refused before any counting. */
	const u32 bad[] = { HW_BREAKPOINT_EMPTY, HW_BREAKPOINT_RW | HW_BREAKPOINT_X };
	for (u32 type : bad) {
		make(&bps[0], 0, nullptr, type);
		KTEST_EXPECT_EQ(t, reserve_bp_slot(&bps[0].ev), -EINVAL);
	}
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, reserve(i, 0, nullptr), 0);
	release_all();
}

/*
 * A breakpoint on every processor that one processor cannot take: the
 * whole registration fails and the processors it got to first hold no
 * slot for it afterwards (all four of theirs still fit).
 */
void wide_rolled_back(struct ktest *t)
{
	static struct perf_event full[HBP_NUM], fit[HBP_NUM];
	const int last = (int)cpumask_last(cpu_online_mask);
	auto bound = [](struct perf_event *ev, int cpu) {
		memset(ev, 0, sizeof(*ev));
		ev->attr.type = PERF_TYPE_BREAKPOINT;
		ev->attr.bp_type = HW_BREAKPOINT_W;
		ev->cpu = cpu;
		INIT_LIST_HEAD(&ev->hw.bp_list);
	};
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_BREAKPOINT;
	attr.size = PERF_ATTR_SIZE_VER5;
	attr.sample_period = 1;
	attr.pinned = 1;
	attr.bp_addr = (unsigned long)&watched[0];
	attr.bp_len = HW_BREAKPOINT_LEN_8;
	attr.bp_type = HW_BREAKPOINT_W;

	for (auto &ev : full) {
		bound(&ev, last);
		KTEST_EXPECT_EQ(t, reserve_bp_slot(&ev), 0);
	}
	struct perf_event **events = register_wide_hw_breakpoint(&attr, nullptr, nullptr);
	KTEST_EXPECT(t, IS_ERR(events) && PTR_ERR(events) == -ENOSPC);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if ((int)cpu == last)
			continue;
		for (auto &ev : fit) {
			bound(&ev, (int)cpu);
			KTEST_EXPECT_EQ(t, reserve_bp_slot(&ev), 0);
		}
		for (auto &ev : fit)
			release_bp_slot(&ev);
	}
	for (auto &ev : full)
		release_bp_slot(&ev);

	/* With the last processor free again the same registration succeeds. */
	events = register_wide_hw_breakpoint(&attr, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(events));
	unregister_wide_hw_breakpoint(events);
}

} // namespace

KTEST_SUITE(x86_hwbp,
	KTEST_CASE(dr7_encoding),
	KTEST_CASE(validation),
	KTEST_CASE(slots_install_remove),
	KTEST_CASE(no_fifth_slot),
	KTEST_CASE(slot_admission),
	KTEST_CASE(wide_rolled_back),
	KTEST_CASE(exception_dispatch),
	KTEST_CASE(stray_kernel_step),
	KTEST_CASE(tracer_debug_registers),
	KTEST_CASE(core_dump_debugregs),
	KTEST_CASE(flush_empties_every_slot),
	KTEST_CASE(exec_drops_tracer_breakpoints),
	KTEST_CASE(single_step_ownership),
	KTEST_CASE(ip_to_linear));
