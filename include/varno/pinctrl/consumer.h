/*
 * What a device's driver (and the driver core) asks of pin control: a
 * handle for the device, its named states, and selecting one.
 *
 * STAND-IN until the pin-control framework is built: no pin controller and
 * no mappings exist, so no device has a handle (devm_pinctrl_get answers
 * -19, which the driver core takes as "no pin control").
 */
#pragma once
#include <varno/err.h>
#include <varno/errno.h>

struct device;
struct pinctrl_state;

struct pinctrl {
	/* The state the pins are in now. */
	struct pinctrl_state *state;
};

static inline struct pinctrl *devm_pinctrl_get(struct device *)
{
	return static_cast<struct pinctrl *>(ERR_PTR(-ENODEV));
}

static inline void devm_pinctrl_put(struct pinctrl *) {}

static inline struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *, const char *)
{
	return static_cast<struct pinctrl_state *>(ERR_PTR(-ENODEV));
}

static inline int pinctrl_select_state(struct pinctrl *, struct pinctrl_state *)
{
	return -ENODEV;
}
