/*
 * The registry of compressed-object allocators and the pools made from
 * them: each call forwards to the pool's driver.
 */
#include <varno/zpool.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

// Keeps a list of drivers by type name and wraps each pool a driver creates in an object that
// remembers the driver and its private pool pointer. Creating a pool looks up the driver, loading
// its module if needed, and holds a reference on it until zpool_destroy_pool. That reference keeps
// zpool_unregister_driver from removing the driver. The remaining calls take no lock here and pass
// straight through to the driver, so callers must not use a pool while it is being destroyed.
struct zpool {
	struct zpool_driver *driver;
	void *pool;
	const struct zpool_ops *ops;
	struct list_head list;
};

namespace {

LIST_HEAD(drivers_head);
DEFINE_SPINLOCK(drivers_lock);
LIST_HEAD(pools_head);
DEFINE_SPINLOCK(pools_lock);

struct zpool_driver *zpool_get_driver(const char *type)
{
	struct zpool_driver *driver;

	// Finding the driver and counting the reference happen under one lock, so unregistering either
	// sees the count or has already removed the driver.
	SpinLock guard(drivers_lock);
	list_for_each_entry(driver, &drivers_head, list) {
		if (!strcmp(driver->type, type)) {
			// A module that is on its way out cannot be pinned, and its driver is treated as not
			// found.
			if (!try_module_get(driver->owner))
				return nullptr;
			atomic_inc(&driver->refcount);
			return driver;
		}
	}
	return nullptr;
}

// The module reference goes last, because the driver's count may live in that module's memory.
void zpool_put_driver(struct zpool_driver *driver)
{
	atomic_dec(&driver->refcount);
	module_put(driver->owner);
}

/* The driver of type, asking the module loader once when none is registered. */
struct zpool_driver *find_driver(const char *type)
{
	struct zpool_driver *driver = zpool_get_driver(type);
	if (!driver) {
		// Runs with drivers_lock released, since a module that registers its driver while loading
		// takes that lock.
		__request_module(true, "zpool-%s", type);
		driver = zpool_get_driver(type);
	}
	return driver;
}

} // namespace

extern "C" {

void zpool_register_driver(struct zpool_driver *driver)
{
	SpinLock guard(drivers_lock);
	atomic_set(&driver->refcount, 0);
	// Added at the head, so of two drivers with the same type name the later one is found.
	list_add(&driver->list, &drivers_head);
}
EXPORT_SYMBOL(zpool_register_driver);

int zpool_unregister_driver(struct zpool_driver *driver)
{
	SpinLock guard(drivers_lock);
	int refcount = atomic_read(&driver->refcount);
	WARN_ON(refcount < 0);
	// On -EBUSY the driver stays listed and in use, so its memory must remain valid.
	if (refcount > 0)
		return -EBUSY;
	list_del(&driver->list);
	return 0;
}
EXPORT_SYMBOL(zpool_unregister_driver);

// Asks about a driver, not an existing pool, and may load a module to answer. The reference is
// dropped before returning, so a later zpool_create_pool can still fail.
bool zpool_has_pool(char *type)
{
	struct zpool_driver *driver = find_driver(type);
	if (!driver)
		return false;
	zpool_put_driver(driver);
	return true;
}
EXPORT_SYMBOL(zpool_has_pool);

struct zpool *zpool_create_pool(const char *type, const char *name, gfp_t gfp, const struct zpool_ops *ops)
{
	pr_debug("zpool: creating pool type %s\n", type);
	struct zpool_driver *driver = find_driver(type);
	if (!driver) {
		pr_err("zpool: no driver for type %s\n", type);
		return nullptr;
	}
	struct zpool *zpool = static_cast<struct zpool *>(kmalloc(sizeof(*zpool), gfp));
	if (!zpool) {
		pr_err("zpool: couldn't create zpool - out of memory\n");
		zpool_put_driver(driver);
		return nullptr;
	}
	zpool->driver = driver;
	// The driver may store the zpool pointer for its evict callback but must not use it during
	// create, as the pool and ops fields are not set yet.
	zpool->pool = driver->create(name, gfp, ops, zpool);
	zpool->ops = ops;
	if (!zpool->pool) {
		pr_err("zpool: couldn't create %s pool\n", type);
		zpool_put_driver(driver);
		kfree(zpool);
		return nullptr;
	}
	pr_debug("zpool: created pool type %s\n", type);
	SpinLock guard(pools_lock);
	list_add(&zpool->list, &pools_head);
	return zpool;
}

// The driver's pool is destroyed while the driver is still pinned, and the wrapper is freed last
// because it holds the driver pointer.
void zpool_destroy_pool(struct zpool *zpool)
{
	pr_debug("zpool: destroying pool type %s\n", zpool->driver->type);
	spin_lock(&pools_lock);
	list_del(&zpool->list);
	spin_unlock(&pools_lock);
	zpool->driver->destroy(zpool->pool);
	zpool_put_driver(zpool->driver);
	kfree(zpool);
}

const char *zpool_get_type(struct zpool *zpool) { return zpool->driver->type; }

int zpool_malloc(struct zpool *zpool, size_t size, gfp_t gfp, unsigned long *handle)
{
	return zpool->driver->malloc(zpool->pool, size, gfp, handle);
}

void zpool_free(struct zpool *zpool, unsigned long handle) { zpool->driver->free(zpool->pool, handle); }

// The driver may call the evict callback given at creation from inside this call, so the caller
// must hold no lock that the callback takes.
int zpool_shrink(struct zpool *zpool, unsigned int pages, unsigned int *reclaimed)
{
	return zpool->driver->shrink(zpool->pool, pages, reclaimed);
}

void *zpool_map_handle(struct zpool *zpool, unsigned long handle, enum zpool_mapmode mapmode)
{
	return zpool->driver->map(zpool->pool, handle, mapmode);
}

void zpool_unmap_handle(struct zpool *zpool, unsigned long handle) { zpool->driver->unmap(zpool->pool, handle); }

u64 zpool_get_total_size(struct zpool *zpool) { return zpool->driver->total_size(zpool->pool); }

} // extern "C"
