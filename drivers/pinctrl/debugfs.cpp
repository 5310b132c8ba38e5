/*
 * Pin control in debugfs: "pinctrl" with the controllers, maps and handles,
 * and per controller its pins, groups, ranges, ownership and configuration.
 * "pinconf-config" also takes a command that edits a configuration word of
 * a registered mapping table in place.
 */
#include "core.h"
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// Renders the pin control core's lists and a controller's pins as text, through seq_file
// operations that a template makes for a given show function. The init functions create the files;
// those of one controller carry its pinctrl_dev as inode data, which single_open hands to the show
// function. Apart from the group configuration dump, a show function holds the mutex of the list
// or controller it walks. A written command is kept in one shared record, then edits the map entry
// it names; a later read prints that entry. pinctrl_init_debugfs must run before a controller's
// directory is created, because debugfs_root is its parent.
struct dentry *debugfs_root;

using ShowFn = int (*)(struct seq_file *, void *);

// Show is a template argument, so the show function is bound at compile time and i_private stays
// free for the data pointer given to debugfs_create_file. single_open passes that pointer on, and
// it comes back as s->private_.
template <ShowFn Show> int seq_open_one(struct inode *inode, struct file *file)
{
	return single_open(file, Show, inode->i_private);
}

template <ShowFn Show>
constinit const struct file_operations seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_open_one<Show>,
	.release = single_release,
};

struct pinctrl_dev *pctldev_of(struct seq_file *s)
{
	// Valid just for files created with a controller as their data. The three files in the top
	// directory are created with nullptr, so their show functions must not call this.
	return static_cast<struct pinctrl_dev *>(s->private_);
}

/* The configuration lines of a map entry, a setting or a "pinconf-config" read. */
void pinconf_show_config(struct seq_file *s, struct pinctrl_dev *pctldev, const unsigned long *configs,
			 unsigned num_configs)
{
	// The controller may be null: a map names its controller by string, and the lookup can come
	// back empty. The words are then printed raw instead of decoded.
	const struct pinconf_ops *confops = pctldev ? pctldev->desc->confops : nullptr;

	for (unsigned i = 0; i < num_configs; i++) {
		seq_puts(s, "config ");
		// A driver that can decode its own words prints them; otherwise the word appears in hex,
		// padded to eight digits, so 0x1f comes out as "config 0000001f".
		if (confops && confops->pin_config_config_dbg_show)
			confops->pin_config_config_dbg_show(pctldev, s, configs[i]);
		else
			seq_printf(s, "%08lx", configs[i]);
		seq_puts(s, "\n");
	}
}

int pinctrl_devices_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev;

	seq_puts(s, "name [pinmux] [pinconf]\n");
	MutexGuard guard(pinctrldev_list_mutex);
	// Holding the list mutex keeps controllers from joining or leaving the list while their
	// descriptors are read. The two columns tell whether the descriptor has mux and configuration
	// operations, which is also what decides which files the controller gets.
	list_for_each_entry(pctldev, &pinctrldev_list, node) {
		seq_printf(s, "%s ", pctldev->desc->name);
		seq_puts(s, pctldev->desc->pmxops ? "yes " : "no ");
		seq_puts(s, pctldev->desc->confops ? "yes" : "no");
		seq_puts(s, "\n");
	}
	return 0;
}

int pinctrl_maps_show(struct seq_file *s, void *)
{
	struct pinctrl_maps *maps_node;
	const struct pinctrl_map *map;
	unsigned i;

	seq_puts(s, "Pinctrl maps:\n");
	MutexGuard guard(pinctrl_maps_mutex);
	// The walk crosses the registered tables and the entries of each. The breaks further down
	// belong to the switch, so they end the printing of one entry and not the walk.
	for_each_maps(maps_node, i, map) {
		seq_printf(s, "device %s\nstate %s\ntype %s (%d)\n", map->dev_name, map->name, map_type(map->type),
			   map->type);
		// A dummy state has nothing to program and so no controlling device to name.
		if (map->type != PIN_MAP_TYPE_DUMMY_STATE)
			seq_printf(s, "controlling device %s\n", map->ctrl_dev_name);
		// The type says which part of map->data is meaningful, so the mux and configuration
		// printers must be called for their own types and no others.
		switch (map->type) {
		case PIN_MAP_TYPE_MUX_GROUP:
			pinmux_show_map(s, map);
			break;
		case PIN_MAP_TYPE_CONFIGS_PIN:
		case PIN_MAP_TYPE_CONFIGS_GROUP:
			pinconf_show_map(s, map);
			break;
		default:
			break;
		}
		seq_puts(s, "\n");
	}
	return 0;
}

int pinctrl_show(struct seq_file *s, void *)
{
	struct pinctrl *p;
	struct pinctrl_state *state;
	struct pinctrl_setting *setting;

	seq_puts(s, "Requested pin control handlers their pinmux maps:\n");
	MutexGuard guard(pinctrl_list_mutex);
	// Three nested lists: a consumer's handle, the states it knows, and the settings of each
	// state. pinctrl_list_mutex is held over the whole walk, inner lists included.
	list_for_each_entry(p, &pinctrl_list, node) {
		// A handle with no state selected has a null state pointer and is shown as "none".
		seq_printf(s, "device: %s current state: %s\n", dev_name(p->dev), p->state ? p->state->name : "none");
		list_for_each_entry(state, &p->states, node) {
			seq_printf(s, "  state: %s\n", state->name);
			list_for_each_entry(setting, &state->settings, node) {
				struct pinctrl_dev *pctldev = setting->pctldev;

				// The line is left open here; the mux or configuration printer called below
				// finishes it.
				seq_printf(s, "    type: %s controller %s ", map_type(setting->type),
					   pinctrl_dev_get_name(pctldev));
				switch (setting->type) {
				case PIN_MAP_TYPE_MUX_GROUP:
					pinmux_show_setting(s, setting);
					break;
				case PIN_MAP_TYPE_CONFIGS_PIN:
				case PIN_MAP_TYPE_CONFIGS_GROUP:
					pinconf_show_setting(s, setting);
					break;
				default:
					break;
				}
			}
		}
	}
	return 0;
}

int pinctrl_pins_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev = pctldev_of(s);
	const struct pinctrl_ops *ops = pctldev->desc->pctlops;

	seq_printf(s, "registered pins: %d\n", pctldev->desc->npins);
	MutexGuard guard(pctldev->mutex);
	for (unsigned i = 0; i < pctldev->desc->npins; i++) {
		// Pin numbers come from the descriptor table and not from the loop index, because a
		// controller may number its pins with gaps.
		unsigned pin = pctldev->desc->pins[i].number;
		struct pin_desc *desc = pin_desc_get(pctldev, pin);

		// A pin without a descriptor is skipped, so fewer lines may follow than the count in the
		// heading.
		if (!desc)
			continue;
		seq_printf(s, "pin %d (%s) ", pin, desc->name);
		if (ops->pin_dbg_show)
			ops->pin_dbg_show(pctldev, s, pin);
		seq_puts(s, "\n");
	}
	return 0;
}

int pinctrl_groups_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev = pctldev_of(s);
	const struct pinctrl_ops *ops = pctldev->desc->pctlops;
	unsigned ngroups;

	MutexGuard guard(pctldev->mutex);
	ngroups = (unsigned)ops->get_groups_count(pctldev);
	seq_puts(s, "registered pin groups:\n");
	for (unsigned selector = 0; selector < ngroups; selector++) {
		const unsigned *pins = nullptr;
		unsigned num_pins = 0;
		const char *gname = ops->get_group_name(pctldev, selector);
		// Stays zero when the driver has no get_group_pins; the group is then listed by name with
		// no pins below it.
		int ret = 0;

		if (ops->get_group_pins)
			ret = ops->get_group_pins(pctldev, selector, &pins, &num_pins);
		// One group that fails costs a single error line and the listing goes on with the next
		// selector.
		if (ret) {
			seq_printf(s, "%s [ERROR GETTING PINS]\n", gname);
			continue;
		}
		seq_printf(s, "group: %s\n", gname);
		for (unsigned i = 0; i < num_pins; i++) {
			const struct pin_desc *desc = pin_desc_get(pctldev, pins[i]);

			// A group that refers to a pin the controller does not have is a driver error: the
			// whole read ends with -EINVAL, and the guard releases the mutex on the way out.
			if (WARN_ON(!desc))
				return -EINVAL;
			seq_printf(s, "pin %d (%s)\n", pins[i], desc->name);
		}
		seq_puts(s, "\n");
	}
	return 0;
}

int pinctrl_gpioranges_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev = pctldev_of(s);
	struct pinctrl_gpio_range *range;

	seq_puts(s, "GPIO ranges handled:\n");
	MutexGuard guard(pctldev->mutex);
	list_for_each_entry(range, &pctldev->gpio_ranges, node) {
		// A range either lists its pins one by one or maps to a consecutive run from pin_base.
		// With base 100, npins 4 and pin_base 10 the second form prints GPIOS [100 - 103] PINS [10
		// - 13].
		if (range->pins) {
			seq_printf(s, "%u: %s GPIOS [%u - %u] PINS {", range->id, range->name, range->base,
				   range->base + range->npins - 1);
			for (unsigned a = 0; a < range->npins - 1; a++)
				seq_printf(s, "%u, ", range->pins[a]);
			seq_printf(s, "%u}\n", range->pins[range->npins - 1]);
		} else {
			seq_printf(s, "%u: %s GPIOS [%u - %u] PINS [%u - %u]\n", range->id, range->name, range->base,
				   range->base + range->npins - 1, range->pin_base, range->pin_base + range->npins - 1);
		}
	}
	return 0;
}

int pinmux_functions_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev = pctldev_of(s);
	const struct pinmux_ops *pmxops = pctldev->desc->pmxops;
	unsigned nfuncs;

	if (!pmxops)
		return 0;
	MutexGuard guard(pctldev->mutex);
	nfuncs = (unsigned)pmxops->get_functions_count(pctldev);
	for (unsigned func_selector = 0; func_selector < nfuncs; func_selector++) {
		const char *func = pmxops->get_function_name(pctldev, func_selector);
		const char *const *groups;
		unsigned num_groups;

		// groups and num_groups have no value until this call succeeds, so the failure branch must
		// leave the loop body before they are read.
		if (pmxops->get_function_groups(pctldev, func_selector, &groups, &num_groups)) {
			seq_printf(s, "function %s: COULD NOT GET GROUPS\n", func);
			continue;
		}
		seq_printf(s, "function: %s, groups = [ ", func);
		for (unsigned i = 0; i < num_groups; i++)
			seq_printf(s, "%s ", groups[i]);
		seq_puts(s, "]\n");
	}
	return 0;
}

int pinmux_pins_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev = pctldev_of(s);
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	const struct pinmux_ops *pmxops = pctldev->desc->pmxops;

	if (!pmxops)
		return 0;
	seq_puts(s, "Pinmux settings per pin\n");
	// On a strict controller a pin belongs to a mux user or to a GPIO user, so one owner is
	// printed; otherwise both may be set and both columns appear.
	if (pmxops->strict)
		seq_puts(s, "Format: pin (name): mux_owner|gpio_owner (strict) hog?\n");
	else
		seq_puts(s, "Format: pin (name): mux_owner gpio_owner hog?\n");

	MutexGuard guard(pctldev->mutex);
	for (unsigned i = 0; i < pctldev->desc->npins; i++) {
		unsigned pin = pctldev->desc->pins[i].number;
		struct pin_desc *desc = pin_desc_get(pctldev, pin);
		bool is_hog;

		if (!desc)
			continue;
		/* A hog's owner is the consumer device of its map entries: the controller's own device. */
		is_hog = desc->mux_owner && !strcmp(desc->mux_owner, pinctrl_dev_get_devname(pctldev));
		if (pmxops->strict) {
			if (desc->mux_owner)
				seq_printf(s, "pin %d (%s): device %s%s", pin, desc->name, desc->mux_owner,
					   is_hog ? " (HOG)" : "");
			else if (desc->gpio_owner)
				seq_printf(s, "pin %d (%s): GPIO %s", pin, desc->name, desc->gpio_owner);
			else
				seq_printf(s, "pin %d (%s): UNCLAIMED", pin, desc->name);
		} else {
			// The short form a ?: b prints the owner when there is one and the placeholder when
			// the pointer is null.
			seq_printf(s, "pin %d (%s): %s %s%s", pin, desc->name, desc->mux_owner ?: "(MUX UNCLAIMED)",
				   desc->gpio_owner ?: "(GPIO UNCLAIMED)", is_hog ? " (HOG)" : "");
		}
		// The setting stores selectors, which the driver's operations turn back into names. It is
		// null while no mux setting is recorded for the pin.
		if (desc->mux_setting)
			seq_printf(s, " function %s group %s\n",
				   pmxops->get_function_name(pctldev, desc->mux_setting->func),
				   pctlops->get_group_name(pctldev, desc->mux_setting->group));
		else
			seq_puts(s, "\n");
	}
	return 0;
}

int pinconf_pins_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev = pctldev_of(s);
	const struct pinconf_ops *ops = pctldev->desc->confops;

	seq_puts(s, "Pin config settings per pin\n");
	seq_puts(s, "Format: pin (name): configs\n");
	MutexGuard guard(pctldev->mutex);
	for (unsigned i = 0; i < pctldev->desc->npins; i++) {
		unsigned pin = pctldev->desc->pins[i].number;
		const struct pin_desc *desc = pin_desc_get(pctldev, pin);

		if (!desc)
			continue;
		seq_printf(s, "pin %d (%s): ", pin, desc->name);
		// A null group name with a pin number asks the shared dumper for a pin;
		// pinconf_groups_show passes a group name and pin 0 to ask for a group. The driver's own
		// dump, if it has one, is added on the same line.
		pinconf_generic_dump_pins(pctldev, s, nullptr, pin);
		if (ops && ops->pin_config_dbg_show)
			ops->pin_config_dbg_show(pctldev, s, pin);
		seq_puts(s, "\n");
	}
	return 0;
}

int pinconf_groups_show(struct seq_file *s, void *)
{
	struct pinctrl_dev *pctldev = pctldev_of(s);
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	const struct pinconf_ops *ops = pctldev->desc->confops;
	unsigned ngroups = (unsigned)pctlops->get_groups_count(pctldev);

	seq_puts(s, "Pin config settings per pin group\n");
	seq_puts(s, "Format: group (name): configs\n");
	/* The group reads take the controller mutex themselves. */
	for (unsigned selector = 0; selector < ngroups; selector++) {
		const char *gname = pctlops->get_group_name(pctldev, selector);

		seq_printf(s, "%u (%s): ", selector, gname);
		pinconf_generic_dump_pins(pctldev, s, gname, 0);
		if (ops && ops->pin_config_group_dbg_show)
			ops->pin_config_group_dbg_show(pctldev, s, selector);
		seq_puts(s, "\n");
	}
	return 0;
}

/* The last "pinconf-config" command; shared by all readers and writers. */
constexpr unsigned MAX_NAME_LEN = 15;
struct pinconf_dbg_conf {
	// Zero until a first command is written. map_type calls that value INVALID, so it does not
	// equal either of the configuration types a command can store.
	enum pinctrl_map_type map_type;
	char dev_name[MAX_NAME_LEN + 1];
	char state_name[MAX_NAME_LEN + 1];
	char pin_name[MAX_NAME_LEN + 1];
};
constinit struct pinconf_dbg_conf pinconf_dbg_conf;

/* The map entry the stored command names (a later table's match wins); under the maps mutex. */
const struct pinctrl_map *pinconf_dbg_find_map_locked()
{
	struct pinctrl_maps *maps_node;
	const struct pinctrl_map *map, *found = nullptr;
	unsigned i;

	list_for_each_entry(maps_node, &pinctrl_maps, node) {
		for (i = 0; i < maps_node->num_maps; i++) {
			map = &maps_node->maps[i];
			// The type is tested first because data.configs, read by the last comparison, has a
			// meaning just for configuration entries.
			if (map->type != pinconf_dbg_conf.map_type)
				continue;
			if (strcmp(map->dev_name, pinconf_dbg_conf.dev_name))
				continue;
			if (strcmp(map->name, pinconf_dbg_conf.state_name))
				continue;
			if (strcmp(map->data.configs.group_or_pin, pinconf_dbg_conf.pin_name))
				continue;
			// The break leaves this table and not the outer walk, so the first match counts within
			// a table and the last one between tables. If entries 2 and 5 of one table and entry 0
			// of a later table match, entry 0 of the later table is returned.
			found = map;
			break;
		}
	}
	return found;
}

int pinconf_dbg_config_print(struct seq_file *s, void *)
{
	const struct pinctrl_map *found;

	MutexGuard guard(pinctrl_maps_mutex);
	found = pinconf_dbg_find_map_locked();
	// No match is not a read error: the searched names and the command syntax are printed and the
	// read succeeds.
	if (!found) {
		seq_puts(s, "No config found for dev/state/pin, expected:\n");
		seq_printf(s, "Searched dev:%s\n", pinconf_dbg_conf.dev_name);
		seq_printf(s, "Searched state:%s\n", pinconf_dbg_conf.state_name);
		seq_printf(s, "Searched pin:%s\n", pinconf_dbg_conf.pin_name);
		seq_puts(s, "Use: modify config_pin <devname> <state> <pinname> <value>\n");
		return 0;
	}
	seq_printf(s, "Dev %s has config of %s in state %s:\n", pinconf_dbg_conf.dev_name,
		   pinconf_dbg_conf.pin_name, pinconf_dbg_conf.state_name);
	// Found by name at the time of the read; if the controller is not there, pinconf_show_config
	// falls back to raw hex.
	pinconf_show_config(s, get_pinctrl_dev_from_devname(found->ctrl_dev_name), found->data.configs.configs,
			    found->data.configs.num_configs);
	return 0;
}

/* The next blank-separated token (two blanks give an empty one), or none. */
char *next_token(char **b)
{
	char *tok = *b;
	char *end;

	if (!tok)
		return nullptr;
	// Cuts the string in place, so tokens point into the caller's buffer and live as long as it
	// does. From "modify config_pin" the first call returns "modify" and leaves *b at
	// "config_pin"; the second returns "config_pin" and sets *b to null, so a third returns
	// nullptr.
	end = strchr(tok, ' ');
	if (end) {
		*end = '\0';
		*b = end + 1;
	} else {
		*b = nullptr;
	}
	return tok;
}

bool store_name(char *field, const char *token)
{
	// The length is checked before the copy because strcpy does not know the size of the field. A
	// name of 14 characters is accepted, one of 15 is refused and leaves the field as it was.
	if (!token || strlen(token) >= MAX_NAME_LEN)
		return false;
	strcpy(field, token);
	return true;
}

// Takes "modify", then "config_pin" or "config_group", then device, state, pin or group name, and
// value, separated by single blanks. The stored record is not tied to the controller whose file
// was written: the search runs over the maps of all controllers.
ssize_t pinconf_dbg_config_write(struct file *, const char *user_buf, size_t count, loff_t *)
{
	char buf[128];
	char *b = buf, *token;
	const struct pinctrl_map *found;
	struct pinctrl_dev *pctldev;
	const struct pinconf_ops *confops;
	// Takes at most 127 bytes, which leaves room for the terminator that the string functions
	// below depend on.
	size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;

	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size] = '\0';

	token = next_token(&b);
	if (!token || strcmp(token, "modify"))
		return -EINVAL;
	token = next_token(&b);
	if (!token)
		return -EINVAL;
	if (!strcmp(token, "config_pin"))
		pinconf_dbg_conf.map_type = PIN_MAP_TYPE_CONFIGS_PIN;
	else if (!strcmp(token, "config_group"))
		pinconf_dbg_conf.map_type = PIN_MAP_TYPE_CONFIGS_GROUP;
	else
		return -EINVAL;
	if (!store_name(pinconf_dbg_conf.dev_name, next_token(&b)))
		return -EINVAL;
	if (!store_name(pinconf_dbg_conf.state_name, next_token(&b)))
		return -EINVAL;
	if (!store_name(pinconf_dbg_conf.pin_name, next_token(&b)))
		return -EINVAL;
	token = next_token(&b);
	if (!token || strlen(token) >= MAX_NAME_LEN)
		return -EINVAL;

	MutexGuard guard(pinctrl_maps_mutex);
	found = pinconf_dbg_find_map_locked();
	if (!found)
		return -EINVAL;
	pctldev = get_pinctrl_dev_from_devname(found->ctrl_dev_name);
	confops = pctldev ? pctldev->desc->confops : nullptr;
	// The driver's parser gets the value as text and rewrites the configuration words where they
	// lie, so the registered table itself changes. The maps mutex has to stay held until the loop
	// ends. Without a controller or a parser the words stay as they are.
	if (confops && confops->pin_config_dbg_parse_modify) {
		for (unsigned i = 0; i < found->data.configs.num_configs; i++)
			confops->pin_config_dbg_parse_modify(pctldev, token, &found->data.configs.configs[i]);
	}
	return (ssize_t)count;
}

int pinconf_dbg_config_open(struct inode *inode, struct file *file)
{
	return single_open(file, pinconf_dbg_config_print, inode->i_private);
}

// Stands apart from the seq_fops template because this file also accepts writes.
constinit const struct file_operations pinconf_dbg_pinconfig_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = pinconf_dbg_config_write,
	.open = pinconf_dbg_config_open,
	.release = single_release,
};

} // namespace

extern "C" {

const char *map_type(enum pinctrl_map_type type)
{
	// Indexed by the enum's value, so the order must follow the enum and a new type needs its name
	// added here.
	static const char *const names[] = {
		"INVALID", "DUMMY_STATE", "MUX_GROUP", "CONFIGS_PIN", "CONFIGS_GROUP",
	};

	// The cast turns a negative value into a very large one, so a single comparison covers both
	// ends. With five names, a value of 5 gives "UNKNOWN".
	if ((unsigned)type >= sizeof(names) / sizeof(names[0]))
		return "UNKNOWN";
	return names[type];
}

void pinmux_show_map(struct seq_file *s, const struct pinctrl_map *map)
{
	// A mux map may leave its group null, which is shown as "(default)".
	seq_printf(s, "group %s\nfunction %s\n", map->data.mux.group ? map->data.mux.group : "(default)",
		   map->data.mux.function);
}

void pinmux_show_setting(struct seq_file *s, const struct pinctrl_setting *setting)
{
	// A setting holds selectors where a map holds names, so the driver is asked for the names and
	// the numbers are printed beside them.
	struct pinctrl_dev *pctldev = setting->pctldev;
	const struct pinmux_ops *pmxops = pctldev->desc->pmxops;
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;

	seq_printf(s, "group: %s (%u) function: %s (%u)\n", pctlops->get_group_name(pctldev, setting->data.mux.group),
		   setting->data.mux.group, pmxops->get_function_name(pctldev, setting->data.mux.func),
		   setting->data.mux.func);
}

void pinconf_show_map(struct seq_file *s, const struct pinctrl_map *map)
{
	seq_puts(s, map->type == PIN_MAP_TYPE_CONFIGS_PIN ? "pin " : "group ");
	seq_printf(s, "%s\n", map->data.configs.group_or_pin);
	pinconf_show_config(s, get_pinctrl_dev_from_devname(map->ctrl_dev_name), map->data.configs.configs,
			    map->data.configs.num_configs);
}

void pinconf_show_setting(struct seq_file *s, const struct pinctrl_setting *setting)
{
	struct pinctrl_dev *pctldev = setting->pctldev;
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	// One number with two meanings: a pin number for a CONFIGS_PIN setting, a group selector
	// otherwise.
	unsigned sel = setting->data.configs.group_or_pin;

	if (setting->type == PIN_MAP_TYPE_CONFIGS_PIN) {
		const struct pin_desc *desc = pin_desc_get(pctldev, sel);
		seq_printf(s, "pin %s (%d)", desc ? desc->name : "non-existing", sel);
	} else {
		seq_printf(s, "group %s (%d)", pctlops->get_group_name(pctldev, sel), sel);
	}
	pinconf_show_config(s, pctldev, setting->data.configs.configs, setting->data.configs.num_configs);
}

void pinctrl_init_debugfs(void)
{
	debugfs_root = debugfs_create_dir("pinctrl", nullptr);
	// On failure debugfs_root stays null and the three files are not created; pin control itself
	// does not depend on them.
	if (!debugfs_root) {
		pr_warn("pinctrl core: failed to create debugfs directory\n");
		return;
	}
	debugfs_create_file("pinctrl-devices", 0444, debugfs_root, nullptr, &seq_fops<pinctrl_devices_show>);
	debugfs_create_file("pinctrl-maps", 0444, debugfs_root, nullptr, &seq_fops<pinctrl_maps_show>);
	debugfs_create_file("pinctrl-handles", 0444, debugfs_root, nullptr, &seq_fops<pinctrl_show>);
}

void pinmux_init_device_debugfs(struct dentry *devroot, struct pinctrl_dev *pctldev)
{
	debugfs_create_file("pinmux-functions", 0444, devroot, pctldev, &seq_fops<pinmux_functions_show>);
	debugfs_create_file("pinmux-pins", 0444, devroot, pctldev, &seq_fops<pinmux_pins_show>);
}

void pinconf_init_device_debugfs(struct dentry *devroot, struct pinctrl_dev *pctldev)
{
	debugfs_create_file("pinconf-pins", 0444, devroot, pctldev, &seq_fops<pinconf_pins_show>);
	debugfs_create_file("pinconf-groups", 0444, devroot, pctldev, &seq_fops<pinconf_groups_show>);
	// The one file here with write permission, for owner and group, because it takes the modify
	// command.
	debugfs_create_file("pinconf-config", 0664, devroot, pctldev, &pinconf_dbg_pinconfig_fops);
}

void pinctrl_init_device_debugfs(struct pinctrl_dev *pctldev)
{
	struct dentry *device_root;

	device_root = debugfs_create_dir(dev_name(pctldev->dev), debugfs_root);
	// Stored before the check, so pinctrl_remove_device_debugfs finds the result of this call
	// whether or not it worked.
	pctldev->device_root = device_root;
	if (!device_root) {
		pr_warn("pinctrl core: failed to create debugfs directory for %s\n", dev_name(pctldev->dev));
		return;
	}
	debugfs_create_file("pins", 0444, device_root, pctldev, &seq_fops<pinctrl_pins_show>);
	debugfs_create_file("pingroups", 0444, device_root, pctldev, &seq_fops<pinctrl_groups_show>);
	debugfs_create_file("gpio-ranges", 0444, device_root, pctldev, &seq_fops<pinctrl_gpioranges_show>);
	// The mux and configuration files exist just for controllers with the matching operations.
	if (pctldev->desc->pmxops)
		pinmux_init_device_debugfs(device_root, pctldev);
	if (pctldev->desc->confops)
		pinconf_init_device_debugfs(device_root, pctldev);
}

void pinctrl_remove_device_debugfs(struct pinctrl_dev *pctldev)
{
	// Takes the directory and the files in it together. The files carry the pctldev pointer, so
	// this has to happen before the controller is freed.
	debugfs_remove_recursive(pctldev->device_root);
}

} // extern "C"
