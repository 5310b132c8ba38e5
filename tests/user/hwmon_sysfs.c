/*
 * The test's hwmon chip (hwmon_sysfs CHIP: its hwmon number) and the
 * mirror of its "kt_mirror" zones from user space: generated file names
 * per channel (temperatures from 1, voltages from 0), a hidden channel,
 * a writable limit and a refused write; the mirror's shared device with
 * temp2 and temp3 (temp1's zone is gone) and a critical temperature only
 * where the zone gives one; no mirror for a zone that asked for none.
 * Prints "hwmon_sysfs: passed".
 */
#include "uprog_files.h"
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

static int read_in(const char *dir, const char *file, char *buf, size_t size)
{
	char path[512];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -errno;
	buf[n] = 0;
	return 0;
}

static int exists_in(const char *dir, const char *file)
{
	char path[160];
	struct stat st;
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	return stat(path, &st) == 0;
}

int main(int argc, char **argv)
{
	CHECK(argc == 2);
	mount_sysfs();
	char chip[64];
	snprintf(chip, sizeof(chip), "/sys/class/hwmon/hwmon%s", argv[1]);
	expect_in(chip, "name", "kt_chip\n");
	expect_in(chip, "temp1_input", "41000\n");
	expect_in(chip, "temp1_type", "3\n");
	expect_in(chip, "temp2_input", "41001\n");
	CHECK(!exists_in(chip, "temp2_type"));
	expect_in(chip, "in0_input", "1200\n");
	expect_in(chip, "in0_min", "900\n");
	CHECK(!exists_in(chip, "fan1_input"));
	CHECK_EQ(write_in(chip, "in0_min", "850\n"), 0);
	expect_in(chip, "in0_min", "850\n");
	CHECK_EQ(write_in(chip, "in0_min", "lots"), -EINVAL);
	put("hwmon_sysfs: chip files\n");

	/* Find the mirror by its name. */
	DIR *d = opendir("/sys/class/hwmon");
	CHECK(d != 0);
	struct dirent *e;
	char mirror[300] = "", quiet[300] = "";
	while ((e = readdir(d)) != 0) {
		if (strncmp(e->d_name, "hwmon", 5))
			continue;
		char dir[300], name[64];
		snprintf(dir, sizeof(dir), "/sys/class/hwmon/%s", e->d_name);
		if (read_in(dir, "name", name, sizeof(name)) != 0)
			continue;
		if (!strcmp(name, "kt_mirror\n"))
			strcpy(mirror, dir);
		if (!strcmp(name, "kt_quiet\n"))
			strcpy(quiet, dir);
	}
	closedir(d);
	CHECK(mirror[0] && !quiet[0]);
	CHECK(!exists_in(mirror, "temp1_input"));
	expect_in(mirror, "temp2_input", "36000\n");
	CHECK(!exists_in(mirror, "temp2_crit"));
	expect_in(mirror, "temp3_input", "37000\n");
	expect_in(mirror, "temp3_crit", "105000\n");
	put("hwmon_sysfs: thermal mirror\n");
	put("hwmon_sysfs: passed\n");
	return 0;
}
