/*
 * Kernel-side host environment of the log tests: the neighbours of the log
 * code (clock, tick, current task, boot memory, warnings) as small fakes the
 * tests steer, and a reset that returns the log and consoles to their boot
 * state. Compiled with the kernel's host flags (kernel headers, host_prefix.h).
 */
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/console.h>
#include <varno/debug_locks.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/cpumask.h>
#include <varno/irq_work.h>
#include <varno/migrate_disable.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include "../../../kernel/printk/internal.h"

#include <varno/ratelimit.h>
#include <varno/moduleparam.h>

asm(".globl __init_end\n\t.set __init_end, __init_begin + 256");

extern "C" void *malloc(size_t);
extern "C" void free(void *);

extern "C" {
/* No work-queue workers here: a stack dump has no worker line to add. */
void print_worker_info(const char *log_lvl, struct task_struct *task) {}
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
unsigned int nr_cpu_ids = 1;
enum system_states system_state = SYSTEM_RUNNING;
volatile unsigned long jiffies;
/* A stand-in init region, for the boot console clean-up at the end of start-up. */
alignas(16) char __init_begin[256];

/* The parameter table is not walked here; only its entries link against these. */
const struct kernel_param_ops param_ops_bool = {};

u64 test_clock_ns;
int test_alloc_fail;
/* The delay calibration's preset (boot_delay reads it); none here. */
unsigned long preset_lpj;
unsigned long test_nmi_touches;

DECLARE_PER_CPU(int, printk_pending);

/* The boot task, process 0, runs unless a test makes another one current. */
static struct task_struct test_boot_task;
DEFINE_PER_CPU(struct task_struct *, current_task) = &test_boot_task;

/* One processor, online unless a test takes it down. */
struct cpumask __cpu_possible_mask = { { 1UL } };
struct cpumask __cpu_online_mask = { { 1UL } };

int test_migrate_disable_depth;

void migrate_disable(void)
{
	test_migrate_disable_depth++;
}

void migrate_enable(void)
{
	test_migrate_disable_depth--;
}

/* Interrupt work is recorded, not run: tests run it with test_run_irq_work(). */
static struct irq_work *test_irq_work[8];
static int test_irq_work_len;
static struct {
	void (*func)(struct irq_work *);
	int calls;
} test_irq_work_calls[8];

/* Queueing may race (a writer and a flusher thread in the NMI tests). */
static bool test_irq_work_lock;

bool irq_work_queue(struct irq_work *work)
{
	bool queued = true;

	while (__atomic_test_and_set(&test_irq_work_lock, __ATOMIC_ACQUIRE))
		;
	for (auto &c : test_irq_work_calls) {
		if (c.func == work->func || !c.func) {
			c.func = work->func;
			c.calls++;
			break;
		}
	}
	if (work->flags & IRQ_WORK_PENDING) {
		queued = false;
	} else {
		work->flags |= IRQ_WORK_PENDING;
		if (test_irq_work_len < (int)ARRAY_SIZE(test_irq_work))
			test_irq_work[test_irq_work_len++] = work;
	}
	__atomic_clear(&test_irq_work_lock, __ATOMIC_RELEASE);
	return queued;
}

int test_irq_work_queued(void (*func)(struct irq_work *))
{
	for (auto &c : test_irq_work_calls)
		if (c.func == func)
			return c.calls;
	return 0;
}

void test_run_irq_work(void)
{
	while (test_irq_work_len) {
		struct irq_work *work = test_irq_work[0];
		memmove(test_irq_work, test_irq_work + 1, --test_irq_work_len * sizeof(test_irq_work[0]));
		work->flags &= ~IRQ_WORK_PENDING;
		work->func(work);
	}
}

/* Wake-ups of wait queues, the last one's arguments kept. */
int test_wakeups;
wait_queue_head_t *test_wakeup_queue;
unsigned int test_wakeup_mode;
int test_wakeup_nr;

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	test_wakeups++;
	test_wakeup_queue = q;
	test_wakeup_mode = mode;
	test_wakeup_nr = nr_exclusive;
}

/* Delays take no time here; a stack dump has its identification lines only. */
void __const_udelay(unsigned long xloops) {}
void show_stack(struct task_struct *task, unsigned long *sp) {}

u64 local_clock(void)
{
	return test_clock_ns;
}

void touch_nmi_watchdog(void)
{
	test_nmi_touches++;
}

const char *print_tainted(void)
{
	return "Not tainted";
}

static void *test_ring;

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid)
{
	if (test_alloc_fail)
		return nullptr;
	free(test_ring);
	test_ring = malloc(size);
	memset(test_ring, 0, size);
	return test_ring;
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	return memblock_virt_alloc_try_nid(size, align, min_addr, max_addr, nid);
}

int test_warnings;

/* A warning from inside the writer (the format engine's) re-enters printk. */
void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	va_list args;
	test_warnings++;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}


void warn_slowpath_null(const char *file, const int line)
{
	test_warnings++;
	printk("warning at %s:%d\n", file, line);
}

void test_set_nmi_message_lost(int n)
{
	atomic_set(&nmi_message_lost, n);
}

/* The log and the consoles as a fresh boot has them. */
void printk_test_reset(void)
{
	while (console_drivers) {
		struct console *c = console_drivers;
		console_drivers = c->next;
		c->flags &= ~CONSOLE_ENABLED;
	}
	memset(console_cmdline, 0, sizeof(console_cmdline));
	selected_console = -1;
	preferred_console = -1;
	exclusive_console = nullptr;
	console_set_on_cmdline = 0;
	nr_ext_console_drivers = 0;
	keep_bootcon = 0;
	console_suspended = 0;
	console_locked = 0;
	sema_init(&console_sem, 1);
	seen_seq = 0;

	log_buf = __log_buf;
	log_buf_len = LOG_BUF_LEN_STATIC;
	new_log_buf_len = 0;
	memset(__log_buf, 0, sizeof(__log_buf));
	log_first_seq = log_next_seq = clear_seq = syslog_seq = console_seq = 0;
	log_first_idx = log_next_idx = clear_idx = syslog_idx = console_idx = 0;
	syslog_prev = console_prev = 0;
	syslog_partial = 0;
	memset(&cont, 0, sizeof(cont));
	atomic_set(&nmi_message_lost, 0);

	console_printk[0] = CONSOLE_LOGLEVEL_DEFAULT;
	console_printk[1] = MESSAGE_LOGLEVEL_DEFAULT;
	printk_time = true;
	ignore_loglevel = false;
	printk_killswitch = false;
	boot_delay = 0;
	oops_in_progress = 0;
	early_console = nullptr;
	debug_locks = 1;
	debug_locks_silent = 0;

	test_clock_ns = 0;
	jiffies = 0;
	test_alloc_fail = 0;
	nr_cpu_ids = 1;
	cpumask_clear(&__cpu_possible_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);
	cpumask_copy(&__cpu_online_mask, &__cpu_possible_mask);
	test_boot_task.pid = 0;
	strcpy(test_boot_task.comm, "swapper");
	this_cpu_write(current_task, &test_boot_task);
	test_migrate_disable_depth = 0;
	for (int i = 0; i < test_irq_work_len; i++)
		test_irq_work[i]->flags &= ~IRQ_WORK_PENDING;
	test_irq_work_len = 0;
	memset(test_irq_work_calls, 0, sizeof(test_irq_work_calls));
	*this_cpu_ptr(&printk_pending) = 0;
	test_wakeups = 0;
	test_wakeup_queue = nullptr;
	test_warnings = 0;
	INIT_LIST_HEAD(&log_wait.task_list);
	system_state = SYSTEM_RUNNING;
	this_cpu_write(__preempt_count, 0);
	local_irq_enable();
	free(test_ring);
	test_ring = nullptr;
}
}
