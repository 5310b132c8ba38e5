/*
 * Whether platform firmware handles error reporting itself: the AER
 * entries of its hardware error source table carry a firmware-first
 * flag, globally for a kind of function or for one function by address.
 */
#include "aerdrv.h"
#include <varno/apei.h>
#include <varno/errno.h>

namespace {

constexpr u8 ACPI_HEST_FIRMWARE_FIRST = 0x1;
constexpr u8 ACPI_HEST_GLOBAL = 0x2;

/* The part every AER entry shares, right after the entry header. */
struct [[gnu::packed]] acpi_hest_aer_common {
	u16 reserved1;
	u8 flags;
	u8 enabled;
	u32 records_to_preallocate;
	u32 max_sections_per_record;
	u32 bus; /* segment in bits 23..8, bus in 7..0 */
	u16 device;
	u16 function;
	u16 device_control;
	u16 reserved2;
	u32 uncorrectable_mask;
	u32 uncorrectable_severity;
	u32 correctable_mask;
	u32 advanced_capabilities;
};

bool hest_source_is_pcie_aer(const struct acpi_hest_header *hest_hdr)
{
	return hest_hdr->type == ACPI_HEST_TYPE_AER_ROOT_PORT || hest_hdr->type == ACPI_HEST_TYPE_AER_ENDPOINT ||
	       hest_hdr->type == ACPI_HEST_TYPE_AER_BRIDGE;
}

bool hest_match_pci(const struct acpi_hest_aer_common *p, struct pci_dev *pci)
{
	return ((p->bus >> 8) & 0xffff) == static_cast<u32>(pci_domain_nr(pci->bus)) &&
	       (p->bus & 0xff) == pci->bus->number && p->device == PCI_SLOT(pci->devfn) &&
	       p->function == PCI_FUNC(pci->devfn);
}

bool hest_match_type(const struct acpi_hest_header *hest_hdr, struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return false;
	u16 hest_type = hest_hdr->type;
	int pcie_type = pci_pcie_type(dev);
	if ((hest_type == ACPI_HEST_TYPE_AER_ROOT_PORT && pcie_type == PCI_EXP_TYPE_ROOT_PORT) ||
	    (hest_type == ACPI_HEST_TYPE_AER_ENDPOINT && pcie_type == PCI_EXP_TYPE_ENDPOINT))
		return true;
	return hest_type == ACPI_HEST_TYPE_AER_BRIDGE && (dev->class_ >> 16) == 0x06;
}

void aer_set_firmware_first(struct pci_dev *pci_dev)
{
	struct aer_hest_parse_info info = {pci_dev, 0};
	int rc = apei_hest_parse(aer_hest_parse, &info);
	pci_dev->__aer_firmware_first = rc ? 0 : (info.firmware_first ? 1 : 0);
	pci_dev->__aer_firmware_first_valid = 1;
}

bool aer_firmware_first_known;
bool aer_firmware_first_answer;

} // namespace

extern "C" {

int aer_hest_parse(struct acpi_hest_header *hest_hdr, void *data)
{
	auto *info = static_cast<struct aer_hest_parse_info *>(data);
	if (!hest_source_is_pcie_aer(hest_hdr))
		return 0;
	auto *p = reinterpret_cast<const struct acpi_hest_aer_common *>(hest_hdr + 1);
	int ff = !!(p->flags & ACPI_HEST_FIRMWARE_FIRST);
	if (!info->pci_dev) {
		info->firmware_first |= ff;
		return 0;
	}
	/* The last entry that applies to the function decides. */
	if (p->flags & ACPI_HEST_GLOBAL) {
		if (hest_match_type(hest_hdr, info->pci_dev))
			info->firmware_first = ff;
	} else if (hest_match_pci(p, info->pci_dev)) {
		info->firmware_first = ff;
	}
	return 0;
}

int pcie_aer_get_firmware_first(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 0;
	if (!dev->__aer_firmware_first_valid)
		aer_set_firmware_first(dev);
	return dev->__aer_firmware_first;
}

bool aer_acpi_firmware_first(void)
{
	if (!aer_firmware_first_known) {
		struct aer_hest_parse_info info = {nullptr, 0};
		apei_hest_parse(aer_hest_parse, &info);
		aer_firmware_first_answer = info.firmware_first != 0;
		aer_firmware_first_known = true;
	}
	return aer_firmware_first_answer;
}

} // extern "C"
