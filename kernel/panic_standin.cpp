/*
 * STAND-IN definitions of the services declared in panic_standin.h, for
 * subsystems that are not built yet. All are weak: the owner's definition
 * replaces each one without further change. Most do nothing because what
 * they serve does not exist yet (no dumpers, no crash kernel, no second
 * processor, no lockup detector, no modules, no tracer).
 */
#include <varno/atomic.h>
#include <varno/printk.h>
#include <varno/sched/clock.h>
#include <asm/io.h>
#include <asm/ptrace.h>
#include "panic_standin.h"

/* STAND-IN: no crash kernel can be loaded yet, so there is none to start. */
extern "C" __weak void __crash_kexec(struct pt_regs *regs) {}

/* STAND-IN: only the boot processor runs until SMP bring-up exists. */
extern "C" __weak void crash_smp_send_stop(void) {}

/* STAND-IN: without the crash-dump NMI callback there is nothing to serve. */
extern "C" __weak void nmi_panic_self_stop(struct pt_regs *regs)
{
	for (;;)
		cpu_relax();
}

/* STAND-IN: no lockup detectors run yet. */
extern "C" __weak void touch_nmi_watchdog(void) {}

/* STAND-IN: no module can be loaded yet. */
extern "C" __weak void print_modules(void) {}

/* STAND-IN for the oops register dump: the registers only, no stack or code. */
extern "C" __weak void show_regs(struct pt_regs *regs)
{
	printk(KERN_DEFAULT "RIP: %04lx:%016lx RSP: %04lx:%016lx EFLAGS: %08lx\n", regs->cs,
	       regs->ip, regs->ss, regs->sp, regs->flags);
	printk(KERN_DEFAULT "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_DEFAULT "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_DEFAULT "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_DEFAULT "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	printk(KERN_DEFAULT "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);
}

/* STAND-IN: no tracer exists yet. */
extern "C" __weak void disable_trace_on_warning(void) {}
extern "C" __weak void tracing_off(void) {}

/*
 * STAND-IN for the calibrated delay loop: wait on the scheduler clock; before
 * that clock runs, a write to the POST port takes about a microsecond on PC
 * chipsets (less under emulation, more under a hypervisor).
 */
extern "C" __weak void __udelay(unsigned long usecs)
{
	u64 start = local_clock();

	if (!start) {
		while (usecs--)
			native_io_delay();
		return;
	}
	while (local_clock() - start < (u64)usecs * 1000)
		cpu_relax();
}

/* STAND-IN for the reboot subsystem: no orderly shutdown, straight to the hardware. */
extern "C" __weak void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}
