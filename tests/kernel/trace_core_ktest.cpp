/*
 * The tracing core from inside: the all-or-nothing rule of trace sequence
 * buffers, tracepoint probe order and refusals, the event filter compiler
 * and matcher against a record of our own, the latency flag columns, and
 * the console dump of the top-level buffer.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/console.h>
#include <varno/ftrace_dump.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/mmdebug.h>
#include <varno/string.h>
#include <varno/tracepoint.h>
#include <varno/tracing.h>
#include <varno/trace_printk.h>
#include <varno/smp.h>
#include <varno/migrate_disable.h>
#include "../../kernel/trace/trace.h"
#include <varno/blk_types.h>
#include <varno/blkdev.h>
#include <varno/blktrace_api.h>
#include <asm/stacktrace.h>
#include <varno/trace_events_sched.h>
#include <varno/trace_events_timer.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/trace_clock.h>
#include "ktest_log.h"
#include "ktest_tracefs.h"
#include "ktest_debugfs.h"
#include "ktest_user_page.h"
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/tracefs.h>
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/sched/affinity.h>
#include <varno/file.h>
#include <varno/mm.h>
#include <varno/kthread.h>
#include <varno/err.h>
#include <varno/fs_name_calls.h>
#include "ktest_vfs.h"

DECLARE_TRACE(ktest_tp, TP_PROTO(int v), TP_ARGS(v))
DEFINE_TRACE(ktest_tp);

namespace {

void seq_all_or_nothing(struct ktest *t)
{
	struct trace_seq *s = static_cast<struct trace_seq *>(kzalloc(sizeof(*s), GFP_KERNEL));
	static char big[TRACE_SEQ_BUFFER_SIZE + 1];

	KTEST_ASSERT(t, s);
	/* A zero-filled buffer sets itself up. */
	trace_seq_putmem(s, big, TRACE_SEQ_BUFFER_SIZE);
	KTEST_EXPECT_EQ(t, trace_seq_used(s), TRACE_SEQ_BUFFER_SIZE);
	KTEST_EXPECT(t, !trace_seq_has_overflowed(s));
	trace_seq_putc(s, 'x');
	KTEST_EXPECT(t, trace_seq_has_overflowed(s));
	KTEST_EXPECT_EQ(t, trace_seq_used(s), TRACE_SEQ_BUFFER_SIZE);

	static const struct {
		const char *name;
		unsigned text;   /* characters printed with %s */
		unsigned used;   /* what the buffer holds after it */
		bool full;
	} cases[] = {
		{ "4095 fit", 4095, 4095, false },
		{ "4096 do not", 4096, 0, true },
	};
	for (const auto &c : cases) {
		memset(big, 'a', sizeof(big));
		big[c.text] = 0;
		trace_seq_init(s);
		trace_seq_printf(s, "%s", big);
		KTEST_CASE_EQ(t, c.name, trace_seq_used(s), c.used);
		KTEST_CASE_EQ(t, c.name, trace_seq_has_overflowed(s), c.full);
	}
	/* After a refusal nothing more is taken, even what would fit. */
	trace_seq_init(s);
	trace_seq_puts(s, "ab");
	memset(big, 'b', sizeof(big));
	big[TRACE_SEQ_BUFFER_SIZE] = 0;
	trace_seq_puts(s, big);
	trace_seq_putc(s, 'c');
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 2);

	u32 v = 0x12ab;
	trace_seq_init(s);
	trace_seq_putmem_hex(s, &v, sizeof(v));
	KTEST_EXPECT_EQ(t, trace_seq_used(s), 9);
	KTEST_EXPECT(t, !memcmp(s->buffer, "000012ab ", 9));
	kfree(s);
}

constinit char order[16];
constinit int order_len;

void probe_a(void *data, int v) { order[order_len++] = *static_cast<const char *>(data); (void)v; }
void probe_b(void *data, int v) { order[order_len++] = (char)('0' + v); (void)data; }

void tracepoint_probes(struct ktest *t)
{
	static const char A = 'A', B = 'B', C = 'C';

	KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_ktest_tp.key));
	KTEST_EXPECT_EQ(t, register_trace_prio_ktest_tp(probe_a, (void *)&A, 5), 0);
	KTEST_EXPECT_EQ(t, register_trace_prio_ktest_tp(probe_a, (void *)&B, 20), 0);
	/* Equal priorities keep registration order. */
	KTEST_EXPECT_EQ(t, register_trace_prio_ktest_tp(probe_a, (void *)&C, 20), 0);
	KTEST_EXPECT_EQ(t, register_trace_ktest_tp(probe_b, nullptr), 0);
	KTEST_EXPECT_EQ(t, register_trace_prio_ktest_tp(probe_a, (void *)&A, 7), -EEXIST);
	KTEST_EXPECT(t, static_key_enabled(&__tracepoint_ktest_tp.key));
	order_len = 0;
	trace_ktest_tp(7);
	order[order_len] = 0;
	KTEST_EXPECT_STREQ(t, order, "BC7A");
	KTEST_EXPECT_EQ(t, unregister_trace_ktest_tp(probe_a, (void *)&B), 0);
	KTEST_EXPECT_EQ(t, unregister_trace_ktest_tp(probe_a, (void *)&B), 0);
	order_len = 0;
	trace_ktest_tp(3);
	order[order_len] = 0;
	KTEST_EXPECT_STREQ(t, order, "C3A");
	KTEST_EXPECT_EQ(t, tracepoint_probe_unregister(&__tracepoint_ktest_tp, nullptr, nullptr), 0);
	KTEST_EXPECT(t, !static_key_enabled(&__tracepoint_ktest_tp.key));
	order_len = 0;
	trace_ktest_tp(1);
	KTEST_EXPECT_EQ(t, order_len, 0);
	synchronize_sched();
}

/* A record with one field of each kind. */
struct filter_rec {
	struct trace_entry ent;
	char name[16];
	int prio;
	unsigned char small;
	long long big;
	unsigned int mask;
	unsigned int loc;  /* a string stored in the record: length << 16 | offset */
	const char *ptr;   /* a string elsewhere */
	char data[8];
};

const struct ftrace_event_field rec_fields[] = {
	{ "char[16]", "name", 16, 16, 1, FILTER_OTHER },
	{ "int", "prio", 32, 4, 1, FILTER_OTHER },
	{ "unsigned char", "small", 36, 1, 0, FILTER_OTHER },
	{ "long long", "big", 40, 8, 1, FILTER_OTHER },
	{ "unsigned int", "mask", 48, 4, 0, FILTER_OTHER },
	{ "__data_loc char[]", "loc", __builtin_offsetof(struct filter_rec, loc), 4, 1, FILTER_OTHER },
	{ "const char *", "ptr", __builtin_offsetof(struct filter_rec, ptr), 8, 0, FILTER_PTR_STRING },
};

/* An event whose fields are those of the record above, defined as registration defines them. */
struct FilterEvent {
	struct trace_event_class cls = {};
	struct trace_event_call call = {};
	bool ok;
	FilterEvent()
	{
		INIT_LIST_HEAD(&cls.fields);
		call.class_ = &cls;
		ok = !trace_event_define_field_table(&call, rec_fields, ARRAY_SIZE(rec_fields));
		if (!ok)
			trace_destroy_fields(&call);
	}
	~FilterEvent()
	{
		if (ok)
			trace_destroy_fields(&call);
	}
};

/*
 * Field lists: lookups by name in the event's own fields, then the
 * generic and the common ones; the record's end from the last field.
 */
void event_fields(struct ktest *t)
{
	FilterEvent ev;
	KTEST_ASSERT(t, ev.ok);
	static const struct {
		const char *name;
		int offset;
		int filter_type;
	} cases[] = {
		{ "prio", 32, FILTER_OTHER },
		{ "name", 16, FILTER_STATIC_STRING }, /* told by its type text */
		{ "loc", __builtin_offsetof(struct filter_rec, loc), FILTER_DYN_STRING },
		{ "cpu", 0, FILTER_CPU },
		{ "COMM", 0, FILTER_COMM },
		{ "common_pid", 4, FILTER_OTHER },
		{ "common_migrate_disable", 8, FILTER_OTHER },
	};
	for (const auto &c : cases) {
		const struct ftrace_event_field *f = trace_find_event_field(&ev.call, c.name);

		KTEST_CASE_EQ(t, c.name, !!f, true);
		if (!f)
			continue;
		KTEST_CASE_EQ(t, c.name, f->offset, c.offset);
		KTEST_CASE_EQ(t, c.name, f->filter_type ? f->filter_type : filter_assign_type(f->type), c.filter_type);
	}
	KTEST_EXPECT(t, !trace_find_event_field(&ev.call, "nosuch"));
	KTEST_EXPECT_EQ(t, trace_event_get_offsets(&ev.call),
			(int)(__builtin_offsetof(struct filter_rec, ptr) + sizeof(const char *)));
	/* An event's own field named like a generic one shadows it. */
	FilterEvent own;
	KTEST_ASSERT(t, own.ok);
	KTEST_ASSERT(t, !trace_define_field(&own.call, "int", "cpu", 32, 4, 1, FILTER_OTHER));
	const struct ftrace_event_field *cpu = trace_find_event_field(&own.call, "cpu");
	KTEST_EXPECT(t, cpu && cpu->offset == 32);
	KTEST_EXPECT_EQ(t, trace_event_get_offsets(&own.call), 36);
}

/*
 * Events of one class share its fields and probes; a system-call enter
 * event has fields of its own while the exit events share their class's;
 * only events bound to a tracepoint carry the tracepoint flag, and of the
 * core's own record events only "function" has a registration (perf's).
 */
void event_classes(struct ktest *t)
{
	static const struct {
		const char *sys_a, *a, *sys_b, *b;
		bool same_class, same_fields;
	} pairs[] = {
		{ "sched", "sched_wakeup", "sched", "sched_wakeup_new", true, true },
		{ "sched", "sched_wakeup", "sched", "sched_switch", false, false },
		{ "sched", "sched_stat_wait", "sched", "sched_stat_sleep", true, true },
		{ "syscalls", "sys_exit_read", "syscalls", "sys_exit_write", true, true },
		{ "syscalls", "sys_enter_read", "syscalls", "sys_enter_write", true, false },
		{ "ftrace", "context_switch", "ftrace", "wakeup", false, false },
	};
	MutexGuard guard(event_mutex);
	for (const auto &c : pairs) {
		struct trace_event_file *fa = find_event_file(&global_trace, c.sys_a, c.a);
		struct trace_event_file *fb = find_event_file(&global_trace, c.sys_b, c.b);
		if (!fa || !fb) {
			/* The core's own events are not found by name for switching: look them up in the list. */
			struct trace_event_file *f;
			list_for_each_entry(f, &global_trace.events, list) {
				if (strcmp(f->event_call->class_->system, c.sys_a))
					continue;
				if (!strcmp(trace_event_name(f->event_call), c.a))
					fa = f;
				if (!strcmp(trace_event_name(f->event_call), c.b))
					fb = f;
			}
		}
		KTEST_CASE_EQ(t, c.a, fa && fb, true);
		if (!fa || !fb)
			continue;
		struct trace_event_call *ca = fa->event_call, *cb = fb->event_call;
		KTEST_CASE_EQ(t, c.b, ca->class_ == cb->class_, c.same_class);
		KTEST_CASE_EQ(t, c.b, trace_get_fields(ca) == trace_get_fields(cb), c.same_fields);
		KTEST_CASE_EQ(t, c.a, list_empty(trace_get_fields(ca)), false);
		KTEST_CASE_EQ(t, c.a, strcmp(ca->class_->system, c.sys_a), 0);
	}
	static const struct {
		const char *sys, *name;
		bool tracepoint, has_reg, has_perf_probe;
	} calls[] = {
		{ "sched", "sched_switch", true, true, true },
		{ "sched", "sched_process_exec", true, true, true },
		{ "syscalls", "sys_enter_read", false, true, false },
		{ "ftrace", "function", false, true, false },
		{ "ftrace", "kernel_stack", false, false, false },
	};
	for (const auto &c : calls) {
		struct trace_event_call *call = nullptr;
		struct trace_event_file *f;
		list_for_each_entry(f, &global_trace.events, list)
			if (!strcmp(f->event_call->class_->system, c.sys) && !strcmp(trace_event_name(f->event_call), c.name))
				call = f->event_call;
		KTEST_CASE_EQ(t, c.name, !!call, true);
		if (!call)
			continue;
		KTEST_CASE_EQ(t, c.name, !!(call->flags & TRACE_EVENT_FL_TRACEPOINT), c.tracepoint);
		KTEST_CASE_EQ(t, c.name, !!call->class_->reg, c.has_reg);
		KTEST_CASE_EQ(t, c.name, !!call->class_->perf_probe, c.has_perf_probe);
		if (c.tracepoint)
			KTEST_CASE_EQ(t, c.name, call->class_->reg == trace_event_reg, true);
	}
}

/*
 * A tracer's own options have one file each in "options", kept per array
 * and tracer: each reads its bit, takes 0 or 1 and refuses the rest, and
 * no option file is made twice for tracers that share their options.
 */
void tracer_option_files(struct ktest *t)
{
	static const char *const files[] = { "options/funcgraph-proc", "options/funcgraph-abstime" };
	char buf[64];
	/* The tracer's bit behind an option file of the top-level array. */
	auto bit_set = [](const char *name) {
		MutexGuard guard(trace_types_lock);
		for (int i = 0; i < global_trace.nr_topts; i++)
			for (struct trace_option_dentry *o = global_trace.topts[i].topts; o->opt; o++)
				if (!strcmp(o->opt->name, name))
					return (o->flags->val & o->opt->bit) ? 1 : 0;
		return -1;
	};
	for (const char *file : files) {
		const char *name = file + strlen("options/");
		char was[4];
		strscpy(was, ktest_tracefs::read(file, buf, sizeof(buf)), sizeof(was));
		KTEST_CASE_EQ(t, file, !strcmp(was, "0\n") || !strcmp(was, "1\n"), true);
		KTEST_CASE_EQ(t, file, ktest_tracefs::write(file, "1"), 1L);
		KTEST_CASE_EQ(t, file, strcmp(ktest_tracefs::read(file, buf, sizeof(buf)), "1\n"), 0);
		KTEST_CASE_EQ(t, file, bit_set(name), 1);
		KTEST_CASE_EQ(t, file, ktest_tracefs::write(file, "0"), 1L);
		KTEST_CASE_EQ(t, file, strcmp(ktest_tracefs::read(file, buf, sizeof(buf)), "0\n"), 0);
		KTEST_CASE_EQ(t, file, bit_set(name), 0);
		KTEST_CASE_EQ(t, file, ktest_tracefs::write(file, "2"), (long)-EINVAL);
		ktest_tracefs::write(file, was[0] == '1' ? "1" : "0");
	}
	MutexGuard guard(trace_types_lock);
	KTEST_EXPECT(t, global_trace.nr_topts > 0);
	for (int i = 0; i < global_trace.nr_topts; i++) {
		for (int j = i + 1; j < global_trace.nr_topts; j++)
			KTEST_CASE_EQ(t, global_trace.topts[i].tracer->name,
				      global_trace.topts[i].tracer->flags == global_trace.topts[j].tracer->flags, false);
		for (struct trace_option_dentry *o = global_trace.topts[i].topts; o->opt; o++)
			KTEST_CASE_EQ(t, o->opt->name, o->flags == global_trace.topts[i].tracer->flags && o->tr == &global_trace,
				      true);
	}
}

/* An array of our own for event records: a private buffer, no options, no PID filter. */
struct PrivateArray {
	struct trace_array *tr;
	PrivateArray()
	{
		tr = static_cast<struct trace_array *>(kzalloc(sizeof(*tr), GFP_KERNEL));
		if (!tr)
			return;
		INIT_LIST_HEAD(&tr->events);
		tr->trace_buffer.buffer = ring_buffer_alloc(PAGE_SIZE * 4, RB_FL_OVERWRITE);
		if (!tr->trace_buffer.buffer) {
			kfree(tr);
			tr = nullptr;
		}
	}
	~PrivateArray()
	{
		if (!tr)
			return;
		ring_buffer_free(tr->trace_buffer.buffer);
		kfree(tr);
	}
};

/*
 * Records of a filtered event are built in the CPU's staging page and
 * reach the ring buffer only when the filter keeps them; with the page
 * taken (a nested writer) the record goes through the ring buffer and a
 * rejected one is discarded there. Clearing the filter gives the staging
 * reference back.
 */
void staged_event_records(struct ktest *t)
{
	FilterEvent ev;
	PrivateArray pa;
	KTEST_ASSERT(t, ev.ok && pa.tr);
	struct trace_event_file file = {};
	file.event_call = &ev.call;
	file.tr = pa.tr;
	INIT_LIST_HEAD(&file.triggers);
	struct ring_buffer *rb = pa.tr->trace_buffer.buffer;
	int base_ref;
	{
		MutexGuard guard(event_mutex);
		base_ref = trace_buffered_event_ref;
		char expr[] = "prio == 7";
		KTEST_ASSERT(t, apply_event_filter(&file, expr) == 0);
	}
	KTEST_EXPECT(t, READ_ONCE(file.flags) & EVENT_FILE_FL_FILTERED);
	KTEST_EXPECT_EQ(t, trace_buffered_event_ref, base_ref + 1);
	static const struct {
		const char *name;
		int prio;
		bool slot_busy;
		bool kept;
	} cases[] = {
		{ "kept, staged", 7, false, true },
		{ "rejected, staged", 8, false, false },
		{ "kept, slot taken", 7, true, true },
		{ "rejected, slot taken", 8, true, false },
	};
	for (const auto &c : cases) {
		struct trace_event_buffer fbuffer = {};

		ring_buffer_reset(rb);
		preempt_disable();
		if (c.slot_busy)
			this_cpu_inc(trace_buffered_event_cnt);
		auto *rec = static_cast<struct filter_rec *>(
			trace_event_buffer_reserve(&fbuffer, &file, sizeof(struct filter_rec)));
		if (rec) {
			KTEST_CASE_EQ(t, c.name, fbuffer.event == this_cpu_read(trace_buffered_event), !c.slot_busy);
			rec->prio = c.prio;
			trace_event_buffer_commit(&fbuffer);
		}
		if (c.slot_busy)
			this_cpu_dec(trace_buffered_event_cnt);
		preempt_enable();
		KTEST_CASE_EQ(t, c.name, !!rec, true);
		KTEST_CASE_EQ(t, c.name, ring_buffer_entries(rb), c.kept ? 1UL : 0UL);
		KTEST_CASE_EQ(t, c.name, this_cpu_read(trace_buffered_event_cnt), 0);
		if (!c.kept)
			continue;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			struct ring_buffer_event *e = ring_buffer_consume(rb, (int)cpu, nullptr, nullptr);

			if (!e)
				continue;
			auto *got = static_cast<struct filter_rec *>(ring_buffer_event_data(e));
			KTEST_CASE_EQ(t, c.name, got->prio, c.prio);
			KTEST_CASE_EQ(t, c.name, ring_buffer_event_length(e) >= sizeof(*got), true);
		}
	}
	{
		MutexGuard guard(event_mutex);
		char clear[] = "0";
		KTEST_EXPECT_EQ(t, apply_event_filter(&file, clear), 0);
		KTEST_EXPECT_EQ(t, trace_buffered_event_ref, base_ref);
	}
	KTEST_EXPECT(t, !(READ_ONCE(file.flags) & EVENT_FILE_FL_FILTERED));
}

/*
 * An event record shows the preemption count of the traced code: the one
 * level its probe runs under (the tracepoint's) is not counted.
 */
void event_record_preempt_count(struct ktest *t)
{
	FilterEvent ev;
	PrivateArray pa;
	KTEST_ASSERT(t, ev.ok && pa.tr);
	struct trace_event_file file = {};
	file.event_call = &ev.call;
	file.tr = pa.tr;
	INIT_LIST_HEAD(&file.triggers);
	struct ring_buffer *rb = pa.tr->trace_buffer.buffer;
	static const struct {
		const char *name;
		int depth; /* preemption levels around the probe, the probe's own included */
		int shown;
	} cases[] = {
		{ "traced code preemptible", 1, 0 },
		{ "traced code with preemption off", 2, 1 },
		{ "traced code nested twice", 3, 2 },
	};
	for (const auto &c : cases) {
		struct trace_event_buffer fbuffer = {};

		ring_buffer_reset(rb);
		for (int i = 0; i < c.depth; i++)
			preempt_disable();
		auto *rec = static_cast<struct filter_rec *>(
			trace_event_buffer_reserve(&fbuffer, &file, sizeof(struct filter_rec)));
		if (rec)
			trace_event_buffer_commit(&fbuffer);
		for (int i = 0; i < c.depth; i++)
			preempt_enable();
		KTEST_CASE_EQ(t, c.name, !!rec, true);
		struct ring_buffer_event *e = nullptr;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids && !e; cpu++)
			e = ring_buffer_consume(rb, (int)cpu, nullptr, nullptr);
		KTEST_CASE_EQ(t, c.name, !!e, true);
		if (e)
			KTEST_CASE_EQ(t, c.name, (int)static_cast<struct trace_entry *>(ring_buffer_event_data(e))->preempt_count,
				      c.shown);
	}
}

/*
 * A system filter goes to the events of the system whose fields it fits;
 * the others are marked and keep their own. When no event fits, or the
 * text does not parse, nothing changes and the system's filter shows the
 * report; "0" clears every event's filter.
 */
void system_filter_fits_events(struct ktest *t)
{
	static const struct ftrace_event_field other_fields[] = { { "int", "other", 16, 4, 1, FILTER_OTHER } };
	FilterEvent fits;
	struct trace_event_class other_cls = {};
	struct trace_event_call other_call = {};
	INIT_LIST_HEAD(&other_cls.fields);
	other_call.class_ = &other_cls;
	PrivateArray pa;
	KTEST_ASSERT(t, fits.ok && pa.tr);
	KTEST_ASSERT(t, !trace_event_define_field_table(&other_call, other_fields, ARRAY_SIZE(other_fields)));
	fits.cls.system = other_cls.system = "ktsys";
	struct trace_event_file files[2] = {};
	struct trace_event_call *calls[2] = { &fits.call, &other_call };
	for (int i = 0; i < 2; i++) {
		files[i].event_call = calls[i];
		files[i].tr = pa.tr;
		INIT_LIST_HEAD(&files[i].triggers);
		list_add_tail(&files[i].list, &pa.tr->events);
	}
	auto *seq = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
	auto *dirp = static_cast<struct trace_subsystem_dir *>(kzalloc(sizeof(struct trace_subsystem_dir), GFP_KERNEL));
	int base_ref;
	{
		MutexGuard guard(event_mutex);
		base_ref = trace_buffered_event_ref;
		if (dirp)
			dirp->subsystem = create_new_subsystem("ktsys");
	}
	if (!seq || !dirp || !dirp->subsystem) {
		for (auto &f : files)
			list_del(&f.list);
		kfree(seq);
		kfree(dirp);
		trace_destroy_fields(&other_call);
		KTEST_ASSERT(t, false);
	}
	struct trace_subsystem_dir &dir = *dirp;
	dir.tr = pa.tr;
	dir.ref_count = 1;
	dir.nr_events = 2;
	static const struct {
		const char *text;
		int ret;
		bool fits_filtered; /* the fitting event's filter is in force */
		bool other_marked;  /* the other event could not take it */
		const char *report; /* in the system's filter text, or null for none */
	} cases[] = {
		{ "prio == 7", 0, true, true, nullptr },
		{ "nosuch == 1", -EINVAL, true, true, "parse_error: Couldn't find or set field in one of a subsystem's events" },
		{ "((prio == 1)", -EINVAL, true, true, "parse_error: Unbalanced parens" },
		{ "other == 3", 0, true, false, nullptr },
		{ "0", 0, false, false, nullptr },
	};
	for (const auto &c : cases) {
		char text[64];
		strscpy(text, c.text, sizeof(text));
		KTEST_CASE_EQ(t, c.text, apply_subsystem_event_filter(&dir, text), c.ret);
		KTEST_CASE_EQ(t, c.text, !!(READ_ONCE(files[0].flags) & EVENT_FILE_FL_FILTERED), c.fits_filtered);
		if (c.ret == 0 && strcmp(c.text, "0"))
			KTEST_CASE_EQ(t, c.text, !!(READ_ONCE(files[1].flags) & EVENT_FILE_FL_NO_SET_FILTER),
				      c.other_marked);
		trace_seq_init(seq);
		print_subsystem_event_filter(&dir, seq);
		trace_seq_putc(seq, 0);
		const char *shown = reinterpret_cast<const char *>(seq->buffer);
		KTEST_CASE_EQ(t, c.text, !!strstr(shown, c.report ? c.report : "### global filter ###"), true);
	}
	kfree(seq);
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT(t, !files[0].filter && !files[1].filter);
		KTEST_EXPECT_EQ(t, trace_buffered_event_ref, base_ref);
		/* The system goes with its only directory, its filter with it. */
		__put_system_dir(dirp);
	}
	for (auto &f : files)
		list_del(&f.list);
	trace_destroy_fields(&other_call);
}

/*
 * Soft mode holds one staging reference for as long as it lasts, however
 * triggers flip the soft-disabled bit meanwhile: every sequence ends with
 * the count where it started and the event off.
 */
void soft_mode_staging_balanced(struct ktest *t)
{
	enum Op { PLAIN_ON, PLAIN_OFF, SOFT_ON, SOFT_OFF, TRIGGER_QUIET, TRIGGER_LOUD, END };
	static const struct {
		const char *name;
		Op ops[6];
	} cases[] = {
		{ "soft on, trigger enables, soft off", { SOFT_ON, TRIGGER_LOUD, SOFT_OFF, END } },
		{ "plain on, soft on, trigger disables, soft off",
		  { PLAIN_ON, SOFT_ON, TRIGGER_QUIET, SOFT_OFF, PLAIN_OFF, END } },
		{ "two soft users", { SOFT_ON, SOFT_ON, SOFT_OFF, TRIGGER_LOUD, SOFT_OFF, END } },
		{ "plain off in soft mode", { SOFT_ON, PLAIN_ON, PLAIN_OFF, SOFT_OFF, END } },
	};
	struct trace_event_file *file;
	MutexGuard guard(event_mutex);
	file = find_event_file(&global_trace, "sched", "sched_process_fork");
	KTEST_ASSERT(t, file);
	KTEST_ASSERT(t, !(READ_ONCE(file->flags) & (EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE)));
	int base_ref = trace_buffered_event_ref;
	for (const auto &c : cases) {
		for (const Op *op = c.ops; *op != END; op++) {
			switch (*op) {
			case PLAIN_ON: KTEST_CASE_EQ(t, c.name, trace_event_enable_disable(file, 1, 0), 0); break;
			case PLAIN_OFF: KTEST_CASE_EQ(t, c.name, trace_event_enable_disable(file, 0, 0), 0); break;
			case SOFT_ON: KTEST_CASE_EQ(t, c.name, trace_event_enable_disable(file, 1, 1), 0); break;
			case SOFT_OFF: KTEST_CASE_EQ(t, c.name, trace_event_enable_disable(file, 0, 1), 0); break;
			case TRIGGER_QUIET: event_file_set(file, EVENT_FILE_FL_SOFT_DISABLED); break;
			case TRIGGER_LOUD: event_file_clear(file, EVENT_FILE_FL_SOFT_DISABLED); break;
			case END: break;
			}
			KTEST_CASE_EQ(t, c.name, trace_buffered_event_ref,
				      base_ref + (READ_ONCE(file->flags) & EVENT_FILE_FL_SOFT_MODE ? 1 : 0));
		}
		/* Whatever the sequence left on goes off. */
		if (READ_ONCE(file->flags) & EVENT_FILE_FL_ENABLED)
			trace_event_enable_disable(file, 0, 0);
		KTEST_CASE_EQ(t, c.name, trace_buffered_event_ref, base_ref);
		KTEST_CASE_EQ(t, c.name, !!(READ_ONCE(file->flags) & EVENT_FILE_FL_ENABLED), false);
		KTEST_CASE_EQ(t, c.name, file->sm_ref, 0);
	}
}

/*
 * The core's own records pass the event-wide filter of their "ftrace"
 * event: a kernel-stack record the filter rejects is withdrawn, one it
 * accepts is kept, and without the flag the filter is not consulted.
 */
void core_records_filtered(struct ktest *t)
{
	struct ring_buffer *rb = ring_buffer_alloc(PAGE_SIZE * 4, RB_FL_OVERWRITE);
	KTEST_ASSERT(t, rb);
	static const struct {
		const char *expr;
		bool flagged;
		unsigned long kept;
	} cases[] = {
		{ "size == 999999", true, 0 },
		{ "size > 0", true, 1 },
		{ "size == 999999", false, 1 },
	};
	for (const auto &c : cases) {
		struct event_filter *f = nullptr;

		KTEST_CASE_EQ(t, c.expr, create_event_filter(&event_kernel_stack, c.expr, false, &f), 0);
		if (!f)
			continue;
		ring_buffer_reset(rb);
		WRITE_ONCE(event_kernel_stack.filter, f);
		if (c.flagged)
			event_kernel_stack.flags |= TRACE_EVENT_FL_FILTERED;
		__ftrace_trace_stack(rb, 0, 0, preempt_count(), nullptr);
		event_kernel_stack.flags &= ~TRACE_EVENT_FL_FILTERED;
		WRITE_ONCE(event_kernel_stack.filter, nullptr);
		free_event_filter(f);
		KTEST_CASE_EQ(t, c.expr, ring_buffer_entries(rb), c.kept);
	}
	KTEST_EXPECT(t, ftrace_event_is_function(&event_function));
	KTEST_EXPECT(t, !ftrace_event_is_function(&event_kernel_stack));
	ring_buffer_free(rb);
}

void filter_matching(struct ktest *t)
{
	static const struct {
		const char *expr;
		int match;
	} cases[] = {
		{ "prio < 100", 1 },
		{ "prio >= 100", 0 },
		{ "prio == 42 && name == \"bash\"", 1 },
		{ "prio == 41 || name == \"bash\"", 1 },
		{ "prio == 41 || name == \"sh\"", 0 },
		{ "!(prio == 42)", 0 },
		{ "name ~ \"ba*\"", 1 },
		{ "name ~ \"*sh\"", 1 },
		{ "name ~ \"*as*\"", 1 },
		{ "name ~ \"!ba*\"", 0 },
		{ "name != bash", 0 },
		{ "small == 300", 1 }, /* compared at the field's width: 300 is 44 */
		{ "big < -5", 1 },
		{ "mask & 0x10", 1 },
		{ "mask & 0x01", 0 },
		{ "common_pid == 77", 1 },
		{ "(prio > 10 && prio < 50) && !(big > 0)", 1 },
		{ "prio == 0x2a", 1 },
		{ "prio == 052", 1 },
		/* Strings stored in the record and strings pointed to. */
		{ "loc == sched", 1 },
		{ "loc == sch", 0 },
		{ "loc ~ sch*", 1 },
		{ "loc ~ *hed", 1 },
		{ "loc ~ *che*", 1 },
		{ "loc ~ *sch", 0 },
		{ "loc != sched", 0 },
		{ "ptr == bash", 1 },
		{ "ptr ~ *ash", 1 },
		{ "ptr ~ ba", 0 },
		{ "ptr ~ \"!b*\"", 0 },
		/* The lone "*" matches all, the lone "!" every non-empty string. */
		{ "name ~ \"*\"", 1 },
		{ "name ~ \"!\"", 1 },
		/* Negated groups, folded into one list or not. */
		{ "!(prio == 42 && big < 0)", 0 },
		{ "!(prio == 42 && (big > 0 || mask & 0x10))", 0 },
		{ "!(prio == 41 || big > 0) && mask & 0x20", 1 },
		{ "prio == 41 || !(big > 0 || mask & 0x10)", 0 },
		{ "prio == 42 && prio < 50 && !(big > 0) && mask & 0x10", 1 },
		{ "cpu >= 0 && CPU < 4096", 1 },
		{ "cpu < 0", 0 },
		/* The generic name is the running task's: no glob there. */
		{ "comm != \"no-such-task\"", 1 },
	};
	struct filter_rec rec = {};

	rec.ent.pid = 77;
	strcpy(rec.name, "bash");
	rec.prio = 42;
	rec.small = 44;
	rec.big = -6;
	rec.mask = 0x30;
	strcpy(rec.data, "sched");
	rec.loc = (6U << 16) | (unsigned)__builtin_offsetof(struct filter_rec, data);
	rec.ptr = rec.name;
	FilterEvent ev;
	KTEST_ASSERT(t, ev.ok);
	for (const auto &c : cases) {
		struct event_filter *f;
		int ret = create_event_filter(&ev.call, c.expr, true, &f);

		KTEST_CASE_EQ(t, c.expr, ret, 0);
		if (!f)
			continue;
		KTEST_CASE_EQ(t, c.expr, filter_match_preds(f, &rec), c.match);
		free_event_filter(f);
	}

	/*
	 * A name filling its array has no NUL: the bytes after it (the prio
	 * field, here the letter q) are no part of it, and its end is the
	 * array's end. The string pointer is null.
	 */
	static const struct {
		const char *expr;
		int match;
	} full_cases[] = {
		{ "name == abcdefghijklmnop", 1 },
		{ "name == abcdefghijklmnopq", 0 },
		{ "name ~ \"abcdefghijklmnop*\"", 1 },
		{ "name ~ \"abcdefghijklmnopq*\"", 0 },
		{ "name ~ \"*mnop\"", 1 },
		{ "name ~ \"*mnopq\"", 0 },
		{ "name ~ \"*nopq*\"", 0 },
		{ "name ~ \"*lmn*\"", 1 },
		{ "ptr == bash", 0 },
		{ "ptr != bash", 1 },
		{ "ptr ~ \"*\"", 0 },
	};
	struct filter_rec full = rec;
	memcpy(full.name, "abcdefghijklmnop", sizeof(full.name));
	full.prio = 'q';
	/* A string pointer left null by its producer matches no pattern. */
	full.ptr = nullptr;
	for (const auto &c : full_cases) {
		struct event_filter *f;
		int ret = create_event_filter(&ev.call, c.expr, true, &f);

		KTEST_CASE_EQ(t, c.expr, ret, 0);
		if (!f)
			continue;
		KTEST_CASE_EQ(t, c.expr, filter_match_preds(f, &full), c.match);
		free_event_filter(f);
	}

	/*
	 * Groups nested thousands deep, the operators alternating so nothing
	 * folds: matching walks the tree without using the stack for it.
	 */
	constexpr int depth = 2000;
	static const char term[] = "prio == 42 && (prio == 42 || (";
	size_t len = depth * sizeof(term) + 2 * depth + 32;
	char *deep = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	KTEST_ASSERT(t, deep);
	char *p = deep;
	for (int i = 0; i < depth; i++)
		p += snprintf(p, len - (size_t)(p - deep), "%s", term);
	p += snprintf(p, len - (size_t)(p - deep), "mask & 0x10");
	for (int i = 0; i < 2 * depth; i++)
		*p++ = ')';
	*p = 0;
	struct event_filter *f;
	KTEST_EXPECT_EQ(t, create_event_filter(&ev.call, deep, true, &f), 0);
	if (f) {
		KTEST_EXPECT_EQ(t, filter_match_preds(f, &rec), 1);
		rec.mask = 0;
		KTEST_EXPECT_EQ(t, filter_match_preds(f, &rec), 1);
		rec.prio = 41;
		KTEST_EXPECT_EQ(t, filter_match_preds(f, &rec), 0);
		free_event_filter(f);
	}
	kfree(deep);
}

/*
 * The registry of output types: numbers handed out above the built-in
 * kinds, a fixed number taken once, the missing printers filled in; and
 * the text helpers of event printers.
 */
void output_types(struct ktest *t)
{
	static struct trace_event_functions dyn_funcs, fixed_funcs;
	static struct trace_event dyn = { .funcs = &dyn_funcs }, fixed = { .type = TRACE_MMIO_RW, .funcs = &fixed_funcs };
	static struct trace_event again = { .type = TRACE_MMIO_RW, .funcs = &fixed_funcs };

	int type = register_trace_event(&dyn);
	KTEST_EXPECT(t, type > __TRACE_LAST_TYPE);
	KTEST_EXPECT(t, type <= TRACE_EVENT_TYPE_MAX);
	KTEST_EXPECT(t, dyn_funcs.raw == trace_nop_print);
	trace_event_read_lock();
	KTEST_EXPECT(t, ftrace_find_event(type) == &dyn);
	trace_event_read_unlock();
	KTEST_EXPECT_EQ(t, register_trace_event(&fixed), TRACE_MMIO_RW);
	KTEST_EXPECT_EQ(t, register_trace_event(&again), 0);
	unregister_trace_event(&fixed);
	unregister_trace_event(&dyn);
	trace_event_read_lock();
	KTEST_EXPECT(t, ftrace_find_event(type) == nullptr);
	KTEST_EXPECT(t, ftrace_find_event(TRACE_MMIO_RW) == nullptr);
	trace_event_read_unlock();
	/* A fresh number next time: records of the old one may still be buffered. */
	dyn.type = 0;
	int next = register_trace_event(&dyn);
	KTEST_EXPECT(t, next > type);
	unregister_trace_event(&dyn);

	struct trace_seq *p = static_cast<struct trace_seq *>(kzalloc(sizeof(*p), GFP_KERNEL));
	KTEST_ASSERT(t, p);
	static const struct trace_print_flags names[] = { { 1, "A" }, { 2, "B" }, { 0, nullptr } };
	static const u16 arr[] = { 1, 2, 3 };
	static const unsigned char bytes[] = { 0x01, 0xab, 0xff };
	unsigned long mask = 0x5;
	trace_seq_init(p);
	KTEST_EXPECT_STREQ(t, trace_print_flags_seq(p, "|", 0x7, names), "A|B|0x4");
	KTEST_EXPECT_STREQ(t, trace_print_flags_seq(p, "|", 0, names), "");
	KTEST_EXPECT_STREQ(t, trace_print_symbols_seq(p, 2, names), "B");
	KTEST_EXPECT_STREQ(t, trace_print_symbols_seq(p, 9, names), "0x9");
	KTEST_EXPECT_STREQ(t, trace_print_array_seq(p, arr, 3, sizeof(arr[0])), "{0x1,0x2,0x3}");
	KTEST_EXPECT_STREQ(t, trace_print_hex_seq(p, bytes, 3), "01 ab ff");
	KTEST_EXPECT_STREQ(t, trace_print_bitmask_seq(p, &mask, sizeof(mask)), "00000000,00000005");
	kfree(p);
}

void filter_errors(struct ktest *t)
{
	static const struct {
		const char *expr;
		int ret;
		const char *report;
	} cases[] = {
		{ "prio <", -EINVAL, "Meaningless filter expression" },
		{ "", -EINVAL, "Meaningless filter expression" },
		{ "nosuch == 1", -EINVAL, "Field not found" },
		{ "prio == abc", -EINVAL, "Illegal integer value" },
		{ "small == -1", -EINVAL, "Illegal integer value" },
		{ "name < 3", -EINVAL, "Illegal operation for field type" },
		{ "prio ~ 3", -EINVAL, "Illegal operation for field type" },
		{ "(prio == 1", -EINVAL, "Unbalanced parens" },
		{ "prio == 1)", -EINVAL, "Unbalanced parens" },
		{ "prio = 1", -EINVAL, "Invalid operator" },
		{ "prio | 1", -EINVAL, "Invalid operator" },
		{ "!prio == 1", -EINVAL, "Illegal use of '!'" },
		{ "prio == 1 2 == 3", -EINVAL, "Missing field name and/or value" },
	};
	struct trace_seq *s = static_cast<struct trace_seq *>(kzalloc(sizeof(*s), GFP_KERNEL));
	struct filter_rec rec = {};
	FilterEvent ev;

	KTEST_ASSERT(t, s);
	KTEST_ASSERT(t, ev.ok);
	for (const auto &c : cases) {
		struct event_filter *f;
		char want[128];
		int ret = create_event_filter(&ev.call, c.expr, true, &f);

		KTEST_CASE_EQ(t, c.expr, ret, c.ret);
		KTEST_ASSERT(t, f);
		/* A refused filter passes everything and shows its text and error. */
		KTEST_CASE_EQ(t, c.expr, filter_match_preds(f, &rec), 1);
		trace_seq_init(s);
		print_event_filter(f, s);
		snprintf(want, sizeof(want), "%s\n^\nparse_error: %s\n\n", c.expr, c.report);
		s->buffer[trace_seq_used(s)] = 0;
		if (strcmp(reinterpret_cast<char *>(s->buffer), want))
			ktest_fail(t, __FILE__, __LINE__, "%s: report \"%s\"", c.expr, s->buffer);
		free_event_filter(f);
	}
	kfree(s);
}

/*
 * The text of single records and symbols: task-state letters, the end of a
 * kernel stack at the record's end, user stacks without a memory map,
 * symbols in their three forms, delay marks and the user copy of a buffer.
 */
void record_text(struct ktest *t)
{
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	KTEST_ASSERT(t, iter);
	iter->tr = &global_trace;
	auto text = [&]() {
		iter->seq.buffer[trace_seq_used(&iter->seq)] = 0;
		return reinterpret_cast<const char *>(iter->seq.buffer);
	};
	auto print = [&](void *rec, int size, int which) {
		iter->ent = static_cast<struct trace_entry *>(rec);
		iter->ent_size = size;
		trace_seq_init(&iter->seq);
		trace_event_read_lock();
		struct trace_event *ev = ftrace_find_event(iter->ent->type);
		enum print_line_t ret = TRACE_TYPE_UNHANDLED;
		if (ev)
			ret = which == 0 ? ev->funcs->trace(iter, 0, ev) : ev->funcs->raw(iter, 0, ev);
		trace_event_read_unlock();
		return ret;
	};

	static const struct {
		unsigned char prev_state, next_state;
		const char *raw;
	} states[] = {
		{ 0, 1, "1 120 R 2 3 100 S\n" },
		{ 2, 4, "1 120 D 2 3 100 T\n" },
		{ 0x80, 0x40, "1 120 K 2 3 100 x\n" },
	};
	for (const auto &c : states) {
		struct ctx_switch_entry e = {};
		e.ent.type = TRACE_CTX;
		e.prev_pid = 1;
		e.prev_prio = 120;
		e.prev_state = c.prev_state;
		e.next_cpu = 2;
		e.next_pid = 3;
		e.next_prio = 100;
		e.next_state = c.next_state;
		KTEST_CASE_EQ(t, c.raw, print(&e, sizeof(e), 1), TRACE_TYPE_HANDLED);
		KTEST_CASE_EQ(t, c.raw, strcmp(text(), c.raw), 0);
	}

	/* Three addresses stored, the record cut after two. */
	alignas(8) static u8 st_rec[sizeof(struct stack_entry) + 3 * sizeof(u64)];
	auto *st = reinterpret_cast<struct stack_entry *>(st_rec);
	memset(st_rec, 0, sizeof(st_rec));
	st->ent.type = TRACE_STACK;
	st->size = 3;
	KTEST_EXPECT_EQ(t, print(st, (int)(sizeof(*st) + 2 * sizeof(u64)), 0), TRACE_TYPE_HANDLED);
	KTEST_EXPECT_STREQ(t, text(), "<stack trace>\n => 0\n => 0\n");

	struct userstack_entry us = {};
	us.ent.type = TRACE_USER_STACK;
	us.caller[0] = 0;
	us.caller[1] = 0x401000;
	us.caller[2] = ~0ULL;
	KTEST_EXPECT_EQ(t, print(&us, sizeof(us), 0), TRACE_TYPE_HANDLED);
	KTEST_EXPECT_STREQ(t, text(), "<user stack trace>\n => ??\n =>  <0000000000401000>\n");

	static const struct {
		unsigned long ip, flags;
		const char *want;
	} syms[] = {
		{ 0, TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR, "0" },
		{ 0x1000, 0, "" },
		{ 0x1000, TRACE_ITER_SYM_OFFSET, "0x1000" },
		{ 0x1000, TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR, "0x1000 <0000000000001000>" },
		{ (unsigned long)blk_fill_rwbs, 0, "blk_fill_rwbs" },
	};
	for (const auto &c : syms) {
		trace_seq_init(&iter->seq);
		KTEST_CASE_EQ(t, c.want, seq_print_ip_sym(&iter->seq, c.ip, c.flags), 1);
		KTEST_CASE_EQ(t, c.want, strcmp(text(), c.want), 0);
	}

	static const struct {
		unsigned long long ns;
		char mark;
	} marks[] = { { 10000, ' ' }, { 10001, '+' }, { 100001, '!' }, { 1000001, '#' },
		      { 10000001, '*' }, { 100000001, '@' }, { 1000000001, '$' } };
	for (const auto &c : marks)
		KTEST_EXPECT_EQ(t, trace_find_mark(c.ns), c.mark);

	/* The user copy: nothing left, nothing asked, a fault, then a partial read. */
	trace_seq_init(&iter->seq);
	KTEST_EXPECT_EQ(t, trace_seq_to_user(&iter->seq, nullptr, 4), -EBUSY);
	trace_seq_puts(&iter->seq, "abcdef");
	KTEST_EXPECT_EQ(t, trace_seq_to_user(&iter->seq, nullptr, 0), 0);
	{
		ktest_user::UserPage up;
		KTEST_ASSERT(t, up.ok());
		up.limit_after_guard();
		KTEST_EXPECT_EQ(t, trace_seq_to_user(&iter->seq, (char __user *)up.end(), 4), -EFAULT);
		KTEST_EXPECT_EQ(t, (long)iter->seq.seq.readpos, 0L);
		KTEST_EXPECT_EQ(t, trace_seq_to_user(&iter->seq, (char __user *)(up.end() - 2), 4), 2);
		KTEST_EXPECT_EQ(t, (long)iter->seq.seq.readpos, 2L);
		KTEST_EXPECT_EQ(t, trace_seq_to_user(&iter->seq, (char __user *)up.page(), 100), 4);
		KTEST_EXPECT(t, !memcmp(up.page(), "cdef", 4));
		KTEST_EXPECT_EQ(t, trace_seq_to_user(&iter->seq, (char __user *)up.page(), 100), -EBUSY);
	}

	/* The counter clock counts every call once; the global clock never steps back. */
	u64 c1 = trace_clock_counter(), c2 = trace_clock_counter();
	KTEST_EXPECT_EQ(t, c2, c1 + 1);
	u64 g1 = trace_clock_global(), g2 = trace_clock_global();
	KTEST_EXPECT(t, g2 >= g1);
	kfree(iter);
}

/* The seven flag columns of a record's header. */
void lat_columns(struct ktest *t)
{
	static const struct {
		unsigned char flags, pc, lazy;
		unsigned short migrate;
		const char *cols;
	} cases[] = {
		{ 0, 0, 0, 0, "......." },
		{ TRACE_FLAG_IRQS_OFF | TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_HARDIRQ, 2, 0, 0, "dn.h2.." },
		{ TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED, 0, 0, 0, ".N....." },
		{ TRACE_FLAG_PREEMPT_RESCHED | TRACE_FLAG_NEED_RESCHED_LAZY, 0, 1, 0, ".pL..1." },
		{ TRACE_FLAG_NMI | TRACE_FLAG_HARDIRQ, 0x1f, 0, 3, "...Z1f.3" },
		{ TRACE_FLAG_NMI, 0, 0, 0, "...z..." },
		{ TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ, 0, 0, 0, "...H..." },
		{ TRACE_FLAG_SOFTIRQ | TRACE_FLAG_IRQS_NOSUPPORT, 0, 0, 0, "X..s..." },
	};
	struct trace_seq *s = static_cast<struct trace_seq *>(kzalloc(sizeof(*s), GFP_KERNEL));

	KTEST_ASSERT(t, s);
	for (const auto &c : cases) {
		struct trace_entry e = {};

		e.flags = c.flags;
		e.preempt_count = c.pc;
		e.preempt_lazy_count = c.lazy;
		e.migrate_disable = c.migrate;
		trace_seq_init(s);
		trace_print_lat_fmt(s, &e);
		s->buffer[trace_seq_used(s)] = 0;
		KTEST_EXPECT_STREQ(t, reinterpret_cast<char *>(s->buffer), c.cols);
	}
	kfree(s);
}

/* The dump empties the top-level buffer onto the console and leaves recording off. */
void dump_to_console(struct ktest *t)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	static const char text[] = "ktest dump marker\n";

	KTEST_ASSERT(t, buffer);
	tracing_on();
	for (int i = 0; i < 3; i++) {
		unsigned long flags;

		local_save_flags(flags);
		struct ring_buffer_event *event =
			trace_buffer_lock_reserve(buffer, TRACE_PRINT, sizeof(struct print_entry) + sizeof(text), flags,
						  preempt_count());
		KTEST_ASSERT(t, event);
		struct print_entry *entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
		entry->ip = (unsigned long)dump_to_console;
		memcpy(entry->buf, text, sizeof(text));
		__buffer_unlock_commit(buffer, event);
	}
	KTEST_EXPECT(t, !ring_buffer_empty(buffer));
	ftrace_dump(DUMP_ALL);
	KTEST_EXPECT(t, ring_buffer_empty(buffer));
	KTEST_EXPECT(t, !tracing_is_on());
	tracing_on();
	KTEST_EXPECT(t, tracing_is_on());
}

/*
 * A dump made after the function tracer shut itself down says so under its
 * title, at the default level; one made while it works does not. Only the
 * emergency lines reach the console meanwhile, so the boot's log shows no
 * warning text; the kernel log keeps all of them.
 */
void dump_tells_of_a_dead_function_tracer(struct ktest *t)
{
	constexpr size_t SIZE = 4096;
	char *text = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	char dict[64];

	KTEST_ASSERT(t, text);
	for (int dead = 0; dead < 2; dead++) {
		const char *name = dead ? "dead" : "working";
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		u64 seq = ktest_log::seq_now();
		int saved_level = console_loglevel, saved_dead = ftrace_disabled;
		console_loglevel = 1;
		ftrace_disabled = dead;
		ftrace_dump(DUMP_ALL);
		ftrace_disabled = saved_dead;
		/* The dump's lines wait for a printer (interrupts were off): print them at this level. */
		console_lock();
		console_unlock();
		console_loglevel = saved_level;
		tracing_on();
		ktest_log::since(seq, text, SIZE, dict, sizeof(dict));
		const char *title = strstr(text, "Dumping ftrace buffer:\n");
		KTEST_CASE_EQ(t, name, title != nullptr, true);
		KTEST_CASE_EQ(t, name, strstr(text, "(ftrace buffer empty)") != nullptr, true);
		static const char *const warning[] = { "Dumping ftrace buffer:\n",
						       "# WARNING: FUNCTION TRACING IS CORRUPTED\n",
						       "#          MAY BE MISSING FUNCTION EVENTS\n",
						       "(ftrace buffer empty)" };
		KTEST_CASE_EQ(t, name, ktest_tracefs::in_order(text, warning, ARRAY_SIZE(warning)), dead == 1);
		KTEST_CASE_EQ(t, name, strstr(text, "FUNCTION TRACING IS CORRUPTED") != nullptr, dead == 1);
	}
	kfree(text);
}

/*
 * "saved_cmdlines_size" takes a decimal count of 1 to 32768 slots and reads
 * it back; zero, one past the pid map, a negative or unparsable text and
 * one past the long's range are refused and leave the map as it was.
 */
void saved_cmdlines_size_bounds(struct ktest *t)
{
	static const struct {
		const char *text;
		long ret;
		const char *size_after;
	} cases[] = {
		{ "0", -EINVAL, "100\n" },
		{ "32769", -EINVAL, "100\n" },
		{ "-1", -EINVAL, "100\n" },
		{ "12ab", -EINVAL, "100\n" },
		{ "99999999999999999999", -ERANGE, "100\n" },
		{ "1", 1, "1\n" },
		{ "1024\n", 5, "1024\n" },
		{ "32768", 5, "32768\n" },
	};
	const char *file = "saved_cmdlines_size";
	char was[16], now[16];

	ktest_tracefs::read(file, was, sizeof(was));
	KTEST_ASSERT(t, was[0] >= '1' && was[0] <= '9');
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.text, ktest_tracefs::write(file, "100"), 3L);
		KTEST_CASE_EQ(t, c.text, ktest_tracefs::write(file, c.text), c.ret);
		KTEST_CASE_EQ(t, c.text, strcmp(ktest_tracefs::read(file, now, sizeof(now)), c.size_after), 0);
	}
	ktest_tracefs::write(file, was);
	KTEST_EXPECT_EQ(t, strcmp(ktest_tracefs::read(file, now, sizeof(now)), was), 0);
}

/*
 * The trace_printk writers: each record prints as its message alone with
 * "printk-msg-only", and behind the recording site otherwise; with the
 * "trace_printk" option cleared nothing is recorded.
 */
void printk_writers(struct ktest *t)
{
	static const char bputs_text[] = "kept by address\n";
	static const struct {
		int which;
		const char *msg;
	} cases[] = {
		{ 0, "formatted 5 five\n" },
		{ 1, "binary 7 seven\n" },
		{ 2, "constant\n" },
		{ 3, "kept by address\n" },
		{ 4, "no newline\n" },
	};
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	u32 saved_flags = global_trace.trace_flags;

	KTEST_ASSERT(t, iter);
	trace_printk_init_buffers();
	/* The writers' names are saved from then on, so their lines name them. */
	KTEST_EXPECT(t, tracing_cmdline_recording());
	tracing_on();
	migrate_disable();
	int cpu = raw_smp_processor_id();
	for (const auto &c : cases) {
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		switch (c.which) {
		case 0:
			KTEST_CASE_EQ(t, c.msg, trace_printk("formatted %d %s\n", 5, "five"), 17);
			break;
		case 1:
			KTEST_EXPECT(t, trace_bprintk("binary %d %s\n", 7, "seven") > 0);
			break;
		case 2:
			KTEST_CASE_EQ(t, c.msg, trace_puts("constant\n"), 9);
			break;
		case 3:
			KTEST_CASE_EQ(t, c.msg, __trace_bputs(_THIS_IP_, bputs_text), 1);
			break;
		default:
			KTEST_CASE_EQ(t, c.msg, trace_puts("no newline"), 10);
			break;
		}
		for (int msg_only = 1; msg_only >= 0; msg_only--) {
			memset(iter, 0, sizeof(*iter));
			iter->tr = &global_trace;
			iter->trace_buffer = &global_trace.trace_buffer;
			iter->cpu_file = cpu;
			iter->idx = -1;
			trace_seq_init(&iter->seq);
			global_trace.trace_flags = saved_flags | TRACE_ITER_PRINTK;
			if (msg_only)
				global_trace.trace_flags |= TRACE_ITER_PRINTK_MSGONLY;
			KTEST_ASSERT(t, trace_find_next_entry_inc(iter));
			print_trace_line(iter);
			global_trace.trace_flags = saved_flags;
			iter->seq.buffer[trace_seq_used(&iter->seq)] = 0;
			const char *text = reinterpret_cast<char *>(iter->seq.buffer);
			if (msg_only) {
				KTEST_EXPECT_STREQ(t, text, c.msg);
			} else {
				/* The context columns, the site's symbol, then the message. */
				const char *colon = strstr(text, "printk_writers");
				KTEST_EXPECT(t, colon && strstr(colon, c.msg));
			}
		}
	}
	/* The option off: nothing is recorded. */
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	{
		MutexGuard guard(trace_types_lock);
		global_trace.trace_flags &= ~TRACE_ITER_PRINTK;
		trace_printk_control(false);
	}
	KTEST_EXPECT_EQ(t, trace_printk("dropped %d\n", 1), 0);
	KTEST_EXPECT_EQ(t, trace_puts("dropped\n"), 0);
	KTEST_EXPECT(t, ring_buffer_empty_cpu(global_trace.trace_buffer.buffer, cpu));
	{
		MutexGuard guard(trace_types_lock);
		global_trace.trace_flags = saved_flags;
		trace_printk_control(true);
	}
	migrate_enable();
	kfree(iter);
}

/*
 * The formatting writers pass the filter of their "ftrace" event, the
 * constant-string writer does not; with "stacktrace" each kept record is
 * followed by a kernel-stack record.
 */
void printk_filter_and_stack(struct ktest *t)
{
	enum { TEXT, BINARY, PUTS };
	static const struct {
		const char *name;
		int writer;
		const char *filter; /* on the writer's event, or on "print" for PUTS */
		bool stack;
		unsigned long entries;
	} cases[] = {
		{ "text, all refused", TEXT, "ip == 1", false, 0 },
		{ "text, all kept", TEXT, "ip != 1", false, 1 },
		{ "binary, all refused", BINARY, "ip == 1", false, 0 },
		{ "binary, all kept", BINARY, "ip != 1", false, 1 },
		{ "constant, print filter ignored", PUTS, "ip == 1", false, 1 },
		{ "text with stack", TEXT, nullptr, true, 2 },
		{ "binary with stack", BINARY, nullptr, true, 2 },
		{ "constant with stack", PUTS, nullptr, true, 2 },
		{ "text refused, no stack either", TEXT, "ip == 1", true, 0 },
	};
	const u32 saved_flags = global_trace.trace_flags;
	const bool was_on = tracing_is_on();
	struct ring_buffer *rb = global_trace.trace_buffer.buffer;

	trace_printk_init_buffers();
	tracing_on();
	migrate_disable();
	const int cpu = raw_smp_processor_id();
	for (const auto &c : cases) {
		struct trace_event_call *call = c.writer == BINARY ? &event_bprint : &event_print;
		struct event_filter *f = nullptr;

		if (c.filter) {
			KTEST_CASE_EQ(t, c.name, create_event_filter(call, c.filter, false, &f), 0);
			if (!f)
				continue;
			WRITE_ONCE(call->filter, f);
			call->flags |= TRACE_EVENT_FL_FILTERED;
		}
		global_trace.trace_flags = saved_flags | TRACE_ITER_PRINTK | (c.stack ? (u32)TRACE_ITER_STACKTRACE : 0u);
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		switch (c.writer) {
		case TEXT:
			KTEST_CASE_EQ(t, c.name, trace_printk("filtered %d\n", 1), 11);
			break;
		case BINARY:
			KTEST_CASE_EQ(t, c.name, trace_bprintk("filtered %d\n", 2) > 0, true);
			break;
		default:
			KTEST_CASE_EQ(t, c.name, trace_puts("filtered\n"), 9);
			break;
		}
		global_trace.trace_flags = saved_flags;
		KTEST_CASE_EQ(t, c.name, ring_buffer_entries_cpu(rb, cpu), c.entries);
		/* The stack record comes after the text it belongs to. */
		if (c.stack && c.entries == 2) {
			u64 ts;
			unsigned long lost;
			struct ring_buffer_event *e = ring_buffer_consume(rb, cpu, &ts, &lost);
			KTEST_CASE_EQ(t, c.name, e && static_cast<struct trace_entry *>(ring_buffer_event_data(e))->type != TRACE_STACK, true);
			e = ring_buffer_consume(rb, cpu, &ts, &lost);
			KTEST_CASE_EQ(t, c.name, e && static_cast<struct trace_entry *>(ring_buffer_event_data(e))->type == TRACE_STACK, true);
		}
		if (f) {
			call->flags &= ~TRACE_EVENT_FL_FILTERED;
			WRITE_ONCE(call->filter, nullptr);
			free_event_filter(f);
		}
	}
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	migrate_enable();
	if (!was_on)
		tracing_off();
}

/*
 * The output types of the built-in records, read with each output option:
 * one record of each kind, written with known fields, printed without the
 * context columns in the default, "raw", "hex" and "bin" forms; one more
 * pass with "context-info" for the prefixes of the three stable forms.
 */
enum { REC_FN, REC_CTX, REC_WAKE, REC_PRINT, REC_BPUTS, REC_HWLAT };

constexpr unsigned KT_PREV_PID = 101, KT_NEXT_PID = 202, KT_NEXT_CPU = 3;
constexpr unsigned char KT_PREV_PRIO = 120, KT_PREV_STATE = 1 /* S */, KT_NEXT_PRIO = 99, KT_NEXT_STATE = 0;

bool emit_record(int kind)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	static const char text[] = "hello\n";
	static const char kept[] = "kept\n";
	unsigned long flags;
	int type = 0;
	unsigned size = 0;

	switch (kind) {
	case REC_FN: type = TRACE_FN; size = sizeof(struct ftrace_entry); break;
	case REC_CTX: type = TRACE_CTX; size = sizeof(struct ctx_switch_entry); break;
	case REC_WAKE: type = TRACE_WAKE; size = sizeof(struct ctx_switch_entry); break;
	case REC_PRINT: type = TRACE_PRINT; size = sizeof(struct print_entry) + sizeof(text); break;
	case REC_BPUTS: type = TRACE_BPUTS; size = sizeof(struct bputs_entry); break;
	default: type = TRACE_HWLAT; size = sizeof(struct hwlat_entry); break;
	}
	local_save_flags(flags);
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, type, size, flags, preempt_count());
	if (!event)
		return false;
	void *data = ring_buffer_event_data(event);
	switch (kind) {
	case REC_FN: {
		auto *e = static_cast<struct ftrace_entry *>(data);
		e->ip = (unsigned long)blk_fill_rwbs;
		e->parent_ip = (unsigned long)trace_seq_putmem_hex;
		break;
	}
	case REC_CTX:
	case REC_WAKE: {
		auto *e = static_cast<struct ctx_switch_entry *>(data);
		e->prev_pid = KT_PREV_PID;
		e->next_pid = KT_NEXT_PID;
		e->next_cpu = KT_NEXT_CPU;
		e->prev_prio = KT_PREV_PRIO;
		e->prev_state = KT_PREV_STATE;
		e->next_prio = KT_NEXT_PRIO;
		e->next_state = KT_NEXT_STATE;
		break;
	}
	case REC_PRINT: {
		auto *e = static_cast<struct print_entry *>(data);
		e->ip = (unsigned long)blk_fill_rwbs;
		memcpy(e->buf, text, sizeof(text));
		break;
	}
	case REC_BPUTS: {
		auto *e = static_cast<struct bputs_entry *>(data);
		e->ip = (unsigned long)blk_fill_rwbs;
		e->str = kept;
		break;
	}
	default: {
		auto *e = static_cast<struct hwlat_entry *>(data);
		e->duration = 12;
		e->outer_duration = 34;
		e->nmi_total_ts = 0;
		e->timestamp.tv_sec = 5;
		e->timestamp.tv_nsec = 123;
		e->nmi_count = 0;
		e->seqnum = 7;
		break;
	}
	}
	__buffer_unlock_commit(buffer, event);
	return true;
}

/* Bytes as trace_seq_putmem_hex shows them: most significant first, then a blank. */
void put_hex(char *out, size_t size, u64 v, unsigned bytes)
{
	char one[24];
	snprintf(one, sizeof(one), "%0*llx ", (int)(2 * bytes), (unsigned long long)v);
	strlcat(out, one, size);
}

void record_output_formats(struct ktest *t)
{
	static const struct {
		const char *name;
		int kind;
		u32 option;  /* 0: the default form */
		bool context;
	} cases[] = {
		{ "function", REC_FN, 0, false },       { "function raw", REC_FN, TRACE_ITER_RAW, false },
		{ "function hex", REC_FN, TRACE_ITER_HEX, false },
		{ "function bin", REC_FN, TRACE_ITER_BIN, false },
		{ "switch", REC_CTX, 0, false },        { "switch raw", REC_CTX, TRACE_ITER_RAW, false },
		{ "switch hex", REC_CTX, TRACE_ITER_HEX, false },
		{ "switch bin", REC_CTX, TRACE_ITER_BIN, false },
		{ "wakeup", REC_WAKE, 0, false },       { "wakeup raw", REC_WAKE, TRACE_ITER_RAW, false },
		{ "wakeup hex", REC_WAKE, TRACE_ITER_HEX, false },
		{ "wakeup bin", REC_WAKE, TRACE_ITER_BIN, false },
		{ "print", REC_PRINT, 0, false },       { "print raw", REC_PRINT, TRACE_ITER_RAW, false },
		{ "print hex", REC_PRINT, TRACE_ITER_HEX, false },
		{ "print bin", REC_PRINT, TRACE_ITER_BIN, false },
		{ "bputs", REC_BPUTS, 0, false },       { "bputs raw", REC_BPUTS, TRACE_ITER_RAW, false },
		{ "hwlat", REC_HWLAT, 0, false },       { "hwlat raw", REC_HWLAT, TRACE_ITER_RAW, false },
		{ "function raw, context", REC_FN, TRACE_ITER_RAW, true },
		{ "function hex, context", REC_FN, TRACE_ITER_HEX, true },
		{ "function bin, context", REC_FN, TRACE_ITER_BIN, true },
		/* "bin" wins over "hex", and "hex" over "raw". */
		{ "switch bin+hex+raw", REC_CTX, TRACE_ITER_BIN | TRACE_ITER_HEX | TRACE_ITER_RAW, false },
		{ "switch hex+raw", REC_CTX, TRACE_ITER_HEX | TRACE_ITER_RAW, false },
	};
	const u32 forms = TRACE_ITER_RAW | TRACE_ITER_HEX | TRACE_ITER_BIN | TRACE_ITER_CONTEXT_INFO |
			  TRACE_ITER_SYM_MASK | TRACE_ITER_PRINTK_MSGONLY | TRACE_ITER_LATENCY_FMT;
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	u32 saved_flags = global_trace.trace_flags;
	const unsigned long fn = (unsigned long)blk_fill_rwbs, parent = (unsigned long)trace_seq_putmem_hex;

	KTEST_ASSERT(t, iter);
	tracing_on();
	migrate_disable();
	int cpu = raw_smp_processor_id();
	for (const auto &c : cases) {
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		KTEST_CASE_EQ(t, c.name, emit_record(c.kind), true);
		memset(iter, 0, sizeof(*iter));
		iter->tr = &global_trace;
		iter->trace_buffer = &global_trace.trace_buffer;
		iter->cpu_file = cpu;
		iter->idx = -1;
		trace_seq_init(&iter->seq);
		trace_event_read_lock();
		struct trace_entry *ent = trace_find_next_entry_inc(iter) ? iter->ent : nullptr;
		KTEST_CASE_EQ(t, c.name, !!ent, true);
		if (!ent) {
			trace_event_read_unlock();
			continue;
		}
		global_trace.trace_flags = (saved_flags & ~forms) | c.option | TRACE_ITER_PRINT_PARENT |
					   (c.context ? (u32)TRACE_ITER_CONTEXT_INFO : 0U);
		enum print_line_t ret = print_trace_line(iter);
		global_trace.trace_flags = saved_flags;
		trace_event_read_unlock();
		KTEST_CASE_EQ(t, c.name, ret, TRACE_TYPE_HANDLED);

		/* What the forms promise for these fields. */
		char want[256] = "";
		size_t want_len;
		const u32 form = c.option & TRACE_ITER_BIN ? TRACE_ITER_BIN :
				 c.option & TRACE_ITER_HEX ? TRACE_ITER_HEX : c.option;
		char comm[TASK_COMM_LEN];
		trace_find_cmdline((int)KT_NEXT_PID, comm);
		if (form == TRACE_ITER_BIN) {
			unsigned char *w = reinterpret_cast<unsigned char *>(want);
			size_t n = 0;
			auto put = [&](const void *p, size_t len) {
				memcpy(w + n, p, len);
				n += len;
			};
			if (c.context) {
				int pid = ent->pid, on = iter->cpu;
				u64 ts = iter->ts;
				put(&pid, 4);
				put(&on, 4);
				put(&ts, 8);
			}
			switch (c.kind) {
			case REC_FN:
				put(&fn, 8);
				put(&parent, 8);
				break;
			case REC_CTX:
			case REC_WAKE: {
				u32 prev = KT_PREV_PID, next = KT_NEXT_PID, ncpu = KT_NEXT_CPU;
				put(&prev, 4);
				put(&KT_PREV_PRIO, 1);
				put(&KT_PREV_STATE, 1);
				put(&ncpu, 4);
				put(&next, 4);
				put(&KT_NEXT_PRIO, 1);
				put(&KT_NEXT_STATE, 1);
				break;
			}
			default:
				/* Records without a binary form show their type. */
				n = (size_t)snprintf(want, sizeof(want), "type: %d\n", ent->type);
			}
			want_len = n;
		} else if (form == TRACE_ITER_HEX) {
			if (c.context) {
				put_hex(want, sizeof(want), (u32)ent->pid, 4);
				put_hex(want, sizeof(want), (u32)iter->cpu, 4);
				put_hex(want, sizeof(want), iter->ts, 8);
			}
			switch (c.kind) {
			case REC_FN:
				put_hex(want, sizeof(want), fn, 8);
				put_hex(want, sizeof(want), parent, 8);
				break;
			case REC_CTX:
			case REC_WAKE:
				put_hex(want, sizeof(want), KT_PREV_PID, 4);
				put_hex(want, sizeof(want), KT_PREV_PRIO, 1);
				put_hex(want, sizeof(want), c.kind == REC_WAKE ? '+' : 'S', 1);
				put_hex(want, sizeof(want), KT_NEXT_CPU, 4);
				put_hex(want, sizeof(want), KT_NEXT_PID, 4);
				put_hex(want, sizeof(want), KT_NEXT_PRIO, 1);
				put_hex(want, sizeof(want), 'R', 4);
				break;
			default:
				snprintf(want, sizeof(want), "type: %d\n", ent->type);
			}
			strlcat(want, "\n", sizeof(want));
			want_len = strlen(want);
		} else {
			if (c.context && form == TRACE_ITER_RAW)
				snprintf(want, sizeof(want), "%d %d %llu ", ent->pid, iter->cpu, (unsigned long long)iter->ts);
			size_t at = strlen(want);
			char *p = want + at;
			size_t room = sizeof(want) - at;
			bool raw = form == TRACE_ITER_RAW;
			switch (c.kind) {
			case REC_FN:
				if (raw)
					snprintf(p, room, "%lx %lx\n", fn, parent);
				else
					snprintf(p, room, "blk_fill_rwbs <-trace_seq_putmem_hex\n");
				break;
			case REC_CTX:
			case REC_WAKE:
				if (raw)
					snprintf(p, room, "101 120 %c 3 202 99 R\n", c.kind == REC_WAKE ? '+' : 'S');
				else
					snprintf(p, room, "   101:120:S %s [003]   202: 99:R %s\n",
						 c.kind == REC_WAKE ? "  +" : "==>", comm);
				break;
			case REC_PRINT:
				if (raw)
					snprintf(p, room, "# %lx hello\n", fn);
				else
					snprintf(p, room, "blk_fill_rwbs: hello\n");
				break;
			case REC_BPUTS:
				if (raw)
					snprintf(p, room, ": %lx : kept\n", fn);
				else
					snprintf(p, room, "blk_fill_rwbs: kept\n");
				break;
			default:
				if (raw)
					snprintf(p, room, "12 34 5 000000123 7\n");
				else
					snprintf(p, room, "#7     inner/outer(us):   12/34    ts:5.000000123\n");
			}
			want_len = strlen(want);
		}
		unsigned used = trace_seq_used(&iter->seq);
		KTEST_CASE_EQ(t, c.name, used, (unsigned)want_len);
		if (used == want_len && memcmp(iter->seq.buffer, want, want_len)) {
			char got[256];
			memcpy(got, iter->seq.buffer, used < sizeof(got) ? used : sizeof(got) - 1);
			got[used < sizeof(got) ? used : sizeof(got) - 1] = 0;
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", want \"%s\"", c.name, got, want);
		}
	}
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	migrate_enable();
	kfree(iter);
}

/*
 * "tp_printk": a committed event record is printed to the console as well,
 * with its event's text. This boot was not given the option, so the test
 * lends the core an iterator for the time of one timer start.
 */
void noop_timer_fn(unsigned long) {}

void tp_printk_echo(struct ktest *t)
{
	static struct timer_list timer;
	static char text[4096], dict[16];
	bool lent = !tracepoint_print_iter;
	int saved = tracepoint_printk;

	if (lent) {
		auto *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
		KTEST_ASSERT(t, iter);
		iter->tr = &global_trace;
		WRITE_ONCE(tracepoint_print_iter, iter);
	}
	KTEST_ASSERT(t, trace_set_clr_event("timer", "timer_start", 1) == 0);
	setup_timer(&timer, noop_timer_fn, 0);
	for (int on = 0; on <= 1; on++) {
		u64 seq = ktest_log::seq_now();
		WRITE_ONCE(tracepoint_printk, on);
		mod_timer(&timer, jiffies + 100 * HZ);
		WRITE_ONCE(tracepoint_printk, saved);
		del_timer_sync(&timer);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		const char *line = strstr(text, "timer_start: timer=");
		bool ours = false;
		for (; line; line = strstr(line + 1, "timer_start: timer="))
			if (strstr(line, "noop_timer_fn") && strstr(line, "noop_timer_fn") < strchr(line, '\n'))
				ours = true;
		KTEST_CASE_EQ(t, on ? "echoed" : "not echoed", ours, !!on);
	}
	KTEST_EXPECT_EQ(t, trace_set_clr_event("timer", "timer_start", 0), 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	if (lent) {
		struct trace_iterator *iter = tracepoint_print_iter;
		WRITE_ONCE(tracepoint_print_iter, nullptr);
		/* A commit that saw the iterator is done with it once it has let the lock go. */
		raw_spin_lock_irq(&tracepoint_iter_lock);
		raw_spin_unlock_irq(&tracepoint_iter_lock);
		kfree(iter);
	}
}

/*
 * Boot options, when this boot was given them: "ftrace=nop
 * trace_buf_size=100K trace_options=nooverwrite,nomarkers,bogus
 * trace_clock=global".
 */
void boot_options(struct ktest *t)
{
	if (!strstr(saved_command_line, "trace_buf_size=100K"))
		KTEST_SKIP(t, "booted without the tracing options");
	/* ftrace= sizes the buffers for use from the start. */
	KTEST_EXPECT_EQ(t, global_trace.trace_buffer.data[0].entries, 100 * 1024 / BUF_PAGE_SIZE * BUF_PAGE_SIZE +
			(100 * 1024 % BUF_PAGE_SIZE ? BUF_PAGE_SIZE : 0));
	KTEST_EXPECT(t, !(global_trace.trace_flags & TRACE_ITER_OVERWRITE));
	KTEST_EXPECT(t, !(global_trace.trace_flags & TRACE_ITER_MARKERS));
	/* An unknown name is skipped; the others keep their defaults. */
	KTEST_EXPECT(t, global_trace.trace_flags & TRACE_ITER_CONTEXT_INFO);
	KTEST_EXPECT_EQ(t, global_trace.clock_id, 1);
	KTEST_EXPECT_STREQ(t, global_trace.current_trace->name, "nop");
	/* "trace_event=": both selections on, the empty item and the unknown one skipped. */
	static const struct {
		const char *event;
		bool on;
	} events[] = {
		{ "sys_enter_getppid", true },
		{ "sys_exit_getppid", true },
		{ "sys_enter_getpid", false },
	};
	{
		MutexGuard guard(event_mutex);

		for (const auto &e : events) {
			struct trace_event_file *file = find_event_file(&global_trace, "syscalls", e.event);

			KTEST_CASE_EQ(t, e.event, !!file, true);
			if (file)
				KTEST_CASE_EQ(t, e.event, !!(file->flags & EVENT_FILE_FL_ENABLED), e.on);
		}
	}
	for (const auto &e : events) {
		char sel[64];

		snprintf(sel, sizeof(sel), "syscalls:%s", e.event);
		KTEST_CASE_EQ(t, e.event, ftrace_set_clr_event(&global_trace, sel, 0), 0);
	}
}

/* The block events' operation letters: pre-flush first, the operation, then the flag letters in order. */
void blk_rwbs_letters(struct ktest *t)
{
	static const struct {
		unsigned op, flags;
		const char *want;
	} cases[] = {
		{ REQ_OP_READ, 0, "R" },
		{ REQ_OP_WRITE, 0, "W" },
		{ REQ_OP_WRITE_SAME, 0, "W" },
		{ REQ_OP_DISCARD, 0, "D" },
		{ REQ_OP_SECURE_ERASE, 0, "DE" },
		{ REQ_OP_FLUSH, 0, "F" },
		{ 7, 0, "N" },
		{ REQ_OP_WRITE, REQ_PREFLUSH | REQ_FUA, "FWF" },
		{ REQ_OP_READ, REQ_RAHEAD | REQ_SYNC | REQ_META, "RASM" },
		{ REQ_OP_SECURE_ERASE, REQ_PREFLUSH | REQ_FUA | REQ_RAHEAD | REQ_SYNC | REQ_META, "FDEFASM" },
	};
	for (const auto &c : cases) {
		char buf[16];
		memset(buf, 'x', sizeof(buf));
		blk_fill_rwbs(buf, c.op, c.flags);
		if (strcmp(buf, c.want) != 0)
			ktest_fail(t, __FILE__, __LINE__, "op %u flags %#x: \"%s\", want \"%s\"", c.op, c.flags, buf,
				   c.want);
	}
}

/* Packet commands as text up to their last non-zero byte; other requests show nothing. */
void blk_cmd_text(struct ktest *t)
{
	static const struct {
		const char *name;
		bool pc;
		unsigned short len;
		unsigned char bytes[6];
		const char *want;
	} cases[] = {
		{ "all shown", true, 3, { 0x12, 0x00, 0x24 }, "12 00 24" },
		{ "zeros left out", true, 6, { 0x28, 0x00, 0x01, 0x00, 0x00, 0x00 }, "28 00 01 00 .." },
		{ "only the last zero", true, 4, { 0x2a, 0x01, 0x02, 0x00 }, "2a 01 02 00" },
		{ "all zero", true, 4, { 0, 0, 0, 0 }, "00 .." },
		{ "one zero byte", true, 1, { 0 }, "00" },
		{ "no command", true, 0, { 0x12 }, "" },
		{ "not a packet command", false, 3, { 0x12, 0x34, 0x56 }, "" },
	};
	for (const auto &c : cases) {
		struct request rq = {};
		unsigned char cmd[6];
		char buf[3 * sizeof(cmd) + 1];

		memcpy(cmd, c.bytes, sizeof(cmd));
		rq.cmd_type = c.pc ? REQ_TYPE_BLOCK_PC : REQ_TYPE_FS;
		rq.cmd_len = c.len;
		rq.cmd = cmd;
		memset(buf, 'x', sizeof(buf));
		blk_dump_cmd(buf, &rq);
		if (strcmp(buf, c.want) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", want \"%s\"", c.name, buf, c.want);
	}
}

/* A saved trace as text: indented lines with symbol and offset; a short buffer keeps a prefix and the full count. */
void stack_trace_text(struct ktest *t)
{
	unsigned long addrs[2] = { (unsigned long)blk_fill_rwbs, (unsigned long)blk_fill_rwbs + 4 };
	struct stack_trace trace = { 2, 2, addrs, 0 };
	static char full[256], part[24];

	int n = snprint_stack_trace(full, sizeof(full), &trace, 2);
	KTEST_EXPECT_EQ(t, n, (int)strlen(full));
	KTEST_EXPECT(t, strncmp(full, "   blk_fill_rwbs+0x0/0x", 23) == 0);
	const char *second = strchr(full, '\n');
	KTEST_ASSERT(t, second);
	KTEST_EXPECT(t, strncmp(second + 1, "   blk_fill_rwbs+0x4/0x", 23) == 0);
	KTEST_EXPECT_EQ(t, full[n - 1], '\n');
	memset(part, 'x', sizeof(part));
	KTEST_EXPECT_EQ(t, snprint_stack_trace(part, sizeof(part), &trace, 2), n);
	KTEST_EXPECT_EQ(t, strlen(part), sizeof(part) - 1);
	KTEST_EXPECT(t, strncmp(part, full, sizeof(part) - 1) == 0);
	KTEST_EXPECT_EQ(t, snprint_stack_trace(nullptr, 0, &trace, 0), n - 4);
}

/* Every tracepoint of the image is listed once, the scheduler's and the tick's among them. */
struct tp_walk {
	int count, switch_seen, tick_stop_seen, unnamed;
};

void walk_one(struct tracepoint *tp, void *priv)
{
	auto *w = static_cast<struct tp_walk *>(priv);

	w->count++;
	if (tp == &__tracepoint_sched_switch)
		w->switch_seen++;
	if (tp == &__tracepoint_tick_stop)
		w->tick_stop_seen++;
	if (!tp->name || !*tp->name)
		w->unnamed++;
}

void tracepoint_table(struct ktest *t)
{
	struct tp_walk w = {};

	for_each_kernel_tracepoint(walk_one, &w);
	KTEST_EXPECT(t, w.count > 10);
	KTEST_EXPECT_EQ(t, w.switch_seen, 1);
	KTEST_EXPECT_EQ(t, w.tick_stop_seen, 1);
	KTEST_EXPECT_EQ(t, w.unnamed, 0);
	KTEST_EXPECT_EQ(t, strcmp(__tracepoint_tick_stop.name, "tick_stop"), 0);
}

/* Tracers refused at registration: no name, a name too long, a name taken; none joins the list. */
void tracer_registration_refused(struct ktest *t)
{
	static char long_name[101];
	memset(long_name, 't', 100);
	static struct tracer unnamed = {}, too_long = {}, taken = {};
	too_long.name = long_name;
	taken.name = "nop";
	static const struct {
		const char *what;
		struct tracer *tracer;
	} cases[] = { { "unnamed", &unnamed }, { "name of 100", &too_long }, { "nop again", &taken } };
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.what, register_tracer(c.tracer), -1);
		KTEST_CASE_EQ(t, c.what, c.tracer->next == nullptr, true);
		KTEST_CASE_EQ(t, c.what, c.tracer->flags == nullptr, true);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(tracing_selftest_running), false);
	}
}

/* "record-cmd" changed while an event records: its file starts or stops saving names at once. */
void record_cmd_follows_option(struct ktest *t)
{
	struct trace_event_file *file;
	{
		MutexGuard guard(event_mutex);
		file = find_event_file(&global_trace, "sched", "sched_process_fork");
	}
	KTEST_ASSERT(t, file);
	auto set_option = [](int on) {
		MutexGuard guard(trace_types_lock);
		return set_tracer_flag(&global_trace, TRACE_ITER_RECORD_CMD, on);
	};
	KTEST_ASSERT(t, global_trace.trace_flags & TRACE_ITER_RECORD_CMD);
	{
		MutexGuard guard(event_mutex);
		KTEST_ASSERT(t, trace_event_enable_disable(file, 1, 0) == 0);
	}
	KTEST_EXPECT(t, READ_ONCE(file->flags) & EVENT_FILE_FL_RECORDED_CMD);
	KTEST_EXPECT(t, tracing_cmdline_recording());
	static const struct {
		int on;
		bool recorded;
	} steps[] = { { 0, false }, { 0, false }, { 1, true }, { 1, true } };
	for (const auto &st : steps) {
		KTEST_CASE_EQ(t, st.on ? "on" : "off", set_option(st.on), 0);
		KTEST_CASE_EQ(t, st.on ? "on" : "off", !!(READ_ONCE(file->flags) & EVENT_FILE_FL_RECORDED_CMD),
			      st.recorded);
	}
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(file, 0, 0), 0);
	}
	KTEST_EXPECT(t, !(READ_ONCE(file->flags) & EVENT_FILE_FL_RECORDED_CMD));
}

/* Enumeration names in print formats: only whole names outside quotes and member accesses, never lengthened. */
void enum_names_in_formats(struct ktest *t)
{
	static const char sys[] = "enumsys";
	static struct trace_enum_map foo = { sys, "FOO", 3 }, a = { sys, "A", 10 }, big = { sys, "BIG", 4096 };
	static const struct {
		struct trace_enum_map *map;
		const char *before, *after;
	} cases[] = {
		{ &foo, "\"FOO=%d\", REC->x == FOO ? 1 : FOO_BAR", "\"FOO=%d\", REC->x == 3 ? 1 : FOO_BAR" },
		{ &foo, "\"%d\", REC->FOO", "\"%d\", REC->FOO" },
		{ &foo, "\"%d\", s.FOO + FOO", "\"%d\", s.FOO + 3" },
		{ &foo, "\"\\\"FOO\", FOO", "\"\\\"FOO\", 3" },
		{ &foo, "\"%d\", 10FOO, FOO", "\"%d\", 10FOO, 3" },
		{ &foo, "\"%d %d\", FOO, FOO", "\"%d %d\", 3, 3" },
		{ &a, "\"%d\", A", "\"%d\", A" },
		{ &big, "\"%d\", BIG | FLAG", "\"%d\", BIG | FLAG" },
	};
	for (const auto &c : cases) {
		char fmt[96];
		struct trace_event_class cls = {};
		struct trace_event_call call = {};
		strscpy(fmt, c.before, sizeof(fmt));
		cls.system = sys;
		call.class_ = &cls;
		call.print_fmt = fmt;
		update_event_printk(&call, c.map);
		KTEST_CASE_EQ(t, c.before, strcmp(fmt, c.after), 0);
	}
}

extern "C" struct trace_event_call *__start_ftrace_events[], *__stop_ftrace_events[];
extern "C" struct trace_enum_map *__start_ftrace_enum_maps[], *__stop_ftrace_enum_maps[];

/*
 * After start-up no map of the image changes any format of its system any
 * more: the start-up pass replaced every name it could, none skipped.
 */
void enum_names_replaced_at_start_up(struct ktest *t)
{
	unsigned long checked = 0, changed = 0;

	trace_event_read_lock();
	for (struct trace_event_call **cp = __start_ftrace_events; cp < __stop_ftrace_events; cp++) {
		struct trace_event_call *call = *cp;
		if (!call || !call->print_fmt)
			continue;
		char *copy = nullptr;
		struct trace_event_class probe_cls = {};
		struct trace_event_call probe = {};
		probe.class_ = &probe_cls;
		for (struct trace_enum_map **mp = __start_ftrace_enum_maps; mp < __stop_ftrace_enum_maps; mp++) {
			if (!*mp || (*mp)->system != call->class_->system)
				continue;
			if (!copy) {
				copy = kstrdup(call->print_fmt, GFP_KERNEL);
				if (!copy)
					break;
				probe_cls.system = call->class_->system;
				probe.print_fmt = copy;
				checked++;
			}
			update_event_printk(&probe, *mp);
		}
		if (copy && strcmp(copy, call->print_fmt) != 0) {
			KTEST_CASE_EQ(t, trace_event_name(call), strcmp(copy, call->print_fmt), 0);
			changed++;
		}
		kfree(copy);
	}
	trace_event_read_unlock();
	KTEST_EXPECT(t, checked > 0);
	KTEST_EXPECT_EQ(t, changed, 0);
}

/* A file's text read chunk bytes at a time: every read resumes the listing where the last one stopped. */
char *read_in_chunks(const char *name, char *buf, size_t size, size_t chunk)
{
	struct file *f = ktest_tracefs::open(name, O_RDONLY);

	buf[0] = 0;
	if (IS_ERR(f))
		return buf;
	ktest_user::KernelAccess ka;
	long n, got = 0;
	while (got + (long)chunk < (long)size && (n = f->f_op->read(f, buf + got, chunk, &f->f_pos)) > 0)
		got += n;
	buf[got] = 0;
	fput(f);
	return buf;
}

/* The "format" files of the core's own records: head, common fields, the entry's fields in their order, print format. */
void builtin_entry_formats(struct ktest *t)
{
	static const char *const function[] = {
		"name: function\nID: 1\nformat:\n\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n",
		"\n\n\tfield:unsigned long ip;\toffset:16;\tsize:8;\tsigned:0;\n"
		"\tfield:unsigned long parent_ip;\toffset:24;\tsize:8;\tsigned:0;\n"
		"\nprint fmt: \" %lx <-- %lx\", REC->ip, REC->parent_ip\n",
	};
	static const char *const kernel_stack[] = {
		"name: kernel_stack\n", "\tfield:int size;\toffset:16;\tsize:4;\tsigned:1;\n",
		"\tfield:unsigned long caller;\toffset:24;\tsize:0;\tsigned:0;\n", "\nprint fmt: \"\\t=> (\" \"%016lx\"",
	};
	static const char *const user_stack[] = {
		"name: user_stack\n", "\tfield:unsigned int tgid;\toffset:16;\tsize:4;\tsigned:0;\n",
		"\tfield:unsigned long caller[8];\toffset:24;\tsize:64;\tsigned:0;\n", "REC->caller[7]\n",
	};
	/* Shown in definition order, not by offset. */
	static const char *const funcgraph_exit[] = {
		"name: funcgraph_exit\n", "\tfield:unsigned long long rettime;\toffset:40;",
		"\tfield:unsigned long overrun;\toffset:24;", "\tfield:int depth;\toffset:48;\tsize:4;\tsigned:1;\n\nprint fmt: ",
	};
	static const struct {
		const char *file;
		const char *const *lines;
		size_t n;
	} cases[] = {
		{ "events/ftrace/function/format", function, ARRAY_SIZE(function) },
		{ "events/ftrace/kernel_stack/format", kernel_stack, ARRAY_SIZE(kernel_stack) },
		{ "events/ftrace/user_stack/format", user_stack, ARRAY_SIZE(user_stack) },
		{ "events/ftrace/funcgraph_exit/format", funcgraph_exit, ARRAY_SIZE(funcgraph_exit) },
	};
	constexpr size_t SIZE = 4096;
	char *whole = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	char *pieces = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, whole && pieces);
	for (const auto &c : cases) {
		ktest_tracefs::read(c.file, whole, SIZE);
		KTEST_CASE_EQ(t, c.file, ktest_tracefs::in_order(whole, c.lines, c.n), true);
		KTEST_CASE_EQ(t, c.file, strncmp(whole, c.lines[0], strlen(c.lines[0])), 0);
		const char *fmt = strstr(whole, "\nprint fmt: ");
		KTEST_CASE_EQ(t, c.file, fmt && !strstr(fmt + 2, "print fmt: ") && fmt[strlen(fmt) - 1] == '\n', true);
		KTEST_CASE_EQ(t, c.file, strcmp(read_in_chunks(c.file, pieces, SIZE, 7), whole), 0);
	}
	kfree(whole);
	kfree(pieces);
}

/*
 * The debug file system's "tracing" leads into tracefs: walking in mounts
 * it there (a plain look at the point mounts nothing), and the mount can
 * be taken away again.
 */
void debugfs_tracing(struct ktest *t)
{
	char path[128];
	struct path p;

	KTEST_ASSERT(t, ktest_debugfs::mount() == 0);
	KTEST_ASSERT(t, kern_path(ktest_debugfs::path_of(path, sizeof(path), "tracing"), 0, &p) == 0);
	KTEST_EXPECT_EQ(t, p.dentry->d_sb->s_magic, (unsigned long)DEBUGFS_MAGIC);
	KTEST_EXPECT(t, S_ISDIR(d_inode(p.dentry)->i_mode));
	path_put(&p);

	KTEST_ASSERT(t, kern_path(ktest_debugfs::path_of(path, sizeof(path), "tracing/current_tracer"), LK_FOLLOW,
				  &p) == 0);
	KTEST_EXPECT_EQ(t, p.dentry->d_sb->s_magic, (unsigned long)TRACEFS_MAGIC);
	path_put(&p);

	ktest_debugfs::path_of(path, sizeof(path), "tracing");
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_umount(path, 0), 0);
	}
	KTEST_ASSERT(t, kern_path(path, 0, &p) == 0);
	KTEST_EXPECT_EQ(t, p.dentry->d_sb->s_magic, (unsigned long)DEBUGFS_MAGIC);
	path_put(&p);
}

/*
 * A CPU's trace_pipe_raw hands whole full data pages to a pipe: positions
 * and lengths off the page size are refused, an empty buffer has nothing
 * for a non-blocking call, and the pages go back when the pipe drops them.
 */
/* More than two pages of records on this CPU: at least one is full. */
void fill_raw_pages(void)
{
	const u32 saved_flags = global_trace.trace_flags;
	const bool was_on = tracing_is_on();

	global_trace.trace_flags |= TRACE_ITER_PRINTK;
	tracing_on();
	for (int i = 0; i < 200; i++)
		trace_puts("raw-page-marker-0123456789abcdef0123456789abcdef\n");
	if (!was_on)
		tracing_off();
	global_trace.trace_flags = saved_flags;
}

void raw_pages_splice(struct ktest *t)
{
	struct cpumask old = current->cpus_allowed;
	int cpu = (int)raw_smp_processor_id();
	char name[64];

	set_cpus_allowed_ptr(current, cpumask_of(cpu));
	snprintf(name, sizeof(name), "per_cpu/cpu%d/trace_pipe_raw", cpu);
	struct pipe_inode_info *pipe = alloc_pipe_info();
	struct file *f = ktest_tracefs::open(name, O_RDONLY);
	if (pipe && !IS_ERR(f)) {
		pipe->readers = 1;
		KTEST_EXPECT(t, ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC) >= 0);
		static const struct {
			const char *what;
			loff_t pos;
			size_t len;
			long ret;
		} refused[] = {
			{ "position inside a page", 1, PAGE_SIZE, -EINVAL },
			{ "less than a page", 0, PAGE_SIZE - 1, -EINVAL },
			{ "empty buffer", 0, 2 * PAGE_SIZE + 1, -EAGAIN },
		};
		for (const auto &c : refused) {
			loff_t pos = c.pos;
			KTEST_CASE_EQ(t, c.what, (long)f->f_op->splice_read(f, &pos, pipe, c.len, SPLICE_F_NONBLOCK), c.ret);
		}
		KTEST_EXPECT_EQ(t, pipe->nrbufs, 0u);

		fill_raw_pages();
		loff_t pos = 0;
		long n = (long)f->f_op->splice_read(f, &pos, pipe, 2 * PAGE_SIZE + 100, SPLICE_F_NONBLOCK);
		KTEST_EXPECT(t, n == (long)PAGE_SIZE || n == 2 * (long)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, (long)pos, n);
		KTEST_EXPECT_EQ(t, (long)pipe->nrbufs, n / (long)PAGE_SIZE);
		if (pipe->nrbufs) {
			struct pipe_buffer *buf = &pipe->bufs[pipe->curbuf];
			KTEST_EXPECT(t, buf->offset == 0 && buf->len == PAGE_SIZE);
			/* Binary records: the text is searched among the page's bytes. */
			const char *data = static_cast<const char *>(page_address(buf->page));
			bool found = false;
			for (size_t i = 0; i + 15 <= PAGE_SIZE && !found; i++)
				found = !memcmp(data + i, "raw-page-marker", 15);
			KTEST_EXPECT(t, found);
			/* A copy of the buffer holds the page too: releasing one leaves it to the other. */
			struct pipe_buffer copy = *buf;
			copy.ops->get(pipe, &copy);
			copy.ops->release(pipe, &copy);
			KTEST_EXPECT(t, buf->private_ != 0);
		}
	}
	if (pipe)
		free_pipe_info(pipe);
	if (!IS_ERR(f))
		filp_close(f, nullptr);
	set_cpus_allowed_ptr(current, &old);
	KTEST_ASSERT(t, pipe && !IS_ERR(f));
}

/*
 * Pages spliced from an instance's trace_pipe_raw hold the instance: it
 * cannot be removed, buffer and all, while a pipe still has them, even
 * after the file is closed.
 */
#define RAW_TOP "/trace_raw_kt"

void spliced_pages_hold_the_instance(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(RAW_TOP) == 0);
	ktest_user::KernelAccess ka;
	KTEST_ASSERT(t, sys_mount((char *)"none", (char *)RAW_TOP, (char *)"tracefs", 0, nullptr) == 0);
	KTEST_ASSERT(t, sys_mkdir(RAW_TOP "/instances/kt_raw", 0700) == 0);
	struct trace_array *tr = nullptr, *each;
	{
		MutexGuard guard(trace_types_lock);
		list_for_each_entry(each, &ftrace_trace_arrays, list)
			if (each->name && !strcmp(each->name, "kt_raw"))
				tr = each;
	}
	struct cpumask old = current->cpus_allowed;
	int cpu = (int)raw_smp_processor_id();
	set_cpus_allowed_ptr(current, cpumask_of(cpu));
	char rec[64] = "spliced-from-an-instance";
	for (int i = 0; tr && i < 200; i++)
		ring_buffer_write(tr->trace_buffer.buffer, sizeof(rec), rec);
	char path[96];
	snprintf(path, sizeof(path), RAW_TOP "/instances/kt_raw/per_cpu/cpu%d/trace_pipe_raw", cpu);
	struct file *f = filp_open(path, O_RDONLY, 0);
	struct pipe_inode_info *pipe = alloc_pipe_info();
	long n = 0;
	if (pipe && !IS_ERR(f)) {
		pipe->readers = 1;
		loff_t pos = 0;
		n = (long)f->f_op->splice_read(f, &pos, pipe, PAGE_SIZE, SPLICE_F_NONBLOCK);
	}
	if (!IS_ERR(f))
		filp_close(f, nullptr);
	ktest_vfs::settle();
	set_cpus_allowed_ptr(current, &old);
	KTEST_EXPECT(t, tr);
	KTEST_EXPECT_EQ(t, n, (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, sys_rmdir(RAW_TOP "/instances/kt_raw"), n > 0 ? (long)-EBUSY : 0L);
	/* The pipe lets the page go: the instance can go too. */
	if (pipe)
		free_pipe_info(pipe);
	if (n > 0)
		KTEST_EXPECT_EQ(t, sys_rmdir(RAW_TOP "/instances/kt_raw"), 0L);
	KTEST_EXPECT_EQ(t, sys_umount((char *)RAW_TOP, 0), 0L);
}

/*
 * Copies of a spliced page's pipe buffer (as tee makes them) taken and
 * dropped on every processor at once: the page's count stays exact.
 */
struct ref_race {
	struct pipe_inode_info *pipe;
	const struct pipe_buffer *buf;
	atomic_t ready, done;
};

constexpr int REF_RACE_ROUNDS = 20000;

int ref_racer(void *data)
{
	auto *r = static_cast<struct ref_race *>(data);

	atomic_inc(&r->ready);
	while (atomic_read(&r->ready) < (int)num_online_cpus())
		cpu_relax();
	for (int i = 0; i < REF_RACE_ROUNDS; i++) {
		struct pipe_buffer copy = *r->buf;

		copy.ops->get(r->pipe, &copy);
		copy.ops->release(r->pipe, &copy);
	}
	atomic_inc(&r->done);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

void spliced_page_copies_counted(struct ktest *t)
{
	static struct task_struct *tasks[NR_CPUS];
	static struct ref_race r;
	struct cpumask old = current->cpus_allowed;
	int cpu = (int)raw_smp_processor_id();
	char name[64];

	set_cpus_allowed_ptr(current, cpumask_of(cpu));
	snprintf(name, sizeof(name), "per_cpu/cpu%d/trace_pipe_raw", cpu);
	struct pipe_inode_info *pipe = alloc_pipe_info();
	struct file *f = ktest_tracefs::open(name, O_RDONLY);
	long n = 0;
	if (pipe && !IS_ERR(f)) {
		pipe->readers = 1;
		fill_raw_pages();
		loff_t pos = 0;
		n = (long)f->f_op->splice_read(f, &pos, pipe, PAGE_SIZE, SPLICE_F_NONBLOCK);
	}
	if (n == (long)PAGE_SIZE) {
		struct pipe_buffer *buf = &pipe->bufs[pipe->curbuf];
		auto *ref = reinterpret_cast<struct buffer_ref *>(buf->private_);
		/* A head start: a lost update cannot free the page under the racers. */
		constexpr int HELD = 1 << 20;
		for (int i = 0; i < HELD; i++)
			buf->ops->get(pipe, buf);
		memset(&r, 0, sizeof(r));
		r.pipe = pipe;
		r.buf = buf;
		int other;
		for_each_online_cpu(other) {
			tasks[other] = kthread_create(ref_racer, &r, "ref_racer/%d", other);
			KTEST_ASSERT(t, !IS_ERR(tasks[other]));
			kthread_bind(tasks[other], (unsigned)other);
			wake_up_process(tasks[other]);
		}
		while (atomic_read(&r.done) < (int)num_online_cpus())
			schedule_timeout_uninterruptible(1);
		for_each_online_cpu(other)
			kthread_stop(tasks[other]);
		KTEST_EXPECT(t, num_online_cpus() > 1);
		KTEST_EXPECT_EQ(t, atomic_read(&ref->ref), HELD + 1);
		for (int i = 0; i < HELD; i++) {
			struct pipe_buffer copy = *buf;
			copy.ops->release(pipe, &copy);
		}
	}
	if (pipe)
		free_pipe_info(pipe);
	if (!IS_ERR(f))
		filp_close(f, nullptr);
	set_cpus_allowed_ptr(current, &old);
	KTEST_EXPECT_EQ(t, n, (long)PAGE_SIZE);
}

/*
 * The control files that take one word: a known one (white space around it
 * stripped where the file allows) is taken whole, an unknown one or one of
 * 64 bytes or more is refused; a refused write changes nothing.
 */
void control_words(struct ktest *t)
{
	char buf[256], was[32] = "";

	/* The clock in use, to put back: the bracketed name of the listing. */
	const char *open = strchr(ktest_tracefs::read("trace_clock", buf, sizeof(buf)), '[');
	const char *close = open ? strchr(open, ']') : nullptr;
	KTEST_ASSERT(t, open && close && close - open - 1 < (long)sizeof(was));
	memcpy(was, open + 1, (size_t)(close - open - 1));
	const bool overwrite = !strstr(ktest_tracefs::read("trace_options", buf, sizeof(buf)), "nooverwrite");
	static char too_long[65];
	memset(too_long, 'a', 64);
	static const struct {
		const char *file;
		const char *text;
		long want;
		const char *shown; /* in the file's text afterwards, or null */
	} cases[] = {
		{ "trace_clock", "counter\n", 8, "[counter]" },
		{ "trace_clock", " local ", 7, "[local]" },
		{ "trace_clock", "no_such_clock", -EINVAL, "[local]" },
		{ "trace_clock", too_long, -EINVAL, "[local]" },
		{ "current_tracer", "nop\n", 4, "nop\n" },
		{ "current_tracer", "no_such_tracer", -EINVAL, "nop\n" },
		{ "current_tracer", too_long, -EINVAL, "nop\n" },
		{ "trace_options", "nooverwrite", 11, "nooverwrite" },
		{ "trace_options", "no_such_option", -EINVAL, "nooverwrite" },
		{ "trace_options", too_long, -EINVAL, "nooverwrite" },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.text, ktest_tracefs::write(c.file, c.text), c.want);
		KTEST_CASE_EQ(t, c.text, strstr(ktest_tracefs::read(c.file, buf, sizeof(buf)), c.shown) != nullptr, true);
	}
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("trace_clock", was), (long)strlen(was));
	if (overwrite)
		KTEST_EXPECT_EQ(t, ktest_tracefs::write("trace_options", "overwrite"), 9L);
}

/*
 * Switching the tracer: the name written is at most its first 100 bytes
 * with trailing white space dropped, the whole count taken. A
 * "buffer_size_kb" value whose byte count does not fit is refused and
 * changes nothing.
 */
void tracer_switch_and_sizes(struct ktest *t)
{
	char before[64], after[64];

	KTEST_ASSERT(t, !strcmp(global_trace.current_trace->name, "nop"));
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("current_tracer", "blk\n"), 4L);
	KTEST_EXPECT_STREQ(t, global_trace.current_trace->name, "blk");

	static char padded[128];
	memset(padded, ' ', sizeof(padded) - 1);
	memcpy(padded, "nop", 3);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("current_tracer", padded), (long)sizeof(padded) - 1);
	KTEST_EXPECT_STREQ(t, global_trace.current_trace->name, "nop");
	if (strcmp(global_trace.current_trace->name, "nop"))
		ktest_tracefs::write("current_tracer", "nop");

	ktest_tracefs::read("buffer_size_kb", before, sizeof(before));
	/* 2^54 + 1 KiB: shifted to bytes it wraps to 1 KiB. */
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("buffer_size_kb", "18014398509481985"), (long)-EINVAL);
	KTEST_EXPECT_STREQ(t, ktest_tracefs::read("buffer_size_kb", after, sizeof(after)), before);

	/* Microseconds whose nanoseconds would wrap are refused, the value kept. */
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("tracing_thresh", "100"), 3L);
	KTEST_EXPECT_STREQ(t, ktest_tracefs::read("tracing_thresh", after, sizeof(after)), "100\n");
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("tracing_thresh", "18446744073709552"), (long)-EINVAL);
	KTEST_EXPECT_STREQ(t, ktest_tracefs::read("tracing_thresh", after, sizeof(after)), "100\n");
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("tracing_thresh", "0"), 1L);
}

} // namespace

/*
 * Started by "ftrace=blk trace_options=sym-offset,,noannotate" when the
 * block tracer registers; "tracing_thresh=0x10" sets the threshold.
 */
namespace {

void boot_tracer_started(struct ktest *t)
{
	char buf[32];

	if (!strstr(saved_command_line, "ftrace=blk"))
		KTEST_SKIP(t, "booted without ftrace=blk");
	KTEST_EXPECT_STREQ(t, ktest_tracefs::read("current_tracer", buf, sizeof(buf)), "blk\n");
	KTEST_EXPECT(t, global_trace.trace_flags & TRACE_ITER_SYM_OFFSET);
	KTEST_EXPECT(t, !(global_trace.trace_flags & TRACE_ITER_ANNOTATE));
	KTEST_EXPECT(t, tracing_selftest_disabled);
	/* "tracing_thresh=0x10": microseconds in any base, kept in nanoseconds. */
	KTEST_EXPECT_EQ(t, tracing_thresh, 16000UL);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("tracing_thresh", "0"), 1L);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("current_tracer", "nop"), 3L);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("trace_options", "annotate"), 8L);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("trace_options", "nosym-offset"), 12L);
}

/*
 * "alloc_snapshot": the top-level max buffer has the main buffer's sizes
 * from start-up; the per-CPU file neither frees nor takes one, "0" on the
 * array file frees it.
 */
void boot_snapshot_allocated(struct ktest *t)
{
	char buf[512];

	if (!strstr(saved_command_line, "alloc_snapshot"))
		KTEST_SKIP(t, "booted without alloc_snapshot");
	KTEST_EXPECT(t, global_trace.allocated_snapshot);
	KTEST_EXPECT_EQ(t, global_trace.max_buffer.data[0].entries, global_trace.trace_buffer.data[0].entries);
	KTEST_EXPECT_EQ(t, ring_buffer_size(global_trace.max_buffer.buffer, 0),
			ring_buffer_size(global_trace.trace_buffer.buffer, 0));
	KTEST_EXPECT(t, strstr(ktest_tracefs::read("snapshot", buf, sizeof(buf)), "# * Snapshot is allocated *"));
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("per_cpu/cpu0/snapshot", "0"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("per_cpu/cpu0/snapshot", "1"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("per_cpu/cpu0/snapshot", "2"), 1L);
	KTEST_EXPECT(t, global_trace.allocated_snapshot);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("snapshot", "0"), 1L);
	KTEST_EXPECT(t, !global_trace.allocated_snapshot);
	KTEST_EXPECT(t, strstr(ktest_tracefs::read("snapshot", buf, sizeof(buf)), "# * Snapshot is freed *"));
}

} // namespace

KTEST_SUITE(trace_boot_tracer, KTEST_CASE(boot_tracer_started), KTEST_CASE(boot_snapshot_allocated));

KTEST_SUITE(trace_core,
	    KTEST_CASE(builtin_entry_formats),
	    KTEST_CASE(tracer_switch_and_sizes),
	    KTEST_CASE(enum_names_in_formats), KTEST_CASE(enum_names_replaced_at_start_up),
	    KTEST_CASE(record_cmd_follows_option),
	    KTEST_CASE(tracer_registration_refused),
	    KTEST_CASE(seq_all_or_nothing),
	    KTEST_CASE(tracepoint_probes),
	    KTEST_CASE(event_fields),
	    KTEST_CASE(event_classes),
	    KTEST_CASE(tracer_option_files),
	    KTEST_CASE(filter_matching),
	    KTEST_CASE(core_records_filtered),
	    KTEST_CASE(staged_event_records),
	    KTEST_CASE(soft_mode_staging_balanced),
	    KTEST_CASE(system_filter_fits_events),
	    KTEST_CASE(event_record_preempt_count),
	    KTEST_CASE(filter_errors),
	    KTEST_CASE(output_types),
	    KTEST_CASE(lat_columns),
	    KTEST_CASE(record_text),
	    KTEST_CASE(dump_to_console),
	    KTEST_CASE(dump_tells_of_a_dead_function_tracer),
	    KTEST_CASE(saved_cmdlines_size_bounds),
	    KTEST_CASE(printk_writers),
	    KTEST_CASE(printk_filter_and_stack),
	    KTEST_CASE(record_output_formats),
	    KTEST_CASE(tp_printk_echo),
	    KTEST_CASE(boot_options),
	    KTEST_CASE(blk_rwbs_letters),
	    KTEST_CASE(blk_cmd_text),
	    KTEST_CASE(stack_trace_text),
	    KTEST_CASE(tracepoint_table),
	    KTEST_CASE(debugfs_tracing),
	    KTEST_CASE(raw_pages_splice),
	    KTEST_CASE(spliced_pages_hold_the_instance),
	    KTEST_CASE(control_words));
/* Spliced pages shared between processors: booted with four of them. */
KTEST_SUITE(trace_core_smp, KTEST_CASE(spliced_page_copies_counted));
