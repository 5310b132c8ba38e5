/*
 * Weak host defaults for the services the format engine reaches beyond the
 * library: RCU readers, the preemption count, the running task and its
 * rights, softirq context, clocks and the flag-name tables. Every test that
 * links the format engine gets them through VARNO_FORMAT_SRCS; a test that
 * exercises one of these paths defines its own (strong) version, which
 * takes over.
 */
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/mmdebug.h>
#include <varno/sprintf.h>

struct clk;
struct task_struct;

extern "C" {
/* A reader outside any test's RCU model: nothing to track. */
__weak void rcu_host_read_lock(void) {}
__weak void rcu_host_read_unlock(void) {}

__weak DEFINE_PER_CPU(int, __preempt_count);
__weak DEFINE_PER_CPU(struct task_struct *, current_task);
__weak bool in_serving_softirq(void) { return false; }
__weak bool has_capability_noaudit(struct task_struct *t, int cap) { return false; }

/* No symbol table on the host: every address prints as the service prints an unknown one. */
__weak int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}
__weak int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

__weak const char *__clk_get_name(const struct clk *clk) { return nullptr; }
__weak unsigned long clk_get_rate(struct clk *clk) { return 0; }

extern __weak const struct trace_print_flags pageflag_names[] = {{0, nullptr}};
extern __weak const struct trace_print_flags vmaflag_names[] = {{0, nullptr}};
extern __weak const struct trace_print_flags gfpflag_names[] = {{0, nullptr}};
}
