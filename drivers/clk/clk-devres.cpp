/*
 * Clock handles and registrations tied to a driver's binding: released
 * when the driver unbinds, or at once through the devm_*_put/unregister
 * calls.
 */
#include "clk.h"
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

void devm_clk_release(struct device *, void *res)
{
	clk_put(*static_cast<struct clk **>(res));
}

void devm_clk_unregister_release(struct device *, void *res)
{
	clk_unregister(*static_cast<struct clk **>(res));
}

void devm_clk_hw_unregister_release(struct device *, void *res)
{
	clk_hw_unregister(*static_cast<struct clk_hw **>(res));
}

/* Records hold one pointer; an empty record is a fault and never matches. */
int devm_ptr_match(struct device *, void *res, void *data)
{
	void **p = static_cast<void **>(res);

	if (!p || !*p) {
		WARN_ON(!p || !*p);
		return 0;
	}
	return *p == data;
}

} // namespace

extern "C" {

struct clk *devm_clk_get(struct device *dev, const char *id)
{
	auto **ptr = static_cast<struct clk **>(devres_alloc(devm_clk_release, sizeof(struct clk *), GFP_KERNEL));
	if (!ptr)
		return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
	struct clk *clk = clk_get(dev, id);
	if (IS_ERR(clk)) {
		devres_free(ptr);
		return clk;
	}
	*ptr = clk;
	devres_add(dev, ptr);
	return clk;
}
EXPORT_SYMBOL(devm_clk_get);

void devm_clk_put(struct device *dev, struct clk *clk)
{
	WARN_ON(devres_release(dev, devm_clk_release, devm_ptr_match, clk));
}
EXPORT_SYMBOL(devm_clk_put);

struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw)
{
	auto **clkp = static_cast<struct clk **>(
		devres_alloc(devm_clk_unregister_release, sizeof(struct clk *), GFP_KERNEL));
	if (!clkp)
		return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
	struct clk *clk = clk_register(dev, hw);
	if (IS_ERR(clk)) {
		devres_free(clkp);
		return clk;
	}
	*clkp = clk;
	devres_add(dev, clkp);
	return clk;
}
EXPORT_SYMBOL_GPL(devm_clk_register);

int devm_clk_hw_register(struct device *dev, struct clk_hw *hw)
{
	auto **hwp = static_cast<struct clk_hw **>(
		devres_alloc(devm_clk_hw_unregister_release, sizeof(struct clk_hw *), GFP_KERNEL));
	if (!hwp)
		return -ENOMEM;
	int ret = clk_hw_register(dev, hw);
	if (ret) {
		devres_free(hwp);
		return ret;
	}
	*hwp = hw;
	devres_add(dev, hwp);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_clk_hw_register);

void devm_clk_unregister(struct device *dev, struct clk *clk)
{
	WARN_ON(devres_release(dev, devm_clk_unregister_release, devm_ptr_match, clk));
}
EXPORT_SYMBOL_GPL(devm_clk_unregister);

void devm_clk_hw_unregister(struct device *dev, struct clk_hw *hw)
{
	WARN_ON(devres_release(dev, devm_clk_hw_unregister_release, devm_ptr_match, hw));
}
EXPORT_SYMBOL_GPL(devm_clk_hw_unregister);

} // extern "C"
