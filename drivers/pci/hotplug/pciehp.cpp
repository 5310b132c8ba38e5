/*
 * PCI Express native hotplug: the slot controller of a hotplug-capable
 * port (Slot Control commands with their completion handshake, sensors,
 * power and indicators, link checks, Slot Status events) and the slot
 * policy above it (button, presence and link events turned into power
 * requests, adding a board through the scan and removing it again).
 *
 * ctrl_lock serialises Slot Control writes; slot->lock guards slot->state
 * and is never held across an enable or disable; slot->hotplug_lock
 * serialises those. Events, power requests and the button work all run on
 * the slot's own work queue.
 */
#define MODULE_PARAM_PREFIX "pciehp."

#include <varno/pcieport.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/lock_guard.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/wait.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/workqueue.h>
#include "pciehp.h"

using namespace pciehp;

namespace {

bool pciehp_debug;
bool pciehp_poll_mode;
int pciehp_poll_time;
bool pciehp_force;
module_param(pciehp_debug, bool, 0644);
module_param(pciehp_poll_mode, bool, 0644);
module_param(pciehp_poll_time, int, 0644);
module_param(pciehp_force, bool, 0644);

struct event_info {
	u32 event_type;
	struct slot *p_slot;
	struct work_struct work;
};

struct power_work_info {
	struct slot *p_slot;
	struct work_struct work;
	unsigned int req;
};
#define DISABLE_REQ 0
#define ENABLE_REQ 1

#define ctrl_dbg(ctrl, fmt, ...)                                            \
	do {                                                                \
		if (pciehp_debug)                                           \
			dev_printk(KERN_DEBUG, &(ctrl)->pcie->device, fmt, ##__VA_ARGS__); \
	} while (0)
#define ctrl_info(ctrl, fmt, ...) dev_info(&(ctrl)->pcie->device, fmt, ##__VA_ARGS__)
#define ctrl_err(ctrl, fmt, ...) dev_err(&(ctrl)->pcie->device, fmt, ##__VA_ARGS__)
#define ctrl_warn(ctrl, fmt, ...) dev_warn(&(ctrl)->pcie->device, fmt, ##__VA_ARGS__)

struct pci_dev *ctrl_dev(struct controller *ctrl)
{
	return ctrl->pcie->port;
}

int cap_off(struct controller *ctrl, int reg)
{
	return ctrl_dev(ctrl)->pcie_cap + reg;
}

u16 read_word(struct controller *ctrl, int reg)
{
	u16 v;
	pci_read_config_word(ctrl_dev(ctrl), cap_off(ctrl, reg), &v);
	return v;
}

void write_word(struct controller *ctrl, int reg, u16 v)
{
	pci_write_config_word(ctrl_dev(ctrl), cap_off(ctrl, reg), v);
}

bool has_cap(struct controller *ctrl, u32 bit)
{
	return ctrl->slot_cap & bit;
}

const char *slot_name(struct slot *slot)
{
	return slot->name;
}

/* Waits for the last Slot Control command to complete, or gives up after its time. */
void pcie_wait_cmd(struct controller *ctrl)
{
	unsigned long cmd_timeout = ctrl->cmd_started + msecs_to_jiffies(ctrl->poll_mode ? 2500 : 1000);
	if (has_cap(ctrl, PCI_EXP_SLTCAP_NCCS) || !READ_ONCE(ctrl->cmd_busy))
		return;
	unsigned long now = jiffies;
	unsigned long timeout = time_before_eq(cmd_timeout, now) ? 1 : cmd_timeout - now;
	bool done;
	if ((ctrl->slot_ctrl & PCI_EXP_SLTCTL_HPIE) && (ctrl->slot_ctrl & PCI_EXP_SLTCTL_CCIE)) {
		done = wait_event_timeout(ctrl->queue, !READ_ONCE(ctrl->cmd_busy), timeout) != 0;
	} else {
		int msecs = static_cast<int>(jiffies_to_msecs(timeout));
		done = false;
		for (;;) {
			u16 status = read_word(ctrl, PCI_EXP_SLTSTA);
			if (status == 0xffff) {
				ctrl_info(ctrl, "%s: no response from device\n", "pcie_poll_cmd");
				break;
			}
			if (status & PCI_EXP_SLTSTA_CC) {
				write_word(ctrl, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_CC);
				WRITE_ONCE(ctrl->cmd_busy, 0u);
				done = true;
				break;
			}
			if (msecs < 0)
				break;
			msleep(10);
			msecs -= 10;
		}
	}
	if (!done)
		ctrl_info(ctrl, "Timeout on hotplug command %#06x (issued %u msec ago)\n", ctrl->slot_ctrl,
			  jiffies_to_msecs(jiffies - ctrl->cmd_started));
}

void pcie_do_write_cmd(struct controller *ctrl, u16 cmd, u16 mask, bool wait)
{
	MutexGuard guard(ctrl->ctrl_lock);
	pcie_wait_cmd(ctrl);
	u16 slot_ctrl = read_word(ctrl, PCI_EXP_SLTCTL);
	if (slot_ctrl == 0xffff) {
		ctrl_info(ctrl, "%s: no response from device\n", __func__);
		return;
	}
	slot_ctrl = static_cast<u16>((slot_ctrl & ~mask) | (cmd & mask));
	WRITE_ONCE(ctrl->cmd_busy, 1u);
	smp_mb();
	write_word(ctrl, PCI_EXP_SLTCTL, slot_ctrl);
	ctrl->cmd_started = jiffies;
	ctrl->slot_ctrl = slot_ctrl;
	if (wait)
		pcie_wait_cmd(ctrl);
}

/* The debug line of a command names the routine that issued it (caller). */
void pcie_write_cmd(struct controller *ctrl, u16 cmd, u16 mask, const char *caller)
{
	pcie_do_write_cmd(ctrl, cmd, mask, true);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", caller, cap_off(ctrl, PCI_EXP_SLTCTL), cmd);
}

void pcie_write_cmd_nowait(struct controller *ctrl, u16 cmd, u16 mask, const char *caller)
{
	pcie_do_write_cmd(ctrl, cmd, mask, false);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", caller, cap_off(ctrl, PCI_EXP_SLTCTL), cmd);
}

bool pciehp_check_link_active(struct controller *ctrl)
{
	u16 lnk_status = read_word(ctrl, PCI_EXP_LNKSTA);
	bool ret = lnk_status & PCI_EXP_LNKSTA_DLLLA;
	if (ret)
		ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
	return ret;
}

u8 pciehp_get_adapter_status(struct slot *slot)
{
	return (read_word(slot->ctrl, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_PDS) ? 1 : 0;
}

u8 pciehp_get_power_status(struct slot *slot)
{
	struct controller *ctrl = slot->ctrl;
	u16 slot_ctrl = read_word(ctrl, PCI_EXP_SLTCTL);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x value read %x\n", __func__, cap_off(ctrl, PCI_EXP_SLTCTL), slot_ctrl);
	return (slot_ctrl & PCI_EXP_SLTCTL_PCC) ? 0 : 1;
}

u8 pciehp_get_latch_status(struct slot *slot)
{
	return (read_word(slot->ctrl, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_MRLSS) ? 1 : 0;
}

int pciehp_query_power_fault(struct slot *slot)
{
	return (read_word(slot->ctrl, PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_PFD) ? 1 : 0;
}

void pciehp_set_attention_status(struct slot *slot, u8 value)
{
	struct controller *ctrl = slot->ctrl;
	if (!has_cap(ctrl, PCI_EXP_SLTCAP_AIP))
		return;
	static constexpr u16 cmds[] = {PCI_EXP_SLTCTL_ATTN_IND_OFF, PCI_EXP_SLTCTL_ATTN_IND_ON,
				       PCI_EXP_SLTCTL_ATTN_IND_BLINK};
	if (value > 2)
		return;
	pcie_write_cmd_nowait(ctrl, cmds[value], PCI_EXP_SLTCTL_AIC, __func__);
}

void set_power_indicator(struct slot *slot, u16 cmd, const char *caller)
{
	if (has_cap(slot->ctrl, PCI_EXP_SLTCAP_PIP))
		pcie_write_cmd_nowait(slot->ctrl, cmd, PCI_EXP_SLTCTL_PIC, caller);
}

void pciehp_green_led_on(struct slot *slot)
{
	set_power_indicator(slot, PCI_EXP_SLTCTL_PWR_IND_ON, __func__);
}

void pciehp_green_led_off(struct slot *slot)
{
	set_power_indicator(slot, PCI_EXP_SLTCTL_PWR_IND_OFF, __func__);
}

void pciehp_green_led_blink(struct slot *slot)
{
	set_power_indicator(slot, PCI_EXP_SLTCTL_PWR_IND_BLINK, __func__);
}

int pciehp_power_on_slot(struct slot *slot)
{
	struct controller *ctrl = slot->ctrl;
	u16 slot_status = read_word(ctrl, PCI_EXP_SLTSTA);
	if (slot_status & PCI_EXP_SLTSTA_PFD)
		write_word(ctrl, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PFD);
	ctrl->power_fault_detected = 0;
	pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_ON, PCI_EXP_SLTCTL_PCC, __func__);
	u16 lnk_ctrl = read_word(ctrl, PCI_EXP_LNKCTL);
	lnk_ctrl = static_cast<u16>(lnk_ctrl & ~PCI_EXP_LNKCTL_LD);
	write_word(ctrl, PCI_EXP_LNKCTL, lnk_ctrl);
	ctrl_dbg(ctrl, "%s: lnk_ctrl = %x\n", "__pciehp_link_set", lnk_ctrl);
	return 0;
}

void pciehp_power_off_slot(struct slot *slot)
{
	pcie_write_cmd(slot->ctrl, PCI_EXP_SLTCTL_PWR_OFF, PCI_EXP_SLTCTL_PCC, __func__);
}

int pciehp_check_link_status(struct controller *ctrl)
{
	struct pci_dev *pdev = ctrl_dev(ctrl);
	if (ctrl->link_active_reporting) {
		bool active = pciehp_check_link_active(ctrl);
		for (int tries = 0; tries < 100 && !active; tries++) {
			msleep(10);
			active = pciehp_check_link_active(ctrl);
		}
		if (!active)
			ctrl_dbg(ctrl, "Data Link Layer Link Active not %s in 1000 msec\n", "set");
	} else {
		msleep(1000);
	}
	msleep(100);

	struct pci_bus *bus = pdev->subordinate;
	bool found = false;
	u32 l = 0;
	int tries = 0;
	/* A card still answering with retry status has not come up: no waiting inside the read. */
	while (tries < 50) {
		tries++;
		if ((found = pci_bus_read_dev_vendor_id(bus, PCI_DEVFN(0, 0), &l, 0)))
			break;
		msleep(20);
	}
	if (tries > 1)
		ctrl_dbg(ctrl, "pci %04x:%02x:%02x.%d id reading try %d times with interval %d ms to get %08x\n",
			 pci_domain_nr(bus), bus->number, 0, 0, tries, 20, l);

	u16 lnk_status = read_word(ctrl, PCI_EXP_LNKSTA);
	ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
	if ((lnk_status & PCI_EXP_LNKSTA_LT) || !(lnk_status & PCI_EXP_LNKSTA_NLW)) {
		ctrl_err(ctrl, "link training error: status %#06x\n", lnk_status);
		return -1;
	}
	/* The card may have trained at another speed than the slot had before. */
	pcie_update_link_speed(bus, lnk_status);
	return found ? 0 : -1;
}

/* One pass over Slot Status: handled when it found events. */
irqreturn_t pciehp_isr(int, void *dev_id)
{
	auto *ctrl = static_cast<struct controller *>(dev_id);
	struct pci_dev *pdev = ctrl_dev(ctrl);
	struct slot *slot = ctrl->slot;
	if (pdev->current_state == PCI_D3cold)
		return IRQ_NONE;
	u16 status = read_word(ctrl, PCI_EXP_SLTSTA);
	if (status == 0xffff) {
		ctrl_info(ctrl, "%s: no response from device\n", __func__);
		return IRQ_NONE;
	}
	u16 mask = PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_CC |
		   PCI_EXP_SLTSTA_DLLSC;
	if (ctrl->power_fault_detected)
		mask = static_cast<u16>(mask & ~PCI_EXP_SLTSTA_PFD);
	u16 events = status & mask;
	if (!events)
		return IRQ_NONE;
	bool link = false;
	if (events & PCI_EXP_SLTSTA_DLLSC)
		link = pciehp_check_link_active(ctrl);
	write_word(ctrl, PCI_EXP_SLTSTA, events);
	ctrl_dbg(ctrl, "pending interrupts %#06x from Slot Status\n", events);

	if (events & PCI_EXP_SLTSTA_CC) {
		WRITE_ONCE(ctrl->cmd_busy, 0u);
		smp_mb();
		wake_up(&ctrl->queue);
	}
	if (pdev->subordinate) {
		struct pci_dev *dev;
		list_for_each_entry(dev, &pdev->subordinate->devices, bus_list) {
			if (dev->ignore_hotplug) {
				ctrl_dbg(ctrl, "ignoring hotplug event %#06x (%s requested no hotplug)\n", events,
					 pci_name(dev));
				return IRQ_HANDLED;
			}
		}
	}
	if (events & PCI_EXP_SLTSTA_ABP) {
		ctrl_info(ctrl, "Slot(%s): Attention button pressed\n", slot_name(slot));
		pciehp_queue_interrupt_event(slot, INT_BUTTON_PRESS);
	}
	if (events & PCI_EXP_SLTSTA_PDC) {
		bool present = status & PCI_EXP_SLTSTA_PDS;
		ctrl_info(ctrl, "Slot(%s): Card %spresent\n", slot_name(slot), present ? "" : "not ");
		pciehp_queue_interrupt_event(slot, present ? INT_PRESENCE_ON : INT_PRESENCE_OFF);
	}
	if ((events & PCI_EXP_SLTSTA_PFD) && !ctrl->power_fault_detected) {
		ctrl->power_fault_detected = 1;
		ctrl_err(ctrl, "Slot(%s): Power fault\n", slot_name(slot));
		pciehp_queue_interrupt_event(slot, INT_POWER_FAULT);
	}
	if (events & PCI_EXP_SLTSTA_DLLSC) {
		ctrl_info(ctrl, "Slot(%s): Link %s\n", slot_name(slot), link ? "Up" : "Down");
		pciehp_queue_interrupt_event(slot, link ? INT_LINK_UP : INT_LINK_DOWN);
	}
	return IRQ_HANDLED;
}

irqreturn_t pcie_isr(int irq, void *dev_id)
{
	irqreturn_t rc = IRQ_NONE;
	for (int i = 0; i < 16 && pciehp_isr(irq, dev_id) == IRQ_HANDLED; i++)
		rc = IRQ_HANDLED;
	return rc;
}

void pcie_enable_notification(struct controller *ctrl)
{
	u16 cmd = PCI_EXP_SLTCTL_DLLSCE;
	if (has_cap(ctrl, PCI_EXP_SLTCAP_ABP))
		cmd |= PCI_EXP_SLTCTL_ABPE;
	else
		cmd |= PCI_EXP_SLTCTL_PDCE;
	if (!ctrl->poll_mode)
		cmd |= PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
	u16 mask = PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_PFDE | PCI_EXP_SLTCTL_HPIE |
		   PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_DLLSCE;
	pcie_write_cmd_nowait(ctrl, cmd, mask, __func__);
}

void pcie_disable_notification(struct controller *ctrl)
{
	u16 mask = PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_MRLSCE | PCI_EXP_SLTCTL_PFDE |
		   PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_DLLSCE;
	pcie_write_cmd(ctrl, 0, mask, __func__);
}

/* Polling mode: the event routine runs until it finds nothing, then again after pciehp_poll_time seconds. */
void int_poll_timeout(struct timer_list *t)
{
	struct controller *ctrl = from_timer(ctrl, t, poll_timer);
	pcie_isr(0, ctrl);
	/* An unset period reads back as the 2 s used; one out of range is kept but not used. */
	if (!pciehp_poll_time)
		pciehp_poll_time = 2;
	int secs = pciehp_poll_time >= 1 && pciehp_poll_time <= 60 ? pciehp_poll_time : 2;
	mod_timer(&ctrl->poll_timer, jiffies + static_cast<unsigned long>(secs) * HZ);
}

int pcie_init_notification(struct controller *ctrl)
{
	int irq = ctrl->pcie->irq;
	if (ctrl->poll_mode) {
		/* The first poll comes once start-up has settled. */
		timer_setup(&ctrl->poll_timer, int_poll_timeout, 0);
		mod_timer(&ctrl->poll_timer, jiffies + msecs_to_jiffies(10000));
	} else if (irq < 0 || request_irq(static_cast<unsigned int>(irq), pcie_isr, IRQ_REQ_SHARED, "pciehp", ctrl)) {
		ctrl_err(ctrl, "Cannot get irq %d for the hotplug controller\n", irq);
		return -1;
	}
	pcie_enable_notification(ctrl);
	ctrl->notification_enabled = 1;
	return 0;
}

void pciehp_queue_pushbutton_work(struct work_struct *work);

void pciehp_release_ctrl(struct controller *ctrl)
{
	if (ctrl->notification_enabled) {
		pcie_disable_notification(ctrl);
		if (ctrl->poll_mode)
			del_timer_sync(&ctrl->poll_timer);
		else
			free_irq(static_cast<unsigned int>(ctrl->pcie->irq), ctrl);
		ctrl->notification_enabled = 0;
	}
	struct slot *slot = ctrl->slot;
	pciehp_stop_slot_work(slot);
	kfree(slot);
	kfree(ctrl);
}

struct controller *pcie_init(struct pcie_device *dev)
{
	struct pci_dev *pdev = dev->port;
	auto *ctrl = static_cast<struct controller *>(kzalloc(sizeof(struct controller), GFP_KERNEL));
	if (!ctrl) {
		dev_err(&dev->device, "%s: Out of memory\n", __func__);
		return nullptr;
	}
	ctrl->pcie = dev;
	/* Taken once: the parameter may change later, the controller's event source does not. */
	ctrl->poll_mode = pciehp_poll_mode;
	u32 slot_cap;
	pci_read_config_dword(pdev, pdev->pcie_cap + PCI_EXP_SLTCAP, &slot_cap);
	/* Indicators user space drives are not the driver's to touch. */
	if (pdev->hotplug_user_indicators)
		slot_cap &= ~(PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_PIP);
	ctrl->slot_cap = slot_cap;
	mutex_init(&ctrl->ctrl_lock);
	init_waitqueue_head(&ctrl->queue);
	if (pciehp_debug) {
		ctrl_info(ctrl, "Slot Capabilities      : 0x%08x\n", slot_cap);
		ctrl_info(ctrl, "Slot Status            : 0x%04x\n", read_word(ctrl, PCI_EXP_SLTSTA));
		ctrl_info(ctrl, "Slot Control           : 0x%04x\n", read_word(ctrl, PCI_EXP_SLTCTL));
	}
	u32 link_cap;
	pci_read_config_dword(pdev, pdev->pcie_cap + PCI_EXP_LNKCAP, &link_cap);
	if (link_cap & PCI_EXP_LNKCAP_DLLLARC)
		ctrl->link_active_reporting = 1;
	write_word(ctrl, PCI_EXP_SLTSTA,
		   PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_MRLSC | PCI_EXP_SLTSTA_PDC |
			   PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_DLLSC);
	auto plus = [&](u32 bit) { return (slot_cap & bit) ? '+' : '-'; };
	unsigned int psn = (slot_cap & PCI_EXP_SLTCAP_PSN) >> 19;
	ctrl_info(ctrl,
		  "Slot #%d AttnBtn%c PwrCtrl%c MRL%c AttnInd%c PwrInd%c HotPlug%c Surprise%c Interlock%c "
		  "NoCompl%c LLActRep%c\n",
		  psn, plus(PCI_EXP_SLTCAP_ABP), plus(PCI_EXP_SLTCAP_PCP), plus(PCI_EXP_SLTCAP_MRLSP),
		  plus(PCI_EXP_SLTCAP_AIP), plus(PCI_EXP_SLTCAP_PIP), plus(PCI_EXP_SLTCAP_HPC),
		  plus(PCI_EXP_SLTCAP_HPS), plus(PCI_EXP_SLTCAP_EIP), plus(PCI_EXP_SLTCAP_NCCS),
		  ctrl->link_active_reporting ? '+' : '-');

	auto *slot = static_cast<struct slot *>(kzalloc(sizeof(struct slot), GFP_KERNEL));
	if (!slot)
		goto abort;
	if (pciehp_init_slot_work(slot, ctrl, psn)) {
		kfree(slot);
		goto abort;
	}
	ctrl->slot = slot;
	return ctrl;
abort:
	kfree(ctrl);
	return nullptr;
}

/* Enumeration and removal below the port. */

int pciehp_configure_device(struct slot *p_slot)
{
	struct pci_dev *bridge = ctrl_dev(p_slot->ctrl);
	struct pci_bus *parent = bridge->subordinate;
	pci_lock_rescan_remove();
	int ret = 0;
	struct pci_dev *dev = pci_get_slot(parent, PCI_DEVFN(0, 0));
	if (dev) {
		ctrl_err(p_slot->ctrl, "Device %s already exists at %04x:%02x:00, cannot hot-add\n", pci_name(dev),
			 pci_domain_nr(parent), parent->number);
		pci_dev_put(dev);
		ret = -EEXIST;
	} else if (!pci_scan_slot(parent, PCI_DEVFN(0, 0))) {
		ctrl_err(p_slot->ctrl, "No new device found\n");
		ret = -ENODEV;
	} else {
		/* A card that carries a bridge: what sits behind it is found now too. */
		struct pci_dev *child;
		for_each_pci_bridge(child, parent)
			if (!child->subordinate)
				pci_hp_add_bridge(child);
		/* The port's windows are sized again for what the card needs. */
		pci_assign_unassigned_bridge_resources(bridge);
		pcie_bus_configure_settings(parent);
		pci_bus_add_devices(parent);
	}
	pci_unlock_rescan_remove();
	return ret;
}

int pciehp_unconfigure_device(struct slot *p_slot)
{
	struct pci_dev *bridge = ctrl_dev(p_slot->ctrl);
	struct pci_bus *parent = bridge->subordinate;
	ctrl_dbg(p_slot->ctrl, "%s: domain:bus:dev = %04x:%02x:00\n", __func__, pci_domain_nr(parent),
		 parent->number);
	u8 presence = pciehp_get_adapter_status(p_slot);
	int rc = 0;
	pci_lock_rescan_remove();
	while (!list_empty(&parent->devices)) {
		struct pci_dev *dev = pci_dev_get(list_last_entry(&parent->devices, struct pci_dev, bus_list));
		if (presence && pci_is_bridge(dev)) {
			u16 bctl;
			pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
			if (bctl & PCI_BRIDGE_CTL_VGA) {
				ctrl_err(p_slot->ctrl, "Cannot remove display device %s\n", pci_name(dev));
				pci_dev_put(dev);
				rc = -EINVAL;
				break;
			}
		}
		pci_stop_and_remove_bus_device(dev);
		if (presence) {
			u16 command;
			pci_read_config_word(dev, PCI_COMMAND, &command);
			command = static_cast<u16>((command & ~(PCI_COMMAND_MASTER | PCI_COMMAND_SERR)) |
						   PCI_COMMAND_INTX_DISABLE);
			pci_write_config_word(dev, PCI_COMMAND, command);
		}
		pci_dev_put(dev);
	}
	pci_unlock_rescan_remove();
	return rc;
}

/* The two sequences; the caller holds hotplug_lock. */

int board_added(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	struct pci_bus *parent = ctrl_dev(ctrl)->subordinate;
	int retval = 0;
	if (has_cap(ctrl, PCI_EXP_SLTCAP_PCP)) {
		retval = pciehp_power_on_slot(p_slot);
		if (retval)
			return retval;
	}
	pciehp_green_led_blink(p_slot);
	if (pciehp_check_link_status(ctrl)) {
		ctrl_err(ctrl, "Failed to check link status\n");
		retval = -1;
		goto err_exit;
	}
	if (ctrl->power_fault_detected || pciehp_query_power_fault(p_slot)) {
		ctrl_err(ctrl, "Slot(%s): Power fault\n", slot_name(p_slot));
		retval = -EIO;
		goto err_exit;
	}
	retval = pciehp_configure_device(p_slot);
	if (retval) {
		ctrl_err(ctrl, "Cannot add device at %04x:%02x:00\n", pci_domain_nr(parent), parent->number);
		if (retval != -EEXIST)
			goto err_exit;
	}
	pciehp_green_led_on(p_slot);
	pciehp_set_attention_status(p_slot, 0);
	return 0;

err_exit:
	if (has_cap(ctrl, PCI_EXP_SLTCAP_PCP)) {
		pciehp_power_off_slot(p_slot);
		msleep(1000);
	}
	pciehp_green_led_off(p_slot);
	pciehp_set_attention_status(p_slot, 1);
	return retval;
}

int pciehp_enable_slot(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	if (!pciehp_get_adapter_status(p_slot)) {
		ctrl_info(ctrl, "Slot(%s): No adapter\n", slot_name(p_slot));
		return -ENODEV;
	}
	if (has_cap(ctrl, PCI_EXP_SLTCAP_MRLSP) && pciehp_get_latch_status(p_slot)) {
		ctrl_info(ctrl, "Slot(%s): Latch open\n", slot_name(p_slot));
		return -ENODEV;
	}
	if (has_cap(ctrl, PCI_EXP_SLTCAP_PCP) && pciehp_get_power_status(p_slot)) {
		ctrl_info(ctrl, "Slot(%s): Already enabled\n", slot_name(p_slot));
		return -EINVAL;
	}
	return board_added(p_slot);
}

int pciehp_disable_slot(struct slot *p_slot)
{
	if (!p_slot->ctrl)
		return 1;
	struct controller *ctrl = p_slot->ctrl;
	if (has_cap(ctrl, PCI_EXP_SLTCAP_PCP) && !pciehp_get_power_status(p_slot)) {
		ctrl_info(ctrl, "Slot(%s): Already disabled\n", slot_name(p_slot));
		return -EINVAL;
	}
	int retval = pciehp_unconfigure_device(p_slot);
	if (retval)
		return retval;
	if (has_cap(ctrl, PCI_EXP_SLTCAP_PCP)) {
		pciehp_power_off_slot(p_slot);
		msleep(1000);
	}
	pciehp_green_led_off(p_slot);
	return 0;
}

/* Power requests, button grace and events, all on the slot's work queue. */

void pciehp_power_thread(struct work_struct *work)
{
	struct power_work_info *info = container_of(work, struct power_work_info, work);
	struct slot *p_slot = info->p_slot;
	{
		MutexGuard guard(p_slot->hotplug_lock);
		if (info->req == DISABLE_REQ) {
			pciehp_disable_slot(p_slot);
		} else if (pciehp_enable_slot(p_slot)) {
			pciehp_green_led_off(p_slot);
		}
	}
	{
		MutexGuard guard(p_slot->lock);
		p_slot->state = STATIC_STATE;
	}
	kfree(info);
}

/* The caller holds p_slot->lock. */
void pciehp_queue_power_work(struct slot *p_slot, unsigned int req)
{
	lockdep_assert_held(&p_slot->lock);
	p_slot->state = (req == ENABLE_REQ) ? POWERON_STATE : POWEROFF_STATE;
	auto *info = static_cast<struct power_work_info *>(kmalloc(sizeof(struct power_work_info), GFP_KERNEL));
	if (!info) {
		ctrl_err(p_slot->ctrl, "no memory to queue %s request\n", req == ENABLE_REQ ? "poweron" : "poweroff");
		return;
	}
	info->p_slot = p_slot;
	INIT_WORK(&info->work, pciehp_power_thread);
	info->req = req;
	queue_work(p_slot->wq, &info->work);
}

void pciehp_queue_pushbutton_work(struct work_struct *work)
{
	struct slot *p_slot = container_of(work, struct slot, work.work);
	MutexGuard guard(p_slot->lock);
	switch (p_slot->state) {
	case BLINKINGOFF_STATE:
		pciehp_queue_power_work(p_slot, DISABLE_REQ);
		break;
	case BLINKINGON_STATE:
		pciehp_queue_power_work(p_slot, ENABLE_REQ);
		break;
	default:
		break;
	}
}

/* A button press: start the 5 s grace, or cancel one running. The caller holds p_slot->lock. */
void handle_button_press_event(struct slot *p_slot)
{
	struct controller *ctrl = p_slot->ctrl;
	lockdep_assert_held(&p_slot->lock);
	switch (p_slot->state) {
	case STATIC_STATE:
		if (pciehp_get_power_status(p_slot)) {
			p_slot->state = BLINKINGOFF_STATE;
			ctrl_info(ctrl, "Slot(%s): Powering off due to button press\n", slot_name(p_slot));
		} else {
			p_slot->state = BLINKINGON_STATE;
			ctrl_info(ctrl, "Slot(%s) Powering on due to button press\n", slot_name(p_slot));
		}
		pciehp_green_led_blink(p_slot);
		pciehp_set_attention_status(p_slot, 0);
		queue_delayed_work(p_slot->wq, &p_slot->work, 5 * HZ);
		break;
	case BLINKINGOFF_STATE:
	case BLINKINGON_STATE:
		ctrl_info(ctrl, "Slot(%s): Button cancel\n", slot_name(p_slot));
		cancel_delayed_work(&p_slot->work);
		if (p_slot->state == BLINKINGOFF_STATE)
			pciehp_green_led_on(p_slot);
		else
			pciehp_green_led_off(p_slot);
		pciehp_set_attention_status(p_slot, 0);
		ctrl_info(ctrl, "Slot(%s): Action canceled due to button press\n", slot_name(p_slot));
		p_slot->state = STATIC_STATE;
		break;
	case POWEROFF_STATE:
	case POWERON_STATE:
		ctrl_info(ctrl, "Slot(%s): Button ignored\n", slot_name(p_slot));
		break;
	default:
		ctrl_err(ctrl, "Slot(%s): Ignoring invalid state %#x\n", slot_name(p_slot), p_slot->state);
		break;
	}
}

/*
 * The link came up or went down: a pending button request gives way to
 * it and the slot is switched to match; while the slot is being switched,
 * a change in the direction under way is dropped and one against it is
 * queued behind the switch. The caller holds p_slot->lock.
 */
void handle_link_event(struct slot *p_slot, u32 event)
{
	struct controller *ctrl = p_slot->ctrl;
	const bool up = event == INT_LINK_UP;
	lockdep_assert_held(&p_slot->lock);
	switch (p_slot->state) {
	case BLINKINGON_STATE:
	case BLINKINGOFF_STATE:
		cancel_delayed_work(&p_slot->work);
		[[fallthrough]];
	case STATIC_STATE:
		pciehp_queue_power_work(p_slot, up ? ENABLE_REQ : DISABLE_REQ);
		break;
	case POWERON_STATE:
		if (up) {
			ctrl_info(ctrl, "Slot(%s): Link Up event ignored; already powering on\n", slot_name(p_slot));
		} else {
			ctrl_info(ctrl, "Slot(%s): Link Down event queued; currently getting powered on\n",
				  slot_name(p_slot));
			pciehp_queue_power_work(p_slot, DISABLE_REQ);
		}
		break;
	case POWEROFF_STATE:
		if (up) {
			ctrl_info(ctrl, "Slot(%s): Link Up event queued; currently getting powered off\n",
				  slot_name(p_slot));
			pciehp_queue_power_work(p_slot, ENABLE_REQ);
		} else {
			ctrl_info(ctrl, "Slot(%s): Link Down event ignored; already powering off\n",
				  slot_name(p_slot));
		}
		break;
	default:
		ctrl_err(ctrl, "Slot(%s): Ignoring invalid state %#x\n", slot_name(p_slot), p_slot->state);
		break;
	}
}

void interrupt_event_handler(struct work_struct *work)
{
	struct event_info *info = container_of(work, struct event_info, work);
	struct slot *p_slot = info->p_slot;
	{
		MutexGuard guard(p_slot->lock);
		switch (info->event_type) {
		case INT_BUTTON_PRESS:
			handle_button_press_event(p_slot);
			break;
		case INT_POWER_FAULT:
			/* Without a power controller there is no power to have faulted. */
			if (has_cap(p_slot->ctrl, PCI_EXP_SLTCAP_PCP)) {
				pciehp_set_attention_status(p_slot, 1);
				pciehp_green_led_off(p_slot);
			}
			break;
		case INT_PRESENCE_ON:
			pciehp_queue_power_work(p_slot, ENABLE_REQ);
			break;
		case INT_PRESENCE_OFF:
			/* Whatever the slot was doing, a card pulled out is removed. */
			pciehp_queue_power_work(p_slot, DISABLE_REQ);
			break;
		case INT_LINK_UP:
		case INT_LINK_DOWN:
			handle_link_event(p_slot, info->event_type);
			break;
		default:
			break;
		}
	}
	kfree(info);
}


/*
 * A request from user space through the slot's "power" file: from the
 * static state (or a pending button request for the same direction, which
 * it replaces) the slot is switched; otherwise it is already on its way
 * or there.
 */
int pciehp_sysfs_switch_slot(struct slot *p_slot, bool on)
{
	struct controller *ctrl = p_slot->ctrl;
	const u8 pending = on ? BLINKINGON_STATE : BLINKINGOFF_STATE;
	const u8 busy = on ? POWERON_STATE : POWEROFF_STATE;

	mutex_lock(&p_slot->lock);
	if (p_slot->state == pending)
		cancel_delayed_work(&p_slot->work);
	if (p_slot->state == pending || p_slot->state == STATIC_STATE) {
		p_slot->state = busy;
		mutex_unlock(&p_slot->lock);
		int retval;
		{
			MutexGuard guard(p_slot->hotplug_lock);
			retval = on ? pciehp_enable_slot(p_slot) : pciehp_disable_slot(p_slot);
		}
		mutex_lock(&p_slot->lock);
		p_slot->state = STATIC_STATE;
		mutex_unlock(&p_slot->lock);
		return retval;
	}
	if (p_slot->state == busy)
		ctrl_info(ctrl, "Slot(%s): Already in powering %s state\n", slot_name(p_slot), on ? "on" : "off");
	else if (p_slot->state == (on ? BLINKINGOFF_STATE : BLINKINGON_STATE) ||
		 p_slot->state == (on ? POWEROFF_STATE : POWERON_STATE))
		ctrl_info(ctrl, "Slot(%s): Already %s\n", slot_name(p_slot), on ? "enabled" : "disabled");
	else
		ctrl_err(ctrl, "Slot(%s): Invalid state %#x\n", slot_name(p_slot), p_slot->state);
	mutex_unlock(&p_slot->lock);
	return -ENODEV;
}

int pciehp_sysfs_enable_slot(struct slot *p_slot)
{
	return pciehp_sysfs_switch_slot(p_slot, true);
}

int pciehp_sysfs_disable_slot(struct slot *p_slot)
{
	return pciehp_sysfs_switch_slot(p_slot, false);
}

struct slot *hp_slot(struct hotplug_slot *hotplug_slot)
{
	return static_cast<struct slot *>(hotplug_slot->private_);
}

int hp_enable_slot(struct hotplug_slot *hotplug_slot)
{
	return pciehp_sysfs_enable_slot(hp_slot(hotplug_slot));
}

int hp_disable_slot(struct hotplug_slot *hotplug_slot)
{
	return pciehp_sysfs_disable_slot(hp_slot(hotplug_slot));
}

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 value)
{
	pciehp_set_attention_status(hp_slot(hotplug_slot), value);
	return 0;
}

/* The attention indicator as Slot Control has it: 1 on, 2 blinking, 0 off. */
int pciehp_get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	struct controller *ctrl = hp_slot(hotplug_slot)->ctrl;
	u16 slot_ctrl = read_word(ctrl, PCI_EXP_SLTCTL);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x, value read %x\n", __func__, cap_off(ctrl, PCI_EXP_SLTCTL), slot_ctrl);
	switch (slot_ctrl & PCI_EXP_SLTCTL_AIC) {
	case PCI_EXP_SLTCTL_ATTN_IND_ON:
		*value = 1;
		break;
	case PCI_EXP_SLTCTL_ATTN_IND_BLINK:
		*value = 2;
		break;
	case PCI_EXP_SLTCTL_ATTN_IND_OFF:
		*value = 0;
		break;
	default:
		*value = 0xff;
		break;
	}
	return 0;
}

/*
 * Both indicators' control fields (Slot Control bits 9:6) as they are,
 * for a port whose indicators user space drives itself.
 */
int pciehp_get_raw_indicator_status(struct hotplug_slot *hotplug_slot, u8 *status)
{
	u16 slot_ctrl = read_word(hp_slot(hotplug_slot)->ctrl, PCI_EXP_SLTCTL);
	*status = static_cast<u8>((slot_ctrl & (PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_PIC)) >> 6);
	return 0;
}

int pciehp_set_raw_indicator_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	struct controller *ctrl = hp_slot(hotplug_slot)->ctrl;
	u16 mask = PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_PIC;
	pcie_write_cmd_nowait(ctrl, static_cast<u16>((status << 6) & mask), mask, __func__);
	return 0;
}

int hp_get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = pciehp_get_power_status(hp_slot(hotplug_slot));
	return 0;
}

int hp_get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = pciehp_get_latch_status(hp_slot(hotplug_slot));
	return 0;
}

int hp_get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = pciehp_get_adapter_status(hp_slot(hotplug_slot));
	return 0;
}

/*
 * A reset of the slot's secondary bus takes the link down and up: the
 * events that would bring are masked meanwhile and cleared after, so the
 * slot policy never sees a card go.
 */
int pciehp_reset_slot(struct slot *slot, int probe)
{
	struct controller *ctrl = slot->ctrl;
	struct pci_dev *pdev = ctrl_dev(ctrl);
	if (probe)
		return 0;
	u16 stat_mask = PCI_EXP_SLTSTA_DLLSC, ctrl_mask = PCI_EXP_SLTCTL_DLLSCE;
	if (!has_cap(ctrl, PCI_EXP_SLTCAP_ABP)) {
		ctrl_mask |= PCI_EXP_SLTCTL_PDCE;
		stat_mask |= PCI_EXP_SLTSTA_PDC;
	}
	pcie_write_cmd(ctrl, 0, ctrl_mask, __func__);
	if (ctrl->poll_mode)
		del_timer_sync(&ctrl->poll_timer);
	pci_reset_bridge_secondary_bus(pdev);
	write_word(ctrl, PCI_EXP_SLTSTA, stat_mask);
	pcie_write_cmd_nowait(ctrl, ctrl_mask, ctrl_mask, __func__);
	if (ctrl->poll_mode)
		int_poll_timeout(&ctrl->poll_timer);
	return 0;
}

int reset_slot(struct hotplug_slot *hotplug_slot, int probe)
{
	return pciehp_reset_slot(hp_slot(hotplug_slot), probe);
}

void release_slot(struct hotplug_slot *hotplug_slot)
{
	kfree(hotplug_slot->ops);
	kfree(hotplug_slot->info);
	kfree(hotplug_slot);
}

/* The slot as the hotplug core shows it: /sys/bus/pci/slots/<physical slot number>. */
int init_slot(struct controller *ctrl)
{
	struct slot *slot = ctrl->slot;
	auto *hotplug = static_cast<struct hotplug_slot *>(kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL));
	auto *info = static_cast<struct hotplug_slot_info *>(kzalloc(sizeof(struct hotplug_slot_info), GFP_KERNEL));
	auto *ops = static_cast<struct hotplug_slot_ops *>(kzalloc(sizeof(struct hotplug_slot_ops), GFP_KERNEL));
	if (!hotplug || !info || !ops) {
		kfree(ops);
		kfree(info);
		kfree(hotplug);
		return -ENOMEM;
	}
	ops->enable_slot = hp_enable_slot;
	ops->disable_slot = hp_disable_slot;
	ops->get_power_status = hp_get_power_status;
	ops->get_adapter_status = hp_get_adapter_status;
	ops->reset_slot = reset_slot;
	if (has_cap(ctrl, PCI_EXP_SLTCAP_MRLSP))
		ops->get_latch_status = hp_get_latch_status;
	if (has_cap(ctrl, PCI_EXP_SLTCAP_AIP)) {
		ops->get_attention_status = pciehp_get_attention_status;
		ops->set_attention_status = set_attention_status;
	} else if (ctrl_dev(ctrl)->hotplug_user_indicators) {
		ops->get_attention_status = pciehp_get_raw_indicator_status;
		ops->set_attention_status = pciehp_set_raw_indicator_status;
	}
	hotplug->info = info;
	hotplug->private_ = slot;
	hotplug->release = release_slot;
	hotplug->ops = ops;
	slot->hotplug_slot = hotplug;
	int retval = __pci_hp_register(hotplug, ctrl->pcie->port->subordinate, 0, slot->name, nullptr, "pciehp");
	if (retval) {
		ctrl_err(ctrl, "pci_hp_register failed: error %d\n", retval);
		slot->hotplug_slot = nullptr;
		kfree(ops);
		kfree(info);
		kfree(hotplug);
		return retval;
	}
	/*
	 * Another slot of the same number elsewhere makes the core name this
	 * one "<number>-1" and so on: messages name the slot as user space
	 * sees it. A copy, since events may still be reported while the slot
	 * is deregistered and its name freed.
	 */
	strscpy(slot->name, hotplug_slot_name(hotplug), sizeof(slot->name));
	return 0;
}

void cleanup_slot(struct controller *ctrl)
{
	if (ctrl->slot->hotplug_slot)
		pci_hp_deregister(ctrl->slot->hotplug_slot);
	ctrl->slot->hotplug_slot = nullptr;
}

int pciehp_probe(struct pcie_device *dev)
{
	if (dev->service != PCIE_PORT_SERVICE_HP)
		return -ENODEV;
	if (!dev->port->subordinate) {
		dev_err(&dev->device, "Hotplug bridge without secondary bus, ignoring\n");
		return -ENODEV;
	}
	struct controller *ctrl = pcie_init(dev);
	if (!ctrl) {
		dev_err(&dev->device, "Controller initialization failed\n");
		return -ENODEV;
	}
	set_service_data(dev, ctrl);
	int rc = init_slot(ctrl);
	if (rc) {
		if (rc == -EBUSY)
			ctrl_warn(ctrl, "Slot already registered by another hotplug driver\n");
		else
			ctrl_err(ctrl, "Slot initialization failed (%d)\n", rc);
		pciehp_release_ctrl(ctrl);
		return -ENODEV;
	}
	rc = pcie_init_notification(ctrl);
	if (rc) {
		ctrl_err(ctrl, "Notification initialization failed (%d)\n", rc);
		cleanup_slot(ctrl);
		pciehp_release_ctrl(ctrl);
		return -ENODEV;
	}
	struct slot *slot = ctrl->slot;
	u8 occupied = pciehp_get_adapter_status(slot);
	u8 poweron = pciehp_get_power_status(slot);
	if (occupied && pciehp_force) {
		MutexGuard guard(slot->hotplug_lock);
		pciehp_enable_slot(slot);
	}
	/*
	 * An empty powered slot is switched off, but never one the scan found
	 * devices behind: a port whose hotplug firmware handles reports no
	 * presence even with a card in it, and powering it off loses the card.
	 */
	if (!occupied && poweron && has_cap(ctrl, PCI_EXP_SLTCAP_PCP) && list_empty(&dev->port->subordinate->devices))
		pciehp_power_off_slot(slot);
	return 0;
}

void pciehp_remove(struct pcie_device *dev)
{
	auto *ctrl = static_cast<struct controller *>(get_service_data(dev));
	cleanup_slot(ctrl);
	pciehp_release_ctrl(ctrl);
}

int pciehp_suspend(struct pcie_device *)
{
	return 0;
}

int pciehp_resume(struct pcie_device *dev)
{
	auto *ctrl = static_cast<struct controller *>(get_service_data(dev));
	pcie_enable_notification(ctrl);
	struct slot *slot = ctrl->slot;
	u8 status = pciehp_get_adapter_status(slot);
	MutexGuard guard(slot->hotplug_lock);
	if (status)
		pciehp_enable_slot(slot);
	else
		pciehp_disable_slot(slot);
	return 0;
}

struct pcie_port_service_driver hpdriver_portdrv = {
	.name = "pciehp",
	.probe = pciehp_probe,
	.remove = pciehp_remove,
	.suspend = pciehp_suspend,
	.resume = pciehp_resume,
	.port_type = PCIE_ANY_PORT,
	.service = PCIE_PORT_SERVICE_HP,
};

int pcied_init(void)
{
	int retval = pcie_port_service_register(&hpdriver_portdrv);
	if (pciehp_debug)
		printk(KERN_DEBUG "%s: pcie_port_service_register = %d\n", "pciehp", retval);
	pr_info("%s: PCI Express Hot Plug Controller Driver version: 0.4\n", "pciehp");
	if (retval && pciehp_debug)
		printk(KERN_DEBUG "%s: Failure to register service\n", "pciehp");
	return retval;
}

} // namespace

int pciehp::pciehp_init_slot_work(struct slot *slot, struct controller *ctrl, unsigned int psn)
{
	/*
	 * Ordered: events, the power requests they queue and the button's
	 * request run one at a time in the order queued, so a card pulled
	 * and pushed back is disabled before it is enabled again.
	 */
	slot->wq = alloc_ordered_workqueue("pciehp-%u", 0, psn);
	if (!slot->wq)
		return -ENOMEM;
	slot->ctrl = ctrl;
	mutex_init(&slot->lock);
	mutex_init(&slot->hotplug_lock);
	INIT_DELAYED_WORK(&slot->work, pciehp_queue_pushbutton_work);
	snprintf(slot->name, sizeof(slot->name), "%u", psn);
	return 0;
}

void pciehp::pciehp_stop_slot_work(struct slot *slot)
{
	/*
	 * Events queued before the event source stopped still run, and a
	 * button press among them arms the button's grace again: it is
	 * cancelled once more after they have run, or its timer would fire on
	 * the freed slot. (Flushed, not drained: a grace armed earlier that
	 * expires meanwhile must still be able to queue its request.) The
	 * requests left are drained with the queue; nothing queues events or
	 * arms the grace any more.
	 */
	cancel_delayed_work_sync(&slot->work);
	flush_workqueue(slot->wq);
	cancel_delayed_work_sync(&slot->work);
	destroy_workqueue(slot->wq);
}

void pciehp::pciehp_queue_interrupt_event(struct slot *p_slot, u32 event_type)
{
	auto *info = static_cast<struct event_info *>(kmalloc(sizeof(struct event_info), GFP_ATOMIC));
	if (!info) {
		ctrl_err(p_slot->ctrl, "dropped event %d (ENOMEM)\n", event_type);
		return;
	}
	INIT_WORK(&info->work, interrupt_event_handler);
	info->event_type = event_type;
	info->p_slot = p_slot;
	queue_work(p_slot->wq, &info->work);
}

/* After every device-level initcall, so that the port service bus exists. */
device_initcall_sync(pcied_init);
