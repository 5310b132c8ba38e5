/*
 * Managed device resources: records on the device's list, released newest
 * first when binding ends, with groups that bracket part of the list, and
 * the managed allocation routines on top.
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

struct devres {
	struct devres_node node;
	/* The caller's data; aligned for any 64-bit value and for what kmalloc promises. */
	alignas(16) unsigned char data[];
};

struct devres_group {
	/* [0] opens the group, [1] closes it (unlinked while the group is open). */
	struct devres_node node[2];
	void *id;
	int color;
};

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

struct devres *to_devres(void *res)
{
	return reinterpret_cast<struct devres *>(static_cast<unsigned char *>(res) -
						 offsetof(struct devres, data));
}

/* The group a marker belongs to, or null for a plain record. */
struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

void add_dr_locked(struct device *dev, struct devres_node *node)
{
	lockdep_assert_held(&dev->devres_lock);
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

struct devres *find_dr_locked(struct device *dev, dr_release_t release, dr_match_t match,
			      void *match_data)
{
	struct devres_node *node;

	lockdep_assert_held(&dev->devres_lock);
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);

		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

/*
 * Moves the plain records of [first, end) to the to-do list and counts the
 * group markers met (their color reset); the range's start follows the
 * records moved. The number of plain records moved.
 */
int remove_nodes_locked(struct device *dev, struct list_head *first, struct list_head *end,
			struct list_head *todo)
{
	int cnt = 0, nr_groups = 0;
	struct list_head *cur;

	lockdep_assert_held(&dev->devres_lock);
	cur = first;
	while (cur != end) {
		struct devres_node *node = container_of(cur, struct devres_node, entry);
		struct devres_group *grp;

		cur = cur->next;
		grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;

	/*
	 * Only markers are left in the range. A group both of whose markers
	 * lie in it (or whose opening marker does and which is still open)
	 * goes with the range; a group only half in it stays.
	 */
	cur = first;
	while (cur != end) {
		struct devres_node *node = container_of(cur, struct devres_node, entry);
		struct devres_group *grp = node_to_group(node);

		cur = cur->next;
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

/* Runs the release routines of the to-do list newest first and frees the records. */
void release_nodes(struct device *dev, struct list_head *todo)
{
	while (!list_empty(todo)) {
		struct devres_node *node = list_last_entry(todo, struct devres_node, entry);
		struct devres_group *grp = node_to_group(node);

		list_del_init(&node->entry);
		if (grp) {
			kfree(grp);
		} else {
			struct devres *dr = container_of(node, struct devres, node);

			node->release(dev, dr->data);
			kfree(dr);
		}
	}
}

/* The opening marker of the group with that identity, or of the newest open group; null if none. */
struct devres_group *find_group_locked(struct device *dev, void *id)
{
	struct devres_node *node;

	lockdep_assert_held(&dev->devres_lock);
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres_group *grp;

		if (node->release != &group_open_release)
			continue;
		grp = container_of(node, struct devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

} // namespace

extern "C" {

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
	struct devres *dr;

	if (size > (size_t)-1 - sizeof(*dr))
		return nullptr;
	dr = static_cast<struct devres *>(kmalloc_node(sizeof(*dr) + size, gfp | __GFP_ZERO, nid));
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr->data;
}
EXPORT_SYMBOL_GPL(devres_alloc_node);

void devres_free(void *res)
{
	if (res) {
		struct devres *dr = to_devres(res);

		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}
EXPORT_SYMBOL_GPL(devres_free);

void devres_add(struct device *dev, void *res)
{
	SpinLockIrqSave guard{dev->devres_lock};

	add_dr_locked(dev, &to_devres(res)->node);
}
EXPORT_SYMBOL_GPL(devres_add);

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	SpinLockIrqSave guard{dev->devres_lock};
	struct devres *dr = find_dr_locked(dev, release, match, match_data);

	return dr ? dr->data : nullptr;
}
EXPORT_SYMBOL_GPL(devres_find);

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = to_devres(new_res);
	struct devres *dr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	dr = find_dr_locked(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		add_dr_locked(dev, &new_dr->node);
		dr = new_dr;
		new_res = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_res);
	return dr->data;
}
EXPORT_SYMBOL_GPL(devres_get);

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	SpinLockIrqSave guard{dev->devres_lock};
	struct devres *dr = find_dr_locked(dev, release, match, match_data);

	if (!dr)
		return nullptr;
	list_del_init(&dr->node.entry);
	return dr->data;
}
EXPORT_SYMBOL_GPL(devres_remove);

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}
EXPORT_SYMBOL_GPL(devres_destroy);

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}
EXPORT_SYMBOL_GPL(devres_release);

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match,
			 void *match_data, void (*fn)(struct device *, void *, void *), void *data)
{
	struct devres_node *node;

	if (!fn)
		return;
	SpinLockIrqSave guard{dev->devres_lock};
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);

		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
}
EXPORT_SYMBOL_GPL(devres_for_each_res);

int devres_release_all(struct device *dev)
{
	unsigned long flags;
	int cnt = 0;

	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	/*
	 * A release routine may add a record of its own (its undoing needs
	 * one more step): that one is released too, in a further pass, or it
	 * would outlive the binding, or the device itself when it goes.
	 */
	for (;;) {
		LIST_HEAD(todo);

		spin_lock_irqsave(&dev->devres_lock, flags);
		if (list_empty(&dev->devres_head)) {
			spin_unlock_irqrestore(&dev->devres_lock, flags);
			return cnt;
		}
		cnt += remove_nodes_locked(dev, dev->devres_head.next, &dev->devres_head, &todo);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		release_nodes(dev, &todo);
	}
}
EXPORT_SYMBOL_GPL(devres_release_all);

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = static_cast<struct devres_group *>(kmalloc(sizeof(struct devres_group), gfp));

	if (!grp)
		return nullptr;
	grp->node[0].release = &group_open_release;
	grp->node[1].release = &group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->id = id ? id : grp;
	grp->color = 0;

	SpinLockIrqSave guard{dev->devres_lock};
	add_dr_locked(dev, &grp->node[0]);
	return grp->id;
}
EXPORT_SYMBOL_GPL(devres_open_group);

void devres_close_group(struct device *dev, void *id)
{
	SpinLockIrqSave guard{dev->devres_lock};
	struct devres_group *grp = find_group_locked(dev, id);

	if (grp)
		add_dr_locked(dev, &grp->node[1]);
	else
		WARN_ON(1);
}
EXPORT_SYMBOL_GPL(devres_close_group);

void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = find_group_locked(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (WARN_ON(!grp))
		return;
	kfree(grp);
}
EXPORT_SYMBOL_GPL(devres_remove_group);

int devres_release_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	unsigned long flags;
	LIST_HEAD(todo);
	int cnt = 0;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = find_group_locked(dev, id);
	if (grp) {
		struct list_head *first = &grp->node[0].entry;
		struct list_head *end = &dev->devres_head;

		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		cnt = remove_nodes_locked(dev, first, end, &todo);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (WARN_ON(!grp))
		return 0;
	release_nodes(dev, &todo);
	return cnt;
}
EXPORT_SYMBOL_GPL(devres_release_group);

} // extern "C"

/* Managed allocations. */

namespace {

void devm_kmalloc_release(struct device *, void *) {}

int devm_kmalloc_match(struct device *, void *res, void *data)
{
	return res == data;
}

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

void devm_pages_release(struct device *, void *res)
{
	auto *devres = static_cast<struct pages_devres *>(res);

	free_pages(devres->addr, devres->order);
}

int devm_pages_match(struct device *, void *res, void *p)
{
	return static_cast<struct pages_devres *>(res)->addr ==
	       *static_cast<unsigned long *>(p);
}

struct action_devres {
	void *data;
	void (*action)(void *);
};

void devm_action_release(struct device *, void *res)
{
	auto *devres = static_cast<struct action_devres *>(res);

	devres->action(devres->data);
}

int devm_action_match(struct device *, void *res, void *p)
{
	auto *devres = static_cast<struct action_devres *>(res);
	auto *target = static_cast<struct action_devres *>(p);

	return devres->action == target->action && devres->data == target->data;
}

} // namespace

extern "C" {

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	struct devres *dr;

	if (size > (size_t)-1 - sizeof(*dr))
		return nullptr;
	/* Unlike devres_alloc_node, zeroed only when asked to. */
	dr = static_cast<struct devres *>(kmalloc_node(sizeof(*dr) + size, gfp, dev_to_node(dev)));
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = &devm_kmalloc_release;
	devres_add(dev, dr->data);
	return dr->data;
}
EXPORT_SYMBOL_GPL(devm_kmalloc);

void devm_kfree(struct device *dev, void *p)
{
	WARN_ON(devres_destroy(dev, &devm_kmalloc_release, &devm_kmalloc_match, p));
}
EXPORT_SYMBOL_GPL(devm_kfree);

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	const size_t size = strlen(s) + 1;
	auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));

	if (buf)
		memcpy(buf, s, size);
	return buf;
}
EXPORT_SYMBOL_GPL(devm_kstrdup);

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}
EXPORT_SYMBOL_GPL(devm_kmemdup);

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	char *p;
	int len;

	va_copy(aq, ap);
	len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	if (len < 0)
		return nullptr;
	p = static_cast<char *>(devm_kmalloc(dev, (size_t)len + 1, gfp));
	if (!p)
		return nullptr;
	vsnprintf(p, (size_t)len + 1, fmt, ap);
	return p;
}
EXPORT_SYMBOL_GPL(devm_kvasprintf);

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}
EXPORT_SYMBOL_GPL(devm_kasprintf);

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order)
{
	const unsigned long addr = __get_free_pages(gfp, order);
	struct pages_devres *devres;

	if (!addr)
		return 0;
	devres = static_cast<struct pages_devres *>(
		devres_alloc_node(&devm_pages_release, sizeof(*devres), GFP_KERNEL, -1));
	if (!devres) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}
EXPORT_SYMBOL_GPL(devm_get_free_pages);

void devm_free_pages(struct device *dev, unsigned long addr)
{
	WARN_ON(devres_release(dev, &devm_pages_release, &devm_pages_match, &addr));
}
EXPORT_SYMBOL_GPL(devm_free_pages);

int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	auto *devres = static_cast<struct action_devres *>(
		devres_alloc_node(&devm_action_release, sizeof(struct action_devres), GFP_KERNEL, -1));

	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_add_action);

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = { data, action };

	WARN_ON(devres_destroy(dev, &devm_action_release, &devm_action_match, &devres));
}
EXPORT_SYMBOL_GPL(devm_remove_action);

} // extern "C"
