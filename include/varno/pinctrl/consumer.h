/*
 * What a device's driver (and the driver core) asks of pin control: a
 * handle for the device, its named states, and selecting one. NULL
 * handles and states stand for absent optional pin control.
 */
#pragma once
#include <varno/err.h>
#include <varno/errno.h>

struct device;
struct pinctrl;
struct pinctrl_state;

extern "C" {
struct pinctrl *pinctrl_get(struct device *dev);
void pinctrl_put(struct pinctrl *p);
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name);
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state);

int pinctrl_pm_select_default_state(struct device *dev);
int pinctrl_pm_select_sleep_state(struct device *dev);
int pinctrl_pm_select_idle_state(struct device *dev);

/* For the GPIO core: global GPIO numbers. */
int pinctrl_request_gpio(unsigned gpio);
void pinctrl_free_gpio(unsigned gpio);
int pinctrl_gpio_direction_input(unsigned gpio);
int pinctrl_gpio_direction_output(unsigned gpio);
}
