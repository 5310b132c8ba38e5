/*
 * The "trace_stat" files: a component's entries, snapshotted at open and
 * sorted into a red-black tree with its comparison (descending; equal
 * entries keep their iteration order), served as a sequence file.
 */
#include <varno/trace_stat.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/tracefs.h>

namespace {

// One sorted entry: the tree link and the component's own pointer, which is given back through
// stat_release when that is set.
struct stat_node {
	struct rb_node node;
	void *stat;
};

// One registered table and its current snapshot. The tree belongs to the session and not to an
// open file, so each open rebuilds it and each release empties it.
struct stat_session {
	struct list_head session_list;
	// Only the pointer is kept, so the table must stay valid until it is unregistered.
	struct tracer_stat *ts;
	struct rb_root stat_root;
	// Guards stat_root while it is filled, read or emptied.
	struct mutex stat_mutex;
	struct dentry *file;
};

constinit LIST_HEAD(all_stat_sessions);
// Guards the list of sessions and the one-time creation of stat_dir.
constinit DEFINE_MUTEX(all_stat_sessions_mutex);
constinit struct dentry *stat_dir;

/* The item before the entries when the table has headers. */
char header_token[1];

// Takes no lock, so callers that already hold stat_mutex can use it; reset_stat_session is the
// form that locks.
void __reset_stat_session(struct stat_session *session)
{
	// Postorder reaches both children before their parent, so nodes can be freed without
	// rebalancing the tree.
	struct rb_node *n = rb_first_postorder(&session->stat_root);

	while (n) {
		// Fetched before the kfree below, because finding the successor reads the current node.
		struct rb_node *next = rb_next_postorder(n);
		struct stat_node *snode = rb_entry(n, struct stat_node, node);

		if (session->ts->stat_release)
			session->ts->stat_release(snode->stat);
		kfree(snode);
		n = next;
	}
	// Leaves an empty tree, so a second reset finds nothing to free again.
	session->stat_root = RB_ROOT;
}

void reset_stat_session(struct stat_session *session)
{
	MutexGuard guard(session->stat_mutex);
	__reset_stat_session(session);
}

void destroy_session(struct stat_session *session)
{
	// The file goes first, so no new open can find the session while its entries and memory are
	// being released.
	tracefs_remove(session->file);
	__reset_stat_session(session);
	kfree(session);
}

int insert_stat(struct rb_root *root, void *stat, int (*cmp)(void *, void *))
{
	struct rb_node **new_node = &root->rb_node, *parent = nullptr;
	auto *data = static_cast<struct stat_node *>(kzalloc(sizeof(struct stat_node), GFP_KERNEL));

	if (!data)
		return -ENOMEM;
	data->stat = stat;
	while (*new_node) {
		struct stat_node *that = rb_entry(*new_node, struct stat_node, node);
		int result = cmp(data->stat, that->stat);

		parent = *new_node;
		// A new entry that compares greater goes left, and reading runs left to right, so the
		// largest comes first. Inserting 5, 9 and 7 puts 9 left of 5 and 7 right of 9, which reads
		// 9, 7, 5.
		new_node = result >= 0 ? &(*new_node)->rb_left : &(*new_node)->rb_right;
	}
	rb_link_node(&data->node, parent, new_node);
	rb_insert_color(&data->node, root);
	return 0;
}

// Stands in for a missing comparison: -1 always sends the new entry right, so it becomes the last
// one and the table keeps the order of iteration.
int dummy_cmp(void *, void *)
{
	return -1;
}

int stat_seq_init(struct stat_session *session)
{
	struct tracer_stat *ts = session->ts;
	struct rb_root *root = &session->stat_root;
	void *stat;
	int ret = 0;

	MutexGuard guard(session->stat_mutex);
	// Drops whatever an earlier open left, under the lock already held; calling reset_stat_session
	// here would deadlock.
	__reset_stat_session(session);
	if (!ts->stat_cmp)
		ts->stat_cmp = dummy_cmp;
	stat = ts->stat_start(ts);
	// A component with no entries is not an error; the file opens with an empty tree.
	if (!stat)
		return 0;
	ret = insert_stat(root, stat, ts->stat_cmp);
	if (ret)
		return ret;
	// Entry 0 came from stat_start, so the index passed to stat_next starts at 1. Each call also
	// gets the previous entry.
	for (int i = 1;; i++) {
		stat = ts->stat_next(stat, i);
		if (!stat)
			break;
		ret = insert_stat(root, stat, ts->stat_cmp);
		if (ret) {
			// A partial table is not served: the entries inserted so far are released and the open
			// fails.
			__reset_stat_session(session);
			return ret;
		}
	}
	return ret;
}

void *stat_seq_start(struct seq_file *s, loff_t *pos)
{
	struct stat_session *session = static_cast<struct stat_session *>(s->private_);
	struct rb_node *node;
	loff_t n = *pos;

	// Held until stat_seq_stop, which the sequence file code calls even when null is returned
	// here, so every path may leave it locked.
	mutex_lock(&session->stat_mutex);
	if (session->ts->stat_headers) {
		if (n == 0)
			return header_token;
		// With headers, position 0 is the header and the entries shift by one: position 3 walks
		// two steps from the first node and gives the third entry.
		n--;
	}
	node = rb_first(&session->stat_root);
	for (loff_t i = 0; node && i < n; i++)
		node = rb_next(node);
	return node;
}

void *stat_seq_next(struct seq_file *s, void *p, loff_t *pos)
{
	struct stat_session *session = static_cast<struct stat_session *>(s->private_);

	(*pos)++;
	// The header is not a tree node, so its successor has to be looked up as the first entry.
	if (p == header_token)
		return rb_first(&session->stat_root);
	return rb_next(static_cast<struct rb_node *>(p));
}

void stat_seq_stop(struct seq_file *s, void *)
{
	struct stat_session *session = static_cast<struct stat_session *>(s->private_);

	mutex_unlock(&session->stat_mutex);
}

int stat_seq_show(struct seq_file *s, void *v)
{
	struct stat_session *session = static_cast<struct stat_session *>(s->private_);

	if (v == header_token)
		return session->ts->stat_headers(s);
	struct stat_node *l = rb_entry(static_cast<struct rb_node *>(v), struct stat_node, node);
	return session->ts->stat_show(s, l->stat);
}

constinit const struct seq_operations trace_stat_seq_ops = {
	.start = stat_seq_start,
	.stop = stat_seq_stop,
	.next = stat_seq_next,
	.show = stat_seq_show,
};

int tracing_stat_open(struct inode *inode, struct file *file)
{
	struct stat_session *session = static_cast<struct stat_session *>(inode->i_private);
	int ret = stat_seq_init(session);

	if (ret)
		return ret;
	ret = seq_open(file, &trace_stat_seq_ops);
	if (ret) {
		// release is not called for a failed open, so the snapshot has to be dropped here.
		reset_stat_session(session);
		return ret;
	}
	// seq_open has just stored the seq_file in private_data; the iterator callbacks find their
	// session through it.
	static_cast<struct seq_file *>(file->private_data)->private_ = session;
	return 0;
}

int tracing_stat_release(struct inode *inode, struct file *file)
{
	struct stat_session *session = static_cast<struct stat_session *>(inode->i_private);

	reset_stat_session(session);
	return seq_release(inode, file);
}

constinit const struct file_operations tracing_stat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tracing_stat_open,
	.release = tracing_stat_release,
};

} // namespace

int register_stat_tracer(struct tracer_stat *trace)
{
	struct stat_session *session, *node;

	// stat_cmp, stat_headers and stat_release may be null; the code tests for them where they are
	// used.
	if (!trace || !trace->stat_start || !trace->stat_next || !trace->stat_show)
		return -EINVAL;
	/* Held throughout: two registrations of one table cannot both pass the check. */
	MutexGuard guard(all_stat_sessions_mutex);
	list_for_each_entry(node, &all_stat_sessions, session_list)
		if (node->ts == trace)
			return -EINVAL;
	// The zeroed memory also gives an empty stat_root.
	session = static_cast<struct stat_session *>(kzalloc(sizeof(*session), GFP_KERNEL));
	if (!session)
		return -ENOMEM;
	session->ts = trace;
	INIT_LIST_HEAD(&session->session_list);
	mutex_init(&session->stat_mutex);
	// Made at the first registration and shared by later ones; after a failure it stays null, so
	// the next registration tries again.
	if (!stat_dir) {
		stat_dir = tracefs_create_dir("trace_stat", nullptr);
		if (!stat_dir)
			pr_warn("Could not create tracefs 'trace_stat' entry\n");
	}
	// The file can be opened as soon as it exists, so the table pointer and the mutex are set
	// before this.
	session->file = tracefs_create_file(trace->name, 0644, stat_dir, session, &tracing_stat_fops);
	if (!session->file) {
		destroy_session(session);
		return -ENOMEM;
	}
	list_add_tail(&session->session_list, &all_stat_sessions);
	return 0;
}

void unregister_stat_tracer(struct tracer_stat *trace)
{
	struct stat_session *node, *tmp;

	MutexGuard guard(all_stat_sessions_mutex);
	list_for_each_entry_safe(node, tmp, &all_stat_sessions, session_list) {
		// Registration allows one session per table, so the search ends at the first match; a
		// table that was never registered is ignored.
		if (node->ts == trace) {
			list_del(&node->session_list);
			destroy_session(node);
			break;
		}
	}
}
