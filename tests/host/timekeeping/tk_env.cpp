#include <vector>
#include "tk_env.h"
#include "common/printk_host.h"

u64 fake_counter;

/* The preemption count the kernel's lock guards touch. */
extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
}

static TkEnv env;

TkEnv &tk_env() { return env; }

void tk_env_reset()
{
	env = TkEnv();
	host_log_reset();
}

static cycle_t fake_read(struct clocksource *) { return fake_counter; }

struct clocksource make_fake_clock(const char *name, u64 freq_hz, u32 shift, u64 mask)
{
	struct clocksource cs {};
	cs.read = fake_read;
	cs.mask = mask;
	cs.shift = shift;
	cs.mult = (u32)((((unsigned __int128)1000000000 << shift) + freq_hz / 2) / freq_hz);
	cs.maxadj = (u32)((u64)cs.mult * 11 / 100);
	cs.max_idle_ns = 1000000000ULL;
	cs.name = name;
	cs.rating = 100;
	return cs;
}

void tk_boot(struct clocksource *clock, timespec64 persistent, u64 start)
{
	tk_env_reset();
	tk_start(clock, persistent, start);
}

void tk_start(struct clocksource *clock, timespec64 persistent, u64 start)
{
	env.persistent = persistent;
	env.default_clock = clock;
	fake_counter = start;
	timekeeping_suspended = 0;
	persistent_clock_exists = false;
	timekeeping_init();
}

extern "C" {

/* The TSC clock source, which the monotonic reading compares with; the tests use clocks of their own. */
struct clocksource clocksource_tsc;

void ntp_init(void) { env.ntp_inits++; }
void ntp_clear(void) { env.ntp_clears++; }
u64 ntp_tick_length(void) { return env.tick_length; }
ktime_t ntp_get_next_leap(void) { return env.next_leap; }

int second_overflow(time64_t secs)
{
	env.overflow_secs.push_back(secs);
	if (env.leap_dir && secs == env.leap_at) {
		int dir = env.leap_dir;
		env.leap_dir = 0;
		env.next_leap = KTIME_MAX;
		return dir;
	}
	return 0;
}

int ntp_validate_timex(struct varno_timex *) { return env.validate_result; }

int security_settime64(const timespec64 *, const struct varno_timezone *)
{
	env.settime_asks++;
	return env.settime_result;
}

int __do_adjtimex(struct varno_timex *, timespec64 *, s32 *time_tai)
{
	*time_tai += env.adjtimex_new_tai_delta;
	return 0; /* TIME_OK */
}

void ntp_notify_cmos_timer(void) { env.cmos_notifies++; }

void read_persistent_clock64(timespec64 *ts) { *ts = env.persistent; }
struct clocksource *clocksource_default_clock(void) { return env.default_clock; }

void clock_was_set(void) { env.clock_was_set_calls++; }
void clock_was_set_delayed(void) { env.clock_was_set_delayed_calls++; }
void tick_clock_notify(void) { env.tick_clock_notifies++; }
void calc_global_load(unsigned long ticks) { env.global_load_ticks += ticks; }

void tick_suspend(void) { env.pm_calls.push_back("tick_suspend"); }
void tick_resume(void) { env.pm_calls.push_back("tick_resume"); }
void clocksource_suspend(void) { env.pm_calls.push_back("clocksource_suspend"); }
void clocksource_resume(void) { env.pm_calls.push_back("clocksource_resume"); }
void clockevents_suspend(void) { env.pm_calls.push_back("clockevents_suspend"); }
void clockevents_resume(void) { env.pm_calls.push_back("clockevents_resume"); }
void hrtimers_resume(void) { env.pm_calls.push_back("hrtimers_resume"); }
void touch_softlockup_watchdog(void) { env.pm_calls.push_back("touch_softlockup_watchdog"); }
void register_syscore_ops(struct syscore_ops *) {}
void tk_debug_account_sleep_time(const timespec64 *t) { env.slept.push_back(*t); }

/* One CPU: stopping the others is running fn here. */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *) { return fn(data); }

} // extern "C"
