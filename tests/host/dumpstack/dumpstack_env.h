/* Host stand-ins for the kernel's stacks and text, and the oops neighbours the tests inspect. */
#pragma once
#include <string>
#include <vector>
#include <varno/types.h>

constexpr size_t TASK_STACK_BYTES = 16384;
constexpr size_t IRQ_STACK_BYTES = 16384;
constexpr size_t TEXT_BYTES = 4096;

extern "C" {
extern char init_thread_union[];     /* the boot task's stack */
extern char _stext[], _etext[];      /* kernel text */
extern char *irq_stack_ptr;          /* end of this processor's interrupt stack */
extern unsigned long orig_ist[4];    /* ends of the exception stacks */
struct task_struct *host_other_task(void); /* a task that is not running, its stack gone */
}

struct DumpEnv {
	unsigned long fault_begin = 0, fault_end = 0; /* probe_kernel_read fails here */
	int oops_enters = 0, oops_exits = 0;
	int crash_kexecs = 0;
	std::vector<unsigned int> taints;
	std::vector<int> bust_spinlocks;
	int watchdog_touches = 0;
	int verbose_calls = 0;
	std::vector<unsigned long> bug_reports;
};

DumpEnv &dump_env();
void dump_env_reset();
/* The interrupt stack and the exception stacks, as words. */
unsigned long *host_irq_stack();
unsigned long *host_exception_stack(int k);
