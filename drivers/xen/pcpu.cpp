/*
 * The machine's physical processors, as the hypervisor reports them, for the
 * initial domain: devices xen_cpu<N> of the system bus "xen_cpu" with an
 * "online" file that asks the hypervisor to bring the processor up or down,
 * kept in step whenever the hypervisor signals a change.
 */
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/pcpu.h>
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/workqueue.h>

#undef pr_fmt
// Keeps a list of records, one per processor the hypervisor reports as present, and shows them as
// devices with a writable online file. A state-change interrupt or a hotplug call schedules one
// work item, whose pass under xen_pcpu_lock queries the processors by number and then creates,
// updates or removes records. A write to the online file just sends a request to the hypervisor;
// the recorded state follows at a later pass. The lookup by ACPI id asks the hypervisor directly
// and uses neither the list nor the lock.
#define pr_fmt(fmt) "xen_cpu: " fmt

// The embedded device's reference count decides how long the record lives, so once device_register
// has been called the record must go through its release and not a direct kfree. The flags are
// those of the last pass, not a live reading.
struct pcpu {
	struct list_head list;
	struct device dev;
	u32 cpu_id;
	u32 flags;
};

static struct bus_type xen_pcpu_subsys = {
	.name = "xen_cpu",
	.dev_name = "xen_cpu",
};

// Held across a whole pass, so two passes cannot interleave. It has to be a sleeping lock, because
// a pass allocates with GFP_KERNEL and registers devices.
static DEFINE_MUTEX(xen_pcpu_lock);
static LIST_HEAD(xen_pcpus);

static int xen_pcpu_down(u32 cpu_id)
{
	struct xen_platform_op op = {};
	op.cmd = XENPF_cpu_offline;
	op.interface_version = XENPF_INTERFACE_VERSION;
	// The command's arguments lie in the padding of the operation's union, so they are written
	// through a cast to the type that belongs to this command.
	reinterpret_cast<struct xenpf_cpu_ol *>(op.u.pad)->cpuid = cpu_id;
	return (int)HYPERVISOR_platform_op(&op);
}

static int xen_pcpu_up(u32 cpu_id)
{
	struct xen_platform_op op = {};
	op.cmd = XENPF_cpu_online;
	op.interface_version = XENPF_INTERFACE_VERSION;
	reinterpret_cast<struct xenpf_cpu_ol *>(op.u.pad)->cpuid = cpu_id;
	return (int)HYPERVISOR_platform_op(&op);
}

static ssize_t show_online(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pcpu *cpu = container_of(dev, struct pcpu, dev);
	// The double negation turns the masked bit into 0 or 1, whatever its position in the flags.
	return sprintf(buf, "%u\n", !!(cpu->flags & XEN_PCPU_FLAGS_ONLINE));
}

static ssize_t store_online(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t count)
{
	struct pcpu *pcpu = container_of(dev, struct pcpu, dev);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	unsigned long long val;
	// Base 0 lets the prefix choose the radix, so "1" and "0x1" both mean up. A number such as 2
	// parses but is refused by the switch below.
	if (kstrtoull(buf, 0, &val) < 0)
		return -EINVAL;

	ssize_t ret;
	switch (val) {
	case 0:
		ret = xen_pcpu_down(pcpu->cpu_id);
		break;
	case 1:
		ret = xen_pcpu_up(pcpu->cpu_id);
		break;
	default:
		ret = -EINVAL;
	}
	// A successful write must report its whole length as consumed, or the writer would send the
	// rest again. Negative results go back as the error.
	if (ret >= 0)
		ret = (ssize_t)count;
	return ret;
}
static DEVICE_ATTR(online, 0644, show_online, store_online);

static struct attribute *pcpu_dev_attrs[] = { &dev_attr_online.attr, nullptr };

static umode_t pcpu_dev_is_visible(struct kobject *kobj, struct attribute *attr, int idx)
{
	// The id is the processor number that register_pcpu stored before registration. A mode of 0
	// leaves the file out altogether, so xen_cpu0 has no online file while xen_cpu1 has one with
	// mode 0644.
	struct device *dev = kobj_to_dev(kobj);
	/* The boot processor cannot be taken down. */
	return dev->id ? attr->mode : 0;
}

static const struct attribute_group pcpu_dev_group = {
	.is_visible = pcpu_dev_is_visible,
	.attrs = pcpu_dev_attrs,
};

static const struct attribute_group *pcpu_dev_groups[] = { &pcpu_dev_group, nullptr };

static bool xen_pcpu_online(u32 flags)
{
	return !!(flags & XEN_PCPU_FLAGS_ONLINE);
}

static void pcpu_online_status(struct xenpf_pcpuinfo *info, struct pcpu *pcpu)
{
	// An event is raised just on a change between recorded and reported state, so repeated passes
	// stay silent. The flag is updated before the event, so that a listener reading the online
	// file finds the new state.
	if (xen_pcpu_online(info->flags) && !xen_pcpu_online(pcpu->flags)) {
		/* The processor came up. */
		pcpu->flags |= XEN_PCPU_FLAGS_ONLINE;
		kobject_uevent(&pcpu->dev.kobj, KOBJ_ONLINE);
	} else if (!xen_pcpu_online(info->flags) && xen_pcpu_online(pcpu->flags)) {
		/* The processor went down. */
		pcpu->flags &= ~XEN_PCPU_FLAGS_ONLINE;
		kobject_uevent(&pcpu->dev.kobj, KOBJ_OFFLINE);
	}
}

// Runs under xen_pcpu_lock, taken by xen_sync_pcpus, since the walk would break if the list
// changed beneath it.
static struct pcpu *get_pcpu(u32 cpu_id)
{
	struct pcpu *pcpu;
	list_for_each_entry(pcpu, &xen_pcpus, list)
		if (pcpu->cpu_id == cpu_id)
			return pcpu;
	return nullptr;
}

static void pcpu_release(struct device *dev)
{
	struct pcpu *pcpu = container_of(dev, struct pcpu, dev);
	// Unlinking comes before the free, as the list node lies inside the record.
	list_del(&pcpu->list);
	kfree(pcpu);
}

static void unregister_and_remove_pcpu(struct pcpu *pcpu)
{
	// Null is accepted because sync_pcpu may find a processor absent that never had a record.
	if (!pcpu)
		return;
	/* The release unlinks and frees the record. */
	device_unregister(&pcpu->dev);
}

// Takes over the record: on failure it is already unlinked and its reference dropped, so the
// caller must not touch it again. The id, release and groups are set before device_register, which
// creates the files and may need the release.
static int register_pcpu(struct pcpu *pcpu)
{
	struct device *dev = &pcpu->dev;
	dev->bus = &xen_pcpu_subsys;
	dev->id = pcpu->cpu_id;
	dev->release = pcpu_release;
	dev->groups = pcpu_dev_groups;
	int err = dev_set_name(dev, "xen_cpu%u", pcpu->cpu_id);
	if (err) {
		/* Never registered: the record goes without its release. */
		list_del(&pcpu->list);
		kfree(pcpu);
		return err;
	}
	err = device_register(dev);
	if (err) {
		// After device_register has run, even a failure leaves a reference to drop. Dropping it
		// calls pcpu_release, which does the unlinking and freeing.
		put_device(dev);
		return err;
	}
	return 0;
}

// Returns a record or an error pointer, never null, so callers test with IS_ERR.
static struct pcpu *create_and_register_pcpu(struct xenpf_pcpuinfo *info)
{
	if (info->flags & XEN_PCPU_FLAGS_INVALID)
		return static_cast<struct pcpu *>(ERR_PTR(-ENODEV));

	struct pcpu *pcpu = static_cast<struct pcpu *>(kzalloc(sizeof(*pcpu), GFP_KERNEL));
	if (!pcpu)
		return static_cast<struct pcpu *>(ERR_PTR(-ENOMEM));

	INIT_LIST_HEAD(&pcpu->list);
	pcpu->cpu_id = info->xen_cpuid;
	// Starting from the reported flags means a processor that is already online raises no online
	// event at its first pass.
	pcpu->flags = info->flags;

	/* Listed first: a failed registration's release unlinks it again. */
	list_add_tail(&pcpu->list, &xen_pcpus);

	int err = register_pcpu(pcpu);
	if (err) {
		// The number is read from info, because the record no longer belongs to this function.
		pr_warn("Failed to register pcpu%u\n", info->xen_cpuid);
		return static_cast<struct pcpu *>(ERR_PTR(-ENOENT));
	}
	return pcpu;
}

/* Caller holds xen_pcpu_lock. */
static int sync_pcpu(u32 cpu, u32 *max_cpu)
{
	struct xen_platform_op op = {};
	op.cmd = XENPF_get_cpuinfo;
	op.interface_version = XENPF_INTERFACE_VERSION;
	auto *info = reinterpret_cast<struct xenpf_pcpuinfo *>(op.u.pad);
	info->xen_cpuid = cpu;
	int ret = (int)HYPERVISOR_platform_op(&op);
	if (ret)
		return ret;

	// Taken before the presence check, so that a gap in the numbering still tells the pass how far
	// to go.
	if (max_cpu)
		*max_cpu = info->max_present;

	struct pcpu *pcpu = get_pcpu(cpu);

	/* A processor no longer present goes. */
	if (info->flags & XEN_PCPU_FLAGS_INVALID) {
		unregister_and_remove_pcpu(pcpu);
		return 0;
	}

	if (!pcpu) {
		pcpu = create_and_register_pcpu(info);
		if (IS_ERR(pcpu))
			return -ENODEV;
	} else {
		pcpu_online_status(info, pcpu);
	}
	return 0;
}

extern "C" int xen_sync_pcpus(void)
{
	// Both start at 0, so processor 0 is queried first and its answer sets the real bound. With a
	// max_present of 3 the loop queries 0, 1, 2 and 3.
	u32 cpu = 0, max_cpu = 0;
	int err = 0;

	mutex_lock(&xen_pcpu_lock);
	while (!err && cpu <= max_cpu) {
		err = sync_pcpu(cpu, &max_cpu);
		cpu++;
	}
	if (err) {
		struct pcpu *pcpu, *tmp;
		// One failed query or creation drops the whole list rather than leave a partial picture.
		// The safe walk is needed because unregistering may free the current node.
		list_for_each_entry_safe(pcpu, tmp, &xen_pcpus, list)
			unregister_and_remove_pcpu(pcpu);
	}
	mutex_unlock(&xen_pcpu_lock);
	return err;
}

static void xen_pcpu_work_fn(struct work_struct *work)
{
	(void)xen_sync_pcpus();
}
static DECLARE_WORK(xen_pcpu_work, xen_pcpu_work_fn);

static irqreturn_t xen_pcpu_interrupt(int irq, void *dev_id)
{
	// The pass sleeps, which an interrupt handler may not do, so it is left to the work queue.
	schedule_work(&xen_pcpu_work);
	return IRQ_HANDLED;
}

/* After a processor was hot-added through ACPI. */
extern "C" void xen_pcpu_hotplug_sync(void)
{
	schedule_work(&xen_pcpu_work);
}
EXPORT_SYMBOL_GPL(xen_pcpu_hotplug_sync);

/* The hypervisor's number of the processor with this ACPI id, or -ENODEV. */
extern "C" int xen_pcpu_id(u32 acpi_id)
{
	// The bound begins at 0 and only grows as answers arrive. A failed query is skipped, but if
	// processor 0 fails the bound stays 0 and the search ends with -ENODEV.
	u32 cpu_id = 0, max_id = 0;
	while (cpu_id <= max_id) {
		struct xen_platform_op op = {};
		op.cmd = XENPF_get_cpuinfo;
		op.interface_version = XENPF_INTERFACE_VERSION;
		auto *info = reinterpret_cast<struct xenpf_pcpuinfo *>(op.u.pad);
		info->xen_cpuid = cpu_id;
		if (HYPERVISOR_platform_op(&op)) {
			cpu_id++;
			continue;
		}
		if (info->acpi_id == acpi_id)
			return (int)cpu_id;
		if (info->max_present > max_id)
			max_id = info->max_present;
		cpu_id++;
	}
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(xen_pcpu_id);

extern "C" int xen_pcpu_init(void)
{
	if (!xen_initial_domain())
		return -ENODEV;

	int irq = bind_virq_to_irqhandler(VIRQ_PCPU_STATE, 0, xen_pcpu_interrupt, 0, "xen-pcpu",
					  nullptr);
	if (irq < 0) {
		pr_warn("Failed to bind pcpu virq\n");
		return irq;
	}

	int ret = subsys_system_register(&xen_pcpu_subsys, nullptr);
	if (ret) {
		pr_warn("Failed to register pcpu subsys\n");
		goto err1;
	}

	ret = xen_sync_pcpus();
	if (ret) {
		pr_warn("Failed to sync pcpu info\n");
		goto err2;
	}
	return 0;

err2:
	// A failed pass has already unregistered its devices, so the bus is given up after them and
	// the interrupt last.
	bus_unregister(&xen_pcpu_subsys);
err1:
	unbind_from_irqhandler((unsigned int)irq, nullptr);
	return ret;
}
arch_initcall(xen_pcpu_init);
