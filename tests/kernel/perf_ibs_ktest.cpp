/*
 * AMD instruction-based sampling, without the hardware (QEMU has none):
 * the rules by which events are made for the fetch and op PMUs, the
 * precise cycle requests the op PMU takes over from the generic PMU, the
 * period arithmetic that splits long periods into hardware-sized chunks,
 * and the counts read back from the control values.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/err.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/irqflags.h>
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include "ktest_sysfs_files.h"
#include "../../arch/x86/events/perf_event.h"

namespace {

constexpr int FETCH_TYPE = 0x1b5f;

void event_rules(struct ktest *t)
{
	struct row {
		const char *name;
		u32 type;
		u64 config;
		u64 period;
		int precise;
		bool fetch;     /* the event names the fetch PMU */
		bool excl_user;
		int err;
		u64 want_config, want_period;
	};
	const row rows[] = {
		{ "fetch max count", FETCH_TYPE, 0x1234, 0, 0, true, false, 0, 0, 0x12340 },
		{ "fetch random, period", FETCH_TYPE, 1ULL << 57, 0x17, 0, true, false, 0, 1ULL << 57, 0x10 },
		{ "period below a unit", FETCH_TYPE, 0, 8, 0, true, false, 0, 0, 0x10 },
		{ "count and period", FETCH_TYPE, 0x10, 0x100, 0, true, false, -EINVAL, 0, 0 },
		{ "no period", FETCH_TYPE, 0, 0, 0, true, false, -EINVAL, 0, 0 },
		{ "reserved bit", FETCH_TYPE, 1ULL << 20, 0x100, 0, true, false, -EINVAL, 0, 0 },
		{ "exclude user", FETCH_TYPE, 0x10, 0, 0, true, true, -EINVAL, 0, 0 },
		{ "cycles precise 1", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0x1000, 1, false, false, 0, 0, 0x1000 },
		{ "raw 0x76 precise 2", PERF_TYPE_RAW, 0x76, 0x1000, 2, false, false, 0, 0, 0x1000 },
		{ "cycles not precise", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0x1000, 0, false, false, -ENOENT, 0, 0 },
		{ "cycles precise 3", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0x1000, 3, false, false, -EOPNOTSUPP, 0, 0 },
		{ "instructions precise", PERF_TYPE_HARDWARE, 1, 0x1000, 1, false, false, -EOPNOTSUPP, 0, 0 },
		{ "raw other precise", PERF_TYPE_RAW, 0xc0, 0x1000, 1, false, false, -EOPNOTSUPP, 0, 0 },
		{ "software precise", PERF_TYPE_SOFTWARE, 0, 0x1000, 1, false, false, -ENOENT, 0, 0 },
	};
	int saved = perf_ibs_fetch.pmu.type;
	perf_ibs_fetch.pmu.type = FETCH_TYPE;
	auto *event = static_cast<struct perf_event *>(kzalloc(sizeof(struct perf_event), GFP_KERNEL));
	KTEST_ASSERT(t, event);
	for (const row &r : rows) {
		memset(event, 0, sizeof(*event));
		event->attr.type = r.type;
		event->attr.config = r.config;
		event->attr.sample_period = r.period;
		event->attr.precise_ip = r.precise & 3;
		event->attr.exclude_user = r.excl_user;
		event->hw.sample_period = r.period;
		event->pmu = r.fetch ? &perf_ibs_fetch.pmu : &perf_ibs_op.pmu;
		int err = perf_ibs_init(event);
		KTEST_CASE_EQ(t, r.name, err, r.err);
		if (err || r.err)
			continue;
		KTEST_CASE_EQ(t, r.name, event->hw.config, r.want_config);
		KTEST_CASE_EQ(t, r.name, event->hw.sample_period, r.want_period);
		KTEST_CASE_EQ(t, r.name, (s64)event->hw.period_left, (s64)r.want_period);
		KTEST_CASE_EQ(t, r.name, event->hw.config_base, (unsigned long)(r.fetch ? 0xc0011030 : 0xc0011033));
	}
	/* Counting ops is an op-PMU choice only where the start-up allowed it. */
	memset(event, 0, sizeof(*event));
	event->attr.type = PERF_TYPE_RAW;
	event->attr.config = 0xc1;
	event->attr.precise_ip = 1;
	event->hw.sample_period = 0x1000;
	event->pmu = &perf_ibs_op.pmu;
	u64 mask = perf_ibs_op.config_mask;
	KTEST_EXPECT_EQ(t, perf_ibs_init(event), -EINVAL);
	perf_ibs_op.config_mask = mask | (1ULL << 19);
	KTEST_EXPECT_EQ(t, perf_ibs_init(event), 0);
	KTEST_EXPECT_EQ(t, event->hw.config, 1ULL << 19);
	perf_ibs_op.config_mask = mask;
	/* Another PMU's event is not taken. */
	memset(event, 0, sizeof(*event));
	event->attr.type = FETCH_TYPE;
	event->attr.config = 0x10;
	event->pmu = &perf_ibs_op.pmu;
	KTEST_EXPECT_EQ(t, perf_ibs_init(event), -ENOENT);
	kfree(event);
	perf_ibs_fetch.pmu.type = saved;
}

void periods(struct ktest *t)
{
	struct row {
		const char *name;
		u64 period;
		s64 left;
		int overflow;
		u64 hw;
		s64 left_after;
	};
	const row rows[] = {
		{ "fits", 0x1000, 0x1000, 0, 0x1000, 0x1000 },
		{ "ran out", 0x1000, 0, 1, 0x1000, 0x1000 },
		{ "almost out", 0x1000, 8, 1, 0x1008, 0x1008 },
		{ "far past", 0x1000, -0x2000, 1, 0x1000, 0x1000 },
		{ "long: a maximal chunk", 0x300000, 0x300000, 0, 0xffff0, 0x300000 },
		{ "long: the remainder", 0x300000, 0xffff0 + 0x100, 0, 0x100, 0xffff0 + 0x100 },
		{ "long: never below the minimum", 0x300000, 0xffff0 + 4, 0, 0x10, 0xffff0 + 4 },
		/* The hardware never gets less than the minimum; the remainder stays what it is. */
		{ "overrun short period", 0x20, -0x18, 1, 0x10, 0x8 },
		{ "frequency period below the minimum", 5, 0, 1, 0x10, 5 },
	};
	struct hw_perf_event hwc = {};
	for (const row &r : rows) {
		hwc.sample_period = r.period;
		hwc.period_left = r.left;
		hwc.last_period = 1;
		hwc.prev_count = 77;
		u64 hw = 0;
		KTEST_CASE_EQ(t, r.name, perf_ibs_set_period(&perf_ibs_op, &hwc, &hw), r.overflow);
		KTEST_CASE_EQ(t, r.name, hw, r.hw);
		KTEST_CASE_EQ(t, r.name, hwc.period_left, r.left_after);
		KTEST_CASE_EQ(t, r.name, hwc.last_period, r.overflow ? r.period : 1ULL);
		KTEST_CASE_EQ(t, r.name, hwc.prev_count, 0ULL);
	}
}

void counts(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, get_ibs_fetch_count(0x0000000012340000ULL), 0x12340ULL);
	KTEST_EXPECT_EQ(t, get_ibs_fetch_count(0x00030000ffffffffULL), 0xffff0ULL);
	u32 caps = ibs_caps;
	ibs_caps = 0;
	/* The max count counts only once the sample is valid. */
	KTEST_EXPECT_EQ(t, get_ibs_op_count(0x0000000000000100ULL), 0ULL);
	KTEST_EXPECT_EQ(t, get_ibs_op_count(0x0000000000040100ULL), 0x1000ULL);
	KTEST_EXPECT_EQ(t, get_ibs_op_count(0x000abcd000040100ULL), 0x1000ULL);
	ibs_caps = 1U << 3;
	KTEST_EXPECT_EQ(t, get_ibs_op_count(0x000abcd000040100ULL), 0x1000ULL + 0xabcd0ULL);
	KTEST_EXPECT_EQ(t, get_ibs_caps(), 1U << 3);
	ibs_caps = caps;
}

} // namespace

KTEST_SUITE(perf_ibs, KTEST_CASE(event_rules), KTEST_CASE(periods), KTEST_CASE(counts));

namespace {

/* The op PMU's register bank as a simulated processor keeps it. */
constinit u64 sim_regs[16];
constinit int ctl_writes;

int sim_rdmsr(u32 msr, u64 *val)
{
	if (msr < 0xc0011030 || msr > 0xc001103f)
		return -EIO;
	*val = sim_regs[msr - 0xc0011030];
	return 0;
}
int sim_wrmsr(u32 msr, u64 val)
{
	if (msr < 0xc0011030 || msr > 0xc001103f)
		return -EIO;
	if (msr == 0xc0011033)
		ctl_writes++;
	sim_regs[msr - 0xc0011030] = val;
	return 0;
}

struct x86_pmu_hw_access sim_hw;
constinit int samples_seen;
constinit u64 sample_ip;
constinit u32 sample_raw_size;

void on_ibs_sample(struct perf_event *, struct perf_sample_data *data, struct pt_regs *regs)
{
	samples_seen++;
	sample_ip = regs->ip;
	sample_raw_size = data->raw ? data->raw->size : 0;
}

void op_samples(struct ktest *t)
{
	memset(sim_regs, 0, sizeof(sim_regs));
	sim_hw = *x86_pmu_hw;
	sim_hw.read_msr = sim_rdmsr;
	sim_hw.write_msr = sim_wrmsr;
	const struct x86_pmu_hw_access *saved = x86_pmu_hw;
	x86_pmu_hw = &sim_hw;
	KTEST_ASSERT(t, perf_ibs_pmu_init(&perf_ibs_op, "ktest_ibs_op") == 0);

	struct perf_event_attr attr = {};
	attr.type = (u32)perf_ibs_op.pmu.type;
	attr.size = sizeof(attr);
	attr.sample_period = 0x1000;
	attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_RAW;
	int cpu = (int)smp_processor_id();
	struct perf_event *task_event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KTEST_EXPECT(t, IS_ERR(task_event) && PTR_ERR(task_event) == -EINVAL);
	if (!IS_ERR(task_event))
		perf_event_release_kernel_counter(task_event);
	/*
	 * The sampled event is pinned: a flexible one would take turns with
	 * the second below when the context rotates (a slow run can see a
	 * rotation between the two creations and the checks).
	 */
	struct perf_event_attr pinned = attr;
	pinned.pinned = 1;
	struct perf_event *event = perf_event_create_kernel_counter(&pinned, cpu, nullptr, on_ibs_sample, nullptr);
	KTEST_ASSERT(t, !IS_ERR(event));
	/* Running: enabled with the period in units of 16. */
	KTEST_EXPECT_EQ(t, sim_regs[3], (1ULL << 17) | 0x100);
	struct perf_event *second = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
	if (!IS_ERR(second)) {
		/* One event per processor: the second waits, never runs. */
		KTEST_EXPECT(t, second->state != PERF_EVENT_STATE_ACTIVE);
		perf_event_release_kernel_counter(second);
	}

	/* A tagged op: valid, its address in the RIP register. */
	sim_regs[3] |= 1ULL << 18;
	sim_regs[4] = 0xffffffff81234567ULL;
	struct pt_regs regs = {};
	unsigned long flags;
	samples_seen = 0;
	local_irq_save(flags);
	unsigned int pmis = this_cpu_read(irq_stat.apic_perf_irqs);
	int handled = perf_ibs_nmi_handler(0, &regs);
	unsigned int pmis_after_sample = this_cpu_read(irq_stat.apic_perf_irqs);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, handled, 1);
	/* A claimed interrupt is a performance-monitoring interrupt in the statistics. */
	KTEST_EXPECT_EQ(t, pmis_after_sample - pmis, 1U);
	KTEST_EXPECT_EQ(t, samples_seen, 1);
	KTEST_EXPECT_EQ(t, sample_ip, 0xffffffff81234567ULL);
	KTEST_EXPECT_EQ(t, sample_raw_size, (u32)(4 + 8 * 7));
	/* Re-armed with the next period, the valid bit gone. */
	KTEST_EXPECT_EQ(t, sim_regs[3] & ((1ULL << 18) | (1ULL << 17)), 1ULL << 17);

	perf_event_disable(event);
	KTEST_EXPECT_EQ(t, sim_regs[3] & (1ULL << 17), 0ULL);
	/* One late NMI after stopping is claimed, a second is not. */
	local_irq_save(flags);
	pmis = this_cpu_read(irq_stat.apic_perf_irqs);
	int late = perf_ibs_nmi_handler(0, &regs);
	unsigned int pmis_late = this_cpu_read(irq_stat.apic_perf_irqs);
	int later = perf_ibs_nmi_handler(0, &regs);
	unsigned int pmis_later = this_cpu_read(irq_stat.apic_perf_irqs);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, late, 1);
	KTEST_EXPECT_EQ(t, later, 0);
	/* The claimed late one counts; the one left to other handlers does not. */
	KTEST_EXPECT_EQ(t, pmis_late - pmis, 1U);
	KTEST_EXPECT_EQ(t, pmis_later - pmis_late, 0U);
	perf_event_release_kernel_counter(event);

	perf_pmu_unregister(&perf_ibs_op.pmu);
	struct cpu_perf_ibs *pcpu = perf_ibs_op.pcpu;
	perf_ibs_op.pcpu = nullptr;
	free_percpu(pcpu);
	perf_ibs_op.pmu.type = -1;
	x86_pmu_hw = saved;
}

/* What the start-up's CPUID answers: vendor, the IBS feature bit, the highest extended leaf. */
constinit bool cpuid_amd;
constinit u32 cpuid_ecx;
constinit u32 cpuid_max_ext;

void sim_cpuid(u32 leaf, u32, u32 r[4])
{
	r[0] = r[1] = r[2] = r[3] = 0;
	if (leaf == 0) {
		r[0] = 1;
		r[1] = cpuid_amd ? 0x68747541 : 0x756e6547;
		r[3] = cpuid_amd ? 0x69746e65 : 0x49656e69;
		r[2] = cpuid_amd ? 0x444d4163 : 0x6c65746e;
	} else if (leaf == 1) {
		r[0] = 0x00600f00; /* family 15h: the firmware has assigned the offset */
	} else if (leaf == 0x80000000) {
		r[0] = cpuid_max_ext;
	} else if (leaf == 0x80000001) {
		r[2] = cpuid_ecx;
	} else if (leaf == 0x8000001b) {
		r[0] = 0x3ff;
	}
}

/*
 * The start-up refuses processors without the feature and firmware that
 * left no valid interrupt offset, before it touches the APIC or registers
 * anything.
 */
void start_refusals(struct ktest *t)
{
	struct row {
		const char *name;
		bool amd;
		u32 ecx, max_ext;
		u64 ibsctl;
		int err;
	};
	const row rows[] = {
		{ "not AMD", false, 1U << 10, 0x8000001b, 0x101, -ENODEV },
		{ "no IBS", true, 0, 0x8000001b, 0x101, -ENODEV },
		{ "no extended leaves", true, 1U << 10, 0x80000000, 0x101, -ENODEV },
		{ "offset not valid", true, 1U << 10, 0x8000001b, 0x001, -EINVAL },
	};
	const struct x86_pmu_hw_access *saved = x86_pmu_hw;
	u32 caps = ibs_caps;
	sim_hw = *x86_pmu_hw;
	sim_hw.read_msr = sim_rdmsr;
	sim_hw.write_msr = sim_wrmsr;
	sim_hw.cpuid = sim_cpuid;
	x86_pmu_hw = &sim_hw;
	for (const row &r : rows) {
		memset(sim_regs, 0, sizeof(sim_regs));
		sim_regs[0xa] = r.ibsctl;
		cpuid_amd = r.amd;
		cpuid_ecx = r.ecx;
		cpuid_max_ext = r.max_ext;
		KTEST_CASE_EQ(t, r.name, amd_ibs_init(), r.err);
		KTEST_CASE_EQ(t, r.name, ibs_caps, caps);
		KTEST_CASE_EQ(t, r.name, perf_ibs_fetch.pcpu == nullptr && perf_ibs_op.pcpu == nullptr, true);
	}
	x86_pmu_hw = saved;
}

/* The fetch PMU's "format" directory names its one bit. */
void format_files(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	int saved = perf_ibs_fetch.pmu.type;
	KTEST_ASSERT(t, perf_ibs_pmu_init(&perf_ibs_fetch, "ktest_ibs_fetch") == 0);
	char buf[32];
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("bus/event_source/devices/ktest_ibs_fetch/format/rand_en", buf, sizeof(buf)),
			(ssize_t)strlen("config:57\n"));
	KTEST_EXPECT_STREQ(t, buf, "config:57\n");
	perf_pmu_unregister(&perf_ibs_fetch.pmu);
	struct cpu_perf_ibs *pcpu = perf_ibs_fetch.pcpu;
	perf_ibs_fetch.pcpu = nullptr;
	free_percpu(pcpu);
	perf_ibs_fetch.pmu.type = saved;
	perf_ibs_fetch.pmu.attr_groups = nullptr;
}

} // namespace

KTEST_SUITE(perf_ibs_hw, KTEST_CASE(op_samples), KTEST_CASE(start_refusals), KTEST_CASE(format_files));
