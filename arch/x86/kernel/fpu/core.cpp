/*
 * Per-task FPU state: an image in memory and, while the task runs, possibly
 * the live registers. This file keeps the two consistent across first use,
 * fork, exec, exit, kernel borrowing of the registers and the debugger's
 * reads and writes of a stopped task's image.
 */
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/sched.h>
#include <asm/fpu/internal.h>
#include <asm/pkeys.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

DEFINE_TRACE(x86_fpu_state);
DEFINE_TRACE(x86_fpu_before_save);
DEFINE_TRACE(x86_fpu_after_save);
DEFINE_TRACE(x86_fpu_before_restore);
DEFINE_TRACE(x86_fpu_after_restore);
DEFINE_TRACE(x86_fpu_regs_activated);
DEFINE_TRACE(x86_fpu_regs_deactivated);
DEFINE_TRACE(x86_fpu_activate_state);
DEFINE_TRACE(x86_fpu_deactivate_state);
DEFINE_TRACE(x86_fpu_init_state);
DEFINE_TRACE(x86_fpu_dropped);
DEFINE_TRACE(x86_fpu_copy_src);
DEFINE_TRACE(x86_fpu_copy_dst);
DEFINE_TRACE(x86_fpu_xstate_check_failed);

extern "C" {

union fpregs_state init_fpstate __attribute__((aligned(64)));
unsigned int mxcsr_feature_mask = 0xffffffffu;

DEFINE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);

} // extern "C"

namespace {

/* Signal codes of SIGFPE, with the fault class the signal code keeps in the upper half. */
constexpr int si_fault_class = 3 << 16;
constexpr int fpe_fltdiv = si_fault_class | 3;
constexpr int fpe_fltovf = si_fault_class | 4;
constexpr int fpe_fltund = si_fault_class | 5;
constexpr int fpe_fltres = si_fault_class | 6;
constexpr int fpe_fltinv = si_fault_class | 7;

/* Kernel code is using the FPU registers here (also set while a task's state is loaded). */
DEFINE_PER_CPU(bool, in_kernel_fpu);

inline struct fpu *current_fpu()
{
	return &current->thread.fpu;
}

/* The interrupted kernel code was not using the registers. */
bool interrupted_kernel_fpu_idle()
{
	if (this_cpu_read(in_kernel_fpu))
		return false;
	if (use_eager_fpu())
		return true;
	return !current_fpu()->fpregs_active && (fpu_read_cr0() & X86_CR0_TS);
}

/* The interrupt arrived while the processor ran user code. */
bool interrupted_user_mode()
{
	struct pt_regs *regs = get_irq_regs();

	return regs && user_mode(regs);
}

void fpstate_activate(struct fpu *fpu)
{
	fpstate_init(&fpu->state);
	trace_x86_fpu_init_state(fpu);
	trace_x86_fpu_activate_state(fpu);
	fpu->fpstate_active = 1;
}

} // namespace

extern "C" {

/* Report a faulting save or load once per instruction; the registers are then undefined. */
void fpu_warn_insn_fault(const char *insn)
{
	static const char *warned[8];

	for (auto &w : warned) {
		if (w == insn)
			return;
		if (!w) {
			w = insn;
			break;
		}
	}
	WARN(1, "x86/fpu: %s faulted\n", insn);
}

bool irq_fpu_usable(void)
{
	return !in_interrupt() || interrupted_user_mode() || interrupted_kernel_fpu_idle();
}
EXPORT_SYMBOL(irq_fpu_usable);

void kernel_fpu_disable(void)
{
	WARN_ON_ONCE(this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, true);
}

void kernel_fpu_enable(void)
{
	WARN_ON_ONCE(!this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, false);
}

void __kernel_fpu_begin(void)
{
	struct fpu *fpu = current_fpu();

	WARN_ON_ONCE(!irq_fpu_usable());
	kernel_fpu_disable();

	if (fpu->fpregs_active) {
		/* Kept marked active: the end of the section loads them back. */
		copy_fpregs_to_fpstate(fpu);
	} else {
		this_cpu_write(fpu_fpregs_owner_ctx, (struct fpu *)nullptr);
		__fpregs_activate_hw();
	}
}
EXPORT_SYMBOL(__kernel_fpu_begin);

void __kernel_fpu_end(void)
{
	struct fpu *fpu = current_fpu();

	if (fpu->fpregs_active)
		copy_kernel_to_fpregs(&fpu->state);
	else
		__fpregs_deactivate_hw();
	kernel_fpu_enable();
}
EXPORT_SYMBOL(__kernel_fpu_end);

void kernel_fpu_begin(void)
{
	preempt_disable();
	__kernel_fpu_begin();
}
EXPORT_SYMBOL_GPL(kernel_fpu_begin);

void kernel_fpu_end(void)
{
	__kernel_fpu_end();
	preempt_enable();
}
EXPORT_SYMBOL_GPL(kernel_fpu_end);

/* Lazy mode, interrupt context: let a driver use the FPU though CR0.TS is set. */
int irq_ts_save(void)
{
	if (!preempt_count())
		return 0;
	if (fpu_read_cr0() & X86_CR0_TS) {
		clts();
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(irq_ts_save);

void irq_ts_restore(int ts_state)
{
	if (ts_state)
		stts();
}
EXPORT_SYMBOL_GPL(irq_ts_restore);

void fpu__save(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu != current_fpu());

	preempt_disable();
	trace_x86_fpu_before_save(fpu);
	if (fpu->fpregs_active)
		copy_fpregs_to_fpstate(fpu);
	trace_x86_fpu_after_save(fpu);
	preempt_enable();
}
EXPORT_SYMBOL_GPL(fpu__save);

void fpstate_init(union fpregs_state *state)
{
	memset(state, 0, fpu_kernel_xstate_size);
	if (static_cpu_has(X86_FEATURE_XSAVES))
		state->xsave.header.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | xfeatures_mask;
	state->fxsave.cwd = FPU_INIT_CWD;
	state->fxsave.mxcsr = MXCSR_DEFAULT;
}
EXPORT_SYMBOL_GPL(fpstate_init);

int fpu__copy(struct fpu *dst_fpu, struct fpu *src_fpu)
{
	dst_fpu->counter = 0;
	dst_fpu->fpregs_active = 0;
	dst_fpu->last_cpu = (unsigned int)-1;

	if (!src_fpu->fpstate_active)
		return 0;
	WARN_ON_ONCE(src_fpu != current_fpu());

	/*
	 * An optimised save leaves components in their initial state
	 * untouched: without this they would carry stale bytes of whatever
	 * the child's image held before.
	 */
	if (use_eager_fpu())
		memset(&dst_fpu->state.xsave, 0, fpu_kernel_xstate_size);

	/*
	 * Straight from the registers into the child's image. In lazy mode,
	 * when the parent's registers are not loaded, the save traps with
	 * device-not-available and fpu__restore loads them first.
	 */
	preempt_disable();
	if (!src_fpu->fpregs_active && !use_eager_fpu()) {
		/* The parent's state is only in its image. */
		memcpy(&dst_fpu->state, &src_fpu->state, fpu_kernel_xstate_size);
	} else {
		copy_fpregs_to_fpstate(dst_fpu);
	}
	preempt_enable();
	trace_x86_fpu_copy_src(src_fpu);
	trace_x86_fpu_copy_dst(dst_fpu);
	return 0;
}

void fpu__activate_curr(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu != current_fpu());

	if (!fpu->fpstate_active)
		fpstate_activate(fpu);
}
EXPORT_SYMBOL_GPL(fpu__activate_curr);

void fpu__activate_fpstate_read(struct fpu *fpu)
{
	if (fpu->fpregs_active) {
		fpu__save(fpu);
	} else if (!fpu->fpstate_active) {
		fpstate_activate(fpu);
	}
}

void fpu__activate_fpstate_write(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu == current_fpu());

	if (fpu->fpstate_active)
		__cpu_invalidate_fpregs_state(fpu);
	else
		fpstate_activate(fpu);
}

void fpu__current_fpstate_write_begin(void)
{
	struct fpu *fpu = current_fpu();

	preempt_disable();
	fpu__activate_fpstate_read(fpu);
	__cpu_invalidate_fpregs_state(fpu);
}

void fpu__current_fpstate_write_end(void)
{
	struct fpu *fpu = current_fpu();

	if (fpu->fpregs_active)
		copy_kernel_to_fpregs(&fpu->state);
	preempt_enable();
}

void fpu__restore(struct fpu *fpu)
{
	fpu__activate_curr(fpu);

	/* No kernel FPU use from interrupts while the registers are half loaded. */
	kernel_fpu_disable();
	trace_x86_fpu_before_restore(fpu);
	fpregs_activate(fpu);
	copy_kernel_to_fpregs(&fpu->state);
	fpu->counter++;
	trace_x86_fpu_after_restore(fpu);
	kernel_fpu_enable();
}
EXPORT_SYMBOL_GPL(fpu__restore);

void fpu__drop(struct fpu *fpu)
{
	preempt_disable();
	fpu->counter = 0;
	if (fpu->fpregs_active) {
		/* Pending x87 exceptions of the old program are discarded. */
		asm volatile("1: fwait\n"
			     "2:\n" _ASM_EXTABLE(1b, 2b));
		fpregs_deactivate(fpu);
	}
	fpu->fpstate_active = 0;
	trace_x86_fpu_dropped(fpu);
	preempt_enable();
}

void fpu__clear(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu != current_fpu());

	fpu__drop(fpu);
	fpu__activate_curr(fpu);
	preempt_disable();
	if (!fpu->fpregs_active)
		fpregs_activate(fpu);
	if (use_xsave())
		copy_kernel_to_xregs(&init_fpstate.xsave, ~0ULL);
	else
		copy_kernel_to_fxregs(&init_fpstate.fxsave);
	/* The reset thread starts from the initial protection-key rights. */
	copy_init_pkru_to_fpregs();
	preempt_enable();
}

int fpu__exception_code(struct fpu *fpu, int trap_nr)
{
	int err;

	if (trap_nr == X86_TRAP_MF) {
		const unsigned short cwd = fpu->state.fxsave.cwd;
		const unsigned short swd = fpu->state.fxsave.swd;

		err = swd & ~cwd;
	} else {
		/* The SIMD flags sit in bits 0-5, their masks seven bits higher. */
		const unsigned short mxcsr = (unsigned short)fpu->state.fxsave.mxcsr;

		err = ~(mxcsr >> 7) & mxcsr;
	}

	if (err & 0x001)
		return fpe_fltinv;
	if (err & 0x004)
		return fpe_fltdiv;
	if (err & 0x008)
		return fpe_fltovf;
	if (err & 0x012)
		return fpe_fltund;
	if (err & 0x020)
		return fpe_fltres;
	return 0;
}

} // extern "C"
