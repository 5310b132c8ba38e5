/*
 * STAND-IN for the module loader's on-demand loading: there is no loader
 * and no module to load, so every request fails with -ENOENT, which is what
 * a request for a module that does not exist returns.
 */
#include <varno/kmod.h>
#include <varno/errno.h>

extern "C" int __request_module(bool wait, const char *name, ...)
{
	return -ENOENT;
}
