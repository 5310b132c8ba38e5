/*
 * /proc/ioports and /proc/iomem: the two resource trees in pre-order, one
 * line per node, indented by depth. resource_lock is held for reading from
 * start to stop; addresses are shown only to readers whose opening
 * credentials hold CAP_SYS_ADMIN in the initial user namespace.
 */
#include <varno/capability.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/proc_fs.h>
#include <varno/rwlock.h>
#include <varno/seq_file.h>
#include <varno/user_namespace.h>

// Each open binds one resource tree root to the seq_file, and a shared set of iterator callbacks
// then prints that tree. A read runs r_start, then r_show and r_next in turn, then r_stop, all
// inside one hold of the lock. The file position counts nodes in pre-order.
extern "C" rwlock_t resource_lock;
extern "C" int ioresources_init(void);

namespace {

void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *p = static_cast<struct resource *>(v);

	(*pos)++;
	if (p->child)
		return p->child;
	// With no child, climb until an ancestor has a sibling; reaching the parentless root ends the
	// climb, and its null sibling ends the walk.
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

void *r_start(struct seq_file *m, loff_t *pos)
{
	auto *p = static_cast<struct resource *>(m->private_);
	loff_t l = 0;

	read_lock(&resource_lock);
	// Starts at the root's first child, so the root itself is not printed. The walk is replayed
	// for each start: *pos of 2 skips two nodes and returns the third, or null past the end.
	for (p = p->child; p && l < *pos; p = static_cast<struct resource *>(r_next(m, p, &l)))
		;
	return p;
}

void r_stop(struct seq_file *m, void *v)
{
	// seq_file calls stop even when start returned null, so the unlock always pairs with r_start's
	// lock.
	read_unlock(&resource_lock);
}

int r_show(struct seq_file *m, void *v)
{
	auto *root = static_cast<struct resource *>(m->private_);
	auto *r = static_cast<struct resource *>(v);
	struct resource *p;
	unsigned long long start, end;
	// A minimum digit count taken from the root: an end of 0xffff gives 4, 0x10000 gives 8.
	const int width = root->end < 0x10000 ? 4 : 8;
	int depth;

	// A direct child of the root gets depth 0, a grandchild 1 and so two spaces; MAX_IORES_LEVEL
	// caps the climb and the indent.
	for (depth = 0, p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
		if (p->parent == root)
			break;

	if (file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN)) {
		start = r->start;
		end = r->end;
	} else {
		// Zeros keep the line's layout, so names and nesting stay visible.
		start = end = 0;
	}

	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
		   r->name ? r->name : "<BAD>");
	return 0;
}

constinit const struct seq_operations resource_op = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};

int ioports_open(struct inode *inode, struct file *file)
{
	int res = seq_open(file, &resource_op);

	// private_data holds the seq_file only once seq_open has succeeded; r_start and r_show read
	// the root from it.
	if (!res)
		static_cast<struct seq_file *>(file->private_data)->private_ = &ioport_resource;
	return res;
}

int iomem_open(struct inode *inode, struct file *file)
{
	int res = seq_open(file, &resource_op);

	if (!res)
		static_cast<struct seq_file *>(file->private_data)->private_ = &iomem_resource;
	return res;
}

constinit const struct file_operations proc_ioports_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ioports_open,
	.release = seq_release,
};

constinit const struct file_operations proc_iomem_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = iomem_open,
	.release = seq_release,
};

} // namespace

int __init ioresources_init(void)
{
	proc_create("ioports", 0444, nullptr, &proc_ioports_operations);
	proc_create("iomem", 0444, nullptr, &proc_iomem_operations);
	return 0;
}
device_initcall(ioresources_init);
