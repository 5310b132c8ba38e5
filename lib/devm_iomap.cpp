/*
 * Managed register mappings: ioremapped ranges and port cookies recorded on
 * the device, undone when the driver lets go of it.
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <asm/io.h>

namespace {

void devm_ioremap_release(struct device *, void *res)
{
	iounmap(*static_cast<void **>(res));
}

int devm_ioremap_match(struct device *, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

void devm_ioport_map_release(struct device *, void *res)
{
	ioport_unmap(*static_cast<void **>(res));
}

int devm_ioport_map_match(struct device *, void *res, void *match_data)
{
	return *static_cast<void **>(res) == match_data;
}

/* Records a mapping made by map (null when it fails), releasing it through release. */
template <typename Map> void *devm_map(struct device *dev, dr_release_t release, Map map)
{
	auto **ptr = static_cast<void **>(devres_alloc(release, sizeof(void *), GFP_KERNEL));
	void *addr;

	if (!ptr)
		return nullptr;
	addr = map();
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

} // namespace

extern "C" {

void *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_map(dev, devm_ioremap_release,
			[=] { return ioremap_nocache(offset, (unsigned long)size); });
}
EXPORT_SYMBOL(devm_ioremap_nocache);

void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_ioremap_nocache(dev, offset, size);
}
EXPORT_SYMBOL(devm_ioremap);

void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_map(dev, devm_ioremap_release,
			[=] { return ioremap_wc(offset, (unsigned long)size); });
}
EXPORT_SYMBOL(devm_ioremap_wc);

void devm_iounmap(struct device *dev, void *addr)
{
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
	iounmap(addr);
}
EXPORT_SYMBOL(devm_iounmap);

void *devm_ioremap_resource(struct device *dev, struct resource *res)
{
	resource_size_t size;
	const char *name;
	void *dest;

	BUG_ON(!dev);
	if (!res || (res->flags & 0x1f00) != IORESOURCE_MEM) {
		dev_err(dev, "invalid resource\n");
		return ERR_PTR(-EINVAL);
	}
	size = resource_size(res);
	name = res->name ? res->name : dev_name(dev);
	if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		return ERR_PTR(-EBUSY);
	}
	dest = devm_ioremap(dev, res->start, size);
	if (!dest) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		__devm_release_region(dev, &iomem_resource, res->start, size);
		return ERR_PTR(-ENOMEM);
	}
	return dest;
}
EXPORT_SYMBOL(devm_ioremap_resource);

void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	return devm_map(dev, devm_ioport_map_release, [=] { return ioport_map(port, nr); });
}
EXPORT_SYMBOL(devm_ioport_map);

void devm_ioport_unmap(struct device *dev, void *addr)
{
	/* Unmapped here: the record goes without running its release, which would unmap again. */
	ioport_unmap(addr);
	WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}
EXPORT_SYMBOL(devm_ioport_unmap);

} // extern "C"
