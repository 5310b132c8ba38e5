/*
 * The function tracer from inside: the call-site records and their
 * look-up, clients called at the entry of the functions they select with
 * the right caller, the direct call and the list walker, a register-saving
 * client redirecting a function, the graph hooks seeing nesting and the
 * return value intact, the graph return stack at its edges (full, and
 * under an excluded function), the graph return stacks of tasks and idle tasks
 * (and of tasks forked while graph tracing starts), the graph hooks following
 * the "ftrace_enabled" switch, "max_graph_depth" bounds, a client that reads
 * under RCU kept out of idle, malformed filter words refused and long ones taken, the filter file's listing read whole,
 * in pieces and after seeks, the kernel's
 * text back to its exact bytes once every function was traced and
 * tracing is off again, and tracing switched on and off many times while
 * a thread on every processor keeps calling the traced functions, and a
 * registration waiting while another writer of live text holds text_mutex.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/suspend.h>
#include <varno/ftrace.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/ptrace.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/rw.h>
#include <varno/trace_events_sched.h>
#include "ktest_child.h"
#include "ktest_vfs.h"
#include "ktest_tracefs.h"
#include <varno/vmalloc.h>
#include <varno/kprobes.h>
#include <varno/mutex.h>
#include <asm/text-patching.h>
#include "../../kernel/trace/trace.h"

extern "C" char _stext[], _etext[];

/* The traced functions of the suite: kept out of line and apart. */
extern "C" {
long ftrace_kt_target(long x);
long ftrace_kt_outer(long x);
long ftrace_kt_inner(long x);
long ftrace_kt_victim(long x);
long ftrace_kt_replacement(long x);
noinline __attribute__((__noclone__)) long ftrace_kt_target(long x)
{
	asm volatile("" ::: "memory");
	return x + 1;
}
noinline __attribute__((__noclone__)) long ftrace_kt_inner(long x)
{
	asm volatile("" ::: "memory");
	return x * 3;
}
noinline __attribute__((__noclone__)) long ftrace_kt_outer(long x)
{
	long r = ftrace_kt_inner(x) + 1;
	asm volatile("" ::: "memory");
	return r;
}
noinline __attribute__((__noclone__)) long ftrace_kt_victim(long x)
{
	asm volatile("" ::: "memory");
	return x + 100;
}
noinline __attribute__((__noclone__)) long ftrace_kt_replacement(long x)
{
	asm volatile("" ::: "memory");
	return -x;
}
/* A name near the symbol table's longest, for filter words that name it with more. */
long ftrace_kt_a_function_whose_name_is_long_enough_that_a_filter_word_naming_it_with_a_module_restriction_runs_past_128_characters(long x);
noinline __attribute__((__noclone__)) long ftrace_kt_a_function_whose_name_is_long_enough_that_a_filter_word_naming_it_with_a_module_restriction_runs_past_128_characters(long x)
{
	asm volatile("" ::: "memory");
	return x - 1;
}
}

/*
 * More functions than one pass of an unregistration ever held at once,
 * for probes on all of them: 72 of them, named ftrace_probe_fan_NN.
 */
#define FTRACE_PROBE_FAN(n)                                                  \
	extern "C" long ftrace_probe_fan_##n(long x);                        \
	extern "C" noinline __attribute__((__noclone__)) long ftrace_probe_fan_##n(long x) \
	{                                                                    \
		asm volatile("" ::: "memory");                               \
		return x + 1##n;                                             \
	}
#define FTRACE_PROBE_FAN8(d)                                                              \
	FTRACE_PROBE_FAN(d##0) FTRACE_PROBE_FAN(d##1) FTRACE_PROBE_FAN(d##2) FTRACE_PROBE_FAN(d##3) \
	FTRACE_PROBE_FAN(d##4) FTRACE_PROBE_FAN(d##5) FTRACE_PROBE_FAN(d##6) FTRACE_PROBE_FAN(d##7)
FTRACE_PROBE_FAN8(0) FTRACE_PROBE_FAN8(1) FTRACE_PROBE_FAN8(2) FTRACE_PROBE_FAN8(3) FTRACE_PROBE_FAN8(4)
FTRACE_PROBE_FAN8(5) FTRACE_PROBE_FAN8(6) FTRACE_PROBE_FAN8(7) FTRACE_PROBE_FAN8(8)
#define FTRACE_PROBE_FAN_PTR8(d)                                                                      \
	ftrace_probe_fan_##d##0, ftrace_probe_fan_##d##1, ftrace_probe_fan_##d##2, ftrace_probe_fan_##d##3, \
		ftrace_probe_fan_##d##4, ftrace_probe_fan_##d##5, ftrace_probe_fan_##d##6, ftrace_probe_fan_##d##7
namespace {
long (*const ftrace_probe_fan[])(long) = {
	FTRACE_PROBE_FAN_PTR8(0), FTRACE_PROBE_FAN_PTR8(1), FTRACE_PROBE_FAN_PTR8(2),
	FTRACE_PROBE_FAN_PTR8(3), FTRACE_PROBE_FAN_PTR8(4), FTRACE_PROBE_FAN_PTR8(5),
	FTRACE_PROBE_FAN_PTR8(6), FTRACE_PROBE_FAN_PTR8(7), FTRACE_PROBE_FAN_PTR8(8),
};
} // namespace

/*
 * Graph-return edges: per call level of ftrace_kt_recurse (outermost
 * first), what its return-address slot held while it ran and what the
 * unwinders' look-up made of it.
 */
namespace {
constexpr int RECURSE_LEVELS = FTRACE_RETFUNC_DEPTH + 5;
constinit unsigned long recurse_slot[RECURSE_LEVELS];
constinit unsigned long recurse_seen[RECURSE_LEVELS];
constinit int recurse_level;
} // namespace

extern "C" {
long ftrace_kt_recurse(long n);
noinline __attribute__((__noclone__)) long ftrace_kt_recurse(long n)
{
	/* With frame pointers the return address sits just above the saved frame pointer. */
	auto *slot = static_cast<unsigned long *>(__builtin_frame_address(0)) + 1;
	int level = recurse_level++;
	if (level < RECURSE_LEVELS) {
		recurse_slot[level] = *slot;
		recurse_seen[level] = ftrace_graph_ret_addr(current, nullptr, *slot, slot);
	}
	if (!n)
		return 0;
	long r = ftrace_kt_recurse(n - 1);
	/* A real call per level: no accumulator turns the recursion into a loop. */
	asm volatile("" : "+r"(r)::"memory");
	return r + 1;
}
}

namespace {

/* The caller every traced call below comes from. */
noinline __attribute__((__noclone__)) long call_target(long x)
{
	long r = ftrace_kt_target(x);
	asm volatile("" ::: "memory");
	return r;
}

struct hits {
	atomic_t count;
	unsigned long ip;
	unsigned long parent;
};

constinit struct hits hits_a;
constinit struct hits hits_b;

notrace void count_a(unsigned long ip, unsigned long parent, struct ftrace_ops *, struct pt_regs *)
{
	if (ip != (unsigned long)ftrace_kt_target)
		return;
	hits_a.ip = ip;
	hits_a.parent = parent;
	atomic_inc(&hits_a.count);
}

notrace void count_b(unsigned long ip, unsigned long parent, struct ftrace_ops *, struct pt_regs *)
{
	if (ip == (unsigned long)ftrace_kt_target)
		atomic_inc(&hits_b.count);
}

constinit struct ftrace_ops ops_a = { .func = count_a, .flags = FTRACE_OPS_FL_RECURSION_SAFE };
constinit struct ftrace_ops ops_b = { .func = count_b, .flags = FTRACE_OPS_FL_RECURSION_SAFE };

bool in_function(unsigned long addr, void *fn)
{
	unsigned long size, off;
	char name[KSYM_NAME_LEN];
	char *mod;
	return kallsyms_lookup(addr, &size, &off, &mod, name) && addr - off == (unsigned long)fn;
}

void reset_hits(void)
{
	atomic_set(&hits_a.count, 0);
	atomic_set(&hits_b.count, 0);
	hits_a.ip = hits_a.parent = 0;
}

void ftrace_records(struct ktest *t)
{
	const unsigned char *nop = ftrace_nop_replace();
	unsigned long n = 0, bad = 0, unordered = 0, prev = 0;

	KTEST_ASSERT(t, !ftrace_is_dead());
	mutex_lock(&ftrace_lock);
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		struct dyn_ftrace *rec = ftrace_rec_iter_record(it);
		n++;
		if (memcmp((const void *)rec->ip, nop, 5) != 0)
			bad++;
		/* The image's records come first, in ascending order. */
		if (rec->ip < (unsigned long)_etext) {
			if (rec->ip <= prev)
				unordered++;
			prev = rec->ip;
		}
	}
	mutex_unlock(&ftrace_lock);
	KTEST_EXPECT(t, n > 1000);
	KTEST_EXPECT_EQ(t, n, ftrace_update_tot_cnt);
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, unordered, 0);

	unsigned long ip = (unsigned long)ftrace_kt_target;
	KTEST_EXPECT_EQ(t, ftrace_location(ip), ip);
	KTEST_EXPECT_EQ(t, ftrace_location(ip + 2), ip);
	KTEST_EXPECT_EQ(t, ftrace_location(ip + 4), ip);
	KTEST_EXPECT_EQ(t, ftrace_location(ip + 5), 0);
	KTEST_EXPECT_EQ(t, ftrace_location_range(ip - 1, ip + 1), ip);
	KTEST_EXPECT_EQ(t, ftrace_text_reserved((void *)(ip + 3), (void *)(ip + 8)), 1);
	/* Functions built without entry calls have no record. */
	KTEST_EXPECT_EQ(t, ftrace_location((unsigned long)ftrace_location), 0);
	KTEST_EXPECT_EQ(t, ftrace_location((unsigned long)ftrace_stub), 0);
}

void ftrace_client_sees_caller(struct ktest *t)
{
	reset_hits();
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_a, (unsigned long)ftrace_kt_target, 0, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_a) == 0);
	KTEST_EXPECT_EQ(t, memcmp((const void *)ftrace_kt_target, ftrace_nop_replace(), 5) != 0, true);
	/* The only client is called straight from the trampoline. */
	KTEST_EXPECT_EQ(t, using_ftrace_ops_list_func(), false);
	KTEST_EXPECT_EQ(t, call_target(41), 42);
	KTEST_EXPECT_EQ(t, call_target(1), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_a.count), 2);
	KTEST_EXPECT_EQ(t, hits_a.ip, (unsigned long)ftrace_kt_target);
	KTEST_EXPECT(t, in_function(hits_a.parent, (void *)call_target));

	/* A second client: both are called through the list walker, each for its own selection. */
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_b, (unsigned long)ftrace_kt_target, 0, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_b) == 0);
	KTEST_EXPECT_EQ(t, using_ftrace_ops_list_func(), true);
	call_target(0);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_a.count), 3);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_b.count), 1);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_b), 0);
	KTEST_EXPECT_EQ(t, using_ftrace_ops_list_func(), false);

	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_a), 0);
	call_target(0);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_a.count), 3);
	KTEST_EXPECT_EQ(t, memcmp((const void *)ftrace_kt_target, ftrace_nop_replace(), 5), 0);

	/* Filter by address: errors for a non-site and for removing what is not there. */
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&ops_a, (unsigned long)ftrace_kt_target + 1, 0, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&ops_a, (unsigned long)ftrace_kt_outer, 1, 1), -ENOENT);
	ftrace_free_filter(&ops_a);
	ftrace_free_filter(&ops_b);
}

/* ---- private trampolines ---- */

constinit atomic_t inner_hits;
notrace void count_inner(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	if (ip == (unsigned long)ftrace_kt_inner)
		atomic_inc(&inner_hits);
}

constinit struct ftrace_ops ops_c = { .func = count_a, .flags = FTRACE_OPS_FL_RECURSION_SAFE };
constinit struct ftrace_ops ops_d = { .func = count_inner, .flags = FTRACE_OPS_FL_RECURSION_SAFE };

/* The target of the call a site holds (0 for anything else). */
unsigned long site_target(unsigned long ip)
{
	const unsigned char *p = (const unsigned char *)ip;
	s32 disp;
	if (p[0] != 0xe8)
		return 0;
	memcpy(&disp, p + 1, 4);
	return ip + 5 + (long)disp;
}

unsigned long rec_flags(unsigned long ip)
{
	unsigned long flags = ~0UL;
	mutex_lock(&ftrace_lock);
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		if (ftrace_rec_iter_record(it)->ip == ip)
			flags = ftrace_rec_iter_record(it)->flags;
	}
	mutex_unlock(&ftrace_lock);
	return flags;
}

/*
 * A site only one static client selects calls that client's own copy of the
 * trampoline, which calls its callback directly even while two clients
 * make the shared trampolines walk the list; a site two clients share goes
 * back to the shared one. The copy is kept for the client's next
 * registration.
 */
void ftrace_private_trampolines(struct ktest *t)
{
	const unsigned long target = (unsigned long)ftrace_kt_target, inner = (unsigned long)ftrace_kt_inner;

	reset_hits();
	atomic_set(&inner_hits, 0);
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_c, target, 0, 1) == 0);
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_d, inner, 0, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_c) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_d) == 0);
	unsigned long tramp_c = ops_c.trampoline, tramp_d = ops_d.trampoline;
	KTEST_ASSERT(t, tramp_c && tramp_d && tramp_c != tramp_d);
	KTEST_EXPECT(t, ops_c.flags & FTRACE_OPS_FL_ALLOC_TRAMP);
	KTEST_EXPECT_EQ(t, using_ftrace_ops_list_func(), true);
	KTEST_EXPECT_EQ(t, site_target(target), tramp_c);
	KTEST_EXPECT_EQ(t, site_target(inner), tramp_d);
	KTEST_EXPECT_EQ(t, rec_flags(target), FTRACE_FL_ENABLED | FTRACE_FL_TRAMP | FTRACE_FL_TRAMP_EN | 1);
	KTEST_EXPECT_EQ(t, is_ftrace_trampoline(tramp_c + 8), 1);
	KTEST_EXPECT_EQ(t, is_ftrace_trampoline(tramp_c + ops_c.trampoline_size), 0);
	KTEST_EXPECT_EQ(t, is_ftrace_trampoline((unsigned long)ftrace_caller), 0);
	KTEST_EXPECT_EQ(t, call_target(1), 2);
	KTEST_EXPECT_EQ(t, ftrace_kt_outer(2), 7);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_a.count), 1);
	KTEST_EXPECT_EQ(t, hits_a.ip, target);
	KTEST_EXPECT(t, in_function(hits_a.parent, (void *)call_target));
	KTEST_EXPECT_EQ(t, atomic_read(&inner_hits), 1);

	/* Shared with a second client: the shared trampoline and the list walker. */
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_b, target, 0, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_b) == 0);
	KTEST_EXPECT_EQ(t, site_target(target), (unsigned long)ftrace_caller);
	KTEST_EXPECT_EQ(t, rec_flags(target), FTRACE_FL_ENABLED | 2);
	call_target(1);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_a.count), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_b.count), 1);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_b), 0);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_d), 0);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_c), 0);
	KTEST_EXPECT_EQ(t, memcmp((const void *)target, ftrace_nop_replace(), 5), 0);
	KTEST_EXPECT_EQ(t, memcmp((const void *)inner, ftrace_nop_replace(), 5), 0);

	/* Registered again alone: the same copy, calling the client directly once more. */
	KTEST_ASSERT(t, register_ftrace_function(&ops_c) == 0);
	KTEST_EXPECT_EQ(t, ops_c.trampoline, tramp_c);
	KTEST_EXPECT_EQ(t, site_target(target), tramp_c);
	call_target(1);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_a.count), 3);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_c), 0);
	ftrace_free_filter(&ops_b);
	ftrace_free_filter(&ops_c);
	ftrace_free_filter(&ops_d);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

/* A register-saving client sends the traced function elsewhere. */
notrace void redirect(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *regs)
{
	if (ip == (unsigned long)ftrace_kt_victim && regs)
		regs->ip = (unsigned long)ftrace_kt_replacement;
}

constinit struct ftrace_ops ops_regs = { .func = redirect,
					 .flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_SAVE_REGS };

void ftrace_regs_client_redirects(struct ktest *t)
{
	volatile long arg = 7;

	KTEST_EXPECT_EQ(t, ftrace_kt_victim(arg), 107);
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_regs, (unsigned long)ftrace_kt_victim, 0, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_regs) == 0);
	KTEST_EXPECT_EQ(t, ftrace_kt_victim(arg), -7);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_regs), 0);
	KTEST_EXPECT_EQ(t, ftrace_kt_victim(arg), 107);
	ftrace_free_filter(&ops_regs);
}

/* ---- graph hooks ---- */

constinit int graph_entry_depth[2];
constinit int graph_ret_depth[2];
constinit atomic_t graph_entries;
constinit atomic_t graph_returns;
constinit unsigned long long graph_outer_duration;

int graph_entry(struct ftrace_graph_ent *e)
{
	if (e->func == (unsigned long)ftrace_kt_outer)
		graph_entry_depth[0] = e->depth;
	else if (e->func == (unsigned long)ftrace_kt_inner)
		graph_entry_depth[1] = e->depth;
	else
		return 0;
	atomic_inc(&graph_entries);
	return 1;
}

void graph_return(struct ftrace_graph_ret *r)
{
	if (r->func == (unsigned long)ftrace_kt_outer) {
		graph_ret_depth[0] = r->depth;
		graph_outer_duration = r->rettime - r->calltime;
	} else if (r->func == (unsigned long)ftrace_kt_inner) {
		graph_ret_depth[1] = r->depth;
	} else {
		return;
	}
	atomic_inc(&graph_returns);
}

void ftrace_graph_nesting(struct ktest *t)
{
	atomic_set(&graph_entries, 0);
	atomic_set(&graph_returns, 0);
	/* The graph hooks follow the global filter: only this suite's functions get a return hook. */
	KTEST_ASSERT(t, ftrace_set_filter(&global_ops, "ftrace_kt_*", 11, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_graph(graph_return, graph_entry) == 0);
	KTEST_EXPECT_EQ(t, register_ftrace_graph(graph_return, graph_entry), -EBUSY);
	int base = current->curr_ret_stack;
	long r = ftrace_kt_outer(5);
	unregister_ftrace_graph();
	/* The return value came back through the return hook intact. */
	KTEST_EXPECT_EQ(t, r, 16);
	KTEST_EXPECT_EQ(t, atomic_read(&graph_entries), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&graph_returns), 2);
	KTEST_EXPECT_EQ(t, graph_entry_depth[1], graph_entry_depth[0] + 1);
	KTEST_EXPECT_EQ(t, graph_ret_depth[0], graph_entry_depth[0]);
	KTEST_EXPECT_EQ(t, graph_ret_depth[1], graph_entry_depth[1]);
	KTEST_EXPECT(t, graph_outer_duration > 0);
	KTEST_EXPECT_EQ(t, current->curr_ret_stack, base);
	/* Off again: no hook is taken. */
	ftrace_kt_outer(1);
	KTEST_EXPECT_EQ(t, atomic_read(&graph_entries), 2);
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

/*
 * The "ftrace_enabled" switch takes the graph hooks with the calls: a
 * graph tracer registered while it is off hooks nothing until it is
 * switched on, and then hooks as if registered with it on; switched off
 * and on again while the graph tracer runs, the same.
 */
void ftrace_graph_follows_enabled_switch(struct ktest *t)
{
	static const struct {
		const char *name;
		int enabled; /* written to the switch before the call; -1: registers the graph tracer first */
		int entries; /* hooks taken by one call of the outer function */
	} steps[] = {
		{ "off", 0, 0 },
		{ "registered while off", -1, 0 },
		{ "switched on", 1, 2 },
		{ "switched off again", 0, 0 },
		{ "and on again", 1, 2 },
	};
	KTEST_ASSERT(t, ftrace_set_filter(&global_ops, "ftrace_kt_*", 11, 1) == 0);
	for (const auto &st : steps) {
		if (st.enabled < 0)
			KTEST_CASE_EQ(t, st.name, register_ftrace_graph(graph_return, graph_entry), 0);
		else
			KTEST_CASE_EQ(t, st.name, ftrace_enable_sysctl_value(st.enabled), 0);
		int entries = atomic_read(&graph_entries), returns = atomic_read(&graph_returns);
		long r = ftrace_kt_outer(5);
		KTEST_CASE_EQ(t, st.name, r, 16);
		KTEST_CASE_EQ(t, st.name, atomic_read(&graph_entries) - entries, st.entries);
		KTEST_CASE_EQ(t, st.name, atomic_read(&graph_returns) - returns, st.entries);
	}
	unregister_ftrace_graph();
	KTEST_EXPECT_EQ(t, ftrace_enable_sysctl_value(1), 0);
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

/*
 * A client that reads under RCU (FTRACE_OPS_FL_RCU) is not called where
 * RCU does not watch the processor, here an extended quiescent state
 * entered the way the idle loop enters it; out of it, it is called again.
 */
constinit atomic_t rcu_client_hits;
notrace void count_rcu_client(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	if (ip == (unsigned long)ftrace_kt_target)
		atomic_inc(&rcu_client_hits);
}
constinit struct ftrace_ops ops_rcu_client = { .func = count_rcu_client,
					       .flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_RCU };

void ftrace_rcu_client_not_called_in_idle(struct ktest *t)
{
	static const struct {
		const char *name;
		bool idle;
		bool with_other; /* a second client on the list: the walker calls both */
		int hits;
	} cases[] = {
		{ "alone, watched", false, false, 1 },
		{ "alone, idle", true, false, 0 },
		{ "with another, watched", false, true, 1 },
		{ "with another, idle", true, true, 0 },
	};
	KTEST_ASSERT(t, ftrace_set_filter(&ops_rcu_client, "ftrace_kt_target", 16, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_rcu_client) == 0);
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_b, (unsigned long)ftrace_kt_target, 0, 1) == 0);
	for (const auto &c : cases) {
		if (c.with_other)
			KTEST_CASE_EQ(t, c.name, register_ftrace_function(&ops_b), 0);
		atomic_set(&rcu_client_hits, 0);
		atomic_set(&hits_b.count, 0);
		unsigned long flags;
		local_irq_save(flags);
		if (c.idle)
			rcu_idle_enter();
		call_target(1);
		if (c.idle)
			rcu_idle_exit();
		local_irq_restore(flags);
		KTEST_CASE_EQ(t, c.name, atomic_read(&rcu_client_hits), c.hits);
		if (c.with_other) {
			/* The other client reads nothing under RCU: it is called either way. */
			KTEST_CASE_EQ(t, c.name, atomic_read(&hits_b.count), 1);
			KTEST_CASE_EQ(t, c.name, unregister_ftrace_function(&ops_b), 0);
		}
	}
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_rcu_client), 0);
	ftrace_free_filter(&ops_rcu_client);
	ftrace_free_filter(&ops_b);
}

/* "max_graph_depth" takes a depth the graph tracer can compare, and refuses what it cannot hold. */
void ftrace_graph_depth_file(struct ktest *t)
{
	static const struct {
		const char *text;
		long result;
		const char *after; /* the file's text afterwards */
	} cases[] = {
		{ "3\n", 2, "3\n" },
		{ "2147483647\n", 11, "2147483647\n" },
		{ "2147483648\n", -EINVAL, "2147483647\n" },
		{ "4294967297\n", -EINVAL, "2147483647\n" },
		{ "-1\n", -EINVAL, "2147483647\n" },
		{ "1x\n", -EINVAL, "2147483647\n" },
		{ "0\n", 2, "0\n" },
	};
	char buf[32];
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.text, ktest_tracefs::write("max_graph_depth", c.text), c.result);
		KTEST_CASE_EQ(t, c.text, strcmp(ktest_tracefs::read("max_graph_depth", buf, sizeof(buf)), c.after), 0);
	}
}

/* ---- graph return stack edges ---- */

constinit int edge_entry_depth[RECURSE_LEVELS];
constinit int edge_entries;
constinit int edge_returns;
constinit unsigned long edge_ret_levels; /* bit d: a return at depth d was reported */

int edge_entry(struct ftrace_graph_ent *e)
{
	if (e->func != (unsigned long)ftrace_kt_recurse)
		return 0;
	if (edge_entries < RECURSE_LEVELS)
		edge_entry_depth[edge_entries] = e->depth;
	edge_entries++;
	return 1;
}

void edge_return(struct ftrace_graph_ret *r)
{
	if (r->func != (unsigned long)ftrace_kt_recurse)
		return;
	edge_returns++;
	if (r->depth >= 0 && r->depth < 64)
		edge_ret_levels |= 1UL << r->depth;
}

/*
 * The return stack at its edges, calls nested deeper than it holds: the
 * outer 50 returns are hooked at depths 0 to 49, the deeper calls are
 * refused and counted as overruns, the unwinders' look-up finds the real
 * return address for every hooked level (the top one included), and the
 * stack is empty again afterwards. A function of "set_graph_notrace" at
 * the bottom is hooked without a return record and nothing under it is
 * hooked.
 */
void ftrace_graph_stack_edges(struct ktest *t)
{
	struct edge_case {
		const char *name;
		bool excluded;	/* ftrace_kt_recurse in "set_graph_notrace" */
		int hooked;	/* levels whose return goes through the return stack */
		int returns;	/* return callbacks */
		unsigned long overruns;
	};
	static const struct edge_case cases[] = {
		{ "deeper than the stack", false, FTRACE_RETFUNC_DEPTH, FTRACE_RETFUNC_DEPTH,
		  RECURSE_LEVELS - FTRACE_RETFUNC_DEPTH },
		{ "excluded at the bottom", true, 1, 0, 0 },
	};

	KTEST_ASSERT(t, ftrace_set_filter(&global_ops, "ftrace_kt_recurse", 17, 1) == 0);
	for (const auto &c : cases) {
		/* Added to the list and taken out again: what the boot put there stays. */
		if (c.excluded)
			KTEST_ASSERT(t, ktest_tracefs::write("set_graph_notrace", "ftrace_kt_recurse\n") > 0);
		edge_entries = edge_returns = 0;
		edge_ret_levels = 0;
		recurse_level = 0;
		KTEST_ASSERT(t, register_ftrace_graph(edge_return, edge_entry) == 0);
		int base = current->curr_ret_stack;
		unsigned long overrun = current->trace_overrun;
		long r = ftrace_kt_recurse(RECURSE_LEVELS - 1);
		int after = current->curr_ret_stack;
		overrun = current->trace_overrun - overrun;
		unregister_ftrace_graph();
		if (c.excluded)
			KTEST_CASE_EQ(t, c.name, ktest_tracefs::write("set_graph_notrace", "!ftrace_kt_recurse\n") > 0, 1);

		KTEST_CASE_EQ(t, c.name, base, -1);
		KTEST_CASE_EQ(t, c.name, after, -1);
		KTEST_CASE_EQ(t, c.name, r, RECURSE_LEVELS - 1);
		KTEST_CASE_EQ(t, c.name, recurse_level, RECURSE_LEVELS);
		KTEST_CASE_EQ(t, c.name, edge_entries, RECURSE_LEVELS);
		KTEST_CASE_EQ(t, c.name, edge_returns, c.returns);
		KTEST_CASE_EQ(t, c.name, overrun, c.overruns);
		unsigned long levels = c.returns ? (1UL << c.returns) - 1 : 0;
		KTEST_CASE_EQ(t, c.name, edge_ret_levels, levels);
		int wrong_depth = -1, wrong_slot = -1, wrong_lookup = -1;
		for (int l = 0; l < RECURSE_LEVELS; l++) {
			/* Entry depth: one more than the top, which stays put once the stack is full. */
			int depth = c.excluded ? (l ? 1 - 65536 : 0) : (l < c.hooked ? l : c.hooked);
			if (edge_entry_depth[l] != depth && wrong_depth < 0)
				wrong_depth = l;
			bool hooked = l < c.hooked;
			if ((recurse_slot[l] == (unsigned long)return_to_handler) != hooked && wrong_slot < 0)
				wrong_slot = l;
			/* The real return: into the recursion, or (outermost) into this case. */
			void *caller = l ? (void *)ftrace_kt_recurse : (void *)ftrace_graph_stack_edges;
			if (!in_function(recurse_seen[l], caller) && wrong_lookup < 0)
				wrong_lookup = l;
		}
		KTEST_CASE_EQ(t, c.name, wrong_depth, -1);
		KTEST_CASE_EQ(t, c.name, wrong_slot, -1);
		KTEST_CASE_EQ(t, c.name, wrong_lookup, -1);
	}
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

/*
 * Return stacks: graph tracing gives every thread one and each online
 * processor's idle task its processor's; a task forked while it is active
 * starts on an empty stack of its own (never its parent's) and is traced
 * on it; one forked while it is off gets none; freeing a task takes its
 * stack away.
 */
void ftrace_graph_task_stacks(struct ktest *t)
{
	KTEST_ASSERT(t, ftrace_set_filter(&global_ops, "ftrace_kt_*", 11, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_graph(graph_return, graph_entry) == 0);
	KTEST_EXPECT(t, current->ret_stack != nullptr);
	int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *idle = idle_task(cpu);
		KTEST_CASE_EQ(t, "idle stack", idle->ret_stack != nullptr && idle->ret_stack == per_cpu(idle_ret_stack, cpu),
			      1);
	}

	static const bool active[] = { true, false };
	for (bool on : active) {
		if (!on)
			unregister_ftrace_graph();
		struct ftrace_ret_stack *child_stack = nullptr;
		int child_depth = -1, child_entries = -1;
		int code = ktest_child::run_in_child([&]() {
			child_stack = current->ret_stack;
			child_depth = current->curr_ret_stack;
			int before = atomic_read(&graph_entries);
			ftrace_kt_outer(1);
			child_entries = atomic_read(&graph_entries) - before;
			return 0;
		});
		const char *name = on ? "forked while active" : "forked while off";
		KTEST_CASE_EQ(t, name, code, 0);
		KTEST_CASE_EQ(t, name, child_stack != nullptr, on);
		KTEST_CASE_EQ(t, name, child_stack != current->ret_stack, 1);
		KTEST_CASE_EQ(t, name, child_depth, -1);
		KTEST_CASE_EQ(t, name, child_entries, on ? 2 : 0);
	}

	/* A task record made and freed the way fork makes and frees one. */
	auto *fake = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	KTEST_ASSERT(t, fake);
	KTEST_ASSERT(t, register_ftrace_graph(graph_return, graph_entry) == 0);
	fake->ret_stack = current->ret_stack;
	ftrace_graph_init_task(fake);
	KTEST_EXPECT(t, fake->ret_stack != nullptr && fake->ret_stack != current->ret_stack);
	unregister_ftrace_graph();
	ftrace_graph_exit_task(fake);
	KTEST_EXPECT(t, fake->ret_stack == nullptr);
	kfree(fake);
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

/*
 * Tasks forked while graph tracing starts: one whose fork had begun
 * before the start but joined the task list after the start's walk over
 * all tasks still gets a stack. A forker keeps making short threads while
 * the graph tracer is started and stopped; every thread that begins to
 * run once the start has returned must have its stack.
 */
constinit atomic_t fork_race_started;
constinit atomic_t fork_race_stackless;
constinit atomic_t fork_race_live;
constinit int fork_race_graph_on;

int fork_race_child(void *)
{
	atomic_inc(&fork_race_started);
	if (READ_ONCE(fork_race_graph_on) && !current->ret_stack)
		atomic_inc(&fork_race_stackless);
	atomic_dec(&fork_race_live);
	do_exit(0);
}

/*
 * Forks by itself (threads of its own, reaped as they end), so forks run on
 * several processors at once. A few children at a time: unbounded, a host
 * stall of the test thread let the forkers fill memory with children
 * waiting to run or to be freed, and the boot ran out of memory.
 */
int fork_race_forker(void *)
{
	while (!kthread_should_stop()) {
		if (atomic_read(&fork_race_live) >= 16) {
			usleep_range(50, 100);
			continue;
		}
		atomic_inc(&fork_race_live);
		if (kernel_thread(fork_race_child, nullptr, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES) <= 0) {
			atomic_dec(&fork_race_live);
			schedule();
		}
	}
	return 0;
}

void ftrace_graph_fork_during_start(struct ktest *t)
{
	constexpr int ROUNDS = 40;
	struct task_struct *forker[3] = {};

	KTEST_ASSERT(t, ftrace_set_filter(&global_ops, "ftrace_kt_*", 11, 1) == 0);
	atomic_set(&fork_race_started, 0);
	atomic_set(&fork_race_stackless, 0);
	atomic_set(&fork_race_live, 0);
	for (auto &f : forker) {
		f = kthread_run(fork_race_forker, nullptr, "ftrace_kt_forker");
		KTEST_ASSERT(t, !IS_ERR(f));
	}
	int rounds = 0;
	for (; rounds < ROUNDS; rounds++) {
		if (register_ftrace_graph(graph_return, graph_entry))
			break;
		WRITE_ONCE(fork_race_graph_on, 1);
		msleep(3);
		WRITE_ONCE(fork_race_graph_on, 0);
		unregister_ftrace_graph();
		msleep(1);
	}
	for (auto f : forker)
		kthread_stop(f);
	KTEST_EXPECT_EQ(t, rounds, ROUNDS);
	KTEST_EXPECT(t, atomic_read(&fork_race_started) > ROUNDS);
	KTEST_EXPECT_EQ(t, atomic_read(&fork_race_stackless), 0);
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

/*
 * The task that hibernates the machine is not graph-traced between the
 * preparation and the end of hibernation; other power events change
 * nothing, and the pause is undone exactly once.
 */
void ftrace_graph_paused_for_hibernation(struct ktest *t)
{
	static const struct {
		unsigned long state;
		int entries; /* hooks taken by one call of the outer function afterwards */
	} steps[] = {
		{ PM_EV_SUSPEND_PREPARE, 2 },
		{ PM_EV_HIBERNATE_PREPARE, 0 },
		{ PM_EV_SUSPEND_POST, 0 },
		{ PM_EV_HIBERNATE_POST, 2 },
		{ PM_EV_RESTORE_PREPARE, 2 },
	};
	int pause = current->tracing_graph_pause;
	KTEST_ASSERT(t, ftrace_set_filter(&global_ops, "ftrace_kt_*", 11, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_graph(graph_return, graph_entry) == 0);
	for (const auto &st : steps) {
		char name[24];
		snprintf(name, sizeof(name), "event %lu", st.state);
		KTEST_CASE_EQ(t, name, ftrace_suspend_notifier_call(nullptr, st.state, nullptr), 0);
		int before = atomic_read(&graph_entries);
		ftrace_kt_outer(1);
		KTEST_CASE_EQ(t, name, atomic_read(&graph_entries) - before, st.entries);
	}
	unregister_ftrace_graph();
	KTEST_EXPECT_EQ(t, current->tracing_graph_pause, pause);
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

/* ---- filter words ---- */

void ftrace_filter_words_refused(struct ktest *t)
{
	static const struct {
		const char *word;
		int enable;
		int err;
	} cases[] = {
		{ "no_such_function_anywhere", 1, -EINVAL },
		{ "ftrace_kt_nomatch*", 1, -EINVAL },
		{ "*_no_such_suffix", 1, -EINVAL },
		{ "ftrace_kt_target:no_such_command", 1, -EINVAL },
		{ "ftrace_kt_target:traceoff", 0, -EINVAL },
		{ "ftrace_kt_target:traceoff:12abc", 1, -EINVAL },
		{ ":mod:no_such_module", 1, -EINVAL },
		{ "ftrace_kt_*:mod:", 1, -EINVAL },
		{ "ftrace_kt_target", 1, 0 },
		{ "ftrace_kt_tar*", 1, 0 },
		{ "*_kt_outer", 1, 0 },
		{ "*kt_inn*", 1, 0 },
		{ "ftrace_kt_*:mod:!", 1, 0 },
		{ "!ftrace_kt_target", 1, 0 },
	};
	struct ftrace_hash *hash = alloc_ftrace_hash(4);

	KTEST_ASSERT(t, hash);
	for (const auto &c : cases) {
		char word[64];
		strscpy(word, c.word, sizeof(word));
		KTEST_CASE_EQ(t, c.word, ftrace_filter_word(hash, word, c.enable), c.err);
	}
	/* What the accepted words left: the image's ftrace_kt_ functions but the target, removed last. */
	KTEST_EXPECT(t, !ftrace_lookup_ip(hash, (unsigned long)ftrace_kt_target));
	KTEST_EXPECT(t, ftrace_lookup_ip(hash, (unsigned long)ftrace_kt_outer));
	KTEST_EXPECT(t, ftrace_lookup_ip(hash, (unsigned long)ftrace_kt_inner));
	KTEST_EXPECT(t, ftrace_lookup_ip(hash, (unsigned long)ftrace_kt_victim));
	free_ftrace_hash(hash);
}

/*
 * A filter file takes any word a full symbol name with a module
 * restriction or a command makes (up to the symbol table's longest form
 * and its stars), added and then removed through the file; a longer word
 * is refused and leaves the set as it was.
 */
void ftrace_filter_long_words(struct ktest *t)
{
#define LONG_NAME "ftrace_kt_a_function_whose_name_is_long_enough_that_a_filter_word_naming_it_with_a_module_restriction_runs_past_128_characters"
	static const struct {
		const char *word;
		int flags;
		long result; /* of the write: the bytes taken, or the error */
		bool listed; /* the long-named function is in the filter afterwards */
	} cases[] = {
		{ LONG_NAME ":mod:!\n", O_WRONLY | O_TRUNC, (long)sizeof(LONG_NAME ":mod:!\n") - 1, true },
		{ "!" LONG_NAME ":mod:!\n", O_WRONLY, (long)sizeof("!" LONG_NAME ":mod:!\n") - 1, false },
		{ LONG_NAME ":mod:!\n", O_WRONLY, (long)sizeof(LONG_NAME ":mod:!\n") - 1, true },
		{ "!" LONG_NAME "**************************************************************************************************************************\n",
		  O_WRONLY, -EINVAL, true },
	};
	static_assert(sizeof(LONG_NAME) - 1 < KSYM_NAME_LEN, "the symbol table keeps the whole name");
#undef LONG_NAME
	auto fn = reinterpret_cast<unsigned long>(ftrace_kt_a_function_whose_name_is_long_enough_that_a_filter_word_naming_it_with_a_module_restriction_runs_past_128_characters);
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.word, ktest_tracefs::write("set_ftrace_filter", c.word, c.flags), c.result);
		KTEST_CASE_EQ(t, c.word, ftrace_lookup_ip(global_ops.func_hash->filter_hash, fn) != nullptr, c.listed);
	}
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
}

/* ---- the text after tracing everything ---- */

u64 text_sum(void)
{
	u64 h = 0xcbf29ce484222325ULL;
	for (const unsigned char *p = (const unsigned char *)_stext; p < (const unsigned char *)_etext; p++)
		h = (h ^ *p) * 0x100000001b3ULL;
	return h;
}

constinit atomic_t all_hits;
/* Not traced itself: called for every function, it would call itself. */
notrace void count_all(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *) { atomic_inc(&all_hits); }
constinit struct ftrace_ops ops_all = { .func = count_all, .flags = FTRACE_OPS_FL_RECURSION_SAFE };
constinit struct ftrace_ops ops_all_regs = { .func = count_all,
					     .flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_SAVE_REGS };

void ftrace_text_restored(struct ktest *t)
{
	u64 before = text_sum();

	{
		atomic_set(&all_hits, 0);
		KTEST_ASSERT(t, register_ftrace_function(&ops_all) == 0);
		/* A second client moves the sites it shares to the register-saving trampoline. */
		KTEST_ASSERT(t, ftrace_set_filter(&ops_all_regs, "ftrace_kt_*", 11, 1) == 0);
		KTEST_ASSERT(t, register_ftrace_function(&ops_all_regs) == 0);
		call_target(1);
		schedule();
		KTEST_EXPECT(t, atomic_read(&all_hits) > 2);
		KTEST_EXPECT(t, text_sum() != before);
		KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_all_regs), 0);
		KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_all), 0);
		ftrace_free_filter(&ops_all_regs);
		KTEST_EXPECT_EQ(t, text_sum(), before);
	}
	KTEST_EXPECT(t, !ftrace_is_dead());
}

/* ---- switching while every processor runs the traced functions ---- */

struct busy_caller {
	struct task_struct *task;
	unsigned long calls;
};

constinit struct busy_caller busy[NR_CPUS];
constinit atomic_t busy_hits;

notrace void count_busy(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	atomic_inc(&busy_hits);
}

/*
 * The busy client is allocated at run time: unregistering such a client
 * waits until every processor has scheduled, so no caller reaches it
 * afterwards. (A client in the image's data is called directly and may
 * still be reached by a task preempted in that call.)
 */
constinit struct ftrace_ops *busy_ops;

/* Calls into every site the client selects, without sleeping: preempted only, now and then inside them. */
int busy_fn(void *data)
{
	auto *b = static_cast<struct busy_caller *>(data);

	while (!kthread_should_stop()) {
		call_target(1);
		ftrace_kt_outer(2);
		ftrace_kt_victim(3);
		WRITE_ONCE(b->calls, b->calls + 1);
	}
	return 0;
}

/* Waits (yielding) until cond holds; false after ten seconds (a generous bound for a busy host): a caller that stopped moving. */
template <typename Cond> bool wait_for(Cond cond)
{
	u64 start = local_clock();

	while (!cond()) {
		if (local_clock() - start > 10000000000ULL)
			return false;
		schedule();
	}
	return true;
}

/* Every caller has made some calls since snap was taken. */
bool all_callers_moved(const unsigned long *snap)
{
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if (READ_ONCE(busy[cpu].calls) == snap[cpu])
			return false;
	}
	return true;
}

void snap_callers(unsigned long *snap)
{
	unsigned int cpu;

	for_each_online_cpu(cpu)
		snap[cpu] = READ_ONCE(busy[cpu].calls);
}

void ftrace_switch_while_busy(struct ktest *t)
{
	static unsigned long snap[NR_CPUS];
	u64 before = text_sum();
	unsigned int cpu;
	int rounds = 0, traced_rounds = 0, quiet_rounds = 0;
	bool moving = true;

	busy_ops = static_cast<struct ftrace_ops *>(kzalloc(sizeof(struct ftrace_ops), GFP_KERNEL));
	KTEST_ASSERT(t, busy_ops);
	busy_ops->func = count_busy;
	busy_ops->flags = FTRACE_OPS_FL_RECURSION_SAFE;
	KTEST_ASSERT(t, ftrace_set_filter(busy_ops, "ftrace_kt_*", 11, 1) == 0);
	for_each_online_cpu(cpu) {
		busy[cpu].calls = 0;
		busy[cpu].task = kthread_create_on_cpu(busy_fn, &busy[cpu], cpu, "ktest-ftrace/%u");
		KTEST_ASSERT(t, !IS_ERR(busy[cpu].task));
		wake_up_process(busy[cpu].task);
	}
	snap_callers(snap);
	KTEST_EXPECT(t, wait_for([] { return all_callers_moved(snap); }));

	for (; rounds < 40 && moving; rounds++) {
		KTEST_ASSERT(t, register_ftrace_function(busy_ops) == 0);
		int seen = atomic_read(&busy_hits);
		if (wait_for([seen] { return atomic_read(&busy_hits) != seen; }))
			traced_rounds++;
		KTEST_ASSERT(t, unregister_ftrace_function(busy_ops) == 0);
		/* Once unregistering returned, no caller reaches the client any more. */
		seen = atomic_read(&busy_hits);
		snap_callers(snap);
		moving = wait_for([] { return all_callers_moved(snap); });
		if (atomic_read(&busy_hits) == seen)
			quiet_rounds++;
	}
	/* A caller stuck in a site (a breakpoint left behind) never returns: it is left where it is. */
	KTEST_EXPECT(t, moving);
	for_each_online_cpu(cpu) {
		if (moving)
			kthread_stop(busy[cpu].task);
		busy[cpu].task = nullptr;
	}
	KTEST_EXPECT_EQ(t, traced_rounds, rounds);
	KTEST_EXPECT_EQ(t, quiet_rounds, rounds);
	KTEST_EXPECT_EQ(t, text_sum(), before);
	KTEST_EXPECT(t, !ftrace_is_dead());
	ftrace_free_filter(busy_ops);
	kfree(busy_ops);
	busy_ops = nullptr;
}

/*
 * Retargeting a trampoline writes through text_poke's alias slots, which
 * kprobes and the lock prefixes use too: while another writer holds
 * text_mutex, a registration waits for it instead of remapping the slots
 * under that writer.
 */
constinit struct ftrace_ops ops_poke = { .func = count_a, .flags = FTRACE_OPS_FL_RECURSION_SAFE };
constinit int poke_register_ret = -1;
constinit int poke_registered;

int register_ops_poke(void *)
{
	poke_register_ret = register_ftrace_function(&ops_poke);
	__atomic_store_n(&poke_registered, 1, __ATOMIC_RELEASE);
	return 0;
}

void ftrace_updates_wait_for_text_mutex(struct ktest *t)
{
	poke_registered = 0;
	poke_register_ret = -1;
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_poke, (unsigned long)ftrace_kt_target, 0, 1) == 0);

	mutex_lock(&text_mutex);
	struct task_struct *reg = kthread_run(register_ops_poke, nullptr, "ktest-ftrace-poke");
	if (IS_ERR(reg)) {
		mutex_unlock(&text_mutex);
		KTEST_ASSERT(t, !IS_ERR(reg));
	}
	msleep(200);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&poke_registered, __ATOMIC_ACQUIRE), 0);
	mutex_unlock(&text_mutex);

	KTEST_EXPECT(t, wait_for([] { return __atomic_load_n(&poke_registered, __ATOMIC_ACQUIRE) != 0; }));
	KTEST_EXPECT_EQ(t, poke_register_ret, 0);
	reset_hits();
	KTEST_EXPECT_EQ(t, call_target(1), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&hits_a.count), 1);
	if (poke_register_ret == 0)
		KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_poke), 0);
	ftrace_free_filter(&ops_poke);
}

int sched_switch_probes(void)
{
	int n = 0;

	preempt_disable();
	struct tracepoint_func *it = __atomic_load_n(&__tracepoint_sched_switch.funcs, __ATOMIC_ACQUIRE);
	for (; it && it->func; it++)
		n++;
	preempt_enable();
	return n;
}

long write_str(const char *path, const char *text)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long ret = __kernel_write(f, text, strlen(text), &pos);
	filp_close(f, nullptr);
	/* The last put is deferred: the file's hold on its array goes with it. */
	ktest_vfs::settle();
	return ret;
}

/* Function probes on ftrace_kt_target: hits of kind a by data (1 or 2), and of kind b. */
atomic_t probe_a_hits[3], probe_b_hits;

notrace void probe_a(unsigned long, unsigned long, void **data)
{
	long i = (long)*data;
	if (i >= 1 && i <= 2)
		atomic_inc(&probe_a_hits[i]);
}

notrace void probe_b(unsigned long, unsigned long, void **)
{
	atomic_inc(&probe_b_hits);
}

constinit struct ftrace_probe_ops probe_a_ops = { .func = probe_a, .init = nullptr, .free = nullptr, .print = nullptr };
constinit struct ftrace_probe_ops probe_b_ops = { .func = probe_b, .init = nullptr, .free = nullptr, .print = nullptr };

int kt_cmd(struct ftrace_hash *, char *, char *, char *, int)
{
	return 0;
}

/*
 * Removing function probes: by kind and data, by kind, or all on the
 * functions a glob selects; each form leaves the others' probes firing.
 * Commands come and go by name.
 */
void ftrace_probe_removal(struct ktest *t)
{
	char glob[32];
	auto g = [&glob]() { strscpy(glob, "ftrace_kt_targ*", sizeof(glob)); return glob; };
	auto hits = [](int a1, int a2, int b) {
		return atomic_read(&probe_a_hits[1]) == a1 && atomic_read(&probe_a_hits[2]) == a2 &&
		       atomic_read(&probe_b_hits) == b;
	};

	unsigned long flags0 = rec_flags((unsigned long)ftrace_kt_target);

	for (auto &h : probe_a_hits)
		atomic_set(&h, 0);
	atomic_set(&probe_b_hits, 0);
	KTEST_ASSERT(t, register_ftrace_function_probe(g(), &probe_a_ops, (void *)1L) == 1);
	KTEST_ASSERT(t, register_ftrace_function_probe(g(), &probe_a_ops, (void *)2L) == 1);
	KTEST_ASSERT(t, register_ftrace_function_probe(g(), &probe_b_ops, nullptr) == 1);
	call_target(1);
	KTEST_EXPECT(t, hits(1, 1, 1));
	unregister_ftrace_function_probe(g(), &probe_a_ops, (void *)1L);
	call_target(1);
	KTEST_EXPECT(t, hits(1, 2, 2));
	/* Another glob selects none of them: nothing goes. */
	strscpy(glob, "ftrace_kt_outer", sizeof(glob));
	unregister_ftrace_function_probe_all(glob);
	call_target(1);
	KTEST_EXPECT(t, hits(1, 3, 3));
	unregister_ftrace_function_probe_func(g(), &probe_b_ops);
	call_target(1);
	KTEST_EXPECT(t, hits(1, 4, 3));
	KTEST_ASSERT(t, register_ftrace_function_probe(g(), &probe_b_ops, nullptr) == 1);
	unregister_ftrace_function_probe_all(g());
	call_target(1);
	KTEST_EXPECT(t, hits(1, 4, 3));
	/* The probes' client gave the site back. */
	KTEST_EXPECT_EQ(t, rec_flags((unsigned long)ftrace_kt_target), flags0);

	static struct ftrace_func_command cmd = { LIST_HEAD_INIT(cmd.list), "kt_cmd", kt_cmd };
	KTEST_EXPECT_EQ(t, register_ftrace_command(&cmd), 0);
	KTEST_EXPECT_EQ(t, register_ftrace_command(&cmd), -EBUSY);
	KTEST_EXPECT_EQ(t, unregister_ftrace_command(&cmd), 0);
	KTEST_EXPECT_EQ(t, unregister_ftrace_command(&cmd), -ENODEV);
}

/* Probes on the fan functions: their kind's init and free calls, and their hits. */
atomic_t fan_inits, fan_frees, fan_hits;

notrace int fan_init(struct ftrace_probe_ops *, unsigned long, void **)
{
	atomic_inc(&fan_inits);
	return 0;
}
notrace void fan_free(struct ftrace_probe_ops *, unsigned long, void **) { atomic_inc(&fan_frees); }
notrace void fan_probe(unsigned long, unsigned long, void **) { atomic_inc(&fan_hits); }

constinit struct ftrace_probe_ops fan_ops = { .func = fan_probe, .init = fan_init, .free = fan_free, .print = nullptr };

/* The probe lines of set_ftrace_filter on fan functions. */
int fan_probe_lines(struct ktest *t)
{
	constexpr size_t SIZE = 32768;
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	if (!buf) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the listing");
		return -1;
	}
	ktest_tracefs::read("set_ftrace_filter", buf, SIZE);
	int lines = 0;
	for (const char *p = buf; (p = strstr(p, "ftrace_probe_fan_")); p++)
		lines += (p == buf || p[-1] == '\n') && strchr(p, ':') && strchr(p, ':') < strchr(p, '\n');
	kfree(buf);
	return lines;
}

/*
 * One removal takes every probe its glob selects, however many: each is
 * freed through its kind once, stops firing and leaves the listing, and
 * the sites are given back.
 */
void ftrace_probe_removal_frees_all(struct ktest *t)
{
	constexpr int N = (int)ARRAY_SIZE(ftrace_probe_fan);
	char glob[32];
	auto g = [&glob]() { strscpy(glob, "ftrace_probe_fan_*", sizeof(glob)); return glob; };
	auto call_all = []() {
		long sum = 0;
		for (auto fn : ftrace_probe_fan)
			sum += fn(0);
		return sum;
	};
	unsigned long flags0 = rec_flags((unsigned long)ftrace_probe_fan[0]);
	unsigned long flags_last = rec_flags((unsigned long)ftrace_probe_fan[N - 1]);

	atomic_set(&fan_inits, 0);
	atomic_set(&fan_frees, 0);
	atomic_set(&fan_hits, 0);
	KTEST_ASSERT(t, register_ftrace_function_probe(g(), &fan_ops, nullptr) == N);
	KTEST_EXPECT_EQ(t, atomic_read(&fan_inits), N);
	call_all();
	KTEST_EXPECT_EQ(t, atomic_read(&fan_hits), N);
	KTEST_EXPECT_EQ(t, fan_probe_lines(t), N);

	unregister_ftrace_function_probe_func(g(), &fan_ops);
	KTEST_EXPECT_EQ(t, atomic_read(&fan_frees), N);
	call_all();
	KTEST_EXPECT_EQ(t, atomic_read(&fan_hits), N);
	KTEST_EXPECT_EQ(t, fan_probe_lines(t), 0);
	KTEST_EXPECT_EQ(t, rec_flags((unsigned long)ftrace_probe_fan[0]), flags0);
	KTEST_EXPECT_EQ(t, rec_flags((unsigned long)ftrace_probe_fan[N - 1]), flags_last);
	/* Nothing was left over for a later removal to free again. */
	unregister_ftrace_function_probe_all(g());
	KTEST_EXPECT_EQ(t, atomic_read(&fan_frees), N);
}

/* Up to size bytes of an open listing file from its position, read piece bytes at a time. */
long read_pieces(struct file *f, char *buf, long size, long piece)
{
	ktest_user::KernelAccess ka;
	long got = 0, n;

	while (got < size && (n = vfs_read(f, buf + got, (size_t)min(piece, size - got), &f->f_pos)) > 0)
		got += n;
	return got;
}

/*
 * The text of a listing file read whole (at most size bytes): the same
 * when read in small pieces, and from any offset reached by a seek,
 * forward or back, the bytes that stand at that offset.
 */
void expect_listing_reads(struct ktest *t, const char *name, long size)
{
	auto *whole = static_cast<char *>(vmalloc((unsigned long)size));
	auto *part = static_cast<char *>(vmalloc((unsigned long)size));
	struct file *f = ktest_tracefs::open(name, O_RDONLY);
	KTEST_ASSERT(t, whole && part && !IS_ERR(f));
	long len = read_pieces(f, whole, size, size);
	fput(f);
	KTEST_CASE_EQ(t, name, (bool)(len > 0), true);

	static const long pieces[] = { 1, 3, 7, 13, 100 };
	for (long piece : pieces) {
		f = ktest_tracefs::open(name, O_RDONLY);
		KTEST_ASSERT(t, !IS_ERR(f));
		long got = read_pieces(f, part, len, piece);
		fput(f);
		KTEST_CASE_EQ(t, name, got, len);
		KTEST_CASE_EQ(t, name, (bool)(!memcmp(part, whole, (size_t)len)), true);
	}

	/* Forward, into the middle of lines, to the end, and back again. */
	const long offsets[] = { len / 3, len / 3 + 5, len - 40, len - 1, len / 2, 1, 0, len - 2, 17 };
	f = ktest_tracefs::open(name, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	for (long off : offsets) {
		if (off < 0 || off >= len)
			continue;
		KTEST_CASE_EQ(t, name, (long)vfs_llseek(f, off, SEEK_SET), off);
		long want = min(len - off, 24L);
		long got = read_pieces(f, part, want, 5);
		KTEST_CASE_EQ(t, name, got, want);
		KTEST_CASE_EQ(t, name, (bool)(!memcmp(part, whole + off, (size_t)want)), true);
	}
	fput(f);
	ktest_vfs::settle();
	vfree(whole);
	vfree(part);
}

/*
 * Listing the filter file: the chosen functions (or the one line of an
 * empty filter) and then the function probes, read whole, in pieces and
 * after seeks; the probes' lines come last whichever way the file is read.
 */
void ftrace_filter_listing_positions(struct ktest *t)
{
	char glob[32];
	auto g = [&glob](const char *text) { strscpy(glob, text, sizeof(glob)); return glob; };

	KTEST_ASSERT(t, register_ftrace_function_probe(g("ftrace_kt_targ*"), &probe_a_ops, (void *)1L) == 1);
	KTEST_ASSERT(t, register_ftrace_function_probe(g("ftrace_kt_targ*"), &probe_a_ops, (void *)2L) == 1);
	KTEST_ASSERT(t, register_ftrace_function_probe(g("ftrace_kt_outer"), &probe_b_ops, nullptr) == 1);

	static const struct {
		const char *filter;
		const char *first_line;
	} cases[] = {
		{ "", "#### all functions enabled ####\n" },
		{ "ftrace_kt_*", nullptr },
	};
	char buf[2048];
	for (const auto &c : cases) {
		int len = (int)strlen(c.filter);
		KTEST_ASSERT(t, ftrace_set_global_filter(len ? c.filter : nullptr, len, 1) == 0);
		long n;
		{
			struct file *f = ktest_tracefs::open("set_ftrace_filter", O_RDONLY);
			KTEST_ASSERT(t, !IS_ERR(f));
			n = read_pieces(f, buf, sizeof(buf) - 1, sizeof(buf) - 1);
			fput(f);
			ktest_vfs::settle();
		}
		buf[n < 0 ? 0 : n] = 0;
		if (c.first_line) {
			KTEST_CASE_EQ(t, c.filter, (bool)(!strncmp(buf, c.first_line, strlen(c.first_line))), true);
		} else {
			const char *lines[] = { "ftrace_kt_target\n", "ftrace_kt_outer\n", "ftrace_kt_inner\n" };
			for (const char *l : lines)
				KTEST_CASE_EQ(t, l, (bool)(strstr(buf, l) != nullptr), true);
		}
		/* Three probe lines ("function:callback..."), after every function line. */
		KTEST_CASE_EQ(t, c.filter, (bool)(strstr(buf, "\nftrace_kt_target:") && strstr(buf, "\nftrace_kt_outer:")),
			      true);
		int probes = 0, ours = 0, after_probe = 0;
		for (const char *p = buf; *p;) {
			const char *end = strchr(p, '\n');
			KTEST_ASSERT(t, end);
			const char *colon = strchr(p, ':');
			if (colon && colon < end) {
				probes++;
				ours += !strncmp(p, "ftrace_kt_target:", 17) || !strncmp(p, "ftrace_kt_outer:", 16);
			} else if (probes) {
				after_probe++;
			}
			p = end + 1;
		}
		KTEST_CASE_EQ(t, c.filter, ours, 3);
		KTEST_CASE_EQ(t, c.filter, after_probe, 0);
		expect_listing_reads(t, "set_ftrace_filter", n);
	}
	KTEST_EXPECT_EQ(t, ftrace_set_global_filter(nullptr, 0, 1), 0);
	unregister_ftrace_function_probe_all(g("*"));

	/* The list of every function: a long file whose reads in pieces restart among the records. */
	expect_listing_reads(t, "available_filter_functions", 32768);
}

/* Stopping the top level nests; recording comes back with the last start only. */
void ftrace_tracing_stop_nests(struct ktest *t)
{
	int base = is_tracing_stopped();
	KTEST_ASSERT(t, base == 0);
	int was_on = !!ring_buffer_record_is_on(global_trace.trace_buffer.buffer);

	tracing_stop();
	tracing_stop();
	KTEST_EXPECT_EQ(t, is_tracing_stopped(), 2);
	KTEST_EXPECT(t, !ring_buffer_record_is_on(global_trace.trace_buffer.buffer));
	tracing_start();
	KTEST_EXPECT_EQ(t, is_tracing_stopped(), 1);
	KTEST_EXPECT(t, !ring_buffer_record_is_on(global_trace.trace_buffer.buffer));
	tracing_start();
	KTEST_EXPECT_EQ(t, is_tracing_stopped(), 0);
	KTEST_EXPECT_EQ(t, !!ring_buffer_record_is_on(global_trace.trace_buffer.buffer), was_on);
}

/* Kernel code switching top-level events by system and name: a table of names, then the switch seen by the tracepoint. */
void events_set_by_name(struct ktest *t)
{
	static const struct {
		const char *system, *event;
		int want;
	} cases[] = {
		{ "no_such_system", nullptr, -EINVAL },
		{ "sched", "no_such_event", -EINVAL },
		{ nullptr, "no_such_event", -EINVAL },
		{ "sched", "sched_switch", 0 },
		{ nullptr, "sched_switch", 0 },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, trace_set_clr_event(c.system, c.event, 0), c.want);

	int before = sched_switch_probes();
	KTEST_EXPECT_EQ(t, trace_set_clr_event("sched", "sched_switch", 1), 0);
	/* The event's probe, and the command-line recorder with it. */
	KTEST_EXPECT(t, sched_switch_probes() > before);
	KTEST_EXPECT_EQ(t, trace_set_clr_event("sched", nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, sched_switch_probes(), before);
}

/* A probe on an entry site: what its handlers saw. */
struct entry_probe_seen {
	int pre, pre2, post, ret;
	unsigned long ip, di, ax;
};
constinit struct entry_probe_seen eps;
constinit atomic_t victim_client_hits;

int entry_pre(struct kprobe *, struct pt_regs *regs)
{
	eps.pre++;
	eps.ip = regs->ip;
	eps.di = regs->di;
	return 0;
}

int entry_pre2(struct kprobe *, struct pt_regs *)
{
	eps.pre2++;
	return 0;
}

void entry_post(struct kprobe *, struct pt_regs *, unsigned long)
{
	eps.post++;
}

int entry_ret(struct kretprobe_instance *, struct pt_regs *regs)
{
	eps.ret++;
	eps.ax = regs->ax;
	return 0;
}

notrace void count_victim(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	if (ip == (unsigned long)ftrace_kt_victim)
		atomic_inc(&victim_client_hits);
}

constinit struct ftrace_ops ops_victim = { .func = count_victim, .flags = FTRACE_OPS_FL_RECURSION_SAFE };

/*
 * A probe on a function's entry site rides on the function tracer (a
 * breakpoint there would meet the tracer's patching of the same bytes):
 * its handlers see the registers as at a breakpoint, it shares the site
 * with other tracing clients and with a second probe, and the site is a
 * no-op again when all are gone.
 */
void kprobe_on_entry_site(struct ktest *t)
{
	auto *site = reinterpret_cast<kprobe_opcode_t *>(ftrace_kt_victim);
	struct kprobe kp = {}, kp2 = {}, inside = {};
	struct kretprobe rp = {};

	eps = {};
	atomic_set(&victim_client_hits, 0);
	inside.addr = site + 1;
	inside.pre_handler = entry_pre;
	KTEST_EXPECT_EQ(t, register_kprobe(&inside), -EILSEQ);

	kp.addr = site;
	kp.pre_handler = entry_pre;
	kp.post_handler = entry_post;
	KTEST_ASSERT(t, register_kprobe(&kp) == 0);
	KTEST_EXPECT(t, kp.flags & KPROBE_FLAG_FTRACE);
	KTEST_EXPECT_EQ(t, *site, 0xe8);
	KTEST_EXPECT_EQ(t, ftrace_kt_victim(5), 105);
	KTEST_EXPECT_EQ(t, eps.pre, 1);
	KTEST_EXPECT_EQ(t, eps.post, 1);
	KTEST_EXPECT_EQ(t, eps.ip, (unsigned long)site + 1);
	KTEST_EXPECT_EQ(t, eps.di, 5UL);

	/* A tracing client on the same function: both are called. */
	KTEST_ASSERT(t, ftrace_set_filter_ip(&ops_victim, (unsigned long)site, 0, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_victim) == 0);
	KTEST_EXPECT_EQ(t, ftrace_kt_victim(1), 101);
	KTEST_EXPECT_EQ(t, eps.pre, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&victim_client_hits), 1);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_victim), 0);
	ftrace_free_filter(&ops_victim);

	/* A second probe and a return probe at the same address. */
	kp2.addr = site;
	kp2.pre_handler = entry_pre2;
	KTEST_ASSERT(t, register_kprobe(&kp2) == 0);
	rp.kp.addr = site;
	rp.handler = entry_ret;
	KTEST_ASSERT(t, register_kretprobe(&rp) == 0);
	KTEST_EXPECT_EQ(t, ftrace_kt_victim(7), 107);
	KTEST_EXPECT_EQ(t, eps.pre, 3);
	KTEST_EXPECT_EQ(t, eps.pre2, 1);
	KTEST_EXPECT_EQ(t, eps.ret, 1);
	KTEST_EXPECT_EQ(t, eps.ax, 107UL);
	unregister_kretprobe(&rp);
	unregister_kprobe(&kp);
	KTEST_EXPECT_EQ(t, ftrace_kt_victim(2), 102);
	KTEST_EXPECT_EQ(t, eps.pre, 3);
	KTEST_EXPECT_EQ(t, eps.pre2, 2);
	unregister_kprobe(&kp2);
	KTEST_EXPECT_EQ(t, ftrace_kt_victim(2), 102);
	KTEST_EXPECT_EQ(t, eps.pre2, 2);
	KTEST_EXPECT_EQ(t, memcmp(site, ftrace_nop_replace(), 5), 0);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

#define FT_TOP "/ftrace_kt"

/*
 * An instance with a PID list for its function client hooks the task
 * switch with the instance as data; removing the instance must unhook it,
 * or every later switch writes into the freed instance.
 */
void ftrace_instance_pid_list_dropped(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(FT_TOP) == 0);
	ktest_user::KernelAccess ka;
	KTEST_ASSERT(t, sys_mount((char *)"none", (char *)FT_TOP, (char *)"tracefs", 0, nullptr) == 0);
	int before = sched_switch_probes();

	KTEST_EXPECT_EQ(t, sys_mkdir(FT_TOP "/instances/kt_pids", 0700), 0);
	KTEST_EXPECT_EQ(t, write_str(FT_TOP "/instances/kt_pids/set_ftrace_pid", "1\n"), 2);
	KTEST_EXPECT_EQ(t, sched_switch_probes(), before + 1);
	KTEST_EXPECT_EQ(t, sys_rmdir(FT_TOP "/instances/kt_pids"), 0);
	KTEST_EXPECT_EQ(t, sched_switch_probes(), before);
	/* The top level's list is its own: emptying the file unhooks too. */
	KTEST_EXPECT_EQ(t, write_str(FT_TOP "/set_ftrace_pid", "1\n"), 2);
	KTEST_EXPECT_EQ(t, sched_switch_probes(), before + 1);
	struct file *f = filp_open(FT_TOP "/set_ftrace_pid", O_WRONLY | O_TRUNC, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		filp_close(f, nullptr);
	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, sched_switch_probes(), before);
	KTEST_EXPECT_EQ(t, sys_umount((char *)FT_TOP, 0), 0);
}

} // namespace

KTEST_SUITE(ftrace, KTEST_CASE(ftrace_records), KTEST_CASE(ftrace_client_sees_caller),
	    KTEST_CASE(ftrace_rcu_client_not_called_in_idle),
	    KTEST_CASE(ftrace_private_trampolines),
	    KTEST_CASE(ftrace_regs_client_redirects), KTEST_CASE(ftrace_graph_nesting), KTEST_CASE(ftrace_graph_depth_file),
	    KTEST_CASE(ftrace_graph_follows_enabled_switch),
	    KTEST_CASE(ftrace_graph_task_stacks), KTEST_CASE(ftrace_graph_fork_during_start), KTEST_CASE(ftrace_graph_stack_edges),
	    KTEST_CASE(ftrace_graph_paused_for_hibernation),
	    KTEST_CASE(ftrace_filter_words_refused), KTEST_CASE(ftrace_filter_long_words), KTEST_CASE(ftrace_text_restored),
	    KTEST_CASE(ftrace_switch_while_busy), KTEST_CASE(ftrace_updates_wait_for_text_mutex),
	    KTEST_CASE(ftrace_instance_pid_list_dropped),
	    KTEST_CASE(ftrace_probe_removal), KTEST_CASE(ftrace_probe_removal_frees_all),
	    KTEST_CASE(ftrace_filter_listing_positions),
	    KTEST_CASE(ftrace_tracing_stop_nests),
	    KTEST_CASE(events_set_by_name), KTEST_CASE(kprobe_on_entry_site));
