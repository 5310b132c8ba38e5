/*
 * System calls entered from ring 3 through the real entries (SYSCALL from
 * 64-bit code, INT 0x80 from 64-bit and 32-bit code, SYSENTER and SYSCALL
 * from compatibility mode) by the user-mode harness: numbers and bounds,
 * argument registers, what comes back in the registers, the return choice of
 * the fast 32-bit entries, the return-to-user work, and the audit classes.
 */
#include "ktest_user_mode.h"
#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/jump_label.h>
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/migrate_disable.h>
#include <varno/sched/mm.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/user-return-notifier.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/string_64.h>
#include <asm/traps.h>
#include <asm/entry_common.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/espfix.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/thread_struct.h>

extern "C" int force_personality32;

using namespace ktest_user_mode;

namespace {

constexpr u64 AC = 0x40000, NT = 0x4000, IF = 0x200, TF = 0x100;
constexpr long ENOSYS_RET = -ENOSYS;

/* Distinct values with both halves set, so truncation or a swap shows. */
constexpr u64 PATTERN[6] = {0x1111111181111111, 0x2222222282222222, 0x3333333383333333,
			    0x4444444484444444, 0x5555555585555555, 0x6666666686666666};
constexpr u64 KEEP[6] = {0xb0b0b0b0b0b0b0b0, 0xbebebebebebebebe, 0xc1c1c1c1c1c1c1c1,
			 0xc2c2c2c2c2c2c2c2, 0xc3c3c3c3c3c3c3c3, 0xc4c4c4c4c4c4c4c4};

bool x32_on(void)
{
	return static_key_enabled(&x32_enabled_skey.key);
}

void fill(Request &r, u64 nr, const u64 *args)
{
	r.nr = nr;
	for (int i = 0; i < 6; i++) {
		r.arg[i] = args[i];
		r.keep[i] = KEEP[i];
	}
	r.flags32 = 0;
	r.stack32 = 0;
}

bool is_ni(sys_call_ptr_t p)
{
	return reinterpret_cast<unsigned long>(p) == reinterpret_cast<unsigned long>(&sys_ni_syscall);
}

/* SYSCALL from 64-bit code: all six argument registers, the result, and what the caller keeps. */
void syscall64_arguments_and_registers(struct ktest *t)
{
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	fill(u.request(), NR_ARGS_64, PATTERN);
	u64 calls = args_seen.calls;
	KTEST_EXPECT_EQ(t, u.run(Program::syscall64), 0);
	KTEST_EXPECT_EQ(t, args_seen.calls, calls + 1);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, args_seen.arg[i], PATTERN[i]);
	u64 sum = 0;
	for (u64 a : PATTERN)
		sum += a;
	const Result &r = u.result();
	KTEST_EXPECT_EQ(t, r.ax, sum);
	/* Argument registers and the callee-saved group come back unchanged. */
	KTEST_EXPECT_EQ(t, r.di, PATTERN[0]);
	KTEST_EXPECT_EQ(t, r.si, PATTERN[1]);
	KTEST_EXPECT_EQ(t, r.dx, PATTERN[2]);
	KTEST_EXPECT_EQ(t, r.r10, PATTERN[3]);
	KTEST_EXPECT_EQ(t, r.r8, PATTERN[4]);
	KTEST_EXPECT_EQ(t, r.r9, PATTERN[5]);
	KTEST_EXPECT_EQ(t, r.bx, KEEP[0]);
	KTEST_EXPECT_EQ(t, r.bp, KEEP[1]);
	KTEST_EXPECT_EQ(t, r.r12, KEEP[2]);
	KTEST_EXPECT_EQ(t, r.r13, KEEP[3]);
	KTEST_EXPECT_EQ(t, r.r14, KEEP[4]);
	KTEST_EXPECT_EQ(t, r.r15, KEEP[5]);
	/* SYSRET: rcx is the return address, r11 the flags; the stack is the caller's. */
	KTEST_EXPECT(t, r.cx > USER_CODE && r.cx < USER_CODE + 4096);
	KTEST_EXPECT_EQ(t, r.r11 & ~0x10000ULL, r.flags & ~0x10000ULL);
	KTEST_EXPECT_EQ(t, r.sp, USER_STACK_TOP);
	/* The handler ran with interrupts on; the status bit of a 32-bit call is clear. */
	KTEST_EXPECT(t, args_seen.flags & IF);
	KTEST_EXPECT(t, !(args_seen.status & THREAD_STATUS_COMPAT));
}

/*
 * Entry work that leaves the call as it is (the slow-entry bit, which only
 * takes the slow path; the system-call event bit, with no event enabled,
 * which also takes the slow exit): the handler still gets the six
 * arguments from the frame, its result reaches rax, and the callee-saved
 * group and the SYSRET return come back as on the fast path.
 */
void syscall64_entry_work_keeps_the_call(struct ktest *t)
{
	struct Case {
		const char *name;
		int bit;
	};
	const Case cases[] = {
		{"slow entry", TIF_SLOW_ENTRY},
		{"system-call events", TIF_SYSCALL_TRACEPOINT},
	};
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	u64 sum = 0;
	for (u64 a : PATTERN)
		sum += a;
	for (const Case &c : cases) {
		int failures = t->failures;
		fill(u.request(), NR_ARGS_64, PATTERN);
		u64 calls = args_seen.calls;
		set_thread_flag(c.bit);
		long left = u.run(Program::syscall64);
		clear_thread_flag(c.bit);
		KTEST_EXPECT_EQ(t, left, 0);
		KTEST_EXPECT_EQ(t, args_seen.calls, calls + 1);
		KTEST_EXPECT(t, args_seen.thread_flags & (1UL << c.bit));
		for (int i = 0; i < 6; i++)
			KTEST_EXPECT_EQ(t, args_seen.arg[i], PATTERN[i]);
		const Result &r = u.result();
		KTEST_EXPECT_EQ(t, r.ax, sum);
		KTEST_EXPECT_EQ(t, r.di, PATTERN[0]);
		KTEST_EXPECT_EQ(t, r.r9, PATTERN[5]);
		KTEST_EXPECT_EQ(t, r.bx, KEEP[0]);
		KTEST_EXPECT_EQ(t, r.bp, KEEP[1]);
		KTEST_EXPECT_EQ(t, r.r12, KEEP[2]);
		KTEST_EXPECT_EQ(t, r.r15, KEEP[5]);
		KTEST_EXPECT(t, r.cx > USER_CODE && r.cx < USER_CODE + 4096);
		KTEST_EXPECT_EQ(t, r.sp, USER_STACK_TOP);
		if (t->failures != failures)
			ktest_fail(t, __FILE__, __LINE__, "with %s", c.name);
	}
}

/*
 * A frame whose rcx or r11 no longer match its ip or flags (a tracer wrote
 * them) returns through IRET, which gives the frame's values back; SYSRET
 * would give ip and flags.
 */
void syscall64_changed_frame_returns_through_iret(struct ktest *t)
{
	struct Case {
		u64 cx, r11;
	};
	const Case cases[] = {
		{0x1122334455667788ULL, 0},
		{0, 0x8877665544332211ULL},
		{0xa5a5a5a5a5a5a5a5ULL, 0x5a5a5a5a5a5a5a5aULL},
	};
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	for (const Case &c : cases) {
		fill(u.request(), NR_ARGS_64, PATTERN);
		args_seen.write_cx = c.cx;
		args_seen.write_r11 = c.r11;
		u.run(Program::syscall64);
		args_seen.write_cx = 0;
		args_seen.write_r11 = 0;
		const Result &r = u.result();
		if (c.cx)
			KTEST_EXPECT_EQ(t, r.cx, c.cx);
		else
			KTEST_EXPECT(t, r.cx > USER_CODE && r.cx < USER_CODE + 4096);
		if (c.r11)
			KTEST_EXPECT_EQ(t, r.r11, c.r11);
		KTEST_EXPECT_EQ(t, r.di, PATTERN[0]);
		KTEST_EXPECT_EQ(t, r.r9, PATTERN[5]);
		KTEST_EXPECT_EQ(t, r.r15, KEEP[5]);
	}
}

/* Numbers at and beyond the bounds of the 64-bit table. */
void syscall64_numbers(struct ktest *t)
{
	struct Case {
		u64 nr;
		bool runs_off;  /* the recording call runs with x32 off */
		bool runs_on;   /* ... and with x32 on */
		bool x32_slot;  /* with x32 on, an x32 variant's slot: its handler answers */
	};
	const Case cases[] = {
		{NR_ARGS_64, true, true},
		{NR_ARGS_64 | (1ULL << 32), true, false},        /* upper half ignored only without x32 */
		{NR_ARGS_64 | 0xffffffff00000000ULL, true, false},
		{NR_ARGS_64 | 0x40000000, false, true},          /* the x32 marker */
		{512, false, false, true},
		{547, false, false, true},
		{548 | 0x40000000, false, false},
		{0xffffffffULL, false, false},
		{~0ULL, false, false},
		{335, false, false},                             /* unassigned native slot */
	};
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	bool on = x32_on();
	for (const Case &c : cases) {
		fill(u.request(), c.nr, PATTERN);
		u64 calls = args_seen.calls;
		u.run(Program::syscall64);
		bool ran = args_seen.calls != calls;
		bool want = on ? c.runs_on : c.runs_off;
		KTEST_EXPECT_EQ(t, ran, want);
		if (!want && !(on && c.x32_slot))
			KTEST_EXPECT_EQ(t, (long)u.result().ax, ENOSYS_RET);
	}
}

/* Every slot of both tables is reached: an unbuilt one answers -ENOSYS, built ones their effect. */
void every_table_entry_reachable(struct ktest *t)
{
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	const u64 zero[6] = {};
	unsigned int ni64 = 0, ni32 = 0;

	for (unsigned int nr = 0; nr < NR_syscalls_64; nr++) {
		if (!is_ni(sys_call_table[nr]))
			continue;
		ni64++;
		fill(u.request(), nr | (x32_on() && nr >= NR_syscalls_native ? 0x40000000 : 0), zero);
		u.run(Program::syscall64);
		KTEST_EXPECT_EQ(t, (long)u.result().ax, ENOSYS_RET);
	}
	for (unsigned int nr = 0; nr < NR_syscalls_ia32; nr++) {
		if (!is_ni(ia32_sys_call_table[nr]))
			continue;
		ni32++;
		fill(u.request(), nr, zero);
		u.run(Program::int80_64);
		KTEST_EXPECT_EQ(t, (long)u.result().ax, ENOSYS_RET);
	}
	KTEST_EXPECT(t, ni64 > 0 && ni32 > 0);

	/* Built calls without side effects, by table and number. */
	struct Built {
		Program p;
		u64 nr;
		const sys_call_ptr_t *slot;
	};
	const Built built[] = {
		{Program::syscall64, 24, &sys_call_table[24]},        /* sched_yield */
		{Program::int80_64, 158, &ia32_sys_call_table[158]},  /* sched_yield */
		{Program::int80_32, 158, &ia32_sys_call_table[158]},
	};
	for (const Built &b : built) {
		if (is_ni(*b.slot))
			continue;
		fill(u.request(), b.nr, zero);
		u.run(b.p);
		KTEST_EXPECT_EQ(t, (long)u.result().ax, 0);
	}
}

/* i386 calls through every entry: argument registers, bounds, upper halves. */
void i386_entries_arguments(struct ktest *t)
{
	struct Case {
		Program p;
		const char *name;
	};
	const Case cases[] = {
		{Program::int80_64, "int80 from 64-bit code"},
		{Program::int80_32, "int80"},
		{Program::sysenter_32, "sysenter"},
		{Program::syscall_32, "syscall32"},
	};
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	for (const Case &c : cases) {
		int failures = t->failures;
		fill(u.request(), NR_ARGS_32 | (1ULL << 32), PATTERN);
		u64 calls = args_seen.calls;
		long ret = u.run(c.p);
		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_EQ(t, args_seen.calls, calls + 1);
		u64 sum = 0;
		for (int i = 0; i < 6; i++) {
			/* Only the low halves reach a 32-bit handler, whatever the registers held. */
			KTEST_EXPECT_EQ(t, args_seen.arg[i], PATTERN[i] & 0xffffffff);
			sum += PATTERN[i] & 0xffffffff;
		}
		KTEST_EXPECT_EQ(t, (u32)u.result().ax, (u32)sum);
		KTEST_EXPECT(t, args_seen.status & THREAD_STATUS_COMPAT);
		if (t->failures != failures)
			ktest_fail(t, __FILE__, __LINE__, "through the %s entry", c.name);
	}

	struct Bound {
		Program p;
		u64 nr;
	};
	const Bound bounds[] = {
		{Program::int80_64, 383},
		{Program::int80_64, 0xffffffffULL},
		{Program::int80_32, 383},
		{Program::int80_32, 17},   /* unassigned */
		{Program::sysenter_32, 383},
		{Program::syscall_32, 383},
	};
	for (const Bound &b : bounds) {
		fill(u.request(), b.nr, PATTERN);
		u64 calls = args_seen.calls;
		u.run(b.p);
		KTEST_EXPECT_EQ(t, args_seen.calls, calls);
		KTEST_EXPECT_EQ(t, (long)(int)u.result().ax, ENOSYS_RET);
	}
}

/* What 32-bit code and its 64-bit registers see after each entry returns. */
void i386_return_registers(struct ktest *t)
{
	UserMode u;
	KTEST_ASSERT(t, u.ok());

	/* INT 0x80 restores every register but eax; r8-r11 come back zero. */
	fill(u.request(), NR_ARGS_32, PATTERN);
	KTEST_EXPECT_EQ(t, u.run(Program::int80_32), 0);
	const Result &r = u.result();
	KTEST_EXPECT_EQ(t, r.bx, PATTERN[0] & 0xffffffff);
	KTEST_EXPECT_EQ(t, r.cx, PATTERN[1] & 0xffffffff);
	KTEST_EXPECT_EQ(t, r.bp, PATTERN[5] & 0xffffffff);
	KTEST_EXPECT_EQ(t, r.r8 | r.r9 | r.r10 | r.r11, 0);
	KTEST_EXPECT_EQ(t, r.r12, KEEP[0]);
	KTEST_EXPECT_EQ(t, r.r15, KEEP[3]);

	/*
	 * The fast entries resume at the vDSO's landing pad through the 32-bit
	 * SYSRET: r8-r10 zero, r11 the flags, r12-r15 what they held before;
	 * the landing pad gives back the ecx, edx and ebp the caller pushed and
	 * returns past the caller's frame.
	 */
	const Program fast[] = {Program::sysenter_32, Program::syscall_32};
	for (Program p : fast) {
		fill(u.request(), NR_ARGS_32, PATTERN);
		KTEST_EXPECT_EQ(t, u.run(p), 0);
		KTEST_EXPECT_EQ(t, r.cx, PATTERN[1] & 0xffffffff);
		KTEST_EXPECT_EQ(t, r.dx, PATTERN[2] & 0xffffffff);
		KTEST_EXPECT_EQ(t, r.bp, PATTERN[5] & 0xffffffff);
		KTEST_EXPECT_EQ(t, r.sp, USER_STACK_TOP);
		KTEST_EXPECT_EQ(t, r.r8 | r.r9 | r.r10, 0);
		KTEST_EXPECT_EQ(t, r.r11 & ~0x10000ULL, r.flags & ~0x10000ULL);
		KTEST_EXPECT_EQ(t, r.r12, KEEP[0]);
		KTEST_EXPECT_EQ(t, r.r15, KEEP[3]);
		KTEST_EXPECT_EQ(t, r.bx, PATTERN[0] & 0xffffffff);
		KTEST_EXPECT_EQ(t, r.si, PATTERN[3] & 0xffffffff);
		KTEST_EXPECT_EQ(t, args_seen.arg[5], PATTERN[5] & 0xffffffff);
	}
}

/*
 * Maps user-only pages under a fast call's stack pointer sp: the kernel
 * cannot read the word there, while the landing pad finds the frame a
 * caller would have left (it pops three words and returns, with the stack
 * pointer wrapping at 4 GiB in 32-bit code).
 */
bool map_unreadable_stack(UserMode &u, u32 sp)
{
	const u32 frame[4] = {(u32)PATTERN[5], (u32)PATTERN[2], (u32)PATTERN[1], (u32)UserMode::after_vsyscall()};
	unsigned long page = ~0UL;
	u8 *p = nullptr;
	for (u32 i = 0; i < 4; i++) {
		u32 a = sp + 4 * i;
		if ((a & PAGE_MASK) != page) {
			page = a & PAGE_MASK;
			p = (u8 *)u.map_user_only_page(page);
			if (!p)
				return false;
		}
		*(u32 *)(p + (a & ~PAGE_MASK)) = frame[i];
	}
	return true;
}

/* A fast call whose stack word cannot be read: -EFAULT, no call, and the IRET return. */
void i386_fast_call_bad_stack(struct ktest *t)
{
	const unsigned long bad[] = {USER_STACK_TOP, 0x7ffffff0, 0xfffffffc};
	const Program fast[] = {Program::sysenter_32, Program::syscall_32};
	for (Program p : fast) {
		for (unsigned long sp : bad) {
			/* A fresh space each time: the previous case's stack pages are mapped. */
			UserMode u;
			KTEST_ASSERT(t, u.ok());
			fill(u.request(), NR_ARGS_32, PATTERN);
			u.request().stack32 = sp;
			/* Either entry comes back with the bad pointer as its stack (SYSENTER's is ebp). */
			KTEST_ASSERT(t, map_unreadable_stack(u, (u32)sp));
			int failures = t->failures;
			u64 calls = args_seen.calls;
			KTEST_EXPECT_EQ(t, u.run(p), 0);
			KTEST_EXPECT_EQ(t, args_seen.calls, calls);
			KTEST_EXPECT_EQ(t, (long)(int)u.result().ax, -EFAULT);
			/* Back through IRET: r11 is the frame's zero, not the flags SYSRET leaves there. */
			KTEST_EXPECT_EQ(t, u.result().r11, 0);
			KTEST_EXPECT_EQ(t, u.result().cx, PATTERN[1] & 0xffffffff);
			if (t->failures != failures)
				ktest_fail(t, __FILE__, __LINE__, "%s with the stack at %#lx",
					   p == Program::sysenter_32 ? "sysenter" : "syscall32", sp);
		}
	}
}

/*
 * SYSENTER with AC, NT or TF set: the call runs without them and the user
 * frame keeps them. A trap flag carried into the SYSENTER entry steps
 * through it unreported; a tracer-like handler clears it in the frame, so
 * the caller does not trap on its way on.
 */
void sysenter_flags(struct ktest *t)
{
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	const u64 flags[] = {IF | AC, IF | NT, IF | AC | NT, IF | TF, IF | TF | AC};
	for (u64 f : flags) {
		fill(u.request(), NR_ARGS_32, PATTERN);
		u.request().flags32 = f | 2;
		args_seen.clear_tf = true;
		KTEST_EXPECT_EQ(t, u.run(Program::sysenter_32), 0);
		args_seen.clear_tf = false;
		KTEST_EXPECT_EQ(t, args_seen.flags & (AC | NT | TF), 0);
		KTEST_EXPECT_EQ(t, args_seen.frame_flags & (AC | NT | TF), f & (AC | NT | TF));
		KTEST_EXPECT_EQ(t, u.result().flags & (AC | NT | TF), f & (AC | NT));
		KTEST_EXPECT_EQ(t, args_seen.arg[5], PATTERN[5] & 0xffffffff);
	}
}

/*
 * IRET to a 16-bit stack segment restores only the low half of esp: the
 * upper half the task sees must be its own, never the kernel's.
 */
void espfix_keeps_user_stack_bits(struct ktest *t)
{
	const unsigned long sps[] = {0x12340ff0, 0xffff0f00, 0x00000ff8, 0x7fff0800};
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	migrate_disable();
	KTEST_ASSERT(t, u.install_ldt_stack());
	unsigned int cpu = raw_smp_processor_id();
	KTEST_EXPECT(t, per_cpu(espfix_stack, cpu) != 0);
	KTEST_EXPECT_EQ(t, per_cpu(espfix_stack, cpu) & 0xffff0000UL, 0);
	for (unsigned long sp : sps) {
		fill(u.request(), NR_ARGS_32, PATTERN);
		u.request().stack32 = sp;
		u64 calls = args_seen.calls;
		KTEST_EXPECT_EQ(t, u.run(Program::ldt_stack_32), 0);
		KTEST_EXPECT_EQ(t, args_seen.calls, calls + 1);
		KTEST_EXPECT_EQ(t, (u32)u.result().sp, (u32)sp);
	}
	migrate_enable();
}

/* Every CPU's espfix address: bits 16-31 clear, 64 CPUs to a page, distinct slots. */
void espfix_layout(struct ktest *t)
{
	for (unsigned int cpu = 0; cpu < 128; cpu++) {
		unsigned long a = espfix_base_addr(cpu);
		KTEST_EXPECT_EQ(t, a & 0xffff0000UL, 0);
		KTEST_EXPECT_EQ(t, (long)a >> 39, -2);
		KTEST_EXPECT_EQ(t, a % 64, 0);
		unsigned long same_page = espfix_base_addr(cpu ^ 1);
		KTEST_EXPECT(t, same_page != a);
		KTEST_EXPECT_EQ(t, same_page & ~0xfffUL, a & ~0xfffUL);
		if (cpu < 64)
			KTEST_EXPECT(t, (espfix_base_addr(cpu + 64) & ~0xfffUL) != (a & ~0xfffUL));
	}
}

int task_work_runs;

void count_task_work(struct callback_head *)
{
	task_work_runs++;
}

/*
 * Work raised during a call is done before user mode resumes: a lazy or
 * ordinary reschedule request reaches the scheduler, a pending signal
 * goes to delivery, resume work runs queued task work. The next call's
 * handler sees none of the flags left.
 */
void exit_work_runs_before_user_mode(struct ktest *t)
{
	struct Case {
		const char *name;
		unsigned long flags;
	};
	const Case cases[] = {
		{"lazy reschedule", _TIF_NEED_RESCHED_LAZY},
		{"reschedule", _TIF_NEED_RESCHED},
		{"signal", _TIF_SIGPENDING},
		{"resume work", _TIF_NOTIFY_RESUME},
		{"all", _TIF_NEED_RESCHED_LAZY | _TIF_SIGPENDING | _TIF_NOTIFY_RESUME},
	};
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	const Program entries[] = {Program::syscall64, Program::int80_32};
	for (Program p : entries) {
		for (const Case &c : cases) {
			int failures = t->failures;
			fill(u.request(), p == Program::syscall64 ? NR_ARGS_64 : NR_ARGS_32, PATTERN);
			args_seen.set_flags = c.flags;
			u.run(p);
			args_seen.set_flags = 0;
			u.run(p);
			KTEST_EXPECT_EQ(t, args_seen.thread_flags & c.flags, 0);
			if (t->failures != failures)
				ktest_fail(t, __FILE__, __LINE__, "left: %s", c.name);
		}
	}

	/* Queued task work runs on the way out, once. */
	struct callback_head work;
	init_task_work(&work, count_task_work);
	task_work_runs = 0;
	KTEST_ASSERT(t, task_work_add(current, &work, true) == 0);
	fill(u.request(), NR_ARGS_64, PATTERN);
	u.run(Program::syscall64);
	KTEST_EXPECT_EQ(t, task_work_runs, 1);
	u.run(Program::syscall64);
	KTEST_EXPECT_EQ(t, task_work_runs, 1);
}

/*
 * An NMI that interrupts user mode: its handler sees the user frame at the
 * top of the task's stack, and every register comes back. An NMI that
 * finds the processor in the kernel (an interrupt of the spinning program)
 * only makes the sender try again.
 */
struct NmiProbe {
	UserMode *u;
	int target_cpu;
	volatile bool armed;
	volatile unsigned int seen;
	volatile bool hit_user;
	volatile unsigned long ip;
	volatile bool on_task_stack;  /* the frame lay at the top of the task's stack */
};
NmiProbe nmi_probe;
/* The sender is done with the probe (and the program it points at). */
DECLARE_COMPLETION(nmi_sender_done);

int user_nmi_handler(unsigned int type, struct pt_regs *regs)
{
	if (!nmi_probe.armed || (int)raw_smp_processor_id() != nmi_probe.target_cpu)
		return NMI_DONE;
	if (user_mode(regs)) {
		nmi_probe.armed = false;
		nmi_probe.hit_user = true;
		nmi_probe.ip = regs->ip;
		nmi_probe.on_task_stack = regs == task_pt_regs(current);
		nmi_probe.u->done() = 1;
	}
	nmi_probe.seen = nmi_probe.seen + 1;
	return NMI_HANDLED;
}

int nmi_sender(void *)
{
	while (!nmi_probe.u->spinning())
		cpu_relax();
	for (int tries = 0; tries < 1000 && nmi_probe.armed; tries++) {
		unsigned int seen = nmi_probe.seen;
		apic->send_IPI(nmi_probe.target_cpu, NMI_VECTOR);
		while (nmi_probe.seen == seen)
			cpu_relax();
	}
	/* Never leave the program spinning. */
	nmi_probe.armed = false;
	nmi_probe.u->done() = 1;
	complete(&nmi_sender_done);
	return 0;
}

void nmi_from_user_mode(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	fill(u.request(), 0x7777777777777777ULL, PATTERN);
	migrate_disable();
	int cpu = (int)raw_smp_processor_id();
	int other = cpumask_any_but(cpu_online_mask, (unsigned int)cpu);
	nmi_probe = {&u, cpu, true, 0, false, 0, false};
	KTEST_ASSERT(t, register_nmi_handler(NMI_LOCAL, user_nmi_handler, 0, "ktest_user_nmi") == 0);
	struct task_struct *k = kthread_create_on_cpu(nmi_sender, nullptr, (unsigned int)other, "ktest_nmi/%u");
	KTEST_ASSERT(t, !IS_ERR(k));
	reinit_completion(&nmi_sender_done);
	wake_up_process(k);
	KTEST_EXPECT_EQ(t, u.run(Program::spin), 0);
	/* The sender touches the program until it ends: the program must outlive it. */
	wait_for_completion(&nmi_sender_done);
	unregister_nmi_handler(NMI_LOCAL, "ktest_user_nmi");
	migrate_enable();

	KTEST_EXPECT(t, nmi_probe.hit_user);
	KTEST_EXPECT(t, nmi_probe.on_task_stack);
	KTEST_EXPECT(t, nmi_probe.ip >= USER_CODE && nmi_probe.ip < USER_CODE + 4096);
	const Result &r = u.result();
	const u64 got[] = {r.ax, r.cx, r.r11, r.di, r.si, r.dx, r.r10, r.r8, r.r9, r.bx, r.bp, r.r12, r.r13, r.r14, r.r15};
	const u64 want[] = {0x7777777777777777ULL, 0x7777777777777777ULL, 0x7777777777777777ULL, PATTERN[0],
			    PATTERN[1], PATTERN[2], PATTERN[3], PATTERN[4], PATTERN[5], KEEP[0], KEEP[1], KEEP[2],
			    KEEP[3], KEEP[4], KEEP[5]};
	for (size_t i = 0; i < sizeof(got) / sizeof(got[0]); i++)
		KTEST_EXPECT_EQ(t, got[i], want[i]);
	KTEST_EXPECT_EQ(t, r.sp, USER_STACK_TOP);
}

struct Notified {
	struct user_return_notifier urn;
	int order;
};
int notify_seq;

void on_user_return(struct user_return_notifier *urn)
{
	Notified *n = container_of(urn, Notified, urn);
	n->order = ++notify_seq;
	user_return_notifier_unregister(urn);
}

/* The return to user mode runs the notifiers, newest first, once. */
void user_return_notifiers_fire(struct ktest *t)
{
	UserMode u;
	KTEST_ASSERT(t, u.ok());
	Notified a = {}, b = {};
	a.urn.on_user_return = on_user_return;
	b.urn.on_user_return = on_user_return;
	notify_seq = 0;

	fill(u.request(), NR_ARGS_64, PATTERN);
	migrate_disable();
	preempt_disable();
	user_return_notifier_register(&a.urn);
	user_return_notifier_register(&b.urn);
	KTEST_EXPECT(t, test_thread_flag(TIF_USER_RETURN_NOTIFY));
	preempt_enable();
	u.run(Program::syscall64);
	/* The first pass fired both; their own unregistration cleared the flag. */
	KTEST_EXPECT_EQ(t, b.order, 1);
	KTEST_EXPECT_EQ(t, a.order, 2);
	KTEST_EXPECT(t, !test_thread_flag(TIF_USER_RETURN_NOTIFY));
	u.run(Program::syscall64);
	migrate_enable();
	KTEST_EXPECT_EQ(t, notify_seq, 2);
}

/* The audit classes: registered once at start-up, with the right members. */
void audit_classes(struct ktest *t)
{
	struct Case {
		int cls;
		unsigned int nr;
		int member;
	};
	const Case cases[] = {
		{AUDIT_CLASS_DIR_WRITE, 83, 1},     {AUDIT_CLASS_DIR_WRITE, 2, 0},
		{AUDIT_CLASS_DIR_WRITE_32, 39, 1},  {AUDIT_CLASS_CHATTR, 268, 1},
		{AUDIT_CLASS_CHATTR_32, 303, 1},    {AUDIT_CLASS_READ, 267, 1},
		{AUDIT_CLASS_READ_32, 305, 1},      {AUDIT_CLASS_WRITE, 49, 1},
		{AUDIT_CLASS_WRITE_32, 361, 1},     {AUDIT_CLASS_SIGNAL, 200, 1},
		{AUDIT_CLASS_SIGNAL_32, 238, 1},    {AUDIT_CLASS_SIGNAL_32, 62, 0},
		{10, 0, 0},                         {AUDIT_CLASS_SIGNAL, 5000, 0},
	};
	for (const Case &c : cases)
		KTEST_EXPECT_EQ(t, audit_match_class(c.cls, c.nr), c.member);
	static const unsigned int again[] = {1, AUDIT_CLASS_END};
	static const unsigned int too_big[] = {2032, AUDIT_CLASS_END};
	KTEST_EXPECT_EQ(t, audit_register_class(AUDIT_CLASS_SIGNAL, again), -EINVAL);
	KTEST_EXPECT_EQ(t, audit_register_class(16, again), -EINVAL);
	KTEST_EXPECT_EQ(t, audit_register_class(15, too_big), -EINVAL);

	struct Kind {
		u32 arch;
		unsigned int nr;
		int kind;
	};
	const Kind kinds[] = {
		{AUDIT_ARCH_X86_64, 2, 2},   {AUDIT_ARCH_X86_64, 257, 3}, {AUDIT_ARCH_X86_64, 59, 5},
		{AUDIT_ARCH_X86_64, 322, 5}, {AUDIT_ARCH_X86_64, 5, 0},   {AUDIT_ARCH_I386, 5, 2},
		{AUDIT_ARCH_I386, 295, 3},   {AUDIT_ARCH_I386, 102, 4},   {AUDIT_ARCH_I386, 11, 5},
		{AUDIT_ARCH_I386, 358, 5},   {AUDIT_ARCH_I386, 2, 1},
	};
	for (const Kind &k : kinds)
		KTEST_EXPECT_EQ(t, audit_classify_syscall(k.arch, k.nr), k.kind);
	KTEST_EXPECT_EQ(t, audit_classify_arch(AUDIT_ARCH_I386), 1);
	KTEST_EXPECT_EQ(t, audit_classify_arch(AUDIT_ARCH_X86_64), 0);
}

/* The flavour switches of exec: thread flags, compat status, read-implies-exec and the address space's flavour. */
void personality_switches(struct ktest *t)
{
	constexpr unsigned int RIE = 0x0400000;
	constexpr unsigned long MASK = _TIF_IA32 | _TIF_ADDR32 | _TIF_X32;
	struct Case {
		int kind;  /* 0: 64-bit, 1: i386, 2: x32 */
		unsigned int personality_before;
		unsigned long flags;
		bool compat;
		bool rie;
		unsigned short ia32_compat;
	};
	const Case cases[] = {
		{1, 0, _TIF_IA32 | _TIF_ADDR32, true, (force_personality32 & RIE) != 0, TIF_IA32},
		{2, RIE, _TIF_X32 | _TIF_ADDR32, false, false, TIF_X32},
		{0, RIE, 0, false, false, 0},
		{1, RIE, _TIF_IA32 | _TIF_ADDR32, true, true, TIF_IA32},
	};
	unsigned long saved_flags = current_thread_info()->flags & MASK;
	u32 saved_status = current_thread_info()->status;
	unsigned int saved_personality = current->personality;

	for (const Case &c : cases) {
		current->personality = c.personality_before;
		if (c.kind == 0)
			set_personality_64bit();
		else
			set_personality_ia32(c.kind == 2);
		KTEST_EXPECT_EQ(t, current_thread_info()->flags & MASK, c.flags);
		KTEST_EXPECT_EQ(t, (current_thread_info()->status & THREAD_STATUS_COMPAT) != 0, c.compat);
		KTEST_EXPECT_EQ(t, (current->personality & RIE) != 0, c.rie);
	}
	/* Bit by bit: other processors may set bits of the word meanwhile. */
	const int bits[] = {TIF_IA32, TIF_ADDR32, TIF_X32};
	for (int b : bits) {
		if (saved_flags & (1UL << b))
			set_thread_flag(b);
		else
			clear_thread_flag(b);
	}
	current_thread_info()->status = saved_status;
	current->personality = saved_personality;

	/*
	 * The address space records the flavour too. This kernel thread lends
	 * itself a fresh one for the calls alone, without switching to its page
	 * tables: user runs of the later cases map their pages into the kernel's.
	 */
	KTEST_ASSERT(t, !current->mm);
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	for (const Case &c : cases) {
		preempt_disable();
		current->mm = mm;
		if (c.kind == 0)
			set_personality_64bit();
		else
			set_personality_ia32(c.kind == 2);
		current->mm = nullptr;
		preempt_enable();
		KTEST_EXPECT_EQ(t, mm->context.ia32_compat, c.ia32_compat);
	}
	mmput(mm);
	for (int b : bits) {
		if (saved_flags & (1UL << b))
			set_thread_flag(b);
		else
			clear_thread_flag(b);
	}
	current_thread_info()->status = saved_status;
	current->personality = saved_personality;
}

/* The processor's system-call registers point at the entries. */
void entry_registers(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_LSTAR), (u64)(unsigned long)entry_SYSCALL_64);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_CSTAR), (u64)(unsigned long)entry_SYSCALL_compat);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_IA32_SYSENTER_EIP), (u64)(unsigned long)entry_SYSENTER_compat);
	KTEST_EXPECT_EQ(t, native_read_msr(MSR_SYSCALL_MASK), 0x47700);
}

/*
 * The null call (getppid; sys_ni_syscall until it is built) against the
 * floor: the same ring-3 loop of SYSCALL into an entry that only returns.
 */
extern "C" void ktest_syscall_floor_entry(void);
constexpr u64 BENCH_ROUNDS = 20000;

u64 time_loop(UserMode &u, u64 nr)
{
	u.request().nr = BENCH_ROUNDS;
	u.request().arg[0] = nr;
	u64 start = kbench_clock_ns();
	u.run(Program::syscall_loop);
	return kbench_clock_ns() - start;
}

void bench_null_syscall(const struct kbench *b)
{
	UserMode u;
	if (!u.ok())
		return;
	/* Alternating runs, the fastest of each: a host stall hits one run, not the figure. */
	u64 floor = ~0ULL, null = ~0ULL;
	migrate_disable();
	for (int round = 0; round < 5; round++) {
		u64 lstar = native_read_msr(MSR_LSTAR);
		wrmsrl(MSR_LSTAR, (u64)(unsigned long)ktest_syscall_floor_entry);
		u64 f = time_loop(u, 110);
		wrmsrl(MSR_LSTAR, lstar);
		u64 n = time_loop(u, 110);
		floor = f < floor ? f : floor;
		null = n < null ? n : null;
	}
	migrate_enable();
	kbench_report(b, "floor ns", floor / BENCH_ROUNDS);
	kbench_report(b, "getppid ns", null / BENCH_ROUNDS);
	kbench_report(b, "ratio x100", floor ? null * 100 / floor : 0);
}

/*
 * The floor of a first-touch page fault, in the same boot as the fault
 * itself (uprog_anon_fault): the bare exception round trip from ring 3 (a
 * load that faults, into a page-fault entry that returns past the load at
 * once) and the kernel's zeroing of a 4 KiB page (clear_page, as the fault
 * does it).
 */
constexpr unsigned long FAULT_ADDR = ktest_user_mode::USER_CODE + 0x400000; /* mapped by nobody */

u64 time_fault_loop(UserMode &u)
{
	u.request().nr = BENCH_ROUNDS;
	u.request().arg[0] = FAULT_ADDR;
	u64 start = kbench_clock_ns();
	long left = u.run(Program::fault_loop);
	u64 ns = kbench_clock_ns() - start;
	return left ? 0 : ns;
}

void bench_fault_floor(const struct kbench *b)
{
	/* The gate of the table in use, and only while nothing traces it. */
	struct desc_ptr idt;
	store_idt(&idt);
	struct gate_desc saved = idt_table[X86_TRAP_PF];
	if (idt.address != idt_descr.address || gate_offset(&saved) != (unsigned long)page_fault) {
		pr_info("kbench: %s: the page-fault gate is not the plain one, no floor\n", b->name);
		return;
	}
	UserMode u;
	if (!u.ok())
		return;
	struct gate_desc g = saved;
	const unsigned long entry = (unsigned long)ktest_fault_floor_entry;
	g.offset_low = (u16)entry;
	g.offset_middle = (u16)(entry >> 16);
	g.offset_high = (u32)(entry >> 32);
	u64 fault = ~0ULL;
	migrate_disable();
	native_write_idt_entry(idt_table, X86_TRAP_PF, &g);
	for (int round = 0; round < 5; round++) {
		u64 f = time_fault_loop(u);
		fault = f && f < fault ? f : fault;
	}
	native_write_idt_entry(idt_table, X86_TRAP_PF, &saved);
	migrate_enable();

	/* Zeroing: round robin over a few pages, the lowest of five runs. */
	constexpr int PAGES = 8;
	struct page *pages = alloc_pages(GFP_KERNEL, 3);
	if (!pages || fault == ~0ULL) {
		if (pages)
			__free_pages(pages, 3);
		pr_info("kbench: %s: no figure\n", b->name);
		return;
	}
	char *base = (char *)page_address(pages);
	u64 clear = ~0ULL;
	for (int round = 0; round < 5; round++) {
		u64 start = kbench_clock_ns();
		for (u64 i = 0; i < BENCH_ROUNDS / 4; i++)
			clear_page(base + (i % PAGES) * PAGE_SIZE);
		u64 ns = kbench_clock_ns() - start;
		clear = ns < clear ? ns : clear;
	}
	__free_pages(pages, 3);
	fault /= BENCH_ROUNDS;
	clear /= BENCH_ROUNDS / 4;
	kbench_report(b, "exception ns", fault);
	kbench_report(b, "clear_page ns", clear);
	kbench_report(b, "ns", fault + clear);
}

} // namespace

KTEST_SUITE(syscall_entry, KTEST_CASE(entry_registers), KTEST_CASE(syscall64_arguments_and_registers),
	    KTEST_CASE(syscall64_entry_work_keeps_the_call),
	    KTEST_CASE(syscall64_changed_frame_returns_through_iret),
	    KTEST_CASE(syscall64_numbers), KTEST_CASE(every_table_entry_reachable),
	    KTEST_CASE(i386_entries_arguments), KTEST_CASE(i386_return_registers),
	    KTEST_CASE(i386_fast_call_bad_stack), KTEST_CASE(sysenter_flags),
	    KTEST_CASE(user_return_notifiers_fire), KTEST_CASE(audit_classes),
	    KTEST_CASE(personality_switches), KTEST_CASE(espfix_layout),
	    KTEST_CASE(espfix_keeps_user_stack_bits), KTEST_CASE(exit_work_runs_before_user_mode),
	    KTEST_CASE(nmi_from_user_mode));
KBENCH(null_syscall, bench_null_syscall);
KBENCH(fault_floor, bench_fault_floor);
