/*
 * The architecture's debugfs directory: created early so that the files of
 * later initcalls (protection keys, TLB flushing) can hang below it.
 */
#include <varno/init.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <asm/debugfs_dir.h>

extern "C" {

struct dentry *arch_debugfs_dir;

static int arch_kdebugfs_init(void)
{
	arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
	return arch_debugfs_dir ? 0 : -ENOMEM;
}
arch_initcall(arch_kdebugfs_init);

} // extern "C"
