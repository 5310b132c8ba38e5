/*
 * Intel processors with architectural performance monitoring: leaf 10 of
 * CPUID says how many general and fixed counters there are and how wide;
 * version 2 and later add the global control, status and overflow
 * registers, through which all counters start and stop at once and the
 * overflow interrupt learns which counters overflowed. Version 1 has
 * neither and is served by the generic handler ("core").
 */
#include "../perf_event.h"
#include <varno/bitops.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/capability.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/msr-index.h>

namespace {

constexpr u64 GLOBAL_STATUS_TRACE_TOPAPMI = 1ULL << 55;
constexpr u64 GLOBAL_STATUS_LBRS_FROZEN = 1ULL << 58;
constexpr u64 GLOBAL_STATUS_ASIF = 1ULL << 60;
constexpr u64 GLOBAL_STATUS_BUFFER_OVF = 1ULL << 62;
constexpr u64 GLOBAL_STATUS_COND_CHG = 1ULL << 63;

/* Generic events, in perf_hw_id order. */
constexpr u64 intel_perfmon_event_map_template[PERF_COUNT_HW_MAX] = {
	0x003c, /* cycles */
	0x00c0, /* instructions */
	0x4f2e, /* last-level cache references */
	0x412e, /* last-level cache misses */
	0x00c4, /* branch instructions retired */
	0x00c5, /* branch misses retired */
	0x013c, /* bus cycles */
	0,      /* stalled cycles, front end: model-specific */
	0,      /* stalled cycles, back end: model-specific */
	0x0300, /* reference cycles: only fixed counter 2 counts them */
};
constinit u64 intel_perfmon_event_map[PERF_COUNT_HW_MAX] = {};

/* Leaf 10's EBX: bit i set means architectural event i is not available. */
constexpr int intel_arch_events_map[] = {
	PERF_COUNT_HW_CPU_CYCLES,	   PERF_COUNT_HW_INSTRUCTIONS,	 PERF_COUNT_HW_BUS_CYCLES,
	PERF_COUNT_HW_CACHE_REFERENCES,	   PERF_COUNT_HW_CACHE_MISSES,	 PERF_COUNT_HW_BRANCH_INSTRUCTIONS,
	PERF_COUNT_HW_BRANCH_MISSES,
};

u64 intel_pmu_event_map(int hw_event) { return intel_perfmon_event_map[hw_event]; }

/* Instructions, cycles and reference cycles each have a fixed counter. */
constinit struct event_constraint intel_gen_event_constraints[] = {
	FIXED_EVENT_CONSTRAINT(0x00c0, 0),
	FIXED_EVENT_CONSTRAINT(0x003c, 1),
	FIXED_EVENT_CONSTRAINT(0x0300, 2),
	EVENT_CONSTRAINT_END,
};

/* Constraints with the general counters of this unit added, so that cycles and instructions may also go there. */
constinit struct event_constraint intel_constraints[ARRAY_SIZE(intel_gen_event_constraints)] = {};

struct event_constraint *intel_get_event_constraints(struct cpu_hw_events *cpuc, int idx, struct perf_event *event)
{
	return x86_get_event_constraints(cpuc, idx, event);
}

int intel_pmu_hw_config(struct perf_event *event)
{
	int ret = x86_pmu_hw_config(event);
	if (ret)
		return ret;
	/* Any-thread counting sees the other thread's work: only for those allowed to watch the machine. */
	if (event->attr.type == PERF_TYPE_RAW && (event->attr.config & ARCH_PERFMON_EVENTSEL_ANY)) {
		if (x86_pmu.version < 3)
			return -EINVAL;
		if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
			return -EACCES;
		event->hw.config |= ARCH_PERFMON_EVENTSEL_ANY;
	}
	return 0;
}

void intel_pmu_disable_all(void)
{
	x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0);
}

void intel_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask);
}

void intel_pmu_enable_fixed(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	int idx = hwc->idx - X86_IDX_FIXED;
	u64 bits = 0x8;

	if (hwc->config & ARCH_PERFMON_EVENTSEL_USR)
		bits |= 0x2;
	if (hwc->config & ARCH_PERFMON_EVENTSEL_OS)
		bits |= 0x1;
	if (x86_pmu.version > 2 && (hwc->config & ARCH_PERFMON_EVENTSEL_ANY))
		bits |= 0x4;
	u64 mask = 0xfULL << (idx * 4);
	u64 ctrl = x86_pmu_rdmsr((u32)hwc->config_base);
	ctrl = (ctrl & ~mask) | (bits << (idx * 4));
	x86_pmu_wrmsr((u32)hwc->config_base, ctrl);
}

void intel_pmu_disable_fixed(struct hw_perf_event *hwc)
{
	int idx = hwc->idx - X86_IDX_FIXED;
	u64 ctrl = x86_pmu_rdmsr((u32)hwc->config_base);
	x86_pmu_wrmsr((u32)hwc->config_base, ctrl & ~(0xfULL << (idx * 4)));
}

void intel_pmu_enable_event(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	if (event->attr.exclude_host)
		cpuc->intel_ctrl_guest_mask |= 1ULL << hwc->idx;
	if (event->attr.exclude_guest)
		cpuc->intel_ctrl_host_mask |= 1ULL << hwc->idx;
	if (hwc->config & (1ULL << 33))
		cpuc->intel_cp_status |= 1ULL << hwc->idx;
	if (hwc->config_base == MSR_ARCH_PERFMON_FIXED_CTR_CTRL) {
		intel_pmu_enable_fixed(event);
		return;
	}
	if (hwc->extra_reg.reg)
		x86_pmu_wrmsr(hwc->extra_reg.reg, hwc->extra_reg.config);
	x86_pmu_wrmsr((u32)hwc->config_base, (hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->perf_ctr_virt_mask);
}

void intel_pmu_disable_event(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	cpuc->intel_ctrl_guest_mask &= ~(1ULL << hwc->idx);
	cpuc->intel_ctrl_host_mask &= ~(1ULL << hwc->idx);
	cpuc->intel_cp_status &= ~(1ULL << hwc->idx);
	if (hwc->config_base == MSR_ARCH_PERFMON_FIXED_CTR_CTRL) {
		intel_pmu_disable_fixed(hwc);
		return;
	}
	x86_pmu_disable_event(event);
}

int intel_pmu_save_and_restart(struct perf_event *event)
{
	x86_perf_event_update(event);
	/* A checkpointed-transaction counter restarts from zero. */
	if (event->hw.config & (1ULL << 33)) {
		x86_pmu_wrmsr((u32)event->hw.event_base, 0);
		event->hw.prev_count = 0;
	}
	return x86_perf_event_set_period(event);
}

bool stuck_warned;

void intel_pmu_reset(void)
{
	unsigned long flags;

	if (!x86_pmu.num_counters)
		return;
	local_irq_save(flags);
	pr_info("core: clearing PMU state on CPU#%d\n", smp_processor_id());
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		(void)x86_pmu_hw->write_msr((u32)x86_pmu_config_addr(idx), 0);
		(void)x86_pmu_hw->write_msr((u32)x86_pmu_event_addr(idx), 0);
	}
	for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++)
		(void)x86_pmu_hw->write_msr(MSR_ARCH_PERFMON_FIXED_CTR0 + (u32)idx, 0);
	if (x86_pmu.version >= 2) {
		x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL, x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS));
		x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_CTRL, 0);
	}
	if (x86_pmu.lbr_nr) {
		u64 debugctl = x86_pmu_rdmsr(MSR_IA32_DEBUGCTLMSR);
		x86_pmu_wrmsr(MSR_IA32_DEBUGCTLMSR, debugctl & ~((1ULL << 0) | (1ULL << 11)));
	}
	local_irq_restore(flags);
}

int intel_pmu_handle_irq(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_sample_data data;
	int loops = 0, handled = 0;

	if (!x86_pmu.late_ack)
		x86_pmu_hw->write_lvtpc(APIC_DM_NMI);
	intel_pmu_disable_all();
	u64 status = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS);
	if (!status)
		goto done;
again:
	x86_pmu_wrmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL, status);
	if (++loops > 100) {
		/* Whatever keeps the status set is not a counter we run: start the unit afresh. */
		if (!stuck_warned) {
			stuck_warned = true;
			WARN(1, "perfevents: irq loop stuck!\n");
			perf_event_print_debug();
		}
		intel_pmu_reset();
		goto done;
	}
	inc_irq_stat(apic_perf_irqs);
	status &= ~(GLOBAL_STATUS_COND_CHG | GLOBAL_STATUS_ASIF | GLOBAL_STATUS_LBRS_FROZEN);
	if (!status)
		goto done;
	/* No buffer-filling sampler (PEBS, processor trace) is built: their bits are acknowledged only. */
	if (status & GLOBAL_STATUS_BUFFER_OVF) {
		status &= ~GLOBAL_STATUS_BUFFER_OVF;
		handled++;
	}
	if (status & GLOBAL_STATUS_TRACE_TOPAPMI) {
		status &= ~GLOBAL_STATUS_TRACE_TOPAPMI;
		handled++;
	}
	status |= cpuc->intel_cp_status;
	for (int bit = 0; bit < X86_IDX_MAX; bit++) {
		if (!(status & (1ULL << bit)))
			continue;
		handled++;
		if (!test_bit(bit, cpuc->active_mask))
			continue;
		struct perf_event *event = cpuc->events[bit];
		if (!intel_pmu_save_and_restart(event))
			continue;
		perf_sample_data_init(&data, 0, event->hw.last_period);
		if (perf_event_overflow(event, &data, regs))
			x86_pmu_stop(event, 0);
	}
	status = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS);
	if (status)
		goto again;
done:
	if (cpuc->enabled)
		intel_pmu_enable_all(0);
	if (x86_pmu.late_ack)
		x86_pmu_hw->write_lvtpc(APIC_DM_NMI);
	return handled;
}

ssize_t intel_event_sysfs_show(char *page, u64 config)
{
	return x86_event_sysfs_show(page, config, config & ARCH_PERFMON_EVENTSEL_EVENT);
}

/* The "format" directory: how a raw config is built. */
struct format_attr {
	struct device_attribute attr;
	const char *format;
};

ssize_t format_show(struct device *, struct device_attribute *attr, char *page)
{
	return sprintf(page, "%s\n", container_of(attr, struct format_attr, attr)->format);
}

#define FORMAT_ATTR(var, text) constinit format_attr format_attr_##var = { __ATTR(var, 0444, format_show, nullptr), text }
FORMAT_ATTR(event, "config:0-7");
FORMAT_ATTR(umask, "config:8-15");
FORMAT_ATTR(edge, "config:18");
FORMAT_ATTR(pc, "config:19");
FORMAT_ATTR(any, "config:21");
FORMAT_ATTR(inv, "config:23");
FORMAT_ATTR(cmask, "config:24-31");

constinit struct attribute *intel_arch_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr, &format_attr_inv.attr.attr, &format_attr_cmask.attr.attr, nullptr,
};
constinit struct attribute *intel_arch3_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr, &format_attr_any.attr.attr, &format_attr_inv.attr.attr,
	&format_attr_cmask.attr.attr, nullptr,
};

/* Version 1: no global registers; the generic handler polls every counter. */
struct x86_pmu core_pmu_template()
{
	struct x86_pmu p = {};
	p.name = "core";
	p.handle_irq = x86_pmu_handle_irq;
	p.disable_all = x86_pmu_disable_all;
	p.enable_all = x86_pmu_enable_all;
	p.enable = x86_pmu_enable_event;
	p.disable = x86_pmu_disable_event;
	p.hw_config = x86_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_ARCH_PERFMON_EVENTSEL0;
	p.perfctr = MSR_ARCH_PERFMON_PERFCTR0;
	p.event_map = intel_pmu_event_map;
	p.max_events = PERF_COUNT_HW_MAX;
	p.apic = 1;
	p.max_period = (1ULL << 31) - 1;
	p.get_event_constraints = intel_get_event_constraints;
	p.events_sysfs_show = intel_event_sysfs_show;
	p.format_attrs = intel_arch_formats_attr;
	return p;
}

struct x86_pmu intel_pmu_template()
{
	struct x86_pmu p = core_pmu_template();
	p.name = "Intel";
	p.handle_irq = intel_pmu_handle_irq;
	p.disable_all = intel_pmu_disable_all;
	p.enable_all = intel_pmu_enable_all;
	p.enable = intel_pmu_enable_event;
	p.disable = intel_pmu_disable_event;
	p.hw_config = intel_pmu_hw_config;
	p.format_attrs = intel_arch3_formats_attr;
	return p;
}

} // namespace

/*
 * Which processor models have tables of their own (constraints, cache
 * events, extra registers, PEBS, last-branch records) is not built: every
 * processor is driven by its architectural description.
 */
extern "C" int intel_pmu_init(void)
{
	u32 r[4];
	union cpuid10_eax eax;
	union cpuid10_edx edx;

	x86_pmu_hw->cpuid(0, 0, r);
	if (r[0] < 10)
		return -ENODEV;
	x86_pmu_hw->cpuid(10, 0, r);
	eax.full = r[0];
	edx.full = r[3];
	if (eax.split.version_id < 1 || eax.split.mask_length < 7 || !eax.split.num_counters)
		return -ENODEV;

	x86_pmu = eax.split.version_id < 2 ? core_pmu_template() : intel_pmu_template();
	x86_pmu.version = eax.split.version_id;
	x86_pmu.num_counters = min((int)eax.split.num_counters, X86_PMC_MAX_GENERIC);
	x86_pmu.cntval_bits = eax.split.bit_width;
	x86_pmu.cntval_mask = (1ULL << eax.split.bit_width) - 1;
	x86_pmu.events_maskl = r[1];
	x86_pmu.events_mask_len = eax.split.mask_length;
	x86_pmu.max_period = x86_pmu.cntval_mask >> 1;
	if (x86_pmu.version > 1)
		x86_pmu.num_counters_fixed = max((int)edx.split.num_counters_fixed, 3);
	x86_pmu.num_counters_fixed = min(x86_pmu.num_counters_fixed, X86_PMC_MAX_FIXED);
	if (x86_pmu.version < 3)
		x86_pmu.format_attrs = intel_arch_formats_attr;

	memcpy(intel_perfmon_event_map, intel_perfmon_event_map_template, sizeof(intel_perfmon_event_map));
	for (unsigned int bit = 0; bit < ARRAY_SIZE(intel_arch_events_map); bit++)
		if (x86_pmu.events_maskl & (1UL << bit))
			intel_perfmon_event_map[intel_arch_events_map[bit]] = 0;

	/* A fixed counter's event may also use any general counter, except reference cycles. */
	u64 gp = (1ULL << x86_pmu.num_counters) - 1;
	for (unsigned int i = 0; i < ARRAY_SIZE(intel_gen_event_constraints); i++) {
		struct event_constraint c = intel_gen_event_constraints[i];
		if (c.weight != -1) {
			int fixed = __builtin_ctzll(c.idxmsk64) - X86_IDX_FIXED;
			if (fixed >= x86_pmu.num_counters_fixed)
				c.idxmsk64 = 0;
			if (c.code != 0x0300)
				c.idxmsk64 |= gp;
			c.weight = __builtin_popcountll(c.idxmsk64);
		}
		intel_constraints[i] = c;
	}
	x86_pmu.event_constraints = x86_pmu.version > 1 ? intel_constraints : nullptr;
	x86_pmu.intel_ctrl = gp | (((1ULL << x86_pmu.num_counters_fixed) - 1) << X86_IDX_FIXED);
	if (x86_pmu.version == 1)
		x86_pmu.intel_ctrl = 0;
	return 0;
}
