/*
 * Module references for host tests of code that pins its owner: nothing is
 * a loaded module here, so the built-in owner (null) is always pinned and
 * any other owner counts as one going away.
 */
#include <varno/module.h>

extern "C" bool try_module_get(struct module *mod)
{
	return mod == nullptr;
}

extern "C" void module_put(struct module *mod) {}
