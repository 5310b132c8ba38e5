/*
 * Test live patch of the image: the livepatch suite's
 * livepatch_kt_image_target returns 11 instead of 10. Registered and
 * enabled at load.
 */
#include <varno/livepatch.h>
#include <varno/module.h>
#include <varno/init.h>

[[gnu::noipa]] static int lp_image_new(void)
{
	return 11;
}

static struct klp_func funcs[] = {
	{ .old_name = "livepatch_kt_image_target", .new_func = (void *)lp_image_new },
	{},
};

static struct klp_object objs[] = {
	{ .name = nullptr, .funcs = funcs },
	{},
};

static struct klp_patch patch = { .mod = THIS_MODULE, .objs = objs };

static int __init ktmod_lp_image_init(void)
{
	int ret = klp_register_patch(&patch);
	if (ret)
		return ret;
	ret = klp_enable_patch(&patch);
	if (ret)
		WARN_ON(klp_unregister_patch(&patch));
	return ret;
}

module_init(ktmod_lp_image_init);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
