/*
 * The DMA engine core: controllers register their channels; general-purpose
 * clients share the public channels, which are spread over the processors
 * per capability; other clients take private channels by capability mask and
 * filter or by name through a controller's slave map. The first user of a
 * channel makes the controller allocate its resources, the last one frees
 * them. Every channel is a device of the "dma" class.
 */
#define pr_fmt(fmt) "dmaengine: " fmt

#include <varno/dmaengine.h>
#include <varno/acpi_bus.h>
#include <varno/acpi_dma.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/dma-mapping.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/mempool.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/topology.h>
#include <asm/processor.h>

namespace {

// Keeps the registered controllers on one list and hands out their channels along two paths that
// share a user count per channel. Registration, unregistration and the first dmaengine_get rebuild
// a per-processor table, which dma_find_channel then reads without a lock. Private requests search
// the list instead and mark the controller DMA_PRIVATE while its privatecnt is above zero, which
// hides it from the public path. dma_list_mutex guards the list, the user counts and the table
// rebuilds. dma_issue_pending_all walks the list under RCU, so unregistration waits for a grace
// period before it takes the channels down.
DEFINE_MUTEX(dma_list_mutex);
DEFINE_IDA(dma_idr);
LIST_HEAD(dma_device_list);
// General-purpose clients between their dmaengine_get and dmaengine_put. It is also the number of
// users a public channel is raised to when it gets its first one.
long dmaengine_ref_count;
// The capabilities that have a per-processor table, fixed once by dma_channel_table_init.
dma_cap_mask_t dma_cap_mask_all;

struct dma_chan_tbl_ent {
	struct dma_chan *chan;
};

/* For each capability with a table: this processor's public channel. */
struct dma_chan_tbl_ent *channel_table[DMA_TX_TYPE_END];

/* ---- sysfs ---- */

struct dma_chan *dev_to_dma_chan(struct device *dev)
{
	// Null once the channel has been unregistered, because the sysfs object can outlive the
	// channel it stands for.
	return container_of(dev, struct dma_chan_dev, device)->chan;
}

/* A channel counter summed over the processors. */
ssize_t show_chan_sum(struct device *dev, char *buf, unsigned long dma_chan_percpu::*counter)
{
	// Unregistration clears the channel pointer under this mutex before it frees chan->local. A
	// reader therefore either sees null below or finishes its sum while the counters still exist.
	MutexGuard guard(dma_list_mutex);
	struct dma_chan *chan = dev_to_dma_chan(dev);
	if (!chan)
		return -ENODEV;
	unsigned long count = 0;
	int i;
	// Possible rather than online processors, so that what a processor counted before it went
	// offline stays in the total.
	for_each_possible_cpu (i)
		count += per_cpu_ptr(chan->local, i)->*counter;
	return sprintf(buf, "%lu\n", count);
}

ssize_t memcpy_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_chan_sum(dev, buf, &dma_chan_percpu::memcpy_count);
}

ssize_t bytes_transferred_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_chan_sum(dev, buf, &dma_chan_percpu::bytes_transferred);
}

ssize_t in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
	MutexGuard guard(dma_list_mutex);
	struct dma_chan *chan = dev_to_dma_chan(dev);
	if (!chan)
		return -ENODEV;
	return sprintf(buf, "%d\n", chan->client_count);
}

struct device_attribute dev_attr_memcpy_count = __ATTR(memcpy_count, 0444, memcpy_count_show, nullptr);
struct device_attribute dev_attr_bytes_transferred =
	__ATTR(bytes_transferred, 0444, bytes_transferred_show, nullptr);
struct device_attribute dev_attr_in_use = __ATTR(in_use, 0444, in_use_show, nullptr);

struct attribute *dma_dev_attrs[] = {
	&dev_attr_memcpy_count.attr,
	&dev_attr_bytes_transferred.attr,
	&dev_attr_in_use.attr,
	nullptr,
};

const struct attribute_group dma_dev_group = { .name = nullptr, .attrs = dma_dev_attrs };
const struct attribute_group *dma_dev_groups[] = { &dma_dev_group, nullptr };

/* The controller number goes back only with the last channel object. */
void chan_dev_release(struct device *dev)
{
	struct dma_chan_dev *chan_dev = container_of(dev, struct dma_chan_dev, device);
	// One counter is shared by the channel objects of a controller. With three channels it runs 3,
	// 2, 1, 0, and the release that reaches 0 frees both the number and the counter, so no new
	// controller gets a number that a lingering object still carries.
	if (atomic_dec_and_test(chan_dev->idr_ref)) {
		// Because the release takes the mutex, device_unregister must be called without it, or the
		// last reference would deadlock here.
		MutexGuard guard(dma_list_mutex);
		ida_simple_remove(&dma_idr, static_cast<unsigned int>(chan_dev->dev_id));
		kfree(chan_dev->idr_ref);
	}
	kfree(chan_dev);
}

struct class_ dma_devclass = {
	.name = "dma",
	.dev_groups = dma_dev_groups,
	.dev_release = chan_dev_release,
};

/* ---- channel users ---- */

struct module *dma_chan_to_owner(struct dma_chan *chan)
{
	// A controller device with no driver bound has no owning module, which gives null.
	struct device *dev = chan->device->dev;
	return dev->driver ? dev->driver->owner : nullptr;
}

void balance_ref_count(struct dma_chan *chan)
{
	struct module *owner = dma_chan_to_owner(chan);
	// Gives a newly used public channel one user, and one module reference, for each
	// general-purpose client already counted. With dmaengine_ref_count at 2 and client_count at 0
	// it adds two, and the caller's own increment then makes three.
	while (chan->client_count < dmaengine_ref_count) {
		__module_get(owner);
		chan->client_count++;
	}
}

/* Called with dma_list_mutex held. */
int dma_chan_get(struct dma_chan *chan)
{
	struct module *owner = dma_chan_to_owner(chan);

	// The resources are there already and an earlier user holds the module, so its count can be
	// raised without asking whether the module is going away.
	if (chan->client_count) {
		__module_get(owner);
		goto out;
	}
	// The first user has no earlier reference to lean on, so this may fail when the module is
	// being unloaded. Callers treat -ENODEV as a sign that the whole controller is leaving.
	if (!try_module_get(owner))
		return -ENODEV;

	// Runs with dma_list_mutex held, so the callback must not call back into functions here that
	// take it. A negative result returns the module reference and leaves client_count at 0; zero
	// and positive results count as success.
	if (chan->device->device_alloc_chan_resources) {
		const int ret = chan->device->device_alloc_chan_resources(chan);
		if (ret < 0) {
			module_put(owner);
			return ret;
		}
	}
	// Channels of a private controller belong to one requester and must not pick up users for the
	// general-purpose clients. That is why the request paths set DMA_PRIVATE before they call this
	// method.
	if (!dma_has_cap(DMA_PRIVATE, chan->device->cap_mask))
		balance_ref_count(chan);
out:
	chan->client_count++;
	return 0;
}

/* Called with dma_list_mutex held. */
void dma_chan_put(struct dma_chan *chan)
{
	// Lets dmaengine_put walk over public channels that never got a user, for example because
	// their resources could not be allocated.
	if (!chan->client_count)
		return;

	chan->client_count--;
	module_put(dma_chan_to_owner(chan));

	if (!chan->client_count && chan->device->device_free_chan_resources) {
		/* No callback of the channel may run once its resources are gone. */
		if (chan->device->device_synchronize)
			chan->device->device_synchronize(chan);
		chan->device->device_free_chan_resources(chan);
	}

	// The route goes back with the put, and clearing both fields keeps a later put from freeing it
	// twice.
	if (chan->router && chan->router->route_free) {
		chan->router->route_free(chan->router->dev, chan->route_data);
		chan->router = nullptr;
		chan->route_data = nullptr;
	}
}

/*
 * Off the controller list, once. A client that found the driver's module
 * going took the controller off already, and the driver's unregistration
 * comes after: the entry's poisoned back link says it has left. Called with
 * dma_list_mutex held.
 */
void dma_device_unlist(struct dma_device *device)
{
	// list_del_rcu leaves the forward link intact, so a reader standing on this entry can still
	// reach the rest of the list.
	if (device->global_node.prev != LIST_POISON2)
		list_del_rcu(&device->global_node);
}

bool dma_device_satisfies_mask(struct dma_device *device, const dma_cap_mask_t *want)
{
	// Each wanted bit must be present and extra ones do no harm: wanting 0b101 is met by 0b111 but
	// not by 0b011, where the intersection is only 0b001.
	return (want->bits & device->cap_mask.bits) == want->bits;
}

/* The public channel with the fewest processors so far, nearby ones first. */
struct dma_chan *min_chan(enum dma_transaction_type cap, int cpu)
{
	struct dma_device *device;
	struct dma_chan *min = nullptr, *localmin = nullptr;

	list_for_each_entry (device, &dma_device_list, global_node) {
		if (!dma_has_cap(cap, device->cap_mask) || dma_has_cap(DMA_PRIVATE, device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry (chan, &device->channels, device_node) {
			// A channel without users has no resources allocated, so it must not get into the
			// table.
			if (!chan->client_count)
				continue;
			if (!min || chan->table_count < min->table_count)
				min = chan;
			const int node = dev_to_node(chan->device->dev);
			// A controller without a known node counts as near to every processor.
			const bool local = node == NUMA_NO_NODE || cpumask_test_cpu(cpu, cpumask_of_node(node));
			if (local && (!localmin || chan->table_count < localmin->table_count))
				localmin = chan;
		}
	}

	// A nearby channel wins even when a distant one serves fewer processors; the overall minimum
	// is the fallback.
	struct dma_chan *chan = localmin ? localmin : min;
	// Counting the choice is what spreads the load. With channels A and B both near and at 0, four
	// processors in turn get A, B, A, B, since a tie stays with the first one found.
	if (chan)
		chan->table_count++;
	return chan;
}

/* Called with dma_list_mutex held. */
void dma_channel_rebalance()
{
	// Old entries are wiped for all possible processors first, so that one which has gone offline,
	// or a controller that has left the list, leaves no pointer behind.
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap(cap, dma_cap_mask_all) || !channel_table[cap])
			continue;
		int cpu;
		for_each_possible_cpu (cpu)
			per_cpu_ptr(channel_table[cap], cpu)->chan = nullptr;
	}

	struct dma_device *device;
	list_for_each_entry (device, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry (chan, &device->channels, device_node)
			chan->table_count = 0;
	}

	// Without general-purpose clients the tables stay empty and dma_find_channel returns null. The
	// first dmaengine_get fills them.
	if (!dmaengine_ref_count)
		return;

	// table_count is not reset between capabilities, so a channel already chosen for one is less
	// likely to be chosen for the next.
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap(cap, dma_cap_mask_all) || !channel_table[cap])
			continue;
		int cpu;
		for_each_online_cpu (cpu)
			per_cpu_ptr(channel_table[cap], cpu)->chan =
				min_chan(static_cast<enum dma_transaction_type>(cap), cpu);
	}
}

/* ---- private channels ---- */

struct dma_chan *private_candidate(const dma_cap_mask_t *mask, struct dma_device *dev, dma_filter_fn fn,
				   void *fn_param)
{
	if (mask && !dma_device_satisfies_mask(dev, mask)) {
		pr_debug("%s: wrong capabilities\n", __func__);
		return nullptr;
	}

	/* A public controller with several channels is not split while some are in public use. */
	struct dma_chan *chan;
	// A controller that is already private skips this check, since its busy channels belong to
	// single requesters and the others may still be given out.
	if (dev->chancnt > 1 && !dma_has_cap(DMA_PRIVATE, dev->cap_mask))
		list_for_each_entry (chan, &dev->channels, device_node)
			if (chan->client_count)
				return nullptr;

	list_for_each_entry (chan, &dev->channels, device_node) {
		if (chan->client_count) {
			pr_debug("%s: %s busy\n", __func__, dev_name(&chan->dev->device));
			continue;
		}
		// The filter runs under dma_list_mutex and is asked about free channels only. Without a
		// filter the first free channel is taken.
		if (fn && !fn(chan, fn_param)) {
			pr_debug("%s: %s filter said false\n", __func__, dev_name(&chan->dev->device));
			continue;
		}
		return chan;
	}
	return nullptr;
}

struct dma_chan *find_candidate(struct dma_device *device, const dma_cap_mask_t *mask, dma_filter_fn fn,
				void *fn_param)
{
	// Called with dma_list_mutex held. No match and all channels busy look the same to the caller:
	// both give -EPROBE_DEFER, so the request can be tried again later.
	struct dma_chan *chan = private_candidate(mask, device, fn, fn_param);
	if (!chan)
		return static_cast<struct dma_chan *>(ERR_PTR(-EPROBE_DEFER));

	// Must come before dma_chan_get, which would otherwise add the users of the general-purpose
	// clients to this channel. privatecnt records how many holders keep the mark in place.
	dma_cap_set(DMA_PRIVATE, device->cap_mask);
	device->privatecnt++;
	const int err = dma_chan_get(chan);
	if (!err)
		return chan;

	if (err == -ENODEV) {
		pr_debug("%s: %s module removed\n", __func__, dev_name(&chan->dev->device));
		// The controller leaves the list here, so callers that walk the list need the _safe form
		// of the loop.
		dma_device_unlist(device);
	} else {
		pr_debug("%s: failed to get %s: (%d)\n", __func__, dev_name(&chan->dev->device), err);
	}
	// Undoes the mark only when nobody else holds it; a controller registered as private keeps a
	// count of its own and never drops to 0 here.
	if (--device->privatecnt == 0)
		dma_cap_clear(DMA_PRIVATE, device->cap_mask);
	return static_cast<struct dma_chan *>(ERR_PTR(err));
}

/* ---- unmap records ---- */

struct dmaengine_unmap_pool {
	struct kmem_cache *cache;
	const char *name;
	mempool_t *pool;
	// The number of addresses a record of this pool has room for, not a size in bytes.
	size_t size;
};

struct dmaengine_unmap_pool unmap_pool[] = {
	{ nullptr, "dmaengine-unmap-2", nullptr, 2 },
	{ nullptr, "dmaengine-unmap-16", nullptr, 16 },
	{ nullptr, "dmaengine-unmap-128", nullptr, 128 },
	{ nullptr, "dmaengine-unmap-256", nullptr, 256 },
};

struct dmaengine_unmap_pool *__get_unmap_pool(int nr)
{
	// Picks the smallest pool that fits: 2 gives pool 0, 3 and 16 give pool 1, 17 gives pool 2,
	// and 129 to 256 give pool 3. Allocation and release must get the same answer, or a record
	// would return to the wrong pool.
	int order = nr <= 2 ? 0 : nr <= 16 ? 1 : nr <= 128 ? 2 : 3;
	BUG_ON(nr < 1 || nr > 256);
	return &unmap_pool[order];
}

void dmaengine_unmap(struct kref *kref)
{
	auto *unmap = container_of(kref, struct dmaengine_unmap_data, kref);
	struct device *dev = unmap->dev;
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (ops && ops->unmap_page) {
		// The addresses lie in one array in the order to-device, from-device, bidirectional, and i
		// runs on through all three loops. With counts 2, 1 and 1, entries 0 and 1 go to the
		// device, 2 comes from it and 3 is bidirectional.
		int cnt = unmap->to_cnt;
		int i = 0;
		for (; i < cnt; i++)
			ops->unmap_page(dev, unmap->addr[i], unmap->len, DMA_TO_DEVICE, 0);
		cnt += unmap->from_cnt;
		for (; i < cnt; i++)
			ops->unmap_page(dev, unmap->addr[i], unmap->len, DMA_FROM_DEVICE, 0);
		cnt += unmap->bidi_cnt;
		for (; i < cnt; i++) {
			// A bidirectional entry of 0 marks a slot without a mapping and is passed over.
			if (unmap->addr[i] == 0)
				continue;
			ops->unmap_page(dev, unmap->addr[i], unmap->len, DMA_BIDIRECTIONAL, 0);
		}
	}
	/* 256 addresses wrap to 0 in the 8-bit count; the record belongs to the largest pool. */
	mempool_free(unmap, __get_unmap_pool(unmap->map_cnt ? unmap->map_cnt : 256)->pool);
}

void dmaengine_destroy_unmap_pool()
{
	// Copes with a half-built table: null members are skipped. The pool goes before the cache,
	// because its reserved record comes from that cache.
	for (struct dmaengine_unmap_pool &p : unmap_pool) {
		if (p.pool)
			mempool_destroy(p.pool);
		p.pool = nullptr;
		if (p.cache)
			kmem_cache_destroy(p.cache);
		p.cache = nullptr;
	}
}

int __init dmaengine_init_unmap_pool()
{
	for (struct dmaengine_unmap_pool &p : unmap_pool) {
		// The record and its addresses are one allocation, so the pool's address count is added to
		// the size of the fixed part.
		const size_t size = sizeof(struct dmaengine_unmap_data) + sizeof(dma_addr_t) * p.size;
		p.cache = kmem_cache_create(p.name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!p.cache)
			break;
		// One record is held in reserve per pool.
		p.pool = mempool_create_slab_pool(1, p.cache);
		if (!p.pool)
			break;
	}
	// The loop stops at the first failure, so the last pool exists only if all earlier ones do,
	// and testing it alone is enough.
	if (unmap_pool[ARRAY_SIZE(unmap_pool) - 1].pool)
		return 0;
	dmaengine_destroy_unmap_pool();
	return -ENOMEM;
}

int __init dma_channel_table_init()
{
	// Sets the bits 0 to DMA_TX_TYPE_END - 1. The three cleared next get no table, so
	// dma_find_channel returns null for them.
	dma_cap_mask_all.bits = (1UL << DMA_TX_TYPE_END) - 1;
	dma_cap_clear(DMA_INTERRUPT, dma_cap_mask_all);
	dma_cap_clear(DMA_PRIVATE, dma_cap_mask_all);
	dma_cap_clear(DMA_SLAVE, dma_cap_mask_all);

	int err = 0;
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap(cap, dma_cap_mask_all))
			continue;
		channel_table[cap] = alloc_percpu(struct dma_chan_tbl_ent);
		if (!channel_table[cap]) {
			err = -ENOMEM;
			break;
		}
	}
	if (err) {
		pr_err("initialization failure\n");
		// All or nothing: the tables already allocated are given back and nulled, and the
		// rebalance and look-up methods treat a null table as absent.
		for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
			if (channel_table[cap])
				free_percpu(channel_table[cap]);
			channel_table[cap] = nullptr;
		}
	}
	return err;
}
arch_initcall(dma_channel_table_init);

int __init dma_bus_init()
{
	const int err = dmaengine_init_unmap_pool();
	if (err)
		return err;
	return class_register(&dma_devclass);
}
arch_initcall(dma_bus_init);

} // namespace

extern "C" {

/* ---- controllers ---- */

int dma_async_device_register(struct dma_device *device)
{
	if (!device)
		return -ENODEV;

	// A capability bit promises its prep callback. A controller that breaks the promise stops
	// here, not later when a client calls through a null pointer.
	BUG_ON(dma_has_cap(DMA_MEMCPY, device->cap_mask) && !device->device_prep_dma_memcpy);
	BUG_ON(dma_has_cap(DMA_XOR, device->cap_mask) && !device->device_prep_dma_xor);
	BUG_ON(dma_has_cap(DMA_XOR_VAL, device->cap_mask) && !device->device_prep_dma_xor_val);
	BUG_ON(dma_has_cap(DMA_PQ, device->cap_mask) && !device->device_prep_dma_pq);
	BUG_ON(dma_has_cap(DMA_PQ_VAL, device->cap_mask) && !device->device_prep_dma_pq_val);
	BUG_ON(dma_has_cap(DMA_MEMSET, device->cap_mask) && !device->device_prep_dma_memset);
	BUG_ON(dma_has_cap(DMA_INTERRUPT, device->cap_mask) && !device->device_prep_dma_interrupt);
	BUG_ON(dma_has_cap(DMA_SG, device->cap_mask) && !device->device_prep_dma_sg);
	BUG_ON(dma_has_cap(DMA_CYCLIC, device->cap_mask) && !device->device_prep_dma_cyclic);
	BUG_ON(dma_has_cap(DMA_INTERLEAVE, device->cap_mask) && !device->device_prep_interleaved_dma);
	BUG_ON(!device->device_tx_status);
	BUG_ON(!device->device_issue_pending);
	BUG_ON(!device->dev);

	/* Everything the async transfer layer needs. */
	if (dma_has_cap(DMA_INTERRUPT, device->cap_mask) && dma_has_cap(DMA_MEMCPY, device->cap_mask) &&
	    dma_has_cap(DMA_XOR, device->cap_mask) && dma_has_cap(DMA_XOR_VAL, device->cap_mask) &&
	    dma_has_cap(DMA_PQ, device->cap_mask) && dma_has_cap(DMA_PQ_VAL, device->cap_mask))
		dma_cap_set(DMA_ASYNC_TX, device->cap_mask);

	// Allocated apart from the controller because the channel objects that count on it may be
	// released after the controller has gone.
	auto *idr_ref = static_cast<atomic_t *>(kmalloc(sizeof(atomic_t), GFP_KERNEL));
	if (!idr_ref)
		return -ENOMEM;
	{
		MutexGuard guard(dma_list_mutex);
		const int id = ida_simple_get(&dma_idr, 0, 0, GFP_KERNEL);
		if (id < 0) {
			kfree(idr_ref);
			return id;
		}
		device->dev_id = id;
	}
	atomic_set(idr_ref, 0);

	int rc = 0;
	int chancnt = 0;
	struct dma_chan *chan;
	list_for_each_entry (chan, &device->channels, device_node) {
		// Set again in each round, because device_add leaves 0 in rc after a channel that
		// succeeded.
		rc = -ENOMEM;
		chan->local = alloc_percpu(struct dma_chan_percpu);
		if (!chan->local)
			goto err_out;
		chan->dev = static_cast<struct dma_chan_dev *>(kzalloc(sizeof(struct dma_chan_dev), GFP_KERNEL));
		if (!chan->dev) {
			// A null chan->local tells the cleanup at err_out that this channel has no object to
			// unregister.
			free_percpu(chan->local);
			chan->local = nullptr;
			goto err_out;
		}

		// Channels are numbered in list order from 0, so the third channel of controller 1 is
		// named dma1chan2.
		chan->chan_id = chancnt++;
		chan->dev->device.class_ = &dma_devclass;
		chan->dev->device.parent = device->dev;
		chan->dev->chan = chan;
		chan->dev->idr_ref = idr_ref;
		chan->dev->dev_id = device->dev_id;
		atomic_inc(idr_ref);
		device_initialize(&chan->dev->device);
		dev_set_name(&chan->dev->device, "dma%dchan%d", device->dev_id, chan->chan_id);

		rc = device_add(&chan->dev->device);
		if (rc) {
			free_percpu(chan->local);
			chan->local = nullptr;
			/* The object is not in sysfs: undo by hand, not through its release. */
			atomic_dec(idr_ref);
			kfree(chan->dev);
			chan->dev = nullptr;
			goto err_out;
		}
		chan->client_count = 0;
	}

	if (!chancnt) {
		dev_err(device->dev, "%s: device has no channels!\n", __func__);
		rc = -ENODEV;
		goto err_out;
	}
	device->chancnt = static_cast<unsigned int>(chancnt);

	rc = 0;
	{
		MutexGuard guard(dma_list_mutex);
		/* General-purpose clients own a user of every public channel. */
		if (dmaengine_ref_count && !dma_has_cap(DMA_PRIVATE, device->cap_mask)) {
			/* One get stands for every client: the raise covers all but the one it counts. */
			dmaengine_ref_count--;
			list_for_each_entry (chan, &device->channels, device_node) {
				// Errors other than -ENODEV are passed over: that channel stays without users and
				// min_chan leaves it out, while the rest of the controller remains usable.
				if (dma_chan_get(chan) == -ENODEV) {
					/* The driver's module is going away. */
					rc = -ENODEV;
					break;
				}
			}
			dmaengine_ref_count++;
		}
		if (!rc) {
			// The controller becomes visible only now, with its channels set up, and before the
			// rebalance, which looks at listed controllers only.
			list_add_tail_rcu(&device->global_node, &dma_device_list);
			if (dma_has_cap(DMA_PRIVATE, device->cap_mask))
				device->privatecnt++; /* a private controller stays private */
			dma_channel_rebalance();
		}
	}
	if (rc)
		goto err_out;
	return 0;

err_out:
	// At 0 no channel object is left whose release could return the number and the counter, so
	// both are freed by hand. Otherwise the last release does it, and idr_ref must not be touched
	// after the loop below.
	if (atomic_read(idr_ref) == 0) {
		MutexGuard guard(dma_list_mutex);
		ida_simple_remove(&dma_idr, static_cast<unsigned int>(device->dev_id));
		kfree(idr_ref);
		return rc;
	}
	list_for_each_entry (chan, &device->channels, device_node) {
		if (chan->local == nullptr)
			continue;
		{
			MutexGuard guard(dma_list_mutex);
			chan->dev->chan = nullptr;
		}
		device_unregister(&chan->dev->device);
		free_percpu(chan->local);
		chan->local = nullptr;
	}
	return rc;
}
EXPORT_SYMBOL(dma_async_device_register);

void dma_async_device_unregister(struct dma_device *device)
{
	{
		// Taking the controller off the list before the rebalance makes the new tables leave out
		// its channels.
		MutexGuard guard(dma_list_mutex);
		dma_device_unlist(device);
		dma_channel_rebalance();
	}
	/* dma_issue_pending_all() may still be on the controller: the driver frees it once this returns. */
	synchronize_rcu();

	struct dma_chan *chan;
	list_for_each_entry (chan, &device->channels, device_node) {
		WARN_ONCE(chan->client_count, "%s called while %d clients hold a reference\n", __func__,
			  chan->client_count);
		{
			MutexGuard guard(dma_list_mutex);
			// Cleared before device_unregister so that a sysfs reader gets -ENODEV from then on.
			// The mutex is dropped in between because the release may take it.
			chan->dev->chan = nullptr;
		}
		device_unregister(&chan->dev->device);
		free_percpu(chan->local);
		chan->local = nullptr;
	}
}
EXPORT_SYMBOL(dma_async_device_unregister);

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan)
{
	tx->chan = chan;
}
EXPORT_SYMBOL(dma_async_tx_descriptor_init);

/* Transfers are never chained to each other here. */
void dma_run_dependencies(struct dma_async_tx_descriptor *)
{
}
EXPORT_SYMBOL_GPL(dma_run_dependencies);

/* ---- general-purpose clients ---- */

void dmaengine_get(void)
{
	MutexGuard guard(dma_list_mutex);
	/*
	 * A channel's first user is raised to one user per general-purpose
	 * client before the caller's own is counted: this client is counted
	 * only after its users are taken, or it would own two of each channel
	 * and the last dmaengine_put would never free a channel.
	 */

	struct dma_device *device, *_d;
	// The _safe form is needed because a controller whose module is going is unlisted inside the
	// loop.
	list_for_each_entry_safe (device, _d, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry (chan, &device->channels, device_node) {
			const int err = dma_chan_get(chan);
			if (err == -ENODEV) {
				/* The driver's module is going away. */
				dma_device_unlist(device);
				break;
			} else if (err) {
				pr_debug("%s: failed to get %s: (%d)\n", __func__, dev_name(&chan->dev->device), err);
			}
		}
	}
	dmaengine_ref_count++;

	// Later clients change only the counts, so the tables are rebuilt just for the first one.
	if (dmaengine_ref_count == 1)
		dma_channel_rebalance();
}
EXPORT_SYMBOL(dmaengine_get);

void dmaengine_put(void)
{
	MutexGuard guard(dma_list_mutex);
	dmaengine_ref_count--;
	// Catches a put without a matching get.
	BUG_ON(dmaengine_ref_count < 0);

	struct dma_device *device;
	list_for_each_entry (device, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry (chan, &device->channels, device_node)
			dma_chan_put(chan);
	}
}
EXPORT_SYMBOL(dmaengine_put);

struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type)
{
	// Null for a capability without a table. The entry itself may also be null, when no public
	// channel in use offers the capability, so callers must check the result.
	if (!channel_table[tx_type])
		return nullptr;
	return this_cpu_ptr(channel_table[tx_type])->chan;
}
EXPORT_SYMBOL(dma_find_channel);

void dma_issue_pending_all(void)
{
	// RCU stands in for the mutex here. The device_issue_pending callbacks run inside the read
	// section and therefore must not sleep.
	rcu_read_lock();
	struct dma_device *device;
	list_for_each_entry_rcu (device, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry (chan, &device->channels, device_node)
			if (chan->client_count)
				device->device_issue_pending(chan);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(dma_issue_pending_all);

/* ---- waiting ---- */

enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie)
{
	const unsigned long dma_sync_wait_timeout = jiffies + msecs_to_jiffies(5000);

	// Queued work has to be started first, or the loop below could poll a transfer the hardware
	// was never given.
	dma_async_issue_pending(chan);
	enum dma_status status;
	do {
		struct dma_tx_state state;
		status = chan->device->device_tx_status(chan, cookie, &state);
		if (time_after_eq(jiffies, dma_sync_wait_timeout)) {
			dev_err(chan->device->dev, "%s: timeout!\n", __func__);
			return DMA_ERROR;
		}
		if (status != DMA_IN_PROGRESS)
			break;
		// The wait polls without sleeping, for at most about five seconds.
		cpu_relax();
	} while (true);
	return status;
}
EXPORT_SYMBOL(dma_sync_wait);

enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx)
{
	if (!tx)
		return DMA_COMPLETE;

	const unsigned long dma_sync_wait_timeout = jiffies + msecs_to_jiffies(5000);
	// A cookie of -EBUSY means the descriptor has not been submitted yet. READ_ONCE makes the loop
	// load it afresh each time, since another context changes it.
	while (READ_ONCE(tx->cookie) == -EBUSY) {
		if (time_after_eq(jiffies, dma_sync_wait_timeout)) {
			dev_err(tx->chan->device->dev, "%s timeout waiting for descriptor submission\n", __func__);
			return DMA_ERROR;
		}
		cpu_relax();
	}
	// The transfer gets a new five-second limit, so both waits together can last about ten
	// seconds.
	return dma_sync_wait(tx->chan, tx->cookie);
}
EXPORT_SYMBOL_GPL(dma_wait_for_async_tx);

/* ---- unmap records ---- */

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags)
{
	auto *unmap = static_cast<struct dmaengine_unmap_data *>(mempool_alloc(__get_unmap_pool(nr)->pool, flags));
	if (!unmap)
		return nullptr;
	// Clears the fixed part only; the address slots behind it keep old contents. The counts start
	// at 0, so the release reads no slot until the caller has filled it and counted it.
	memset(unmap, 0, sizeof(*unmap));
	kref_init(&unmap->kref);
	unmap->dev = dev;
	unmap->map_cnt = static_cast<u8>(nr);
	return unmap;
}
EXPORT_SYMBOL(dmaengine_get_unmap_data);

void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap)
{
	// Null is accepted. The last reference unmaps the pages and returns the record to its pool.
	if (unmap)
		kref_put(&unmap->kref, dmaengine_unmap);
}
EXPORT_SYMBOL_GPL(dmaengine_unmap_put);

/* ---- private channel requests ---- */

struct dma_chan *dma_get_slave_channel(struct dma_chan *chan)
{
	MutexGuard guard(dma_list_mutex);
	if (chan->client_count)
		return nullptr;

	// The same order as in find_candidate: mark the controller private, count the holder, then
	// take the channel, and roll back in reverse on failure.
	dma_cap_set(DMA_PRIVATE, chan->device->cap_mask);
	chan->device->privatecnt++;
	const int err = dma_chan_get(chan);
	if (err) {
		pr_debug("%s: failed to get %s: (%d)\n", __func__, dev_name(&chan->dev->device), err);
		if (--chan->device->privatecnt == 0)
			dma_cap_clear(DMA_PRIVATE, chan->device->cap_mask);
		return nullptr;
	}
	return chan;
}
EXPORT_SYMBOL_GPL(dma_get_slave_channel);

struct dma_chan *dma_get_any_slave_channel(struct dma_device *device)
{
	dma_cap_mask_t mask;
	dma_cap_zero(mask);
	dma_cap_set(DMA_SLAVE, mask);

	MutexGuard guard(dma_list_mutex);
	// The reason for a failure is dropped here: callers get null whether the channels are busy or
	// the driver is leaving.
	struct dma_chan *chan = find_candidate(device, &mask, nullptr, nullptr);
	return IS_ERR(chan) ? nullptr : chan;
}
EXPORT_SYMBOL_GPL(dma_get_any_slave_channel);

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
	struct dma_chan *chan = nullptr;
	struct dma_device *device, *_d;

	MutexGuard guard(dma_list_mutex);
	list_for_each_entry_safe (device, _d, &dma_device_list, global_node) {
		chan = find_candidate(device, mask, fn, fn_param);
		if (!IS_ERR(chan))
			break;
		// An error pointer must not survive the last round, because this method reports failure as
		// null.
		chan = nullptr;
	}
	pr_debug("%s: %s (%s)\n", __func__, chan ? "success" : "fail",
		 chan ? dev_name(&chan->dev->device) : nullptr);
	return chan;
}
EXPORT_SYMBOL_GPL(__dma_request_channel);

struct dma_chan *dma_request_chan(struct device *dev, const char *name)
{
	struct dma_chan *chan = nullptr;

	/* Device-tree descriptions name no channels in this system. */
	if (dev->of_node) {
		chan = static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
	} else if (has_acpi_companion(dev)) {
		chan = acpi_dma_request_slave_chan_by_name(dev, name);
		// A channel or a request to try later is final. Other ACPI errors fall through to the
		// slave maps, and the error is kept in case no map matches.
		if (!IS_ERR(chan) || PTR_ERR(chan) == -EPROBE_DEFER)
			return chan;
	}

	MutexGuard guard(dma_list_mutex);
	struct dma_device *d, *_d;
	list_for_each_entry_safe (d, _d, &dma_device_list, global_node) {
		const struct dma_slave_map *map = nullptr;
		// Both the device name and the channel name must match. The first matching entry of a
		// controller is used, and its param is what the filter gets to pick the channel.
		for (int i = 0; i < d->filter.mapcnt; i++) {
			const struct dma_slave_map *m = &d->filter.map[i];
			if (!strcmp(m->devname, dev_name(dev)) && !strcmp(m->slave, name)) {
				map = m;
				break;
			}
		}
		if (!map)
			continue;

		dma_cap_mask_t mask;
		dma_cap_zero(mask);
		dma_cap_set(DMA_SLAVE, mask);
		chan = find_candidate(d, &mask, d->filter.fn, map->param);
		if (!IS_ERR(chan))
			return chan;
	}
	// An error met on the way is returned as it is, for instance -ENODEV for a device-tree device
	// without a map entry. If nothing was tried at all, the controller may still register, hence
	// -EPROBE_DEFER.
	return chan ? chan : static_cast<struct dma_chan *>(ERR_PTR(-EPROBE_DEFER));
}
EXPORT_SYMBOL_GPL(dma_request_chan);

struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name)
{
	struct dma_chan *ch = dma_request_chan(dev, name);
	return IS_ERR(ch) ? nullptr : ch;
}
EXPORT_SYMBOL_GPL(dma_request_slave_channel);

struct dma_chan *dma_request_chan_by_mask(const dma_cap_mask_t *mask)
{
	if (!mask)
		return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
	struct dma_chan *chan = __dma_request_channel(mask, nullptr, nullptr);
	// Turns the null of __dma_request_channel into an error pointer, so callers test with IS_ERR
	// and not for null.
	return chan ? chan : static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
}
EXPORT_SYMBOL_GPL(dma_request_chan_by_mask);

void dma_release_channel(struct dma_chan *chan)
{
	MutexGuard guard(dma_list_mutex);
	// A private channel has exactly one user; another count means that it was released twice or is
	// in public use.
	WARN_ONCE(chan->client_count != 1, "chan reference count %d != 1\n", chan->client_count);
	dma_chan_put(chan);
	// When the last private holder leaves, the controller is public again. One registered as
	// private keeps the count taken at registration and stays private.
	if (--chan->device->privatecnt == 0)
		dma_cap_clear(DMA_PRIVATE, chan->device->cap_mask);
}
EXPORT_SYMBOL_GPL(dma_release_channel);

int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps)
{
	if (!chan || !caps)
		return -EINVAL;

	struct dma_device *device = chan->device;
	if (!(dma_has_cap(DMA_SLAVE, device->cap_mask) || dma_has_cap(DMA_CYCLIC, device->cap_mask)))
		return -ENXIO;
	// No directions means the controller has not described itself, so there is nothing useful to
	// report.
	if (!device->directions)
		return -ENXIO;

	caps->src_addr_widths = device->src_addr_widths;
	caps->dst_addr_widths = device->dst_addr_widths;
	caps->directions = device->directions;
	caps->max_burst = device->max_burst;
	caps->residue_granularity = device->residue_granularity;
	caps->descriptor_reuse = device->descriptor_reuse;
	// Pausing is offered only if the transfer can also be resumed.
	caps->cmd_pause = device->device_pause && device->device_resume;
	caps->cmd_terminate = device->device_terminate_all != nullptr;
	return 0;
}
EXPORT_SYMBOL_GPL(dma_get_slave_caps);

} // extern "C"
