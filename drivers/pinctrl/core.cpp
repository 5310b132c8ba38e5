/*
 * The registry of pin controllers: one record per controller and per pin,
 * the controllers' GPIO ranges, and the GPIO core's calls translated from
 * global GPIO numbers to pins.
 */
#include "core.h"
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gpio/consumer.h>
#include <varno/gpio/driver.h>
#include <varno/init.h>
#include <varno/pinctrl/devinfo.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>

// Controllers enter pinctrldev_list once all their pins are in their radix tree, and GPIO ranges
// are linked to them afterwards. A GPIO call searches the ranges, turns the number into a pin and
// hands it to the pinmux functions with the controller's mutex still held. The list mutex guards
// the list and is taken before any controller's mutex; the controller's mutex guards its ranges.
// Unregistration takes both in that order, so it waits for a GPIO call in progress before it frees
// the controller.
DEFINE_MUTEX(pinctrldev_list_mutex);
LIST_HEAD(pinctrldev_list);

namespace {

/* The pin of a global GPIO number inside a range that holds it. */
unsigned gpio_to_pin(const struct pinctrl_gpio_range *range, unsigned int gpio)
{
	// With base 32 and pin_base 100, GPIO 35 has offset 3 and becomes pin 103. If the range has a
	// pins table, the same offset picks entry 3 instead, so the pins need not be consecutive. The
	// caller must have checked that the range holds the number, or the table is read out of
	// bounds.
	unsigned int offset = gpio - range->base;

	if (range->pins)
		return range->pins[offset];
	return range->pin_base + offset;
}

/* Written without base + npins, which wraps for a window that ends at the top of the numbers. */
bool range_holds_gpio(const struct pinctrl_gpio_range *range, unsigned gpio)
{
	// For base 0xFFFFFFF0 and 16 pins, base + npins would wrap to 0, but 0xFFFFFFFF - base is 15
	// and passes. The first test keeps the subtraction itself from wrapping when the number lies
	// below the base.
	return gpio >= range->base && gpio - range->base < range->npins;
}

/*
 * The controller and range that hold a global GPIO number: 0 with the
 * controller's mutex held, or -517. The mutex stays held from the lookup to
 * the use, so the range cannot be removed (and freed by its owner) between.
 */
int pinctrl_get_device_gpio_range(unsigned gpio, struct pinctrl_dev **outdev,
				  struct pinctrl_gpio_range **outrange)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	MutexGuard list_guard(pinctrldev_list_mutex);

	list_for_each_entry(pctldev, &pinctrldev_list, node) {
		mutex_lock(&pctldev->mutex);
		list_for_each_entry(range, &pctldev->gpio_ranges, node) {
			if (range_holds_gpio(range, gpio)) {
				*outdev = pctldev;
				*outrange = range;
				// The list guard is released on return but the controller's mutex is not, so the
				// caller must unlock it. On the failing path every mutex has been released and the
				// two outputs are left unset.
				return 0;
			}
		}
		mutex_unlock(&pctldev->mutex);
	}
	return -EPROBE_DEFER;
}

/*
 * Whether some range of some controller overlaps the lines of gpio's chip:
 * then the chip is served by pin control and gpio merely has no pin.
 */
bool pinctrl_ready_for_gpio_range(unsigned gpio)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	struct gpio_chip *chip = gpiod_to_chip(gpio_to_desc(gpio));

	// A number without a chip cannot be matched against any range. Returning false makes
	// pinctrl_request_gpio answer with -EPROBE_DEFER.
	if (WARN(!chip, "no gpio_chip for gpio%i?", gpio))
		return false;

	MutexGuard list_guard(pinctrldev_list_mutex);
	list_for_each_entry(pctldev, &pinctrldev_list, node) {
		MutexGuard guard(pctldev->mutex);
		list_for_each_entry(range, &pctldev->gpio_ranges, node) {
			/*
			 * Compared as half-open windows, in 64 bits: a last
			 * number taken as base + count - 1 wraps for an empty
			 * range at 0, which then overlapped every chip.
			 */
			const u64 range_base = range->base, chip_base = (unsigned)chip->base;
			// A chip at 32 with 32 lines covers 32 to 63. A range at 60 with 8 pins overlaps it,
			// as 60 < 64 and 32 < 68; a range at 64 does not, as 64 < 64 fails.
			if (range_base < chip_base + chip->ngpio && chip_base < range_base + range->npins)
				return true;
		}
	}
	return false;
}

// Goes by the driver's pin array and skips numbers that are not in the tree. This lets it clean up
// after a registration that stopped halfway, and a number listed twice is freed only once.
void pinctrl_free_pindescs(struct pinctrl_dev *pctldev, const struct pinctrl_pin_desc *pins, unsigned num_pins)
{
	for (unsigned i = 0; i < num_pins; i++) {
		struct pin_desc *pindesc = static_cast<struct pin_desc *>(
			radix_tree_lookup(&pctldev->pin_desc_tree, pins[i].number));
		if (!pindesc)
			continue;
		radix_tree_delete(&pctldev->pin_desc_tree, pins[i].number);
		// Only names made up by pinctrl_register_one_pin are freed; the others belong to the
		// driver's descriptor.
		if (pindesc->dynamic_name)
			kfree(pindesc->name);
		kfree(pindesc);
	}
}

int pinctrl_register_one_pin(struct pinctrl_dev *pctldev, const struct pinctrl_pin_desc *pin)
{
	struct pin_desc *pindesc;
	int ret;

	// Pin numbers are the keys of the tree, so a driver that lists one twice has its whole
	// registration refused.
	if (pin_desc_get(pctldev, pin->number)) {
		dev_err(pctldev->dev, "pin %d already registered\n", pin->number);
		return -EINVAL;
	}
	pindesc = static_cast<struct pin_desc *>(kzalloc(sizeof(*pindesc), GFP_KERNEL));
	if (!pindesc) {
		dev_err(pctldev->dev, "failed to alloc struct pin_desc\n");
		return -ENOMEM;
	}
	pindesc->pctldev = pctldev;
	if (pin->name) {
		// The string is not copied and must live as long as the controller stays registered.
		pindesc->name = pin->name;
	} else {
		// A pin without a name gets one from its number, such as "PIN17" for pin 17, so lookups by
		// name can rely on there being one.
		pindesc->name = kasprintf(GFP_KERNEL, "PIN%u", pin->number);
		if (!pindesc->name) {
			kfree(pindesc);
			return -ENOMEM;
		}
		pindesc->dynamic_name = true;
	}
	pindesc->drv_data = pin->drv_data;
	// The record becomes visible only when complete. If the insert fails, nothing else refers to
	// it and it is undone right here.
	ret = radix_tree_insert(&pctldev->pin_desc_tree, pin->number, pindesc);
	if (ret) {
		if (pindesc->dynamic_name)
			kfree(pindesc->name);
		kfree(pindesc);
		return ret;
	}
	pr_debug("pinctrl core: registered pin %d (%s) on %s\n", pin->number, pindesc->name,
		 pctldev->desc->name);
	return 0;
}

int pinctrl_check_ops(struct pinctrl_dev *pctldev)
{
	const struct pinctrl_ops *ops = pctldev->desc->pctlops;

	if (!ops || !ops->get_groups_count || !ops->get_group_name)
		return -EINVAL;
	// A driver that builds maps must also be able to free them. get_group_pins is not demanded
	// here, which is why pinctrl_get_group_pins tests for it on use.
	if (ops->dt_node_to_map && !ops->dt_free_map)
		return -EINVAL;
	return 0;
}

void devm_pinctrl_dev_release(struct device *, void *res)
{
	pinctrl_unregister(*static_cast<struct pinctrl_dev **>(res));
}

int devm_pinctrl_dev_match(struct device *, void *res, void *data)
{
	auto **r = static_cast<struct pinctrl_dev **>(res);

	if (WARN_ON(!r || !*r))
		return 0;
	return *r == data;
}

int pinctrl_init()
{
	pr_info("pinctrl core: initialized pinctrl subsystem\n");
	pinctrl_init_debugfs();
	return 0;
}

} // namespace

// This initcall level runs before the device level, so the common debugfs setup comes ahead of
// drivers registered there.
core_initcall(pinctrl_init);

extern "C" {

const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev)
{
	return pctldev->desc->name;
}
EXPORT_SYMBOL_GPL(pinctrl_dev_get_name);

const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev)
{
	return dev_name(pctldev->dev);
}
EXPORT_SYMBOL_GPL(pinctrl_dev_get_devname);

void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev)
{
	return pctldev->driver_data;
}
EXPORT_SYMBOL_GPL(pinctrl_dev_get_drvdata);

struct pinctrl_dev *get_pinctrl_dev_from_devname(const char *devname)
{
	struct pinctrl_dev *pctldev;

	if (!devname)
		return nullptr;
	// The mutex covers the search only, and no reference is taken on the controller that is
	// returned.
	MutexGuard guard(pinctrldev_list_mutex);
	list_for_each_entry(pctldev, &pinctrldev_list, node)
		if (!strcmp(dev_name(pctldev->dev), devname))
			return pctldev;
	return nullptr;
}

/* No firmware device tree on this platform: no controller has a node. */
struct pinctrl_dev *get_pinctrl_dev_from_of_node(struct device_node *np)
{
	struct pinctrl_dev *pctldev;

	// Without this test a null node would equal the null of_node of the first controller that has
	// none.
	if (!np)
		return nullptr;
	MutexGuard guard(pinctrldev_list_mutex);
	list_for_each_entry(pctldev, &pinctrldev_list, node)
		if (pctldev->dev->of_node == np)
			return pctldev;
	return nullptr;
}

// Returns the pin's number, not its place in the array: with pins numbered 4 and 9, the name of
// the second gives 9. Names are compared with those in the tree, so a generated one like "PIN17"
// is found as well.
int pin_get_from_name(struct pinctrl_dev *pctldev, const char *name)
{
	for (unsigned i = 0; i < pctldev->desc->npins; i++) {
		unsigned pin = pctldev->desc->pins[i].number;
		struct pin_desc *desc = pin_desc_get(pctldev, pin);

		if (desc && name && !strcmp(name, desc->name))
			return (int)pin;
	}
	return -EINVAL;
}

const char *pin_get_name(struct pinctrl_dev *pctldev, const unsigned pin)
{
	const struct pin_desc *desc = pin_desc_get(pctldev, pin);

	if (!desc) {
		dev_err(pctldev->dev, "failed to get pin(%d) name\n", pin);
		return nullptr;
	}
	return desc->name;
}

bool pin_is_valid(struct pinctrl_dev *pctldev, int pin)
{
	// Tested before the cast, which would turn -1 into 4294967295 and look that pin up.
	if (pin < 0)
		return false;
	MutexGuard guard(pctldev->mutex);
	return pin_desc_get(pctldev, (unsigned)pin) != nullptr;
}
EXPORT_SYMBOL_GPL(pin_is_valid);

// The selector is the group's index in the driver's own numbering, from 0 to the count less one,
// and is what the driver's other group callbacks expect. The first group with a matching name
// wins.
int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group)
{
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	unsigned ngroups = (unsigned)pctlops->get_groups_count(pctldev);

	for (unsigned selector = 0; selector < ngroups; selector++) {
		const char *gname = pctlops->get_group_name(pctldev, selector);

		if (pin_group && gname && !strcmp(gname, pin_group)) {
			dev_dbg(pctldev->dev, "found group selector %u for %s\n", selector, pin_group);
			return (int)selector;
		}
	}
	dev_err(pctldev->dev, "does not have pin group %s\n", pin_group);
	return -EINVAL;
}

int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group, const unsigned **pins,
			   unsigned *num_pins)
{
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	int gs;

	// Checked before the name lookup, so a driver without this callback gets -EINVAL without an
	// error being logged about the group.
	if (!pctlops->get_group_pins)
		return -EINVAL;
	gs = pinctrl_get_group_selector(pctldev, pin_group);
	if (gs < 0)
		return gs;
	return pctlops->get_group_pins(pctldev, (unsigned)gs, pins, num_pins);
}
EXPORT_SYMBOL_GPL(pinctrl_get_group_pins);

// Links the caller's own structure rather than a copy, so it must stay valid until it is removed
// or the controller unregisters. GPIO lookups take the first range that holds the number, in the
// order of adding.
void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
	MutexGuard guard(pctldev->mutex);
	list_add_tail(&range->node, &pctldev->gpio_ranges);
}
EXPORT_SYMBOL_GPL(pinctrl_add_gpio_range);

void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges, unsigned nranges)
{
	// The mutex is taken anew for each range, so a lookup running meanwhile may see only the first
	// few of them.
	for (unsigned i = 0; i < nranges; i++)
		pinctrl_add_gpio_range(pctldev, &ranges[i]);
}
EXPORT_SYMBOL_GPL(pinctrl_add_gpio_ranges);

struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range)
{
	struct pinctrl_dev *pctldev = get_pinctrl_dev_from_devname(devname);

	/* The controller may come later: the GPIO chip's probe defers. */
	if (!pctldev)
		return static_cast<struct pinctrl_dev *>(ERR_PTR(-EPROBE_DEFER));
	pinctrl_add_gpio_range(pctldev, range);
	return pctldev;
}
EXPORT_SYMBOL_GPL(pinctrl_find_and_add_gpio_range);

/*
 * The owner may remove its range after the controller unregistered, which
 * unlinked the range and freed the controller: a range found unlinked under
 * the list mutex (which the unregistration holds until the controller is
 * freed) is left alone, and the controller is not touched.
 */
void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
	MutexGuard list_guard(pinctrldev_list_mutex);
	// Relies on list_del_init, which leaves a removed node pointing at itself. It also makes a
	// second removal of the same range harmless.
	if (list_empty(&range->node))
		return;
	MutexGuard guard(pctldev->mutex);
	list_del_init(&range->node);
}
EXPORT_SYMBOL_GPL(pinctrl_remove_gpio_range);

// The reverse of gpio_to_pin, for callers that already hold the controller's mutex. A range with a
// table is scanned entry by entry; otherwise pin_base 100 with 8 pins matches 107, as 7 < 8, but
// not 108.
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin_nolock(struct pinctrl_dev *pctldev, unsigned int pin)
{
	struct pinctrl_gpio_range *range;

	list_for_each_entry(range, &pctldev->gpio_ranges, node) {
		if (range->pins) {
			for (unsigned a = 0; a < range->npins; a++)
				if (range->pins[a] == pin)
					return range;
		} else if (pin >= range->pin_base && pin - range->pin_base < range->npins) {
			return range;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(pinctrl_find_gpio_range_from_pin_nolock);

// The mutex is let go before the range is returned. Code that must keep the range from being
// removed while it uses it should hold the mutex itself and call the _nolock form.
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin)
{
	MutexGuard guard(pctldev->mutex);
	return pinctrl_find_gpio_range_from_pin_nolock(pctldev, pin);
}
EXPORT_SYMBOL_GPL(pinctrl_find_gpio_range_from_pin);

int pinctrl_request_gpio(unsigned gpio)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	int ret;

	if (pinctrl_get_device_gpio_range(gpio, &pctldev, &range)) {
		if (pinctrl_ready_for_gpio_range(gpio))
			return 0;
		return -EPROBE_DEFER;
	}
	ret = pinmux_request_gpio(pctldev, range, gpio_to_pin(range, gpio), gpio);
	mutex_unlock(&pctldev->mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(pinctrl_request_gpio);

void pinctrl_free_gpio(unsigned gpio)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;

	// Covers the lines that pinctrl_request_gpio let through without a pin: nothing was claimed,
	// so there is nothing to give back.
	if (pinctrl_get_device_gpio_range(gpio, &pctldev, &range))
		return;
	pinmux_free_gpio(pctldev, gpio_to_pin(range, gpio), range);
	mutex_unlock(&pctldev->mutex);
}
EXPORT_SYMBOL_GPL(pinctrl_free_gpio);

// Shared by the input and output calls. The lookup's error goes back unchanged, with no mutex
// held; otherwise the pinmux result is returned after unlocking.
static int pinctrl_gpio_direction(unsigned gpio, bool input)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	int ret = pinctrl_get_device_gpio_range(gpio, &pctldev, &range);

	if (ret)
		return ret;
	ret = pinmux_gpio_direction(pctldev, range, gpio_to_pin(range, gpio), input);
	mutex_unlock(&pctldev->mutex);
	return ret;
}

int pinctrl_gpio_direction_input(unsigned gpio)
{
	return pinctrl_gpio_direction(gpio, true);
}
EXPORT_SYMBOL_GPL(pinctrl_gpio_direction_input);

int pinctrl_gpio_direction_output(unsigned gpio)
{
	return pinctrl_gpio_direction(gpio, false);
}
EXPORT_SYMBOL_GPL(pinctrl_gpio_direction_output);

struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev, void *driver_data)
{
	struct pinctrl_dev *pctldev;
	int ret;

	if (!pctldesc || !pctldesc->name)
		return static_cast<struct pinctrl_dev *>(ERR_PTR(-EINVAL));

	pctldev = static_cast<struct pinctrl_dev *>(kzalloc(sizeof(*pctldev), GFP_KERNEL));
	if (!pctldev) {
		dev_err(dev, "failed to alloc struct pinctrl_dev\n");
		return static_cast<struct pinctrl_dev *>(ERR_PTR(-ENOMEM));
	}
	pctldev->owner = pctldesc->owner;
	pctldev->desc = pctldesc;
	pctldev->driver_data = driver_data;
	INIT_RADIX_TREE(&pctldev->pin_desc_tree, GFP_KERNEL);
	INIT_LIST_HEAD(&pctldev->gpio_ranges);
	INIT_LIST_HEAD(&pctldev->node);
	pctldev->dev = dev;
	pctldev->p = static_cast<struct pinctrl *>(ERR_PTR(-ENODEV));
	// The hog states start as error pointers because pinctrl_get may fail below and leave them
	// untouched. Code that tests them with IS_ERR then sees "no state" rather than a null it would
	// take for a valid one.
	pctldev->hog_default = static_cast<struct pinctrl_state *>(ERR_PTR(-ENODEV));
	pctldev->hog_sleep = static_cast<struct pinctrl_state *>(ERR_PTR(-ENODEV));
	mutex_init(&pctldev->mutex);

	if (pinctrl_check_ops(pctldev)) {
		dev_err(dev, "pinctrl ops lacks necessary functions\n");
		ret = -EINVAL;
		goto out_err;
	}
	// Multiplexing and configuration are optional: their tables are checked only when the driver
	// supplies them, while pctlops is always required.
	if (pctldesc->pmxops) {
		ret = pinmux_check_ops(pctldev);
		if (ret)
			goto out_err;
	}
	if (pctldesc->confops) {
		ret = pinconf_check_ops(pctldev);
		if (ret)
			goto out_err;
	}

	dev_dbg(dev, "try to register %d pins ...\n", pctldesc->npins);
	// The pins go in before the controller joins the list, so nobody who finds it there sees it
	// half filled.
	for (unsigned i = 0; i < pctldesc->npins; i++) {
		ret = pinctrl_register_one_pin(pctldev, &pctldesc->pins[i]);
		if (ret) {
			dev_err(dev, "error during pin registration\n");
			pinctrl_free_pindescs(pctldev, pctldesc->pins, pctldesc->npins);
			goto out_err;
		}
	}

	{
		// The inner block ends the guard before the hog states are looked up.
		// get_pinctrl_dev_from_devname takes this same mutex, so a search by name made while
		// holding it would block on itself.
		MutexGuard guard(pinctrldev_list_mutex);
		list_add_tail(&pctldev->node, &pinctrldev_list);
	}

	/* The controller's own hog states; failing ones leave it registered. */
	pctldev->p = pinctrl_get(pctldev->dev);
	if (!IS_ERR(pctldev->p)) {
		pctldev->hog_default = pinctrl_lookup_state(pctldev->p, PINCTRL_STATE_DEFAULT);
		if (IS_ERR(pctldev->hog_default)) {
			dev_dbg(dev, "failed to lookup the default state\n");
		} else if (pinctrl_select_state(pctldev->p, pctldev->hog_default)) {
			dev_err(dev, "failed to select default state\n");
		}
		pctldev->hog_sleep = pinctrl_lookup_state(pctldev->p, PINCTRL_STATE_SLEEP);
		if (IS_ERR(pctldev->hog_sleep))
			dev_dbg(dev, "failed to lookup the sleep state\n");
	}

	pinctrl_init_device_debugfs(pctldev);
	return pctldev;

out_err:
	// Reached only before the controller has joined the list and after its pins have been freed,
	// so the record is all that is left to release.
	kfree(pctldev);
	return static_cast<struct pinctrl_dev *>(ERR_PTR(ret));
}
EXPORT_SYMBOL_GPL(pinctrl_register);

void pinctrl_unregister(struct pinctrl_dev *pctldev)
{
	struct pinctrl_gpio_range *range, *n;

	if (!pctldev)
		return;
	/*
	 * Not under the controller mutex: the removal waits for reads in
	 * progress, and the files' readers take that mutex.
	 */
	pinctrl_remove_device_debugfs(pctldev);
	if (!IS_ERR(pctldev->p))
		pinctrl_put(pctldev->p);

	// Held past the kfree below, since it is released when the function returns.
	// pinctrl_remove_gpio_range relies on this: once it gets the mutex, its range is already
	// unlinked.
	MutexGuard list_guard(pinctrldev_list_mutex);
	// Locked by hand rather than with a guard, because a guard would unlock at the end of the
	// function, after the controller that contains the mutex has been freed.
	mutex_lock(&pctldev->mutex);
	list_del(&pctldev->node);
	pinctrl_free_pindescs(pctldev, pctldev->desc->pins, pctldev->desc->npins);
	/* The ranges belong to whoever added them. */
	list_for_each_entry_safe(range, n, &pctldev->gpio_ranges, node)
		list_del_init(&range->node);
	mutex_unlock(&pctldev->mutex);
	kfree(pctldev);
}
EXPORT_SYMBOL_GPL(pinctrl_unregister);

struct pinctrl_dev *devm_pinctrl_register(struct device *dev, struct pinctrl_desc *pctldesc, void *driver_data)
{
	struct pinctrl_dev **ptr, *pctldev;

	ptr = static_cast<struct pinctrl_dev **>(devres_alloc(devm_pinctrl_dev_release, sizeof(*ptr), GFP_KERNEL));
	if (!ptr)
		return static_cast<struct pinctrl_dev *>(ERR_PTR(-ENOMEM));
	// A failed registration has cleaned up after itself, so only the empty record needs freeing.
	pctldev = pinctrl_register(pctldesc, dev, driver_data);
	if (IS_ERR(pctldev)) {
		devres_free(ptr);
		return pctldev;
	}
	*ptr = pctldev;
	devres_add(dev, ptr);
	return pctldev;
}
EXPORT_SYMBOL_GPL(devm_pinctrl_register);

void devm_pinctrl_unregister(struct device *dev, struct pinctrl_dev *pctldev)
{
	// Runs the release function now and drops the record, so the controller is not unregistered
	// again when the device goes. The warning fires when the device has no record for this
	// controller.
	WARN_ON(devres_release(dev, devm_pinctrl_dev_release, devm_pinctrl_dev_match, pctldev));
}
EXPORT_SYMBOL_GPL(devm_pinctrl_unregister);

} // extern "C"
