/*
 * Knights Corner (family 11): two 40-bit counters with their own event
 * selects at 0x28 and 0x29, and a global control, status and overflow
 * acknowledge register of the coprocessor's own numbering.
 */
#include "../perf_event.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/hardirq.h>

namespace {

// Drives a small performance unit through the function table that knc_pmu_init copies into
// x86_pmu; nothing here is reached until that copy is made. A counter has two switches: the enable
// bit in its own event select, set per event, and its bit in the global control register, set for
// both counters at once. The overflow handler turns the global switch off, acknowledges and serves
// what the status register names, then reads the status again before turning counting back on.
// Events come from the two code tables, and the constraint table limits where some of them may be
// placed.
constexpr u32 MSR_KNC_EVNTSEL0 = 0x28;
constexpr u32 MSR_KNC_PERFCTR0 = 0x20;
constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_STATUS = 0x2d;
constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL = 0x2e;
constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_CTRL = 0x2f;
constexpr u64 KNC_ENABLE_COUNTER0 = 0x1, KNC_ENABLE_COUNTER1 = 0x2;

constinit const u64 knc_perfmon_event_map[] = {
	[PERF_COUNT_HW_CPU_CYCLES] = 0x002a,
	[PERF_COUNT_HW_INSTRUCTIONS] = 0x0016,
	[PERF_COUNT_HW_CACHE_REFERENCES] = 0x0028,
	[PERF_COUNT_HW_CACHE_MISSES] = 0x0029,
	[PERF_COUNT_HW_BRANCH_INSTRUCTIONS] = 0x0012,
	[PERF_COUNT_HW_BRANCH_MISSES] = 0x002b,
};

/* Events that count on the first counter only. */
constinit struct event_constraint knc_event_constraints[] = {
	INTEL_EVENT_CONSTRAINT(0xc3, 0x1), /* HWP_L2HIT */
	INTEL_EVENT_CONSTRAINT(0xc4, 0x1), /* HWP_L2MISS */
	INTEL_EVENT_CONSTRAINT(0xc8, 0x1), /* L2_READ_HIT_E */
	INTEL_EVENT_CONSTRAINT(0xc9, 0x1), /* L2_READ_HIT_M */
	INTEL_EVENT_CONSTRAINT(0xca, 0x1), /* L2_READ_HIT_S */
	INTEL_EVENT_CONSTRAINT(0xcb, 0x1), /* L2_READ_MISS */
	INTEL_EVENT_CONSTRAINT(0xcc, 0x1), /* L2_WRITE_HIT */
	INTEL_EVENT_CONSTRAINT(0xce, 0x1), /* L2_STRONGLY_ORDERED_STREAMING_VSTORES_MISS */
	INTEL_EVENT_CONSTRAINT(0xcf, 0x1), /* L2_WEAKLY_ORDERED_STREAMING_VSTORE_MISS */
	INTEL_EVENT_CONSTRAINT(0xd7, 0x1), /* L2_VICTIM_REQ_WITH_DATA */
	INTEL_EVENT_CONSTRAINT(0xe3, 0x1), /* SNP_HITM_BUNIT */
	INTEL_EVENT_CONSTRAINT(0xe6, 0x1), /* SNP_HIT_L2 */
	INTEL_EVENT_CONSTRAINT(0xe7, 0x1), /* SNP_HITM_L2 */
	INTEL_EVENT_CONSTRAINT(0xf1, 0x1), /* L2_DATA_READ_MISS_CACHE_FILL */
	INTEL_EVENT_CONSTRAINT(0xf2, 0x1), /* L2_DATA_WRITE_MISS_CACHE_FILL */
	INTEL_EVENT_CONSTRAINT(0xf6, 0x1), /* L2_DATA_READ_MISS_MEM_FILL */
	INTEL_EVENT_CONSTRAINT(0xf7, 0x1), /* L2_DATA_WRITE_MISS_MEM_FILL */
	INTEL_EVENT_CONSTRAINT(0xfc, 0x1), /* L2_DATA_PF1_MISS */
	INTEL_EVENT_CONSTRAINT(0xfd, 0x1), /* L2_DATA_PF2 */
	INTEL_EVENT_CONSTRAINT(0xfe, 0x1), /* L2_DATA_PF2_DROP */
	INTEL_EVENT_CONSTRAINT(0xff, 0x1), /* L2_DATA_PF2_MISS */
	EVENT_CONSTRAINT_END,
};

/*
 * [type][op][result]: -1 invalid, 0 not supported. Event code 0 (data
 * read) is a real event here; 0 means unsupported, so it is written with
 * the interrupt bit, which every event carries anyway.
 */
constexpr u64 BAD = (u64)-1;
// Comes to 0x100000: not zero, so it passes as supported, while the event and umask bits stay 0.
constexpr u64 KNC_DATA_READ = ARCH_PERFMON_EVENTSEL_INT;
// The op order is read, write, prefetch, and the result order is access, miss. A code holds the
// umask above the event: the last-level read miss 0x10cb is event 0xcb with umask 0x10, and 0xcb
// is also in the constraint table, so it needs the first counter.
constinit const u64 knc_hw_cache_event_ids[7][3][2] = {
	[PERF_COUNT_HW_CACHE_L1D] = { { KNC_DATA_READ, 0x03 }, { 0x01, 0x04 }, { 0x11, 0x1c } },
	[PERF_COUNT_HW_CACHE_L1I] = { { 0x0c, 0x0e }, { BAD, BAD }, { 0, 0 } },
	[PERF_COUNT_HW_CACHE_LL] = { { 0, 0x10cb }, { 0x10cc, 0 }, { 0x10fc, 0x10fe } },
	[PERF_COUNT_HW_CACHE_DTLB] = { { KNC_DATA_READ, 0x02 }, { 0x01, 0x02 }, { 0, 0 } },
	[PERF_COUNT_HW_CACHE_ITLB] = { { 0x0c, 0x0d }, { BAD, BAD }, { BAD, BAD } },
	[PERF_COUNT_HW_CACHE_BPU] = { { 0x12, 0x2b }, { BAD, BAD }, { BAD, BAD } },
	[PERF_COUNT_HW_CACHE_NODE] = {},
};

// These ranges must match the layout of the event select, since users compose config from them:
// event=0xcb,umask=0x10 gives 0x10cb. The enable, interrupt and privilege-level bits are not
// offered.
PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

// The list has no length of its own; the null entry ends it.
constinit struct attribute *intel_knc_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr, nullptr,
};

// Shared by all CPUs, so a stuck loop is reported once and not on each interrupt.
constinit bool knc_stuck_warned;

} // namespace

extern "C" {

// The index is not checked here: callers must keep it below max_events, which init takes from the
// size of the table.
u64 knc_pmu_event_map(int hw_event) { return knc_perfmon_event_map[hw_event]; }

void knc_pmu_disable_all(void)
{
	// Read first, so that bits other than the two counter enables keep their value.
	u64 val = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL);
	x86_pmu_wrmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val & ~(KNC_ENABLE_COUNTER0 | KNC_ENABLE_COUNTER1));
}

void knc_pmu_enable_all(int)
{
	u64 val = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL);
	x86_pmu_wrmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val | KNC_ENABLE_COUNTER0 | KNC_ENABLE_COUNTER1);
}

void knc_pmu_disable_event(struct perf_event *event)
{
	// Only the written value lacks the enable bit; hw.config is unchanged, so enabling can write
	// the same selection again.
	x86_pmu_wrmsr((u32)event->hw.config_base, event->hw.config & ~ARCH_PERFMON_EVENTSEL_ENABLE);
}

void knc_pmu_enable_event(struct perf_event *event)
{
	x86_pmu_wrmsr((u32)event->hw.config_base, event->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

/* The overflow interrupt: every counter the status names, until the status stays clear. */
int knc_pmu_handle_irq(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_sample_data data;
	int handled = 0, loops = 0;

	// Both counters stand still while their overflows are served.
	knc_pmu_disable_all();
	u64 status = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_STATUS);
	if (!status) {
		knc_pmu_enable_all(0);
		return handled;
	}
	while (status) {
		// Writes back just the bits that were read, so an overflow arriving later stays in the
		// status and is found by the read at the end of the pass.
		x86_pmu_wrmsr(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL, status);
		// A hundred passes are served; the next one acknowledges its status and leaves, so a
		// status that never clears cannot hold the CPU here.
		if (++loops > 100) {
			if (!knc_stuck_warned) {
				knc_stuck_warned = true;
				WARN(1, "perf: irq loop stuck!\n");
				perf_event_print_debug();
			}
			break;
		}
		inc_irq_stat(apic_perf_irqs);
		for (int bit = 0; bit < X86_IDX_MAX; bit++) {
			if (!(status & (1ULL << bit)))
				continue;
			// Counted before the active check, so a late overflow of a counter already stopped is
			// still claimed as handled, though no event is touched for it.
			handled++;
			if (!test_bit(bit, cpuc->active_mask))
				continue;
			struct perf_event *event = cpuc->events[bit];
			// Zero means no sample is due from this overflow.
			if (!intel_pmu_save_and_restart(event))
				continue;
			perf_sample_data_init(&data, 0, event->hw.last_period);
			if (perf_event_overflow(event, &data, regs))
				x86_pmu_stop(event, 0);
		}
		status = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_STATUS);
	}
	/* The core may have disabled the unit meanwhile: it stays off then. */
	if (cpuc->enabled)
		knc_pmu_enable_all(0);
	return handled;
}

int knc_pmu_init(void)
{
	struct x86_pmu p = {};
	p.name = "knc";
	p.handle_irq = knc_pmu_handle_irq;
	p.disable_all = knc_pmu_disable_all;
	p.enable_all = knc_pmu_enable_all;
	p.enable = knc_pmu_enable_event;
	p.disable = knc_pmu_disable_event;
	p.hw_config = x86_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_KNC_EVNTSEL0;
	p.perfctr = MSR_KNC_PERFCTR0;
	p.event_map = knc_pmu_event_map;
	p.max_events = ARRAY_SIZE(knc_perfmon_event_map);
	p.apic = 1;
	// Half the 40-bit range. A counter starts at minus the period: for the largest one that is
	// 2^39 + 1, so bit 39 is set at the start and clears on overflow.
	p.max_period = (1ULL << 39) - 1;
	p.version = 0;
	p.num_counters = 2;
	p.cntval_bits = 40;
	p.cntval_mask = (1ULL << 40) - 1;
	p.get_event_constraints = x86_get_event_constraints;
	p.event_constraints = knc_event_constraints;
	p.format_attrs = intel_knc_formats_attr;
	// Replaces the whole table: members not set above become zero or null, and anything stored in
	// x86_pmu earlier is lost.
	x86_pmu = p;
	// The length is that of the destination, so both tables must keep the same dimensions.
	memcpy(hw_cache_event_ids, knc_hw_cache_event_ids, sizeof(hw_cache_event_ids));
	return 0;
}

} // extern "C"
