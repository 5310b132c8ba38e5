/*
 * STAND-IN for the security framework's mount hooks until it dispatches to
 * modules: the capability module has no say in mounting, remounting or
 * pivoting the root beyond may_mount's check, so every request passes.
 */
#include <varno/security.h>

extern "C" {

int security_sb_mount(const char *, const struct path *, const char *, unsigned long, void *)
{
	return 0;
}

int security_sb_remount(struct super_block *, void *)
{
	return 0;
}

int security_sb_pivotroot(const struct path *, const struct path *)
{
	return 0;
}

} // extern "C"
