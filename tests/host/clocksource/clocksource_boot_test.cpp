#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clocksource_env.h"
#include "common/manual_work_host.h"
#include "common/printk_host.h"

namespace {

struct FakeCs {
	struct clocksource cs;
	u64 counter = 0;
};

cycle_t fake_read(struct clocksource *cs)
{
	return container_of(cs, FakeCs, cs)->counter;
}

std::string available()
{
	std::vector<char> buf(4096);
	ssize_t n = available_clocksource_show(buf.data());
	return std::string(buf.data(), (size_t)n);
}

bool log_has(const std::string &text)
{
	for (const std::string &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

void init(FakeCs &f, const char *name, int rating, unsigned long flags)
{
	std::memset(&f.cs, 0, sizeof(f.cs));
	f.cs.read = fake_read;
	f.cs.mask = CLOCKSOURCE_MASK(32);
	f.cs.name = name;
	f.cs.rating = rating;
	f.cs.flags = flags;
}

/* One case: the registry as start-up builds it, from nothing. */
TEST(ClocksourceBoot, NothingIsChosenBeforeTheEndOfBootThenTheBestAtOnce)
{
	FakeCs hpet, tsc;
	init(hpet, "hpet", 250, CS_FLAG_CONTINUOUS);
	init(tsc, "tsc", 300, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);

	/* Architecture set-up, with the PIT's input frequency. */
	EXPECT_EQ(register_refined_jiffies(1193182), 0);
	init_jiffies_clocksource();
	clocksource_register_hz(&hpet.cs, 14318179);
	clocksource_register_khz(&tsc.cs, 2000000);
	/* A clock found unstable this early is only marked ... */
	clocksource_mark_unstable(&tsc.cs);
	EXPECT_EQ(host_work_pending(), 0u);
	EXPECT_TRUE(cs_env::notified.empty());
	EXPECT_EQ(clocksource_current(), nullptr);
	EXPECT_EQ(available(), "tsc hpet refined-jiffies jiffies \n");

	clocksource_done_booting();
	/* ... and demoted before the first choice. */
	EXPECT_EQ(tsc.cs.rating, 0);
	EXPECT_EQ(available(), "hpet refined-jiffies jiffies tsc \n");
	ASSERT_EQ(cs_env::notified.size(), 1u);
	EXPECT_EQ(cs_env::notified[0], &hpet.cs);
	EXPECT_EQ(clocksource_current(), &hpet.cs);
	EXPECT_TRUE(log_has("clocksource: Switched to clocksource hpet"));

	/* Without hpet the refined tick clock runs, with the PIT's real tick length. */
	EXPECT_EQ(clocksource_unregister(&hpet.cs), 0);
	struct clocksource *refined = clocksource_current();
	ASSERT_NE(refined, nullptr);
	EXPECT_STREQ(refined->name, "refined-jiffies");
	EXPECT_EQ(refined->rating, 2);
	EXPECT_EQ(refined->mult, 1024064000u);
	EXPECT_EQ(refined->shift, 8u);
	struct clocksource *jiffies_cs = clocksource_default_clock();
	EXPECT_STREQ(jiffies_cs->name, "jiffies");
	EXPECT_EQ(jiffies_cs->mult, 1024000000u);
	EXPECT_EQ(jiffies_cs->shift, 8u);
	EXPECT_EQ(jiffies_cs->rating, 1);
	EXPECT_EQ(jiffies_cs->mask, 0xffffffffULL);
	EXPECT_EQ(jiffies_cs->read(jiffies_cs), (cycle_t)1000); /* the tick counter */
}

} // namespace
