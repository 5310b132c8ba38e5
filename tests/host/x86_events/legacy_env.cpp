#include "legacy_env.h"

#include <cstring>
#include <memory>

#include "host_prefix.h"
#include "../../../arch/x86/events/perf_event.h"
#include <varno/bitops.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <asm/hardirq.h>
#include <asm/processor.h>
#include "host_unprefix.h"

namespace {

LegacyEnv env;
// Owns the events; the unique_ptr keeps each address stable when the vector grows, so a test's raw
// pointer holds until the next legacy_reset or legacy_free_events.
std::vector<std::unique_ptr<perf_event>> events;
struct cpumask sibling_mask[64];

int env_read_msr(u32 msr, u64 *val)
{
	auto it = env.msrs.find(msr);
	if (env.faulting.count(msr) || it == env.msrs.end())
		return -EIO;
	*val = it->second;
	return 0;
}

// A register has to be in the map already: a write elsewhere returns -EIO, creates nothing and is
// not recorded.
int env_write_msr(u32 msr, u64 val)
{
	if (env.faulting.count(msr) || !env.msrs.count(msr))
		return -EIO;
	env.msrs[msr] = val;
	env.writes.emplace_back(msr, val);
	/* Knights Corner: an acknowledgement clears the status bits it names, unless the status is stuck. */
	if (msr == 0x2e && env.status_ack_clears)
		env.msrs[0x2d] &= ~val;
	return 0;
}

// Counter n is register 0x300 + n, so counter 12 reads 0x30c.
u64 env_rdpmc(int counter) { return env.msrs[0x300 + counter]; }

void env_cpuid(u32 leaf, u32, u32 r[4])
{
	r[0] = r[1] = r[2] = r[3] = 0;
	if (leaf == 1)
		r[0] = env.signature;
}

void env_write_lvtpc(u32 val)
{
	env.lvtpc = val;
	env.lvtpc_writes++;
}

const struct x86_pmu_hw_access env_hw = { env_read_msr, env_write_msr, env_rdpmc, env_cpuid, env_write_lvtpc };

} // namespace

// Searches from the newest write back; all ones means the register was not written, which keeps
// that apart from a written 0.
uint64_t LegacyEnv::last_written(uint32_t msr) const
{
	for (auto it = writes.rbegin(); it != writes.rend(); ++it)
		if (it->first == msr)
			return it->second;
	return ~0ULL;
}

LegacyEnv &legacy_env() { return env; }

extern "C" {
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(unsigned long, this_cpu_off);
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events);
struct x86_pmu x86_pmu;
const struct x86_pmu_hw_access *x86_pmu_hw = &env_hw;
u64 hw_cache_event_ids[7][3][2];
u64 hw_cache_extra_regs[7][3][2];
struct event_constraint unconstrained;
int smp_num_siblings = 1;
int sysctl_perf_event_paranoid = 2;

bool capable(int) { return env.admin; }

const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return &sibling_mask[cpu]; }

/* The core's generic set-up as far as the models rely on it: the generic and cache tables. */
int x86_setup_perfctr(struct perf_event *event)
{
	// Results are OR-ed in, so bits the model has already put in hw.config survive. Raw events
	// pass through unchanged.
	struct perf_event_attr *attr = &event->attr;
	if (attr->type == PERF_TYPE_HARDWARE) {
		if (attr->config >= (u64)x86_pmu.max_events)
			return -EINVAL;
		u64 config = x86_pmu.event_map((int)attr->config);
		if (!config)
			return -ENOENT;
		event->hw.config |= config;
	} else if (attr->type == PERF_TYPE_HW_CACHE) {
		// The low three bytes are cache, operation and result: 0x010000 picks [0][0][1]. An entry
		// of 0 gives -ENOENT, all ones -EINVAL.
		u64 val = hw_cache_event_ids[attr->config & 0xff][(attr->config >> 8) & 0xff][(attr->config >> 16) & 0xff];
		if (!val)
			return -ENOENT;
		if (val == ~0ULL)
			return -EINVAL;
		event->hw.config |= val;
	}
	return 0;
}

int x86_pmu_hw_config(struct perf_event *event) { return x86_setup_perfctr(event); }
int x86_schedule_events(struct cpu_hw_events *, int, int *) { return 0; }
int x86_pmu_handle_irq(struct pt_regs *) { return 0; }
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *, int, struct perf_event *)
{
	return &unconstrained;
}

/* The count moves by what the counter shows; the next period always starts. */
u64 x86_perf_event_update(struct perf_event *event)
{
	// Needs the event_base that legacy_place fills in.
	return env.msrs[(u32)event->hw.event_base];
}

int x86_perf_event_set_period(struct perf_event *) { return 1; }
int intel_pmu_save_and_restart(struct perf_event *)
{
	env.restarts++;
	return 1;
}

int perf_event_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
	env.overflows++;
	return 0;
}

void x86_pmu_stop(struct perf_event *, int) { env.stops++; }
void perf_event_print_debug(void) { env.debug_dumps++; }
ssize_t intel_event_sysfs_show(char *, u64) { return 0; }

void x86_add_quirk(struct x86_pmu_quirk *q)
{
	// New quirks go to the head, so they run in reverse order of registration; the node itself is
	// linked and must stay alive.
	q->next = x86_pmu.quirks;
	x86_pmu.quirks = q;
}
}

void legacy_set_cpu(int cpu)
{
	this_cpu_write(cpu_number, cpu);
}

void legacy_reset(int cpu, int siblings)
{
	env = LegacyEnv{};
	env.siblings = siblings;
	smp_num_siblings = siblings;
	for (int c = 0; c < 64; c++) {
		cpumask_clear(&sibling_mask[c]);
		// With two threads, processor 5 gets first = 4 and the mask {4, 5}; otherwise each
		// processor is alone in its mask.
		int first = siblings == 2 ? c & ~1 : c;
		for (int s = 0; s < (siblings == 2 ? 2 : 1); s++)
			cpumask_set_cpu((unsigned int)(first + s), &sibling_mask[c]);
	}
	/* NetBurst's counters, CCCRs, ESCRs and PEBS registers; the P6 and Knights Corner registers. */
	for (u32 m = 0x300; m < 0x312; m++)
		env.msrs[m] = 0;
	for (u32 m = 0x360; m < 0x372; m++)
		env.msrs[m] = 0;
	for (u32 m = 0x3a0; m <= 0x3e1; m++)
		env.msrs[m] = 0;
	for (u32 m : { 0x3f1u, 0x3f2u, 0x1a0u, 0x186u, 0x187u, 0xc1u, 0xc2u, 0x20u, 0x21u, 0x28u, 0x29u, 0x2du,
		       0x2eu, 0x2fu })
		env.msrs[m] = 0;
	// Has to follow the loop above, which zeroes this register too; p4_pmu_init returns -ENODEV
	// without the bit.
	env.msrs[0x1a0] = 1ULL << 7; /* performance monitoring available */
	x86_pmu = {};
	memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	memset(cpuc, 0, sizeof(*cpuc));
	sysctl_perf_event_paranoid = 2;
	legacy_set_cpu(cpu);
	legacy_free_events();
}

perf_event *legacy_event(uint32_t type, uint64_t config)
{
	auto e = std::make_unique<perf_event>();
	memset(e.get(), 0, sizeof(perf_event));
	e->attr.type = type;
	e->attr.config = config;
	// 0 is a real counter, so the zeroed field would not mean unplaced.
	e->hw.idx = -1;
	events.push_back(std::move(e));
	return events.back().get();
}

void legacy_place(perf_event *event, int idx)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	event->hw.idx = idx;
	// Both addresses depend on x86_pmu, so the model's init function must have run.
	event->hw.config_base = (unsigned long)x86_pmu_config_addr(idx);
	event->hw.event_base = (unsigned long)x86_pmu_event_addr(idx);
	event->hw.event_base_rdpmc = idx;
	cpuc->events[idx] = event;
	__set_bit(idx, cpuc->active_mask);
}

void legacy_free_events() { events.clear(); }
