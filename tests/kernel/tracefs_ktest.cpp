/*
 * tracefs from inside the kernel: files and directories made by the
 * creation calls, one at a time or a table of files at once (modes, link
 * counts, the default file operations, names that exist), the uses of the internal mount they hold and give back on
 * removal, recursive removal, user-space mkdir and rmdir in the instances
 * directory and refused elsewhere, instances held by their open files,
 * and the mount options of the one shared super block. The instances
 * directory exists from start-up, so a second one is refused with a
 * warning.
 */
#include <varno/ktest.h>
#include <varno/tracefs.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/seq_file.h>
#include <varno/fs_name_calls.h>
#include <varno/rw.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/binfmts.h>
#include <varno/kernel.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_vfs.h"
#include <varno/kstrtox.h>
#include "ktest_tracefs.h"
#include <varno/kthread.h>
#include <varno/sched.h>
#include "../../fs/tracefs/internal.h"
#include "../../kernel/trace/trace.h"

namespace {

using ktest_user::KernelAccess;
using ktest_vfs::settle;

#define TOP "/tracefs_kt"

long mnt(const char *opts, unsigned long flags = 0)
{
	KernelAccess ka;
	return sys_mount((char *)"none", (char *)TOP, (char *)"tracefs", flags, (void *)opts);
}

long umnt(void)
{
	KernelAccess ka;
	return sys_umount((char *)TOP, 0);
}

struct inode *inode_at(const char *name)
{
	struct path p;

	if (kern_path(name, 0, &p))
		return nullptr;
	struct inode *inode = d_inode(p.dentry);
	path_put(&p);
	return inode;
}

const char *shown_options(struct super_block *sb)
{
	static char buf[160];
	struct seq_file m = {};

	m.buf = buf;
	m.size = sizeof(buf);
	if (sb->s_op->show_options(&m, sb->s_root) || m.count >= m.size)
		return "(overflow)";
	buf[m.count] = 0;
	return buf;
}

struct Mounted {
	bool ok;
	Mounted() : ok(ktest_vfs::make_dir(TOP) == 0 && mnt("") == 0) {}
	~Mounted()
	{
		if (ok) {
			settle();
			umnt();
		}
	}
};

int private_data;

/* Files: modes, private data, the default operations, and names that exist. */
void files(struct ktest *t)
{
	Mounted m;
	KTEST_ASSERT(t, m.ok);
	int uses = tracefs_mount_count;

	struct dentry *f = tracefs_create_file("kt_file", 0644, nullptr, &private_data, nullptr);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 1);
	KTEST_EXPECT_EQ(t, d_inode(f)->i_mode, S_IFREG | 0644);
	KTEST_EXPECT_EQ(t, d_inode(f)->i_private, (void *)&private_data);
	KTEST_EXPECT_EQ(t, d_inode(f)->i_fop, &tracefs_file_operations);
	KTEST_EXPECT_EQ(t, f->d_parent, tracefs_mount->mnt_root);
	/* Visible through a user mount of the same super block. */
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_file"), d_inode(f));

	/* The same name again: nothing made, no use kept. */
	KTEST_EXPECT_EQ(t, tracefs_create_file("kt_file", 0600, nullptr, nullptr, nullptr), nullptr);
	KTEST_EXPECT_EQ(t, tracefs_create_dir("kt_file", nullptr), nullptr);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 1);

	/* Reads end at once, writes take everything, open hands over the data. */
	struct file *file = filp_open(TOP "/kt_file", O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT_EQ(t, file->private_data, (void *)&private_data);
	char buf[16] = "abcdef";
	loff_t pos = 0;
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, vfs_read(file, buf, sizeof(buf), &pos), 0);
	}
	KTEST_EXPECT_EQ(t, __kernel_write(file, buf, 6, &pos), 6);
	fput(file);
	settle();

	tracefs_remove(f);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_file"), nullptr);
	/* Null and error pointers are ignored. */
	tracefs_remove(nullptr);
	tracefs_remove(static_cast<struct dentry *>(ERR_PTR(-ENOMEM)));
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses);
}

/*
 * A table of files in one directory: each made as tracefs_create_file
 * makes it, a name that exists failing alone, one use held per file made.
 */
void file_tables(struct ktest *t)
{
	static const struct file_operations kt_fops = {};
	Mounted m;
	KTEST_ASSERT(t, m.ok);
	int uses = tracefs_mount_count;

	struct dentry *dir = tracefs_create_dir("kt_table", nullptr);
	KTEST_ASSERT(t, dir);
	KTEST_EXPECT(t, tracefs_create_file("b", 0600, dir, nullptr, nullptr));
	KTEST_EXPECT_EQ(t, tracefs_create_files(dir, nullptr, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 2);

	const struct tracefs_file_desc files[] = {
		{ "a", 0644, &private_data, nullptr },
		{ "b", 0644, &private_data, nullptr },
		{ "c", S_IFREG | 0444, dir, &kt_fops },
	};
	struct dentry *made[ARRAY_SIZE(files)];
	KTEST_EXPECT_EQ(t, tracefs_create_files(dir, files, ARRAY_SIZE(files), made), 2);
	KTEST_EXPECT_EQ(t, made[1], nullptr);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 4);
	for (int i = 0; i < (int)ARRAY_SIZE(files); i += 2) {
		KTEST_ASSERT(t, made[i]);
		KTEST_CASE_EQ(t, files[i].name, d_inode(made[i])->i_mode, S_IFREG | (files[i].mode & 0777));
		KTEST_CASE_EQ(t, files[i].name, d_inode(made[i])->i_private, files[i].data);
		KTEST_CASE_EQ(t, files[i].name, d_inode(made[i])->i_fop,
			      files[i].fops ? files[i].fops : &tracefs_file_operations);
		KTEST_CASE_EQ(t, files[i].name, made[i]->d_parent, dir);
	}
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_table/c"), d_inode(made[2]));
	/* The existing "b" is untouched. */
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_table/b")->i_mode, S_IFREG | 0600);

	/* All names there: nothing made, no use kept. */
	KTEST_EXPECT_EQ(t, tracefs_create_files(dir, files, ARRAY_SIZE(files), made), 0);
	KTEST_EXPECT(t, !made[0] && !made[1] && !made[2]);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 4);

	/* Names no lookup accepts fail alone, each checked as a single creation checks it. */
	const struct tracefs_file_desc bad[] = {
		{ "", 0644, nullptr, nullptr },	   { ".", 0644, nullptr, nullptr },
		{ "..", 0644, nullptr, nullptr },  { "d/e", 0644, nullptr, nullptr },
		{ "d", 0644, nullptr, nullptr },   { "d", 0644, nullptr, nullptr },
	};
	struct dentry *bad_made[ARRAY_SIZE(bad)];
	KTEST_EXPECT_EQ(t, tracefs_create_files(dir, bad, ARRAY_SIZE(bad), bad_made), 1);
	for (int i = 0; i < (int)ARRAY_SIZE(bad); i++)
		KTEST_CASE_EQ(t, bad[i].name, bad_made[i] != nullptr, i == 4);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 5);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_table/d"), d_inode(bad_made[4]));

	tracefs_remove_recursive(dir);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_table"), nullptr);
}

/* Directories: mode and link counts, no mkdir from user space, recursive removal. */
void directories(struct ktest *t)
{
	Mounted m;
	KTEST_ASSERT(t, m.ok);
	int uses = tracefs_mount_count;
	struct inode *root = d_inode(tracefs_mount->mnt_root);
	unsigned int root_links = root->i_nlink;

	struct dentry *a = tracefs_create_dir("kt_a", nullptr);
	KTEST_ASSERT(t, a);
	KTEST_EXPECT_EQ(t, d_inode(a)->i_mode, S_IFDIR | 0755);
	KTEST_EXPECT_EQ(t, d_inode(a)->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, root->i_nlink, root_links + 1);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/kt_a/user", 0755), -EPERM);
	}

	/* Three levels with files at each. */
	struct dentry *b = tracefs_create_dir("b", a);
	struct dentry *c = tracefs_create_dir("c", b);
	KTEST_ASSERT(t, b && c);
	KTEST_EXPECT_EQ(t, d_inode(a)->i_nlink, 3u);
	const char *names[] = { "f1", "f2" };
	struct dentry *dirs[] = { a, b, c };
	for (struct dentry *dir : dirs)
		for (const char *n : names)
			KTEST_EXPECT(t, tracefs_create_file(n, 0444, dir, nullptr, nullptr));
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 9);
	KTEST_EXPECT(t, inode_at(TOP "/kt_a/b/c/f2"));

	/* A directory that is not empty stays, with its use. */
	tracefs_remove(c);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses + 9);

	/* A reader's open directory keeps a cursor among the children. */
	struct file *dir = filp_open(TOP "/kt_a/b", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(dir));
	tracefs_remove_recursive(a);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses);
	KTEST_EXPECT_EQ(t, root->i_nlink, root_links);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_a"), nullptr);
	fput(dir);
}

/* mkdir and rmdir in the instances directory reach the instance callbacks. */
void instances(struct ktest *t)
{
	Mounted m;
	KTEST_ASSERT(t, m.ok);
	struct inode *inst = inode_at(TOP "/instances");
	KTEST_ASSERT(t, inst);
	unsigned int links = inst->i_nlink;
	int uses = tracefs_mount_count;
	KernelAccess ka;

	KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/instances/kt_one", 0700), 0);
	KTEST_EXPECT(t, inode_at(TOP "/instances/kt_one/trace"));
	KTEST_EXPECT(t, inode_at(TOP "/instances/kt_one/events/sched/sched_switch/enable"));
	KTEST_EXPECT_EQ(t, inst->i_nlink, links + 1);
	/* One use for each entry of the instance's tree, all given back by rmdir. */
	KTEST_EXPECT(t, tracefs_mount_count > uses + 2);
	KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/instances/kt_one", 0700), -EEXIST);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/instances/kt_one"), 0);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/instances/kt_one"), nullptr);
	KTEST_EXPECT_EQ(t, inst->i_nlink, links);
	KTEST_EXPECT_EQ(t, tracefs_mount_count, uses);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/instances/kt_none"), -ENOENT);
	/* The name again after its removal. */
	KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/instances/kt_one", 0700), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/instances/kt_one"), 0);

	/* Only one instances directory; the first keeps its callbacks. */
	if (!ktest_named("tracefs_warn"))
		return;
	KTEST_EXPECT_EQ(t, tracefs_create_instance_dir("kt_inst", nullptr, nullptr, nullptr), nullptr);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/kt_inst"), nullptr);
	KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/instances/kt_two", 0700), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/instances/kt_two"), 0);
}

/*
 * Every file of an instance holds it while open: removal is refused, the
 * open file and the instance's other files keep working, and the removal
 * goes through once the file is closed.
 */
void instance_busy(struct ktest *t)
{
	Mounted m;
	KTEST_ASSERT(t, m.ok);
	KernelAccess ka;
	static const struct {
		const char *name;
		bool read; /* a read that does not wait for records */
	} cases[] = {
		{ "trace", true },
		{ "trace_pipe", false },
		{ "per_cpu/cpu0/trace_pipe", false },
		{ "per_cpu/cpu0/trace", true },
		{ "current_tracer", true },
		{ "available_tracers", true },
		{ "tracing_max_latency", true },
		{ "options/overwrite", true },
		{ "set_ftrace_filter", true },
		{ "set_ftrace_notrace", true },
		{ "tracing_on", true },
		{ "trace_options", true },
		{ "events/sched/sched_switch/filter", true },
	};
	char buf[64];

	KTEST_ASSERT(t, sys_mkdir(TOP "/instances/kt_busy", 0700) == 0);
	for (const auto &c : cases) {
		char path[128];

		snprintf(path, sizeof(path), TOP "/instances/kt_busy/%s", c.name);
		struct file *f = filp_open(path, O_RDONLY, 0);
		KTEST_CASE_EQ(t, c.name, IS_ERR(f), false);
		if (IS_ERR(f))
			continue;
		KTEST_CASE_EQ(t, c.name, sys_rmdir(TOP "/instances/kt_busy"), -EBUSY);
		if (c.read)
			KTEST_CASE_EQ(t, c.name, kernel_read(f, 0, buf, sizeof(buf)) > 0, true);
		struct file *other = filp_open(TOP "/instances/kt_busy/current_tracer", O_RDONLY, 0);
		KTEST_CASE_EQ(t, c.name, IS_ERR(other), false);
		if (!IS_ERR(other)) {
			memset(buf, 0, sizeof(buf));
			KTEST_CASE_EQ(t, c.name, kernel_read(other, 0, buf, sizeof(buf) - 1), 4);
			KTEST_CASE_EQ(t, c.name, strcmp(buf, "nop\n"), 0);
			filp_close(other, nullptr);
		}
		filp_close(f, nullptr);
		settle();
	}
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/instances/kt_busy"), 0);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/instances/kt_busy"), nullptr);
}

/* The options set the shared root's owner and mode; the mode starts from 0700 at each remount. */
void options(struct ktest *t)
{
	Mounted m;
	KTEST_ASSERT(t, m.ok);
	struct inode *root = inode_at(TOP);
	KTEST_ASSERT(t, root);
	KTEST_EXPECT_EQ(t, root, d_inode(tracefs_mount->mnt_root));
	KTEST_EXPECT_EQ(t, root->i_sb->s_magic, (unsigned long)TRACEFS_MAGIC);
	KTEST_EXPECT_STREQ(t, shown_options(root->i_sb), "");

	static const struct {
		const char *opts;
		long ret;
		umode_t mode;
		uid_t uid;
		gid_t gid;
		const char *shown;
	} cases[] = {
		{ "mode=1777", 0, 01777, 0, 0, ",mode=1777" },
		{ "mode=70000", 0, 0, 0, 0, ",mode=0" },
		{ "uid=5,gid=6", 0, 0700, 5, 6, ",uid=5,gid=6" },
		{ "mode=750", 0, 0750, 5, 6, ",uid=5,gid=6,mode=750" },
		/* No number after the prefix: matches nothing, ignored. */
		{ "uid=abc,mode=8", 0, 0700, 5, 6, ",uid=5,gid=6" },
		{ "uid=4294967295", -EINVAL, 0700, 5, 6, ",uid=5,gid=6" },
		{ "gid=4294967295,mode=777", -EINVAL, 0700, 5, 6, ",uid=5,gid=6" },
		{ "uid=0,gid=0", 0, 0700, 0, 0, "" },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.opts, mnt(c.opts, MS_REMOUNT), c.ret);
		KTEST_CASE_EQ(t, c.opts, root->i_mode, S_IFDIR | c.mode);
		KTEST_CASE_EQ(t, c.opts, from_kuid(&init_user_ns, root->i_uid), c.uid);
		KTEST_CASE_EQ(t, c.opts, from_kgid(&init_user_ns, root->i_gid), c.gid);
		KTEST_CASE_EQ(t, c.opts, strcmp(shown_options(root->i_sb), c.shown), 0);
	}
	KTEST_EXPECT(t, tracefs_initialized());
}

struct mask_writers {
	atomic_t done;
	int rounds;
	char full[160];
};

/* Takes CPUs out of the top-level "tracing_cpumask" and puts them back, again and again. */
int mask_writer_fn(void *data)
{
	struct mask_writers *w = static_cast<struct mask_writers *>(data);
	struct file *f = ktest_tracefs::open("tracing_cpumask", O_WRONLY);

	if (!IS_ERR(f)) {
		KernelAccess ka;

		for (int i = 0; i < w->rounds; i++) {
			loff_t pos = 0;
			const char *text = (i & 1) ? w->full : "0\n";

			f->f_op->write(f, text, strlen(text), &pos);
		}
		fput(f);
	}
	atomic_inc(&w->done);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

/*
 * Writers of "tracing_cpumask" on every processor at once: once the full
 * mask is back, every CPU's disabled count is back to zero (two writers
 * that both took a CPU out must not both count it).
 */
void cpumask_writers(struct ktest *t)
{
	static struct mask_writers w;
	static struct task_struct *tasks[NR_CPUS];
	int cpu, n = 0;

	memset(&w, 0, sizeof(w));
	w.rounds = 1000;
	ktest_tracefs::read("tracing_cpumask", w.full, sizeof(w.full));
	KTEST_ASSERT(t, w.full[0]);
	for_each_cpu(cpu, &tracing_buffer_mask)
		KTEST_ASSERT(t, !atomic_read(&global_trace.trace_buffer.data[cpu].disabled));
	for_each_online_cpu(cpu) {
		tasks[cpu] = kthread_create(mask_writer_fn, &w, "kt_cpumask/%d", cpu);
		KTEST_ASSERT(t, !IS_ERR(tasks[cpu]));
		kthread_bind(tasks[cpu], (unsigned)cpu);
		wake_up_process(tasks[cpu]);
		n++;
	}
	while (atomic_read(&w.done) < n)
		schedule_timeout_uninterruptible(1);
	for_each_online_cpu(cpu)
		kthread_stop(tasks[cpu]);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("tracing_cpumask", w.full), (long)strlen(w.full));
	for_each_cpu(cpu, &tracing_buffer_mask)
		KTEST_CASE_EQ(t, "disabled count", atomic_read(&global_trace.trace_buffer.data[cpu].disabled), 0);
}

/*
 * An instance has no option files for the top-level-only bits, but its
 * "trace_options" still sets and clears them, in that instance alone.
 */
void instance_top_level_options(struct ktest *t)
{
	Mounted m;
	KTEST_ASSERT(t, m.ok);
	KernelAccess ka;
	char buf[1024];
	const bool top = global_trace.trace_flags & TRACE_ITER_PRINTK_MSGONLY;

	KTEST_ASSERT(t, sys_mkdir(TOP "/instances/kt_opts", 0700) == 0);
	KTEST_EXPECT(t, IS_ERR(ktest_tracefs::open("instances/kt_opts/options/printk-msg-only", O_RDONLY)));
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("instances/kt_opts/trace_options", "printk-msg-only"), 15L);
	KTEST_EXPECT(t, strstr(ktest_tracefs::read("instances/kt_opts/trace_options", buf, sizeof(buf)),
			       "\nprintk-msg-only\n"));
	KTEST_EXPECT_EQ(t, !!(global_trace.trace_flags & TRACE_ITER_PRINTK_MSGONLY), top);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("instances/kt_opts/trace_options", "noprintk-msg-only"), 17L);
	KTEST_EXPECT(t, strstr(ktest_tracefs::read("instances/kt_opts/trace_options", buf, sizeof(buf)),
			       "\nnoprintk-msg-only\n"));
	settle();
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/instances/kt_opts"), 0L);
}

/*
 * Choosing a tracer (even the current one) grows the boot-time minimum
 * buffers to their full size first: "buffer_size_kb" loses its
 * "(expanded: N)" and shows N. An unknown name leaves them as they are.
 */
void tracer_choice_expands(struct ktest *t)
{
	char buf[64], want[32];
	unsigned long now, full;

	ktest_tracefs::read("buffer_size_kb", buf, sizeof(buf));
	if (!strstr(buf, "(expanded: "))
		KTEST_SKIP(t, "buffers already expanded in this boot");
	KTEST_ASSERT(t, sscanf(buf, "%lu (expanded: %lu)", &now, &full) == 2);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("current_tracer", "no_such_tracer"), (long)-EINVAL);
	KTEST_EXPECT(t, strstr(ktest_tracefs::read("buffer_size_kb", buf, sizeof(buf)), "(expanded: "));
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("current_tracer", "nop"), 3L);
	snprintf(want, sizeof(want), "%lu\n", full);
	KTEST_EXPECT_STREQ(t, ktest_tracefs::read("buffer_size_kb", buf, sizeof(buf)), want);
}

} // namespace

KTEST_SUITE(tracefs, KTEST_CASE(files), KTEST_CASE(file_tables), KTEST_CASE(directories), KTEST_CASE(instances),
	    KTEST_CASE(instance_busy), KTEST_CASE(options), KTEST_CASE(cpumask_writers),
	    KTEST_CASE(tracer_choice_expands), KTEST_CASE(instance_top_level_options));
/* The same suite with the refused second instances directory, which warns. */
KTEST_SUITE(tracefs_warn, KTEST_CASE(instances));
