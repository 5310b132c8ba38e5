/*
 * The generic configuration parameters as text, for the debug files: the
 * parameters in effect on a pin or group, and single configuration words.
 */
#include "core.h"
#include <varno/pinctrl/pinconf-generic.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/seq_file.h>

namespace {

constinit const struct pin_config_item conf_items[] = {
	PCONFDUMP(PIN_CONFIG_BIAS_BUS_HOLD, "input bias bus hold", nullptr, false),
	PCONFDUMP(PIN_CONFIG_BIAS_DISABLE, "input bias disabled", nullptr, false),
	PCONFDUMP(PIN_CONFIG_BIAS_HIGH_IMPEDANCE, "input bias high impedance", nullptr, false),
	PCONFDUMP(PIN_CONFIG_BIAS_PULL_DOWN, "input bias pull down", nullptr, false),
	PCONFDUMP(PIN_CONFIG_BIAS_PULL_PIN_DEFAULT, "input bias pull to pin specific state", nullptr, false),
	PCONFDUMP(PIN_CONFIG_BIAS_PULL_UP, "input bias pull up", nullptr, false),
	PCONFDUMP(PIN_CONFIG_DRIVE_OPEN_DRAIN, "output drive open drain", nullptr, false),
	PCONFDUMP(PIN_CONFIG_DRIVE_OPEN_SOURCE, "output drive open source", nullptr, false),
	PCONFDUMP(PIN_CONFIG_DRIVE_PUSH_PULL, "output drive push pull", nullptr, false),
	PCONFDUMP(PIN_CONFIG_DRIVE_STRENGTH, "output drive strength", "mA", true),
	PCONFDUMP(PIN_CONFIG_INPUT_DEBOUNCE, "input debounce", "usec", true),
	PCONFDUMP(PIN_CONFIG_INPUT_ENABLE, "input enabled", nullptr, false),
	PCONFDUMP(PIN_CONFIG_INPUT_SCHMITT, "input schmitt trigger", nullptr, false),
	PCONFDUMP(PIN_CONFIG_INPUT_SCHMITT_ENABLE, "input schmitt enabled", nullptr, false),
	PCONFDUMP(PIN_CONFIG_LOW_POWER_MODE, "pin low power", "mode", true),
	PCONFDUMP(PIN_CONFIG_OUTPUT, "pin output", "level", true),
	PCONFDUMP(PIN_CONFIG_POWER_SOURCE, "pin power source", "selector", true),
	PCONFDUMP(PIN_CONFIG_SLEW_RATE, "slew rate", nullptr, true),
};
static_assert(ARRAY_SIZE(conf_items) == PIN_CONFIG_SLEW_RATE + 1, "one item per generic parameter");

/* One pass over an item table; *print_sep is shared between passes. */
void pinconf_generic_dump_one(struct pinctrl_dev *pctldev, struct seq_file *s, const char *gname, unsigned pin,
			      const struct pin_config_item *items, unsigned nitems, bool *print_sep)
{
	for (unsigned i = 0; i < nitems; i++) {
		unsigned long config = pinconf_to_config_packed(items[i].param, 0);
		int ret;

		if (gname)
			ret = pin_config_group_get(dev_name(pctldev->dev), gname, &config);
		else
			ret = pin_config_get_for_pin(pctldev, pin, &config);
		/* Not in effect, or not supported: nothing to show. */
		if (ret == -EINVAL || ret == -ENOTSUPP)
			continue;
		if (ret) {
			seq_printf(s, "ERROR READING CONFIG SETTING %d ", i);
			continue;
		}
		if (*print_sep)
			seq_puts(s, ", ");
		*print_sep = true;
		seq_puts(s, items[i].display);
		if (items[i].has_arg) {
			seq_printf(s, " (%u", pinconf_to_config_argument(config));
			if (items[i].format)
				seq_printf(s, " %s)", items[i].format);
			else
				seq_puts(s, ")");
		}
	}
}

void dump_config_items(struct seq_file *s, unsigned long config, const struct pin_config_item *items,
		       unsigned nitems)
{
	for (unsigned i = 0; i < nitems; i++) {
		if (pinconf_to_config_param(config) != items[i].param)
			continue;
		seq_printf(s, "%s: 0x%x", items[i].display, pinconf_to_config_argument(config));
	}
}

} // namespace

extern "C" {

void pinconf_generic_dump_pins(struct pinctrl_dev *pctldev, struct seq_file *s, const char *gname, unsigned pin)
{
	const struct pinconf_ops *ops = pctldev->desc->confops;
	bool print_sep = false;

	if (!ops || !ops->is_generic)
		return;
	pinconf_generic_dump_one(pctldev, s, gname, pin, conf_items, ARRAY_SIZE(conf_items), &print_sep);
	if (pctldev->desc->num_custom_params && pctldev->desc->custom_conf_items)
		pinconf_generic_dump_one(pctldev, s, gname, pin, pctldev->desc->custom_conf_items,
					 pctldev->desc->num_custom_params, &print_sep);
}

void pinconf_generic_dump_config(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned long config)
{
	dump_config_items(s, config, conf_items, ARRAY_SIZE(conf_items));
	if (pctldev->desc->num_custom_params && pctldev->desc->custom_conf_items)
		dump_config_items(s, config, pctldev->desc->custom_conf_items, pctldev->desc->num_custom_params);
}
EXPORT_SYMBOL_GPL(pinconf_generic_dump_config);

} // extern "C"
