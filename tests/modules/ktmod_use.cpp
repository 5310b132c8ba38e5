/* Test module: calls ktmod_export_add from its initialisation. */
#include <varno/module.h>
#include <varno/init.h>

extern "C" {
int ktmod_export_add(int a, int b);
int ktmod_use_result;
}
EXPORT_SYMBOL(ktmod_use_result);

static int __init ktmod_use_init(void)
{
	ktmod_use_result = ktmod_export_add(40, 2);
	return 0;
}

static void ktmod_use_exit(void) {}

module_init(ktmod_use_init);
module_exit(ktmod_use_exit);
MODULE_LICENSE("GPL");
