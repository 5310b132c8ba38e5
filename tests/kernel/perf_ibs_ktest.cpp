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
#include <varno/slab.h>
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
