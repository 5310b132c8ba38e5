#pragma once
/*
 * The "intel_pt" PMU (intel/pt.cpp): processor trace into the AUX area of
 * a perf ring buffer through a Table of Physical Addresses.
 */
#include "../perf_event.h"
#include <varno/list.h>
#include <varno/perf_event.h>
#include <asm/intel_pt.h>

#define MSR_IA32_RTIT_OUTPUT_BASE	0x560
#define MSR_IA32_RTIT_OUTPUT_MASK	0x561
#define MSR_IA32_RTIT_CTL		0x570
#define MSR_IA32_RTIT_STATUS		0x571
#define MSR_IA32_RTIT_ADDR0_A		0x580
#define MSR_PT_PLATFORM_INFO		0xce
#define MSR_PT_VMX_MISC			0x485

#define RTIT_CTL_TRACEEN	(1ULL << 0)
#define RTIT_CTL_CYCLEACC	(1ULL << 1)
#define RTIT_CTL_OS		(1ULL << 2)
#define RTIT_CTL_USR		(1ULL << 3)
#define RTIT_CTL_PWR_EVT_EN	(1ULL << 4)
#define RTIT_CTL_FUP_ON_PTW	(1ULL << 5)
#define RTIT_CTL_TOPA		(1ULL << 8)
#define RTIT_CTL_MTC_EN		(1ULL << 9)
#define RTIT_CTL_TSC_EN		(1ULL << 10)
#define RTIT_CTL_DISRETC	(1ULL << 11)
#define RTIT_CTL_PTW_EN		(1ULL << 12)
#define RTIT_CTL_BRANCH_EN	(1ULL << 13)
#define RTIT_CTL_MTC_RANGE	(0xfULL << 14)
#define RTIT_CTL_CYC_THRESH	(0xfULL << 19)
#define RTIT_CTL_PSB_FREQ	(0xfULL << 24)
#define RTIT_STATUS_ERROR	(1ULL << 4)
#define RTIT_STATUS_STOPPED	(1ULL << 5)

/* The control bits a user may ask for. */
#define PT_CONFIG_MASK                                                                                   \
	(RTIT_CTL_CYCLEACC | RTIT_CTL_PWR_EVT_EN | RTIT_CTL_FUP_ON_PTW | RTIT_CTL_MTC_EN | RTIT_CTL_TSC_EN |  \
	 RTIT_CTL_DISRETC | RTIT_CTL_PTW_EN | RTIT_CTL_MTC_RANGE | RTIT_CTL_CYC_THRESH | RTIT_CTL_PSB_FREQ)

/* One ToPA entry, in the processor's format. */
struct topa_entry {
	u64 end : 1;
	u64 rsvd0 : 1;
	u64 intr : 1;
	u64 rsvd1 : 1;
	u64 stop : 1;
	u64 rsvd2 : 1;
	u64 size : 4;
	u64 rsvd3 : 2;
	u64 base : 36;
	u64 rsvd4 : 16;
};

/* Entries in one table page; the last one is kept for the link to the next table. */
#define TENTS_PER_PAGE 506

/* One ToPA table: exactly one page. */
struct topa {
	struct topa_entry table[TENTS_PER_PAGE];
	struct list_head list;
	u64 phys;
	u64 offset; /* of this table's first region in the whole buffer */
	size_t size; /* bytes of this table's regions */
	int last;    /* entries in use: the next free one */
};

struct pt_buffer {
	int cpu;
	struct list_head tables;
	struct topa *first, *last, *cur;
	unsigned int cur_idx;
	size_t output_off;
	unsigned long nr_pages;
	long data_size; /* exchanged atomically, as are lost and head */
	long lost;
	u64 head;
	bool snapshot;
	unsigned long stop_pos, intr_pos;
	void **data_pages;
	struct topa_entry *topa_index[]; /* per page: the entry before the one holding it */
};

#define PT_FILTERS_NUM 4

struct pt_filter {
	unsigned long msr_a;
	unsigned long msr_b;
	unsigned long config;
};

struct pt_filters {
	struct pt_filter filter[PT_FILTERS_NUM];
	unsigned int nr_filters;
};

/* Per processor. */
struct pt {
	struct perf_output_handle handle;
	struct pt_filters filters; /* what the range registers hold */
	int handle_nmi;
	int vmx_on;
};

enum pt_capabilities {
	PT_CAP_max_subleaf = 0,
	PT_CAP_cr3_filtering,
	PT_CAP_psb_cyc,
	PT_CAP_ip_filtering,
	PT_CAP_mtc,
	PT_CAP_ptwrite,
	PT_CAP_power_event_trace,
	PT_CAP_topa_output,
	PT_CAP_topa_multiple_entries,
	PT_CAP_single_range_output,
	PT_CAP_payloads_lip,
	PT_CAP_num_address_ranges,
	PT_CAP_mtc_periods,
	PT_CAP_cycle_thresholds,
	PT_CAP_psb_periods,
	PT_CAP_NR,
};

enum { CPUID_EAX = 0, CPUID_ECX = 1, CPUID_EDX = 2, CPUID_EBX = 3, PT_CPUID_REGS_NUM = 4 };
#define PT_CPUID_LEAVES 2

struct pt_pmu {
	struct pmu pmu;
	u32 caps[PT_CPUID_REGS_NUM * PT_CPUID_LEAVES];
	bool vmx;
	unsigned long max_nonturbo_ratio;
	unsigned int tsc_art_num;
	unsigned int tsc_art_den;
};

extern "C" {
extern struct pt_pmu pt_pmu;
DECLARE_PER_CPU(struct pt, pt_ctx);
u32 pt_cap_get(enum pt_capabilities cap);
void *pt_buffer_setup_aux(int cpu, void **pages, int nr_pages, bool snapshot);
void pt_buffer_free_aux(void *data);
void pt_buffer_reset_offsets(struct pt_buffer *buf, unsigned long head);
int pt_buffer_reset_markers(struct pt_buffer *buf, struct perf_output_handle *handle);
void pt_handle_status(struct pt *pt);
void pt_update_head(struct pt *pt);
void pt_read_offset(struct pt_buffer *buf);
int pt_event_addr_filters_validate(struct list_head *filters);
/* Range registers written where this CPU's differ; answers the ranges' control bits. */
u64 pt_config_filters(struct perf_event *event);
void pt_event_addr_filters_sync(struct perf_event *event);
int pt_event_init(struct perf_event *event);
int pt_event_add(struct perf_event *event, int mode);
void pt_event_del(struct perf_event *event, int mode);
void pt_event_start(struct perf_event *event, int mode);
void pt_event_stop(struct perf_event *event, int mode);
int pt_init(void);
/* The PMU taken away again (the end of a simulated unit). */
void pt_exit(void);
}
