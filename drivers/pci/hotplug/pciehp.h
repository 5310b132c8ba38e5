/*
 * The native hotplug driver's slot and controller records, shared with the
 * suite that drives slot events on q35's hot-plug root ports.
 */
#pragma once
#include <varno/pcieport.h>
#include <varno/pci_hotplug.h>
#include <varno/mutex.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

namespace pciehp {

enum slot_event {
	INT_PRESENCE_ON = 1,
	INT_PRESENCE_OFF = 2,
	INT_POWER_FAULT = 3,
	INT_BUTTON_PRESS = 4,
	INT_LINK_UP = 5,
	INT_LINK_DOWN = 6,
};

enum slot_state : u8 {
	STATIC_STATE = 0,
	BLINKINGON_STATE = 1,
	BLINKINGOFF_STATE = 2,
	POWERON_STATE = 3,
	POWEROFF_STATE = 4,
};

struct controller;

struct slot {
	u8 state;
	struct controller *ctrl;
	struct delayed_work work; /* the button's 5 s grace */
	struct mutex lock;
	struct mutex hotplug_lock;
	struct workqueue_struct *wq;
	struct hotplug_slot *hotplug_slot; /* as the hotplug core knows it */
	char name[24]; /* the slot's PCI slot name once registered (made unique there), its number before */
};

struct controller {
	struct mutex ctrl_lock;
	struct pcie_device *pcie;
	struct slot *slot;
	wait_queue_head_t queue;
	u32 slot_cap;
	u16 slot_ctrl;
	unsigned long cmd_started;
	unsigned int cmd_busy;
	unsigned int link_active_reporting;
	unsigned int notification_enabled;
	unsigned int power_fault_detected;
	unsigned int poll_mode;        /* events come from poll_timer, not an interrupt */
	struct timer_list poll_timer;
};

/* The slot's work queue, locks and button work, for the controller given; -ENOMEM without a queue. */
int pciehp_init_slot_work(struct slot *slot, struct controller *ctrl, unsigned int psn);

/* Runs what the slot's queue holds, cancels the button's grace and destroys the queue. */
void pciehp_stop_slot_work(struct slot *slot);

/* Queues a slot event for the slot's work queue; safe in interrupt context. */
void pciehp_queue_interrupt_event(struct slot *p_slot, u32 event_type);

} // namespace pciehp
