/*
 * Device-managed resource claims: regions and resources a driver claims
 * through these are released when the device's managed resources are
 * (driver unbinding), newest first.
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <varno/slab.h>

// Pairs each claim on a resource tree with a devres record that holds what is needed to undo it.
// The record is allocated before the claim and added to the device only once the claim succeeds,
// so a failed allocation leaves the tree untouched and a failed claim just frees the record.
// Regions are recorded by parent, start and length, caller-owned resources by a bare pointer.
struct region_devres {
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

namespace {

void devm_region_release(struct device *dev, void *res)
{
	auto *this_region = static_cast<struct region_devres *>(res);

	__release_region(this_region->parent, this_region->start, this_region->n);
}

int devm_region_match(struct device *dev, void *res, void *match_data)
{
	auto *this_region = static_cast<struct region_devres *>(res);
	auto *match = static_cast<struct region_devres *>(match_data);

	// The length must agree too: start 0x1000 with n 0x100 does not match a record with n 0x200,
	// just as __release_region() frees a busy node only when both ends agree.
	return this_region->parent == match->parent && this_region->start == match->start &&
	       this_region->n == match->n;
}

void devm_resource_release(struct device *dev, void *ptr)
{
	release_resource(*static_cast<struct resource **>(ptr));
}

int devm_resource_match(struct device *dev, void *res, void *data)
{
	// The record holds a pointer to the resource, while data is that pointer itself, hence the
	// single dereference.
	return *static_cast<struct resource **>(res) == data;
}

} // namespace

extern "C" {

struct resource *__devm_request_region(struct device *dev, struct resource *parent,
				       resource_size_t start, resource_size_t n, const char *name)
{
	auto *dr = static_cast<struct region_devres *>(
		devres_alloc_node(devm_region_release, sizeof(struct region_devres), GFP_KERNEL, NUMA_NO_NODE));
	struct resource *res;

	if (!dr)
		return nullptr;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;

	// With flags 0 there is no IORES_F_MUXED, so a busy conflict fails at once instead of sleeping
	// until the region is released.
	res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n)
{
	struct region_devres match_data = { parent, start, n };

	__release_region(parent, start, n);
	// devres_destroy() drops the record without running its release callback, which is why the
	// region is released explicitly above.
	WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res)
{
	struct resource *conflict, **ptr;

	ptr = static_cast<struct resource **>(
		devres_alloc_node(devm_resource_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE));
	if (!ptr)
		return -ENOMEM;
	*ptr = new_res;

	// On success new_res itself is linked into the tree, so it must stay valid until released.
	conflict = request_resource_conflict(root, new_res);
	if (conflict) {
		dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name,
			conflict);
		devres_free(ptr);
		return -EBUSY;
	}
	devres_add(dev, ptr);
	return 0;
}

void devm_release_resource(struct device *dev, struct resource *new_res)
{
	// Unlike devres_destroy(), devres_release() runs the callback, which takes new_res out of the
	// tree.
	WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

} // extern "C"
