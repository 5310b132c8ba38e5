/*
 * The function event as a performance event: a task's perf event on
 * "ftrace:function" with a filter counts and samples exactly the calls of
 * the functions the filter names, refuses filters it cannot turn into
 * function patterns, and leaves the trace event's perf state and the
 * scratch buffers as it found them when it closes. Also the scratch
 * buffers themselves: present only with a perf user, one per recursion
 * level, their tail zeroed for every record. And what inherited counters
 * of trace events keep of their parent's filter.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/completion.h>
#include <varno/process_calls.h>
#include <varno/delay.h>
#include <varno/irqflags.h>
#include <varno/spinlock.h>
#include <varno/trace_events_nmi.h>
#include "ktest_child.h"
#include "../../kernel/trace/trace.h"

extern struct trace_event_call event_irq_work_exit;
extern struct trace_event_call event_task_rename;
extern struct trace_event_call event_hrtimer_start;
extern struct trace_event_call event_nmi_handler;

extern "C" {
long ftrace_perf_kt_counted(long x);
long ftrace_perf_kt_other(long x);
noinline __attribute__((__noclone__)) long ftrace_perf_kt_counted(long x)
{
	asm volatile("" ::: "memory");
	return x + 1;
}
noinline __attribute__((__noclone__)) long ftrace_perf_kt_other(long x)
{
	asm volatile("" ::: "memory");
	return x + 2;
}
}

namespace {

struct samples {
	int n;
	int bad_size;
	unsigned long ip[8];
	unsigned short type[8];
};
constinit samples seen;

__attribute__((no_instrument_function)) void on_sample(struct perf_event *, struct perf_sample_data *data,
							struct pt_regs *)
{
	if (!data->raw || data->raw->size != 36) {
		seen.bad_size++;
		return;
	}
	auto *entry = static_cast<const struct ftrace_entry *>(data->raw->data);
	if (seen.n < 8) {
		seen.ip[seen.n] = entry->ip;
		seen.type[seen.n] = entry->ent.type;
	}
	seen.n++;
}

struct perf_event *open_function_event(u64 period, bool exclude_user_chain)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = event_function.event.type;
	attr.sample_period = period;
	attr.sample_type = PERF_SAMPLE_RAW | PERF_SAMPLE_IP;
	attr.exclude_callchain_user = exclude_user_chain;
	return perf_event_create_kernel_counter(&attr, -1, current, period ? on_sample : nullptr, nullptr);
}

int set_filter(struct perf_event *event, const char *text) { return ftrace_profile_set_filter(event, 0, text); }

u64 count_of(struct perf_event *event)
{
	u64 enabled, running;
	return perf_event_read_value(event, &enabled, &running);
}

void counts_and_samples_its_functions(struct ktest *t)
{
	int refs = total_ref_count;
	KTEST_EXPECT_EQ(t, event_function.perf_refcount, 0);

	struct perf_event *event = open_function_event(1, true);
	KTEST_ASSERT(t, !IS_ERR(event));
	KTEST_EXPECT_EQ(t, event_function.perf_refcount, 1);
	KTEST_EXPECT_EQ(t, total_ref_count, refs + 1);
	KTEST_EXPECT_EQ(t, set_filter(event, "ip == ftrace_perf_kt_counted"), 0);

	memset(&seen, 0, sizeof(seen));
	u64 before = count_of(event);
	long sum = 0;
	for (int i = 0; i < 5; i++)
		sum += ftrace_perf_kt_counted(i) + ftrace_perf_kt_other(i);
	KTEST_EXPECT_EQ(t, sum, 35L);
	KTEST_EXPECT_EQ(t, count_of(event) - before, 5ULL);
	KTEST_EXPECT_EQ(t, seen.n, 5);
	KTEST_EXPECT_EQ(t, seen.bad_size, 0);
	for (int i = 0; i < 5 && i < seen.n; i++) {
		KTEST_CASE_EQ(t, "sample ip", seen.ip[i], (unsigned long)&ftrace_perf_kt_counted);
		KTEST_CASE_EQ(t, "sample type", (int)seen.type[i], (int)TRACE_FN);
	}

	/*
	 * Refused texts keep the functions in force; an exclusion is turned into a notrace pattern.
	 * Only terms joined by "||" have a pattern form: "&&", "!" before a term, another field or
	 * operator are refused, and the terms walked before the refusal stay added. The first
	 * pattern of each kind replaces its list, so an exclusion lasts until a filter names one.
	 */
	struct row {
		const char *text;
		int err;
		int counted, other; /* calls of each then counted */
	};
	const row rows[] = {
		{ "ip = ftrace_perf_kt_counted", -EINVAL, 1, 0 },
		{ "comm == ftrace_perf_kt_counted", -EINVAL, 1, 0 },
		{ "ip == ", -EINVAL, 1, 0 },
		{ "", -EINVAL, 1, 0 },
		{ "ip == ftrace_perf_kt_counted ||", -EINVAL, 1, 0 },
		{ "ip == no_such_function_for_perf", -EINVAL, 1, 0 },
		{ "ip == ftrace_perf_kt_other", 0, 0, 1 },
		{ "ip == ftrace_perf_kt_counted || ip == ftrace_perf_kt_other", 0, 1, 1 },
		{ "ip == ftrace_perf_kt_* && ip != ftrace_perf_kt_other", -EINVAL, 1, 1 },
		{ "ip == ftrace_perf_kt_counted && ip == ftrace_perf_kt_other", -EINVAL, 1, 1 },
		{ "!(ip == ftrace_perf_kt_other)", -EINVAL, 1, 1 },
		{ "!(ip == ftrace_perf_kt_other || ip == ftrace_perf_kt_counted)", -EINVAL, 1, 1 },
		{ "parent_ip == ftrace_perf_kt_other", -EINVAL, 1, 1 },
		{ "ip ~ ftrace_perf_kt_other", -EINVAL, 1, 1 },
		{ "ip < ftrace_perf_kt_other", -EINVAL, 1, 1 },
		{ "ip == ftrace_perf_kt_other", 0, 0, 1 },
		{ "ip == ftrace_perf_kt_counted,ftrace_perf_kt_other", 0, 1, 1 },
		{ "ip != ftrace_perf_kt_other || ip == ftrace_perf_kt_*", 0, 1, 0 },
		{ "ip == ftrace_perf_kt_other", 0, 0, 0 },
		{ "ip == ftrace_perf_kt_counted || ip == ftrace_perf_kt_other && ip != ftrace_perf_kt_other",
		  -EINVAL, 1, 0 },
		{ "ip == ftrace_perf_kt_* || ip != ftrace_perf_kt_counted", 0, 0, 1 },
	};
	for (const row &r : rows) {
		KTEST_CASE_EQ(t, r.text, set_filter(event, r.text), r.err);
		u64 c0 = count_of(event);
		ftrace_perf_kt_counted(1);
		u64 c1 = count_of(event);
		ftrace_perf_kt_other(1);
		u64 c2 = count_of(event);
		KTEST_CASE_EQ(t, r.text, c1 - c0, (u64)r.counted);
		KTEST_CASE_EQ(t, r.text, c2 - c1, (u64)r.other);
	}

	/* A second user shares the event's perf state; the last one gone frees it. */
	struct perf_event *counter = open_function_event(0, false);
	KTEST_ASSERT(t, !IS_ERR(counter));
	KTEST_EXPECT_EQ(t, set_filter(counter, "ip == ftrace_perf_kt_other"), 0);
	KTEST_EXPECT_EQ(t, event_function.perf_refcount, 2);
	KTEST_EXPECT_EQ(t, total_ref_count, refs + 1);
	perf_event_release_kernel_counter(event);
	KTEST_EXPECT_EQ(t, event_function.perf_refcount, 1);
	perf_event_release_kernel_counter(counter);
	KTEST_EXPECT_EQ(t, event_function.perf_refcount, 0);
	KTEST_EXPECT_EQ(t, total_ref_count, refs);
}

/*
 * A child's copy of an inherited counter counts the functions its parent's
 * counter selects, whichever filters made that choice: each text's
 * patterns of both kinds, and the terms a refused text added before its
 * refusal. The child calls the counted function three times and the other
 * one five times; its counts come back to the parent when it exits.
 */
void inherited_counter_keeps_the_choice(struct ktest *t)
{
	struct row {
		const char *name;
		const char *texts[3];
		int errs[3];
		u64 want; /* the child's calls counted */
	};
	const row rows[] = {
		{ "both functions, then one left out",
		  { "ip == ftrace_perf_kt_counted || ip == ftrace_perf_kt_other", "ip != ftrace_perf_kt_other" },
		  { 0, 0 },
		  3 },
		{ "terms added before a refusal",
		  { "ip == ftrace_perf_kt_counted || ip == ftrace_perf_kt_other && ip != ftrace_perf_kt_other" },
		  { -EINVAL },
		  3 },
	};
	for (const row &r : rows) {
		struct perf_event_attr attr = {};
		attr.type = PERF_TYPE_TRACEPOINT;
		attr.size = sizeof(attr);
		attr.config = event_function.event.type;
		attr.inherit = 1;
		struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
		KTEST_ASSERT(t, !IS_ERR(event));
		for (int i = 0; i < 3 && r.texts[i]; i++)
			KTEST_CASE_EQ(t, r.name, set_filter(event, r.texts[i]), r.errs[i]);
		u64 before = count_of(event);
		int code = ktest_child::run_in_child([] {
			long sum = 0;
			for (int i = 0; i < 3; i++)
				sum += ftrace_perf_kt_counted(i);
			for (int i = 0; i < 5; i++)
				sum += ftrace_perf_kt_other(i);
			return sum == 26 ? 0 : 1;
		});
		KTEST_CASE_EQ(t, r.name, code, 0);
		KTEST_CASE_EQ(t, r.name, count_of(event) - before, r.want);
		perf_event_release_kernel_counter(event);
	}
	KTEST_EXPECT_EQ(t, event_function.perf_refcount, 0);
}

/* A child that waits for its parent's word, then renames itself twice. */
struct rename_child {
	struct completion forked;
	struct completion go;
};

int rename_child_main(void *arg)
{
	auto *c = static_cast<struct rename_child *>(arg);

	complete(&c->forked);
	wait_for_completion(&c->go);
	__set_task_comm(current, "kt_keep_rename", false);
	__set_task_comm(current, "kt_drop_rename", false);
	do_exit(0);
}

/*
 * An inherited tracepoint counter is filtered by its parent's filter,
 * whether that was set before the fork or after the child's copy was
 * made: of the child's two renames it counts the one whose new name the
 * filter keeps.
 */
void inherited_tracepoint_counter_uses_the_parent_filter(struct ktest *t)
{
	static const struct {
		const char *name;
		bool filter_after_fork;
	} rows[] = {{"filter set before the fork", false}, {"filter set after the fork", true}};
	for (const auto &row : rows) {
		bool filter_after_fork = row.filter_after_fork;
		struct perf_event_attr attr = {};
		attr.type = PERF_TYPE_TRACEPOINT;
		attr.size = sizeof(attr);
		attr.config = event_task_rename.event.type;
		attr.inherit = 1;
		struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
		KTEST_ASSERT(t, !IS_ERR(event));
		if (!filter_after_fork)
			KTEST_CASE_EQ(t, row.name, set_filter(event, "newcomm ~ kt_keep*"), 0);
		struct rename_child c;
		init_completion(&c.forked);
		init_completion(&c.go);
		u64 before = count_of(event);
		pid_t pid = kernel_thread(rename_child_main, &c, CLONE_FS | CLONE_FILES | SIGCHLD);
		if (pid <= 0)
			perf_event_release_kernel_counter(event);
		KTEST_ASSERT(t, pid > 0);
		wait_for_completion(&c.forked);
		if (filter_after_fork)
			KTEST_CASE_EQ(t, row.name, set_filter(event, "newcomm ~ kt_keep*"), 0);
		complete(&c.go);
		{
			ktest_child::KernelAccess ka;
			int status = -1;
			KTEST_CASE_EQ(t, row.name, kernel_wait4(pid, &status, 0, nullptr), pid);
			KTEST_CASE_EQ(t, row.name, status, 0);
		}
		KTEST_CASE_EQ(t, row.name, count_of(event) - before, 1ULL);
		perf_event_release_kernel_counter(event);
	}
}

void refusals(struct ktest *t)
{
	int refs = total_ref_count;
	/* Samples from inside the function tracer may not walk user space. */
	struct perf_event *event = open_function_event(1, false);
	KTEST_EXPECT(t, IS_ERR(event) && PTR_ERR(event) == -EINVAL);
	KTEST_EXPECT_EQ(t, event_function.perf_refcount, 0);
	KTEST_EXPECT_EQ(t, total_ref_count, refs);

	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = 0xfffff;
	event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KTEST_EXPECT(t, IS_ERR(event) && PTR_ERR(event) == -EINVAL);
	/* A config whose low half is an event's type but with higher bits set names no event either. */
	static const u64 high_bits[] = { 1ULL << 32, 1ULL << 63, 0xffffffff00000000ULL };
	for (u64 high : high_bits) {
		attr.config = high | event_irq_work_exit.event.type;
		event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
		KTEST_CASE_EQ(t, "high bits", IS_ERR(event) ? PTR_ERR(event) : 0L, (long)-EINVAL);
		if (!IS_ERR(event))
			perf_event_release_kernel_counter(event);
	}
	KTEST_EXPECT_EQ(t, event_irq_work_exit.perf_refcount, 0);

	/* The irq-work exit event counts, but takes no sampler: its samples would raise irq work again. */
	static const struct {
		u64 period;
		long err;
	} irq_work_cases[] = { { 1, -EPERM }, { 0, 0 } };
	for (const auto &c : irq_work_cases) {
		attr = {};
		attr.type = PERF_TYPE_TRACEPOINT;
		attr.size = sizeof(attr);
		attr.config = event_irq_work_exit.event.type;
		attr.sample_period = c.period;
		event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
		KTEST_CASE_EQ(t, c.period ? "sampling" : "counting", IS_ERR(event) ? PTR_ERR(event) : 0L, c.err);
		if (!IS_ERR(event))
			perf_event_release_kernel_counter(event);
	}
	KTEST_EXPECT_EQ(t, event_irq_work_exit.perf_refcount, 0);
}

void scratch_buffers(struct ktest *t)
{
	struct perf_event *event = open_function_event(0, false);
	KTEST_ASSERT(t, !IS_ERR(event));
	KTEST_EXPECT_EQ(t, set_filter(event, "ip == ftrace_perf_kt_other"), 0);
	int rctx, inner;
	struct pt_regs *regs = nullptr;

	preempt_disable();
	auto *buf = static_cast<unsigned char *>(perf_trace_buf_alloc(36, &regs, &rctx));
	KTEST_EXPECT(t, buf && rctx == 0 && regs);
	if (buf) {
		/* The same level is busy: no second buffer until it is released. */
		KTEST_EXPECT(t, perf_trace_buf_alloc(36, nullptr, &inner) == nullptr);
		KTEST_EXPECT(t, inner < 0);
		memset(buf, 0xa5, 64);
		perf_swevent_put_recursion_context(rctx);
		auto *again = static_cast<unsigned char *>(perf_trace_buf_alloc(36, nullptr, &rctx));
		KTEST_EXPECT(t, again == buf);
		if (again) {
			int stale = 0, cleared = 0;
			for (int i = 0; i < 64; i++) {
				if (i >= 28 && i < 36)
					cleared += again[i] == 0;
				else
					stale += again[i] == 0xa5;
			}
			KTEST_EXPECT_EQ(t, cleared, 8);
			KTEST_EXPECT_EQ(t, stale, 56);
			perf_swevent_put_recursion_context(rctx);
		}
	}
	preempt_enable();
	perf_event_release_kernel_counter(event);
}

struct perf_event *task_tracepoint_counter(const struct trace_event_call &call)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = call.event.type;
	return perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
}

/*
 * Records made where this processor holds a context's lock reach its
 * tracepoint events without taking that lock again. A sampling task clock
 * arms its timer as it goes on, under its context's lock, and the task's
 * "timer:hrtimer_start" counter takes that arming's record; an NMI that
 * came while the task's context was locked here delivers its
 * "nmi:nmi_handler" record.
 */
void records_made_under_a_context_lock(struct ktest *t)
{
	struct perf_event *armed = task_tracepoint_counter(event_hrtimer_start);
	KTEST_ASSERT(t, !IS_ERR(armed));
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_SW_TASK_CLOCK;
	attr.sample_period = 50 * NSEC_PER_MSEC;
	u64 before = count_of(armed);
	struct perf_event *clock = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(clock));
	if (!IS_ERR(clock)) {
		KTEST_EXPECT(t, count_of(armed) > before);
		/* Switched out and in again, the locks of both contexts held: the timer is armed once more. */
		before = count_of(armed);
		msleep(2);
		KTEST_EXPECT(t, count_of(armed) > before);
		perf_event_release_kernel_counter(clock);
	}
	perf_event_release_kernel_counter(armed);

	struct perf_event *nmi = task_tracepoint_counter(event_nmi_handler);
	KTEST_ASSERT(t, !IS_ERR(nmi));
	before = count_of(nmi);
	unsigned long flags;
	preempt_disable();
	local_irq_save(flags);
	struct perf_event_context *ctx = current->perf_event_ctxp[perf_sw_context];
	KTEST_EXPECT(t, ctx != nullptr);
	if (ctx) {
		raw_spin_lock(&ctx->lock);
		preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
		trace_nmi_handler(nullptr, 0, 0);
		preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
		raw_spin_unlock(&ctx->lock);
	}
	local_irq_restore(flags);
	preempt_enable();
	KTEST_EXPECT_EQ(t, count_of(nmi) - before, 1ULL);
	perf_event_release_kernel_counter(nmi);
}

} // namespace

KTEST_SUITE(ftrace_perf, KTEST_CASE(counts_and_samples_its_functions),
	    KTEST_CASE(inherited_counter_keeps_the_choice),
	    KTEST_CASE(inherited_tracepoint_counter_uses_the_parent_filter), KTEST_CASE(refusals),
	    KTEST_CASE(scratch_buffers), KTEST_CASE(records_made_under_a_context_lock));
