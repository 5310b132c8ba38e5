/*
 * The clock tree in debugfs: "clk" holds the tree as a table and as nested
 * text ("clk_summary", "clk_dump", and the same for the orphan trees), and
 * one directory per clock with its cached values. Clocks registered before
 * debugfs is up wait on clk_debug_list until the late initcall publishes
 * them.
 */
#include "clk.h"
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/seq_file.h>

namespace {

constinit HLIST_HEAD(clk_debug_list);
constinit DEFINE_MUTEX(clk_debug_lock);
constinit int inited;
constinit struct dentry *rootdir;

struct hlist_head *const all_lists[] = { &clk_root_list, &clk_orphan_list, nullptr };
struct hlist_head *const orphan_list[] = { &clk_orphan_list, nullptr };

void clk_summary_show_one(struct seq_file *s, struct clk_core *c, int level)
{
	seq_printf(s, "%*s%-*s %11d %12d %11lu %10lu %-3d\n", level * 3 + 1, "", 30 - level * 3, c->name,
		   (int)c->enable_count, (int)c->prepare_count, clk_core_get_rate_recalc(c),
		   clk_core_get_accuracy_recalc(c), c->phase);
}

void clk_summary_show_subtree(struct seq_file *s, struct clk_core *c, int level)
{
	struct clk_core *child;

	clk_summary_show_one(s, c, level);
	hlist_for_each_entry(child, &c->children, child_node)
		clk_summary_show_subtree(s, child, level + 1);
}

int clk_summary_show(struct seq_file *s, void *)
{
	auto *lists = static_cast<struct hlist_head *const *>(s->private_);
	struct clk_core *c;

	seq_puts(s, "   clock                         enable_cnt  prepare_cnt        rate   accuracy   phase\n");
	seq_puts(s, "----------------------------------------------------------------------------------------\n");
	ClkPrepareLock guard;
	for (; *lists; lists++)
		hlist_for_each_entry(c, *lists, child_node)
			clk_summary_show_subtree(s, c, 0);
	return 0;
}

void clk_dump_one(struct seq_file *s, struct clk_core *c)
{
	seq_printf(s, "\"%s\": { ", c->name);
	seq_printf(s, "\"enable_count\": %d,", (int)c->enable_count);
	seq_printf(s, "\"prepare_count\": %d,", (int)c->prepare_count);
	seq_printf(s, "\"rate\": %lu,", clk_core_get_rate_recalc(c));
	seq_printf(s, "\"accuracy\": %lu,", clk_core_get_accuracy_recalc(c));
	seq_printf(s, "\"phase\": %d", c->phase);
}

void clk_dump_subtree(struct seq_file *s, struct clk_core *c)
{
	struct clk_core *child;

	clk_dump_one(s, c);
	hlist_for_each_entry(child, &c->children, child_node) {
		seq_puts(s, ",");
		clk_dump_subtree(s, child);
	}
	seq_puts(s, "}");
}

int clk_dump_show(struct seq_file *s, void *)
{
	auto *lists = static_cast<struct hlist_head *const *>(s->private_);
	struct clk_core *c;
	bool first = true;

	seq_puts(s, "{");
	ClkPrepareLock guard;
	for (; *lists; lists++) {
		hlist_for_each_entry(c, *lists, child_node) {
			if (!first)
				seq_puts(s, ",");
			first = false;
			clk_dump_subtree(s, c);
		}
	}
	seq_puts(s, "}\n");
	return 0;
}

int clk_summary_open(struct inode *inode, struct file *file)
{
	return single_open(file, clk_summary_show, inode->i_private);
}

int clk_dump_open(struct inode *inode, struct file *file)
{
	return single_open(file, clk_dump_show, inode->i_private);
}

constinit const struct file_operations clk_summary_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = clk_summary_open,
	.release = single_release,
};

constinit const struct file_operations clk_dump_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = clk_dump_open,
	.release = single_release,
};

/* The low 32 bits of a field (this is a little-endian machine). */
u32 *low32(void *field)
{
	return static_cast<u32 *>(field);
}

int clk_debug_create_one(struct clk_core *core, struct dentry *pdentry)
{
	if (!core || !pdentry)
		return -EINVAL;
	struct dentry *d = debugfs_create_dir(core->name, pdentry);
	if (!d)
		return -ENOMEM;
	core->dentry = d;

	int ret = -ENOMEM;
	if (!debugfs_create_u32("clk_rate", 0444, d, low32(&core->rate)) ||
	    !debugfs_create_u32("clk_accuracy", 0444, d, low32(&core->accuracy)) ||
	    !debugfs_create_u32("clk_phase", 0444, d, reinterpret_cast<u32 *>(&core->phase)) ||
	    !debugfs_create_x32("clk_flags", 0444, d, low32(&core->flags)) ||
	    !debugfs_create_u32("clk_prepare_count", 0444, d, &core->prepare_count) ||
	    !debugfs_create_u32("clk_enable_count", 0444, d, &core->enable_count) ||
	    !debugfs_create_u32("clk_notifier_count", 0444, d, &core->notifier_count))
		goto err_out;
	if (core->ops->debug_init) {
		ret = core->ops->debug_init(core->hw, core->dentry);
		if (ret)
			goto err_out;
	}
	return 0;

err_out:
	debugfs_remove_recursive(core->dentry);
	core->dentry = nullptr;
	return ret;
}

int clk_debug_init()
{
	struct clk_core *core;

	rootdir = debugfs_create_dir("clk", nullptr);
	if (!rootdir)
		return -ENOMEM;
	struct {
		const char *name;
		struct hlist_head *const *lists;
		const struct file_operations *fops;
	} const files[] = {
		{ "clk_summary", all_lists, &clk_summary_fops },
		{ "clk_dump", all_lists, &clk_dump_fops },
		{ "clk_orphan_summary", orphan_list, &clk_summary_fops },
		{ "clk_orphan_dump", orphan_list, &clk_dump_fops },
	};
	for (const auto &f : files)
		if (!debugfs_create_file(f.name, 0444, rootdir, const_cast<struct hlist_head **>(f.lists), f.fops))
			return -ENOMEM;

	MutexGuard guard(clk_debug_lock);
	hlist_for_each_entry(core, &clk_debug_list, debug_node)
		clk_debug_create_one(core, rootdir);
	inited = 1;
	return 0;
}
late_initcall(clk_debug_init);

} // namespace

extern "C" {

void clk_debug_register(struct clk_core *core)
{
	MutexGuard guard(clk_debug_lock);
	hlist_add_head(&core->debug_node, &clk_debug_list);
	if (inited)
		clk_debug_create_one(core, rootdir);
}

void clk_debug_unregister(struct clk_core *core)
{
	MutexGuard guard(clk_debug_lock);
	hlist_del_init(&core->debug_node);
	debugfs_remove_recursive(core->dentry);
	core->dentry = nullptr;
}

struct dentry *clk_debugfs_add_file(struct clk_hw *hw, const char *name, umode_t mode, void *data,
				    const struct file_operations *fops)
{
	if (!hw->core->dentry)
		return nullptr;
	return debugfs_create_file(name, mode, hw->core->dentry, data, fops);
}
EXPORT_SYMBOL_GPL(clk_debugfs_add_file);

} // extern "C"
