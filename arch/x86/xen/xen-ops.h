/* What the pieces of a Xen guest's x86 support call of each other. */
#pragma once

#include <varno/types.h>
#include <varno/irqreturn.h>

struct pt_regs;
struct clocksource;
struct clock_event_device;
struct notifier_block;
struct timespec64;
struct vcpu_runstate_info;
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

u64 xen_clocksource_read(void);
u64 xen_clocksource_get_cycles(struct clocksource *cs);
unsigned long xen_tsc_khz(void);
void xen_read_wallclock(struct timespec64 *ts);
void xen_get_wallclock(struct timespec64 *now);
int xen_set_wallclock(const struct timespec64 *now);
int xen_pvclock_gtod_notify(struct notifier_block *nb, unsigned long was_set, void *priv);
int xen_timerop_shutdown(struct clock_event_device *evt);
int xen_timerop_set_next_event(unsigned long delta, struct clock_event_device *evt);
int xen_vcpuop_shutdown(struct clock_event_device *evt);
int xen_vcpuop_set_oneshot(struct clock_event_device *evt);
int xen_vcpuop_set_next_event(unsigned long delta, struct clock_event_device *evt);
irqreturn_t xen_timer_interrupt(int irq, void *dev_id);
void xen_setup_timer(int cpu);
void xen_teardown_timer(int cpu);
void xen_setup_cpu_clockevents(void);
void xen_hvm_setup_cpu_clockevents(void);
void xen_timer_resume(void);
void xen_time_init(void);
void xen_init_time_ops(void);
void xen_hvm_init_time_ops(void);
void xen_setup_runstate_info(int cpu);
void xen_get_runstate_snapshot_cpu(struct vcpu_runstate_info *res, unsigned int cpu);
void xen_get_runstate_snapshot(struct vcpu_runstate_info *res);
void xen_manage_runstate_time(int action);
u64 xen_steal_clock(int cpu);
bool xen_vcpu_stolen(int vcpu);

/* IPIs as event channels. */
struct cpumask;
void xen_send_IPI_mask(const struct cpumask *mask, int vector);
void xen_send_IPI_all(int vector);
void xen_send_IPI_self(int vector);
void xen_send_IPI_mask_allbutself(const struct cpumask *mask, int vector);
void xen_send_IPI_allbutself(int vector);
void xen_smp_send_reschedule(int cpu);
void xen_smp_send_call_function_single_ipi(int cpu);
void xen_smp_send_call_function_ipi(const struct cpumask *mask);
int xen_smp_intr_init(unsigned int cpu);
void xen_smp_intr_free(unsigned int cpu);
void xen_time_setup_guest(void);

} // extern "C"

extern const struct machine_ops xen_machine_ops;
