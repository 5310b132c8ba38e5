/*
 * AMD processors of family 6 (K7) and later: four counters in consecutive
 * event-select and counter registers, or six interleaved ones with the
 * core counter extensions. The generic handler serves the interrupt (a
 * counter's top bit clears when it overflows). Family 15h allows many
 * events only some counters; events of the northbridge are counted by
 * counters every core of the northbridge shares, so each such event owns
 * one counter index across those cores.
 */
#include "../perf_event.h"
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

namespace {

constexpr u32 MSR_K7_EVNTSEL0 = 0xc0010000;
constexpr u32 MSR_K7_PERFCTR0 = 0xc0010004;
constexpr u32 MSR_F15H_PERF_CTL = 0xc0010200;
constexpr u32 MSR_F15H_PERF_CTR = 0xc0010201;
constexpr u64 AMD64_RAW_EVENT_MASK = 0xfff84ffffULL; /* event (with bits 8-11 at 32-35), umask, edge, inv, cmask */
constexpr u64 AMD64_EVENTSEL_EVENT = 0xf000000ffULL;
constexpr u64 AMD64_EVENTSEL_GUESTONLY = 1ULL << 40;
constexpr u64 AMD64_EVENTSEL_HOSTONLY = 1ULL << 41;
constexpr int AMD64_NUM_COUNTERS = 4;
constexpr int AMD64_NUM_COUNTERS_CORE = 6;

constexpr u64 amd_perfmon_event_map[PERF_COUNT_HW_MAX] = {
	0x0076, /* cycles */
	0x00c0, /* instructions */
	0x077d, /* cache references */
	0x077e, /* cache misses */
	0x00c2, /* branch instructions */
	0x00c3, /* branch misses */
	0,      /* bus cycles */
	0x00d0, /* stalled cycles, front end */
	0x00d1, /* stalled cycles, back end */
	0,      /* reference cycles */
};

u64 amd_pmu_event_map(int hw_event) { return amd_perfmon_event_map[hw_event]; }

constexpr u64 NA = ~0ULL;
constexpr u64 amd_hw_cache_event_ids[7][3][2] = {
	{ { 0x0040, 0x0141 }, { 0, 0 }, { 0x0267, 0x0167 } }, /* L1D */
	{ { 0x0080, 0x0081 }, { NA, NA }, { 0x014b, 0 } },    /* L1I */
	{ { 0x037d, 0x037e }, { 0x017f, 0 }, { 0, 0 } },      /* LL */
	{ { 0x0040, 0x0746 }, { 0, 0 }, { 0, 0 } },           /* DTLB */
	{ { 0x0080, 0x0385 }, { NA, NA }, { NA, NA } },       /* ITLB */
	{ { 0x00c2, 0x00c3 }, { NA, NA }, { NA, NA } },       /* BPU */
	{ { 0xb8e9, 0x98e9 }, { NA, NA }, { NA, NA } },       /* NODE */
};

/* The counters a northbridge's cores share, and which event owns each. */
struct amd_nb {
	int nb_id;
	int refcnt;
	struct perf_event *owners[X86_IDX_MAX];
	struct event_constraint event_constraints[X86_IDX_MAX];
};

DEFINE_PER_CPU(struct amd_nb *, cpu_amd_nb);

bool amd_nb_constraints;
bool perfctr_core;
constinit int addr_offsets[2][X86_IDX_MAX] = {}; /* [is event select][counter] */

int amd_pmu_addr_offset(int index, bool eventsel)
{
	if (!index)
		return 0;
	int *cached = &addr_offsets[eventsel ? 1 : 0][index];
	if (*cached)
		return *cached;
	/* With the extensions select and counter registers alternate. */
	*cached = perfctr_core ? index * 2 : index;
	return *cached;
}

ssize_t amd_event_sysfs_show(char *page, u64 config)
{
	u64 event = (config & ARCH_PERFMON_EVENTSEL_EVENT) | ((config >> 24) & 0xf00);
	return x86_event_sysfs_show(page, config, event);
}

int amd_pmu_hw_config(struct perf_event *event)
{
	/* Precise sampling is the instruction-based sampler's, not the counters'. */
	if (event->attr.precise_ip && boot_cpu_has(X86_FEATURE_IBS))
		return -ENOENT;
	/* No branch records on these counters; a branch mask without them asks for nothing. */
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	int ret = x86_pmu_hw_config(event);
	if (ret)
		return ret;
	if (event->attr.type == PERF_TYPE_RAW)
		event->hw.config |= event->attr.config & AMD64_RAW_EVENT_MASK;
	if (event->attr.exclude_host && event->attr.exclude_guest) {
		/* Counting neither host nor guest: the mode bits alone would count both. */
		event->hw.config &= ~(ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS);
	} else if (event->attr.exclude_host) {
		event->hw.config |= AMD64_EVENTSEL_GUESTONLY;
	} else if (event->attr.exclude_guest) {
		event->hw.config |= AMD64_EVENTSEL_HOSTONLY;
	}
	return 0;
}

/* ---- Northbridge counters ---- */

bool amd_is_nb_event(struct hw_perf_event *hwc) { return (hwc->config & 0xe0) == 0xe0; }

bool amd_has_nb(struct amd_nb *nb) { return nb && nb->nb_id != -1; }

struct event_constraint *amd_get_nb_constraints(struct cpu_hw_events *, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct amd_nb *nb = this_cpu_read(cpu_amd_nb);
	int idx, new_idx = -1;

	for (idx = 0; idx < x86_pmu.num_counters; idx++) {
		struct perf_event *old = nullptr;
		if (new_idx == -1 || hwc->idx == idx) {
			old = __sync_val_compare_and_swap(&nb->owners[idx], (struct perf_event *)nullptr, event);
		} else if (nb->owners[idx] == event) {
			old = event; /* already ours */
		} else {
			continue;
		}
		if (old && old != event)
			continue;
		/* A slot claimed earlier in the walk is given back for this one. */
		if (new_idx != -1)
			(void)__sync_bool_compare_and_swap(&nb->owners[new_idx], event, (struct perf_event *)nullptr);
		new_idx = idx;
		if (old == event)
			break;
	}
	if (new_idx == -1)
		return &emptyconstraint;
	return &nb->event_constraints[new_idx];
}

struct event_constraint *amd_get_event_constraints(struct cpu_hw_events *cpuc, int, struct perf_event *event)
{
	if (!amd_nb_constraints || cpuc->is_fake || !amd_has_nb(this_cpu_read(cpu_amd_nb)) ||
	    !amd_is_nb_event(&event->hw))
		return &unconstrained;
	return amd_get_nb_constraints(cpuc, event);
}

void amd_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	struct amd_nb *nb = this_cpu_read(cpu_amd_nb);
	if (!amd_nb_constraints || cpuc->is_fake || !amd_has_nb(nb) || !amd_is_nb_event(&event->hw))
		return;
	for (int i = 0; i < x86_pmu.num_counters; i++)
		if (__sync_bool_compare_and_swap(&nb->owners[i], event, (struct perf_event *)nullptr))
			break;
}

/* ---- Family 15h ---- */

constinit struct event_constraint amd_f15_PMC0 = EVENT_CONSTRAINT(0, 0x01, 0);
constinit struct event_constraint amd_f15_PMC20 = EVENT_CONSTRAINT(0, 0x07, 0);
constinit struct event_constraint amd_f15_PMC3 = EVENT_CONSTRAINT(0, 0x08, 0);
constinit struct event_constraint amd_f15_PMC30 = EVENT_CONSTRAINT_OVERLAP(0, 0x09, 0);
constinit struct event_constraint amd_f15_PMC50 = EVENT_CONSTRAINT(0, 0x3f, 0);
constinit struct event_constraint amd_f15_PMC53 = EVENT_CONSTRAINT(0, 0x38, 0);

struct event_constraint *amd_get_event_constraints_f15h(struct cpu_hw_events *, int, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	unsigned int event_code = (unsigned int)((hwc->config & 0xff) | ((hwc->config >> 24) & 0xf00));
	unsigned int umask = (unsigned int)((hwc->config >> 8) & 0xff);

	switch (event_code & 0xf0) {
	case 0x00:
	case 0x10: /* floating point */
		switch (event_code) {
		case 0x000:
			if ((umask & 0xf0) && (umask & 0x0f))
				return &amd_f15_PMC3;
			return &amd_f15_PMC53;
		case 0x004:
			if (__builtin_popcount(umask) >= 2)
				return &amd_f15_PMC3;
			return &amd_f15_PMC53;
		case 0x003:
		case 0x00b:
		case 0x00d:
			return &amd_f15_PMC3;
		default:
			return &amd_f15_PMC53;
		}
	case 0x20:
	case 0x30:
	case 0x40:
	case 0x50:
	case 0xc0: /* load/store, data cache, execution */
		switch (event_code) {
		case 0x023:
		case 0x043:
		case 0x045:
		case 0x046:
		case 0x054:
		case 0x055:
			return &amd_f15_PMC20;
		case 0x02d:
			return &amd_f15_PMC3;
		case 0x02e:
			return &amd_f15_PMC30;
		case 0x031:
			if (__builtin_popcount(umask) <= 1)
				return &amd_f15_PMC20;
			return &emptyconstraint;
		case 0x1c0:
			return &amd_f15_PMC53;
		default:
			return &amd_f15_PMC50;
		}
	case 0x60:
	case 0x70:
	case 0x80:
	case 0x90:
	case 0xd0: /* combined unit, instruction cache, decoder */
		switch (event_code) {
		case 0x08f:
		case 0x187:
		case 0x188:
			return &amd_f15_PMC0;
		case 0x0db:
		case 0x0dc:
		case 0x0dd:
		case 0x0de:
		case 0x0df:
		case 0x1d6:
		case 0x1d8:
			return &amd_f15_PMC50;
		default:
			return &amd_f15_PMC20;
		}
	default: /* none, and the northbridge's events, which are not counted here */
		return &emptyconstraint;
	}
}

/* ---- Per-CPU state ---- */

struct amd_nb *amd_alloc_nb(int cpu)
{
	auto *nb = (struct amd_nb *)kzalloc_node(sizeof(struct amd_nb), GFP_KERNEL, cpu_to_node(cpu));
	if (!nb)
		return nullptr;
	nb->nb_id = -1;
	/* Entry i lets a northbridge event use counter i alone. */
	for (int i = 0; i < x86_pmu.num_counters; i++) {
		nb->event_constraints[i].idxmsk64 = 1ULL << i;
		nb->event_constraints[i].weight = 1;
	}
	return nb;
}

int amd_pmu_cpu_prepare(int cpu)
{
	WARN_ON_ONCE(per_cpu(cpu_amd_nb, cpu));
	if (!amd_nb_constraints)
		return 0;
	per_cpu(cpu_amd_nb, cpu) = amd_alloc_nb(cpu);
	return per_cpu(cpu_amd_nb, cpu) ? 0 : -ENOMEM;
}

void amd_pmu_cpu_starting(int cpu)
{
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);
	unsigned int i;

	cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
	if (!amd_nb_constraints)
		return;
	int nb_id = amd_get_nb_id(cpu);
	WARN_ON_ONCE(nb_id == 0xffff);
	for_each_online_cpu(i) {
		struct amd_nb *nb = per_cpu(cpu_amd_nb, i);
		if (i == (unsigned int)cpu)
			continue;
		if (WARN_ON_ONCE(!nb))
			continue;
		if (nb->nb_id == nb_id) {
			cpuc->kfree_on_online[0] = per_cpu(cpu_amd_nb, cpu);
			per_cpu(cpu_amd_nb, cpu) = nb;
			break;
		}
	}
	per_cpu(cpu_amd_nb, cpu)->nb_id = nb_id;
	per_cpu(cpu_amd_nb, cpu)->refcnt++;
}

void amd_pmu_cpu_dead(int cpu)
{
	struct amd_nb *nb = per_cpu(cpu_amd_nb, cpu);
	if (!nb)
		return;
	if (nb->nb_id == -1 || --nb->refcnt == 0)
		kfree(nb);
	per_cpu(cpu_amd_nb, cpu) = nullptr;
}

/* The "format" directory. */
PMU_FORMAT_ATTR(event, "config:0-7,32-35");
PMU_FORMAT_ATTR(umask, "config:8-15");
PMU_FORMAT_ATTR(edge, "config:18");
PMU_FORMAT_ATTR(inv, "config:23");
PMU_FORMAT_ATTR(cmask, "config:24-31");

constinit struct attribute *amd_format_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr, nullptr,
};

struct x86_pmu amd_pmu_template()
{
	struct x86_pmu p = {};
	p.name = "AMD";
	p.handle_irq = x86_pmu_handle_irq;
	p.disable_all = x86_pmu_disable_all;
	p.enable_all = x86_pmu_enable_all;
	p.enable = x86_pmu_enable_event;
	p.disable = x86_pmu_disable_event;
	p.hw_config = amd_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_K7_EVNTSEL0;
	p.perfctr = MSR_K7_PERFCTR0;
	p.addr_offset = amd_pmu_addr_offset;
	p.event_map = amd_pmu_event_map;
	p.max_events = PERF_COUNT_HW_MAX;
	p.num_counters = AMD64_NUM_COUNTERS;
	p.cntval_bits = 48;
	p.cntval_mask = (1ULL << 48) - 1;
	p.apic = 1;
	p.max_period = (1ULL << 47) - 1;
	p.get_event_constraints = amd_get_event_constraints;
	p.put_event_constraints = amd_put_event_constraints;
	p.format_attrs = amd_format_attr;
	p.events_sysfs_show = amd_event_sysfs_show;
	p.cpu_prepare = amd_pmu_cpu_prepare;
	p.cpu_starting = amd_pmu_cpu_starting;
	p.cpu_dead = amd_pmu_cpu_dead;
	return p;
}

} // namespace

/*
 * For a hypervisor: with virtualisation on, host-only events keep their
 * host-only bit, so the counters stop inside a guest; off, the bit is
 * removed (outside virtualisation it would stop them everywhere).
 */
extern "C" void amd_pmu_enable_virt(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	cpuc->perf_ctr_virt_mask = 0;
	x86_pmu_disable_all();
	x86_pmu_enable_all(0);
}

extern "C" void amd_pmu_disable_virt(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
	x86_pmu_disable_all();
	x86_pmu_enable_all(0);
}

extern "C" int amd_pmu_init(void)
{
	u32 r[4];

	x86_pmu_hw->cpuid(1, 0, r);
	unsigned int family = (r[0] >> 8) & 0xf;
	if (family == 0xf)
		family += (r[0] >> 20) & 0xff;
	if (family < 6)
		return -ENODEV;
	x86_pmu_hw->cpuid(0x80000000, 0, r);
	perfctr_core = false;
	if (r[0] >= 0x80000001) {
		x86_pmu_hw->cpuid(0x80000001, 0, r);
		perfctr_core = r[2] & (1U << (X86_FEATURE_PERFCTR_CORE % 32));
	}
	memset(addr_offsets, 0, sizeof(addr_offsets));
	x86_pmu = amd_pmu_template();
	amd_nb_constraints = true;
	if (perfctr_core) {
		if (family == 0x15) {
			pr_cont("Fam15h ");
			x86_pmu.get_event_constraints = amd_get_event_constraints_f15h;
		} else if (family == 0x17) {
			pr_cont("Fam17h ");
		} else {
			pr_err("core perfctr but no constraints; unknown hardware!\n");
			return -ENODEV;
		}
		x86_pmu.eventsel = MSR_F15H_PERF_CTL;
		x86_pmu.perfctr = MSR_F15H_PERF_CTR;
		x86_pmu.num_counters = AMD64_NUM_COUNTERS_CORE;
		/* Every core has counters of its own: nothing is shared with the northbridge. */
		amd_nb_constraints = false;
		pr_cont("core perfctr, ");
	}
	if (num_possible_cpus() == 1)
		amd_nb_constraints = false;
	memcpy(hw_cache_event_ids, amd_hw_cache_event_ids, sizeof(hw_cache_event_ids));
	memset(hw_cache_extra_regs, 0, sizeof(hw_cache_extra_regs));
	return 0;
}
