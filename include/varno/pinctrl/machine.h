/*
 * Mapping tables: board code names, per consumer device and state, the
 * groups to multiplex and the pins or groups to configure.
 */
#pragma once
#include <varno/types.h>

enum pinctrl_map_type {
	PIN_MAP_TYPE_INVALID,
	PIN_MAP_TYPE_DUMMY_STATE,
	PIN_MAP_TYPE_MUX_GROUP,
	PIN_MAP_TYPE_CONFIGS_PIN,
	PIN_MAP_TYPE_CONFIGS_GROUP,
};

struct pinctrl_map_mux {
	const char *group; /* none: the function's first group */
	const char *function;
};

struct pinctrl_map_configs {
	const char *group_or_pin;
	unsigned long *configs;
	unsigned num_configs;
};

struct pinctrl_map {
	const char *dev_name;
	const char *name;
	enum pinctrl_map_type type;
	const char *ctrl_dev_name;
	union {
		struct pinctrl_map_mux mux;
		struct pinctrl_map_configs configs;
	} data;
};

#define PIN_MAP_MUX_GROUP(dev, state, pinctrl, grp, func)                                       \
	{ .dev_name = dev, .name = state, .type = PIN_MAP_TYPE_MUX_GROUP, .ctrl_dev_name = pinctrl, \
	  .data = { .mux = { .group = grp, .function = func } } }
#define PIN_MAP_CONFIGS_PIN(dev, state, pinctrl, pin, cfgs)                                      \
	{ .dev_name = dev, .name = state, .type = PIN_MAP_TYPE_CONFIGS_PIN, .ctrl_dev_name = pinctrl, \
	  .data = { .configs = { .group_or_pin = pin, .configs = cfgs, .num_configs = sizeof(cfgs) / sizeof(cfgs[0]) } } }
#define PIN_MAP_CONFIGS_GROUP(dev, state, pinctrl, grp, cfgs)                                      \
	{ .dev_name = dev, .name = state, .type = PIN_MAP_TYPE_CONFIGS_GROUP, .ctrl_dev_name = pinctrl, \
	  .data = { .configs = { .group_or_pin = grp, .configs = cfgs, .num_configs = sizeof(cfgs) / sizeof(cfgs[0]) } } }
#define PIN_MAP_DUMMY_STATE(dev, state) \
	{ .dev_name = dev, .name = state, .type = PIN_MAP_TYPE_DUMMY_STATE, .ctrl_dev_name = nullptr, .data = {} }

extern "C" {
/* A copy of the entry array is kept; names and configuration words stay the caller's. */
int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned num_maps);
/* Without dup the caller's array is used in place. */
int pinctrl_register_map(const struct pinctrl_map *maps, unsigned num_maps, bool dup);
void pinctrl_unregister_map(const struct pinctrl_map *map);
void pinctrl_provide_dummies(void);
}
