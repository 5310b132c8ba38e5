/*
 * debugfs "x86/pat_memtype_list": the reserved non-RAM ranges, one line per
 * record in address order. Each record is copied out under the tree's lock,
 * so a reader never holds the lock while its line is formatted.
 */
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <asm/kdebugfs.h>
#include <asm/pat.h>
#include "pat_internal.h"

namespace {

/* Position pos (1-based) as a fresh copy the caller frees, or NULL. */
struct memtype *memtype_get_idx(loff_t pos)
{
	auto *print_entry = static_cast<struct memtype *>(kzalloc(sizeof(struct memtype), GFP_KERNEL));
	if (!print_entry)
		return nullptr;

	mutex_lock(&memtype_lock);
	const int ret = rbt_memtype_copy_nth_element(print_entry, pos);
	mutex_unlock(&memtype_lock);
	if (ret) {
		kfree(print_entry);
		return nullptr;
	}
	return print_entry;
}

void *memtype_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0) {
		++*pos;
		seq_puts(seq, "PAT memtype list:\n");
	}
	return memtype_get_idx(*pos);
}

void *memtype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return memtype_get_idx(*pos);
}

void memtype_seq_stop(struct seq_file *seq, void *v)
{
}

int memtype_seq_show(struct seq_file *seq, void *v)
{
	auto *print_entry = static_cast<struct memtype *>(v);

	seq_printf(seq, "%s @ 0x%Lx-0x%Lx\n", cattr_name(print_entry->type),
		   (unsigned long long)print_entry->start, (unsigned long long)print_entry->end);
	kfree(print_entry);
	return 0;
}

constinit const struct seq_operations memtype_seq_ops = {
	.start = memtype_seq_start,
	.stop = memtype_seq_stop,
	.next = memtype_seq_next,
	.show = memtype_seq_show,
};

int memtype_seq_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &memtype_seq_ops);
}

constinit const struct file_operations memtype_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = memtype_seq_open,
	.release = seq_release,
};

} // namespace

extern "C" int pat_memtype_list_init(void)
{
	if (pat_enabled())
		debugfs_create_file("pat_memtype_list", 0400, arch_debugfs_dir, nullptr, &memtype_fops);
	return 0;
}
late_initcall(pat_memtype_list_init);
