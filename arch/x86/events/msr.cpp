/*
 * The "msr" PMU: free-running counters of the processor that software can
 * only read (the time-stamp counter, the APERF/MPERF pair, the productive
 * cycles, the SMI count, AMD's performance TSC and retired instructions)
 * as counting events. There is no interrupt and no sampling: a count is
 * the difference of two reads.
 */
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/tsc.h>
#include "perf_event.h"

namespace {

// These values are the user's event number, the index into msr_table and the idx given to the test
// routines, so the three must stay in step.
enum perf_msr_id {
	PERF_MSR_TSC = 0,
	PERF_MSR_APERF = 1,
	PERF_MSR_MPERF = 2,
	PERF_MSR_PPERF = 3,
	PERF_MSR_SMI = 4,
	PERF_MSR_PTSC = 5,
	PERF_MSR_IRPERF = 6,
	PERF_MSR_EVENT_MAX,
};

constexpr u32 MSR_SMI_COUNT = 0x34;

// The index is ignored here; the parameter exists so the routine fits the test pointer in
// msr_table.
bool test_aperfmperf(int) { return boot_cpu_has(X86_FEATURE_APERFMPERF); }
bool test_ptsc(int) { return boot_cpu_has(X86_FEATURE_PTSC); }
bool test_irperf(int) { return boot_cpu_has(X86_FEATURE_IRPERF); }

/* The SMI counter on Nehalem and later; productive cycles from Skylake on. */
bool test_intel(int idx)
{
	// Model numbers are only meaningful within a family, so the switch below is reached for Intel
	// family 6 alone.
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86 != 6)
		return false;
	switch (boot_cpu_data.x86_model) {
	case 26: case 30: case 31: case 37: case 42: case 44: case 45: case 46: case 47: case 55: case 58:
	case 60: case 61: case 62: case 63: case 69: case 70: case 71: case 76: case 77: case 79: case 86:
		return idx == PERF_MSR_SMI;
	// Model 94 passes for both index 3 and index 4, while model 60 above passes for index 4 only.
	case 78: case 85: case 94: case 142: case 158:
		return idx == PERF_MSR_SMI || idx == PERF_MSR_PPERF;
	}
	return false;
}


// The number in each string must equal the matching perf_msr_id value, because it arrives as
// attr.config and selects the msr_table row.
#define MSR_EVENT_ATTR(var, str) PMU_EVENT_ATTR_STRING(#var, evattr_##var, str)
MSR_EVENT_ATTR(tsc, "event=0x00");
MSR_EVENT_ATTR(aperf, "event=0x01");
MSR_EVENT_ATTR(mperf, "event=0x02");
MSR_EVENT_ATTR(pperf, "event=0x03");
MSR_EVENT_ATTR(smi, "event=0x04");
MSR_EVENT_ATTR(ptsc, "event=0x05");
MSR_EVENT_ATTR(irperf, "event=0x06");

// attr doubles as the availability mark: msr_init clears it for a counter that cannot be used, and
// msr_event_init then refuses that event.
struct perf_msr {
	u32 msr;
	struct attribute *attr;
	bool (*test)(int idx);
};

// Rows are positional and follow perf_msr_id. The first has register 0, which means the time-stamp
// instruction, and no test, so the probing loop must skip it.
constinit perf_msr msr_table[PERF_MSR_EVENT_MAX] = {
	{ 0, &evattr_tsc.attr.attr, nullptr },
	{ 0xe8, &evattr_aperf.attr.attr, test_aperfmperf },
	{ 0xe7, &evattr_mperf.attr.attr, test_aperfmperf },
	{ 0x64e, &evattr_pperf.attr.attr, test_intel },
	{ MSR_SMI_COUNT, &evattr_smi.attr.attr, test_intel },
	{ 0xc0010280, &evattr_ptsc.attr.attr, test_ptsc },
	{ 0xc00000e9, &evattr_irperf.attr.attr, test_irperf },
};

// The extra slot keeps room for the terminating null when all seven counters are present.
constinit struct attribute *events_attrs[PERF_MSR_EVENT_MAX + 1] = {};
constinit struct attribute_group events_attr_group = { .name = "events", .attrs = events_attrs };

PMU_FORMAT_ATTR(event, "config:0-63");
constinit struct attribute *format_attrs[] = { &format_attr_event.attr.attr, nullptr };
constinit struct attribute_group format_attr_group = { .name = "format", .attrs = format_attrs };
constinit const struct attribute_group *attr_groups[] = { &events_attr_group, &format_attr_group, nullptr };

int msr_event_init(struct perf_event *event);

// An event_base of 0 selects the time-stamp counter; any other value is the MSR to read.
u64 msr_read_counter(struct perf_event *event)
{
	u64 now = 0;
	if (event->hw.event_base)
		rdmsrl(event->hw.event_base, now);
	else
		now = rdtsc_ordered();
	return now;
}

void msr_event_update(struct perf_event *event)
{
	u64 prev, now;
	// The swap makes each interval count once. If prev is 100 and a nested update stores 140 and
	// adds 40, the swap fails; the retry starts from 140, and reading 155 adds 15, 55 in total.
	do {
		prev = READ_ONCE(event->hw.prev_count);
		now = msr_read_counter(event);
	} while (__sync_val_compare_and_swap(&event->hw.prev_count, prev, now) != prev);
	// For a 32-bit counter going from 0xfffffffe to 1, the 64-bit difference is hugely negative,
	// but its low 32 bits give the true 3.
	s64 delta = (s64)(now - prev);
	/* The SMI count is 32 bits wide. */
	if (event->hw.event_base == MSR_SMI_COUNT)
		delta = (s64)(s32)(u32)(now - prev);
	atomic64_add(delta, &event->count);
}

// Only the baseline is taken; event->count stays as it was, so earlier totals survive a restart.
void msr_event_start(struct perf_event *event, int) { WRITE_ONCE(event->hw.prev_count, msr_read_counter(event)); }
// The counter itself cannot be halted, so stopping just adds what accumulated since the last read.
void msr_event_stop(struct perf_event *event, int) { msr_event_update(event); }
void msr_event_del(struct perf_event *event, int flags) { msr_event_stop(event, flags); }

int msr_event_add(struct perf_event *event, int flags)
{
	if (flags & PMU_FLAG_START)
		msr_event_start(event, flags);
	return 0;
}

constinit struct pmu pmu_msr = {
	.entry = LIST_HEAD_INIT(pmu_msr.entry),
	.dev = nullptr,
	.name = "msr",
	.type = 0,
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT,
	.task_ctx_nr = perf_sw_context,
	.event_init = msr_event_init,
	.add = msr_event_add,
	.del = msr_event_del,
	.start = msr_event_start,
	.stop = msr_event_stop,
	.read = msr_event_update,
	.attr_groups = attr_groups,
};

int msr_event_init(struct perf_event *event)
{
	u64 cfg = event->attr.config;

	// -ENOENT means the event belongs to another PMU, whereas -EINVAL below rejects one addressed
	// to this PMU.
	if (event->attr.type != (u32)pmu_msr.type)
		return -ENOENT;
	/* Free-running counters know no modes and raise no interrupt. */
	if (cfg >= PERF_MSR_EVENT_MAX || event->attr.exclude_user || event->attr.exclude_kernel ||
	    event->attr.exclude_hv || event->attr.exclude_idle || event->attr.exclude_host ||
	    event->attr.exclude_guest || event->attr.sample_period)
		return -EINVAL;
	// Hiding the sysfs entry is not enough, since a user can pass the number directly in config.
	if (!msr_table[cfg].attr)
		return -EINVAL;
	event->hw.idx = -1;
	event->hw.event_base = msr_table[cfg].msr;
	event->hw.config = cfg;
	return 0;
}

} // namespace

static int __init msr_init(void)
{
	// Returning 0 leaves the PMU unregistered without reporting a failed start-up.
	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		pr_cont("no MSR PMU driver.\n");
		return 0;
	}
	/* A counter is offered when the processor has it and its register reads. */
	for (int i = PERF_MSR_TSC + 1; i < PERF_MSR_EVENT_MAX; i++) {
		u64 val;
		if (!msr_table[i].test(i) || rdmsrl_safe(msr_table[i].msr, &val))
			msr_table[i].attr = nullptr;
	}
	// The list is packed because its readers stop at the first null: a gap left by a missing
	// counter would hide those after it.
	int j = 0;
	for (const perf_msr &m : msr_table)
		if (m.attr)
			events_attrs[j++] = m.attr;
	events_attrs[j] = nullptr;
	(void)perf_pmu_register(&pmu_msr, "msr", -1);
	return 0;
}
device_initcall(msr_init);
