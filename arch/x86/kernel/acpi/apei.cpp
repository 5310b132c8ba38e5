/*
 * The x86 side of the platform error interface: corrected machine checks
 * that firmware handles first. A HEST corrected-machine-check source with
 * the firmware-first flag lists the banks firmware reads itself; the
 * kernel stops polling them and takes their corrected-error interrupts off.
 */
#include <varno/apei.h>
#include <varno/printk.h>
#include <asm/acpi.h>
#include <asm/mce.h>

namespace {

/* The IA-32 corrected machine-check source, as firmware lays it out. */
struct [[gnu::packed]] acpi_hest_ia_corrected {
	struct acpi_hest_header header;
	u16 reserved1;
	u8 flags;
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	u8 notify[28];
	u8 num_hardware_banks;
	u8 reserved2[3];
};
static_assert(sizeof(acpi_hest_ia_corrected) == 48);

/* One bank description follows the source per bank; its first byte is the bank number. */
constexpr unsigned int HEST_BANK_LEN = 28;
constexpr u8 HEST_FIRMWARE_FIRST = 0x1;

} // namespace

extern "C" int arch_apei_enable_cmcff(struct acpi_hest_header *hest_hdr, void *data)
{
	if (hest_hdr->type != ACPI_HEST_TYPE_IA32_CORRECTED_CHECK)
		return 0;
	const auto *cmc = reinterpret_cast<const acpi_hest_ia_corrected *>(hest_hdr);
	if (!cmc->enabled)
		return 0;
	if (!(cmc->flags & HEST_FIRMWARE_FIRST) || !cmc->num_hardware_banks)
		return 1;

	pr_info("HEST: Enabling Firmware First mode for corrected errors.\n");
	/* The walk checked that every bank description lies inside the table. */
	const u8 *bank = reinterpret_cast<const u8 *>(cmc + 1);
	for (unsigned int i = 0; i < cmc->num_hardware_banks; i++, bank += HEST_BANK_LEN)
		mce_disable_bank(bank[0]);
	return 1;
}
