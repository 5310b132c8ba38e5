/*
 * POSIX message queues: each queue is an inode of the small in-memory file
 * system "mqueue", one internal mount per IPC namespace, reached by the
 * mq_ calls through the caller's namespace; descriptors are ordinary open
 * files. Messages (msg_msg) are kept in a tree with one node per priority,
 * the highest to the right, oldest first within a node. A sender that
 * finds a receiver waiting hands the message over; a receiver that frees a
 * slot queues the message of the first waiting sender for it.
 *
 * mq_lock guards the per-user byte charges, every namespace's queue count
 * and the superblock-to-namespace link.
 */
#include "util.h"
#include <varno/audit.h>
#include <varno/lock_guard.h>
#include <varno/msg.h>
#include <uapi/varno/mqueue.h>
#include <varno/syscalls.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/sched/wake_q.h>
#include <varno/nsproxy.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/posix-timers.h>
#include <varno/signal.h>
#include <varno/rbtree.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/libfs.h>
#include <varno/rw.h>
#include <varno/poll.h>
#include <varno/wait.h>
#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/time64.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/mqueue.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <uapi/varno/time.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/poll.h>

// Implements the life of a queue, message transfer and notification behind the mq_ system calls.
// The syscall entries copy arguments in and, except for unlink, pass them to the do_mq_ functions,
// which turn a descriptor into its mqueue_inode_info and work under that queue's lock. Creating a
// queue charges its user and counts it in the namespace; evicting the inode reverses both. Send
// and receive share msg_insert and msg_get for the tree, and wq_sleep with the pipelined_ helpers
// for blocked tasks. The queue lock and mq_lock are not nested in each other.
#define MQUEUE_MAGIC 0x19800202
// Sizes shown by stat, not storage: each queue adds DIRENT_SIZE to the directory. FILENT_SIZE is
// also the size of the status line buffer in mqueue_read_file.
#define DIRENT_SIZE  20
#define FILENT_SIZE  80

// Indexes into e_wait_q: tasks blocked on a full queue wait in [SEND], those blocked on an empty
// one in [RECV].
#define SEND 0
#define RECV 1

#define STATE_NONE  0
#define STATE_READY 1

// Stands for one priority in use. A node leaves the tree together with its last message, so while
// the lock is free a node in the tree has a non-empty msg_list.
struct posix_msg_tree_node {
	struct rb_node rb_node;
	struct list_head msg_list;
	int priority;
};

// Lives on the stack of the sleeping task. A waker may touch it until it stores STATE_READY; after
// that the owner can return and the memory is gone. A sender sets msg before sleeping, while a
// receiver finds it filled in by the waker.
struct ext_wait_queue {
	struct task_struct *task;
	struct list_head list;
	struct msg_msg *msg;
	int state;
};

// The VFS inode is embedded, so both parts are allocated and freed as one object. The lock covers
// the tree, the spare node, the notification fields and both waiter lists. mq_maxmsg and
// mq_msgsize are set at creation and stay fixed, so they may be read without it.
struct mqueue_inode_info {
	spinlock_t lock;
	struct inode vfs_inode;
	wait_queue_head_t wait_q;
	struct rb_root msg_tree;
	// At most one spare tree node, supplied by keep_node or msg_get and used up by msg_insert.
	struct posix_msg_tree_node *node_cache;
	struct mq_attr attr;
	struct sigevent notify;
	// NULL means that nobody is registered; the other notify fields count only while this is set.
	struct pid *notify_owner;
	struct user_namespace *notify_user_ns;
	// The charged user, with a reference. It stays NULL until the charge has succeeded, which
	// tells mqueue_evict_inode whether there is anything to give back.
	struct user_struct *user;
	struct sock *notify_sock;      /* thread notification: the netlink socket */
	struct sk_buff *notify_cookie; /* and the cookie sent on it */
	struct ext_wait_queue e_wait_q[2];
	// Sum of the lengths of the queued messages in bytes.
	unsigned long qsize;
};

extern "C" {
constinit DEFINE_SPINLOCK(mq_lock);
}

namespace {

constinit struct kmem_cache *mqueue_inode_cachep;
struct file_system_type mqueue_fs_type;
extern const struct super_operations mqueue_super_ops;
extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct file_operations mqueue_file_operations;

struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
	return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

/* The namespace of a superblock with a reference, or NULL once it is gone. */
struct ipc_namespace *__get_ns_from_inode(struct inode *inode)
{
	return get_ipc_ns(static_cast<struct ipc_namespace *>(inode->i_sb->s_fs_info));
}

// Reading the link and taking the reference must be one step under mq_lock, or the namespace could
// go away between them.
struct ipc_namespace *get_ns_from_inode(struct inode *inode)
{
	SpinLock guard(mq_lock);
	return __get_ns_from_inode(inode);
}

constinit bool warned_no_tree;
constinit bool warned_empty_leaf;

/* Logs msg at warning level the first time since boot. */
void warn_once(bool *warned, const char *msg)
{
	if (READ_ONCE(*warned))
		return;
	WRITE_ONCE(*warned, true);
	pr_warn("%s", msg);
}

// Finds the node of the message's priority and appends there, which keeps arrival order among
// equals. With nodes 5 and 9 and a message of 7, a new node is linked between them. -ENOMEM is
// returned before the queue is changed, so the caller still owns the message.
int msg_insert(struct msg_msg *msg, struct mqueue_inode_info *info)
{
	struct rb_node **p = &info->msg_tree.rb_node, *parent = nullptr;
	struct posix_msg_tree_node *leaf;

	lockdep_assert_held(&info->lock);
	while (*p) {
		parent = *p;
		leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
		if (likely(leaf->priority == msg->m_type))
			goto insert_msg;
		else if (msg->m_type < leaf->priority)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	if (info->node_cache) {
		leaf = info->node_cache;
		info->node_cache = nullptr;
	} else {
		// GFP_ATOMIC because the spinlock is held and the allocation must not sleep.
		leaf = static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(*leaf), GFP_ATOMIC));
		if (!leaf)
			return -ENOMEM;
	}
	leaf->priority = (int)msg->m_type;
	rb_link_node(&leaf->rb_node, parent, p);
	rb_insert_color(&leaf->rb_node, &info->msg_tree);
	INIT_LIST_HEAD(&leaf->msg_list);
insert_msg:
	info->attr.mq_curmsgs++;
	info->qsize += msg->m_ts;
	list_add_tail(&msg->m_list, &leaf->msg_list);
	return 0;
}

// Takes the oldest message of the highest priority, or returns NULL on an empty queue. Messages
// sent as 3a, 7b, 7c come out as 7b, 7c, 3a. The caller owns the result.
struct msg_msg *msg_get(struct mqueue_inode_info *info)
{
	struct rb_node *parent;
	struct posix_msg_tree_node *leaf;
	struct msg_msg *msg;

	lockdep_assert_held(&info->lock);
try_again:
	parent = rb_last(&info->msg_tree);
	if (!parent) {
		// Senders, receivers and pollers decide by this count, so it is brought back in line with
		// the empty tree.
		if (info->attr.mq_curmsgs) {
			warn_once(&warned_no_tree, "Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!\n");
			info->attr.mq_curmsgs = 0;
		}
		return nullptr;
	}
	leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
	if (unlikely(list_empty(&leaf->msg_list))) {
		warn_once(&warned_empty_leaf, "Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf delete!\n");
		rb_erase(&leaf->rb_node, &info->msg_tree);
		if (info->node_cache)
			kfree(leaf);
		else
			info->node_cache = leaf;
		goto try_again;
	}
	msg = list_first_entry(&leaf->msg_list, struct msg_msg, m_list);
	list_del(&msg->m_list);
	if (list_empty(&leaf->msg_list)) {
		rb_erase(&leaf->rb_node, &info->msg_tree);
		// The emptied node becomes the spare if there is none, which often saves the next insert
		// an allocation.
		if (info->node_cache)
			kfree(leaf);
		else
			info->node_cache = leaf;
	}
	info->attr.mq_curmsgs--;
	info->qsize -= msg->m_ts;
	return msg;
}

/* A spare tree node made outside the lock, so sends under it rarely allocate. */
struct posix_msg_tree_node *prealloc_node(struct mqueue_inode_info *info)
{
	// An unlocked peek, hence READ_ONCE. If the answer is outdated, keep_node frees the surplus
	// node or msg_insert allocates one itself.
	if (READ_ONCE(info->node_cache))
		return nullptr;
	return static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(struct posix_msg_tree_node), GFP_KERNEL));
}

// Needs the queue lock. Another task may have filled the cache since prealloc_node looked, and the
// new node is then freed. NULL is accepted, whether no spare was wanted or the allocation failed.
void keep_node(struct mqueue_inode_info *info, struct posix_msg_tree_node *new_leaf)
{
	if (!new_leaf)
		return;
	if (!info->node_cache) {
		info->node_cache = new_leaf;
		INIT_LIST_HEAD(&new_leaf->msg_list);
	} else {
		kfree(new_leaf);
	}
}

/* Bytes charged for a queue of these attributes. */
unsigned long mq_bytes_of(const struct mq_attr *attr)
{
	unsigned long maxmsg = (unsigned long)attr->mq_maxmsg;
	// The tree can't need more nodes than there are messages or priorities, so the smaller number
	// counts. With 10 messages of 100 bytes the message part is 1000, plus 10 message headers and
	// 10 nodes. The result rests on the two fixed attributes alone, so eviction refunds the same
	// amount that creation charged.
	unsigned long treesize = maxmsg * sizeof(struct msg_msg) +
				 (maxmsg < MQ_PRIO_MAX ? maxmsg : MQ_PRIO_MAX) * sizeof(struct posix_msg_tree_node);
	return treesize + maxmsg * (unsigned long)attr->mq_msgsize;
}

/* Charges a queue's bytes to user u: false when that would pass its RLIMIT_MSGQUEUE. */
bool charge_mq_bytes(struct user_struct *u, unsigned long mq_bytes)
{
	SpinLock guard(mq_lock);
	// The first test catches wrap-around: an unsigned sum smaller than one of its parts has
	// overflowed and would otherwise pass as a small total. Reaching the limit exactly is allowed.
	if (u->mq_bytes + mq_bytes < u->mq_bytes ||
	    u->mq_bytes + mq_bytes > task_rlimit_cur(current, RLIMIT_MSGQUEUE))
		return false;
	u->mq_bytes += mq_bytes;
	return true;
}

// Returns the inode or an ERR_PTR, not NULL. For a queue the private fields are set before the
// charge, because a refused charge ends in iput, and the eviction that follows reads the tree,
// node_cache, notify_owner and user.
struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ipc_ns, umode_t mode,
			       struct mq_attr *attr)
{
	struct user_struct *u = current_user();
	struct inode *inode = new_inode(sb);
	int ret = -ENOMEM;

	if (!inode)
		goto err;
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_mtime = inode->i_ctime = inode->i_atime = current_time(inode);

	if (S_ISREG(mode)) {
		struct mqueue_inode_info *info = MQUEUE_I(inode);
		unsigned long mq_bytes;

		inode->i_fop = &mqueue_file_operations;
		inode->i_size = FILENT_SIZE;
		spin_lock_init(&info->lock);
		init_waitqueue_head(&info->wait_q);
		INIT_LIST_HEAD(&info->e_wait_q[0].list);
		INIT_LIST_HEAD(&info->e_wait_q[1].list);
		info->notify_owner = nullptr;
		info->notify_user_ns = nullptr;
		info->notify_sock = nullptr;
		info->notify_cookie = nullptr;
		info->qsize = 0;
		info->user = nullptr;
		info->msg_tree = RB_ROOT;
		info->node_cache = nullptr;
		memset(&info->attr, 0, sizeof(info->attr));
		memset(&info->notify, 0, sizeof(info->notify));
		// The default is capped by the maximum: mq_msg_max 10 and mq_msg_default 50 give 10.
		// Attributes from do_create replace these values, while mqueue_create passes NULL and
		// keeps them.
		info->attr.mq_maxmsg = (long)(ipc_ns->mq_msg_max < ipc_ns->mq_msg_default ? ipc_ns->mq_msg_max
											  : ipc_ns->mq_msg_default);
		info->attr.mq_msgsize = (long)(ipc_ns->mq_msgsize_max < ipc_ns->mq_msgsize_default
						       ? ipc_ns->mq_msgsize_max
						       : ipc_ns->mq_msgsize_default);
		if (attr) {
			info->attr.mq_maxmsg = attr->mq_maxmsg;
			info->attr.mq_msgsize = attr->mq_msgsize;
		}
		mq_bytes = mq_bytes_of(&info->attr);
		if (!charge_mq_bytes(u, mq_bytes)) {
			ret = -EMFILE;
			goto out_inode;
		}
		// Marks the charge as made. On the refused path above user stays NULL, so eviction touches
		// neither mq_bytes nor the queue count; mqueue_create_attr takes the count back itself.
		info->user = get_uid(u);
	} else if (S_ISDIR(mode)) {
		// The extra link stands for the directory's own "." entry, and the size starts at two
		// entries, 2 * 20 = 40 bytes.
		inc_nlink(inode);
		inode->i_size = 2 * DIRENT_SIZE;
		inode->i_op = &mqueue_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
	}
	return inode;

out_inode:
	iput(inode);
err:
	return static_cast<struct inode *>(ERR_PTR(ret));
}

int mqueue_fill_super(struct super_block *sb, void *data, int silent)
{
	struct ipc_namespace *ns = static_cast<struct ipc_namespace *>(sb->s_fs_info);

	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_op = &mqueue_super_ops;

	// World-writable with the sticky bit, as for /tmp: anyone may create a queue, but removing one
	// is left to its owner, the directory's owner or a privileged task.
	struct inode *inode = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | S_IRWXUGO, nullptr);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	// d_make_root drops the inode itself when it fails, so no iput is needed here.
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

struct dentry *mqueue_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	struct ipc_namespace *ns;

	// The internal mount made by mq_init_ns passes its namespace in data, as that need not be the
	// caller's. A mount from user space gets the caller's current namespace.
	if (flags & MS_KERNMOUNT) {
		ns = static_cast<struct ipc_namespace *>(data);
		data = nullptr;
	} else {
		ns = current->nsproxy->ipc_ns;
	}
	return mount_ns(fs_type, flags, data, ns, ns->user_ns, mqueue_fill_super);
}

struct inode *mqueue_alloc_inode(struct super_block *sb)
{
	struct mqueue_inode_info *ei =
		static_cast<struct mqueue_inode_info *>(kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	return &ei->vfs_inode;
}

void mqueue_i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode));
}

void mqueue_destroy_inode(struct inode *inode)
{
	// The memory is freed after an RCU grace period, since a path lookup may still be reading the
	// inode without holding a reference.
	call_rcu(&inode->i_rcu, mqueue_i_callback);
}

/*
 * Sends the thread notification's cookie, its last byte set to code, on
 * the registered netlink socket; the cookie and the socket reference go
 * with it.
 */
void send_notify_cookie(struct mqueue_inode_info *info, char code)
{
	info->notify_cookie->data[NOTIFY_COOKIE_LEN - 1] = static_cast<unsigned char>(code);
	netlink_sendskb(info->notify_sock, info->notify_cookie);
	info->notify_sock = nullptr;
	info->notify_cookie = nullptr;
}

void put_notify_owner(struct mqueue_inode_info *info)
{
	put_pid(info->notify_owner);
	put_user_ns(info->notify_user_ns);
	info->notify_owner = nullptr;
	info->notify_user_ns = nullptr;
}

/* Queue locked, a registration present. */
void remove_notification(struct mqueue_inode_info *info)
{
	lockdep_assert_held(&info->lock);
	// Only a thread registration is told of its removal; the other kinds end silently.
	if (info->notify.sigev_notify == SIGEV_THREAD)
		send_notify_cookie(info, NOTIFY_REMOVED);
	put_notify_owner(info);
}

void mqueue_evict_inode(struct inode *inode)
{
	clear_inode(inode);
	if (S_ISDIR(inode->i_mode))
		return;

	// NULL once the namespace has been cut off from the superblock. The queue count is then left
	// alone, but the user's charge is still returned.
	struct ipc_namespace *ipc_ns = get_ns_from_inode(inode);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	struct list_head tmp_msg;
	struct msg_msg *msg, *nmsg;

	INIT_LIST_HEAD(&tmp_msg);
	{
		SpinLock guard(info->lock);
		// The messages move to a private list so that they can be freed after the spinlock is
		// dropped.
		while ((msg = msg_get(info)) != nullptr)
			list_add_tail(&msg->m_list, &tmp_msg);
		kfree(info->node_cache);
		info->node_cache = nullptr;
		if (info->notify_owner)
			remove_notification(info);
	}

	list_for_each_entry_safe(msg, nmsg, &tmp_msg, m_list) {
		list_del(&msg->m_list);
		free_msg(msg);
	}

	struct user_struct *user = info->user;
	if (user) {
		unsigned long mq_bytes = mq_bytes_of(&info->attr);
		{
			SpinLock guard(mq_lock);
			user->mq_bytes -= mq_bytes;
			if (ipc_ns)
				ipc_ns->mq_queues_count--;
		}
		free_uid(user);
	}
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
}

// Counts the queue, makes its inode, and takes the count back if that fails. The count goes up
// before mq_lock is dropped, so two creators can't both pass the check with one place left. The
// namespace reference is held across the unlocked part and dropped on both ways out.
int mqueue_create_attr(struct dentry *dentry, umode_t mode, struct mq_attr *attr)
{
	struct inode *dir = dentry->d_parent->d_inode;
	struct ipc_namespace *ipc_ns;
	struct inode *inode;
	int error;

	/* Explicit: mq_lock is dropped while the inode is made and taken again to undo the count. */
	spin_lock(&mq_lock);
	ipc_ns = __get_ns_from_inode(dir);
	if (!ipc_ns) {
		error = -EACCES;
		goto out_unlock;
	}
	// With mq_queues_max at 256, a count of 255 passes and 256 gives -ENOSPC unless the caller has
	// CAP_SYS_RESOURCE. The capability is asked for only once the limit is reached.
	if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
		error = -ENOSPC;
		goto out_unlock;
	}
	ipc_ns->mq_queues_count++;
	spin_unlock(&mq_lock);

	inode = mqueue_get_inode(dir->i_sb, ipc_ns, mode, attr);
	if (IS_ERR(inode)) {
		error = (int)PTR_ERR(inode);
		spin_lock(&mq_lock);
		ipc_ns->mq_queues_count--;
		goto out_unlock;
	}

	put_ipc_ns(ipc_ns);
	dir->i_size += DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
	d_instantiate(dentry, inode);
	// This extra reference pins the name, so the queue lives on with no descriptor open.
	// mqueue_unlink drops it.
	dget(dentry);
	return 0;

out_unlock:
	spin_unlock(&mq_lock);
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
	return error;
}

int mqueue_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return mqueue_create_attr(dentry, mode, nullptr);
}

// Removes the name and the reference that pinned it. Open descriptors still hold the inode, so the
// queue keeps working through them, and its charge is returned when the last one is closed.
int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
	dir->i_size -= DIRENT_SIZE;
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

ssize_t mqueue_read_file(struct file *filp, char __user *u_data, size_t count, loff_t *off)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	char buffer[FILENT_SIZE];
	ssize_t ret;

	{
		// The line is put together under the lock for a consistent picture, but copied out after
		// it, because a copy to user space may fault and sleep.
		SpinLock guard(info->lock);
		snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
			 info->notify_owner ? info->notify.sigev_notify : 0,
			 (info->notify_owner && info->notify.sigev_notify == SIGEV_SIGNAL) ? info->notify.sigev_signo
											  : 0,
			 pid_vnr(info->notify_owner));
	}
	buffer[sizeof(buffer) - 1] = '\0';

	ret = simple_read_from_buffer(u_data, count, off, buffer, strlen(buffer));
	if (ret <= 0)
		return ret;
	file_inode(filp)->i_atime = file_inode(filp)->i_ctime = current_time(file_inode(filp));
	return ret;
}

int mqueue_flush_file(struct file *filp, void *id)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));

	SpinLock guard(info->lock);
	// Runs at each close of a descriptor. The test is on the process, so closing any of its
	// descriptors for this queue ends the registration, not just the one given to mq_notify.
	if (task_tgid(current) == info->notify_owner)
		remove_notification(info);
	return 0;
}

unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	unsigned int retval = 0;

	// Registering before looking at the counters matters: a message that arrives in between still
	// wakes the poller.
	poll_wait(filp, &info->wait_q, poll_tab);
	SpinLock guard(info->lock);
	if (info->attr.mq_curmsgs)
		retval = POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		retval |= POLLOUT | POLLWRNORM;
	return retval;
}

/*
 * Queues ewp on list sr so that the tail is served next: highest static
 * priority nearest the tail, earlier arrivals before later ones among
 * equals.
 */
void wq_add(struct mqueue_inode_info *info, int sr, struct ext_wait_queue *ewp)
{
	struct ext_wait_queue *walk;

	ewp->task = current;
	// A lower static_prio is more urgent. With 120 and 110 listed from the head, a task of 115
	// passes 120 and is put before 110. A second 115 stops at the first one and goes before it,
	// further from the tail.
	list_for_each_entry(walk, &info->e_wait_q[sr].list, list) {
		if (walk->task->static_prio <= current->static_prio) {
			list_add_tail(&ewp->list, &walk->list);
			return;
		}
	}
	list_add_tail(&ewp->list, &info->e_wait_q[sr].list);
}

/* Sleeps on list sr until served; called with info->lock held, returns without it. */
int wq_sleep(struct mqueue_inode_info *info, int sr, ktime_t *timeout, struct ext_wait_queue *ewp)
{
	int retval;
	signed long time;

	lockdep_assert_held(&info->lock);
	wq_add(info, sr, ewp);
	for (;;) {
		// The state is set before the unlock, so a wake-up arriving between the unlock and the
		// sleep makes the sleep return at once.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&info->lock);
		// A NULL timeout sleeps without limit. Otherwise the expiry is an absolute time, so
		// another turn of the loop does not prolong the wait.
		time = schedule_hrtimeout_range_clock(timeout, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME);

		if (READ_ONCE(ewp->state) == STATE_READY) {
			/* The waker's writes before its state store are visible. */
			smp_mb();
			retval = 0;
			goto out;
		}
		spin_lock(&info->lock);
		// Looked at again under the lock, as a waker may have served this task since the first
		// look. Being served thus wins over a signal or a time-out, and since the waker has
		// already unlinked the record, this path skips the list_del below.
		if (READ_ONCE(ewp->state) == STATE_READY) {
			retval = 0;
			goto out_unlock;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (time == 0) {
			retval = -ETIMEDOUT;
			break;
		}
	}
	list_del(&ewp->list);
out_unlock:
	spin_unlock(&info->lock);
out:
	return retval;
}

// The record is left on the list and the caller unlinks it. An empty list points back at its own
// head, which is not part of a record, hence the NULL.
struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
	struct list_head *ptr = info->e_wait_q[sr].list.prev;
	if (ptr == &info->e_wait_q[sr].list)
		return nullptr;
	return list_entry(ptr, struct ext_wait_queue, list);
}

/* After a message was queued: the one-shot notification when the queue was empty. */
void __do_notify(struct mqueue_inode_info *info)
{
	// The message is already counted, so 1 means that the queue was empty before: going from 0 to
	// 1 notifies, from 1 to 2 does not. The registration is used up by this and the process must
	// register again for the next one.
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		switch (info->notify.sigev_notify) {
		case SIGEV_NONE:
			break;
		case SIGEV_SIGNAL: {
			struct siginfo sig_i;
			memset(&sig_i, 0, sizeof(sig_i));
			sig_i.si_signo = info->notify.sigev_signo;
			sig_i.si_errno = 0;
			sig_i.si_code = SI_MESGQ;
			sig_i._sifields._rt._sigval = info->notify.sigev_value;
			rcu_read_lock();
			// The sender's pid and uid are expressed in the namespaces of the registered process,
			// where the signal handler will read them.
			sig_i._sifields._rt._pid = task_tgid_nr_ns(current, ns_of_pid(info->notify_owner));
			sig_i._sifields._rt._uid = from_kuid_munged(info->notify_user_ns, current_uid());
			rcu_read_unlock();
			kill_pid_info(info->notify.sigev_signo, &sig_i, info->notify_owner);
			break;
		}
		case SIGEV_THREAD:
			send_notify_cookie(info, NOTIFY_WOKENUP);
			break;
		}
		put_notify_owner(info);
	}
	// Pollers are woken with or without a registration.
	wake_up(&info->wait_q);
}

int prepare_timeout(const struct timespec __user *u_abs_timeout, ktime_t *expires)
{
	struct timespec ts;

	if (copy_from_user(&ts, u_abs_timeout, sizeof(ts)))
		return -EFAULT;
	// tv_nsec may run from 0 to 999999999; 1000000000 gives -EINVAL.
	if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	struct timespec64 ts64 = { .tv_sec = ts.tv_sec, .tv_nsec = ts.tv_nsec };
	*expires = timespec64_to_ktime(ts64);
	return 0;
}

int mq_attr_ok(struct ipc_namespace *ipc_ns, struct mq_attr *attr)
{
	// Must come first: mq_maxmsg is a divisor below, and the casts to unsigned rely on positive
	// values.
	if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0)
		return -EINVAL;
	if (capable(CAP_SYS_RESOURCE)) {
		if (attr->mq_maxmsg > HARD_MSGMAX || attr->mq_msgsize > HARD_MSGSIZEMAX)
			return -EINVAL;
	} else {
		if (attr->mq_maxmsg > (long)ipc_ns->mq_msg_max || attr->mq_msgsize > (long)ipc_ns->mq_msgsize_max)
			return -EINVAL;
	}
	/* The product and the overhead must fit a long. */
	if ((unsigned long)attr->mq_msgsize > ULONG_MAX / (unsigned long)attr->mq_maxmsg)
		return -EOVERFLOW;
	// The same overhead as in mq_bytes_of, so this check covers the sum that is charged later. An
	// unsigned sum smaller than one of its parts has wrapped.
	unsigned long mq_treesize = (unsigned long)attr->mq_maxmsg * sizeof(struct msg_msg) +
				    ((unsigned long)attr->mq_maxmsg < MQ_PRIO_MAX ? (unsigned long)attr->mq_maxmsg
										 : MQ_PRIO_MAX) *
					    sizeof(struct posix_msg_tree_node);
	unsigned long total_size = (unsigned long)attr->mq_maxmsg * (unsigned long)attr->mq_msgsize;
	if (total_size + mq_treesize < total_size)
		return -EOVERFLOW;
	return 0;
}

struct file *do_create(struct ipc_namespace *ipc_ns, struct inode *dir, struct path *path, int oflag,
		       umode_t mode, struct mq_attr *attr)
{
	struct mq_attr defaults;
	int ret;

	if (attr) {
		ret = mq_attr_ok(ipc_ns, attr);
		if (ret)
			return static_cast<struct file *>(ERR_PTR(ret));
	} else {
		// Without attributes the namespace's defaults, capped by its maxima, go through the same
		// check as a caller's values.
		memset(&defaults, 0, sizeof(defaults));
		defaults.mq_maxmsg = (long)(ipc_ns->mq_msg_max < ipc_ns->mq_msg_default ? ipc_ns->mq_msg_max
											 : ipc_ns->mq_msg_default);
		defaults.mq_msgsize = (long)(ipc_ns->mq_msgsize_max < ipc_ns->mq_msgsize_default
						     ? ipc_ns->mq_msgsize_max
						     : ipc_ns->mq_msgsize_default);
		ret = mq_attr_ok(ipc_ns, &defaults);
		if (ret)
			return static_cast<struct file *>(ERR_PTR(ret));
		attr = &defaults;
	}
	// The umask is applied by hand because the queue is created by a direct call to
	// mqueue_create_attr and not through the general VFS create path.
	mode = (umode_t)(mode & ~current_umask());
	ret = mqueue_create_attr(path->dentry, (umode_t)(S_IFREG | (mode & S_IALLUGO)), attr);
	if (ret)
		return static_cast<struct file *>(ERR_PTR(ret));
	return dentry_open(path, oflag, current_cred());
}

struct file *do_open(struct path *path, int oflag)
{
	// Indexed by O_RDONLY 0, O_WRONLY 1 and O_RDWR 2. O_ACCMODE is 3, so there are three entries,
	// and the combination 3 must be refused before the lookup.
	static const int oflag2acc[O_ACCMODE] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE };

	if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
		return static_cast<struct file *>(ERR_PTR(-EINVAL));
	int acc = oflag2acc[oflag & O_ACCMODE];
	if (inode_permission(d_inode(path->dentry), acc))
		return static_cast<struct file *>(ERR_PTR(-EACCES));
	return dentry_open(path, oflag, current_cred());
}

/* The queue behind descriptor mqdes, with access mode need (FM_READ or FM_WRITE). */
struct file *mq_fget(struct fd *f, int mqdes, fmode_t need)
{
	*f = fdget((unsigned)mqdes);
	if (!f->file)
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	// The f_op pointer proves that the file is a queue; for another kind, MQUEUE_I would compute
	// an address inside a foreign object. A need of 0 accepts any access mode. On success the
	// caller owes an fdput.
	if (unlikely(f->file->f_op != &mqueue_file_operations) || (need && !(f->file->f_mode & need))) {
		fdput(*f);
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	}
	return f->file;
}

/* The queue file for the looked-up name: an existing one opened, or a new one made (ro: the mount is read-only). */
struct file *open_or_create(struct ipc_namespace *ipc_ns, struct dentry *root, struct path *path, int oflag,
			    umode_t mode, struct mq_attr *attr, int ro)
{
	if (d_really_is_positive(path->dentry)) {
		// O_CREAT on an existing name opens that queue as it stands, with mode and attr unused;
		// O_EXCL in addition turns this into -EEXIST.
		if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
			return static_cast<struct file *>(ERR_PTR(-EEXIST));
		return do_open(path, oflag);
	}
	if (!(oflag & O_CREAT))
		return static_cast<struct file *>(ERR_PTR(-ENOENT));
	if (ro)
		return static_cast<struct file *>(ERR_PTR(ro));
	return do_create(ipc_ns, d_inode(root), path, oflag, mode, attr);
}

long do_mq_open(const char __user *u_name, int oflag, umode_t mode, struct mq_attr *attr)
{
	struct ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
	struct vfsmount *mnt = ipc_ns->mq_mnt;
	struct dentry *root = mnt->mnt_root;
	struct filename *name;
	struct path path;
	int fd, ro;

	audit_mq_open(oflag, mode, attr);
	name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	// The number is reserved first, so that once the file is open the remaining step, fd_install,
	// can't fail. Each later error path has to give the number back.
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		goto out_putname;

	// An error is kept in ro and not returned, because an existing queue can be opened on a
	// read-only mount. It also tells whether mnt_drop_write is due at the end.
	ro = mnt_want_write(mnt);
	// Held across lookup and creation, so two openers can't both find the name free and create it.
	inode_lock(d_inode(root));
	path.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
	if (IS_ERR(path.dentry)) {
		put_unused_fd((unsigned)fd);
		fd = (int)PTR_ERR(path.dentry);
	} else {
		path.mnt = mntget(mnt);
		struct file *filp = open_or_create(ipc_ns, root, &path, oflag, mode, attr, ro);
		if (IS_ERR(filp)) {
			put_unused_fd((unsigned)fd);
			fd = (int)PTR_ERR(filp);
		} else {
			fd_install((unsigned)fd, filp);
		}
		// Drops the references from the lookup and from mntget; an opened file holds its own.
		path_put(&path);
	}
	inode_unlock(d_inode(root));
	if (!ro)
		mnt_drop_write(mnt);
out_putname:
	putname(name);
	return fd;
}

/* Hands msg to the waiting receiver: the record's state is the last store. */
void pipelined_send(struct wake_q_head *wake_q, struct mqueue_inode_info *info, struct msg_msg *message,
		    struct ext_wait_queue *receiver)
{
	receiver->msg = message;
	list_del(&receiver->list);
	// The task is read from the record before the state store, after which the record may be gone.
	// The actual wake-up waits for wake_up_q, once the lock is dropped.
	wake_q_add(wake_q, receiver->task);
	__atomic_store_n(&receiver->state, STATE_READY, __ATOMIC_RELEASE);
}

/* A slot is free: the first waiting sender's message goes into the queue. */
void pipelined_receive(struct wake_q_head *wake_q, struct mqueue_inode_info *info)
{
	struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);

	if (!sender) {
		// Nobody is waiting to send, so pollers are told that there is room.
		wake_up_interruptible(&info->wait_q);
		return;
	}
	// On -ENOMEM the sender keeps its message and stays on the list, to be served by a later
	// receive or to leave by signal or time-out.
	if (msg_insert(sender->msg, info))
		return;
	list_del(&sender->list);
	wake_q_add(wake_q, sender->task);
	__atomic_store_n(&sender->state, STATE_READY, __ATOMIC_RELEASE);
}

// Checking the arguments, copying the message and making the spare node come before the lock,
// since they may sleep. Under it, a full queue means sleeping or -EAGAIN, a waiting receiver gets
// the message directly, and otherwise it goes into the tree. On success the message belongs to the
// queue or the receiver; after an error it is freed here.
long do_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
		     const struct timespec __user *u_abs_timeout)
{
	struct fd f;
	struct inode *inode;
	struct ext_wait_queue wait;
	struct ext_wait_queue *receiver;
	struct msg_msg *msg_ptr;
	struct mqueue_inode_info *info;
	ktime_t expires, *timeout = nullptr;
	struct posix_msg_tree_node *new_leaf;
	int ret = 0;
	DEFINE_WAKE_Q(wake_q);

	if (u_abs_timeout) {
		int res = prepare_timeout(u_abs_timeout, &expires);
		if (res)
			return res;
		timeout = &expires;
	}
	if (unlikely(msg_prio >= (unsigned long)MQ_PRIO_MAX))
		return -EINVAL;
	if (audit_has_context()) {
		struct timespec64 ts = timeout ? ktime_to_timespec64(*timeout) : timespec64{};
		audit_mq_sendrecv(mqdes, msg_len, msg_prio, timeout ? &ts : nullptr);
	}

	struct file *filp = mq_fget(&f, mqdes, FM_WRITE);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	inode = file_inode(filp);
	info = MQUEUE_I(inode);

	// A length equal to mq_msgsize is accepted. The limit is fixed at creation, so no lock is
	// needed.
	if (unlikely(msg_len > (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}
	msg_ptr = load_msg(u_msg_ptr, msg_len);
	if (IS_ERR(msg_ptr)) {
		ret = (int)PTR_ERR(msg_ptr);
		goto out_fput;
	}
	msg_ptr->m_ts = msg_len;
	msg_ptr->m_type = msg_prio;

	new_leaf = prealloc_node(info);
	/* Explicit: a sleeping sender's wq_sleep releases the lock. */
	spin_lock(&info->lock);
	keep_node(info, new_leaf);

	if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
		if (filp->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
		} else {
			wait.task = current;
			wait.msg = msg_ptr;
			wait.state = STATE_NONE;
			ret = wq_sleep(info, SEND, timeout, &wait);
			/* A receiver queued the message for us (ret 0), or it is ours to free. */
			goto out_free;
		}
	} else {
		receiver = wq_get_first_waiter(info, RECV);
		if (receiver) {
			// Receivers wait only on an empty queue, so overtaking the tree breaks no priority
			// order. No notification is sent, as the message does not enter the queue.
			pipelined_send(&wake_q, info, msg_ptr, receiver);
		} else {
			ret = msg_insert(msg_ptr, info);
			if (ret)
				goto out_unlock;
			__do_notify(info);
		}
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
out_unlock:
	spin_unlock(&info->lock);
	// Done after the unlock, so the woken task does not run into a lock that is still held.
	wake_up_q(&wake_q);
out_free:
	if (ret)
		free_msg(msg_ptr);
out_fput:
	fdput(f);
	return ret;
}

long do_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len, unsigned int __user *u_msg_prio,
			const struct timespec __user *u_abs_timeout)
{
	struct fd f;
	struct msg_msg *msg_ptr = nullptr;
	struct inode *inode;
	struct mqueue_inode_info *info;
	struct ext_wait_queue wait;
	ktime_t expires, *timeout = nullptr;
	struct posix_msg_tree_node *new_leaf;
	long ret;

	if (u_abs_timeout) {
		int res = prepare_timeout(u_abs_timeout, &expires);
		if (res)
			return res;
		timeout = &expires;
	}
	if (audit_has_context()) {
		struct timespec64 ts = timeout ? ktime_to_timespec64(*timeout) : timespec64{};
		audit_mq_sendrecv(mqdes, msg_len, 0, timeout ? &ts : nullptr);
	}
	struct file *filp = mq_fget(&f, mqdes, FM_READ);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	inode = file_inode(filp);
	info = MQUEUE_I(inode);

	// The buffer must fit the largest message the queue allows, not just the next one: with
	// mq_msgsize 100, a 50-byte buffer fails even if a 10-byte message is waiting.
	if (unlikely(msg_len < (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}

	new_leaf = prealloc_node(info);
	/* Explicit: a sleeping receiver's wq_sleep releases the lock. */
	spin_lock(&info->lock);
	keep_node(info, new_leaf);

	if (info->attr.mq_curmsgs == 0) {
		if (filp->f_flags & O_NONBLOCK) {
			spin_unlock(&info->lock);
			ret = -EAGAIN;
		} else {
			wait.task = current;
			wait.state = STATE_NONE;
			ret = wq_sleep(info, RECV, timeout, &wait);
			// Filled in by the sender only when wq_sleep returned 0; after an error the value is
			// not used.
			msg_ptr = wait.msg;
		}
	} else {
		DEFINE_WAKE_Q(wake_q);

		msg_ptr = msg_get(info);
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		// Must follow msg_get, which frees the slot that a waiting sender's message now takes.
		// Both run under one hold of the lock, so a newly arriving sender can't take the slot
		// first.
		pipelined_receive(&wake_q, info);
		spin_unlock(&info->lock);
		wake_up_q(&wake_q);
		ret = 0;
	}
	if (ret == 0) {
		// The result is the length, so an empty message gives 0. The message has left the queue by
		// now and is freed either way; a fault while copying does not put it back.
		ret = (long)msg_ptr->m_ts;
		if ((u_msg_prio && put_user((unsigned int)msg_ptr->m_type, u_msg_prio)) ||
		    store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
			ret = -EFAULT;
		free_msg(msg_ptr);
	}
out_fput:
	fdput(f);
	return ret;
}

/*
 * Thread notification: the 32-byte cookie from user space in a buffer
 * charged to the netlink socket named by descriptor signo. A full receive
 * buffer is waited for without limit; after such a wait the socket is
 * looked up again, as the descriptor may have been closed meanwhile.
 * On success *sockp holds the socket reference and *cookiep the buffer.
 */
long attach_notify_cookie(int signo, const void __user *u_cookie, struct sock **sockp, struct sk_buff **cookiep)
{
	struct sk_buff *nc = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
	if (!nc)
		return -ENOMEM;
	if (copy_from_user(nc->data, u_cookie, NOTIFY_COOKIE_LEN)) {
		kfree_skb(nc);
		return -EFAULT;
	}
	skb_put(nc, NOTIFY_COOKIE_LEN);

	for (;;) {
		struct fd f = fdget((unsigned int)signo);
		if (!f.file) {
			kfree_skb(nc);
			return -EBADF;
		}
		struct sock *sock = netlink_getsockbyfilp(f.file);
		// The socket has its own reference, so the descriptor can be released before the possible
		// wait below.
		fdput(f);
		if (IS_ERR(sock)) {
			kfree_skb(nc);
			return PTR_ERR(sock);
		}
		long timeo = MAX_SCHEDULE_TIMEOUT;
		int ret = netlink_attachskb(sock, nc, &timeo, nullptr);
		if (ret == 1)
			continue; /* slept; the socket reference is gone */
		if (ret)
			return ret; /* the buffer and the socket were released */
		*sockp = sock;
		*cookiep = nc;
		return 0;
	}
}

long do_mq_notify(int mqdes, const struct sigevent *notification)
{
	struct sock *sock = nullptr;
	struct sk_buff *nc = nullptr;
	struct fd f;
	long ret;

	audit_mq_notify(mqdes, notification);
	if (notification) {
		if (unlikely(notification->sigev_notify != SIGEV_NONE && notification->sigev_notify != SIGEV_SIGNAL &&
			     notification->sigev_notify != SIGEV_THREAD))
			return -EINVAL;
		if (notification->sigev_notify == SIGEV_SIGNAL &&
		    (notification->sigev_signo < 0 || notification->sigev_signo > _NSIG))
			return -EINVAL;
		if (notification->sigev_notify == SIGEV_THREAD) {
			// Done before the queue lock is taken, as it allocates memory and may wait for buffer
			// space.
			ret = attach_notify_cookie(notification->sigev_signo,
						   static_cast<const void __user *>(notification->sigev_value.sival_ptr),
						   &sock, &nc);
			if (ret)
				return ret;
		}
	}

	struct file *filp = mq_fget(&f, mqdes, 0);
	if (IS_ERR(filp)) {
		ret = PTR_ERR(filp);
		goto out;
	}
	{
		struct inode *inode = file_inode(filp);
		struct mqueue_inode_info *info = MQUEUE_I(inode);

		ret = 0;
		SpinLock guard(info->lock);
		if (!notification) {
			// A NULL notification from a process that is not registered changes nothing and still
			// returns 0.
			if (info->notify_owner == task_tgid(current)) {
				remove_notification(info);
				inode->i_atime = inode->i_ctime = current_time(inode);
			}
		} else if (info->notify_owner) {
			// A queue has one registration at a time, and the process that holds it gets -EBUSY as
			// well if it asks again.
			ret = -EBUSY;
		} else {
			info->notify.sigev_notify = notification->sigev_notify;
			if (notification->sigev_notify == SIGEV_SIGNAL) {
				info->notify.sigev_signo = notification->sigev_signo;
				info->notify.sigev_value = notification->sigev_value;
			} else if (notification->sigev_notify == SIGEV_THREAD) {
				info->notify_sock = sock;
				info->notify_cookie = nc;
				// The queue owns both now. Clearing them keeps the cleanup at the end from
				// releasing what the registration still uses.
				sock = nullptr;
				nc = nullptr;
			}
			// The references keep the pid and the user namespace valid until put_notify_owner
			// drops them.
			info->notify_owner = get_pid(task_tgid(current));
			info->notify_user_ns = get_user_ns(current_user_ns());
			inode->i_atime = inode->i_ctime = current_time(inode);
		}
	}
	fdput(f);
out:
	/* An attachment not taken over by a registration. */
	if (sock)
		netlink_detachskb(sock, nc);
	return ret;
}

long do_mq_getsetattr(int mqdes, struct mq_attr *newp, struct mq_attr *old)
{
	struct fd f;

	// O_NONBLOCK is the one flag that can be changed; any other bit gives -EINVAL. The other
	// fields of newp are not applied.
	if (newp && (newp->mq_flags & ~(long)O_NONBLOCK))
		return -EINVAL;
	struct file *filp = mq_fget(&f, mqdes, 0);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);

	{
		SpinLock guard(info->lock);
		if (old) {
			*old = info->attr;
			// The flag belongs to the open file and not to the queue, so two descriptors of one
			// queue may differ. The old state is taken before the new one is set, so a call with
			// both pointers reports the earlier flag.
			old->mq_flags = filp->f_flags & O_NONBLOCK;
		}
		if (newp) {
			audit_mq_getsetattr(mqdes, newp);
			// f_flags can also change through fcntl, which does not know the queue lock; f_lock is
			// taken inside it.
			SpinLock file_guard(filp->f_lock);
			if (newp->mq_flags & O_NONBLOCK)
				filp->f_flags |= O_NONBLOCK;
			else
				filp->f_flags &= ~(unsigned)O_NONBLOCK;
			inode->i_atime = inode->i_ctime = current_time(inode);
		}
	}
	fdput(f);
	return 0;
}

// There is no write method, so messages go through the mq_ calls, and read gives the status line.
// The address of this table is also what mq_fget compares.
constinit const struct file_operations mqueue_file_operations = {
	.llseek = default_llseek,
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

constinit const struct inode_operations mqueue_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = mqueue_create,
	.unlink = mqueue_unlink,
};

constinit const struct super_operations mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.destroy_inode = mqueue_destroy_inode,
	.evict_inode = mqueue_evict_inode,
	.statfs = simple_statfs,
};

// Runs when slab memory is first set up and not at each allocation, so it is limited to the
// generic inode part. The queue fields are set anew in mqueue_get_inode.
void init_once(void *foo)
{
	struct mqueue_inode_info *p = static_cast<struct mqueue_inode_info *>(foo);
	inode_init_once(&p->vfs_inode);
}

} // namespace

extern "C" {

int mq_init_ns(struct ipc_namespace *ns)
{
	ns->mq_queues_count = 0;
	ns->mq_queues_max = DFLT_QUEUESMAX;
	ns->mq_msg_max = DFLT_MSGMAX;
	ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
	ns->mq_msg_default = DFLT_MSG;
	ns->mq_msgsize_default = DFLT_MSGSIZE;

	ns->mq_mnt = kern_mount_data(&mqueue_fs_type, ns);
	if (IS_ERR(ns->mq_mnt)) {
		int err = (int)PTR_ERR(ns->mq_mnt);
		// Leaves NULL in place of the error pointer, as mq_clear_sbinfo and mq_put_mnt test for
		// NULL.
		ns->mq_mnt = nullptr;
		return err;
	}
	return 0;
}

// Needs mq_lock held. Inodes can outlive the namespace; with the link gone, mqueue_create_attr
// answers -EACCES and eviction skips the queue count.
void mq_clear_sbinfo(struct ipc_namespace *ns)
{
	if (ns->mq_mnt)
		ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

void mq_put_mnt(struct ipc_namespace *ns)
{
	if (ns->mq_mnt)
		kern_unmount(ns->mq_mnt);
}

} // extern "C"


namespace {

int __init init_mqueue_fs(void)
{
	int error;

	mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(struct mqueue_inode_info), 0,
						SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, init_once);
	if (!mqueue_inode_cachep)
		return -ENOMEM;

	mq_register_sysctl_table();

	mqueue_fs_type.name = "mqueue";
	mqueue_fs_type.mount = mqueue_mount;
	mqueue_fs_type.kill_sb = kill_litter_super;
	mqueue_fs_type.fs_flags = FS_USERNS_MOUNT;
	error = register_filesystem(&mqueue_fs_type);
	if (error)
		goto out_cache;
	// Comes after the cache and the type are set up, because mounting allocates the root inode
	// from that cache.
	error = mq_init_ns(&init_ipc_ns);
	if (error)
		goto out_filesystem;
	return 0;

out_filesystem:
	unregister_filesystem(&mqueue_fs_type);
out_cache:
	kmem_cache_destroy(mqueue_inode_cachep);
	return error;
}
device_initcall(init_mqueue_fs);

} // namespace

SYSCALL_DEFINE4(mq_open, const char __user *, u_name, int, oflag, umode_t, mode, struct mq_attr __user *, u_attr)
{
	struct mq_attr attr;

	if (u_attr && copy_from_user(&attr, u_attr, sizeof(struct mq_attr)))
		return -EFAULT;
	return do_mq_open(u_name, oflag, mode, u_attr ? &attr : nullptr);
}

SYSCALL_DEFINE1(mq_unlink, const char __user *, u_name)
{
	struct ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
	struct vfsmount *mnt = ipc_ns->mq_mnt;
	struct filename *name = getname(u_name);
	struct dentry *dentry;
	struct inode *inode = nullptr;
	int err;

	if (IS_ERR(name))
		return PTR_ERR(name);
	err = mnt_want_write(mnt);
	if (err)
		goto out_name;
	inode_lock(d_inode(mnt->mnt_root));
	dentry = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
		goto out_unlock;
	}
	inode = d_inode(dentry);
	if (!inode) {
		err = -ENOENT;
	} else {
		// The extra reference delays the final iput until the directory lock is released, so
		// evicting the queue and freeing its messages does not happen under that lock.
		ihold(inode);
		err = vfs_unlink(d_inode(dentry->d_parent), dentry, nullptr);
	}
	dput(dentry);
out_unlock:
	inode_unlock(d_inode(mnt->mnt_root));
	if (inode)
		iput(inode);
	mnt_drop_write(mnt);
out_name:
	putname(name);
	return err;
}

SYSCALL_DEFINE5(mq_timedsend, int, mqdes, const char __user *, u_msg_ptr, size_t, msg_len, unsigned int,
		msg_prio, const struct timespec __user *, u_abs_timeout)
{
	return do_mq_timedsend(mqdes, u_msg_ptr, msg_len, msg_prio, u_abs_timeout);
}

SYSCALL_DEFINE5(mq_timedreceive, int, mqdes, char __user *, u_msg_ptr, size_t, msg_len, unsigned int __user *,
		u_msg_prio, const struct timespec __user *, u_abs_timeout)
{
	return do_mq_timedreceive(mqdes, u_msg_ptr, msg_len, u_msg_prio, u_abs_timeout);
}

SYSCALL_DEFINE2(mq_notify, int, mqdes, const struct sigevent __user *, u_notification)
{
	struct sigevent n;

	if (u_notification) {
		if (copy_from_user(&n, u_notification, sizeof(struct sigevent)))
			return -EFAULT;
	}
	return do_mq_notify(mqdes, u_notification ? &n : nullptr);
}

SYSCALL_DEFINE3(mq_getsetattr, int, mqdes, const struct mq_attr __user *, u_mqstat, struct mq_attr __user *,
		u_omqstat)
{
	struct mq_attr mqstat, omqstat;
	long ret;

	if (u_mqstat && copy_from_user(&mqstat, u_mqstat, sizeof(struct mq_attr)))
		return -EFAULT;
	ret = do_mq_getsetattr(mqdes, u_mqstat ? &mqstat : nullptr, u_omqstat ? &omqstat : nullptr);
	if (ret)
		return ret;
	// Reached only after success, so omqstat has been filled in whenever u_omqstat is set.
	if (u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(struct mq_attr)))
		return -EFAULT;
	return 0;
}
