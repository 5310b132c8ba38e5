/*
 * The ACPI core after start-up: every firmware table's file under
 * /sys/firmware/acpi/tables holds the table's bytes (read once init memory
 * is given back, so the table records and the mapper must have left it),
 * the file names, pm_profile, and the shared mapping list with the register
 * accessors that go through it.
 */
#include <varno/ktest.h>
#include <varno/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/gfp.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <asm/page.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"

using ktest_user::KernelAccess;

namespace {

constexpr const char *MNT = "/ktacpi";

bool mounted;

bool ready(struct ktest *t)
{
	if (!mounted && ktest_vfs::make_dir(MNT) == 0) {
		KernelAccess ka;
		mounted = !sys_mount((char *)"sysfs", (char *)MNT, (char *)"sysfs", 0, nullptr);
	}
	if (!mounted)
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted on %s", MNT);
	return mounted;
}

/* Reads up to len bytes of MNT/rel from pos; the count or the error. */
ssize_t read_at(const char *rel, void *buf, size_t len, loff_t pos)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", MNT, rel);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t total = 0;
	{
		KernelAccess ka;
		while ((size_t)total < len) {
			ssize_t n = vfs_read(f, static_cast<char *>(buf) + total, len - total, &pos);
			if (n <= 0) {
				if (n < 0)
					total = n;
				break;
			}
			total += n;
		}
	}
	filp_close(f, nullptr);
	return total;
}

u32 instances_of(const char *sig)
{
	u32 n = 0;
	for (u32 i = 1;; i++) {
		struct acpi_table_header *t = nullptr;
		acpi_size size = 0;
		if (ACPI_FAILURE(acpi_get_table_with_size(sig, i, &t, &size)) || !t)
			return n;
		acpi_os_unmap_memory(t, size);
		n++;
	}
}

void acpi_table_files(struct ktest *t)
{
	if (acpi_disabled)
		KTEST_SKIP(t, "ACPI is off");
	if (!ready(t))
		return;
	u32 checked = 0;
	bool seen_dsdt = false;
	for (u32 i = 0;; i++) {
		struct acpi_table_header *table = nullptr;
		acpi_status st = acpi_get_table_by_index(i, &table);
		if (st == AE_BAD_PARAMETER)
			break;
		KTEST_ASSERT(t, st == AE_OK && table);
		u32 len = table->length;
		char sig[5];
		memcpy(sig, table->signature, 4);
		sig[4] = '\0';
		/* The instance of this table among those with its signature. */
		u32 instance = 1;
		for (u32 j = 0; j < i; j++) {
			struct acpi_table_header *o = nullptr;
			if (acpi_get_table_by_index(j, &o) == AE_OK && o) {
				if (!memcmp(o->signature, sig, 4))
					instance++;
				acpi_os_unmap_memory(o, o->length);
			}
		}
		char name[40];
		if (instances_of(sig) > 1)
			snprintf(name, sizeof(name), "firmware/acpi/tables/%s%u", sig, instance);
		else
			snprintf(name, sizeof(name), "firmware/acpi/tables/%s", sig);

		/* One byte more than the table: the file ends where the table does. */
		u8 *buf = static_cast<u8 *>(kmalloc(len + 1, GFP_KERNEL));
		KTEST_ASSERT(t, buf);
		ssize_t n = read_at(name, buf, len + 1, 0);
		KTEST_CASE_EQ(t, name, n, len);
		if (n == (ssize_t)len) {
			KTEST_CASE_EQ(t, name, memcmp(buf, table, len), 0);
			if (strcmp(sig, ACPI_SIG_FACS))
				KTEST_CASE_EQ(t, name, acpi_tb_checksum(buf, len), 0);
		}
		/* A read from the middle gives the bytes from there. */
		if (len > 16) {
			n = read_at(name, buf, 8, len - 8);
			KTEST_CASE_EQ(t, name, n, 8);
			KTEST_CASE_EQ(t, name, memcmp(buf, reinterpret_cast<u8 *>(table) + len - 8, 8), 0);
		}
		kfree(buf);
		acpi_os_unmap_memory(table, len);
		seen_dsdt |= !strcmp(sig, ACPI_SIG_DSDT);
		checked++;
	}
	KTEST_EXPECT(t, seen_dsdt);
	KTEST_EXPECT(t, checked >= 4);
	pr_info("acpi_sysfs: %u table files match the firmware's tables\n", checked);
}

void acpi_table_file_names(struct ktest *t)
{
	struct {
		const char *sig;
		int instance;
		bool several;
		const char *name;
	} const cases[] = {
		{ "DSDT", 1, false, "DSDT" },
		{ "SSDT", 1, true, "SSDT1" },
		{ "SSDT", 2, true, "SSDT2" },
		{ "SSDT", 3, false, "SSDT" },
		{ "SSDT", 12, true, "SSDT12" },
		{ "APIC", 999, true, "APIC999" },
	};
	for (const auto &c : cases) {
		char out[8];
		memset(out, 'x', sizeof(out));
		acpi_table_file_name(out, c.sig, c.instance, c.several);
		KTEST_EXPECT_STREQ(t, out, c.name);
	}
}

void acpi_pm_profile(struct ktest *t)
{
	if (acpi_disabled)
		KTEST_SKIP(t, "ACPI is off");
	if (!ready(t))
		return;
	struct acpi_table_header *fadt = nullptr;
	acpi_size size = 0;
	KTEST_ASSERT(t, acpi_get_table_with_size(ACPI_SIG_FADT, 1, &fadt, &size) == AE_OK && fadt);
	char want[8];
	snprintf(want, sizeof(want), "%d\n", reinterpret_cast<u8 *>(fadt)[45]);
	acpi_os_unmap_memory(fadt, size);
	char got[16] = {};
	KTEST_EXPECT_EQ(t, read_at("firmware/acpi/pm_profile", got, sizeof(got) - 1, 0), strlen(want));
	KTEST_EXPECT_STREQ(t, got, want);
}

/* Maps of one range share a record: one unmap per map, then it is gone. */
void acpi_map_shared(struct ktest *t)
{
	/* The legacy BIOS search: the start-up copy of this lookup is gone by now. */
	acpi_physical_address rsdp = 0;
	if (acpi_disabled || acpi_find_root_pointer(&rsdp) != AE_OK || !rsdp)
		KTEST_SKIP(t, "no ACPI root pointer");
	KTEST_ASSERT(t, acpi_gbl_permanent_mmap);
	/* The same range twice, then a part of it: one mapping. */
	u8 *a = static_cast<u8 *>(acpi_os_map_memory(rsdp, 20));
	KTEST_ASSERT(t, a);
	u8 *b = static_cast<u8 *>(acpi_os_map_memory(rsdp, 20));
	u8 *c = static_cast<u8 *>(acpi_os_map_memory(rsdp + 8, 4));
	KTEST_EXPECT(t, a == b);
	KTEST_EXPECT(t, c == a + 8);
	KTEST_EXPECT_EQ(t, memcmp(a, "RSD PTR ", 8), 0);
	KTEST_EXPECT_EQ(t, acpi_tb_checksum(a, 20), 0);
	u8 *d = static_cast<u8 *>(acpi_os_get_iomem(rsdp, 20));
	KTEST_EXPECT(t, d == a);
	acpi_os_unmap_memory(a, 20);
	acpi_os_unmap_memory(b, 20);
	acpi_os_unmap_memory(c, 4);
	acpi_os_unmap_memory(d, 20);
	/* All references dropped: the range is no longer mapped. */
	u8 *e = static_cast<u8 *>(acpi_os_get_iomem(rsdp, 20));
	KTEST_EXPECT(t, !e);
	if (e)
		acpi_os_unmap_memory(e, 20);

	/* The register accessors: only the low width bits of the value are stored. */
	struct {
		u32 width;
		acpi_status status;
		u64 want; /* from 0xAAAA... before the read */
	} const reads[] = {
		{ 8, AE_OK, 0xAAAAAAAAAAAAAA52ull },  /* 'R' */
		{ 16, AE_OK, 0xAAAAAAAAAAAA5352ull }, /* "RS" */
		{ 32, AE_OK, 0xAAAAAAAA20445352ull }, /* "RSD " */
		{ 64, AE_OK, 0x2052545020445352ull }, /* "RSD PTR " */
		{ 24, AE_BAD_PARAMETER, 0xAAAAAAAAAAAAAAAAull },
		{ 0, AE_BAD_PARAMETER, 0xAAAAAAAAAAAAAAAAull },
	};
	for (const auto &r : reads) {
		u64 v = 0xAAAAAAAAAAAAAAAAull;
		KTEST_EXPECT_EQ(t, acpi_os_read_memory(rsdp, &v, r.width), r.status);
		KTEST_EXPECT_EQ(t, v, r.want);
	}
	KTEST_EXPECT_EQ(t, acpi_os_read_memory(rsdp, nullptr, 32), AE_OK);
}

/* A RAM page is reached through the direct mapping; more than a page of RAM is refused. */
void acpi_map_ram(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_gbl_permanent_mmap);
	auto *page = static_cast<u8 *>(kzalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, page);
	u64 phys = __pa(page);
	u64 first = (phys + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
	u8 *start = page + (first - phys);
	u8 *v = static_cast<u8 *>(acpi_os_map_memory(first + 16, 16));
	KTEST_EXPECT(t, v == start + 16);
	if (v) {
		struct {
			u32 off, width;
			u64 value;
		} const writes[] = {
			{ 0, 8, 0x1234 }, /* only the low byte */
			{ 2, 16, 0xabcd },
			{ 4, 32, 0x11223344 },
			{ 8, 64, 0x0102030405060708ull },
		};
		for (const auto &w : writes) {
			KTEST_EXPECT_EQ(t, acpi_os_write_memory(first + 16 + w.off, w.value, w.width), AE_OK);
			u64 back = 0;
			KTEST_EXPECT_EQ(t, acpi_os_read_memory(first + 16 + w.off, &back, w.width), AE_OK);
			u64 mask = w.width == 64 ? ~0ull : (1ull << w.width) - 1;
			KTEST_EXPECT_EQ(t, back, w.value & mask);
		}
		KTEST_EXPECT_EQ(t, start[16], 0x34);
		KTEST_EXPECT_EQ(t, start[17], 0);
		KTEST_EXPECT_EQ(t, start[18], 0xcd);
		acpi_os_unmap_memory(v, 16);
	}
	KTEST_EXPECT(t, !acpi_os_map_memory(first, PAGE_SIZE + 1));
	kfree(page);
}

void acpi_generic_address_map(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_gbl_permanent_mmap);
	auto *page = static_cast<u8 *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, page);
	u64 phys = __pa(page);
	struct {
		u8 space, width;
		u64 addr;
		int result;
		bool mapped;
	} const cases[] = {
		{ ACPI_ADR_SPACE_SYSTEM_IO, 16, 0x604, 0, false }, /* not memory: nothing to do */
		{ ACPI_ADR_SPACE_SYSTEM_MEMORY, 0, phys, -EINVAL, false },
		{ ACPI_ADR_SPACE_SYSTEM_MEMORY, 32, 0, -EINVAL, false },
		{ ACPI_ADR_SPACE_SYSTEM_MEMORY, 32, phys + 8, 0, true },
	};
	for (const auto &c : cases) {
		struct acpi_generic_address gas = {};
		gas.space_id = c.space;
		gas.bit_width = c.width;
		gas.address = c.addr;
		KTEST_EXPECT_EQ(t, acpi_os_map_generic_address(&gas), c.result);
		void *v = c.addr ? acpi_os_get_iomem(c.addr, 4) : nullptr;
		KTEST_EXPECT_EQ(t, v != nullptr, c.mapped);
		if (v)
			acpi_os_unmap_memory(v, 4);
		acpi_os_unmap_generic_address(&gas);
		/* The generic-address unmap dropped the last reference. */
		KTEST_EXPECT(t, !acpi_os_get_iomem(phys + 8, 4));
	}
	kfree(page);
}

/*
 * A firmware address near the top of the address space: the range it names
 * wraps past zero, and must not be taken as lying inside a live record.
 */
void acpi_map_wrapping_range(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_gbl_permanent_mmap);
	auto *page = static_cast<u8 *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, page);
	u64 phys = __pa(page);
	void *v = acpi_os_map_memory(phys, 16);
	KTEST_ASSERT(t, v);
	const u64 top = ~0ull - 1;

	void *w = acpi_os_get_iomem(top, 4);
	KTEST_EXPECT(t, !w);
	/* The register read finds no record, and no mapping can be made of the range. */
	u64 val = 0x5a;
	KTEST_EXPECT_EQ(t, acpi_os_read_memory(top, &val, 32), AE_BAD_ADDRESS);
	KTEST_EXPECT_EQ(t, val, 0x5a);
	struct acpi_generic_address gas = {};
	gas.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	gas.bit_width = 32;
	gas.address = top;
	KTEST_EXPECT_EQ(t, acpi_os_map_generic_address(&gas), -EIO);
	/* Not mapped, so nothing to release: the live record keeps its reference. */
	acpi_os_unmap_generic_address(&gas);
	void *still = acpi_os_get_iomem(phys, 16);
	KTEST_EXPECT(t, still == v);
	if (still)
		acpi_os_unmap_memory(still, 16);
	acpi_os_unmap_memory(v, 16);
	KTEST_EXPECT(t, !acpi_os_get_iomem(phys, 16));
	kfree(page);
}

} // namespace

KTEST_FINAL_SUITE(acpi_sysfs,
	KTEST_CASE(acpi_table_files),
	KTEST_CASE(acpi_table_file_names),
	KTEST_CASE(acpi_pm_profile),
	KTEST_CASE(acpi_map_shared),
	KTEST_CASE(acpi_map_ram),
	KTEST_CASE(acpi_generic_address_map),
	KTEST_CASE(acpi_map_wrapping_range));
