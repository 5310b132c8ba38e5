/* Test module: imports a symbol that nothing exports. */
#include <varno/module.h>
#include <varno/init.h>

extern "C" int ktmod_nobody_exports_this(void);

static int __init ktmod_unknown_init(void)
{
	return ktmod_nobody_exports_this();
}

module_init(ktmod_unknown_init);
MODULE_LICENSE("GPL");
