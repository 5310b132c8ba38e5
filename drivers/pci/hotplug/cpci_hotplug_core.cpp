/*
 * The CompactPCI hot-swap core: one hot-plug slot per device number of a
 * controller's bus, a thread woken by ENUM# (or polling for it) that
 * configures inserted boards and reports extraction requests, and the
 * slot operations through which user space powers a board off.
 */
#include "cpci_hotplug.h"
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/kthread.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>

int cpci_debug;

#define cpci_dbg(fmt, ...)                                                   \
	do {                                                                 \
		if (cpci_debug)                                              \
			pr_debug("%s: " fmt, "cpci_hotplug", ##__VA_ARGS__); \
	} while (0)
#define cpci_err(fmt, ...) pr_err("%s: " fmt, "cpci_hotplug", ##__VA_ARGS__)
#define cpci_warn(fmt, ...) pr_warn("%s: " fmt, "cpci_hotplug", ##__VA_ARGS__)

namespace {

DECLARE_RWSEM(list_rwsem);
LIST_HEAD(slot_list);
int slots;
atomic_t extracting = ATOMIC_INIT(0);
struct cpci_hp_controller *controller;
struct task_struct *cpci_thread;
int thread_finished;
/* Set by the interrupt for the event thread, which may be busy when it comes. */
atomic_t enum_pending = ATOMIC_INIT(0);

const char *slot_name(struct slot *slot)
{
	return hotplug_slot_name(slot->hotplug_slot);
}

int update_latch_status(struct hotplug_slot *hotplug_slot, u8 value)
{
	struct hotplug_slot_info info = *hotplug_slot->info;
	info.latch_status = value;
	return pci_hp_change_slot_info(hotplug_slot, &info);
}

int update_adapter_status(struct hotplug_slot *hotplug_slot, u8 value)
{
	struct hotplug_slot_info info = *hotplug_slot->info;
	info.adapter_status = value;
	return pci_hp_change_slot_info(hotplug_slot, &info);
}

int enable_slot(struct hotplug_slot *hotplug_slot)
{
	auto *slot = static_cast<struct slot *>(hotplug_slot->private_);
	cpci_dbg("%s - physical_slot = %s\n", __func__, slot_name(slot));
	if (controller->ops->set_power)
		return controller->ops->set_power(slot, 1);
	return 0;
}

int disable_slot(struct hotplug_slot *hotplug_slot)
{
	auto *slot = static_cast<struct slot *>(hotplug_slot->private_);
	int retval = 0;
	down_write(&list_rwsem);
	cpci_dbg("%s - unconfiguring slot %s\n", __func__, slot_name(slot));
	retval = cpci_unconfigure_slot(slot);
	if (retval) {
		cpci_err("%s - could not unconfigure slot %s\n", __func__, slot_name(slot));
		goto out;
	}
	cpci_dbg("%s - finished unconfiguring slot %s\n", __func__, slot_name(slot));
	if (cpci_clear_ext(slot)) {
		cpci_err("%s - could not clear EXT for slot %s\n", __func__, slot_name(slot));
		retval = -ENODEV;
		goto out;
	}
	cpci_led_on(slot);
	if (controller->ops->set_power) {
		retval = controller->ops->set_power(slot, 0);
		if (retval)
			goto out;
	}
	if (update_adapter_status(slot->hotplug_slot, 0))
		cpci_warn("failure to update adapter file\n");
	if (slot->extracting) {
		slot->extracting = 0;
		atomic_dec(&extracting);
	}
out:
	up_write(&list_rwsem);
	return retval;
}

u8 cpci_get_power_status(struct slot *slot)
{
	return controller->ops->get_power ? controller->ops->get_power(slot) : 1;
}

int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = cpci_get_power_status(static_cast<struct slot *>(hotplug_slot->private_));
	return 0;
}

int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = cpci_get_attention_status(static_cast<struct slot *>(hotplug_slot->private_));
	return 0;
}

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
	return cpci_set_attention_status(static_cast<struct slot *>(hotplug_slot->private_), status);
}

int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = hotplug_slot->info->adapter_status;
	return 0;
}

int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
	*value = hotplug_slot->info->latch_status;
	return 0;
}

struct hotplug_slot_ops cpci_hotplug_slot_ops = {
	.owner = nullptr,
	.mod_name = nullptr,
	.enable_slot = enable_slot,
	.disable_slot = disable_slot,
	.set_attention_status = set_attention_status,
	.hardware_test = nullptr,
	.get_power_status = get_power_status,
	.get_attention_status = get_attention_status,
	.get_latch_status = get_latch_status,
	.get_adapter_status = get_adapter_status,
	.reset_slot = nullptr,
};

void release_slot(struct hotplug_slot *hotplug_slot)
{
	auto *slot = static_cast<struct slot *>(hotplug_slot->private_);
	kfree(slot->hotplug_slot->info);
	kfree(slot->hotplug_slot);
	pci_dev_put(slot->dev);
	kfree(slot);
}

/* Clears what boards inserted before the start left behind; picks up boards already there. */
int init_slots(bool clear_ins)
{
	down_read(&list_rwsem);
	if (!slots) {
		up_read(&list_rwsem);
		return -1;
	}
	struct slot *slot;
	list_for_each_entry(slot, &slot_list, slot_list) {
		cpci_dbg("%s - looking at slot %s\n", __func__, slot_name(slot));
		if (clear_ins && cpci_check_and_clear_ins(slot))
			cpci_dbg("%s - cleared INS for slot %s\n", __func__, slot_name(slot));
		struct pci_dev *dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->number, 0));
		if (dev) {
			if (update_adapter_status(slot->hotplug_slot, 1))
				cpci_warn("failure to update adapter file\n");
			if (update_latch_status(slot->hotplug_slot, 1))
				cpci_warn("failure to update latch file\n");
			pci_dev_put(slot->dev);
			slot->dev = dev;
		}
	}
	up_read(&list_rwsem);
	return 0;
}

} // namespace

/* Exposed for the in-kernel tests, which run a check without a thread. */
extern "C" int check_slots(void)
{
	int extracted = 0, inserted = 0;
	if (!slots) {
		cpci_err("no slots registered, shutting down\n");
		return -1;
	}
	down_read(&list_rwsem);
	struct slot *slot;
	list_for_each_entry(slot, &slot_list, slot_list) {
		cpci_dbg("%s - looking at slot %s\n", __func__, slot_name(slot));
		if (cpci_check_and_clear_ins(slot)) {
			/* A board that raised INS again is counted, not configured twice. */
			if (slot->dev) {
				cpci_warn("slot %s already inserted\n", slot_name(slot));
				inserted++;
				continue;
			}
			cpci_dbg("%s - slot %s inserted\n", __func__, slot_name(slot));
			cpci_dbg("%s - slot %s HS_CSR (1) = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
			if (cpci_configure_slot(slot)) {
				cpci_err("%s - could not configure slot %s\n", __func__, slot_name(slot));
				continue;
			}
			cpci_dbg("%s - slot %s HS_CSR (2) = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
			if (update_latch_status(slot->hotplug_slot, 1))
				cpci_warn("failure to update latch file\n");
			if (update_adapter_status(slot->hotplug_slot, 1))
				cpci_warn("failure to update adapter file\n");
			cpci_led_off(slot);
			cpci_dbg("%s - slot %s HS_CSR (3) = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
			inserted++;
		} else if (cpci_check_ext(slot)) {
			cpci_dbg("%s - slot %s extracted\n", __func__, slot_name(slot));
			cpci_dbg("%s - slot %s HS_CSR = %04x\n", __func__, slot_name(slot), cpci_get_hs_csr(slot));
			if (!slot->extracting) {
				if (update_latch_status(slot->hotplug_slot, 0))
					cpci_warn("failure to update latch file\n");
				slot->extracting = 1;
				atomic_inc(&extracting);
			}
			extracted++;
		} else if (slot->extracting) {
			if (cpci_get_hs_csr(slot) == 0xffff) {
				/* Pulled without the handshake. */
				cpci_err("card in slot %s was improperly removed\n", slot_name(slot));
				if (update_adapter_status(slot->hotplug_slot, 0))
					cpci_warn("failure to update adapter file\n");
				slot->extracting = 0;
				atomic_dec(&extracting);
			}
		}
	}
	up_read(&list_rwsem);
	cpci_dbg("inserted=%d, extracted=%d, extracting=%d\n", inserted, extracted, atomic_read(&extracting));
	if (inserted || extracted)
		return extracted;
	if (!atomic_read(&extracting)) {
		cpci_err("cannot find ENUM# source, shutting down\n");
		return -1;
	}
	return 0;
}

namespace {

/* Runs slot checks until nothing is being extracted; false when the thread must end. */
bool check_until_quiet(void)
{
	do {
		int rc = check_slots();
		if (rc > 0) {
			/* Give user space time to power the slot off. */
			msleep(500);
		} else if (rc < 0) {
			cpci_dbg("%s - error checking slots\n", __func__);
			thread_finished = 1;
			return false;
		}
	} while (atomic_read(&extracting) && !kthread_should_stop());
	return true;
}

irqreturn_t cpci_hp_intr(int, void *data)
{
	cpci_dbg("entered cpci_hp_intr\n");
	if ((controller->irq_flags & IRQ_REQ_SHARED) && !controller->ops->check_irq(controller->dev_id)) {
		cpci_dbg("exited cpci_hp_intr, not our interrupt\n");
		return IRQ_NONE;
	}
	/* ENUM# stays masked until the thread has handled every event. */
	controller->ops->disable_irq();
	atomic_set(&enum_pending, 1);
	/*
	 * Before the start and after a stop there is no thread (a shared line
	 * may still call here): ENUM# stays masked until the start unmasks it.
	 */
	struct task_struct *thread = READ_ONCE(cpci_thread);
	if (thread)
		wake_up_process(thread);
	return IRQ_HANDLED;
}

int event_thread(void *)
{
	cpci_dbg("%s - event thread started\n", __func__);
	while (true) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		/*
		 * ENUM# may fire while this thread still runs, such as the moment
		 * it is unmasked below: the wake-up then finds the thread awake and
		 * only the flag, read after the state is set, keeps the event.
		 */
		if (!atomic_xchg(&enum_pending, 0)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		if (!check_until_quiet())
			return 0;
		if (kthread_should_stop())
			break;
		cpci_dbg("%s - re-enabling irq\n", __func__);
		controller->ops->enable_irq();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* Without an ENUM# interrupt: the controller is asked every 100 ms. */
int poll_thread(void *)
{
	while (true) {
		if (kthread_should_stop() || signal_pending(current))
			break;
		if (controller->ops->query_enum() && !check_until_quiet())
			return 0;
		if (kthread_should_stop() || signal_pending(current))
			break;
		msleep(100);
	}
	return 0;
}

void cpci_stop_thread(void)
{
	struct task_struct *thread = cpci_thread;
	/* A handler that found the thread is waited for before the thread goes. */
	WRITE_ONCE(cpci_thread, nullptr);
	if (thread) {
		if (controller && controller->irq)
			synchronize_irq(controller->irq);
		kthread_stop(thread);
		put_task_struct(thread);
	}
	thread_finished = 1;
}

/*
 * The thread ends by itself when a check fails, and a thread that has
 * exited is freed: the reference taken here keeps its record for the stop
 * that may still come.
 */
int cpci_start_thread(void)
{
	/* One that ended by itself is let go before another starts. */
	if (cpci_thread)
		cpci_stop_thread();
	/* An interrupt that came after the last stop is not an event for the new thread. */
	atomic_set(&enum_pending, 0);
	struct task_struct *thread = controller->irq ? kthread_create(event_thread, nullptr, "cpci_hp_eventd")
						     : kthread_create(poll_thread, nullptr, "cpci_hp_polld");
	if (IS_ERR(thread)) {
		cpci_err("Can't start up our thread\n");
		return static_cast<int>(PTR_ERR(thread));
	}
	get_task_struct(thread);
	thread_finished = 0;
	/* Only a thread that can be woken is shown to the interrupt handler. */
	WRITE_ONCE(cpci_thread, thread);
	wake_up_process(thread);
	return 0;
}

bool first_start = true;

/*
 * Unlinks and uncounts the first slot of bus (of any bus when null); null
 * when none is left. The slot is deregistered after the lock is dropped:
 * deregistering waits for the writers of the slot's files, and a write of
 * 0 to "power" waits for this lock in disable_slot.
 */
struct slot *unlink_next_slot(struct pci_bus *bus)
{
	struct slot *slot, *found = nullptr;
	down_write(&list_rwsem);
	list_for_each_entry(slot, &slot_list, slot_list)
		if (!bus || slot->bus == bus) {
			found = slot;
			break;
		}
	if (found) {
		list_del(&found->slot_list);
		slots--;
	}
	up_write(&list_rwsem);
	return found;
}

} // namespace

extern "C" {

int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last)
{
	if (!controller || !bus)
		return -ENODEV;
	for (int i = first; i <= last; ++i) {
		auto *slot = static_cast<struct slot *>(kzalloc(sizeof(struct slot), GFP_KERNEL));
		auto *hs = static_cast<struct hotplug_slot *>(kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL));
		auto *info = static_cast<struct hotplug_slot_info *>(kzalloc(sizeof(struct hotplug_slot_info), GFP_KERNEL));
		if (!slot || !hs || !info) {
			kfree(info);
			kfree(hs);
			kfree(slot);
			return -ENOMEM;
		}
		slot->bus = bus;
		slot->number = static_cast<u8>(i);
		slot->devfn = PCI_DEVFN(i, 0);
		char name[8];
		snprintf(name, sizeof(name), "%02x:%02x", bus->number, i);
		hs->private_ = slot;
		hs->release = release_slot;
		hs->ops = &cpci_hotplug_slot_ops;
		hs->info = info;
		slot->hotplug_slot = hs;
		cpci_dbg("initializing slot %s\n", name);
		info->power_status = cpci_get_power_status(slot);
		info->attention_status = cpci_get_attention_status(slot);
		cpci_dbg("registering slot %s\n", name);
		int status = pci_hp_register(hs, bus, i, name);
		if (status) {
			cpci_err("pci_hp_register failed with error %d\n", status);
			kfree(info);
			kfree(hs);
			kfree(slot);
			return status;
		}
		cpci_dbg("slot registered with name: %s\n", slot_name(slot));
		down_write(&list_rwsem);
		list_add(&slot->slot_list, &slot_list);
		slots++;
		up_write(&list_rwsem);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_register_bus);

int cpci_hp_unregister_bus(struct pci_bus *bus)
{
	int status = 0;
	down_read(&list_rwsem);
	bool none = !slots;
	up_read(&list_rwsem);
	if (none)
		return -1;
	while (struct slot *slot = unlink_next_slot(bus)) {
		cpci_dbg("deregistering slot %s\n", slot_name(slot));
		status = pci_hp_deregister(slot->hotplug_slot);
		if (status) {
			cpci_err("pci_hp_deregister failed with error %d\n", status);
			break;
		}
	}
	return status;
}
EXPORT_SYMBOL_GPL(cpci_hp_unregister_bus);

int cpci_hp_register_controller(struct cpci_hp_controller *new_controller)
{
	if (controller)
		return -1;
	if (!new_controller || !new_controller->ops)
		return -EINVAL;
	if (new_controller->irq) {
		if (!(new_controller->ops->enable_irq && new_controller->ops->disable_irq))
			return -EINVAL;
		if (request_irq(new_controller->irq, cpci_hp_intr, new_controller->irq_flags, "cpci_hotplug",
				new_controller->dev_id)) {
			cpci_err("Can't get irq %d for the hotplug cPCI controller\n", new_controller->irq);
			return -ENODEV;
		}
		cpci_dbg("%s - acquired controller irq %d\n", __func__, new_controller->irq);
	}
	controller = new_controller;
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_register_controller);

int cpci_hp_unregister_controller(struct cpci_hp_controller *old_controller)
{
	if (!controller)
		return -ENODEV;
	/* A thread that ended by itself is only let go. */
	cpci_stop_thread();
	if (controller->irq)
		free_irq(controller->irq, controller->dev_id);
	(void)old_controller;
	while (struct slot *slot = unlink_next_slot(nullptr))
		pci_hp_deregister(slot->hotplug_slot);
	/* Only now: until its files were gone, a slot's operations asked the controller. */
	controller = nullptr;
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_unregister_controller);

int cpci_hp_start(void)
{
	if (!controller || list_empty(&slot_list))
		return -ENODEV;
	if (init_slots(first_start))
		return -1;
	first_start = false;
	int status = cpci_start_thread();
	if (status)
		return status;
	if (controller->irq)
		controller->ops->enable_irq();
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_start);

int cpci_hp_stop(void)
{
	if (!controller)
		return -ENODEV;
	if (controller->irq) {
		cpci_dbg("%s - disabling irq\n", __func__);
		controller->ops->disable_irq();
	}
	cpci_stop_thread();
	return 0;
}
EXPORT_SYMBOL_GPL(cpci_hp_stop);

int cpci_hotplug_init(int debug)
{
	cpci_debug = debug;
	return 0;
}

} // extern "C"
