/*
 * STAND-IN for the clock tree core's consumer accessors. With no clock
 * providers, no rate ever changes, so the cached rate is read as it is:
 * neither the prepare lock nor the recomputation of uncached rates is
 * needed until rate changes and registration exist.
 */
#include "clk_standin.h"
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" const char *__clk_get_name(const struct clk *clk)
{
	return clk ? clk->core->name : nullptr;
}

extern "C" unsigned long clk_get_rate(struct clk *clk)
{
	if (!clk)
		return 0;
	const struct clk_core *core = clk->core;
	/* A clock that needs a parent but has none produces nothing. */
	if (core->num_parents && !core->parent)
		return 0;
	return core->rate;
}

static DEFINE_MUTEX(clocks_mutex);
static LIST_HEAD(clocks);

extern "C" void clkdev_add(struct clk_lookup *cl)
{
	MutexGuard guard(clocks_mutex);
	list_add_tail(&cl->node, &clocks);
}

extern "C" void clkdev_drop(struct clk_lookup *cl)
{
	MutexGuard guard(clocks_mutex);
	list_del(&cl->node);
}

/* The best match: an entry naming both the device and the connection beats a partial one. */
static struct clk_core *clk_find(const char *dev_id, const char *con_id)
{
	struct clk_lookup *p;
	struct clk_core *best = nullptr;
	int best_found = 0;

	list_for_each_entry(p, &clocks, node) {
		int match = 0;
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
			best = p->core;
			best_found = match;
		}
	}
	return best;
}

extern "C" struct clk *clk_get(struct device *dev, const char *con_id)
{
	const char *dev_id = dev ? dev_name(dev) : nullptr;
	mutex_lock(&clocks_mutex);
	struct clk_core *core = clk_find(dev_id, con_id);
	mutex_unlock(&clocks_mutex);
	if (!core)
		return static_cast<struct clk *>(ERR_PTR(-ENOENT));
	auto *clk = static_cast<struct clk *>(kzalloc(sizeof(struct clk), GFP_KERNEL));
	if (!clk)
		return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
	clk->core = core;
	clk->dev_id = dev_id;
	clk->con_id = con_id;
	clk->max_rate = ~0UL;
	return clk;
}

extern "C" void clk_put(struct clk *clk)
{
	if (!IS_ERR_OR_NULL(clk))
		kfree(clk);
}

static void devm_clk_release(void *data)
{
	clk_put(static_cast<struct clk *>(data));
}

extern "C" struct clk *devm_clk_get(struct device *dev, const char *con_id)
{
	struct clk *clk = clk_get(dev, con_id);
	if (IS_ERR(clk))
		return clk;
	if (devm_add_action_or_reset(dev, devm_clk_release, clk))
		return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
	return clk;
}

extern "C" int clk_prepare(struct clk *clk)
{
	if (!clk)
		return 0;
	struct clk_core *core = clk->core;
	if (core->prepare_count == 0 && core->ops && core->ops->prepare) {
		int ret = core->ops->prepare(core);
		if (ret)
			return ret;
	}
	core->prepare_count++;
	return 0;
}

extern "C" void clk_unprepare(struct clk *clk)
{
	if (!clk)
		return;
	struct clk_core *core = clk->core;
	if (WARN_ON(core->prepare_count == 0))
		return;
	if (--core->prepare_count == 0 && core->ops && core->ops->unprepare)
		core->ops->unprepare(core);
}

extern "C" int clk_enable(struct clk *clk)
{
	if (!clk)
		return 0;
	struct clk_core *core = clk->core;
	if (WARN_ON(core->prepare_count == 0))
		return -EINVAL;
	if (core->enable_count == 0 && core->ops && core->ops->enable) {
		int ret = core->ops->enable(core);
		if (ret)
			return ret;
	}
	core->enable_count++;
	return 0;
}

extern "C" void clk_disable(struct clk *clk)
{
	if (!clk)
		return;
	struct clk_core *core = clk->core;
	if (WARN_ON(core->enable_count == 0))
		return;
	if (--core->enable_count == 0 && core->ops && core->ops->disable)
		core->ops->disable(core);
}

extern "C" long clk_round_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	struct clk_core *core = clk->core;
	if (core->ops && core->ops->round_rate)
		return core->ops->round_rate(core, rate);
	return core->rate;
}

extern "C" int clk_set_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	struct clk_core *core = clk->core;
	if (core->rate == rate)
		return 0;
	if (!core->ops || !core->ops->set_rate)
		return -EINVAL;
	return core->ops->set_rate(core, rate);
}
