/*
 * The pin-control core's own records: one per registered controller, one
 * per registered pin, and the handles, states and settings built from the
 * mapping tables.
 */
#pragma once
#include <varno/pinctrl/pinctrl.h>
#include <varno/pinctrl/pinmux.h>
#include <varno/pinctrl/pinconf.h>
#include <varno/pinctrl/machine.h>
#include <varno/pinctrl/consumer.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/radix-tree.h>

/* These records hang together through embedded list nodes and pointers back to the controller: a
   pin and a setting each name theirs, and a controller is found through pinctrldev_list. Pins sit
   in a radix tree keyed by number, which suits numbering with gaps. The two types declared ahead
   are used only through pointers, so their headers are not needed. */
struct dentry;
struct seq_file;

struct pinctrl_dev {
	struct list_head node;
	/* The driver's own descriptor, not a copy. Unregistration still walks its pin array, so it
	   must outlive the controller. */
	struct pinctrl_desc *desc;
	struct radix_tree_root pin_desc_tree;
	/* Ranges owned by whoever added them; unregistering unlinks them but does not free them. */
	struct list_head gpio_ranges;
	struct device *dev;
	struct module *owner;
	void *driver_data;
	/* Holds an error pointer when the controller has no handle of its own, so test it with IS_ERR
	   and not against null. The same goes for the two hog states. */
	struct pinctrl *p;
	struct pinctrl_state *hog_default;
	struct pinctrl_state *hog_sleep;
	/* Guards gpio_ranges and is held across the GPIO calls into pinmux. Take it after
	   pinctrldev_list_mutex, never before. */
	struct mutex mutex;
	struct dentry *device_root;
};

struct pinctrl {
	struct list_head node;
	struct device *dev;
	struct list_head states;
	struct pinctrl_state *state;
	struct list_head dt_maps;
	int users; /* under pinctrl_list_mutex */
};

struct pinctrl_state {
	struct list_head node;
	const char *name;
	struct list_head settings;
};

struct pinctrl_setting_mux {
	unsigned group;
	unsigned func;
};

struct pinctrl_setting_configs {
	unsigned group_or_pin;
	unsigned long *configs;
	unsigned num_configs;
};

/* The union carries no tag of its own; type tells which member is in use. */
struct pinctrl_setting {
	struct list_head node;
	enum pinctrl_map_type type;
	struct pinctrl_dev *pctldev;
	const char *dev_name;
	union {
		struct pinctrl_setting_mux mux;
		struct pinctrl_setting_configs configs;
	} data;
};

/* Allocated zeroed at registration, so a new pin starts with a use count of 0 and no owners. */
struct pin_desc {
	struct pinctrl_dev *pctldev;
	const char *name;
	/* Set when the name was generated and must be freed with the pin. */
	bool dynamic_name;
	void *drv_data;
	unsigned mux_usecount;
	const char *mux_owner;
	const struct pinctrl_setting_mux *mux_setting;
	const char *gpio_owner;
};

struct pinctrl_maps {
	struct list_head node;
	const struct pinctrl_map *maps;
	unsigned num_maps;
};

extern struct mutex pinctrldev_list_mutex;
extern struct mutex pinctrl_maps_mutex;
extern struct mutex pinctrl_list_mutex;
extern struct list_head pinctrldev_list;
extern struct list_head pinctrl_maps;
extern struct list_head pinctrl_list;
extern bool pinctrl_dummy_state;

/* Two nested loops: tables of 2 and 3 entries run the body five times, with the index starting
   again at 0 for the second table. A break leaves only the current table, and the walk goes on
   with the next one. */
#define for_each_maps(_maps_node_, _i_, _map_)                                                   \
	list_for_each_entry(_maps_node_, &pinctrl_maps, node) for (_i_ = 0, _map_ = &_maps_node_->maps[_i_]; \
								  _i_ < _maps_node_->num_maps;              \
								  _i_++, _map_ = &_maps_node_->maps[_i_])

/* Gives null for a number that was never registered. It takes no lock itself. */
static inline struct pin_desc *pin_desc_get(struct pinctrl_dev *pctldev, unsigned int pin)
{
	return static_cast<struct pin_desc *>(radix_tree_lookup(&pctldev->pin_desc_tree, pin));
}

extern "C" {
struct pinctrl_dev *get_pinctrl_dev_from_devname(const char *devname);
struct pinctrl_dev *get_pinctrl_dev_from_of_node(struct device_node *np);
int pin_get_from_name(struct pinctrl_dev *pctldev, const char *name);
const char *pin_get_name(struct pinctrl_dev *pctldev, const unsigned pin);
int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group);
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin_nolock(struct pinctrl_dev *pctldev, unsigned int pin);

/* Multiplexing (pinmux.cpp). */
int pinmux_check_ops(struct pinctrl_dev *pctldev);
int pinmux_validate_map(const struct pinctrl_map *map, int i);
/* Called with the controller's mutex held, so it must not take that mutex again. Its result goes
   straight back to the GPIO caller. */
int pinmux_request_gpio(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range, unsigned pin, unsigned gpio);
/* The pin comes before the range here, the other way round from pinmux_request_gpio. */
void pinmux_free_gpio(struct pinctrl_dev *pctldev, unsigned pin, struct pinctrl_gpio_range *range);
int pinmux_gpio_direction(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range, unsigned pin, bool input);
int pinmux_map_to_setting(const struct pinctrl_map *map, struct pinctrl_setting *setting);
void pinmux_free_setting(const struct pinctrl_setting *setting);
int pinmux_enable_setting(const struct pinctrl_setting *setting);
void pinmux_disable_setting(const struct pinctrl_setting *setting);
int pin_request(struct pinctrl_dev *pctldev, int pin, const char *owner, struct pinctrl_gpio_range *gpio_range);
const char *pin_free(struct pinctrl_dev *pctldev, int pin, struct pinctrl_gpio_range *gpio_range);

/* Configuration (pinconf.cpp). */
int pinconf_check_ops(struct pinctrl_dev *pctldev);
int pinconf_validate_map(const struct pinctrl_map *map, int i);
int pinconf_map_to_setting(const struct pinctrl_map *map, struct pinctrl_setting *setting);
void pinconf_free_setting(const struct pinctrl_setting *setting);
int pinconf_apply_setting(const struct pinctrl_setting *setting);
int pin_config_get_for_pin(struct pinctrl_dev *pctldev, unsigned pin, unsigned long *config);
int pin_config_group_get(const char *dev_name, const char *pin_group, unsigned long *config);
void pinconf_generic_dump_pins(struct pinctrl_dev *pctldev, struct seq_file *s, const char *gname, unsigned pin);

/* The debugfs files (debugfs.cpp). */
void pinctrl_init_debugfs(void);
/* Called as the last step of registration, when the pins and hog states are in place. */
void pinctrl_init_device_debugfs(struct pinctrl_dev *pctldev);
void pinctrl_remove_device_debugfs(struct pinctrl_dev *pctldev);
void pinmux_init_device_debugfs(struct dentry *devroot, struct pinctrl_dev *pctldev);
void pinconf_init_device_debugfs(struct dentry *devroot, struct pinctrl_dev *pctldev);
void pinconf_show_map(struct seq_file *s, const struct pinctrl_map *map);
void pinconf_show_setting(struct seq_file *s, const struct pinctrl_setting *setting);
void pinmux_show_map(struct seq_file *s, const struct pinctrl_map *map);
void pinmux_show_setting(struct seq_file *s, const struct pinctrl_setting *setting);
const char *map_type(enum pinctrl_map_type type);
}
