/*
 * The "intel_cqm" PMU against simulated monitoring hardware. QEMU's
 * processor has no cache-occupancy monitoring, so this suite presents it:
 * what processor identification would have found (the feature, eight
 * RMIDs, the occupancy scale) and the three registers behind the driver's
 * hardware access (the event select, the counter with its occupancy per
 * RMID, and each processor's RMID register). Each case starts the PMU and
 * takes it away again, leaving the processor data as it found it.
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "ktest_sysfs_files.h"
#include "../../arch/x86/events/perf_event.h"

extern struct list_head cqm_rmid_free_lru, cqm_rmid_limbo_lru;
extern u32 intel_cqm_rotation_rmid;

namespace {

constexpr int SIM_RMIDS = 8;
constexpr int SIM_SCALE = 64;

struct cqm_sim {
	u64 evtsel;
	u64 occupancy[SIM_RMIDS];
	u64 mbm_total[SIM_RMIDS], mbm_local[SIM_RMIDS]; /* 24-bit counters */
	u64 pqr[NR_CPUS];
	int pqr_writes;
};
constinit cqm_sim csim = {};

int cqm_sim_read(u32 msr, u64 *val)
{
	if (msr != 0xc8e)
		return -EIO;
	u32 rmid = (u32)(csim.evtsel >> 32);
	if (rmid >= SIM_RMIDS) {
		*val = 1ULL << 63;
		return 0;
	}
	switch (csim.evtsel & 0xff) {
	case 1:
		*val = csim.occupancy[rmid];
		break;
	case 2:
		*val = csim.mbm_total[rmid];
		break;
	case 3:
		*val = csim.mbm_local[rmid];
		break;
	default:
		*val = 1ULL << 63;
	}
	return 0;
}

int cqm_sim_write(u32 msr, u64 val)
{
	switch (msr) {
	case 0xc8d:
		csim.evtsel = val;
		return 0;
	case 0xc8f:
		csim.pqr[raw_smp_processor_id()] = val;
		csim.pqr_writes++;
		return 0;
	}
	return -EIO;
}

u64 cqm_sim_rdpmc(int) { return 0; }
void cqm_sim_cpuid(u32, u32, u32 regs[4]) { regs[0] = regs[1] = regs[2] = regs[3] = 0; }
void cqm_sim_lvtpc(u32) {}

const struct x86_pmu_hw_access cqm_sim_hw = { cqm_sim_read, cqm_sim_write, cqm_sim_rdpmc, cqm_sim_cpuid,
					      cqm_sim_lvtpc };

/* Processor identification as it would be on a monitoring processor, and the driver on the simulation. */
class CqmUnit {
public:
	explicit CqmUnit(bool mbm = false)
	{
		csim = {};
		saved_hw_ = x86_pmu_hw;
		saved_vendor_ = boot_cpu_data.x86_vendor;
		had_feature_ = boot_cpu_has(X86_FEATURE_CQM_OCCUP_LLC);
		had_total_ = boot_cpu_has(X86_FEATURE_CQM_MBM_TOTAL);
		had_local_ = boot_cpu_has(X86_FEATURE_CQM_MBM_LOCAL);
		if (mbm) {
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_TOTAL);
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_LOCAL);
		} else {
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_TOTAL);
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_LOCAL);
		}
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			saved_rmid_[cpu] = cpu_data(cpu).x86_cache_max_rmid;
			saved_scale_[cpu] = cpu_data(cpu).x86_cache_occ_scale;
			cpu_data(cpu).x86_cache_max_rmid = SIM_RMIDS - 1;
			cpu_data(cpu).x86_cache_occ_scale = SIM_SCALE;
		}
		saved_boot_rmid_ = boot_cpu_data.x86_cache_max_rmid;
		saved_boot_scale_ = boot_cpu_data.x86_cache_occ_scale;
		boot_cpu_data.x86_cache_max_rmid = SIM_RMIDS - 1;
		boot_cpu_data.x86_cache_occ_scale = SIM_SCALE;
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_OCCUP_LLC);
		x86_pmu_hw = &cqm_sim_hw;
		ret_ = intel_cqm_init();
	}
	~CqmUnit()
	{
		if (!ret_)
			intel_cqm_exit();
		x86_pmu_hw = saved_hw_;
		if (!had_feature_)
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_OCCUP_LLC);
		if (had_total_)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_TOTAL);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_TOTAL);
		if (had_local_)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_LOCAL);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_CQM_MBM_LOCAL);
		boot_cpu_data.x86_vendor = saved_vendor_;
		boot_cpu_data.x86_cache_max_rmid = saved_boot_rmid_;
		boot_cpu_data.x86_cache_occ_scale = saved_boot_scale_;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			cpu_data(cpu).x86_cache_max_rmid = saved_rmid_[cpu];
			cpu_data(cpu).x86_cache_occ_scale = saved_scale_[cpu];
		}
	}
	int ret() const { return ret_; }
	/* The PMU's type number, from its sysfs file. */
	u32 type() const
	{
		char buf[16];
		unsigned int t = 0;
		if (ktest_sysfs::read_at("bus/event_source/devices/intel_cqm/type", buf, sizeof(buf)) <= 0)
			return 0;
		strim(buf);
		return kstrtouint(buf, 10, &t) ? 0 : t;
	}

private:
	const struct x86_pmu_hw_access *saved_hw_;
	u8 saved_vendor_;
	bool had_feature_, had_total_, had_local_;
	int saved_rmid_[NR_CPUS], saved_scale_[NR_CPUS];
	int saved_boot_rmid_, saved_boot_scale_;
	int ret_;
};

struct perf_event_attr cqm_attr(u32 type, u64 config)
{
	struct perf_event_attr a = {};
	a.type = type;
	a.size = sizeof(a);
	a.config = config;
	return a;
}

int list_len(struct list_head *head)
{
	int n = 0;
	struct list_head *p;
	list_for_each(p, head)
		n++;
	return n;
}

/*
 * Occupancy of this task: its RMID is in the processor's RMID register
 * while it runs, and the count is the counter of that RMID. A second event
 * on the same task shares the RMID and reports too; a machine-wide event
 * conflicts with the task's group and waits without one. Released, the
 * group's RMID waits in limbo.
 */
void task_occupancy_counted(struct ktest *t)
{
	CqmUnit unit;
	KTEST_ASSERT(t, unit.ret() == 0);
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	const u32 type = unit.type();
	KTEST_ASSERT(t, type != 0);
	/* RMID 0 is nobody's and one is kept back for the rotation. */
	KTEST_EXPECT_EQ(t, list_len(&cqm_rmid_free_lru), SIM_RMIDS - 2);
	KTEST_EXPECT_EQ(t, intel_cqm_rotation_rmid, 1U);
	char buf[32];
	KTEST_EXPECT(t, ktest_sysfs::read_at("bus/event_source/devices/intel_cqm/events/llc_occupancy.scale", buf,
					     sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "64\n");

	struct perf_event_attr a = cqm_attr(type, 1);
	struct perf_event *e = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(e));
	const u32 rmid = e->hw.cqm_rmid;
	KTEST_EXPECT_EQ(t, rmid, 2U);
	struct perf_event *e2 = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(e2));
	if (!IS_ERR(e2))
		KTEST_EXPECT_EQ(t, e2->hw.cqm_rmid, rmid);
	preempt_disable();
	KTEST_EXPECT_EQ(t, csim.pqr[smp_processor_id()] & 0xffffffff, (u64)rmid);
	preempt_enable();
	csim.occupancy[rmid] = 1234;
	u64 enabled, running;
	KTEST_EXPECT_EQ(t, perf_event_read_value(e, &enabled, &running), 1234ULL);
	if (!IS_ERR(e2))
		KTEST_EXPECT_EQ(t, perf_event_read_value(e2, &enabled, &running), 1234ULL);
	/* A reading with the error bit is not counted. */
	csim.occupancy[rmid] = 1ULL << 63;
	KTEST_EXPECT_EQ(t, perf_event_read_value(e, &enabled, &running), 0ULL);

	struct perf_event *cpu_wide = perf_event_create_kernel_counter(&a, 0, nullptr, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(cpu_wide));
	if (!IS_ERR(cpu_wide)) {
		/* Unless the rotation already served it (it runs at once for a waiting group). */
		KTEST_EXPECT(t, cpu_wide->hw.cqm_rmid == ~0U || cpu_wide->hw.cqm_rmid == 1U);
		perf_event_release_kernel_counter(cpu_wide);
	}
	if (!IS_ERR(e2))
		perf_event_release_kernel_counter(e2);
	perf_event_release_kernel_counter(e);
	/* The processor's register is back to RMID 0 once nothing monitored runs. */
	preempt_disable();
	KTEST_EXPECT_EQ(t, csim.pqr[smp_processor_id()] & 0xffffffff, 0ULL);
	preempt_enable();
	KTEST_EXPECT(t, list_len(&cqm_rmid_limbo_lru) >= 1);
}

/* Attributes the PMU refuses. */
void refused_events(struct ktest *t)
{
	CqmUnit unit;
	KTEST_ASSERT(t, unit.ret() == 0);
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	const u32 type = unit.type();
	KTEST_ASSERT(t, type != 0);
	static const struct {
		const char *name;
		u64 config;
		bool exclude_kernel;
		u64 period;
	} rows[] = {
		{ "bandwidth without its sampler", 2, false, 0 },
		{ "local bandwidth", 3, false, 0 },
		{ "unknown event", 4, false, 0 },
		{ "event 0", 0, false, 0 },
		{ "an exclusion", 1, true, 0 },
		{ "sampling", 1, false, 1000 },
	};
	for (const auto &r : rows) {
		struct perf_event_attr a = cqm_attr(type, r.config);
		a.exclude_kernel = r.exclude_kernel;
		a.sample_period = r.period;
		struct perf_event *e = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0L, (long)-EINVAL);
		if (!IS_ERR(e))
			perf_event_release_kernel_counter(e);
	}
	/* Writing a smaller ceiling: read back in bytes. */
	const char *rel = "bus/event_source/devices/intel_cqm/max_recycle_threshold";
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "640", 3), 3L);
	char buf[16];
	KTEST_EXPECT(t, ktest_sysfs::read_at(rel, buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "640\n");
}

/*
 * Memory bandwidth of this task, total and local, from 24-bit counters of
 * 64-byte units. The overflow timer's handler is called here as the timer
 * would call it (the verdict must not wait on wall time): reading every
 * monitored RMID between two wraps is what keeps the count whole. The
 * per-package timer itself runs while anything is monitored.
 */
void bandwidth_counted(struct ktest *t)
{
	CqmUnit unit(true);
	KTEST_ASSERT(t, unit.ret() == 0);
	KTEST_ASSERT(t, mbm_enabled);
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	const u32 type = unit.type();
	KTEST_ASSERT(t, type != 0);
	static const struct {
		const char *file, *text;
	} files[] = {
		{ "total_bytes", "event=0x02\n" },
		{ "local_bytes", "event=0x03\n" },
		{ "total_bytes.unit", "MB\n" },
		{ "local_bytes.scale", "1e-6\n" },
		{ "llc_occupancy", "event=0x01\n" },
	};
	for (const auto &f : files) {
		char path[96], buf[32] = {};
		snprintf(path, sizeof(path), "bus/event_source/devices/intel_cqm/events/%s", f.file);
		KTEST_CASE_EQ(t, f.file, ktest_sysfs::read_at(path, buf, sizeof(buf) - 1) > 0, true);
		KTEST_CASE_EQ(t, f.file, strcmp(buf, f.text), 0);
	}
	KTEST_EXPECT(t, !hrtimer_active(&mbm_timers[0]));

	struct perf_event_attr total_attr = cqm_attr(type, 2), local_attr = cqm_attr(type, 3);
	for (u32 r = 0; r < SIM_RMIDS; r++) {
		csim.mbm_total[r] = 0x100;
		csim.mbm_local[r] = 0x10;
	}
	struct perf_event *total = perf_event_create_kernel_counter(&total_attr, -1, current, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(total));
	struct perf_event *local = perf_event_create_kernel_counter(&local_attr, -1, current, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(local));
	const u32 rmid = total->hw.cqm_rmid;
	KTEST_EXPECT(t, rmid > 0 && rmid < SIM_RMIDS);
	KTEST_EXPECT(t, hrtimer_active(&mbm_timers[0]));
	u64 enabled, running;
	/* Counted from the reading at creation. */
	csim.mbm_total[rmid] = 0x300;
	KTEST_EXPECT_EQ(t, perf_event_read_value(total, &enabled, &running), 0x200ULL * SIM_SCALE);
	/* The counter wrapped: the reading below the last one still counts forward. */
	csim.mbm_total[rmid] = 0x80;
	struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	KTEST_EXPECT_EQ(t, mbm_hrtimer_handle(&timer), HRTIMER_RESTART);
	const u64 wrapped = (0x200ULL + 0x80 + (1ULL << 24) - 0x300) * SIM_SCALE;
	KTEST_EXPECT_EQ(t, perf_event_read_value(total, &enabled, &running), wrapped);
	/* A reading without data changes nothing. */
	csim.mbm_total[rmid] = 1ULL << 62;
	KTEST_EXPECT_EQ(t, perf_event_read_value(total, &enabled, &running), wrapped);

	if (!IS_ERR(local)) {
		/* The second event of the task shares the RMID; the timer reads it too. */
		KTEST_EXPECT_EQ(t, local->hw.cqm_rmid, rmid);
		csim.mbm_local[rmid] = 0xfffff0;
		mbm_hrtimer_handle(&timer);
		csim.mbm_local[rmid] = 0x20;
		/* Without the timer's reading in between, this would be 0x10 units. */
		KTEST_EXPECT_EQ(t, perf_event_read_value(local, &enabled, &running), 0x1000010ULL * SIM_SCALE);
		perf_event_release_kernel_counter(local);
	}
	perf_event_release_kernel_counter(total);
	/* Nothing monitored: the timer is off, and its handler would not restart. */
	KTEST_EXPECT(t, !hrtimer_active(&mbm_timers[0]));
	KTEST_EXPECT_EQ(t, mbm_hrtimer_handle(&timer), HRTIMER_NORESTART);
}

} // namespace

KTEST_SUITE(perf_cqm, KTEST_CASE(task_occupancy_counted), KTEST_CASE(refused_events), KTEST_CASE(bandwidth_counted));
