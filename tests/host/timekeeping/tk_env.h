/*
 * Fakes of what the time-keeper calls outside its own sources, with the
 * controls the tests turn: a counter the test advances, NTP's tick length
 * and leap seconds, the persistent clock, and counts of the notifications.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "tk_kernel.h"

struct TkEnv {
	/* NTP */
	u64 tick_length = 4000000ULL << 32;
	ktime_t next_leap = KTIME_MAX;
	time64_t leap_at = 0;   /* second_overflow answers leap_dir once for this second */
	int leap_dir = 0;
	int ntp_inits = 0;
	int ntp_clears = 0;
	std::vector<time64_t> overflow_secs;
	int validate_result = 0;
	/* security_settime64: its answer, and how often it was asked */
	int settime_result = 0;
	int settime_asks = 0;
	int adjtimex_new_tai_delta = 0; /* __do_adjtimex moves the TAI offset by this */
	int cmos_notifies = 0;

	/* persistent clock and default clocksource */
	timespec64 persistent = { 1700000000, 0 };
	struct clocksource *default_clock = nullptr;

	/* notifications */
	int clock_was_set_calls = 0;
	int clock_was_set_delayed_calls = 0;
	int tick_clock_notifies = 0;
	unsigned long global_load_ticks = 0;

	/* system sleep: the neighbours' suspend and resume calls in order, and the sleeps recorded */
	std::vector<std::string> pm_calls;
	std::vector<timespec64> slept;
};

TkEnv &tk_env();
void tk_env_reset();

/* The fake counter all test clocksources read. */
extern u64 fake_counter;

/* A clocksource counting at freq_hz with the given shift, reading fake_counter. */
struct clocksource make_fake_clock(const char *name, u64 freq_hz, u32 shift, u64 mask = ~0ULL);

/* Starts the time-keeper on clock with the counter at start, keeping the fakes' settings. */
void tk_start(struct clocksource *clock, timespec64 persistent, u64 start = 1000);
/* The same after resetting the fakes. */
void tk_boot(struct clocksource *clock, timespec64 persistent, u64 start = 1000);

/* Shorthand for the live time-keeper. */
inline struct timekeeper &live_tk() { return tk_core.timekeeper; }
