/*
 * Runs each kernel-side scenario as a test that fails with the text of its failed checks. Most go
 * through one table of names and functions; the throttling scenario has its own test, which also
 * counts log lines.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sched_rt_env.h"
#include "common/printk_host.h"

namespace {

struct Scenario {
	const char *name;
	const char *(*run)();
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Scenario's namespace.
void PrintTo(const Scenario &s, std::ostream *os)
{
	*os << s.name;
}

class RtClass : public ::testing::TestWithParam<Scenario> {};

TEST_P(RtClass, Holds)
{
	EXPECT_EQ(std::string(GetParam().run()), "");
	EXPECT_TRUE(host_warnings().empty()) << "the class warned";
	// Reached even after a failed EXPECT, so old messages can't count against the next scenario.
	host_log_reset();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RtClass,
	::testing::Values(Scenario{ "PickOrder", rt_scenario_pick_order },
			  Scenario{ "Overload", rt_scenario_overload },
			  Scenario{ "MigrateDisableAccounting", rt_scenario_migrate_disable_accounting },
			  Scenario{ "RoundRobin", rt_scenario_round_robin },
			  Scenario{ "Preemption", rt_scenario_preemption },
			  Scenario{ "PeriodTimer", rt_scenario_period_timer },
			  Scenario{ "ThrottleArmsTimer", rt_scenario_throttle_arms_timer },
			  Scenario{ "Watchdog", rt_scenario_watchdog },
			  Scenario{ "ZeroRuntimeUnthrottles", rt_scenario_zero_runtime_unthrottles },
			  Scenario{ "PolicyParameters", policy_scenario_parameters },
			  Scenario{ "PolicyRights", policy_scenario_rights },
			  Scenario{ "PolicyBoost", policy_scenario_boost },
			  Scenario{ "PolicySystemCalls", policy_scenario_system_calls }),
	[](const auto &info) { return std::string(info.param.name); });

TEST(RtThrottle, ChargesThrottlesAndAnnouncesOnce)
{
	host_log_reset();
	EXPECT_EQ(std::string(rt_scenario_throttle()), "");
	int announced = 0;
	for (auto &line : host_log_texts())
		announced += line.find("sched: RT throttling activated") != std::string::npos;
	// Just one case in the scenario throttles: 949 ms charged plus 2 ms run makes 951, above the
	// 950 allowed.
	EXPECT_EQ(announced, 1);
}

} // namespace
