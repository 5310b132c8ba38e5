/*
 * Turns a kernel-side scenario's text report into a test result: empty text and no logged warnings
 * mean success.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/printk_host.h"

extern "C" {
const char *dl_scenario_migrate_disable();
}

namespace {

TEST(DlClass, MigrateDisabledTasksAreCountedByMaskAndNotPushed)
{
	EXPECT_EQ(std::string(dl_scenario_migrate_disable()), "");
	EXPECT_TRUE(host_warnings().empty()) << "the class warned";
	host_log_reset();
}

} // namespace
