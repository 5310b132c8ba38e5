/*
 * /proc/sys: the registration engine that hangs sysctl tables into one tree
 * of directories per table set, and the inodes, lookups, listings, reads,
 * writes and polls of that tree.
 *
 * Every row placed in a directory sits in the directory's red-black tree,
 * whichever header registered it. A header is entered by readers (`used`),
 * kept in memory by references (`count`, inodes included) and kept in its
 * directory by registrations (`nreg`: a directory holds one for each table,
 * subdirectory, link and pin inside it); `sysctl_lock` guards all of it.
 * Handlers run outside the lock, inside an entered header, so
 * unregistration waits for them.
 */
#include <varno/lockdep.h>
#include <varno/sysctl.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/rw.h>
#include <varno/stat.h>
#include <varno/poll.h>
#include <varno/cred.h>
#include <varno/process_calls.h>
#include <varno/completion.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/export.h>
#include "internal.h"

namespace {

// Bounds the path buffer that __register_sysctl_paths allocates, terminating NUL included;
// append_path checks against it before each write.
constexpr size_t SYSCTL_PATH_MAX = 4096;

template <typename T> T *err_ptr(long error)
{
	return static_cast<T *>(ERR_PTR(error));
}

// These tables are defined after the functions they point to, yet proc_sys_make_inode and the
// lookups need their addresses earlier. In C++ a const object can be declared ahead like this only
// with extern.
extern const struct dentry_operations proc_sys_dentry_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct inode_operations proc_sys_dir_operations;

// The nameless row shared by the top directory of every set. Its empty name makes sysctl_print_dir
// start a path with a bare slash.
struct ctl_table root_table[] = {
	{ .procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO },
	{},
};

DEFINE_SPINLOCK(sysctl_lock);

} // namespace

extern "C" {

/* An empty table: registered at a path, it makes the directory a permanent mount point. */
struct ctl_table sysctl_mount_point[] = { {} };

// The statically built default set. Its top directory starts with `nreg` at 1 though nothing is
// registered, so a pin taken and dropped goes 1, 2, 1 and never tears the directory down. With no
// parent, it is also where upward walks such as xlate_dir stop.
constinit struct ctl_table_root sysctl_table_root = {
	.default_set = {
		.is_seen = nullptr,
		.dir = {
			.header = {
				{ { root_table, 0, 1, 1 } },
				nullptr, root_table, &sysctl_table_root, &sysctl_table_root.default_set,
				nullptr, nullptr
			},
		},
	},
};

// The counter must move before the wake-up: a woken poller compares it with the value it
// remembered, and would go back to sleep if it still saw the old one. A row without a poll
// structure may pass NULL.
void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

} // extern "C"

namespace {

// A directory's own row has no use for `child`, so the pointer serves as the marker of a
// permanently empty directory. Only the address of sysctl_mount_point is compared, not its
// contents.
bool is_empty_dir(struct ctl_table_header *head)
{
	return head->ctl_table[0].child == sysctl_mount_point;
}

void set_empty_dir(struct ctl_dir *dir)
{
	dir->header.ctl_table[0].child = sysctl_mount_point;
}

void clear_empty_dir(struct ctl_dir *dir)
{
	dir->header.ctl_table[0].child = nullptr;
}

// Orders names by their common prefix, then by length, without needing name1 to end in NUL, as
// path components and dentry names are passed with a length. "net" against "netfilter" compares 3
// equal bytes, then 3 < 9 gives -1. Insertion and search must both use this order or rows become
// unreachable.
int namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
	int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);

	if (cmp)
		return cmp;
	return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

// Nodes and rows are parallel arrays, so a node's index in head->node is its row's index in
// head->ctl_table: the node at head->node + 2 belongs to ctl_table[2]. This relies on init_header
// having set the node's back pointer.
struct ctl_table *node_entry(struct ctl_node *node)
{
	struct ctl_table_header *head = node->header;

	return &head->ctl_table[node - head->node];
}

/* Called under sysctl_lock. */
struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
			     size_t namelen)
{
	struct rb_node *node = dir->root.rb_node;

	while (node) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		struct ctl_table *entry = node_entry(ctl_node);
		const char *procname = entry->procname;
		int cmp = namecmp(name, namelen, procname, strlen(procname));

		if (cmp < 0) {
			node = node->rb_left;
		} else if (cmp > 0) {
			node = node->rb_right;
		} else {
			*phead = ctl_node->header;
			return entry;
		}
	}
	return nullptr;
}

// Recurses to the top first so that the names come out in path order; for net/ipv4 it prints
// "/net/ipv4/".
void sysctl_print_dir(struct ctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

// Descends as find_entry does, but keeps the address of the empty child slot so the new node can
// be linked there. An equal name, from whichever header, is refused before the tree is touched, so
// a failed insert leaves nothing to undo for this row.
int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.rb_node;
	struct rb_node *parent = nullptr;
	const char *name = entry->procname;
	size_t namelen = strlen(name);

	while (*p) {
		struct ctl_node *parent_node = rb_entry(*p, struct ctl_node, node);
		const char *parent_name = node_entry(parent_node)->procname;
		int cmp;

		parent = *p;
		cmp = namecmp(name, namelen, parent_name, strlen(parent_name));
		if (cmp < 0) {
			p = &(*p)->rb_left;
		} else if (cmp > 0) {
			p = &(*p)->rb_right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("/%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

void erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	rb_erase(&head->node[entry - head->ctl_table].node, &head->parent->root);
}

// The header starts with one reference and one registration, both owned by the caller. It keeps
// pointing at the caller's table instead of copying it, so the table must outlive the
// registration.
void init_header(struct ctl_table_header *head, struct ctl_table_root *root,
		 struct ctl_table_set *set, struct ctl_node *node, struct ctl_table *table)
{
	head->ctl_table = table;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	// A set's top directory passes no nodes, since it is not a row in any tree. Otherwise there
	// must be one node per named row, each pointing back to the header for node_entry.
	if (node) {
		for (struct ctl_table *entry = table; entry->procname; entry++, node++)
			node->header = head;
	}
}

/* Takes the first `upto` rows (all when NULL) of a placed header out of the tree. */
void erase_header(struct ctl_table_header *head, struct ctl_table *upto = nullptr)
{
	// With `upto` at the third row, only the first two are erased: the row that failed to go in
	// was never linked, and erasing an unlinked node would corrupt the tree.
	for (struct ctl_table *entry = head->ctl_table; entry->procname && entry != upto; entry++)
		erase_entry(head, entry);
}

void drop_sysctl_table(struct ctl_table_header *header);
int insert_links(struct ctl_table_header *head);
void put_links(struct ctl_table_header *header);

// Places all rows of a header in `dir`, or none. Called under sysctl_lock with `dir` pinned by the
// caller; insert_links may drop the lock on the way, and the pin is what keeps `dir` alive
// meanwhile.
int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	struct ctl_table *entry;
	int err;

	/* A permanently empty directory takes nothing. */
	if (is_empty_dir(&dir->header))
		return -EROFS;

	// The mount point table has no rows, so the mark on the directory is its whole effect. A
	// directory that already has rows cannot become permanently empty.
	if (header->ctl_table == sysctl_mount_point) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		set_empty_dir(dir);
	}

	// The registration is counted and the parent set before insert_links, which finds the matching
	// default-set directory through header->parent.
	dir->header.nreg++;
	header->parent = dir;
	err = insert_links(header);
	if (err)
		goto fail_links;
	for (entry = header->ctl_table; entry->procname; entry++) {
		err = insert_entry(header, entry);
		if (err)
			goto fail;
	}
	return 0;
fail:
	// Undo in reverse order: the rows placed so far, then the links, which insert_links had
	// counted for the whole table.
	erase_header(header, entry);
	put_links(header);
fail_links:
	if (header->ctl_table == sysctl_mount_point)
		clear_empty_dir(dir);
	header->parent = nullptr;
	// Gives back the registration taken above. The caller still holds its own pin, so this does
	// not bring the directory to zero.
	drop_sysctl_table(&dir->header);
	return err;
}

/* Called under sysctl_lock: false when the header is being unregistered. */
bool use_table(struct ctl_table_header *p)
{
	if (unlikely(p->unregistering))
		return false;
	p->used++;
	return true;
}

// Called under sysctl_lock. The last reader to leave wakes the unregistering thread, which cannot
// go on until this lock is released.
void unuse_table(struct ctl_table_header *p)
{
	if (!--p->used && unlikely(p->unregistering))
		complete(p->unregistering);
}

// A non-null value that is never a real completion. It is set only once `used` is zero, and
// use_table then refuses new readers, so unuse_table has no occasion to complete it.
struct completion *const UNREGISTERING_MARK = reinterpret_cast<struct completion *>(-1L);

/* Called under sysctl_lock; drops it while readers are still inside. */
void start_unregistering(struct ctl_table_header *p)
{
	if (unlikely(p->used)) {
		struct completion wait;

		// From the moment `unregistering` is set, use_table fails, so `used` can only fall and the
		// wait ends once the present readers leave.
		init_completion(&wait);
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
		spin_lock(&sysctl_lock);
		/* The completion lives on this stack: keep only the mark. */
		p->unregistering = UNREGISTERING_MARK;
	} else {
		p->unregistering = UNREGISTERING_MARK;
	}
	// The rows leave the tree only after the last reader has gone: a listing steps on from the
	// node of the header it has entered, which must therefore still be linked.
	erase_header(p);
}

// The free waits for an RCU grace period, so a reader that picked up the pointer under RCU can
// still look at the header after the last reference is dropped.
void free_header_locked(struct ctl_table_header *head)
{
	lockdep_assert_held(&sysctl_lock);
	if (!--head->count)
		kfree_rcu(head, rcu);
}

// Gives back one registration and, at zero, takes the header down and climbs. If one table was all
// there was in net/foo, its removal takes foo from 1 to 0, then net from 1 to 0, and stops at the
// top directory, which keeps its own 1. The lock may be dropped on the way, so callers must not
// rely on unpinned directories afterwards.
void drop_sysctl_table(struct ctl_table_header *header)
{
	// Read now, because the header may be given up before the parent is needed.
	struct ctl_dir *parent = header->parent;

	if (--header->nreg)
		return;
	// A header without a parent was never placed, such as a directory that lost the race in
	// get_subdir; it has no links or rows to remove.
	if (parent) {
		// Links are found through the header's parent and rows, so they go while both are still in
		// place.
		put_links(header);
		start_unregistering(header);
	}
	// Only the registration's reference goes here; inodes still holding the header keep its
	// memory.
	free_header_locked(header);
	if (parent)
		drop_sysctl_table(&parent->header);
}

struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry = find_entry(&head, dir, name, namelen);

	if (!entry)
		return err_ptr<struct ctl_dir>(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return err_ptr<struct ctl_dir>(-ENOTDIR);
	// Valid because directory rows are made only by new_dir, whose header sits inside a ctl_dir;
	// sysctl_check_table rejects a registered row whose mode has file type bits.
	return container_of(head, struct ctl_dir, header);
}

struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, size_t namelen)
{
	struct ctl_dir *dir;
	struct ctl_node *node;
	struct ctl_table *table;
	char *new_name;

	// One block holds the directory, its node, two rows and the name, so freeing the header frees
	// them all. The second row stays zeroed and ends the table. For "net" the name takes 3 + 1
	// bytes.
	dir = (struct ctl_dir *)kzalloc(sizeof(*dir) + sizeof(*node) + sizeof(*table) * 2 + namelen + 1,
					GFP_KERNEL);
	if (!dir)
		return nullptr;
	node = (struct ctl_node *)(dir + 1);
	table = (struct ctl_table *)(node + 1);
	new_name = (char *)(table + 2);
	memcpy(new_name, name, namelen);
	new_name[namelen] = 0;
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	// Root and set are inherited from the set's top directory, so everything below it belongs to
	// the same set.
	init_header(&dir->header, set->dir.header.root, set, node, table);
	return dir;
}

/* Drops sysctl_lock for a moment, for what is leaving the tree to leave it. */
void wait_for_going()
{
	spin_unlock(&sysctl_lock);
	msleep(1);
	// Whatever the caller looked up before this call may be gone now, unless it is pinned, and
	// must be looked up again.
	spin_lock(&sysctl_lock);
}

/*
 * find_subdir for a registration, under sysctl_lock. A subdirectory whose
 * last registration has gone stays in the tree, unregistering, until the
 * readers inside it leave; a registration placed in it then would be lost
 * with it. Wait (dropping the lock; the caller's pin keeps `dir`) until it
 * is out of the tree, so it is made afresh.
 */
struct ctl_dir *find_live_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
{
	for (;;) {
		struct ctl_dir *subdir = find_subdir(dir, name, namelen);

		// Errors are passed on unchanged, -ENOENT for a missing name and -ENOTDIR for a row that
		// is not a directory, so get_subdir can tell when to create one.
		if (IS_ERR(subdir) || !subdir->header.unregistering)
			return subdir;
		wait_for_going();
	}
}

/*
 * Moves the caller's pin from `dir` to its subdirectory `name`, creating
 * the subdirectory when it is missing.
 */
struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
{
	struct ctl_table_set *set = dir->header.set;
	struct ctl_dir *subdir, *new_ = nullptr;
	int err;

	// The pin on `dir` is consumed on every path, failures included, so the caller must not drop
	// it again. On success the returned directory carries the pin instead.
	spin_lock(&sysctl_lock);
	subdir = find_live_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	// The allocation may sleep, so it is made without the spinlock; `dir` stays because of the
	// caller's pin.
	spin_unlock(&sysctl_lock);
	new_ = new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	subdir = err_ptr<struct ctl_dir>(-ENOMEM);
	if (!new_)
		goto failed;

	/* Someone may have placed it meanwhile. */
	subdir = find_live_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	err = insert_header(dir, &new_->header);
	subdir = err_ptr<struct ctl_dir>(err);
	if (err)
		goto failed;
	subdir = new_;
found:
	// The pin for the caller. A fresh directory goes from 1 to 2 here and back to 1 when its
	// creation count is dropped below, leaving just this pin.
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("/%*.*s %ld\n", (int)namelen, (int)namelen, name, PTR_ERR(subdir));
	}
	// Dropped only after the subdirectory has been counted in `dir` and pinned itself, so the
	// chain from the top is never without a holder.
	drop_sysctl_table(&dir->header);
	// Releases the creation count. For a directory placed just now the pin remains; for one not
	// needed or not placed this was the last count, and it is freed.
	if (new_)
		drop_sysctl_table(&new_->header);
	spin_unlock(&sysctl_lock);
	return subdir;
}

// Finds the directory with the same path in another set: for net/ipv4 it climbs to the top, then
// looks up "net" and "ipv4" by name in `set`. No count is taken, so the result holds only while
// sysctl_lock is held.
struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
	struct ctl_dir *parent;
	const char *procname;

	if (!dir->header.parent)
		return &set->dir;
	parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	procname = dir->header.ctl_table[0].procname;
	return find_subdir(parent, procname, strlen(procname));
}

// The set is chosen at the time of the call, so a root with a lookup hook can lead the same link
// to different sets.
struct ctl_table_set *lookup_header_set(struct ctl_table_root *root)
{
	return root->lookup ? root->lookup(root) : &root->default_set;
}

/* Called without sysctl_lock; *phead is entered and is swapped for the target's header. */
int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_table *entry = *pentry;
	// A link row's data is the root whose set holds the real row, as new_links stored it.
	struct ctl_table_root *root = (struct ctl_table_root *)entry->data;
	struct ctl_table_set *set;
	struct ctl_dir *dir;
	int ret;

	// On failure nothing is swapped: the caller still has the link's header entered and must leave
	// it.
	SpinLock guard(sysctl_lock);
	set = lookup_header_set(root);
	dir = xlate_dir(set, head->parent);
	if (IS_ERR(dir)) {
		ret = (int)PTR_ERR(dir);
	} else {
		const char *procname = entry->procname;
		struct ctl_table_header *h = nullptr;

		entry = find_entry(&h, dir, procname, strlen(procname));
		ret = -ENOENT;
		// The target is entered before the link's header is left, and both under one hold of the
		// lock, so the caller always has exactly one header entered.
		if (entry && use_table(h)) {
			unuse_table(head);
			*phead = h;
			*pentry = entry;
			ret = 0;
		}
	}
	return ret;
}

// The result is always -EINVAL, so a check can report and set its error in one statement.
__printf(3, 4) int sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
	va_end(args);
	return -EINVAL;
}

// These handlers work on the row's data and maxlen, so sysctl_check_table demands both. A handler
// not listed here may do without them.
bool standard_handler(proc_handler *h)
{
	return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax ||
	       h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
	       h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
	       h == proc_doulongvec_ms_jiffies_minmax;
}

int sysctl_check_table(const char *path, struct ctl_table *table)
{
	int err = 0;

	// The loop goes on after an error, so one attempt reports every bad row; `err` is never reset
	// to zero.
	for (; table->procname; table++) {
		if (table->child)
			err = sysctl_err(path, table, "Not a file");
		if (standard_handler(table->proc_handler)) {
			if (!table->data)
				err = sysctl_err(path, table, "No data");
			if (!table->maxlen)
				err = sysctl_err(path, table, "No maxlen");
		}
		if (!table->proc_handler)
			err = sysctl_err(path, table, "No proc_handler");
		// Only read and write bits may be set: 0644 passes, while 0755 masked with 0666 gives 0644
		// and is refused. File type bits fail too, so a registered row cannot pose as a directory
		// or link.
		if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
			err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
	}
	return err;
}

// Builds default-set rows that stand for another set's rows. The names are copied because
// get_links can let further tables share these links, which may then outlive the table they were
// made from.
struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table *table,
				   struct ctl_table_root *link_root)
{
	struct ctl_table_header *links;
	struct ctl_table *link_table, *entry, *link;
	struct ctl_node *node;
	char *link_name;
	int nr_entries = 0, name_bytes = 0;

	for (entry = table; entry->procname; entry++) {
		nr_entries++;
		name_bytes += (int)strlen(entry->procname) + 1;
	}

	// For rows "a" and "bc" this holds 2 nodes, 3 rows, the last one zeroed as the end mark, and 2
	// + 3 name bytes.
	links = (struct ctl_table_header *)kzalloc(sizeof(*links) + sizeof(*node) * nr_entries +
						   sizeof(*link_table) * (nr_entries + 1) + name_bytes,
						   GFP_KERNEL);
	if (!links)
		return nullptr;

	node = (struct ctl_node *)(links + 1);
	link_table = (struct ctl_table *)(node + nr_entries);
	link_name = (char *)&link_table[nr_entries + 1];

	for (link = link_table, entry = table; entry->procname; link++, entry++) {
		size_t len = strlen(entry->procname) + 1;

		memcpy(link_name, entry->procname, len);
		link->procname = link_name;
		link->mode = S_IFLNK | S_IRWXUGO;
		link->data = link_root;
		link_name += len;
	}
	init_header(links, dir->header.root, dir->header.set, node, link_table);
	// One registration per row, since put_links drops them row by row. With 3 rows it starts at 3;
	// a second set using the same 3 rows makes it 6, and the links go when both have left.
	links->nreg = nr_entries;
	return links;
}

/* Under sysctl_lock: counts the links when every row already has one. */
bool get_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
{
	struct ctl_table_header *head;
	struct ctl_table *entry, *link;

	for (entry = table; entry->procname; entry++) {
		const char *procname = entry->procname;

		link = find_entry(&head, dir, procname, strlen(procname));
		if (!link)
			return false;
		// A real directory serves any set that has a directory of that name; a link serves only
		// sets of the root it leads to.
		if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
			continue;
		if (S_ISLNK(link->mode) && link->data == link_root)
			continue;
		return false;
	}

	// Counting is a second pass so that a table with one missing link changes no count at all.
	for (entry = table; entry->procname; entry++) {
		const char *procname = entry->procname;

		find_entry(&head, dir, procname, strlen(procname));
		head->nreg++;
	}
	return true;
}

/*
 * Under sysctl_lock: whether the default-set directory, or a link or
 * directory in it that the rows of table would count, is being
 * unregistered while readers are inside. Counting it would only revive it
 * for a moment; it leaves the tree once they have gone.
 */
bool links_going(struct ctl_dir *dir, struct ctl_table *table)
{
	if (dir->header.unregistering)
		return true;
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		struct ctl_table_header *head;

		if (find_entry(&head, dir, entry->procname, strlen(entry->procname)) &&
		    head->unregistering)
			return true;
	}
	return false;
}

// Makes the rows of a set other than the default reachable from the default tree, by counting
// existing links or placing new ones. Called under sysctl_lock, which it may drop; the head's own
// parent must be pinned.
int insert_links(struct ctl_table_header *head)
{
	struct ctl_table_set *root_set = &sysctl_table_root.default_set;
	struct ctl_dir *core_parent;
	struct ctl_table_header *links;
	int err;

	// Also ends the recursion: links are themselves placed by insert_header, but belong to the
	// default set and need no links.
	if (head->set == root_set)
		return 0;

	for (;;) {
		// Translated anew on each round, because the directory may have gone while the lock was
		// dropped. No counterpart is not an error: a link higher up may already lead into this
		// set, and then the rows below it need none.
		core_parent = xlate_dir(root_set, head->parent);
		if (IS_ERR(core_parent))
			return 0;
		if (links_going(core_parent, head->ctl_table)) {
			wait_for_going();
			continue;
		}
		if (get_links(core_parent, head->ctl_table, head->root))
			return 0;

		// Pins the default-set directory across the allocation, which may sleep and so runs
		// without the lock.
		core_parent->header.nreg++;
		spin_unlock(&sysctl_lock);

		links = new_links(core_parent, head->ctl_table, head->root);

		spin_lock(&sysctl_lock);
		err = -ENOMEM;
		if (!links)
			goto out;
		if (!links_going(core_parent, head->ctl_table))
			break;
		/* A link it would count began to go meanwhile: start again once it has. */
		kfree(links);
		drop_sysctl_table(&core_parent->header);
		wait_for_going();
	}

	err = 0;
	// Another registration may have placed the same links while the lock was free; then they are
	// only counted and the new ones thrown away.
	if (get_links(core_parent, head->ctl_table, head->root)) {
		kfree(links);
		goto out;
	}

	err = insert_header(core_parent, links);
	// A plain free is enough: for a default-set header insert_header does not drop the lock before
	// failing, so no reader can have entered these links.
	if (err)
		kfree(links);
out:
	// Ends the pin on both success and failure; after success the links' own registration keeps
	// the directory.
	drop_sysctl_table(&core_parent->header);
	return err;
}

// The counterpart of insert_links: each row gives back one registration of the link or directory
// standing for it. Called while header->parent is still set.
void put_links(struct ctl_table_header *header)
{
	struct ctl_table_set *root_set = &sysctl_table_root.default_set;
	struct ctl_table_root *root = header->root;
	struct ctl_dir *parent = header->parent;
	struct ctl_dir *core_parent;
	struct ctl_table *entry;

	if (header->set == root_set)
		return;

	core_parent = xlate_dir(root_set, parent);
	// No matching directory means insert_links placed nothing here, so there is nothing to give
	// back.
	if (IS_ERR(core_parent))
		return;

	for (entry = header->ctl_table; entry->procname; entry++) {
		struct ctl_table_header *link_head;
		struct ctl_table *link;
		const char *name = entry->procname;

		link = find_entry(&link_head, core_parent, name, strlen(name));
		if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
			     (S_ISLNK(link->mode) && link->data == root))) {
			drop_sysctl_table(link_head);
		} else {
			pr_err("sysctl link missing during unregister: ");
			sysctl_print_dir(parent);
			pr_cont("/%s\n", name);
		}
	}
}

// Counts the headers a nested table needs: one for the files at each level that has any, plus
// those of each child table. A file beside directories a (files only) and b (files only) gives 1 +
// 1 + 1 = 3. Unregistering counts again to find the array's length, so the nesting must not change
// while registered.
int count_subheaders(struct ctl_table *table)
{
	int has_files = 0;
	int nr_subheaders = 0;

	/* An empty table, or none at all, still makes one header. */
	if (!table || !table->procname)
		return 1;

	for (struct ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_subheaders += count_subheaders(entry->child);
		else
			has_files = 1;
	}
	return nr_subheaders + has_files;
}

// Appends name and a slash, and returns the position of the new NUL. From position 0, "kernel"
// leaves "kernel/" and returns position 7. NULL means the result would not fit, and then nothing
// has been written.
char *append_path(const char *path, char *pos, const char *name)
{
	size_t namelen = strlen(name);

	if ((size_t)(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX)
		return nullptr;
	memcpy(pos, name, namelen);
	pos[namelen] = '/';
	pos[namelen + 1] = '\0';
	return pos + namelen + 1;
}

// Registers each level's files at the path built so far, then recurses into the child tables. All
// levels share the `subheader` cursor; on failure the headers already recorded stay registered,
// for __register_sysctl_paths to undo.
int register_leaf_sysctl_tables(const char *path, char *pos, struct ctl_table_header ***subheader,
				struct ctl_table_set *set, struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = nullptr;
	struct ctl_table *entry, *files;
	int nr_files = 0, nr_dirs = 0;
	int err = -ENOMEM;

	for (entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_dirs++;
		else
			nr_files++;
	}

	files = table;
	/* A table mixing files and directories: the files get a table of their own. */
	if (nr_dirs && nr_files) {
		struct ctl_table *new_;

		files = (struct ctl_table *)kcalloc(nr_files + 1, sizeof(*files), GFP_KERNEL);
		if (!files)
			return err;
		ctl_table_arg = files;
		for (new_ = files, entry = table; entry->procname; entry++) {
			if (entry->child)
				continue;
			*new_ = *entry;
			new_++;
		}
	}

	// A table with no rows is registered too, which is how an empty one still creates its
	// directory. This condition must match count_subheaders, or the array would be overrun.
	if (nr_files || !nr_dirs) {
		struct ctl_table_header *header = __register_sysctl_table(set, path, files);

		if (!header) {
			kfree(ctl_table_arg);
			return err;
		}
		// Holds the private copy, or NULL if none was made. Either counts as a single header when
		// unregistered, and whoever unregisters this header frees the copy afterwards.
		header->ctl_table_arg = ctl_table_arg;
		*(*subheader)++ = header;
	}

	for (entry = table; entry->procname; entry++) {
		char *child_pos;

		if (!entry->child)
			continue;
		err = -ENAMETOOLONG;
		child_pos = append_path(path, pos, entry->procname);
		if (!child_pos)
			return err;
		err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
		// Cuts the child's name off again, so the next sibling is appended to this level's path.
		pos[0] = '\0';
		if (err)
			return err;
	}
	return 0;
}

// Enters the inode's header; an inode with none stands for the top of the default set. Each
// success must be matched by sysctl_head_finish, or unregistration waits forever.
struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;

	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

// Picks one permission triplet by effective user or group and compares it with the request. With
// 0644, root gets 0644 >> 6, whose low bits are 6, and may write; others are left with 4, and a
// write gives -EACCES. Root gets no bypass: a 0444 row is read-only to root as well.
int test_perm(int mode, int op)
{
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	int mode;

	if (root->permissions)
		mode = root->permissions(head, table);
	else
		mode = table->mode;
	return test_perm(mode, op);
}

struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
				  struct ctl_table *table)
{
	struct ctl_table_root *root = head->root;
	struct inode *inode;
	struct proc_inode *ei;

	inode = new_inode(sb);
	if (!inode)
		return nullptr;

	inode->i_ino = get_next_ino();

	ei = PROC_I(inode);
	spin_lock(&sysctl_lock);
	// The inode takes its own reference, so the header's memory outlasts the registration if need
	// be; sysctl_head_put gives it back. The caller has the header entered, so it cannot vanish
	// before this.
	head->count++;
	spin_unlock(&sysctl_lock);
	ei->sysctl = head;
	ei->sysctl_entry = table;

	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	// The table's file type is not copied: any row that is not a directory becomes a regular file.
	inode->i_mode = table->mode & ~S_IFMT;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
		if (is_empty_dir(head))
			make_empty_dir_inode(inode);
	}

	if (root->set_ownership)
		root->set_ownership(head, table, &inode->i_uid, &inode->i_gid);
	return inode;
}

/* Finds name in dir and enters the row's header; NULL when missing or unregistering. */
struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
			       size_t namelen)
{
	struct ctl_table_header *head = nullptr;
	struct ctl_table *entry;

	// Search and entry happen under one hold of the lock; between the two the header could
	// otherwise be unregistered and freed.
	SpinLock guard(sysctl_lock);
	entry = find_entry(&head, dir, name, namelen);
	if (entry && use_table(head))
		*phead = head;
	else
		entry = nullptr;
	return entry;
}

// Enters the directory, then the row's header, follows a link to the caller's set, and ties a new
// inode to the dentry. Up to two headers are entered at once, and both are left at the end
// whatever the outcome.
struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct ctl_table_header *head = grab_header(dir);
	struct ctl_table_header *h = nullptr;
	const struct qstr *name = &dentry->d_name;
	struct ctl_table *p;
	struct inode *inode;
	struct dentry *err = err_ptr<struct dentry>(-ENOENT);
	struct ctl_dir *ctl_dir;
	int ret;

	if (IS_ERR(head))
		return err_ptr<struct dentry>(PTR_ERR(head));

	ctl_dir = container_of(head, struct ctl_dir, header);

	p = lookup_entry(&h, ctl_dir, (const char *)name->name, name->len);
	if (!p)
		goto out;

	// After success `h` and `p` are the target's, so the inode is made for the real row and not
	// for the link.
	if (S_ISLNK(p->mode)) {
		ret = sysctl_follow_link(&h, &p);
		err = err_ptr<struct dentry>(ret);
		if (ret)
			goto out;
	}

	err = err_ptr<struct dentry>(-ENOMEM);
	inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
	if (!inode)
		goto out;

	// Set before the dentry is published by the splice, so that no later walk finds it without the
	// set-aware comparison.
	d_set_d_op(dentry, &proc_sys_dentry_operations);
	err = d_splice_alias(inode, dentry);

out:
	if (h)
		sysctl_head_finish(h);
	sysctl_head_finish(head);
	return err;
}

// The header stays entered while the handler runs, which makes unregistration wait for it. A
// handler that unregistered its own table would therefore wait for itself.
ssize_t proc_sys_call_handler(struct file *filp, void __user *buf, size_t count, loff_t *ppos,
			      int write)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	ssize_t error;
	size_t res;

	if (IS_ERR(head))
		return PTR_ERR(head);

	/* The file may have been opened before the mode changed, or by another user. */
	error = -EPERM;
	if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
		goto out;

	error = -EINVAL;
	if (!table->proc_handler)
		goto out;

	// The handler lowers or keeps `res` as the number of bytes handled, and that number is
	// returned if it reports no error.
	res = count;
	error = table->proc_handler(table, write, buf, &res, ppos);
	if (!error)
		error = (ssize_t)res;
out:
	sysctl_head_finish(head);
	return error;
}

ssize_t proc_sys_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

ssize_t proc_sys_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos)
{
	// The handler takes one buffer type for both directions, so const is cast away here; the write
	// flag tells it which way the data goes.
	return proc_sys_call_handler(filp, const_cast<char __user *>(buf), count, ppos, 1);
}

int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	// Remembers the event count at open, so that the first poll reports only changes made since.
	if (table->poll)
		filp->private_data = proc_sys_poll_event(table->poll);
	sysctl_head_finish(head);
	return 0;
}

unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	unsigned int ret = DEFAULT_POLLMASK;
	unsigned long event;

	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	if (!table->proc_handler || !table->poll)
		goto out;

	event = (unsigned long)filp->private_data;
	// Queues on the wait queue before reading the counter, so a notification arriving in between
	// is either seen in the counter or wakes the poller.
	poll_wait(filp, &table->poll->wait, wait);
	// Opened at count 4 and notified once, the file finds 5 here, reports the change and remembers
	// 5; the next poll is quiet until 6.
	if (event != (unsigned long)atomic_read(&table->poll->event)) {
		filp->private_data = proc_sys_poll_event(table->poll);
		ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	}
out:
	sysctl_head_finish(head);
	return ret;
}

// Emits one row, taking its inode number and type from the dentry cache and filling the cache when
// needed. False stops the listing. The caller has `head` entered.
bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
			 struct ctl_table *table)
{
	struct dentry *dir = file->f_path.dentry;
	struct dentry *child;
	struct inode *inode;
	struct qstr qname;
	u64 ino;
	unsigned int type;

	qname.name = (const unsigned char *)table->procname;
	qname.len = (u32)strlen(table->procname);
	qname.hash = full_name_hash(dir, table->procname, qname.len);

	child = d_lookup(dir, &qname);
	if (!child) {
		DECLARE_SWAIT_QUEUE_HEAD(wq);

		// Several threads may list or look up the same name at once; only the one that gets a
		// dentry still in lookup creates the inode, the others use its result.
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			return false;
		if (d_in_lookup(child)) {
			struct dentry *res;

			inode = proc_sys_make_inode(dir->d_sb, head, table);
			if (!inode) {
				// The lookup must be ended on failure too, or threads waiting for this dentry
				// would not be released.
				spin_lock(&child->d_lock);
				__d_lookup_done(child);
				spin_unlock(&child->d_lock);
				dput(child);
				return false;
			}
			d_set_d_op(child, &proc_sys_dentry_operations);
			res = d_splice_alias(inode, child);
			spin_lock(&child->d_lock);
			// The splice may already have ended the lookup, so the state is checked again under
			// the dentry's lock.
			if (d_in_lookup(child))
				__d_lookup_done(child);
			spin_unlock(&child->d_lock);
			// The splice can return another dentry to use instead, or an error; in both cases the
			// reference on our own is dropped.
			if (unlikely(res)) {
				dput(child);
				if (IS_ERR(res))
					return false;
				child = res;
			}
		}
	}
	inode = d_inode(child);
	if (!inode) {
		dput(child);
		return false;
	}
	ino = inode->i_ino;
	// The directory entry type is the mode's file type shifted down: 0040000 >> 12 is 4 for a
	// directory, 0100000 >> 12 is 8 for a regular file.
	type = inode->i_mode >> 12;
	dput(child);
	return dir_emit(ctx, table->procname, (int)qname.len, ino, type);
}

bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx,
			      struct ctl_table_header *head, struct ctl_table *table)
{
	bool ret = true;

	// Entered a second time because sysctl_follow_link leaves the header it is given on success,
	// while the walk in proc_sys_readdir still needs its own hold on the link's header.
	head = sysctl_head_grab(head);
	if (IS_ERR(head))
		return true;
	/* A link that cannot be followed is left out. */
	if (sysctl_follow_link(&head, &table) == 0)
		ret = proc_sys_fill_cache(file, ctx, head, table);
	sysctl_head_finish(head);
	return ret;
}

// Skips rows that an earlier call already emitted. With ctx->pos at 3, the first row has position
// 2 and is passed over, and the second, at 3, is emitted and moves ctx->pos to 4.
bool scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos,
	  struct file *file, struct dir_context *ctx)
{
	bool res;

	if ((*pos)++ < (unsigned long)ctx->pos)
		return true;

	if (unlikely(S_ISLNK(table->mode)))
		res = proc_sys_link_fill_cache(file, ctx, head, table);
	else
		res = proc_sys_fill_cache(file, ctx, head, table);

	// After a failure the position stays put, so the next call tries this same row again.
	if (res)
		ctx->pos = (loff_t)*pos;
	return res;
}

/* Under sysctl_lock: the first row from node on whose header may be entered, entered. */
struct ctl_node *first_usable_entry(struct rb_node *node)
{
	for (; node; node = rb_next(node)) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);

		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_node *ctl_node;

	spin_lock(&sysctl_lock);
	ctl_node = first_usable_entry(rb_first(&dir->root));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_node *ctl_node = &head->node[*pentry - head->ctl_table];

	spin_lock(&sysctl_lock);
	// The old header is left and the next one found under one hold of the lock. Even if this was
	// its last reader, the unregistering thread needs the lock to unlink the node, so rb_next
	// still starts from a linked one.
	unuse_table(head);
	ctl_node = first_usable_entry(rb_next(&ctl_node->node));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	struct ctl_table_header *h = nullptr;
	struct ctl_table *entry;
	struct ctl_dir *ctl_dir;
	unsigned long pos;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);

	ctl_dir = container_of(head, struct ctl_dir, header);

	if (!proc_emit_dots(file, ctx))
		goto out;

	// Positions 0 and 1 belong to the two dot entries, so rows start at 2.
	pos = 2;
	for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
		if (!scan(h, entry, &pos, file, ctx)) {
			// Leaving the loop early skips next_entry, which would have left this header.
			sysctl_head_finish(h);
			break;
		}
	}
out:
	sysctl_head_finish(head);
	return 0;
}

int proc_sys_permission(struct inode *inode, int mask)
{
	struct ctl_table_header *head;
	struct ctl_table *table;
	int error;

	/* Executing a sysctl file makes no sense. */
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;

	head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);

	table = PROC_I(inode)->sysctl_entry;
	// Only an inode without a row, such as that of /proc/sys itself, comes here: reading and
	// searching are allowed, writing is not.
	if (!table)
		error = mask & MAY_WRITE ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);

	sysctl_head_finish(head);
	return error;
}

int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error;

	// Mode and ownership come from the table and its root's hooks, so they cannot be changed
	// through the file.
	if (attr->ia_valid & (IATTR_MODE | IATTR_UID | IATTR_GID))
		return -EPERM;

	error = setattr_prepare(dentry, attr);
	if (error)
		return error;

	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

int proc_sys_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);
	struct ctl_table_header *head = grab_header(inode);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;

	if (IS_ERR(head))
		return (int)PTR_ERR(head);

	generic_fillattr(inode, stat);
	// The file type stays the inode's, while the permission bits are read from the row now, so a
	// mode changed after the inode was made still shows.
	if (table)
		stat->mode = (stat->mode & S_IFMT) | (table->mode & ~S_IFMT);

	sysctl_head_finish(head);
	return 0;
}

int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct inode *inode;

	// Asks the path walk to come back with references held instead of deciding in RCU mode.
	if (flags & LK_RCU)
		return -ECHILD;
	inode = d_inode(dentry);
	if (!inode)
		return 0;
	// Zero makes the walk discard the cached name and look it up afresh, so a table registered
	// again under this name is found.
	return !PROC_I(inode)->sysctl->unregistering;
}

int proc_sys_delete(const struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	// Nonzero drops the dentry on its last release instead of caching it, so a dying header is not
	// kept in memory by an unused name.
	return inode && !!PROC_I(inode)->sysctl->unregistering;
}

int sysctl_is_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	int res;

	SpinLock guard(sysctl_lock);
	// A header being unregistered is hidden from everyone; a set without a hook is visible to all.
	if (p->unregistering)
		res = 0;
	else if (!set->is_seen)
		res = 1;
	else
		res = set->is_seen(set);
	return res;
}

/* The same name in two sets' trees maps to different dentries. */
int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str,
		     const struct qstr *name)
{
	struct ctl_table_header *head;
	struct inode *inode;

	/* Although proc does not negate dentries, the race with unlinking is there. */
	inode = READ_ONCE(dentry->d_inode);
	if (!inode)
		return 1;
	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	head = READ_ONCE(PROC_I(inode)->sysctl);
	// Zero means a match. Names that are equal still differ when the header's set is not visible
	// to the caller, so each set gets a dentry of its own.
	return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read = proc_sys_read,
	.write = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

} // namespace

extern "C" {

// Enters the header, or returns -ENOENT as an error pointer once unregistration has begun. The
// caller must already have something that keeps the header's memory, such as an inode's reference.
struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	SpinLock guard(sysctl_lock);
	if (!use_table(head))
		head = err_ptr<struct ctl_table_header>(-ENOENT);
	return head;
}

void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	SpinLock guard(sysctl_lock);
	unuse_table(head);
}

// Gives back a reference taken with `count`, not an entry; sysctl_head_finish is the one for that.
void sysctl_head_put(struct ctl_table_header *head)
{
	SpinLock guard(sysctl_lock);
	free_header_locked(head);
}

// Registers a flat table of files at a path such as "net/ipv4", creating missing directories. The
// table is used in place and must stay valid until it is unregistered. Returns NULL on any
// failure.
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table)
{
	struct ctl_table_root *root = set->dir.header.root;
	struct ctl_table_header *header;
	const char *name, *nextname;
	struct ctl_dir *dir;
	struct ctl_table *entry;
	struct ctl_node *node;
	int nr_entries = 0;

	for (entry = table; entry->procname; entry++)
		nr_entries++;

	header = (struct ctl_table_header *)kzalloc(sizeof(*header) + sizeof(*node) * nr_entries,
						    GFP_KERNEL);
	if (!header)
		return nullptr;

	node = (struct ctl_node *)(header + 1);
	init_header(header, root, set, node, table);
	// Checked before anything is pinned or placed, so a bad table needs only the header freed.
	if (sysctl_check_table(path, table))
		goto fail;

	spin_lock(&sysctl_lock);
	dir = &set->dir;
	/* Pin the top directory; get_subdir moves the pin down the path. */
	dir->header.nreg++;
	spin_unlock(&sysctl_lock);

	for (name = path; name; name = nextname) {
		size_t namelen;

		nextname = strchr(name, '/');
		if (nextname) {
			namelen = nextname - name;
			nextname++;
		} else {
			namelen = strlen(name);
		}
		// Empty components are skipped, so a trailing slash, as append_path leaves one, is
		// harmless: "kernel/" yields "kernel" and then an empty name.
		if (namelen == 0)
			continue;

		dir = get_subdir(dir, name, namelen);
		// get_subdir has already dropped the pin on failure, so this must not go through the label
		// that drops it again.
		if (IS_ERR(dir))
			goto fail;
	}

	spin_lock(&sysctl_lock);
	if (insert_header(dir, header))
		goto fail_put_dir_locked;

	// The pin is no longer needed: the header's own registration now keeps the directory and,
	// through it, the ones above.
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
	return header;

fail_put_dir_locked:
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
fail:
	kfree(header);
	dump_stack();
	return nullptr;
}

// Registers a possibly nested table below a path. If one header is enough, that header is returned
// itself; otherwise the result is a wrapper that is never placed in the tree and only holds an
// array of the real ones.
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
						 const struct ctl_path *path,
						 struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = table;
	int nr_subheaders = count_subheaders(table);
	struct ctl_table_header *header = nullptr, **subheaders, **subheader;
	const struct ctl_path *component;
	char *new_path, *pos;

	pos = new_path = (char *)kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL);
	if (!new_path)
		return nullptr;

	pos[0] = '\0';
	for (component = path; component->procname; component++) {
		pos = append_path(new_path, pos, component->procname);
		if (!pos)
			goto out;
	}
	// Follows a chain of single directories into the path: a table net holding only ipv4 becomes
	// "net/ipv4/" with ipv4's rows as the table. Such levels add nothing to the count, so
	// nr_subheaders still holds.
	while (table->procname && table->child && !table[1].procname) {
		pos = append_path(new_path, pos, table->procname);
		if (!pos)
			goto out;
		table = table->child;
	}
	if (nr_subheaders == 1) {
		header = __register_sysctl_table(set, new_path, table);
		// The original table is kept, not the one reached by the descent, so unregistering counts
		// the same nesting.
		if (header)
			header->ctl_table_arg = ctl_table_arg;
	} else {
		header = (struct ctl_table_header *)kzalloc(
			sizeof(*header) + sizeof(*subheaders) * nr_subheaders, GFP_KERNEL);
		if (!header)
			goto out;

		subheaders = (struct ctl_table_header **)(header + 1);
		subheader = subheaders;
		header->ctl_table_arg = ctl_table_arg;

		if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
			// The cursor stands just past the last header recorded, so this undoes exactly the
			// ones that were registered, newest first.
			while (subheader > subheaders) {
				struct ctl_table_header *subh = *(--subheader);
				// Fetched before unregistering, which may free the header; the copy itself is
				// freed afterwards, as the header uses it until then.
				struct ctl_table *copy = subh->ctl_table_arg;

				unregister_sysctl_table(subh);
				kfree(copy);
			}
			kfree(header);
			header = nullptr;
		}
	}
out:
	kfree(new_path);
	return header;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}
EXPORT_SYMBOL(register_sysctl);

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
					       struct ctl_table *table)
{
	return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}
EXPORT_SYMBOL(register_sysctl_paths);

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	static const struct ctl_path null_path[] = { {} };

	return register_sysctl_paths(null_path, table);
}
EXPORT_SYMBOL(register_sysctl_table);

// Waits until readers have left the header, so it must not be called from one of its own handlers
// or with a spinlock held.
void unregister_sysctl_table(struct ctl_table_header *header)
{
	int nr_subheaders;

	if (!header)
		return;

	// The count, repeated on the original table, tells a wrapper from a real header: only a count
	// above 1 comes with the array behind the header.
	nr_subheaders = count_subheaders(header->ctl_table_arg);
	if (unlikely(nr_subheaders > 1)) {
		struct ctl_table_header **subheaders = (struct ctl_table_header **)(header + 1);

		for (int i = nr_subheaders - 1; i >= 0; i--) {
			struct ctl_table_header *subh = subheaders[i];
			struct ctl_table *table = subh->ctl_table_arg;

			unregister_sysctl_table(subh);
			kfree(table);
		}
		kfree(header);
		return;
	}

	SpinLock guard(sysctl_lock);
	drop_sysctl_table(header);
}
EXPORT_SYMBOL(unregister_sysctl_table);

void register_sysctl_root(struct ctl_table_root *root)
{
}

// The top directory gets no parent and no node, and its initial registration is never dropped by
// pins, just as in the default set.
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, nullptr, root_table);
}

// Every table must have been unregistered by now: a row still in the tree would point into a set
// that is about to go.
void retire_sysctl_set(struct ctl_table_set *set)
{
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

int proc_sys_init(void)
{
	struct proc_dir_entry *proc_sys_root;

	proc_sys_root = proc_mkdir("sys", nullptr);
	if (!proc_sys_root)
		return -ENOMEM;
	// Replaces the operations proc_mkdir gave the entry, so lookups and listings of /proc/sys go
	// to the sysctl tree. Its inode carries no sysctl header, which grab_header takes as the
	// default set's top directory.
	proc_sys_root->proc_iops = &proc_sys_dir_operations;
	proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
	proc_sys_root->nlink = 0;

	return sysctl_init();
}

} // extern "C"
