/*
 * FPU state internals: the save and load instructions, the per-processor
 * ownership of the registers and the context-switch steps. Everything that
 * touches the registers runs with preemption disabled.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/bug.h>
#include <asm/fpu/types.h>
#include <asm/fpu/api.h>
#include <asm/fpu/xstate.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/extable.h>
#include <asm/paravirt.h>
#include <asm/alternative.h>
#include <varno/trace_events_fpu.h>

struct task_struct;

#define X86_CR0_EM 0x4UL
#define X86_CR0_TS 0x8UL

/* Initial x87 control word and MXCSR: all exceptions masked, round to nearest. */
#define FPU_INIT_CWD   0x37F
#define MXCSR_DEFAULT  0x1F80

#ifdef __cplusplus
extern "C" {
#endif

extern union fpregs_state init_fpstate;
extern unsigned int mxcsr_feature_mask;
extern int arch_task_struct_size;

/* The fpu whose state this processor's registers hold, or null. */
DECLARE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);

void fpstate_init(union fpregs_state *state);
void fpu__activate_curr(struct fpu *fpu);
void fpu__activate_fpstate_read(struct fpu *fpu);
void fpu__activate_fpstate_write(struct fpu *fpu);
void fpu__current_fpstate_write_begin(void);
void fpu__current_fpstate_write_end(void);
void fpu__save(struct fpu *fpu);
void fpu__restore(struct fpu *fpu);
int fpu__copy(struct fpu *dst_fpu, struct fpu *src_fpu);
void fpu__drop(struct fpu *fpu);
void fpu__clear(struct fpu *fpu);
int fpu__exception_code(struct fpu *fpu, int trap_nr);

void fpu__init_cpu(void);
void fpu__init_system(struct cpuinfo_x86 *c);
void fpu__init_system_xstate(void);
void fpu__init_cpu_xstate(void);
void fpu__resume_cpu(void);
/* "eagerfpu=off" was given. */
bool fpu__eagerfpu_disabled(void);

/* Save/load fault reporting, once per instruction site. */
void fpu_warn_insn_fault(const char *insn);

#ifdef __cplusplus
}
#endif

/*
 * The feature tests of the register save, load and switch steps: a site
 * the start-up patching turns into a jump or a fall-through, and a test
 * of the boot processor's bit until then. Every bit tested here is settled
 * during the boot processor's identification, before that patching.
 */
template <u16 bit>
static __always_inline bool fpu_feature(void)
{
	return alt_feature_test<bit>(boot_cpu_data.x86_capability);
}

/* The eager-switching decision of start-up, as a processor-feature flag. */
static __always_inline bool use_eager_fpu(void)
{
	return fpu_feature<X86_FEATURE_EAGERFPU>();
}

static __always_inline bool use_xsaveopt(void)
{
	return fpu_feature<X86_FEATURE_XSAVEOPT>();
}

static __always_inline bool use_xsave(void)
{
	return fpu_feature<X86_FEATURE_XSAVE>();
}

static __always_inline bool use_fxsr(void)
{
	return fpu_feature<X86_FEATURE_FXSR>();
}

static __always_inline bool use_xsaves(void)
{
	return fpu_feature<X86_FEATURE_XSAVES>();
}

/* CR0.TS: with it set the next FPU instruction traps (lazy switching only). */
static inline unsigned long fpu_read_cr0(void)
{
	return paravirt_read_cr0();
}

static inline void stts(void)
{
	paravirt_write_cr0(paravirt_read_cr0() | X86_CR0_TS);
}

static inline void clts(void)
{
	paravirt_clts();
}

static inline void __fpu_disable(void)
{
	if (!use_eager_fpu())
		stts();
}

static inline void __fpu_enable(void)
{
	if (!use_eager_fpu())
		clts();
}

/*
 * The instructions. Each returns 0, or -1 when it faulted (the exception
 * table skips the clearing of the result).
 */
static inline int copy_fxregs_to_kernel_err(struct fxregs_state *fx)
{
	int err;

	asm volatile("movl $-1, %[err]\n"
		     "1: fxsaveq %[fx]\n"
		     "   xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err), [fx] "=m"(*fx));
	return err;
}

static inline int copy_kernel_to_fxregs_err(const struct fxregs_state *fx)
{
	int err;

	asm volatile("movl $-1, %[err]\n"
		     "1: fxrstorq %[fx]\n"
		     "   xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE(1b, 2b)
		     : [err] "=&r"(err)
		     : [fx] "m"(*fx));
	return err;
}

#define XSTATE_SAVE_OP(name, insn)                                              \
	static inline int name(struct xregs_state *xs, u64 mask)                \
	{                                                                       \
		u32 lmask = (u32)mask, hmask = (u32)(mask >> 32);               \
		int err;                                                        \
		asm volatile("movl $-1, %[err]\n"                               \
			     "1: " insn " %[xs]\n"                              \
			     "   xorl %[err], %[err]\n"                         \
			     "2:\n" _ASM_EXTABLE(1b, 2b)                        \
			     : [err] "=&r"(err), [xs] "+m"(*xs)                 \
			     : "a"(lmask), "d"(hmask)                           \
			     : "memory");                                       \
		return err;                                                     \
	}

#define XSTATE_LOAD_OP(name, insn)                                              \
	static inline int name(const struct xregs_state *xs, u64 mask)          \
	{                                                                       \
		u32 lmask = (u32)mask, hmask = (u32)(mask >> 32);               \
		int err;                                                        \
		asm volatile("movl $-1, %[err]\n"                               \
			     "1: " insn " %[xs]\n"                              \
			     "   xorl %[err], %[err]\n"                         \
			     "2:\n" _ASM_EXTABLE(1b, 2b)                        \
			     : [err] "=&r"(err)                                 \
			     : [xs] "m"(*xs), "a"(lmask), "d"(hmask)            \
			     : "memory");                                       \
		return err;                                                     \
	}

XSTATE_SAVE_OP(xsave_err, "xsave64")
XSTATE_SAVE_OP(xsaveopt_err, "xsaveopt64")
XSTATE_SAVE_OP(xsaves_err, "xsaves64")
XSTATE_LOAD_OP(xrstor_err, "xrstor64")
XSTATE_LOAD_OP(xrstors_err, "xrstors64")

#undef XSTATE_SAVE_OP
#undef XSTATE_LOAD_OP

static inline void copy_fxregs_to_kernel(struct fpu *fpu)
{
	if (unlikely(copy_fxregs_to_kernel_err(&fpu->state.fxsave)))
		fpu_warn_insn_fault("fxsave");
}

static inline void copy_kernel_to_fxregs(const struct fxregs_state *fx)
{
	if (unlikely(copy_kernel_to_fxregs_err(fx)))
		fpu_warn_insn_fault("fxrstor");
}

/* Start-up only: before the alternatives are patched, with the plain forms chosen directly. */
static inline void copy_xregs_to_kernel_booting(struct xregs_state *xs)
{
	int err = use_xsaves() ? xsaves_err(xs, ~0ULL) : xsave_err(xs, ~0ULL);

	if (unlikely(err))
		fpu_warn_insn_fault("xsave (boot)");
}

static inline void copy_kernel_to_xregs_booting(const struct xregs_state *xs)
{
	int err = use_xsaves() ? xrstors_err(xs, ~0ULL) : xrstor_err(xs, ~0ULL);

	if (unlikely(err))
		fpu_warn_insn_fault("xrstor (boot)");
}

static inline void copy_xregs_to_kernel(struct xregs_state *xs)
{
	int err;

	/* The instruction choice belongs to patched code; before patching, plain XSAVE. */
	if (WARN_ON(!alternatives_patched))
		err = xsave_err(xs, ~0ULL);
	else if (use_xsaves())
		err = xsaves_err(xs, ~0ULL);
	else if (use_xsaveopt())
		err = xsaveopt_err(xs, ~0ULL);
	else
		err = xsave_err(xs, ~0ULL);
	if (unlikely(err))
		fpu_warn_insn_fault("xsave");
}

static inline void copy_kernel_to_xregs(const struct xregs_state *xs, u64 mask)
{
	int err = use_xsaves() ? xrstors_err(xs, mask) : xrstor_err(xs, mask);

	if (unlikely(err))
		fpu_warn_insn_fault("xrstor");
}

/* Save the live registers into fpu's image; they stay live. */
static inline void copy_fpregs_to_fpstate(struct fpu *fpu)
{
	if (likely(use_xsave()))
		copy_xregs_to_kernel(&fpu->state.xsave);
	else
		copy_fxregs_to_kernel(fpu);
}

/*
 * Processors that leave the x87 instruction and data pointers alone when
 * the image has no pending exception: clear them with a harmless load.
 * Any integer at the stack top will do (the image loaded next replaces
 * the register it lands in), so nothing is stored there first.
 */
static inline void fpu_clear_leaked_pointers(void)
{
	if (unlikely(fpu_feature<X86_BUG_FXSAVE_LEAK>())) {
		asm volatile("fnclex\n\t"
			     "emms\n\t"
			     "fildl (%%rsp)" : :);
	}
}

static inline void __copy_kernel_to_fpregs(const union fpregs_state *fpstate)
{
	if (use_xsave())
		copy_kernel_to_xregs(&fpstate->xsave, ~0ULL);
	else
		copy_kernel_to_fxregs(&fpstate->fxsave);
}

static inline void copy_kernel_to_fpregs(const union fpregs_state *fpstate)
{
	fpu_clear_leaked_pointers();
	__copy_kernel_to_fpregs(fpstate);
}

/* Ownership of this processor's registers. */
static inline void __fpregs_deactivate_hw(void)
{
	__fpu_disable();
}

static inline void __fpregs_activate_hw(void)
{
	__fpu_enable();
}

static inline void __fpregs_deactivate(struct fpu *fpu)
{
	fpu->fpregs_active = 0;
	this_cpu_write(fpu_fpregs_owner_ctx, (struct fpu *)nullptr);
	trace_x86_fpu_regs_deactivated(fpu);
}

/* Inline: the context switch marks next's registers live with it. */
static __always_inline void __fpregs_activate(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu->fpregs_active);
	fpu->fpregs_active = 1;
	this_cpu_write(fpu_fpregs_owner_ctx, fpu);
	trace_x86_fpu_regs_activated(fpu);
}

static inline void fpregs_activate(struct fpu *fpu)
{
	__fpregs_activate_hw();
	__fpregs_activate(fpu);
}

static inline void fpregs_deactivate(struct fpu *fpu)
{
	__fpregs_deactivate(fpu);
	__fpregs_deactivate_hw();
}

static inline int fpregs_state_valid(struct fpu *fpu, unsigned int cpu)
{
	return fpu == this_cpu_read(fpu_fpregs_owner_ctx) && cpu == fpu->last_cpu;
}

/* The image was changed behind the registers' back: force a reload. */
static inline void __cpu_invalidate_fpregs_state(struct fpu *fpu)
{
	fpu->last_cpu = (unsigned int)-1;
}

/*
 * Context switch, first half (interrupts off, before the stack switch):
 * save prev's live registers and decide whether next's state is loaded now
 * (preload) or left to the first-use trap.
 */
typedef struct {
	char preload;
} fpu_switch_t;

static inline fpu_switch_t switch_fpu_prepare(struct fpu *old_fpu, struct fpu *new_fpu, int cpu)
{
	fpu_switch_t fpu;

	fpu.preload = new_fpu->fpstate_active && (use_eager_fpu() || new_fpu->counter > 5);

	if (old_fpu->fpregs_active) {
		copy_fpregs_to_fpstate(old_fpu);
		/* The owner context stays: prev may come back here with its registers intact. */
		old_fpu->last_cpu = (unsigned int)cpu;
		old_fpu->fpregs_active = 0;
		trace_x86_fpu_regs_deactivated(old_fpu);

		if (fpu.preload) {
			new_fpu->counter++;
			__fpregs_activate(new_fpu);
			__builtin_prefetch(&new_fpu->state);
		} else {
			__fpregs_deactivate_hw();
		}
	} else {
		old_fpu->counter = 0;
		__cpu_invalidate_fpregs_state(old_fpu);
		if (fpu.preload) {
			new_fpu->counter++;
			if (fpregs_state_valid(new_fpu, (unsigned int)cpu))
				fpu.preload = 0;
			else
				__builtin_prefetch(&new_fpu->state);
			fpregs_activate(new_fpu);
		}
	}
	return fpu;
}

/* Second half, after the stack switch: load next's image when preload stayed set. */
static inline void switch_fpu_finish(struct fpu *new_fpu, fpu_switch_t fpu_switch)
{
	if (fpu_switch.preload)
		copy_kernel_to_fpregs(&new_fpu->state);
}
