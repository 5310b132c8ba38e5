/*
 * The SMBIOS/DMI reader on QEMU's tables (the boot sets the system
 * manufacturer "VarnoTest", product "Box" and serial "S42" with -smbios
 * type=1) and on made-up tables: the saved identity, /sys/class/dmi/id with
 * its module alias, /sys/firmware/dmi/tables and entries, matching, device
 * searches and walks of the raw table.
 */
#include <varno/ktest.h>
#include <varno/dmi.h>
#include <varno/string.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include "dmi_made_up.h"
#include "ktest_log.h"
#include "ktest_sysfs_files.h"
#include "../../drivers/firmware/dmi_scan_internal.h"
#include "../../drivers/firmware/dmi-sysfs_internal.h"

namespace {

/* The file's text under /sys, or "" when it cannot be read. */
const char *sys_text(const char *rel, char *buf, size_t len)
{
	if (ktest_sysfs::read_at(rel, buf, len) < 0)
		buf[0] = '\0';
	return buf;
}

/* The file's permission bits under /sys, or -1 when it cannot be opened. */
int sys_mode(const char *rel)
{
	struct file *f = ktest_sysfs::open_at(rel, O_RDONLY | O_PATH);
	if (IS_ERR(f))
		return -1;
	int mode = file_inode(f)->i_mode & 07777;
	filp_close(f, nullptr);
	return mode;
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
	/* The strings come from the -smbios argument of the suite's own boot. */
	if (!ktest_named("dmi"))
		KTEST_SKIP(t, "needs the -smbios strings of its own boot (ktest=dmi)");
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

	/* Serial numbers are for the owner only; a field the firmware lacks has no file. */
	KTEST_EXPECT_EQ(t, sys_mode("class/dmi/id/sys_vendor"), 0444);
	KTEST_EXPECT_EQ(t, sys_mode("class/dmi/id/product_serial"), 0400);
	char serial[16];
	KTEST_EXPECT_STREQ(t, sys_text("class/dmi/id/product_serial", serial, sizeof(serial)), "S42\n");
	KTEST_EXPECT_EQ(t, ktest_sysfs::exists("class/dmi/id/board_name"), dmi_get_system_info(DMI_BOARD_NAME) != nullptr);
	KTEST_EXPECT_EQ(t, strstr(buf, ":rn") != nullptr, dmi_get_system_info(DMI_BOARD_NAME) != nullptr);

	/* The device's uevent carries the same alias. */
	sys_text("class/dmi/id/uevent", buf, sizeof(buf));
	const char *alias = strstr(buf, "MODALIAS=dmi:bvn");
	KTEST_EXPECT(t, alias && strstr(alias, ":svnVarnoTest:pnBox:"));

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
	int want_type[] = { DMI_DEV_TYPE_SOUND, DMI_DEV_TYPE_DEV_ONBOARD, DMI_DEV_TYPE_ETHERNET,
			    DMI_DEV_TYPE_DEV_ONBOARD };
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

struct first_system {
	int first_type = -1;
	u32 system_size = 0;
	u8 system_length = 0;
};

void find_first_and_system(const struct dmi_header *dm, void *p)
{
	auto *f = static_cast<first_system *>(p);
	if (f->first_type < 0)
		f->first_type = dm->type;
	if (dm->type != 1 || f->system_size)
		return;
	const u8 *q = reinterpret_cast<const u8 *>(dm) + dm->length;
	while (q[0] || q[1])
		q++;
	f->system_size = static_cast<u32>(q + 2 - reinterpret_cast<const u8 *>(dm));
	f->system_length = dm->length;
}

/* The read's result from pos of the file under /sys (count bytes at most). */
ssize_t sys_read_from(const char *rel, loff_t pos, char *buf, size_t count)
{
	struct file *f = ktest_sysfs::open_at(rel, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n;
	{
		ktest_user::KernelAccess ka;
		n = vfs_read(f, buf, count, &pos);
	}
	filp_close(f, nullptr);
	return n;
}

/* QEMU's structures under /sys/firmware/dmi/entries: header files, "raw", and the capability the files need. */
void dmi_entries(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	first_system f;
	KTEST_ASSERT(t, dmi_walk(find_first_and_system, &f) == 0);
	KTEST_ASSERT(t, f.system_size > 0);

	char path[96], buf[512];
	snprintf(path, sizeof(path), "firmware/dmi/entries/%d-0/position", f.first_type);
	KTEST_EXPECT_STREQ(t, sys_text(path, buf, sizeof(buf)), "0\n");
	KTEST_EXPECT_STREQ(t, sys_text("firmware/dmi/entries/1-0/type", buf, sizeof(buf)), "1\n");
	KTEST_EXPECT_STREQ(t, sys_text("firmware/dmi/entries/1-0/instance", buf, sizeof(buf)), "0\n");
	char want[16];
	snprintf(want, sizeof(want), "%d\n", f.system_length);
	KTEST_EXPECT_STREQ(t, sys_text("firmware/dmi/entries/1-0/length", buf, sizeof(buf)), want);

	/* The whole structure: formatted area, strings and both closing zeros. */
	ssize_t n = sys_read_from("firmware/dmi/entries/1-0/raw", 0, buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, n, static_cast<ssize_t>(f.system_size));
	KTEST_EXPECT(t, n > 4 && buf[0] == 1 && static_cast<u8>(buf[1]) == f.system_length);
	KTEST_EXPECT(t, n > 2 && !buf[n - 1] && !buf[n - 2]);
	KTEST_EXPECT_EQ(t, sys_read_from("firmware/dmi/entries/1-0/raw", f.system_size, buf, sizeof(buf)), 0);

	/* Without the administration capability the header files answer -EACCES. */
	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred);
	cap_lower(&cred->cap_effective, CAP_SYS_ADMIN);
	const struct cred *old = override_creds(cred);
	ssize_t denied = ktest_sysfs::read_at("firmware/dmi/entries/1-0/type", buf, sizeof(buf));
	revert_creds(old);
	put_cred(cred);
	KTEST_EXPECT_EQ(t, denied, -EACCES);
}

/* A System Event Log structure: a type byte, length 23 and the fields from offset 4 on. */
void put_sel(u8 *d, u8 length, u16 area_length, u8 method, u16 index_port, u16 data_port)
{
	memset(d, 0, length + 2u);
	d[0] = 15;
	d[1] = length;
	d[4] = static_cast<u8>(area_length);
	d[5] = static_cast<u8>(area_length >> 8);
	if (length > 10)
		d[10] = method;
	if (length > 19) {
		d[16] = static_cast<u8>(index_port);
		d[17] = static_cast<u8>(index_port >> 8);
		d[18] = static_cast<u8>(data_port);
		d[19] = static_cast<u8>(data_port >> 8);
	}
	if (length > 22)
		d[22] = 2;
}

/* System Event Log entries on a made-up table: their fields, access methods and bounds. */
void dmi_system_event_logs(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	/* QEMU's table has no log: the made-up ones become 15-0, 15-1 and 15-2. */
	KTEST_ASSERT(t, !ktest_sysfs::exists("firmware/dmi/entries/15-0"));

	u8 extra[3 * 25];
	put_sel(extra, 23, 16, 4, 0, 0);          /* GPNV */
	put_sel(extra + 25, 23, 16, 0, 0x80, 0x80); /* 8-bit index and data ports (the POST port) */
	put_sel(extra + 50, 20, 16, 0, 0, 0);     /* too short for the fields: 22 bytes with its zeros */
	const char *fields[DMI_STRING_MAX] = {};
	fields[DMI_SYS_VENDOR] = "Logs Inc";
	dmi_made_up_machine(fields, nullptr, 0, extra, 72, 3);
	for (int i = 0; i < 3; i++) {
		int ret = 0;
		dmi_sysfs_register_handle(reinterpret_cast<const struct dmi_header *>(extra + 25 * i), &ret);
		KTEST_EXPECT_EQ(t, ret, 0);
	}

	char buf[64];
	KTEST_EXPECT_STREQ(t, sys_text("firmware/dmi/entries/15-0/system_event_log/area_length", buf, sizeof(buf)),
			   "16\n");
	KTEST_EXPECT_STREQ(t, sys_text("firmware/dmi/entries/15-0/system_event_log/access_method", buf, sizeof(buf)),
			   "4\n");
	KTEST_EXPECT_STREQ(t,
			   sys_text("firmware/dmi/entries/15-0/system_event_log/per_log_type_descriptor_length", buf,
				    sizeof(buf)),
			   "2\n");
	/* The GPNV method is refused and says so on every read. */
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, sys_read_from("firmware/dmi/entries/15-0/system_event_log/raw_event_log", 0, buf, 16), -EIO);
	KTEST_EXPECT_EQ(t, sys_read_from("firmware/dmi/entries/15-0/system_event_log/raw_event_log", 0, buf, 16), -EIO);
	char text[512], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	const char *first = strstr(text, "dmi-sysfs: GPNV support missing.");
	KTEST_EXPECT(t, first && strstr(first + 1, "dmi-sysfs: GPNV support missing."));

	/* Port reads stop at the log's length. */
	KTEST_EXPECT_EQ(t, sys_read_from("firmware/dmi/entries/15-1/system_event_log/raw_event_log", 16, buf, 16), 0);
	KTEST_EXPECT_EQ(t, sys_read_from("firmware/dmi/entries/15-1/system_event_log/raw_event_log", 14, buf, 16), 2);

	/* A structure too short for the log's fields. */
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("firmware/dmi/entries/15-2/system_event_log/area_length", buf,
						sizeof(buf)),
			-EIO);

	for (int i = 0; i < 3; i++)
		dmi_sysfs_remove_handle(reinterpret_cast<const struct dmi_header *>(extra), i);
	dmi_made_up_restore();
	KTEST_EXPECT(t, !ktest_sysfs::exists("firmware/dmi/entries/15-0"));
}

} // namespace

KTEST_SUITE(dmi, KTEST_CASE(dmi_qemu_identity), KTEST_CASE(dmi_matching), KTEST_CASE(dmi_devices_and_walks),
	    KTEST_CASE(dmi_modalias), KTEST_CASE(dmi_entries), KTEST_CASE(dmi_system_event_logs));
