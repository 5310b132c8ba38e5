/*
 * Finds the iSCSI Boot Firmware Table in low memory. A firmware that boots
 * from iSCSI leaves the table between 512 KiB and 1 MiB, outside the VGA
 * window, on a 16-byte boundary, under the signature "iBFT" (or "BIFT");
 * its length follows as the ACPI table header has it. setup_arch asks for it
 * before memory goes to the allocator and reserves its pages. An EFI
 * firmware publishes the table through ACPI instead, and memory is not
 * searched.
 */
#include <varno/iscsi_ibft.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/page.h>

namespace {

constexpr unsigned long IBFT_START = 0x80000;	/* 512 KiB */
constexpr unsigned long IBFT_END = 0x100000;	/* 1 MiB */
constexpr unsigned long IBFT_LAST_BYTE = IBFT_END - 1;
constexpr unsigned long VGA_MEM = 0xA0000;	/* VGA window: never read */
constexpr unsigned long VGA_SIZE = 0x20000;
constexpr unsigned long IBFT_STEP = 16;
constexpr unsigned long IBFT_LENGTH_OFFSET = 4;

const char *const ibft_signs[] = { "iBFT", "BIFT" };

u32 table_length(const u8 *table)
{
	u32 len;

	/* Little-endian like the processor. */
	memcpy(&len, table + IBFT_LENGTH_OFFSET, sizeof(len));
	return len;
}

} // namespace

unsigned long ibft_search_low_memory(const void *low_mem, bool efi_boot, unsigned long *sizep)
{
	const u8 *low = static_cast<const u8 *>(low_mem);

	*sizep = 0;
	if (efi_boot)
		return 0;
	for (unsigned long pos = IBFT_START; pos < IBFT_END; pos += IBFT_STEP) {
		if (pos == VGA_MEM)
			pos += VGA_SIZE;
		const u8 *virt = low + pos;

		for (const char *sign : ibft_signs) {
			if (memcmp(virt, sign, 4))
				continue;
			/* A table running past the first megabyte is not one. */
			if (pos + table_length(virt) > IBFT_LAST_BYTE)
				continue;
			*sizep = PAGE_ALIGN((unsigned long)table_length(virt));
			return pos;
		}
	}
	return 0;
}

extern "C" {

struct acpi_table_ibft *ibft_addr;
EXPORT_SYMBOL_GPL(ibft_addr);

unsigned long __init find_ibft_region(unsigned long *sizep)
{
	ibft_addr = nullptr;
	/* EFI boots are not told apart yet (see setup_arch), so low memory is always searched. */
	unsigned long pos = ibft_search_low_memory(__va(0), false, sizep);

	if (!pos)
		return 0;
	ibft_addr = static_cast<struct acpi_table_ibft *>(__va(pos));
	pr_info("iBFT found at 0x%lx.\n", pos);
	return pos;
}

} // extern "C"
