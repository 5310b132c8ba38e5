/*
 * AMD IOMMU start-up: the IVRS table read into the shared device, alias and
 * lookup tables and one object per IOMMU, the IOMMUs programmed through
 * their register windows, and the series of states boot walks them
 * through. The event log is drained here too, by the IOMMU's interrupt
 * thread.
 */
#define pr_fmt(fmt) "AMD-Vi: " fmt

#include <varno/types.h>
#include <varno/acpi.h>
#include <varno/amd-iommu.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/iommu.h>
#include <varno/irqdomain.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/pm.h>
#include <asm/io.h>
#include <asm/iommu.h>
#include <asm/iommu_table.h>
#include <asm/gart.h>
#include <asm/io_apic.h>
#include <asm/irq_remapping.h>
#include <asm/processor.h>
#include <asm/x86_init.h>

namespace {

/* ---- the IVRS format ---- */

constexpr u8 IVHD_TYPE_10 = 0x10, IVHD_TYPE_11 = 0x11, IVHD_TYPE_40 = 0x40;
// init_memory_definitions tests for these three as one span, IVMD_TYPE_ALL to IVMD_TYPE_RANGE, so
// they must stay consecutive. They also lie below IVHD_TYPE_40, so get_highest_supported_ivhd_type
// does not stop its walk at a memory block.
constexpr u8 IVMD_TYPE_ALL = 0x20, IVMD_TYPE = 0x21, IVMD_TYPE_RANGE = 0x22;

// The top two bits of a code give the entry's size in ivhd_entry_length: codes below 0x40 are 4
// bytes long, 0x40 to 0x7f are 8. The ACPI HID type carries its own length. This is why ext is
// read just for the types from 0x42 up.
constexpr u8 IVHD_DEV_ALL = 0x01, IVHD_DEV_SELECT = 0x02, IVHD_DEV_SELECT_RANGE_START = 0x03,
	     IVHD_DEV_RANGE_END = 0x04, IVHD_DEV_ALIAS = 0x42, IVHD_DEV_ALIAS_RANGE = 0x43,
	     IVHD_DEV_EXT_SELECT = 0x46, IVHD_DEV_EXT_SELECT_RANGE = 0x47, IVHD_DEV_SPECIAL = 0x48,
	     IVHD_DEV_ACPI_HID = 0xf0;

// Flags of a single device entry, which set_dev_entry_from_acpi turns into device-table bits. The
// flags byte of the block header is a different set: it goes to acpi_flags and is applied by
// iommu_init_flags.
constexpr u8 IVHD_FLAG_INITPASS = 0x01, IVHD_FLAG_EINTPASS = 0x02, IVHD_FLAG_NMIPASS = 0x04,
	     IVHD_FLAG_SYSMGT1 = 0x10, IVHD_FLAG_SYSMGT2 = 0x20, IVHD_FLAG_LINT0PASS = 0x40,
	     IVHD_FLAG_LINT1PASS = 0x80;

constexpr u8 IVMD_FLAG_EXCL_RANGE = 0x08, IVMD_FLAG_UNITY_MAP = 0x01;
// Offset of the first block: the 36-byte standard ACPI table header and 12 more bytes of IVRS
// fields.
constexpr u32 IVRS_HEADER_LENGTH = 48;

// Laid directly over the firmware's bytes, so packing and field order are fixed. The fields up to
// efr_attr make 24 bytes and the whole struct 40, the two sizes get_ivhd_header_size returns. In a
// type 0x10 block the device entries start where efr_reg would be, so that field must not be read
// there.
struct [[gnu::packed]] ivhd_header {
	u8 type;
	u8 flags;
	u16 length;
	u16 devid;
	u16 cap_ptr;
	u64 mmio_phys;
	u16 pci_seg;
	u16 info;
	u32 efr_attr;
	/* Types 0x11 and 0x40 only. */
	u64 efr_reg;
	u64 res;
};

// One overlay for entries of different sizes; just the first bytes, up to the entry's length,
// belong to it. A 4-byte entry ends after flags and an 8-byte one after ext. An ACPI HID entry
// uses the rest: the HID fills the eight bytes of ext and hidh, uidl is byte 21 and the UID starts
// at byte 22.
struct [[gnu::packed]] ivhd_entry {
	u8 type;
	u16 devid;
	u8 flags;
	u32 ext;
	u32 hidh;
	u64 cid;
	u8 uidf;
	u8 uidl;
	u8 uid;
};

// 32 bytes in full. aux is read for IVMD_TYPE_RANGE, where it is the last device id of the range
// and devid the first.
struct [[gnu::packed]] ivmd_header {
	u8 type;
	u8 flags;
	u16 length;
	u16 devid;
	u16 aux;
	u64 resv;
	u64 range_start;
	u64 range_length;
};

// The command-line parsers store into these fixed arrays without allocating. add_early_maps later
// copies the entries to the lists that the rest of the code searches.
constexpr int EARLY_MAP_SIZE = 4;
constinit struct devid_map early_ioapic_map[EARLY_MAP_SIZE];
constinit struct devid_map early_hpet_map[EARLY_MAP_SIZE];
constinit struct acpihid_map_entry early_acpihid_map[EARLY_MAP_SIZE];
constinit int early_ioapic_map_size, early_hpet_map_size, early_acpihid_map_size;
// Set when an I/O APIC or HPET map came from the command line; the messages of
// check_ioapic_information then no longer blame the firmware.
constinit bool cmdline_maps;

// Moved on by state_next and kept between calls, so the separate boot entry points (detect,
// prepare, enable, init) each go on from where the previous one stopped.
constinit enum iommu_init_state init_state = IOMMU_START_STATE;
constinit bool amd_iommu_detected;
// Byte sizes as rounded up by tbl_size. They are kept because freeing needs the same order as the
// allocation did. irq_lookup_table also holds one pointer per id and shares rlookup_table_size.
constinit u32 dev_table_size, alias_table_size, rlookup_table_size;

// A device id holds the bus in bits 8-15, the device in bits 3-7 and the function in bits 0-2:
// 0x00a5 is 00:14.5.
constexpr u16 PCI_SLOT_ID(u16 devid) { return (devid >> 3) & 0x1f; }
constexpr u16 PCI_FUNC_ID(u16 devid) { return devid & 0x7; }

/* Each per-device table holds one entry per id up to the last the firmware names. */
u32 tbl_size(int entry_size)
{
	// amd_iommu_last_bdf is the last valid index, not a count, hence the + 1: 0xffff gives 65536
	// entries.
	const u32 bytes = static_cast<u32>(entry_size) * (amd_iommu_last_bdf + 1u);
	u32 pages = 1;
	// The page count doubles so that the result is a size the page allocator can hand out as one
	// block. With 2-byte entries and a last id of 0x17ff, bytes is 12288, or three pages, and the
	// result is four pages, 16384.
	while (pages * PAGE_SIZE < bytes)
		pages <<= 1;
	return pages * static_cast<u32>(PAGE_SIZE);
}

// The smallest page order that holds size: 8 gives 0, 8192 gives 1. Allocation and release both
// compute their order here from the same size, which keeps them matched.
int get_order_of(u32 size)
{
	int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

/*
 * The length of the device entry at ivhd, or 0 when its type has no
 * length rule or the entry does not fit before end (the end of its block):
 * either ends the walk, so nothing past the block is read.
 */
int ivhd_entry_length(const u8 *ivhd, const u8 *end)
{
	const long room = end - ivhd;
	const u8 type = ivhd[0];
	int len = 0;
	// Type 0x02 gives 4 << 0 = 4 bytes and type 0x42 gives 4 << 1 = 8. From 0x80 up the rule ends
	// and len stays 0, except for the ACPI HID entry: 22 fixed bytes plus a UID of uidl bytes. Its
	// room is tested first because uidl is itself byte 21 of the entry.
	if (type < 0x80)
		len = 0x04 << (type >> 6);
	else if (type == IVHD_DEV_ACPI_HID && room >= 22)
		len = reinterpret_cast<const ivhd_entry *>(ivhd)->uidl + 22;
	return len <= room ? len : 0;
}

int get_ivhd_header_size(const ivhd_header *h)
{
	switch (h->type) {
	case IVHD_TYPE_10:
		return 24;
	case IVHD_TYPE_11:
	case IVHD_TYPE_40:
		return 40;
	}
	// 0 stands for a type with no known layout; both callers turn it into -EINVAL.
	return 0;
}

/* ---- register access ---- */

void iommu_feature_enable(struct amd_iommu *iommu, u8 bit)
{
	// bit is a bit number, not a mask. The register holds the switches of many functions, so it is
	// read first and written back with the others unchanged.
	u64 ctrl = readq(iommu->mmio_base + MMIO_CONTROL_OFFSET);
	ctrl |= 1ULL << bit;
	writeq(ctrl, iommu->mmio_base + MMIO_CONTROL_OFFSET);
}

void iommu_feature_disable(struct amd_iommu *iommu, u8 bit)
{
	u64 ctrl = readq(iommu->mmio_base + MMIO_CONTROL_OFFSET);
	ctrl &= ~(1ULL << bit);
	writeq(ctrl, iommu->mmio_base + MMIO_CONTROL_OFFSET);
}

void iommu_set_inv_tlb_timeout(struct amd_iommu *iommu, int timeout)
{
	// The timeout is a field of several bits, so the old value is cleared before the new one is
	// merged. Masking after the shift keeps an oversized timeout out of the neighbouring bits.
	u64 ctrl = readq(iommu->mmio_base + MMIO_CONTROL_OFFSET);
	ctrl &= ~CTRL_INV_TO_MASK;
	ctrl |= static_cast<u64>(timeout << CONTROL_INV_TIMEOUT) & CTRL_INV_TO_MASK;
	writeq(ctrl, iommu->mmio_base + MMIO_CONTROL_OFFSET);
}

void iommu_set_device_table(struct amd_iommu *iommu)
{
	// The register takes the table's size in 4 KiB units, less one, in its low bits, which are
	// free because the table is page-aligned. A full table of 65536 entries of 32 bytes is 2 MiB:
	// 0x200000 >> 12 is 512, so 511 is written.
	const u64 entry = __pa(amd_iommu_dev_table) | ((dev_table_size >> 12) - 1);
	writeq(entry, iommu->mmio_base + MMIO_DEV_TABLE_OFFSET);
}

void iommu_set_exclusion_range(struct amd_iommu *iommu)
{
	u64 start = iommu->exclusion_start & PAGE_MASK;
	u64 limit = (start + iommu->exclusion_length) & PAGE_MASK;
	// The object comes zeroed from kzalloc and set_device_exclusion_range fills these fields, so a
	// start of 0 means no range was recorded and the registers are left alone.
	if (!iommu->exclusion_start)
		return;
	// Masking to a page boundary has cleared the low bits of start, which leaves bit 0 free to
	// carry the enable flag.
	writeq(start | 1, iommu->mmio_base + MMIO_EXCL_BASE_OFFSET);
	writeq(limit, iommu->mmio_base + MMIO_EXCL_LIMIT_OFFSET);
}

void iommu_disable(struct amd_iommu *iommu)
{
	/* The command buffer stops before the unit: a later enable starts from an empty ring. */
	iommu_feature_disable(iommu, CONTROL_CMDBUF_EN);
	// Each log's interrupt and the log itself go off before the unit as a whole, so nothing is
	// still being written when IOMMU_EN drops.
	iommu_feature_disable(iommu, CONTROL_EVT_INT_EN);
	iommu_feature_disable(iommu, CONTROL_EVT_LOG_EN);
	iommu_feature_disable(iommu, CONTROL_GALOG_EN);
	iommu_feature_disable(iommu, CONTROL_GAINT_EN);
	iommu_feature_disable(iommu, CONTROL_IOMMU_EN);
}

void amd_iommu_reset_cmd_buffer(struct amd_iommu *iommu)
{
	// The pointers are rewritten with the ring stopped, so the hardware never sees one new and one
	// old pointer. Equal head and tail mean an empty ring.
	iommu_feature_disable(iommu, CONTROL_CMDBUF_EN);
	writel(0x00, iommu->mmio_base + MMIO_CMD_HEAD_OFFSET);
	writel(0x00, iommu->mmio_base + MMIO_CMD_TAIL_OFFSET);
	iommu_feature_enable(iommu, CONTROL_CMDBUF_EN);
}

void iommu_enable_command_buffer(struct amd_iommu *iommu)
{
	// The buffer is page-aligned, so the length code fits into the low bits of the same register.
	// early_enable_iommu has already stopped the ring, and the reset below zeroes the pointers and
	// starts it on the new base.
	const u64 entry = __pa(iommu->cmd_buf) | MMIO_CMD_SIZE_512;
	writeq(entry, iommu->mmio_base + MMIO_CMD_BUF_OFFSET);
	amd_iommu_reset_cmd_buffer(iommu);
}

void iommu_enable_event_buffer(struct amd_iommu *iommu)
{
	const u64 entry = __pa(iommu->evt_buf) | EVT_LEN_MASK;
	writeq(entry, iommu->mmio_base + MMIO_EVT_BUF_OFFSET);
	// Both pointers are zeroed before logging is switched on, so the first event goes to the start
	// of the buffer. After a resume this discards whatever the log still held.
	writel(0x00, iommu->mmio_base + MMIO_EVT_HEAD_OFFSET);
	writel(0x00, iommu->mmio_base + MMIO_EVT_TAIL_OFFSET);
	iommu_feature_enable(iommu, CONTROL_EVT_LOG_EN);
}

void iommu_set_feature_from_flag(struct amd_iommu *iommu, u8 mask, u8 bit)
{
	// The bit is written either way: one left set by the firmware is cleared when the table's
	// flags do not ask for it.
	if (iommu->acpi_flags & mask)
		iommu_feature_enable(iommu, bit);
	else
		iommu_feature_disable(iommu, bit);
}

void iommu_init_flags(struct amd_iommu *iommu)
{
	iommu_set_feature_from_flag(iommu, IVHD_FLAG_HT_TUN_EN_MASK, CONTROL_HT_TUN_EN);
	iommu_set_feature_from_flag(iommu, IVHD_FLAG_PASSPW_EN_MASK, CONTROL_PASSPW_EN);
	iommu_set_feature_from_flag(iommu, IVHD_FLAG_RESPASSPW_EN_MASK, CONTROL_RESPASSPW_EN);
	iommu_set_feature_from_flag(iommu, IVHD_FLAG_ISOC_EN_MASK, CONTROL_ISOC_EN);
	iommu_feature_enable(iommu, CONTROL_COHERENT_EN);
	iommu_set_inv_tlb_timeout(iommu, CTRL_INV_TO_1S);
}

/* The entry format of interrupt remapping, and the guest virtual-APIC mode, by the mode chosen. */
void iommu_enable_ga(struct amd_iommu *iommu)
{
	// Virtual-APIC mode is GA mode with one more bit, so its case sets GAM_EN and falls into the
	// next. irte_ops must agree with the entry size early_amd_iommu_init picked for the interrupt
	// table cache: 128-bit entries in these two modes, 32-bit otherwise.
	switch (amd_iommu_guest_ir) {
	case AMD_IOMMU_GUEST_IR_VAPIC:
		iommu_feature_enable(iommu, CONTROL_GAM_EN);
		[[fallthrough]];
	case AMD_IOMMU_GUEST_IR_LEGACY_GA:
		iommu_feature_enable(iommu, CONTROL_GA_EN);
		iommu->irte_ops = &irte_128_ops;
		break;
	default:
		iommu->irte_ops = &irte_32_ops;
		break;
	}
}

// Works on registers alone, so boot and resume share it. The unit is stopped first and its table
// and buffer addresses are programmed while it is off; IOMMU_EN comes after them, so translation
// never starts on a stale device table. The flush is last because the hardware takes invalidations
// as commands, and by then the command ring is running.
void early_enable_iommu(struct amd_iommu *iommu)
{
	iommu_disable(iommu);
	iommu_init_flags(iommu);
	iommu_set_device_table(iommu);
	iommu_enable_command_buffer(iommu);
	iommu_enable_event_buffer(iommu);
	iommu_set_exclusion_range(iommu);
	iommu_enable_ga(iommu);
	iommu_feature_enable(iommu, CONTROL_IOMMU_EN);
	iommu_flush_all_caches(iommu);
}

void early_enable_iommus()
{
	struct amd_iommu *iommu;
	list_for_each_entry (iommu, &amd_iommu_list, list)
		early_enable_iommu(iommu);
	// Posted interrupts are offered on the strength of the table's attributes alone.
	// iommu_init_pci withdraws the capability if an IOMMU's feature register says otherwise, and
	// disable_iommus withdraws it while the units are off.
	if (AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir))
		amd_iommu_irq_ops.capability |= 1 << IRQ_POSTING_CAP;
}

/* The IOMMUv2 features: page requests into the PPR log, and guest translation. */
void enable_iommus_v2()
{
	struct amd_iommu *iommu;
	list_for_each_entry (iommu, &amd_iommu_list, list) {
		// iommu_init_pci allocates the PPR log after reading the features, so this function has to
		// run after it. An IOMMU without page requests has no log and skips this part.
		if (iommu->ppr_log) {
			writeq(__pa(iommu->ppr_log) | PPR_LOG_SIZE_512, iommu->mmio_base + MMIO_PPR_LOG_OFFSET);
			writel(0x00, iommu->mmio_base + MMIO_PPR_HEAD_OFFSET);
			writel(0x00, iommu->mmio_base + MMIO_PPR_TAIL_OFFSET);
			iommu_feature_enable(iommu, CONTROL_PPRLOG_EN);
			iommu_feature_enable(iommu, CONTROL_PPR_EN);
		}
		if ((iommu->cap & (1u << IOMMU_CAP_EFR)) && (iommu->features & FEATURE_GT))
			iommu_feature_enable(iommu, CONTROL_GT_EN);
	}
}

// Changes registers and the posting capability but frees nothing, which lets amd_iommu_resume
// switch the units on again with the same tables and buffers. It also serves as the platform's
// shutdown hook and as the first step of a full clean-up.
void disable_iommus()
{
	struct amd_iommu *iommu;
	list_for_each_entry (iommu, &amd_iommu_list, list)
		iommu_disable(iommu);
	if (AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir))
		amd_iommu_irq_ops.capability &= ~(1 << IRQ_POSTING_CAP);
}

/* ---- device-table bits from the firmware's flags ---- */

void set_dev_entry_bit(u16 devid, u8 bit)
{
	// An entry is an array of 64-bit words: bit 96 is bit 32 of data[1]. Bits are ORed in, so the
	// flags of several firmware entries that name the same id add up.
	amd_iommu_dev_table[devid].data[bit / 64] |= 1ULL << (bit % 64);
}

int get_dev_entry_bit(u16 devid, u8 bit)
{
	return (amd_iommu_dev_table[devid].data[bit / 64] >> (bit % 64)) & 1;
}

void set_iommu_for_device(struct amd_iommu *iommu, u16 devid)
{
	amd_iommu_rlookup_table[devid] = iommu;
}

void set_dev_entry_from_acpi(struct amd_iommu *iommu, u16 devid, u32 flags)
{
	/* An alias or special id above the last one listed has no room in the tables. */
	if (devid > amd_iommu_last_bdf)
		return;
	if (flags & IVHD_FLAG_INITPASS)
		set_dev_entry_bit(devid, DEV_ENTRY_INIT_PASS);
	if (flags & IVHD_FLAG_EINTPASS)
		set_dev_entry_bit(devid, DEV_ENTRY_EINT_PASS);
	if (flags & IVHD_FLAG_NMIPASS)
		set_dev_entry_bit(devid, DEV_ENTRY_NMI_PASS);
	if (flags & IVHD_FLAG_SYSMGT1)
		set_dev_entry_bit(devid, DEV_ENTRY_SYSMGT1);
	if (flags & IVHD_FLAG_SYSMGT2)
		set_dev_entry_bit(devid, DEV_ENTRY_SYSMGT2);
	if (flags & IVHD_FLAG_LINT0PASS)
		set_dev_entry_bit(devid, DEV_ENTRY_LINT0_PASS);
	if (flags & IVHD_FLAG_LINT1PASS)
		set_dev_entry_bit(devid, DEV_ENTRY_LINT1_PASS);
	// The erratum check reads the two SYSMGT bits back from the table, so it must follow the lines
	// that set them.
	amd_iommu_apply_erratum_63(devid);
	// This entry is how set_device_exclusion_range later finds the IOMMU that serves a device.
	// When several entries name an id, the last one read wins.
	set_iommu_for_device(iommu, devid);
}

// devid is both input and output. If the command line already mapped this id, nothing is added and
// the caller gets the user's device id back, with which it goes on. This depends on add_early_maps
// having run before the firmware's entries are read.
int add_special_device(u8 type, u8 id, u16 *devid, bool cmd_line)
{
	struct list_head *list;
	if (type == 1)
		list = &ioapic_map;
	else if (type == 2)
		list = &hpet_map;
	else
		return -EINVAL;

	struct devid_map *entry;
	list_for_each_entry (entry, list, list) {
		// Just a command-line entry stops the insertion. A repeated firmware entry is appended as
		// well, and a search from the head of the list then finds the earlier one.
		if (!(entry->id == id && entry->cmd_line))
			continue;
		pr_info("Command-line override present for %s id %d - ignoring\n", type == 1 ? "IOAPIC" : "HPET", id);
		*devid = entry->devid;
		return 0;
	}

	entry = static_cast<struct devid_map *>(kzalloc(sizeof(struct devid_map), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->id = id;
	entry->devid = *devid;
	entry->cmd_line = cmd_line;
	list_add_tail(&entry->list, list);
	return 0;
}

int add_acpi_hid_device(const u8 *hid, const u8 *uid, u16 *devid, bool cmd_line)
{
	struct acpihid_map_entry *entry;
	list_for_each_entry (entry, &acpihid_map, list) {
		// A UID that is empty on either side matches any UID, so a command-line entry with an
		// empty UID overrides the firmware's entries for that HID whatever their UID.
		if (strcmp(reinterpret_cast<const char *>(entry->hid), reinterpret_cast<const char *>(hid)) == 0 &&
		    (!uid[0] || !entry->uid[0] ||
		     strcmp(reinterpret_cast<const char *>(entry->uid), reinterpret_cast<const char *>(uid)) == 0) &&
		    entry->cmd_line) {
			pr_info("Command-line override for hid:%s uid:%s\n", hid, uid);
			*devid = entry->devid;
			return 0;
		}
	}
	entry = static_cast<struct acpihid_map_entry *>(kzalloc(sizeof(struct acpihid_map_entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	// The terminators are not copied: kzalloc has zeroed the entry, and the callers' strings are
	// short enough to leave a zero byte at the end.
	memcpy(entry->uid, uid, strlen(reinterpret_cast<const char *>(uid)));
	memcpy(entry->hid, hid, strlen(reinterpret_cast<const char *>(hid)));
	entry->devid = *devid;
	entry->cmd_line = cmd_line;
	// Clears the function number, giving function 0 of the same device: 0x00a5 becomes 0x00a0.
	entry->root_devid = entry->devid & ~0x7;
	/* This line's prefix has no space before the source of the entry. */
	printk(KERN_INFO "AMD-Vi:%s, add hid:%s, uid:%s, rdevid:%d\n", entry->cmd_line ? "cmd" : "ivrs", entry->hid,
	       entry->uid, entry->root_devid);
	list_add_tail(&entry->list, &acpihid_map);
	return 0;
}

int add_early_maps()
{
	for (int i = 0; i < early_ioapic_map_size; ++i) {
		const int ret = add_special_device(1, early_ioapic_map[i].id, &early_ioapic_map[i].devid,
						   early_ioapic_map[i].cmd_line);
		if (ret)
			return ret;
	}
	for (int i = 0; i < early_hpet_map_size; ++i) {
		const int ret = add_special_device(2, early_hpet_map[i].id, &early_hpet_map[i].devid,
						   early_hpet_map[i].cmd_line);
		if (ret)
			return ret;
	}
	for (int i = 0; i < early_acpihid_map_size; ++i) {
		const int ret = add_acpi_hid_device(early_acpihid_map[i].hid, early_acpihid_map[i].uid,
						    &early_acpihid_map[i].devid, early_acpihid_map[i].cmd_line);
		if (ret)
			return ret;
	}
	return 0;
}

void dump_dev(const char *label, u16 devid, u8 flags)
{
	if (amd_iommu_dump)
		pr_info("  %s\t\t\t devid: %02x:%02x.%x flags: %02x\n", label, PCI_BUS_NUM(devid), PCI_SLOT_ID(devid),
			PCI_FUNC_ID(devid), flags);
}

/* An alias entry names the id its requests carry too. */
void dump_alias(const char *label, u16 devid, u8 flags, u16 devid_to)
{
	if (amd_iommu_dump)
		pr_info("  %s\t\t\t devid: %02x:%02x.%x flags: %02x devid_to: %02x:%02x.%x\n", label,
			PCI_BUS_NUM(devid), PCI_SLOT_ID(devid), PCI_FUNC_ID(devid), flags, PCI_BUS_NUM(devid_to),
			PCI_SLOT_ID(devid_to), PCI_FUNC_ID(devid_to));
}

/* An extended entry shows its extended flags. */
void dump_ext(const char *label, u16 devid, u8 flags, u32 ext)
{
	if (amd_iommu_dump)
		pr_info("  %s\t\t\t devid: %02x:%02x.%x flags: %02x ext: %08x\n", label, PCI_BUS_NUM(devid),
			PCI_SLOT_ID(devid), PCI_FUNC_ID(devid), flags, ext);
}

int init_iommu_from_acpi(struct amd_iommu *iommu, struct ivhd_header *h)
{
	u8 *p = reinterpret_cast<u8 *>(h);
	u16 devid = 0, devid_start = 0, devid_to = 0;
	u32 dev_i, ext_flags = 0;
	bool alias = false;
	u8 flags = 0;

	{
		// This runs again for each IOMMU, yet the entries are added once: on a later call the add
		// functions find the earlier command-line entry and return 0. It must come before the walk
		// below so that the user's ids take precedence over the firmware's.
		const int ret = add_early_maps();
		if (ret)
			return ret;
	}

	iommu->acpi_flags = h->flags;

	const int ivhd_size = get_ivhd_header_size(h);
	if (!ivhd_size) {
		pr_err("Unsupported IVHD type %#x\n", h->type);
		return -EINVAL;
	}

	p += ivhd_size;
	u8 *end = reinterpret_cast<u8 *>(h) + h->length;

	// Most entries are complete in themselves, but a range takes two. The start entry just records
	// devid_start, flags and alias (with devid_to for an alias range), and the following
	// DEV_RANGE_END applies them. Those variables therefore live outside the loop.
	while (p < end) {
		auto *e = reinterpret_cast<struct ivhd_entry *>(p);
		const int len = ivhd_entry_length(p, end);
		if (len <= 0)
			break;

		switch (e->type) {
		case IVHD_DEV_ALL:
			dump_dev("DEV_ALL", 0, e->flags);
			// The counter is 32 bits wide because amd_iommu_last_bdf can be 0xffff: a 16-bit one
			// would wrap to 0 and the loop would not end.
			for (dev_i = 0; dev_i <= amd_iommu_last_bdf; ++dev_i)
				set_dev_entry_from_acpi(iommu, static_cast<u16>(dev_i), e->flags);
			break;
		case IVHD_DEV_SELECT:
		case IVHD_DEV_EXT_SELECT:
			if (e->type == IVHD_DEV_SELECT)
				dump_dev("DEV_SELECT", e->devid, e->flags);
			else
				dump_ext("DEV_EXT_SELECT", e->devid, e->flags, e->ext);
			set_dev_entry_from_acpi(iommu, e->devid, e->flags);
			break;
		case IVHD_DEV_SELECT_RANGE_START:
		case IVHD_DEV_EXT_SELECT_RANGE:
			if (e->type == IVHD_DEV_SELECT_RANGE_START)
				dump_dev("DEV_SELECT_RANGE_START", e->devid, e->flags);
			else
				dump_ext("DEV_EXT_SELECT_RANGE", e->devid, e->flags, e->ext);
			devid_start = e->devid;
			flags = e->flags;
			ext_flags = e->type == IVHD_DEV_EXT_SELECT_RANGE ? e->ext : 0;
			alias = false;
			break;
		case IVHD_DEV_ALIAS:
			devid = e->devid;
			// The alias target is in bits 8-23 of ext: 0x0000a000 gives 0x00a0, which is 00:14.0.
			devid_to = static_cast<u16>(e->ext >> 8);
			dump_alias("DEV_ALIAS", devid, e->flags, devid_to);
			set_dev_entry_from_acpi(iommu, devid, e->flags);
			set_dev_entry_from_acpi(iommu, devid_to, e->flags);
			// The target needs this test because find_last_devid_from_ivhd does not count alias
			// targets. It does count devid itself, so the index on the left is within the table.
			if (devid_to <= amd_iommu_last_bdf)
				amd_iommu_alias_table[devid] = devid_to;
			break;
		case IVHD_DEV_ALIAS_RANGE:
			devid_to = static_cast<u16>(e->ext >> 8);
			dump_alias("DEV_ALIAS_RANGE", e->devid, e->flags, devid_to);
			devid_start = e->devid;
			flags = e->flags;
			ext_flags = 0;
			alias = true;
			break;
		case IVHD_DEV_RANGE_END:
			dump_dev("DEV_RANGE_END", e->devid, 0);
			devid = e->devid;
			// Both ends belong to the range: start 0x0008 and end 0x000f cover eight ids. The end
			// id was counted when the tables were sized, so dev_i stays inside them; the alias
			// target was not, hence its own test.
			for (dev_i = devid_start; dev_i <= devid; ++dev_i) {
				if (alias && devid_to <= amd_iommu_last_bdf) {
					amd_iommu_alias_table[dev_i] = devid_to;
					set_dev_entry_from_acpi(iommu, devid_to, flags);
				}
				set_dev_entry_from_acpi(iommu, static_cast<u16>(dev_i), flags);
			}
			break;
		case IVHD_DEV_SPECIAL: {
			// ext packs three fields: the handle in bits 0-7, the device id in bits 8-23 and the
			// kind in bits 24-31. 0x0100a001 is the I/O APIC with id 1 at 00:14.0.
			const u8 handle = static_cast<u8>(e->ext & 0xff);
			u16 sdevid = static_cast<u16>(e->ext >> 8);
			const u8 type = static_cast<u8>((e->ext >> 24) & 0xff);
			const char *var = type == 1 ? "IOAPIC" : type == 2 ? "HPET" : "UNKNOWN";
			if (amd_iommu_dump)
				pr_info("  DEV_SPECIAL(%s[%d])\t\tdevid: %02x:%02x.%x\n", var, (int)handle,
					PCI_BUS_NUM(sdevid), PCI_SLOT_ID(sdevid), PCI_FUNC_ID(sdevid));
			// sdevid may come back replaced by a command-line override, and the device-table
			// update below then uses the new id. A kind other than 1 or 2 returns -EINVAL, which
			// ends the whole initialization.
			const int ret = add_special_device(type, handle, &sdevid, false);
			if (ret)
				return ret;
			set_dev_entry_from_acpi(iommu, sdevid, e->flags);
			break;
		}
		case IVHD_DEV_ACPI_HID: {
			if (h->type != IVHD_TYPE_40) {
				pr_err("[Firmware Bug]: Invalid IVHD device type %#x\n", e->type);
				break;
			}
			u8 hid[9] = {}, uid[256] = {};
			// The eight bytes at offset 4 span ext and hidh. The ninth byte of the buffer stays 0
			// and terminates the string.
			memcpy(hid, p + 4, 8);
			if (!hid[0]) {
				pr_err("[Firmware Bug]: Invalid HID.\n");
				break;
			}
			// uidf tells how the UID is stored: 0 for none, 1 for a number, printed here as
			// decimal text, 2 for uidl bytes of text. The cap of 255 leaves the last byte of the
			// buffer 0. In the remaining cases uid stays empty, which add_acpi_hid_device treats
			// as matching any UID.
			switch (e->uidf) {
			case 0:
				if (e->uidl != 0)
					pr_warn("[Firmware Bug]: Invalid UID length.\n");
				break;
			case 1:
				snprintf(reinterpret_cast<char *>(uid), sizeof(uid), "%d", e->uid);
				break;
			case 2:
				memcpy(uid, &e->uid, min(static_cast<int>(e->uidl), 255));
				break;
			}
			u16 adevid = e->devid;
			if (amd_iommu_dump)
				pr_info("  DEV_ACPI_HID(%s[%s])\t\tdevid: %02x:%02x.%x\n", hid, uid, PCI_BUS_NUM(adevid),
					PCI_SLOT_ID(adevid), PCI_FUNC_ID(adevid));
			const int ret = add_acpi_hid_device(hid, uid, &adevid, false);
			if (ret)
				return ret;
			set_dev_entry_from_acpi(iommu, adevid, e->flags);
			break;
		}
		default:
			break;
		}
		// len is at least 4 here, so the walk always advances, and entry types the switch does not
		// know are stepped over by their length.
		p += len;
	}
	(void)ext_flags;
	return 0;
}

/* ---- the table walks ---- */

u8 get_highest_supported_ivhd_type(struct acpi_table_header *ivrs_base)
{
	u8 *base = reinterpret_cast<u8 *>(ivrs_base);
	auto *ivhd = reinterpret_cast<struct ivhd_header *>(base + IVRS_HEADER_LENGTH);
	/* Only blocks whose type, length and id lie inside the table are looked at. */
	const auto fits = [&](const struct ivhd_header *h) {
		// The first six bytes of a block are type, flags, length and devid, all that this walk
		// reads.
		return reinterpret_cast<const u8 *>(h) - base + 6 <= static_cast<long>(ivrs_base->length);
	};
	if (!fits(ivhd))
		return 0;
	// Firmware can describe one IOMMU in several blocks of different type. The type of the last
	// block with the first block's device id is taken: blocks of type 0x10, 0x11 and 0x40, in that
	// order and with one id, give 0x40. Later walks use blocks of that type alone, so an IOMMU
	// listed three times is set up once.
	u8 last_type = ivhd->type;
	const u16 devid = ivhd->devid;

	while (fits(ivhd) && ivhd->type <= IVHD_TYPE_40) {
		u8 *p = reinterpret_cast<u8 *>(ivhd);
		if (ivhd->devid == devid)
			last_type = ivhd->type;
		// A zero length would leave the pointer where it is and loop for ever.
		if (!ivhd->length)
			break;
		ivhd = reinterpret_cast<struct ivhd_header *>(p + ivhd->length);
	}
	return last_type;
}

int find_last_devid_from_ivhd(struct ivhd_header *h)
{
	u8 *p = reinterpret_cast<u8 *>(h);
	u8 *end = p + h->length;
	const int hsize = get_ivhd_header_size(h);
	if (!hsize) {
		pr_err("Unsupported IVHD type %#x\n", h->type);
		return -EINVAL;
	}
	/* Every later step reads the whole header. */
	if (h->length < hsize) {
		pr_err("[Firmware Bug]: IVHD block of type %#x shorter than its header\n", h->type);
		return -EINVAL;
	}
	p += hsize;
	while (p < end) {
		auto *dev = reinterpret_cast<struct ivhd_entry *>(p);
		const int len = ivhd_entry_length(p, end);
		if (len <= 0)
			break;
		// A range start is not counted, since the range's end entry names its highest id. Alias
		// targets, special devices and ACPI HID devices are not counted either, so code that
		// stores under such an id must compare it with amd_iommu_last_bdf first.
		switch (dev->type) {
		case IVHD_DEV_ALL:
			amd_iommu_last_bdf = 0xffff;
			break;
		case IVHD_DEV_SELECT:
		case IVHD_DEV_RANGE_END:
		case IVHD_DEV_ALIAS:
		case IVHD_DEV_EXT_SELECT:
			if (dev->devid > amd_iommu_last_bdf)
				amd_iommu_last_bdf = dev->devid;
			break;
		default:
			break;
		}
		p += len;
	}
	// Well-formed entries fill the block exactly. A walk that broke off early is reported, but the
	// ids found so far still count.
	WARN_ON(p != end);
	return 0;
}

/*
 * Calls fn(block) on each block after the table's header (IVHD and IVMD
 * blocks share the type/flags/length start) until fn returns non-zero,
 * which is returned; a block of length 0 ends the walk, and so does one
 * that runs past the end of the table (neither is handed to fn).
 */
template <typename Block, typename Fn> int for_each_ivrs_block(struct acpi_table_header *table, Fn fn)
{
	u8 *p = reinterpret_cast<u8 *>(table), *end = p + table->length;
	p += IVRS_HEADER_LENGTH;
	while (p < end) {
		auto *b = reinterpret_cast<Block *>(p);
		// The length is in bytes 2 and 3 of a block, so at least four bytes must remain before it
		// is read. A block that ends exactly at the end of the table is accepted.
		if (end - p < 4 || !b->length || b->length > end - p)
			break;
		const int ret = fn(b);
		if (ret)
			return ret;
		p += b->length;
	}
	WARN_ON(p != end);
	return 0;
}

} // namespace

// The sizing pass. It needs amd_iommu_target_ivhd_type to be chosen already and must finish before
// the per-device tables are allocated, because their size follows from the id found here. Blocks
// of another type return 0, which lets the walk go on.
extern "C" int find_last_devid_acpi(struct acpi_table_header *table)
{
	return for_each_ivrs_block<struct ivhd_header>(table, [](struct ivhd_header *h) {
		return h->type == amd_iommu_target_ivhd_type ? find_last_devid_from_ivhd(h) : 0;
	});
}

namespace {

int check_ivrs_checksum(struct acpi_table_header *table)
{
	// By the ACPI rule the bytes of a table, its checksum byte included, add up to 0 modulo 256,
	// hence the 8-bit sum over the full length.
	u8 checksum = 0;
	const u8 *p = reinterpret_cast<const u8 *>(table);
	for (u32 i = 0; i < table->length; ++i)
		checksum = static_cast<u8>(checksum + p[i]);
	if (checksum != 0) {
		pr_err("[Firmware Bug]: IVRS invalid checksum\n");
		return -ENODEV;
	}
	return 0;
}

void free_command_and_event(struct amd_iommu *iommu)
{
	if (iommu->cmd_buf)
		free_pages(reinterpret_cast<unsigned long>(iommu->cmd_buf), get_order_of(CMD_BUFFER_SIZE));
	if (iommu->evt_buf)
		free_pages(reinterpret_cast<unsigned long>(iommu->evt_buf), get_order_of(EVT_BUFFER_SIZE));
	// Clearing the pointers makes a second call harmless and marks the buffers as gone.
	iommu->cmd_buf = iommu->evt_buf = nullptr;
}

void free_ppr_log(struct amd_iommu *iommu)
{
	if (iommu->ppr_log)
		free_pages(reinterpret_cast<unsigned long>(iommu->ppr_log), get_order_of(PPR_LOG_SIZE));
	iommu->ppr_log = nullptr;
}

void free_ga_log(struct amd_iommu *iommu)
{
	if (iommu->ga_log)
		free_pages(reinterpret_cast<unsigned long>(iommu->ga_log), get_order_of(GA_LOG_SIZE));
	if (iommu->ga_log_tail)
		free_pages(reinterpret_cast<unsigned long>(iommu->ga_log_tail), get_order_of(8));
	iommu->ga_log = iommu->ga_log_tail = nullptr;
}

u8 *alloc_buffer(u32 size)
{
	// The pages come zeroed, and the size is rounded up to a page order: a request for 8 bytes
	// takes a full page.
	return reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order_of(size)));
}

// The object joins amd_iommu_list before any step that can fail. An error is therefore simply
// returned: free_on_init_error finds the half-built object on the list and releases whichever
// parts are set.
int init_iommu_one(struct amd_iommu *iommu, struct ivhd_header *h)
{
	raw_spin_lock_init(&iommu->lock);
	list_add_tail(&iommu->list, &amd_iommu_list);
	iommu->index = amd_iommus_present++;
	// The index is taken before it is tested, so an IOMMU beyond the limit is on the list but not
	// in amd_iommus. The clean-up compares the index again for that reason.
	if (iommu->index >= MAX_IOMMUS) {
		WARN(1, "AMD-Vi: System has more IOMMUs than supported by this driver\n");
		return -ENOSYS;
	}
	amd_iommus[iommu->index] = iommu;

	iommu->devid = h->devid;
	iommu->cap_ptr = h->cap_ptr;
	iommu->pci_seg = h->pci_seg;
	iommu->mmio_phys = h->mmio_phys;

	switch (h->type) {
	case IVHD_TYPE_10:
		// mmio_phys_end holds the length of the register window, and the request, map and release
		// calls below take it as a size. For type 0x10 the larger window is chosen when both
		// fields of efr_attr, bits 13-16 and bits 17-22, are non-zero.
		iommu->mmio_phys_end = ((h->efr_attr & (0xF << 13)) != 0) && ((h->efr_attr & (0x3F << 17)) != 0)
					       ? MMIO_REGION_LENGTH_LARGE
					       : MMIO_REGION_LENGTH;
		/* Without guest virtual-APIC support the 32-bit entries are the only ones. */
		if (!(h->efr_attr & (1u << 6)))
			amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_LEGACY;
		break;
	case IVHD_TYPE_11:
	case IVHD_TYPE_40:
		// These types carry the same facts in efr_reg, at other bit positions. amd_iommu_guest_ir
		// is shared by all IOMMUs, so a single one without support lowers the mode for the whole
		// system.
		iommu->mmio_phys_end = (h->efr_reg & (1ULL << 9)) ? MMIO_REGION_LENGTH_LARGE : MMIO_REGION_LENGTH;
		if (!(h->efr_reg & (1ULL << 7)))
			amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_LEGACY;
		break;
	default:
		return -EINVAL;
	}

	if (!__request_region(&iomem_resource, iommu->mmio_phys, iommu->mmio_phys_end, "amd_iommu", 0)) {
		pr_err("Can not reserve memory region %llx-%llx for mmio\n", (unsigned long long)iommu->mmio_phys,
		       (unsigned long long)iommu->mmio_phys_end);
		pr_err("This is a BIOS bug. Please contact your hardware vendor\n");
		return -ENOMEM;
	}
	iommu->mmio_base = static_cast<u8 *>(ioremap_nocache(iommu->mmio_phys, iommu->mmio_phys_end));
	if (!iommu->mmio_base) {
		/* The clean-up releases the window only with its mapping. */
		__release_region(&iomem_resource, iommu->mmio_phys, iommu->mmio_phys_end);
		return -ENOMEM;
	}

	iommu->cmd_buf = alloc_buffer(CMD_BUFFER_SIZE);
	iommu->evt_buf = alloc_buffer(EVT_BUFFER_SIZE);
	if (!iommu->cmd_buf || !iommu->evt_buf)
		return -ENOMEM;
	iommu->int_enabled = false;

	// Fills the shared device, alias and lookup tables, which early_amd_iommu_init has to have
	// allocated by now.
	int ret = init_iommu_from_acpi(iommu, h);
	if (ret)
		return ret;

	if (amd_iommu_irq_remap) {
		ret = amd_iommu_create_irq_domain(iommu);
		if (ret)
			return ret;
	}

	/* An IOMMU never translates its own requests. */
	if (iommu->devid <= amd_iommu_last_bdf)
		amd_iommu_rlookup_table[iommu->devid] = nullptr;
	return 0;
}

int init_iommu_all(struct acpi_table_header *table)
{
	return for_each_ivrs_block<struct ivhd_header>(table, [](struct ivhd_header *h) {
		if (h->type != amd_iommu_target_ivhd_type)
			return 0;
		if (amd_iommu_dump) {
			pr_info("device: %02x:%02x.%01x cap: %04x seg: %d flags: %01x info %04x\n",
				PCI_BUS_NUM(h->devid), PCI_SLOT_ID(h->devid), PCI_FUNC_ID(h->devid), h->cap_ptr,
				h->pci_seg, h->flags, h->info);
			pr_info("       mmio-addr: %016llx\n", (unsigned long long)h->mmio_phys);
		}
		auto *iommu = static_cast<struct amd_iommu *>(kzalloc(sizeof(struct amd_iommu), GFP_KERNEL));
		if (!iommu)
			return -ENOMEM;
		// init_iommu_one puts the object on the list straight away, so it is not freed here when
		// the call fails.
		return init_iommu_one(iommu, h);
	});
}

int init_unity_map_range(struct ivmd_header *m)
{
	auto *e = static_cast<struct unity_map_entry *>(kzalloc(sizeof(struct unity_map_entry), GFP_KERNEL));
	if (!e)
		return -ENOMEM;

	const char *s;
	switch (m->type) {
	// The walk of init_memory_definitions visits IVHD blocks too, and their flags byte may have
	// the same bit set. Such a block ends here and the unused entry is given back.
	default:
		kfree(e);
		return 0;
	case IVMD_TYPE:
		s = "IVMD_TYPEi\t\t\t";
		e->devid_start = e->devid_end = m->devid;
		break;
	case IVMD_TYPE_ALL:
		s = "IVMD_TYPE_ALL\t\t";
		e->devid_start = 0;
		e->devid_end = amd_iommu_last_bdf;
		break;
	case IVMD_TYPE_RANGE:
		s = "IVMD_TYPE_RANGE\t\t";
		e->devid_start = m->devid;
		e->devid_end = m->aux;
		break;
	}
	e->address_start = PAGE_ALIGN(m->range_start);
	e->address_end = e->address_start + PAGE_ALIGN(m->range_length);
	// Shifting out the unity-map bit moves the permission bits above it to the bottom: flags of
	// 0x07 give a prot of 0x03.
	e->prot = m->flags >> 1;

	if (amd_iommu_dump)
		pr_info("%s devid_start: %02x:%02x.%x devid_end: %02x:%02x.%x range_start: %016llx range_end: %016llx flags: %x\n",
			s, PCI_BUS_NUM(e->devid_start), PCI_SLOT_ID(e->devid_start), PCI_FUNC_ID(e->devid_start),
			PCI_BUS_NUM(e->devid_end), PCI_SLOT_ID(e->devid_end), PCI_FUNC_ID(e->devid_end),
			(unsigned long long)e->address_start, (unsigned long long)e->address_end, m->flags);
	list_add_tail(&e->list, &amd_iommu_unity_map);
	return 0;
}

void set_device_exclusion_range(u16 devid, struct ivmd_header *m)
{
	/* The tables end at the last id the IVHD blocks name; an IVMD block may name any. */
	if (devid > amd_iommu_last_bdf || !(m->flags & IVMD_FLAG_EXCL_RANGE))
		return;
	struct amd_iommu *iommu = amd_iommu_rlookup_table[devid];
	if (iommu) {
		// The IOMMU has one pair of range registers, so the range is stored per IOMMU and the
		// device's entry just opts it in. When several definitions reach devices of the same
		// IOMMU, the last range stored is the one programmed.
		set_dev_entry_bit(devid, DEV_ENTRY_EX);
		iommu->exclusion_start = m->range_start;
		iommu->exclusion_length = m->range_length;
	}
}

void init_exclusion_range(struct ivmd_header *m)
{
	switch (m->type) {
	case IVMD_TYPE:
		set_device_exclusion_range(m->devid, m);
		break;
	case IVMD_TYPE_ALL:
		for (u32 i = 0; i <= amd_iommu_last_bdf; ++i)
			set_device_exclusion_range(static_cast<u16>(i), m);
		break;
	case IVMD_TYPE_RANGE:
		// aux is part of the range. The second condition ends the loop at the tables' last entry,
		// and the 32-bit counter lets it terminate even when both limits are 0xffff.
		for (u32 i = m->devid; i <= m->aux && i <= amd_iommu_last_bdf; ++i)
			set_device_exclusion_range(static_cast<u16>(i), m);
		break;
	default:
		break;
	}
}

} // namespace

// Must follow init_iommu_all, because exclusion ranges find their IOMMU through the lookup table,
// and must precede early_enable_iommus, which programs them. A block with both flags set is
// handled as an exclusion range.
extern "C" void init_memory_definitions(struct acpi_table_header *table)
{
	(void)for_each_ivrs_block<struct ivmd_header>(table, [](struct ivmd_header *m) {
		/* A memory definition too short for its range is not used. */
		if (m->type >= IVMD_TYPE_ALL && m->type <= IVMD_TYPE_RANGE && m->length < sizeof(struct ivmd_header))
			return 0;
		if (m->flags & IVMD_FLAG_EXCL_RANGE)
			init_exclusion_range(m);
		else if (m->flags & IVMD_FLAG_UNITY_MAP)
			init_unity_map_range(m);
		return 0;
	});
}

namespace {

/* ---- interrupt remapping's prerequisites ---- */

/*
 * Every I/O APIC must be known by its requester id, and the southbridge's
 * (00:14.0) must be among them; else remapping stays off.
 */
bool check_ioapic_information()
{
	const char *fw_bug = cmdline_maps ? "" : "[Firmware Bug]: ";
	bool ret = true, has_sb_ioapic = false;

	for (int idx = 0; idx < nr_ioapics; idx++) {
		const int id = mpc_ioapic_id(idx);
		// Starts negative because 0 is a valid device id: an I/O APIC without an entry in the list
		// stays distinguishable from one at 00:00.0.
		int devid = -EINVAL;
		struct devid_map *entry;
		list_for_each_entry (entry, &ioapic_map, list)
			if (entry->id == id) {
				devid = entry->devid;
				break;
			}
		if (devid < 0) {
			printk(KERN_ERR "%sAMD-Vi: IOAPIC[%d] not in IVRS table\n", fw_bug, id);
			ret = false;
		} else if (devid == 0xa0) {
			has_sb_ioapic = true;
			ret = true;
		}
	}
	if (!has_sb_ioapic) {
		printk(KERN_ERR "%sAMD-Vi: No southbridge IOAPIC found\n", fw_bug);
	}
	if (!ret)
		pr_err("Disabling interrupt remapping\n");
	return ret;
}

// Runs at the end of early_amd_iommu_init, when amd_iommu_irq_remap already reflects the result of
// check_ioapic_information. If remapping was dropped there, the entries are left without the
// interrupt-table bit.
void init_device_table()
{
	if (!amd_iommu_irq_remap)
		return;
	for (u32 devid = 0; devid <= amd_iommu_last_bdf; ++devid)
		set_dev_entry_bit(static_cast<u16>(devid), DEV_ENTRY_IRQ_TBL_EN);
}

/* ---- the steps of the state machine ---- */

constinit struct acpi_table_header *ivrs_base;
constinit acpi_size ivrs_size;

// Just finds out whether the table exists. The mapping is dropped at once, and
// early_amd_iommu_init maps the table again when it is to be read.
int detect_ivrs()
{
	struct acpi_table_header *ivrs = nullptr;
	acpi_size size;
	const acpi_status status = acpi_get_table_with_size("IVRS", 1, &ivrs, &size);
	if (status == AE_NOT_FOUND)
		return -ENODEV;
	if (ACPI_FAILURE(status)) {
		pr_err("IVRS table error: %s\n", acpi_format_exception(status));
		return -ENODEV;
	}
	early_acpi_os_unmap_memory(ivrs, size);
	/* Devices must be isolated before the PCI core sets them up. */
	pci_request_acs();
	return 0;
}

// The passes depend on each other: the checksum vouches for the table, the block type selects what
// is read, the last id gives the table sizes, and only then can the blocks be parsed into the
// tables. A failure jumps to out, which just unmaps the table; whatever was allocated stays for
// free_on_init_error.
int early_amd_iommu_init()
{
	// amd_iommu_detect sets the flag after its own walk to IOMMU_IVRS_DETECTED. Arriving here
	// without it ends in IOMMU_INIT_ERROR.
	if (!amd_iommu_detected)
		return -ENODEV;

	const acpi_status status = acpi_get_table_with_size("IVRS", 1, &ivrs_base, &ivrs_size);
	if (status == AE_NOT_FOUND)
		return -ENODEV;
	if (ACPI_FAILURE(status)) {
		pr_err("IVRS table error: %s\n", acpi_format_exception(status));
		return -EINVAL;
	}

	int ret = check_ivrs_checksum(ivrs_base);
	if (ret)
		goto out;

	amd_iommu_target_ivhd_type = get_highest_supported_ivhd_type(ivrs_base);
	if (amd_iommu_dump)
		pr_info("Using IVHD type %#x\n", amd_iommu_target_ivhd_type);

	ret = find_last_devid_acpi(ivrs_base);
	if (ret)
		goto out;

	dev_table_size = tbl_size(sizeof(struct dev_table_entry));
	alias_table_size = tbl_size(sizeof(u16));
	rlookup_table_size = tbl_size(sizeof(void *));

	ret = -ENOMEM;
	amd_iommu_dev_table = reinterpret_cast<struct dev_table_entry *>(
		__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order_of(dev_table_size)));
	if (!amd_iommu_dev_table)
		goto out;
	amd_iommu_alias_table = reinterpret_cast<u16 *>(__get_free_pages(GFP_KERNEL, get_order_of(alias_table_size)));
	if (!amd_iommu_alias_table)
		goto out;
	amd_iommu_rlookup_table = reinterpret_cast<struct amd_iommu **>(
		__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order_of(rlookup_table_size)));
	if (!amd_iommu_rlookup_table)
		goto out;
	amd_iommu_pd_alloc_bitmap = reinterpret_cast<unsigned long *>(
		__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order_of(MAX_DOMAIN_ID / 8)));
	if (!amd_iommu_pd_alloc_bitmap)
		goto out;

	// An id that maps to itself has no alias. This fills the table, which was allocated without
	// zeroing, and must come before init_iommu_all, which overwrites the entries of devices that
	// do have one.
	for (u32 i = 0; i <= amd_iommu_last_bdf; ++i)
		amd_iommu_alias_table[i] = static_cast<u16>(i);
	/* Domain id 0 means "no domain" in the hardware's eyes. */
	__set_bit(0, amd_iommu_pd_alloc_bitmap);

	ret = init_iommu_all(ivrs_base);
	if (ret)
		goto out;

	if (amd_iommu_irq_remap)
		amd_iommu_irq_remap = check_ioapic_information();

	if (amd_iommu_irq_remap) {
		ret = -ENOMEM;
		// Chosen after init_iommu_all, which may have lowered amd_iommu_guest_ir. The later
		// fallback in iommu_init_pci goes to LEGACY_GA, which still uses the 128-bit entries, so
		// the size picked here stays right.
		const unsigned int size = AMD_IOMMU_GUEST_IR_GA(amd_iommu_guest_ir)
						  ? MAX_IRQS_PER_TABLE * sizeof(struct irte_ga)
						  : MAX_IRQS_PER_TABLE * sizeof(union irte);
		amd_iommu_irq_cache = kmem_cache_create("irq_remap_cache", size, IRQ_TABLE_ALIGNMENT, 0, nullptr);
		if (!amd_iommu_irq_cache)
			goto out;
		irq_lookup_table = reinterpret_cast<struct irq_remap_table **>(
			__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order_of(rlookup_table_size)));
		if (!irq_lookup_table)
			goto out;
	}

	init_memory_definitions(ivrs_base);
	init_device_table();
	ret = 0;
// Success comes through here too: the parsed values have been copied, and nothing keeps a pointer
// into the table.
out:
	early_acpi_os_unmap_memory(ivrs_base, ivrs_size);
	ivrs_base = nullptr;
	return ret;
}

ssize_t amd_iommu_show_cap(struct device *dev, struct device_attribute *, char *buf)
{
	auto *iommu = static_cast<struct amd_iommu *>(dev_get_drvdata(dev));
	return sprintf(buf, "%x\n", iommu->cap);
}

ssize_t amd_iommu_show_features(struct device *dev, struct device_attribute *, char *buf)
{
	auto *iommu = static_cast<struct amd_iommu *>(dev_get_drvdata(dev));
	return sprintf(buf, "%llx\n", (unsigned long long)iommu->features);
}

// Read-only files in the "amd-iommu" group of each "ivhd" device. The show functions get their
// object from the driver data that iommu_device_create was given.
struct device_attribute dev_attr_cap = __ATTR(cap, 0444, amd_iommu_show_cap, nullptr);
struct device_attribute dev_attr_features = __ATTR(features, 0444, amd_iommu_show_features, nullptr);
struct attribute *amd_iommu_attrs[] = { &dev_attr_cap.attr, &dev_attr_features.attr, nullptr };
const struct attribute_group amd_iommu_group = { .name = "amd-iommu", .attrs = amd_iommu_attrs };
const struct attribute_group *amd_iommu_groups[] = { &amd_iommu_group, nullptr };

/* In guest virtual-APIC mode: the GA log and its tail page, programmed into the IOMMU. */
int iommu_init_ga_log(struct amd_iommu *iommu)
{
	if (!AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir))
		return 0;
	// The buffers are allocated once and reused if the function runs again, while the registers
	// are written each time.
	if (!iommu->ga_log) {
		iommu->ga_log = alloc_buffer(GA_LOG_SIZE);
		iommu->ga_log_tail = alloc_buffer(8);
		if (!iommu->ga_log || !iommu->ga_log_tail) {
			// One of the two allocations may have succeeded; free_ga_log releases whichever exists
			// and clears both pointers.
			free_ga_log(iommu);
			return -EINVAL;
		}
	}
	writeq(__pa(iommu->ga_log) | GA_LOG_SIZE_512, iommu->mmio_base + MMIO_GA_LOG_BASE_OFFSET);
	writeq(__pa(iommu->ga_log_tail) & GA_TAIL_ADDR_MASK, iommu->mmio_base + MMIO_GA_LOG_TAIL_OFFSET);
	writel(0x00, iommu->mmio_base + MMIO_GA_HEAD_OFFSET);
	writel(0x00, iommu->mmio_base + MMIO_GA_TAIL_OFFSET);
	return 0;
}

/* The IOMMU's indirect register banks, through its configuration space. */
u32 iommu_read_l1(struct amd_iommu *iommu, u16 l1, u8 address)
{
	u32 val;
	// An index and data pair: 0xf8 selects the register, 0xfc reads it. Bank 2, register 5 is
	// selected as 0x00020005. The two accesses belong together, since another selection in between
	// would change what is read.
	pci_write_config_dword(iommu->dev, 0xf8, static_cast<u32>(address | l1 << 16));
	pci_read_config_dword(iommu->dev, 0xfc, &val);
	return val;
}

void iommu_write_l1(struct amd_iommu *iommu, u16 l1, u8 address, u32 val)
{
	// Bit 31 of the index enables writing. The last of the three accesses selects the same
	// register without it, so a stray access to the data port cannot change it.
	pci_write_config_dword(iommu->dev, 0xf8, static_cast<u32>(address | l1 << 16 | 1u << 31));
	pci_write_config_dword(iommu->dev, 0xfc, val);
	pci_write_config_dword(iommu->dev, 0xf8, static_cast<u32>(address | l1 << 16));
}

u32 iommu_read_l2(struct amd_iommu *iommu, u8 address)
{
	u32 val;
	pci_write_config_dword(iommu->dev, 0xf0, address);
	pci_read_config_dword(iommu->dev, 0xf4, &val);
	return val;
}

void iommu_write_l2(struct amd_iommu *iommu, u8 address, u32 val)
{
	// In this pair the write enable is bit 8 of the index, just above the 8-bit address: register
	// 0x47 is selected for writing as 0x147.
	pci_write_config_dword(iommu->dev, 0xf0, address | 0x0100u);
	pci_write_config_dword(iommu->dev, 0xf4, val);
}

bool is_rd890_iommu(struct pci_dev *pdev)
{
	return pdev->vendor == 0x1002 && pdev->device == 0x5a23;
}

/* The RD890 loses its IOMMU settings over suspend: keep a copy to write back. */
void iommu_save_rd890(struct amd_iommu *iommu)
{
	const int cap_ptr = iommu->cap_ptr;
	// Function 0 of device 0 on the IOMMU's own bus. iommu_apply_resume_quirks writes through it
	// and does nothing when it was not found.
	iommu->root_pdev = pci_get_domain_bus_and_slot(0, iommu->dev->bus->number, PCI_DEVFN(0, 0));
	pci_read_config_dword(iommu->dev, cap_ptr + 4, &iommu->stored_addr_lo);
	pci_read_config_dword(iommu->dev, cap_ptr + 8, &iommu->stored_addr_hi);
	/* Low bit locks the registers; it is set again last on resume. */
	iommu->stored_addr_lo &= ~1u;
	// The bounds here and in the L2 loop are those of the stored arrays and of the loops in
	// iommu_apply_resume_quirks; they have to change together.
	for (u16 i = 0; i < 6; i++)
		for (u8 j = 0; j < 0x12; j++)
			iommu->stored_l1[i][j] = iommu_read_l1(iommu, i, j);
	for (u8 i = 0; i < 0x83; i++)
		iommu->stored_l2[i] = iommu_read_l2(iommu, i);
}

void iommu_apply_resume_quirks(struct amd_iommu *iommu)
{
	if (!is_rd890_iommu(iommu->dev) || !iommu->root_pdev)
		return;
	/* Select indirect register 0x75 of the bridge with write enable and turn the IOMMU on. */
	pci_write_config_dword(iommu->root_pdev, 0x60, 0x75 | (1 << 7));
	u32 ioc_feature_control;
	pci_read_config_dword(iommu->root_pdev, 0x64, &ioc_feature_control);
	if (!(ioc_feature_control & 0x1))
		pci_write_config_dword(iommu->root_pdev, 0x64, ioc_feature_control | 1);

	const int cap_ptr = iommu->cap_ptr;
	// stored_addr_lo was saved with its low bit cleared, so this write leaves the registers open
	// for the two loops that follow.
	pci_write_config_dword(iommu->dev, cap_ptr + 4, iommu->stored_addr_lo);
	pci_write_config_dword(iommu->dev, cap_ptr + 8, iommu->stored_addr_hi);
	for (u16 i = 0; i < 6; i++)
		for (u8 j = 0; j < 0x12; j++)
			iommu_write_l1(iommu, i, j, iommu->stored_l1[i][j]);
	for (u8 i = 0; i < 0x83; i++)
		iommu_write_l2(iommu, i, iommu->stored_l2[i]);
	/* Lock them again. */
	pci_write_config_dword(iommu->dev, cap_ptr + 4, iommu->stored_addr_lo | 1);
}

int iommu_init_pci(struct amd_iommu *iommu)
{
	const int cap_ptr = iommu->cap_ptr;
	// The low byte of a device id has the same layout as the PCI core's devfn, so it is passed on
	// as it is.
	iommu->dev = pci_get_domain_bus_and_slot(0, PCI_BUS_NUM(iommu->devid), iommu->devid & 0xff);
	if (!iommu->dev)
		return -ENODEV;
	/* No driver may claim the IOMMU's own function. */
	iommu->dev->match_driver = false;

	pci_read_config_dword(iommu->dev, cap_ptr, &iommu->cap);
	// The global starts out true, and one IOMMU without the capability clears it, so in the end it
	// says what the whole set supports.
	if (!(iommu->cap & (1u << IOMMU_CAP_IOTLB)))
		amd_iommu_iotlb_sup = false;

	const u32 low = readl(iommu->mmio_base + MMIO_EXT_FEATURES);
	const u32 high = readl(iommu->mmio_base + MMIO_EXT_FEATURES + 4);
	iommu->features = (static_cast<u64>(high) << 32) | low;

	if (iommu->features & FEATURE_GT) {
		const u32 pasmax = static_cast<u32>((iommu->features & FEATURE_PASID_MASK) >> FEATURE_PASID_SHIFT);
		/* PASIDs are 16 bits here, however many more the IOMMU could take. */
		const u32 max_pasid = pasmax >= 15 ? 0xffffu : (1u << (pasmax + 1)) - 1;
		if (max_pasid < amd_iommu_max_pasid)
			amd_iommu_max_pasid = max_pasid;
		const int glx = static_cast<int>((iommu->features & FEATURE_GLXVAL_MASK) >> FEATURE_GLXVAL_SHIFT);
		// The smallest level wins here as well; -1 means that no IOMMU has reported one yet.
		if (amd_iommu_max_glx_val == -1 || glx < amd_iommu_max_glx_val)
			amd_iommu_max_glx_val = glx;
		if (iommu->features & FEATURE_PPR) {
			iommu->is_iommu_v2 = true;
			amd_iommu_v2_present = true;
		}
	}

	if ((iommu->features & FEATURE_PPR) && !iommu->ppr_log) {
		iommu->ppr_log = alloc_buffer(PPR_LOG_SIZE);
		if (!iommu->ppr_log)
			return -ENOMEM;
	}

	if (AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir) && !(iommu->features & FEATURE_GAM_VAPIC)) {
		amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_LEGACY_GA;
		/*
		 * The IOMMUs were enabled for virtual-APIC mode, and posting
		 * offered, before their features could be read: take both back.
		 */
		struct amd_iommu *enabled;
		list_for_each_entry (enabled, &amd_iommu_list, list)
			iommu_feature_disable(enabled, CONTROL_GAM_EN);
		amd_iommu_irq_ops.capability &= ~(1 << IRQ_POSTING_CAP);
	}
	// Follows the check above, so it sees the mode as possibly lowered: in LEGACY_GA mode it
	// returns 0 without allocating a log.
	if (iommu_init_ga_log(iommu))
		return -EINVAL;

	if (iommu->cap & (1u << IOMMU_CAP_NPCACHE))
		amd_iommu_np_cache = true;

	init_iommu_perf_ctr(iommu);

	if (is_rd890_iommu(iommu->dev))
		iommu_save_rd890(iommu);

	amd_iommu_erratum_746_workaround(iommu);
	amd_iommu_ats_write_check_workaround(iommu);

	iommu->iommu_dev = iommu_device_create(&iommu->dev->dev, iommu, amd_iommu_groups, "ivhd%d", iommu->index);
	return pci_enable_device(iommu->dev);
}

void print_iommu_info()
{
	// Indexed by the bit number in the feature register, so the order matters; "[5]" keeps the
	// place of bit 5.
	static const char *const feat_str[] = { "PreF", "PPR", "X2APIC", "NX", "GT", "[5]", "IA", "GA", "HE", "PC" };
	struct amd_iommu *iommu;

	list_for_each_entry (iommu, &amd_iommu_list, list) {
		pr_info("Found IOMMU at %s cap 0x%hx\n", pci_name(iommu->dev), iommu->cap_ptr);
		if (iommu->cap & (1u << IOMMU_CAP_EFR)) {
			char line[160];
			int n = snprintf(line, sizeof(line), "Extended features (%#llx):",
					 (unsigned long long)iommu->features);
			for (unsigned int i = 0; i < ARRAY_SIZE(feat_str); ++i)
				if (iommu->features & (1ULL << i))
					n += snprintf(line + n, sizeof(line) - n, " %s", feat_str[i]);
			if (iommu->features & (1ULL << 21))
				n += snprintf(line + n, sizeof(line) - n, " GA_vAPIC");
			pr_info("%s\n", line);
		}
	}
	if (irq_remapping_enabled) {
		pr_info("Interrupt remapping enabled\n");
		if (AMD_IOMMU_GUEST_IR_VAPIC_MODE(amd_iommu_guest_ir))
			pr_info("virtual APIC enabled\n");
	}
}

int amd_iommu_init_pci()
{
	struct amd_iommu *iommu;
	int ret = 0;

	list_for_each_entry (iommu, &amd_iommu_list, list) {
		ret = iommu_init_pci(iommu);
		// The IOMMUs after the failing one are not initialized, and the API is not registered
		// because ret is set.
		if (ret)
			break;
	}
	if (!ret)
		ret = amd_iommu_init_api();

	/* An entry no attach has written grants nothing: valid, translated, no permission. */
	for (u32 i = 0; i <= amd_iommu_last_bdf; ++i) {
		// The bits are ORed in after amd_iommu_init_api, so an entry already written keeps its
		// other contents. The loop also runs when a step above has failed. The flush after it
		// makes the IOMMUs drop entries they cached before the change.
		set_dev_entry_bit(static_cast<u16>(i), DEV_ENTRY_VALID);
		set_dev_entry_bit(static_cast<u16>(i), DEV_ENTRY_TRANSLATION);
	}
	list_for_each_entry (iommu, &amd_iommu_list, list)
		iommu_flush_all_caches(iommu);

	if (!ret)
		print_iommu_info();
	return ret;
}

irqreturn_t amd_iommu_int_handler(int, void *)
{
	// The hard interrupt half just wakes the thread. Reading and clearing the status register is
	// left to amd_iommu_int_thread.
	return IRQ_WAKE_THREAD;
}

irqreturn_t amd_iommu_int_thread(int, void *data)
{
	auto *iommu = static_cast<struct amd_iommu *>(data);
	u32 status = readl(iommu->mmio_base + MMIO_STATUS_OFFSET);
	const u32 mask = MMIO_STATUS_EVT_INT_MASK | MMIO_STATUS_PPR_INT_MASK | MMIO_STATUS_GALOG_INT_MASK;

	while (status & mask) {
		/* Clear first: an event logged while draining raises the bit again for the next round. */
		writel(mask, iommu->mmio_base + MMIO_STATUS_OFFSET);
		// Which logs are drained is decided by the value read before the bits were cleared. The
		// register is read again at the end of the round, and the loop goes on until none of the
		// three bits is set.
		if (status & MMIO_STATUS_EVT_INT_MASK)
			iommu_poll_events(iommu);
		if (status & MMIO_STATUS_PPR_INT_MASK)
			iommu_poll_ppr_log(iommu);
		if (status & MMIO_STATUS_GALOG_INT_MASK)
			iommu_poll_ga_log(iommu);
		status = readl(iommu->mmio_base + MMIO_STATUS_OFFSET);
	}
	return IRQ_HANDLED;
}

/* Starts the GA log; one that does not report running is left as it is. */
void iommu_ga_log_enable(struct amd_iommu *iommu)
{
	// The log is allocated in guest virtual-APIC mode alone, by iommu_init_ga_log, so without one
	// there is nothing to start.
	if (!iommu->ga_log)
		return;
	if (readl(iommu->mmio_base + MMIO_STATUS_OFFSET) & MMIO_STATUS_GALOG_RUN_MASK)
		return;
	iommu_feature_enable(iommu, CONTROL_GAINT_EN);
	iommu_feature_enable(iommu, CONTROL_GALOG_EN);
	// The running bit follows the enable with a delay. The wait is bounded at 100000 reads, so a
	// unit that never reports it does not hang the boot.
	for (int i = 0; i < 100000; ++i)
		if (readl(iommu->mmio_base + MMIO_STATUS_OFFSET) & MMIO_STATUS_GALOG_RUN_MASK)
			break;
}

int iommu_init_msi(struct amd_iommu *iommu)
{
	// The MSI and its handler are set up once. On resume this part is skipped, but the enables
	// below are repeated because iommu_disable has cleared the event and GA log interrupt bits.
	if (!iommu->int_enabled) {
		if (!iommu->dev->msi_cap)
			return -ENODEV;
		int r = pci_enable_msi(iommu->dev);
		if (r)
			return r;
		r = request_threaded_irq(iommu->dev->irq, amd_iommu_int_handler, amd_iommu_int_thread, 0, "AMD-Vi",
					 iommu);
		if (r) {
			// Undoes pci_enable_msi, so that a failed call leaves the device as it was and
			// int_enabled stays false.
			pci_disable_msi(iommu->dev);
			return r;
		}
		iommu->int_enabled = true;
	}
	iommu_feature_enable(iommu, CONTROL_EVT_INT_EN);
	if (iommu->ppr_log)
		iommu_feature_enable(iommu, CONTROL_PPRINT_EN);
	iommu_ga_log_enable(iommu);
	return 0;
}

int amd_iommu_enable_interrupts()
{
	struct amd_iommu *iommu;
	list_for_each_entry (iommu, &amd_iommu_list, list) {
		const int ret = iommu_init_msi(iommu);
		if (ret)
			return ret;
	}
	return 0;
}

int amd_iommu_suspend(void)
{
	disable_iommus();
	return 0;
}

void amd_iommu_resume(void)
{
	struct amd_iommu *quirked;
	// The quirk restores configuration-space settings of the IOMMU and its bridge, so it comes
	// before the register windows are programmed again.
	list_for_each_entry (quirked, &amd_iommu_list, list)
		iommu_apply_resume_quirks(quirked);

	early_enable_iommus();
	enable_iommus_v2();
	struct amd_iommu *iommu;
	list_for_each_entry (iommu, &amd_iommu_list, list)
		if (iommu_init_msi(iommu))
			break;
}


} // namespace
extern "C" struct syscore_ops amd_iommu_syscore_ops;
namespace {

// Takes one step and records its outcome in init_state. Each step relies on what the earlier ones
// built. The two failure states are final: a call made in one of them changes nothing and returns
// -EINVAL.
int state_next()
{
	int ret = 0;

	switch (init_state) {
	case IOMMU_START_STATE:
		if (!detect_ivrs()) {
			init_state = IOMMU_IVRS_DETECTED;
		} else {
			init_state = IOMMU_NOT_FOUND;
			ret = -ENODEV;
		}
		break;
	case IOMMU_IVRS_DETECTED:
		ret = early_amd_iommu_init();
		init_state = ret ? IOMMU_INIT_ERROR : IOMMU_ACPI_FINISHED;
		break;
	case IOMMU_ACPI_FINISHED:
		// Translation goes on before the IOMMUs' PCI functions are looked up: iommu->dev is set in
		// the next step, so everything up to here uses the memory-mapped registers alone.
		early_enable_iommus();
		register_syscore_ops(&amd_iommu_syscore_ops);
		x86_platform.iommu_shutdown = disable_iommus;
		init_state = IOMMU_ENABLED;
		break;
	case IOMMU_ENABLED:
		ret = amd_iommu_init_pci();
		init_state = ret ? IOMMU_INIT_ERROR : IOMMU_PCI_INIT;
		// The PPR logs and the feature bits this reads come from amd_iommu_init_pci, so it cannot
		// run in the earlier enabling step.
		enable_iommus_v2();
		break;
	case IOMMU_PCI_INIT:
		ret = amd_iommu_enable_interrupts();
		init_state = ret ? IOMMU_INIT_ERROR : IOMMU_INTERRUPTS_EN;
		break;
	case IOMMU_INTERRUPTS_EN:
		ret = amd_iommu_init_dma_ops();
		init_state = ret ? IOMMU_INIT_ERROR : IOMMU_DMA_OPS;
		break;
	case IOMMU_DMA_OPS:
		init_state = IOMMU_INITIALIZED;
		break;
	case IOMMU_INITIALIZED:
		break;
	case IOMMU_NOT_FOUND:
	case IOMMU_INIT_ERROR:
		ret = -EINVAL;
		break;
	}
	return ret;
}

int iommu_go_to_state(enum iommu_init_state state)
{
	int ret = 0;
	// With init_state at IOMMU_ENABLED, a request for IOMMU_IVRS_DETECTED returns 0 at once. With
	// init_state already in a failure state, state_next still runs once, so a later caller gets
	// -EINVAL rather than 0. The comparison below relies on the enum placing the failure states
	// after the normal ones.
	while (init_state != state) {
		/* A state already passed is not reached again: the steps only go forward. */
		if (init_state < IOMMU_NOT_FOUND && init_state > state)
			break;
		ret = state_next();
		if (init_state == IOMMU_NOT_FOUND || init_state == IOMMU_INIT_ERROR)
			break;
	}
	return ret;
}

void free_on_init_error()
{
	struct amd_iommu *iommu, *next;
	/*
	 * Once registered for the PCI bus the IOMMU API stays: its devices,
	 * groups and domains reach the domain ids, the tables, the IOMMU
	 * objects and their "ivhd" devices through it, so those are kept
	 * rather than freed under it.
	 */
	const bool api_registered = pci_bus_type.iommu_ops == &amd_iommu_ops;

	struct unity_map_entry *entry, *tmp;
	// The _safe form fetches the next entry beforehand, since the current one is freed inside the
	// loop.
	list_for_each_entry_safe (entry, tmp, &amd_iommu_unity_map, list) {
		list_del(&entry->list);
		kfree(entry);
	}
	if (!api_registered && amd_iommu_pd_alloc_bitmap) {
		free_pages(reinterpret_cast<unsigned long>(amd_iommu_pd_alloc_bitmap), get_order_of(MAX_DOMAIN_ID / 8));
		amd_iommu_pd_alloc_bitmap = nullptr;
	}

	/* Interrupts already go through the IOMMUs: only the translation half of each entry goes. */
	if (irq_remapping_enabled) {
		for (u32 devid = 0; devid <= amd_iommu_last_bdf; ++devid) {
			amd_iommu_dev_table[devid].data[0] = 0;
			amd_iommu_dev_table[devid].data[1] = 0;
		}
		list_for_each_entry (iommu, &amd_iommu_list, list)
			iommu_flush_all_caches(iommu);
		// The tables, buffers and IOMMU objects all stay allocated, because the units are still
		// running and interrupts still pass through them.
		return;
	}

	// The hardware has to stop before the memory it reads and writes is released below. The call
	// also walks amd_iommu_list, so it must come before the objects leave the list.
	disable_iommus();
	if (irq_lookup_table) {
		free_pages(reinterpret_cast<unsigned long>(irq_lookup_table), get_order_of(rlookup_table_size));
		irq_lookup_table = nullptr;
	}
	if (amd_iommu_irq_cache) {
		kmem_cache_destroy(amd_iommu_irq_cache);
		amd_iommu_irq_cache = nullptr;
	}
	if (api_registered)
		return;
	list_for_each_entry_safe (iommu, next, &amd_iommu_list, list) {
		list_del(&iommu->list);
		/* Its attribute files read the object. */
		iommu_device_destroy(iommu->iommu_dev);
		iommu->iommu_dev = nullptr;
		if (iommu->index < MAX_IOMMUS)
			amd_iommus[iommu->index] = nullptr;
		/* Its interrupt domains name it as their host data. */
		if (iommu->msi_domain)
			irq_domain_remove(iommu->msi_domain);
		if (iommu->ir_domain)
			irq_domain_remove(iommu->ir_domain);
		free_command_and_event(iommu);
		free_ppr_log(iommu);
		free_ga_log(iommu);
		// The window's reservation and its mapping exist together or not at all: init_iommu_one
		// releases the reservation itself when the mapping fails, so mmio_base answers for both.
		if (iommu->mmio_base) {
			iounmap(iommu->mmio_base);
			__release_region(&iomem_resource, iommu->mmio_phys, iommu->mmio_phys_end);
		}
		kfree(iommu);
	}
	amd_iommus_present = 0;

	if (amd_iommu_rlookup_table)
		free_pages(reinterpret_cast<unsigned long>(amd_iommu_rlookup_table), get_order_of(rlookup_table_size));
	if (amd_iommu_alias_table)
		free_pages(reinterpret_cast<unsigned long>(amd_iommu_alias_table), get_order_of(alias_table_size));
	if (amd_iommu_dev_table)
		free_pages(reinterpret_cast<unsigned long>(amd_iommu_dev_table), get_order_of(dev_table_size));
	amd_iommu_rlookup_table = nullptr;
	amd_iommu_alias_table = nullptr;
	amd_iommu_dev_table = nullptr;
}

} // namespace

extern "C" {

struct syscore_ops amd_iommu_syscore_ops = {
	.suspend = amd_iommu_suspend,
	.resume = amd_iommu_resume,
};

// The highest device id named by the firmware and itself a valid index into the tables. It starts
// at 0 and find_last_devid_from_ivhd just raises it. Loops up to it need a counter wider than 16
// bits.
u16 amd_iommu_last_bdf;
int amd_iommu_target_ivhd_type;
LIST_HEAD(ioapic_map);
LIST_HEAD(hpet_map);
LIST_HEAD(acpihid_map);
LIST_HEAD(amd_iommu_unity_map);
bool amd_iommu_v2_present;
u32 amd_iommu_max_pasid = ~0u;
int amd_iommu_max_glx_val = -1;
struct dev_table_entry *amd_iommu_dev_table;
u16 *amd_iommu_alias_table;
struct amd_iommu **amd_iommu_rlookup_table;
LIST_HEAD(amd_iommu_list);
struct amd_iommu *amd_iommus[MAX_IOMMUS];
int amd_iommus_present;
bool amd_iommu_unmap_flush;
bool amd_iommu_np_cache;
bool amd_iommu_iotlb_sup = true;
bool amd_iommu_dump;
bool amd_iommu_disabled;
unsigned long *amd_iommu_pd_alloc_bitmap;

void amd_iommu_apply_erratum_63(u16 devid)
{
	// SYSMGT1 becomes bit 0 and SYSMGT2 bit 1, so 0x01 means that the first is set and the second
	// clear. In that one combination the entry is also given its IW bit.
	const int sysmgt = get_dev_entry_bit(devid, DEV_ENTRY_SYSMGT1) | (get_dev_entry_bit(devid, DEV_ENTRY_SYSMGT2) << 1);
	if (sysmgt == 0x01)
		set_dev_entry_bit(devid, DEV_ENTRY_IW);
}

bool amd_iommu_v2_supported(void)
{
	return amd_iommu_v2_present;
}
EXPORT_SYMBOL(amd_iommu_v2_supported);

bool amd_iommu_initialized(void)
{
	return init_state == IOMMU_INITIALIZED;
}

int __init amd_iommu_init(void)
{
	// Goes on from whatever state was reached before: IOMMU_IVRS_DETECTED after detection alone,
	// or IOMMU_ENABLED when interrupt remapping was set up first.
	const int ret = iommu_go_to_state(IOMMU_INITIALIZED);
	if (ret) {
		/* Devices go back to untranslated DMA: the IOMMUs are off and forget them. */
		struct pci_dev *pdev = nullptr;
		// pci_get_device drops the reference on the device passed in and takes one on the device
		// it returns. Running the loop to its end therefore leaves no reference held.
		while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr)
			if (pdev->dev.archdata.dma_ops == &amd_iommu_dma_ops)
				pdev->dev.archdata.dma_ops = nullptr;
		free_on_init_error();
		/* The GART's aperture, if the machine has one, can still translate. */
		gart_iommu_init();
	}
	return ret;
}

// Finds the hardware without programming it. A return of 1 reports an IOMMU, and the remaining
// steps run later through the iommu_init hook installed here. amd_iommu_detected must be set
// before early_amd_iommu_init can succeed.
int __init amd_iommu_detect(void)
{
	/* Another IOMMU already found wins, unless it is only the GART's aperture. */
	if (no_iommu || (iommu_detected && !gart_iommu_aperture))
		return -ENODEV;
	if (amd_iommu_disabled)
		return -ENODEV;

	const int ret = iommu_go_to_state(IOMMU_IVRS_DETECTED);
	if (ret)
		return ret;

	amd_iommu_detected = true;
	iommu_detected = 1;
	x86_init.iommu.iommu_init = amd_iommu_init;
	return 1;
}

static int __init parse_amd_iommu_dump(char *)
{
	amd_iommu_dump = true;
	return 1;
}
__setup("amd_iommu_dump", parse_amd_iommu_dump);

static int __init parse_amd_iommu_options(char *str)
{
	// Looks for the keywords at every position and does not stop at the first, so "fullflush,off"
	// sets both options.
	for (; *str; ++str) {
		if (strncmp(str, "fullflush", 9) == 0)
			amd_iommu_unmap_flush = true;
		if (strncmp(str, "off", 3) == 0)
			amd_iommu_disabled = true;
	}
	return 1;
}
__setup("amd_iommu=", parse_amd_iommu_options);

// Starts at the most capable mode. The command line can choose another, and the table's attributes
// and the feature registers can lower it.
int amd_iommu_guest_ir = AMD_IOMMU_GUEST_IR_VAPIC;
bool amd_iommu_irq_remap;

static int __init amd_iommu_prepare(void)
{
	// Set before the walk because early_amd_iommu_init reads it to decide whether to create the
	// interrupt domains and tables. That step may clear it again, which is why the return below
	// tests it once more.
	amd_iommu_irq_remap = true;
	const int ret = iommu_go_to_state(IOMMU_ACPI_FINISHED);
	if (ret)
		return ret;
	return amd_iommu_irq_remap ? 0 : -ENODEV;
}

static int __init amd_iommu_enable(void)
{
	const int ret = iommu_go_to_state(IOMMU_ENABLED);
	if (ret)
		return ret;
	// Set once the units are running. From then on free_on_init_error keeps the IOMMUs and their
	// tables instead of releasing them.
	irq_remapping_enabled = 1;
	return 0;
}

static void amd_iommu_disable(void)
{
	amd_iommu_suspend();
}

static int amd_iommu_reenable(int)
{
	amd_iommu_resume();
	return 0;
}

static int __init amd_iommu_enable_faulting(void)
{
	/* Remapping faults arrive in the event log, which is drained anyway. */
	return 0;
}

struct irq_remap_ops amd_iommu_irq_ops = {
	.capability = 0,
	.prepare = amd_iommu_prepare,
	.enable = amd_iommu_enable,
	.disable = amd_iommu_disable,
	.reenable = amd_iommu_reenable,
	.enable_faulting = amd_iommu_enable_faulting,
	.get_ir_irq_domain = get_ir_irq_domain,
	.get_irq_domain = get_irq_domain,
};

static int __init parse_amd_iommu_intr(char *str)
{
	// The first keyword found ends the scan, so in "legacy,vapic" the second word has no effect.
	for (; *str; ++str) {
		if (strncmp(str, "legacy", 6) == 0) {
			amd_iommu_guest_ir = 0;
			break;
		}
		if (strncmp(str, "vapic", 5) == 0) {
			amd_iommu_guest_ir = 2;
			break;
		}
	}
	return 1;
}
__setup("amd_iommu_intr=", parse_amd_iommu_intr);

static u16 make_devid(unsigned int bus, unsigned int dev, unsigned int fn)
{
	// Parts that are too large are masked, not rejected. Bus 0, device 0x14, function 0 gives 0x14
	// << 3 = 0x00a0.
	return static_cast<u16>(((bus & 0xff) << 8) | ((dev & 0x1f) << 3) | (fn & 0x7));
}

static int __init parse_ivrs_special(char *str, const char *opt, const char *what, struct devid_map *map, int *size)
{
	unsigned int bus, dev, fn;
	int id;
	// The string starts right after the option name: "[1]=00:14.0" maps id 1, in decimal, to
	// 00:14.0, in hexadecimal. The function returns 1 on errors too, which tells the kernel's
	// parameter code that the option has been dealt with.
	if (sscanf(str, "[%d]=%x:%x.%x", &id, &bus, &dev, &fn) != 4) {
		pr_err("Invalid command line: %s%s\n", opt, str);
		return 1;
	}
	if (*size >= EARLY_MAP_SIZE) {
		pr_err("Early %s map overflow - ignoring %s%s\n", what, opt, str);
		return 1;
	}
	cmdline_maps = true;
	const int i = (*size)++;
	map[i].id = static_cast<u8>(id);
	map[i].devid = make_devid(bus, dev, fn);
	map[i].cmd_line = true;
	return 1;
}

static int __init parse_ivrs_ioapic(char *str)
{
	return parse_ivrs_special(str, "ivrs_ioapic", "IOAPIC", early_ioapic_map, &early_ioapic_map_size);
}
__setup("ivrs_ioapic", parse_ivrs_ioapic);

static int __init parse_ivrs_hpet(char *str)
{
	return parse_ivrs_special(str, "ivrs_hpet", "HPET", early_hpet_map, &early_hpet_map_size);
}
__setup("ivrs_hpet", parse_ivrs_hpet);

static int __init parse_ivrs_acpihid(char *str)
{
	unsigned int bus, dev, fn;
	char acpiid[64];
	// The width of 63 leaves room for the terminator in the 64-byte buffer.
	if (sscanf(str, "[%x:%x.%x]=%63s", &bus, &dev, &fn, acpiid) != 4) {
		pr_err("Invalid command line: ivrs_acpihid(%s)\n", str);
		return 1;
	}
	// The first colon separates HID and UID: "[00:14.5]=AMD0020:0" gives the HID "AMD0020", the
	// UID "0" and the device id 0x00a5. An empty HID is refused, while an empty UID is accepted
	// and matches any.
	char *uid = strchr(acpiid, ':');
	if (!uid || uid == acpiid) {
		pr_err("Invalid command line: hid or uid\n");
		return 1;
	}
	*uid++ = 0;
	if (early_acpihid_map_size >= EARLY_MAP_SIZE)
		return 1;
	struct acpihid_map_entry *m = &early_acpihid_map[early_acpihid_map_size++];
	// strscpy cuts a name that is too long for its field and always terminates it, which the
	// strcmp and strlen calls in add_acpi_hid_device depend on.
	strscpy(reinterpret_cast<char *>(m->hid), acpiid, sizeof(m->hid));
	strscpy(reinterpret_cast<char *>(m->uid), uid, sizeof(m->uid));
	m->devid = make_devid(bus, dev, fn);
	m->cmd_line = true;
	return 1;
}
__setup("ivrs_acpihid", parse_ivrs_acpihid);

/*
 * Erratum 746 of family 15h models 10h-1fh: bit 2 of L2 indirect register
 * 0x90 must be set. The register is selected with write enable only for
 * the write.
 */
void amd_iommu_erratum_746_workaround(struct amd_iommu *iommu)
{
	// The fix is for these models alone. Afterwards the register is read first, and where the bit
	// is already set nothing is written or printed.
	if (boot_cpu_data.x86 != 0x15 || boot_cpu_data.x86_model < 0x10 || boot_cpu_data.x86_model > 0x1f)
		return;
	u32 value;
	pci_write_config_dword(iommu->dev, 0xf0, 0x90);
	pci_read_config_dword(iommu->dev, 0xf4, &value);
	if (value & (1u << 2))
		return;
	pci_write_config_dword(iommu->dev, 0xf0, 0x90 | (1u << 8));
	pci_write_config_dword(iommu->dev, 0xf4, value | 0x4);
	pr_info("Applying erratum 746 workaround for IOMMU at %s\n", pci_name(iommu->dev));
	/* Leave the register selected without write enable. */
	pci_write_config_dword(iommu->dev, 0xf0, 0x90);
}

/* Family 15h models 30h-3fh: the ATS write check, bit 0 of L2 indirect register 0x47, must be on. */
void amd_iommu_ats_write_check_workaround(struct amd_iommu *iommu)
{
	if (boot_cpu_data.x86 != 0x15 || boot_cpu_data.x86_model < 0x30 || boot_cpu_data.x86_model > 0x3f)
		return;
	const u32 value = iommu_read_l2(iommu, 0x47);
	if (value & 1)
		return;
	// Writes back the value just read with bit 0 added, so the other bits of the register keep
	// their setting.
	iommu_write_l2(iommu, 0x47, value | 1);
	pr_info("Applying ATS write check workaround for IOMMU at %s\n", pci_name(iommu->dev));
}

} // extern "C"

// Orders detection after gart_iommu_hole_init, because amd_iommu_detect looks at iommu_detected
// and gart_iommu_aperture to decide whether it may take over.
IOMMU_INIT_FINISH(amd_iommu_detect, gart_iommu_hole_init, nullptr, nullptr);
