/* What the pieces of a Xen guest's x86 support call of each other. */
#pragma once

#include <varno/types.h>

struct pt_regs;
struct machine_ops;

extern "C" {

void xen_reboot(int reason);
void xen_restart(char *msg);
void xen_emergency_restart(void);
void xen_machine_halt(void);
void xen_machine_power_off(void);
void xen_crash_shutdown(struct pt_regs *regs);
void xen_hvm_shutdown(void);
void xen_hvm_crash_shutdown(struct pt_regs *regs);
int xen_panic_handler_init(void);

void xen_force_evtchn_callback(void);
unsigned long xen_save_fl(void);
void xen_restore_fl(unsigned long flags);
void xen_irq_disable(void);
void xen_irq_enable(void);
void xen_safe_halt(void);
void xen_halt(void);
void xen_init_irq_ops(void);

void xen_qlock_kick(int cpu);
void xen_qlock_wait(u8 *byte, u8 val);
void xen_init_lock_cpu(int cpu);
void xen_uninit_lock_cpu(int cpu);
void xen_init_spinlocks(void);

int xen_vcpu_setup(int cpu);
void xen_setup_vcpu_info_placement(void);
extern int have_vcpu_info_placement;

} // extern "C"

extern const struct machine_ops xen_machine_ops;
