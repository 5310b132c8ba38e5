#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clocksource_env.h"
#include "common/manual_work_host.h"
#include "common/printk_host.h"

namespace {

/* A counter the test moves by hand. */
struct FakeCs {
	struct clocksource cs;
	u64 counter = 0;
	std::vector<std::string> *calls = nullptr;
};

cycle_t fake_read(struct clocksource *cs)
{
	return container_of(cs, FakeCs, cs)->counter;
}

void fake_suspend(struct clocksource *cs)
{
	FakeCs *f = container_of(cs, FakeCs, cs);
	f->calls->push_back(std::string("suspend ") + cs->name);
}

void fake_resume(struct clocksource *cs)
{
	FakeCs *f = container_of(cs, FakeCs, cs);
	f->calls->push_back(std::string("resume ") + cs->name);
}

bool log_has(const std::string &text)
{
	for (const std::string &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

std::string available()
{
	std::vector<char> buf(4096);
	ssize_t n = available_clocksource_show(buf.data());
	return std::string(buf.data(), (size_t)n);
}

std::string current_name()
{
	struct clocksource *cs = clocksource_current();
	return cs ? cs->name : "";
}

ssize_t store_current(const std::string &s)
{
	return current_clocksource_store(s.c_str(), s.size());
}

ssize_t unbind(const std::string &s)
{
	return unbind_clocksource_store(s.c_str(), s.size());
}

/* The watchdog timer expires: it leaves its queue, then its function runs. */
void watchdog_pass()
{
	if (cs_env::timer)
		cs_env::timer->entry.pprev = nullptr;
	clocksource_watchdog(0);
}

constexpr s64 HALF_SECOND = 500000000;

/*
 * Every case starts from a booted registry holding only "jiffies" (also the
 * watchdog) and leaves it so: what a case registers it unregisters again.
 */
class Clocksource : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool booted;
		if (booted)
			return;
		booted = true;
		init_jiffies_clocksource();
		clocksource_done_booting();
	}

	void SetUp() override
	{
		cs_env::reset();
		host_log_reset();
	}

	void TearDown() override
	{
		cs_env::notify_result = 0;
		cs_env::oneshot = false;
		store_current("\n");
		for (auto it = fakes_.rbegin(); it != fakes_.rend(); ++it)
			EXPECT_EQ(clocksource_unregister(&(*it)->cs), 0) << (*it)->cs.name;
		host_run_work();
		EXPECT_EQ(available(), "jiffies \n");
		EXPECT_EQ(current_name(), "jiffies");
	}

	/* mult 1, shift 0: one cycle is one nanosecond. */
	FakeCs *make(const char *name, int rating, unsigned long flags, u32 mult = 1, u32 shift = 0,
		     u64 mask = CLOCKSOURCE_MASK(64))
	{
		auto f = std::make_unique<FakeCs>();
		std::memset(&f->cs, 0, sizeof(f->cs));
		f->cs.read = fake_read;
		f->cs.mask = mask;
		f->cs.mult = mult;
		f->cs.shift = shift;
		f->cs.name = name;
		f->cs.rating = rating;
		f->cs.flags = flags;
		fakes_.push_back(std::move(f));
		return fakes_.back().get();
	}

	FakeCs *add(const char *name, int rating, unsigned long flags, u32 mult = 1, u32 shift = 0,
		    u64 mask = CLOCKSOURCE_MASK(64))
	{
		FakeCs *f = make(name, rating, flags, mult, shift, mask);
		EXPECT_EQ(__clocksource_register_scale(&f->cs, 1, 0), 0);
		return f;
	}

	std::vector<std::unique_ptr<FakeCs>> fakes_;
};

/* ---- conversion factors ---- */

struct MultShiftCase {
	u32 from, to, maxsec;
};

TEST(ClocksMultShift, LargestShiftThatCannotOverflowOverTheSpan)
{
	const MultShiftCase cases[] = {
		{ 1193182, 1000000000, 3599 }, /* PIT over its 32-bit wrap */
		{ 14318179, 1000000000, 299 },
		{ 3579545, 1000000000, 4 },
		{ 3000000000u, 1000000000, 600 }, /* 3 GHz TSC */
		{ 1000000000, 1000000000, 600 },
		{ 32768, 1000000000, 131071 },
		{ 1000000000, 3000000, 600 }, /* ns to a 3 MHz device */
		{ 1, 1000000000, 1 },
	};
	for (const MultShiftCase &c : cases) {
		SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " over " << c.maxsec);
		u32 mult = 0, shift = 0;
		clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);

		unsigned __int128 span = (unsigned __int128)c.maxsec * c.from;
		/* The bits mult may use so that maxsec seconds of input stay within 64 bits. */
		int span_bits = 0;
		while (span >> span_bits)
			span_bits++;
		int allowed = 64 - (span_bits > 32 ? span_bits : 32);
		EXPECT_LT((u64)mult, 1ULL << allowed);
		EXPECT_LT(span * mult, (unsigned __int128)1 << 64);
		/* The ratio is to/from rounded at that shift ... */
		unsigned __int128 exact = ((unsigned __int128)c.to << shift);
		u64 want = (u64)((exact + c.from / 2) / c.from);
		EXPECT_EQ(mult, want);
		/* ... and one more bit of shift would not have fitted. */
		if (shift < 32) {
			u64 next = (u64)((((unsigned __int128)c.to << (shift + 1)) + c.from / 2) / c.from);
			EXPECT_GE(next, 1ULL << allowed) << "shift " << shift << " was not the largest usable";
		}
	}
}

TEST(ClocksMultShift, NoShiftFitsKeepsShiftZero)
{
	/* 1 Hz to ns over 2^32 s: even shift 1 overflows, so the last step stays with shift 0. */
	/* 4e9 per 2 over 2^32 s leaves 30 bits, which even the shift-1 ratio (4e9) exceeds. */
	u32 mult = 0, shift = 7;
	clocks_calc_mult_shift(&mult, &shift, 2, 4000000000u, 0xffffffffu);
	EXPECT_EQ(shift, 0u);
	EXPECT_EQ(mult, 4000000000u);
}

TEST(ClocksMaxNsecs, CycleLimitIsTheSmallerOfOverflowAndMask)
{
	struct {
		u32 mult, shift, maxadj;
		u64 mask;
	} cases[] = {
		{ 1024000000, 8, 112640000, 0xffffffffULL },           /* mask-limited */
		{ 2343484601u, 25, 257783306, ~0ULL },                 /* overflow-limited */
		{ 5592405, 24, 615164, ~0ULL },
		{ 1, 0, 0, 0xffffffULL },
	};
	for (auto &c : cases) {
		u64 max_cyc = 0;
		u64 idle = clocks_calc_max_nsecs(c.mult, c.shift, c.maxadj, c.mask, &max_cyc);
		u64 high = (u64)c.mult + c.maxadj;
		EXPECT_LE(max_cyc, c.mask);
		EXPECT_LE((unsigned __int128)max_cyc * high, (unsigned __int128)~0ULL);
		if (max_cyc < c.mask)
			EXPECT_GT((unsigned __int128)(max_cyc + 1) * high, (unsigned __int128)~0ULL);
		/* Half the span at the lowest multiplier. */
		EXPECT_EQ(idle, (u64)(((unsigned __int128)max_cyc * (c.mult - c.maxadj)) >> c.shift) / 2);
		EXPECT_EQ(clocks_calc_max_nsecs(c.mult, c.shift, c.maxadj, c.mask, nullptr), idle);
	}
}

/* The figures these counters are known to report. */
TEST(ClocksourceFreq, KnownCountersReportTheirLimits)
{
	struct {
		const char *name;
		u64 mask;
		u32 scale, freq, mult, shift; /* mult/shift given when freq is 0 */
		u64 max_idle_ns;
	} cases[] = {
		{ "hpet", 0xffffffffULL, 1, 14318179, 0, 0, 133484882848ULL },
		{ "acpi_pm", 0xffffffULL, 1, 3579545, 0, 0, 2085701024ULL },
		{ "jiffies", 0xffffffffULL, 1, 0, 1024000000, 8, 7645041785100000ULL },
	};
	for (auto &c : cases) {
		host_log_reset();
		struct clocksource cs;
		std::memset(&cs, 0, sizeof(cs));
		cs.name = c.name;
		cs.mask = c.mask;
		cs.mult = c.mult;
		cs.shift = c.shift;
		__clocksource_update_freq_scale(&cs, c.scale, c.freq);
		EXPECT_EQ(cs.max_idle_ns, c.max_idle_ns) << c.name;
		EXPECT_EQ(cs.maxadj, (u32)((u64)cs.mult * 11 / 100));
		std::string line = std::string("clocksource: ") + c.name + ": mask: 0x" +
				   (c.mask == 0xffffff ? "ffffff" : "ffffffff") + " max_cycles: 0x" +
				   (c.mask == 0xffffff ? "ffffff" : "ffffffff") +
				   ", max_idle_ns: " + std::to_string(c.max_idle_ns) + " ns";
		EXPECT_TRUE(log_has(line)) << line;
	}
}

TEST(ClocksourceFreq, AdjustmentMarginAlwaysFits)
{
	struct {
		u64 mask;
		u32 scale, freq;
	} cases[] = {
		{ 0xffffffffULL, 1, 1 },     { ~0ULL, 1, 1 },          { ~0ULL, 1, 32768 },
		{ ~0ULL, 1000, 2000000 },    { ~0ULL, 1, 3000000000u }, { 0xffffffULL, 1, 3579545 },
		{ 0xffffULL, 1, 1000000000 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "freq " << c.freq << " scale " << c.scale);
		struct clocksource cs;
		std::memset(&cs, 0, sizeof(cs));
		cs.name = "x";
		cs.mask = c.mask;
		__clocksource_update_freq_scale(&cs, c.scale, c.freq);
		EXPECT_LE((u64)cs.mult + cs.maxadj, 0xffffffffULL);
		EXPECT_LE(cs.maxadj, cs.mult);
		EXPECT_LE(cs.max_cycles, c.mask);
		EXPECT_LE((unsigned __int128)cs.max_cycles * (cs.mult + cs.maxadj),
			  (unsigned __int128)~0ULL);
		/* One second of counting converts to about a second (both units). */
		u64 per_sec = (u64)c.freq * c.scale;
		if (per_sec <= cs.max_cycles) {
			double ns = (double)(((unsigned __int128)per_sec * cs.mult) >> cs.shift);
			EXPECT_NEAR(ns, 1e9, 1e9 * 1e-3);
		}
	}
	/* kHz and Hz registrations of the same counter agree. */
	struct clocksource a, b;
	std::memset(&a, 0, sizeof(a));
	std::memset(&b, 0, sizeof(b));
	a.name = b.name = "tsc";
	a.mask = b.mask = ~0ULL;
	__clocksource_update_freq_scale(&a, 1000, 2000000);
	__clocksource_update_freq_scale(&b, 1, 2000000000u);
	double na = (double)(((unsigned __int128)2000000000u * a.mult) >> a.shift);
	double nb = (double)(((unsigned __int128)2000000000u * b.mult) >> b.shift);
	EXPECT_NEAR(na, nb, 1e3);
}

TEST(ClocksourceFreq, GivenMultThatCannotTakeTheMarginWarnsOnce)
{
	host_log_reset();
	struct clocksource cs;
	std::memset(&cs, 0, sizeof(cs));
	cs.name = "big";
	cs.mask = 0xffffffffULL;
	cs.mult = 0xf0000000u;
	cs.shift = 4;
	__clocksource_update_freq_scale(&cs, 1, 0);
	__clocksource_update_freq_scale(&cs, 1, 0);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_NE(host_warnings()[0].find("timekeeping: Clocksource big might overflow on 11% adjustment"),
		  std::string::npos)
		<< host_warnings()[0];
	/* It still gets usable limits. */
	EXPECT_GT(cs.max_cycles, 0u);
}

/* ---- registry and selection ---- */

TEST_F(Clocksource, HighestRatingWinsAndEqualRatingsKeepRegistrationOrder)
{
	FakeCs *a = add("a", 100, CS_FLAG_CONTINUOUS);
	add("b", 100, CS_FLAG_CONTINUOUS);
	add("c", 100, CS_FLAG_CONTINUOUS);
	EXPECT_EQ(available(), "a b c jiffies \n");
	EXPECT_EQ(current_name(), "a");
	EXPECT_EQ(cs_env::notified, (std::vector<struct clocksource *>{ &a->cs }));
	EXPECT_TRUE(log_has("clocksource: Switched to clocksource a"));

	/* Re-rating to the same value moves it behind its equals. */
	clocksource_change_rating(&a->cs, 100);
	EXPECT_EQ(available(), "b c a jiffies \n");
	EXPECT_EQ(current_name(), "b");

	FakeCs *d = add("d", 150, CS_FLAG_CONTINUOUS);
	EXPECT_EQ(available(), "d b c a jiffies \n");
	EXPECT_EQ(current_name(), "d");
	clocksource_change_rating(&d->cs, 50);
	EXPECT_EQ(available(), "b c a d jiffies \n");
	EXPECT_EQ(current_name(), "b");
}

TEST_F(Clocksource, RefusedSwitchKeepsCurrentUntilTheNextSelection)
{
	FakeCs *a = add("a", 100, CS_FLAG_CONTINUOUS);
	ASSERT_EQ(current_name(), "a");
	host_log_reset();
	cs_env::notify_result = -1;
	FakeCs *b = add("b", 200, CS_FLAG_CONTINUOUS);
	EXPECT_EQ(cs_env::notified.back(), &b->cs);
	EXPECT_EQ(current_name(), "a");
	EXPECT_FALSE(log_has("clocksource: Switched to clocksource b"));

	cs_env::notify_result = 0;
	clocksource_reselect();
	EXPECT_EQ(current_name(), "b");
	(void)a;
}

TEST_F(Clocksource, OverrideNameChoosesAndSysfsNamesAreChecked)
{
	add("x", 300, CS_FLAG_CONTINUOUS);
	add("acpi_pm", 200, CS_FLAG_CONTINUOUS);
	ASSERT_EQ(current_name(), "x");

	EXPECT_EQ(store_current("acpi_pm\n"), 8);
	EXPECT_EQ(current_name(), "acpi_pm");
	EXPECT_STREQ(clocksource_override_name(), "acpi_pm");

	/* A name nothing matches is kept and the best by rating runs. */
	EXPECT_EQ(store_current("nosuch"), 6);
	EXPECT_EQ(current_name(), "x");

	struct {
		std::string text;
		ssize_t result;
	} names[] = {
		{ "", -EINVAL },
		{ std::string(32, 'n'), -EINVAL },
		{ std::string(31, 'n'), 31 },
		{ std::string(31, 'n') + "\n", -EINVAL },
		{ "\n", 1 },
	};
	for (auto &n : names)
		EXPECT_EQ(store_current(n.text), n.result) << "'" << n.text << "'";
	EXPECT_STREQ(clocksource_override_name(), "");

	std::vector<char> buf(4096);
	ssize_t len = current_clocksource_show(buf.data());
	EXPECT_EQ(std::string(buf.data(), (size_t)len), "x\n");
}

TEST_F(Clocksource, OneshotModeOffersOnlyHighResolutionCapableClocks)
{
	cs_env::oneshot = true;
	add("h", 250, CS_FLAG_CONTINUOUS);
	FakeCs *v = add("v", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	EXPECT_EQ(current_name(), "h");
	EXPECT_EQ(available(), "h \n");

	host_log_reset();
	EXPECT_EQ(store_current("v"), 1);
	EXPECT_EQ(current_name(), "h");
	EXPECT_TRUE(log_has("clocksource: Override clocksource v is not currently HRT compatible - deferring"));
	EXPECT_STREQ(clocksource_override_name(), "v");

	clocksource_mark_unstable(&v->cs);
	host_log_reset();
	clocksource_reselect();
	EXPECT_TRUE(log_has("clocksource: Override clocksource v is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode"));
	EXPECT_STREQ(clocksource_override_name(), "");
	EXPECT_EQ(current_name(), "h");
}

/* ---- the watchdog ---- */

TEST_F(Clocksource, GoodPassMakesAVerifiedClockSelectableInOneshotMode)
{
	cs_env::oneshot = true;
	FakeCs *wd = add("wd", 250, CS_FLAG_CONTINUOUS);
	/* Counts twice per nanosecond: the pass must convert each clock with its own factors. */
	FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY, 1, 1);
	ASSERT_EQ(clocksource_current_watchdog(), &wd->cs);
	EXPECT_EQ(current_name(), "wd");

	watchdog_pass(); /* baseline only */
	EXPECT_TRUE(tsc->cs.flags & CS_FLAG_WATCHDOG);
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_VALID_FOR_HRES);

	wd->counter += HALF_SECOND;
	tsc->counter += 2 * HALF_SECOND;
	watchdog_pass();
	EXPECT_TRUE(tsc->cs.flags & CS_FLAG_VALID_FOR_HRES);
	EXPECT_TRUE(tsc->cs.flags & CS_FLAG_RESELECT);
	EXPECT_EQ(current_name(), "wd"); /* the pass itself never selects */
	ASSERT_EQ(host_work_pending(), 1u);

	host_run_work();
	EXPECT_EQ(cs_env::threads, (std::vector<std::string>{ "kwatchdog" }));
	EXPECT_EQ(current_name(), "tsc");
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_RESELECT);
	EXPECT_EQ(cs_env::clock_notifies, 0);
}

TEST_F(Clocksource, GoodPassOnTheCurrentClockTellsTheTick)
{
	FakeCs *wd = add("wd", 250, CS_FLAG_CONTINUOUS);
	FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	ASSERT_EQ(current_name(), "tsc");
	watchdog_pass();
	wd->counter += HALF_SECOND;
	tsc->counter += HALF_SECOND;
	watchdog_pass();
	EXPECT_TRUE(tsc->cs.flags & CS_FLAG_VALID_FOR_HRES);
	EXPECT_EQ(cs_env::clock_notifies, 1);
	EXPECT_EQ(host_work_pending(), 0u);
}

TEST_F(Clocksource, NonContinuousWatchdogNeverValidates)
{
	FakeCs *wd = add("wd", 250, 0);
	FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	for (int i = 0; i < 3; i++) {
		wd->counter += HALF_SECOND;
		tsc->counter += HALF_SECOND;
		watchdog_pass();
	}
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_VALID_FOR_HRES);
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_UNSTABLE);
}

TEST_F(Clocksource, SkewBeyondSixteenthOfASecondDemotes)
{
	struct {
		s64 skew;
		bool unstable;
	} cases[] = {
		{ 62500000, false }, { -62500000, false }, { 62500001, true }, { -62500001, true },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "skew " << c.skew);
		host_log_reset();
		cs_env::reset();
		FakeCs *wd = add("wd", 250, CS_FLAG_CONTINUOUS);
		FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
		tsc->counter = 0x1000;
		wd->counter = 0x2000;
		watchdog_pass();
		wd->counter += HALF_SECOND;
		tsc->counter += (u64)(HALF_SECOND + c.skew);
		watchdog_pass();

		EXPECT_EQ(!!(tsc->cs.flags & CS_FLAG_UNSTABLE), c.unstable);
		if (!c.unstable) {
			EXPECT_TRUE(tsc->cs.flags & CS_FLAG_VALID_FOR_HRES);
		} else {
			EXPECT_FALSE(tsc->cs.flags & (CS_FLAG_VALID_FOR_HRES | CS_FLAG_WATCHDOG));
			char l2[160], l3[160];
			snprintf(l2, sizeof(l2),
				 "clocksource:                       'wd' wd_now: %llx wd_last: %llx mask: ffffffffffffffff",
				 (unsigned long long)wd->counter, 0x2000ULL);
			snprintf(l3, sizeof(l3),
				 "clocksource:                       'tsc' cs_now: %llx cs_last: %llx mask: ffffffffffffffff",
				 (unsigned long long)tsc->counter, 0x1000ULL);
			EXPECT_TRUE(log_has("clocksource: timekeeping watchdog on CPU0: Marking clocksource 'tsc' as unstable because the skew is too large:"));
			EXPECT_TRUE(log_has(l2)) << l2;
			EXPECT_TRUE(log_has(l3)) << l3;
			ASSERT_EQ(current_name(), "tsc");
			host_run_work();
			/* Rating 0, behind everything, and no longer current. */
			EXPECT_EQ(tsc->cs.rating, 0);
			EXPECT_EQ(available(), "wd jiffies tsc \n");
			EXPECT_EQ(current_name(), "wd");
			/* Off the watch list: the timer was stopped with nothing left to watch. */
			EXPECT_EQ(cs_env::timer_dels, 1);
		}
		clocksource_unregister(&tsc->cs);
		clocksource_unregister(&wd->cs);
		fakes_.clear();
	}
}

TEST_F(Clocksource, ReadingThatWentBackwardsCountsAsNoTime)
{
	/* 32-bit counters: a step back would otherwise read as a wrap of about 4 s. */
	FakeCs *wd = add("wd", 250, CS_FLAG_CONTINUOUS, 1, 0, CLOCKSOURCE_MASK(32));
	FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY, 1, 0,
			  CLOCKSOURCE_MASK(32));
	wd->counter = 1000;
	tsc->counter = 1000;
	watchdog_pass();
	/* The watchdog stepped back a little while the clock moved 10 ms: a skew of 10 ms, not 2^64. */
	wd->counter -= 5;
	tsc->counter += 10000000;
	watchdog_pass();
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_UNSTABLE);
	/* And the other way round. */
	wd->counter += 10000000;
	tsc->counter -= 5;
	watchdog_pass();
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_UNSTABLE);
}

TEST_F(Clocksource, TouchAndResumeOnlyRebaselineTheNextPass)
{
	std::vector<std::string> calls;
	FakeCs *wd = add("wd", 250, CS_FLAG_CONTINUOUS);
	FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	FakeCs *low = add("low", 10, 0);
	for (FakeCs *f : { wd, tsc, low }) {
		f->calls = &calls;
		f->cs.suspend = fake_suspend;
		f->cs.resume = fake_resume;
	}
	watchdog_pass();

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round ? "resume" : "touch");
		if (round)
			clocksource_resume();
		else
			clocksource_touch_watchdog();
		/* A whole second of skew across the reset is not judged ... */
		wd->counter += HALF_SECOND;
		tsc->counter += 3 * HALF_SECOND;
		watchdog_pass();
		EXPECT_FALSE(tsc->cs.flags & CS_FLAG_UNSTABLE);
		/* ... but judging resumes with the pass after. */
		wd->counter += HALF_SECOND;
		tsc->counter += HALF_SECOND;
		watchdog_pass();
		EXPECT_FALSE(tsc->cs.flags & CS_FLAG_UNSTABLE);
	}
	calls.clear();
	clocksource_suspend();
	clocksource_resume();
	/* Suspend from the least trusted up, resume from the most trusted down. */
	EXPECT_EQ(calls, (std::vector<std::string>{ "suspend low", "suspend wd", "suspend tsc",
						    "resume tsc", "resume wd", "resume low" }));
	wd->counter += HALF_SECOND;
	tsc->counter += 2 * HALF_SECOND;
	watchdog_pass();
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_UNSTABLE);
	wd->counter += HALF_SECOND;
	tsc->counter += 2 * HALF_SECOND;
	watchdog_pass();
	EXPECT_TRUE(tsc->cs.flags & CS_FLAG_UNSTABLE);
	host_run_work();
}

TEST_F(Clocksource, WatchdogTimerRotatesOverOnlineCpusAndStopsWhenIdle)
{
	FakeCs *wd = add("wd", 250, CS_FLAG_CONTINUOUS);
	EXPECT_EQ(cs_env::timer_arms, 0); /* nothing to watch yet */
	FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	ASSERT_EQ(cs_env::timer_arms, 1);
	EXPECT_EQ(cs_env::timer_cpu, 0);
	EXPECT_EQ(cs_env::timer_expires, 1000UL + 125);

	watchdog_pass();
	EXPECT_EQ(cs_env::timer_cpu, 1);
	EXPECT_EQ(cs_env::timer_expires, 1000UL + 250);
	cs_env::set_cpu(1);
	watchdog_pass();
	EXPECT_EQ(cs_env::timer_cpu, 0);
	EXPECT_EQ(cs_env::timer_expires, 1000UL + 375);
	cs_env::set_cpu(0);

	EXPECT_EQ(clocksource_unregister(&tsc->cs), 0);
	EXPECT_EQ(cs_env::timer_dels, 1);
	int arms = cs_env::timer_arms;
	watchdog_pass(); /* a late expiry after the stop does nothing */
	EXPECT_EQ(cs_env::timer_arms, arms);
	(void)wd;
}

TEST_F(Clocksource, PassThatWaitedThroughAStopAndAStartArmsNothing)
{
	add("wd", 250, CS_FLAG_CONTINUOUS);
	FakeCs *a = add("a", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	ASSERT_EQ(cs_env::timer_arms, 1);
	/*
	 * The timer expires, and before its pass gets the lock the watch list
	 * empties (the timer stops) and fills again (the timer is armed anew).
	 */
	cs_env::timer->entry.pprev = nullptr;
	EXPECT_EQ(clocksource_unregister(&a->cs), 0);
	add("b", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	ASSERT_EQ(cs_env::timer_arms, 2);
	clocksource_watchdog(0);
	EXPECT_EQ(cs_env::timer_pending_arms, 0);
	EXPECT_EQ(cs_env::timer_arms, 2);
	/* The timer the start armed runs the next pass and rearms as usual. */
	watchdog_pass();
	EXPECT_EQ(cs_env::timer_arms, 3);
	EXPECT_EQ(cs_env::timer_pending_arms, 0);
}

TEST_F(Clocksource, NewWatchdogDropsOldBaselines)
{
	FakeCs *wd = add("wd", 200, CS_FLAG_CONTINUOUS);
	FakeCs *tsc = add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	watchdog_pass();
	ASSERT_TRUE(tsc->cs.flags & CS_FLAG_WATCHDOG);
	FakeCs *better = add("better", 250, CS_FLAG_CONTINUOUS);
	EXPECT_EQ(clocksource_current_watchdog(), &better->cs);
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_WATCHDOG);
	/* Its counter has nothing to do with the old one's: the next pass only baselines. */
	better->counter = 123456789012ULL;
	watchdog_pass();
	EXPECT_FALSE(tsc->cs.flags & CS_FLAG_UNSTABLE);
	(void)wd;
}

TEST_F(Clocksource, MarkUnstableFromOutsideDemotesAndSwitchesAway)
{
	FakeCs *a = add("a", 300, CS_FLAG_CONTINUOUS);
	add("b", 200, CS_FLAG_CONTINUOUS);
	ASSERT_EQ(current_name(), "a");
	clocksource_mark_unstable(&a->cs);
	EXPECT_TRUE(a->cs.flags & CS_FLAG_UNSTABLE);
	EXPECT_FALSE(a->cs.flags & CS_FLAG_VALID_FOR_HRES);
	clocksource_mark_unstable(&a->cs); /* twice is once */
	ASSERT_EQ(host_work_pending(), 1u);
	host_run_work();
	EXPECT_EQ(current_name(), "b");
	EXPECT_EQ(available(), "b jiffies a \n");
}

TEST_F(Clocksource, UnstableBeforeRegistrationIsDemotedWithoutVerification)
{
	/*
	 * A clock that needs no verification (the TSC once declared reliable),
	 * declared unstable before it registers: whether the demotion step ran
	 * before the registration or runs after it, the clock ends at rating 0,
	 * behind the others, never chosen, and off the watch list.
	 */
	for (bool demote_first : { true, false }) {
		SCOPED_TRACE(demote_first ? "demotion before registering" : "demotion after registering");
		cs_env::reset();
		FakeCs *wd = add("wd", 250, CS_FLAG_CONTINUOUS);
		FakeCs *t = make("t", 300, CS_FLAG_CONTINUOUS);
		clocksource_mark_unstable(&t->cs);
		if (demote_first)
			host_run_work();
		EXPECT_EQ(__clocksource_register_scale(&t->cs, 1, 0), 0);
		EXPECT_FALSE(t->cs.flags & CS_FLAG_VALID_FOR_HRES);
		host_run_work();
		watchdog_pass();
		host_run_work();
		EXPECT_EQ(t->cs.rating, 0);
		EXPECT_EQ(current_name(), "wd");
		EXPECT_EQ(available(), "wd jiffies t \n");
		EXPECT_EQ(t->cs.wd_list.next, &t->cs.wd_list);
		EXPECT_EQ(clocksource_unregister(&t->cs), 0);
		EXPECT_EQ(clocksource_unregister(&wd->cs), 0);
		fakes_.clear();
	}
}

/* ---- unbinding ---- */

TEST_F(Clocksource, UnbindAndUnregisterRefuseWhatCannotBeReplaced)
{
	FakeCs *m = add("m", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	ASSERT_EQ(current_name(), "m");

	EXPECT_EQ(unbind("nosuch\n"), -ENODEV);
	EXPECT_EQ(unbind(std::string(32, 'j')), -EINVAL);
	/* jiffies is the only clock that needs no verification, and it is the watchdog. */
	EXPECT_EQ(unbind("jiffies\n"), -EBUSY);
	EXPECT_EQ(available(), "m jiffies \n");

	/* The time-keeper refuses every replacement: m stays. */
	cs_env::notify_result = -1;
	EXPECT_EQ(clocksource_unregister(&m->cs), -EBUSY);
	EXPECT_EQ(available(), "m jiffies \n");
	EXPECT_EQ(current_name(), "m");

	cs_env::notify_result = 0;
	EXPECT_EQ(unbind("m\n"), 2);
	EXPECT_EQ(current_name(), "jiffies");
	EXPECT_EQ(available(), "jiffies \n");
	/* Already unbound, and never registered: both fine. */
	EXPECT_EQ(clocksource_unregister(&m->cs), 0);
	FakeCs *never = make("never", 1, 0);
	EXPECT_EQ(clocksource_unregister(&never->cs), 0);
}

TEST_F(Clocksource, UnbindingTheWatchdogFallsBackToTheNextBest)
{
	FakeCs *hp = add("hp", 250, CS_FLAG_CONTINUOUS);
	FakeCs *pm = add("pm", 200, CS_FLAG_CONTINUOUS);
	add("tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	ASSERT_EQ(clocksource_current_watchdog(), &hp->cs);
	EXPECT_EQ(clocksource_unregister(&hp->cs), 0);
	EXPECT_EQ(clocksource_current_watchdog(), &pm->cs);
}

} // namespace
