/*
 * The AMD uncore PMUs ("amd_nb", "amd_l2") against a simulated processor:
 * QEMU has no uncore counters, so the driver's hardware access answers
 * from a register file of this suite. CPUID says AMD with topology
 * extensions and the uncore counters, and gives each CPU the node id and
 * APIC id a case chooses; the eight control and counter MSRs of each PMU
 * and their RDPMC indices are plain memory (one group's counters, which
 * is what the cases that count use).
 *
 * Each case starts the driver afresh, so the hot-plug steps run on every
 * CPU of the boot as they would at start-up, and takes it away again at
 * its end. Needs four CPUs.
 */
#include <varno/ktest.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/vmstat.h>
#include <asm/processor.h>
#include "ktest_sysfs_files.h"
#include "../../arch/x86/events/perf_event.h"

namespace {

constexpr int NCPUS = 4;
constexpr u32 NB_CTL = 0xc0010240, L2_CTL = 0xc0010230;

struct sim_uncore {
	bool amd = true;
	u32 ecx = (1U << 22) | (1U << 24) | (1U << 28); /* topology extensions, NB and L2 counters */
	int node[NCPUS] = {};
	u32 apic[NCPUS] = { 0, 1, 2, 3 };
	u32 l2_share = 1; /* cores sharing one L2 */
};

constinit sim_uncore cfg = {};
constinit u64 nb_regs[8], l2_regs[8];

u64 *sim_reg(u32 msr)
{
	if (msr >= NB_CTL && msr < NB_CTL + 8)
		return &nb_regs[msr - NB_CTL];
	if (msr >= L2_CTL && msr < L2_CTL + 8)
		return &l2_regs[msr - L2_CTL];
	return nullptr;
}

int sim_read_msr(u32 msr, u64 *val)
{
	u64 *r = sim_reg(msr);
	if (!r)
		return -EIO;
	*val = *r;
	return 0;
}

int sim_write_msr(u32 msr, u64 val)
{
	u64 *r = sim_reg(msr);
	if (!r)
		return -EIO;
	*r = val;
	return 0;
}

/* RDPMC 6-9 are the northbridge counters, 10-13 the L2 interface's. */
u64 sim_rdpmc(int counter)
{
	if (counter >= 6 && counter < 10)
		return nb_regs[1 + 2 * (counter - 6)];
	if (counter >= 10 && counter < 14)
		return l2_regs[1 + 2 * (counter - 10)];
	return 0;
}

void sim_cpuid(u32 leaf, u32 sub, u32 r[4])
{
	unsigned int cpu = smp_processor_id();
	r[0] = r[1] = r[2] = r[3] = 0;
	if (leaf == 0) {
		r[0] = 1;
		r[1] = cfg.amd ? 0x68747541 : 0x756e6547;
		r[3] = cfg.amd ? 0x69746e65 : 0x49656e69;
		r[2] = cfg.amd ? 0x444d4163 : 0x6c65746e;
	} else if (leaf == 0x80000000) {
		r[0] = 0x8000001e;
	} else if (leaf == 0x80000001) {
		r[2] = cfg.ecx;
	} else if (leaf == 0x8000001d && sub == 2) {
		r[0] = (cfg.l2_share - 1) << 14;
	} else if (leaf == 0x8000001e && cpu < NCPUS) {
		r[0] = cfg.apic[cpu];
		r[2] = (u32)cfg.node[cpu];
	}
}

void sim_write_lvtpc(u32) {}

constinit const struct x86_pmu_hw_access sim_hw = {
	.read_msr = sim_read_msr,
	.write_msr = sim_write_msr,
	.rdpmc = sim_rdpmc,
	.cpuid = sim_cpuid,
	.write_lvtpc = sim_write_lvtpc,
};

/* The driver started on the simulated processor for one case, and taken away at its end. */
class UncoreSim {
public:
	explicit UncoreSim(const sim_uncore &c)
	{
		cfg = c;
		memset(nb_regs, 0, sizeof(nb_regs));
		memset(l2_regs, 0, sizeof(l2_regs));
		saved_ = x86_pmu_hw;
		x86_pmu_hw = &sim_hw;
		ret_ = amd_uncore_init();
	}
	~UncoreSim()
	{
		if (!ret_) {
			cpuhp_remove_state(CPUHP_AP_PERF_X86_AMD_UNCORE_ONLINE);
			cpuhp_remove_state(CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING);
			cpuhp_remove_state(CPUHP_PERF_X86_AMD_UNCORE_PREP);
			if (amd_uncore_nb) {
				perf_pmu_unregister(&amd_nb_pmu);
				free_percpu(amd_uncore_nb);
				amd_uncore_nb = nullptr;
			}
			if (amd_uncore_l2) {
				perf_pmu_unregister(&amd_l2_pmu);
				free_percpu(amd_uncore_l2);
				amd_uncore_l2 = nullptr;
			}
			amd_nb_pmu.type = amd_l2_pmu.type = -1;
		}
		x86_pmu_hw = saved_;
	}
	int ret() const { return ret_; }
	/* The owners' masks are empty once every CPU's dead step has run. */
	static bool masks_clear() { return cpumask_empty(&amd_nb_active_mask) && cpumask_empty(&amd_l2_active_mask); }

private:
	const struct x86_pmu_hw_access *saved_;
	int ret_;
};

const char *cpumask_file(const char *pmu, char *buf, size_t len)
{
	char rel[96];
	snprintf(rel, sizeof(rel), "bus/event_source/devices/%s/cpumask", pmu);
	if (!ktest_sysfs::mounted() || ktest_sysfs::read_at(rel, buf, len) < 0)
		return "(unreadable)";
	return buf;
}

void start_refusals(struct ktest *t)
{
	struct row {
		const char *name;
		bool amd;
		u32 ecx;
		int err;
		bool nb, l2;
	};
	const row rows[] = {
		{ "not AMD", false, (1U << 22) | (1U << 24), -ENODEV, false, false },
		{ "no topology extensions", true, 1U << 24 | 1U << 28, -ENODEV, false, false },
		{ "no uncore counters", true, 1U << 22, -ENODEV, false, false },
		{ "northbridge only", true, (1U << 22) | (1U << 24), 0, true, false },
		{ "L2 only", true, (1U << 22) | (1U << 28), 0, false, true },
	};
	/* The device checks below look under the sysfs mount: the first case of the boot makes it. */
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	for (const row &r : rows) {
		sim_uncore c;
		c.amd = r.amd;
		c.ecx = r.ecx;
		{
			UncoreSim sim(c);
			KTEST_CASE_EQ(t, r.name, sim.ret(), r.err);
			KTEST_CASE_EQ(t, r.name, amd_uncore_nb != nullptr, r.nb);
			KTEST_CASE_EQ(t, r.name, amd_uncore_l2 != nullptr, r.l2);
			KTEST_CASE_EQ(t, r.name, ktest_sysfs::exists("bus/event_source/devices/amd_nb"), r.nb);
			KTEST_CASE_EQ(t, r.name, ktest_sysfs::exists("bus/event_source/devices/amd_l2"), r.l2);
		}
		KTEST_CASE_EQ(t, r.name, UncoreSim::masks_clear(), true);
	}
}

/* Which CPUs share a record, who carries it, and the "cpumask" files that show the carriers. */
void groups(struct ktest *t)
{
	if (num_online_cpus() != NCPUS)
		KTEST_SKIP(t, "needs four CPUs");
	struct row {
		const char *name;
		int node[NCPUS];
		u32 apic[NCPUS];
		u32 l2_share;
		const char *nb_mask, *l2_mask;
	};
	const row rows[] = {
		{ "one node, L2 pairs", { 0, 0, 0, 0 }, { 0, 1, 2, 3 }, 2, "0\n", "0,2\n" },
		{ "two nodes, one L2", { 0, 0, 1, 1 }, { 0, 1, 2, 3 }, 4, "0,2\n", "0\n" },
		{ "each CPU alone", { 0, 1, 2, 3 }, { 0, 1, 2, 3 }, 1, "0-3\n", "0-3\n" },
		{ "APIC ids out of order", { 3, 3, 7, 7 }, { 6, 7, 4, 5 }, 2, "0,2\n", "0,2\n" },
	};
	for (const row &r : rows) {
		sim_uncore c;
		memcpy(c.node, r.node, sizeof(c.node));
		memcpy(c.apic, r.apic, sizeof(c.apic));
		c.l2_share = r.l2_share;
		{
			UncoreSim sim(c);
			KTEST_CASE_EQ(t, r.name, sim.ret(), 0);
			if (sim.ret())
				continue;
			for (int a = 0; a < NCPUS; a++) {
				struct amd_uncore *nb = *per_cpu_ptr(amd_uncore_nb, a);
				struct amd_uncore *l2 = *per_cpu_ptr(amd_uncore_l2, a);
				int nb_users = 0, l2_users = 0;
				for (int b = 0; b < NCPUS; b++) {
					bool same_nb = r.node[a] == r.node[b];
					bool same_l2 = r.apic[a] / r.l2_share == r.apic[b] / r.l2_share;
					KTEST_CASE_EQ(t, r.name, nb == *per_cpu_ptr(amd_uncore_nb, b), same_nb);
					KTEST_CASE_EQ(t, r.name, l2 == *per_cpu_ptr(amd_uncore_l2, b), same_l2);
					nb_users += same_nb;
					l2_users += same_l2;
				}
				KTEST_CASE_EQ(t, r.name, nb->refcnt, nb_users);
				KTEST_CASE_EQ(t, r.name, l2->refcnt, l2_users);
				KTEST_CASE_EQ(t, r.name, nb->id, r.node[a]);
				KTEST_CASE_EQ(t, r.name, (u32)l2->id, r.apic[a] - r.apic[a] % r.l2_share);
			}
			char buf[32];
			KTEST_CASE_EQ(t, r.name, strcmp(cpumask_file("amd_nb", buf, sizeof(buf)), r.nb_mask), 0);
			KTEST_CASE_EQ(t, r.name, strcmp(cpumask_file("amd_l2", buf, sizeof(buf)), r.l2_mask), 0);
		}
		KTEST_CASE_EQ(t, r.name, UncoreSim::masks_clear(), true);
	}
}

struct perf_event *open_nb(u64 config, int cpu, bool pinned = false)
{
	struct perf_event_attr attr = {};
	attr.type = (u32)amd_nb_pmu.type;
	attr.size = sizeof(attr);
	attr.config = config;
	attr.pinned = pinned;
	return perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
}

u64 value_of(struct perf_event *event)
{
	u64 enabled, running;
	return perf_event_read_value(event, &enabled, &running);
}

/* What the PMUs refuse, and the event-select value of what they take. */
void event_rules(struct ktest *t)
{
	if (num_online_cpus() != NCPUS)
		KTEST_SKIP(t, "needs four CPUs");
	UncoreSim sim(sim_uncore{});
	KTEST_ASSERT(t, sim.ret() == 0);
	struct row {
		const char *name;
		u64 period;
		bool task, excl_user, excl_kernel, excl_host, excl_guest;
	};
	const row rows[] = {
		{ "sampling", 1000, false, false, false, false, false },
		{ "task event", 0, true, false, false, false, false },
		{ "exclude user", 0, false, true, false, false, false },
		{ "exclude kernel", 0, false, false, true, false, false },
		{ "exclude host", 0, false, false, false, true, false },
		{ "exclude guest", 0, false, false, false, false, true },
	};
	for (const row &r : rows) {
		struct perf_event_attr attr = {};
		attr.type = (u32)amd_nb_pmu.type;
		attr.size = sizeof(attr);
		attr.config = 0xe0;
		attr.sample_period = r.period;
		attr.exclude_user = r.excl_user;
		attr.exclude_kernel = r.excl_kernel;
		attr.exclude_host = r.excl_host;
		attr.exclude_guest = r.excl_guest;
		struct perf_event *e =
			perf_event_create_kernel_counter(&attr, r.task ? -1 : 0, r.task ? current : nullptr, nullptr, nullptr);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0L, (long)-EINVAL);
		if (!IS_ERR(e))
			perf_event_release_kernel_counter(e);
	}
	/* Only the event code with its high bits and the unit mask reach the register. */
	struct perf_event *e = open_nb(0xfffffffffULL, 0);
	KTEST_ASSERT(t, !IS_ERR(e));
	KTEST_EXPECT_EQ(t, e->hw.config, 0xf0000ffffULL);
	KTEST_EXPECT_EQ(t, nb_regs[0], 0xf0000ffffULL | (1ULL << 22));
	perf_event_release_kernel_counter(e);
	KTEST_EXPECT_EQ(t, nb_regs[0] & (1ULL << 22), 0ULL);
}

/*
 * One node: events opened on any CPU are counted by the carrier, take the
 * four slots in turn, count across a 48-bit wrap, and follow the carrier
 * when it goes down. The four that hold the slots are pinned: the fifth
 * waits as a flexible event, and the multiplexing it asks for must not
 * hand it a slot taken from one of them while the case looks at them.
 */
void shared_counters(struct ktest *t)
{
	if (num_online_cpus() != NCPUS)
		KTEST_SKIP(t, "needs four CPUs");
	UncoreSim sim(sim_uncore{});
	KTEST_ASSERT(t, sim.ret() == 0);
	struct amd_uncore *uncore = *per_cpu_ptr(amd_uncore_nb, 0);
	KTEST_ASSERT(t, uncore && uncore->cpu == 0);

	struct perf_event *ev[5];
	for (int i = 0; i < 5; i++) {
		ev[i] = open_nb(0xe0 + (u64)i, i % NCPUS, i < 4);
		KTEST_ASSERT(t, !IS_ERR(ev[i]));
		KTEST_EXPECT_EQ(t, ev[i]->cpu, 0);
	}
	/* The fifth asks for rotation at every multiplexing interval: the slots hold through several. */
	msleep(20);
	bool slot_used[4] = {};
	for (int i = 0; i < 4; i++) {
		int idx = ev[i]->hw.idx;
		KTEST_ASSERT(t, idx >= 0 && idx < 4);
		KTEST_EXPECT(t, !slot_used[idx]);
		slot_used[idx] = true;
		KTEST_EXPECT(t, uncore->events[idx] == ev[i]);
		KTEST_EXPECT_EQ(t, ev[i]->hw.config_base, (unsigned long)(NB_CTL + 2 * (u32)idx));
		KTEST_EXPECT_EQ(t, ev[i]->hw.event_base_rdpmc, 6 + idx);
	}
	/* A fifth finds no slot and waits. */
	KTEST_EXPECT(t, ev[4]->state != PERF_EVENT_STATE_ACTIVE);
	perf_event_release_kernel_counter(ev[4]);

	/*
	 * Reads taken in steps below half the counter's range add up; the one
	 * over the 48-bit wrap still counts forward. A counter that seems to
	 * run back by 16 counts back.
	 */
	u64 *counter = &nb_regs[1 + 2 * ev[0]->hw.idx];
	const u64 steps[] = { 0x555555555550ULL, 0xaaaaaaaaaaa0ULL, 0xfffffffffff0ULL };
	for (u64 step : steps) {
		*counter = step;
		KTEST_EXPECT_EQ(t, value_of(ev[0]), step);
	}
	*counter = 0xffffffffffe0ULL;
	KTEST_EXPECT_EQ(t, value_of(ev[0]), 0xffffffffffe0ULL);
	*counter = 0xfffffffffff0ULL;
	KTEST_EXPECT_EQ(t, value_of(ev[0]), 0xfffffffffff0ULL);
	*counter = 0x10;
	KTEST_EXPECT_EQ(t, value_of(ev[0]), 0x1000000000010ULL);

	/* The carrier goes down: the group's events and the owner bit move to CPU 1. */
	char buf[32];
	amd_uncore_cpu_down_prepare(0);
	KTEST_EXPECT_EQ(t, uncore->cpu, 1);
	KTEST_EXPECT_EQ(t, strcmp(cpumask_file("amd_nb", buf, sizeof(buf)), "1\n"), 0);
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, ev[i]->cpu, 1);
		KTEST_EXPECT(t, ev[i]->state == PERF_EVENT_STATE_ACTIVE);
	}
	/* The count carries on where it stood. */
	u64 before = value_of(ev[0]);
	counter = &nb_regs[1 + 2 * ev[0]->hw.idx];
	*counter += 5;
	KTEST_EXPECT_EQ(t, value_of(ev[0]) - before, 5ULL);
	/* And back, leaving the boot as it was. */
	amd_uncore_cpu_down_prepare(1);
	KTEST_EXPECT_EQ(t, uncore->cpu, 0);
	KTEST_EXPECT_EQ(t, strcmp(cpumask_file("amd_nb", buf, sizeof(buf)), "0\n"), 0);
	KTEST_EXPECT_EQ(t, ev[0]->cpu, 0);
	for (int i = 0; i < 4; i++)
		perf_event_release_kernel_counter(ev[i]);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT(t, uncore->events[i] == nullptr);
}

/*
 * A bring-up that fails after the prepare step runs the dead step on a
 * record no CPU has joined (the starting step never ran): that record must
 * be freed, not left with its count gone below zero. 32768 such bring-ups
 * would leave more than 2 MiB of records behind.
 */
void failed_bring_up(struct ktest *t)
{
	if (num_online_cpus() != NCPUS)
		KTEST_SKIP(t, "needs four CPUs");
	sim_uncore c;
	c.l2_share = 4; /* one node, one L2: CPU 0 carries both, CPU 3 only shares them */
	UncoreSim sim(c);
	KTEST_ASSERT(t, sim.ret() == 0);
	/* CPU 3's records stand aside while its slot plays the CPU that never came up. */
	struct amd_uncore *nb = *per_cpu_ptr(amd_uncore_nb, 3), *l2 = *per_cpu_ptr(amd_uncore_l2, 3);
	int nb_refs = nb->refcnt, l2_refs = l2->refcnt;
	unsigned long before = 0;
	for (int i = 0; i <= 32768; i++) {
		if (i == 1)
			before = global_page_state(NR_FREE_PAGES);
		KTEST_ASSERT(t, amd_uncore_cpu_up_prepare(3) == 0);
		amd_uncore_cpu_dead(3);
		KTEST_ASSERT(t, *per_cpu_ptr(amd_uncore_nb, 3) == nullptr && *per_cpu_ptr(amd_uncore_l2, 3) == nullptr);
	}
	const unsigned long after = global_page_state(NR_FREE_PAGES);
	if (after + 128 < before)
		ktest_fail(t, __FILE__, __LINE__, "free pages %lu -> %lu over 32768 failed bring-ups", before, after);
	*per_cpu_ptr(amd_uncore_nb, 3) = nb;
	*per_cpu_ptr(amd_uncore_l2, 3) = l2;
	KTEST_EXPECT_EQ(t, nb->refcnt, nb_refs);
	KTEST_EXPECT_EQ(t, l2->refcnt, l2_refs);
}

} // namespace

KTEST_SUITE(perf_amd_uncore, KTEST_CASE(start_refusals), KTEST_CASE(groups), KTEST_CASE(event_rules),
	    KTEST_CASE(shared_counters), KTEST_CASE(failed_bring_up));
