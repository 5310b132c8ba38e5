/*
 * Pin multiplexing: who owns each pin (a consumer device for a function,
 * a GPIO claim, or both on a non-strict controller), the translation of
 * mapping entries to function and group selectors, and the GPIO claims.
 */
#include "core.h"
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>

namespace {

/* The group's pins, or none (with a warning) when the controller cannot say. */
void setting_group_pins(const struct pinctrl_setting *setting, const unsigned **pins, unsigned *num_pins)
{
	struct pinctrl_dev *pctldev = setting->pctldev;
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	int ret;

	*pins = nullptr;
	*num_pins = 0;
	if (!pctlops->get_group_pins)
		return;
	ret = pctlops->get_group_pins(pctldev, setting->data.mux.group, pins, num_pins);
	if (ret) {
		const char *gname = pctlops->get_group_name(pctldev, setting->data.mux.group);
		dev_warn(pctldev->dev, "could not get pins for group %s\n", gname);
		*pins = nullptr;
		*num_pins = 0;
	}
}

int pinmux_func_name_to_selector(struct pinctrl_dev *pctldev, const char *function)
{
	const struct pinmux_ops *ops = pctldev->desc->pmxops;
	unsigned nfuncs = (unsigned)ops->get_functions_count(pctldev);

	for (unsigned selector = 0; selector < nfuncs; selector++) {
		const char *fname = ops->get_function_name(pctldev, selector);

		if (!strcmp(function, fname))
			return (int)selector;
	}
	dev_err(pctldev->dev, "function '%s' not supported\n", function);
	return -EINVAL;
}

} // namespace

extern "C" {

int pinmux_check_ops(struct pinctrl_dev *pctldev)
{
	const struct pinmux_ops *ops = pctldev->desc->pmxops;
	unsigned nfuncs;

	if (!ops || !ops->get_functions_count || !ops->get_function_name || !ops->get_function_groups ||
	    !ops->set_mux) {
		dev_err(pctldev->dev, "pinmux ops lacks necessary functions\n");
		return -EINVAL;
	}
	nfuncs = (unsigned)ops->get_functions_count(pctldev);
	for (unsigned selector = 0; selector < nfuncs; selector++) {
		if (!ops->get_function_name(pctldev, selector)) {
			dev_err(pctldev->dev, "pinmux ops has no name for function%u\n", selector);
			return -EINVAL;
		}
	}
	return 0;
}

int pinmux_validate_map(const struct pinctrl_map *map, int i)
{
	if (!map->data.mux.function) {
		pr_err("pinmux core: failed to register map %s (%d): no function given\n", map->name, i);
		return -EINVAL;
	}
	return 0;
}

int pin_request(struct pinctrl_dev *pctldev, int pin, const char *owner, struct pinctrl_gpio_range *gpio_range)
{
	const struct pinmux_ops *ops = pctldev->desc->pmxops;
	struct pin_desc *desc;
	int status = -EINVAL;

	desc = pin_desc_get(pctldev, (unsigned)pin);
	if (!desc) {
		dev_err(pctldev->dev, "pin %d is not registered so it cannot be requested\n", pin);
		goto out;
	}
	dev_dbg(pctldev->dev, "request pin %d (%s) for %s\n", pin, desc->name, owner);

	if (gpio_range) {
		if (desc->gpio_owner || (ops->strict && desc->mux_usecount && strcmp(desc->mux_owner, owner))) {
			dev_err(pctldev->dev, "pin %s already requested by %s; cannot claim for %s\n", desc->name,
				desc->gpio_owner ?: desc->mux_owner, owner);
			goto out;
		}
		desc->gpio_owner = owner;
	} else {
		if (desc->mux_usecount && strcmp(desc->mux_owner, owner)) {
			dev_err(pctldev->dev, "pin %s already requested by %s; cannot claim for %s\n", desc->name,
				desc->mux_owner, owner);
			goto out;
		}
		if (ops->strict && desc->gpio_owner) {
			dev_err(pctldev->dev, "pin %s already requested by %s; cannot claim for %s\n", desc->name,
				desc->gpio_owner, owner);
			goto out;
		}
		/* Further claims of the same owner are only counted. */
		if (desc->mux_usecount++)
			return 0;
		desc->mux_owner = owner;
	}

	if (!try_module_get(pctldev->owner)) {
		dev_err(pctldev->dev, "could not increase module refcount for pin %d\n", pin);
		status = -EINVAL;
		goto out_free_pin;
	}

	if (gpio_range && ops->gpio_request_enable)
		status = ops->gpio_request_enable(pctldev, gpio_range, (unsigned)pin);
	else if (ops->request)
		status = ops->request(pctldev, (unsigned)pin);
	else
		status = 0;
	if (status) {
		dev_err(pctldev->dev, "request() failed for pin %d\n", pin);
		module_put(pctldev->owner);
	}

out_free_pin:
	if (status) {
		if (gpio_range) {
			desc->gpio_owner = nullptr;
		} else {
			if (!--desc->mux_usecount)
				desc->mux_owner = nullptr;
		}
	}
out:
	if (status)
		dev_err(pctldev->dev, "pin-%d (%s) status %d\n", pin, owner, status);
	return status;
}

const char *pin_free(struct pinctrl_dev *pctldev, int pin, struct pinctrl_gpio_range *gpio_range)
{
	const struct pinmux_ops *ops = pctldev->desc->pmxops;
	struct pin_desc *desc;
	const char *owner;

	desc = pin_desc_get(pctldev, (unsigned)pin);
	if (!desc) {
		dev_err(pctldev->dev, "pin is not registered so it cannot be freed\n");
		return nullptr;
	}
	if (!gpio_range) {
		if (WARN_ON(!desc->mux_usecount))
			return nullptr;
		if (--desc->mux_usecount)
			return nullptr;
	} else if (!desc->gpio_owner) {
		/*
		 * No GPIO claim to end (a second free, or a GPIO whose range came
		 * after its request): the hardware and the module's count stay.
		 */
		dev_warn(pctldev->dev, "pin %d (%s) is not claimed as a GPIO, not freeing it\n", pin, desc->name);
		return nullptr;
	}

	if (gpio_range && ops->gpio_disable_free)
		ops->gpio_disable_free(pctldev, gpio_range, (unsigned)pin);
	else if (ops->free)
		ops->free(pctldev, (unsigned)pin);

	if (gpio_range) {
		owner = desc->gpio_owner;
		desc->gpio_owner = nullptr;
	} else {
		owner = desc->mux_owner;
		desc->mux_owner = nullptr;
		desc->mux_setting = nullptr;
	}
	module_put(pctldev->owner);
	return owner;
}

int pinmux_request_gpio(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range, unsigned pin, unsigned gpio)
{
	char *owner;
	int ret;

	owner = kasprintf(GFP_KERNEL, "%s:%d", range->name, gpio);
	if (!owner)
		return -ENOMEM;
	ret = pin_request(pctldev, (int)pin, owner, range);
	if (ret < 0)
		kfree(owner);
	return ret;
}

void pinmux_free_gpio(struct pinctrl_dev *pctldev, unsigned pin, struct pinctrl_gpio_range *range)
{
	kfree(pin_free(pctldev, (int)pin, range));
}

int pinmux_gpio_direction(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range, unsigned pin, bool input)
{
	const struct pinmux_ops *ops = pctldev->desc->pmxops;

	if (ops->gpio_set_direction)
		return ops->gpio_set_direction(pctldev, range, pin, input);
	return 0;
}

int pinmux_map_to_setting(const struct pinctrl_map *map, struct pinctrl_setting *setting)
{
	struct pinctrl_dev *pctldev = setting->pctldev;
	const struct pinmux_ops *pmxops = pctldev->desc->pmxops;
	const char *const *groups;
	unsigned num_groups;
	const char *group;
	int ret;

	if (!pmxops) {
		dev_err(pctldev->dev, "does not support mux function\n");
		return -EINVAL;
	}
	ret = pinmux_func_name_to_selector(pctldev, map->data.mux.function);
	if (ret < 0) {
		dev_err(pctldev->dev, "invalid function %s in map table\n", map->data.mux.function);
		return ret;
	}
	setting->data.mux.func = (unsigned)ret;

	ret = pmxops->get_function_groups(pctldev, setting->data.mux.func, &groups, &num_groups);
	if (ret < 0) {
		dev_err(pctldev->dev, "can't query groups for function %s\n", map->data.mux.function);
		return ret;
	}
	if (!num_groups) {
		dev_err(pctldev->dev, "function %s can't be selected on any group\n", map->data.mux.function);
		return -EINVAL;
	}
	if (map->data.mux.group) {
		bool found = false;

		group = map->data.mux.group;
		for (unsigned i = 0; i < num_groups; i++) {
			if (!strcmp(group, groups[i])) {
				found = true;
				break;
			}
		}
		if (!found) {
			dev_err(pctldev->dev, "invalid group \"%s\" for function \"%s\"\n", group,
				map->data.mux.function);
			return -EINVAL;
		}
	} else {
		group = groups[0];
	}

	ret = pinctrl_get_group_selector(pctldev, group);
	if (ret < 0) {
		dev_err(pctldev->dev, "invalid group %s in map table\n", map->data.mux.group);
		return ret;
	}
	setting->data.mux.group = (unsigned)ret;
	return 0;
}

void pinmux_free_setting(const struct pinctrl_setting *)
{
	/* Nothing was allocated for a multiplexing setting. */
}

int pinmux_enable_setting(const struct pinctrl_setting *setting)
{
	struct pinctrl_dev *pctldev = setting->pctldev;
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	const struct pinmux_ops *ops = pctldev->desc->pmxops;
	const unsigned *pins;
	unsigned num_pins;
	unsigned i;
	int ret = 0;

	setting_group_pins(setting, &pins, &num_pins);

	/*
	 * The claims are made under the controller mutex, as the GPIO claims
	 * and the "pinmux-pins" reader take it: two devices selecting states
	 * that share a pin cannot both pass the owner check, and the reader
	 * sees no setting that is being released and freed.
	 */
	mutex_lock(&pctldev->mutex);
	for (i = 0; i < num_pins; i++) {
		ret = pin_request(pctldev, (int)pins[i], setting->dev_name, nullptr);
		if (ret) {
			const struct pin_desc *desc = pin_desc_get(pctldev, pins[i]);
			const char *gname = pctlops->get_group_name(pctldev, setting->data.mux.group);

			dev_err(pctldev->dev, "could not request pin %d (%s) from group %s  on device %s\n", pins[i],
				desc ? desc->name : "non-existing", gname, pinctrl_dev_get_name(pctldev));
			goto err_pin_request;
		}
	}

	for (i = 0; i < num_pins; i++) {
		struct pin_desc *desc = pin_desc_get(pctldev, pins[i]);

		if (!desc) {
			dev_warn(pctldev->dev, "could not get pin desc for pin %d\n", pins[i]);
			continue;
		}
		desc->mux_setting = &setting->data.mux;
	}
	mutex_unlock(&pctldev->mutex);

	ret = ops->set_mux(pctldev, setting->data.mux.func, setting->data.mux.group);
	if (ret)
		goto err_set_mux;
	return 0;

err_set_mux:
	mutex_lock(&pctldev->mutex);
	for (i = 0; i < num_pins; i++) {
		struct pin_desc *desc = pin_desc_get(pctldev, pins[i]);

		if (desc)
			desc->mux_setting = nullptr;
	}
err_pin_request:
	/* The pins claimed so far, in reverse order. */
	while (i--)
		pin_free(pctldev, (int)pins[i], nullptr);
	mutex_unlock(&pctldev->mutex);
	return ret;
}

void pinmux_disable_setting(const struct pinctrl_setting *setting)
{
	struct pinctrl_dev *pctldev = setting->pctldev;
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	const unsigned *pins;
	unsigned num_pins;

	setting_group_pins(setting, &pins, &num_pins);
	MutexGuard guard(pctldev->mutex);
	for (unsigned i = 0; i < num_pins; i++) {
		struct pin_desc *desc = pin_desc_get(pctldev, pins[i]);

		if (!desc) {
			dev_warn(pctldev->dev, "could not get pin desc for pin %d\n", pins[i]);
			continue;
		}
		if (desc->mux_setting == &setting->data.mux) {
			desc->mux_setting = nullptr;
			pin_free(pctldev, (int)pins[i], nullptr);
		} else {
			const char *gname = pctlops->get_group_name(pctldev, setting->data.mux.group);

			dev_warn(pctldev->dev,
				 "not freeing pin %d (%s) as part of deactivating group %s - it is already used for some other setting\n",
				 pins[i], desc->name, gname);
		}
	}
}

} // extern "C"
