/*
 * The VGA arbiter: one record per VGA-class PCI device, lazy switching of
 * the legacy VGA ranges to whichever device a user locks them on, the
 * default (boot) VGA device, and the text protocol of /dev/vga_arbiter.
 */
#define pr_fmt(fmt) "vgaarb: " fmt
#include <varno/vgaarb.h>
#include <varno/pci.h>
#include <varno/miscdevice.h>
#include <varno/screen_info.h>
#include <varno/notifier.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/sched.h>
#include <varno/poll.h>
#include <varno/uaccess.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/fs.h>

namespace {

// Tracks which VGA device answers the legacy ranges and takes them from an unlocked owner when
// somebody else asks. Kernel callers enter through vga_get, vga_tryget and vga_put, user space
// through text commands on a character device; both end in __vga_tryget and __vga_put. PCI add and
// remove events keep vga_list current, and waiters sleep on vga_wait_queue until a range is
// released or a device goes. vga_lock guards the records, while each open file counts its own
// locks under a lock of its own, so that closing it gives them back.
struct vga_device {
	struct list_head list;
	struct pci_dev *pdev;
	// Ranges the device responds to. If it decodes no legacy range, its normal ranges can be
	// locked without taking the legacy ones along.
	unsigned int decodes;
	// Ranges currently routed to the device. They stay here after the last release, so locking
	// them again needs no hardware access.
	unsigned int owns;
	// Legacy bits only: a bit is set while io_lock_cnt or mem_lock_cnt, whichever matches it, is
	// above zero.
	unsigned int locks;
	unsigned int io_lock_cnt;
	unsigned int mem_lock_cnt;
	// Locks requested on the normal ranges. Such a lock is also counted in io_lock_cnt or
	// mem_lock_cnt if the legacy range was added to it.
	unsigned int io_norm_cnt;
	unsigned int mem_norm_cnt;
	// True while no other known VGA device depends on this device's bridge. Forwarding can then be
	// cut at the bridge and the device's own decoding stays on.
	bool bridge_has_one_vga;
	void *cookie;
	void (*irq_set_state)(void *cookie, bool state);
	unsigned int (*set_vga_decode)(void *cookie, bool state);
};

LIST_HEAD(vga_list);
// The first counts the list entries, the second those that decode at least one legacy range.
int vga_count, vga_decode_count;
// Set by the first vga_get or vga_tryget; until then drivers are not asked to change their
// decoding.
bool vga_arbiter_used;
DEFINE_SPINLOCK(vga_lock);
DECLARE_WAIT_QUEUE_HEAD(vga_wait_queue);
// Holds a device reference of its own, which has to be dropped when the default is replaced or
// cleared.
struct pci_dev *vga_default;

const char *vga_iostate_to_str(unsigned int iostate)
{
	// Normal ranges are masked out, so a device owning nothing but those prints as "none".
	switch (iostate & VGA_RSRC_LEGACY_MASK) {
	case VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM:
		return "io+mem";
	case VGA_RSRC_LEGACY_IO:
		return "io";
	case VGA_RSRC_LEGACY_MEM:
		return "mem";
	}
	return "none";
}

/* A state word of the protocol: "none" or any of the three that mean both legacy ranges. */
bool vga_str_to_iostate(const char *buf, unsigned int *io_state)
{
	if (!strncmp(buf, "none", 4)) {
		*io_state = VGA_RSRC_NONE;
		return true;
	}
	// As single words widen to both ranges, "lock io" raises both counts of a file's card, and
	// "unlock mem" can take both down again.
	if (!strncmp(buf, "io+mem", 6) || !strncmp(buf, "io", 2) || !strncmp(buf, "mem", 3)) {
		*io_state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
		return true;
	}
	return false;
}

struct vga_device *vgadev_find(struct pci_dev *pdev)
{
	struct vga_device *vgadev;
	list_for_each_entry(vgadev, &vga_list, list)
		if (vgadev->pdev == pdev)
			return vgadev;
	return nullptr;
}

struct pci_dev *parent_bridge(struct pci_dev *pdev)
{
	// Null for a device on a root bus, which has no bridge above it.
	return pdev->bus ? pdev->bus->self : nullptr;
}

/* Under vga_lock: null when rsrc is now locked on vgadev, else the device in the way. */
struct vga_device *__vga_tryget(struct vga_device *vgadev, unsigned int rsrc)
{
	// Turning on normal access on a device that also decodes the legacy range would make it answer
	// there too, so that range is locked along with it.
	if ((rsrc & VGA_RSRC_NORMAL_IO) && (vgadev->decodes & VGA_RSRC_LEGACY_IO))
		rsrc |= VGA_RSRC_LEGACY_IO;
	if ((rsrc & VGA_RSRC_NORMAL_MEM) && (vgadev->decodes & VGA_RSRC_LEGACY_MEM))
		rsrc |= VGA_RSRC_LEGACY_MEM;

	// A device that owns legacy I/O and asks for both legacy ranges still wants memory only; if it
	// owns everything, the hardware is left alone and only the counts change.
	unsigned int wants = rsrc & ~vgadev->owns;
	if (wants) {
		unsigned int legacy_wants = wants & VGA_RSRC_LEGACY_MASK;
		if (legacy_wants) {
			struct vga_device *conflict;
			list_for_each_entry(conflict, &vga_list, list) {
				if (conflict == vgadev)
					continue;
				unsigned int lwants = legacy_wants;
				bool change_bridge = false;
				if (conflict->pdev->bus != vgadev->pdev->bus) {
					/* One forwarding bit per bridge covers both ranges. */
					change_bridge = true;
					lwants = VGA_RSRC_LEGACY_MASK;
				}
				// A locked range is not taken away. The caller gets the holder back, and no lock
				// has been counted for vgadev.
				if (conflict->locks & lwants)
					return conflict;
				unsigned int match = lwants & conflict->owns;
				if (!match)
					continue;
				unsigned int pci_bits = 0;
				u32 flags = 0;
				// Without a bridge of its own to cut it off, the device must stop decoding through
				// its command register. That silences its normal ranges as well, so owns loses
				// those bits further down.
				if (!conflict->bridge_has_one_vga) {
					if (match & conflict->decodes & VGA_RSRC_LEGACY_MEM)
						pci_bits |= PCI_COMMAND_MEMORY;
					if (match & conflict->decodes & VGA_RSRC_LEGACY_IO)
						pci_bits |= PCI_COMMAND_IO;
					if (pci_bits) {
						// Called before decoding goes off, while the driver can still reach its
						// device.
						if (conflict->irq_set_state)
							conflict->irq_set_state(conflict->cookie, false);
						flags |= PCI_VGA_STATE_CHANGE_DECODES;
					}
				}
				if (change_bridge)
					flags |= PCI_VGA_STATE_CHANGE_BRIDGE;
				pci_set_vga_state(conflict->pdev, false, pci_bits, flags);
				conflict->owns &= ~match;
				if (pci_bits & PCI_COMMAND_MEMORY)
					conflict->owns &= ~VGA_RSRC_NORMAL_MEM;
				if (pci_bits & PCI_COMMAND_IO)
					conflict->owns &= ~VGA_RSRC_NORMAL_IO;
			}
		}
		unsigned int pci_bits = 0;
		u32 flags = 0;
		if (!vgadev->bridge_has_one_vga) {
			flags |= PCI_VGA_STATE_CHANGE_DECODES;
			if (wants & (VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_MEM))
				pci_bits |= PCI_COMMAND_MEMORY;
			if (wants & (VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_IO))
				pci_bits |= PCI_COMMAND_IO;
		}
		// Bridges need the VGA forwarding bit for the legacy ranges only; normal ranges pass
		// through their ordinary windows.
		if (wants & VGA_RSRC_LEGACY_MASK)
			flags |= PCI_VGA_STATE_CHANGE_BRIDGE;
		pci_set_vga_state(vgadev->pdev, true, pci_bits, flags);
		// Comes after decoding is back on, the mirror of the order used when a device is cut off.
		if (!vgadev->bridge_has_one_vga && vgadev->irq_set_state)
			vgadev->irq_set_state(vgadev->cookie, true);
		vgadev->owns |= wants;
	}
	// Also reached when everything was owned already. The counts let locks nest: two successful
	// gets need two puts before another device can take the range.
	vgadev->locks |= rsrc & VGA_RSRC_LEGACY_MASK;
	if (rsrc & VGA_RSRC_LEGACY_IO)
		vgadev->io_lock_cnt++;
	if (rsrc & VGA_RSRC_LEGACY_MEM)
		vgadev->mem_lock_cnt++;
	if (rsrc & VGA_RSRC_NORMAL_IO)
		vgadev->io_norm_cnt++;
	if (rsrc & VGA_RSRC_NORMAL_MEM)
		vgadev->mem_norm_cnt++;
	return nullptr;
}

/* Under vga_lock. Ownership stays: switching away happens at the next conflicting lock. */
void __vga_put(struct vga_device *vgadev, unsigned int rsrc)
{
	unsigned int old_locks = vgadev->locks;
	// Undoes the widening done in __vga_tryget. A normal I/O lock on a device that decodes legacy
	// I/O raises io_norm_cnt and io_lock_cnt from 0 to 1, and its release takes both back to 0.
	if ((rsrc & VGA_RSRC_NORMAL_IO) && vgadev->io_norm_cnt > 0) {
		vgadev->io_norm_cnt--;
		if (vgadev->decodes & VGA_RSRC_LEGACY_IO)
			rsrc |= VGA_RSRC_LEGACY_IO;
	}
	if ((rsrc & VGA_RSRC_NORMAL_MEM) && vgadev->mem_norm_cnt > 0) {
		vgadev->mem_norm_cnt--;
		if (vgadev->decodes & VGA_RSRC_LEGACY_MEM)
			rsrc |= VGA_RSRC_LEGACY_MEM;
	}
	// The tests against zero keep an unmatched release from wrapping the unsigned counts.
	if ((rsrc & VGA_RSRC_LEGACY_IO) && vgadev->io_lock_cnt > 0)
		vgadev->io_lock_cnt--;
	if ((rsrc & VGA_RSRC_LEGACY_MEM) && vgadev->mem_lock_cnt > 0)
		vgadev->mem_lock_cnt--;
	if (vgadev->io_lock_cnt == 0)
		vgadev->locks &= ~VGA_RSRC_LEGACY_IO;
	if (vgadev->mem_lock_cnt == 0)
		vgadev->locks &= ~VGA_RSRC_LEGACY_MEM;
	// Waiters are woken when a range became free, not when a nested lock was merely counted down.
	if (old_locks != vgadev->locks)
		wake_up_all(&vga_wait_queue);
}

/* Under vga_lock. */
void vga_update_device_decodes(struct vga_device *vgadev, unsigned int new_decodes)
{
	unsigned int old_decodes = vgadev->decodes;
	unsigned int decodes_removed = old_decodes & ~new_decodes;
	unsigned int decodes_unlocked = vgadev->locks & decodes_removed;
	vgadev->decodes = new_decodes;
	pr_info("device changed decodes: PCI:%s,olddecodes=%s,decodes=%s:owns=%s\n", pci_name(vgadev->pdev),
		vga_iostate_to_str(old_decodes), vga_iostate_to_str(vgadev->decodes),
		vga_iostate_to_str(vgadev->owns));
	// A lock on a range that is no longer decoded is dropped however often it was taken: with the
	// count at zero, __vga_put clears the bit and wakes the waiters.
	if (decodes_unlocked) {
		if (decodes_unlocked & VGA_RSRC_LEGACY_IO)
			vgadev->io_lock_cnt = 0;
		if (decodes_unlocked & VGA_RSRC_LEGACY_MEM)
			vgadev->mem_lock_cnt = 0;
		__vga_put(vgadev, decodes_unlocked);
	}
	// Devices are counted, not ranges: going from both ranges to one changes nothing, while going
	// to or from none does.
	if ((old_decodes & VGA_RSRC_LEGACY_MASK) && !(new_decodes & VGA_RSRC_LEGACY_MASK))
		vga_decode_count--;
	if (!(old_decodes & VGA_RSRC_LEGACY_MASK) && (new_decodes & VGA_RSRC_LEGACY_MASK))
		vga_decode_count++;
	pr_debug("decoding count now is: %d\n", vga_decode_count);
}

void vga_arbiter_notify_clients()
{
	if (!vga_arbiter_used)
		return;
	// The driver callbacks run under this spinlock, so they must not sleep or call anything that
	// takes vga_lock.
	SpinLockIrqSave guard(vga_lock);
	// A single device is told true and may keep its legacy decoding. With two or more, drivers are
	// told false, and the mask each one returns is recorded as what it now decodes.
	bool new_state = vga_count <= 1;
	struct vga_device *vgadev;
	list_for_each_entry(vgadev, &vga_list, list) {
		if (vgadev->set_vga_decode) {
			unsigned int new_decodes = vgadev->set_vga_decode(vgadev->cookie, new_state);
			vga_update_device_decodes(vgadev, new_decodes);
		}
	}
}

void __vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes, bool userspace)
{
	SpinLockIrqSave guard(vga_lock);
	struct vga_device *vgadev = vgadev_find(pdev);
	/* A driver that answers decode changes itself overrides what user space says. */
	if (vgadev && !(userspace && vgadev->set_vga_decode))
		vga_update_device_decodes(vgadev, decodes);
}

bool vga_arbiter_add_pci_device(struct pci_dev *pdev)
{
	// Allocated before the lock is taken, because GFP_KERNEL may sleep.
	auto *vgadev = static_cast<struct vga_device *>(kzalloc(sizeof(struct vga_device), GFP_KERNEL));
	if (!vgadev) {
		pr_err("failed to allocate pci device\n");
		return false;
	}
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	// At start-up the same device can come from the bus notifier and from the scan; the second
	// attempt ends here.
	if (vgadev_find(pdev)) {
		spin_unlock_irqrestore(&vga_lock, flags);
		kfree(vgadev);
		return false;
	}
	vgadev->pdev = pdev;
	vgadev->decodes = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_IO | VGA_RSRC_NORMAL_MEM;
	vga_decode_count++;

	u16 cmd = 0;
	pci_read_config_word(pdev, PCI_COMMAND, &cmd);
	// What the firmware left enabled counts as owned: with both command bits set the device starts
	// with both legacy ranges.
	if (cmd & PCI_COMMAND_IO)
		vgadev->owns |= VGA_RSRC_LEGACY_IO;
	if (cmd & PCI_COMMAND_MEMORY)
		vgadev->owns |= VGA_RSRC_LEGACY_MEM;

	// Legacy cycles arrive only if all bridges on the way up forward them, so a single one without
	// the VGA bit takes the ownership away again.
	for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		u16 ctl = 0;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		if (!(ctl & PCI_BRIDGE_CTL_VGA)) {
			vgadev->owns = 0;
			break;
		}
	}

	// The first device that owns both ranges becomes the default, with a reference held for it;
	// the start-up code may still prefer another.
	if (!vga_default && (vgadev->owns & VGA_RSRC_LEGACY_MASK) == VGA_RSRC_LEGACY_MASK) {
		pr_info("setting as boot device: PCI:%s\n", pci_name(pdev));
		vga_default = pci_dev_get(pdev);
	}

	/*
	 * Does a bridge above lead to another VGA device? A device on a root
	 * bus has no bridge of its own that could cut it off, so its decoding
	 * must be switched at the device.
	 */
	vgadev->bridge_has_one_vga = parent_bridge(pdev) != nullptr;
	for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		struct vga_device *other;
		// Both directions are checked. Say the new device sits behind bridge 2, which is below
		// bridge 1, and a known device sits directly behind bridge 1. The known one loses its
		// flag, because bridge 1 now leads to both; the new one keeps its flag, because bridge 2
		// leads to it alone.
		list_for_each_entry(other, &vga_list, list) {
			struct pci_dev *other_bridge = parent_bridge(other->pdev);
			if (other_bridge && other_bridge == bridge)
				other->bridge_has_one_vga = false;
			/* Is the new device's own bridge above the known device? */
			struct pci_dev *mine = parent_bridge(pdev);
			for (struct pci_bus *b = other->pdev->bus; mine && b; b = b->parent)
				if (b->self == mine)
					vgadev->bridge_has_one_vga = false;
		}
	}

	list_add(&vgadev->list, &vga_list);
	vga_count++;
	pr_info("device added: PCI:%s,decodes=%s,owns=%s,locks=%s\n", pci_name(pdev),
		vga_iostate_to_str(vgadev->decodes), vga_iostate_to_str(vgadev->owns),
		vga_iostate_to_str(vgadev->locks));
	spin_unlock_irqrestore(&vga_lock, flags);
	return true;
}

bool vga_arbiter_del_pci_device(struct pci_dev *pdev)
{
	SpinLockIrqSave guard(vga_lock);
	struct vga_device *vgadev = vgadev_find(pdev);
	if (!vgadev)
		return false;
	struct pci_dev *old_default = nullptr;
	if (vga_default == pdev) {
		old_default = vga_default;
		vga_default = nullptr;
	}
	if (vgadev->decodes & VGA_RSRC_LEGACY_MASK)
		vga_decode_count--;
	list_del(&vgadev->list);
	vga_count--;
	// The record is off the list and out of reach for others, so the rest needs no lock.
	guard.unlock();
	pci_dev_put(old_default);
	// Waiters have to look again: the removed device may have held the range they want, and
	// whoever waits for the device itself now gets -ENODEV.
	wake_up_all(&vga_wait_queue);
	kfree(vgadev);
	return true;
}

bool is_vga_class(struct pci_dev *pdev)
{
	// Drops the programming interface byte, so class 0x030000 compares as 0x0300.
	return (pdev->class_ >> 8) == PCI_CLASS_DISPLAY_VGA;
}

int pci_notify(struct notifier_block *, unsigned long action, void *data)
{
	auto *pdev = static_cast<struct pci_dev *>(data);
	if (!is_vga_class(pdev))
		return 0;
	bool changed = false;
	if (action == PCI_NOTIFY_ADD_DEVICE)
		changed = vga_arbiter_add_pci_device(pdev);
	else if (action == PCI_NOTIFY_DEL_DEVICE)
		changed = vga_arbiter_del_pci_device(pdev);
	// Called after vga_lock is released, since it takes that lock itself. A changed number of
	// devices can change what the drivers should decode.
	if (changed)
		vga_arbiter_notify_clients();
	return 0;
}

struct notifier_block pci_notifier = {.notifier_call = pci_notify};

} // namespace

extern "C" struct pci_dev *vga_default_device(void)
{
	// Read without vga_lock, and no reference is taken for the caller.
	return vga_default;
}

namespace {

/*
 * Under vga_lock: makes pdev the default device. Answers the old default,
 * whose reference the caller drops (null when nothing changed).
 */
struct pci_dev *vga_replace_default(struct pci_dev *pdev)
{
	if (vga_default == pdev)
		return nullptr;
	struct pci_dev *old = vga_default;
	vga_default = pci_dev_get(pdev);
	return old;
}

} // namespace

/*
 * Under vga_lock, so that a switch of the default racing the removal of the
 * old default (which clears it and drops its reference) drops it only once.
 */
extern "C" void vga_set_default_device(struct pci_dev *pdev)
{
	struct pci_dev *old;
	{
		SpinLockIrqSave guard(vga_lock);
		old = vga_replace_default(pdev);
	}
	pci_dev_put(old);
}

extern "C" int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible)
{
	// Null stands for the default device. If there is none either, there is nothing to arbitrate
	// and the call succeeds without a lock; vga_put ignores that case in the same way.
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return 0;
	if (!vga_arbiter_used) {
		// Must be set before the call below, which returns at once while the flag is false.
		vga_arbiter_used = true;
		vga_arbiter_notify_clients();
	}
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&vga_lock, flags);
		struct vga_device *vgadev = vgadev_find(pdev);
		if (!vgadev) {
			spin_unlock_irqrestore(&vga_lock, flags);
			return -ENODEV;
		}
		struct vga_device *conflict = __vga_tryget(vgadev, rsrc);
		spin_unlock_irqrestore(&vga_lock, flags);
		if (!conflict)
			return 0;
		DEFINE_WAIT(wait);
		prepare_to_wait(&vga_wait_queue, &wait,
				interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
		// From here on each way out passes through finish_wait, because the wait entry lives on
		// this stack frame and must leave the queue first.
		if (interruptible && signal_pending(current)) {
			finish_wait(&vga_wait_queue, &wait);
			return -ERESTARTSYS;
		}
		/*
		 * A release between the try and prepare_to_wait would be missed:
		 * try again under the queued state before sleeping.
		 */
		spin_lock_irqsave(&vga_lock, flags);
		vgadev = vgadev_find(pdev);
		// Repeats the whole attempt, so a null conflict means the lock has now been taken and
		// counted.
		conflict = vgadev ? __vga_tryget(vgadev, rsrc) : nullptr;
		spin_unlock_irqrestore(&vga_lock, flags);
		if (!vgadev) {
			finish_wait(&vga_wait_queue, &wait);
			return -ENODEV;
		}
		if (!conflict) {
			finish_wait(&vga_wait_queue, &wait);
			return 0;
		}
		// A wake-up says only that something changed; another waiter may have been faster, so the
		// loop starts over.
		schedule();
		finish_wait(&vga_wait_queue, &wait);
	}
}

extern "C" int vga_tryget(struct pci_dev *pdev, unsigned int rsrc)
{
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return 0;
	if (!vga_arbiter_used) {
		vga_arbiter_used = true;
		vga_arbiter_notify_clients();
	}
	SpinLockIrqSave guard(vga_lock);
	struct vga_device *vgadev = vgadev_find(pdev);
	int ret = 0;
	if (!vgadev)
		ret = -ENODEV;
	else if (__vga_tryget(vgadev, rsrc))
		ret = -EBUSY;
	return ret;
}

extern "C" void vga_put(struct pci_dev *pdev, unsigned int rsrc)
{
	if (!pdev)
		pdev = vga_default_device();
	if (!pdev)
		return;
	SpinLockIrqSave guard(vga_lock);
	struct vga_device *vgadev = vgadev_find(pdev);
	// A device that was removed while locked has no record left, and the release is silently
	// ignored.
	if (vgadev)
		__vga_put(vgadev, rsrc);
}

extern "C" void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes)
{
	__vga_set_legacy_decoding(pdev, decodes & VGA_RSRC_LEGACY_MASK, false);
}

extern "C" int vga_client_register(struct pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool state),
				   unsigned int (*set_vga_decode)(void *cookie, bool state))
{
	int ret = -ENODEV;
	SpinLockIrqSave guard(vga_lock);
	struct vga_device *vgadev = vgadev_find(pdev);
	if (vgadev) {
		// All three change under vga_lock, so a callback is not run with the cookie of another
		// registration. Registering again with null callbacks takes the old ones out.
		vgadev->irq_set_state = irq_set_state;
		vgadev->set_vga_decode = set_vga_decode;
		vgadev->cookie = cookie;
		ret = 0;
	}
	return ret;
}

/* ---- /dev/vga_arbiter ---- */

#define MAX_USER_CARDS 16

// What one open file holds on one device, in legacy locks; vga_arb_private_free gives back exactly
// these counts.
struct vga_arb_user_card {
	struct pci_dev *pdev;
	unsigned int mem_cnt;
	unsigned int io_cnt;
};

struct vga_arb_private {
	struct list_head list;
	// Used as a key into vga_list; the file holds no reference on it.
	struct pci_dev *target;
	struct vga_arb_user_card cards[MAX_USER_CARDS];
	// Guards target and cards. It is released before vga_lock is taken or a lock is waited for, so
	// it does not nest with vga_lock.
	spinlock_t lock;
};

namespace {

LIST_HEAD(vga_user_list);
DEFINE_SPINLOCK(vga_user_lock);

/* Whether pdev is still one of the arbiter's devices. */
bool vga_pci_known(struct pci_dev *pdev)
{
	SpinLockIrqSave guard(vga_lock);
	// Compares the address only and does not look into the device.
	bool known = pdev && vgadev_find(pdev);
	return known;
}

struct vga_arb_user_card *card_of(struct vga_arb_private *priv, struct pci_dev *pdev)
{
	// Free entries have a null pdev; the first test keeps a null target from matching one of them.
	for (auto &uc : priv->cards)
		if (uc.pdev && uc.pdev == pdev)
			return &uc;
	return nullptr;
}

bool has_prefix(const char *s, const char *word, size_t *len)
{
	*len = strlen(word);
	// The length lets the caller step on to the argument: for "lock " it is 5.
	return !strncmp(s, word, *len);
}

/*
 * Lock io_state on the file's target and count it in the target's card
 * entry, so that closing the file undoes it. A target without an entry
 * (the table was full when it was chosen) is refused: a lock nothing
 * counts could never be released, and would shut every other user out of
 * the legacy ranges for good.
 */
int vga_arb_lock(struct vga_arb_private *priv, unsigned int io_state, bool try_only)
{
	struct pci_dev *target;
	struct vga_arb_user_card *uc;
	{
		SpinLockIrqSave guard(priv->lock);
		target = priv->target;
		if (!target)
			return -ENODEV;
		/* Entries are only ever added while the file is open: uc stays this target's. */
		uc = card_of(priv, target);
	}
	if (!uc)
		return -ENOMEM;
	if (try_only) {
		if (vga_tryget(target, io_state))
			return -EBUSY;
	} else {
		// May sleep until the range is free, which is why the spinlock was dropped above.
		int ret = vga_get_uninterruptible(target, io_state);
		if (ret)
			return ret;
	}
	// Counted only once the lock is really held, so a failed attempt leaves nothing to undo at
	// close.
	SpinLockIrqSave guard(priv->lock);
	if (io_state & VGA_RSRC_LEGACY_IO)
		uc->io_cnt++;
	if (io_state & VGA_RSRC_LEGACY_MEM)
		uc->mem_cnt++;
	return 0;
}

} // namespace

/*
 * One command of the protocol in kbuf (terminated). Returns 0 or an error;
 * the caller answers a successful write with its byte count.
 */
extern "C" int vga_arb_command(struct vga_arb_private *priv, const char *kbuf)
{
	size_t n;
	unsigned int io_state;
	if (has_prefix(kbuf, "lock ", &n)) {
		pr_debug("client 0x%p called 'lock'\n", priv);
		// Asking for "none" is an error here, whereas trylock and unlock accept it and change no
		// count.
		if (!vga_str_to_iostate(kbuf + n, &io_state) || io_state == VGA_RSRC_NONE)
			return -EPROTO;
		return vga_arb_lock(priv, io_state, false);
	}
	if (has_prefix(kbuf, "unlock ", &n)) {
		pr_debug("client 0x%p called 'unlock'\n", priv);
		const char *arg = kbuf + n;
		// Means one lock on both ranges, not all locks the file has piled up.
		if (!strncmp(arg, "all", 3))
			io_state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
		else if (!vga_str_to_iostate(arg, &io_state))
			return -EPROTO;
		struct pci_dev *target;
		{
			/*
			 * The counts are checked and taken down together, so two
			 * writers of one file cannot both undo its last lock.
			 */
			SpinLockIrqSave guard(priv->lock);
			target = priv->target;
			if (!target)
				return -ENODEV;
			struct vga_arb_user_card *uc = card_of(priv, target);
			if (!uc)
				return -EINVAL;
			pr_debug("uc->io_cnt == %d, uc->mem_cnt == %d\n", uc->io_cnt, uc->mem_cnt);
			// Both counts are checked before either goes down, so a refused unlock leaves the card
			// as it was.
			if ((io_state & VGA_RSRC_LEGACY_IO) && uc->io_cnt == 0)
				return -EINVAL;
			if ((io_state & VGA_RSRC_LEGACY_MEM) && uc->mem_cnt == 0)
				return -EINVAL;
			if (io_state & VGA_RSRC_LEGACY_IO)
				uc->io_cnt--;
			if (io_state & VGA_RSRC_LEGACY_MEM)
				uc->mem_cnt--;
		}
		// Runs outside priv->lock, after this file's claim has been taken off its card.
		vga_put(target, io_state);
		return 0;
	}
	if (has_prefix(kbuf, "trylock ", &n)) {
		pr_debug("client 0x%p called 'trylock'\n", priv);
		if (!vga_str_to_iostate(kbuf + n, &io_state))
			return -EPROTO;
		return vga_arb_lock(priv, io_state, true);
	}
	if (has_prefix(kbuf, "target ", &n)) {
		const char *arg = kbuf + n;
		pr_debug("client 0x%p called 'target'\n", priv);
		struct pci_dev *pdev;
		if (!strncmp(arg, "default", 7)) {
			pdev = vga_default_device();
			if (!pdev || !vga_pci_known(pdev))
				return -ENODEV;
			// Gives this branch a reference like the lookup below does, so that both reach the
			// common put with one to drop.
			pci_dev_get(pdev);
		} else {
			unsigned int domain, bus, devfn, slot, func;
			// The four numbers are hexadecimal: "PCI:0000:01:02.1" gives domain 0, bus 1, slot 2
			// and function 1, which PCI_DEVFN packs into 0x11.
			if (strncmp(arg, "PCI:", 4) || sscanf(arg + 4, "%x:%x:%x.%x", &domain, &bus, &slot, &func) != 4)
				return -EPROTO;
			pr_debug("%s ==> %x:%x:%x.%x\n", arg, domain, bus, slot, func);
			devfn = PCI_DEVFN(slot, func);
			/* A slot or function out of range would wrap onto another device's. */
			pdev = slot <= 0x1f && func <= 7 ? pci_get_domain_bus_and_slot(static_cast<int>(domain), bus, devfn)
							 : nullptr;
			pr_debug("pdev %p\n", pdev);
			if (!pdev) {
				pr_err("invalid PCI address %x:%x:%x\n", domain, bus, devfn);
				return -ENODEV;
			}
			if (!vga_pci_known(pdev)) {
				pr_err("this pci device is not a vga device\n");
				pci_dev_put(pdev);
				return -ENODEV;
			}
		}
		int ret = 0;
		{
			SpinLockIrqSave guard(priv->lock);
			// Set even if the table turns out to be full: status and "decodes" then work on the
			// new target, while vga_arb_lock refuses it.
			priv->target = pdev;
			if (!card_of(priv, pdev)) {
				struct vga_arb_user_card *free_uc = nullptr;
				for (auto &uc : priv->cards)
					if (!uc.pdev) {
						free_uc = &uc;
						break;
					}
				if (free_uc) {
					// The entry stays until the file is closed, so choosing another target and
					// coming back finds the earlier counts again.
					free_uc->pdev = pdev;
					free_uc->io_cnt = 0;
					free_uc->mem_cnt = 0;
				} else {
					pr_err("maximum user cards (%d) number reached!\n", MAX_USER_CARDS);
					ret = -ENOMEM;
				}
			}
		}
		/* The reference was for the lookup only. */
		pci_dev_put(pdev);
		return ret;
	}
	if (has_prefix(kbuf, "decodes ", &n)) {
		pr_debug("client 0x%p called 'decodes'\n", priv);
		if (!vga_str_to_iostate(kbuf + n, &io_state))
			return -EPROTO;
		if (!priv->target)
			return -ENODEV;
		__vga_set_legacy_decoding(priv->target, io_state, true);
		return 0;
	}
	return -EPROTO;
}

namespace {

/* Most a command is looked at: the longest is "target PCI:" with four numbers. */
constexpr size_t VGA_ARB_MAX_CMD = 64;

ssize_t vga_arb_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
	if (!priv)
		return -ENODEV;
	// A longer write is cut to 63 characters, yet the full count is reported at the end, so the
	// writer does not send the rest as a second command.
	size_t len = count < VGA_ARB_MAX_CMD - 1 ? count : VGA_ARB_MAX_CMD - 1;
	char *kbuf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!kbuf)
		return -ENOMEM;
	if (copy_from_user(kbuf, buf, len)) {
		kfree(kbuf);
		return -EFAULT;
	}
	kbuf[len] = '\0';
	int ret = vga_arb_command(priv, kbuf);
	kfree(kbuf);
	return ret ? ret : static_cast<ssize_t>(count);
}

} // namespace

/* The status line of a file's target, as read() returns it; its length. */
extern "C" size_t vga_arb_status(struct vga_arb_private *priv, char *lbuf, size_t size)
{
	SpinLockIrqSave guard(vga_lock);
	struct vga_device *vgadev = priv->target ? vgadev_find(priv->target) : nullptr;
	size_t len;
	if (!vgadev) {
		strscpy(lbuf, "invalid", size);
		len = strlen(lbuf);
	} else {
		// The counts in the last pair are the device's I/O and memory locks across all users, not
		// those of this file.
		len = static_cast<size_t>(snprintf(lbuf, size, "count:%d,PCI:%s,decodes=%s,owns=%s,locks=%s(%u:%u)\n",
						   vga_decode_count, pci_name(vgadev->pdev),
						   vga_iostate_to_str(vgadev->decodes),
						   vga_iostate_to_str(vgadev->owns),
						   vga_iostate_to_str(vgadev->locks), vgadev->io_lock_cnt,
						   vgadev->mem_lock_cnt));
		// snprintf answers the length it would have needed; a cut line holds size - 1 characters
		// before its terminator.
		if (len >= size)
			len = size - 1;
	}
	return len;
}

extern "C" struct vga_arb_private *vga_arb_private_new(void)
{
	auto *priv = static_cast<struct vga_arb_private *>(kzalloc(sizeof(struct vga_arb_private), GFP_KERNEL));
	if (!priv)
		return nullptr;
	spin_lock_init(&priv->lock);
	unsigned long flags;
	spin_lock_irqsave(&vga_user_lock, flags);
	list_add(&priv->list, &vga_user_list);
	spin_unlock_irqrestore(&vga_user_lock, flags);
	priv->target = vga_default_device();
	// Gives the default device a card at once, so a file can lock without naming a target first.
	// With no default device the entry simply stays free.
	priv->cards[0].pdev = priv->target;
	return priv;
}

extern "C" void vga_arb_private_free(struct vga_arb_private *priv)
{
	unsigned long flags;
	spin_lock_irqsave(&vga_user_lock, flags);
	list_del(&priv->list);
	for (auto &uc : priv->cards) {
		if (!uc.pdev)
			continue;
		pr_debug("uc->io_cnt == %d, uc->mem_cnt == %d\n", uc.io_cnt, uc.mem_cnt);
		// Each vga_put takes one lock off the device, so the loop runs once per counted lock: a
		// count of 2 gives two releases. The counter wraps on leaving the loop, which does not
		// matter because priv is freed below.
		while (uc.io_cnt--)
			vga_put(uc.pdev, VGA_RSRC_LEGACY_IO);
		while (uc.mem_cnt--)
			vga_put(uc.pdev, VGA_RSRC_LEGACY_MEM);
	}
	spin_unlock_irqrestore(&vga_user_lock, flags);
	kfree(priv);
}

namespace {

ssize_t vga_arb_read(struct file *file, char *buf, size_t count, loff_t *)
{
	auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
	char *lbuf = static_cast<char *>(kmalloc(1024, GFP_KERNEL));
	if (!lbuf)
		return -ENOMEM;
	// The line is built afresh at each read and the file offset is ignored, so repeated reads keep
	// returning the current state.
	size_t len = vga_arb_status(priv, lbuf, 1024);
	if (len > count)
		len = count;
	ssize_t ret = copy_to_user(buf, lbuf, len) ? -EFAULT : static_cast<ssize_t>(len);
	kfree(lbuf);
	return ret;
}

unsigned int vga_arb_fpoll(struct file *file, poll_table *wait)
{
	// The file reports itself as readable at all times, since a status line can be produced
	// whenever it is asked for.
	poll_wait(file, &vga_wait_queue, wait);
	return POLLIN;
}

int vga_arb_open(struct inode *inode, struct file *file)
{
	struct vga_arb_private *priv = vga_arb_private_new();
	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return nonseekable_open(inode, file);
}

int vga_arb_release(struct inode *, struct file *file)
{
	auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
	if (priv)
		vga_arb_private_free(priv);
	file->private_data = nullptr;
	return 0;
}

const struct file_operations vga_arb_device_fops = {
	.read = vga_arb_read,
	.write = vga_arb_write,
	.poll = vga_arb_fpoll,
	.open = vga_arb_open,
	.release = vga_arb_release,
};

struct miscdevice vga_arb_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "vga_arbiter",
	.fops = &vga_arb_device_fops,
};

/* The firmware frame buffer lies inside a memory BAR of pdev. */
bool holds_firmware_fb(struct pci_dev *pdev)
{
	u32 base = screen_info.lfb_base;
	u32 size = screen_info.lfb_size;
	// A zero base is taken to mean that there is no firmware frame buffer to look for.
	if (!base)
		return false;
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (!(pci_resource_flags(pdev, i) & IORESOURCE_MEM))
			continue;
		resource_size_t start = pci_resource_start(pdev, i), end = pci_resource_end(pdev, i);
		if (!start || !end)
			continue;
		// With a BAR from 0xe0000000 to 0xefffffff, a buffer at 0xe0000000 of size 0x300000
		// matches: it starts inside and base plus size, 0xe0300000, is below the end.
		if (base < start || static_cast<u32>(base + size) >= end)
			continue;
		return true;
	}
	return false;
}

int vga_arb_device_init()
{
	int rc = misc_register(&vga_arb_device);
	// Only logged: arbitration between kernel drivers works without the character device, and rc
	// is still the result of the function.
	if (rc < 0)
		pr_err("error %d registering device\n", rc);
	// Registered before the scan, so a device that appears meanwhile is not missed; one seen twice
	// is turned away by vga_arbiter_add_pci_device.
	pci_bus_register_notifier(&pci_notifier);

	struct pci_dev *pdev = nullptr;
	// pci_get_class drops the reference on the device passed in and returns the next one with a
	// reference, so the loop ends with none left over.
	while ((pdev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, pdev)) != nullptr)
		vga_arbiter_add_pci_device(pdev);
	pr_info("loaded\n");

	SpinLockIrqSave guard(vga_lock);
	struct vga_device *vgadev;
	list_for_each_entry(vgadev, &vga_list, list) {
		if (holds_firmware_fb(vgadev->pdev)) {
			if (!vga_default)
				pr_info("setting as boot device: PCI:%s\n", pci_name(vgadev->pdev));
			else if (vga_default != vgadev->pdev)
				pr_info("overriding boot device: PCI:%s\n", pci_name(vgadev->pdev));
			// Holding the firmware frame buffer outweighs the default chosen while the device was
			// added. The displaced device's reference is dropped here, and the result is null when
			// nothing changed.
			pci_dev_put(vga_replace_default(vgadev->pdev));
		}
		pr_info("%sbridge control possible %s\n", vgadev->bridge_has_one_vga ? "" : "no ",
			pci_name(vgadev->pdev));
	}
	return rc;
}

} // namespace

// Runs ahead of ordinary device initcalls, so the records exist when built-in graphics drivers
// start up.
subsys_initcall(vga_arb_device_init);
