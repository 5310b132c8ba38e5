/*
 * The call-tree output of the graph tracer from records written by hand
 * into a buffer of the test's own and read the way "trace_pipe" reads:
 * leaves on one line, nesting with braces, the duration column's widths
 * and marks, a return whose entry was lost named in a comment, the
 * options that name every brace and show overruns, the separator of a
 * context switch, messages as comments and hidden interrupts. And
 * "sleep-time": with it off, a call that slept reports only the time it
 * ran (under counted instructions, as the verdict depends on time).
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/ftrace.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include "../../kernel/trace/trace.h"

extern "C" {
long ftrace_kt_target(long x);
long ftrace_kt_outer(long x);
long ftrace_kt_inner(long x);
long ftrace_kt_sleeper(long ms);
extern char __irqentry_text_start[];
noinline __attribute__((__noclone__)) long ftrace_kt_sleeper(long ms)
{
	msleep((unsigned int)ms);
	asm volatile("" ::: "memory");
	return ms;
}
}

namespace {

constexpr u32 DURATION = 0x10, OVERHEAD = 0x4, OVERRUN = 0x1, TAIL = 0x80, IRQS = 0x40;

/* One record to write: an entry (ret false) or a return with its duration. */
struct rec {
	bool ret;
	unsigned long func;
	int depth;
	int pid;
	unsigned long long duration;
	unsigned long overrun;
};

struct graph_reader {
	struct ring_buffer *rb;
	struct trace_buffer tb;
	struct trace_iterator *iter;
	int cpu;
	char text[1024];
};

bool reader_open(struct graph_reader *r)
{
	memset(r, 0, sizeof(*r));
	r->rb = ring_buffer_alloc(16384, RB_FL_OVERWRITE);
	r->iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
	if (!r->rb || !r->iter)
		return false;
	r->tb.buffer = r->rb;
	r->iter->tr = &global_trace;
	r->iter->trace_buffer = &r->tb;
	graph_trace_open(r->iter);
	return r->iter->private_data != nullptr;
}

void reader_close(struct graph_reader *r)
{
	if (r->iter) {
		graph_trace_close(r->iter);
		kfree(r->iter);
	}
	if (r->rb)
		ring_buffer_free(r->rb);
}

void write_records(struct graph_reader *r, const struct rec *recs, int n)
{
	preempt_disable();
	r->cpu = smp_processor_id();
	for (int i = 0; i < n; i++) {
		if (recs[i].ret) {
			struct ftrace_graph_ret_entry e = {};
			e.ent.type = TRACE_GRAPH_RET;
			e.ent.pid = recs[i].pid;
			e.func = recs[i].func;
			e.depth = recs[i].depth;
			e.overrun = recs[i].overrun;
			e.calltime = 1000000;
			e.rettime = 1000000 + recs[i].duration;
			ring_buffer_write(r->rb, sizeof(e), &e);
		} else {
			struct ftrace_graph_ent_entry e = {};
			e.ent.type = TRACE_GRAPH_ENT;
			e.ent.pid = recs[i].pid;
			e.graph_ent.func = recs[i].func;
			e.graph_ent.depth = recs[i].depth;
			ring_buffer_write(r->rb, sizeof(e), &e);
		}
	}
	preempt_enable();
}

void write_message(struct graph_reader *r, const char *msg)
{
	char buf[sizeof(struct print_entry) + 32] = {};
	auto *e = reinterpret_cast<struct print_entry *>(buf);
	e->ent.type = TRACE_PRINT;
	e->ent.pid = 5;
	strscpy(e->buf, msg, 32);
	preempt_disable();
	r->cpu = smp_processor_id();
	ring_buffer_write(r->rb, sizeof(buf), buf);
	preempt_enable();
}

/* Everything in the buffer, consumed as "trace_pipe" consumes it. */
const char *read_all(struct graph_reader *r, u32 flags)
{
	struct trace_iterator *iter = r->iter;
	struct ring_buffer_event *event;
	u64 ts;

	trace_seq_init(&iter->seq);
	while ((event = ring_buffer_peek(r->rb, r->cpu, &ts, nullptr))) {
		iter->ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
		iter->ts = ts;
		iter->cpu = r->cpu;
		enum print_line_t ret = print_graph_function_flags(iter, flags);
		if (ret == TRACE_TYPE_PARTIAL_LINE || ret == TRACE_TYPE_UNHANDLED)
			break;
		if (ret != TRACE_TYPE_NO_CONSUME)
			ring_buffer_consume(r->rb, r->cpu, nullptr, nullptr);
	}
	size_t len = trace_seq_used(&iter->seq);
	if (len >= sizeof(r->text))
		len = sizeof(r->text) - 1;
	memcpy(r->text, iter->seq.buffer, len);
	r->text[len] = '\0';
	return r->text;
}

const unsigned long OUTER = (unsigned long)ftrace_kt_outer;
const unsigned long INNER = (unsigned long)ftrace_kt_inner;
const unsigned long TARGET = (unsigned long)ftrace_kt_target;

void ftrace_graph_call_tree(struct ktest *t)
{
	char sep[256];
	static const struct {
		const char *name;
		u32 flags;
		struct rec recs[4];
		int n;
		const char *want;
		const char *after_switch; /* printed after the separator of a context switch */
	} cases[] = {
		{ "leaf inside a nested call",
		  DURATION | OVERHEAD,
		  { { false, OUTER, 0, 5, 0, 0 }, { false, INNER, 1, 5, 0, 0 }, { true, INNER, 1, 5, 1234, 0 },
		    { true, OUTER, 0, 5, 12345678, 0 } },
		  4,
		  "              |  ftrace_kt_outer() {\n"
		  "  1.234 us    |    ftrace_kt_inner();\n"
		  "* 12345.67 us |  }\n" },
		{ "a return whose entry was lost",
		  DURATION | OVERHEAD,
		  { { true, INNER, 1, 5, 2000, 0 } },
		  1,
		  "  2.000 us    |    } /* ftrace_kt_inner */\n" },
		{ "named braces and overruns",
		  DURATION | OVERHEAD | TAIL | OVERRUN,
		  { { false, OUTER, 0, 5, 0, 0 }, { false, TARGET, 1, 5, 0, 0 }, { true, TARGET, 1, 5, 100, 0 },
		    { true, OUTER, 0, 5, 1234567890, 3 } },
		  4,
		  "              |  ftrace_kt_outer() {\n"
		  "  0.100 us    |    ftrace_kt_target();\n"
		  "$ 1234567 us  |  } /* ftrace_kt_outer */\n"
		  " (Overruns: 3)\n" },
		{ "no duration column, no overhead mark",
		  DURATION,
		  { { false, OUTER, 0, 5, 0, 0 }, { false, INNER, 1, 5, 0, 0 }, { true, INNER, 1, 5, 200000, 0 },
		    { true, OUTER, 0, 5, 300000, 0 } },
		  4,
		  "              |  ftrace_kt_outer() {\n"
		  "  200.000 us  |    ftrace_kt_inner();\n"
		  "  300.000 us  |  }\n" },
		{ "a context switch between two leaves",
		  DURATION | OVERHEAD,
		  { { false, TARGET, 0, 0, 0, 0 }, { true, TARGET, 0, 0, 1000, 0 }, { false, TARGET, 0, 999999, 0, 0 },
		    { true, TARGET, 0, 999999, 1000, 0 } },
		  4,
		  "  1.000 us    |  ftrace_kt_target();\n",
		  "  1.000 us    |  ftrace_kt_target();\n" },
	};

	for (const auto &c : cases) {
		struct graph_reader r;
		char want[512];
		KTEST_ASSERT(t, reader_open(&r));
		write_records(&r, c.recs, c.n);
		snprintf(sep, sizeof(sep),
			 " ------------------------------------------\n"
			 " %d)    <idle>-0    =>  <...>-999999 \n"
			 " ------------------------------------------\n\n",
			 r.cpu);
		strscpy(want, c.want, sizeof(want));
		if (c.after_switch) {
			strlcat(want, sep, sizeof(want));
			strlcat(want, c.after_switch, sizeof(want));
		}
		const char *got = read_all(&r, c.flags);
		if (strcmp(got, want))
			ktest_fail(t, __FILE__, __LINE__, "%s:\n%s\nwanted:\n%s", c.name, got, want);
		reader_close(&r);
	}
}

/* A message between the calls is a comment at the depth of the open call; interrupts can be hidden. */
void ftrace_graph_comments_and_interrupts(struct ktest *t)
{
	struct graph_reader r;
	const struct rec open_call[] = { { false, OUTER, 0, 5, 0, 0 } };
	const struct rec close_call[] = { { true, OUTER, 0, 5, 500, 0 } };

	KTEST_ASSERT(t, reader_open(&r));
	write_records(&r, open_call, 1);
	write_message(&r, "hello\n");
	write_records(&r, close_call, 1);
	KTEST_EXPECT_STREQ(t, read_all(&r, DURATION | OVERHEAD),
			   "              |  ftrace_kt_outer() {\n"
			   "              |  /* hello */\n"
			   "  0.500 us    |  }\n");
	reader_close(&r);

	/* An interrupt inside a call: with the option off its routine and what it calls are not shown. */
	const unsigned long IRQ = (unsigned long)__irqentry_text_start + 1;
	const struct rec with_irq[] = { { false, OUTER, 0, 5, 0, 0 }, { false, IRQ, 1, 5, 0, 0 },
					{ false, INNER, 2, 5, 0, 0 }, { true, INNER, 2, 5, 100, 0 } };
	const struct rec irq_done[] = { { true, IRQ, 1, 5, 900, 0 }, { true, OUTER, 0, 5, 5000, 0 } };
	for (int shown = 0; shown < 2; shown++) {
		KTEST_ASSERT(t, reader_open(&r));
		write_records(&r, with_irq, 4);
		write_records(&r, irq_done, 2);
		const char *got = read_all(&r, DURATION | OVERHEAD | (shown ? IRQS : 0));
		if (shown) {
			KTEST_EXPECT(t, strstr(got, "\n  ==========> |\n"));
			KTEST_EXPECT(t, strstr(got, "    ftrace_kt_inner();\n"));
			KTEST_EXPECT(t, strstr(got, "\n  <========== |\n"));
		} else {
			KTEST_EXPECT_STREQ(t, got, "              |  ftrace_kt_outer() {\n"
						   "  5.000 us    |  }\n");
		}
		reader_close(&r);
	}
}

/* ---- sleep-time ---- */

constinit unsigned long long sleeper_duration;

int sleeper_entry(struct ftrace_graph_ent *e)
{
	return e->func == (unsigned long)ftrace_kt_sleeper;
}

void sleeper_return(struct ftrace_graph_ret *r)
{
	if (r->func == (unsigned long)ftrace_kt_sleeper)
		sleeper_duration = r->rettime - r->calltime;
}

void ftrace_graph_sleep_time(struct ktest *t)
{
	constexpr long SLEEP_MS = 50;
	constexpr unsigned long long MS = 1000000ULL;
	/* Off twice: a time stamp left from the first period must not count in the second. */
	static const bool sleep_time[] = { true, false, true, false };

	KTEST_ASSERT(t, ftrace_set_filter(&global_ops, "ftrace_kt_sleeper", 17, 1) == 0);
	for (bool on : sleep_time) {
		ftrace_graph_sleep_time_control(on);
		sleeper_duration = 0;
		KTEST_ASSERT(t, register_ftrace_graph(sleeper_return, sleeper_entry) == 0);
		KTEST_EXPECT_EQ(t, ftrace_kt_sleeper(SLEEP_MS), SLEEP_MS);
		unregister_ftrace_graph();
		if (on)
			KTEST_CASE_EQ(t, "sleep counted", sleeper_duration >= SLEEP_MS * MS, 1);
		else
			KTEST_CASE_EQ(t, "sleep left out", sleeper_duration > 0 && sleeper_duration < SLEEP_MS * MS / 5, 1);
	}
	ftrace_graph_sleep_time_control(true);
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

} // namespace

KTEST_SUITE(ftrace_graph, KTEST_CASE(ftrace_graph_call_tree), KTEST_CASE(ftrace_graph_comments_and_interrupts));
KTEST_SUITE(ftrace_graph_time, KTEST_CASE(ftrace_graph_sleep_time));
