/*
 * Component aggregation. A master's match list names the components it
 * needs; whenever a component or master is registered, every unbound master
 * is tried, and one whose list is complete is bound. What binding claims is
 * tracked in managed-resource groups so that each step can be undone.
 */
#include <varno/lockdep.h>
#include <varno/bug.h>
#include <varno/component.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

// Matches registered components to masters and binds them, all under component_mutex. Registering
// either side leads to try_to_bring_up_master_locked, which fills the master's match entries from
// component_list and calls the master's bind operation once no entry is empty. component_bind_all
// and component_unbind_all take no lock themselves: they expect the mutex to be held, as it is
// while the master's bind and unbind operations run. Deleting either side takes a bound master
// down before it clears the pointers between the two, c->master and the entry's component.
struct component;

struct component_match_array {
	void *data;
	int (*compare)(struct device *, void *);
	void (*release)(struct device *, void *);
	struct component *component;
	// Set when this master already held the component as the entry was filled, so that the
	// component is bound and unbound once. With entries 0 and 1 both matching c, entry 1 is the
	// duplicate.
	bool duplicate;
};

struct component_match {
	// Slots in the array; num of them are in use, and num does not exceed alloc.
	size_t alloc;
	size_t num;
	struct component_match_array *compare;
};

// bound is true from a successful ops->bind until take-down. The match list is not freed with the
// master.
struct master {
	struct list_head node;
	bool bound;
	const struct component_master_ops *ops;
	struct device *dev;
	struct component_match *match;
};

// master is set when a match entry takes the component, which may be long before bound turns true.
struct component {
	struct list_head node;
	struct master *master;
	bool bound;
	const struct component_ops *ops;
	struct device *dev;
};

namespace {

constinit DEFINE_MUTEX(component_mutex);
constinit LIST_HEAD(component_list);
constinit LIST_HEAD(masters);

// A null ops matches on the device alone.
struct master *find_master_locked(struct device *dev, const struct component_master_ops *ops)
{
	struct master *m;

	lockdep_assert_held(&component_mutex);
	list_for_each_entry(m, &masters, node)
		if (m->dev == dev && (!ops || m->ops == ops))
			return m;
	return nullptr;
}

/* A component for the entry: free, or already this master's. */
struct component *find_component_locked(struct master *master, struct component_match_array *mc)
{
	struct component *c;

	lockdep_assert_held(&component_mutex);
	list_for_each_entry(c, &component_list, node) {
		// A component held by another master is passed over, even while that master still waits
		// for the rest of its list.
		if (c->master && c->master != master)
			continue;
		if (mc->compare(c->dev, mc->data))
			return c;
	}
	return nullptr;
}

/* Attaches a component to every entry of the list; false when one is missing. */
bool find_components_locked(struct master *master)
{
	struct component_match *match = master->match;

	lockdep_assert_held(&component_mutex);
	for (size_t i = 0; i < match->num; i++) {
		struct component_match_array *mc = &match->compare[i];
		struct component *c;

		dev_dbg(master->dev, "Looking for component %zu\n", i);
		// Entries filled by an earlier attempt are kept. With three entries and two attached, the
		// next attempt searches for the third only.
		if (mc->component)
			continue;
		c = find_component_locked(master, mc);
		if (!c) {
			dev_dbg(master->dev, "master has incomplete components\n");
			return false;
		}
		dev_dbg(master->dev, "found component %s, duplicate %u\n", dev_name(c->dev),
			!!c->master);
		// Has to come before c->master is set: afterwards the test would hold for the first entry
		// too, and component_bind_all would skip the component.
		mc->duplicate = c->master == master;
		mc->component = c;
		c->master = master;
	}
	return true;
}

/* Clears the entries that refer to c. */
void remove_component_locked(struct master *master, struct component *c)
{
	lockdep_assert_held(&component_mutex);
	// One component can fill several entries, so the loop does not stop at the first hit; a
	// leftover pointer would dangle once the component is freed.
	for (size_t i = 0; i < master->match->num; i++) {
		struct component_match_array *mc = &master->match->compare[i];

		if (mc->component == c)
			mc->component = nullptr;
	}
}

/* 1 when the master was brought up, 0 when it waits, or an error. */
int try_to_bring_up_master_locked(struct master *master, struct component *component)
{
	int ret;

	lockdep_assert_held(&component_mutex);
	dev_dbg(master->dev, "trying to bring up master\n");
	if (!find_components_locked(master))
		return 0;
	// The list is complete without the newly added component, so its arrival is no reason to bind
	// this master. A null component, passed when the master itself is registered, skips the test.
	if (component && component->master != master) {
		dev_dbg(master->dev, "master is not for this component (%s)\n",
			dev_name(component->dev));
		return 0;
	}
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
		return -ENOMEM;
	ret = master->ops->bind(master->dev);
	if (ret < 0) {
		devres_release_group(master->dev, nullptr);
		dev_info(master->dev, "master bind failed: %d\n", ret);
		return ret;
	}
	master->bound = true;
	return 1;
}

// Stops at the first master that binds (1) or fails (negative) and returns that result; 0 means
// that no master was brought up.
int try_to_bring_up_masters_locked(struct component *component)
{
	struct master *m;
	int ret = 0;

	lockdep_assert_held(&component_mutex);
	list_for_each_entry(m, &masters, node) {
		if (!m->bound) {
			ret = try_to_bring_up_master_locked(m, component);
			if (ret != 0)
				break;
		}
	}
	return ret;
}

// Does nothing for an unbound master, so free_master_locked can also clean up after a failed
// registration. unbind runs first, while the resources claimed in bind still exist.
void take_down_master_locked(struct master *master)
{
	lockdep_assert_held(&component_mutex);
	if (master->bound) {
		master->ops->unbind(master->dev);
		devres_release_group(master->dev, nullptr);
		master->bound = false;
	}
}

void free_master_locked(struct master *master)
{
	struct component_match *match = master->match;

	lockdep_assert_held(&component_mutex);
	take_down_master_locked(master);
	list_del(&master->node);
	for (size_t i = 0; i < match->num; i++) {
		struct component *c = match->compare[i].component;

		if (c)
			c->master = nullptr;
	}
	kfree(master);
}

// Frees the array but not the match itself, which is the memory of the managed resource.
void devm_component_match_release(struct device *dev, void *res)
{
	auto *match = static_cast<struct component_match *>(res);

	for (size_t i = 0; i < match->num; i++) {
		struct component_match_array *mc = &match->compare[i];

		if (mc->release)
			mc->release(dev, mc->data);
	}
	kfree(match->compare);
}

// Sets the capacity to exactly num, up or down. The old array goes only after the copy, so on
// -ENOMEM the match is unchanged.
int component_match_realloc(struct component_match *match, size_t num)
{
	struct component_match_array *arr;

	if (match->alloc == num)
		return 0;
	arr = static_cast<struct component_match_array *>(
		kmalloc_array(num, sizeof(*arr), GFP_KERNEL));
	if (!arr)
		return -ENOMEM;
	if (match->compare) {
		// The smaller count is copied: growing from 16 to 32 copies 16 entries, trimming 16 slots
		// to 5 used ones copies 5.
		memcpy(arr, match->compare, sizeof(*arr) * (num < match->num ? num : match->num));
		kfree(match->compare);
	}
	match->compare = arr;
	match->alloc = num;
	return 0;
}

// Undoes component_bind_locked. The component pointer serves as the group's id here and when the
// group is opened.
void component_unbind_locked(struct component *component, struct device *master, void *data)
{
	lockdep_assert_held(&component_mutex);
	WARN_ON(!component->bound);
	component->ops->unbind(component->dev, master, data);
	component->bound = false;
	/* Everything the component claimed while binding. */
	devres_release_group(component->dev, component);
}

int component_bind_locked(struct component *component, struct master *master, void *data)
{
	int ret;

	lockdep_assert_held(&component_mutex);
	/*
	 * The master's group keeps what the master claims for the component;
	 * the component's group is released when the component unbinds.
	 */
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
		return -ENOMEM;
	if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
		devres_release_group(master->dev, nullptr);
		return -ENOMEM;
	}
	dev_dbg(master->dev, "binding %s (ops %ps)\n", dev_name(component->dev), component->ops);
	ret = component->ops->bind(component->dev, master->dev, data);
	if (!ret) {
		component->bound = true;
		// Closing keeps the component's group for the release at unbind. Removing the master's
		// group drops just the grouping: the resources stay claimed.
		devres_close_group(component->dev, nullptr);
		devres_remove_group(master->dev, nullptr);
		dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(component->dev),
			 component->ops);
	} else {
		devres_release_group(component->dev, nullptr);
		devres_release_group(master->dev, nullptr);
		dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev),
			component->ops, ret);
	}
	return ret;
}

} // namespace

extern "C" {

// Errors travel through *matchptr: after a failure it holds an ERR_PTR, further calls return at
// once, and component_master_add_with_match reports the error. A caller can thus add a series of
// entries without checking each. A null *matchptr starts a new list.
void component_match_add_release(struct device *master, struct component_match **matchptr,
				 void (*release)(struct device *, void *),
				 int (*compare)(struct device *, void *), void *compare_data)
{
	struct component_match *match = *matchptr;

	if (IS_ERR(match))
		return;
	if (!match) {
		match = static_cast<struct component_match *>(
			devres_alloc(devm_component_match_release, sizeof(*match), GFP_KERNEL));
		if (!match) {
			*matchptr = static_cast<struct component_match *>(ERR_PTR(-ENOMEM));
			return;
		}
		// From here the list lives and dies with the managed resources of the master device.
		devres_add(master, match);
		*matchptr = match;
	}
	// Room grows in steps of 16: the first entry makes 16 slots, the 17th makes 32.
	if (match->num == match->alloc) {
		if (component_match_realloc(match, match->alloc + 16)) {
			*matchptr = static_cast<struct component_match *>(ERR_PTR(-ENOMEM));
			return;
		}
	}
	match->compare[match->num].compare = compare;
	match->compare[match->num].release = release;
	match->compare[match->num].data = compare_data;
	match->compare[match->num].component = nullptr;
	match->compare[match->num].duplicate = false;
	match->num++;
}
EXPORT_SYMBOL(component_match_add_release);

// Returns 0 both when the master was bound and when it waits for components.
int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
				    struct component_match *match)
{
	struct master *master;
	int ret;

	if (IS_ERR_OR_NULL(match))
		return match ? (int)PTR_ERR(match) : -EINVAL;
	// Gives back unused slots, for example 13 of 16 when three entries were added.
	if (component_match_realloc(match, match->num))
		return -ENOMEM;
	master = static_cast<struct master *>(kzalloc(sizeof(*master), GFP_KERNEL));
	if (!master)
		return -ENOMEM;
	master->dev = dev;
	master->ops = ops;
	master->match = match;

	MutexGuard guard(component_mutex);
	list_add(&master->node, &masters);
	ret = try_to_bring_up_master_locked(master, nullptr);
	if (ret < 0)
		free_master_locked(master);
	return ret < 0 ? ret : 0;
}
EXPORT_SYMBOL_GPL(component_master_add_with_match);

void component_master_del(struct device *dev, const struct component_master_ops *ops)
{
	MutexGuard guard(component_mutex);
	struct master *master = find_master_locked(dev, ops);

	if (master)
		free_master_locked(master);
}
EXPORT_SYMBOL_GPL(component_master_del);

int component_bind_all(struct device *master_dev, void *data)
{
	struct master *master;
	struct component *c;
	size_t i;
	int ret = 0;

	WARN_ON(!mutex_is_locked(&component_mutex));
	master = find_master_locked(master_dev, nullptr);
	if (!master)
		return -EINVAL;
	for (i = 0; i < master->match->num; i++) {
		if (master->match->compare[i].duplicate)
			continue;
		// Not null during the master's bind: that is called only after find_components_locked has
		// filled each entry.
		c = master->match->compare[i].component;
		ret = component_bind_locked(c, master, data);
		if (ret)
			break;
	}
	if (ret != 0) {
		// Entry i failed and cleaned up after itself, so the decrement comes first: a failure at 2
		// unbinds 1, then 0.
		while (i-- > 0) {
			if (master->match->compare[i].duplicate)
				continue;
			component_unbind_locked(master->match->compare[i].component, master_dev, data);
		}
	}
	return ret;
}
EXPORT_SYMBOL_GPL(component_bind_all);

void component_unbind_all(struct device *master_dev, void *data)
{
	struct master *master;

	WARN_ON(!mutex_is_locked(&component_mutex));
	master = find_master_locked(master_dev, nullptr);
	if (!master)
		return;
	for (size_t i = master->match->num; i-- > 0;) {
		if (master->match->compare[i].duplicate)
			continue;
		component_unbind_locked(master->match->compare[i].component, master_dev, data);
	}
}
EXPORT_SYMBOL_GPL(component_unbind_all);

int component_add(struct device *dev, const struct component_ops *ops)
{
	auto *component = static_cast<struct component *>(kzalloc(sizeof(struct component), GFP_KERNEL));
	int ret;

	if (!component)
		return -ENOMEM;
	component->ops = ops;
	component->dev = dev;
	dev_dbg(dev, "adding component (ops %ps)\n", ops);

	MutexGuard guard(component_mutex);
	list_add_tail(&component->node, &component_list);
	ret = try_to_bring_up_masters_locked(component);
	// A failed bring-up cancels the registration. A master may have attached the component by
	// then, so its entries are cleared before the memory goes.
	if (ret < 0) {
		if (component->master)
			remove_component_locked(component->master, component);
		list_del(&component->node);
		guard.unlock();
		kfree(component);
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(component_add);

void component_del(struct device *dev, const struct component_ops *ops)
{
	struct component *c, *component = nullptr;

	{
		MutexGuard guard(component_mutex);

		list_for_each_entry(c, &component_list, node) {
			if (c->dev == dev && c->ops == ops) {
				list_del(&c->node);
				component = c;
				break;
			}
		}
		if (component && component->master) {
			// Comes before the entries are cleared, since the master's unbind may call
			// component_unbind_all, which uses the component of each entry that is no duplicate.
			take_down_master_locked(component->master);
			remove_component_locked(component->master, component);
		}
	}
	WARN_ON(!component);
	kfree(component);
}
EXPORT_SYMBOL_GPL(component_del);

} // extern "C"
