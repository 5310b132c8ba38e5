/*
 * Consumer handles and the clock look-up table. A handle is private to its
 * consumer: it carries the consumer's rate range and holds a reference on
 * the clock's core and on the provider's module until it is put.
 */
#include "clk.h"
#include <varno/bug.h>
#include <varno/clkdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constinit LIST_HEAD(clocks);
constinit DEFINE_MUTEX(clocks_mutex);

/* An entry with its own name buffers; longer names are cut. */
struct clk_lookup_alloc {
	struct clk_lookup cl;
	char dev_id[20];
	char con_id[16];
};

/*
 * The best entry for (dev_id, con_id): a device name scores 2 and a
 * connection name 1, an entry naming what was not asked for is no match,
 * and the earliest of equal scores wins.
 */
struct clk_lookup *clk_find(const char *dev_id, const char *con_id)
{
	struct clk_lookup *p, *cl = nullptr;
	int match, best_found = 0, best_possible = 0;

	if (dev_id)
		best_possible += 2;
	if (con_id)
		best_possible += 1;
	list_for_each_entry(p, &clocks, node) {
		match = 0;
		if (p->dev_id) {
			if (!dev_id || strcmp(p->dev_id, dev_id))
				continue;
			match += 2;
		}
		if (p->con_id) {
			if (!con_id || strcmp(p->con_id, con_id))
				continue;
			match += 1;
		}
		if (match > best_found) {
			cl = p;
			if (match != best_possible)
				best_found = match;
			else
				break;
		}
	}
	return cl;
}

[[gnu::format(printf, 3, 0)]]
struct clk_lookup *vclkdev_alloc(struct clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap)
{
	auto *cla = static_cast<struct clk_lookup_alloc *>(kzalloc(sizeof(struct clk_lookup_alloc), GFP_KERNEL));
	if (!cla)
		return nullptr;
	cla->cl.clk_hw = hw;
	if (con_id) {
		strscpy(cla->con_id, con_id, sizeof(cla->con_id));
		cla->cl.con_id = cla->con_id;
	}
	if (dev_fmt) {
		vscnprintf(cla->dev_id, sizeof(cla->dev_id), dev_fmt, ap);
		cla->cl.dev_id = cla->dev_id;
	}
	return &cla->cl;
}

[[gnu::format(printf, 3, 0)]]
struct clk_lookup *vclkdev_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap)
{
	struct clk_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);

	if (cl)
		clkdev_add(cl);
	return cl;
}

[[gnu::format(printf, 3, 4)]]
struct clk_lookup *create_entry(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
{
	va_list ap;

	va_start(ap, dev_fmt);
	struct clk_lookup *cl = vclkdev_create(hw, con_id, dev_fmt, ap);
	va_end(ap);
	return cl;
}

/* An entry named (dev_id, con_id) for hw; a null dev_id matches any device. */
struct clk_lookup *create_named_entry(struct clk_hw *hw, const char *con_id, const char *dev_id)
{
	if (dev_id)
		return create_entry(hw, con_id, "%s", dev_id);
	auto *cl = static_cast<struct clk_lookup_alloc *>(kzalloc(sizeof(struct clk_lookup_alloc), GFP_KERNEL));
	if (!cl)
		return nullptr;
	cl->cl.clk_hw = hw;
	if (con_id) {
		strscpy(cl->con_id, con_id, sizeof(cl->con_id));
		cl->cl.con_id = cl->con_id;
	}
	clkdev_add(&cl->cl);
	return &cl->cl;
}

} // namespace

extern "C" {

struct clk *__clk_create_clk(struct clk_hw *hw, const char *dev_id, const char *con_id)
{
	if (!hw || IS_ERR(hw))
		return reinterpret_cast<struct clk *>(hw);
	auto *clk = static_cast<struct clk *>(kzalloc(sizeof(struct clk), GFP_KERNEL));
	if (!clk)
		return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
	clk->core = hw->core;
	clk->dev_id = dev_id;
	clk->con_id = con_id;
	clk->max_rate = ULONG_MAX;
	ClkPrepareLock guard;
	hlist_add_head(&clk->clks_node, &hw->core->clks);
	return clk;
}

void __clk_free_clk(struct clk *clk)
{
	{
		ClkPrepareLock guard;
		hlist_del(&clk->clks_node);
	}
	kfree(clk);
}

bool __clk_get(struct clk *clk)
{
	if (clk && clk->core) {
		if (!try_module_get(clk->core->owner))
			return false;
		kref_get(&clk->core->ref);
	}
	return true;
}

struct clk *clk_get_sys(const char *dev_id, const char *con_id)
{
	MutexGuard guard(clocks_mutex);
	struct clk_lookup *cl = clk_find(dev_id, con_id);
	if (!cl)
		return static_cast<struct clk *>(ERR_PTR(-ENOENT));
	struct clk *clk = __clk_create_clk(cl->clk_hw, dev_id, con_id);
	if (IS_ERR(clk))
		return clk;
	if (!__clk_get(clk)) {
		__clk_free_clk(clk);
		return static_cast<struct clk *>(ERR_PTR(-ENOENT));
	}
	return clk;
}
EXPORT_SYMBOL(clk_get_sys);

struct clk *clk_get(struct device *dev, const char *con_id)
{
	return clk_get_sys(dev ? dev_name(dev) : nullptr, con_id);
}
EXPORT_SYMBOL(clk_get);

void clk_put(struct clk *clk)
{
	__clk_put(clk);
}
EXPORT_SYMBOL(clk_put);

void clkdev_add(struct clk_lookup *cl)
{
	MutexGuard guard(clocks_mutex);
	if (!cl->clk_hw && !IS_ERR_OR_NULL(cl->clk))
		cl->clk_hw = __clk_get_hw(cl->clk);
	list_add_tail(&cl->node, &clocks);
}
EXPORT_SYMBOL(clkdev_add);

void clkdev_add_table(struct clk_lookup *cl, size_t num)
{
	MutexGuard guard(clocks_mutex);
	for (; num--; cl++) {
		cl->clk_hw = IS_ERR_OR_NULL(cl->clk) ? nullptr : __clk_get_hw(cl->clk);
		list_add_tail(&cl->node, &clocks);
	}
}

struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
	va_list ap;

	va_start(ap, dev_fmt);
	struct clk_lookup *cl = vclkdev_alloc(__clk_get_hw(clk), con_id, dev_fmt, ap);
	va_end(ap);
	return cl;
}
EXPORT_SYMBOL(clkdev_alloc);

struct clk_lookup *clkdev_hw_alloc(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
{
	va_list ap;

	va_start(ap, dev_fmt);
	struct clk_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
	va_end(ap);
	return cl;
}
EXPORT_SYMBOL(clkdev_hw_alloc);

struct clk_lookup *clkdev_create(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
	va_list ap;

	va_start(ap, dev_fmt);
	struct clk_lookup *cl = vclkdev_create(__clk_get_hw(clk), con_id, dev_fmt, ap);
	va_end(ap);
	return cl;
}
EXPORT_SYMBOL_GPL(clkdev_create);

struct clk_lookup *clkdev_hw_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
{
	va_list ap;

	va_start(ap, dev_fmt);
	struct clk_lookup *cl = vclkdev_create(hw, con_id, dev_fmt, ap);
	va_end(ap);
	return cl;
}
EXPORT_SYMBOL_GPL(clkdev_hw_create);

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_id)
{
	if (IS_ERR(clk))
		return (int)PTR_ERR(clk);
	return create_named_entry(__clk_get_hw(clk), con_id, dev_id) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(clk_register_clkdev);

int clk_hw_register_clkdev(struct clk_hw *hw, const char *con_id, const char *dev_id)
{
	if (IS_ERR(hw))
		return (int)PTR_ERR(hw);
	return create_named_entry(hw, con_id, dev_id) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(clk_hw_register_clkdev);

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, struct device *dev)
{
	struct clk *r = clk_get(dev, con_id);

	if (IS_ERR(r))
		return (int)PTR_ERR(r);
	struct clk_lookup *l = create_named_entry(__clk_get_hw(r), alias, alias_dev_name);
	clk_put(r);
	return l ? 0 : -ENODEV;
}
EXPORT_SYMBOL(clk_add_alias);

void clkdev_drop(struct clk_lookup *cl)
{
	{
		MutexGuard guard(clocks_mutex);
		list_del(&cl->node);
	}
	kfree(cl);
}
EXPORT_SYMBOL(clkdev_drop);

} // extern "C"
