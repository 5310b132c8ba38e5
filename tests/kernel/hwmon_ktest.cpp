/*
 * The hardware-monitoring class with a chip description of the test's own
 * (files generated per channel and attribute bit, hidden ones, refused
 * descriptions and names) and the thermal zones' mirror (zones of one type
 * sharing a device, numbers never reused, a critical temperature only where
 * it can be read), checked from user space.
 */
#include "ktest_sysfs_files.h"
#include "ktest_uprog.h"
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hwmon.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/thermal.h>

namespace {

// Backs the one writable attribute: chip_write stores here, chip_read returns it, and the first
// test expects 850 at the end. Starting from 900 makes that change visible.
long in_min = 900;

// The returned mode decides each described attribute's fate: 0 hides it, 0644 makes it writable,
// 0444 read-only. The one 0644 case must match what chip_write accepts.
umode_t chip_visible(const void *, enum hwmon_sensor_types type, u32 attr, int)
{
	if (type == hwmon_fan)
		return 0; /* described, but hidden */
	if (type == hwmon_in && attr == hwmon_in_min)
		return 0644;
	return 0444;
}

// Values carry the channel number so that a mixed-up channel shows: temperature channel 1 reads
// 41001, while voltage channel 0 reads 1200. Fans have no branch because chip_visible hides them.
int chip_read(struct device *, enum hwmon_sensor_types type, u32 attr, int channel, long *val)
{
	if (type == hwmon_temp)
		*val = attr == hwmon_temp_input ? 41000 + channel : 3;
	else if (type == hwmon_in)
		*val = attr == hwmon_in_input ? 1200 + channel : in_min;
	else
		return -EOPNOTSUPP;
	return 0;
}

int chip_write(struct device *, enum hwmon_sensor_types type, u32 attr, int, long val)
{
	if (type != hwmon_in || attr != hwmon_in_min)
		return -EOPNOTSUPP;
	in_min = val;
	return 0;
}

constinit const struct hwmon_ops chip_ops = {
	.is_visible = chip_visible,
	.read = chip_read,
	.write = chip_write,
};

// Each entry holds one channel's attribute bits and the zero ends the list, so this describes two
// temperature channels, of which only the first also has a type.
constinit const u32 temp_config[] = { HWMON_T_INPUT | HWMON_T_TYPE, HWMON_T_INPUT, 0 };
constinit const u32 in_config[] = { HWMON_I_INPUT | HWMON_I_MIN, 0 };
constinit const u32 fan_config[] = { HWMON_F_INPUT, 0 };
// The terminator comes first, so this describes no channel at all; empty_chip uses it for the
// refused "no attribute bits" row.
constinit const u32 no_config[] = { 0 };
constinit const struct hwmon_channel_info temp_info = { hwmon_temp, temp_config };
constinit const struct hwmon_channel_info in_info = { hwmon_in, in_config };
constinit const struct hwmon_channel_info fan_info = { hwmon_fan, fan_config };
constinit const struct hwmon_channel_info empty_info = { hwmon_temp, no_config };
constinit const struct hwmon_channel_info *chip_infos[] = { &temp_info, &in_info, &fan_info, nullptr };
constinit const struct hwmon_channel_info *empty_infos[] = { &empty_info, nullptr };
constinit const struct hwmon_chip_info chip = { &chip_ops, chip_infos };
constinit const struct hwmon_chip_info empty_chip = { &chip_ops, empty_infos };

// Sits behind a zone's devdata and is read afresh by every callback, so a test can change a
// registered zone's answers. It must live until the zone is unregistered.
struct Zone {
	int temp;
	bool crit;
};

int z_get_temp(struct thermal_zone_device *tz, int *t)
{
	*t = static_cast<Zone *>(tz->devdata)->temp;
	return 0;
}

int z_get_crit(struct thermal_zone_device *tz, int *t)
{
	// An error here stands for a zone without a critical temperature, for which the mirror makes
	// no such file.
	if (!static_cast<Zone *>(tz->devdata)->crit)
		return -ENODEV;
	*t = 105000;
	return 0;
}

struct thermal_zone_device_ops zone_ops = {
	.get_temp = z_get_temp,
	.get_crit_temp = z_get_crit,
};

// Gives -1 when the name does not have the expected form.
int hwmon_number(struct device *dev)
{
	int n = -1;

	return sscanf(dev_name(dev), "hwmon%d", &n) == 1 ? n : -1;
}

void chips_and_the_thermal_mirror(struct ktest *t)
{
	struct device *parent = root_device_register("kt-hwmon-parent");
	KTEST_ASSERT(t, !IS_ERR(parent));

	struct Row {
		const char *name, *dev_name;
		struct device *parent;
		const struct hwmon_chip_info *chip;
	};
	// Each row spoils one thing in an otherwise acceptable registration, and all must give
	// -EINVAL. The first name differs from the accepted "kt_chip" only by its dash.
	const Row rows[] = {
		{ "a dash in the name", "kt-chip", parent, &chip },
		{ "a blank in the name", "kt chip", parent, &chip },
		{ "an empty name", "", parent, &chip },
		{ "no attribute bits", "kt_empty", parent, &empty_chip },
		{ "generated files without a parent", "kt_orphan", nullptr, &chip },
	};
	for (const Row &r : rows)
		KTEST_CASE_EQ(t, r.name, PTR_ERR(hwmon_device_register_with_info(r.parent, r.dev_name, nullptr, r.chip,
										 nullptr)),
			      -EINVAL);

	struct device *hw = devm_hwmon_device_register_with_info(parent, "kt_chip", nullptr, &chip, nullptr);
	KTEST_ASSERT(t, !IS_ERR(hw));

	// Three different temperatures tell the zones apart, and only b lacks a critical one.
	Zone a = { 35000, true }, b = { 36000, false }, c = { 37000, true };
	struct thermal_zone_device *za = thermal_zone_device_register("kt_mirror", 0, 0, &a, &zone_ops, nullptr, 0, 0);
	struct thermal_zone_device *zb = thermal_zone_device_register("kt_mirror", 0, 0, &b, &zone_ops, nullptr, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(za) && !IS_ERR(zb));
	// With zb still registered the shared device stays, so zc arrives while za's old number is
	// vacant and must not be given it.
	thermal_zone_device_unregister(za);
	struct thermal_zone_device *zc = thermal_zone_device_register("kt_mirror", 0, 0, &c, &zone_ops, nullptr, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(zc));
	// no_hwmon keeps this zone out of the mirror. It can borrow a, since za is already gone.
	struct thermal_zone_params quiet = {};
	quiet.no_hwmon = true;
	struct thermal_zone_device *zq = thermal_zone_device_register("kt_quiet", 0, 0, &a, &zone_ops, &quiet, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(zq));

	// Twelve bytes hold the longest 32-bit int, "-2147483648", and its terminator.
	char chip_no[12];
	snprintf(chip_no, sizeof(chip_no), "%d", hwmon_number(hw));
	const char *const args[] = { chip_no, nullptr };
	static const char *const lines[] = { "hwmon_sysfs: chip files", "hwmon_sysfs: thermal mirror",
					     "hwmon_sysfs: passed", nullptr };
	// The program runs while chip and zones are all registered. Its write must arrive through
	// chip_write, the only code that changes in_min.
	ktest_uprog::check_run(t, { "hwmon_sysfs", args, lines });
	KTEST_EXPECT_EQ(t, in_min, 850L);

	thermal_zone_device_unregister(zq);
	thermal_zone_device_unregister(zc);
	thermal_zone_device_unregister(zb);
	/* The managed chip goes with its parent. */
	root_device_unregister(parent);
}

/* The hwmon device of the thermal mirror named @type, as a path under the sysfs mount; false when none. */
bool mirror_dir(const char *type, char *dir, size_t len)
{
	// Numbers can have gaps, so an unreadable name means trying the next one, not the end of the
	// search.
	for (int n = 0; n < 256; n++) {
		char path[64], name[32];
		snprintf(path, sizeof(path), "class/hwmon/hwmon%d/name", n);
		if (ktest_sysfs::read_at(path, name, sizeof(name)) <= 0)
			continue;
		// The name file ends in a newline, which would make the comparison below fail.
		name[strcspn(name, "\n")] = '\0';
		if (!strcmp(name, type)) {
			snprintf(dir, len, "class/hwmon/hwmon%d", n);
			return true;
		}
	}
	return false;
}

/*
 * A zone's critical-temperature file goes with the zone even when the
 * driver no longer answers for that temperature by then (the file would
 * stay behind over the freed entry).
 */
void mirror_crit_file_goes_with_zone(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	// Only d has a critical temperature. Zone e keeps the shared device alive after zd goes, so
	// the file's absence is not just the whole directory vanishing.
	Zone d = { 40000, true }, e = { 41000, false };
	struct thermal_zone_device *zd = thermal_zone_device_register("kt_crit", 0, 0, &d, &zone_ops, nullptr, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(zd));
	struct thermal_zone_device *ze = thermal_zone_device_register("kt_crit", 0, 0, &e, &zone_ops, nullptr, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(ze));
	char dir[40], crit[64];
	KTEST_ASSERT(t, mirror_dir("kt_crit", dir, sizeof(dir)));
	snprintf(crit, sizeof(crit), "%s/temp1_crit", dir);
	KTEST_EXPECT(t, ktest_sysfs::exists(crit));
	// Must come before the unregistration: from here z_get_crit answers -ENODEV, so the removal
	// cannot find out about the file by asking the driver again.
	d.crit = false;
	thermal_zone_device_unregister(zd);
	KTEST_EXPECT(t, !ktest_sysfs::exists(crit));
	thermal_zone_device_unregister(ze);
}

} // namespace

KTEST_SUITE(hwmon, KTEST_CASE(chips_and_the_thermal_mirror), KTEST_CASE(mirror_crit_file_goes_with_zone));
