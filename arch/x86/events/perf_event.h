/*
 * The x86 "cpu" PMU: one model record (x86_pmu) filled at start-up by the
 * processor's model, the per-CPU counter state, counter constraints and
 * the register access the driver goes through.
 */
#pragma once
#include <varno/perf_event.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/device.h>
#include <varno/spinlock.h>

/* Counter index space: general counters, then fixed ones; bit numbers in 64-bit masks. */
#define X86_IDX_MAX		64
#define X86_IDX_FIXED		32
#define X86_IDX_FIXED_BTS	(X86_IDX_FIXED + 16)
#define X86_PMC_MAX_GENERIC	32
#define X86_PMC_MAX_FIXED	3

/* Event-select register bits (also the layout of a raw config). */
#define ARCH_PERFMON_EVENTSEL_EVENT	0x000000FFULL
#define ARCH_PERFMON_EVENTSEL_UMASK	0x0000FF00ULL
#define ARCH_PERFMON_EVENTSEL_USR	(1ULL << 16)
#define ARCH_PERFMON_EVENTSEL_OS	(1ULL << 17)
#define ARCH_PERFMON_EVENTSEL_EDGE	(1ULL << 18)
#define ARCH_PERFMON_EVENTSEL_PIN_CONTROL (1ULL << 19)
#define ARCH_PERFMON_EVENTSEL_INT	(1ULL << 20)
#define ARCH_PERFMON_EVENTSEL_ANY	(1ULL << 21)
#define ARCH_PERFMON_EVENTSEL_ENABLE	(1ULL << 22)
#define ARCH_PERFMON_EVENTSEL_INV	(1ULL << 23)
#define ARCH_PERFMON_EVENTSEL_CMASK	0xFF000000ULL
#define X86_RAW_EVENT_MASK		0xFF84FFFFULL
#define FIXED_EVENT_FLAGS		0x3FF84FFFFULL
#define INTEL_ARCH_EVENT_MASK		0xFFFFULL

/* hw.state: the driver's bits beside the core's STOPPED and UPTODATE. */
#define HW_STATE_STOPPED	PERF_HES_STOPPED
#define HW_STATE_UPTODATE	PERF_HES_UPTODATE
#define HW_STATE_KEEP_STOPPED	PERF_HES_ARCH

/* hw.flags, also or-ed in from a matching constraint. */
#define X86_EVF_PEBS_LDLAT	0x1
#define X86_EVF_PEBS_ST		0x2
#define X86_EVF_PEBS_ST_HSW	0x4
#define X86_EVF_COMMITTED	0x8
#define X86_EVF_PEBS_LD_HSW	0x10
#define X86_EVF_PEBS_NA_HSW	0x20
#define X86_EVF_EXCL		0x40
#define X86_EVF_DYNAMIC		0x80
#define X86_EVF_RDPMC_ALLOWED	0x100
#define X86_EVF_EXCL_ACCT	0x200
#define X86_EVF_AUTO_RELOAD	0x400
#define X86_EVF_FREERUNNING	0x800

/* Model flags. */
#define X86_PMUF_NO_HT_SHARING	0x1
#define X86_PMUF_HAS_RSP_1	0x2
#define X86_PMUF_EXCL_CNTRS	0x4
#define X86_PMUF_EXCL_ENABLED	0x8

/* Users that exclude each other: last-branch records, branch-trace store, processor trace. */
enum { X86_EXCL_LBR = 0, X86_EXCL_BTS = 1, X86_EXCL_PT = 2, X86_EXCL_MAX = 3 };

enum extra_reg_type {
	EXTRA_REG_NONE = -1,
	EXTRA_REG_RSP_0 = 0,
	EXTRA_REG_RSP_1 = 1,
	EXTRA_REG_LBR = 2,
	EXTRA_REG_LDLAT = 3,
	EXTRA_REG_FE = 4,
	EXTRA_REG_MAX = 5,
};

/* Which counters an event may use; tables end with weight -1. */
struct event_constraint {
	union {
		unsigned long idxmsk[X86_IDX_MAX / (8 * sizeof(unsigned long))];
		u64 idxmsk64;
	};
	u64 code;
	u64 cmask;
	int weight;
	int overlap;
	int flags;
};

#define __EVENT_CONSTRAINT(c, n, m, w, o, f) \
	{ .idxmsk64 = (n), .code = (c), .cmask = (m), .weight = (w), .overlap = (o), .flags = (f) }
#define EVENT_CONSTRAINT(c, n, m) __EVENT_CONSTRAINT(c, n, m, __builtin_popcountll(n), 0, 0)
#define EVENT_CONSTRAINT_OVERLAP(c, n, m) __EVENT_CONSTRAINT(c, n, m, __builtin_popcountll(n), 1, 0)
/* An event on fixed counter n (and the general counters it may also use). */
#define FIXED_EVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, (1ULL << (X86_IDX_FIXED + (n))), FIXED_EVENT_FLAGS)
#define INTEL_EVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, n, ARCH_PERFMON_EVENTSEL_EVENT)
/* An event code with its unit mask (event and umask bits). */
#define INTEL_UEVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, n, INTEL_ARCH_EVENT_MASK)
/* An event that needs its counter to itself on both threads of a core. */
#define INTEL_EXCLEVT_CONSTRAINT(c, n) \
	__EVENT_CONSTRAINT(c, n, ARCH_PERFMON_EVENTSEL_EVENT, __builtin_popcountll(n), 0, X86_EVF_EXCL)
#define EVENT_CONSTRAINT_END { .idxmsk64 = 0, .code = 0, .cmask = 0, .weight = -1, .overlap = 0, .flags = 0 }
#define for_each_event_constraint(e, c) for ((e) = (c); (e)->weight != -1; (e)++)

/* A model's extra register; tables end with msr 0. */
struct extra_reg {
	unsigned int event;
	unsigned int msr;
	u64 config_mask;
	u64 valid_mask;
	int idx;
	bool extra_msr_access;
};

#define EVENT_EXTRA_REG(e, ms, m, vm, i) \
	{ .event = (e), .msr = (ms), .config_mask = (m), .valid_mask = (vm), .idx = EXTRA_REG_##i, .extra_msr_access = true }
#define EVENT_EXTRA_END { .event = 0, .msr = 0, .config_mask = 0, .valid_mask = 0, .idx = EXTRA_REG_NONE, .extra_msr_access = false }

/* One extra register of a core (or thread) and the value its users agreed on. */
struct er_account {
	raw_spinlock_t lock;
	u64 config;
	u64 reg;
	atomic_t ref;
};

/* Extra registers of a core, shared by its threads unless the model keeps them per thread. */
struct intel_shared_regs {
	struct er_account regs[EXTRA_REG_MAX];
	int refcnt;
	int core_id;
};

enum intel_excl_state_type {
	INTEL_EXCL_UNUSED = 0,
	INTEL_EXCL_SHARED = 1,
	INTEL_EXCL_EXCLUSIVE = 2,
};

struct intel_excl_states {
	enum intel_excl_state_type state[X86_IDX_MAX];
	bool sched_started;
};

/* Counters a core's two threads use, for models where one thread's counting corrupts the other's. */
struct intel_excl_cntrs {
	raw_spinlock_t lock;
	struct intel_excl_states states[2];
	union {
		u16 has_exclusive[2];
		u32 exclusive_present;
	};
	int refcnt;
	int core_id;
};

union perf_capabilities {
	struct {
		u64 lbr_format : 6;
		u64 pebs_trap : 1;
		u64 pebs_arch_reg : 1;
		u64 pebs_format : 4;
		u64 smm_freeze : 1;
		u64 full_width_write : 1;
	};
	u64 capabilities;
};

struct x86_pmu_quirk {
	struct x86_pmu_quirk *next;
	void (*func)(void);
};

#define X86_LBR_MAX 32
#define MAX_PEBS_EVENTS 8

/* The debug store: where the processor writes PEBS (and branch-trace) records of this CPU. */
struct debug_store {
	u64 bts_buffer_base;
	u64 bts_index;
	u64 bts_absolute_maximum;
	u64 bts_interrupt_threshold;
	u64 pebs_buffer_base;
	u64 pebs_index;
	u64 pebs_absolute_maximum;
	u64 pebs_interrupt_threshold;
	u64 pebs_event_reset[MAX_PEBS_EVENTS];
};

/* A PEBS record; format 0 ends after r15, 1 after lat, 2 after tsx_tuning, 3 after tsc. */
/*
 * PEBS records as the processor writes them, by format: 0 the registers
 * only; 1 adds the counters that caused the record, the data address, the
 * data-source encoding and the load latency; 2 the exact instruction and
 * the transaction state (the first 192 bytes of the last one); 3 the TSC.
 */
#define PEBS_RECORD_REGS                                                                                 \
	u64 flags, ip;                                                                                    \
	u64 ax, bx, cx, dx;                                                                               \
	u64 si, di, bp, sp;                                                                               \
	u64 r8, r9, r10, r11;                                                                             \
	u64 r12, r13, r14, r15

struct pebs_record_core {
	PEBS_RECORD_REGS;
};

struct pebs_record_nhm {
	PEBS_RECORD_REGS;
	u64 status, dla, dse, lat;
};

struct pebs_record_skl {
	PEBS_RECORD_REGS;
	u64 status, dla, dse, lat;
	u64 real_ip, tsx_tuning;
	u64 tsc;
};
#undef PEBS_RECORD_REGS

static_assert(sizeof(struct pebs_record_core) == 144);
static_assert(sizeof(struct pebs_record_nhm) == 176);
static_assert(offsetof(struct pebs_record_skl, tsc) == 192);
static_assert(sizeof(struct pebs_record_skl) == 200);

/* The transaction state of a format-2 record. */
union hsw_tsx_tuning {
	struct {
		u32 cycles_last_block;
		u32 hle_abort : 1, rtm_abort : 1, instruction_abort : 1, non_instruction_abort : 1, retry : 1,
			data_conflict : 1, capacity_writes : 1, capacity_reads : 1;
	};
	u64 value;
};

/* The data-source encoding of a record: of a load, or of a store. */
union intel_x86_pebs_dse {
	u64 val;
	struct {
		unsigned int ld_dse : 4;
		unsigned int ld_stlb_miss : 1;
		unsigned int ld_locked : 1;
		unsigned int ld_reserved : 26;
	};
	struct {
		unsigned int st_l1d_hit : 1;
		unsigned int st_reserved1 : 3;
		unsigned int st_stlb_miss : 1;
		unsigned int st_locked : 1;
		unsigned int st_reserved2 : 26;
	};
};

/*
 * A task's last-branch call stack, kept in its perf context while it is
 * switched out (the context's task_ctx_data).
 */
enum { LBR_NONE = 0, LBR_VALID = 1 };

struct x86_perf_task_context {
	u64 lbr_from[X86_LBR_MAX];
	u64 lbr_to[X86_LBR_MAX];
	u64 lbr_info[X86_LBR_MAX];
	int tos;
	int lbr_callstack_users;
	int lbr_stack_state;
};

/* A CPU's copy of its last-branch stack, laid out as the branch stack of a sample. */
struct cpu_lbr_stack {
	u64 nr;
	struct perf_branch_entry entries[X86_LBR_MAX];
};

/* An MSR whose value differs between the host and a hardware-virtualised guest. */
struct perf_guest_switch_msr {
	unsigned int msr;
	u64 host, guest;
};

struct cpu_hw_events {
	struct perf_event *events[X86_IDX_MAX];
	unsigned long active_mask[X86_IDX_MAX / (8 * sizeof(unsigned long))];
	unsigned long running[X86_IDX_MAX / (8 * sizeof(unsigned long))];
	int enabled;
	int n_events, n_added, n_txn;
	int assign[X86_IDX_MAX];
	u64 tags[X86_IDX_MAX];
	struct perf_event *event_list[X86_IDX_MAX];
	struct event_constraint *event_constraint[X86_IDX_MAX];
	int n_excl;
	unsigned int txn_flags;
	int is_fake;
	u64 intel_ctrl_guest_mask;
	u64 intel_ctrl_host_mask;
	u64 intel_cp_status;
	u64 perf_ctr_virt_mask;
	void *kfree_on_online[2];
	struct intel_shared_regs *shared_regs;
	struct event_constraint *constraint_list;
	struct intel_excl_cntrs *excl_cntrs;
	int excl_thread_id;
	struct debug_store *ds;
	u64 pebs_enabled;
	int n_pebs;
	int n_large_pebs;
	int lbr_users;
	struct cpu_lbr_stack lbr_stack;
	struct er_account *lbr_sel;
	u64 br_sel;
	struct perf_guest_switch_msr guest_switch_msrs[X86_PMC_MAX_GENERIC];
};

/* The one model record. */
struct x86_pmu {
	const char *name;
	int version;
	int (*handle_irq)(struct pt_regs *regs);
	void (*disable_all)(void);
	void (*enable_all)(int added);
	void (*enable)(struct perf_event *event);
	void (*disable)(struct perf_event *event);
	void (*add)(struct perf_event *event);
	void (*del)(struct perf_event *event);
	int (*hw_config)(struct perf_event *event);
	int (*schedule_events)(struct cpu_hw_events *cpuc, int n, int *assign);
	unsigned int eventsel;
	unsigned int perfctr;
	int (*addr_offset)(int index, bool eventsel);
	int (*rdpmc_index)(int index);
	u64 (*event_map)(int id);
	int max_events;
	int num_counters;
	int num_counters_fixed;
	int cntval_bits;
	u64 cntval_mask;
	unsigned long events_maskl;
	int events_mask_len;
	int apic;
	u64 max_period;
	struct event_constraint *(*get_event_constraints)(struct cpu_hw_events *cpuc, int idx,
							  struct perf_event *event);
	void (*put_event_constraints)(struct cpu_hw_events *cpuc, struct perf_event *event);
	void (*start_scheduling)(struct cpu_hw_events *cpuc);
	void (*commit_scheduling)(struct cpu_hw_events *cpuc, int idx, int cntr);
	void (*stop_scheduling)(struct cpu_hw_events *cpuc);
	struct event_constraint *event_constraints;
	struct x86_pmu_quirk *quirks;
	int perfctr_second_write;
	bool late_ack;
	unsigned (*limit_period)(struct perf_event *event, unsigned left);
	int attr_rdpmc_broken;
	int attr_rdpmc;
	struct attribute **format_attrs;
	struct attribute **event_attrs;
	struct attribute **cpu_events;
	ssize_t (*events_sysfs_show)(char *page, u64 config);
	int (*cpu_prepare)(int cpu);
	void (*cpu_starting)(int cpu);
	void (*cpu_dying)(int cpu);
	void (*cpu_dead)(int cpu);
	void (*check_microcode)(void);
	void (*sched_task)(struct perf_event_context *ctx, bool sched_in);
	u64 intel_ctrl;
	union perf_capabilities intel_cap;
	unsigned int bts : 1, bts_active : 1, pebs : 1, pebs_active : 1, pebs_broken : 1, pebs_prec_dist : 1;
	int lbr_nr;
	bool lbr_pt_coexist;
	atomic_t lbr_exclusive[X86_EXCL_MAX];
	struct extra_reg *extra_regs;
	unsigned int flags;
	struct event_constraint *pebs_constraints;
	int pebs_record_size;
	int pebs_buffer_size;
	void (*drain_pebs)(struct pt_regs *regs);
	void (*pebs_aliases)(struct perf_event *event);
	int max_pebs_events;
	unsigned long free_running_flags;
	unsigned long lbr_tos, lbr_from, lbr_to;
	u64 lbr_sel_mask;
	const int *lbr_sel_map;
	bool lbr_double_abort;
	struct perf_guest_switch_msr *(*guest_get_msrs)(int *nr);
};

/* A "format" file of fixed text (an "events" file of fixed text is the core's perf_pmu_events_attr). */
struct perf_text_attr {
	struct device_attribute attr;
	const char *text;
};

/*
 * A "format" file: its show routine, named after the file, prints the
 * bits of the attribute record the field is packed into. The text stays
 * in the attribute too, for whoever lists the fields.
 */
#define PMU_FORMAT_ATTR(var, str)                                                                        \
	[[maybe_unused]] static ssize_t var##_show(struct device *, struct device_attribute *, char *page) \
	{                                                                                                \
		return sprintf(page, "%s\n", str);                                                      \
	}                                                                                                \
	constinit perf_text_attr format_attr_##var = { __ATTR(var, 0444, var##_show, nullptr), str }

/* An "events" entry whose text depends on whether cores run more than one thread. */
struct perf_pmu_events_ht_attr {
	struct device_attribute attr;
	u64 id;
	const char *event_str_ht;
	const char *event_str_noht;
};

/*
 * The driver's way to the hardware: MSRs, RDPMC, CPUID and the local
 * APIC's performance-counter entry. Everything the driver reads or writes
 * of the counters goes through x86_pmu_hw, which points at the processor's
 * own instructions; a machine without counters can be given another.
 */
struct x86_pmu_hw_access {
	int (*read_msr)(u32 msr, u64 *val);
	int (*write_msr)(u32 msr, u64 val);
	u64 (*rdpmc)(int counter);
	void (*cpuid)(u32 leaf, u32 sub, u32 regs[4]);
	void (*write_lvtpc)(u32 val);
};

/* An event-select register image: also the layout of a general counter's hw.config and of a raw config. */
union x86_pmu_config {
	struct {
		u64 event : 8, umask : 8, usr : 1, os : 1, edge : 1, pc : 1, interrupt : 1, __reserved1 : 1, en : 1,
			inv : 1, cmask : 8, event2 : 4, __reserved2 : 4, go : 1, ho : 1;
	} bits;
	u64 value;
};

/* Architectural performance-monitoring leaf 10. */
union cpuid10_eax {
	struct {
		unsigned int version_id : 8;
		unsigned int num_counters : 8;
		unsigned int bit_width : 8;
		unsigned int mask_length : 8;
	} split;
	unsigned int full;
};
/* Leaf 10 EBX: a set bit marks an architectural event the processor does not count. */
union cpuid10_ebx {
	struct {
		unsigned int no_unhalted_core_cycles : 1;
		unsigned int no_instructions_retired : 1;
		unsigned int no_unhalted_reference_cycles : 1;
		unsigned int no_llc_reference : 1;
		unsigned int no_llc_misses : 1;
		unsigned int no_branch_instruction_retired : 1;
		unsigned int no_branch_misses_retired : 1;
	} split;
	unsigned int full;
};
union cpuid10_edx {
	struct {
		unsigned int num_counters_fixed : 5;
		unsigned int bit_width_fixed : 8;
		unsigned int reserved : 19;
	} split;
	unsigned int full;
};

#define MSR_ARCH_PERFMON_PERFCTR0	0xc1
#define MSR_ARCH_PERFMON_EVENTSEL0	0x186
#define MSR_ARCH_PERFMON_FIXED_CTR0	0x309
#define MSR_ARCH_PERFMON_FIXED_CTR_CTRL	0x38d
#define MSR_CORE_PERF_GLOBAL_STATUS	0x38e
#define MSR_CORE_PERF_GLOBAL_CTRL	0x38f
#define MSR_CORE_PERF_GLOBAL_OVF_CTRL	0x390

/* What other subsystems may know of the unit. */
struct x86_pmu_capability {
	int version;
	int num_counters_gp;
	int num_counters_fixed;
	int bit_width_gp;
	int bit_width_fixed;
	unsigned int events_mask;
	int events_mask_len;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct x86_pmu x86_pmu;
extern struct pmu x86_cpu_pmu;
void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap);
void perf_check_microcode(void);
/* The MSRs a hypervisor switches on guest entry and exit, with both values; *nr is their number. */
struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr);
extern const struct x86_pmu_hw_access *x86_pmu_hw;
extern const struct x86_pmu_hw_access x86_pmu_native_hw;
/* X86_VENDOR_INTEL, X86_VENDOR_AMD or -1, from leaf 0 through x86_pmu_hw. */
int x86_pmu_vendor(void);
/* A trap-style PEBS address moved back to the sampled instruction through the newest branch record. */
bool intel_pmu_pebs_fixup_ip(struct pt_regs *regs);
/* The X86_BR_* kind of one recorded branch (with its target's privilege), decoded from its source. */
u64 branch_type(unsigned long from, unsigned long to, int abort);
extern struct event_constraint unconstrained;
extern struct event_constraint emptyconstraint;
extern atomic_t active_events;
extern u64 hw_cache_event_ids[7][3][2];
extern u64 hw_cache_extra_regs[7][3][2];
DECLARE_PER_CPU(struct cpu_hw_events, cpu_hw_events);

/* Start-up: finds the model and registers "cpu"; 0 also when only software events remain. */
int init_hw_perf_events(void);
int x86_reserve_hardware(void);
void x86_release_hardware(void);
void perf_events_lapic_init(void);
int x86_add_exclusive(unsigned int what);
void x86_del_exclusive(unsigned int what);

int x86_pmu_hw_config(struct perf_event *event);
int x86_setup_perfctr(struct perf_event *event);
/* The branch-trace store's conditions for an event that asks for it; takes the exclusion. */
int x86_pmu_bts_config(struct perf_event *event);
int x86_pmu_extra_regs(u64 config, struct perf_event *event);
int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign);
/* Places n events by increasing constraint weight; returns how many found no counter. */
int perf_assign_events(struct event_constraint **constraints, int n, int wmin, int wmax, int gpmax, int *assign);
int x86_perf_event_set_period(struct perf_event *event);
u64 x86_perf_event_update(struct perf_event *event);
void x86_pmu_enable_all(int added);
void x86_pmu_disable_all(void);
void x86_pmu_enable_event(struct perf_event *event);
void x86_pmu_disable_event(struct perf_event *event);
void x86_pmu_stop(struct perf_event *event, int flags);
int x86_pmu_handle_irq(struct pt_regs *regs);
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *cpuc, int idx, struct perf_event *event);
/* Checks a register by writing it flipped under mask and reading it back; the old value is restored. */
bool check_msr(unsigned long msr, u64 mask);
struct attribute **merge_attr(struct attribute **a, struct attribute **b);
ssize_t events_sysfs_show(struct device *dev, struct device_attribute *attr, char *page);
ssize_t events_ht_sysfs_show(struct device *dev, struct device_attribute *attr, char *page);
/* A CPU's extra-register accounts (locks ready, no core yet), or NULL. */
struct intel_shared_regs *allocate_shared_regs(int cpu);
ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event);

/* Models. */
int intel_pmu_init(void);
ssize_t intel_event_sysfs_show(char *page, u64 config);
/* Adds a quirk that runs at the end of the start-up (newest first). */
void x86_add_quirk(struct x86_pmu_quirk *q);
int p6_pmu_init(void);
u64 p6_pmu_event_map(int hw_event);
void p6_pmu_enable_all(int added);
void p6_pmu_disable_all(void);
void p6_pmu_enable_event(struct perf_event *event);
void p6_pmu_disable_event(struct perf_event *event);
int knc_pmu_init(void);
u64 knc_pmu_event_map(int hw_event);
void knc_pmu_enable_all(int added);
void knc_pmu_disable_all(void);
void knc_pmu_enable_event(struct perf_event *event);
void knc_pmu_disable_event(struct perf_event *event);
int knc_pmu_handle_irq(struct pt_regs *regs);
int p4_pmu_init(void);
int amd_pmu_init(void);
void amd_pmu_enable_virt(void);
void amd_pmu_disable_virt(void);
struct event_constraint *intel_get_event_constraints(struct cpu_hw_events *cpuc, int idx, struct perf_event *event);
void intel_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
void free_excl_cntrs(int cpu);
void hw_perf_lbr_event_destroy(struct perf_event *event);

/* Debug store and PEBS. */
void intel_ds_init(unsigned int model);
void intel_pmu_pebs_data_source_nhm(void);
void reserve_ds_buffers(void);
void release_ds_buffers(void);
void init_debug_store_on_cpu(int cpu);
void fini_debug_store_on_cpu(int cpu);
void intel_pmu_pebs_add(struct perf_event *event);
void intel_pmu_pebs_del(struct perf_event *event);
void intel_pmu_pebs_sched_task(struct perf_event_context *ctx, bool sched_in);
void release_pebs_buffer(int cpu);
void release_bts_buffer(int cpu);
/* Branch tracing on the pseudo-counter X86_IDX_FIXED_BTS, into the debug store's branch buffer. */
void intel_pmu_enable_bts(u64 config);
/* Debug-store buffers: zeroed pages, also mapped where user mode runs. */
void *dsalloc(size_t size, gfp_t flags, int node);
void dsfree(const void *buffer, size_t size);
/* Global control off, branch tracing and PEBS off. */
void __intel_pmu_disable_all(void);
void intel_pmu_disable_bts(void);
int intel_pmu_drain_bts_buffer(void);
/* The cache-occupancy PMU ("intel_cqm"): started from processor identification, and taken away. */
int intel_cqm_init(void);
void intel_cqm_exit(void);
/* Memory bandwidth: the bytes counted for an RMID on this package (first: start afresh). */
u64 update_sample(u32 rmid, u32 evt_type, int first);
/* The per-package timer that reads every monitored RMID before its counter can wrap. */
enum hrtimer_restart mbm_hrtimer_handle(struct hrtimer *hrtimer);
extern struct hrtimer *mbm_timers;
extern int mbm_socket_max;
extern bool mbm_enabled;
void intel_pmu_pebs_enable(struct perf_event *event);
void intel_pmu_pebs_disable(struct perf_event *event);
void intel_pmu_pebs_enable_all(void);
void intel_pmu_pebs_disable_all(void);
void intel_pmu_drain_pebs_buffer(void);
int intel_pmu_save_and_restart(struct perf_event *event);

/* Last-branch records. */
void intel_pmu_lbr_init_core(void);
void intel_pmu_lbr_init_atom(unsigned int model, unsigned int stepping);
void intel_pmu_lbr_init_slm(void);
void intel_pmu_lbr_init_nhm(void);
void intel_pmu_lbr_init_snb(void);
void intel_pmu_lbr_init_hsw(bool tsx);
void intel_pmu_lbr_init_knl(void);
void intel_pmu_lbr_init_skl(void);
void intel_pmu_lbr_reset(void);
bool intel_pmu_lbr_check_from(unsigned long msr, u64 mask);
void intel_pmu_lbr_add(struct perf_event *event);
void intel_pmu_lbr_del(struct perf_event *event);
void intel_pmu_lbr_enable_all(bool pmi);
void intel_pmu_lbr_disable_all(void);
void intel_pmu_lbr_read(void);
int intel_pmu_setup_lbr_filter(struct perf_event *event);
void intel_pmu_lbr_sched_task(struct perf_event_context *ctx, bool sched_in);
#ifdef __cplusplus
}
#endif

static inline int x86_pmu_config_addr(int index)
{
	return (int)x86_pmu.eventsel + (x86_pmu.addr_offset ? x86_pmu.addr_offset(index, true) : index);
}

static inline int x86_pmu_event_addr(int index)
{
	return (int)x86_pmu.perfctr + (x86_pmu.addr_offset ? x86_pmu.addr_offset(index, false) : index);
}

static inline u64 x86_pmu_rdmsr(u32 msr)
{
	u64 v = 0;
	(void)x86_pmu_hw->read_msr(msr, &v);
	return v;
}

static inline void x86_pmu_wrmsr(u32 msr, u64 v) { (void)x86_pmu_hw->write_msr(msr, v); }

/* AMD instruction-based sampling (amd/ibs.cpp): the "ibs_fetch" and "ibs_op" PMUs. */
/* One PMU's event and state bits (ibs_states) on one processor. */
struct cpu_perf_ibs {
	struct perf_event *event;
	unsigned long state;
};

/* One of the two PMUs: its control MSR, config bits, sample registers (offset_mask from msr). */
struct perf_ibs {
	struct pmu pmu;
	unsigned int msr;
	u64 config_mask;
	u64 cnt_mask;
	u64 enable_mask;
	u64 valid_mask;
	u64 max_period;
	unsigned long offset_mask[1];
	int offset_max;
	struct cpu_perf_ibs *pcpu;
	u64 (*get_count)(u64 config);
	/* The "format" files, when the PMU has any; built into attr_groups at registration. */
	struct attribute **format_attrs;
	struct attribute_group format_group;
	const struct attribute_group *attr_groups[2];
};

/* The raw record of a sample: the bytes of regs, the capability word, the sample's MSRs. */
struct perf_ibs_data {
	u32 size;
	u32 caps; /* the raw record starts here */
	u64 regs[8 + 2];
};

extern "C" {
extern struct perf_ibs perf_ibs_fetch, perf_ibs_op;
extern u32 ibs_caps;
u32 get_ibs_caps(void);
u64 get_ibs_fetch_count(u64 config);
u64 get_ibs_op_count(u64 config);
int perf_ibs_set_period(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 *hw_period);
int perf_ibs_handle_irq(struct perf_ibs *perf_ibs, struct pt_regs *iregs);
int perf_ibs_init(struct perf_event *event);
int perf_ibs_pmu_init(struct perf_ibs *perf_ibs, const char *name);
int perf_ibs_nmi_handler(unsigned int cmd, struct pt_regs *regs);
void force_ibs_eilvt_setup(void);
void setup_APIC_ibs(void);
void clear_APIC_ibs(void);
int x86_pmu_amd_ibs_starting_cpu(unsigned int cpu);
int x86_pmu_amd_ibs_dying_cpu(unsigned int cpu);
int perf_ibs_suspend(void);
void perf_ibs_resume(void);
int amd_ibs_init(void);
}

/*
 * AMD uncore counters (amd/uncore.cpp): "amd_nb" for the northbridge and
 * "amd_l2" for the L2 interface. One record per sharing group; every CPU
 * of the group points at it, and one of them (cpu) carries its events.
 */
#define NUM_COUNTERS_NB 4
#define NUM_COUNTERS_L2 4
#define MAX_COUNTERS NUM_COUNTERS_NB

struct amd_uncore {
	int id;
	int refcnt;
	int cpu;
	int num_counters;
	int rdpmc_base;
	u32 msr_base;
	struct cpumask *active_mask;
	struct pmu *pmu;
	struct perf_event *events[MAX_COUNTERS];
	struct hlist_node node;
};

extern "C" {
extern struct pmu amd_nb_pmu, amd_l2_pmu;
extern struct amd_uncore **amd_uncore_nb; /* per CPU */
extern struct amd_uncore **amd_uncore_l2; /* per CPU */
extern struct cpumask amd_nb_active_mask, amd_l2_active_mask;
struct amd_uncore *event_to_amd_uncore(struct perf_event *event);
int amd_uncore_event_init(struct perf_event *event);
int amd_uncore_add(struct perf_event *event, int flags);
void amd_uncore_del(struct perf_event *event, int flags);
void amd_uncore_start(struct perf_event *event, int flags);
void amd_uncore_stop(struct perf_event *event, int flags);
void amd_uncore_read(struct perf_event *event);
int amd_uncore_cpu_up_prepare(unsigned int cpu);
int amd_uncore_cpu_starting(unsigned int cpu);
int amd_uncore_cpu_online(unsigned int cpu);
int amd_uncore_cpu_down_prepare(unsigned int cpu);
int amd_uncore_cpu_dead(unsigned int cpu);
struct amd_uncore *amd_uncore_find_online_sibling(struct amd_uncore *this_, struct amd_uncore **uncores);
ssize_t amd_uncore_attr_show_cpumask(struct device *dev, struct device_attribute *attr, char *buf);
int amd_uncore_init(void);
}

/*
 * The "intel_bts" PMU (intel/bts.cpp): branch traces into the AUX area.
 * The area is a row of physically contiguous chunks (bts_phys); each keeps
 * a usable size of whole 24-byte records, and a displacement at its start
 * so that records continue the grid of the chunk before.
 */
enum { BTS_STATE_STOPPED = 0, BTS_STATE_INACTIVE = 1, BTS_STATE_ACTIVE = 2 };

struct bts_ctx {
	struct perf_output_handle handle;
	struct debug_store ds_back;
	int state;
};

struct bts_phys {
	struct page *page;
	unsigned long size;
	unsigned long offset;
	unsigned long displacement;
};

struct bts_buffer {
	size_t real_size;
	unsigned int nr_pages;
	unsigned int nr_bufs;
	unsigned int cur_buf;
	bool snapshot;
	unsigned long data_size; /* exchanged atomically, as are lost and head */
	unsigned long lost;
	unsigned long head;
	unsigned long end;
	void **data_pages;
	struct bts_phys buf[];
};

extern "C" {
extern struct pmu bts_pmu;
DECLARE_PER_CPU(struct bts_ctx, bts_ctx);
void *bts_buffer_setup_aux(int cpu, void **pages, int nr_pages, bool overwrite);
void bts_buffer_free_aux(void *data);
int bts_buffer_reset(struct bts_buffer *buf, struct perf_output_handle *handle);
void bts_update(struct bts_ctx *bts);
void __bts_event_start(struct perf_event *event);
int bts_event_init(struct perf_event *event);
int bts_event_add(struct perf_event *event, int mode);
void bts_event_del(struct perf_event *event, int mode);
void bts_event_start(struct perf_event *event, int flags);
void bts_event_stop(struct perf_event *event, int flags);
void bts_event_read(struct perf_event *event);
void bts_event_destroy(struct perf_event *event);
void intel_bts_enable_local(void);
void intel_bts_disable_local(void);
int intel_bts_interrupt(void);
int bts_init(void);
}
