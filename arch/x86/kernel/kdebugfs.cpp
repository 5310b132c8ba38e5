/*
 * The architecture's debugfs directory, "x86", where the x86 tunables live.
 */
#include <varno/init.h>
#include <varno/debugfs.h>

extern "C" {
struct dentry *arch_debugfs_dir;
}

static int __init arch_kdebugfs_init(void)
{
	arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
	return 0;
}
arch_initcall(arch_kdebugfs_init);
