/*
 * Signal frames and sigreturn.
 *
 * On the way back to user mode with a signal pending, do_signal asks the
 * generic code for the next signal, restarts or aborts an interrupted
 * system call, builds the frame for the handler's ABI on the user stack
 * (64-bit, x32, or one of the two 32-bit frames) and points the saved
 * registers at the handler. The sigreturn calls read the frame back.
 *
 * Every user access is checked; a fault while building fails the frame
 * (the task gets SIGSEGV), a bad frame at sigreturn forces SIGSEGV too,
 * never an oops.
 */
#include <asm/hw_breakpoint.h>
#include <varno/mm_fault.h>
#include <varno/signal.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/bug.h>
#include <varno/jiffies.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/signal.h>
#include <asm/thread_struct.h>
#include <asm/thread_info.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>
#include <asm/vdso.h>
#include <asm/mmu.h>

/* Report frames that sigreturn refuses. */
int show_unhandled_signals = 1;

/* User layouts, all little-endian. */
struct sigcontext_64 {
	u64 r8, r9, r10, r11, r12, r13, r14, r15;
	u64 di, si, bp, bx, dx, ax, cx, sp, ip, flags;
	// Sigreturn reads cs and ss back but ignores gs and fs, which setup_sigcontext stores as 0.
	// The four selectors fill one 8-byte slot at 144, so err starts at 152 with no hole.
	u16 cs, gs, fs, ss;
	u64 err, trapno, oldmask, cr2;
	u64 fpstate;
	u64 reserved1[8];
};
// These layouts are read by user programs, so the assertions pin them. Here 8 numbered registers
// (64 bytes) and 10 more words (80) put cs at 144; selectors and four words bring fpstate to 184,
// and 8 + 64 bytes end the record at 256.
static_assert(sizeof(struct sigcontext_64) == 256);
static_assert(__builtin_offsetof(struct sigcontext_64, cs) == 144);
static_assert(__builtin_offsetof(struct sigcontext_64, fpstate) == 184);

struct user_stack_64 {
	u64 ss_sp;
	s32 ss_flags;
	// Makes the hole before the 8-byte ss_size explicit.
	s32 pad;
	u64 ss_size;
};

struct ucontext_64 {
	u64 uc_flags;
	u64 uc_link;
	struct user_stack_64 uc_stack;
	struct sigcontext_64 uc_mcontext;
	u64 uc_sigmask;
};
static_assert(sizeof(struct ucontext_64) == 304);
static_assert(__builtin_offsetof(struct ucontext_64, uc_mcontext) == 40);

struct rt_sigframe {
	// Return address of the handler. It must stay first: sp points at it on entry, the handler's
	// ret pops it, and do_rt_sigreturn finds the frame again at sp - 8.
	u64 pretcode;
	struct ucontext_64 uc;
	siginfo_t info;
};
static_assert(sizeof(struct rt_sigframe) == RT_SIGFRAME_SIZE);
static_assert(__builtin_offsetof(struct rt_sigframe, info) == 312);

struct compat_stack {
	u32 ss_sp;
	s32 ss_flags;
	u32 ss_size;
};

struct ucontext_x32 {
	u32 uc_flags;
	u32 uc_link;
	struct compat_stack uc_stack;
	// Brings uc_mcontext to offset 24 (4 + 4 + 12 + 4), the 8-byte alignment its u64 fields need.
	u32 uc__pad0;
	struct sigcontext_64 uc_mcontext;
	u32 uc_sigmask[2];
};
static_assert(sizeof(struct ucontext_x32) == 288);
static_assert(__builtin_offsetof(struct ucontext_x32, uc_mcontext) == 24);

struct rt_sigframe_x32 {
	u64 pretcode;
	struct ucontext_x32 uc;
	u8 info[128];
};
static_assert(sizeof(struct rt_sigframe_x32) == 424);

struct sigcontext_32 {
	// Selectors are 16 bits in 32-bit slots; the __ halves are written as 0 so that stale stack
	// bytes do not show up in them.
	u16 gs, __gsh, fs, __fsh, es, __esh, ds, __dsh;
	u32 di, si, bp, sp, bx, dx, cx, ax;
	u32 trapno, err, ip;
	u16 cs, __csh;
	// sp_at_signal is a second copy of sp for the handler to look at; sigreturn takes the stack
	// pointer from sp.
	u32 flags, sp_at_signal;
	u16 ss, __ssh;
	u32 fpstate, oldmask, cr2;
};
static_assert(sizeof(struct sigcontext_32) == 88);

struct ucontext_ia32 {
	u32 uc_flags;
	u32 uc_link;
	struct compat_stack uc_stack;
	struct sigcontext_32 uc_mcontext;
	u32 uc_sigmask[2];
};
static_assert(sizeof(struct ucontext_ia32) == 116);

struct sigframe_ia32 {
	u32 pretcode;
	s32 sig;
	struct sigcontext_32 sc;
	// Space kept so that extramask stays at offset 720 (4 + 4 + 88 + 624). The live FPU state lies
	// above the frame, and sc.fpstate points to it.
	u8 fpstate_unused[624];
	u32 extramask;
	u8 retcode[8];
} __attribute__((aligned(8))); /* the unused legacy FPU record holds 8-byte fields */
static_assert(sizeof(struct sigframe_ia32) == 736);
static_assert(__builtin_offsetof(struct sigframe_ia32, extramask) == 720);

struct rt_sigframe_ia32 {
	// The handler's stack as a 32-bit call would leave it: return address, then the arguments sig,
	// pinfo and puc at offsets 4, 8 and 12.
	u32 pretcode;
	s32 sig;
	u32 pinfo;
	u32 puc;
	u8 info[128];
	struct ucontext_ia32 uc;
	u8 retcode[8];
};
static_assert(sizeof(struct rt_sigframe_ia32) == 268);
static_assert(__builtin_offsetof(struct rt_sigframe_ia32, uc) == 144);

/* uc_flags. */
#define UC_FP_XSTATE      0x1
#define UC_SIGCONTEXT_SS  0x2
// Set when the interrupted code ran on the 64-bit code segment. With it, sigreturn takes the
// frame's ss as it is; without it, an unusable ss is replaced for 64-bit code.
#define UC_STRICT_RESTORE_SS 0x4

/* The flag bits a frame may change. */
#define FIX_EFLAGS 0x50DD5UL
#define EFLAGS_TF  0x100UL
#define EFLAGS_DF  0x400UL
#define EFLAGS_RF  0x10000UL

// System call numbers that do_signal puts in ax to resume a call through the task's restart block,
// for the native and the 32-bit table.
#define NR_restart_syscall 219
#define IA32_NR_restart_syscall 0

namespace {

// At most 10 reports in 5 seconds, shared by all tasks, so a program looping on bad frames cannot
// flood the log.
DEFINE_RATELIMIT_STATE(bad_frame_ratelimit, 5 * HZ, 10);

/* Batched user accesses: a fault is recorded and the batch goes on. */
class UserBatch {
public:
	// Converts the value to the field's own width, so a 64-bit register stored in a u32 field
	// keeps its low half. __put_user does no range check: callers run access_ok on the whole frame
	// first.
	template <typename T, typename V> void put(T *dst, V value)
	{
		if (__put_user((T)value, dst))
			failed_ = true;
	}
	// Yields zero on a fault, so values read must not be relied on until failed() has been checked
	// for the batch.
	template <typename T> T get(const T *src)
	{
		T v{};
		if (__get_user(v, src)) {
			failed_ = true;
			return T{};
		}
		return v;
	}
	void fail() { failed_ = true; }
	bool failed() const { return failed_; }

private:
	bool failed_ = false;
};

// Selector now in the CPU: 0 is ds, 1 es, 2 fs, anything else gs. setup_sigcontext_32 and
// ia32_restore_sigcontext depend on the same numbering.
inline u16 read_seg(int which)
{
	u16 v = 0;

	switch (which) {
	case 0:
		asm volatile("mov %%ds, %0" : "=r"(v));
		break;
	case 1:
		asm volatile("mov %%es, %0" : "=r"(v));
		break;
	case 2:
		asm volatile("mov %%fs, %0" : "=r"(v));
		break;
	default:
		asm volatile("mov %%gs, %0" : "=r"(v));
		break;
	}
	return v;
}

/* A selector names a present, writable data segment of privilege 3. */
bool valid_user_ss(unsigned long ss)
{
	unsigned long ar = 0;
	bool ok = false;

	// lar sets ZF when the selector can be inspected; otherwise the jump skips the store and ok
	// stays false, without a fault.
	asm volatile("lar %k2, %k0\n\t"
		     "jnz 1f\n\t"
		     "movb $1, %1\n"
		     "1:"
		     : "=&r"(ar), "+qm"(ok)
		     : "r"(ss)
		     : "cc");
	// The mask covers present, privilege level, the code/data bit, the executable bit and the
	// writable bit. Writable user data with rights 0xF300 gives 0xF200 and passes; a user code
	// segment with 0xFB00 gives 0xFA00 and is refused.
	return ok && (ar & 0xFA00) == 0xF200;
}

inline bool user_64bit_cs(unsigned long cs)
{
	return cs == __USER_CS;
}

void force_valid_ss(struct pt_regs *regs)
{
	// Returning to user mode with an unusable ss would fault in the kernel's exit path. The usual
	// __USER_DS is compared first, which spares it the descriptor lookup.
	if (regs->ss != __USER_DS && !valid_user_ss(regs->ss))
		regs->ss = __USER_DS;
}

inline bool task_has_fpu(void)
{
	return current->thread.fpu.fpstate_active != 0;
}

inline sigset_t *sigmask_to_save(void)
{
	// While a temporary mask is in force, the frame must carry the mask from before it, so that
	// sigreturn brings back the original rather than the temporary one.
	return current->restore_sigmask ? &current->saved_sigmask : &current->blocked;
}

/*
 * sp lies on the task's alternate stack, whether or not the stack is
 * armed for auto-disarm: the placement tests a frame put there against
 * the stack's bounds before the disarm takes effect.
 */
inline bool within_sig_stack(unsigned long sp)
{
	// The stack grows down, so its top counts as inside and its lowest address does not: with base
	// 0x1000 and size 0x2000, 0x3000 is in and 0x1000 is out. The first test also keeps the
	// subtraction from wrapping.
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

/*
 * Where the 64-bit (and x32) frame goes. Returns the frame address, with
 * the FPU area written below the frame, or -1 when the alternate stack
 * overflowed or the FPU area could not be written.
 */
unsigned long get_sigframe(struct k_sigaction *ka, struct pt_regs *regs, unsigned long frame_size,
			   unsigned long *fpstate)
{
	unsigned long sp = regs->sp, buf_fx = 0, math_size = 0;
	// Taken from the interrupted sp before it is moved: a nested signal already on the alternate
	// stack must continue below the current frame, not restart at the top and overwrite it.
	bool onsigstack = on_sig_stack(sp), entering = false;

	// The 64-bit ABI lets a function use 128 bytes below sp without moving it, so the frame must
	// not touch them. A switch to the alternate stack discards this adjustment.
	sp -= 128; /* the red zone */
	if ((ka->sa.sa_flags & SA_ONSTACK) && current->sas_ss_size && !onsigstack) {
		sp = current->sas_ss_sp + current->sas_ss_size;
		entering = true;
	}

	if (task_has_fpu()) {
		// Reserves the FPU area first, so it ends up above the frame. Nothing is written until the
		// stack bounds have been checked.
		sp = fpu__alloc_mathframe(sp, 0, &buf_fx, &math_size);
		*fpstate = sp;
	}

	// Leaves sp as a call instruction would, with sp + 8 a multiple of 16. For the 424-byte x32
	// frame and sp 0x7000: 0x6E58, rounded down to 0x6E50, minus 8 gives 0x6E48.
	sp = ((sp - frame_size) & ~15UL) - 8;

	/*
	 * Running off the alternate stack is an overflow, also for the first
	 * frame put on a stack too small to hold it: it would land below the
	 * stack, on whatever the program keeps there.
	 */
	if ((onsigstack || entering) && !within_sig_stack(sp))
		return (unsigned long)-1L;
	// A failure returns -1, which callers do not compare for: used as a frame address, it fails
	// their access_ok check and becomes -EFAULT.
	if (task_has_fpu() && copy_fpstate_to_sigframe((void *)*fpstate, (void *)buf_fx, (int)math_size) < 0)
		return (unsigned long)-1L;
	return sp;
}

unsigned long get_sigframe_ia32(struct k_sigaction *ka, struct pt_regs *regs, unsigned long frame_size,
				unsigned long *fpstate)
{
	// A 32-bit task's stack pointer is the low half of sp. The 32-bit ABI has no red zone, so
	// nothing is skipped here.
	unsigned long sp = (u32)regs->sp, buf_fx = 0, math_size = 0;
	bool entering = false;

	if (ka->sa.sa_flags & SA_ONSTACK) {
		// Zero flags mean an alternate stack is set up and not in use yet; a nested signal stays
		// on the stack it interrupted.
		if (current->sas_ss_size && sas_ss_flags(sp) == 0) {
			sp = current->sas_ss_sp + current->sas_ss_size;
			entering = true;
		}
	} else if (regs->ss != __USER_DS && !(ka->sa.sa_flags & SA_RESTORER) && ka->sa.sa_restorer) {
		/* The legacy stack switch. */
		sp = (unsigned long)ka->sa.sa_restorer;
	}

	if (task_has_fpu())
		sp = fpu__alloc_mathframe(sp, 1, &buf_fx, &math_size);
	// Aligns the first argument, at frame + 4, to 16 bytes. With sp 0x8000 and the 736-byte frame:
	// 0x7D24, rounded to 0x7D20, minus 4 gives 0x7D1C.
	unsigned long frame = ((sp - frame_size + 4) & ~15UL) - 4;

	/* A frame too large for the alternate stack it was put on would land below it. */
	if (entering && !within_sig_stack(frame))
		return (unsigned long)-1L;
	// Without active FPU state the caller's fpstate stays 0, and that is what the frame records.
	if (task_has_fpu()) {
		*fpstate = sp;
		if (copy_fpstate_to_sigframe((void *)sp, (void *)buf_fx, (int)math_size) < 0)
			return (unsigned long)-1L;
	}
	return frame;
}

void setup_sigcontext(UserBatch &b, struct sigcontext_64 *sc, unsigned long fpstate, struct pt_regs *regs,
		      unsigned long mask)
{
	b.put(&sc->di, regs->di);
	b.put(&sc->si, regs->si);
	b.put(&sc->bp, regs->bp);
	b.put(&sc->sp, regs->sp);
	b.put(&sc->bx, regs->bx);
	b.put(&sc->dx, regs->dx);
	b.put(&sc->cx, regs->cx);
	// handle_signal has already turned a restart code into -EINTR or rewound the call, so the ax
	// and ip saved here are the ones the program resumes with.
	b.put(&sc->ax, regs->ax);
	b.put(&sc->r8, regs->r8);
	b.put(&sc->r9, regs->r9);
	b.put(&sc->r10, regs->r10);
	b.put(&sc->r11, regs->r11);
	b.put(&sc->r12, regs->r12);
	b.put(&sc->r13, regs->r13);
	b.put(&sc->r14, regs->r14);
	b.put(&sc->r15, regs->r15);
	// The last fault's number, error code and address (cr2) are for the handler's information;
	// sigreturn does not read them back.
	b.put(&sc->trapno, current->thread.trap_nr);
	b.put(&sc->err, current->thread.error_code);
	b.put(&sc->ip, regs->ip);
	b.put(&sc->flags, regs->flags);
	b.put(&sc->cs, regs->cs);
	b.put(&sc->gs, 0);
	b.put(&sc->fs, 0);
	b.put(&sc->ss, regs->ss);
	b.put(&sc->fpstate, fpstate);
	b.put(&sc->oldmask, mask);
	b.put(&sc->cr2, current->thread.cr2);
}

void setup_sigcontext_32(UserBatch &b, struct sigcontext_32 *sc, unsigned long fpstate, struct pt_regs *regs,
			 unsigned long mask)
{
	// Data selectors are taken live from the CPU, so this must run before the frame builders load
	// __USER_DS into ds and es, or the interrupted program's values would be lost.
	b.put(&sc->gs, read_seg(3));
	b.put(&sc->fs, read_seg(2));
	b.put(&sc->ds, read_seg(0));
	b.put(&sc->es, read_seg(1));
	b.put(&sc->__gsh, 0);
	b.put(&sc->__fsh, 0);
	b.put(&sc->__dsh, 0);
	b.put(&sc->__esh, 0);
	b.put(&sc->di, regs->di);
	b.put(&sc->si, regs->si);
	b.put(&sc->bp, regs->bp);
	b.put(&sc->sp, regs->sp);
	b.put(&sc->bx, regs->bx);
	b.put(&sc->dx, regs->dx);
	b.put(&sc->cx, regs->cx);
	b.put(&sc->ax, regs->ax);
	b.put(&sc->trapno, current->thread.trap_nr);
	b.put(&sc->err, current->thread.error_code);
	b.put(&sc->ip, regs->ip);
	b.put(&sc->cs, regs->cs);
	b.put(&sc->__csh, 0);
	b.put(&sc->flags, regs->flags);
	b.put(&sc->sp_at_signal, regs->sp);
	b.put(&sc->ss, regs->ss);
	b.put(&sc->__ssh, 0);
	b.put(&sc->fpstate, fpstate);
	// Holds the low 32 signals. For the frame without siginfo this is the copy that sigreturn
	// uses, together with extramask.
	b.put(&sc->oldmask, mask);
	b.put(&sc->cr2, current->thread.cr2);
}

void save_altstack_64(UserBatch &b, struct user_stack_64 *uss)
{
	if (__save_altstack(uss, 0))
		b.fail();
}

void save_altstack_32(UserBatch &b, struct compat_stack *uss)
{
	if (__compat_save_altstack(uss, 0))
		b.fail();
}

int x32_setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	unsigned long fpstate = 0;
	struct rt_sigframe_x32 *frame = (struct rt_sigframe_x32 *)get_sigframe(&ksig->ka, regs, sizeof(*frame), &fpstate);
	UserBatch b;

	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;
	// The record is filled in just for SA_SIGINFO handlers, though si points at it either way. The
	// final argument selects the x32 form of the siginfo; the 32-bit builder passes false.
	if ((ksig->ka.sa.sa_flags & SA_SIGINFO) && __copy_siginfo_to_user32(frame->info, &ksig->info, true))
		return -EFAULT;

	b.put(&frame->uc.uc_flags, UC_SIGCONTEXT_SS | (boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0) |
					   (user_64bit_cs(regs->cs) ? UC_STRICT_RESTORE_SS : 0));
	b.put(&frame->uc.uc_link, 0);
	save_altstack_32(b, &frame->uc.uc_stack);
	b.put(&frame->uc.uc__pad0, 0);
	// x32 has no fallback return path: a handler registered without a restorer fails the frame.
	if (ksig->ka.sa.sa_flags & SA_RESTORER)
		b.put(&frame->pretcode, (unsigned long)ksig->ka.sa.sa_restorer);
	else
		b.fail();
	setup_sigcontext(b, &frame->uc.uc_mcontext, fpstate, regs, set->sig[0]);
	// The 64-bit mask is stored low word first: 0x100000002 becomes 2 and 1, and sigreturn joins
	// them again.
	b.put(&frame->uc.uc_sigmask[0], (u32)set->sig[0]);
	b.put(&frame->uc.uc_sigmask[1], (u32)(set->sig[0] >> 32));
	// The saved registers are untouched up to here, so a failed frame leaves the interrupted state
	// intact for the SIGSEGV that follows.
	if (b.failed())
		return -EFAULT;

	regs->sp = (unsigned long)frame;
	regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
	regs->di = (unsigned long)ksig->sig;
	regs->si = (unsigned long)&frame->info;
	regs->dx = (unsigned long)&frame->uc;
	// ds and es are not part of the saved registers, so they are loaded straight into the CPU and
	// keep these values into the handler.
	asm volatile("mov %0, %%ds" ::"r"((unsigned int)__USER_DS));
	asm volatile("mov %0, %%es" ::"r"((unsigned int)__USER_DS));
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	return 0;
}

/*
 * Where a 32-bit handler without a restorer returns: the sigreturn entry at
 * offset sym of the task's 32-bit vDSO, or, with no 32-bit vDSO mapped, the
 * frame's own return code.
 */
static unsigned long vdso32_entry(long sym, const u8 __user *retcode)
{
	struct mm_struct *mm = current->mm;

	// The offset is valid in the 32-bit image alone, so a task that maps another image also gets
	// the code in its frame.
	if (mm && mm->context.vdso && mm->context.vdso_image == &vdso_image_32)
		return (unsigned long)mm->context.vdso + (unsigned long)sym;
	return (unsigned long)retcode;
}

int ia32_setup_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	static const u8 code[8] = { 0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80 };
	unsigned long fpstate = 0;
	struct sigframe_ia32 *frame = (struct sigframe_ia32 *)get_sigframe_ia32(&ksig->ka, regs, sizeof(*frame), &fpstate);
	unsigned long restorer;
	UserBatch b;

	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;
	b.put(&frame->sig, ksig->sig);
	setup_sigcontext_32(b, &frame->sc, fpstate, regs, set->sig[0]);
	// The upper half of the mask; the lower one went into sc.oldmask just above.
	b.put(&frame->extramask, (u32)(set->sig[0] >> 32));
	if (ksig->ka.sa.sa_flags & SA_RESTORER)
		restorer = (unsigned long)ksig->ka.sa.sa_restorer;
	else
		restorer = vdso32_entry(vdso_image_32.sym___kernel_sigreturn, frame->retcode);
	b.put(&frame->pretcode, (u32)restorer);
	// Copied even when pretcode points to a restorer or the vDSO, so the frame's contents do not
	// depend on the way back.
	if (copy_to_user(frame->retcode, code, sizeof(code)))
		b.fail();
	if (b.failed())
		return -EFAULT;

	regs->sp = (unsigned long)frame;
	regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
	// The signal number is passed twice: in ax for handlers taking register arguments, and in
	// frame->sig at sp + 4 for those reading the stack.
	regs->ax = (unsigned long)ksig->sig;
	regs->dx = 0;
	regs->cx = 0;
	asm volatile("mov %0, %%ds" ::"r"((unsigned int)__USER_DS));
	asm volatile("mov %0, %%es" ::"r"((unsigned int)__USER_DS));
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
	return 0;
}

int ia32_setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	static const u8 code[8] = { 0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00 };
	unsigned long fpstate = 0;
	struct rt_sigframe_ia32 *frame =
		(struct rt_sigframe_ia32 *)get_sigframe_ia32(&ksig->ka, regs, sizeof(*frame), &fpstate);
	unsigned long restorer;
	UserBatch b;

	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;
	b.put(&frame->sig, ksig->sig);
	b.put(&frame->pinfo, (u32)(unsigned long)frame->info);
	b.put(&frame->puc, (u32)(unsigned long)&frame->uc);
	b.put(&frame->uc.uc_flags, boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0);
	b.put(&frame->uc.uc_link, 0);
	save_altstack_32(b, &frame->uc.uc_stack);
	if (ksig->ka.sa.sa_flags & SA_RESTORER)
		restorer = (unsigned long)ksig->ka.sa.sa_restorer;
	else
		restorer = vdso32_entry(vdso_image_32.sym___kernel_rt_sigreturn, frame->retcode);
	b.put(&frame->pretcode, (u32)restorer);
	if (copy_to_user(frame->retcode, code, sizeof(code)))
		b.fail();
	// Needs no SA_SIGINFO test, because setup_rt_frame picks this layout just for handlers that
	// have the flag.
	if (__copy_siginfo_to_user32(frame->info, &ksig->info, false))
		b.fail();
	setup_sigcontext_32(b, &frame->uc.uc_mcontext, fpstate, regs, set->sig[0]);
	b.put(&frame->uc.uc_sigmask[0], (u32)set->sig[0]);
	b.put(&frame->uc.uc_sigmask[1], (u32)(set->sig[0] >> 32));
	if (b.failed())
		return -EFAULT;

	regs->sp = (unsigned long)frame;
	regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
	regs->ax = (unsigned long)ksig->sig;
	// Register copies of pinfo and puc, matching the second and third stack arguments.
	regs->dx = (unsigned long)frame->info;
	regs->cx = (unsigned long)&frame->uc;
	asm volatile("mov %0, %%ds" ::"r"((unsigned int)__USER_DS));
	asm volatile("mov %0, %%es" ::"r"((unsigned int)__USER_DS));
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
	return 0;
}

/*
 * The registers both context layouts hold, back into regs: the general ones,
 * user-mode code and stack selectors, and the flags a handler may change.
 */
template <typename Sigcontext>
void restore_common_regs(UserBatch &b, struct pt_regs *regs, const Sigcontext *sc)
{
	// Registers are overwritten as they are read, so a fault midway leaves them mixed with zeros.
	// Callers must then fail the sigreturn, which forces SIGSEGV, and not resume the program.
	regs->di = b.get(&sc->di);
	regs->si = b.get(&sc->si);
	regs->bp = b.get(&sc->bp);
	regs->sp = b.get(&sc->sp);
	regs->bx = b.get(&sc->bx);
	regs->dx = b.get(&sc->dx);
	regs->cx = b.get(&sc->cx);
	regs->ax = b.get(&sc->ax);
	regs->ip = b.get(&sc->ip);
	// The frame is user-writable, so privilege level 3 is forced into both selectors; a forged
	// value cannot name a kernel privilege level.
	regs->cs = b.get(&sc->cs) | 0x03;
	regs->ss = b.get(&sc->ss) | 0x03;
	unsigned long flags = b.get(&sc->flags);
	// Bits outside the mask, such as the interrupt flag and the I/O privilege level, keep their
	// current values. With current flags 0x202 and 0x1 in the frame, the result is 0x203.
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (flags & FIX_EFLAGS);
	// Marks the registers as not being in a system call. Otherwise a restored ax that happens to
	// equal a restart code would make do_signal rewind ip.
	regs->orig_ax = (unsigned long)-1L;
}

/* The 64-bit context back into regs; -EFAULT on a fault, else the FPU restore's result. */
int restore_sigcontext(struct pt_regs *regs, const struct sigcontext_64 *sc, unsigned long uc_flags)
{
	UserBatch b;
	unsigned long fpstate;

	// The handler may have interrupted a call that was resumable through the restart block.
	// Resetting it stops a later restart_syscall from continuing stale work.
	current->restart_block.fn = do_no_restart_syscall;

	restore_common_regs(b, regs, sc);
	regs->r8 = b.get(&sc->r8);
	regs->r9 = b.get(&sc->r9);
	regs->r10 = b.get(&sc->r10);
	regs->r11 = b.get(&sc->r11);
	regs->r12 = b.get(&sc->r12);
	regs->r13 = b.get(&sc->r13);
	regs->r14 = b.get(&sc->r14);
	regs->r15 = b.get(&sc->r15);
	fpstate = b.get(&sc->fpstate);
	if (b.failed())
		return -EFAULT;

	// Frames without the strict flag may hold an ss that means nothing to 64-bit code, so it is
	// repaired here; a frame with the flag gets exactly what it asked for.
	if (!(uc_flags & UC_STRICT_RESTORE_SS) && user_64bit_cs(regs->cs))
		force_valid_ss(regs);

	// Pending exit work steers the return to user mode off the fast system call exit, which cannot
	// reload every register just restored.
	set_thread_flag(TIF_NOTIFY_RESUME);
	return fpu__restore_sig((void *)fpstate, 0);
}

int ia32_restore_sigcontext(struct pt_regs *regs, const struct sigcontext_32 *sc)
{
	UserBatch b;
	u32 fpstate;
	u16 gs, fs, ds, es;

	current->restart_block.fn = do_no_restart_syscall;

	// Selectors go into locals and reach the CPU after the batch is known to be good, so a
	// faulting frame changes none of them. A stored 0 becomes 3, which is still a null selector.
	gs = b.get(&sc->gs) | 3;
	fs = b.get(&sc->fs) | 3;
	ds = b.get(&sc->ds) | 3;
	es = b.get(&sc->es) | 3;
	restore_common_regs(b, regs, sc);
	fpstate = b.get(&sc->fpstate);
	if (b.failed())
		return -EFAULT;

	/* A refused selector leaves the register null rather than faulting the kernel. */
	if (gs != read_seg(3))
		native_load_gs_index(gs);
	if (fs != read_seg(2))
		asm volatile("1: mov %0, %%fs\n2:\n" _ASM_EXTABLE(1b, 2b)::"r"((unsigned int)fs));
	if (ds != read_seg(0))
		asm volatile("1: mov %0, %%ds\n2:\n" _ASM_EXTABLE(1b, 2b)::"r"((unsigned int)ds));
	if (es != read_seg(1))
		asm volatile("1: mov %0, %%es\n2:\n" _ASM_EXTABLE(1b, 2b)::"r"((unsigned int)es));

	set_thread_flag(TIF_NOTIFY_RESUME);
	return fpu__restore_sig((void *)(unsigned long)fpstate, 1);
}

bool in_syscall(const struct pt_regs *regs)
{
	// Looks at the low 32 bits as a signed number, so -1 written by a 32-bit task (0xFFFFFFFF)
	// also means no system call.
	return (long)(int)regs->orig_ax >= 0;
}

long syscall_result(const struct pt_regs *regs)
{
	// A 32-bit ax is not sign-extended: -512 is held as 0xFFFFFE00 and would match none of the
	// negative restart codes unless widened through int.
	if (current->thread_info.status & (THREAD_STATUS_COMPAT | THREAD_STATUS_I386_REGS_POKED))
		return (long)(int)regs->ax;
	return (long)regs->ax;
}

bool is_ia32_frame(const struct ksignal *ksig)
{
	// The ABI is that under which the handler was registered, not the mode of the code being
	// interrupted.
	return (ksig->ka.sa.sa_flags & SA_IA32_ABI) != 0;
}

bool is_x32_frame(const struct ksignal *ksig)
{
	return (ksig->ka.sa.sa_flags & SA_X32_ABI) != 0;
}

} // namespace

extern "C" {

int setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	sigset_t *set = sigmask_to_save();
	unsigned long fpstate = 0;
	struct rt_sigframe *frame;
	UserBatch b;

	// 32-bit handlers have two layouts, chosen by SA_SIGINFO; x32 and 64-bit handlers have one
	// each, with siginfo optional inside it.
	if (is_ia32_frame(ksig)) {
		if (ksig->ka.sa.sa_flags & SA_SIGINFO)
			return ia32_setup_rt_frame(ksig, set, regs);
		return ia32_setup_frame(ksig, set, regs);
	}
	if (is_x32_frame(ksig))
		return x32_setup_rt_frame(ksig, set, regs);

	frame = (struct rt_sigframe *)get_sigframe(&ksig->ka, regs, sizeof(*frame), &fpstate);
	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;
	if ((ksig->ka.sa.sa_flags & SA_SIGINFO) && copy_siginfo_to_user(&frame->info, &ksig->info))
		return -EFAULT;

	b.put(&frame->uc.uc_flags, UC_SIGCONTEXT_SS | (boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0) |
					   (user_64bit_cs(regs->cs) ? UC_STRICT_RESTORE_SS : 0));
	b.put(&frame->uc.uc_link, 0);
	save_altstack_64(b, &frame->uc.uc_stack);
	/* 64-bit handlers must come with their own way back. */
	if (ksig->ka.sa.sa_flags & SA_RESTORER)
		b.put(&frame->pretcode, (unsigned long)ksig->ka.sa.sa_restorer);
	else
		b.fail();
	setup_sigcontext(b, &frame->uc.uc_mcontext, fpstate, regs, set->sig[0]);
	b.put(&frame->uc.uc_sigmask, set->sig[0]);
	if (b.failed())
		return -EFAULT;

	regs->di = (unsigned long)ksig->sig;
	// A handler called without a prototype may read al as the number of vector registers used for
	// arguments; there are none.
	regs->ax = 0;
	regs->si = (unsigned long)&frame->info;
	regs->dx = (unsigned long)&frame->uc;
	regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
	regs->sp = (unsigned long)frame;
	regs->cs = __USER_CS;
	// Unlike the other builders, this keeps the interrupted ss if it is usable and replaces it
	// otherwise.
	force_valid_ss(regs);
	return 0;
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	bool stepping;
	int failed;

	// Must precede building the frame, which saves ax and ip. Codes not listed are ordinary
	// results and stay as they are.
	if (in_syscall(regs)) {
		switch (syscall_result(regs)) {
		// With a handler to run, these two end in -EINTR even under SA_RESTART.
		case -ERESTART_RESTARTBLOCK:
		case -ERESTARTNOHAND:
			regs->ax = (unsigned long)-EINTR;
			break;
		case -ERESTARTSYS:
			if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
				regs->ax = (unsigned long)-EINTR;
				break;
			}
			[[fallthrough]];
		case -ERESTARTNOINTR:
			// Puts the call number back and steps over the two-byte system call instruction, so
			// the call is issued again once the handler has returned.
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		}
	}

	stepping = test_thread_flag(TIF_SINGLESTEP);
	// Stepping is turned off before the flags are saved, so a debugger's trap flag does not leak
	// into the frame; signal_setup_done is told about it afterwards.
	if (stepping)
		user_disable_single_step(current);

	failed = setup_rt_frame(ksig, regs) < 0;
	if (!failed) {
		/* The handler starts with a clean direction flag, no trap and a fresh FPU. */
		regs->flags &= ~(EFLAGS_DF | EFLAGS_RF | EFLAGS_TF);
		// Safe to reset now because the old FPU state is already in the frame, from where
		// sigreturn reloads it.
		if (task_has_fpu())
			fpu__clear(&current->thread.fpu);
	}
	signal_setup_done(failed, ksig, stepping);
}

void do_signal(struct pt_regs *regs)
{
	struct ksignal ksig;

	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs);
		return;
	}

	// No handler will run, so the program must not notice the interruption: even -ERESTARTNOHAND,
	// an -EINTR in handle_signal, is restarted.
	if (in_syscall(regs)) {
		switch (syscall_result(regs)) {
		case -ERESTARTNOHAND:
		case -ERESTARTSYS:
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		case -ERESTART_RESTARTBLOCK:
			// The original call is not repeated with its old arguments; restart_syscall resumes it
			// through the restart block. An x32 task keeps its marker bit, giving 219 |
			// __X32_SYSCALL_BIT.
			if (current->thread_info.status & THREAD_STATUS_COMPAT)
				regs->ax = IA32_NR_restart_syscall;
			else
				regs->ax = NR_restart_syscall | (regs->orig_ax & __X32_SYSCALL_BIT);
			regs->ip -= 2;
			break;
		}
	}

	// Reached when no handler was set up, so there is no frame to carry the old mask and it is put
	// back here.
	if (current->restore_sigmask) {
		current->restore_sigmask = 0;
		set_current_blocked(&current->saved_sigmask);
	}
}

void signal_fault(struct pt_regs *regs, void *frame, const char *where)
{
	struct task_struct *me = current;

	if (show_unhandled_signals && __ratelimit(&bad_frame_ratelimit)) {
		// A bad frame in process 1 is logged at emergency level, as losing that process brings the
		// system down.
		if (task_pid_nr(me) > 1)
			printk(KERN_INFO "%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx", me->comm, me->pid,
			       where, frame, regs->ip, regs->sp, regs->orig_ax);
		else
			printk(KERN_EMERG "%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx", me->comm, me->pid,
			       where, frame, regs->ip, regs->sp, regs->orig_ax);
		print_vma_addr(KERN_CONT " in ", regs->ip);
		printk(KERN_CONT "\n");
	}
	// Outside the logging condition: the signal is sent even when the report is switched off or
	// rate limited.
	force_sig(SIGSEGV, me);
}

long do_rt_sigreturn(struct pt_regs *regs)
{
	// The handler's ret has popped pretcode, so the frame starts one word below the current sp.
	struct rt_sigframe *frame = (struct rt_sigframe *)(regs->sp - sizeof(long));
	sigset_t set;
	u64 mask, uc_flags;

	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (__get_user(mask, &frame->uc.uc_sigmask) || __get_user(uc_flags, &frame->uc.uc_flags))
		goto badframe;

	// The mask goes in before the registers are read, so it stays changed even if a later step
	// finds the frame bad.
	siginitset(&set, mask);
	set_current_blocked(&set);

	if (restore_sigcontext(regs, &frame->uc.uc_mcontext, uc_flags))
		goto badframe;
	if (restore_altstack(&frame->uc.uc_stack))
		goto badframe;
	// The system call exit stores the return value in ax, so handing back the restored ax keeps it
	// from being overwritten.
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame, "rt_sigreturn");
	return 0;
}

long sys_rt_sigreturn(void)
{
	return do_rt_sigreturn(current_pt_regs());
}

long sys32_x32_rt_sigreturn(void)
{
	struct pt_regs *regs = current_pt_regs();
	// pretcode is 8 bytes in the x32 frame too, hence the same distance as for 64-bit.
	struct rt_sigframe_x32 *frame = (struct rt_sigframe_x32 *)(regs->sp - 8);
	sigset_t set;
	u32 mask[2], uc_flags;

	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (__get_user(mask[0], &frame->uc.uc_sigmask[0]) || __get_user(mask[1], &frame->uc.uc_sigmask[1]) ||
	    __get_user(uc_flags, &frame->uc.uc_flags))
		goto badframe;

	siginitset(&set, mask[0] | ((u64)mask[1] << 32));
	set_current_blocked(&set);

	if (restore_sigcontext(regs, &frame->uc.uc_mcontext, uc_flags))
		goto badframe;
	if (compat_restore_altstack(&frame->uc.uc_stack))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame, "x32 rt_sigreturn");
	return 0;
}

long sys32_sigreturn(void)
{
	struct pt_regs *regs = current_pt_regs();
	// By now both pretcode and the sig argument are off the stack, 4 bytes each; the siginfo
	// variant below leaves sig in place and steps back 4.
	struct sigframe_ia32 *frame = (struct sigframe_ia32 *)(regs->sp - 8);
	sigset_t set;
	u32 oldmask, extramask;

	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (__get_user(oldmask, &frame->sc.oldmask) || __get_user(extramask, &frame->extramask))
		goto badframe;

	siginitset(&set, oldmask | ((u64)extramask << 32));
	set_current_blocked(&set);

	if (ia32_restore_sigcontext(regs, &frame->sc))
		goto badframe;
	// The cast keeps the upper half of ax clear, as a 32-bit register value has it. This layout
	// has no alternate stack record, so none is restored.
	return (long)(u32)regs->ax;

badframe:
	signal_fault(regs, frame, "32bit sigreturn");
	return 0;
}

long sys32_rt_sigreturn(void)
{
	struct pt_regs *regs = current_pt_regs();
	struct rt_sigframe_ia32 *frame = (struct rt_sigframe_ia32 *)(regs->sp - 4);
	sigset_t set;
	u32 mask[2];

	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (__get_user(mask[0], &frame->uc.uc_sigmask[0]) || __get_user(mask[1], &frame->uc.uc_sigmask[1]))
		goto badframe;

	siginitset(&set, mask[0] | ((u64)mask[1] << 32));
	set_current_blocked(&set);

	// The alternate stack settings are restored after this, once the register context has proved
	// readable.
	if (ia32_restore_sigcontext(regs, &frame->uc.uc_mcontext))
		goto badframe;
	if (compat_restore_altstack(&frame->uc.uc_stack))
		goto badframe;
	return (long)(u32)regs->ax;

badframe:
	signal_fault(regs, frame, "32bit rt sigreturn");
	return 0;
}

} // extern "C"
