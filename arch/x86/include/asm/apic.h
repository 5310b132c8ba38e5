/*
 * The local APIC: the driver operations table every caller goes through, the
 * register accessors built on it, and the local-APIC core's state and entry
 * points (arch/x86/kernel/apic/).
 *
 * Code outside the APIC drivers never tests the addressing mode itself: it
 * reads and writes registers with apic_read()/apic_write(), ends interrupts
 * with ack_APIC_irq() and sends IPIs through apic->send_IPI_*.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/printk.h>
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <asm/apicdef.h>
#include <asm/fixmap.h>

#ifndef MAX_LOCAL_APIC
#define MAX_LOCAL_APIC 32768
#endif

/* One bit per physical APIC ID. */
struct physid_mask {
	unsigned long mask[BITS_TO_LONGS(MAX_LOCAL_APIC)];
};
typedef struct physid_mask physid_mask_t;

#define physid_set(physid, map)		set_bit((physid), (map).mask)
#define physid_clear(physid, map)	clear_bit((physid), (map).mask)
#define physid_isset(physid, map)	test_bit((physid), (map).mask)
#define physids_clear(map)		bitmap_zero((map).mask, MAX_LOCAL_APIC)
#define physids_empty(map)		bitmap_empty((map).mask, MAX_LOCAL_APIC)

static inline void physid_set_mask_of_physid(int physid, physid_mask_t *map)
{
	physids_clear(*map);
	physid_set(physid, *map);
}

/* The plain answers of an APIC driver that has nothing of its own to say. */
static inline const struct cpumask *default_target_cpus(void)
{
	return cpu_online_mask;
}

static inline unsigned long default_check_apicid_used(physid_mask_t *map, int apicid)
{
	return physid_isset(apicid, *map);
}

static inline void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap)
{
	*retmap = *phys_map;
}

/* Verbosity of the APIC messages ("apic=verbose", "apic=debug"). */
#define APIC_QUIET   0
#define APIC_VERBOSE 1
#define APIC_DEBUG   2

/* Routing of the external NMI pin LINT1 ("apic_extnmi="). */
#define APIC_EXTNMI_BSP  0
#define APIC_EXTNMI_ALL  1
#define APIC_EXTNMI_NONE 2

/* x2apic_state */
#define X2APIC_OFF      0
#define X2APIC_ON       1
#define X2APIC_DISABLED 2

#define apic_printk(v, fmt, ...)                                                   \
	do {                                                                       \
		if ((v) <= apic_verbosity)                                         \
			printk(fmt, ##__VA_ARGS__);                                \
	} while (0)

struct apic {
	const char *name;

	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	int (*apic_id_valid)(int apicid);
	int (*apic_id_registered)(void);

	u32 irq_delivery_mode;
	u32 irq_dest_mode;

	const struct cpumask *(*target_cpus)(void);

	int disable_esr;

	int dest_logical;
	unsigned long (*check_apicid_used)(physid_mask_t *map, int apicid);

	void (*vector_allocation_domain)(int cpu, struct cpumask *retmask,
					 const struct cpumask *mask);
	void (*init_apic_ldr)(void);

	void (*ioapic_phys_id_map)(physid_mask_t *phys_map, physid_mask_t *retmap);

	void (*setup_apic_routing)(void);
	int (*cpu_present_to_apicid)(int mps_cpu);
	void (*apicid_to_cpu_present)(int phys_apicid, physid_mask_t *retmap);
	int (*check_phys_apicid_present)(int phys_apicid);
	int (*phys_pkg_id)(int cpuid_apic, int index_msb);

	unsigned int (*get_apic_id)(unsigned long x);
	unsigned long (*set_apic_id)(unsigned int id);

	int (*cpu_mask_to_apicid_and)(const struct cpumask *cpumask,
				      const struct cpumask *andmask, unsigned int *apicid);

	/* IPI */
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);

	int (*wakeup_secondary_cpu)(int apicid, unsigned long start_eip);

	void (*inquire_remote_apic)(int apicid);

	/* register access */
	u32 (*read)(u32 reg);
	void (*write)(u32 reg, u32 v);
	void (*eoi_write)(u32 reg, u32 v);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
};

#ifdef __VARNO_HOST_TEST
/* Host tests simulate several CPUs: there the APIC's per-CPU tables are arrays. */
#define DECLARE_APIC_PER_CPU(type, name) extern __typeof__(type) name[NR_CPUS]
#define DEFINE_APIC_PER_CPU(type, name)  __typeof__(type) name[NR_CPUS]
#define apic_per_cpu(name, cpu)          ((name)[(cpu)])
#else
#define DECLARE_APIC_PER_CPU(type, name) DECLARE_PER_CPU(type, name)
#define DEFINE_APIC_PER_CPU(type, name)  DEFINE_PER_CPU(type, name)
#define apic_per_cpu(name, cpu)          per_cpu(name, cpu)
#endif

/* A CPU's APIC ID slot: the boot-time copy until the per-CPU areas exist. */
#define early_per_cpu(name, cpu)                                                   \
	(*(name##_early_ptr ? &name##_early_ptr[(cpu)] : &apic_per_cpu(name, (cpu))))

#ifdef __cplusplus
extern "C" {
#endif

/* The current driver; written only during start-up. */
extern struct apic *apic;
extern struct apic apic_flat;
extern struct apic apic_physflat;
extern struct apic apic_x2apic_phys;
extern struct apic apic_x2apic_cluster;
extern struct apic apic_noop;
/* The stand-in for the absent local APIC of a Xen PV guest (arch/x86/xen/apic.cpp). */
extern struct apic xen_pv_apic;

/* State of the local-APIC core. */
extern int disable_apic;
extern int x2apic_mode;
extern int x2apic_state;
extern int x2apic_phys;
extern unsigned int apic_verbosity;
extern int apic_extnmi;
extern unsigned long mp_lapic_addr;
extern unsigned long apic_phys;
extern unsigned int boot_cpu_physical_apicid;
extern u8 boot_cpu_apic_version;
extern unsigned int max_physical_apicid;
extern physid_mask_t phys_cpu_present_map;
extern unsigned int num_processors;
extern unsigned int disabled_cpus;
extern unsigned int disabled_cpu_apicid;
extern int pic_mode;
extern int smp_found_config;
extern int skip_ioapic_setup;

DECLARE_APIC_PER_CPU(u16, x86_cpu_to_apicid);
DECLARE_APIC_PER_CPU(u16, x86_bios_cpu_apicid);
/* The boot-time copies, used until the per-CPU areas exist (then null). */
extern u16 *x86_cpu_to_apicid_early_ptr;
extern u16 *x86_bios_cpu_apicid_early_ptr;
DECLARE_APIC_PER_CPU(u32, x86_cpu_to_logical_apicid);

/* Mode selection and set-up. */
void check_x2apic(void);
bool apic_is_x2apic_enabled(void);
void enable_IR_x2apic(void);
void x2apic_setup(void);
void __x2apic_enable(void);
void __x2apic_disable(void);
void register_lapic_address(unsigned long address);
void init_apic_mappings(void);
void init_bsp_APIC(void);
void setup_local_APIC(void);
/* Points the performance-counter LVT at NMI delivery when a PMU driver runs (arch/x86/events). */
void perf_events_lapic_init(void);
int apic_bsp_setup(bool upmode);
void apic_ap_setup(void);
int APIC_init_uniprocessor(void);
void lapic_setup_esr(void);
int lapic_get_maxlvt(void);
int hard_smp_processor_id(void);
int generic_processor_info(int apicid, int version);
void clear_local_APIC(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void sync_Arb_IDs(void);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v));
int lapic_suspend(void);
void lapic_resume(void);

/* Helpers shared by the drivers. */
void native_apic_icr_write(u32 low, u32 id);
u64 native_apic_icr_read(void);
void native_apic_wait_icr_idle(void);
u32 native_safe_apic_wait_icr_idle(void);
void default_init_apic_ldr(void);
int default_cpu_mask_to_apicid_and(const struct cpumask *cpumask,
				   const struct cpumask *andmask, unsigned int *apicid);
int flat_cpu_mask_to_apicid_and(const struct cpumask *cpumask,
				const struct cpumask *andmask, unsigned int *apicid);
/* The vector domain of a physical-destination driver: the CPU alone. */
void default_vector_allocation_domain(int cpu, struct cpumask *retmask,
				      const struct cpumask *mask);
int default_cpu_present_to_apicid(int mps_cpu);
int default_check_phys_apicid_present(int phys_apicid);

/* Driver selection. */
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void default_setup_apic_routing(void);
/* FADT revision >= 3 with the "APIC physical destination mode" flag (bit 19). */
bool acpi_fadt_apic_physical(void);

/* Boot options. */
int setup_disableapic(char *arg);
int setup_nolapic(char *arg);
int parse_lapic(char *arg);
int setup_nox2apic(char *arg);
int apic_set_verbosity(char *arg);
int apic_set_disabled_cpu_apicid(char *arg);
int apic_set_extnmi(char *arg);
int set_x2apic_phys_mode(char *arg);
int lapic_insert_resource(void);

struct pt_regs;
/* Handlers of the spurious (0xFF) and error (0xFE) vectors. */
void smp_spurious_interrupt(struct pt_regs *regs);
void smp_trace_spurious_interrupt(struct pt_regs *regs);
void smp_error_interrupt(struct pt_regs *regs);
void smp_trace_error_interrupt(struct pt_regs *regs);

/* The local APIC timer (arch/x86/kernel/apic/apic_timer.cpp). */
extern unsigned int lapic_timer_frequency;
extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
void setup_APIC_timer(void);
void lapic_update_tsc_freq(void);
int setup_profiling_timer(unsigned int multiplier);
void smp_apic_timer_interrupt(struct pt_regs *regs);
void smp_trace_apic_timer_interrupt(struct pt_regs *regs);

#ifdef __VARNO_HOST_TEST
/* Host tests supply the register page behind these. */
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
#endif

#ifdef __cplusplus
}
#endif

/* The xAPIC register page lives at a fixed virtual address. */
#define APIC_BASE (fix_to_virt(FIX_APIC_BASE))

#ifndef __VARNO_HOST_TEST
static inline u32 native_apic_mem_read(u32 reg)
{
	return *(volatile u32 *)(APIC_BASE + reg);
}

static inline void native_apic_mem_write(u32 reg, u32 v)
{
	*(volatile u32 *)(APIC_BASE + reg) = v;
}
#endif

static inline u32 apic_read(u32 reg)
{
	return apic->read(reg);
}

static inline void apic_write(u32 reg, u32 val)
{
	apic->write(reg, val);
}

static inline void apic_eoi(void)
{
	apic->eoi_write(APIC_EOI, APIC_EOI_ACK);
}

static inline u64 apic_icr_read(void)
{
	return apic->icr_read();
}

static inline void apic_icr_write(u32 low, u32 high)
{
	apic->icr_write(low, high);
}

static inline void apic_wait_icr_idle(void)
{
	apic->wait_icr_idle();
}

static inline u32 safe_apic_wait_icr_idle(void)
{
	return apic->safe_wait_icr_idle();
}

/* End the interrupt being handled on this CPU. */
static inline void ack_APIC_irq(void)
{
	apic_eoi();
}

static inline unsigned int read_apic_id(void)
{
	return apic->get_apic_id(apic_read(APIC_ID));
}

static inline bool apic_from_smp_config(void)
{
	return smp_found_config && !disable_apic;
}
