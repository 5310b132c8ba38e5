/*
 * Pin-control binding at probe time: the driver core gives a device's pins
 * their initial state before its driver probes (drivers/base/pinctrl.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/pinctrl/consumer.h>

struct device;

#define PINCTRL_STATE_DEFAULT "default"
#define PINCTRL_STATE_INIT "init"
#define PINCTRL_STATE_SLEEP "sleep"
#define PINCTRL_STATE_IDLE "idle"

/* The device's pin-control handle and states (each a state or an error value). */
struct dev_pin_info {
	struct pinctrl *p;
	struct pinctrl_state *default_state;
	struct pinctrl_state *init_state;
	struct pinctrl_state *sleep_state;
	struct pinctrl_state *idle_state;
};

extern "C" {
/* 0, or -517/-22 from the pin-control framework, or -12. */
int pinctrl_bind_pins(struct device *dev);
/* After a successful probe: from "init" to "default". */
int pinctrl_init_done(struct device *dev);
}
