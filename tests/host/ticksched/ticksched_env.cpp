#include <cstring>

#include "ticksched_env.h"

#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/jiffies.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <asm/hardirq.h>
#include <asm/irq_regs.h>
#include "host_unprefix.h"

extern "C" {
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
DEFINE_PER_CPU(struct task_struct *, current_task);
struct cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
unsigned int nr_cpu_ids = tsenv::CPUS;

// Two separate variables here, so whoever changes one must copy it to the other, as do_timer() and
// reset() do.
u64 jiffies_64;
volatile unsigned long jiffies;
raw_spinlock_t jiffies_lock = __RAW_SPIN_LOCK_UNLOCKED(jiffies_lock);
seqcount_t jiffies_seq;

int tick_do_timer_cpu;
ktime_t tick_next_period;
ktime_t tick_period;
}

namespace tsenv {

ktime_t now;
std::vector<unsigned long> do_timer_calls;
int wall_updates;
u64 max_deferment;
bool valid_for_hres;
u64 next_timer;
int clear_idle_calls;
int migration_updates;
int process_ticks;
bool irq_work_busy;
unsigned long iowait_tasks;
std::vector<unsigned long> idle_ticks_accounted;
int load_enter_idle, load_exit_idle;
int softirq_reports;
fake_dev devs[CPUS];
fake_dev bcdev;
std::vector<std::vector<int>> broadcasts;
std::vector<ktime_t> tick_programmed;
int switch_to_oneshot_calls;
bool oneshot_available;
std::vector<std::pair<struct clock_event_device *, int>> periodic_setups;
std::vector<ktime_t> hrtimer_starts;
int hrtimer_cancels;

namespace {

struct tick_device tds[CPUS];
struct task_struct idle_task; /* pid 0: the idle task runs the tests */

ktime_t fake_clock(void)
{
	return now;
}

// Shared by all timers from hrtimer_init(). Its get_time stays null until reset() points it at
// fake_clock.
struct hrtimer_clock_base mono_base;

// Finds the record by the address of its embedded device. The callers use the result directly, so
// a device that is programmed or ticked through them must be one of devs or bcdev, not a local
// copy.
fake_dev *fake_of(struct clock_event_device *dev)
{
	for (auto &d : devs)
		if (&d.ced == dev)
			return &d;
	if (&bcdev.ced == dev)
		return &bcdev;
	return nullptr;
}

// Stores a list of CPU numbers instead of the pointer, since the caller may reuse the mask; CPUs 1
// and 3 give { 1, 3 }.
void record_broadcast(const struct cpumask *mask)
{
	broadcasts.push_back(cpus_of(mask));
}

void cpu_handler(struct clock_event_device *dev)
{
	fake_of(dev)->handler_runs++;
}

void init_dev(fake_dev &d, const char *name, unsigned int features, int rating, int cpu)
{
	// Only the embedded device is zeroed: the string and vector beside it are C++ objects that
	// must not be overwritten bytewise.
	std::memset(&d.ced, 0, sizeof(d.ced));
	d.programmed.clear();
	d.handler_runs = 0;
	d.name = name;
	// Points into d.name, so d.name must stay unchanged while the device is in use.
	d.ced.name = d.name.c_str();
	d.ced.features = features;
	d.ced.rating = rating;
	d.ced.next_event = KTIME_MAX;
	d.ced.bound_on = -1;
	d.ced.irq = -1;
	// A negative cpu means a device that is not tied to one CPU, as for bcdev.
	d.ced.cpumask = cpu >= 0 ? cpumask_of((unsigned int)cpu) : cpu_possible_mask;
	d.ced.mult = 1;
}

} // namespace

std::vector<int> cpus_of(const struct cpumask *m)
{
	std::vector<int> v;
	for (int c = 0; c < CPUS; c++)
		if (cpumask_test_cpu(c, m))
			v.push_back(c);
	return v;
}

// Switches only the CPU number; irq_stat, irq_regs and current_task stay as they are for the next
// CPU.
void run_as(int cpu)
{
	cpu_number = cpu;
}

struct tick_sched *ts()
{
	return tick_get_tick_sched(cpu_number);
}

// Call it after reset(), which clears both the feature bit and the broadcast hook.
void make_c3stop_device(int cpu)
{
	devs[cpu].ced.features |= CLOCK_EVT_FEAT_C3STOP;
	devs[cpu].ced.broadcast = record_broadcast;
}

void reset()
{
	// Starts on a period boundary, so the first tick is due at 1001 * TICK and expected times stay
	// whole multiples.
	now = 1000 * TICK;
	do_timer_calls.clear();
	wall_updates = 0;
	max_deferment = 1000000000ULL; /* 1 s */
	valid_for_hres = true;
	next_timer = (u64)KTIME_MAX;
	clear_idle_calls = migration_updates = process_ticks = 0;
	irq_work_busy = false;
	iowait_tasks = 0;
	idle_ticks_accounted.clear();
	load_enter_idle = load_exit_idle = softirq_reports = 0;
	broadcasts.clear();
	tick_programmed.clear();
	switch_to_oneshot_calls = 0;
	oneshot_available = true;
	periodic_setups.clear();
	hrtimer_starts.clear();
	hrtimer_cancels = 0;

	cpumask_clear(&__cpu_possible_mask);
	cpumask_clear(&__cpu_online_mask);
	for (int c = 0; c < CPUS; c++) {
		cpumask_set_cpu(c, &__cpu_possible_mask);
		cpumask_set_cpu(c, &__cpu_online_mask);
		init_dev(devs[c], "lapic", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 100, c);
		devs[c].ced.event_handler = cpu_handler;
		clockevent_set_state(&devs[c].ced, CLOCK_EVT_STATE_ONESHOT);
		tds[c].evtdev = &devs[c].ced;
		tds[c].mode = TICKDEV_MODE_ONESHOT;
	}
	init_dev(bcdev, "hpet", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 50, -1);

	std::memset(&tick_broadcast_device, 0, sizeof(tick_broadcast_device));
	tick_broadcast_forced = 0;
	tick_broadcast_init();

	std::memset(&idle_task, 0, sizeof(idle_task));
	current_task = &idle_task;
	std::memset(&irq_stat, 0, sizeof(irq_stat));
	irq_regs = nullptr;

	jiffies = jiffies_64 = 100000;
	seqcount_init(&jiffies_seq);
	tick_period = TICK;
	// These two must agree with now: the last accounted period ends at this instant and the next
	// one is a full TICK away.
	tick_next_period = now + TICK;
	last_jiffies_update = now;
	tick_do_timer_cpu = 0;
	tick_nohz_enabled = true;
	tick_nohz_active = 0;
	sched_skew_tick = 0;

	mono_base.get_time = fake_clock;
	for (int c = 0; c < CPUS; c++) {
		// ts() looks up the record through cpu_number, so each CPU has to be made current before
		// its record can be cleared.
		run_as(c);
		std::memset(ts(), 0, sizeof(*ts()));
	}
	run_as(0);
	// Comes last to drop whatever the setup above has logged.
	host_log_reset();
}

} // namespace tsenv

using namespace tsenv;

extern "C" {

/* The scheduler's balancing bookkeeping of tickless CPUs: nothing to keep here. */
void nohz_balance_enter_idle(int cpu) {}
void set_cpu_sd_state_idle(void) {}
void cpu_load_update_nohz_start(void) {}
void cpu_load_update_nohz_stop(void) {}

/* Time-keeping. */
ktime_t ktime_get(void) { return now; }
// Advances the count by whole ticks: 12 takes jiffies from 100000 to 100012. Moving
// last_jiffies_update is left to the caller.
void do_timer(unsigned long ticks)
{
	do_timer_calls.push_back(ticks);
	jiffies_64 += ticks;
	jiffies = jiffies_64;
}
void update_wall_time(void) { wall_updates++; }
u64 timekeeping_max_deferment(void) { return max_deferment; }
bool timekeeping_valid_for_hres(void) { return valid_for_hres; }

/* Timer wheel and scheduler. */
u64 get_next_timer_interrupt(unsigned long basej, u64 basem) { return next_timer; }
void timer_clear_idle(void) { clear_idle_calls++; }
void timers_update_migration(bool update_nohz) { migration_updates++; }
void update_process_times(int user_tick) { process_ticks++; }
void profile_tick(int) {}
bool irq_work_needs_cpu(void) { return irq_work_busy; }
/* Soft-lockup detector: nothing watches the host's CPUs. */
void touch_softlockup_watchdog_sched(void) {}
/* RCU: no callbacks queued on any CPU. */
int rcu_needs_cpu(u64 basemono, u64 *nextevt)
{
	*nextevt = (u64)KTIME_MAX;
	// With KTIME_MAX as the next event, RCU neither holds the tick nor shortens a sleep.
	return 0;
}
unsigned long nr_iowait_cpu(int cpu) { return iowait_tasks; }
void account_idle_ticks(unsigned long ticks) { idle_ticks_accounted.push_back(ticks); }
void calc_load_enter_idle(void) { load_enter_idle++; }
void calc_load_exit_idle(void) { load_exit_idle++; }
void sched_clock_idle_sleep_event(void) {}
void sched_clock_idle_wakeup_event(u64 delta_ns) {}
void softirq_check_pending_idle(void) { softirq_reports++; }

/* hrtimers: recorded, never run. */
ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	ktime_t res;
	// Saturates on overflow and on any negative sum: KTIME_MAX + 1 and -5 + 2 both give KTIME_MAX.
	if (__builtin_add_overflow(lhs, rhs, &res) || res < 0)
		return KTIME_MAX;
	return res;
}
void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	std::memset(timer, 0, sizeof(*timer));
	timer->base = &mono_base;
}
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
{
	// Relative times become absolute first, so hrtimer_starts holds absolute expiries, without the
	// slack in delta_ns.
	if (mode & HRTIMER_MODE_REL)
		tim += now;
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);
	timer->state = HRTIMER_STATE_ENQUEUED;
	hrtimer_starts.push_back(tim);
}
// Returns nonzero if the timer was queued. No callback ever runs here, so the "currently running"
// answer of -1 does not occur.
int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	int was = timer->state & HRTIMER_STATE_ENQUEUED;
	timer->state = HRTIMER_STATE_INACTIVE;
	return was;
}
int hrtimer_cancel(struct hrtimer *timer)
{
	// Counts calls, even for a timer that is not queued; a direct hrtimer_try_to_cancel() is not
	// counted.
	hrtimer_cancels++;
	return hrtimer_try_to_cancel(timer);
}
u64 hrtimer_forward(struct hrtimer *timer, ktime_t at, ktime_t interval)
{
	ktime_t delta = at - hrtimer_get_expires(timer);
	if (delta < 0)
		return 0;
	// Moves the expiry along its own grid to the first point after at. With expiry 1001 * TICK and
	// at 1100.5 * TICK, delta / interval is 99, so orun is 100 and the new expiry 1101 * TICK. An
	// expiry equal to at still moves one interval; a later one is left alone.
	u64 orun = (u64)(delta / interval) + 1;
	hrtimer_set_expires(timer, hrtimer_get_expires(timer) + (ktime_t)orun * interval);
	return orun;
}

/* Clock event devices: state changes and programming only recorded. */
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	// An expiry already in the past is accepted too and reported as success.
	dev->next_event = expires;
	fake_of(dev)->programmed.push_back(expires);
	return 0;
}
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	clockevent_set_state(dev, state);
}
void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevent_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	// Unlike a plain state switch, this also forgets the armed event.
	dev->next_event = KTIME_MAX;
}
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
{
	// Either side may be null. The new device ends up shut down, waiting for its user to set a
	// mode.
	if (old)
		clockevent_set_state(old, CLOCK_EVT_STATE_DETACHED);
	if (new_dev)
		clockevents_shutdown(new_dev);
}
void clockevents_handle_noop(struct clock_event_device *dev) {}
int clockevents_tick_resume(struct clock_event_device *dev) { return 0; }
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq) { return 0; }
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force) { return 0; }

/* The tick layer around tickless operation and broadcast. */
struct tick_device *tick_get_device(int cpu) { return &tds[cpu]; }
void tick_handle_periodic(struct clock_event_device *dev) { fake_of(dev)->handler_runs++; }
void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	// Puts the device in periodic state whatever its features, and adds nothing to its programmed
	// list.
	periodic_setups.push_back({ dev, broadcast });
	tick_set_periodic_handler(dev, broadcast);
	clockevent_set_state(dev, CLOCK_EVT_STATE_PERIODIC);
}
int tick_program_event(ktime_t expires, int force)
{
	// Logged separately from the programmed list of the device, which only
	// clockevents_program_event() fills. KTIME_MAX is recorded like any other time.
	tick_programmed.push_back(expires);
	tds[cpu_number].evtdev->next_event = expires;
	return 0;
}
// Succeeds regardless of oneshot_available, and changes the mode and handler but not the state of
// the device.
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	switch_to_oneshot_calls++;
	tds[cpu_number].mode = TICKDEV_MODE_ONESHOT;
	tds[cpu_number].evtdev->event_handler = handler;
	return 0;
}
int tick_is_oneshot_available(void) { return oneshot_available; }

} // extern "C"
