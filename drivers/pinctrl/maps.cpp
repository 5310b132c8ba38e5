/*
 * Mapping tables, and the consumer handles built from them: one handle per
 * device with one state per state name; selecting a state releases the
 * multiplexing of the previous one and applies the new one's settings.
 */
#include "core.h"
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pinctrl/devinfo.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

DEFINE_MUTEX(pinctrl_maps_mutex);
DEFINE_MUTEX(pinctrl_list_mutex);
LIST_HEAD(pinctrl_maps);
LIST_HEAD(pinctrl_list);
constinit bool pinctrl_dummy_state;

namespace {

template <typename T> T *err_ptr(long err)
{
	return static_cast<T *>(ERR_PTR(err));
}

struct pinctrl_state *find_state(struct pinctrl *p, const char *name)
{
	struct pinctrl_state *state;

	list_for_each_entry(state, &p->states, node)
		if (!strcmp(state->name, name))
			return state;
	return nullptr;
}

struct pinctrl_state *create_state(struct pinctrl *p, const char *name)
{
	auto *state = static_cast<struct pinctrl_state *>(kzalloc(sizeof(struct pinctrl_state), GFP_KERNEL));

	if (!state) {
		dev_err(p->dev, "failed to alloc struct pinctrl_state\n");
		return err_ptr<struct pinctrl_state>(-ENOMEM);
	}
	state->name = name;
	INIT_LIST_HEAD(&state->settings);
	list_add_tail(&state->node, &p->states);
	return state;
}

int add_setting(struct pinctrl *p, const struct pinctrl_map *map)
{
	struct pinctrl_state *state;
	struct pinctrl_setting *setting;
	int ret;

	state = find_state(p, map->name);
	if (!state)
		state = create_state(p, map->name);
	if (IS_ERR(state))
		return (int)PTR_ERR(state);
	if (map->type == PIN_MAP_TYPE_DUMMY_STATE)
		return 0;

	setting = static_cast<struct pinctrl_setting *>(kzalloc(sizeof(*setting), GFP_KERNEL));
	if (!setting) {
		dev_err(p->dev, "failed to alloc struct pinctrl_setting\n");
		return -ENOMEM;
	}
	setting->type = map->type;
	setting->pctldev = get_pinctrl_dev_from_devname(map->ctrl_dev_name);
	if (!setting->pctldev) {
		kfree(setting);
		/* A controller's own hogs: it is not registered, nothing to defer for. */
		if (!strcmp(map->ctrl_dev_name, map->dev_name))
			return -ENODEV;
		dev_info(p->dev, "unknown pinctrl device %s in map entry, deferring probe\n", map->ctrl_dev_name);
		return -EPROBE_DEFER;
	}
	setting->dev_name = map->dev_name;

	switch (map->type) {
	case PIN_MAP_TYPE_MUX_GROUP:
		ret = pinmux_map_to_setting(map, setting);
		break;
	case PIN_MAP_TYPE_CONFIGS_PIN:
	case PIN_MAP_TYPE_CONFIGS_GROUP:
		ret = pinconf_map_to_setting(map, setting);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	if (ret < 0) {
		kfree(setting);
		return ret;
	}
	list_add_tail(&setting->node, &state->settings);
	return 0;
}

void pinctrl_free_setting(bool disable_setting, struct pinctrl_setting *setting)
{
	switch (setting->type) {
	case PIN_MAP_TYPE_MUX_GROUP:
		if (disable_setting)
			pinmux_disable_setting(setting);
		pinmux_free_setting(setting);
		break;
	case PIN_MAP_TYPE_CONFIGS_PIN:
	case PIN_MAP_TYPE_CONFIGS_GROUP:
		pinconf_free_setting(setting);
		break;
	default:
		break;
	}
}

/*
 * Frees the handle under pinctrl_list_mutex, which the caller holds; inuse:
 * it is listed and its current state's pins are released.
 */
void pinctrl_free_locked(struct pinctrl *p, bool inuse)
{
	struct pinctrl_state *state, *n1;
	struct pinctrl_setting *setting, *n2;

	list_for_each_entry_safe(state, n1, &p->states, node) {
		list_for_each_entry_safe(setting, n2, &state->settings, node) {
			pinctrl_free_setting(state == p->state, setting);
			list_del(&setting->node);
			kfree(setting);
		}
		list_del(&state->node);
		kfree(state);
	}
	if (inuse)
		list_del(&p->node);
	kfree(p);
}

void pinctrl_free(struct pinctrl *p, bool inuse)
{
	MutexGuard guard(pinctrl_list_mutex);
	pinctrl_free_locked(p, inuse);
}

struct pinctrl *create_pinctrl(struct device *dev)
{
	struct pinctrl *p;
	const char *devname;
	struct pinctrl_maps *maps_node;
	const struct pinctrl_map *map;
	unsigned i;
	int ret = 0;

	p = static_cast<struct pinctrl *>(kzalloc(sizeof(*p), GFP_KERNEL));
	if (!p) {
		dev_err(dev, "failed to alloc struct pinctrl\n");
		return err_ptr<struct pinctrl>(-ENOMEM);
	}
	p->dev = dev;
	INIT_LIST_HEAD(&p->states);
	INIT_LIST_HEAD(&p->dt_maps);
	devname = dev_name(dev);

	mutex_lock(&pinctrl_maps_mutex);
	for_each_maps(maps_node, i, map) {
		if (strcmp(map->dev_name, devname))
			continue;
		/* Only the last matching entry's verdict decides. */
		ret = add_setting(p, map);
		if (ret == -EPROBE_DEFER) {
			pinctrl_free(p, false);
			mutex_unlock(&pinctrl_maps_mutex);
			return err_ptr<struct pinctrl>(ret);
		}
	}
	mutex_unlock(&pinctrl_maps_mutex);

	if (ret < 0) {
		pinctrl_free(p, false);
		return err_ptr<struct pinctrl>(ret);
	}
	p->users = 1;
	return p;
}

struct pinctrl *find_pinctrl_locked(struct device *dev)
{
	struct pinctrl *p;

	list_for_each_entry(p, &pinctrl_list, node)
		if (p->dev == dev)
			return p;
	return nullptr;
}

void devm_pinctrl_release(struct device *, void *res)
{
	pinctrl_put(*static_cast<struct pinctrl **>(res));
}

int devm_pinctrl_match(struct device *, void *res, void *data)
{
	auto **p = static_cast<struct pinctrl **>(res);

	return *p == data;
}

int pinctrl_select_dev_state(struct device *dev, struct pinctrl_state *state)
{
	struct dev_pin_info *pins = dev->pins;
	int ret;

	if (IS_ERR(state))
		return 0;
	ret = pinctrl_select_state(pins->p, state);
	if (ret)
		dev_err(dev, "failed to activate pinctrl state %s\n", state->name);
	return ret;
}

} // namespace

extern "C" {

int pinctrl_register_map(const struct pinctrl_map *maps, unsigned num_maps, bool dup)
{
	struct pinctrl_maps *maps_node;
	int ret;

	pr_debug("pinctrl core: add %u pinctrl maps\n", num_maps);
	for (unsigned i = 0; i < num_maps; i++) {
		if (!maps[i].dev_name) {
			pr_err("pinctrl core: failed to register map %s (%d): no device given\n", maps[i].name, i);
			return -EINVAL;
		}
		if (!maps[i].name) {
			pr_err("pinctrl core: failed to register map %d: no map name given\n", i);
			return -EINVAL;
		}
		if (maps[i].type != PIN_MAP_TYPE_DUMMY_STATE && !maps[i].ctrl_dev_name) {
			pr_err("pinctrl core: failed to register map %s (%d): no pin control device given\n",
			       maps[i].name, i);
			return -EINVAL;
		}
		switch (maps[i].type) {
		case PIN_MAP_TYPE_DUMMY_STATE:
			break;
		case PIN_MAP_TYPE_MUX_GROUP:
			ret = pinmux_validate_map(&maps[i], (int)i);
			if (ret < 0)
				return ret;
			break;
		case PIN_MAP_TYPE_CONFIGS_PIN:
		case PIN_MAP_TYPE_CONFIGS_GROUP:
			ret = pinconf_validate_map(&maps[i], (int)i);
			if (ret < 0)
				return ret;
			break;
		default:
			pr_err("pinctrl core: failed to register map %s (%d): invalid type given\n", maps[i].name, i);
			return -EINVAL;
		}
	}

	maps_node = static_cast<struct pinctrl_maps *>(kzalloc(sizeof(*maps_node), GFP_KERNEL));
	if (!maps_node) {
		pr_err("pinctrl core: failed to alloc struct pinctrl_maps\n");
		return -ENOMEM;
	}
	maps_node->num_maps = num_maps;
	if (dup) {
		maps_node->maps = static_cast<const struct pinctrl_map *>(
			kmemdup(maps, sizeof(*maps) * num_maps, GFP_KERNEL));
		if (!maps_node->maps) {
			pr_err("pinctrl core: failed to duplicate mapping table\n");
			kfree(maps_node);
			return -ENOMEM;
		}
	} else {
		maps_node->maps = maps;
	}

	MutexGuard guard(pinctrl_maps_mutex);
	list_add_tail(&maps_node->node, &pinctrl_maps);
	return 0;
}

int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned num_maps)
{
	return pinctrl_register_map(maps, num_maps, true);
}

void pinctrl_unregister_map(const struct pinctrl_map *map)
{
	struct pinctrl_maps *maps_node;

	MutexGuard guard(pinctrl_maps_mutex);
	list_for_each_entry(maps_node, &pinctrl_maps, node) {
		if (maps_node->maps == map) {
			list_del(&maps_node->node);
			kfree(maps_node);
			return;
		}
	}
}

void pinctrl_provide_dummies(void)
{
	pinctrl_dummy_state = true;
}

struct pinctrl *pinctrl_get(struct device *dev)
{
	struct pinctrl *p, *other;

	if (WARN_ON(!dev))
		return err_ptr<struct pinctrl>(-EINVAL);

	{
		MutexGuard guard(pinctrl_list_mutex);
		p = find_pinctrl_locked(dev);
		if (p) {
			dev_dbg(dev, "obtain a copy of previously claimed pinctrl\n");
			p->users++;
			return p;
		}
	}

	p = create_pinctrl(dev);
	if (IS_ERR(p))
		return p;

	/*
	 * Two callers for one device may have built a handle each; the first
	 * listed wins (a fresh handle has no state applied, so it just goes).
	 */
	mutex_lock(&pinctrl_list_mutex);
	other = find_pinctrl_locked(dev);
	if (other) {
		other->users++;
		mutex_unlock(&pinctrl_list_mutex);
		pinctrl_free(p, false);
		return other;
	}
	list_add_tail(&p->node, &pinctrl_list);
	mutex_unlock(&pinctrl_list_mutex);
	return p;
}
EXPORT_SYMBOL_GPL(pinctrl_get);

void pinctrl_put(struct pinctrl *p)
{
	if (!p)
		return;
	/*
	 * The last reference unlists and frees the handle in the same hold of
	 * the list mutex: released in between, a pinctrl_get() for the device
	 * would find the dying handle and take a reference to freed memory.
	 */
	MutexGuard guard(pinctrl_list_mutex);
	if (--p->users == 0)
		pinctrl_free_locked(p, true);
}
EXPORT_SYMBOL_GPL(pinctrl_put);

struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name)
{
	struct pinctrl_state *state;

	if (!p)
		return nullptr;
	state = find_state(p, name);
	if (!state) {
		if (!pinctrl_dummy_state)
			return err_ptr<struct pinctrl_state>(-ENODEV);
		dev_dbg(p->dev, "using pinctrl dummy state (%s)\n", name);
		state = create_state(p, name);
	}
	return state;
}
EXPORT_SYMBOL_GPL(pinctrl_lookup_state);

int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state)
{
	struct pinctrl_setting *setting, *setting2;
	struct pinctrl_state *old_state = p ? p->state : nullptr;
	int ret = 0;

	if (!p || !state)
		return 0;
	if (p->state == state)
		return 0;

	if (p->state) {
		/* Configuration stays as written; only mux ownership is dropped. */
		list_for_each_entry(setting, &p->state->settings, node) {
			if (setting->type != PIN_MAP_TYPE_MUX_GROUP)
				continue;
			pinmux_disable_setting(setting);
		}
	}
	p->state = nullptr;

	list_for_each_entry(setting, &state->settings, node) {
		switch (setting->type) {
		case PIN_MAP_TYPE_MUX_GROUP:
			ret = pinmux_enable_setting(setting);
			break;
		case PIN_MAP_TYPE_CONFIGS_PIN:
		case PIN_MAP_TYPE_CONFIGS_GROUP:
			ret = pinconf_apply_setting(setting);
			break;
		default:
			ret = -EINVAL;
			break;
		}
		if (ret < 0)
			goto unapply_new_state;
	}
	p->state = state;
	return 0;

unapply_new_state:
	dev_err(p->dev, "Error applying setting, reverse things back\n");
	list_for_each_entry(setting2, &state->settings, node) {
		if (&setting2->node == &setting->node)
			break;
		if (setting2->type == PIN_MAP_TYPE_MUX_GROUP)
			pinmux_disable_setting(setting2);
	}
	/* No state is current now, so this cannot come back here for ever. */
	if (old_state)
		pinctrl_select_state(p, old_state);
	return ret;
}
EXPORT_SYMBOL_GPL(pinctrl_select_state);

struct pinctrl *devm_pinctrl_get(struct device *dev)
{
	struct pinctrl **ptr, *p;

	ptr = static_cast<struct pinctrl **>(devres_alloc(devm_pinctrl_release, sizeof(*ptr), GFP_KERNEL));
	if (!ptr)
		return err_ptr<struct pinctrl>(-ENOMEM);
	p = pinctrl_get(dev);
	if (!IS_ERR(p)) {
		*ptr = p;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return p;
}
EXPORT_SYMBOL_GPL(devm_pinctrl_get);

void devm_pinctrl_put(struct pinctrl *p)
{
	WARN_ON(devres_release(p->dev, devm_pinctrl_release, devm_pinctrl_match, p));
}
EXPORT_SYMBOL_GPL(devm_pinctrl_put);

int pinctrl_pm_select_default_state(struct device *dev)
{
	if (!dev->pins)
		return 0;
	return pinctrl_select_dev_state(dev, dev->pins->default_state);
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_default_state);

int pinctrl_pm_select_sleep_state(struct device *dev)
{
	if (!dev->pins)
		return 0;
	return pinctrl_select_dev_state(dev, dev->pins->sleep_state);
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_sleep_state);

int pinctrl_pm_select_idle_state(struct device *dev)
{
	if (!dev->pins)
		return 0;
	return pinctrl_select_dev_state(dev, dev->pins->idle_state);
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_idle_state);

int pinctrl_init_done(struct device *dev)
{
	struct dev_pin_info *pins = dev->pins;
	int ret;

	if (!pins)
		return 0;
	if (IS_ERR(pins->init_state))
		return 0;
	if (pins->p->state != pins->init_state)
		return 0;
	if (IS_ERR(pins->default_state))
		return 0;
	ret = pinctrl_select_state(pins->p, pins->default_state);
	if (ret)
		dev_err(dev, "failed to activate default pinctrl state\n");
	return ret;
}

static int pinctrl_force_state(struct pinctrl_dev *pctldev, struct pinctrl_state *state)
{
	if (!IS_ERR(pctldev->p) && !IS_ERR(state))
		return pinctrl_select_state(pctldev->p, state);
	return 0;
}

int pinctrl_force_sleep(struct pinctrl_dev *pctldev)
{
	return pinctrl_force_state(pctldev, pctldev->hog_sleep);
}
EXPORT_SYMBOL_GPL(pinctrl_force_sleep);

int pinctrl_force_default(struct pinctrl_dev *pctldev)
{
	return pinctrl_force_state(pctldev, pctldev->hog_default);
}
EXPORT_SYMBOL_GPL(pinctrl_force_default);

} // extern "C"
