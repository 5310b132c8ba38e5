#include "timer_env.h"

#include <cstring>

#include "common/printk_host.h"

extern "C" {
volatile unsigned long jiffies;
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(struct task_struct *, current_task) = &timer_env::idle_task;
struct cpumask __cpu_possible_mask = { { 0xfUL } };
struct cpumask __cpu_online_mask = { { 0xfUL } };
unsigned int nr_cpu_ids = 4;
}

/* Declared with C++ linkage by the high-resolution timer header. */
DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

namespace timer_env {
struct task_struct idle_task, busy_task;
int timer_softirq_raises;
void (*timer_softirq_handler)(struct softirq_action *);
std::vector<int> nohz_wakes;
int nohz_target;
u64 next_hrtimer_event;
int account_ticks, scheduler_ticks, hrtimer_runs, irq_work_ticks, irq_work_soft_ticks;
std::vector<int> rcu_checks;
int posix_cpu_timer_runs;
int sleeps;
struct swait_queue_head *slept_on;
std::function<void()> on_schedule;
std::function<void()> on_irq_work_soft;
int swake_all_calls;
int (*hotplug_prepare)(unsigned int);
int (*hotplug_dead)(unsigned int);

void set_cpu(int cpu)
{
	cpu_number = cpu;
}

void reset(unsigned long j)
{
	jiffies = j;
	__preempt_count = 0;
	cpu_number = 0;
	current_task = &idle_task;
	busy_task.pid = 1;
	__cpu_online_mask.bits[0] = 0xf;
	timer_softirq_raises = 0;
	timer_softirq_handler = nullptr;
	nohz_wakes.clear();
	nohz_target = 0;
	next_hrtimer_event = 0x7fffffffffffffffULL;
	account_ticks = scheduler_ticks = hrtimer_runs = irq_work_ticks = irq_work_soft_ticks = 0;
	rcu_checks.clear();
	posix_cpu_timer_runs = 0;
	sleeps = 0;
	slept_on = nullptr;
	on_schedule = nullptr;
	on_irq_work_soft = nullptr;
	swake_all_calls = 0;
	sysctl_timer_migration = 1;
	std::memset(&hrtimer_bases, 0, sizeof(hrtimer_bases));
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		std::memset(timer_cpu_bases(cpu), 0, sizeof(struct timer_base) * timer_wheel::NR_BASES);
	init_timers();
	host_log_reset();
}
} // namespace timer_env

extern "C" {

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	if (nr == TIMER_SOFTIRQ)
		timer_env::timer_softirq_handler = action;
}

void raise_softirq(unsigned int nr)
{
	if (nr == TIMER_SOFTIRQ)
		timer_env::timer_softirq_raises++;
}

void irq_work_tick(void) { timer_env::irq_work_ticks++; }
void irq_work_tick_soft(void)
{
	timer_env::irq_work_soft_ticks++;
	if (timer_env::on_irq_work_soft)
		timer_env::on_irq_work_soft();
}
void hrtimer_run_queues(void) { timer_env::hrtimer_runs++; }
u64 hrtimer_get_next_event(void) { return timer_env::next_hrtimer_event; }
void account_process_tick(struct task_struct *, int) { timer_env::account_ticks++; }
void scheduler_tick(void) { timer_env::scheduler_ticks++; }
void rcu_check_callbacks(int user) { timer_env::rcu_checks.push_back(user); }
void run_posix_cpu_timers(struct task_struct *) { timer_env::posix_cpu_timer_runs++; }
void wake_up_nohz_cpu(int cpu) { timer_env::nohz_wakes.push_back(cpu); }
int get_nohz_timer_target(void) { return timer_env::nohz_target; }
/* A CPU is busy exactly when the target search would answer itself. */
int idle_cpu(int cpu) { return timer_env::nohz_target != cpu; }

void __init_swait_queue_head(struct swait_queue_head *q, const char *, void *)
{
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void swake_up_all(struct swait_queue_head *) { timer_env::swake_all_calls++; }

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *, int)
{
	timer_env::slept_on = q;
	return 0;
}

void finish_swait(struct swait_queue_head *, struct swait_queue *) {}

void schedule(void)
{
	timer_env::sleeps++;
	if (timer_env::on_schedule)
		timer_env::on_schedule();
}

int proc_dointvec_minmax(struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }

} // extern "C"

extern "C" int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool,
				   int (*startup)(unsigned int), int (*teardown)(unsigned int), bool)
{
	if (state == CPUHP_TIMERS_DEAD) {
		timer_env::hotplug_prepare = startup;
		timer_env::hotplug_dead = teardown;
	}
	return 0;
}
