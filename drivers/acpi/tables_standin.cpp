/*
 * STAND-IN firmware table lookup (see include/varno/acpi_tables_standin.h):
 * the root pointer is searched in the first KiB of the extended BIOS data
 * area and in the BIOS area 0xE0000-0xFFFFF, then the root table (XSDT when
 * the pointer has one, else RSDT) is scanned for the signature. Every table
 * must pass its checksum. The caller gets a boot-memory copy of the table.
 */
#include <varno/acpi_tables_standin.h>
#include <varno/early_ioremap.h>
#include <varno/memblock.h>
#include <varno/init.h>
#include <varno/string.h>
#include <asm/page.h>

namespace {

struct [[gnu::packed]] acpi_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[6];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);

/* Tables bigger than this are taken as garbage rather than walked. */
constexpr u32 kMaxTableLength = 1u << 20;

bool checksum_ok(const void *p, u32 len)
{
	const u8 *b = static_cast<const u8 *>(p);
	u8 sum = 0;

	for (u32 i = 0; i < len; i++)
		sum += b[i];
	return sum == 0;
}

const acpi_rsdp *scan_rsdp(phys_addr_t start, u32 len)
{
	for (phys_addr_t p = start; p + sizeof(acpi_rsdp) <= start + len; p += 16) {
		const acpi_rsdp *r = static_cast<const acpi_rsdp *>(__va(p));

		if (memcmp(r->signature, "RSD PTR ", 8) || !checksum_ok(r, 20))
			continue;
		if (r->revision >= 2 && !checksum_ok(r, sizeof(*r)))
			continue;
		return r;
	}
	return nullptr;
}

const acpi_rsdp *find_rsdp()
{
	phys_addr_t ebda = (phys_addr_t)*static_cast<const u16 *>(__va(0x40e)) << 4;

	if (ebda >= 0x400 && ebda < 0xa0000)
		if (const acpi_rsdp *r = scan_rsdp(ebda, 1024))
			return r;
	return scan_rsdp(0xe0000, 0x20000);
}

/*
 * Tables lie in firmware-reserved memory, outside the direct mapping: read
 * them through early ioremap into a boot-memory copy the callers may keep.
 */
acpi_table_header *map_table(phys_addr_t pa)
{
	if (!pa)
		return nullptr;
	auto *hdr = static_cast<acpi_table_header *>(early_memremap(pa, sizeof(acpi_table_header)));
	if (!hdr)
		return nullptr;
	u32 length = hdr->length;
	early_memunmap(hdr, sizeof(acpi_table_header));
	if (length < sizeof(acpi_table_header) || length > kMaxTableLength)
		return nullptr;

	auto *t = static_cast<acpi_table_header *>(memblock_virt_alloc_nopanic(length, 8));
	if (!t)
		return nullptr;
	copy_from_early_mem(t, pa, length);
	if (t->length != length || !checksum_ok(t, length)) {
		memblock_free(__pa(t), length);
		return nullptr;
	}
	return t;
}

void unmap_table(acpi_table_header *t)
{
	if (t)
		memblock_free(__pa(t), t->length);
}

} // namespace

extern "C" struct acpi_table_header *__init acpi_standin_find_table(const char *signature)
{
	const acpi_rsdp *rsdp = find_rsdp();
	if (!rsdp)
		return nullptr;

	bool xsdt = rsdp->revision >= 2 && rsdp->xsdt_physical_address;
	acpi_table_header *root = map_table(xsdt ? rsdp->xsdt_physical_address
						 : rsdp->rsdt_physical_address);
	if (!root)
		return nullptr;

	u32 entry_size = xsdt ? 8 : 4;
	u32 count = (root->length - sizeof(*root)) / entry_size;
	const u8 *entries = reinterpret_cast<const u8 *>(root + 1);
	for (u32 i = 0; i < count; i++) {
		u64 pa = 0;
		memcpy(&pa, entries + i * entry_size, entry_size);
		acpi_table_header *t = map_table(pa);
		if (t && !memcmp(t->signature, signature, 4)) {
			unmap_table(root);
			return t;
		}
		unmap_table(t);
	}
	unmap_table(root);
	return nullptr;
}
