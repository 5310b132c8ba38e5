/*
 * Host doubles around running one initcall: symbol names, the clock, the
 * preemption count, and entries of the blacklist.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/list.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>
#include "../../../init/internal.h"
#include <varno/cmdline.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include "initcall_fakes.h"

static struct {
	unsigned long addr;
	const char *name;
} symbols[8];
static unsigned int nr_symbols;
static s64 clock_ns, clock_step_ns;
static struct blacklist_entry entries[8];
static unsigned int nr_entries;
/* The task running the initcalls. */
static struct task_struct caller;
extern "C" {
DEFINE_PER_CPU(struct task_struct *, current_task) = &caller;
}

extern "C" void fake_initcall_reset(void)
{
	nr_symbols = 0;
	nr_entries = 0;
	clock_ns = 0;
	clock_step_ns = 0;
	caller.pid = 1;
	INIT_LIST_HEAD(&blacklisted_initcalls);
	preempt_count_set(0);
}

extern "C" void fake_add_symbol(void *addr, const char *name)
{
	symbols[nr_symbols].addr = (unsigned long)addr;
	symbols[nr_symbols].name = name;
	nr_symbols++;
}

extern "C" void fake_blacklist_add(char *name)
{
	entries[nr_entries].buf = name;
	list_add(&entries[nr_entries].next, &blacklisted_initcalls);
	nr_entries++;
}

extern "C" void fake_clock_step(long long ns)
{
	clock_step_ns = ns;
}

extern "C" void fake_preempt_add(int n)
{
	preempt_count_add(n);
}

extern "C" int fake_preempt_count(void)
{
	return preempt_count();
}

extern "C" int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	for (unsigned int i = 0; i < nr_symbols; i++) {
		if (symbols[i].addr == address)
			return sprintf(buffer, "%s", symbols[i].name);
	}
	return sprintf(buffer, "0x%lx", address);
}

/* Each reading is one step later than the one before. */
extern "C" ktime_t ktime_get(void)
{
	s64 now = clock_ns;

	clock_ns += clock_step_ns;
	return now;
}

extern "C" void fake_set_current_pid(int pid)
{
	caller.pid = pid;
}

/* The boot processor's quiescent point: nothing is deferred in these tests. */
extern "C" void rcu_standin_quiescent(void) {}
