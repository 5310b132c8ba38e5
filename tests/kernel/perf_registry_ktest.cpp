/*
 * The PMU registry: a PMU registered without a fixed type gets the lowest
 * free number from PERF_TYPE_MAX up, events of that number find it, and
 * unregistering gives the number back for the next PMU. A PMU's device
 * shows its fixed-text event files through the core's show routine.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/fdtable.h>
#include <varno/smp.h>
#include "ktest_sysfs_files.h"
#include "ktest_user_page.h"

extern "C" long sys_perf_event_open(struct perf_event_attr __user *attr_uptr, pid_t pid, int cpu, int group_fd,
				   unsigned long flags);

namespace {

/* A PMU takes the events of its own number only. */
int dyn_event_init(struct perf_event *event) { return (int)event->attr.type == event->pmu->type ? 0 : -ENOENT; }
int dyn_add(struct perf_event *, int) { return 0; }
void dyn_del(struct perf_event *, int) {}
void dyn_start(struct perf_event *, int) {}
void dyn_stop(struct perf_event *, int) {}
void dyn_read(struct perf_event *) {}

#define DYN_PMU                                                                                   \
	{                                                                                         \
		.task_ctx_nr = perf_invalid_context, .event_init = dyn_event_init, .add = dyn_add, \
		.del = dyn_del, .start = dyn_start, .stop = dyn_stop, .read = dyn_read,           \
	}
constinit struct pmu dyn_pmus[3] = { DYN_PMU, DYN_PMU, DYN_PMU };

/* The PMU an event of this type is opened on (processor 0), or the error. */
long open_on(u32 type, struct pmu **pmu)
{
	struct perf_event_attr attr = {};
	attr.type = type;
	attr.size = sizeof(attr);
	struct perf_event *e = perf_event_create_kernel_counter(&attr, 0, nullptr, nullptr, nullptr);
	*pmu = nullptr;
	if (IS_ERR(e))
		return PTR_ERR(e);
	*pmu = e->pmu;
	perf_event_release_kernel_counter(e);
	return 0;
}

void dynamic_types_are_numbers_given_back(struct ktest *t)
{
	struct pmu *a = &dyn_pmus[0], *b = &dyn_pmus[1], *c = &dyn_pmus[2], *got;

	KTEST_ASSERT(t, !perf_pmu_register(a, "ktest_dyn_a", -1));
	KTEST_ASSERT(t, !perf_pmu_register(b, "ktest_dyn_b", -1));
	const int ta = a->type, tb = b->type;
	/* a took the lowest free number: b's is above it. */
	KTEST_EXPECT(t, ta >= PERF_TYPE_MAX);
	KTEST_EXPECT(t, tb > ta);

	static const struct {
		const char *name;
		int which; /* 0: a's type, 1: b's */
	} rows[] = { { "a's type", 0 }, { "b's type", 1 } };
	for (const auto &r : rows) {
		struct pmu *want = r.which ? b : a;
		KTEST_CASE_EQ(t, r.name, open_on((u32)want->type, &got), 0L);
		KTEST_CASE_EQ(t, r.name, got, want);
	}

	/* a's number is free again: no PMU takes its events, and the next PMU gets it. */
	perf_pmu_unregister(a);
	KTEST_EXPECT_EQ(t, open_on((u32)ta, &got), (long)-ENOENT);
	KTEST_ASSERT(t, !perf_pmu_register(c, "ktest_dyn_c", -1));
	KTEST_EXPECT_EQ(t, c->type, ta);
	KTEST_EXPECT_EQ(t, open_on((u32)ta, &got), 0L);
	KTEST_EXPECT_EQ(t, got, c);
	KTEST_EXPECT_EQ(t, open_on((u32)tb, &got), 0L);
	KTEST_EXPECT_EQ(t, got, b);

	perf_pmu_unregister(b);
	perf_pmu_unregister(c);
	KTEST_EXPECT_EQ(t, open_on((u32)tb, &got), (long)-ENOENT);
}

/* A PMU without a name of its own, with fixed-text event files: one text, one empty. */
PMU_EVENT_ATTR_STRING("cycles", ev_cycles, "event=0x3c");
PMU_EVENT_ATTR_STRING("quiet", ev_quiet, "");
constinit struct attribute *ev_attrs[] = { &ev_cycles.attr.attr, &ev_quiet.attr.attr, nullptr };
constinit struct attribute_group ev_group = { .name = "events", .attrs = ev_attrs };
constinit const struct attribute_group *ev_groups[] = { &ev_group, nullptr };
constinit struct pmu named_pmu = DYN_PMU;

void default_name_and_event_files(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	KTEST_EXPECT_STREQ(t, perf_pmu_name(), "pmu");
	named_pmu.attr_groups = ev_groups;
	KTEST_ASSERT(t, !perf_pmu_register(&named_pmu, perf_pmu_name(), -1));

	static const struct {
		const char *rel;
		long len;
		const char *text;
	} rows[] = {
		{ "bus/event_source/devices/pmu/events/cycles", 11, "event=0x3c\n" },
		{ "bus/event_source/devices/pmu/events/quiet", 0, "" },
	};
	char buf[64];
	for (const auto &r : rows) {
		memset(buf, 'x', sizeof(buf));
		KTEST_CASE_EQ(t, r.rel, (long)ktest_sysfs::read_at(r.rel, buf, sizeof(buf)), r.len);
		KTEST_EXPECT_STREQ(t, buf, r.text);
	}
	/* The device carries the PMU's type beside its own files. */
	KTEST_EXPECT(t, ktest_sysfs::read_at("bus/event_source/devices/pmu/type", buf, sizeof(buf)) > 0);
	KTEST_EXPECT_EQ(t, (long)simple_strtol(buf, nullptr, 10), (long)named_pmu.type);
	perf_pmu_unregister(&named_pmu);
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/event_source/devices/pmu"));
}

} // namespace

namespace {

/*
 * A unit without an overflow interrupt whose driver, like the x86 one,
 * runs a counting event's counter over the longest period it has.
 */
int noirq_event_init(struct perf_event *event)
{
	if ((int)event->attr.type != event->pmu->type)
		return -ENOENT;
	if (!event->hw.sample_period)
		event->hw.sample_period = 1ULL << 47;
	return 0;
}

constinit struct pmu noirq_pmu = {
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT, .task_ctx_nr = perf_invalid_context,
	.event_init = noirq_event_init, .add = dyn_add, .del = dyn_del, .start = dyn_start, .stop = dyn_stop,
	.read = dyn_read,
};

/* A unit without an interrupt refuses sampling events at open, and only those. */
void open_without_interrupt_refuses_sampling_only(struct ktest *t)
{
	KTEST_ASSERT(t, !perf_pmu_register(&noirq_pmu, "ktest_noirq", -1));
	static const struct {
		const char *name;
		u64 period;
		long want; /* 0: a descriptor */
	} rows[] = { { "counting", 0, 0 }, { "sampling", 1000, -EOPNOTSUPP } };
	for (const auto &r : rows) {
		struct perf_event_attr attr = {};
		attr.type = (u32)noirq_pmu.type;
		attr.size = sizeof(attr);
		attr.sample_period = r.period;
		long fd;
		{
			ktest_user::KernelAccess kernel_buffers;
			fd = sys_perf_event_open(&attr, -1, (int)raw_smp_processor_id(), -1, 0);
		}
		if (fd >= 0)
			sys_close((unsigned int)fd);
		KTEST_CASE_EQ(t, r.name, fd >= 0 ? 0L : fd, r.want);
	}
	perf_pmu_unregister(&noirq_pmu);
}

constinit struct pmu excl_pmu = {
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT | PERF_PMU_CAP_EXCLUSIVE, .task_ctx_nr = perf_invalid_context,
	.event_init = noirq_event_init, .add = dyn_add, .del = dyn_del, .start = dyn_start, .stop = dyn_stop,
	.read = dyn_read,
};

/* An exclusive unit's event opens on its own, but joins no group. */
void exclusive_event_joins_no_group(struct ktest *t)
{
	KTEST_ASSERT(t, !perf_pmu_register(&noirq_pmu, "ktest_noirq", -1));
	KTEST_ASSERT(t, !perf_pmu_register(&excl_pmu, "ktest_excl", -1));
	int cpu = (int)raw_smp_processor_id();
	struct perf_event_attr attr = {};
	attr.type = (u32)noirq_pmu.type;
	attr.size = sizeof(attr);
	long leader, alone = -1, member = -1;
	{
		ktest_user::KernelAccess kernel_buffers;
		leader = sys_perf_event_open(&attr, -1, cpu, -1, 0);
		attr.type = (u32)excl_pmu.type;
		if (leader >= 0)
			member = sys_perf_event_open(&attr, -1, cpu, (int)leader, 0);
		if (member >= 0)
			sys_close((unsigned int)member);
		alone = sys_perf_event_open(&attr, -1, cpu, -1, 0);
	}
	KTEST_EXPECT(t, leader >= 0);
	KTEST_EXPECT_EQ(t, member, (long)-EBUSY);
	KTEST_EXPECT(t, alone >= 0);
	const long fds[] = { leader, alone };
	for (long fd : fds)
		if (fd >= 0)
			sys_close((unsigned int)fd);
	perf_pmu_unregister(&excl_pmu);
	perf_pmu_unregister(&noirq_pmu);
}

void dup_enable(struct pmu *) {}
void dup_sched_task(struct perf_event_context *, bool) {}
constinit struct pmu first_pmu = DYN_PMU;
constinit struct pmu dup_pmu = {
	.task_ctx_nr = perf_invalid_context, .event_init = dyn_event_init, .add = dyn_add, .del = dyn_del,
	.start = dyn_start, .stop = dyn_stop, .read = dyn_read, .pmu_enable = dup_enable, .pmu_disable = dup_enable,
	.sched_task = dup_sched_task,
};

/*
 * A PMU whose device cannot be made (its name is taken) is not registered
 * and keeps nothing: no type number, no per-CPU disable counts or
 * switch-callback state, so that its module may go; under a free name it
 * registers afterwards.
 */
void failed_registration_keeps_nothing(struct ktest *t)
{
	if (!ktest_named("perf_registry_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	KTEST_ASSERT(t, !perf_pmu_register(&first_pmu, "ktest_dup", -1));
	const int taken = first_pmu.type;
	KTEST_EXPECT(t, perf_pmu_register(&dup_pmu, "ktest_dup", -1) < 0);
	KTEST_EXPECT_EQ(t, dup_pmu.type, -1);
	KTEST_EXPECT(t, !dup_pmu.pmu_disable_count);
	KTEST_EXPECT(t, !dup_pmu.sched_cb);
	perf_pmu_unregister(&first_pmu);
	KTEST_ASSERT(t, !perf_pmu_register(&dup_pmu, "ktest_dup", -1));
	KTEST_EXPECT_EQ(t, dup_pmu.type, taken);
	KTEST_EXPECT(t, dup_pmu.pmu_disable_count && dup_pmu.sched_cb);
	struct pmu *got;
	KTEST_EXPECT_EQ(t, open_on((u32)taken, &got), 0L);
	KTEST_EXPECT_EQ(t, got, &dup_pmu);
	perf_pmu_unregister(&dup_pmu);
}

} // namespace

KTEST_SUITE(perf_registry, KTEST_CASE(dynamic_types_are_numbers_given_back), KTEST_CASE(default_name_and_event_files),
	    KTEST_CASE(open_without_interrupt_refuses_sampling_only), KTEST_CASE(exclusive_event_joins_no_group));
/* The duplicate name's device add warns, so this case has a boot of its own that expects it. */
KTEST_SUITE(perf_registry_warn, KTEST_CASE(failed_registration_keeps_nothing));
