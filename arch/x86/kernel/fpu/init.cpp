/*
 * FPU start-up: the boot options, the probe for a working x87 unit, the
 * per-processor enabling of FXSR/SSE/XSAVE, the MXCSR mask, the image size
 * and the choice between eager and lazy switching.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/sched.h>
#include <asm/fpu/internal.h>
#include <asm/cmdline.h>
#include <asm/tlbflush.h>

namespace {

/* The task record up to its FPU image: everything a fork must copy besides the image. */
constexpr int task_struct_size_without_fpstate = (int)offsetof(struct task_struct, thread.fpu.state);

} // namespace

extern "C" {

/* Bytes of a task record in use: the record without its FPU image, plus the image. */
int arch_task_struct_size = task_struct_size_without_fpstate + FXSAVE_SIZE;

} // extern "C"

namespace {

/* eager switching unless "eagerfpu=off" */
constinit bool eagerfpu_disabled;

void fpu__init_cpu_generic()
{
	unsigned long cr4_mask = 0;

	if (boot_cpu_has(X86_FEATURE_FXSR))
		cr4_mask |= X86_CR4_OSFXSR;
	if (boot_cpu_has(X86_FEATURE_XMM))
		cr4_mask |= X86_CR4_OSXMMEXCPT;
	if (cr4_mask)
		cr4_set_bits(cr4_mask);

	unsigned long cr0 = fpu_read_cr0();
	cr0 &= ~(X86_CR0_TS | X86_CR0_EM);
	if (!boot_cpu_has(X86_FEATURE_FPU))
		cr0 |= X86_CR0_EM;
	paravirt_write_cr0(cr0);

	/* A clean unit: the old state of a warm reset must not leak. */
	if (boot_cpu_has(X86_FEATURE_FPU))
		asm volatile("fninit");
}

/* Boot options: each clears a processor-feature flag for good. */
void __init fpu__init_parse_early_param()
{
	char arg[8];

	if (cmdline_find_option(boot_command_line, "eagerfpu", arg, sizeof(arg)) > 0 && !strcmp(arg, "off")) {
		eagerfpu_disabled = true;
		setup_clear_cpu_cap(X86_FEATURE_MPX);
	}
	if (cmdline_find_option_bool(boot_command_line, "no387"))
		setup_clear_cpu_cap(X86_FEATURE_FPU);
	if (cmdline_find_option_bool(boot_command_line, "nofxsr")) {
		setup_clear_cpu_cap(X86_FEATURE_FXSR);
		setup_clear_cpu_cap(X86_FEATURE_FXSR_OPT);
		setup_clear_cpu_cap(X86_FEATURE_XMM);
	}
	if (cmdline_find_option_bool(boot_command_line, "noxsave"))
		fpu__xstate_clear_all_cpu_caps();
	if (cmdline_find_option_bool(boot_command_line, "noxsaveopt"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	if (cmdline_find_option_bool(boot_command_line, "noxsaves"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);
}

/* Is there a working x87 unit? Force-cleared "fpu" is believed without asking. */
void __init fpu__init_system_early_generic(struct cpuinfo_x86 *c)
{
	unsigned long cr0 = fpu_read_cr0();
	u16 fsw = 0xffff, fcw = 0xffff;

	cr0 &= ~(X86_CR0_TS | X86_CR0_EM);
	paravirt_write_cr0(cr0);

	if (!(cpu_caps_cleared[X86_FEATURE_FPU / 32] & (1U << (X86_FEATURE_FPU % 32)))) {
		asm volatile("fninit ; fnstsw %0 ; fnstcw %1" : "+m"(fsw), "+m"(fcw));
		if (fsw == 0 && (fcw & 0x103f) == 0x003f)
			set_cpu_cap(c, X86_FEATURE_FPU);
		else
			clear_cpu_cap(c, X86_FEATURE_FPU);
	}
}

void __init fpu__init_system_mxcsr()
{
	unsigned int mask = 0;

	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		static struct fxregs_state fxregs __initdata;

		asm volatile("fxsaveq %0" : "+m"(fxregs));
		mask = fxregs.mxcsr_mask;
		/* Processors that report no mask support every bit but DAZ. */
		if (mask == 0)
			mask = 0x0000ffbf;
	}
	mxcsr_feature_mask &= mask;
}

void __init fpu__init_system_generic()
{
	/* Until XSAVE says otherwise: the legacy 512-byte image. */
	fpu_kernel_xstate_size = FXSAVE_SIZE;
	fpu_user_xstate_size = FXSAVE_SIZE;
}

void __init fpu__init_task_struct_size()
{
	arch_task_struct_size = task_struct_size_without_fpstate + (int)fpu_kernel_xstate_size;
}

void __init fpu__init_system_ctx_switch()
{
	static bool on_boot_cpu __initdata = true;

	WARN_ON_ONCE(!on_boot_cpu);
	on_boot_cpu = false;

	WARN_ON_ONCE(current->thread.fpu.fpstate_active);

	/* Components whose state must be live at every switch force eager switching. */
	if (!eagerfpu_disabled || (xfeatures_mask & XFEATURE_MASK_EAGER))
		setup_force_cpu_cap(X86_FEATURE_EAGERFPU);

	pr_info("x86/fpu: Using '%s' FPU context switches.\n", use_eager_fpu() ? "eager" : "lazy");
}

} // namespace

extern "C" {

bool fpu__eagerfpu_disabled(void)
{
	return eagerfpu_disabled;
}

void fpu__init_cpu(void)
{
	fpu__init_cpu_generic();
	fpu__init_cpu_xstate();
	/* Lazy switching starts with the unit "not available" so first use traps. */
	if (use_eager_fpu())
		clts();
	else
		stts();
}

void __init fpu__init_system(struct cpuinfo_x86 *c)
{
	fpu__init_parse_early_param();
	fpu__init_system_early_generic(c);
	fpu__init_cpu();

	clts();
	fpstate_init(&init_fpstate);

	fpu__init_system_mxcsr();
	fpu__init_system_generic();
	fpu__init_system_xstate();
	fpu__init_task_struct_size();
	fpu__init_system_ctx_switch();
	/* The mode is final only now: put CR0.TS where it belongs. */
	if (use_eager_fpu())
		clts();
	else
		stts();
}

} // extern "C"
