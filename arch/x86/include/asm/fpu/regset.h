/*
 * The FPU slots of the ptrace register views: the 32-bit x87 environment,
 * the FXSAVE image and the XSAVE image in standard layout.
 */
#pragma once
#include <varno/regset.h>

struct pt_regs;

/* The FNSAVE environment plus registers, as 32-bit tracers and core dumps see it. */
struct user_i387_ia32_struct {
	u32 cwd;
	u32 swd;
	u32 twd;
	u32 fip;
	u32 fcs;
	u32 foo;
	u32 fos;
	u32 st_space[20];
};
static_assert(sizeof(struct user_i387_ia32_struct) == 108);

#ifdef __cplusplus
extern "C" {
#endif

user_regset_active_fn regset_fpregs_active, regset_xregset_fpregs_active;
user_regset_get_fn fpregs_get, xfpregs_get, xstateregs_get;
user_regset_set_fn fpregs_set, xfpregs_set, xstateregs_set;

int dump_fpu(struct pt_regs *regs, struct user_i387_ia32_struct *fpstate);
void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk);
void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_ia32_struct *env);

#ifdef __cplusplus
}
#endif
