/*
 * Aggregation of PM quality-of-service requests: a constraint set keeps its
 * requests in a priority list sorted by value and one effective value (the
 * minimum, maximum or sum); a flags set keeps the OR of its requests.
 */
#include <varno/pm_qos.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/miscdevice.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/trace_events_power.h>

// Merges competing requests into one value per set and tells listeners when that value changes.
// Kernel callers go through the pm_qos_*_request() functions, which pick a class from pm_qos_array
// and end in pm_qos_update_target(); user space reaches the same functions through one misc device
// per class. Lists change under pm_qos_lock, while pm_qos_read_value() reads the published result
// without it. Flags sets use the same lock but have no notifiers. A request must be added before
// it is updated or removed, and its delayed work is cancelled before either.
DEFINE_TRACE(pm_qos_add_request);
DEFINE_TRACE(pm_qos_update_request);
DEFINE_TRACE(pm_qos_remove_request);
DEFINE_TRACE(pm_qos_update_request_timeout);
DEFINE_TRACE(pm_qos_update_target);
DEFINE_TRACE(pm_qos_update_flags);

/* Guards every constraint set's list and effective value. */
static DEFINE_SPINLOCK(pm_qos_lock);

// Call with pm_qos_lock held, as the list is walked here. The list is sorted by ascending value,
// so the extremes are its two ends: with requests 20, 50 and 100, PM_QOS_MIN gives 20, PM_QOS_MAX
// 100 and PM_QOS_SUM 170.
static s32 pm_qos_get_value(struct pm_qos_constraints *c)
{
	struct plist_node *node;
	s32 total = 0;

	// An empty list has no first or last node to read, so this test must precede the switch.
	if (plist_head_empty(&c->list))
		return c->no_constraint_value;
	switch (c->type) {
	case PM_QOS_MIN:
		return plist_first(&c->list)->prio;
	case PM_QOS_MAX:
		return plist_last(&c->list)->prio;
	case PM_QOS_SUM:
		plist_for_each(node, &c->list)
			total += node->prio;
		return total;
	default:
		return PM_QOS_DEFAULT_VALUE;
	}
}

extern "C" s32 pm_qos_read_value(struct pm_qos_constraints *c)
{
	// Pairs with the WRITE_ONCE() in pm_qos_update_target(), so a reader without the lock sees
	// either the old or the new value whole.
	return READ_ONCE(c->target_value);
}

// Returns 1 if the effective value changed and 0 if not; value is ignored on removal. In a
// PM_QOS_MIN set holding 20 and 50, changing 50 to 30 leaves 20 in effect and returns 0. Removing
// the 20 then makes it 30, calls the notifiers with 30 and returns 1.
extern "C" int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node,
				    enum pm_qos_req_action action, int value)
{
	int prev_value, curr_value, new_value;

	spin_lock(&pm_qos_lock);
	prev_value = pm_qos_get_value(c);
	// The sentinel is replaced by the set's own default here, so the list sorts and sums real
	// values.
	new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;

	switch (action) {
	case PM_QOS_REMOVE_REQ:
		plist_del(node, &c->list);
		break;
	case PM_QOS_UPDATE_REQ:
		/* Re-sorted by taking it out and putting it back with the new value. */
		plist_del(node, &c->list);
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	case PM_QOS_ADD_REQ:
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	}
	curr_value = pm_qos_get_value(c);
	WRITE_ONCE(c->target_value, curr_value);
	spin_unlock(&pm_qos_lock);

	trace_pm_qos_update_target(action, prev_value, curr_value);
	if (prev_value == curr_value)
		return 0;
	// Called after the spinlock is dropped, because callbacks on a blocking chain may sleep. A set
	// may have no chain at all.
	if (c->notifiers)
		blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, nullptr);
	return 1;
}

/* The OR of every request's flags but skip's. */
static s32 pm_qos_flags_or(struct pm_qos_flags *pqf, struct pm_qos_flags_request *skip)
{
	struct pm_qos_flags_request *req;
	s32 val = 0;

	// A null skip matches no entry, so all requests are included.
	list_for_each_entry(req, &pqf->list, node)
		if (req != skip)
			val |= req->flags;
	return val;
}

// Returns whether the effective flags changed. With requests 1 and 2 the effective value is 3;
// updating the second to 1 makes it 1 and returns true, and removing either one after that returns
// false.
extern "C" bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
				    enum pm_qos_req_action action, s32 val)
{
	s32 prev_value, curr_value;

	spin_lock(&pm_qos_lock);
	prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	/*
	 * Readers (a device's flags query) hold only the device's lock: the
	 * list and the effective flags never show a request taken out for an
	 * update, so an update is done in place and the new OR stored at once.
	 */
	switch (action) {
	case PM_QOS_REMOVE_REQ:
		// The OR without this request is stored while the request is still linked, then the
		// request is unlinked; val plays no part.
		WRITE_ONCE(pqf->effective_flags, pm_qos_flags_or(pqf, req));
		list_del(&req->node);
		break;
	case PM_QOS_UPDATE_REQ:
		WRITE_ONCE(req->flags, val);
		// Recomputed in full, because an update can clear bits that no other request holds.
		WRITE_ONCE(pqf->effective_flags, pm_qos_flags_or(pqf, nullptr));
		break;
	case PM_QOS_ADD_REQ:
		req->flags = val;
		// A new request can only set bits, so ORing it into the current value is enough and the
		// list need not be walked.
		WRITE_ONCE(pqf->effective_flags, pqf->effective_flags | val);
		INIT_LIST_HEAD(&req->node);
		list_add_tail(&req->node, &pqf->list);
		break;
	}
	curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	spin_unlock(&pm_qos_lock);
	trace_pm_qos_update_flags(action, prev_value, curr_value);
	return prev_value != curr_value;
}

/* ---- system-wide classes ---- */

namespace {

// Ties a class's constraint set to the name and misc device that user space sees. The device part
// is filled in by pm_qos_power_init().
struct pm_qos_object {
	struct pm_qos_constraints *constraints;
	struct miscdevice pm_qos_power_miscdev;
	const char *name;
};

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);
BLOCKING_NOTIFIER_HEAD(memory_bandwidth_notifier);

/* A class's constraints: default, no-constraint and initial target are one value. */
#define PM_QOS_CLASS_CONSTRAINTS(name, value, kind, chain)                                        \
	constinit struct pm_qos_constraints name = {                                               \
		.list = PLIST_HEAD_INIT(name.list),                                                \
		.target_value = (value),                                                           \
		.default_value = (value),                                                          \
		.no_constraint_value = (value),                                                    \
		.type = (kind),                                                                    \
		.notifiers = &(chain),                                                             \
	}

// Latency classes take the minimum, so the strictest request wins.
PM_QOS_CLASS_CONSTRAINTS(cpu_dma_constraints, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, PM_QOS_MIN, cpu_dma_lat_notifier);
PM_QOS_CLASS_CONSTRAINTS(network_lat_constraints, PM_QOS_NETWORK_LAT_DEFAULT_VALUE, PM_QOS_MIN, network_lat_notifier);
PM_QOS_CLASS_CONSTRAINTS(network_tput_constraints, PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE, PM_QOS_MAX,
			 network_throughput_notifier);
// Bandwidth requests add up, since each user needs its share on top of the others.
PM_QOS_CLASS_CONSTRAINTS(memory_bw_constraints, PM_QOS_MEMORY_BANDWIDTH_DEFAULT_VALUE, PM_QOS_SUM,
			 memory_bandwidth_notifier);

// Fills slot 0 so that a class number can index the array directly. Its constraints pointer is
// null, which is why the loops over classes start at PM_QOS_CPU_DMA_LATENCY.
constinit struct pm_qos_object null_pm_qos = {};
constinit struct pm_qos_object cpu_dma_pm_qos = { .constraints = &cpu_dma_constraints, .name = "cpu_dma_latency" };
constinit struct pm_qos_object network_lat_pm_qos = { .constraints = &network_lat_constraints,
						      .name = "network_latency" };
constinit struct pm_qos_object network_throughput_pm_qos = { .constraints = &network_tput_constraints,
							     .name = "network_throughput" };
constinit struct pm_qos_object memory_bandwidth_pm_qos = { .constraints = &memory_bw_constraints,
							   .name = "memory_bandwidth" };

// The position is the class number, so the order must follow the class constants.
constinit struct pm_qos_object *const pm_qos_array[PM_QOS_NUM_CLASSES] = {
	&null_pm_qos, &cpu_dma_pm_qos, &network_lat_pm_qos, &network_throughput_pm_qos, &memory_bandwidth_pm_qos,
};

// Leaves the delayed work alone because pm_qos_work_fn() calls it from that very work, where a
// synchronous cancel would wait for itself. Callers outside the work cancel first. An unchanged
// value skips the lock and the re-sort.
void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
	trace_pm_qos_update_request(req->pm_qos_class, new_value);
	if (new_value != req->node.prio)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
				     new_value);
}

/* A time-limited request falls back to the class default when its time is up. */
void pm_qos_work_fn(struct work_struct *work)
{
	struct pm_qos_request *req = container_of(to_delayed_work(work), struct pm_qos_request, work);

	__pm_qos_update_request(req, PM_QOS_DEFAULT_VALUE);
}

} // namespace

extern "C" int pm_qos_request(int pm_qos_class)
{
	return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints);
}
EXPORT_SYMBOL_GPL(pm_qos_request);

// The request stays owned by the caller and must live until it is removed, since its node is
// linked into the class list. It must start out zeroed, or the active check may take it for one
// already added.
extern "C" void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value)
{
	if (!req)
		return;
	if (pm_qos_request_active(req)) {
		WARN(1, "pm_qos_add_request() called for already added request\n");
		return;
	}
	req->pm_qos_class = pm_qos_class;
	// Set up even for a request without a time limit, because update and remove cancel this work
	// unconditionally.
	INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
	trace_pm_qos_add_request(pm_qos_class, value);
	pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}
EXPORT_SYMBOL_GPL(pm_qos_add_request);

extern "C" void pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		WARN(1, "pm_qos_update_request() called for unknown object\n");
		return;
	}
	// Without this, a time-out left from an earlier call would later replace the new value with
	// the default. The cancel may wait for a running work item, so the caller must be able to
	// sleep.
	cancel_delayed_work_sync(&req->work);
	__pm_qos_update_request(req, new_value);
}
EXPORT_SYMBOL_GPL(pm_qos_update_request);

extern "C" void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us)
{
	if (!req)
		return;
	if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__))
		return;
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_update_request_timeout(req->pm_qos_class, new_value, timeout_us);
	if (new_value != req->node.prio)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
				     new_value);
	// Scheduled even when the value did not change, so a repeated call restarts the period: asking
	// for 50 again halfway through gives 50 a full new time-out.
	schedule_delayed_work(&req->work, usecs_to_jiffies((unsigned int)timeout_us));
}

extern "C" void pm_qos_remove_request(struct pm_qos_request *req)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		WARN(1, "pm_qos_remove_request() called for unknown object\n");
		return;
	}
	// Must finish before the node is unlinked and the record cleared; pm_qos_power_release() frees
	// the request right after this returns, and a late work item would then touch freed memory.
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_remove_request(req->pm_qos_class, PM_QOS_DEFAULT_VALUE);
	pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
			     PM_QOS_DEFAULT_VALUE);
	// Makes the request inactive, so a second removal is caught by the check above and the record
	// can be added again.
	memset(req, 0, sizeof(*req));
}
EXPORT_SYMBOL_GPL(pm_qos_remove_request);

// The block hears later changes of the class's effective value, passed as the event number; the
// current value is not reported on registration.
extern "C" int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_add_notifier);

extern "C" int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_remove_notifier);

/* ---- the classes' character devices and debugfs files ---- */

namespace {

// Minors are assigned at registration, so the class has to be found by search. -1 means no class
// has this minor, and the open then fails with -EPERM.
int find_pm_qos_object_by_minor(int minor)
{
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++)
		if (minor == pm_qos_array[i]->pm_qos_power_miscdev.minor)
			return i;
	return -1;
}

/* An opener holds one request, at the class default until it writes. */
int pm_qos_power_open(struct inode *inode, struct file *filp)
{
	const int pm_qos_class = find_pm_qos_object_by_minor((int)MINOR(inode->i_rdev));

	if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY)
		return -EPERM;
	auto *req = static_cast<struct pm_qos_request *>(kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
	// Read, write and release find the opener's request through this pointer.
	filp->private_data = req;
	return 0;
}

int pm_qos_power_release(struct inode *inode, struct file *filp)
{
	auto *req = static_cast<struct pm_qos_request *>(filp->private_data);

	(void)inode;
	// Closing the file ends the request, so a process must keep it open for as long as it wants
	// its constraint to hold.
	pm_qos_remove_request(req);
	kfree(req);
	return 0;
}

ssize_t pm_qos_power_read(struct file *filp, char __user *buf, size_t count, loff_t *f_pos)
{
	auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
	s32 value;

	if (!req || !pm_qos_request_active(req))
		return -EINVAL;
	{
		// The guard's scope ends before the copy to user space, which may fault and sleep and so
		// must not run under a spinlock. The value returned is the class's effective one, not the
		// opener's own request.
		SpinLock guard(pm_qos_lock);
		value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
	}
	return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

/* Four bytes are one binary value; anything else is a hexadecimal number in text. */
ssize_t pm_qos_power_write(struct file *filp, const char __user *buf, size_t count, loff_t *f_pos)
{
	s32 value;

	(void)f_pos;
	// The length alone decides the format. "14\n" is three bytes and is parsed as hexadecimal 20,
	// while the four characters "0064" are taken as the raw bytes of an s32.
	if (count == sizeof(s32)) {
		if (copy_from_user(&value, buf, sizeof(s32)))
			return -EFAULT;
	} else {
		const int ret = kstrtoint_from_user(buf, count, 16, &value);

		if (ret)
			return ret;
	}
	pm_qos_update_request(static_cast<struct pm_qos_request *>(filp->private_data), value);
	return (ssize_t)count;
}

constinit const struct file_operations pm_qos_power_fops = {
	.llseek = noop_llseek,
	.read = pm_qos_power_read,
	.write = pm_qos_power_write,
	.open = pm_qos_power_open,
	.release = pm_qos_power_release,
};

int pm_qos_dbg_show_requests(struct seq_file *s, void *unused)
{
	auto *qos = static_cast<struct pm_qos_object *>(s->private_);
	struct pm_qos_constraints *c;
	struct plist_node *req;
	int tot_reqs = 0, active_reqs = 0;
	const char *type;

	(void)unused;
	if (IS_ERR_OR_NULL(qos)) {
		pr_err("%s: bad qos param!\n", __func__);
		return -EINVAL;
	}
	c = qos->constraints;
	if (IS_ERR_OR_NULL(c)) {
		pr_err("%s: Bad constraints on qos?\n", __func__);
		return -EINVAL;
	}
	// Held until the function returns, which covers the list walk and the pm_qos_get_value() call
	// at the end. The seq_file output goes to a memory buffer and does not sleep.
	SpinLock guard(pm_qos_lock);
	if (plist_head_empty(&c->list)) {
		seq_puts(s, "Empty!\n");
		return 0;
	}
	switch (c->type) {
	case PM_QOS_MIN:
		type = "Minimum";
		break;
	case PM_QOS_MAX:
		type = "Maximum";
		break;
	case PM_QOS_SUM:
		type = "Sum";
		break;
	default:
		type = "Unknown";
	}
	plist_for_each(req, &c->list) {
		// Judged by value alone, so a request that explicitly asks for the default counts as
		// Default. With a default of 2000 and requests 20 and 2000, a minimum class ends with
		// Value=20, active=1 / total=2.
		const char *state = req->prio != c->default_value ? "Active" : "Default";

		tot_reqs++;
		if (req->prio != c->default_value)
			active_reqs++;
		seq_printf(s, "%d: %d: %s\n", tot_reqs, req->prio, state);
	}
	seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", type, pm_qos_get_value(c),
		   active_reqs, tot_reqs);
	return 0;
}

int pm_qos_dbg_open(struct inode *inode, struct file *file)
{
	// i_private is the class object given to debugfs_create_file() in pm_qos_power_init().
	return single_open(file, pm_qos_dbg_show_requests, inode->i_private);
}

constinit const struct file_operations pm_qos_debug_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pm_qos_dbg_open,
	.release = single_release,
};

int __init pm_qos_power_init(void)
{
	struct dentry *d = debugfs_create_dir("pm_qos", nullptr);

	// The debugfs files are optional: without the directory they are skipped and the devices are
	// still registered.
	if (IS_ERR(d))
		d = nullptr;
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
		struct pm_qos_object *qos = pm_qos_array[i];

		// misc_register() replaces this with the minor it assigns, which
		// find_pm_qos_object_by_minor() later compares.
		qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
		qos->pm_qos_power_miscdev.name = qos->name;
		qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
		if (d)
			(void)debugfs_create_file(qos->name, S_IFREG | 0444, d, qos, &pm_qos_debug_fops);
		const int ret = misc_register(&qos->pm_qos_power_miscdev);

		// Stops at the first failure; classes registered earlier in the loop keep their devices.
		if (ret < 0) {
			pr_err("pm_qos_param: %s setup failed\n", qos->name);
			return ret;
		}
	}
	return 0;
}
late_initcall(pm_qos_power_init);

} // namespace
