/*
 * Signal frames and sigreturn, and the 32-bit siginfo form. Frames are
 * built for a made-up register set on a user page (a vmalloc page under a
 * lowered address limit) and read back through sigreturn's restore path,
 * as a handler returning through its restorer would. Each case runs in a
 * child process so the signals, masks and FPU state it changes are its own.
 */
#include <varno/ktest.h>
#include <varno/signal.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/thread_struct.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/fpu/signal.h>
#include <asm/traps.h>
#include <asm/pkeys.h>
#include <asm/cpufeature.h>
#include <varno/uprobes.h>
#include "ktest_user_page.h"
#include "ktest_child.h"

namespace {

/* Offsets in the 64-bit frame. */
constexpr unsigned long UC = 8, MCTX = UC + 40, INFO = 312;
constexpr unsigned long SC_AX = 104, SC_IP = 128, SC_FLAGS = 136, SC_CS = 144, SC_FPSTATE = 184;
constexpr unsigned long UC_STACK = UC + 16, UC_SIGMASK = UC + 296;
constexpr unsigned long HANDLER = 0x1000, RESTORER = 0x2000;
constexpr unsigned long EFLAGS_IF = 0x200;

using ktest_user::KernelAccess;

using ktest_child::in_child;

template <typename T> T at(unsigned long addr)
{
	T v;
	memcpy(&v, (const void *)addr, sizeof(v));
	return v;
}

template <typename T> void poke(unsigned long addr, T v)
{
	memcpy((void *)addr, &v, sizeof(v));
}

/* A user-mode register set with a distinct value in every register. */
struct pt_regs user_regs(unsigned long sp)
{
	struct pt_regs r = {};
	unsigned long *w = reinterpret_cast<unsigned long *>(&r);

	for (unsigned int i = 0; i < sizeof(r) / sizeof(long); i++)
		w[i] = 0x1111000000000000UL + i;
	r.orig_ax = (unsigned long)-1L; /* not in a system call */
	r.ip = 0x400123;
	r.cs = __USER_CS;
	r.ss = __USER_DS;
	r.flags = EFLAGS_IF | 0x2 | 0x1 | 0x400; /* IF, the fixed bit, CF, DF */
	r.sp = sp;
	return r;
}

struct ksignal make_ksig(int sig, unsigned long flags)
{
	struct ksignal k = {};

	k.sig = sig;
	k.ka.sa.sa_handler = (__sighandler_t)HANDLER;
	k.ka.sa.sa_flags = flags;
	k.ka.sa.sa_restorer = (void (*)(void))RESTORER;
	k.info.si_signo = sig;
	k.info.si_code = SI_QUEUE;
	k.info.si_int = 77;
	return k;
}

/* The handler returns through its restorer: the return popped pretcode. */
long return_from_handler(struct pt_regs *regs, unsigned long frame)
{
	regs->sp = frame + 8;
	return do_rt_sigreturn(regs);
}

bool segv_pending(void)
{
	return sigismember(&current->pending.signal, SIGSEGV);
}

void body_round_trip(struct ktest *t)
{
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();

	sigset_t mask;
	siginitset(&mask, sigmask(SIGUSR2) | sigmask(SIGHUP));
	set_current_blocked(&mask);

	struct pt_regs orig = user_regs((unsigned long)up.end() - 24);
	struct pt_regs regs = orig;
	struct ksignal ksig = make_ksig(SIGUSR1, SA_SIGINFO | SA_RESTORER);
	KTEST_ASSERT(t, setup_rt_frame(&ksig, &regs) == 0);

	unsigned long frame = regs.sp;
	KTEST_EXPECT_EQ(t, frame % 16, 8);
	KTEST_EXPECT(t, frame >= (unsigned long)up.page() && frame + RT_SIGFRAME_SIZE <= orig.sp - 128);
	KTEST_EXPECT_EQ(t, regs.ip, HANDLER);
	KTEST_EXPECT_EQ(t, regs.di, SIGUSR1);
	KTEST_EXPECT_EQ(t, regs.si, frame + INFO);
	KTEST_EXPECT_EQ(t, regs.dx, frame + UC);
	KTEST_EXPECT_EQ(t, regs.ax, 0);
	KTEST_EXPECT_EQ(t, regs.cs, __USER_CS);
	KTEST_EXPECT_EQ(t, at<u64>(frame), RESTORER);
	KTEST_EXPECT_EQ(t, at<u64>(frame + UC_SIGMASK), mask.sig[0]);
	KTEST_EXPECT_EQ(t, at<u64>(frame + MCTX + SC_IP), orig.ip);
	KTEST_EXPECT_EQ(t, at<u64>(frame + MCTX + SC_AX), orig.ax);
	KTEST_EXPECT_EQ(t, at<int>(frame + INFO + 24), 77);
	KTEST_EXPECT_EQ(t, at<int>(frame + INFO), SIGUSR1);

	/* The handler runs with more blocked and clobbers registers; sigreturn puts all back. */
	sigset_t all;
	sigfillset(&all);
	set_current_blocked(&all);
	regs.ax = regs.bx = regs.r12 = 0xdead;
	KTEST_EXPECT_EQ(t, return_from_handler(&regs, frame), (long)orig.ax);
	static const struct {
		const char *name;
		unsigned long pt_regs::*field;
	} fields[] = {
		{ "r15", &pt_regs::r15 }, { "r14", &pt_regs::r14 }, { "r13", &pt_regs::r13 }, { "r12", &pt_regs::r12 },
		{ "bp", &pt_regs::bp },   { "bx", &pt_regs::bx },   { "r11", &pt_regs::r11 }, { "r10", &pt_regs::r10 },
		{ "r9", &pt_regs::r9 },   { "r8", &pt_regs::r8 },   { "ax", &pt_regs::ax },   { "cx", &pt_regs::cx },
		{ "dx", &pt_regs::dx },   { "si", &pt_regs::si },   { "di", &pt_regs::di },   { "ip", &pt_regs::ip },
		{ "cs", &pt_regs::cs },   { "flags", &pt_regs::flags }, { "sp", &pt_regs::sp }, { "ss", &pt_regs::ss },
	};
	for (const auto &f : fields) {
		if (regs.*f.field != orig.*f.field)
			ktest_fail(t, __FILE__, __LINE__, "%s: %#lx after sigreturn, %#lx before", f.name,
				   regs.*f.field, orig.*f.field);
	}
	KTEST_EXPECT_EQ(t, regs.orig_ax, (unsigned long)-1L);
	KTEST_EXPECT_EQ(t, current->blocked.sig[0], mask.sig[0]);
	KTEST_EXPECT(t, !segv_pending());
}

void case_frame_round_trip(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_round_trip), 0);
}

/* What a frame may not change: privilege bits of cs and ss, and flags outside the user set. */
void body_frame_sanitised(struct ktest *t)
{
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();

	struct pt_regs regs = user_regs((unsigned long)up.end() - 24);
	struct ksignal ksig = make_ksig(SIGUSR1, SA_RESTORER);
	KTEST_ASSERT(t, setup_rt_frame(&ksig, &regs) == 0);
	unsigned long frame = regs.sp;

	poke<u16>(frame + MCTX + SC_CS, 0x30);
	poke<u64>(frame + MCTX + SC_FLAGS, ~0UL);
	regs.flags = EFLAGS_IF | 0x2;
	return_from_handler(&regs, frame);
	KTEST_EXPECT_EQ(t, regs.cs, 0x33);
	/* IF stays, IOPL and VM cannot be raised; the user bits all come from the frame. */
	KTEST_EXPECT_EQ(t, regs.flags, EFLAGS_IF | 0x2 | 0x50DD5UL);
	KTEST_EXPECT(t, !segv_pending());
}

void case_frame_cannot_raise_privilege(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_frame_sanitised), 0);
}

/* Kernel-image memory lies above every user limit these cases set. */
u8 kernel_object[512];

/* A frame that cannot be built or read back ends in SIGSEGV, never an oops. */
void body_bad_frames(struct ktest *t)
{
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	unsigned long top = (unsigned long)up.end() - 24;

	/* A 64-bit handler without a restorer is not entered. */
	{
		struct pt_regs regs = user_regs(top);
		struct ksignal ksig = make_ksig(SIGUSR1, SA_SIGINFO);
		KTEST_EXPECT_EQ(t, setup_rt_frame(&ksig, &regs), -EFAULT);
		regs = user_regs(top);
		handle_signal(&ksig, &regs);
		KTEST_EXPECT_EQ(t, regs.ip, user_regs(top).ip);
		KTEST_EXPECT(t, segv_pending());
		flush_signals(current);
	}

	/* Frames sigreturn must refuse. */
	static const struct {
		const char *what;
		int how;
	} cases[] = {
		{ "frame in kernel memory", 0 },
		{ "frame running into an unmapped page", 1 },
		{ "FPU area beyond the limit", 2 },
	};
	for (const auto &c : cases) {
		struct pt_regs regs = user_regs(top);
		struct ksignal ksig = make_ksig(SIGUSR1, SA_RESTORER);
		KTEST_ASSERT(t, setup_rt_frame(&ksig, &regs) == 0);
		unsigned long frame = regs.sp;

		switch (c.how) {
		case 0:
			frame = (unsigned long)kernel_object;
			break;
		case 1:
			frame = (unsigned long)up.end() - 100;
			break;
		case 2:
			poke<u64>(frame + MCTX + SC_FPSTATE, (unsigned long)up.end() + 8192);
			break;
		}
		KTEST_EXPECT_EQ(t, return_from_handler(&regs, frame), 0);
		if (!segv_pending())
			ktest_fail(t, __FILE__, __LINE__, "%s: no SIGSEGV", c.what);
		flush_signals(current);
	}
}

void case_bad_frames_give_sigsegv(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_bad_frames), 0);
}

/* The result an interrupted system call leaves for the program. */
void body_restart(struct ktest *t)
{
	static const struct {
		const char *what;
		long result;
		unsigned long sa_flags;
		bool restarted;
	} with_handler[] = {
		{ "ERESTARTSYS without SA_RESTART", -ERESTARTSYS, 0, false },
		{ "ERESTARTSYS with SA_RESTART", -ERESTARTSYS, SA_RESTART, true },
		{ "ERESTARTNOINTR", -ERESTARTNOINTR, 0, true },
		{ "ERESTARTNOHAND", -ERESTARTNOHAND, SA_RESTART, false },
		{ "ERESTART_RESTARTBLOCK", -ERESTART_RESTARTBLOCK, SA_RESTART, false },
		{ "an ordinary result", -ENOENT, SA_RESTART, false },
	};
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	constexpr unsigned long NR = 35;

	for (const auto &c : with_handler) {
		struct pt_regs regs = user_regs((unsigned long)up.end() - 24);
		unsigned long ip = regs.ip;
		regs.orig_ax = NR;
		regs.ax = (unsigned long)c.result;
		struct ksignal ksig = make_ksig(SIGUSR1, SA_RESTORER | c.sa_flags);
		handle_signal(&ksig, &regs);
		/* What the handler's sigreturn will put back. */
		unsigned long ax = at<u64>(regs.sp + MCTX + SC_AX), saved_ip = at<u64>(regs.sp + MCTX + SC_IP);
		unsigned long want_ax = c.restarted ? NR : (c.result == -ENOENT ? (unsigned long)-ENOENT : (unsigned long)-EINTR);
		unsigned long want_ip = c.restarted ? ip - 2 : ip;
		if (ax != want_ax || saved_ip != want_ip)
			ktest_fail(t, __FILE__, __LINE__, "%s: ax %ld ip %#lx", c.what, (long)ax, saved_ip);
	}

	/* Without a handler every restart code restarts; the block restart becomes restart_syscall. */
	static const struct {
		long result;
		unsigned long orig_ax;
		unsigned long want_ax;
	} without[] = {
		{ -ERESTARTSYS, NR, NR },
		{ -ERESTARTNOINTR, NR, NR },
		{ -ERESTARTNOHAND, NR, NR },
		{ -ERESTART_RESTARTBLOCK, NR, 219 },
		{ -ERESTART_RESTARTBLOCK, NR | 0x40000000UL, 219 | 0x40000000UL },
	};
	for (const auto &c : without) {
		struct pt_regs regs = user_regs((unsigned long)up.end() - 24);
		unsigned long ip = regs.ip;
		regs.orig_ax = c.orig_ax;
		regs.ax = (unsigned long)c.result;
		do_signal(&regs);
		if (regs.ax != c.want_ax || regs.ip != ip - 2)
			ktest_fail(t, __FILE__, __LINE__, "result %ld: ax %#lx ip %#lx", c.result, regs.ax, regs.ip);
	}

	/* A signal ends sigsuspend's mask: the return path puts the saved mask back. */
	sigset_t saved;
	siginitset(&saved, sigmask(SIGUSR2));
	current->saved_sigmask = saved;
	current->restore_sigmask = 1;
	struct pt_regs regs = user_regs((unsigned long)up.end() - 24);
	do_signal(&regs);
	KTEST_EXPECT_EQ(t, current->blocked.sig[0], saved.sig[0]);
	KTEST_EXPECT_EQ(t, current->restore_sigmask, 0);
}

void case_syscall_restart_rules(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_restart), 0);
}

/* Entering a handler blocks its mask and, unless asked not to, the signal itself. */
void body_handler_mask(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long flags;
		unsigned long want;
	} cases[] = {
		{ "default", 0, sigmask(SIGHUP) | sigmask(SIGUSR2) | sigmask(SIGUSR1) },
		{ "SA_NODEFER", SA_NODEFER, sigmask(SIGHUP) | sigmask(SIGUSR2) },
	};
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();

	for (const auto &c : cases) {
		sigset_t start;
		siginitset(&start, sigmask(SIGHUP));
		set_current_blocked(&start);
		struct pt_regs regs = user_regs((unsigned long)up.end() - 24);
		struct ksignal ksig = make_ksig(SIGUSR1, SA_RESTORER | c.flags);
		siginitset(&ksig.ka.sa.sa_mask, sigmask(SIGUSR2));
		handle_signal(&ksig, &regs);
		if (current->blocked.sig[0] != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: blocked %#lx", c.what, current->blocked.sig[0]);
		/* The frame keeps the mask from before the handler. */
		KTEST_EXPECT_EQ(t, at<u64>(regs.sp + UC_SIGMASK), start.sig[0]);
		/* The handler starts with the direction and trap flags clear. */
		KTEST_EXPECT_EQ(t, regs.flags & 0x10500UL, 0);
	}
}

void case_handler_mask(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_handler_mask), 0);
}

/* A handler entered during a single step ends the step: the trap flag the step forced goes with it. */
void body_handler_ends_single_step(struct ktest *t)
{
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();

	struct pt_regs regs = user_regs((unsigned long)up.end() - 24);
	set_thread_flag(TIF_SINGLESTEP);
	set_thread_flag(TIF_FORCED_TF);
	struct ksignal ksig = make_ksig(SIGUSR1, SA_RESTORER);
	handle_signal(&ksig, &regs);
	KTEST_EXPECT(t, !test_thread_flag(TIF_SINGLESTEP));
	KTEST_EXPECT(t, !test_thread_flag(TIF_FORCED_TF));
	KTEST_EXPECT_EQ(t, regs.flags & 0x100UL, 0);
}

void case_handler_ends_single_step(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_handler_ends_single_step), 0);
}

/* The alternate stack: the frame goes there, auto-disarm disables it until sigreturn, overflow fails. */
void body_altstack_frames(struct ktest *t)
{
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	unsigned long base = (unsigned long)up.page() + 64;
	unsigned long size = 4096 - 64;

	current->sas_ss_sp = base;
	current->sas_ss_size = size;
	current->sas_ss_flags = SS_AUTODISARM;

	struct pt_regs regs = user_regs(0x7000000);
	struct ksignal ksig = make_ksig(SIGUSR1, SA_RESTORER | SA_ONSTACK);
	KTEST_ASSERT(t, setup_rt_frame(&ksig, &regs) == 0);
	unsigned long frame = regs.sp;
	KTEST_EXPECT(t, frame > base && frame < base + size);
	KTEST_EXPECT_EQ(t, at<u64>(frame + UC_STACK), base);
	KTEST_EXPECT_EQ(t, at<u32>(frame + UC_STACK + 8), SS_AUTODISARM);
	KTEST_EXPECT_EQ(t, at<u64>(frame + UC_STACK + 16), size);
	/* Disarmed while the handler runs. */
	KTEST_EXPECT_EQ(t, current->sas_ss_size, 0);
	KTEST_EXPECT_EQ(t, current->sas_ss_flags, SS_DISABLE);

	return_from_handler(&regs, frame);
	KTEST_EXPECT_EQ(t, current->sas_ss_sp, base);
	KTEST_EXPECT_EQ(t, current->sas_ss_size, size);
	KTEST_EXPECT_EQ(t, current->sas_ss_flags, SS_AUTODISARM);
	KTEST_EXPECT(t, !segv_pending());

	/* Already near the bottom of the (armed) stack: the frame would run off it. */
	current->sas_ss_flags = 0;
	regs = user_regs(base + 200);
	KTEST_EXPECT_EQ(t, setup_rt_frame(&ksig, &regs), -EFAULT);

	/*
	 * Entering a stack too small for the frame, in every frame layout: the
	 * frame fails rather than landing on the memory below the stack.
	 */
	static const struct {
		const char *what;
		unsigned long flags;
	} small[] = {
		{ "64-bit", SA_RESTORER | SA_ONSTACK | SA_SIGINFO },
		{ "x32", SA_RESTORER | SA_ONSTACK | SA_SIGINFO | SA_X32_ABI },
		{ "32-bit", SA_RESTORER | SA_ONSTACK | SA_IA32_ABI },
		{ "32-bit siginfo", SA_RESTORER | SA_ONSTACK | SA_SIGINFO | SA_IA32_ABI },
	};
	/* High in the page, so the frame and its FPU area would still land inside it. */
	constexpr unsigned long small_off = 3800, small_size = 200;
	for (const auto &c : small) {
		memset(up.page(), 0xa5, 4096);
		current->sas_ss_sp = (unsigned long)up.page() + small_off;
		current->sas_ss_size = small_size;
		current->sas_ss_flags = 0;
		regs = user_regs(0x7000000);
		struct pt_regs before = regs;
		struct ksignal k = make_ksig(SIGUSR1, c.flags);
		int err = setup_rt_frame(&k, &regs);
		if (err != -EFAULT)
			ktest_fail(t, __FILE__, __LINE__, "%s: frame on a %lu-byte stack gave %d", c.what, small_size,
				   err);
		if (regs.sp != before.sp || regs.ip != before.ip)
			ktest_fail(t, __FILE__, __LINE__, "%s: registers redirected to a failed frame", c.what);
		for (unsigned long i = 0; i < small_off; i++) {
			if (up.page()[i] != 0xa5) {
				ktest_fail(t, __FILE__, __LINE__, "%s: byte %lu below the stack written", c.what,
					   small_off - i);
				break;
			}
		}
	}
	sas_ss_reset(current);
}

void case_alternate_stack_frames(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_altstack_frames), 0);
}

/* FPU and SSE state survive a frame; the marks tell an extended area; bad marks mean legacy only. */
void set_xmm0_word(u32 v)
{
	fpu__current_fpstate_write_begin();
	current->thread.fpu.state.fxsave.xmm_space[0] = v;
	/* SSE marked in use, or the load takes its initial state instead. */
	if (use_xsave())
		current->thread.fpu.state.xsave.header.xfeatures |= 0x2;
	fpu__current_fpstate_write_end();
}

/* Saves the registers into the task's image, if they hold the live state. */
void sync_fpstate(void)
{
	struct fpu *fpu = &current->thread.fpu;

	preempt_disable();
	if (fpu->fpregs_active)
		copy_fpregs_to_fpstate(fpu);
	preempt_enable();
}

u32 xmm0_word(void)
{
	sync_fpstate();
	return current->thread.fpu.state.fxsave.xmm_space[0];
}

/* The first word of the upper YMM halves: an AVX component past the legacy area. */
bool have_ymm(void)
{
	return use_xsave() && (xfeatures_mask & XFEATURE_MASK_YMM);
}

void set_ymm0_word(u32 v)
{
	struct xregs_state *xs = &current->thread.fpu.state.xsave;

	fpu__current_fpstate_write_begin();
	xs->header.xfeatures |= XFEATURE_MASK_YMM;
	*(u32 *)get_xsave_addr(xs, XFEATURE_MASK_YMM) = v;
	fpu__current_fpstate_write_end();
}

/* A component left out of the image is in its initial state, which is zero. */
u32 ymm0_word(void)
{
	sync_fpstate();
	const u32 *p = (const u32 *)get_xsave_addr(&current->thread.fpu.state.xsave, XFEATURE_MASK_YMM);
	return p ? *p : 0;
}

void body_fpu(struct ktest *t)
{
	static const struct {
		const char *what;
		bool break_magic1;
		unsigned long shift; /* the area moved up by this much, its marks with it */
	} cases[] = {
		{ "valid marks", false, 0 },
		{ "corrupted magic1", true, 0 },
		{ "valid marks off the 64-byte boundary", false, 16 },
	};
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	struct fpu *fpu = &current->thread.fpu;

	fpu__activate_curr(fpu);
	for (const auto &c : cases) {
		set_xmm0_word(0x11223344);
		if (have_ymm())
			set_ymm0_word(0x55667788);
		struct pt_regs regs = user_regs((unsigned long)up.end() - 24);
		struct ksignal ksig = make_ksig(SIGUSR1, SA_RESTORER);
		KTEST_ASSERT(t, setup_rt_frame(&ksig, &regs) == 0);
		unsigned long frame = regs.sp;
		unsigned long area = at<u64>(frame + MCTX + SC_FPSTATE);

		KTEST_ASSERT(t, area != 0);
		KTEST_EXPECT_EQ(t, area % 64, 0);
		KTEST_EXPECT(t, area > frame + RT_SIGFRAME_SIZE - 8);
		KTEST_EXPECT_EQ(t, at<u32>(area + 160), 0x11223344U);
		KTEST_EXPECT_EQ(t, at<u32>(area + 464), FP_XSTATE_MAGIC1);
		if (use_xsave()) {
			KTEST_EXPECT_EQ(t, at<u32>(area + fpu_user_xstate_size), FP_XSTATE_MAGIC2);
			KTEST_EXPECT_EQ(t, at<u64>(area + 512) & 3, 3);
		}

		/* The handler uses the FPU; sigreturn brings the interrupted state back. */
		set_xmm0_word(0);
		if (have_ymm())
			set_ymm0_word(0);
		if (c.break_magic1)
			poke<u32>(area + 464, 0);
		if (c.shift) {
			memmove((void *)(area + c.shift), (const void *)area, fpu__sigframe_state_size());
			poke<u64>(frame + MCTX + SC_FPSTATE, area + c.shift);
		}
		return_from_handler(&regs, frame);
		KTEST_EXPECT(t, !segv_pending());
		if (xmm0_word() != 0x11223344U)
			ktest_fail(t, __FILE__, __LINE__, "%s: xmm0 word %#x", c.what, xmm0_word());
		/* Valid marks on an aligned area bring the extended state back; else it is left initial. */
		const u32 want_ymm = c.break_magic1 || c.shift ? 0 : 0x55667788U;
		if (have_ymm() && ymm0_word() != want_ymm)
			ktest_fail(t, __FILE__, __LINE__, "%s: ymm0 upper word %#x, expected %#x", c.what,
				   ymm0_word(), want_ymm);
	}

	/* A frame without an FPU area gives an initial FPU. */
	set_xmm0_word(0x55);
	KTEST_EXPECT_EQ(t, fpu__restore_sig(nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, xmm0_word(), 0);
	/* An area beyond the limit is refused. */
	KTEST_EXPECT_EQ(t, fpu__restore_sig(up.end() + 8192, 0), -EACCES);

	/*
	 * An area running into an unmapped page fails half way: the task is
	 * left with a reset FPU, the initial protection-key rights included,
	 * not the all-open rights of an empty image.
	 */
	set_xmm0_word(0x66);
	const bool pkeys = boot_cpu_has(X86_FEATURE_OSPKE);
	if (pkeys)
		__write_pkru(0x4);
	KTEST_EXPECT_EQ(t, fpu__restore_sig(up.end() - 256, 0), -1);
	KTEST_EXPECT_EQ(t, xmm0_word(), 0);
	if (pkeys)
		KTEST_EXPECT_EQ(t, __read_pkru(), init_pkru_value);
}

void case_fpu_state_survives_frame(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_fpu), 0);
}

/* The 32-bit and x32 siginfo forms. */
void case_compat_siginfo(struct ktest *t)
{
	struct compat_case {
		const char *what;
		bool x32;
		int signo, code;
		void (*fill)(siginfo_t *);
		struct { unsigned int off, width; u64 value; } fields[6];
		unsigned int untouched_from;
	};
	static const compat_case cases[] = {
		{ "queued pointer keeps its low half", false, SIGUSR1, SI_QUEUE,
		  [](siginfo_t *i) { i->si_pid = 5; i->si_uid = 6; i->si_ptr = (void *)0x123456789abcdef0UL; },
		  { { 8, 4, (u32)SI_QUEUE }, { 12, 4, 5 }, { 16, 4, 6 }, { 20, 4, 0x9abcdef0 } }, 24 },
		{ "child times truncated", false, SIGCHLD, CLD_EXITED,
		  [](siginfo_t *i) { i->si_pid = 7; i->si_uid = 8; i->si_status = 9; i->si_utime = 0x100000005L; i->si_stime = 0x200000006L; },
		  { { 8, 4, 1 }, { 12, 4, 7 }, { 16, 4, 8 }, { 20, 4, 9 }, { 24, 4, 5 }, { 28, 4, 6 } }, 32 },
		{ "child times whole for x32", true, SIGCHLD, CLD_EXITED,
		  [](siginfo_t *i) { i->si_pid = 7; i->si_uid = 8; i->si_status = 9; i->si_utime = 0x100000005L; i->si_stime = 0x200000006L; },
		  { { 12, 4, 7 }, { 16, 4, 8 }, { 20, 4, 9 }, { 24, 8, 0x100000005UL }, { 32, 8, 0x200000006UL } }, 40 },
		{ "bus error with lsb", false, SIGBUS, BUS_MCEERR_AR,
		  [](siginfo_t *i) { i->si_addr = (void *)0xabc000; i->si_addr_lsb = 12; },
		  { { 8, 4, 4 }, { 12, 4, 0xabc000 }, { 16, 2, 12 } }, 18 },
		{ "same code on SIGSEGV is a key", false, SIGSEGV, SEGV_PKUERR,
		  [](siginfo_t *i) { i->si_addr = (void *)0xabc000; i->si_pkey = 3; },
		  { { 12, 4, 0xabc000 }, { 20, 4, 3 } }, 24 },
		{ "bounds code on SIGBUS writes only the address", false, SIGBUS, SEGV_BNDERR,
		  [](siginfo_t *i) { i->si_addr = (void *)0xabc000; i->si_lower = (void *)1; i->si_upper = (void *)2; },
		  { { 12, 4, 0xabc000 } }, 16 },
		{ "unknown class is a kill record", false, SIGUSR2, (9 << 16) | 4,
		  [](siginfo_t *i) { i->si_pid = 11; i->si_uid = 12; },
		  { { 8, 4, 4 }, { 12, 4, 11 }, { 16, 4, 12 } }, 20 },
	};
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	u8 *u = up.page();

	for (const auto &c : cases) {
		siginfo_t info;

		memset(&info, 0x33, sizeof(info));
		info.si_signo = c.signo;
		info.si_errno = 0;
		info.si_code = c.code;
		c.fill(&info);
		memset(u, 0xaa, 128);
		KTEST_EXPECT_EQ(t, __copy_siginfo_to_user32(u, &info, c.x32), 0);
		KTEST_EXPECT_EQ(t, at<int>((unsigned long)u), c.signo);
		for (const auto &f : c.fields) {
			if (!f.width)
				break;
			u64 v = 0;
			memcpy(&v, u + f.off, f.width);
			if (v != f.value)
				ktest_fail(t, __FILE__, __LINE__, "%s: offset %u holds %#llx, expected %#llx", c.what,
					   f.off, (unsigned long long)v, (unsigned long long)f.value);
		}
		for (unsigned int i = c.untouched_from; i < 128; i++) {
			if (u[i] != 0xaa) {
				ktest_fail(t, __FILE__, __LINE__, "%s: byte %u written", c.what, i);
				break;
			}
		}
	}

	/* Range: ending exactly at the limit is fine, one byte more is refused untouched. */
	siginfo_t info = {};
	info.si_signo = SIGUSR1;
	up.limit_at_end();
	memset(up.end() - 129, 0xaa, 129);
	KTEST_EXPECT_EQ(t, __copy_siginfo_to_user32(up.end() - 128, &info, false), 0);
	KTEST_EXPECT_EQ(t, __copy_siginfo_to_user32(up.end() - 127, &info, false), -EFAULT);
	KTEST_EXPECT_EQ(t, *(up.end() - 127 + 4), 0); /* still what the first copy wrote */

	/* A fault inside the record: the fields before it land, the call fails. */
	up.limit_after_guard();
	u8 *straddle = up.end() - 16;
	memset(straddle, 0xaa, 16);
	info.si_code = SI_USER;
	info.si_pid = 9;
	KTEST_EXPECT_EQ(t, __copy_siginfo_to_user32(straddle, &info, false), -EFAULT);
	KTEST_EXPECT_EQ(t, at<int>((unsigned long)straddle), SIGUSR1);
	KTEST_EXPECT_EQ(t, at<int>((unsigned long)straddle + 12), 9);

	/* Reading a 32-bit record: six fields, the value zero-extended. */
	memset(u, 0, 128);
	poke<int>((unsigned long)u, SIGRTMIN);
	poke<int>((unsigned long)u + 8, SI_QUEUE);
	poke<int>((unsigned long)u + 12, 21);
	poke<u32>((unsigned long)u + 16, 22);
	poke<u32>((unsigned long)u + 20, 0xfffffff0U);
	siginfo_t in;
	memset(&in, 0x33, sizeof(in));
	KTEST_EXPECT_EQ(t, copy_siginfo_from_user32(&in, u), 0);
	KTEST_EXPECT_EQ(t, in.si_signo, SIGRTMIN);
	KTEST_EXPECT_EQ(t, in.si_code, SI_QUEUE);
	KTEST_EXPECT_EQ(t, in.si_pid, 21);
	KTEST_EXPECT_EQ(t, in.si_uid, 22);
	KTEST_EXPECT_EQ(t, (unsigned long)in.si_ptr, 0xfffffff0UL);
	KTEST_EXPECT_EQ(t, copy_siginfo_from_user32(&in, up.end() + 8192), -EFAULT);
}

/* The handler's ABI is recorded at sigaction time and never reported back. */
void body_abi_bits(struct ktest *t)
{
	struct pt_regs *regs = current_pt_regs();
	unsigned long saved_orig_ax = regs->orig_ax;
	u32 saved_status = current->thread_info.status;
	struct k_sigaction act = {}, old;

	act.sa.sa_handler = (__sighandler_t)HANDLER;
	act.sa.sa_flags = SA_RESTORER | SA_IA32_ABI | SA_X32_ABI | (1UL << 40);

	/* A 32-bit call stores the 32-bit mark. */
	current->thread_info.status |= THREAD_STATUS_COMPAT;
	regs->orig_ax = 67;
	struct k_sigaction a = act;
	KTEST_EXPECT_EQ(t, do_sigaction(SIGUSR1, &a, nullptr), 0);
	KTEST_EXPECT_EQ(t, sig_action(current, SIGUSR1)->sa.sa_flags, SA_RESTORER | SA_IA32_ABI);

	/* A 64-bit call clears it, and the old action shows neither mark. */
	current->thread_info.status &= ~THREAD_STATUS_COMPAT;
	regs->orig_ax = 13;
	a = act;
	KTEST_EXPECT_EQ(t, do_sigaction(SIGUSR1, &a, &old), 0);
	KTEST_EXPECT_EQ(t, old.sa.sa_flags, SA_RESTORER);
	KTEST_EXPECT_EQ(t, sig_action(current, SIGUSR1)->sa.sa_flags, SA_RESTORER);

	/* An x32 call stores the x32 mark. */
	regs->orig_ax = 13 | 0x40000000UL;
	a = act;
	KTEST_EXPECT_EQ(t, do_sigaction(SIGUSR1, &a, nullptr), 0);
	KTEST_EXPECT_EQ(t, sig_action(current, SIGUSR1)->sa.sa_flags, SA_RESTORER | SA_X32_ABI);

	regs->orig_ax = saved_orig_ax;
	current->thread_info.status = saved_status;
}

void case_handler_abi_marks(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_abi_bits), 0);
}

/* Exceptions from user mode end in the signal, code and address the program sees. */
void body_user_traps(struct ktest *t)
{
	static const struct {
		const char *what;
		void (*handler)(struct pt_regs *, long);
		int signo, code;
		bool addr_is_ip;
		unsigned long trap_nr;
	} cases[] = {
		{ "divide error", do_divide_error, SIGFPE, FPE_INTDIV, true, X86_TRAP_DE },
		{ "invalid opcode", do_invalid_op, SIGILL, ILL_ILLOPN, true, X86_TRAP_UD },
		{ "alignment check", do_alignment_check, SIGBUS, BUS_ADRALN, false, X86_TRAP_AC },
		{ "overflow", do_overflow, SIGSEGV, SI_KERNEL, false, X86_TRAP_OF },
		{ "general protection", do_general_protection, SIGSEGV, SI_KERNEL, false, X86_TRAP_GP },
	};

	for (const auto &c : cases) {
		struct pt_regs regs = user_regs(0x7ff000);
		siginfo_t info;
		sigset_t all;

		regs.flags = 0x2; /* interrupts stay as they are */
		c.handler(&regs, 0x18);
		sigfillset(&all);
		sigset_t mask;
		siginitsetinv(&mask, all.sig[0]);
		spin_lock_irq(&current->sighand->siglock);
		int sig = dequeue_signal(current, &mask, &info);
		spin_unlock_irq(&current->sighand->siglock);
		unsigned long want_addr = c.addr_is_ip ? regs.ip : 0;
		if (sig != c.signo || info.si_code != c.code ||
		    (c.code != SI_KERNEL && (unsigned long)info.si_addr != want_addr) ||
		    current->thread.trap_nr != c.trap_nr || current->thread.error_code != 0x18)
			ktest_fail(t, __FILE__, __LINE__, "%s: signal %d code %#x addr %p trap %lu", c.what, sig,
				   info.si_code, info.si_addr, current->thread.trap_nr);
		flush_signals(current);
	}
}

void case_user_traps_become_signals(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_user_traps), 0);
}

/* The task's MXCSR, through its saved image and back into the registers. */
void set_mxcsr(u32 v)
{
	fpu__current_fpstate_write_begin();
	current->thread.fpu.state.fxsave.mxcsr = v;
	fpu__current_fpstate_write_end();
}

/*
 * A SIMD exception from user mode: SIGFPE with the code of the unmasked
 * flag the saved MXCSR shows and the address of the instruction (in a
 * uprobe's out-of-line copy, of the probed one); none for a flag that is
 * masked.
 */
void body_simd_exception(struct ktest *t)
{
	constexpr u32 ZE = 0x4, ZM = 0x200, PE = 0x20;
	static const struct {
		const char *what;
		u32 mxcsr;
		bool stepping_copy;
		int code; /* 0: no signal */
	} cases[] = {
		{ "unmasked divide by zero", (MXCSR_DEFAULT & ~ZM) | ZE, false, FPE_FLTDIV },
		{ "divide by zero in a probe's copy", (MXCSR_DEFAULT & ~ZM) | ZE, true, FPE_FLTDIV },
		{ "masked precision flag only", MXCSR_DEFAULT | PE, false, 0 },
	};
	struct uprobe_task ut;
	memset(&ut, 0, sizeof(ut));
	ut.vaddr = 0x401000;
	ut.xol_vaddr = 0x7ffff000;
	/* Only looked at for being set. */
	ut.active_uprobe = reinterpret_cast<struct uprobe *>(&ut);

	fpu__activate_curr(&current->thread.fpu);
	for (const auto &c : cases) {
		struct pt_regs regs = user_regs(0x7ff000);
		regs.flags = 0x2; /* interrupts stay as they are */
		regs.ip = c.stepping_copy ? ut.xol_vaddr : 0x400123;
		set_mxcsr(c.mxcsr);
		struct uprobe_task *saved_utask = current->utask;
		if (c.stepping_copy)
			current->utask = &ut;
		do_simd_coprocessor_error(&regs, 0);
		current->utask = saved_utask;
		set_mxcsr(MXCSR_DEFAULT);

		siginfo_t info;
		sigset_t mask;
		siginitsetinv(&mask, sigmask(SIGFPE)); /* all but SIGFPE blocked */
		spin_lock_irq(&current->sighand->siglock);
		int sig = dequeue_signal(current, &mask, &info);
		spin_unlock_irq(&current->sighand->siglock);
		unsigned long want_addr = c.stepping_copy ? ut.vaddr : regs.ip;
		if (!c.code) {
			if (sig)
				ktest_fail(t, __FILE__, __LINE__, "%s: signal %d sent", c.what, sig);
		} else if (sig != SIGFPE || info.si_code != c.code || (unsigned long)info.si_addr != want_addr ||
			   current->thread.trap_nr != X86_TRAP_XF) {
			ktest_fail(t, __FILE__, __LINE__, "%s: signal %d code %#x addr %p trap %lu", c.what, sig,
				   info.si_code, info.si_addr, current->thread.trap_nr);
		}
		flush_signals(current);
	}
}

void case_simd_exception_becomes_sigfpe(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_simd_exception), 0);
}

} // namespace

KTEST_SUITE(signal_frame,
	    KTEST_CASE(case_frame_round_trip),
	    KTEST_CASE(case_frame_cannot_raise_privilege),
	    KTEST_CASE(case_bad_frames_give_sigsegv),
	    KTEST_CASE(case_syscall_restart_rules),
	    KTEST_CASE(case_handler_mask),
	    KTEST_CASE(case_handler_ends_single_step),
	    KTEST_CASE(case_alternate_stack_frames),
	    KTEST_CASE(case_fpu_state_survives_frame),
	    KTEST_CASE(case_compat_siginfo),
	    KTEST_CASE(case_handler_abi_marks),
	    KTEST_CASE(case_user_traps_become_signals),
	    KTEST_CASE(case_simd_exception_becomes_sigfpe));
