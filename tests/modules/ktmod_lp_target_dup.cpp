/* The second lp_dup of ktmod_lp_target: the same local name in another file. */
#include <varno/module.h>

extern "C" int (*ktmod_lp_target_dup_second(void))(void);

extern "C" {
[[gnu::noipa]] static int lp_dup(void)
{
	return 200;
}
}

int (*ktmod_lp_target_dup_second(void))(void)
{
	return lp_dup;
}
EXPORT_SYMBOL(ktmod_lp_target_dup_second);
