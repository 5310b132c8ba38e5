/*
 * Test live patch with a relocation of its own: its lp_target_answer
 * returns ktmod_lp_target's lp_target_secret (40), a variable nobody
 * exports, reached through a live-patch symbol that the patch resolves
 * each time ktmod_lp_target is loaded. Registered and enabled at load.
 */
#include <varno/livepatch.h>
#include <varno/module.h>
#include <varno/init.h>

/* modpost makes this a live-patch symbol and moves its relocation to ".klp.rela.ktmod_lp_target..text". */
extern "C" int lp_target_secret_ref __asm__("\".klp.sym.ktmod_lp_target.lp_target_secret,0\"");
/* (Quoted for the assembler: the name holds a comma.) */

[[gnu::noipa]] static int lp_secret_answer(void)
{
	return READ_ONCE(lp_target_secret_ref);
}

static struct klp_func funcs[] = {
	{ .old_name = "lp_target_answer", .new_func = (void *)lp_secret_answer },
	{},
};

static struct klp_object objs[] = {
	{ .name = "ktmod_lp_target", .funcs = funcs },
	{},
};

static struct klp_patch patch = { .mod = THIS_MODULE, .objs = objs };

static int __init ktmod_lp_reloc_init(void)
{
	int ret = klp_register_patch(&patch);
	if (ret)
		return ret;
	ret = klp_enable_patch(&patch);
	if (ret)
		WARN_ON(klp_unregister_patch(&patch));
	return ret;
}

module_init(ktmod_lp_reloc_init);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
