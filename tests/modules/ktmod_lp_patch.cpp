/*
 * Test live patch of ktmod_lp_target: lp_target_answer returns
 * KTMOD_LP_ANSWER instead of 1. Built as ktmod_lp_patch (2) and
 * ktmod_lp_patch2 (3) to stack two patches on one function. With
 * hold=1 the patch is only registered, for the suites to enable.
 */
#include <varno/livepatch.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/init.h>

#ifndef KTMOD_LP_ANSWER
#define KTMOD_LP_ANSWER 2
#endif

static bool hold;
module_param(hold, bool, 0444);

[[gnu::noipa]] static int lp_new_answer(void)
{
	return KTMOD_LP_ANSWER;
}

static struct klp_func funcs[] = {
	{ .old_name = "lp_target_answer", .new_func = (void *)lp_new_answer },
	{},
};

static struct klp_object objs[] = {
	{ .name = "ktmod_lp_target", .funcs = funcs },
	{},
};

static struct klp_patch patch = { .mod = THIS_MODULE, .objs = objs };

static int __init ktmod_lp_patch_init(void)
{
	int ret = klp_register_patch(&patch);
	if (ret)
		return ret;
	if (hold)
		return 0;
	ret = klp_enable_patch(&patch);
	if (ret)
		WARN_ON(klp_unregister_patch(&patch));
	return ret;
}

module_init(ktmod_lp_patch_init);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
