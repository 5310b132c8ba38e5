/*
 * Clocks switched by a GPIO line: a gate (line on, clock on) and a
 * two-way multiplexer (the line's value is the parent's index). The
 * values are logical: an active-low line is inverted by the GPIO layer.
 */
#include "clk-basic.h"
#include <varno/clk-provider.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gpio.h>
#include <varno/gpio/consumer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

// Drives a clock gate or a two-way mux through a GPIO line instead of a register. Both kinds go
// through one common routine, which allocates the structure, requests the line and then registers
// the clock; they differ in their ops table and parents. The callbacks find the line's descriptor
// through the embedded hw and keep no state of their own, as the line's value is the state.
struct clk_gpio *to_clk_gpio(struct clk_hw *hw)
{
	return container_of(hw, struct clk_gpio, hw);
}

// gpiod_set_value is the variant for contexts that must not sleep, so the line's controller has to
// be reachable without sleeping.
int clk_gpio_gate_enable(struct clk_hw *hw)
{
	gpiod_set_value(to_clk_gpio(hw)->gpiod, 1);
	return 0;
}

void clk_gpio_gate_disable(struct clk_hw *hw)
{
	gpiod_set_value(to_clk_gpio(hw)->gpiod, 0);
}

int clk_gpio_gate_is_enabled(struct clk_hw *hw)
{
	return gpiod_get_value(to_clk_gpio(hw)->gpiod);
}

// Value 0 means the first entry of parent_names and 1 the second, so the order of names given at
// registration must match the wiring.
u8 clk_gpio_mux_get_parent(struct clk_hw *hw)
{
	return (u8)gpiod_get_value(to_clk_gpio(hw)->gpiod);
}

int clk_gpio_mux_set_parent(struct clk_hw *hw, u8 index)
{
	// The index fits a single line because registration accepts exactly two parents.
	gpiod_set_value(to_clk_gpio(hw)->gpiod, index);
	return 0;
}

template <typename T> T *err_ptr(long err)
{
	return static_cast<T *>(ERR_PTR(err));
}

// Returns the embedded clk_hw or an error pointer, never null. Whether dev is given decides the
// ownership of memory, line and clock together: with a device all three are managed and go away
// with it, without one the failure paths below release them by hand.
struct clk_hw *clk_register_gpio(struct device *dev, const char *name, const char *const *parent_names,
				 u8 num_parents, unsigned gpio, bool active_low, unsigned long clk_flags,
				 const struct clk_ops *clk_gpio_ops)
{
	struct clk_gpio *clk_gpio;
	struct clk_init_data init = {};
	unsigned long gpio_flags;
	int err;

	clk_gpio = static_cast<struct clk_gpio *>(dev ? devm_kzalloc(dev, sizeof(*clk_gpio), GFP_KERNEL)
						      : kzalloc(sizeof(*clk_gpio), GFP_KERNEL));
	if (!clk_gpio)
		return err_ptr<struct clk_hw>(-ENOMEM);

	/* Requested inactive: an active-low line starts high. */
	gpio_flags = active_low ? GPIOF_ACTIVE_LOW | GPIOF_OUT_INIT_HIGH : GPIOF_OUT_INIT_LOW;
	err = dev ? devm_gpio_request_one(dev, gpio, gpio_flags, name) : gpio_request_one(gpio, gpio_flags, name);
	if (err) {
		// -EPROBE_DEFER means that the GPIO provider is not ready yet and the caller may try again
		// later, so it is passed on without an error message.
		if (err != -EPROBE_DEFER)
			pr_err("%s: %s: Error requesting clock control gpio %u\n", "clk_register_gpio", name, gpio);
		if (!dev)
			kfree(clk_gpio);
		return err_ptr<struct clk_hw>(err);
	}

	init.name = name;
	init.ops = clk_gpio_ops;
	init.flags = clk_flags | CLKF_BASIC;
	init.parent_names = parent_names;
	init.num_parents = num_parents;
	// Has to be set before registration, because the framework can call get_parent or is_enabled
	// while the clock is being registered, and these use the descriptor.
	clk_gpio->gpiod = gpio_to_desc(gpio);
	clk_gpio->hw.init = &init;

	err = dev ? devm_clk_hw_register(dev, &clk_gpio->hw) : clk_hw_register(nullptr, &clk_gpio->hw);
	if (!err)
		return &clk_gpio->hw;
	// The line is released first, since its descriptor is held in the structure freed next. With a
	// device, its managed cleanup does both.
	if (!dev) {
		gpiod_put(clk_gpio->gpiod);
		kfree(clk_gpio);
	}
	return err_ptr<struct clk_hw>(err);
}

/* No device tree here: the driver has no properties to read. */
int gpio_clk_driver_probe(struct platform_device *pdev)
{
	const char *node = pdev->dev.fwnode ? "firmware node" : dev_name(&pdev->dev);

	pr_err("%s: %s: Can't get '%s' DT property\n", node, "gpio_clk_driver_probe", "enable-gpios");
	return -ENOSYS;
}

constinit struct platform_driver gpio_clk_driver = {
	.probe = gpio_clk_driver_probe,
	.driver = { .name = "gpio-clk" },
};

int gpio_clk_driver_init()
{
	return platform_driver_register(&gpio_clk_driver);
}

} // namespace

device_initcall(gpio_clk_driver_init);

extern "C" {

constinit const struct clk_ops clk_gpio_gate_ops = {
	.enable = clk_gpio_gate_enable,
	.disable = clk_gpio_gate_disable,
	.is_enabled = clk_gpio_gate_is_enabled,
};
EXPORT_SYMBOL_GPL(clk_gpio_gate_ops);

// There is no recalc_rate, so the clock runs at the rate of the selected parent; determine_rate
// leaves the choice between the two to the framework's mux helper.
constinit const struct clk_ops clk_gpio_mux_ops = {
	.determine_rate = __clk_mux_determine_rate,
	.set_parent = clk_gpio_mux_set_parent,
	.get_parent = clk_gpio_mux_get_parent,
};
EXPORT_SYMBOL_GPL(clk_gpio_mux_ops);

struct clk_hw *clk_hw_register_gpio_gate(struct device *dev, const char *name, const char *parent_name,
					 unsigned gpio, bool active_low, unsigned long flags)
{
	// A clock without a parent name is registered as a root clock with no parents.
	return clk_register_gpio(dev, name, parent_name ? &parent_name : nullptr, parent_name ? 1 : 0, gpio,
				 active_low, flags, &clk_gpio_gate_ops);
}
EXPORT_SYMBOL_GPL(clk_hw_register_gpio_gate);

struct clk *clk_register_gpio_gate(struct device *dev, const char *name, const char *parent_name, unsigned gpio,
				   bool active_low, unsigned long flags)
{
	return clk_basic::to_clk(clk_hw_register_gpio_gate(dev, name, parent_name, gpio, active_low, flags));
}
EXPORT_SYMBOL_GPL(clk_register_gpio_gate);

struct clk_hw *clk_hw_register_gpio_mux(struct device *dev, const char *name, const char *const *parent_names,
					u8 num_parents, unsigned gpio, bool active_low, unsigned long flags)
{
	// One line carries just two values, so any other count is refused before anything is allocated
	// or requested.
	if (num_parents != 2) {
		pr_err("mux-clock %s must have 2 parents\n", name);
		return err_ptr<struct clk_hw>(-EINVAL);
	}
	return clk_register_gpio(dev, name, parent_names, num_parents, gpio, active_low, flags, &clk_gpio_mux_ops);
}
EXPORT_SYMBOL_GPL(clk_hw_register_gpio_mux);

struct clk *clk_register_gpio_mux(struct device *dev, const char *name, const char *const *parent_names,
				  u8 num_parents, unsigned gpio, bool active_low, unsigned long flags)
{
	return clk_basic::to_clk(clk_hw_register_gpio_mux(dev, name, parent_names, num_parents, gpio, active_low, flags));
}
EXPORT_SYMBOL_GPL(clk_register_gpio_mux);

} // extern "C"
