/*
 * The "pcieport" driver's power management on q35's root ports: a port
 * without hot-plug enters run-time power management with a 100 ms
 * autosuspend delay, a hot-plug port never does; either may sleep only
 * when the core let it go to D3.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/device.h>
#include <varno/pci_hotplug.h>
#include <varno/device/bus.h>
#include <varno/pcieport.h>
#include <varno/pm_runtime.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <varno/moduleparam.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/delay.h>
#include "ktest_log.h"
#include "../../drivers/pci/hotplug/pciehp.h"

namespace {

/* The root ports of the machine, by whether they can take a card while running. */
struct pci_dev *root_port(bool hotplug)
{
	struct pci_dev *d = nullptr;
	while ((d = pci_get_class(PCI_CLASS_BRIDGE_PCI << 8, d)))
		if (pci_is_pcie(d) && pci_pcie_type(d) == PCI_EXP_TYPE_ROOT_PORT && d->is_hotplug_bridge == hotplug &&
		    d->dev.driver)
			return d;
	return nullptr;
}

void runtime_pm_by_port_kind(struct ktest *t)
{
	struct Case {
		const char *name;
		bool hotplug;
		bool want_autosuspend;
	};
	static const Case cases[] = {
		{"fixed port: autosuspend after 100 ms", false, true},
		{"hot-plug port: never suspended", true, false},
	};
	for (const Case &c : cases) {
		struct pci_dev *port = root_port(c.hotplug);
		if (!port)
			KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
		KTEST_CASE_EQ(t, c.name, static_cast<bool>(port->dev.power.use_autosuspend), c.want_autosuspend);
		if (c.want_autosuspend) {
			KTEST_CASE_EQ(t, c.name, port->dev.power.autosuspend_delay, 100);
			KTEST_CASE_EQ(t, c.name, static_cast<bool>(port->dev.power.runtime_auto), true);
		}
		const struct dev_pm_ops *pm = port->dev.driver->pm;
		KTEST_ASSERT(t, pm && pm->runtime_suspend && pm->runtime_resume && pm->runtime_idle);
		const bool saved = port->bridge_d3;
		struct Step {
			bool bridge_d3;
			int want;
		};
		static const Step steps[] = {{false, -EBUSY}, {true, 0}};
		for (const Step &st : steps) {
			port->bridge_d3 = st.bridge_d3;
			KTEST_CASE_EQ(t, c.name, pm->runtime_idle(&port->dev), st.want);
			KTEST_CASE_EQ(t, c.name, pm->runtime_suspend(&port->dev), st.want);
		}
		port->bridge_d3 = saved;
		KTEST_CASE_EQ(t, c.name, pm->runtime_resume(&port->dev), 0);
		pci_dev_put(port);
	}
}

/*
 * The service devices of every bound port: they suspend asynchronously
 * and have no run-time PM callbacks of their own (the port's carry them).
 */
struct ServiceWalk {
	struct ktest *t;
	int seen;
};

int check_service_pm(struct device *dev, void *data)
{
	auto *w = static_cast<ServiceWalk *>(data);
	struct ktest *t = w->t;
	if (dev->bus != &pcie_port_bus_type)
		return 0;
	w->seen++;
	KTEST_CASE_EQ(t, dev_name(dev), static_cast<bool>(dev->power.async_suspend), true);
	KTEST_CASE_EQ(t, dev_name(dev), static_cast<bool>(dev->power.no_callbacks), true);
	return 0;
}

void service_devices_pm(struct ktest *t)
{
	static const bool kinds[] = {false, true};
	for (bool hotplug : kinds) {
		struct pci_dev *port = root_port(hotplug);
		if (!port)
			KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
		ServiceWalk w = {t, 0};
		device_for_each_child(&port->dev, &w, check_service_pm);
		KTEST_EXPECT(t, w.seen > 0);
		pci_dev_put(port);
	}
}

/* The slot operations of the hot-plug port's slot, or null. */
struct hotplug_slot *port_hotplug_slot(struct pci_dev *port)
{
	if (!port->subordinate)
		return nullptr;
	struct pci_slot *slot;
	list_for_each_entry(slot, &port->subordinate->slots, list)
		if (slot->hotplug)
			return slot->hotplug;
	return nullptr;
}

/* One slot event handled on the slot's work queue, with what it queued in turn. */
void run_slot_event(struct pciehp::slot *slot, u8 state, u32 event)
{
	mutex_lock(&slot->lock);
	slot->state = state;
	mutex_unlock(&slot->lock);
	pciehp::pciehp_queue_interrupt_event(slot, event);
	flush_workqueue(slot->wq);
	flush_workqueue(slot->wq);
}

bool logged_since(u64 seq, const char *want)
{
	static char text[4096], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, want) != nullptr;
}

/*
 * Link, presence and button events on the empty hot-plug port's slot
 * while it is being switched: one for the direction under way is dropped
 * (a link event says so), one for the other direction is queued and runs
 * once the switch is done (the empty slot refuses it, and the slot ends
 * static); a button press is ignored.
 */
void slot_events_while_switching(struct ktest *t)
{
	using namespace pciehp;
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->private_);
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	KTEST_ASSERT(t, list_empty(&port->subordinate->devices));
	struct Case {
		const char *name;
		u8 state;
		u32 event;
		const char *msg; /* after "Slot(<name>)" */
		u8 state_after;
	};
	static const Case cases[] = {
		{"link up while powering on", POWERON_STATE, INT_LINK_UP, ": Link Up event ignored; already powering on",
		 POWERON_STATE},
		{"link down while powering on", POWERON_STATE, INT_LINK_DOWN,
		 ": Link Down event queued; currently getting powered on", STATIC_STATE},
		{"link up while powering off", POWEROFF_STATE, INT_LINK_UP,
		 ": Link Up event queued; currently getting powered off", STATIC_STATE},
		{"link down while powering off", POWEROFF_STATE, INT_LINK_DOWN,
		 ": Link Down event ignored; already powering off", POWEROFF_STATE},
		{"card pulled while powering on", POWERON_STATE, INT_PRESENCE_OFF, ": Already disabled", STATIC_STATE},
		{"button while powering on", POWERON_STATE, INT_BUTTON_PRESS, ": Button ignored", POWERON_STATE},
		{"button while powering off", POWEROFF_STATE, INT_BUTTON_PRESS, ": Button ignored", POWEROFF_STATE},
	};
	for (const Case &c : cases) {
		char want[96];
		snprintf(want, sizeof(want), "Slot(%s)%s", slot->name, c.msg);
		u64 seq = ktest_log::seq_now();
		run_slot_event(slot, c.state, c.event);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, want), true);
		KTEST_CASE_EQ(t, c.name, slot->state, c.state_after);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, "Ignoring invalid state"), false);
	}
	mutex_lock(&slot->lock);
	slot->state = STATIC_STATE;
	mutex_unlock(&slot->lock);
	pci_dev_put(port);
}

/* A power fault lights the attention indicator, but only on a slot that has a power controller. */
void power_fault_indicators(struct ktest *t)
{
	using namespace pciehp;
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->private_ && hs->ops->set_attention_status && hs->ops->get_attention_status);
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	const u32 saved_cap = slot->ctrl->slot_cap;
	KTEST_ASSERT(t, saved_cap & PCI_EXP_SLTCAP_PCP);
	struct Case {
		const char *name;
		bool power_controller;
		u8 want_attention;
	};
	static const Case cases[] = {
		{"with a power controller", true, 1},
		{"without a power controller", false, 0},
	};
	for (const Case &c : cases) {
		KTEST_CASE_EQ(t, c.name, hs->ops->set_attention_status(hs, 0), 0);
		slot->ctrl->slot_cap = c.power_controller ? saved_cap : saved_cap & ~PCI_EXP_SLTCAP_PCP;
		run_slot_event(slot, STATIC_STATE, INT_POWER_FAULT);
		slot->ctrl->slot_cap = saved_cap;
		u8 v = 0xee;
		KTEST_CASE_EQ(t, c.name, hs->ops->get_attention_status(hs, &v), 0);
		KTEST_CASE_EQ(t, c.name, v, c.want_attention);
	}
	hs->ops->set_attention_status(hs, 0);
	pci_dev_put(port);
}

/* The attention indicator of the hot-plug port's slot, as the slot operations set and read it. */
void attention_indicator(struct ktest *t)
{
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = nullptr;
	if (port->subordinate) {
		struct pci_slot *slot;
		list_for_each_entry(slot, &port->subordinate->slots, list)
			if (slot->hotplug)
				hs = slot->hotplug;
	}
	pci_dev_put(port);
	KTEST_ASSERT(t, hs);
	KTEST_ASSERT(t, hs->ops->get_attention_status && hs->ops->set_attention_status);
	u8 saved = 0;
	KTEST_ASSERT(t, hs->ops->get_attention_status(hs, &saved) == 0);
	struct Step {
		const char *name;
		u8 set;
		u8 want;
	};
	static const Step steps[] = {
		{"on", 1, 1}, {"blinking", 2, 2}, {"off", 0, 0}, {"on again", 1, 1}, {"a value without meaning", 7, 1},
	};
	for (const Step &st : steps) {
		u8 v = 0xee;
		KTEST_CASE_EQ(t, st.name, hs->ops->set_attention_status(hs, st.set), 0);
		KTEST_CASE_EQ(t, st.name, hs->ops->get_attention_status(hs, &v), 0);
		KTEST_CASE_EQ(t, st.name, v, st.want);
	}
	hs->ops->set_attention_status(hs, saved > 2 ? 0 : saved);
}


/*
 * A port whose indicators user space drives: bound again with the flag
 * set, its slot hands both indicators' control fields through unchanged
 * instead of the attention states.
 */
void user_driven_indicators(struct ktest *t)
{
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	u16 saved_ctl = 0;
	pcie_capability_read_word(port, PCI_EXP_SLTCTL, &saved_ctl);
	device_release_driver(&port->dev);
	port->hotplug_user_indicators = true;
	KTEST_EXPECT_EQ(t, device_attach(&port->dev), 1);
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_EXPECT(t, hs != nullptr);
	if (hs && hs->ops->get_attention_status && hs->ops->set_attention_status) {
		static const u8 values[] = {0x0, 0x5, 0xa, 0xf, 0x6};
		for (u8 v : values) {
			u8 got = 0xee;
			KTEST_EXPECT_EQ(t, hs->ops->set_attention_status(hs, v), 0);
			KTEST_EXPECT_EQ(t, hs->ops->get_attention_status(hs, &got), 0);
			KTEST_EXPECT_EQ(t, got, v);
			u16 ctl = 0;
			pcie_capability_read_word(port, PCI_EXP_SLTCTL, &ctl);
			KTEST_EXPECT_EQ(t, (ctl & (PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_PIC)) >> 6, v);
		}
		/* Beyond the four bits: only they are written. */
		u8 got = 0;
		hs->ops->set_attention_status(hs, 0x35);
		hs->ops->get_attention_status(hs, &got);
		KTEST_EXPECT_EQ(t, got, 0x5);
		hs->ops->set_attention_status(hs, static_cast<u8>((saved_ctl & (PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_PIC)) >> 6));
	} else {
		KTEST_EXPECT(t, false);
	}
	device_release_driver(&port->dev);
	port->hotplug_user_indicators = false;
	KTEST_EXPECT_EQ(t, device_attach(&port->dev), 1);
	hs = port_hotplug_slot(port);
	KTEST_EXPECT(t, hs != nullptr);
	pci_dev_put(port);
}

/*
 * A card in a hot-plug port whose functions were removed, switched on
 * again through the slot (the slot's power controller set aside, as the
 * emulated slot gives a card up when its power goes): once the link has
 * trained, the secondary bus carries the speed it trained at.
 */
void reenable_records_link_speed(struct ktest *t)
{
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 hot-plug root port in this boot (the suite's own boot has one)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	struct pci_bus *bus = port->subordinate;
	KTEST_ASSERT(t, hs && hs->private_ && bus && hs->ops->enable_slot);
	KTEST_ASSERT(t, !list_empty(&bus->devices));
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	pci_lock_rescan_remove();
	while (!list_empty(&bus->devices))
		pci_stop_and_remove_bus_device(list_last_entry(&bus->devices, struct pci_dev, bus_list));
	pci_unlock_rescan_remove();
	const u32 saved_cap = slot->ctrl->slot_cap;
	slot->ctrl->slot_cap &= ~PCI_EXP_SLTCAP_PCP;
	bus->cur_bus_speed = static_cast<unsigned char>(PCI_SPEED_UNKNOWN);
	KTEST_EXPECT_EQ(t, hs->ops->enable_slot(hs), 0);
	slot->ctrl->slot_cap = saved_cap;
	KTEST_EXPECT(t, !list_empty(&bus->devices));
	u16 lnksta = 0;
	pcie_capability_read_word(port, PCI_EXP_LNKSTA, &lnksta);
	struct Speed {
		u16 code;
		enum pci_bus_speed speed;
	};
	static const Speed speeds[] = {
		{1, PCIE_SPEED_2_5GT}, {2, PCIE_SPEED_5_0GT}, {3, PCIE_SPEED_8_0GT},
	};
	enum pci_bus_speed want = PCI_SPEED_UNKNOWN;
	for (const Speed &sp : speeds)
		if ((lnksta & 0xf) == sp.code)
			want = sp.speed;
	KTEST_EXPECT(t, want != PCI_SPEED_UNKNOWN);
	KTEST_EXPECT_EQ(t, static_cast<int>(bus->cur_bus_speed), static_cast<int>(want));
	pci_dev_put(port);
}

const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

/*
 * The polled hot-plug port (booted with "pciehp.pciehp_poll_mode=1"): each
 * poll re-arms the timer for the period the parameter names, 2 s when it
 * is out of 1..60; an unset period is rewritten to 2, one out of range is
 * left as written.
 */
void poll_period(struct ktest *t)
{
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 hot-plug root port in this boot (the suite's own boot has one)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->private_);
	struct pciehp::controller *ctrl = static_cast<struct pciehp::slot *>(hs->private_)->ctrl;
	if (!ctrl->poll_mode)
		KTEST_SKIP(t, "the hot-plug port is not polled (the suite's own boot polls it)");
	const struct kernel_param *kp = find_param("pciehp.pciehp_poll_time");
	KTEST_ASSERT(t, kp && kp->ops->set && kp->ops->get);
	struct Case {
		const char *set;
		const char *reads;
		unsigned int secs;
	};
	static const Case cases[] = {
		{"5", "5", 5}, {"60", "60", 60}, {"0", "2", 2}, {"61", "61", 2}, {"90", "90", 2}, {"-3", "-3", 2},
	};
	for (const Case &c : cases) {
		KTEST_CASE_EQ(t, c.set, kp->ops->set(c.set, kp), 0);
		/* A poll now: the routine re-arms the timer as it does every period. */
		mod_timer(&ctrl->poll_timer, jiffies);
		unsigned long start = jiffies;
		while (time_before_eq(ctrl->poll_timer.expires, start) && time_before(jiffies, start + HZ))
			msleep(1);
		const unsigned long left = ctrl->poll_timer.expires - jiffies;
		KTEST_CASE_EQ(t, c.set, left <= c.secs * HZ && left + HZ / 2 >= c.secs * HZ, true);
		char buf[16] = {};
		KTEST_CASE_EQ(t, c.set, kp->ops->get(buf, kp) > 0, true);
		KTEST_CASE_EQ(t, c.set, strncmp(buf, c.reads, strlen(c.reads)) == 0 && (buf[strlen(c.reads)] == '\n' ||
							  buf[strlen(c.reads)] == '\0'), true);
	}
	kp->ops->set("2", kp);
	pci_dev_put(port);
}

} // namespace

KTEST_SUITE(pci_portdrv, KTEST_CASE(runtime_pm_by_port_kind), KTEST_CASE(service_devices_pm),
	    KTEST_CASE(slot_events_while_switching), KTEST_CASE(power_fault_indicators),
	    KTEST_CASE(attention_indicator), KTEST_CASE(user_driven_indicators));
KTEST_SUITE(pci_portdrv_slot, KTEST_CASE(reenable_records_link_speed));
KTEST_SUITE(pci_portdrv_poll, KTEST_CASE(poll_period));
