/*
 * The P6 family (Pentium Pro, II, III and Pentium M: family 6 without
 * architectural performance monitoring): two 32-bit counters behind one
 * global enable, bit 22 of the first event select, which gates both.
 */
#include "../perf_event.h"
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

constexpr u32 P6_NOP_EVENT = 0x2e; /* what a counter "stopped" on its own is programmed with */

constinit const u64 p6_perfmon_event_map[] = {
	[PERF_COUNT_HW_CPU_CYCLES] = 0x0079,
	[PERF_COUNT_HW_INSTRUCTIONS] = 0x00c0,
	[PERF_COUNT_HW_CACHE_REFERENCES] = 0x0f2e,
	[PERF_COUNT_HW_CACHE_MISSES] = 0x012e,
	[PERF_COUNT_HW_BRANCH_INSTRUCTIONS] = 0x00c4,
	[PERF_COUNT_HW_BRANCH_MISSES] = 0x00c5,
	[PERF_COUNT_HW_BUS_CYCLES] = 0x0062,
	[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = 0x00a2,
};

constinit struct event_constraint p6_event_constraints[] = {
	INTEL_EVENT_CONSTRAINT(0xc1, 0x1), /* FLOPS */
	INTEL_EVENT_CONSTRAINT(0x10, 0x1), /* FP_COMP_OPS_EXE */
	INTEL_EVENT_CONSTRAINT(0x11, 0x2), /* FP_ASSIST */
	INTEL_EVENT_CONSTRAINT(0x12, 0x2), /* MUL */
	INTEL_EVENT_CONSTRAINT(0x13, 0x2), /* DIV */
	INTEL_EVENT_CONSTRAINT(0x14, 0x1), /* CYCLES_DIV_BUSY */
	EVENT_CONSTRAINT_END,
};

/* [type][op][result]: -1 invalid, 0 not supported. */
constexpr u64 BAD = (u64)-1;
constinit const u64 p6_hw_cache_event_ids[7][3][2] = {
	[PERF_COUNT_HW_CACHE_L1D] = { { 0x0043, 0x0045 }, { 0, 0x0f29 }, { 0, 0 } },
	[PERF_COUNT_HW_CACHE_L1I] = { { 0x0080, 0x0f28 }, { BAD, BAD }, { 0, 0 } },
	[PERF_COUNT_HW_CACHE_LL] = { { 0, 0 }, { 0, 0x0025 }, { 0, 0 } },
	[PERF_COUNT_HW_CACHE_DTLB] = { { 0x0043, 0 }, { 0, 0 }, { 0, 0 } },
	[PERF_COUNT_HW_CACHE_ITLB] = { { 0x0080, 0x0085 }, { BAD, BAD }, { BAD, BAD } },
	[PERF_COUNT_HW_CACHE_BPU] = { { 0x00c4, 0x00c5 }, { BAD, BAD }, { BAD, BAD } },
	[PERF_COUNT_HW_CACHE_NODE] = {},
};

PMU_FORMAT_ATTR(event, "config:0-7");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(pc, "config:19");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

constinit struct attribute *intel_p6_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr,    &format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr,
	nullptr,
};

/* The processor's stepping, for the quirk that runs at the end of the start-up. */
constinit unsigned int p6_stepping;

void p6_pmu_rdpmc_quirk(void)
{
	if (p6_stepping < 9) {
		/* An erratum corrupts counters read from user space with RDPMC on these steppings. */
		pr_warn("Userspace RDPMC support disabled due to a CPU erratum\n");
		x86_pmu.attr_rdpmc_broken = 1;
		x86_pmu.attr_rdpmc = 0;
	}
}

constinit x86_pmu_quirk quirk_p6_rdpmc = { nullptr, p6_pmu_rdpmc_quirk };

} // namespace

extern "C" {

u64 p6_pmu_event_map(int hw_event) { return p6_perfmon_event_map[hw_event]; }

void p6_pmu_disable_all(void)
{
	u64 val = x86_pmu_rdmsr(MSR_ARCH_PERFMON_EVENTSEL0);
	x86_pmu_wrmsr(MSR_ARCH_PERFMON_EVENTSEL0, val & ~ARCH_PERFMON_EVENTSEL_ENABLE);
}

void p6_pmu_enable_all(int)
{
	u64 val = x86_pmu_rdmsr(MSR_ARCH_PERFMON_EVENTSEL0);
	x86_pmu_wrmsr(MSR_ARCH_PERFMON_EVENTSEL0, val | ARCH_PERFMON_EVENTSEL_ENABLE);
}

} // extern "C"

namespace {

/*
 * Writes an event select. The first one also holds the global enable:
 * its state is kept, so that programming counter 0 neither stops nor
 * starts counter 1.
 */
void p6_write_eventsel(u32 msr, u64 val)
{
	val &= ~ARCH_PERFMON_EVENTSEL_ENABLE;
	if (msr == MSR_ARCH_PERFMON_EVENTSEL0)
		val |= x86_pmu_rdmsr(MSR_ARCH_PERFMON_EVENTSEL0) & ARCH_PERFMON_EVENTSEL_ENABLE;
	x86_pmu_wrmsr(msr, val);
}

} // namespace

extern "C" {

/* One counter cannot be stopped alone: it is given the no-op event, the global enable untouched. */
void p6_pmu_disable_event(struct perf_event *event)
{
	p6_write_eventsel((u32)event->hw.config_base, P6_NOP_EVENT);
}

/* Counts from when the global enable is set. */
void p6_pmu_enable_event(struct perf_event *event)
{
	p6_write_eventsel((u32)event->hw.config_base, event->hw.config);
}

int p6_pmu_init(void)
{
	u32 r[4];
	x86_pmu_hw->cpuid(1, 0, r);
	unsigned int model = ((r[0] >> 4) & 0xf) | (((r[0] >> 16) & 0xf) << 4);
	p6_stepping = r[0] & 0xf;

	struct x86_pmu p = {};
	p.name = "p6";
	p.handle_irq = x86_pmu_handle_irq;
	p.disable_all = p6_pmu_disable_all;
	p.enable_all = p6_pmu_enable_all;
	p.enable = p6_pmu_enable_event;
	p.disable = p6_pmu_disable_event;
	p.hw_config = x86_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_ARCH_PERFMON_EVENTSEL0;
	p.perfctr = MSR_ARCH_PERFMON_PERFCTR0;
	p.event_map = p6_pmu_event_map;
	p.max_events = ARRAY_SIZE(p6_perfmon_event_map);
	p.apic = 1;
	p.max_period = (1ULL << 31) - 1;
	p.version = 0;
	p.num_counters = 2;
	/* Counters are 40 bits wide, but only the low 32 can be written. */
	p.cntval_bits = 32;
	p.cntval_mask = (1ULL << 32) - 1;
	p.get_event_constraints = x86_get_event_constraints;
	p.event_constraints = p6_event_constraints;
	p.format_attrs = intel_p6_formats_attr;
	p.events_sysfs_show = intel_event_sysfs_show;
	x86_pmu = p;

	switch (model) {
	case 1: /* Pentium Pro */
		x86_add_quirk(&quirk_p6_rdpmc);
		break;
	case 3: /* Pentium II, Klamath */
	case 5: /* Pentium II, Deschutes */
	case 6: /* Pentium II, Mendocino */
	case 7: /* Pentium III, Katmai */
	case 8: /* Pentium III, Coppermine */
	case 9: /* Pentium M, Banias */
	case 10: /* Pentium III Xeon */
	case 11: /* Pentium III, Tualatin */
	case 13: /* Pentium M, Dothan */
		break;
	default:
		pr_cont("unsupported p6 CPU model %d ", model);
		return -ENODEV;
	}
	memcpy(hw_cache_event_ids, p6_hw_cache_event_ids, sizeof(hw_cache_event_ids));
	return 0;
}

} // extern "C"
