/*
 * Address filters of instruction-trace events, against a PMU of this
 * suite's own with two filter slots (QEMU has no trace unit): the filter
 * text's grammar and refusals, the PMU's own judgement of the list, and
 * the PMU being told of every change when the event restarts, and the
 * filters meeting a new executable mapping of their file.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include "ktest_user_page.h"

namespace {

constexpr u32 TRACE_TYPE = 0x5e1c;
constexpr int SLOTS = 2;

constinit int syncs;

int validate(struct list_head *filters)
{
	int n = 0;
	struct perf_addr_filter *f;
	list_for_each_entry(f, filters, entry)
		n++;
	return n > SLOTS ? -EOPNOTSUPP : 0;
}

void sync(struct perf_event *) { syncs++; }
int sim_event_init(struct perf_event *event) { return event->attr.type == TRACE_TYPE ? 0 : -ENOENT; }
int sim_add(struct perf_event *event, int flags)
{
	event->hw.state = PERF_HES_STOPPED;
	if (flags & PMU_FLAG_START) {
		perf_event_addr_filters_sync(event);
		event->hw.state = 0;
	}
	return 0;
}
void sim_del(struct perf_event *, int) {}
void sim_start(struct perf_event *event, int)
{
	perf_event_addr_filters_sync(event);
	event->hw.state = 0;
}
void sim_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void sim_read(struct perf_event *) {}

constinit struct pmu trace_pmu = {
	.entry = LIST_HEAD_INIT(trace_pmu.entry),
	.dev = nullptr,
	.name = "ktest_itrace",
	.type = (int)TRACE_TYPE,
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT,
	.task_ctx_nr = perf_sw_context,
	.event_init = sim_event_init,
	.add = sim_add,
	.del = sim_del,
	.start = sim_start,
	.stop = sim_stop,
	.read = sim_read,
	.nr_addr_filters = SLOTS,
	.addr_filters_validate = validate,
	.addr_filters_sync = sync,
};

struct perf_event *open_trace(struct ktest *t, struct task_struct *task, int cpu, bool exclude_kernel)
{
	if (list_empty(&trace_pmu.entry))
		perf_pmu_register(&trace_pmu, "ktest_itrace", (int)TRACE_TYPE);
	struct perf_event_attr attr = {};
	attr.type = TRACE_TYPE;
	attr.size = sizeof(attr);
	attr.exclude_kernel = exclude_kernel;
	struct perf_event *e = perf_event_create_kernel_counter(&attr, cpu, task, nullptr, nullptr);
	if (IS_ERR(e)) {
		ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(e));
		return nullptr;
	}
	return e;
}

/* What a filter list holds, in one text: "f:r:k" per filter (filter bit, range bit, kernel or file). */
void describe(struct perf_event *event, char *buf, size_t len)
{
	buf[0] = 0;
	struct perf_addr_filter *f;
	list_for_each_entry(f, &event->addr_filters.list, entry) {
		size_t used = strlen(buf);
		snprintf(buf + used, len - used, "%s%c%c%c/%lx/%lx", used ? " " : "", f->filter ? 'f' : 's',
			 f->range ? 'r' : 'a', f->inode ? 'F' : 'K', f->offset, f->size);
	}
}

constexpr const char *FILE_PATH = "/perf_addr_filter_file";

int set(struct perf_event *event, const char *text)
{
	char buf[160];
	strscpy(buf, text, sizeof(buf));
	return perf_event_set_addr_filter(event, buf);
}

void filter_texts(struct ktest *t)
{
	struct file *f = filp_open(FILE_PATH, O_CREAT | O_RDWR, 0644);
	KTEST_ASSERT(t, !IS_ERR(f));
	filp_close(f, nullptr);
	struct perf_event *event = open_trace(t, current, -1, false);
	if (!event)
		return;
	struct row {
		const char *text;
		int err;
		const char *list; /* the filters afterwards */
	};
	const row rows[] = {
		{ "filter 0x1000/0x100@/perf_addr_filter_file", 0, "frF/1000/100" },
		{ "start 0xffffffff81000000", 0, "faK/ffffffff81000000/0" },
		{ "stop 0x10@/perf_addr_filter_file", 0, "saF/10/0" },
		/* A file filter after a kernel one is still a file filter; spaces, commas and newlines cut. */
		{ "start 16,filter\n+020/010@/perf_addr_filter_file", 0, "faK/10/0 frF/10/8" },
		/* Refusals leave the filters in force. */
		{ "filter", -EINVAL, "faK/10/0 frF/10/8" },
		{ "0x1000", -EINVAL, "faK/10/0 frF/10/8" },
		{ "filter start 0x10", -EINVAL, "faK/10/0 frF/10/8" },
		{ "filter 0x10 0x20", -EINVAL, "faK/10/0 frF/10/8" },
		{ "filter 0x1x/4", -EINVAL, "faK/10/0 frF/10/8" },
		{ "filter 0x10@/", -EINVAL, "faK/10/0 frF/10/8" },
		{ "filter 0x10@/no/such/file", -ENOENT, "faK/10/0 frF/10/8" },
		{ "start 1 start 2 start 3", -EOPNOTSUPP, "faK/10/0 frF/10/8" },
		{ "", 0, "" },
	};
	for (const row &r : rows) {
		char now[160];
		int before = syncs;
		KTEST_CASE_EQ(t, r.text, set(event, r.text), r.err);
		describe(event, now, sizeof(now));
		if (strcmp(now, r.list))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": filters \"%s\", want \"%s\"", r.text, now, r.list);
		/* Each change reaches the running event's PMU; a refusal changes nothing there. */
		KTEST_CASE_EQ(t, r.text, syncs - before, r.err ? 0 : 1);
	}
	perf_event_release_kernel_counter(event);

	/* Kernel addresses for an event that excludes the kernel; filters on a processor's event. */
	struct perf_event *user_only = open_trace(t, current, -1, true);
	if (user_only) {
		KTEST_EXPECT_EQ(t, set(user_only, "filter 0x1000/16"), -EINVAL);
		KTEST_EXPECT_EQ(t, set(user_only, "filter 0x1000/16@/perf_addr_filter_file"), 0);
		perf_event_release_kernel_counter(user_only);
	}
	struct perf_event *cpu_wide = open_trace(t, nullptr, (int)smp_processor_id(), false);
	if (cpu_wide) {
		KTEST_EXPECT_EQ(t, set(cpu_wide, "start 0x10"), -EOPNOTSUPP);
		perf_event_release_kernel_counter(cpu_wide);
	}
	{
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, (const char __user *)FILE_PATH);
	}
}

/*
 * An executable mapping of the filtered file (file window [0x1000, 0x3000]
 * at some address) gives each filter whose range meets the window, both
 * ends inclusive, the address the mapping puts the file's offset 0 at: a
 * page below the mapping, so that offset + base is where the filtered code
 * runs. A range whose end lies past the top of the address space still
 * meets the window.
 */
void filters_meet_mapping(struct ktest *t)
{
	struct file *f = filp_open(FILE_PATH, O_CREAT | O_RDWR, 0644);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_ASSERT(t, !current->mm);
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm);
	arch_pick_mmap_layout(mm);
	use_mm(mm);
	struct perf_event *event = open_trace(t, current, -1, false);
	if (event) {
		struct row {
			const char *text;
			bool meets;
		};
		const row rows[] = {
			{ "filter 0x3000/0x10@/perf_addr_filter_file", true },
			{ "filter 0x3001/0x10@/perf_addr_filter_file", false },
			{ "filter 0x800/0x800@/perf_addr_filter_file", true },
			{ "filter 0x800/0x7ff@/perf_addr_filter_file", false },
			{ "filter 0x800/0xfffffffffffff900@/perf_addr_filter_file", true },
			{ "filter 0xffffffffffffff00/0x1000@/perf_addr_filter_file", false },
			{ "stop 0x1000/0xfffffffffffff000@/perf_addr_filter_file", true },
		};
		for (const row &r : rows) {
			KTEST_CASE_EQ(t, r.text, set(event, r.text), 0);
			/* This kernel thread's borrowed space is none of the resolution's business. */
			KTEST_CASE_EQ(t, r.text, event->addr_filters_offs[0], 0UL);
			unsigned long gen = event->addr_filters_gen;
			long at = (long)vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_PRIVATE, PAGE_SIZE);
			KTEST_CASE_EQ(t, r.text, at > 0 && !IS_ERR_VALUE(at), true);
			if (at <= 0 || IS_ERR_VALUE(at))
				continue;
			KTEST_CASE_EQ(t, r.text, event->addr_filters_offs[0], r.meets ? (unsigned long)at - PAGE_SIZE : 0UL);
			KTEST_CASE_EQ(t, r.text, event->addr_filters_gen - gen, r.meets ? 1UL : 0UL);
			KTEST_CASE_EQ(t, r.text, vm_munmap((unsigned long)at, 2 * PAGE_SIZE), 0);
		}
		perf_event_release_kernel_counter(event);
	}
	unuse_mm(mm);
	mmput(mm);
	filp_close(f, nullptr);
	{
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, (const char __user *)FILE_PATH);
	}
}

} // namespace

KTEST_SUITE(perf_addr_filter, KTEST_CASE(filter_texts), KTEST_CASE(filters_meet_mapping));
