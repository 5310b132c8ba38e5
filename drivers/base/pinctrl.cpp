/*
 * Pin-control binding at probe time: the device's pins are put into their
 * "init" (else "default") state before its driver probes, and the states
 * are kept in the device for power management. Going from "init" to
 * "default" after the probe is pinctrl_init_done (drivers/pinctrl/).
 */
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pinctrl/devinfo.h>

extern "C" {

int pinctrl_bind_pins(struct device *dev)
{
	struct dev_pin_info *pins;
	int ret;

	pins = static_cast<struct dev_pin_info *>(devm_kzalloc(dev, sizeof(*pins), GFP_KERNEL));
	if (!pins)
		return -ENOMEM;
	dev->pins = pins;

	pins->p = devm_pinctrl_get(dev);
	if (IS_ERR(pins->p)) {
		dev_dbg(dev, "no pinctrl handle\n");
		ret = (int)PTR_ERR(pins->p);
		goto cleanup_alloc;
	}

	pins->default_state = pinctrl_lookup_state(pins->p, PINCTRL_STATE_DEFAULT);
	if (IS_ERR(pins->default_state)) {
		dev_dbg(dev, "no default pinctrl state\n");
		ret = 0;
		goto cleanup_get;
	}

	pins->init_state = pinctrl_lookup_state(pins->p, PINCTRL_STATE_INIT);
	if (IS_ERR(pins->init_state)) {
		dev_dbg(dev, "no init pinctrl state\n");
		ret = pinctrl_select_state(pins->p, pins->default_state);
	} else {
		ret = pinctrl_select_state(pins->p, pins->init_state);
	}
	if (ret) {
		dev_dbg(dev, "failed to activate initial pinctrl state\n");
		goto cleanup_get;
	}

	pins->sleep_state = pinctrl_lookup_state(pins->p, PINCTRL_STATE_SLEEP);
	if (IS_ERR(pins->sleep_state))
		dev_dbg(dev, "no sleep pinctrl state\n");
	pins->idle_state = pinctrl_lookup_state(pins->p, PINCTRL_STATE_IDLE);
	if (IS_ERR(pins->idle_state))
		dev_dbg(dev, "no idle pinctrl state\n");
	return 0;

cleanup_get:
	devm_pinctrl_put(pins->p);
cleanup_alloc:
	devm_kfree(dev, pins);
	dev->pins = nullptr;
	/* Only deferral and invalid arguments stop the probe. */
	if (ret == -EPROBE_DEFER || ret == -EINVAL)
		return ret;
	return 0;
}

} // extern "C"
