/* Kernel side of the debugfs tests: file operations and inode fields. */
#include <varno/fs.h>
#include <varno/dcache.h>

extern "C" {
int debugfs_test_opens, debugfs_test_releases;

static int test_open(struct inode *inode, struct file *file)
{
	debugfs_test_opens++;
	file->private_data = inode->i_private;
	return 0;
}

static int test_release(struct inode *inode, struct file *file)
{
	debugfs_test_releases++;
	return 0;
}

// In C++ a const object at namespace scope has internal linkage by default; extern makes this
// table visible to the tests that link against it.
extern const struct file_operations debugfs_test_fops = {
	.owner = nullptr,
	.open = test_open,
	.release = test_release,
};

// Follows d_inode unchecked, so d must be an entry with an inode.
unsigned int debugfs_test_mode(struct dentry *d)
{
	return d->d_inode->i_mode;
}
}
