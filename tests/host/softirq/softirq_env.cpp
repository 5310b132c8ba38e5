/*
 * Supplies the variables and functions that the softirq and irq_work code takes from the rest of
 * the kernel. Each fake function either records its call or answers from a variable that a test
 * can set. reset() puts those records, the answers and the code's own per-CPU state back to a
 * fresh start, so it has to run before each test or table row that counts calls.
 */
#include <cstring>

#include "softirq_env.h"

#include "common/printk_host.h"

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(int, cpu_number);
/* The interrupt core defines the counts in the kernel. */
DEFINE_PER_CPU(struct kernel_stat, kstat);
// Processors 0 and 1 are possible but only 0 is online, which makes 1 the offline target in tests.
struct cpumask __cpu_possible_mask = { { 3UL } };
struct cpumask __cpu_online_mask = { { 1UL } };
unsigned int nr_cpu_ids = 2;
}

namespace softirq_env {
std::vector<struct task_struct *> woken;
int msleeps;
void (*on_msleep)();
int irq_work_raises;
bool tick_stopped;
std::vector<int> ipis;
bool idle;
bool resched;
bool runner_busy;
unsigned int waiters_raised;
int rcu_irq_enters, rcu_irq_exits, rcu_quiescent_states;
int tick_irq_enters, tick_nohz_irq_exits;
int migrate_disabled;
bool fifo;
bool rt_throttled;

// host_eflags is not written here, so a test that calls irq_exit sets the interrupt flag again
// itself.
void reset()
{
	idle = resched = false;
	runner_busy = true;
	waiters_raised = 0;
	rcu_irq_enters = rcu_irq_exits = rcu_quiescent_states = 0;
	tick_irq_enters = tick_nohz_irq_exits = 0;
	migrate_disabled = 0;
	fifo = false;
	rt_throttled = false;
	woken.clear();
	msleeps = irq_work_raises = 0;
	on_msleep = nullptr;
	tick_stopped = false;
	ipis.clear();
	__preempt_count = 0;
	std::memset(&irq_stat, 0, sizeof(irq_stat));
	std::memset(&boot_softirq_task, 0, sizeof(boot_softirq_task));
	// With no current task, the softirq counts and raised bits are kept in boot_softirq_task.
	softirq_curr = nullptr;
	ksoftirqd = nullptr;
	ktimer_softirqd = nullptr;
	std::memset(&softirq_runners, 0, sizeof(softirq_runners));
	std::memset(&kstat, 0, sizeof(kstat));
	tasklet_vec.head = nullptr;
	tasklet_hi_vec.head = nullptr;
	raised_list.first = nullptr;
	lazy_list.first = nullptr;
	softirq_early_init();
	// Has to follow the clearing above: it points each tasklet list's tail at its emptied head and
	// installs the tasklet handlers.
	softirq_init();
	// Last, so that a message logged during the set-up is not counted in a test.
	host_log_reset();
}
} // namespace softirq_env

bool is_idle_task(const struct task_struct *)
{
	return softirq_env::idle;
}

bool need_resched(void)
{
	return softirq_env::resched;
}

extern "C" {

int idle_cpu(int)
{
	return softirq_env::idle;
}

bool softirq_runner_busy(struct task_struct *)
{
	return softirq_env::runner_busy;
}

unsigned int softirq_lock_waiters_raised(spinlock_t *)
{
	return softirq_env::waiters_raised;
}

void rcu_irq_enter(void)
{
	softirq_env::rcu_irq_enters++;
}

void rcu_irq_exit(void)
{
	softirq_env::rcu_irq_exits++;
}

void rcu_all_qs(void)
{
	softirq_env::rcu_quiescent_states++;
}

void tick_irq_enter(void)
{
	softirq_env::tick_irq_enters++;
}

void tick_nohz_irq_exit(void)
{
	softirq_env::tick_nohz_irq_exits++;
}

void migrate_disable(void)
{
	softirq_env::migrate_disabled++;
}

void migrate_enable(void)
{
	softirq_env::migrate_disabled--;
}

void softirq_thread_set_fifo(bool fifo)
{
	softirq_env::fifo = fifo;
}

bool softirq_rt_throttled(void)
{
	return softirq_env::rt_throttled;
}

void softirq_task_wake(struct task_struct *thread)
{
	// Repeated wake-ups of one thread stay as separate entries, so tests can count them.
	softirq_env::woken.push_back(thread);
}

void msleep(unsigned int msecs)
{
	softirq_env::msleeps++;
	// The hook does the work the sleeper waits for; without it, a loop waiting on a queued item
	// would not end.
	if (softirq_env::on_msleep)
		softirq_env::on_msleep();
}

void arch_irq_work_raise(void)
{
	softirq_env::irq_work_raises++;
}

int tick_nohz_tick_stopped(void)
{
	return softirq_env::tick_stopped;
}

bool arch_irq_work_has_interrupt(void)
{
	return true;
}

void arch_send_call_function_single_ipi(int cpu)
{
	softirq_env::ipis.push_back(cpu);
}

} // extern "C"
