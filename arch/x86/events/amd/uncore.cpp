// SPDX-License-Identifier: GPL-2.0
/*
 * AMD uncore counters: "amd_nb" counts northbridge events, "amd_l2" the L2
 * interface's. Their four counters are shared by every core of a node (or
 * of an L2 complex), so all the cores of a group point at one record, and
 * one of them carries the group's events: an event opened on any core of
 * the group is moved to that carrier, and when the carrier goes down its
 * events move on to the next online core of the group.
 *
 * The counters cannot interrupt and do not tell the modes apart: these
 * PMUs take counting, per-CPU events only. The hardware is reached
 * through x86_pmu_hw, so that tests can put a register file behind it.
 */
#include "../perf_event.h"
#include <varno/bug.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <asm/processor.h>

namespace {

constexpr int RDPMC_BASE_NB = 6;
constexpr int RDPMC_BASE_L2 = 10;
constexpr u32 MSR_F15H_NB_PERF_CTL = 0xc0010240;
constexpr u32 MSR_F16H_L2I_PERF_CTL = 0xc0010230;
constexpr int COUNTER_SHIFT = 16; /* 48-bit counters */
constexpr u64 AMD64_RAW_EVENT_MASK_NB = 0xf0000ffffULL; /* event code with its high bits, unit mask */
constexpr u64 EVENTSEL_ENABLE = 1ULL << 22;

/* Bits of CPUID 0x80000001 ECX (the sixth feature word). */
constexpr u32 ECX_TOPOEXT = 1U << 22;
constexpr u32 ECX_PERFCTR_NB = 1U << 24;
constexpr u32 ECX_PERFCTR_L2 = 1U << 28;

/* Records made for a CPU that found its group already there, freed once it is online. */
constinit struct hlist_head uncore_unused_list = HLIST_HEAD_INIT;

u32 ext_features()
{
	u32 r[4];
	x86_pmu_hw->cpuid(0x80000000, 0, r);
	if (r[0] < 0x80000001)
		return 0;
	x86_pmu_hw->cpuid(0x80000001, 0, r);
	return r[2];
}

bool is_nb_event(struct perf_event *event) { return event->pmu->type == amd_nb_pmu.type; }
bool is_l2_event(struct perf_event *event) { return event->pmu->type == amd_l2_pmu.type; }

struct amd_uncore *amd_uncore_alloc(unsigned int cpu)
{
	return static_cast<struct amd_uncore *>(kzalloc_node(sizeof(struct amd_uncore), GFP_KERNEL,
							     cpu_to_node((int)cpu)));
}

/* The group's carrier goes down: the first other online CPU of the group takes over its events. */
void uncore_down_prepare(unsigned int cpu, struct amd_uncore **uncores)
{
	struct amd_uncore *this_ = *per_cpu_ptr(uncores, cpu);
	if (!this_ || this_->cpu != (int)cpu)
		return;
	int i;
	for_each_online_cpu(i) {
		if ((unsigned int)i == cpu)
			continue;
		if (this_ == *per_cpu_ptr(uncores, i)) {
			perf_pmu_migrate_context(this_->pmu, (int)cpu, i);
			cpumask_clear_cpu(cpu, this_->active_mask);
			cpumask_set_cpu((unsigned int)i, this_->active_mask);
			this_->cpu = i;
			break;
		}
	}
}

void uncore_online(unsigned int cpu, struct amd_uncore **uncores)
{
	while (struct hlist_node *n = uncore_unused_list.first) {
		hlist_del(n);
		kfree(container_of(n, struct amd_uncore, node));
	}
	struct amd_uncore *this_ = *per_cpu_ptr(uncores, cpu);
	if (this_ && (unsigned int)this_->cpu == cpu)
		cpumask_set_cpu(cpu, this_->active_mask);
}

void uncore_dead(unsigned int cpu, struct amd_uncore **uncores)
{
	struct amd_uncore *this_ = *per_cpu_ptr(uncores, cpu);
	if (!this_)
		return;
	if ((unsigned int)this_->cpu == cpu)
		cpumask_clear_cpu(cpu, this_->active_mask);
	/*
	 * A record the CPU never joined (its bring-up failed before the
	 * starting step) is its own alone, with no count taken: free it.
	 */
	if (!this_->refcnt || !--this_->refcnt)
		kfree(this_);
	*per_cpu_ptr(uncores, cpu) = nullptr;
}

/* The node id (CPUID 0x8000001E ECX) and the extended APIC id (its EAX) of the calling CPU. */
void topology_ids(u32 *node, u32 *apicid)
{
	u32 r[4];
	x86_pmu_hw->cpuid(0x8000001e, 0, r);
	*apicid = r[0];
	*node = r[2] & 0xff;
}

} // namespace

extern "C" {

constinit struct cpumask amd_nb_active_mask = {};
constinit struct cpumask amd_l2_active_mask = {};
constinit struct amd_uncore **amd_uncore_nb = nullptr;
constinit struct amd_uncore **amd_uncore_l2 = nullptr;

struct amd_uncore *event_to_amd_uncore(struct perf_event *event)
{
	if (is_nb_event(event) && amd_uncore_nb)
		return *per_cpu_ptr(amd_uncore_nb, event->cpu);
	if (is_l2_event(event) && amd_uncore_l2)
		return *per_cpu_ptr(amd_uncore_l2, event->cpu);
	return nullptr;
}

void amd_uncore_read(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	/*
	 * The counter is read with RDPMC on the carrying CPU; the difference
	 * is taken in the top 48 bits so that a wrap still counts forward.
	 */
	u64 prev = __atomic_load_n(&hwc->prev_count, __ATOMIC_RELAXED);
	u64 now = x86_pmu_hw->rdpmc(hwc->event_base_rdpmc);
	__atomic_store_n(&hwc->prev_count, now, __ATOMIC_RELAXED);
	s64 delta = (s64)((now << COUNTER_SHIFT) - (prev << COUNTER_SHIFT));
	delta >>= COUNTER_SHIFT;
	atomic64_add((long)delta, &event->count);
}

void amd_uncore_start(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	if (flags & PMU_FLAG_RELOAD)
		x86_pmu_wrmsr((u32)hwc->event_base, __atomic_load_n(&hwc->prev_count, __ATOMIC_RELAXED));
	hwc->state = 0;
	x86_pmu_wrmsr((u32)hwc->config_base, hwc->config | EVENTSEL_ENABLE);
	perf_event_update_userpage(event);
}

void amd_uncore_stop(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	x86_pmu_wrmsr((u32)hwc->config_base, hwc->config);
	hwc->state |= PERF_HES_STOPPED;
	if ((flags & PMU_FLAG_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
		amd_uncore_read(event);
		hwc->state |= PERF_HES_UPTODATE;
	}
}

int amd_uncore_add(struct perf_event *event, int flags)
{
	struct amd_uncore *uncore = event_to_amd_uncore(event);
	struct hw_perf_event *hwc = &event->hw;
	if (!uncore)
		return -ENODEV;

	/* Already in its slot, or in some slot: it stays there. */
	if (hwc->idx != -1 && hwc->idx < uncore->num_counters && uncore->events[hwc->idx] == event)
		goto out;
	for (int i = 0; i < uncore->num_counters; i++) {
		if (uncore->events[i] == event) {
			hwc->idx = i;
			goto out;
		}
	}
	/* Else the first free one; the cores of the group may race for it. */
	hwc->idx = -1;
	for (int i = 0; i < uncore->num_counters; i++) {
		struct perf_event *expected = nullptr;
		if (__atomic_compare_exchange_n(&uncore->events[i], &expected, event, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST)) {
			hwc->idx = i;
			break;
		}
	}
out:
	if (hwc->idx == -1)
		return -EBUSY;
	hwc->config_base = uncore->msr_base + 2 * (u32)hwc->idx;
	hwc->event_base = uncore->msr_base + 1 + 2 * (u32)hwc->idx;
	hwc->event_base_rdpmc = uncore->rdpmc_base + hwc->idx;
	hwc->state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
	if (flags & PMU_FLAG_START)
		amd_uncore_start(event, PMU_FLAG_RELOAD);
	return 0;
}

void amd_uncore_del(struct perf_event *event, int flags)
{
	(void)flags;
	struct amd_uncore *uncore = event_to_amd_uncore(event);
	struct hw_perf_event *hwc = &event->hw;
	amd_uncore_stop(event, PMU_FLAG_UPDATE);
	if (uncore) {
		for (int i = 0; i < uncore->num_counters; i++) {
			struct perf_event *expected = event;
			if (__atomic_compare_exchange_n(&uncore->events[i], &expected, nullptr, false,
							__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
				break;
		}
	}
	hwc->idx = -1;
}

int amd_uncore_event_init(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (event->attr.type != (u32)event->pmu->type)
		return -ENOENT;
	/*
	 * Shared by the cores of a group, the counters can neither interrupt
	 * nor keep one task's or one mode's share apart.
	 */
	if (event->attr.sample_period || hwc->target)
		return -EINVAL;
	if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_host ||
	    event->attr.exclude_guest)
		return -EINVAL;
	hwc->config = event->attr.config & AMD64_RAW_EVENT_MASK_NB;
	hwc->idx = -1;
	if (event->cpu < 0)
		return -EINVAL;
	struct amd_uncore *uncore = event_to_amd_uncore(event);
	if (!uncore)
		return -ENODEV;
	/* Whichever core it was opened on, the group's carrier counts it. */
	event->cpu = uncore->cpu;
	return 0;
}

ssize_t amd_uncore_attr_show_cpumask(struct device *dev, struct device_attribute *, char *buf)
{
	struct pmu *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	const struct cpumask *active_mask;
	if (pmu == &amd_nb_pmu)
		active_mask = &amd_nb_active_mask;
	else if (pmu == &amd_l2_pmu)
		active_mask = &amd_l2_active_mask;
	else
		return 0;
	return cpumap_print_to_pagebuf(true, buf, active_mask);
}

} // extern "C"

namespace {

constinit struct device_attribute dev_attr_cpumask = __ATTR(cpumask, 0444, amd_uncore_attr_show_cpumask, nullptr);
constinit struct attribute *amd_uncore_attrs[] = { &dev_attr_cpumask.attr, nullptr };
constinit struct attribute_group amd_uncore_attr_group = { .name = nullptr, .attrs = amd_uncore_attrs };

PMU_FORMAT_ATTR(event, "config:0-7,32-35");
PMU_FORMAT_ATTR(umask, "config:8-15");

constinit struct attribute *amd_uncore_format_attr[] = {
	&format_attr_event.attr.attr,
	&format_attr_umask.attr.attr,
	nullptr,
};
constinit struct attribute_group amd_uncore_format_group = { .name = "format", .attrs = amd_uncore_format_attr };

constinit const struct attribute_group *amd_uncore_attr_groups[] = {
	&amd_uncore_attr_group,
	&amd_uncore_format_group,
	nullptr,
};

} // namespace

extern "C" {

#define AMD_UNCORE_PMU(var)                                                                              \
	{                                                                                                  \
		.entry = LIST_HEAD_INIT(var.entry), .dev = nullptr, .name = nullptr, .type = -1,           \
		.capabilities = 0, .task_ctx_nr = perf_invalid_context, .event_init = amd_uncore_event_init, \
		.add = amd_uncore_add, .del = amd_uncore_del, .start = amd_uncore_start,                   \
		.stop = amd_uncore_stop, .read = amd_uncore_read, .filter_match = nullptr, .count = nullptr, \
		.pmu_enable = nullptr, .pmu_disable = nullptr, .start_txn = nullptr, .commit_txn = nullptr, \
		.cancel_txn = nullptr, .event_idx = nullptr, .event_mapped = nullptr,                      \
		.event_unmapped = nullptr, .sched_task = nullptr, .setup_aux = nullptr, .free_aux = nullptr, \
		.nr_addr_filters = 0, .addr_filters_validate = nullptr, .addr_filters_sync = nullptr,      \
		.attr_groups = amd_uncore_attr_groups,                                                     \
	}

constinit struct pmu amd_nb_pmu = AMD_UNCORE_PMU(amd_nb_pmu);
constinit struct pmu amd_l2_pmu = AMD_UNCORE_PMU(amd_l2_pmu);

int amd_uncore_cpu_up_prepare(unsigned int cpu)
{
	struct amd_uncore *uncore_nb = nullptr, *uncore_l2 = nullptr;

	if (amd_uncore_nb) {
		uncore_nb = amd_uncore_alloc(cpu);
		if (!uncore_nb)
			goto fail;
		uncore_nb->cpu = (int)cpu;
		uncore_nb->num_counters = NUM_COUNTERS_NB;
		uncore_nb->rdpmc_base = RDPMC_BASE_NB;
		uncore_nb->msr_base = MSR_F15H_NB_PERF_CTL;
		uncore_nb->active_mask = &amd_nb_active_mask;
		uncore_nb->pmu = &amd_nb_pmu;
		uncore_nb->id = -1;
		*per_cpu_ptr(amd_uncore_nb, cpu) = uncore_nb;
	}
	if (amd_uncore_l2) {
		uncore_l2 = amd_uncore_alloc(cpu);
		if (!uncore_l2)
			goto fail;
		uncore_l2->cpu = (int)cpu;
		uncore_l2->num_counters = NUM_COUNTERS_L2;
		uncore_l2->rdpmc_base = RDPMC_BASE_L2;
		uncore_l2->msr_base = MSR_F16H_L2I_PERF_CTL;
		uncore_l2->active_mask = &amd_l2_active_mask;
		uncore_l2->pmu = &amd_l2_pmu;
		uncore_l2->id = -1;
		*per_cpu_ptr(amd_uncore_l2, cpu) = uncore_l2;
	}
	return 0;

fail:
	if (amd_uncore_nb)
		*per_cpu_ptr(amd_uncore_nb, cpu) = nullptr;
	kfree(uncore_nb);
	return -ENOMEM;
}

struct amd_uncore *amd_uncore_find_online_sibling(struct amd_uncore *this_, struct amd_uncore **uncores)
{
	struct amd_uncore *that = nullptr;
	int cpu;
	for_each_online_cpu(cpu) {
		that = *per_cpu_ptr(uncores, cpu);
		if (!that)
			continue;
		if (this_ == that)
			continue;
		if (this_->id == that->id) {
			hlist_add_head(&this_->node, &uncore_unused_list);
			this_ = that;
			break;
		}
	}
	this_->refcnt++;
	return this_;
}

int amd_uncore_cpu_starting(unsigned int cpu)
{
	u32 node, apicid;
	topology_ids(&node, &apicid);

	if (amd_uncore_nb) {
		struct amd_uncore *uncore = *per_cpu_ptr(amd_uncore_nb, cpu);
		uncore->id = (int)node;
		*per_cpu_ptr(amd_uncore_nb, cpu) = amd_uncore_find_online_sibling(uncore, amd_uncore_nb);
	}
	if (amd_uncore_l2) {
		u32 r[4];
		/* The cores sharing the L2: leaf 0x8000001D, sub-leaf 2, EAX bits 14-25, plus one. */
		x86_pmu_hw->cpuid(0x8000001d, 2, r);
		u32 nshared = ((r[0] >> 14) & 0xfff) + 1;
		struct amd_uncore *uncore = *per_cpu_ptr(amd_uncore_l2, cpu);
		uncore->id = (int)(apicid - apicid % nshared);
		*per_cpu_ptr(amd_uncore_l2, cpu) = amd_uncore_find_online_sibling(uncore, amd_uncore_l2);
	}
	return 0;
}

int amd_uncore_cpu_online(unsigned int cpu)
{
	if (amd_uncore_nb)
		uncore_online(cpu, amd_uncore_nb);
	if (amd_uncore_l2)
		uncore_online(cpu, amd_uncore_l2);
	return 0;
}

int amd_uncore_cpu_down_prepare(unsigned int cpu)
{
	if (amd_uncore_nb)
		uncore_down_prepare(cpu, amd_uncore_nb);
	if (amd_uncore_l2)
		uncore_down_prepare(cpu, amd_uncore_l2);
	return 0;
}

int amd_uncore_cpu_dead(unsigned int cpu)
{
	if (amd_uncore_nb)
		uncore_dead(cpu, amd_uncore_nb);
	if (amd_uncore_l2)
		uncore_dead(cpu, amd_uncore_l2);
	return 0;
}

int amd_uncore_init(void)
{
	int ret = -ENODEV;
	bool nb_registered = false, l2_registered = false;
	u32 ecx = ext_features();

	if (x86_pmu_vendor() != X86_VENDOR_AMD || !(ecx & ECX_TOPOEXT))
		return -ENODEV;

	if (ecx & ECX_PERFCTR_NB) {
		amd_uncore_nb = alloc_percpu(struct amd_uncore *);
		if (!amd_uncore_nb) {
			ret = -ENOMEM;
			goto fail_nb;
		}
		ret = perf_pmu_register(&amd_nb_pmu, "amd_nb", -1);
		if (ret)
			goto fail_nb;
		nb_registered = true;
		pr_info("perf: AMD NB counters detected\n");
		ret = 0;
	}
	if (ecx & ECX_PERFCTR_L2) {
		amd_uncore_l2 = alloc_percpu(struct amd_uncore *);
		if (!amd_uncore_l2) {
			ret = -ENOMEM;
			goto fail_l2;
		}
		ret = perf_pmu_register(&amd_l2_pmu, "amd_l2", -1);
		if (ret)
			goto fail_l2;
		l2_registered = true;
		pr_info("perf: AMD L2I counters detected\n");
		ret = 0;
	}
	if (ret)
		return -ENODEV;

	/* Install the hot-plug callbacks; this also sets up the CPUs already up. */
	ret = cpuhp_setup_state(CPUHP_PERF_X86_AMD_UNCORE_PREP, "perf/x86/amd/uncore:prepare",
				amd_uncore_cpu_up_prepare, amd_uncore_cpu_dead);
	if (ret)
		goto fail_l2;
	ret = cpuhp_setup_state(CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING, "perf/x86/amd/uncore:starting",
				amd_uncore_cpu_starting, nullptr);
	if (ret)
		goto fail_prep;
	ret = cpuhp_setup_state(CPUHP_AP_PERF_X86_AMD_UNCORE_ONLINE, "perf/x86/amd/uncore:online",
				amd_uncore_cpu_online, amd_uncore_cpu_down_prepare);
	if (ret)
		goto fail_start;
	return 0;

fail_start:
	cpuhp_remove_state(CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING);
fail_prep:
	cpuhp_remove_state(CPUHP_PERF_X86_AMD_UNCORE_PREP);
fail_l2:
	if (amd_uncore_l2) {
		if (l2_registered)
			perf_pmu_unregister(&amd_l2_pmu);
		free_percpu(amd_uncore_l2);
		amd_uncore_l2 = nullptr;
	}
fail_nb:
	if (amd_uncore_nb) {
		if (nb_registered)
			perf_pmu_unregister(&amd_nb_pmu);
		free_percpu(amd_uncore_nb);
		amd_uncore_nb = nullptr;
	}
	amd_nb_pmu.type = amd_l2_pmu.type = -1;
	return ret ? ret : -ENODEV;
}

} // extern "C"

device_initcall(amd_uncore_init);
