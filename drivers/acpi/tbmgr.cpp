/*
 * STAND-IN for the interpreter kit's table manager: finds the root pointer,
 * checks it and the root table, records every table the root table lists
 * (and the DSDT the FADT points at) in the caller's boot array, and hands
 * out tables by signature and instance. There is no AML interpreter, so no
 * table is ever loaded or unloaded after start-up.
 */
#include <varno/acpi.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constinit struct acpi_table_desc *root_tables;
constinit u32 root_table_max;
constinit u32 root_table_count;
constinit bool root_tables_allocated;

/* Tables longer than this are taken as garbage rather than mapped. */
constexpr u32 MAX_TABLE_LENGTH = 1u << 20;

using ull = unsigned long long;

void print_rsdp(acpi_physical_address pa, const struct acpi_table_rsdp *rsdp)
{
	u32 len = rsdp->revision >= 2 ? rsdp->length : ACPI_RSDP_REV0_SIZE;

	pr_info("ACPI: RSDP 0x%016llX %06X (v%.2d %-6.6s)\n", (ull)pa, len, rsdp->revision,
		rsdp->oem_id);
}

void print_table(acpi_physical_address pa, const struct acpi_table_header *h)
{
	if (!memcmp(h->signature, ACPI_SIG_FACS, 4)) {
		pr_info("ACPI: %-4.4s 0x%016llX %06X\n", h->signature, (ull)pa, h->length);
		return;
	}
	pr_info("ACPI: %-4.4s 0x%016llX %06X (v%.2d %-6.6s %-8.8s %08X %-4.4s %08X)\n",
		h->signature, (ull)pa, h->length, h->revision, h->oem_id, h->oem_table_id,
		h->oem_revision, h->asl_compiler_id, h->asl_compiler_revision);
}

/* Reads the header of the table at pa; false when it cannot be mapped. */
bool read_header(acpi_physical_address pa, struct acpi_table_header *out)
{
	auto *h = static_cast<struct acpi_table_header *>(acpi_os_map_memory(pa, sizeof(*out)));
	if (!h)
		return false;
	memcpy(out, h, sizeof(*out));
	acpi_os_unmap_memory(h, sizeof(*out));
	return true;
}

bool table_checksum_ok(acpi_physical_address pa, u32 length)
{
	auto *t = static_cast<const u8 *>(acpi_os_map_memory(pa, length));
	if (!t)
		return false;
	bool ok = acpi_tb_checksum(t, length) == 0;
	acpi_os_unmap_memory(const_cast<u8 *>(t), length);
	return ok;
}

bool is_valid_rsdp(const struct acpi_table_rsdp *rsdp)
{
	if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8))
		return false;
	if (acpi_tb_checksum(reinterpret_cast<const u8 *>(rsdp), ACPI_RSDP_REV0_SIZE))
		return false;
	if (rsdp->revision >= 2 &&
	    acpi_tb_checksum(reinterpret_cast<const u8 *>(rsdp), sizeof(*rsdp)))
		return false;
	return true;
}

/*
 * Records one table. The facs flag marks the one table without the common
 * header layout beyond signature and length (and without a checksum).
 */
void install_table(acpi_physical_address pa, bool facs = false)
{
	struct acpi_table_header h;

	if (!pa || !read_header(pa, &h))
		return;
	u32 min_len = facs ? 8 : sizeof(h);
	if (!facs && h.length >= sizeof(h)) {
		/* An upgrade from the initial RAM disk may replace the firmware's table. */
		acpi_physical_address new_pa = 0;
		u32 new_len = 0;
		acpi_os_physical_table_override(&h, &new_pa, &new_len);
		if (new_pa && new_len >= sizeof(h) && read_header(new_pa, &h))
			pa = new_pa;
	}
	if (h.length < min_len || h.length > MAX_TABLE_LENGTH) {
		pr_warn("ACPI: [%4.4s] table at 0x%016llX has invalid length 0x%X, ignored\n",
			h.signature, (ull)pa, h.length);
		return;
	}
	print_table(pa, &h);
	if (!facs && acpi_gbl_verify_table_checksum && !table_checksum_ok(pa, h.length)) {
		pr_warn("ACPI: [%4.4s] table at 0x%016llX has an invalid checksum, ignored\n",
			h.signature, (ull)pa);
		return;
	}
	if (root_table_count >= root_table_max) {
		pr_warn("ACPI: too many tables, [%4.4s] at 0x%016llX ignored\n", h.signature,
			(ull)pa);
		return;
	}
	struct acpi_table_desc *d = &root_tables[root_table_count++];
	*d = {};
	d->address = pa;
	d->length = h.length;
	memcpy(d->signature, h.signature, 4);
	d->flags = ACPI_TABLE_ORIGIN_PHYSICAL;
}

/* The DSDT and FACS hang off the FADT, not the root table. */
void install_fadt_children(acpi_physical_address fadt_pa)
{
	struct acpi_table_header h;

	if (!read_header(fadt_pa, &h) || h.length < 44 || h.length > MAX_TABLE_LENGTH)
		return;
	auto *f = static_cast<const u8 *>(acpi_os_map_memory(fadt_pa, h.length));
	if (!f)
		return;
	u32 facs32 = 0, dsdt32 = 0;
	u64 facs64 = 0, dsdt64 = 0;
	memcpy(&facs32, f + 36, 4);
	memcpy(&dsdt32, f + 40, 4);
	if (h.length >= 140 && !acpi_gbl_use32_bit_fadt_addresses)
		memcpy(&facs64, f + 132, 8);
	if (h.length >= 148 && !acpi_gbl_use32_bit_fadt_addresses)
		memcpy(&dsdt64, f + 140, 8);
	acpi_os_unmap_memory(const_cast<u8 *>(f), h.length);

	install_table(dsdt64 ? dsdt64 : dsdt32);
	install_table(facs64 ? facs64 : facs32, true);
}

acpi_status parse_root_table(acpi_physical_address rsdp_pa)
{
	auto *rsdp = static_cast<struct acpi_table_rsdp *>(acpi_os_map_memory(rsdp_pa, sizeof(acpi_table_rsdp)));
	if (!rsdp)
		return AE_NO_MEMORY;
	if (!is_valid_rsdp(rsdp)) {
		acpi_os_unmap_memory(rsdp, sizeof(*rsdp));
		pr_err("ACPI: invalid root pointer at 0x%016llX\n", (ull)rsdp_pa);
		return AE_BAD_SIGNATURE;
	}
	print_rsdp(rsdp_pa, rsdp);
	bool xsdt = rsdp->revision >= 2 && rsdp->xsdt_physical_address && !acpi_gbl_do_not_use_xsdt;
	acpi_physical_address root_pa = xsdt ? rsdp->xsdt_physical_address : rsdp->rsdt_physical_address;
	acpi_os_unmap_memory(rsdp, sizeof(*rsdp));

	u32 entry_size = xsdt ? 8 : 4;
	struct acpi_table_header h;
	if (!root_pa || !read_header(root_pa, &h))
		return AE_NO_ACPI_TABLES;
	if (h.length < sizeof(h) || h.length > MAX_TABLE_LENGTH) {
		pr_err("ACPI: invalid root table length 0x%X\n", h.length);
		return AE_BAD_HEADER;
	}
	print_table(root_pa, &h);
	auto *root = static_cast<const u8 *>(acpi_os_map_memory(root_pa, h.length));
	if (!root)
		return AE_NO_MEMORY;
	/* The root table is always checked: every other lookup goes through it. */
	if (acpi_tb_checksum(root, h.length)) {
		acpi_os_unmap_memory(const_cast<u8 *>(root), h.length);
		pr_err("ACPI: [%4.4s] root table has an invalid checksum\n", h.signature);
		return AE_BAD_CHECKSUM;
	}

	u32 count = (h.length - sizeof(h)) / entry_size;
	for (u32 i = 0; i < count; i++) {
		u64 pa = 0;
		memcpy(&pa, root + sizeof(h) + i * entry_size, entry_size);
		struct acpi_table_header t;
		if (!pa || !read_header(pa, &t))
			continue;
		if (acpi_gbl_disable_ssdt_table_install && !memcmp(t.signature, ACPI_SIG_SSDT, 4))
			continue;
		/*
		 * The root table stays mapped while tables are recorded: a
		 * boot-time mapping slot is spare for each nested map.
		 */
		install_table(pa);
		if (!memcmp(t.signature, ACPI_SIG_FADT, 4))
			install_fadt_children(pa);
	}
	acpi_os_unmap_memory(const_cast<u8 *>(root), h.length);
	return AE_OK;
}

/* Searches [start, start + len) on 16-byte boundaries for a valid root pointer. */
acpi_physical_address scan_rsdp(acpi_physical_address start, u32 len)
{
	auto *area = static_cast<const u8 *>(acpi_os_map_memory(start, len));
	if (!area)
		return 0;
	acpi_physical_address found = 0;
	for (u32 off = 0; off + sizeof(acpi_table_rsdp) <= len; off += 16) {
		if (is_valid_rsdp(reinterpret_cast<const struct acpi_table_rsdp *>(area + off))) {
			found = start + off;
			break;
		}
	}
	acpi_os_unmap_memory(const_cast<u8 *>(area), len);
	return found;
}

} // namespace

extern "C" {

constinit u8 acpi_gbl_verify_table_checksum;
constinit u8 acpi_gbl_do_not_use_xsdt;
constinit u8 acpi_gbl_use32_bit_fadt_addresses;
constinit u8 acpi_gbl_disable_ssdt_table_install;
constinit u8 acpi_gbl_copy_dsdt_locally;
constinit u8 acpi_gbl_permanent_mmap;

u8 acpi_tb_checksum(const u8 *buffer, u32 length)
{
	u8 sum = 0;

	for (u32 i = 0; i < length; i++)
		sum += buffer[i];
	return sum;
}

/* The first KiB of the extended BIOS data area, then the BIOS area 0xE0000-0xFFFFF. */
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address)
{
	if (!rsdp_address)
		return AE_BAD_PARAMETER;
	*rsdp_address = 0;

	auto *ebda_ptr = static_cast<const u16 *>(acpi_os_map_memory(0x40e, 2));
	if (!ebda_ptr)
		return AE_NO_MEMORY;
	acpi_physical_address ebda = (acpi_physical_address)*ebda_ptr << 4;
	acpi_os_unmap_memory(const_cast<u16 *>(ebda_ptr), 2);

	acpi_physical_address pa = 0;
	if (ebda >= 0x400 && ebda < 0xa0000)
		pa = scan_rsdp(ebda, 1024);
	if (!pa)
		pa = scan_rsdp(0xe0000, 0x20000);
	if (!pa)
		return AE_NOT_FOUND;
	*rsdp_address = pa;
	return AE_OK;
}

acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_storage, u32 initial_table_count,
				   u8 allow_resize)
{
	/* Boot tables live in the caller's fixed array; there is no heap yet to grow into. */
	if (!initial_storage || !initial_table_count || allow_resize)
		return AE_BAD_PARAMETER;
	root_tables = initial_storage;
	root_tables_allocated = false;
	root_table_max = initial_table_count;
	root_table_count = 0;
	memset(initial_storage, 0, sizeof(*initial_storage) * initial_table_count);

	acpi_physical_address rsdp_pa = acpi_os_get_root_pointer();
	if (!rsdp_pa) {
		root_tables = nullptr;
		return AE_NOT_FOUND;
	}
	acpi_status st = parse_root_table(rsdp_pa);
	if (ACPI_FAILURE(st))
		root_tables = nullptr;
	return st;
}

/* Adds a table after start-up found the root's tables (upgrades from the initial RAM disk). */
acpi_status acpi_install_table(acpi_physical_address address, u8 physical)
{
	if (!root_tables || !physical)
		return AE_BAD_PARAMETER;
	u32 before = root_table_count;
	install_table(address);
	return root_table_count > before ? AE_OK : AE_ERROR;
}

acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
				     struct acpi_table_header **out_table, acpi_size *tbl_size)
{
	if (!signature || !out_table || !instance)
		return AE_BAD_PARAMETER;
	*out_table = nullptr;
	if (!root_tables)
		return AE_NOT_FOUND;

	u32 seen = 0;
	for (u32 i = 0; i < root_table_count; i++) {
		struct acpi_table_desc *d = &root_tables[i];
		if (memcmp(d->signature, signature, 4) || ++seen < instance)
			continue;
		auto *t = static_cast<struct acpi_table_header *>(acpi_os_map_memory(d->address, d->length));
		if (!t)
			return AE_NO_MEMORY;
		*out_table = t;
		if (tbl_size)
			*tbl_size = d->length;
		return AE_OK;
	}
	return AE_NOT_FOUND;
}

acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table)
{
	return acpi_get_table_with_size(signature, instance, out_table, nullptr);
}

/* The table at index (in installation order), mapped; the caller unmaps it. */
acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table)
{
	if (!out_table)
		return AE_BAD_PARAMETER;
	*out_table = nullptr;
	if (!root_tables || table_index >= root_table_count)
		return AE_BAD_PARAMETER;
	struct acpi_table_desc *d = &root_tables[table_index];
	auto *t = static_cast<struct acpi_table_header *>(acpi_os_map_memory(d->address, d->length));
	if (!t)
		return AE_NO_MEMORY;
	*out_table = t;
	return AE_OK;
}

/*
 * Moves the table records out of the boot array (start-up memory that is
 * given back) into allocated memory, so that tables can be looked up for
 * the life of the system.
 */
acpi_status acpi_reallocate_root_table(void)
{
	if (!root_tables)
		return AE_NOT_FOUND;
	if (root_tables_allocated)
		return AE_OK;
	auto *moved = static_cast<struct acpi_table_desc *>(
		kcalloc(root_table_max, sizeof(*root_tables), GFP_KERNEL));
	if (!moved)
		return AE_NO_MEMORY;
	memcpy(moved, root_tables, sizeof(*root_tables) * root_table_count);
	root_tables = moved;
	root_tables_allocated = true;
	return AE_OK;
}

/* The name of a status, for messages. */
const char *acpi_format_exception(acpi_status status)
{
	static const struct {
		acpi_status status;
		const char *name;
	} names[] = {
		{ AE_OK, "AE_OK" },
		{ AE_ERROR, "AE_ERROR" },
		{ AE_NO_ACPI_TABLES, "AE_NO_ACPI_TABLES" },
		{ AE_NO_MEMORY, "AE_NO_MEMORY" },
		{ AE_NOT_FOUND, "AE_NOT_FOUND" },
		{ AE_SUPPORT, "AE_SUPPORT" },
		{ AE_LIMIT, "AE_LIMIT" },
		{ AE_TIME, "AE_TIME" },
		{ AE_NOT_ACQUIRED, "AE_NOT_ACQUIRED" },
		{ AE_ALREADY_ACQUIRED, "AE_ALREADY_ACQUIRED" },
		{ AE_BAD_PARAMETER, "AE_BAD_PARAMETER" },
		{ AE_BAD_ADDRESS, "AE_BAD_ADDRESS" },
		{ AE_BAD_SIGNATURE, "AE_BAD_SIGNATURE" },
		{ AE_BAD_HEADER, "AE_BAD_HEADER" },
		{ AE_BAD_CHECKSUM, "AE_BAD_CHECKSUM" },
		{ AE_CTRL_SKIP, "AE_CTRL_SKIP" },
	};
	for (const auto &n : names)
		if (n.status == status)
			return n.name;
	return "UNKNOWN_STATUS_CODE";
}

} // extern "C"
