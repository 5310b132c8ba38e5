/*
 * The clocksource registry in the running kernel: the clock chosen at boot,
 * switching by name through the sysfs handlers with the time-keeper
 * following, the watchdog judging verified clocks on its wheel timer (a
 * faithful copy of the watchdog's counter becomes valid for high
 * resolution, a copy running at twice the rate is demoted by "kwatchdog"),
 * and the handlers' errors.
 */
#include <varno/ktest.h>
#include <varno/clocksource.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include "../../kernel/time/clocksource_internal.h"
#include "../../kernel/time/tick-internal.h"

namespace {

constinit char buf[4096];

bool listed(const char *list, const char *name)
{
	size_t n = strlen(name);
	for (const char *p = list; *p;) {
		const char *e = strchr(p, ' ');
		if (!e)
			break;
		if ((size_t)(e - p) == n && !strncmp(p, name, n))
			return true;
		p = e + 1;
	}
	return false;
}

void boot_clock_is_registered_and_counts(struct ktest *t)
{
	struct clocksource *cs = clocksource_current();
	KTEST_ASSERT(t, cs != nullptr);

	ssize_t n = current_clocksource_show(buf);
	KTEST_EXPECT_EQ(t, n, (ssize_t)strlen(cs->name) + 1);
	KTEST_EXPECT(t, !strncmp(buf, cs->name, strlen(cs->name)) && buf[n - 1] == '\n');

	available_clocksource_show(buf);
	KTEST_EXPECT(t, listed(buf, cs->name));
	if (!tick_oneshot_mode_active())
		KTEST_EXPECT(t, listed(buf, "jiffies"));

	KTEST_EXPECT(t, cs->mult != 0);
	/* The tick may be put off for at least one tick on any clock worth choosing. */
	KTEST_EXPECT(t, cs->max_idle_ns > 4000000);
	cycle_t a = cs->read(cs);
	msleep(20);
	cycle_t b = cs->read(cs);
	KTEST_EXPECT(t, ((b - a) & cs->mask) != 0);
}

/* Every registered clock in turn by name, then back: time never goes backwards. */
void switching_by_name_keeps_time_going(struct ktest *t)
{
	struct clocksource *orig = clocksource_current();
	KTEST_ASSERT(t, orig != nullptr);
	char saved[CS_NAME_LEN];
	strscpy(saved, clocksource_override_name(), sizeof(saved));

	static char names[4096];
	available_clocksource_show(names);
	bool oneshot = tick_oneshot_mode_active();
	int switched = 0;
	ktime_t last = ktime_get();

	for (char *p = names; *p && *p != '\n';) {
		char *e = strchr(p, ' ');
		if (!e)
			break;
		*e = 0;
		char req[CS_NAME_LEN + 1];
		size_t len = strlen(p);
		memcpy(req, p, len);
		req[len] = '\n';
		KTEST_EXPECT_EQ(t, current_clocksource_store(req, len + 1), (ssize_t)(len + 1));

		/* In oneshot mode a clock without high-resolution support is only deferred. */
		struct clocksource *now = clocksource_current();
		if (now && !strcmp(now->name, p))
			switched++;
		else
			KTEST_EXPECT(t, oneshot);
		ktime_t a = ktime_get();
		msleep(8);
		ktime_t b = ktime_get();
		KTEST_EXPECT(t, a >= last);
		KTEST_EXPECT(t, b > a);
		last = b;
		p = e + 1;
	}
	KTEST_EXPECT(t, switched >= 1);

	/* Back to the boot choice. */
	size_t len = strlen(saved);
	if (len) {
		current_clocksource_store(saved, len);
	} else {
		current_clocksource_store("\n", 1);
	}
	/* The boot choice again, or a better one the watchdog validated meanwhile. */
	struct clocksource *back = clocksource_current();
	KTEST_ASSERT(t, back != nullptr);
	KTEST_EXPECT(t, back == orig || back->rating > orig->rating);
	KTEST_EXPECT_STREQ(t, clocksource_override_name(), saved);
	KTEST_EXPECT(t, ktime_get() >= last);
}

/* Fake verified clocks that read the watchdog's own counter. */
constinit struct clocksource *wd_cs;

cycle_t read_watchdog_counter(struct clocksource *cs)
{
	return wd_cs->read(wd_cs);
}

constinit struct clocksource faithful = {};
constinit struct clocksource racing = {};

void setup_copy(struct clocksource *cs, const char *name, u32 shift_less)
{
	memset(cs, 0, sizeof(*cs));
	cs->read = read_watchdog_counter;
	cs->mask = wd_cs->mask;
	cs->mult = wd_cs->mult;
	cs->shift = wd_cs->shift - shift_less; /* one less: twice the rate */
	cs->name = name;
	cs->rating = 1;
	cs->flags = CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY;
}

void watchdog_validates_and_demotes(struct ktest *t)
{
	wd_cs = clocksource_current_watchdog();
	if (!wd_cs || !(wd_cs->flags & CS_FLAG_CONTINUOUS) || wd_cs->shift == 0)
		KTEST_SKIP(t, "no continuous watchdog clocksource");

	setup_copy(&faithful, "ktest-faithful", 0);
	setup_copy(&racing, "ktest-racing", 1);
	__clocksource_register(&faithful);
	__clocksource_register(&racing);

	/* Two passes at half a second each judge both; allow for a slow emulator. */
	for (int i = 0; i < 60; i++) {
		if ((faithful.flags & CS_FLAG_VALID_FOR_HRES) && racing.rating == 0)
			break;
		msleep(100);
	}
	KTEST_EXPECT(t, faithful.flags & CS_FLAG_WATCHDOG);
	KTEST_EXPECT(t, faithful.flags & CS_FLAG_VALID_FOR_HRES);
	KTEST_EXPECT(t, !(faithful.flags & CS_FLAG_UNSTABLE));
	KTEST_EXPECT(t, racing.flags & CS_FLAG_UNSTABLE);
	KTEST_EXPECT(t, !(racing.flags & CS_FLAG_VALID_FOR_HRES));
	KTEST_EXPECT_EQ(t, racing.rating, 0);

	KTEST_EXPECT_EQ(t, clocksource_unregister(&racing), 0);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&faithful), 0);
	available_clocksource_show(buf);
	KTEST_EXPECT(t, !listed(buf, "ktest-faithful"));
	KTEST_EXPECT(t, !listed(buf, "ktest-racing"));
}

void handler_errors(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, unbind_clocksource_store("nosuch\n", 7), -ENODEV);
	KTEST_EXPECT_EQ(t, unbind_clocksource_store("0123456789012345678901234567890123", 34),
			-EINVAL);
	KTEST_EXPECT_EQ(t, current_clocksource_store("", 0), -EINVAL);
}

} // namespace

KTEST_SUITE(clocksource, KTEST_CASE(boot_clock_is_registered_and_counts),
	    KTEST_CASE(switching_by_name_keeps_time_going),
	    KTEST_CASE(watchdog_validates_and_demotes), KTEST_CASE(handler_errors));
