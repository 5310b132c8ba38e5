/*
 * AGP mode negotiation: the common transfer mode of the bridge, the first
 * AGP display controller and what a program asked for, written into the
 * command register of every AGP device; on an AGP 3.5 bridge in AGP 3.0
 * mode the bridge's isochronous bandwidth and request-queue slots are
 * divided among the devices behind it.
 */
#include "agp.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/device.h>
#include <varno/sched.h>
#include <varno/slab.h>

namespace {

constexpr int PCI_AGP_VERSION = 0x02; /* byte: major in bits 7-4, minor in 3-0 */
constexpr int PCI_AGP_STATUS = 0x04;
constexpr int PCI_AGP_COMMAND = 0x08;
constexpr int AGPNISTAT = 0x0c;
constexpr int AGPNICMD = 0x20;

// The low three bits hold the rate, but their meaning depends on the mode: bit 0 is x1 in AGP 2
// and x4 in AGP 3, and bit 1 is x2 or x8. The right set of names must be used for the mode the
// bridge runs in.
constexpr u32 AGPSTAT2_1X = 1 << 0;
constexpr u32 AGPSTAT2_2X = 1 << 1;
constexpr u32 AGPSTAT2_4X = 1 << 2;
constexpr u32 AGPSTAT3_RSVD = 1 << 2;
constexpr u32 AGPSTAT3_8X = 1 << 1;
constexpr u32 AGPSTAT3_4X = 1 << 0;
constexpr u32 AGPSTAT_FW = 1 << 4;
constexpr u32 AGPSTAT_SBA = 1 << 9;
constexpr u32 AGPSTAT_ISOCH = 1 << 17;
constexpr u32 AGPSTAT_ARQSZ = 0x7 << 13;
constexpr u32 AGPSTAT_CAL_MASK = 0x7 << 10;
constexpr u32 AGPSTAT_RQ_DEPTH = 0xffu << 24;
constexpr u32 AGP_ENABLE = 1 << 8;
constexpr u32 AGPCTRL_CAL_DISABLE = 1 << 9;

// Compares a field in place and returns it in place, with all other bits zero, so the result can
// be ORed into a register value or passed to another call. With the mask AGPSTAT_RQ_DEPTH,
// 0x1f000201 and 0x0f000304 give 0x0f000000.
u32 min_field(u32 a, u32 b, u32 mask) { return ((a & mask) < (b & mask) ? a : b) & mask; }
u32 max_field(u32 a, u32 b, u32 mask) { return ((a & mask) > (b & mask) ? a : b) & mask; }

// Narrows *bridge_agpstat to what bridge, card and request have in common. The request is first
// reduced to a single rate and is changed in the caller's copy too.
void parse_agp2_rules(u32 *bridge_agpstat, u32 *requested_mode, u32 vga_agpstat)
{
	// A request may name several rates; the highest named one is kept. For example 3 (x1 and x2)
	// becomes 2, and 5, 6 or 7 become 4. Zero would match no rate at all, so it becomes x1.
	u32 tmp = *requested_mode & 7;
	switch (tmp) {
	case 0:
		pr_info("agpgart: %s tried to set rate=x0. Setting to x1 mode.\n", current->comm);
		*requested_mode |= AGPSTAT2_1X;
		break;
	case 3:
		*requested_mode &= ~AGPSTAT2_1X;
		break;
	case 5:
	case 6:
	case 7:
		*requested_mode &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
		break;
	default:
		break;
	}
	static constexpr u32 kept_by_all[] = {AGPSTAT_SBA, AGPSTAT2_4X, AGPSTAT2_2X, AGPSTAT2_1X};
	for (u32 bit : kept_by_all)
		if (!((*bridge_agpstat & bit) && (vga_agpstat & bit) && (*requested_mode & bit)))
			*bridge_agpstat &= ~bit;
	// The request holds one rate by now, so at most one rate bit has survived the loop. These
	// three steps keep the rates exclusive.
	if (*bridge_agpstat & AGPSTAT2_4X)
		*bridge_agpstat &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
	if (*bridge_agpstat & AGPSTAT2_2X)
		*bridge_agpstat &= ~(AGPSTAT2_1X | AGPSTAT2_4X);
	if (*bridge_agpstat & AGPSTAT2_1X)
		*bridge_agpstat &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
	if (agp_bridge->flags & AGP_ERRATA_FASTWRITES)
		*bridge_agpstat &= ~AGPSTAT_FW;
	if (agp_bridge->flags & AGP_ERRATA_SBA)
		*bridge_agpstat &= ~AGPSTAT_SBA;
	// The errata come after the negotiation because they override it: this one sets x1 whatever
	// rate was agreed on.
	if (agp_bridge->flags & AGP_ERRATA_1X) {
		*bridge_agpstat &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
		*bridge_agpstat |= AGPSTAT2_1X;
	}
	// Must follow the x1 erratum above, so that a rate forced down to x1 loses fast writes as
	// well.
	if (*bridge_agpstat & AGPSTAT2_1X)
		*bridge_agpstat &= ~AGPSTAT_FW;
}

// AGP 3 counterpart of parse_agp2_rules. ARQSZ takes the larger value of bridge and card, the
// calibration field takes the smaller, and sideband addressing is switched on regardless of the
// request; only the erratum flag near the end clears it again.
void parse_agp3_rules(u32 *bridge_agpstat, u32 *requested_mode, u32 vga_agpstat)
{
	if (*requested_mode & AGP3_RESERVED_MASK) {
		pr_info("agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n", *requested_mode & AGP3_RESERVED_MASK,
			*requested_mode);
		*requested_mode &= ~AGP3_RESERVED_MASK;
	}
	// tmp keeps the rate as it was requested, so the second test and its message don't see the x4
	// bit that the first test may add. A request of 3 or more, such as 3 (x4 and x8), is reduced
	// to x8 alone.
	u32 tmp = *requested_mode & 7;
	if (tmp == 0) {
		pr_info("agpgart: %s tried to set rate=x0. Setting to AGP3 x4 mode.\n", current->comm);
		*requested_mode |= AGPSTAT3_4X;
	}
	if (tmp >= 3) {
		pr_info("agpgart: %s tried to set rate=x%d. Setting to AGP3 x8 mode.\n", current->comm, tmp * 4);
		*requested_mode = (*requested_mode & ~7) | AGPSTAT3_8X;
	}
	*bridge_agpstat = (*bridge_agpstat & ~AGPSTAT_ARQSZ) | max_field(*bridge_agpstat, vga_agpstat, AGPSTAT_ARQSZ);
	*bridge_agpstat = (*bridge_agpstat & ~AGPSTAT_CAL_MASK) |
			  min_field(*bridge_agpstat, vga_agpstat, AGPSTAT_CAL_MASK);
	*bridge_agpstat |= AGPSTAT_SBA;

	// A request without the AGP 3 mode bit used the AGP 2 rate meanings, so its rate bits can't be
	// read as AGP 3 ones. They are replaced by x4, even if the step above had just chosen x8.
	if (!(*requested_mode & AGPSTAT_MODE_3_0)) {
		pr_info("agpgart: %s passes broken AGP2 flags (%x) in AGP3 mode. Fixed.\n", current->comm,
			*requested_mode);
		*requested_mode = (*requested_mode & ~7) | AGPSTAT3_4X;
	}
	// x8 needs the request, the bridge and the card to agree; in all other cases the rate field is
	// rewritten to x4 alone.
	if (*requested_mode & AGPSTAT3_8X) {
		if (!(*bridge_agpstat & AGPSTAT3_8X)) {
			*bridge_agpstat = (*bridge_agpstat & ~7) | AGPSTAT3_4X;
			pr_info("agpgart: %s requested AGPx8 but bridge not capable.\n", current->comm);
			return;
		}
		if (!(vga_agpstat & AGPSTAT3_8X)) {
			*bridge_agpstat = (*bridge_agpstat & ~7) | AGPSTAT3_4X;
			pr_info("agpgart: %s requested AGPx8 but graphic card not capable.\n", current->comm);
			return;
		}
		*bridge_agpstat &= ~(AGPSTAT3_4X | AGPSTAT3_RSVD);
	} else {
		*bridge_agpstat = (*bridge_agpstat & ~7) | AGPSTAT3_4X;
	}
	if (agp_bridge->flags & AGP_ERRATA_FASTWRITES)
		*bridge_agpstat &= ~AGPSTAT_FW;
	if (agp_bridge->flags & AGP_ERRATA_SBA)
		*bridge_agpstat &= ~AGPSTAT_SBA;
	// The AGP2 names stand for the same bit positions here: clearing bits 1 and 2 and setting bit
	// 0 means x4 in this mode.
	if (agp_bridge->flags & AGP_ERRATA_1X) {
		*bridge_agpstat &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
		*bridge_agpstat |= AGPSTAT2_1X;
	}
}

// One AGP device behind the bridge, as collected by agp_3_5_enable. The entry owns a reference on
// dev, which free_isoch_list gives back.
struct agp_3_5_dev {
	struct list_head list;
	// Stays zero until agp_3_5_enable has checked the device; both node_enable functions add it to
	// their register offsets and so need it set.
	u8 capndx;
	// Bits 23-16 of the device's AGPNISTAT, read by the isochronous setup and used as the sort
	// key.
	u32 maxbw;
	struct pci_dev *dev;
};

// Drops the device reference before freeing the entry that holds it. Also works on an empty or
// partly built list; the head itself belongs to the caller.
void free_isoch_list(struct list_head *head)
{
	struct agp_3_5_dev *cur, *tmp;
	list_for_each_entry_safe(cur, tmp, head, list) {
		list_del(&cur->list);
		pci_dev_put(cur->dev);
		kfree(cur);
	}
}

/* Ascending by bandwidth; a master goes after the ones of equal bandwidth. */
void sort_by_maxbw(struct list_head *head)
{
	LIST_HEAD(sorted);
	// Insertion sort. The order matters because the last device, the one with the largest
	// bandwidth, receives all leftovers later.
	while (!list_empty(head)) {
		struct agp_3_5_dev *cur = list_first_entry(head, struct agp_3_5_dev, list);
		list_del(&cur->list);
		struct list_head *pos = &sorted;
		struct agp_3_5_dev *s;
		list_for_each_entry(s, &sorted, list) {
			if (s->maxbw > cur->maxbw) {
				pos = &s->list;
				break;
			}
		}
		// Inserts before pos. If no sorted entry has a larger bandwidth, pos is still the list
		// head, and adding before the head means adding at the end.
		list_add_tail(&cur->list, pos);
	}
	// head is empty at this point, so the splice restores the full list in sorted order.
	list_splice(&sorted, head);
}

// Queue slots needed for n transactions with payload code y. Codes 0 and 1 need one slot per
// transaction and each further step doubles that: n = 5 gives 5 slots for y = 1, 10 for y = 2 and
// 20 for y = 3.
u32 slots_of(u32 n, u32 y)
{
	return y > 1 ? n * (1u << (y - 1)) : n;
}

// Needs ndevs to be the length of the list and at least 1, since it divides by it and indexes the
// last entry with it. Returns 0 on success; any error makes the caller use the non-isochronous
// split.
int agp_3_5_isochronous_node_enable(struct agp_bridge_data *bridge, struct list_head *head, unsigned int ndevs)
{
	struct pci_dev *td = bridge->dev;
	u32 tnistat, tstatus, mnistat;
	auto *master = static_cast<u32 *>(kcalloc(ndevs, 3 * sizeof(u32), GFP_KERNEL)); /* n, y, rq per master */
	if (!master)
		return -ENOMEM;
	pci_read_config_dword(td, bridge->capndx + AGPNISTAT, &tnistat);
	pci_read_config_dword(td, bridge->capndx + PCI_AGP_STATUS, &tstatus);
	struct agp_3_5_dev *cur;
	list_for_each_entry(cur, head, list) {
		pci_read_config_dword(cur->dev, cur->capndx + AGPNISTAT, &mnistat);
		cur->maxbw = (mnistat >> 16) & 0xff;
	}
	// Must come before the master array is filled, because entry i of the array belongs to the
	// i-th device of the sorted list.
	sort_by_maxbw(head);

	u32 target_maxbw = (tnistat >> 16) & 0xff, target_y = (tnistat >> 6) & 0x3;
	u32 rq = (tstatus >> 24) & 0xff;
	// One payload code is used for bridge and devices alike: the largest that any of them reports.
	u32 y_max = target_y, tot_bw = 0;
	list_for_each_entry(cur, head, list) {
		pci_read_config_dword(cur->dev, cur->capndx + AGPNISTAT, &mnistat);
		u32 y = (mnistat >> 6) & 0x3;
		if (y > y_max)
			y_max = y;
		tot_bw += cur->maxbw;
	}
	// Tested before the first register write, so a configuration that can't fit leaves the
	// hardware as it was.
	if (tot_bw > target_maxbw) {
		dev_err(&td->dev, "isochronous bandwidth required by AGP 3.0 devices exceeds that which is supported by the AGP 3.0 bridge!\n");
		kfree(master);
		return -ENODEV;
	}
	u16 tnicmd;
	pci_read_config_word(td, bridge->capndx + AGPNICMD, &tnicmd);
	tnicmd = static_cast<u16>((tnicmd & ~0xc0) | (y_max << 6));
	pci_write_config_word(td, bridge->capndx + AGPNICMD, tnicmd);
	// Read again after the write because the transaction count in bits 15-8 can depend on the
	// payload code just set; the value from the first read may be stale.
	pci_read_config_dword(td, bridge->capndx + AGPNISTAT, &tnistat);
	u32 target_n = (tnistat >> 8) & 0xff;

	int ret = 0;
	u32 tot_n = 0, tot_rq = 0;
	unsigned int i = 0;
	list_for_each_entry(cur, head, list) {
		// Converts bandwidth to transactions per period. With y_max = 2, bandwidths of 6 and 12
		// give 2 and 4, so tot_n is 6.
		master[3 * i] = cur->maxbw / (y_max + 1);
		master[3 * i + 1] = y_max;
		tot_n += master[3 * i];
		i++;
	}
	if (tot_n > target_n) {
		dev_err(&td->dev, "number of isochronous transactions per period required by AGP 3.0 devices exceeds that which is supported by the AGP 3.0 bridge!\n");
		ret = -ENODEV;
		goto out;
	}
	for (i = 0; i < ndevs; i++) {
		master[3 * i + 2] = slots_of(master[3 * i], master[3 * i + 1]);
		tot_rq += master[3 * i + 2];
	}
	// The last device gets the spare transactions; the check above keeps the subtraction from
	// wrapping. Its slot count was computed before this and is topped up through last_extra. With
	// target_n = 10 and counts of 2 and 4, the last count becomes 8.
	master[3 * (ndevs - 1)] += target_n - tot_n;
	{
		u32 isoch_slots = slots_of(target_n, y_max);
		u32 async_slots = rq - isoch_slots;
		if (tot_rq > isoch_slots) {
			dev_err(&td->dev, "number of request queue slots required by the isochronous bandwidth requested by AGP 3.0 devices exceeds the number provided by the AGP 3.0 bridge!\n");
			ret = -ENODEV;
			goto out;
		}
		// Continuing with y_max = 2 and rq = 32: the devices need 4 and 8 slots, 20 of the 32 are
		// isochronous and 12 asynchronous. step is 6 and last_extra is 6 + 0 + 8 = 14, so the
		// devices end with 10 and 22 slots, together the full 32.
		u32 step = async_slots / ndevs;
		u32 last_extra = step + async_slots % ndevs + (isoch_slots - tot_rq);
		i = 0;
		list_for_each_entry(cur, head, list) {
			master[3 * i + 2] += i == ndevs - 1 ? last_extra : step;
			u32 mcmd;
			pci_read_config_dword(cur->dev, cur->capndx + PCI_AGP_COMMAND, &mcmd);
			// Replaces only the queue depth in bits 31-24 and keeps the rest of the command
			// register.
			mcmd = (mcmd & ~AGPSTAT_RQ_DEPTH) | (master[3 * i + 2] << 24);
			pci_write_config_dword(cur->dev, cur->capndx + PCI_AGP_COMMAND, mcmd);
			u16 mnicmd;
			pci_read_config_word(cur->dev, cur->capndx + AGPNICMD, &mnicmd);
			// Transaction count in bits 15-8, payload code in bits 7-6; the low six bits keep
			// their value.
			mnicmd = static_cast<u16>((mnicmd & ~0xffc0) | (master[3 * i] << 8) | (master[3 * i + 1] << 6));
			pci_write_config_word(cur->dev, cur->capndx + AGPNICMD, mnicmd);
			i++;
		}
	}
out:
	kfree(master);
	return ret;
}

/* Without isochronous transfers: the bridge's queue depth split evenly, the rest to the last. */
void agp_3_5_nonisochronous_node_enable(struct agp_bridge_data *bridge, struct list_head *head, unsigned int ndevs)
{
	u32 tstatus;
	pci_read_config_dword(bridge->dev, bridge->capndx + PCI_AGP_STATUS, &tstatus);
	u32 trq = (tstatus >> 24) & 0xff;
	// Needs ndevs to be nonzero. A depth of 31 for two devices gives 15 to the first and 16 to the
	// last.
	u32 mrq = trq / ndevs, mrq_last = mrq + trq % ndevs;
	unsigned int i = 0;
	struct agp_3_5_dev *cur;
	list_for_each_entry(cur, head, list) {
		u32 mcmd;
		pci_read_config_dword(cur->dev, cur->capndx + PCI_AGP_COMMAND, &mcmd);
		mcmd = (mcmd & ~AGPSTAT_RQ_DEPTH) | ((i == ndevs - 1 ? mrq_last : mrq) << 24);
		pci_write_config_dword(cur->dev, cur->capndx + PCI_AGP_COMMAND, mcmd);
		i++;
	}
}

// Collects the AGP display and multimedia devices, checks them all, then tries the isochronous
// setup. A failed setup returns its error even though the fallback has run.
int agp_3_5_enable(struct agp_bridge_data *bridge)
{
	u32 tstatus;
	pci_read_config_dword(bridge->dev, bridge->capndx + PCI_AGP_STATUS, &tstatus);
	if (!(tstatus & AGPSTAT_ISOCH))
		return -ENODEV;
	LIST_HEAD(head);
	unsigned int ndevs = 0;
	int ret = 0;
	struct pci_dev *dev = nullptr;
	// pci_get_device drops the reference on the device passed in and takes one on the device it
	// returns. Entries that outlive the iteration therefore need their own reference, and leaving
	// the loop early means putting the current device by hand.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (!pci_find_capability(dev, PCI_CAP_ID_AGP))
			continue;
		// The top byte of the class code is the base class: 0x03 is display, 0x04 multimedia.
		// Bridges, which are 0x06, are left out and so get no share.
		unsigned int base = dev->class_ >> 16;
		if (base != 0x03 && base != 0x04)
			continue;
		auto *cur = static_cast<struct agp_3_5_dev *>(kzalloc(sizeof(struct agp_3_5_dev), GFP_KERNEL));
		if (!cur) {
			pci_dev_put(dev);
			free_isoch_list(&head);
			return -ENOMEM;
		}
		cur->dev = pci_dev_get(dev);
		list_add(&cur->list, &head);
		ndevs++;
	}
	if (!ndevs)
		return 0; /* nothing behind the bridge to divide among */
	struct agp_3_5_dev *cur;
	// Every device is checked before any is configured, so one unsuitable device ends the attempt
	// with no register written.
	list_for_each_entry(cur, &head, list) {
		int mcapndx = pci_find_capability(cur->dev, PCI_CAP_ID_AGP);
		if (!mcapndx) {
			dev_err(&bridge->dev->dev, "woah!  Non-AGP device %s on secondary bus of AGP 3.5 bridge!\n",
				pci_name(cur->dev));
			ret = -ENODEV;
			goto free_and_exit;
		}
		u32 mmajor;
		pci_read_config_dword(cur->dev, mcapndx, &mmajor);
		// Bits 23-20 of the capability header hold the major version.
		if (((mmajor >> 20) & 0xf) < 3) {
			dev_err(&bridge->dev->dev,
				"woah!  AGP 2.0 device %s on secondary bus of AGP 3.5 bridge operating with AGP 3.0 electricals!\n",
				pci_name(cur->dev));
			ret = -ENODEV;
			goto free_and_exit;
		}
		cur->capndx = static_cast<u8>(mcapndx);
		u32 mstatus;
		pci_read_config_dword(cur->dev, mcapndx + PCI_AGP_STATUS, &mstatus);
		if (!(mstatus & AGPSTAT_MODE_3_0)) {
			dev_err(&bridge->dev->dev,
				"woah!  AGP 3.x device %s not operating in AGP 3.x mode on secondary bus of AGP 3.5 bridge operating with AGP 3.0 electricals!\n",
				pci_name(cur->dev));
			ret = -ENODEV;
			goto free_and_exit;
		}
	}
	ret = agp_3_5_isochronous_node_enable(bridge, &head, ndevs);
	if (ret) {
		dev_info(&bridge->dev->dev, "something bad happened setting up isochronous xfers; falling back to non-isochronous xfer mode\n");
		agp_3_5_nonisochronous_node_enable(bridge, &head, ndevs);
	}
free_and_exit:
	free_isoch_list(&head);
	return ret;
}

} // namespace

extern "C" {

// A major version of zero means not read yet, so a value already set is kept. A header of
// 0x00350002 gives version 3.5.
void get_agp_version(struct agp_bridge_data *bridge)
{
	if (bridge->major_version != 0)
		return;
	u32 ncapid;
	pci_read_config_dword(bridge->dev, bridge->capndx, &ncapid);
	bridge->major_version = static_cast<char>((ncapid >> 20) & 0xf);
	bridge->minor_version = static_cast<char>((ncapid >> 16) & 0xf);
}

// Returns the command value for all devices, or 0 if there is no AGP display controller.
// requested_mode is passed by value, so corrections to it don't reach the caller.
u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode, u32 bridge_agpstat)
{
	struct pci_dev *device = nullptr;
	int cap_ptr = 0;
	// The break keeps the reference on the controller found, which is put once its status has been
	// used. A search without a match ends with a null device and nothing to release.
	while ((device = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, device))) {
		if (device->class_ != 0x030000)
			continue;
		cap_ptr = pci_find_capability(device, PCI_CAP_ID_AGP);
		if (cap_ptr)
			break;
	}
	if (!device) {
		pr_info("agpgart: Couldn't find an AGP VGA controller.\n");
		return 0;
	}
	u32 vga_agpstat;
	pci_read_config_dword(device, cap_ptr + PCI_AGP_STATUS, &vga_agpstat);

	// The depth is the smallest of the three: 0x20 requested, 0x1f in the bridge and 0x0f in the
	// card give 0x0f.
	u32 depth = min_field(requested_mode, min_field(bridge_agpstat, vga_agpstat, AGPSTAT_RQ_DEPTH),
			      AGPSTAT_RQ_DEPTH);
	bridge_agpstat = (bridge_agpstat & ~AGPSTAT_RQ_DEPTH) | depth;
	if (!((bridge_agpstat & AGPSTAT_FW) && (vga_agpstat & AGPSTAT_FW) && (requested_mode & AGPSTAT_FW)))
		bridge_agpstat &= ~AGPSTAT_FW;

	if (agp_bridge->mode & AGPSTAT_MODE_3_0) {
		parse_agp3_rules(&bridge_agpstat, &requested_mode, vga_agpstat);
	} else {
		if (requested_mode & AGP2_RESERVED_MASK) {
			pr_info("agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n",
				requested_mode & AGP2_RESERVED_MASK, requested_mode);
			requested_mode &= ~AGP2_RESERVED_MASK;
		}
		// Has to run before the rules below, which keep only rates the bridge reports. A rate
		// field of 4 becomes 7, so a request for x2 can still match.
		if ((bridge_agpstat & 7) == AGPSTAT2_4X) {
			bridge_agpstat |= AGPSTAT2_2X | AGPSTAT2_1X;
			pr_info("agpgart: BIOS bug. AGP bridge claims to only support x4 rate. Fixing up support for x2 & x1\n");
		} else if ((bridge_agpstat & 7) == AGPSTAT2_2X) {
			bridge_agpstat |= AGPSTAT2_1X;
			pr_info("agpgart: BIOS bug. AGP bridge claims to only support x2 rate. Fixing up support for x1\n");
		}
		parse_agp2_rules(&bridge_agpstat, &requested_mode, vga_agpstat);
	}
	pci_dev_put(device);
	(void)bridge;
	return bridge_agpstat;
}

// Writes the same value to every device with an AGP capability, the bridge included if it has one.
void agp_device_command(u32 bridge_agpstat, bool agp_v3)
{
	// Used for the message only. AGP 3 rate bits count in units of x4, so 1 is shown as 4x and 2
	// as 8x.
	int mode = static_cast<int>(bridge_agpstat & 0x7);
	if (agp_v3)
		mode *= 4;
	struct pci_dev *device = nullptr;
	while ((device = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, device))) {
		int agp = pci_find_capability(device, PCI_CAP_ID_AGP);
		if (!agp)
			continue;
		dev_info(&device->dev, "putting AGP V%d device into %dx mode\n", agp_v3 ? 3 : 2, mode);
		pci_write_config_dword(device, agp + PCI_AGP_COMMAND, bridge_agpstat);
	}
}

// Reads the version, negotiates the mode and writes it out. The major version and the mode bit
// decide between the AGP 3 and AGP 2 forms.
void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode)
{
	get_agp_version(agp_bridge);
	dev_info(&agp_bridge->dev->dev, "AGP %d.%d bridge\n", agp_bridge->major_version, agp_bridge->minor_version);
	u32 bridge_agpstat;
	pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + PCI_AGP_STATUS, &bridge_agpstat);
	bridge_agpstat = agp_collect_device_status(agp_bridge, requested_mode, bridge_agpstat);
	if (bridge_agpstat == 0)
		return;
	// Set only after the zero test, because zero is how agp_collect_device_status reports that it
	// found no controller; in that case no command is written.
	bridge_agpstat |= AGP_ENABLE;
	if (bridge->major_version >= 3) {
		if (bridge->mode & AGPSTAT_MODE_3_0) {
			if (bridge->minor_version >= 5)
				agp_3_5_enable(bridge);
			agp_device_command(bridge_agpstat, true);
			return;
		}
		// A version 3 bridge running in AGP 2 mode: the calibration field is removed from the
		// command and calibration is disabled in the bridge's control register, whose other bits
		// are kept.
		bridge_agpstat &= ~AGPSTAT_CAL_MASK;
		u32 temp;
		pci_read_config_dword(bridge->dev, bridge->capndx + AGPCTRL, &temp);
		pci_write_config_dword(bridge->dev, bridge->capndx + AGPCTRL, temp | AGPCTRL_CAL_DISABLE);
		dev_info(&bridge->dev->dev, "bridge is in legacy mode, falling back to 2.x\n");
	}
	agp_device_command(bridge_agpstat, false);
}

EXPORT_SYMBOL(get_agp_version);
EXPORT_SYMBOL(agp_collect_device_status);
EXPORT_SYMBOL(agp_device_command);
EXPORT_SYMBOL(agp_generic_enable);

} // extern "C"
