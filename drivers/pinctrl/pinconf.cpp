/*
 * Pin configuration: checks of controller tables and mapping entries, the
 * configuration settings of a state, and reading configurations back.
 */
#include "core.h"
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/printk.h>

extern "C" {

int pinconf_check_ops(struct pinctrl_dev *pctldev)
{
	const struct pinconf_ops *ops = pctldev->desc->confops;

	if (!ops->pin_config_set && !ops->pin_config_group_set) {
		dev_err(pctldev->dev, "pinconf has to be able to set a pins config\n");
		return -EINVAL;
	}
	return 0;
}

int pinconf_validate_map(const struct pinctrl_map *map, int i)
{
	if (!map->data.configs.group_or_pin) {
		pr_err("pinconfig core: failed to register map %s (%d): no group/pin given\n", map->name, i);
		return -EINVAL;
	}
	if (!map->data.configs.num_configs || !map->data.configs.configs) {
		pr_err("pinconfig core: failed to register map %s (%d): no configs given\n", map->name, i);
		return -EINVAL;
	}
	return 0;
}

int pin_config_get_for_pin(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *config)
{
	const struct pinconf_ops *ops = pctldev->desc->confops;

	if (!ops || !ops->pin_config_get) {
		dev_dbg(pctldev->dev, "cannot get pin configuration, .pin_config_get missing in driver\n");
		return -ENOTSUPP;
	}
	return ops->pin_config_get(pctldev, pin, config);
}

int pin_config_group_get(const char *dev_name, const char *pin_group, unsigned long *config)
{
	struct pinctrl_dev *pctldev = get_pinctrl_dev_from_devname(dev_name);
	const struct pinconf_ops *ops;
	int selector;

	if (!pctldev)
		return -EINVAL;
	MutexGuard guard(pctldev->mutex);
	ops = pctldev->desc->confops;
	if (!ops || !ops->pin_config_group_get) {
		dev_dbg(pctldev->dev,
			"cannot get configuration for pin group, missing group config get function in driver\n");
		return -ENOTSUPP;
	}
	selector = pinctrl_get_group_selector(pctldev, pin_group);
	if (selector < 0)
		return selector;
	return ops->pin_config_group_get(pctldev, (unsigned)selector, config);
}

int pinconf_map_to_setting(const struct pinctrl_map *map, struct pinctrl_setting *setting)
{
	struct pinctrl_dev *pctldev = setting->pctldev;
	int pin;

	switch (setting->type) {
	case PIN_MAP_TYPE_CONFIGS_PIN:
		pin = pin_get_from_name(pctldev, map->data.configs.group_or_pin);
		if (pin < 0) {
			dev_err(pctldev->dev, "could not map pin config for \"%s\"\n", map->data.configs.group_or_pin);
			return pin;
		}
		setting->data.configs.group_or_pin = (unsigned)pin;
		break;
	case PIN_MAP_TYPE_CONFIGS_GROUP:
		pin = pinctrl_get_group_selector(pctldev, map->data.configs.group_or_pin);
		if (pin < 0) {
			dev_err(pctldev->dev, "could not map group config for \"%s\"\n", map->data.configs.group_or_pin);
			return pin;
		}
		setting->data.configs.group_or_pin = (unsigned)pin;
		break;
	default:
		return -EINVAL;
	}
	setting->data.configs.num_configs = map->data.configs.num_configs;
	setting->data.configs.configs = map->data.configs.configs;
	return 0;
}

void pinconf_free_setting(const struct pinctrl_setting *)
{
	/* The words stay written and belong to the mapping table. */
}

int pinconf_apply_setting(const struct pinctrl_setting *setting)
{
	struct pinctrl_dev *pctldev = setting->pctldev;
	const struct pinconf_ops *ops = pctldev->desc->confops;
	int ret;

	if (!ops) {
		dev_err(pctldev->dev, "missing confops\n");
		return -EINVAL;
	}
	switch (setting->type) {
	case PIN_MAP_TYPE_CONFIGS_PIN:
		if (!ops->pin_config_set) {
			dev_err(pctldev->dev, "missing pin_config_set op\n");
			return -EINVAL;
		}
		ret = ops->pin_config_set(pctldev, setting->data.configs.group_or_pin, setting->data.configs.configs,
					  setting->data.configs.num_configs);
		if (ret < 0) {
			dev_err(pctldev->dev, "pin_config_set op failed for pin %d\n",
				setting->data.configs.group_or_pin);
			return ret;
		}
		break;
	case PIN_MAP_TYPE_CONFIGS_GROUP:
		if (!ops->pin_config_group_set) {
			dev_err(pctldev->dev, "missing pin_config_group_set op\n");
			return -EINVAL;
		}
		ret = ops->pin_config_group_set(pctldev, setting->data.configs.group_or_pin,
						setting->data.configs.configs, setting->data.configs.num_configs);
		if (ret < 0) {
			dev_err(pctldev->dev, "pin_config_group_set op failed for group %d\n",
				setting->data.configs.group_or_pin);
			return ret;
		}
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

} // extern "C"
