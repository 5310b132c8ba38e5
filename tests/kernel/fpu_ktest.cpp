/*
 * FPU state in the running kernel: the layout matches what the processor
 * reports, two threads that hand the processor to each other keep their
 * own vector registers (also across kernel FPU sections), fork copies the
 * live registers, exec resets them, the debugger views read and write a
 * stopped task's image, and exception codes follow the unmasked flags.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/completion.h>
#include <varno/string.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/regset.h>
#include <asm/traps.h>
#include <asm/irq_regs.h>
#include "ktest_threads.h"

namespace {

constexpr int ROUNDS = 300;

/* 16 XMM registers, or their YMM upper halves, as bytes. */
struct vec_regs {
	u8 b[16][16];
};

void fill(struct vec_regs *v, u32 seed)
{
	for (int r = 0; r < 16; r++)
		for (int i = 0; i < 16; i++)
			v->b[r][i] = (u8)(seed * 31 + r * 17 + i);
}

#define XMM_LOAD(n) "movdqu " #n "*16(%0), %%xmm" #n "\n"
#define XMM_STORE(n) "movdqu %%xmm" #n ", " #n "*16(%0)\n"

/* The compiler uses no vector registers in this kernel: no clobbers needed. */
void load_xmm(const struct vec_regs *v)
{
	asm volatile(XMM_LOAD(0) XMM_LOAD(1) XMM_LOAD(2) XMM_LOAD(3) XMM_LOAD(4) XMM_LOAD(5) XMM_LOAD(6)
		     XMM_LOAD(7) XMM_LOAD(8) XMM_LOAD(9) XMM_LOAD(10) XMM_LOAD(11) XMM_LOAD(12) XMM_LOAD(13)
		     XMM_LOAD(14) XMM_LOAD(15) : : "r"(v) : "memory");
}

void store_xmm(struct vec_regs *v)
{
	asm volatile(XMM_STORE(0) XMM_STORE(1) XMM_STORE(2) XMM_STORE(3) XMM_STORE(4) XMM_STORE(5)
		     XMM_STORE(6) XMM_STORE(7) XMM_STORE(8) XMM_STORE(9) XMM_STORE(10) XMM_STORE(11)
		     XMM_STORE(12) XMM_STORE(13) XMM_STORE(14) XMM_STORE(15) : : "r"(v) : "memory");
}

/*
 * The upper halves of YMM0-15: build each register from the pattern in
 * the low half of a scratch register and insert it as the upper half,
 * keeping the XMM part.
 */
#define YMM_HI_LOAD(n) "vinserti128 $1, " #n "*16(%0), %%ymm" #n ", %%ymm" #n "\n"
#define YMM_HI_STORE(n) "vextracti128 $1, %%ymm" #n ", " #n "*16(%0)\n"

void load_ymm_hi(const struct vec_regs *v)
{
	asm volatile(YMM_HI_LOAD(0) YMM_HI_LOAD(1) YMM_HI_LOAD(2) YMM_HI_LOAD(3) YMM_HI_LOAD(4) YMM_HI_LOAD(5)
		     YMM_HI_LOAD(6) YMM_HI_LOAD(7) YMM_HI_LOAD(8) YMM_HI_LOAD(9) YMM_HI_LOAD(10)
		     YMM_HI_LOAD(11) YMM_HI_LOAD(12) YMM_HI_LOAD(13) YMM_HI_LOAD(14) YMM_HI_LOAD(15)
		     : : "r"(v) : "memory");
}

void store_ymm_hi(struct vec_regs *v)
{
	asm volatile(YMM_HI_STORE(0) YMM_HI_STORE(1) YMM_HI_STORE(2) YMM_HI_STORE(3) YMM_HI_STORE(4)
		     YMM_HI_STORE(5) YMM_HI_STORE(6) YMM_HI_STORE(7) YMM_HI_STORE(8) YMM_HI_STORE(9)
		     YMM_HI_STORE(10) YMM_HI_STORE(11) YMM_HI_STORE(12) YMM_HI_STORE(13) YMM_HI_STORE(14)
		     YMM_HI_STORE(15) : : "r"(v) : "memory");
}

bool have_avx()
{
	return boot_cpu_has(X86_FEATURE_AVX) && (xfeatures_mask & XFEATURE_MASK_YMM);
}

/* Load a pattern into the vector registers the processor has. */
void load_pattern(u32 seed)
{
	struct vec_regs v;

	fill(&v, seed);
	load_xmm(&v);
	if (have_avx()) {
		fill(&v, seed + 1000);
		load_ymm_hi(&v);
	}
}

/* Count registers that do not hold the pattern of seed. */
int check_pattern(u32 seed)
{
	struct vec_regs want, got;
	int bad = 0;

	store_xmm(&got);
	fill(&want, seed);
	for (int r = 0; r < 16; r++)
		bad += memcmp(want.b[r], got.b[r], 16) != 0;
	if (have_avx()) {
		store_ymm_hi(&got);
		fill(&want, seed + 1000);
		for (int r = 0; r < 16; r++)
			bad += memcmp(want.b[r], got.b[r], 16) != 0;
	}
	return bad;
}

/* Give the calling task FPU state of its own, as its first FPU instruction would. */
void take_fpu()
{
	preempt_disable();
	fpu__restore(&current->thread.fpu);
	preempt_enable();
}

struct pingpong {
	struct task_struct *thread[2];
	volatile int turn;
	int rounds[2];
	int errors[2];
	int kernel_section_errors[2];
	struct completion done[2];
};

struct pingpong_arg {
	struct pingpong *pp;
	int me;
};

void pass_turn(struct pingpong_arg *a)
{
	struct pingpong *pp = a->pp;
	const int other = 1 - a->me;

	WRITE_ONCE(pp->turn, other);
	wake_up_process(pp->thread[other]);
	ktest_threads::wait_for_turn(&pp->turn, a->me);
}

int vector_thread(void *data)
{
	struct pingpong_arg *a = static_cast<struct pingpong_arg *>(data);
	struct pingpong *pp = a->pp;
	const u32 mine = 100 + (u32)a->me * 50;
	const u32 kernel = 7 + (u32)a->me;

	while (READ_ONCE(pp->turn) != a->me) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(pp->turn) == a->me)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	take_fpu();
	for (int i = 0; i < ROUNDS; i++) {
		load_pattern(mine + (u32)i);
		pass_turn(a);
		pp->errors[a->me] += check_pattern(mine + (u32)i);

		/* Borrowed by "kernel code": another pattern, then ours must be back. */
		kernel_fpu_begin();
		load_pattern(kernel);
		pp->kernel_section_errors[a->me] += check_pattern(kernel);
		kernel_fpu_end();
		pp->errors[a->me] += check_pattern(mine + (u32)i);

		pass_turn(a);
		pp->errors[a->me] += check_pattern(mine + (u32)i);
		pp->rounds[a->me]++;
	}
	/* The other thread may still wait for its last turn. */
	WRITE_ONCE(pp->turn, 1 - a->me);
	wake_up_process(pp->thread[1 - a->me]);
	fpu__drop(&current->thread.fpu);
	complete(&pp->done[a->me]);
	return 0;
}

void two_threads_keep_their_vector_registers(struct ktest *t)
{
	static struct pingpong pp;
	static struct pingpong_arg args[2];

	memset(&pp, 0, sizeof(pp));
	for (int i = 0; i < 2; i++) {
		init_completion(&pp.done[i]);
		args[i] = { &pp, i };
		pp.thread[i] = kthread_create(vector_thread, &args[i], "ktest-fpu/%d", i);
		KTEST_ASSERT(t, !IS_ERR(pp.thread[i]));
	}
	pp.turn = 0;
	wake_up_process(pp.thread[1]);
	wake_up_process(pp.thread[0]);
	wait_for_completion(&pp.done[0]);
	wait_for_completion(&pp.done[1]);

	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, pp.rounds[i], ROUNDS);
		KTEST_EXPECT_EQ(t, pp.errors[i], 0);
		KTEST_EXPECT_EQ(t, pp.kernel_section_errors[i], 0);
	}
}

/* The runner itself: its registers survive a kernel FPU section and come from its image. */
void kernel_section_restores_task_registers(struct ktest *t)
{
	struct fpu *fpu = &current->thread.fpu;

	/*
	 * No preemption while the registers are looked at: a lazy switch away
	 * would hand them back to memory and make fpregs_active false.
	 */
	preempt_disable();
	take_fpu();
	KTEST_EXPECT(t, fpu->fpstate_active && fpu->fpregs_active);
	load_pattern(42);
	kernel_fpu_begin();
	load_pattern(43);
	kernel_fpu_end();
	KTEST_EXPECT_EQ(t, check_pattern(42), 0);

	/* A section on a task without live registers leaves nobody as owner. */
	fpu__drop(fpu);
	KTEST_EXPECT(t, !fpu->fpstate_active && !fpu->fpregs_active);
	kernel_fpu_begin();
	load_pattern(44);
	KTEST_EXPECT_EQ(t, check_pattern(44), 0);
	KTEST_EXPECT(t, this_cpu_read(fpu_fpregs_owner_ctx) == nullptr);
	kernel_fpu_end();
	preempt_enable();
}

void layout_matches_cpuid(struct ktest *t)
{
	u32 eax, ebx, ecx, edx;

	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		KTEST_EXPECT_EQ(t, xfeatures_mask, 0);
		KTEST_EXPECT_EQ(t, fpu_kernel_xstate_size, 512);
		KTEST_EXPECT_EQ(t, fpu_user_xstate_size, 512);
		KTEST_EXPECT(t, !(native_read_cr4() & X86_CR4_OSXSAVE));
		KTEST_EXPECT(t, !boot_cpu_has(X86_FEATURE_AVX));
		KTEST_EXPECT_EQ(t, arch_task_struct_size, (int)offsetof(struct task_struct, thread.fpu.state) + 512);
		return;
	}

	u32 lo, hi;
	asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	KTEST_EXPECT_EQ(t, ((u64)hi << 32 | lo), xfeatures_mask);
	KTEST_EXPECT_EQ(t, xfeatures_mask & XFEATURE_MASK_FPSSE, XFEATURE_MASK_FPSSE);
	KTEST_EXPECT(t, native_read_cr4() & X86_CR4_OSXSAVE);

	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	KTEST_EXPECT_EQ(t, fpu_user_xstate_size, ebx);
	if (boot_cpu_has(X86_FEATURE_XSAVES)) {
		cpuid_count(XSTATE_CPUID, 1, &eax, &ebx, &ecx, &edx);
		KTEST_EXPECT_EQ(t, fpu_kernel_xstate_size, ebx);
	} else {
		KTEST_EXPECT_EQ(t, fpu_kernel_xstate_size, fpu_user_xstate_size);
	}
	KTEST_EXPECT_EQ(t, arch_task_struct_size,
			(int)(offsetof(struct task_struct, thread.fpu.state) + fpu_kernel_xstate_size));
	KTEST_EXPECT(t, (size_t)arch_task_struct_size <= sizeof(struct task_struct));

	for (int i = XFEATURE_YMM; i < XSTATE_NR_FEATURES; i++) {
		if (!(xfeatures_mask & (1ULL << i)))
			continue;
		cpuid_count(XSTATE_CPUID, (u32)i, &eax, &ebx, &ecx, &edx);
		KTEST_EXPECT_EQ(t, xstate_sizes[i], eax);
		KTEST_EXPECT_EQ(t, xstate_offsets[i], ebx);
		if (!boot_cpu_has(X86_FEATURE_XSAVES))
			KTEST_EXPECT_EQ(t, xstate_comp_offsets[i], ebx);
	}
	if (boot_cpu_has(X86_FEATURE_AVX))
		KTEST_EXPECT(t, xfeatures_mask & XFEATURE_MASK_YMM);

	/* The initial image. */
	KTEST_EXPECT_EQ(t, init_fpstate.fxsave.cwd, 0x37F);
	KTEST_EXPECT_EQ(t, init_fpstate.fxsave.mxcsr, 0x1F80);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		KTEST_EXPECT_EQ(t, init_fpstate.xsave.header.xcomp_bv, XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask);
}

/*
 * May an interrupt handler use the FPU? Not when it interrupted kernel code
 * inside a kernel FPU section; yes when it interrupted user mode or kernel
 * code that was not using the registers.
 */
void irq_fpu_usable_in_interrupts(struct ktest *t)
{
	static const struct {
		bool in_section;
		unsigned long cs;
		bool usable;
	} cases[] = {
		{ true, 0x10, false },
		{ true, 0x33, true },
		{ false, 0x10, true },
	};
	static struct pt_regs regs;

	for (const auto &c : cases) {
		bool usable;

		memset(&regs, 0, sizeof(regs));
		regs.cs = c.cs;
		if (c.in_section)
			kernel_fpu_begin();
		else
			preempt_disable();
		local_irq_disable();
		struct pt_regs *old = set_irq_regs(&regs);
		preempt_count_add((int)HARDIRQ_OFFSET);
		usable = irq_fpu_usable();
		preempt_count_sub((int)HARDIRQ_OFFSET);
		set_irq_regs(old);
		local_irq_enable();
		if (c.in_section)
			kernel_fpu_end();
		else
			preempt_enable();
		if (usable != c.usable)
			ktest_fail(t, __FILE__, __LINE__, "section %d cs %#lx: usable %d (want %d)", c.in_section, c.cs,
				   usable, c.usable);
	}
	/* Task context may always use it. */
	KTEST_EXPECT(t, irq_fpu_usable());
}

/* A fork copies the parent's live registers into the child's image, not the stale image. */
void fork_copies_live_registers(struct ktest *t)
{
	static struct fpu child __attribute__((aligned(64)));
	struct fpu *parent = &current->thread.fpu;
	struct vec_regs want;

	/* A parent without FPU state: nothing is copied, the child has none either. */
	fpu__drop(parent);
	memset(&child, 0xAB, sizeof(child));
	child.fpstate_active = 0;
	KTEST_EXPECT_EQ(t, fpu__copy(&child, parent), 0);
	KTEST_EXPECT_EQ(t, child.counter, 0);
	KTEST_EXPECT_EQ(t, child.fpregs_active, 0);
	KTEST_EXPECT_EQ(t, child.last_cpu, (unsigned int)-1);
	KTEST_EXPECT_EQ(t, child.state.fxsave.xmm_space[0], 0xABABABABu);

	take_fpu();
	load_pattern(77);
	KTEST_EXPECT_EQ(t, fpu__copy(&child, parent), 0);
	fill(&want, 77);
	KTEST_EXPECT_EQ(t, memcmp(child.state.fxsave.xmm_space, want.b, sizeof(want.b)), 0);
	KTEST_EXPECT_EQ(t, child.last_cpu, (unsigned int)-1);
	KTEST_EXPECT_EQ(t, check_pattern(77), 0);
	fpu__drop(parent);
}

/* After exec the registers hold the initial state. */
void clear_loads_initial_state(struct ktest *t)
{
	struct fpu *fpu = &current->thread.fpu;
	u32 mxcsr = 0;
	u16 cwd = 0;
	struct vec_regs got;
	static const struct vec_regs zero = {};

	take_fpu();
	load_pattern(5);
	asm volatile("ldmxcsr %0" : : "m"(*(const u32 *)"\x80\x1f\x00\x00"));
	/* Not preempted before the flags are read: a lazy switch would drop the registers. */
	preempt_disable();
	fpu__clear(fpu);
	asm volatile("stmxcsr %0" : "=m"(mxcsr));
	asm volatile("fnstcw %0" : "=m"(cwd));
	store_xmm(&got);
	bool loaded = fpu->fpstate_active && fpu->fpregs_active;
	preempt_enable();
	KTEST_EXPECT_EQ(t, mxcsr, 0x1F80);
	KTEST_EXPECT_EQ(t, cwd, 0x37F);
	KTEST_EXPECT_EQ(t, memcmp(&got, &zero, sizeof(got)), 0);
	KTEST_EXPECT(t, loaded);
	fpu__drop(fpu);
}

void exception_codes(struct ktest *t)
{
	static struct fpu f __attribute__((aligned(64)));
	static const struct {
		int trap;
		u16 swd, cwd;
		u32 mxcsr;
		int code;
	} cases[] = {
		{ X86_TRAP_MF, 0x0004, 0x037B, 0, 0x30003 },  /* divide by zero, unmasked */
		{ X86_TRAP_MF, 0x0041, 0x037E, 0, 0x30007 },  /* stack fault counts as invalid */
		{ X86_TRAP_MF, 0x0004, 0x037F, 0, 0 },        /* everything masked: spurious */
		{ X86_TRAP_MF, 0x0008, 0x0377, 0, 0x30004 },  /* overflow */
		{ X86_TRAP_MF, 0x0010, 0x036F, 0, 0x30005 },  /* underflow */
		{ X86_TRAP_MF, 0x0020, 0x035F, 0, 0x30006 },  /* precision */
		{ X86_TRAP_XF, 0, 0, 0x1F81, 0 },             /* invalid flag set but masked */
		{ X86_TRAP_XF, 0, 0, 0x1F01, 0x30007 },       /* invalid unmasked */
		{ X86_TRAP_XF, 0, 0, 0x1D84, 0x30003 },       /* divide by zero unmasked */
		{ X86_TRAP_XF, 0, 0, 0x1F80, 0 },
	};

	for (const auto &c : cases) {
		f.state.fxsave.swd = c.swd;
		f.state.fxsave.cwd = c.cwd;
		f.state.fxsave.mxcsr = c.mxcsr;
		const int code = fpu__exception_code(&f, c.trap);
		if (code != c.code)
			ktest_fail(t, __FILE__, __LINE__, "trap %d swd %#x cwd %#x mxcsr %#x: %#x (want %#x)", c.trap,
				   c.swd, c.cwd, c.mxcsr, code, c.code);
	}
}

/*
 * The save, load and switch paths test their processor bits at patched
 * sites: after start-up patching each must still give the bit as it stands
 * (the noxsave and eagerfpu=off boots clear bits before that patching).
 */
void switch_feature_sites_follow_the_bits(struct ktest *t)
{
	if (!alternatives_patched)
		KTEST_SKIP(t, "start-up patching has not run");
	KTEST_EXPECT_EQ(t, use_xsave(), boot_cpu_has(X86_FEATURE_XSAVE));
	KTEST_EXPECT_EQ(t, use_xsaveopt(), boot_cpu_has(X86_FEATURE_XSAVEOPT));
	KTEST_EXPECT_EQ(t, use_xsaves(), boot_cpu_has(X86_FEATURE_XSAVES));
	KTEST_EXPECT_EQ(t, use_fxsr(), boot_cpu_has(X86_FEATURE_FXSR));
	KTEST_EXPECT_EQ(t, use_eager_fpu(), boot_cpu_has(X86_FEATURE_EAGERFPU));
	KTEST_EXPECT_EQ(t, fpu_feature<X86_BUG_FXSAVE_LEAK>(), boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK));
}

void xfeature_queries(struct ktest *t)
{
	const char *name = nullptr;
	const bool avx = xfeatures_mask & XFEATURE_MASK_YMM;

	/* Missing or not, the name is the most significant component asked for. */
	KTEST_EXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_SSE | XFEATURE_MASK_YMM, &name), avx);
	KTEST_EXPECT_STREQ(t, name, "AVX registers");
	KTEST_EXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_SSE | (1ULL << 12), &name), 0);
	KTEST_EXPECT_STREQ(t, name, "unknown xstate feature");
	KTEST_EXPECT_EQ(t, cpu_has_xfeatures(XFEATURE_MASK_FP, nullptr), boot_cpu_has(X86_FEATURE_XSAVE));
}

/* An optimised save leaves out components in their initial state: sanitizing fills them in. */
void sanitize_fills_absent_components(struct ktest *t)
{
	static struct fpu f __attribute__((aligned(64)));

	if (!use_xsaveopt())
		KTEST_SKIP(t, "no XSAVEOPT");
	memset(&f.state, 0xAA, sizeof(f.state));
	f.state.fxsave.mxcsr = 0x1F81;
	f.state.xsave.header.xfeatures = xfeatures_mask & ~(XFEATURE_MASK_FP | XFEATURE_MASK_YMM);
	fpstate_sanitize_xstate(&f);

	KTEST_EXPECT_EQ(t, f.state.fxsave.cwd, 0x37F);
	KTEST_EXPECT_EQ(t, f.state.fxsave.swd, 0);
	KTEST_EXPECT_EQ(t, f.state.fxsave.rip, 0);
	KTEST_EXPECT_EQ(t, f.state.fxsave.st_space[0], 0);
	KTEST_EXPECT_EQ(t, f.state.fxsave.st_space[31], 0);
	KTEST_EXPECT_EQ(t, f.state.fxsave.mxcsr, 0x1F81);
	/* SSE was present: untouched. */
	KTEST_EXPECT_EQ(t, f.state.fxsave.xmm_space[0], 0xAAAAAAAAu);
	if (xfeatures_mask & XFEATURE_MASK_YMM) {
		const u8 *ymm = (const u8 *)&f.state + xstate_comp_offsets[XFEATURE_YMM];
		const u8 *init = (const u8 *)&init_fpstate + xstate_comp_offsets[XFEATURE_YMM];
		KTEST_EXPECT_EQ(t, memcmp(ymm, init, 256), 0);
	}
	KTEST_EXPECT_EQ(t, f.state.xsave.header.xfeatures, xfeatures_mask & ~(XFEATURE_MASK_FP | XFEATURE_MASK_YMM));
}

/* A stopped target for the debugger views: sleeps until stopped. */
int parked_thread(void *)
{
	return ktest_threads::park_until_stopped();
}

void debugger_views_of_a_stopped_task(struct ktest *t)
{
	static struct fxregs_state fx;
	static u8 xbuf[4096] __attribute__((aligned(64)));
	struct user_i387_ia32_struct env;
	struct user_regset regset = {};

	struct task_struct *p = kthread_run(parked_thread, nullptr, "ktest-fpu-target");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);
	struct fpu *fpu = &p->thread.fpu;
	/* Stopped as a debugger sees it: off every CPU, so no switch rewrites its state meanwhile. */
	while (!wait_task_inactive(p, 0))
		msleep(1);

	/* Never used: reading gives the initial image and makes it valid. */
	KTEST_EXPECT_EQ(t, fpu->fpstate_active, 0);
	regset.n = 64;
	KTEST_EXPECT_EQ(t, regset_xregset_fpregs_active(p, &regset), 0);
	KTEST_EXPECT_EQ(t, xfpregs_get(p, &regset, 0, sizeof(fx), &fx, nullptr), 0);
	KTEST_EXPECT_EQ(t, fx.cwd, 0x37F);
	KTEST_EXPECT_EQ(t, fx.mxcsr, 0x1F80);
	KTEST_EXPECT_EQ(t, fpu->fpstate_active, 1);
	KTEST_EXPECT_EQ(t, regset_xregset_fpregs_active(p, &regset), 64);

	/* MXCSR bits the processor lacks are dropped; the write forces a reload. */
	fpu->last_cpu = 0;
	fx.mxcsr = 0xFFFFFFFF;
	KTEST_EXPECT_EQ(t, xfpregs_set(p, &regset, 0, sizeof(fx), &fx, nullptr), 0);
	KTEST_EXPECT_EQ(t, fpu->state.fxsave.mxcsr, mxcsr_feature_mask);
	KTEST_EXPECT_EQ(t, fpu->last_cpu, (unsigned int)-1);

	/* The 32-bit environment of an empty register stack. */
	fpu->state.fxsave.twd = 0;
	fpu->state.fxsave.rip = 0x1122334455667788UL;
	KTEST_EXPECT_EQ(t, fpregs_get(p, &regset, 0, sizeof(env), &env, nullptr), 0);
	KTEST_EXPECT_EQ(t, env.twd, 0xFFFFFFFFu);
	KTEST_EXPECT_EQ(t, env.fip, 0x55667788u);
	KTEST_EXPECT_EQ(t, env.fos, 0xFFFF0000u | p->thread.ds);
	fpu->state.fxsave.twd = 0xFF;
	KTEST_EXPECT_EQ(t, fpregs_set(p, &regset, 0, sizeof(env), &env, nullptr), 0);
	KTEST_EXPECT_EQ(t, fpu->state.fxsave.twd, 0);
	KTEST_EXPECT_EQ(t, fpu->state.fxsave.rip, 0x55667788UL);

	/* One byte short of a whole extended image is refused and changes nothing. */
	if (boot_cpu_has(X86_FEATURE_XSAVE)) {
		u16 before = fpu->state.fxsave.cwd;

		memset(xbuf, 0, sizeof(xbuf));
		KTEST_EXPECT_EQ(t, xstateregs_set(p, &regset, 0, fpu_user_xstate_size - 1, xbuf, nullptr), -EFAULT);
		KTEST_EXPECT_EQ(t, fpu->state.fxsave.cwd, before);
		/* A standard image with a compacted header is refused and the target reset. */
		if (!using_compacted_format()) {
			KTEST_EXPECT_EQ(t, xstateregs_get(p, &regset, 0, fpu_user_xstate_size, xbuf, nullptr), 0);
			((struct xregs_state *)xbuf)->header.xcomp_bv = 1;
			((struct xregs_state *)xbuf)->i387.cwd = 0x27F;
			KTEST_EXPECT_EQ(t, xstateregs_set(p, &regset, 0, fpu_user_xstate_size, xbuf, nullptr),
					-EINVAL);
			KTEST_EXPECT_EQ(t, fpu->state.fxsave.cwd, 0x37F);
		}
	} else {
		KTEST_EXPECT_EQ(t, xstateregs_get(p, &regset, 0, 512, xbuf, nullptr), -ENODEV);
	}

	kthread_stop(p);
	put_task_struct(p);
}

} // namespace

KTEST_SUITE(fpu,
	    KTEST_CASE(layout_matches_cpuid),
	    KTEST_CASE(exception_codes),
	    KTEST_CASE(xfeature_queries),
	    KTEST_CASE(switch_feature_sites_follow_the_bits),
	    KTEST_CASE(sanitize_fills_absent_components),
	    KTEST_CASE(kernel_section_restores_task_registers),
	    KTEST_CASE(irq_fpu_usable_in_interrupts),
	    KTEST_CASE(fork_copies_live_registers),
	    KTEST_CASE(clear_loads_initial_state),
	    KTEST_CASE(two_threads_keep_their_vector_registers),
	    KTEST_CASE(debugger_views_of_a_stopped_task));
