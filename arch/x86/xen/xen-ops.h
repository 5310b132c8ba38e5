/* What the pieces of a Xen guest's x86 support call of each other. */
#pragma once

#include <varno/types.h>
#include <varno/irqreturn.h>
#include <asm/pgtable_types.h>
#include <varno/cpumask.h>

struct pt_regs;
struct mm_struct;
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

/* Processor operations of a PV guest. */
struct desc_ptr;
struct desc_struct;
struct gate_desc;
struct thread_struct;
struct tss_struct;
struct trap_info;
struct pv_cpu_ops;
unsigned long xen_read_cr0(void);
void xen_write_cr0(unsigned long cr0);
void xen_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx);
bool xen_check_mwait(void);
void xen_init_cpuid_mask(void);
u64 xen_read_msr_safe(u32 msr, int *err);
int xen_write_msr_safe(u32 msr, u32 low, u32 high);
void xen_load_gdt(const struct desc_ptr *dtr);
void xen_write_gdt_entry(struct desc_struct *dt, int entry, const void *desc, int type);
void xen_write_ldt_entry(struct desc_struct *dt, int entry, const void *desc);
void xen_set_ldt(const void *addr, unsigned entries);
void xen_alloc_ldt(struct desc_struct *ldt, unsigned entries);
void xen_free_ldt(struct desc_struct *ldt, unsigned entries);
void xen_load_tls(struct thread_struct *t, unsigned int cpu);
void xen_load_gs_index(unsigned int idx);
void xen_load_idt(const struct desc_ptr *desc);
void xen_convert_trap_info(const struct desc_ptr *desc, struct trap_info *traps);
void xen_copy_trap_info(struct trap_info *traps);
void xen_write_idt_entry(struct gate_desc *dt, int entrynum, const struct gate_desc *g);
void xen_load_sp0(struct tss_struct *tss, struct thread_struct *thread);
void xen_set_iopl_mask(unsigned mask);
/* Gives a page and its direct-map alias the protection (the LDT pages: read-only while in use). */
void set_aliased_prot(void *v, pgprot_t prot);
unsigned char xen_get_nmi_reason(void);
void xen_setup_gdt(int cpu);
extern struct pv_cpu_ops xen_cpu_ops;
/* Fills xen_cpu_ops: the Xen operations over the native ones a PV guest keeps. */
void xen_fill_cpu_ops(void);
extern u32 cpuid_leaf1_edx_mask, cpuid_leaf1_ecx_mask, cpuid_leaf1_ecx_set_mask;
extern u32 cpuid_leaf5_ecx_val, cpuid_leaf5_edx_val;
/* CPU 0's GDT page at start-up, made writable again once it switched for good. */
extern void *xen_initial_gdt;

/* Entry points Xen enters the guest through (exceptions on the current stack, events). */
void xen_debug(void);
void xen_int3(void);
void xen_stack_segment(void);
void xen_hypervisor_callback(void);
void xen_failsafe_callback(void);
void xen_adjust_exception_frame(void);
void xen_iret(void);
void xen_sysret64(void);
/* System-call entries: Xen's callback frame made into the processor's, then the native entry. */
void xen_syscall_target(void);
void xen_syscall32_target(void);
void xen_sysenter_target(void);
/* Registered at start-up and by each vCPU brought up. */
void xen_enable_sysenter(void);
void xen_enable_syscall(void);
void xen_arch_setup(void);
/* The memory map from Xen's, for a PV and for an auto-translated guest; "Xen". */
const char *xen_memory_setup(void);
const char *xen_auto_xlated_memory_setup(void);
/* Moves the frames queued behind non-RAM ranges, once the page allocator works. */
void xen_remap_memory(void);
/* HVM: the page-table teardown notice and the crash kernel's RAM test. */
void xen_hvm_init_mmu_ops(void);
void xen_hvm_exit_mmap(struct mm_struct *mm);
int xen_oldmem_pfn_is_ram(unsigned long pfn);
/* Physical ranges against Xen's map: reserved unless inside one RAM entry; a free, now reserved, area or 0. */
bool xen_is_e820_reserved(phys_addr_t start, phys_addr_t size);
phys_addr_t xen_find_free_area(phys_addr_t size);
/* The interrupt-flag routines copied over their call sites: start, end and relocation labels. */
extern const char xen_irq_enable_direct[], xen_irq_enable_direct_end[], xen_irq_enable_direct_reloc[];
extern const char xen_irq_disable_direct[], xen_irq_disable_direct_end[], xen_irq_disable_direct_reloc[];
extern const char xen_save_fl_direct[], xen_save_fl_direct_end[], xen_save_fl_direct_reloc[];
extern const char xen_restore_fl_direct[], xen_restore_fl_direct_end[], xen_restore_fl_direct_reloc[];
unsigned xen_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len);
struct pt_regs;
void xen_do_hypervisor_callback(struct pt_regs *regs);

/* Shared info and the local APIC. */
void xen_setup_shared_info(void);
void xen_hvm_init_shared_info(void);
u32 xen_apic_read(u32 reg);
void xen_apic_write(u32 reg, u32 val);
unsigned int xen_io_apic_read(unsigned int apic, unsigned int reg);
void xen_init_apic(void);
void xen_apic_check(void);

/* HVM guests: detection, start-up, emulated-device unplug. */
struct cpuinfo_x86;
extern bool xen_nopv;
u32 xen_platform(void);
bool xen_hvm_need_lapic(void);
void xen_set_cpu_features(struct cpuinfo_x86 *c);
void xen_pin_vcpu(int cpu);
void xen_hvm_guest_init(void);
void xen_unplug_emulated_devices(void);
int parse_xen_emul_unplug(char *arg);
extern int xen_emul_unplug;

/* The initial domain's firmware hand-over. */
struct dom0_vga_console_info;
void xen_init_vga(const struct dom0_vga_console_info *info, size_t size);
void xen_boot_params_init_edd(void);
void xen_dom0_set_legacy_features(void);
void xen_dom0_boot_setup(struct start_info *si);

/* PVH guests: what each vCPU sets up first. */
void xen_pvh_early_cpu_init(int cpu, bool secondary);
void xen_pvh_set_cr_flags(int cpu);
void xen_pvh_secondary_vcpu_init(int cpu);

/* Secondary vCPUs. */
void xen_smp_init(void);
void xen_hvm_smp_init(void);
void cpu_bringup_and_idle(int cpu);
int xen_cpuhp_setup(void);
int xen_cpu_up_prepare(unsigned int cpu);
int xen_cpu_dead(unsigned int cpu);
int xen_cpu_up_online(unsigned int cpu);
extern cpumask_var_t xen_cpu_initialized_map;

} // extern "C"

extern const struct machine_ops xen_machine_ops;

/* The three TLS descriptors of a CPU's GDT as last loaded. */
#include <asm/desc.h>
struct tls_descs {
	struct desc_struct desc[3];
};
