/*
 * Firmware table upgrades from the initial RAM disk: tables found under
 * kernel/firmware/acpi/ are checked, copied back to back into reserved low
 * memory, and then either replace the firmware table they match (when their
 * OEM revision is newer) or are installed as additional tables.
 */
#include <varno/acpi.h>
#include <varno/security.h>
#include <varno/bug.h>
#include <varno/early_ioremap.h>
#include <varno/earlycpio.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>

namespace {

constexpr int MAX_UPGRADE_TABLES = ACPI_MAX_UPGRADE_TABLES;
constexpr const char CPIO_PATH[] = "kernel/firmware/acpi/";
/* At most this much is mapped at once while copying. */
constexpr unsigned long COPY_CHUNK = 0x40000;

constexpr const char *table_sigs[] = {
	"BERT", "CPEP", "ECDT", "EINJ", "ERST", "HEST", "APIC", "MSCT", "SBST", "SLIT", "SRAT",
	"ASF!", "BOOT", "DBGP", "DMAR", "HPET", "IBFT", "IVRS", "MCFG", "MCHI", "SLIC", "SPCR",
	"SPMI", "TCPA", "UEFI", "WAET", "WDAT", "WDDT", "WDRT", "DSDT", "FACP", "PSDT", "RSDT",
	"XSDT", "SSDT",
};
static_assert(sizeof(table_sigs) / sizeof(table_sigs[0]) == 35);

bool known_signature(const char *sig)
{
	for (const char *s : table_sigs)
		if (!memcmp(sig, s, 4))
			return true;
	return false;
}

} // namespace

extern "C" {

constinit struct cpio_data acpi_initrd_files[MAX_UPGRADE_TABLES] __initdata;

void __init acpi_table_upgrade(void)
{
	char *data = reinterpret_cast<char *>(initrd_start);
	size_t size = initrd_end - initrd_start;
	int table_nr = 0;

	if (!data || !size)
		return;

	for (int no = 0; no < MAX_UPGRADE_TABLES; no++) {
		long offset = 0;
		struct cpio_data file = find_cpio_data(CPIO_PATH, data, size, &offset);
		if (!file.data)
			break;
		data += offset;
		size -= offset;

		auto *table = static_cast<acpi_table_header *>(file.data);
		if (file.size < sizeof(acpi_table_header)) {
			pr_err("ACPI: ACPI OVERRIDE: Table smaller than ACPI header [%s%s]\n", CPIO_PATH, file.name);
			continue;
		}
		if (!known_signature(table->signature)) {
			pr_err("ACPI: ACPI OVERRIDE: Unknown signature [%s%s]\n", CPIO_PATH, file.name);
			continue;
		}
		if (file.size != table->length) {
			pr_err("ACPI: ACPI OVERRIDE: File length does not match table length [%s%s]\n",
			       CPIO_PATH, file.name);
			continue;
		}
		if (acpi_tb_checksum(static_cast<const u8 *>(file.data), table->length)) {
			pr_err("ACPI: ACPI OVERRIDE: Bad table checksum [%s%s]\n", CPIO_PATH, file.name);
			continue;
		}
		pr_info("ACPI: %4.4s ACPI table found in initrd [%s%s][0x%x]\n", table->signature, CPIO_PATH,
			file.name, table->length);
		all_tables_size += table->length;
		acpi_initrd_files[table_nr].data = file.data;
		acpi_initrd_files[table_nr].size = file.size;
		table_nr++;
	}
	if (!table_nr)
		return;

	if (get_securelevel() > 0) {
		pr_notice("ACPI: ACPI: securelevel enabled, ignoring table override\n");
		return;
	}

	acpi_tables_addr = memblock_find_in_range(0, (phys_addr_t)max_low_pfn_mapped << PAGE_SHIFT,
						  all_tables_size, PAGE_SIZE);
	if (!acpi_tables_addr) {
		WARN_ON(1);
		all_tables_size = 0;
		return;
	}
	memblock_reserve(acpi_tables_addr, all_tables_size);
	e820_add_region(acpi_tables_addr, all_tables_size, E820_ACPI);
	update_e820();

	u64 dest = acpi_tables_addr;
	for (int no = 0; no < table_nr; no++) {
		const u8 *src = static_cast<const u8 *>(acpi_initrd_files[no].data);
		size_t left = acpi_initrd_files[no].size;
		while (left) {
			unsigned long page_off = dest & ~PAGE_MASK;
			size_t chunk = left < COPY_CHUNK - page_off ? left : COPY_CHUNK - page_off;
			u8 *map = static_cast<u8 *>(early_memremap(dest & PAGE_MASK, page_off + chunk));
			if (WARN_ON(!map))
				return;
			memcpy(map + page_off, src, chunk);
			early_memunmap(map, page_off + chunk);
			src += chunk;
			dest += chunk;
			left -= chunk;
		}
	}
}

} // extern "C"
