/*
 * Test live patch naming a function ktmod_lp_target does not have: it
 * registers while ktmod_lp_target is away, and then that module's load
 * must fail with the patch's error.
 */
#include <varno/livepatch.h>
#include <varno/module.h>
#include <varno/init.h>

[[gnu::noipa]] static int lp_never(void)
{
	return -1;
}

static struct klp_func funcs[] = {
	{ .old_name = "lp_target_missing", .new_func = (void *)lp_never },
	{},
};

static struct klp_object objs[] = {
	{ .name = "ktmod_lp_target", .funcs = funcs },
	{},
};

static struct klp_patch patch = { .mod = THIS_MODULE, .objs = objs };

static int __init ktmod_lp_bad_init(void)
{
	return klp_register_patch(&patch);
}

module_init(ktmod_lp_bad_init);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
