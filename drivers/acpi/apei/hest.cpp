/*
 * The hardware error source table (HEST): firmware lists the sources of
 * hardware error reports it knows of, each an entry whose length follows
 * from its type. Users walk the entries in table order; a table whose
 * entries have unknown types or run past its end is not walked at all.
 * Start-up hands corrected machine-check sources to the machine-check code
 * and makes one "GHES" platform device per enabled generic source.
 */
#include <varno/apei.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/acpi.h>

bool hest_disable;
int (*arch_apei_filter_addr)(int (*func)(u64 start, u64 size, void *data), void *data) = nullptr;

namespace {

struct acpi_table_header *hest_tab;

/* The standard table header, then the number of entries. */
constexpr size_t HEST_ENTRIES_OFFSET = 36 + 4;

int hest_esrc_len(const u8 *entry, size_t avail)
{
	const auto *hdr = reinterpret_cast<const struct acpi_hest_header *>(entry);
	switch (hdr->type) {
	case ACPI_HEST_TYPE_IA32_CHECK:
		return avail > 32 ? 40 + 28 * entry[32] : 40;
	case ACPI_HEST_TYPE_IA32_CORRECTED_CHECK:
		return avail > 44 ? 48 + 28 * entry[44] : 48;
	case ACPI_HEST_TYPE_IA32_NMI:
		return 20;
	case ACPI_HEST_TYPE_AER_ROOT_PORT:
		return 48;
	case ACPI_HEST_TYPE_AER_ENDPOINT:
		return 44;
	case ACPI_HEST_TYPE_AER_BRIDGE:
		return 56;
	case ACPI_HEST_TYPE_GENERIC_ERROR:
		return 64;
	default:
		return -1;
	}
}

/* The generic hardware error source: its enabled byte follows the related source id. */
constexpr size_t HEST_GENERIC_ENABLED = 7;

int hest_count_ghes(struct acpi_hest_header *hdr, void *data)
{
	if (hdr->type == ACPI_HEST_TYPE_GENERIC_ERROR)
		++*static_cast<unsigned int *>(data);
	return 0;
}

/* The "GHES" devices made so far. */
struct ghes_arr {
	struct platform_device **devs;
	unsigned int count;
};

/* One "GHES" device per enabled generic source; its platform data is a copy of the entry's pointer. */
int hest_add_ghes(struct acpi_hest_header *hdr, void *data)
{
	auto *arr = static_cast<ghes_arr *>(data);
	if (hdr->type != ACPI_HEST_TYPE_GENERIC_ERROR || !reinterpret_cast<const u8 *>(hdr)[HEST_GENERIC_ENABLED])
		return 0;
	for (unsigned int i = 0; i < arr->count; i++) {
		if (arr->devs[i]->id == hdr->source_id) {
			pr_warn("[Firmware Warn]: HEST: Duplicated hardware error source ID: %d.\n", hdr->source_id);
			return -EIO;
		}
	}
	struct platform_device *pdev = platform_device_alloc("GHES", hdr->source_id);
	if (!pdev)
		return -ENOMEM;
	int rc = platform_device_add_data(pdev, &hdr, sizeof(void *));
	if (!rc)
		rc = platform_device_add(pdev);
	if (rc) {
		platform_device_put(pdev);
		return rc;
	}
	arr->devs[arr->count++] = pdev;
	return 0;
}

/* All or none: a failure takes back every device made before it. */
int hest_ghes_dev_register(unsigned int ghes_count)
{
	ghes_arr arr = { nullptr, 0 };
	if (!ghes_count)
		return 0;
	arr.devs = static_cast<struct platform_device **>(kcalloc(ghes_count, sizeof(void *), GFP_KERNEL));
	if (!arr.devs)
		return -ENOMEM;
	int rc = apei_hest_parse(hest_add_ghes, &arr);
	if (rc) {
		while (arr.count)
			platform_device_unregister(arr.devs[--arr.count]);
	}
	kfree(arr.devs);
	return rc;
}

} // namespace

extern "C" {

int apei_hest_walk(struct acpi_table_header *table, apei_hest_func_t func, void *data)
{
	if (!table || table->length < HEST_ENTRIES_OFFSET)
		return -EINVAL;
	const u8 *base = reinterpret_cast<const u8 *>(table);
	u32 count;
	memcpy(&count, base + 36, sizeof(count));
	size_t off = HEST_ENTRIES_OFFSET;
	for (u32 i = 0; i < count; i++) {
		/* Even the entry header must lie inside the table. */
		if (off + sizeof(struct acpi_hest_header) > table->length) {
			pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n", -1);
			return -EINVAL;
		}
		auto *hdr = reinterpret_cast<struct acpi_hest_header *>(const_cast<u8 *>(base + off));
		int len = hest_esrc_len(base + off, table->length - off);
		if (len < 0) {
			pr_warn("[Firmware Warn]: HEST: Unknown or unused hardware error source type: %d for hardware error source: %d.\n",
				hdr->type, hdr->source_id);
			return -EINVAL;
		}
		if (off + static_cast<size_t>(len) > table->length) {
			pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
				hdr->source_id);
			return -EINVAL;
		}
		int rc = func(hdr, data);
		if (rc)
			return rc;
		off += static_cast<size_t>(len);
	}
	return 0;
}

int apei_hest_parse(apei_hest_func_t func, void *data)
{
	if (hest_disable || !hest_tab)
		return -EINVAL;
	return apei_hest_walk(hest_tab, func, data);
}
EXPORT_SYMBOL_GPL(apei_hest_parse);

int apei_hest_setup(struct acpi_table_header *table)
{
	hest_tab = table;
	hest_disable = !table;
	if (!table)
		return 0;
	/*
	 * Counting the generic sources walks every entry: a table with an
	 * entry of unknown type or one past its end is refused here, with one
	 * warning, so that neither the machine-check code nor later users act
	 * on the part before the bad entry.
	 */
	unsigned int ghes_count = 0;
	int rc = apei_hest_parse(hest_count_ghes, &ghes_count);
	if (rc)
		goto err;
	/* Banks that firmware reads itself are no longer polled by the kernel. */
	if (!acpi_disable_cmcff)
		apei_hest_parse(arch_apei_enable_cmcff, nullptr);
	rc = hest_ghes_dev_register(ghes_count);
	if (rc)
		goto err;
	pr_info("HEST: Table parsing has been initialized.\n");
	return 0;
err:
	hest_disable = true;
	hest_tab = nullptr;
	return rc;
}

} // extern "C"

static int __init setup_hest_disable(char *)
{
	hest_disable = true;
	return 1;
}
__setup("hest_disable", setup_hest_disable);

/* Before the PCI buses are scanned: the error-reporting code asks the table about each port. */
static int __init acpi_hest_init(void)
{
	if (hest_disable) {
		pr_info("HEST: Table parsing disabled.\n");
		return 0;
	}
	if (acpi_disabled) {
		hest_disable = true;
		return 0;
	}
	acpi_status status = acpi_get_table("HEST", 0, &hest_tab);
	if (status == AE_NOT_FOUND) {
		hest_disable = true;
	} else if (ACPI_FAILURE(status)) {
		pr_err("HEST: Failed to get table, %s\n", acpi_format_exception(status));
		hest_disable = true;
	}
	apei_hest_setup(hest_disable ? nullptr : hest_tab);
	return 0;
}
arch_initcall(acpi_hest_init);
