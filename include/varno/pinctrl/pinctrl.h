/*
 * Pin controllers: a driver describes its pins and hands the core its
 * group, multiplexing and configuration operations; the GPIO core reaches
 * the pins through GPIO ranges.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct device;
struct device_node;
struct module;
struct seq_file;
struct gpio_chip;
struct pinctrl_dev;
struct pinctrl_map;
struct pinmux_ops;
struct pinconf_ops;
struct pinconf_generic_params;
struct pin_config_item;

struct pinctrl_pin_desc {
	unsigned number;
	const char *name;
	void *drv_data;
};

#define PINCTRL_PIN(a, b) { .number = a, .name = b, .drv_data = nullptr }

/*
 * A window of global GPIO numbers [base, base + npins) onto pins of one
 * controller: pins[i] when the array is given, else pin_base + i.
 */
struct pinctrl_gpio_range {
	struct list_head node;
	const char *name;
	unsigned int id;
	unsigned int base;
	unsigned int pin_base;
	unsigned const *pins;
	unsigned int npins;
	struct gpio_chip *gc;
};

struct pinctrl_ops {
	int (*get_groups_count)(struct pinctrl_dev *pctldev);
	const char *(*get_group_name)(struct pinctrl_dev *pctldev, unsigned selector);
	int (*get_group_pins)(struct pinctrl_dev *pctldev, unsigned selector, const unsigned **pins,
			      unsigned *num_pins);
	void (*pin_dbg_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned offset);
	int (*dt_node_to_map)(struct pinctrl_dev *pctldev, struct device_node *np_config,
			      struct pinctrl_map **map, unsigned *num_maps);
	void (*dt_free_map)(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned num_maps);
};

struct pinctrl_desc {
	const char *name;
	const struct pinctrl_pin_desc *pins;
	unsigned int npins;
	const struct pinctrl_ops *pctlops;
	const struct pinmux_ops *pmxops;
	const struct pinconf_ops *confops;
	struct module *owner;
	unsigned int num_custom_params;
	const struct pinconf_generic_params *custom_params;
	const struct pin_config_item *custom_conf_items;
};

extern "C" {
struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev, void *driver_data);
void pinctrl_unregister(struct pinctrl_dev *pctldev);
struct pinctrl_dev *devm_pinctrl_register(struct device *dev, struct pinctrl_desc *pctldesc, void *driver_data);
void devm_pinctrl_unregister(struct device *dev, struct pinctrl_dev *pctldev);

bool pin_is_valid(struct pinctrl_dev *pctldev, int pin);
void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges, unsigned nranges);
void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range);
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin);
int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group, const unsigned **pins,
			   unsigned *num_pins);

const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev);
void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev);

int pinctrl_force_sleep(struct pinctrl_dev *pctldev);
int pinctrl_force_default(struct pinctrl_dev *pctldev);
}
