/*
 * Directory-tree rules: rules on every object inside the tree at a path,
 * including the file systems mounted below it.
 *
 * A tree marks the root inode of every mount it spans. The mark of an
 * inode belongs to a chunk, which lists the trees ("owners") that marked
 * it; a chunk is never resized but replaced by a copy with one owner more
 * or less. During a call, the inodes met walking each visited path up to
 * its root give the chunks, and so the trees, the call touched.
 *
 * Lock order: audit_cmd_mutex, audit_filter_mutex, the tree group's
 * mark_mutex (which serialises every change of chunks), a chunk mark's
 * lock, hash_lock. Chunks and trees are freed after a grace period: calls
 * look chunks up under RCU.
 */
#include "audit.h"
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

struct audit_chunk;

// Lives by count: one reference belongs to the list the tree is on, one to each chunk slot that
// names it, and short ones to code that works on the tree with audit_filter_mutex dropped.
struct audit_tree {
	atomic_t count;
	// Set under hash_lock and not cleared again. create_chunk and tag_chunk test it under the same
	// lock, so a dying tree gains no further chunks.
	int goner;
	// The chunk of the first inode tagged; it follows that chunk through its replacements. Null
	// while nothing is tagged and once the root has gone.
	struct audit_chunk *root;
	struct list_head chunks;	/* our nodes in chunks */
	struct list_head rules;		/* the rules using us (their rlist) */
	struct list_head list;		/* tree_list, prune_list or a task's killed trees */
	struct list_head same_root;	/* in the trees list of our root chunk */
	struct callback_head head;
	char pathname[];
};

// One slot of a chunk. The slot number lets find_chunk step back from a node to the chunk that
// holds it, so no back pointer is kept.
struct audit_node {
	struct list_head list;		/* in the owner's chunks */
	struct audit_tree *owner;	/* none after a failed untag */
	unsigned int index;		/* slot number; bit 31 marks it during tagging and trimming */
};

// Two counts keep a chunk: the embedded mark's own, and refs. All references to the mark together
// stand for one of refs, given back a grace period after the mark's last one goes.
struct audit_chunk {
	struct list_head hash;
	struct fsnotify_mark mark;
	struct list_head trees;		/* the trees rooted here */
	// Set before the code here destroys a mark itself. The destruction ends in evict_chunk, which
	// then returns at once instead of killing trees that have moved to the copy.
	int dead;
	// Number of slots, including those emptied by the fallback of untag_chunk.
	int count;
	atomic_long_t refs;
	struct callback_head head;
	struct audit_node owners[];
};

namespace {

constexpr unsigned int NODE_MARKED = 1U << 31;
constexpr int HASH_SIZE = 128;

LIST_HEAD(tree_list);
// Trees that are goners with their rules already gone, waiting for prune_thread to untag them.
// They are linked by the same field as in tree_list, so a tree is on one or the other.
LIST_HEAD(prune_list);
constinit struct task_struct *prune_thread = nullptr;
constinit struct fsnotify_group *audit_tree_group = nullptr;
constinit struct list_head chunk_hash_heads[HASH_SIZE] = {};
// Guards changes of the hash chains, of the trees' chunks and same_root lists, and of root and
// goner. As a spinlock it must be dropped before anything that can sleep, such as an allocation or
// a mutex.
DEFINE_SPINLOCK(hash_lock);

// Returns a tree on no list, with one reference for the caller. The path is copied behind the
// structure: "/etc" adds 5 bytes, its terminating null included.
struct audit_tree *alloc_tree(const char *s)
{
	size_t sz = strlen(s) + 1;
	auto *tree = static_cast<struct audit_tree *>(kmalloc(sizeof(struct audit_tree) + sz, GFP_KERNEL));

	if (unlikely(!tree))
		return nullptr;
	atomic_set(&tree->count, 1);
	tree->goner = 0;
	INIT_LIST_HEAD(&tree->chunks);
	INIT_LIST_HEAD(&tree->rules);
	INIT_LIST_HEAD(&tree->list);
	INIT_LIST_HEAD(&tree->same_root);
	tree->root = nullptr;
	memcpy(tree->pathname, s, sz);
	return tree;
}

void get_tree(struct audit_tree *tree)
{
	atomic_inc(&tree->count);
}

void free_tree_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct audit_tree, head));
}

// Gives back the tree reference of each filled slot. A slot emptied by untag_chunk has given up
// its reference already, and a chunk dropped before it was filled has none.
void free_chunk(struct audit_chunk *chunk)
{
	for (int i = 0; i < chunk->count; i++)
		if (chunk->owners[i].owner)
			audit_put_tree(chunk->owners[i].owner);
	kfree(chunk);
}

void put_chunk_rcu(struct callback_head *rcu)
{
	audit_put_chunk(container_of(rcu, struct audit_chunk, head));
}

/* The mark's last reference went: the chunk's goes after a grace period. */
void audit_tree_destroy_watch(struct fsnotify_mark *entry)
{
	struct audit_chunk *chunk = container_of(entry, struct audit_chunk, mark);
	call_rcu(&chunk->head, put_chunk_rcu);
}

// Returns a chunk with empty slots, or null. Whoever discards it must do so by fsnotify_put_mark
// on its mark, which leads through audit_tree_destroy_watch to free_chunk.
struct audit_chunk *alloc_chunk(int count)
{
	size_t size = sizeof(struct audit_chunk) + (size_t)count * sizeof(struct audit_node);
	auto *chunk = static_cast<struct audit_chunk *>(kzalloc(size, GFP_KERNEL));

	if (unlikely(!chunk))
		return nullptr;
	INIT_LIST_HEAD(&chunk->hash);
	INIT_LIST_HEAD(&chunk->trees);
	chunk->count = count;
	atomic_long_set(&chunk->refs, 1);
	for (int i = 0; i < count; i++) {
		INIT_LIST_HEAD(&chunk->owners[i].list);
		chunk->owners[i].index = (unsigned int)i;
	}
	fsnotify_init_mark(&chunk->mark, audit_tree_destroy_watch);
	chunk->mark.mask = NOTIFY_IGNORED;
	return chunk;
}

// Hashes by the inode's address: 0x2040 is 8256, divided by 64 gives 129, and modulo 128 gives
// chain 1.
struct list_head *chunk_hash(const struct inode *inode)
{
	unsigned long n = (unsigned long)inode / 64;
	return &chunk_hash_heads[n % HASH_SIZE];
}

/* hash_lock held; the chunk's mark is attached. */
void insert_hash_locked(struct audit_chunk *chunk)
{
	lockdep_assert_held(&hash_lock);
	struct inode *inode = chunk->mark.inode;
	if (WARN_ON_ONCE(!inode))
		return;
	list_add_rcu(&chunk->hash, chunk_hash(inode));
}

struct audit_chunk *find_chunk(struct audit_node *p)
{
	// The tagging bit has to go before the index is used as a distance: 0x80000002 means slot 2,
	// so p steps back two nodes to owners[0].
	unsigned int index = p->index & ~NODE_MARKED;
	p -= index;
	return container_of(p, struct audit_chunk, owners[0]);
}

bool chunk_attached(struct audit_chunk *chunk)
{
	return chunk->mark.flags & MARK_FLAG_ATTACHED;
}

/*
 * Takes node p's tree out of its chunk; entered and left with hash_lock
 * held, which it drops in between.
 */
void untag_chunk(struct audit_node *p)
{
	struct audit_chunk *chunk = find_chunk(p);
	struct fsnotify_mark *entry = &chunk->mark;
	struct audit_chunk *nc = nullptr;
	struct audit_tree *owner;
	int size = chunk->count - 1;

	// This reference keeps the chunk, and with it p, in memory while hash_lock is dropped. The
	// lock has to be dropped because alloc_chunk may sleep.
	fsnotify_get_mark(entry);
	spin_unlock(&hash_lock);
	if (size)
		nc = alloc_chunk(size);

	mutex_lock(&audit_tree_group->mark_mutex);
	// Another task may have replaced or evicted the chunk while no lock was held. Nothing is done
	// then: the callers loop and read the tree's list afresh, where the node of the replacement
	// now stands.
	if (chunk->dead || !chunk_attached(chunk)) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		if (nc)
			fsnotify_put_mark(&nc->mark);
		goto out;
	}
	owner = p->owner;

	// The tree was the only owner, so the chunk goes without a replacement. Readers that already
	// hold it keep it until their references are put.
	if (!size) {
		chunk->dead = 1;
		spin_lock(&entry->lock);
		spin_lock(&hash_lock);
		list_del_init(&chunk->trees);
		if (owner->root == chunk)
			owner->root = nullptr;
		list_del_init(&p->list);
		list_del_rcu(&chunk->hash);
		spin_unlock(&hash_lock);
		spin_unlock(&entry->lock);
		mutex_unlock(&audit_tree_group->mark_mutex);
		// Called with mark_mutex released, as destroying a mark takes the group's mutex itself.
		fsnotify_destroy_mark(entry, audit_tree_group);
		goto out;
	}

	if (!nc)
		goto fallback;
	// The last argument allows a second mark of the group on the inode: old and new are both
	// attached until the old one is destroyed below.
	if (fsnotify_add_mark_locked(&nc->mark, audit_tree_group, entry->inode, nullptr, 1)) {
		fsnotify_put_mark(&nc->mark);
		goto fallback;
	}

	chunk->dead = 1;
	spin_lock(&entry->lock);
	spin_lock(&hash_lock);
	list_replace_init(&chunk->trees, &nc->trees);
	// The departing tree must leave the trees list before the loop further down points every tree
	// still on it to the new chunk.
	if (owner->root == chunk) {
		list_del_init(&owner->same_root);
		owner->root = nullptr;
	}
	// j walks the old slots and i the new ones. At p, i is stepped back so that later slots close
	// the gap: with three slots and p in slot 1, slot 0 stays 0 and slot 2 becomes 1.
	for (int i = 0, j = 0; j <= size; i++, j++) {
		if (&chunk->owners[j] == p) {
			list_del_init(&p->list);
			i--;
			continue;
		}
		struct audit_tree *s = chunk->owners[j].owner;
		nc->owners[i].owner = s;
		// Changes the slot number but keeps the tagging bit: 0x80000002 moved from slot 2 to slot
		// 1 becomes 0x80000001.
		nc->owners[i].index = chunk->owners[j].index - (unsigned int)j + (unsigned int)i;
		if (!s)
			continue;
		// The old chunk keeps its own references until it is freed, since readers may still
		// compare its owners; the copy therefore needs one for each tree.
		get_tree(s);
		list_replace_init(&chunk->owners[j].list, &nc->owners[i].list);
	}
	// Swaps the chunks in one step for readers under RCU: a lookup meets the old chunk or the
	// filled copy, but no gap between them.
	list_replace_rcu(&chunk->hash, &nc->hash);
	list_for_each_entry(owner, &nc->trees, same_root)
		owner->root = nc;
	spin_unlock(&hash_lock);
	spin_unlock(&entry->lock);
	mutex_unlock(&audit_tree_group->mark_mutex);
	fsnotify_destroy_mark(entry, audit_tree_group);
	// Drops the reference from alloc_chunk; the attached mark is held by the lists it is on.
	fsnotify_put_mark(&nc->mark);
	goto out;

fallback:
	/* No smaller chunk: the slot is emptied where it is. */
	spin_lock(&entry->lock);
	spin_lock(&hash_lock);
	if (owner->root == chunk) {
		list_del_init(&owner->same_root);
		owner->root = nullptr;
	}
	list_del_init(&p->list);
	p->owner = nullptr;
	// The slot's reference goes here, because free_chunk passes over slots without an owner.
	audit_put_tree(owner);
	spin_unlock(&hash_lock);
	spin_unlock(&entry->lock);
	mutex_unlock(&audit_tree_group->mark_mutex);
out:
	fsnotify_put_mark(entry);
	spin_lock(&hash_lock);
}

/* The first mark on an inode for tree. */
int create_chunk(struct inode *inode, struct audit_tree *tree)
{
	struct audit_chunk *chunk = alloc_chunk(1);

	if (!chunk)
		return -ENOMEM;
	mutex_lock(&audit_tree_group->mark_mutex);
	if (fsnotify_add_mark_locked(&chunk->mark, audit_tree_group, inode, nullptr, 0)) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_put_mark(&chunk->mark);
		return -ENOSPC;
	}
	spin_lock(&chunk->mark.lock);
	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		chunk->dead = 1;
		spin_unlock(&chunk->mark.lock);
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_destroy_mark(&chunk->mark, audit_tree_group);
		fsnotify_put_mark(&chunk->mark);
		return 0;
	}
	// Marks the tag as new. The operation that made it clears the bit on success, or has
	// trim_marked remove the nodes that carry it.
	chunk->owners[0].index = NODE_MARKED;
	chunk->owners[0].owner = tree;
	get_tree(tree);
	list_add(&chunk->owners[0].list, &tree->chunks);
	if (!tree->root) {
		tree->root = chunk;
		list_add(&tree->same_root, &chunk->trees);
	}
	insert_hash_locked(chunk);
	spin_unlock(&hash_lock);
	spin_unlock(&chunk->mark.lock);
	mutex_unlock(&audit_tree_group->mark_mutex);
	fsnotify_put_mark(&chunk->mark);	/* the mark's lists hold it now */
	return 0;
}

/* Adds tree to the chunk of inode, making the chunk if the inode has none. */
int tag_chunk(struct inode *inode, struct audit_tree *tree)
{
	struct fsnotify_mark *old_entry = fsnotify_find_inode_mark(audit_tree_group, inode);
	struct audit_chunk *chunk, *old;
	struct audit_node *p;
	int n;

	if (!old_entry)
		return create_chunk(inode, tree);
	old = container_of(old_entry, struct audit_chunk, mark);

	/* Already ours? */
	spin_lock(&hash_lock);
	// A tag the tree already had keeps its bit clear, so undoing a failed operation does not
	// remove it.
	for (n = 0; n < old->count; n++) {
		if (old->owners[n].owner == tree) {
			spin_unlock(&hash_lock);
			fsnotify_put_mark(old_entry);
			return 0;
		}
	}
	spin_unlock(&hash_lock);

	chunk = alloc_chunk(old->count + 1);
	if (!chunk) {
		fsnotify_put_mark(old_entry);
		return -ENOMEM;
	}

	mutex_lock(&audit_tree_group->mark_mutex);
	// The old chunk was replaced or evicted since the lookup. The copy would be built from stale
	// owners, so tagging fails with -ENOENT rather than going on.
	if (!chunk_attached(old) || old->dead) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_put_mark(old_entry);
		fsnotify_put_mark(&chunk->mark);
		return -ENOENT;
	}
	if (fsnotify_add_mark_locked(&chunk->mark, audit_tree_group, old_entry->inode, nullptr, 1)) {
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_put_mark(&chunk->mark);
		fsnotify_put_mark(old_entry);
		return -ENOSPC;
	}

	spin_lock(&old_entry->lock);
	spin_lock(&chunk->mark.lock);
	spin_lock(&hash_lock);
	// The tree died while the locks were dropped. The copy is still empty and is thrown away; the
	// old chunk and its owners are untouched.
	if (tree->goner) {
		spin_unlock(&hash_lock);
		chunk->dead = 1;
		spin_unlock(&chunk->mark.lock);
		spin_unlock(&old_entry->lock);
		mutex_unlock(&audit_tree_group->mark_mutex);
		fsnotify_destroy_mark(&chunk->mark, audit_tree_group);
		fsnotify_put_mark(&chunk->mark);
		fsnotify_put_mark(old_entry);
		return 0;
	}
	// Moves the whole list of trees rooted at the old chunk; their root pointers are corrected
	// below, under the same hold of hash_lock.
	list_replace_init(&old->trees, &chunk->trees);
	for (n = 0, p = chunk->owners; n < old->count; n++, p++) {
		struct audit_tree *s = old->owners[n].owner;
		p->owner = s;
		p->index = old->owners[n].index;
		if (!s)
			continue;
		get_tree(s);
		list_replace_init(&old->owners[n].list, &p->list);
	}
	// After the loop p is the added last slot. With two old owners the copy has count 3, so the
	// index is 2 with the tagging bit, 0x80000002.
	p->index = (unsigned int)(chunk->count - 1) | NODE_MARKED;
	p->owner = tree;
	get_tree(tree);
	list_add(&p->list, &tree->chunks);
	list_replace_rcu(&old->hash, &chunk->hash);
	struct audit_tree *owner;
	list_for_each_entry(owner, &chunk->trees, same_root)
		owner->root = chunk;
	old->dead = 1;
	if (!tree->root) {
		tree->root = chunk;
		list_add(&tree->same_root, &chunk->trees);
	}
	spin_unlock(&hash_lock);
	spin_unlock(&chunk->mark.lock);
	spin_unlock(&old_entry->lock);
	mutex_unlock(&audit_tree_group->mark_mutex);
	// Comes after the switch and with mark_mutex released. As old->dead is set, evict_chunk leaves
	// the moved trees alone.
	fsnotify_destroy_mark(old_entry, audit_tree_group);
	fsnotify_put_mark(&chunk->mark);	/* the mark's lists hold it now */
	fsnotify_put_mark(old_entry);		/* the lookup's reference */
	return 0;
}

// Must run while rule->tree is still set, as the path in the record is read through it.
void audit_tree_log_remove_rule(struct audit_krule *rule)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (unlikely(!ab))
		return;
	audit_log_format(ab, "op=\"remove_rule\" dir=");
	audit_log_untrustedstring(ab, audit_tree_path(rule->tree));
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=1", rule->listnr);
	audit_log_end(ab);
}

// Takes every rule off the tree. A rule still being attached has a null tree pointer and is only
// unlinked; audit_add_tree_rule sees the empty rlist when it has the mutex back and returns
// -ENOENT.
void kill_rules(struct audit_tree *tree)
{
	struct audit_krule *rule, *next;

	lockdep_assert_held(&audit_filter_mutex);
	list_for_each_entry_safe(rule, next, &tree->rules, rlist) {
		struct audit_entry *entry = container_of(rule, struct audit_entry, rule);

		list_del_init(&rule->rlist);
		/* A half-attached rule is its attacher's to undo. */
		if (rule->tree) {
			audit_tree_log_remove_rule(rule);
			rule->tree = nullptr;
			audit_kill_rule_locked(entry);
		}
	}
}

/* Untags every node of a tree and drops the list's reference. */
void prune_one(struct audit_tree *victim)
{
	spin_lock(&hash_lock);
	// untag_chunk drops hash_lock in between, so the first node is read anew each round instead of
	// a saved next pointer.
	while (!list_empty(&victim->chunks)) {
		struct audit_node *node = list_entry(victim->chunks.next, struct audit_node, list);
		untag_chunk(node);
	}
	spin_unlock(&hash_lock);
	audit_put_tree(victim);
}

/* Untags the marked nodes of a tree; a tree left without a root dies. */
void trim_marked(struct audit_tree *tree)
{
	struct list_head *p, *q;

	spin_lock(&hash_lock);
	if (tree->goner) {
		spin_unlock(&hash_lock);
		return;
	}
	/* Marked nodes to the front. */
	for (p = tree->chunks.next; p != &tree->chunks; p = q) {
		struct audit_node *node = list_entry(p, struct audit_node, list);
		q = p->next;
		if (node->index & NODE_MARKED) {
			list_del_init(p);
			list_add(p, &tree->chunks);
		}
	}
	while (!list_empty(&tree->chunks)) {
		struct audit_node *node = list_entry(tree->chunks.next, struct audit_node, list);
		if (!(node->index & NODE_MARKED))
			break;
		untag_chunk(node);
	}
	// The goner test is repeated because the lock was dropped during untagging. If someone else
	// has declared the tree dead meanwhile, its pruning is theirs.
	if (!tree->root && !tree->goner) {
		tree->goner = 1;
		spin_unlock(&hash_lock);
		mutex_lock(&audit_filter_mutex);
		kill_rules(tree);
		list_del_init(&tree->list);
		mutex_unlock(&audit_filter_mutex);
		prune_one(tree);
	} else {
		spin_unlock(&hash_lock);
	}
}

int prune_tree_thread(void *)
{
	for (;;) {
		// The state is set before the list is tested, so a wake-up that comes between the test and
		// schedule() makes the task runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty_careful(&prune_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		mutex_lock(&audit_cmd_mutex);
		mutex_lock(&audit_filter_mutex);
		while (!list_empty(&prune_list)) {
			struct audit_tree *victim = list_entry(prune_list.next, struct audit_tree, list);
			list_del_init(&victim->list);
			// Pruning sleeps and takes mark_mutex, so the filter mutex is let go for each tree.
			// The victim is off the list by then, and the loop starts again from the head.
			mutex_unlock(&audit_filter_mutex);
			prune_one(victim);
			mutex_lock(&audit_filter_mutex);
		}
		mutex_unlock(&audit_filter_mutex);
		mutex_unlock(&audit_cmd_mutex);
	}
	return 0;
}

// Starts the thread on first need; later calls find it and return 0. Any failure to start it is
// reported as -ENOMEM.
int audit_launch_prune(void)
{
	if (prune_thread)
		return 0;
	struct task_struct *t = kthread_run(prune_tree_thread, nullptr, "audit_prune_tree");
	if (IS_ERR(t)) {
		pr_err("cannot start thread audit_prune_tree\n");
		return -ENOMEM;
	}
	prune_thread = t;
	return 0;
}

// Without a thread the trees stay on prune_list; the thread looks at the list before its first
// sleep.
void audit_schedule_prune(void)
{
	if (prune_thread)
		wake_up_process(prune_thread);
}

int compare_root(struct vfsmount *mnt, void *arg)
{
	return d_backing_inode(mnt->mnt_root) == static_cast<struct inode *>(arg);
}

int tag_mount(struct vfsmount *mnt, void *arg)
{
	return tag_chunk(d_backing_inode(mnt->mnt_root), static_cast<struct audit_tree *>(arg));
}

/* The marked inode goes: every tree rooted there dies, now or at the end of the current call. */
void evict_chunk(struct audit_chunk *chunk)
{
	// Null when the current task has no list for killed trees; the trees are then killed here and
	// left to the prune thread.
	struct list_head *postponed = audit_killed_trees();
	bool need_prune = false;

	if (chunk->dead)
		return;
	chunk->dead = 1;
	mutex_lock(&audit_filter_mutex);
	spin_lock(&hash_lock);
	while (!list_empty(&chunk->trees)) {
		struct audit_tree *owner = list_entry(chunk->trees.next, struct audit_tree, same_root);
		owner->goner = 1;
		owner->root = nullptr;
		list_del_init(&owner->same_root);
		// kill_rules writes audit records and so may sleep. audit_filter_mutex stays held
		// throughout, which keeps the owner's place on its list stable.
		spin_unlock(&hash_lock);
		if (!postponed) {
			kill_rules(owner);
			list_move(&owner->list, &prune_list);
			need_prune = true;
		} else {
			// The rules stay for now; audit_kill_trees removes them when it works through the
			// postponed list.
			list_move(&owner->list, postponed);
		}
		spin_lock(&hash_lock);
	}
	list_del_rcu(&chunk->hash);
	// Only the links go. The owner pointers stay, so a call holding the chunk can still match its
	// trees, and free_chunk puts the references later.
	for (int n = 0; n < chunk->count; n++)
		list_del_init(&chunk->owners[n].list);
	spin_unlock(&hash_lock);
	mutex_unlock(&audit_filter_mutex);
	if (need_prune)
		audit_schedule_prune();
}

// Events carry nothing of use here: the marks exist to find chunks by inode and to learn through
// freeing_mark that an inode goes.
int audit_tree_handle_event(struct fsnotify_group *, struct inode *, struct fsnotify_mark *, struct fsnotify_mark *,
			    u32, const void *, int, const unsigned char *, u32)
{
	return 0;
}

void audit_tree_freeing_mark(struct fsnotify_mark *entry, struct fsnotify_group *)
{
	evict_chunk(container_of(entry, struct audit_chunk, mark));
}

constinit const struct fsnotify_ops audit_tree_ops = {
	.handle_event = audit_tree_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = audit_tree_freeing_mark,
	.free_event = nullptr,
};

int __init audit_tree_init(void)
{
	// An empty chain is a head pointing to itself; the zeroed heads would lead a walk to a null
	// pointer.
	for (auto &head : chunk_hash_heads)
		INIT_LIST_HEAD(&head);
	struct fsnotify_group *group = fsnotify_alloc_group(&audit_tree_ops);
	if (IS_ERR(group)) {
		audit_panic("cannot initialize fsnotify group for rectree watches");
		return 0;
	}
	audit_tree_group = group;
	return 0;
}
device_initcall(audit_tree_init);

} // namespace

// Gives the rule a seed tree that is on no list and has no tags. audit_add_tree_rule later uses it
// or drops it for an existing tree of the same path.
extern "C" int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op)
{
	/* Without the group a tree could mark nothing. */
	if (!audit_tree_group)
		return -EOPNOTSUPP;
	if (pathname[0] != '/' || rule->listnr != AUDIT_FILTER_EXIT || op != Audit_equal || rule->inode_f ||
	    rule->watch || rule->tree)
		return -EINVAL;
	rule->tree = alloc_tree(pathname);
	if (!rule->tree)
		return -ENOMEM;
	return 0;
}

extern "C" void audit_put_tree(struct audit_tree *tree)
{
	if (atomic_dec_and_test(&tree->count))
		call_rcu(&tree->head, free_tree_rcu);
}

extern "C" const char *audit_tree_path(struct audit_tree *tree)
{
	return tree->pathname;
}

// The caller must be in an RCU read section and give the chunk back with audit_put_chunk. Within
// the section refs can't have reached zero, since the mark's share is dropped only after a grace
// period.
extern "C" struct audit_chunk *audit_tree_lookup(const struct inode *inode)
{
	struct audit_chunk *p;

	list_for_each_entry_rcu(p, chunk_hash(inode), hash) {
		if (READ_ONCE(p->mark.inode) == inode) {
			atomic_long_add(1, &p->refs);
			return p;
		}
	}
	return nullptr;
}

extern "C" bool audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree)
{
	for (int n = 0; n < chunk->count; n++)
		if (chunk->owners[n].owner == tree)
			return true;
	return false;
}

extern "C" void audit_put_chunk(struct audit_chunk *chunk)
{
	if (atomic_long_add_return(-1, &chunk->refs) == 0)
		free_chunk(chunk);
}

// Returns 1 if the rule had a tree, else 0. The last rule takes the tree with it: the tree becomes
// a goner and its tags are removed later by the prune thread.
extern "C" int audit_remove_tree_rule(struct audit_krule *rule)
{
	struct audit_tree *tree = rule->tree;

	lockdep_assert_held(&audit_filter_mutex);
	if (!tree)
		return 0;
	spin_lock(&hash_lock);
	list_del_init(&rule->rlist);
	if (list_empty(&tree->rules) && !tree->goner) {
		tree->root = nullptr;
		list_del_init(&tree->same_root);
		tree->goner = 1;
		list_move(&tree->list, &prune_list);
		rule->tree = nullptr;
		spin_unlock(&hash_lock);
		audit_schedule_prune();
		return 1;
	}
	rule->tree = nullptr;
	spin_unlock(&hash_lock);
	return 1;
}

// Entered and left with audit_filter_mutex held on every path, but drops it while tagging, so
// callers must not rely on what they read before the call. The seed is used up, on failure too.
extern "C" int audit_add_tree_rule(struct audit_krule *rule)
{
	struct audit_tree *seed = rule->tree, *tree;
	struct path path;
	struct vfsmount *mnt;
	int err;

	lockdep_assert_held(&audit_filter_mutex);
	rule->tree = nullptr;
	list_for_each_entry(tree, &tree_list, list) {
		// The paths are compared as text, so two spellings of one directory make two trees.
		if (!strcmp(seed->pathname, tree->pathname)) {
			audit_put_tree(seed);
			rule->tree = tree;
			list_add(&rule->rlist, &tree->rules);
			return 0;
		}
	}
	tree = seed;
	list_add(&tree->list, &tree_list);
	list_add(&rule->rlist, &tree->rules);
	/* The rule points to the tree only once every mount is tagged. */
	mutex_unlock(&audit_filter_mutex);

	err = audit_launch_prune();
	if (err)
		goto err_out;
	err = kern_path(tree->pathname, 0, &path);
	if (err)
		goto err_out;
	mnt = collect_mounts(&path);
	path_put(&path);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		goto err_out;
	}

	// Covers the time without the mutex, when the removal of other rules or an eviction could drop
	// the list's reference.
	get_tree(tree);
	err = iterate_mounts(tag_mount, tree, mnt);
	drop_collected_mounts(mnt);

	if (!err) {
		struct audit_node *node;
		spin_lock(&hash_lock);
		list_for_each_entry(node, &tree->chunks, list)
			node->index &= ~NODE_MARKED;
		spin_unlock(&hash_lock);
	} else {
		/* The tree dies with its tags: its pruning drops one of our two references, err_out the other. */
		trim_marked(tree);
		goto err_out;
	}

	mutex_lock(&audit_filter_mutex);
	// kill_rules emptied the link while the mutex was dropped: the tree died, and the rule must
	// not be tied to it.
	if (list_empty(&rule->rlist)) {
		audit_put_tree(tree);
		return -ENOENT;
	}
	rule->tree = tree;
	audit_put_tree(tree);
	return 0;

err_out:
	mutex_lock(&audit_filter_mutex);
	/* Rules that joined the tree while the mutex was dropped would point to it once freed. */
	kill_rules(tree);
	list_del_init(&tree->list);
	list_del_init(&tree->rules);
	audit_put_tree(tree);
	return err;
}

// Drops the tags of mounts no longer below their tree's path. A tree whose path can't be resolved
// now is left as it is.
extern "C" void audit_trim_trees(void)
{
	struct list_head cursor;

	mutex_lock(&audit_filter_mutex);
	list_add(&cursor, &tree_list);
	while (cursor.next != &tree_list) {
		struct audit_tree *tree = list_entry(cursor.next, struct audit_tree, list);
		struct path path;
		struct vfsmount *root_mnt;
		struct audit_node *node;

		get_tree(tree);
		list_del(&cursor);
		// The cursor is put behind the tree before the mutex is dropped, so the walk finds its
		// place again even if the tree leaves the list.
		list_add(&cursor, &tree->list);
		mutex_unlock(&audit_filter_mutex);

		if (kern_path(tree->pathname, 0, &path))
			goto skip_it;
		root_mnt = collect_mounts(&path);
		path_put(&path);
		if (IS_ERR(root_mnt))
			goto skip_it;

		spin_lock(&hash_lock);
		list_for_each_entry(node, &tree->chunks, list) {
			struct audit_chunk *chunk = find_chunk(node);
			/* Still under the path: not to be trimmed. */
			node->index |= NODE_MARKED;
			// The walk stops with a nonzero result at the first mount whose root is the chunk's
			// inode. If the tree was tagged at A and B and only A is found, B keeps its bit and is
			// trimmed.
			if (iterate_mounts(compare_root, chunk->mark.inode, root_mnt))
				node->index &= ~NODE_MARKED;
		}
		spin_unlock(&hash_lock);
		trim_marked(tree);
		drop_collected_mounts(root_mnt);
skip_it:
		audit_put_tree(tree);
		mutex_lock(&audit_filter_mutex);
	}
	list_del(&cursor);
	mutex_unlock(&audit_filter_mutex);
}

// Extends the trees that contain old to the mounts at new_. The first loop tags and the second
// settles the tags: it clears the bits on success and trims the marked nodes on failure.
extern "C" int audit_tag_tree(char *old, char *new_)
{
	struct list_head cursor, barrier;
	int failed = 0;
	struct path path1, path2;
	struct vfsmount *tagged;
	int err;

	err = kern_path(new_, 0, &path2);
	if (err)
		return err;
	tagged = collect_mounts(&path2);
	path_put(&path2);
	if (IS_ERR(tagged))
		return (int)PTR_ERR(tagged);

	err = kern_path(old, 0, &path1);
	if (err) {
		drop_collected_mounts(tagged);
		return err;
	}

	mutex_lock(&audit_filter_mutex);
	// The barrier parts the fully tagged trees, in front of it, from the rest. With T1 and T2
	// listed and only T2 containing old, the order ends as T2, barrier, T1, cursor.
	list_add(&barrier, &tree_list);
	list_add(&cursor, &barrier);

	while (cursor.next != &tree_list) {
		struct audit_tree *tree = list_entry(cursor.next, struct audit_tree, list);
		int good_one = 0;

		get_tree(tree);
		list_del(&cursor);
		list_add(&cursor, &tree->list);
		mutex_unlock(&audit_filter_mutex);

		err = kern_path(tree->pathname, 0, &path2);
		if (!err) {
			// Asks whether old lies under the tree's path, not the reverse: a tree at /a is
			// extended for old at /a/b, a tree at /a/b/c is not.
			good_one = path_is_under(&path1, &path2);
			path_put(&path2);
		}
		if (!good_one) {
			audit_put_tree(tree);
			mutex_lock(&audit_filter_mutex);
			continue;
		}

		failed = iterate_mounts(tag_mount, tree, tagged);
		if (failed) {
			audit_put_tree(tree);
			mutex_lock(&audit_filter_mutex);
			break;
		}

		mutex_lock(&audit_filter_mutex);
		spin_lock(&hash_lock);
		// A goner may already be on prune_list or a task's list and must not be pulled back into
		// tree_list.
		if (!tree->goner) {
			list_del(&tree->list);
			list_add(&tree->list, &tree_list);
		}
		spin_unlock(&hash_lock);
		audit_put_tree(tree);
	}

	while (barrier.prev != &tree_list) {
		struct audit_tree *tree = list_entry(barrier.prev, struct audit_tree, list);

		get_tree(tree);
		list_del(&tree->list);
		// Moving the tree behind the barrier first makes the loop end, and lets the mutex be
		// dropped while this tree is settled.
		list_add(&tree->list, &barrier);
		mutex_unlock(&audit_filter_mutex);

		if (!failed) {
			struct audit_node *node;
			spin_lock(&hash_lock);
			list_for_each_entry(node, &tree->chunks, list)
				node->index &= ~NODE_MARKED;
			spin_unlock(&hash_lock);
		} else {
			trim_marked(tree);
		}

		audit_put_tree(tree);
		mutex_lock(&audit_filter_mutex);
	}
	list_del(&barrier);
	list_del(&cursor);
	mutex_unlock(&audit_filter_mutex);
	path_put(&path1);
	drop_collected_mounts(tagged);
	return failed;
}

// Finishes the trees evict_chunk postponed. It takes audit_cmd_mutex itself, so the caller must
// hold neither that nor audit_filter_mutex.
extern "C" void audit_kill_trees(struct list_head *list)
{
	mutex_lock(&audit_cmd_mutex);
	mutex_lock(&audit_filter_mutex);
	while (!list_empty(list)) {
		struct audit_tree *victim = list_entry(list->next, struct audit_tree, list);
		kill_rules(victim);
		list_del_init(&victim->list);
		mutex_unlock(&audit_filter_mutex);
		prune_one(victim);
		mutex_lock(&audit_filter_mutex);
	}
	mutex_unlock(&audit_filter_mutex);
	mutex_unlock(&audit_cmd_mutex);
}
