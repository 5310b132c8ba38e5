/*
 * PMUs whose hardware has one owner at a time (PERF_PMU_CAP_EXCLUSIVE):
 * task events and processor events exclude each other, and within one
 * context two events may not share a processor ("any processor" shares
 * with all). The suite registers such a PMU and opens events in a table of
 * sequences against the running task and processor 0.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sched.h>

namespace {

/* A type of its own: the other suites' PMUs stay registered. */
constexpr u32 EXCL_TYPE = 0x5e2e;

int excl_event_init(struct perf_event *event) { return event->attr.type == EXCL_TYPE ? 0 : -ENOENT; }
int excl_add(struct perf_event *, int) { return 0; }
void excl_del(struct perf_event *, int) {}
void excl_start(struct perf_event *, int) {}
void excl_stop(struct perf_event *, int) {}
void excl_read(struct perf_event *) {}

constinit struct pmu excl_pmu = {
	.capabilities = PERF_PMU_CAP_EXCLUSIVE,
	.task_ctx_nr = perf_sw_context,
	.event_init = excl_event_init,
	.add = excl_add,
	.del = excl_del,
	.start = excl_start,
	.stop = excl_stop,
	.read = excl_read,
};

struct step {
	bool task; /* on the running task, else processor-wide */
	int cpu;
	long err;
};

struct perf_event *open_excl(const step &s)
{
	struct perf_event_attr attr = {};
	attr.type = EXCL_TYPE;
	attr.size = sizeof(attr);
	return perf_event_create_kernel_counter(&attr, s.cpu, s.task ? current : nullptr, nullptr, nullptr);
}

void task_and_processor_events_exclude(struct ktest *t)
{
	KTEST_ASSERT(t, !perf_pmu_register(&excl_pmu, "ktest_exclusive", (int)EXCL_TYPE));
	struct row {
		const char *name;
		int n;
		step steps[3];
	};
	const row rows[] = {
		{ "task event, then processor event", 2, { { true, -1, 0 }, { false, 0, -EBUSY } } },
		{ "processor event, then task event", 2, { { false, 0, 0 }, { true, -1, -EBUSY } } },
		{ "two task events on any processor", 2, { { true, -1, 0 }, { true, -1, -EBUSY } } },
		{ "task events on any and on one processor", 2, { { true, 0, 0 }, { true, -1, -EBUSY } } },
		{ "two events on one processor", 2, { { false, 0, 0 }, { false, 0, -EBUSY } } },
		/* A refused event gives its count back: the next is refused the same way. */
		{ "refusals leave no count", 3, { { true, -1, 0 }, { false, 0, -EBUSY }, { false, 0, -EBUSY } } },
	};
	for (const row &r : rows) {
		struct perf_event *ev[3] = {};
		for (int i = 0; i < r.n; i++) {
			ev[i] = open_excl(r.steps[i]);
			KTEST_CASE_EQ(t, r.name, IS_ERR(ev[i]) ? PTR_ERR(ev[i]) : 0, r.steps[i].err);
			if (IS_ERR(ev[i]))
				ev[i] = nullptr;
		}
		for (auto *e : ev)
			if (e)
				perf_event_release_kernel_counter(e);
		/* All gone: either kind may come again. */
		KTEST_CASE_EQ(t, r.name, atomic_read(&excl_pmu.exclusive_cnt), 0);
	}
	perf_pmu_unregister(&excl_pmu);
}

} // namespace

KTEST_SUITE(perf_exclusive, KTEST_CASE(task_and_processor_events_exclude));
