/*
 * Supplies the kernel symbols that clock event and tick code links against, so that code can run
 * in a host process with no timer hardware. Each stub either records its call in ce_env or answers
 * from a variable there, which a test sets beforehand and reads afterwards. FakeCe is the device
 * side: its callbacks log on the device object itself, while broadcast and hrtimer stubs share one
 * ordered list, calls. reset() has to run before each test, because all the ce_env state is global
 * and would otherwise carry over.
 */
#include "ce_env.h"

#include <cstring>

#include "common/printk_host.h"
#include "host_prefix.h"
#include <varno/jiffies.h>
#include <varno/timekeeping.h>
#include <varno/clocksource.h>
#include <varno/timer.h>
#include <varno/hrtimer.h>
#include <varno/interrupt.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <asm/irq_regs.h>
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <varno/errno.h>
#include <varno/trace_events_power.h>
#include "host_unprefix.h"

/* The suspend phases tick_freeze and tick_unfreeze report (no probes here). */
struct tracepoint __tracepoint_suspend_resume = { "suspend_resume", {}, nullptr, nullptr, nullptr };

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
// The value 3 sets bits 0 and 1, so both masks name processors 0 and 1 and must agree with
// nr_cpu_ids below.
struct cpumask __cpu_possible_mask = { { 3UL } };
struct cpumask __cpu_online_mask = { { 3UL } };
unsigned int nr_cpu_ids = 2;

/* The calling host processor runs the call at once; any other is out of reach here. */
int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait)
{
	if (cpu != this_cpu_read(cpu_number))
		return -ENXIO;
	unsigned long flags;
	// The function runs with interrupts disabled, as it would in a real cross-processor interrupt.
	// It has finished before the return, so wait makes no difference.
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

struct raw_spinlock jiffies_lock = __RAW_SPIN_LOCK_UNLOCKED(jiffies_lock);
struct seqcount jiffies_seq = SEQCNT_ZERO(jiffies_seq);
}

namespace ce_env {
ktime_t now;
struct cpumask shared_mask = { { 3UL } };
u32 calc_from, calc_to, calc_maxsec;
int calc_calls;
u32 fake_mult, fake_shift;
std::vector<struct clock_event_device *> bc_offered;
struct clock_event_device *bc_dev;
int uses_broadcast;
bool bc_oneshot_active;
bool bc_oneshot_available;
int bc_update_freq_ret;
std::vector<std::string> calls;
int oneshot_notifies;
int do_timer_ticks;
bool do_timer_locked;
int wall_updates;
std::vector<int> process_times;
bool valid_for_hres;
bool irq_affinity_settable;
std::vector<unsigned int> affinity_set;

// Leaves shared_mask, cpu_number, timekeeping_suspended, jiffies_lock and jiffies_seq alone; a
// test that changes one of these must restore it itself.
void reset()
{
	// One second in nanoseconds. Nothing here advances the clock, so time stands still until a
	// test writes now.
	now = 1000000000LL;
	calc_from = calc_to = calc_maxsec = 0;
	calc_calls = 0;
	fake_mult = 1U << 31; /* 2 ticks per ns... see the tests for the frequencies they use */
	fake_shift = 31;
	bc_offered.clear();
	bc_dev = nullptr;
	uses_broadcast = 0;
	bc_oneshot_active = false;
	bc_oneshot_available = false;
	bc_update_freq_ret = -ENODEV;
	calls.clear();
	oneshot_notifies = 0;
	do_timer_ticks = 0;
	// Starts true and can only be cleared by do_timer, so it means something only when
	// do_timer_ticks shows that a call took place.
	do_timer_locked = true;
	wall_updates = 0;
	process_times.clear();
	valid_for_hres = true;
	irq_affinity_settable = true;
	affinity_set.clear();
	std::memset(&tick_cpu_device, 0, sizeof(tick_cpu_device));
	tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
	tick_period = 0;
	tick_next_period = 0;
	last_jiffies_update = 0;
	irq_regs = nullptr;
	host_log_reset();
}
} // namespace ce_env

using namespace ce_env;

namespace {
int fake_next_event(unsigned long ticks, struct clock_event_device *dev)
{
	FakeCe *f = fake_of(dev);
	// Logged before the refusal check, so programmed also holds the attempts that failed.
	f->programmed.push_back(ticks);
	// A positive refuse counts down: with 2, two calls return -ETIME and the third succeeds. A
	// negative value is never changed and refuses every call.
	if (f->refuse) {
		if (f->refuse > 0)
			f->refuse--;
		return -ETIME;
	}
	return 0;
}
int fake_next_ktime(ktime_t expires, struct clock_event_device *dev)
{
	fake_of(dev)->programmed_ktime.push_back(expires);
	return 0;
}
int fake_op(struct clock_event_device *dev, const char *what)
{
	fake_of(dev)->ops.push_back(what);
	// The operation is logged even when state_op_ret makes it fail. The suspend and resume
	// callbacks return void and drop this result.
	return fake_of(dev)->state_op_ret;
}
int fake_periodic(struct clock_event_device *dev) { return fake_op(dev, "periodic"); }
int fake_oneshot(struct clock_event_device *dev) { return fake_op(dev, "oneshot"); }
int fake_stopped(struct clock_event_device *dev) { return fake_op(dev, "stopped"); }
int fake_shutdown(struct clock_event_device *dev) { return fake_op(dev, "shutdown"); }
int fake_tick_resume(struct clock_event_device *dev) { return fake_op(dev, "tick_resume"); }
void fake_suspend(struct clock_event_device *dev) { fake_op(dev, "suspend"); }
void fake_resume(struct clock_event_device *dev) { fake_op(dev, "resume"); }
} // namespace

// The base is zeroed first, so fields not set here, such as event_handler, start out null or 0.
FakeCe::FakeCe(const char *n, int r, unsigned int feat, const struct cpumask *mask, int i)
	: clock_event_device{}
{
	name = n;
	rating = r;
	features = feat;
	cpumask = mask;
	irq = i;
	mult = 1U << 31; /* 0.5 ticks per ns: a 500 MHz device */
	shift = 32;
	// At 0.5 ticks per ns this limit is 1000 * 2^31 >> 32 = 500 ticks, and the maximum below is
	// 2,000,000,000 ticks, which still fits in 32 bits.
	min_delta_ns = 1000;
	max_delta_ns = 4000000000ULL;
	// KTIME_MAX stands for no event pending.
	next_event = KTIME_MAX;
	set_next_event = fake_next_event;
	set_next_ktime = fake_next_ktime;
	set_state_periodic = fake_periodic;
	set_state_oneshot = fake_oneshot;
	set_state_oneshot_stopped = fake_stopped;
	set_state_shutdown = fake_shutdown;
	tick_resume = fake_tick_resume;
	suspend = fake_suspend;
	resume = fake_resume;
	// Links the node to itself, so the device is a valid empty list entry before anything
	// registers it.
	INIT_LIST_HEAD(&list);
}

extern "C" {

int timekeeping_suspended;
ktime_t last_jiffies_update;
ktime_t ktime_get(void) { return now; }

// Does no arithmetic: it notes the arguments and hands back fake_mult and fake_shift, so a test
// must choose a pair that suits the frequency it passes.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	calc_calls++;
	calc_from = from;
	calc_to = to;
	calc_maxsec = maxsec;
	*mult = fake_mult;
	*shift = fake_shift;
}

void tick_install_broadcast_device(struct clock_event_device *dev) { bc_offered.push_back(dev); }
// The null check matters because bc_dev is null after reset(), and a null dev would otherwise
// compare equal to it.
int tick_is_broadcast_device(struct clock_event_device *dev) { return dev && dev == bc_dev; }
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu) { return uses_broadcast; }
void tick_handle_periodic_broadcast(struct clock_event_device *dev) { calls.push_back("bc_handler"); }
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}
int tick_broadcast_oneshot_active(void) { return bc_oneshot_active; }
bool tick_broadcast_oneshot_available(void) { return bc_oneshot_available; }
void tick_broadcast_switch_to_oneshot(void) { calls.push_back("bc_switch_to_oneshot"); }
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	calls.push_back("bc_update_freq");
	return bc_update_freq_ret;
}
void tick_shutdown_broadcast(unsigned int cpu) { calls.push_back("bc_shutdown"); }
void tick_shutdown_broadcast_oneshot(unsigned int cpu) { calls.push_back("bc_shutdown_oneshot"); }
void tick_suspend_broadcast(void) { calls.push_back("bc_suspend"); }
// Answers from the same variable as tick_device_uses_broadcast, so the two cannot disagree within
// a test.
bool tick_resume_check_broadcast(void) { calls.push_back("bc_resume_check"); return uses_broadcast != 0; }
void tick_resume_broadcast(void) { calls.push_back("bc_resume"); }
int __tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	calls.push_back(state == TICK_BROADCAST_ENTER ? "bc_enter" : "bc_exit");
	return state == TICK_BROADCAST_ENTER ? -EBUSY : 0;
}
void tick_broadcast_init(void) { calls.push_back("bc_init"); }
void tick_oneshot_notify(void) { oneshot_notifies++; }

void do_timer(unsigned long ticks)
{
	do_timer_ticks += (int)ticks;
	// A sequence count is odd while a writer is inside its section. The caller must therefore hold
	// jiffies_lock and have begun the write on jiffies_seq; one call without both clears the flag
	// until the next reset().
	if (!raw_spin_is_locked(&jiffies_lock) || !(jiffies_seq.sequence & 1))
		do_timer_locked = false;
}
void update_wall_time(void)
{
	wall_updates++;
}
void update_process_times(int user_tick) { process_times.push_back(user_tick); }
void profile_tick(int) {}
bool timekeeping_valid_for_hres(void) { return valid_for_hres; }
/* Suspend-to-idle's freeze of the last processor; not exercised here. */
int timekeeping_suspend(void) { return 0; }
void timekeeping_resume(void) {}

bool irq_can_set_affinity(unsigned int irq) { return irq_affinity_settable; }
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	// Keeps just the interrupt number; the requested mask and force are not recorded.
	affinity_set.push_back(irq);
	return 0;
}
void hrtimer_interrupt(struct clock_event_device *dev) { calls.push_back("hrtimer_interrupt"); }

} // extern "C"
