/*
 * The "pcieport" driver's power management on q35's root ports: a port
 * without hot-plug enters run-time power management with a 100 ms
 * autosuspend delay, a hot-plug port never does; either may sleep only
 * when the core let it go to D3. Its error-recovery votes from the
 * service drivers below a port, its steps on made-up ports (slot reset
 * after a frozen channel, the early resume's PME status), the bridges it
 * takes, and "pcie_ports=".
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
#include "fake_pci_tree_ktest.h"
#include <varno/init.h>
#include <varno/slab.h>
#include "../../drivers/pci/pcie/aer/aerdrv.h"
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
 * Link, presence and button events on the empty, unpowered hot-plug
 * port's slot, by the state the slot is in (with the button's grace
 * armed where the state has one). A card that comes or goes always
 * queues the request for it; so does a link change from a static slot or
 * one waiting out a button press, whose grace it cancels. While the slot
 * is being switched, a link change in the direction under way is dropped
 * and one against it queued. Every request queued runs and is refused by
 * the empty slot ("No adapter", "Already disabled"), leaving it static. A
 * button press on a static slot starts the grace, a second one cancels it,
 * one while switching is ignored.
 */
void slot_events_by_state(struct ktest *t)
{
	using namespace pciehp;
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->private_);
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	KTEST_ASSERT(t, list_empty(&port->subordinate->devices));
	KTEST_ASSERT(t, slot->ctrl->slot_cap & PCI_EXP_SLTCAP_PCP);
	u8 powered = 1;
	KTEST_ASSERT(t, hs->ops->get_power_status(hs, &powered) == 0 && !powered);
	struct Case {
		const char *name;
		u8 state;
		u32 event;
		const char *msg; /* after "Slot(<name>)" */
		u8 state_after;
		bool pending_after; /* the button's grace still armed */
	};
	static const Case cases[] = {
		{"card in, static", STATIC_STATE, INT_PRESENCE_ON, ": No adapter", STATIC_STATE, false},
		{"card pulled, static", STATIC_STATE, INT_PRESENCE_OFF, ": Already disabled", STATIC_STATE, false},
		{"link up, static", STATIC_STATE, INT_LINK_UP, ": No adapter", STATIC_STATE, false},
		{"link down, static", STATIC_STATE, INT_LINK_DOWN, ": Already disabled", STATIC_STATE, false},
		{"link down while blinking on", BLINKINGON_STATE, INT_LINK_DOWN, ": Already disabled", STATIC_STATE,
		 false},
		{"link up while blinking off", BLINKINGOFF_STATE, INT_LINK_UP, ": No adapter", STATIC_STATE, false},
		{"card in while powering on", POWERON_STATE, INT_PRESENCE_ON, ": No adapter", STATIC_STATE, false},
		{"card pulled while powering on", POWERON_STATE, INT_PRESENCE_OFF, ": Already disabled", STATIC_STATE,
		 false},
		{"card pulled while powering off", POWEROFF_STATE, INT_PRESENCE_OFF, ": Already disabled",
		 STATIC_STATE, false},
		{"link up while powering on", POWERON_STATE, INT_LINK_UP, ": Link Up event ignored; already powering on",
		 POWERON_STATE, false},
		{"link down while powering on", POWERON_STATE, INT_LINK_DOWN,
		 ": Link Down event queued; currently getting powered on", STATIC_STATE, false},
		{"link up while powering off", POWEROFF_STATE, INT_LINK_UP,
		 ": Link Up event queued; currently getting powered off", STATIC_STATE, false},
		{"link down while powering off", POWEROFF_STATE, INT_LINK_DOWN,
		 ": Link Down event ignored; already powering off", POWEROFF_STATE, false},
		{"button, static and unpowered", STATIC_STATE, INT_BUTTON_PRESS, " Powering on due to button press",
		 BLINKINGON_STATE, true},
		{"button while blinking on", BLINKINGON_STATE, INT_BUTTON_PRESS,
		 ": Action canceled due to button press", STATIC_STATE, false},
		{"button while blinking off", BLINKINGOFF_STATE, INT_BUTTON_PRESS,
		 ": Action canceled due to button press", STATIC_STATE, false},
		{"button while powering on", POWERON_STATE, INT_BUTTON_PRESS, ": Button ignored", POWERON_STATE, false},
		{"button while powering off", POWEROFF_STATE, INT_BUTTON_PRESS, ": Button ignored", POWEROFF_STATE,
		 false},
	};
	for (const Case &c : cases) {
		char want[96];
		snprintf(want, sizeof(want), "Slot(%s)%s", slot->name, c.msg);
		cancel_delayed_work_sync(&slot->work);
		if (c.state == BLINKINGON_STATE || c.state == BLINKINGOFF_STATE)
			queue_delayed_work(slot->wq, &slot->work, 5 * HZ);
		u64 seq = ktest_log::seq_now();
		run_slot_event(slot, c.state, c.event);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, want), true);
		KTEST_CASE_EQ(t, c.name, slot->state, c.state_after);
		KTEST_CASE_EQ(t, c.name, static_cast<bool>(delayed_work_pending(&slot->work)), c.pending_after);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, "Ignoring invalid state"), false);
	}
	cancel_delayed_work_sync(&slot->work);
	mutex_lock(&slot->lock);
	slot->state = STATIC_STATE;
	mutex_unlock(&slot->lock);
	hs->ops->set_attention_status(hs, 0);
	pci_dev_put(port);
}

/* Two items on a slot's queue: the first sleeps, the second notes whether the first had ended. */
struct QueueOrder {
	struct work_struct first, second;
	bool first_done;
	bool second_saw_first_done;
	static void run_first(struct work_struct *w)
	{
		auto *q = container_of(w, QueueOrder, first);
		msleep(200);
		WRITE_ONCE(q->first_done, true);
	}
	static void run_second(struct work_struct *w)
	{
		auto *q = container_of(w, QueueOrder, second);
		q->second_saw_first_done = READ_ONCE(q->first_done);
	}
};

/*
 * The slot's events and the power requests they queue run one at a time
 * in the order queued: a request behind one that sleeps (a power-off
 * waiting for the slot to settle) waits for it, so a card pulled and
 * pushed back in is disabled before it is enabled again.
 */
void slot_queue_one_at_a_time(struct ktest *t)
{
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->private_);
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	auto *q = static_cast<QueueOrder *>(kzalloc(sizeof(QueueOrder), GFP_KERNEL));
	KTEST_ASSERT(t, q);
	INIT_WORK(&q->first, QueueOrder::run_first);
	INIT_WORK(&q->second, QueueOrder::run_second);
	queue_work(slot->wq, &q->first);
	queue_work(slot->wq, &q->second);
	flush_workqueue(slot->wq);
	KTEST_EXPECT(t, q->first_done);
	KTEST_EXPECT(t, q->second_saw_first_done);
	kfree(q);
	pci_dev_put(port);
}

/*
 * User requests through the empty, unpowered slot's operations, by the
 * slot's state: refused with -ENODEV while another request is pending or
 * under way (and in a state that does not exist), run at once from the
 * static state or from the button's grace for the same direction, whose
 * timer they cancel. Run, they end static with the result of the switch.
 */
void user_requests_by_state(struct ktest *t)
{
	using namespace pciehp;
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->private_ && hs->ops->enable_slot && hs->ops->disable_slot);
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	KTEST_ASSERT(t, list_empty(&port->subordinate->devices));
	struct Case {
		const char *name;
		u8 state;
		bool enable;
		const char *msg; /* after "Slot(<name>)" */
		int ret;
		u8 state_after;
	};
	static const Case cases[] = {
		{"enable, static", STATIC_STATE, true, ": No adapter", -ENODEV, STATIC_STATE},
		{"enable while blinking on", BLINKINGON_STATE, true, ": No adapter", -ENODEV, STATIC_STATE},
		{"enable while blinking off", BLINKINGOFF_STATE, true, ": Already enabled", -ENODEV, BLINKINGOFF_STATE},
		{"enable while powering on", POWERON_STATE, true, ": Already in powering on state", -ENODEV,
		 POWERON_STATE},
		{"enable while powering off", POWEROFF_STATE, true, ": Already enabled", -ENODEV, POWEROFF_STATE},
		{"enable in an invalid state", 7, true, ": Invalid state 0x7", -ENODEV, 7},
		{"disable, static", STATIC_STATE, false, ": Already disabled", -EINVAL, STATIC_STATE},
		{"disable while blinking off", BLINKINGOFF_STATE, false, ": Already disabled", -EINVAL, STATIC_STATE},
		{"disable while blinking on", BLINKINGON_STATE, false, ": Already disabled", -ENODEV, BLINKINGON_STATE},
		{"disable while powering on", POWERON_STATE, false, ": Already disabled", -ENODEV, POWERON_STATE},
		{"disable while powering off", POWEROFF_STATE, false, ": Already in powering off state", -ENODEV,
		 POWEROFF_STATE},
		{"disable in an invalid state", 7, false, ": Invalid state 0x7", -ENODEV, 7},
	};
	for (const Case &c : cases) {
		char want[96];
		snprintf(want, sizeof(want), "Slot(%s)%s", slot->name, c.msg);
		const bool grace = c.state == BLINKINGON_STATE || c.state == BLINKINGOFF_STATE;
		const bool runs = c.state == STATIC_STATE || c.state == (c.enable ? BLINKINGON_STATE : BLINKINGOFF_STATE);
		mutex_lock(&slot->lock);
		slot->state = c.state;
		if (grace)
			queue_delayed_work(slot->wq, &slot->work, 5 * HZ);
		mutex_unlock(&slot->lock);
		u64 seq = ktest_log::seq_now();
		int ret = c.enable ? hs->ops->enable_slot(hs) : hs->ops->disable_slot(hs);
		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, want), true);
		KTEST_CASE_EQ(t, c.name, slot->state, c.state_after);
		if (grace)
			KTEST_CASE_EQ(t, c.name, static_cast<bool>(delayed_work_pending(&slot->work)), !runs);
		cancel_delayed_work_sync(&slot->work);
	}
	mutex_lock(&slot->lock);
	slot->state = STATIC_STATE;
	mutex_unlock(&slot->lock);
	hs->ops->set_attention_status(hs, 0);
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

/*
 * The attention button of the powered slot with a card, pressed twice
 * 3 s apart: the first press starts the grace before the power-off with
 * the power indicator blinking, the second cancels it with the indicator
 * on again, and the card stays once the first grace would have ended.
 */
void button_pressed_twice(struct ktest *t)
{
	using namespace pciehp;
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 hot-plug root port in this boot (the suite's own boot has one)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	struct pci_bus *bus = port->subordinate;
	KTEST_ASSERT(t, hs && hs->private_ && bus && !list_empty(&bus->devices));
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	KTEST_ASSERT(t, (slot->ctrl->slot_cap & PCI_EXP_SLTCAP_PIP) && slot->state == STATIC_STATE);
	u8 powered = 0;
	KTEST_ASSERT(t, hs->ops->get_power_status(hs, &powered) == 0 && powered);
	char want[96];
	u16 ctl = 0;
	u64 seq = ktest_log::seq_now();
	pciehp_queue_interrupt_event(slot, INT_BUTTON_PRESS);
	flush_workqueue(slot->wq);
	snprintf(want, sizeof(want), "Slot(%s): Powering off due to button press", slot->name);
	KTEST_EXPECT(t, logged_since(seq, want));
	KTEST_EXPECT_EQ(t, slot->state, BLINKINGOFF_STATE);
	KTEST_EXPECT(t, delayed_work_pending(&slot->work));
	pcie_capability_read_word(port, PCI_EXP_SLTCTL, &ctl);
	KTEST_EXPECT_EQ(t, ctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_BLINK);
	msleep(3000);
	seq = ktest_log::seq_now();
	pciehp_queue_interrupt_event(slot, INT_BUTTON_PRESS);
	flush_workqueue(slot->wq);
	snprintf(want, sizeof(want), "Slot(%s): Action canceled due to button press", slot->name);
	KTEST_EXPECT(t, logged_since(seq, want));
	KTEST_EXPECT_EQ(t, slot->state, STATIC_STATE);
	KTEST_EXPECT(t, !delayed_work_pending(&slot->work));
	pcie_capability_read_word(port, PCI_EXP_SLTCTL, &ctl);
	KTEST_EXPECT_EQ(t, ctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_ON);
	msleep(2500);
	flush_workqueue(slot->wq);
	KTEST_EXPECT(t, !list_empty(&bus->devices));
	KTEST_EXPECT(t, hs->ops->get_power_status(hs, &powered) == 0 && powered);
	pci_dev_put(port);
}

/*
 * A hot-plug port whose memory window was given up while its slot was
 * empty: the card enabled again through the slot gets a window placed for
 * it, with its memory BAR inside.
 */
void enable_places_port_window(struct ktest *t)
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
	struct resource *win = &port->resource[PCI_BRIDGE_RESOURCES + 1];
	KTEST_ASSERT(t, (win->flags & IORESOURCE_MEM) && win->parent);
	const resource_size_t size = resource_size(win);
	KTEST_ASSERT(t, release_resource(win) == 0);
	win->start = 0;
	win->end = size - 1;
	const u32 saved_cap = slot->ctrl->slot_cap;
	slot->ctrl->slot_cap &= ~PCI_EXP_SLTCAP_PCP;
	KTEST_EXPECT_EQ(t, hs->ops->enable_slot(hs), 0);
	slot->ctrl->slot_cap = saved_cap;
	KTEST_EXPECT(t, win->parent != nullptr);
	struct pci_dev *card = pci_get_slot(bus, PCI_DEVFN(0, 0));
	KTEST_EXPECT(t, card != nullptr);
	if (card) {
		struct resource *bar = &card->resource[0];
		KTEST_EXPECT(t, (bar->flags & IORESOURCE_MEM) != 0);
		KTEST_EXPECT(t, bar->parent == win);
		pci_dev_put(card);
	}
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

/*
 * With "pciehp.pciehp_debug" set, the debug line of each Slot Control
 * command names the routine that issued it, with Slot Control's offset
 * and the command; a read names its reader.
 */
void command_debug_lines(struct ktest *t)
{
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->ops->set_attention_status && hs->ops->reset_slot);
	const struct kernel_param *kp = find_param("pciehp.pciehp_debug");
	KTEST_ASSERT(t, kp && kp->ops->set);
	auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
	KTEST_ASSERT(t, slot->ctrl->slot_cap & PCI_EXP_SLTCAP_ABP);
	struct Case {
		const char *name;
		int (*op)(struct hotplug_slot *hs);
		const char *who, *what; /* "<who>: SLOTCTRL <offset> <what>" */
	};
	static const Case cases[] = {
		{"attention on", [](struct hotplug_slot *h) { return h->ops->set_attention_status(h, 1); },
		 "pciehp_set_attention_status", "write cmd 40"},
		{"attention off", [](struct hotplug_slot *h) { return h->ops->set_attention_status(h, 0); },
		 "pciehp_set_attention_status", "write cmd c0"},
		{"slot reset masks the link events", [](struct hotplug_slot *h) { return h->ops->reset_slot(h, 0); },
		 "pciehp_reset_slot", "write cmd 0\n"},
		{"slot reset unmasks them", [](struct hotplug_slot *h) { return h->ops->reset_slot(h, 0); },
		 "pciehp_reset_slot", "write cmd 1000"},
		{"power read", [](struct hotplug_slot *h) { u8 v; return h->ops->get_power_status(h, &v); },
		 "pciehp_get_power_status", "value read"},
	};
	KTEST_ASSERT(t, kp->ops->set("1", kp) == 0);
	for (const Case &c : cases) {
		char want[96];
		snprintf(want, sizeof(want), "%s: SLOTCTRL %x %s", c.who, port->pcie_cap + PCI_EXP_SLTCTL, c.what);
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, c.op(hs), 0);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, want), true);
	}
	kp->ops->set("0", kp);
	pci_dev_put(port);
}


/*
 * The suite's boot has two hot-plug root ports of the same slot number
 * (QEMU numbers both 0): the slot registered second is "<number>-1" in
 * the slot directory, and its messages name it so, as they name the
 * other one by its number.
 */
void messages_name_the_slot_directory(struct ktest *t)
{
	/* The two hot-plug root ports are those of the suite's own boot. */
	if (!ktest_named("pci_portdrv"))
		KTEST_SKIP(t, "needs the root ports of its own boot: ktest=pci_portdrv");
	int seen = 0, renamed = 0;
	struct pci_dev *d = nullptr;
	while ((d = pci_get_class(PCI_CLASS_BRIDGE_PCI << 8, d))) {
		if (!pci_is_pcie(d) || pci_pcie_type(d) != PCI_EXP_TYPE_ROOT_PORT || !d->is_hotplug_bridge)
			continue;
		struct hotplug_slot *hs = port_hotplug_slot(d);
		if (!hs)
			continue;
		auto *slot = static_cast<struct pciehp::slot *>(hs->private_);
		const char *name = hotplug_slot_name(hs);
		char number[16], want[64];
		snprintf(number, sizeof(number), "%u", (slot->ctrl->slot_cap & PCI_EXP_SLTCAP_PSN) >> 19);
		renamed += strcmp(number, name) != 0;
		/* A button press QEMU reported at start-up may still be waiting out its grace. */
		cancel_delayed_work_sync(&slot->work);
		flush_workqueue(slot->wq);
		mutex_lock(&slot->lock);
		slot->state = pciehp::STATIC_STATE;
		mutex_unlock(&slot->lock);
		snprintf(want, sizeof(want), "Slot(%s): No adapter", name);
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, name, hs->ops->enable_slot(hs), -ENODEV);
		KTEST_CASE_EQ(t, name, logged_since(seq, want), true);
		seen++;
	}
	KTEST_EXPECT_EQ(t, seen, 2);
	KTEST_EXPECT_EQ(t, renamed, 1);
}

/* Holds a slot's ordered work queue for a moment, so that what is queued behind it waits. */
void hold_slot_queue(struct work_struct *)
{
	msleep(200);
}

/*
 * A slot going away while a button press is still queued: the press runs
 * while the queue is emptied and arms the button's 5 s grace. The grace
 * must be cancelled after that, or its timer fires on the freed slot. The
 * slot here is a record of the test's own, on the hot-plug port's service
 * device with no indicators and no power controller, so that only its
 * state and its grace change.
 */
void stopped_slot_keeps_no_grace(struct ktest *t)
{
	using namespace pciehp;
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	struct hotplug_slot *hs = port_hotplug_slot(port);
	KTEST_ASSERT(t, hs && hs->private_);
	struct controller *real = static_cast<struct slot *>(hs->private_)->ctrl;
	auto *ctrl = static_cast<struct controller *>(kzalloc(sizeof(struct controller), GFP_KERNEL));
	auto *slot = static_cast<struct slot *>(kzalloc(sizeof(struct slot), GFP_KERNEL));
	KTEST_ASSERT(t, ctrl && slot);
	ctrl->pcie = real->pcie;
	mutex_init(&ctrl->ctrl_lock);
	init_waitqueue_head(&ctrl->queue);
	KTEST_ASSERT(t, pciehp_init_slot_work(slot, ctrl, 999) == 0);
	ctrl->slot = slot;
	u8 powered = 1;
	KTEST_ASSERT(t, hs->ops->get_power_status(hs, &powered) == 0 && !powered);

	struct work_struct hold;
	INIT_WORK(&hold, hold_slot_queue);
	queue_work(slot->wq, &hold);
	pciehp_queue_interrupt_event(slot, INT_BUTTON_PRESS);
	pciehp_stop_slot_work(slot);
	KTEST_EXPECT_EQ(t, slot->state, BLINKINGON_STATE);
	KTEST_EXPECT_EQ(t, static_cast<bool>(timer_pending(&slot->work.timer)), false);
	KTEST_EXPECT_EQ(t, static_cast<bool>(delayed_work_pending(&slot->work)), false);
	/* Never to fire on the queue that is gone, or on the record freed below. */
	del_timer_sync(&slot->work.timer);
	kfree(slot);
	kfree(ctrl);
	pci_dev_put(port);
}

/* The "pcieport" driver, bound or not to anything in this boot. */
struct pci_driver *port_driver()
{
	struct device_driver *drv = driver_find("pcieport", &pci_bus_type);
	return drv ? container_of(drv, struct pci_driver, driver) : nullptr;
}

/* What the service drivers below a port answer in error recovery, and what they were asked. */
struct Answers {
	pci_ers_result_t first, rest; /* the first child asked, and every later one */
	int calls, resumes;
	struct pci_dev *port_seen;
	pci_channel_state_t state_seen;
};
Answers *answers;

pci_ers_result_t answer(struct pci_dev *port)
{
	answers->port_seen = port;
	return answers->calls++ ? answers->rest : answers->first;
}
pci_ers_result_t answer_detected(struct pci_dev *port, pci_channel_state_t state)
{
	answers->state_seen = state;
	return answer(port);
}
void answer_resume(struct pci_dev *port)
{
	answers->port_seen = port;
	answers->resumes++;
}
const struct pci_error_handlers answering_handlers = {
	.error_detected = answer_detected,
	.mmio_enabled = answer,
	.slot_reset = answer,
	.resume = answer_resume,
};

/* The service drivers bound below a port, with their own error handlers put aside. */
struct ServiceDrivers {
	struct pcie_port_service_driver *drv[PCIE_PORT_DEVICE_MAXSERVICES];
	const struct pci_error_handlers *saved[PCIE_PORT_DEVICE_MAXSERVICES];
	int n;
};

int collect_service_driver(struct device *dev, void *data)
{
	auto *sd = static_cast<ServiceDrivers *>(data);
	if (dev->bus != &pcie_port_bus_type || !dev->driver || sd->n == PCIE_PORT_DEVICE_MAXSERVICES)
		return 0;
	sd->drv[sd->n++] = to_service_driver(dev->driver);
	return 0;
}

/*
 * The hot-plug root port's vote in error recovery, its service drivers
 * answering: the first child asked gives one answer, the others another.
 * A "no AER driver" answer wins whatever the others say; "none" leaves
 * the starting vote (can recover for a detected error, recovered after).
 */
void error_votes_through_services(struct ktest *t)
{
	struct pci_dev *port = root_port(true);
	if (!port)
		KTEST_SKIP(t, "no q35 root ports in this boot (the suite's own boot has them)");
	const struct pci_error_handlers *err = port->dev.driver
						     ? container_of(port->dev.driver, struct pci_driver, driver)->err_handler
						     : nullptr;
	KTEST_ASSERT(t, err && err->error_detected && err->mmio_enabled && err->slot_reset && err->resume);
	auto *sd = static_cast<ServiceDrivers *>(kzalloc(sizeof(ServiceDrivers), GFP_KERNEL));
	answers = static_cast<Answers *>(kzalloc(sizeof(Answers), GFP_KERNEL));
	KTEST_ASSERT(t, sd && answers);
	device_for_each_child(&port->dev, sd, collect_service_driver);
	KTEST_ASSERT(t, sd->n >= 2);
	constexpr pci_ers_result_t NONE = PCI_ERS_RESULT_NONE, CAN = PCI_ERS_RESULT_CAN_RECOVER,
				   RESET = PCI_ERS_RESULT_NEED_RESET, DISC = PCI_ERS_RESULT_DISCONNECT,
				   REC = PCI_ERS_RESULT_RECOVERED, NOAER = PCI_ERS_RESULT_NO_AER_DRIVER;
	struct Case {
		const char *name;
		pci_ers_result_t first, rest;
		pci_ers_result_t want_detected, want_after; /* after: mmio enabled and slot reset */
	};
	static const Case cases[] = {
		{"all answer none", NONE, NONE, CAN, REC},
		{"no AER driver first, then need reset", NOAER, RESET, NOAER, NOAER},
		{"need reset first, then no AER driver", RESET, NOAER, NOAER, NOAER},
		{"disconnect, then need reset", DISC, RESET, RESET, RESET},
		{"need reset, then disconnect", RESET, DISC, RESET, RESET},
		{"disconnect, then recovered", DISC, REC, DISC, DISC},
		{"none, then disconnect", NONE, DISC, DISC, DISC},
		{"can recover, then none", CAN, NONE, CAN, CAN},
	};
	for (int i = 0; i < sd->n; i++) {
		sd->saved[i] = sd->drv[i]->err_handler;
		sd->drv[i]->err_handler = &answering_handlers;
	}
	for (const Case &c : cases) {
		*answers = {c.first, c.rest, 0, 0, nullptr, pci_channel_io_normal};
		KTEST_CASE_EQ(t, c.name, err->error_detected(port, pci_channel_io_frozen), c.want_detected);
		KTEST_CASE_EQ(t, c.name, answers->calls, sd->n);
		KTEST_CASE_EQ(t, c.name, answers->state_seen, pci_channel_io_frozen);
		KTEST_CASE_EQ(t, c.name, answers->port_seen, port);
		answers->calls = 0;
		KTEST_CASE_EQ(t, c.name, err->mmio_enabled(port), c.want_after);
		answers->calls = 0;
		KTEST_CASE_EQ(t, c.name, err->slot_reset(port), c.want_after);
		err->resume(port);
		KTEST_CASE_EQ(t, c.name, answers->resumes, sd->n);
	}
	for (int i = 0; i < sd->n; i++)
		sd->drv[i]->err_handler = sd->saved[i];
	kfree(answers);
	answers = nullptr;
	kfree(sd);
	pci_dev_put(port);
}

constexpr int EXP = 0x40, AER = 0x100;

/* A made-up PCI Express port of the given type, with error reporting and a root status register. */
int add_port(FakeTree *t, unsigned int devfn, int type, u8 secondary)
{
	int f = t->add_bridge(-1, devfn, 0, secondary, secondary);
	/* Windows closed: nothing to claim, so enabling it cannot fail. */
	t->put(f, PCI_IO_BASE, 0x00f0, 2);
	t->put(f, PCI_MEMORY_BASE, 0x0000fff0, 4);
	t->put(f, PCI_PREF_MEMORY_BASE, 0x0000fff0, 4);
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (type << 4 | 2) << 16), 4);
	t->set_wmask(f, EXP + PCI_EXP_DEVCTL, 0xffff);
	t->put(f, AER, PCI_EXT_CAP_ID_ERR | 1u << 16, 4);
	t->set_wmask(f, PCI_INTERRUPT_LINE, 0xff);
	t->put(f, EXP + PCI_EXP_RTSTA, PCI_EXP_RTSTA_PME, 4);
	t->set_w1c(f, EXP + PCI_EXP_RTSTA, PCI_EXP_RTSTA_PME);
	return f;
}

/*
 * The port driver's steps on made-up ports bound to nothing: with no
 * service below, error recovery votes "can recover" and then
 * "recovered"; a slot reset after a frozen channel brings the saved
 * configuration back, the port enabled and mastering, and error
 * reporting on; the early resume clears a root port's stale PME status
 * and leaves a switch port's register alone; the driver takes plain
 * PCI-to-PCI bridges only.
 */
void port_steps_without_services(struct ktest *t)
{
	struct pci_driver *drv = port_driver();
	KTEST_ASSERT(t, drv && drv->err_handler && drv->driver.pm && drv->driver.pm->resume_noirq);
	const struct pci_error_handlers *err = drv->err_handler;
	struct Case {
		const char *name;
		int type;
		pci_channel_state_t state;
		bool restored, pme_cleared;
	};
	static const Case cases[] = {
		{"root port, frozen", PCI_EXP_TYPE_ROOT_PORT, pci_channel_io_frozen, true, true},
		{"root port, normal", PCI_EXP_TYPE_ROOT_PORT, pci_channel_io_normal, false, true},
		{"downstream port, frozen", PCI_EXP_TYPE_DOWNSTREAM, pci_channel_io_frozen, true, false},
		{"upstream port, failed for good", PCI_EXP_TYPE_UPSTREAM, pci_channel_io_perm_failure, false, false},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int f = add_port(s.t, PCI_DEVFN(1, 0), c.type, 1);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *port = s.dev(0, PCI_DEVFN(1, 0));
		KTEST_ASSERT(t, port && port->aer_cap);
		s.t->put(f, PCI_INTERRUPT_LINE, 0x0b, 1);
		pci_save_state(port);
		/* Lost in the error: what the slot reset has to bring back. */
		s.t->put(f, PCI_INTERRUPT_LINE, 0xff, 1);
		s.t->put(f, EXP + PCI_EXP_DEVCTL, 0, 2);
		s.t->put(f, PCI_COMMAND, 0, 2);
		port->error_state = c.state;
		KTEST_CASE_EQ(t, c.name, err->error_detected(port, c.state), PCI_ERS_RESULT_CAN_RECOVER);
		KTEST_CASE_EQ(t, c.name, err->mmio_enabled(port), PCI_ERS_RESULT_RECOVERED);
		KTEST_CASE_EQ(t, c.name, err->slot_reset(port), PCI_ERS_RESULT_RECOVERED);
		err->resume(port);
		KTEST_CASE_EQ(t, c.name, s.t->fn[f].cfg[PCI_INTERRUPT_LINE], c.restored ? 0x0b : 0xff);
		KTEST_CASE_EQ(t, c.name, !!(s.t->get32(f, PCI_COMMAND) & PCI_COMMAND_MASTER), c.restored);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, EXP + PCI_EXP_DEVCTL) & PCI_EXP_AER_FLAGS,
			      c.restored ? static_cast<u32>(PCI_EXP_AER_FLAGS) : 0u);
		if (pci_is_enabled(port))
			pci_disable_device(port);
		port->error_state = pci_channel_io_normal;
		KTEST_CASE_EQ(t, c.name, drv->driver.pm->resume_noirq(&port->dev), 0);
		KTEST_CASE_EQ(t, c.name, s.t->get32(f, EXP + PCI_EXP_RTSTA) & PCI_EXP_RTSTA_PME,
			      c.pme_cleared ? 0u : static_cast<u32>(PCI_EXP_RTSTA_PME));
	}

	struct Id {
		const char *name;
		u32 class_;
		bool bound;
	};
	static const Id ids[] = {
		{"PCI-to-PCI bridge", 0x060400, true},
		{"subtractive-decode bridge", 0x060401, false},
		{"host bridge", 0x060000, false},
		{"CardBus bridge", 0x060700, false},
	};
	auto *d = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	KTEST_ASSERT(t, d);
	d->vendor = 0x1b36;
	d->device = 0x000c;
	for (const Id &id : ids) {
		d->class_ = id.class_;
		KTEST_CASE_EQ(t, id.name, pci_match_id(drv->id_table, d) != nullptr, id.bound);
	}
	kfree(d);
}

/* "pcie_ports=": which of the two flags each value sets; a value it does not know changes nothing. */
void ports_boot_option(struct ktest *t)
{
	const struct obs_kernel_param *p = __setup_start;
	while (p < __setup_end && strcmp(p->str, "pcie_ports="))
		p++;
	KTEST_ASSERT(t, p < __setup_end);
	struct Case {
		const char *value;
		bool disabled_before, auto_before;
		bool want_disabled, want_auto;
	};
	static const Case cases[] = {
		{"compat", false, true, true, true},
		{"compatible", false, false, true, false},
		{"native", true, true, false, false},
		{"auto", true, false, false, true},
		{"automatic", false, false, false, true},
		{"nativ", false, true, false, true},
		{"", true, false, true, false},
	};
	const bool saved_disabled = pcie_ports_disabled, saved_auto = pcie_ports_auto;
	for (const Case &c : cases) {
		char buf[16];
		strscpy(buf, c.value, sizeof(buf));
		pcie_ports_disabled = c.disabled_before;
		pcie_ports_auto = c.auto_before;
		const int ret = p->setup_func(buf);
		const bool got_disabled = pcie_ports_disabled, got_auto = pcie_ports_auto;
		pcie_ports_disabled = saved_disabled;
		pcie_ports_auto = saved_auto;
		KTEST_CASE_EQ(t, c.value, ret, 1);
		KTEST_CASE_EQ(t, c.value, got_disabled, c.want_disabled);
		KTEST_CASE_EQ(t, c.value, got_auto, c.want_auto);
	}
}
} // namespace

KTEST_SUITE(pci_portdrv, KTEST_CASE(runtime_pm_by_port_kind), KTEST_CASE(service_devices_pm),
	    KTEST_CASE(slot_events_by_state), KTEST_CASE(slot_queue_one_at_a_time), KTEST_CASE(user_requests_by_state), KTEST_CASE(power_fault_indicators),
	    KTEST_CASE(attention_indicator), KTEST_CASE(user_driven_indicators), KTEST_CASE(command_debug_lines), KTEST_CASE(messages_name_the_slot_directory),
	    KTEST_CASE(stopped_slot_keeps_no_grace),
	    KTEST_CASE(error_votes_through_services),
	    KTEST_CASE(port_steps_without_services), KTEST_CASE(ports_boot_option));
KTEST_SUITE(pci_portdrv_slot, KTEST_CASE(button_pressed_twice), KTEST_CASE(reenable_records_link_speed), KTEST_CASE(enable_places_port_window));
KTEST_SUITE(pci_portdrv_poll, KTEST_CASE(poll_period));
