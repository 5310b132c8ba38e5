/*
 * The generic configuration parameters and their packed words: bits 0-15
 * the parameter, bits 16-31 its argument.
 */
#pragma once
#include <varno/types.h>

struct seq_file;
struct pinctrl_dev;

/* Driver-specific parameters are numbers above PIN_CONFIG_END. */
enum pin_config_param : u32 {
	PIN_CONFIG_BIAS_BUS_HOLD,
	PIN_CONFIG_BIAS_DISABLE,
	PIN_CONFIG_BIAS_HIGH_IMPEDANCE,
	PIN_CONFIG_BIAS_PULL_DOWN,
	PIN_CONFIG_BIAS_PULL_PIN_DEFAULT,
	PIN_CONFIG_BIAS_PULL_UP,
	PIN_CONFIG_DRIVE_OPEN_DRAIN,
	PIN_CONFIG_DRIVE_OPEN_SOURCE,
	PIN_CONFIG_DRIVE_PUSH_PULL,
	PIN_CONFIG_DRIVE_STRENGTH,
	PIN_CONFIG_INPUT_DEBOUNCE,
	PIN_CONFIG_INPUT_ENABLE,
	PIN_CONFIG_INPUT_SCHMITT,
	PIN_CONFIG_INPUT_SCHMITT_ENABLE,
	PIN_CONFIG_LOW_POWER_MODE,
	PIN_CONFIG_OUTPUT,
	PIN_CONFIG_POWER_SOURCE,
	PIN_CONFIG_SLEW_RATE,
	PIN_CONFIG_END = 0x7FFF,
};

static inline enum pin_config_param pinconf_to_config_param(unsigned long config)
{
	return (enum pin_config_param)(config & 0xffffUL);
}

static inline u32 pinconf_to_config_argument(unsigned long config)
{
	return (u32)((config >> 16) & 0xffffUL);
}

static inline unsigned long pinconf_to_config_packed(enum pin_config_param param, u32 argument)
{
	return ((unsigned long)(argument & 0xffffU) << 16) | ((unsigned long)param & 0xffffUL);
}

/* How a parameter is shown in the debug files. */
struct pin_config_item {
	const enum pin_config_param param;
	const char *const display;
	const char *const format;
	bool has_arg;
};

#define PCONFDUMP(a, b, c, d) { .param = a, .display = b, .format = c, .has_arg = d }

/* Firmware-node parameter names; no controller here parses them. */
struct pinconf_generic_params {
	const char *const property;
	enum pin_config_param param;
	u32 default_value;
};

extern "C" {
void pinconf_generic_dump_config(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned long config);
}
