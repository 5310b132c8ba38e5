/*
 * The FPU slots of the ptrace register views. The target is stopped (or is
 * the current task for a core dump): reads first make its image current,
 * writes mark its registers stale so that it reloads the new image.
 */
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/sched.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/regset.h>
#include <asm/ptrace.h>

namespace {

/* Full x87 tag values (two bits per physical register). */
constexpr u32 tag_valid = 0;
constexpr u32 tag_zero = 1;
constexpr u32 tag_special = 2;
constexpr u32 tag_empty = 3;

/* One 16-byte register slot of the FXSAVE image. */
struct fxsave_reg {
	u16 significand[4];
	u16 exponent;
	u16 padding[3];
};
static_assert(sizeof(struct fxsave_reg) == 16);

/* The 10 bytes of one register in the packed x87 environment. */
struct i387_reg {
	u16 significand[4];
	u16 exponent;
};
static_assert(sizeof(struct i387_reg) == 10);

/* Fold the full tag word into the abridged one: a register is "not empty" unless its tag is 3. */
u16 twd_i387_to_fxsr(u16 twd)
{
	unsigned int tmp = (u16)~twd;

	tmp = (tmp | (tmp >> 1)) & 0x5555;
	tmp = (tmp | (tmp >> 1)) & 0x3333;
	tmp = (tmp | (tmp >> 2)) & 0x0f0f;
	tmp = (tmp | (tmp >> 4)) & 0x00ff;
	return (u16)tmp;
}

u32 twd_fxsr_to_i387(const struct fxregs_state *fxsave)
{
	const struct fxsave_reg *st = (const struct fxsave_reg *)fxsave->st_space;
	const u32 top = (fxsave->swd >> 11) & 7;
	u32 ret = 0xffff0000u;

	for (u32 i = 0; i < 8; i++) {
		u32 tag = tag_empty;

		if (fxsave->twd & (1U << i)) {
			/* The image keeps registers in stack order: slot 0 is ST(0). */
			const struct fxsave_reg *r = &st[(i - top) & 7];
			const u32 exponent = r->exponent & 0x7fff;

			if (exponent == 0x7fff) {
				tag = tag_special;
			} else if (exponent == 0) {
				const bool zero = !r->significand[0] && !r->significand[1] && !r->significand[2] &&
						  !r->significand[3];
				tag = zero ? tag_zero : tag_special;
			} else {
				tag = (r->significand[3] & 0x8000) ? tag_valid : tag_special;
			}
		}
		ret |= tag << (2 * i);
	}
	return ret;
}

inline u16 read_ds()
{
	u16 v;

	asm volatile("mov %%ds, %0" : "=r"(v));
	return v;
}

} // namespace

extern "C" {

int regset_fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return target->thread.fpu.fpstate_active ? (int)regset->n : 0;
}

int regset_xregset_fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return target->thread.fpu.fpstate_active ? (int)regset->n : 0;
}

int xfpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, void *kbuf, void __user *ubuf)
{
	struct fpu *fpu = &target->thread.fpu;

	fpu__activate_fpstate_read(fpu);
	fpstate_sanitize_xstate(fpu);
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &fpu->state.fxsave, 0, -1);
}

int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct fpu *fpu = &target->thread.fpu;
	int ret;

	fpu__activate_fpstate_write(fpu);
	fpstate_sanitize_xstate(fpu);
	ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, &fpu->state.fxsave, 0, -1);

	/* Whatever arrived: MXCSR bits the processor lacks would fault on the reload. */
	fpu->state.fxsave.mxcsr &= mxcsr_feature_mask;
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		fpu->state.xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
	return ret;
}

int xstateregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf, void __user *ubuf)
{
	struct fpu *fpu = &target->thread.fpu;
	struct xregs_state *xsave = &fpu->state.xsave;

	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return -ENODEV;
	fpu__activate_fpstate_read(fpu);
	if (using_compacted_format())
		return copyout_from_xsaves(pos, count, kbuf, ubuf, xsave);

	fpstate_sanitize_xstate(fpu);
	memcpy(&xsave->i387.sw_reserved, xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, xsave, 0, -1);
}

int xstateregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct fpu *fpu = &target->thread.fpu;
	struct xregs_state *xsave = &fpu->state.xsave;
	int ret;

	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return -ENODEV;
	/* Only whole images: a partial one would mix old and new components. */
	if (pos != 0 || count < fpu_user_xstate_size)
		return -EFAULT;

	fpu__activate_fpstate_write(fpu);
	if (using_compacted_format()) {
		ret = copyin_to_xsaves(kbuf, ubuf, xsave);
	} else {
		ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, xsave, 0, -1);
		if (!ret && xsave->header.xcomp_bv)
			ret = -EINVAL;
	}
	/* A refused or half-copied image must not be loaded: start the target afresh. */
	if (ret)
		fpstate_init(&fpu->state);

	xsave->i387.mxcsr &= mxcsr_feature_mask;
	xsave->header.xfeatures &= xfeatures_mask;
	memset(&xsave->header.reserved, 0, sizeof(xsave->header.reserved));
	return ret;
}

void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk)
{
	const struct fxregs_state *fxsave = &tsk->thread.fpu.state.fxsave;
	const struct fxsave_reg *from = (const struct fxsave_reg *)fxsave->st_space;
	struct i387_reg *to = (struct i387_reg *)env->st_space;

	env->cwd = fxsave->cwd | 0xffff0000u;
	env->swd = fxsave->swd | 0xffff0000u;
	env->twd = twd_fxsr_to_i387(fxsave);
	env->fip = (u32)fxsave->rip;
	env->foo = (u32)fxsave->rdp;
	env->fcs = (u32)task_pt_regs(tsk)->cs;
	if (tsk == current)
		env->fos = read_ds();
	else
		env->fos = tsk->thread.ds;
	env->fos |= 0xffff0000u;

	for (int i = 0; i < 8; i++)
		memcpy(&to[i], &from[i], sizeof(to[i]));
}

void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_ia32_struct *env)
{
	struct fxregs_state *fxsave = &tsk->thread.fpu.state.fxsave;
	struct fxsave_reg *to = (struct fxsave_reg *)fxsave->st_space;
	const struct i387_reg *from = (const struct i387_reg *)env->st_space;

	fxsave->cwd = (u16)env->cwd;
	fxsave->swd = (u16)env->swd;
	fxsave->twd = twd_i387_to_fxsr((u16)env->twd);
	fxsave->fop = (u16)(env->fcs >> 16);
	fxsave->rip = env->fip;
	fxsave->rdp = env->foo;

	for (int i = 0; i < 8; i++)
		memcpy(&to[i], &from[i], sizeof(from[i]));
}

int fpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
	       unsigned int count, void *kbuf, void __user *ubuf)
{
	struct fpu *fpu = &target->thread.fpu;
	struct user_i387_ia32_struct env;

	fpu__activate_fpstate_read(fpu);
	fpstate_sanitize_xstate(fpu);

	if (kbuf && pos == 0 && count == sizeof(env)) {
		convert_from_fxsr((struct user_i387_ia32_struct *)kbuf, target);
		return 0;
	}
	convert_from_fxsr(&env, target);
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &env, 0, -1);
}

int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
	       unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct fpu *fpu = &target->thread.fpu;
	struct user_i387_ia32_struct env = {};
	int ret;

	fpu__activate_fpstate_write(fpu);
	fpstate_sanitize_xstate(fpu);

	if (pos > 0 || count < sizeof(env))
		convert_from_fxsr(&env, target);
	ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, &env, 0, -1);
	/* A faulting copy leaves a half-written environment: the image keeps its old registers. */
	if (!ret)
		convert_to_fxsr(target, &env);
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		fpu->state.xsave.header.xfeatures |= XFEATURE_MASK_FP;
	return ret;
}

int dump_fpu(struct pt_regs *regs, struct user_i387_ia32_struct *ufpu)
{
	struct task_struct *tsk = current;

	if (!tsk->thread.fpu.fpstate_active)
		return 0;
	return !fpregs_get(tsk, nullptr, 0, sizeof(struct user_i387_ia32_struct), ufpu, nullptr);
}
EXPORT_SYMBOL(dump_fpu);

} // extern "C"
