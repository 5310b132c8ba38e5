/*
 * A thermal zone and a cooling device of the test's from user space
 * (thermal_sysfs ZONE CDEV): the zone's files, its trips with a writable
 * temperature, the policy and its refusals, the parameter files, the
 * binding's link and files, and the cooling device's state with its
 * refusal. Prints "thermal_sysfs: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

static char zone[96], cdev[96];

static int exists_in(const char *dir, const char *file)
{
	char path[192];
	struct stat st;
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	return lstat(path, &st) == 0;
}

int main(int argc, char **argv)
{
	CHECK(argc == 3);
	mount_sysfs();
	snprintf(zone, sizeof(zone), "/sys/class/thermal/thermal_zone%s", argv[1]);
	snprintf(cdev, sizeof(cdev), "/sys/class/thermal/cooling_device%s", argv[2]);

	/* The device's own state before any zone update sets it. */
	expect_in(cdev, "type", "kt-cdev\n");
	expect_in(cdev, "max_state", "7\n");
	expect_in(cdev, "cur_state", "2\n");

	expect_in(zone, "type", "kt-sysfs\n");
	expect_in(zone, "temp", "42000\n");
	expect_in(zone, "policy", "step_wise\n");
	expect_in(zone, "available_policies", "user_space bang_bang fair_share step_wise \n");
	CHECK(!exists_in(zone, "mode"));
	expect_in(zone, "passive", "0\n");
	CHECK_EQ(write_in(zone, "passive", "500\n"), -EINVAL);
	CHECK_EQ(write_in(zone, "policy", "bang_bang\n"), 0);
	expect_in(zone, "policy", "bang_bang\n");
	CHECK_EQ(write_in(zone, "policy", "no_such_policy"), -EINVAL);
	CHECK_EQ(write_in(zone, "policy", "  step_wise \n"), 0);
	expect_in(zone, "policy", "step_wise\n");
	expect_in(zone, "slope", "3\n");
	CHECK_EQ(write_in(zone, "slope", "-2\n"), 0);
	expect_in(zone, "slope", "-2\n");
	expect_in(zone, "k_po", "0\n");
	expect_in(zone, "sustainable_power", "0\n");
	CHECK_EQ(write_in(zone, "sustainable_power", "abc"), -EINVAL);
	put("thermal_sysfs: zone files\n");

	expect_in(zone, "trip_point_0_type", "active\n");
	expect_in(zone, "trip_point_1_type", "critical\n");
	expect_in(zone, "trip_point_0_temp", "80000\n");
	expect_in(zone, "trip_point_0_hyst", "1500\n");
	CHECK_EQ(write_in(zone, "trip_point_0_temp", "81000\n"), 0);
	expect_in(zone, "trip_point_0_temp", "81000\n");
	CHECK_EQ(write_in(zone, "trip_point_0_temp", "hot"), -EINVAL);
	char want[48];
	char link[192], target[192];
	snprintf(link, sizeof(link), "%s/cdev0", zone);
	ssize_t n = readlink(link, target, sizeof(target) - 1);
	CHECK(n > 0);
	target[n] = 0;
	snprintf(want, sizeof(want), "cooling_device%s", argv[2]);
	CHECK(strstr(target, want) != 0);
	expect_in(zone, "cdev0_trip_point", "0\n");
	expect_in(zone, "cdev0_weight", "4\n");
	CHECK_EQ(write_in(zone, "cdev0_weight", "0x10"), 0);
	expect_in(zone, "cdev0_weight", "16\n");
	put("thermal_sysfs: trips and binding\n");

	CHECK_EQ(write_in(cdev, "cur_state", "-1\n"), -EINVAL);
	/* Past max_state (7). */
	CHECK_EQ(write_in(cdev, "cur_state", "8\n"), -EINVAL);
	CHECK_EQ(write_in(cdev, "cur_state", "5\n"), 0);
	expect_in(cdev, "cur_state", "5\n");
	put("thermal_sysfs: cooling device\n");
	put("thermal_sysfs: passed\n");
	return 0;
}
