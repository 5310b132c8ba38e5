/*
 * The text of an error report: the severity, the layer and agent the
 * status bits point to, one line per unmasked status bit and the logged
 * TLP header, for errors a root port collected and for records firmware
 * handed over.
 */
#include "aerdrv.h"
#include <varno/cper.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>

// Turns error status words into log lines and an aer_event trace. Two paths lead here:
// aer_print_error takes what aer_get_device_error_info has just read from a device, and
// cper_print_aer takes a register block that firmware filled. Both derive layer and agent through
// the same two classifiers and index the same string tables with the results. Nothing here reads
// or clears a device's registers itself, so the caller must have the values in hand first and may
// reset or recover the device only afterwards.
DEFINE_TRACE(aer_event);

// The agent and layer codes are direct indexes into aer_agent_string and aer_error_layer, so a
// code and its string must move together.
#define AER_AGENT_RECEIVER 0
#define AER_AGENT_REQUESTER 1
#define AER_AGENT_COMPLETER 2
#define AER_AGENT_TRANSMITTER 3

#define AER_PHYSICAL_LAYER_ERROR 0
#define AER_DATA_LINK_LAYER_ERROR 1
#define AER_TRANSACTION_LAYER_ERROR 2

extern "C" {

// Indexed by the AER severity value itself, so the order has to follow those constants.
const char *const aer_error_severity_string[3] = {
	"Uncorrected (Non-Fatal)",
	"Uncorrected (Fatal)",
	"Corrected",
};

const char *const aer_error_layer[3] = {
	"Physical Layer",
	"Data Link Layer",
	"Transaction Layer",
};

// The position is the bit number in the status register. The null gaps keep later names on their
// bits; dropping one would shift every name after it.
const char *const aer_correctable_error_string[16] = {
	"Receiver Error",       /* bit 0 */
	nullptr, nullptr, nullptr, nullptr, nullptr,
	"Bad TLP",              /* bit 6 */
	"Bad DLLP",             /* bit 7 */
	"RELAY_NUM Rollover",   /* bit 8 */
	nullptr, nullptr, nullptr,
	"Replay Timer Timeout", /* bit 12 */
	"Advisory Non-Fatal",   /* bit 13 */
	"Corrected Internal Error",
	"Header Log Overflow",
};

const char *const aer_uncorrectable_error_string[26] = {
	"Undefined", /* bit 0 */
	nullptr, nullptr, nullptr,
	"Data Link Protocol",  /* bit 4 */
	"Surprise Down Error", /* bit 5 */
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	"Poisoned TLP",          /* bit 12 */
	"Flow Control Protocol", /* bit 13 */
	"Completion Timeout",
	"Completer Abort",
	"Unexpected Completion",
	"Receiver Overflow",
	"Malformed TLP",
	"ECRC",
	"Unsupported Request",
	"ACS Violation",
	"Uncorrectable Internal Error",
	"MC Blocked TLP",
	"AtomicOp Egress Blocked",
	"TLP Prefix Blocked Error", /* bit 25 */
};

const char *const aer_agent_string[4] = {
	"Receiver ID",
	"Requester ID",
	"Completer ID",
	"Transmitter ID",
};

// The checks run in priority order and one layer is returned even when several bits are set:
// correctable status 0x41 has bits 0 and 6 and yields the physical layer. Status bits with no
// check of their own fall to the transaction layer.
int aer_get_layer_error(int severity, u32 status)
{
	if (severity == AER_CORRECTABLE) {
		if (status & 0x1)
			return AER_PHYSICAL_LAYER_ERROR;
		if (status & (0x40 | 0x80 | 0x100 | 0x1000))
			return AER_DATA_LINK_LAYER_ERROR;
		return AER_TRANSACTION_LAYER_ERROR;
	}
	return status & 0x10 ? AER_DATA_LINK_LAYER_ERROR : AER_TRANSACTION_LAYER_ERROR;
}

int aer_get_agent(int severity, u32 status)
{
	if (severity == AER_CORRECTABLE)
		return status & (0x100 | 0x1000) ? AER_AGENT_TRANSMITTER : AER_AGENT_RECEIVER;
	// Completer abort is tested first, so status 0x108000 (bits 15 and 20) names the completer
	// although bit 20 alone would name the requester.
	if (status & 0x8000)
		return AER_AGENT_COMPLETER;
	if (status & (0x4000 | 0x100000))
		return AER_AGENT_REQUESTER;
	return AER_AGENT_RECEIVER;
}

} // extern "C"

namespace {

const char *error_bit_name(int severity, int bit)
{
	// The limits equal the table sizes. Null means either a gap in the table or a bit beyond its
	// end, and print_error_bits treats both alike.
	if (severity == AER_CORRECTABLE)
		return bit < 16 ? aer_correctable_error_string[bit] : nullptr;
	return bit < 26 ? aer_uncorrectable_error_string[bit] : nullptr;
}

void print_tlp_header(struct pci_dev *dev, const struct aer_header_log_regs *t)
{
	dev_err(&dev->dev, "  TLP Header: %08x %08x %08x %08x\n", t->dw0, t->dw1, t->dw2, t->dw3);
}

void print_error_bits(struct pci_dev *dev, struct aer_err_info *info)
{
	// Masked errors are left out: status 0x5000 with mask 0x1000 prints bit 14 alone. All 32 bits
	// are scanned, so a bit without a name still gets a line.
	u32 status = info->status & ~info->mask;
	for (int i = 0; i < 32; i++) {
		if (!(status & (1u << i)))
			continue;
		const char *first = info->first_error == static_cast<unsigned int>(i) ? " (First)" : "";
		const char *name = error_bit_name(info->severity, i);
		if (name)
			dev_err(&dev->dev, "   [%2d] %-22s%s\n", i, name, first);
		else
			dev_err(&dev->dev, "   [%2d] Unknown Error Bit%s\n", i, first);
	}
}

u16 requester_id(const struct pci_dev *dev)
{
	// Same layout as the source identity in a root port's message, which lets the two be compared:
	// bus 3, devfn 0x10 gives 0x0310.
	return static_cast<u16>(dev->bus->number << 8 | dev->devfn);
}

} // namespace

extern "C" {

void aer_print_error(struct pci_dev *dev, struct aer_err_info *info)
{
	u16 id = requester_id(dev);
	// Zero status means the registers were not read: the device has no AER capability, or it is no
	// bridge and the error was fatal, when its link may be down.
	if (!info->status) {
		dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=Unaccessible, id=%04x(Unregistered Agent ID)\n",
			aer_error_severity_string[info->severity], id);
	} else {
		int layer = aer_get_layer_error(info->severity, info->status);
		int agent = aer_get_agent(info->severity, info->status);
		dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=%s, id=%04x(%s)\n",
			aer_error_severity_string[info->severity], aer_error_layer[layer], id, aer_agent_string[agent]);
		dev_err(&dev->dev, "  device [%04x:%04x] error status/mask=%08x/%08x\n", dev->vendor, dev->device,
			info->status, info->mask);
		print_error_bits(dev, info);
		if (info->tlp_header_valid)
			print_tlp_header(dev, &info->tlp);
	}
	// Of several reporting devices, this marks the one whose identity the root port recorded. An
	// identity of 0 names nobody.
	if (info->id && info->error_dev_num > 1 && info->id == id)
		dev_err(&dev->dev, "  Error of this Agent(%04x) is reported first\n", id);
	// With a zero status the mask may not have been read for this device, but the result is 0
	// whatever it holds.
	trace_aer_event(dev_name(&dev->dev), info->status & ~info->mask, static_cast<u8>(info->severity));
}

// Called before the reporting devices are looked up, so only the severity, identity and multiple
// flag in info are current; dev is the root port.
void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info)
{
	dev_info(&dev->dev, "AER: %s%s error received: id=%04x\n", info->multi_error_valid ? "Multiple " : "",
		 aer_error_severity_string[info->severity], info->id);
}

int cper_severity_to_aer(int cper_severity)
{
	switch (cper_severity) {
	case 0: /* recoverable */
		return AER_NONFATAL;
	case 1: /* fatal */
		return AER_FATAL;
	// Any other value counts as correctable, which does not lead to a reset.
	default:
		return AER_CORRECTABLE;
	}
}
EXPORT_SYMBOL_GPL(cper_severity_to_aer);

void cper_print_aer(struct pci_dev *dev, int aer_severity, struct aer_capability_regs *aer)
{
	u32 status, mask;
	if (aer_severity == AER_CORRECTABLE) {
		status = aer->cor_status;
		mask = aer->cor_mask;
	} else {
		status = aer->uncor_status;
		mask = aer->uncor_mask;
	}
	int layer = aer_get_layer_error(aer_severity, status);
	int agent = aer_get_agent(aer_severity, status);
	dev_err(&dev->dev, "aer_status: 0x%08x, aer_mask: 0x%08x\n", status, mask);
	// Unlike print_error_bits, this hands over the status with its masked bits; the mask is
	// applied only for the trace below.
	if (aer_severity == AER_CORRECTABLE)
		cper_print_bits("", status, aer_correctable_error_string, ARRAY_SIZE(aer_correctable_error_string));
	else
		cper_print_bits("", status, aer_uncorrectable_error_string, ARRAY_SIZE(aer_uncorrectable_error_string));
	dev_err(&dev->dev, "aer_layer=%s, aer_agent=%s\n", aer_error_layer[layer], aer_agent_string[agent]);
	if (aer_severity != AER_CORRECTABLE) {
		dev_err(&dev->dev, "aer_uncor_severity: 0x%08x\n", aer->uncor_severity);
		// Only some errors come with a logged header: bit 12 (Poisoned TLP) is in the mask, while
		// a lone Completion Timeout, 0x4000, is not and prints none.
		if (status & AER_LOG_TLP_MASKS) {
			struct aer_header_log_regs t = {aer->header_log[0], aer->header_log[1], aer->header_log[2],
							aer->header_log[3]};
			print_tlp_header(dev, &t);
		}
	}
	trace_aer_event(dev_name(&dev->dev), status & ~mask, static_cast<u8>(aer_severity));
}

} // extern "C"
