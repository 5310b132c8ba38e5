/*
 * The SMBIOS/DMI reader on QEMU's tables (the boot sets the system
 * manufacturer "VarnoTest" and product "Box" with -smbios type=1) and on
 * made-up tables: the saved identity, /sys/class/dmi/id with its module
 * alias, /sys/firmware/dmi/tables, matching, device searches and walks of
 * the raw table.
 */
#include <varno/ktest.h>
#include <varno/dmi.h>
#include <varno/string.h>
#include "dmi_made_up.h"
#include "ktest_sysfs_files.h"
#include "../../drivers/firmware/dmi_scan_internal.h"

namespace {

/* The file's text under /sys, or "" when it cannot be read. */
const char *sys_text(const char *rel, char *buf, size_t len)
{
	if (ktest_sysfs::read_at(rel, buf, len) < 0)
		buf[0] = '\0';
	return buf;
}

struct walk_count {
	int structures;
	int systems;
};

void count_structures(const struct dmi_header *dm, void *p)
{
	auto *c = static_cast<walk_count *>(p);
	c->structures++;
	if (dm->type == 1)
		c->systems++;
}

/* QEMU's own strings reach the saved identity, the id device and the raw tables. */
void dmi_qemu_identity(struct ktest *t)
{
	KTEST_ASSERT(t, dmi_available);
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_SYS_VENDOR), "VarnoTest");
	KTEST_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_NAME), "Box");
	KTEST_EXPECT(t, dmi_match(DMI_SYS_VENDOR, "VarnoTest"));
	KTEST_EXPECT(t, dmi_get_system_info(DMI_BIOS_VENDOR) != nullptr);
	KTEST_EXPECT(t, !strncmp(dmi_ids_string, "VarnoTest Box", 13));

	KTEST_ASSERT(t, ktest_sysfs::mounted());
	char buf[512];
	KTEST_EXPECT_STREQ(t, sys_text("class/dmi/id/sys_vendor", buf, sizeof(buf)), "VarnoTest\n");
	KTEST_EXPECT_STREQ(t, sys_text("class/dmi/id/product_name", buf, sizeof(buf)), "Box\n");
	sys_text("class/dmi/id/modalias", buf, sizeof(buf));
	KTEST_EXPECT(t, !strncmp(buf, "dmi:bvn", 7));
	KTEST_EXPECT(t, strstr(buf, ":svnVarnoTest:pnBox:") != nullptr);
	size_t n = strlen(buf);
	KTEST_EXPECT(t, n >= 2 && buf[n - 2] == ':' && buf[n - 1] == '\n');

	/* The raw entry point and table as the scan accepted them. */
	KTEST_EXPECT(t, ktest_sysfs::exists("firmware/dmi/tables/DMI"));
	ssize_t got = ktest_sysfs::read_at("firmware/dmi/tables/smbios_entry_point", buf, sizeof(buf));
	KTEST_EXPECT(t, got == smbios_entry_point_size);
	KTEST_EXPECT(t, got >= 4 && (!memcmp(buf, "_SM_", 4) || !memcmp(buf, "_SM3_", 5)));

	walk_count c = {};
	KTEST_EXPECT_EQ(t, dmi_walk(count_structures, &c), 0);
	KTEST_EXPECT(t, c.structures > 1);
	KTEST_EXPECT_EQ(t, c.systems, 1);
}

int callback_calls;

int count_and_stop(const struct dmi_system_id *)
{
	return ++callback_calls >= 2;
}

/* Substring and exact conditions, the count with a stopping callback, and the single-field queries. */
void dmi_matching(struct ktest *t)
{
	static const struct dmi_system_id table[] = {
		{ count_and_stop, "vendor only", { DMI_MATCH(DMI_SYS_VENDOR, "ACME") }, nullptr },
		{ count_and_stop, "vendor and exact product",
		  { DMI_MATCH(DMI_SYS_VENDOR, "CME Co"), DMI_EXACT_MATCH(DMI_PRODUCT_NAME, "Box") }, nullptr },
		{ count_and_stop, "never reached", { DMI_MATCH(DMI_SYS_VENDOR, "") }, nullptr },
		{},
	};
	static const struct dmi_system_id exact_only[] = {
		{ nullptr, "exact", { DMI_MATCH(DMI_SYS_VENDOR, "ACME"), DMI_EXACT_MATCH(DMI_PRODUCT_NAME, "Box") },
		  nullptr },
		{ nullptr, "missing field", { DMI_MATCH(DMI_BOARD_NAME, "") }, nullptr },
		{},
	};
	const char *fields[DMI_STRING_MAX] = {};
	fields[DMI_SYS_VENDOR] = "The ACME Co";
	fields[DMI_PRODUCT_NAME] = "Box";
	fields[DMI_BOARD_VENDOR] = "Roadrunner Boards";
	fields[DMI_PRODUCT_SERIAL] = "SN-0042";
	dmi_made_up_machine(fields);

	callback_calls = 0;
	KTEST_EXPECT_EQ(t, dmi_check_system(table), 2);
	KTEST_EXPECT_EQ(t, callback_calls, 2);
	KTEST_EXPECT(t, dmi_first_match(exact_only) == &exact_only[0]);
	KTEST_EXPECT(t, dmi_match(DMI_PRODUCT_NAME, "Box"));
	KTEST_EXPECT(t, dmi_match(DMI_BOARD_NAME, nullptr));
	KTEST_EXPECT(t, !dmi_match(DMI_BOARD_NAME, "Box"));
	KTEST_EXPECT_EQ(t, dmi_name_in_vendors("ACME"), 1);
	KTEST_EXPECT_EQ(t, dmi_name_in_vendors("Roadrunner"), 1);
	KTEST_EXPECT_EQ(t, dmi_name_in_vendors("Coyote"), 0);
	KTEST_EXPECT_EQ(t, dmi_name_in_serial("0042"), 1);

	/* A product name with more behind it does not match exactly. */
	fields[DMI_PRODUCT_NAME] = "Box 2";
	dmi_made_up_machine(fields);
	KTEST_EXPECT(t, dmi_first_match(exact_only) == nullptr);
	callback_calls = 0;
	KTEST_EXPECT_EQ(t, dmi_check_system(table), 2); /* the first and, with an empty text, the third */
	dmi_made_up_restore();
}

/* Device searches in list order, and raw-table walks of a made-up table and of none. */
void dmi_devices_and_walks(struct ktest *t)
{
	static const char *const no_identity[DMI_STRING_MAX] = {};
	const struct dmi_made_up_onboard devs[] = {
		{ "LAN", DMI_DEV_TYPE_ETHERNET, true, 1, 0, 0, 0x18 },
		{ "Sound", DMI_DEV_TYPE_SOUND, true, 2, 0, 0, 0x20 },
		{ "Off", DMI_DEV_TYPE_SATA, false, 3, 0, 0, 0x28 },
	};
	dmi_made_up_machine(no_identity, devs, ARRAY_SIZE(devs));

	/* Added at the head: the last structure's records come first. */
	const char *want[] = { "Sound", "Sound", "LAN", "LAN" };
	int want_type[] = { DMI_DEV_TYPE_SOUND, DMI_DEV_TYPE_DEV_ONBOARD, DMI_DEV_TYPE_ETHERNET, DMI_DEV_TYPE_DEV_ONBOARD };
	int n = 0;
	for (const struct dmi_device *d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr); d;
	     d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d), n++) {
		if (n >= 4)
			continue;
		KTEST_CASE_EQ(t, want[n], strcmp(d->name, want[n]), 0);
		KTEST_CASE_EQ(t, want[n], d->type, want_type[n]);
	}
	KTEST_EXPECT_EQ(t, n, 4);
	const struct dmi_device *lan = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, "LAN", nullptr);
	KTEST_ASSERT(t, lan);
	const auto *ob = static_cast<const struct dmi_dev_onboard *>(lan->device_data);
	KTEST_EXPECT(t, ob == reinterpret_cast<const struct dmi_dev_onboard *>(lan));
	KTEST_EXPECT_EQ(t, ob->instance, 1);
	KTEST_EXPECT_EQ(t, ob->devfn, 0x18);

	/* Four identity structures, three device records and the end. */
	walk_count c = {};
	KTEST_EXPECT_EQ(t, dmi_walk(count_structures, &c), 0);
	KTEST_EXPECT_EQ(t, c.structures, 8);
	KTEST_EXPECT_EQ(t, c.systems, 1);

	dmi_made_up_machine(nullptr);
	c = {};
	KTEST_EXPECT_EQ(t, dmi_walk(count_structures, &c), -1);
	KTEST_EXPECT_EQ(t, c.structures, 0);
	KTEST_EXPECT(t, dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr) == nullptr);
	dmi_made_up_restore();
}

/* The alias keeps only graphic characters other than ':' of each value, and leaves absent fields out. */
void dmi_modalias(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	const char *fields[DMI_STRING_MAX] = {};
	fields[DMI_BIOS_VENDOR] = "Road Runner\tBIOS";
	fields[DMI_SYS_VENDOR] = "ACME  Ltd:";
	fields[DMI_PRODUCT_NAME] = "Box";
	fields[DMI_CHASSIS_TYPE] = "3";
	dmi_made_up_machine(fields);
	char buf[512];
	sys_text("class/dmi/id/modalias", buf, sizeof(buf));
	dmi_made_up_restore();
	KTEST_EXPECT_STREQ(t, buf, "dmi:bvnRoadRunnerBIOS:svnACMELtd:pnBox:ct3:\n");
}

} // namespace

KTEST_SUITE(dmi, KTEST_CASE(dmi_qemu_identity), KTEST_CASE(dmi_matching), KTEST_CASE(dmi_devices_and_walks),
	    KTEST_CASE(dmi_modalias));
