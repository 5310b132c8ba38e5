/*
 * x86 restart, halt and power-off: the operations table behind the machine_*
 * entry points, the reset methods and the NMI shoot-down of other processors.
 */
#pragma once
#include <varno/types.h>
#include <varno/reboot.h>

struct pt_regs;

struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)(void);
};

typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);

/* machine_real_restart's type: through the BIOS. */
#define MRR_BIOS 0

extern "C" {
extern struct machine_ops machine_ops;
extern int reboot_emergency;
extern bool port_cf9_safe;
extern void (*pm_power_off)(void);

void native_machine_restart(char *cmd);
void native_machine_halt(void);
void native_machine_power_off(void);
void native_machine_shutdown(void);
void native_machine_crash_shutdown(struct pt_regs *regs);
void native_machine_emergency_restart(void);
void machine_crash_shutdown(struct pt_regs *regs);

void nmi_shootdown_cpus(nmi_shootdown_cb callback);
void run_crash_ipi_callback(struct pt_regs *regs);
void nmi_panic_self_stop(struct pt_regs *regs);
void machine_real_restart(unsigned int type);
void mach_reboot_fixups(void);
/* Start-up: the restart method of boards the default one fails on, unless "reboot=" was given. */
int reboot_init(void);

/* Firmware reset services; each returns when it could not reset. */
void acpi_reboot(void);
void efi_reboot(enum reboot_mode mode, const char *data);
bool efi_capsule_pending(int *reset_type);
bool efi_reboot_required(void);

/*
 * Processor primitives of the restart path (arch/x86/kernel/reboot_cpu.cpp),
 * kept apart so the method sequence can run against a model on the host.
 */
void reboot_write_warm_flag(u16 value);
bool reboot_cpu_vmx_enabled(void);
void reboot_cpu_vmxoff(void);
void reboot_triple_fault(void);
/*
 * Into the real-mode trampoline's restart code, which resets through the
 * BIOS; returns only when the trampoline is not set up yet.
 */
void reboot_real_mode_jump(unsigned int type);
}
