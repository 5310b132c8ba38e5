#include "dumpstack_env.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <varno/bug.h>
#include <varno/init.h>

/* Kernel text: one page of bytes the unwinder takes for code. */
asm(".pushsection .data\n"
    ".globl _stext, _etext, _sinittext, _einittext, _sdata, _edata\n"
    ".balign 4096\n"
    "_stext:\n"
    ".fill 4096, 1, 0x90\n"
    "_etext:\n"
    "_sinittext:\n"
    "_einittext:\n"
    "_sdata:\n"
    "_edata:\n"
    ".popsection\n");

namespace {
DumpEnv env;
/*
 * One block, so that the layout is fixed: a guard page on each side of the
 * interrupt stack keeps an address just past one stack out of every other,
 * as the kernel's own layout does.
 */
struct Stacks {
	alignas(16384) unsigned long guard_below[4096 / 8];
	alignas(16384) unsigned long irq[IRQ_STACK_BYTES / 8];
	unsigned long guard_above[4096 / 8];
	alignas(4096) unsigned long exception[4][8192 / 8];
};
Stacks stacks;
unsigned long *const irq_stack = stacks.irq;
unsigned long (*const exception_stacks)[8192 / 8] = stacks.exception;
} // namespace

DumpEnv &dump_env() { return env; }
void dump_env_reset() { env = DumpEnv{}; }
unsigned long *host_irq_stack() { return irq_stack; }
unsigned long *host_exception_stack(int k) { return exception_stacks[k]; }

extern "C" {

alignas(16384) char init_thread_union[TASK_STACK_BYTES];
char *irq_stack_ptr = (char *)irq_stack + IRQ_STACK_BYTES;
unsigned long orig_ist[4] = {
	(unsigned long)exception_stacks[0] + 4096, (unsigned long)exception_stacks[1] + 4096,
	(unsigned long)exception_stacks[2] + 8192, (unsigned long)exception_stacks[3] + 4096,
};
enum system_states system_state = SYSTEM_RUNNING;
int cpu_number;
int __preempt_count;
unsigned long page_offset_base; /* every host address lies above it */
int panic_on_oops;



/* The task's death: the kernel's version rewinds the stack and never returns either. */
void rewind_stack_do_exit(int signr)
{
	fprintf(stderr, "task exits with code 0x%08x\n", signr);
	abort();
}

void oops_enter(void) { env.oops_enters++; }
void oops_exit(void) { env.oops_exits++; }
/* Every oops with registers is one the crash kernel would take over. */
int kexec_should_crash(struct task_struct *p) { return 1; }
void crash_kexec(struct pt_regs *regs) { env.crash_kexecs++; }
void print_modules(void) {}
/* No module is loaded on the host: only the fake text section is kernel text. */
bool is_module_text_address(unsigned long addr) { return false; }
void touch_nmi_watchdog(void) { env.watchdog_touches++; }
void add_taint(unsigned int flag, int lockdep_ok) { env.taints.push_back(flag); }
void console_verbose(void) { env.verbose_calls++; }
void bust_spinlocks(int yes) { env.bust_spinlocks.push_back(yes); }
void show_regs_print_info(const char *log_lvl) {}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	env.bug_reports.push_back(bugaddr);
	return BUG_TRAP_TYPE_NONE;
}

long probe_kernel_read(void *dst, const void *src, size_t size)
{
	unsigned long a = (unsigned long)src;
	if (a < env.fault_end && a + size > env.fault_begin)
		return -14;
	memcpy(dst, src, size);
	return 0;
}

} // extern "C"

/* Registering on the die chain syncs the kernel mappings: the host has one set of page tables. */
extern "C" void vmalloc_sync_all(void) {}
