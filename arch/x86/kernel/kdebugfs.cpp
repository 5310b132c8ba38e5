/*
 * The architecture's debugfs directory: x86 code hangs its debugging files
 * in "x86" at the root.
 */
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <asm/kdebugfs.h>

struct dentry *arch_debugfs_dir;

extern "C" int arch_kdebugfs_init(void)
{
	arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
	return arch_debugfs_dir ? 0 : -ENOMEM;
}
arch_initcall(arch_kdebugfs_init);
