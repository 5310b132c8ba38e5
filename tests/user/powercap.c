/*
 * The test's control type "kt-rapl" with zones kt-rapl:0 (energy with
 * reset, power, two named constraints) and kt-rapl:1 (power only, one
 * constraint) from user space: the files each zone has, the energy reset,
 * the enable switch, constraint limits and windows, a failing reading, and
 * a name cut to 30 bytes. Prints "powercap: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

static const char *zone = "/sys/class/powercap/kt-rapl:0";
static const char *dram = "/sys/class/powercap/kt-rapl:1";

static int mode_of(const char *dir, const char *file)
{
	char path[160];
	struct stat st;
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	return stat(path, &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

int main(void)
{
	mount_sysfs();
	expect_in("/sys/class/powercap/kt-rapl", "enabled", "1\n");
	CHECK_EQ(write_in("/sys/class/powercap/kt-rapl", "enabled", "0"), -ENOSYS);
	expect_in(zone, "name", "package-0\n");
	expect_in(zone, "energy_uj", "123456\n");
	expect_in(zone, "max_energy_range_uj", "262143328850\n");
	expect_in(zone, "power_uw", "15000000\n");
	CHECK_EQ(mode_of(zone, "energy_uj"), 0644);
	CHECK_EQ(mode_of(zone, "max_power_range_uw"), -1);
	CHECK_EQ(write_in(zone, "energy_uj", "5"), 0);
	expect_in(zone, "energy_uj", "123456\n");
	CHECK_EQ(write_in(zone, "energy_uj", "0"), 0);
	expect_in(zone, "energy_uj", "0\n");
	CHECK_EQ(write_in(zone, "energy_uj", "lots"), -EINVAL);
	expect_in(zone, "enabled", "1\n");
	CHECK_EQ(write_in(zone, "enabled", "maybe"), -EINVAL);
	CHECK_EQ(write_in(zone, "enabled", "0"), 0);
	expect_in(zone, "enabled", "0\n");
	CHECK_EQ(mode_of(dram, "energy_uj"), -1);
	expect_in(dram, "power_uw", "15000000\n");
	put("powercap: zone files\n");

	expect_in(zone, "constraint_0_power_limit_uw", "25000000\n");
	expect_in(zone, "constraint_0_time_window_us", "976\n");
	expect_in(zone, "constraint_0_max_power_uw", "35000000\n");
	expect_in(zone, "constraint_0_name", "long_term\n");
	/* Cut to 30 bytes with the terminator: the newline is lost. */
	expect_in(zone, "constraint_1_name", "a_constraint_name_well_beyond");
	CHECK_EQ(mode_of(zone, "constraint_2_power_limit_uw"), -1);
	CHECK_EQ(mode_of(zone, "constraint_0_min_power_uw"), -1);
	CHECK_EQ(write_in(zone, "constraint_1_power_limit_uw", "12000000\n"), 0);
	CHECK_EQ(write_in(zone, "constraint_0_time_window_us", "28000"), 0);
	expect_in(zone, "constraint_0_time_window_us", "28000\n");
	CHECK_EQ(write_in(zone, "constraint_0_power_limit_uw", "-1"), -EINVAL);
	CHECK_EQ(mode_of(dram, "constraint_0_name"), -1);
	/* The test's zones share one set of limits. */
	expect_in(dram, "constraint_0_power_limit_uw", "25000000\n");
	put("powercap: constraints\n");
	put("powercap: passed\n");
	return 0;
}
