/*
 * STAND-IN for the PnP core's services until the PnP core is built: the
 * possible-configuration query over a device's placement options, ID
 * matching and the driver list. Nothing enumerates devices yet.
 */
#include <varno/pnp.h>
#include <varno/ctype.h>
#include <varno/mutex.h>

extern "C" int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size)
{
	if (type != IORESOURCE_IO)
		return 0;
	for (const struct pnp_port_option &o : dev->options) {
		if (!o.size)
			break;
		if (o.size == size && start >= o.min && start <= o.max &&
		    (!o.align || (start - o.min) % o.align == 0))
			return 1;
	}
	return 0;
}

/*
 * Letters compare without case; an "X" in the product number (the last four
 * characters) of the table's ID matches any character. The vendor letters
 * hold real "X"s (IXD...) and always compare.
 */
static bool id_matches(const u8 *want, const char *have)
{
	for (int i = 0; i < 7; i++) {
		if (!have[i])
			return false;
		if (i >= 3 && toupper(want[i]) == 'X')
			continue;
		if (toupper(want[i]) != toupper(have[i]))
			return false;
	}
	return true;
}

extern "C" const struct pnp_device_id *pnp_match_id(const struct pnp_device_id *ids, const struct pnp_dev *dev)
{
	for (; ids && ids->id[0]; ids++)
		if (id_matches(ids->id, dev->id))
			return ids;
	return nullptr;
}

static DEFINE_MUTEX(pnp_drivers_lock);
static LIST_HEAD(pnp_drivers);

extern "C" int pnp_register_driver(struct pnp_driver *drv)
{
	if (!drv->driver.name)
		drv->driver.name = drv->name;
	MutexGuard guard(pnp_drivers_lock);
	list_add_tail(&drv->node, &pnp_drivers);
	return 0;
}

extern "C" void pnp_unregister_driver(struct pnp_driver *drv)
{
	MutexGuard guard(pnp_drivers_lock);
	list_del(&drv->node);
}
