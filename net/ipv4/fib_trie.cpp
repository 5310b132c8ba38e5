/*
 * The FIB trie: every IPv4 routing table is a binary trie keyed by the
 * destination prefix in host byte order, with path compression (a node
 * records the bit position of its child index and the key bits above it).
 * Leaves hold the route entries (fib_alias) of one key, longest prefix
 * first. Lookups run under RCU without locks and backtrack to shorter
 * prefixes through the nodes whose suffix length says one lies below;
 * changes are made by one writer under the rtnl lock and freed after a
 * grace period.
 */
#include <net/ip_fib.h>
#include <net/ip.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/trace_events_fib.h>

// Answers longest-prefix lookups on IPv4 routing tables while a single writer changes them. An
// insert locates the key's parent with fib_find_node, places the entry in its leaf and resizes the
// nodes on the way up to the root slot; delete and flush take the same route back through
// fib_remove_alias. Readers run alongside, so a new node is filled in first, then published with a
// release store, and the old one waits for a grace period. The suffix length slen joins both
// sides: writers keep it current, lookups use it to avoid pointless backtracking. Dumps and the
// /proc/net readers walk the same tries.
DEFINE_TRACE(fib_table_lookup);
DEFINE_TRACE(fib_table_lookup_nh);

namespace {

/* Publishing stores and the list steps the trie needs beyond the shared list helpers. */
template <typename T>
inline void smp_store_release(T **p, T *v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// n is complete before the release store links it, so a reader sees either the old chain or n
// followed by next. Readers go forward through next alone, which lets next->pprev be corrected
// last.
inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	next->pprev = &n->next;
}

inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	if (n->next)
		n->next->pprev = &n->next;
}

// Both tests are needed: the last of several entries has no next either, and the first of several
// also has pprev at the list head.
inline bool hlist_is_singular_node(struct hlist_node *n, struct hlist_head *h)
{
	return !n->next && n->pprev == &h->first;
}

// Begins at pos itself instead of the list head, to go on from the entry fib_find_alias returned.
// pos is null after the loop if the list ran out, and fib_table_insert relies on that when
// appending.
#define hlist_for_each_entry_from(pos, member) \
	for (; pos; pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

typedef unsigned int t_key;
constexpr unsigned int KEYLENGTH = 32;

// One type serves as leaf, inner node and root slot. A leaf has pos 0 and bits 0, an inner node
// has bits of at least 1, and the root slot has pos 32. An inner node with pos 8 and bits 3 picks
// the child by key bits 8 to 10 and holds the bits from 11 up in key.
struct key_vector {
	t_key key;
	unsigned char pos;
	unsigned char bits;
	// The longest suffix (32 minus the prefix length) in a leaf, or below an inner node, where pos
	// is the floor. A leaf with a /24 and a /16 entry has 16.
	unsigned char slen;
	struct hlist_head leaf;           /* a leaf's route entries */
	struct key_vector **tnode;        /* a node's 2^bits child slots */
};

// The header around the key_vector of leaves and inner nodes. rcu has two uses one after the
// other: the free link while a node is being built or replaced, then the callback head once
// call_rcu gets it.
struct tnode {
	struct callback_head rcu;
	// put_child keeps this count and the next in step with the slots, so the resize decisions need
	// no scan of the children.
	u32 empty_children;
	u32 full_children;
	struct key_vector *parent;
	struct key_vector kv;
	/* a node's child slots follow */
};

/* What lookups and resizes of one table met, per processor (plain increments on the local one). */
struct trie_use_stats {
	unsigned int gets;
	unsigned int backtrack;
	unsigned int semantic_match_passed;
	unsigned int semantic_match_miss;
	unsigned int null_node_hit;
	unsigned int resize_node_skipped;
};

// The root slot acts as a node with pos 32 and bits 0: any key has index 0 in it, and climbing
// loops stop there. Its tnode pointer refers to the root field below, which makes it a one-slot
// array.
struct trie {
	struct key_vector kv;     /* the root slot */
	struct key_vector *root;  /* its single child */
	struct trie_use_stats *stats;
};

#define TRIE_STAT_INC(t, field) this_cpu_inc((t)->stats->field)

constexpr size_t TNODE_SIZE(unsigned int bits)
{
	return sizeof(struct tnode) + (sizeof(struct key_vector *) << bits);
}

struct kmem_cache *fn_alias_kmem;
struct kmem_cache *trie_leaf_kmem;

// Valid for a kv embedded in a struct tnode. The kv in struct trie has no such header, so code
// that may hold the root slot has to test IS_TRIE before touching parent or the counters.
inline struct tnode *tn_info(struct key_vector *kv)
{
	return container_of(kv, struct tnode, kv);
}

inline bool IS_TRIE(const struct key_vector *n)
{
	return n->pos >= KEYLENGTH;
}
inline bool IS_TNODE(const struct key_vector *n)
{
	return n->bits != 0;
}
inline bool IS_LEAF(const struct key_vector *n)
{
	return n->bits == 0;
}

inline struct key_vector *node_parent(struct key_vector *n)
{
	return tn_info(n)->parent;
}
inline struct key_vector *node_parent_rcu(struct key_vector *n)
{
	return READ_ONCE(tn_info(n)->parent);
}
inline void node_set_parent(struct key_vector *n, struct key_vector *tp)
{
	// n may be null: collapse passes on whatever child it found, and an empty node has none.
	if (n)
		WRITE_ONCE(tn_info(n)->parent, tp);
}

inline unsigned long child_length(const struct key_vector *tn)
{
	// Gives 8 for bits 3, and 1 for bits 0, because the root slot has one child.
	return (1UL << tn->bits) & ~1UL ? (1UL << tn->bits) : 1UL;
}

/* The child index of key in kv (0 for the root slot). */
inline unsigned long get_cindex(t_key key, const struct key_vector *kv)
{
	// The XOR keeps the bits above the index, so a result of 2^bits or more tells the caller that
	// key differs in bits the node skips. With node key 0x0A000000, pos 16 and bits 1, key
	// 0x0A010000 gives 1 and 0x0B000000 gives 256. The 64-bit type makes the root slot's shift by
	// 32 well defined.
	return (unsigned long)((u64)(key ^ kv->key) >> kv->pos);
}

inline struct key_vector *get_child(struct key_vector *tn, unsigned long i)
{
	return tn->tnode[i];
}
inline struct key_vector *get_child_rcu(struct key_vector *tn, unsigned long i)
{
	return READ_ONCE(tn->tnode[i]);
}

void __alias_free_mem(struct callback_head *head)
{
	struct fib_alias *fa = container_of(head, struct fib_alias, rcu);

	kmem_cache_free(fn_alias_kmem, fa);
}

inline void alias_free_mem_rcu(struct fib_alias *fa)
{
	call_rcu(&fa->rcu, __alias_free_mem);
}

void __node_free_rcu(struct callback_head *head)
{
	struct tnode *n = container_of(head, struct tnode, rcu);

	// Has to mirror the allocation: leaves come from the slab cache, inner nodes from kzalloc up
	// to one page and from vzalloc above that. bits must therefore stay unchanged until this runs.
	if (!n->kv.bits)
		kmem_cache_free(trie_leaf_kmem, n);
	else if (TNODE_SIZE(n->kv.bits) <= PAGE_SIZE)
		kfree(n);
	else
		vfree(n);
}

inline void node_free(struct key_vector *n)
{
	call_rcu(&tn_info(n)->rcu, __node_free_rcu);
}

// The leaf is still private, so a plain list insert is enough. Its parent is left for
// fib_insert_node to set before the leaf is published.
struct key_vector *leaf_new(t_key key, struct fib_alias *fa)
{
	struct tnode *kv = static_cast<struct tnode *>(kmem_cache_zalloc(trie_leaf_kmem, GFP_KERNEL));

	if (!kv)
		return nullptr;
	struct key_vector *l = &kv->kv;

	l->key = key;
	l->pos = 0;
	l->bits = 0;
	l->slen = fa->fa_slen;
	INIT_HLIST_HEAD(&l->leaf);
	hlist_add_head(&fa->fa_list, &l->leaf);
	return l;
}

// Allocates with GFP_KERNEL and may sleep, as may everything that resizes. The node comes back
// with all slots empty and no parent.
struct key_vector *tnode_new(t_key key, int pos, int bits)
{
	unsigned int shift = (unsigned int)(pos + bits);
	size_t sz = TNODE_SIZE((unsigned int)bits);
	struct tnode *tnode;

	BUG_ON(!bits || shift > KEYLENGTH);
	// With 4 KiB pages and 8-byte pointers, 8 bits take 2048 bytes plus the header and come from
	// kzalloc; 9 bits take 4096 plus the header and go to vzalloc.
	if (sz <= PAGE_SIZE)
		tnode = static_cast<struct tnode *>(kzalloc(sz, GFP_KERNEL));
	else
		tnode = static_cast<struct tnode *>(vzalloc(sz));
	if (!tnode)
		return nullptr;
	tnode->empty_children = 1U << bits;
	struct key_vector *tn = &tnode->kv;

	// Clears the index bits and all below them. Key 0x0A010000 with pos 16 and bits 1 has shift 17
	// and becomes 0x0A000000. A 32-bit value must not be shifted by 32, so a node that reaches the
	// top bit gets key 0 directly.
	tn->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
	tn->pos = (unsigned char)pos;
	tn->bits = (unsigned char)bits;
	// The floor value says that no child holds a prefix short enough to backtrack to; put_child
	// raises it as children arrive.
	tn->slen = (unsigned char)pos;
	tn->tnode = reinterpret_cast<struct key_vector **>(tnode + 1);
	return tn;
}

/* A child with no skipped bits that is itself a node. */
inline bool tnode_full(struct key_vector *tn, struct key_vector *n)
{
	// Under a node with pos 8, a child with pos 5 and bits 3 is full because 5 + 3 = 8. With bits
	// 2 it would skip bit 7 and not count.
	return n && ((n->pos + n->bits) == tn->pos) && IS_TNODE(n);
}

// Takes inner nodes, since it updates the counters in the tnode header; put_child_root is the way
// in when the parent may be the root slot. A null n clears the slot.
void put_child(struct key_vector *tn, unsigned long i, struct key_vector *n)
{
	struct key_vector *chi = get_child(tn, i);
	bool isfull, wasfull;

	BUG_ON(i >= child_length(tn));
	if (!n && chi)
		tn_info(tn)->empty_children++;
	else if (n && !chi)
		tn_info(tn)->empty_children--;
	wasfull = tnode_full(tn, chi);
	isfull = tnode_full(tn, n);
	if (wasfull && !isfull)
		tn_info(tn)->full_children--;
	else if (!wasfull && isfull)
		tn_info(tn)->full_children++;
	// slen is raised here and not lowered. After a removal it may stay too high until
	// node_pull_suffix runs, which costs lookups a wasted step but hides no route.
	if (n && tn->slen < n->slen)
		tn->slen = n->slen;
	// The release store orders n's own fields before the pointer, so a reader that follows the
	// slot finds an initialised node.
	smp_store_release(&tn->tnode[i], n);
}

inline void put_child_root(struct key_vector *tp, t_key key, struct key_vector *n)
{
	if (IS_TRIE(tp))
		smp_store_release(&tp->tnode[0], n);
	else
		put_child(tp, get_cindex(key, tp), n);
}

/*
 * Nodes taken out of a live trie wait for a grace period; the sizes of the
 * inner nodes freed are summed, and past 128 pages the writer waits for one
 * grace period so that deferred frees cannot pile up. Changed by the one
 * writer (rtnl lock).
 */
constinit size_t tnode_free_size;

/*
 * A node being replaced keeps on its own free link the nodes that go with
 * it, and a new node the inner nodes built for it (which its old children
 * are moved into).
 */
inline void tnode_free_init(struct key_vector *tn)
{
	// Cuts links left from the node's own construction or from an attempt that ran out of memory.
	// They lead to nodes that are live by now, and tnode_free would free those too.
	tn_info(tn)->rcu.next = nullptr;
}

inline void tnode_free_append(struct key_vector *tn, struct key_vector *n)
{
	tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
	tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

/* tn and every node on its free link, after a grace period. */
void tnode_free(struct key_vector *tn)
{
	struct callback_head *head = &tn_info(tn)->rcu;

	while (head) {
		// Read before node_free, because call_rcu reuses this same callback_head and overwrites
		// the link.
		struct callback_head *next = head->next;
		struct tnode *node = container_of(head, struct tnode, rcu);

		tnode_free_size += TNODE_SIZE(node->kv.bits);
		node_free(&node->kv);
		head = next;
	}
	// synchronize_rcu sleeps and waits for all readers, so the writer must not be inside an RCU
	// read section itself. With 4 KiB pages the limit is 512 KiB.
	if (tnode_free_size >= PAGE_SIZE * 128) {
		tnode_free_size = 0;
		synchronize_rcu();
	}
}

/* The trie whose root slot is above n. */
struct trie *trie_of(struct key_vector *n)
{
	// resize is handed nodes and not the trie, so reaching the counters means climbing to the root
	// slot.
	while (!IS_TRIE(n))
		n = node_parent(n);
	return container_of(n, struct trie, kv);
}

struct key_vector *resize(struct key_vector *tn);

/* Children moved into tn (and into the nodes built for it) learn their new parent. */
void update_children(struct key_vector *tn)
{
	// The parent field tells the two cases apart: inflate and halve set it on the nodes they
	// built, while children that were merely moved still name the old node.
	for (unsigned long i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		if (!inode)
			continue;
		/* A node built for tn: its children were the old node's grandchildren. */
		if (IS_TNODE(inode) && node_parent(inode) == tn)
			update_children(inode);
		else
			node_set_parent(inode, tn);
	}
}

/* tn takes old's place; old and what went with it are freed; tn's full children are balanced in turn. */
struct key_vector *replace(struct key_vector *oldtnode, struct key_vector *tn)
{
	struct key_vector *tp = node_parent(oldtnode);

	// The parent is set before the node is published. Until update_children has run, a reader
	// climbing from a moved child still reaches the old node, which stays intact for a grace
	// period and leads to the same parent. The old node must therefore be given up last.
	tn_info(tn)->parent = tp;
	put_child_root(tp, tn->key, tn);
	update_children(tn);
	tnode_free(oldtnode);
	for (unsigned long i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		// resize returns the node above inode's place, which is tn again, so the loop continues in
		// the same node.
		if (tnode_full(tn, inode))
			tn = resize(inode);
	}
	return tp;
}

/* old with one index bit more: its full children are split into the new slots. NULL without memory. */
struct key_vector *inflate(struct key_vector *oldtnode)
{
	struct key_vector *tn;
	t_key m;

	pr_debug("In inflate\n");
	// The index grows downward by one bit: pos 8 with bits 3 becomes pos 7 with bits 4, and old
	// slot i becomes slots 2i and 2i + 1. pos must not be 0, which should_inflate checks.
	tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);
	// The key bit that moves from the full children's index into tn's; it is set in node1's key
	// and clear in node0's.
	m = 1U << tn->pos;
	for (unsigned long i = child_length(oldtnode); i;) {
		struct key_vector *inode = get_child(oldtnode, --i);
		struct key_vector *node0, *node1;

		if (!inode)
			continue;
		/* A leaf, or a node with skipped bits, keeps its place by its key. */
		if (!tnode_full(oldtnode, inode)) {
			// inode's parent field is left naming the old node, so concurrent walks carry on there
			// until replace publishes tn.
			put_child(tn, get_cindex(inode->key, tn), inode);
			continue;
		}
		/* A full child goes; its children take two slots of the new node. */
		tnode_free_append(oldtnode, inode);
		// A child with a single index bit has nothing left to choose by once that bit moves up, so
		// its two children go straight into tn.
		if (inode->bits == 1) {
			put_child(tn, 2 * i + 1, get_child(inode, 1));
			put_child(tn, 2 * i, get_child(inode, 0));
			continue;
		}
		// A child with pos 5 and bits 3 becomes two nodes with pos 5 and bits 2: its slots 4 to 7
		// go to node1 and slots 0 to 3 to node0.
		node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
		if (!node1)
			goto nomem;
		node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
		// node1 is linked to tn before node0 is checked, so that the nomem path frees it along
		// with tn.
		tnode_free_append(tn, node1);
		if (!node0)
			goto nomem;
		tnode_free_append(tn, node0);
		// Moves two slots of each half per round. inode has at least 2 bits here, so half its slot
		// count is even and j ends at exactly 0.
		for (unsigned long k = child_length(inode), j = k / 2; j;) {
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
		}
		tn_info(node1)->parent = tn;
		tn_info(node0)->parent = tn;
		put_child(tn, 2 * i + 1, node1);
		put_child(tn, 2 * i, node0);
	}
	return replace(oldtnode, tn);
nomem:
	/* Nothing of the new node was published: it goes with the nodes built for it. */
	tnode_free(tn);
	// The old node is still linked and unchanged, so the caller can keep using it.
	return nullptr;
}

/* old with one index bit less: pairs of children share a new one-bit node. NULL without memory. */
struct key_vector *halve(struct key_vector *oldtnode)
{
	struct key_vector *tn;

	pr_debug("In halve\n");
	// The inverse of inflate: pos 8 with bits 3 becomes pos 9 with bits 2, and old slots 2i and 2i
	// + 1 meet in slot i.
	tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);
	for (unsigned long i = child_length(oldtnode); i;) {
		struct key_vector *node1 = get_child(oldtnode, --i);
		struct key_vector *node0 = get_child(oldtnode, --i);
		struct key_vector *inode;

		// A lone child needs no node in between and moves up as it is; an empty pair leaves the
		// slot null. i has been lowered twice and is the even index, so slots 6 and 7 both lead to
		// 3.
		if (!node1 || !node0) {
			put_child(tn, i / 2, node1 ? node1 : node0);
			continue;
		}
		// Takes over the bit the old node gives up. With the old pos and one bit it reaches
		// exactly up to tn's pos and counts as a full child.
		inode = tnode_new(node0->key, oldtnode->pos, 1);
		if (!inode) {
			tnode_free(tn);
			return nullptr;
		}
		tnode_free_append(tn, inode);
		put_child(inode, 1, node1);
		put_child(inode, 0, node0);
		tn_info(inode)->parent = tn;
		put_child(tn, i / 2, inode);
	}
	return replace(oldtnode, tn);
}

/* A node left with fewer than two children gives its place to the child it has. */
struct key_vector *collapse(struct key_vector *oldtnode)
{
	struct key_vector *n = nullptr, *tp;
	unsigned long i;

	// Stops at the first child found from the top, as resize calls this with at most one left.
	// With none, n stays null and the parent's slot is cleared.
	for (i = child_length(oldtnode); !n && i;)
		n = get_child(oldtnode, --i);
	tp = node_parent(oldtnode);
	put_child_root(tp, oldtnode->key, n);
	node_set_parent(n, tp);
	// Readers still inside the old node can finish there, and its parent pointer still leads them
	// up.
	node_free(oldtnode);
	return tp;
}

/* Doubled once its used slots (full children twice) reach half its size, or 30 % for the top node. */
bool should_inflate(struct key_vector *tp, struct key_vector *tn)
{
	// Doubling splits a full child in two, so non-empty plus full children estimates the slots
	// used afterwards, and 50 * used / size is the doubled node's fill in percent. With 4 slots, 3
	// in use and 1 of these full, used is 4 and 200 >= 200 doubles it. Under the root slot 3 would
	// do (150 >= 120). pos 0 leaves no key bit to add.
	unsigned long used = child_length(tn);
	unsigned long threshold = used * (IS_TRIE(tp) ? 30 : 50);

	used -= tn_info(tn)->empty_children;
	used += tn_info(tn)->full_children;
	return used > 1 && tn->pos && 50 * used >= threshold;
}

/* Halved once fewer than a quarter of its slots are used, or 15 % for the top node. */
bool should_halve(struct key_vector *tp, struct key_vector *tn)
{
	// With 16 slots the bar is 400: 3 used slots (300) halve the node, 4 do not. As the top node
	// the bar is 240, so 2 halve it and 3 do not. A single used slot is left to should_collapse.
	unsigned long used = child_length(tn);
	unsigned long threshold = used * (IS_TRIE(tp) ? 15 : 25);

	used -= tn_info(tn)->empty_children;
	return used > 1 && tn->bits > 1 && 100 * used < threshold;
}

bool should_collapse(struct key_vector *tn)
{
	unsigned long used = child_length(tn) - tn_info(tn)->empty_children;

	/* A 32-bit node's count of empty slots wrapped when every slot is used. */
	if (tn->bits == KEYLENGTH && tn_info(tn)->full_children)
		used -= 0xFFFFFFFFUL;
	return used < 2;
}

constexpr int MAX_WORK = 10;

/* tn doubled or halved (at most ten steps) or collapsed as its use asks: the node now above its place. */
struct key_vector *resize(struct key_vector *tn)
{
	struct key_vector *tp = node_parent(tn);
	// The index stays right throughout, because each replacement lands in the same slot of the
	// same parent.
	unsigned long cindex = get_cindex(tn->key, tp);
	int max_work = MAX_WORK;

	BUG_ON(get_child(tp, cindex) != tn);
	pr_debug("In tnode_resize %p inflate_threshold=%d threshold=%d\n", tn, 50, 25);
	while (should_inflate(tp, tn) && max_work) {
		tp = inflate(tn);
		if (!tp) {
			// A failed inflate leaves tn in place, so the trie works on with a less suitable node
			// size and the skipped step is counted.
			TRIE_STAT_INC(trie_of(node_parent(tn)), resize_node_skipped);
			break;
		}
		max_work--;
		tn = get_child(tp, cindex);
	}
	// Read again, since a failed inflate has set tp to null.
	tp = node_parent(tn);
	/* A doubled node is not halved in the same pass. */
	if (max_work != MAX_WORK)
		return tp;
	while (should_halve(tp, tn) && max_work) {
		tp = halve(tn);
		if (!tp) {
			TRIE_STAT_INC(trie_of(node_parent(tn)), resize_node_skipped);
			break;
		}
		max_work--;
		tn = get_child(tp, cindex);
	}
	if (should_collapse(tn))
		return collapse(tn);
	return node_parent(tn);
}

void trie_rebalance(struct key_vector *tn)
{
	// resize returns the node above, so each round climbs one level. The climb goes all the way up
	// because a changed node can alter the full and empty counts its parent is judged by.
	while (!IS_TRIE(tn))
		tn = resize(tn);
}

// Recomputes slen from the children, with pos as the floor for a node that has none with a longer
// suffix.
unsigned char update_suffix(struct key_vector *tn)
{
	unsigned char slen = tn->pos;

	for (unsigned long i = 0; i < child_length(tn); i++) {
		struct key_vector *n = get_child(tn, i);

		if (n && n->slen > slen)
			slen = n->slen;
	}
	tn->slen = slen;
	return slen;
}

void node_pull_suffix(struct key_vector *tn, unsigned char slen)
{
	unsigned char node_slen = tn->slen;

	// Climbs for as long as recomputing makes a node's slen smaller. Once a node keeps its value,
	// those above cannot change either; a node whose slen is not above the caller's needs no
	// rescan. The root slot ends the climb, as its slen equals its pos.
	while ((node_slen > tn->pos) && (node_slen > slen)) {
		slen = update_suffix(tn);
		if (node_slen == slen)
			break;
		tn = node_parent(tn);
		node_slen = tn->slen;
	}
}

void node_push_suffix(struct key_vector *tn, unsigned char slen)
{
	// The root slot's slen is 32, the longest suffix there is, so the loop ends there at the
	// latest.
	while (tn->slen < slen) {
		tn->slen = slen;
		tn = node_parent(tn);
	}
}

/* The leaf of key, or NULL; *tp is the node under which key belongs. */
struct key_vector *fib_find_node(struct trie *t, struct key_vector **tp, u32 key)
{
	struct key_vector *pn, *n = &t->kv;
	unsigned long index = 0;

	do {
		// The caller gets a parent in every case. If the result is null, the slot for key in it is
		// either empty or holds a child that differs from key in its skipped bits, and
		// fib_insert_node tells these apart.
		pn = n;
		n = get_child_rcu(n, index);
		if (!n)
			break;
		index = get_cindex(key, n);
		// A leaf has pos 0 and bits 0, so its index is the XOR of the two whole keys and anything
		// but an exact match ends here.
		if (index >> n->bits) {
			n = nullptr;
			break;
		}
	} while (IS_TNODE(n));
	*tp = pn;
	return n;
}

struct fib_alias *fib_find_alias(struct hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id)
{
	struct fib_alias *fa;

	if (!fah)
		return nullptr;
	// Relies on the list order: suffix length ascending, table id descending, tos descending,
	// priority ascending. The result is the first entry of this prefix and table with the same tos
	// and a priority of at least prio, or else with a smaller tos. It is thus a match or the entry
	// to insert in front of, and callers must check which. Null means there is neither.
	hlist_for_each_entry(fa, fah, fa_list) {
		if (fa->fa_slen < slen)
			continue;
		if (fa->fa_slen != slen)
			break;
		if (fa->tb_id > tb_id)
			continue;
		if (fa->tb_id != tb_id)
			break;
		if (fa->fa_tos > tos)
			continue;
		if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
			return fa;
	}
	return nullptr;
}

int fib_insert_node(struct trie *t, struct key_vector *tp, struct fib_alias *newf, t_key key)
{
	struct key_vector *n, *l;

	(void)t;
	l = leaf_new(key, newf);
	if (!l)
		return -ENOMEM;
	// fib_find_node stopped above this slot, so a child still in it disagrees with key in its
	// skipped bits and needs a branching node above it.
	n = get_child(tp, get_cindex(key, tp));
	if (n) {
		// Branches at the highest bit in which the keys differ. 0x0A000000 and 0x0A010000 give an
		// XOR of 0x00010000, so pos is 16. The keys cannot be equal here, which __builtin_clz
		// requires.
		struct key_vector *tn = tnode_new(key, 31 - __builtin_clz(key ^ n->key), 1);

		if (!tn) {
			// newf stays with the caller, who frees it on error.
			node_free(l);
			return -ENOMEM;
		}
		tn_info(tn)->parent = tp;
		// The existing child gets the slot opposite key's; the new leaf fills the other one below.
		put_child(tn, get_cindex(key, tn) ^ 1, n);
		put_child_root(tp, key, tn);
		node_set_parent(n, tn);
		tp = tn;
	}
	// Without this the nodes above would claim that no such short prefix lies below, and lookups
	// would not come back for the new entry. It is done before the leaf is linked.
	node_push_suffix(tp, newf->fa_slen);
	tn_info(l)->parent = tp;
	put_child_root(tp, key, l);
	trie_rebalance(tp);
	return 0;
}

int fib_insert_alias(struct trie *t, struct key_vector *tp, struct key_vector *l, struct fib_alias *newf,
		     struct fib_alias *fa, t_key key)
{
	// tp and l must come from fib_find_node for this key with no change to the trie since, because
	// a rebalance can replace tp.
	if (!l)
		return fib_insert_node(t, tp, newf, key);
	if (fa) {
		hlist_add_before_rcu(&newf->fa_list, &fa->fa_list);
	} else {
		struct fib_alias *last;

		// Finds the last entry newf must follow: those with a shorter suffix, and those with the
		// same suffix and a table id at least as high. The loop stops at the first entry that
		// belongs after newf.
		hlist_for_each_entry(last, &l->leaf, fa_list) {
			if (newf->fa_slen < last->fa_slen)
				break;
			if ((newf->fa_slen == last->fa_slen) && (newf->tb_id > last->tb_id))
				break;
			fa = last;
		}
		if (fa)
			hlist_add_behind_rcu(&newf->fa_list, &fa->fa_list);
		else
			hlist_add_head_rcu(&newf->fa_list, &l->leaf);
	}
	// Happens when newf became the list's last entry with a longer suffix than any before.
	if (l->slen < newf->fa_slen) {
		l->slen = newf->fa_slen;
		node_push_suffix(tp, newf->fa_slen);
	}
	return 0;
}

void fib_remove_alias(struct key_vector *tp, struct key_vector *l, struct fib_alias *old)
{
	// fa is computed from pprev and is a real entry only if old had a predecessor. It is read
	// further down only when the list is not empty and old was its last entry, which guarantees
	// one.
	struct hlist_node **pprev = old->fa_list.pprev;
	struct fib_alias *fa = hlist_entry(pprev, struct fib_alias, fa_list.next);

	hlist_del_rcu(&old->fa_list);
	if (hlist_empty(&l->leaf)) {
		// If the parent's slen is larger than the leaf's, some other child sets it and losing this
		// leaf changes nothing.
		const bool longest = tp->slen == l->slen;

		/*
		 * The slot is cleared first: the suffix lengths above are
		 * recomputed from the children that stay (with the leaf still
		 * in place they would keep its length, and lookups would go on
		 * backtracking through nodes with nothing shorter below).
		 */
		put_child_root(tp, l->key, nullptr);
		if (longest)
			node_pull_suffix(tp, tp->pos);
		node_free(l);
		trie_rebalance(tp);
		return;
	}
	/* Only the list's last entry decides the leaf's suffix length. */
	if (*pprev)
		return;
	l->slen = fa->fa_slen;
	node_pull_suffix(tp, fa->fa_slen);
}

constinit BLOCKING_NOTIFIER_HEAD(fib_chain);

int call_fib_entry_notifiers(struct net *net, enum fib_event_type event_type, u32 dst, int dst_len,
			     struct fib_info *fi, u8 tos, u8 type, u32 tb_id, u32 nlflags)
{
	// The event lives on the stack for the length of the call; call_fib_notifiers fills in the
	// namespace.
	struct fib_entry_notifier_info info = { {}, dst, dst_len, fi, tos, type, tb_id, nlflags };

	return call_fib_notifiers(net, event_type, &info.info);
}

struct trie *table_trie(struct fib_table *tb)
{
	return reinterpret_cast<struct trie *>(tb->tb_data);
}

// Returns the leaf with the smallest key not below key. *tn is where the search starts and then
// the node it ended in, so a later call can go on from there if the trie has not changed. Callers
// pass the last key plus 1 and must stop when that wraps to 0, or the walk would begin again.
struct key_vector *leaf_walk_rcu(struct key_vector **tn, t_key key)
{
	struct key_vector *pn, *n = *tn;
	unsigned long cindex;

	/* Descend to the leaf at or after key. */
	do {
		pn = n;
		// If key is not above the node's own key, everything below the node qualifies and the
		// search starts at slot 0.
		cindex = (key > pn->key) ? get_cindex(key, pn) : 0;
		if (cindex >> pn->bits)
			break;
		n = get_child_rcu(pn, cindex++);
		if (!n)
			break;
		if (IS_LEAF(n) && (n->key >= key))
			goto found;
	} while (IS_TNODE(n));

	/* Then walk forward, climbing when a node's slots run out. */
	while (!IS_TRIE(pn)) {
		// Also reached straight from the descent when key lies beyond this node's range; its index
		// is then past the last slot. The search goes on in the parent, one slot after this node.
		if (cindex >= (1UL << pn->bits)) {
			t_key pkey = pn->key;

			pn = node_parent_rcu(pn);
			cindex = get_cindex(pkey, pn) + 1;
			continue;
		}
		n = get_child_rcu(pn, cindex++);
		if (!n)
			continue;
		// key need not be compared again, as the slots after the one tried hold larger keys.
		if (IS_LEAF(n))
			goto found;
		pn = n;
		cindex = 0;
	}
	*tn = pn;
	return nullptr;
found:
	*tn = pn;
	return n;
}

/*
 * Removes the entries pred picks from tb's trie, without releasing their
 * records or telling anyone: they are copies of entries another table
 * keeps (the trie they came from, or the one they moved to, owns them).
 */
template <typename Pred>
void trie_drop_entries(struct fib_table *tb, Pred pred)
{
	struct trie *t = table_trie(tb);
	t_key key = 0;

	for (;;) {
		// Every round starts at the root slot, because the last removal may have replaced or freed
		// the nodes walked before.
		struct key_vector *tp = &t->kv, *ptp;
		struct key_vector *l = leaf_walk_rcu(&tp, key);
		struct fib_alias *fa;
		struct hlist_node *tmp;

		if (!l)
			break;
		t_key next = l->key + 1;

		fib_find_node(t, &ptp, l->key);
		hlist_for_each_entry_safe(fa, tmp, &l->leaf, fa_list) {
			if (!pred(fa))
				continue;
			// Asked before the removal: without its last entry the leaf is given up as well, and
			// its list must not be followed further.
			bool last = hlist_is_singular_node(&fa->fa_list, &l->leaf);

			fib_remove_alias(ptp, l, fa);
			alias_free_mem_rcu(fa);
			if (last)
				break;
		}
		// 0xFFFFFFFF plus 1 wraps to 0, so that was the last possible key.
		if (!next)
			break;
		key = next;
	}
}

} // namespace


/* Every listener of the chain in order, in the caller's (sleepable) context. */
int call_fib_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	// Set here, so callers can leave the namespace out of the info they build.
	info->net = net;
	return blocking_notifier_call_chain(&fib_chain, (unsigned long)event_type, info);
}

int register_fib_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&fib_chain, nb);
}
EXPORT_SYMBOL(register_fib_notifier);

int unregister_fib_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&fib_chain, nb);
}
EXPORT_SYMBOL(unregister_fib_notifier);

int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags)
{
	struct trie *t = table_trie(tb);
	const t_key key = __builtin_bswap32(flp->daddr);
	struct key_vector *n, *pn;
	struct key_vector **cptr;
	struct fib_alias *fa;
	unsigned long index;
	t_key cindex;

	pn = &t->kv;
	cindex = 0;
	trace_fib_table_lookup(tb->tb_id, flp);
	n = get_child_rcu(pn, cindex);
	if (!n)
		return -EAGAIN;
	TRIE_STAT_INC(t, gets);

	/* Descend while the key fits the node's index, remembering where shorter prefixes hide. */
	for (;;) {
		index = get_cindex(key, n);
		if (index >> n->bits)
			break;
		if (IS_LEAF(n))
			goto found;
		// A suffix longer than pos means that some prefix below n ends within or above its index
		// bits and may match through another slot. If slen equals pos there is none, and the node
		// remembered earlier remains the one to return to.
		if (n->slen > n->pos) {
			pn = n;
			cindex = (t_key)index;
		}
		n = get_child_rcu(n, index);
		if (unlikely(!n)) {
			TRIE_STAT_INC(t, null_node_hit);
			goto backtrace;
		}
	}

	/* A prefix of the key may still lie down the all-zero side of n. */
	for (;;) {
		cptr = n->tnode;
		// key | -key masks from the lowest set bit up: 0x0A000000 gives 0xFE000000. A difference
		// under that mask rules out every prefix below n, since each of them includes these bits.
		// slen equal to pos means nothing shorter is below; for a leaf, that it holds host entries
		// alone.
		if (unlikely((key ^ n->key) & (n->key | -n->key)) || (n->slen == n->pos))
			goto backtrace;
		if (unlikely(IS_LEAF(n)))
			break;
		// Begins at slot 0, since below here only prefixes whose further bits are zero can still
		// cover the key.
		while ((n = READ_ONCE(*cptr)) == nullptr) {
			TRIE_STAT_INC(t, null_node_hit);
backtrace:
			// At index 0 there is no bit left to clear in this node, so the search moves to the
			// parent and to this node's index there. Reaching the root slot means that no prefix
			// matched.
			while (!cindex) {
				t_key pkey = pn->key;

				if (IS_TRIE(pn))
					return -EAGAIN;
				TRIE_STAT_INC(t, backtrack);
				pn = node_parent_rcu(pn);
				cindex = (t_key)get_cindex(pkey, pn);
			}
			// Clears the lowest set bit to get the next slot a shorter prefix can be in: 6 (binary
			// 110) leads to 4 (100) and then to 0. Slots 5, 3, 2 and 1 cannot hold a prefix of the
			// key and are passed over.
			cindex &= cindex - 1;
			cptr = &pn->tnode[cindex];
		}
	}

found:
	index = key ^ n->key;
	hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;
		int nhsel, err;

		// The difference from the leaf's key must lie within the entry's host bits: a difference
		// of 5 fits a suffix of 8 but not one of 2. The 64-bit type lets a suffix of 32 shift to
		// 0, so a default entry matches any address.
		if ((u64)index >> fa->fa_slen)
			continue;
		// An entry with tos 0 takes any flow.
		if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
			continue;
		if (fi->fib_dead)
			continue;
		// A lower number is a wider scope, so entries wider than the flow asks for are passed
		// over.
		if (fa->fa_info->fib_scope < flp->flowi4_scope)
			continue;
		// Deleting or replacing an entry flushes the route cache if this bit is set. Testing first
		// keeps repeated lookups from writing to a shared cache line.
		if (!(fa->fa_state & FA_S_ACCESSED))
			fa->fa_state |= FA_S_ACCESSED;
		err = fib_props[fa->fa_type].error;
		// A route type with a negative error ends the whole lookup with that code; res is not
		// filled in and no shorter prefix is tried.
		if (unlikely(err < 0)) {
			TRIE_STAT_INC(t, semantic_match_passed);
			return err;
		}
		if (fi->fib_flags & RTNH_FLAG_DEAD)
			continue;
		for (nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
			const struct fib_nh *nh = &fi->fib_nh[nhsel];
			struct in_device *in_dev = nh->nh_dev ? __in_dev_get_rcu(nh->nh_dev) : nullptr;

			if (nh->nh_flags & RTNH_FLAG_DEAD)
				continue;
			if (in_dev && IN_DEV_CONF_GET(in_dev, IGNORE_ROUTES_WITH_LINKDOWN) &&
			    (nh->nh_flags & RTNH_FLAG_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE))
				continue;
			if (!(flp->flowi4_flags & FLOW_F_SKIP_NEXTHOP_OIF)) {
				// A flow without an output interface (0) accepts any next hop.
				if (flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
					continue;
			}
			// Without FIB_LOOKUP_NOREF the caller receives a reference on fi that it has to drop.
			// With the flag, fi may be used only while the caller stays in its RCU read section.
			if (!(fib_flags & FIB_LOOKUP_NOREF))
				atomic_inc(&fi->fib_clntref);
			res->prefixlen = (unsigned char)(KEYLENGTH - fa->fa_slen);
			res->nh_sel = (unsigned char)nhsel;
			res->type = fa->fa_type;
			res->scope = fi->fib_scope;
			res->fi = fi;
			res->table = tb;
			res->fa_head = &n->leaf;
			TRIE_STAT_INC(t, semantic_match_passed);
			trace_fib_table_lookup_nh(nh);
			return err;
		}
	}
	// The leaf covered the key but had no usable entry. pn and cindex still mark the last point to
	// return to, so shorter prefixes get their turn.
	TRIE_STAT_INC(t, semantic_match_miss);
	goto backtrace;
}
EXPORT_SYMBOL(fib_table_lookup);

int fib_table_insert(struct net *net, struct fib_table *tb, struct fib_config *cfg)
{
	struct trie *t = table_trie(tb);
	struct fib_alias *fa, *new_fa;
	struct key_vector *l, *tp;
	// The flags reported in the netlink message, not those requested; an append replaces
	// NLM_F_EXCL.
	u16 nlflags = NLM_F_EXCL;
	struct fib_info *fi;
	u8 plen = cfg->fc_dst_len;
	u8 slen = (u8)(KEYLENGTH - plen);
	u8 tos = cfg->fc_tos;
	u32 key;
	int err;

	if (plen > KEYLENGTH)
		return -EINVAL;
	key = __builtin_bswap32(cfg->fc_dst);
	pr_debug("Insert table=%u %08x/%d\n", tb->tb_id, key, plen);
	// Bits beyond the prefix must be zero: 0x0A010000 with length 8 leaves 0x01000000 and is
	// refused. Length 32 is tested apart, because a 32-bit value must not be shifted by 32.
	if ((plen < KEYLENGTH) && (key << plen))
		return -EINVAL;

	// Gives this function a reference on fi. It passes to the new entry on success and is dropped
	// at out on every other path, including the replace that changes nothing.
	fi = fib_create_info(cfg);
	if (IS_ERR(fi))
		return (int)PTR_ERR(fi);

	l = fib_find_node(t, &tp, key);
	fa = l ? fib_find_alias(&l->leaf, slen, tos, fi->fib_priority, tb->tb_id) : nullptr;

	// fib_find_alias may return just the entry to insert in front of, so tos and priority are
	// compared again.
	if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
		struct fib_alias *fa_first, *fa_match = nullptr;

		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;
		fa_first = fa;
		// Looks through the run of entries with equal prefix, table, tos and priority for an exact
		// duplicate. Without one, fa ends just past the run, or null at the end of the list.
		hlist_for_each_entry_from(fa, fa_list) {
			if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
				break;
			if (fa->fa_info->fib_priority != fi->fib_priority)
				break;
			if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
				fa_match = fa;
				break;
			}
		}

		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			struct fib_info *fi_drop;
			u8 state;

			if (fa_match) {
				// Replacing the first entry of the run with itself succeeds without a change. If
				// the duplicate sits further back, replacing the first would leave two of them, so
				// that is refused.
				err = fa_match == fa_first ? 0 : -EEXIST;
				goto out;
			}
			err = -ENOBUFS;
			new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
			if (!new_fa)
				goto out;
			fa = fa_first;
			fi_drop = fa->fa_info;
			new_fa->fa_tos = fa->fa_tos;
			new_fa->fa_info = fi;
			new_fa->fa_type = cfg->fc_type;
			state = fa->fa_state;
			// The new entry has not been used by a lookup yet, so it starts without the accessed
			// bit; the other state bits carry over.
			new_fa->fa_state = state & ~FA_S_ACCESSED;
			new_fa->fa_slen = fa->fa_slen;
			new_fa->tb_id = tb->tb_id;
			new_fa->fa_default = -1;
			// The new entry takes the old one's place in one step, so lookups see one or the
			// other. The suffix length is the same, so no slen needs updating.
			hlist_replace_rcu(&fa->fa_list, &new_fa->fa_list);
			alias_free_mem_rcu(fa);
			fib_release_info(fi_drop);
			if (state & FA_S_ACCESSED)
				rt_cache_flush(cfg->fc_nlinfo.nl_net);
			call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_ADD, key, plen, fi, new_fa->fa_tos,
						 cfg->fc_type, tb->tb_id, cfg->fc_nlflags);
			rtmsg_fib(RTM_NEWROUTE, __builtin_bswap32(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo,
				  NLM_F_REPLACE);
			return 0;
		}
		// err is still -EEXIST here.
		if (fa_match)
			goto out;
		// An append leaves fa past the run, so the new entry goes behind its equals; otherwise it
		// goes in front of the first of them. If fa is null, fib_insert_alias looks for the
		// position itself.
		if (cfg->fc_nlflags & NLM_F_APPEND)
			nlflags = NLM_F_APPEND;
		else
			fa = fa_first;
	}
	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;

	nlflags |= NLM_F_CREATE;
	err = -ENOBUFS;
	new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));
	if (!new_fa)
		goto out;
	new_fa->fa_info = fi;
	new_fa->fa_tos = tos;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_state = 0;
	new_fa->fa_slen = slen;
	new_fa->tb_id = tb->tb_id;
	new_fa->fa_default = -1;

	err = fib_insert_alias(t, tp, l, new_fa, fa, key);
	if (err)
		goto out_free_new_fa;
	if (!plen)
		tb->tb_num_default++;
	// Unconditional, unlike on replace: a new entry can take over addresses whose cached routes
	// came from other entries.
	rt_cache_flush(cfg->fc_nlinfo.nl_net);
	call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_ADD, key, plen, fi, tos, cfg->fc_type, tb->tb_id,
				 cfg->fc_nlflags);
	rtmsg_fib(RTM_NEWROUTE, __builtin_bswap32(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, nlflags);
	return 0;

out_free_new_fa:
	// An immediate free is enough, since a failed insert never made the entry visible to lookups.
	kmem_cache_free(fn_alias_kmem, new_fa);
out:
	fib_release_info(fi);
	return err;
}
EXPORT_SYMBOL(fib_table_insert);

int fib_table_delete(struct net *net, struct fib_table *tb, struct fib_config *cfg)
{
	struct trie *t = table_trie(tb);
	struct fib_alias *fa, *fa_to_delete;
	struct key_vector *l, *tp;
	u8 plen = cfg->fc_dst_len;
	u8 slen = (u8)(KEYLENGTH - plen);
	u8 tos = cfg->fc_tos;
	u32 key;

	if (plen > KEYLENGTH)
		return -EINVAL;
	key = __builtin_bswap32(cfg->fc_dst);
	if ((plen < KEYLENGTH) && (key << plen))
		return -EINVAL;

	l = fib_find_node(t, &tp, key);
	if (!l)
		return -ESRCH;
	// Priority 0 finds the first entry with this tos whatever its priority. The result may also be
	// one with a smaller tos, which the loop below turns away.
	fa = fib_find_alias(&l->leaf, slen, tos, 0, tb->tb_id);
	if (!fa)
		return -ESRCH;
	pr_debug("Deleting %08x/%d tos=%d t=%p\n", key, plen, tos, t);

	fa_to_delete = nullptr;
	hlist_for_each_entry_from(fa, fa_list) {
		struct fib_info *fi = fa->fa_info;

		if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
			break;
		// A type, preferred source or protocol of 0 and the scope RT_SCOPE_NOWHERE match anything.
		// The first entry that fits is taken, which is the one with the lowest priority value.
		if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fa->fa_info->fib_scope == cfg->fc_scope) &&
		    (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi) == 0) {
			fa_to_delete = fa;
			break;
		}
	}
	if (!fa_to_delete)
		return -ESRCH;

	// Listeners and netlink are told while the entry is still linked and holds its reference on
	// the info.
	call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, key, plen, fa_to_delete->fa_info, tos,
				 cfg->fc_type, tb->tb_id, 0);
	rtmsg_fib(RTM_DELROUTE, __builtin_bswap32(key), fa_to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
	if (!plen)
		tb->tb_num_default--;
	fib_remove_alias(tp, l, fa_to_delete);
	// The entry is off the list but not yet freed, so its state and info can still be read.
	if (fa_to_delete->fa_state & FA_S_ACCESSED)
		rt_cache_flush(cfg->fc_nlinfo.nl_net);
	fib_release_info(fa_to_delete->fa_info);
	alias_free_mem_rcu(fa_to_delete);
	return 0;
}
EXPORT_SYMBOL(fib_table_delete);

// Removes this table's dead entries, or all of its entries with flush_all, and returns how many
// went. Entries of another table in a shared trie are left alone.
int fib_table_flush(struct net *net, struct fib_table *tb, bool flush_all)
{
	struct trie *t = table_trie(tb);
	struct key_vector *l, *tp;
	int found = 0;
	t_key key = 0;

	/* Walk the leaves in key order; a removal may rebuild nodes, so each step starts at the top. */
	for (;;) {
		struct fib_alias *fa;
		struct hlist_node *tmp;

		tp = &t->kv;
		l = leaf_walk_rcu(&tp, key);
		if (!l)
			break;
		t_key next = l->key + 1;
		struct key_vector *ptp;

		fib_find_node(t, &ptp, l->key);
		hlist_for_each_entry_safe(fa, tmp, &l->leaf, fa_list) {
			struct fib_info *fi = fa->fa_info;

			if (!fi || (!flush_all && !(fi->fib_flags & RTNH_FLAG_DEAD)) || fa->tb_id != tb->tb_id)
				continue;
			// Sent before the removal, while the leaf's key and the entry's reference on fi are
			// certain to be there.
			call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, l->key, (int)(KEYLENGTH - fa->fa_slen), fi,
						 fa->fa_tos, fa->fa_type, tb->tb_id, 0);
			// Asked before the removal, which gives up the leaf together with its last entry.
			bool last = hlist_is_singular_node(&fa->fa_list, &l->leaf);

			fib_remove_alias(ptp, l, fa);
			fib_release_info(fi);
			alias_free_mem_rcu(fa);
			found++;
			if (last)
				break;
		}
		if (!next)
			break;
		key = next;
	}
	pr_debug("trie_flush found=%d\n", found);
	return found;
}

int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct trie *t = table_trie(tb);
	struct key_vector *l, *tp = &t->kv;
	/* The dump position: the key of the next leaf and the entry within it. */
	t_key key = (t_key)cb->args[2];
	int count = (int)cb->args[3];

	if (cb->args[4])
		return (int)skb->len;
	while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
		struct fib_alias *fa;
		int i = 0;

		hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
			// Passes over the entries an earlier, interrupted call already wrote. This applies to
			// the first leaf only, as count is 0 after it.
			if (i < count) {
				i++;
				continue;
			}
			// A shared trie also holds another table's entries. They still advance i, so the saved
			// position counts list entries and not written ones.
			if (tb->tb_id != fa->tb_id) {
				i++;
				continue;
			}
			int err = fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
						tb->tb_id, fa->fa_type, __builtin_bswap32(l->key),
						(int)(KEYLENGTH - fa->fa_slen), fa->fa_tos, fa->fa_info, NLM_F_MULTI);
			// The entry did not go out. key still leads to this leaf and i names the entry to
			// begin with on the next call.
			if (err < 0) {
				cb->args[2] = key;
				cb->args[3] = i;
				return err;
			}
			i++;
		}
		count = 0;
		key = l->key + 1;
		if (!key) {
			/* The last key was dumped: mark the table done. */
			cb->args[4] = 1;
			return (int)skb->len;
		}
	}
	// The walk is over; a further call starts behind the last leaf, finds nothing and returns
	// without writing entries.
	cb->args[2] = key;
	cb->args[3] = 0;
	return (int)skb->len;
}

void fib_trie_init(void)
{
	// SLAB_PANIC halts the system if a cache cannot be created, so there is no result to check.
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC, nullptr);
	trie_leaf_kmem = kmem_cache_create("ip_fib_trie", sizeof(struct tnode), 0, SLAB_PANIC, nullptr);
}

// With alias given, the table gets no trie of its own and points at the alias's. The entries then
// differ by tb_id alone, which is why the walks here compare it.
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias)
{
	size_t sz = sizeof(struct fib_table);

	if (!alias)
		sz += sizeof(struct trie);
	struct fib_table *tb = static_cast<struct fib_table *>(kzalloc(sz, GFP_KERNEL));

	if (!tb)
		return nullptr;
	tb->tb_id = id;
	tb->tb_num_default = 0;
	tb->tb_data = alias ? alias->__data : tb->__data;
	if (alias)
		return tb;
	struct trie *t = table_trie(tb);

	t->stats = alloc_percpu(struct trie_use_stats);
	if (!t->stats) {
		kfree(tb);
		return nullptr;
	}
	// pos 32 marks the root slot and stops climbs, slen 32 stops both suffix walks. bits and key
	// stay 0 from kzalloc.
	t->kv.pos = KEYLENGTH;
	t->kv.slen = KEYLENGTH;
	t->kv.tnode = &t->root;
	return tb;
}

void fib_table_flush_external(struct fib_table *tb)
{
	const u32 id = tb->tb_id;

	// Drops what another table left in a shared trie. The infos are not released, which fits
	// copies made by fib_trie_unmerge that go on using them.
	trie_drop_entries(tb, [id](const struct fib_alias *fa) { return fa->tb_id != id; });
}

int call_fib_rule_notifiers(struct net *net, int event_type)
{
	struct fib_notifier_info info = {};

	return call_fib_notifiers(net, static_cast<enum fib_event_type>(event_type), &info);
}

// Gives a table that borrowed a trie one of its own, filled with copies of the local entries. The
// old trie is left as it was, so the originals are still in it on return.
struct fib_table *fib_trie_unmerge(struct fib_table *oldtb)
{
	struct trie *ot = table_trie(oldtb);
	struct key_vector *l, *tp = &ot->kv;
	struct fib_table *local_tb;
	struct trie *lt;
	t_key key = 0;

	// The table already has its own trie, so there is nothing to split.
	if (oldtb->tb_data == oldtb->__data)
		return oldtb;
	local_tb = fib_trie_table(RT_TABLE_LOCAL, nullptr);
	if (!local_tb)
		return nullptr;
	lt = table_trie(local_tb);
	while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
		struct key_vector *local_l = nullptr, *local_tp = nullptr;
		struct fib_alias *fa;

		hlist_for_each_entry(fa, &l->leaf, fa_list) {
			if (fa->tb_id != local_tb->tb_id)
				continue;
			auto *new_fa = static_cast<struct fib_alias *>(kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL));

			if (!new_fa)
				goto fail;
			// Copies the info pointer without taking a reference, so original and copy share one.
			// Only one of the two may ever release it.
			memcpy(new_fa, fa, sizeof(*fa));
			// The first entry of a key finds no leaf and creates it, the second finds that leaf,
			// and later ones reuse it. As the leaf exists by then, the adds no longer move nodes
			// and local_tp stays valid.
			if (!local_l)
				local_l = fib_find_node(lt, &local_tp, l->key);
			// Entries arrive in list order and a null fa places each behind its equals, so the
			// order is kept.
			if (fib_insert_alias(lt, local_tp, local_l, new_fa, nullptr, l->key)) {
				kmem_cache_free(fn_alias_kmem, new_fa);
				goto fail;
			}
		}
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	return local_tb;
fail:
	// The originals still own the infos, so the copies are dropped without releasing them.
	trie_drop_entries(local_tb, [](const struct fib_alias *) { return true; });
	fib_free_table(local_tb);
	return nullptr;
}

namespace {

void __trie_free_rcu(struct callback_head *head)
{
	struct fib_table *tb = container_of(head, struct fib_table, rcu);

	/* An alias of the main table shares its trie and counters. */
	if (tb->tb_data == tb->__data)
		free_percpu(table_trie(tb)->stats);
	kfree(tb);
}

} // namespace

void fib_free_table(struct fib_table *tb)
{
	call_rcu(&tb->rcu, __trie_free_rcu);
}

/* ---- /proc/net/route: the main table as route(8) reads it ---- */

namespace {

// Keeps the place between reads: pos is the sequence position of the leaf with key, 1 for the
// first leaf and 0 for none. The node pointer holds good within one RCU section, so each start
// sets it again, while the key can be looked up anew.
struct fib_route_iter {
	struct seq_net_private p;
	struct fib_table *main_tb;
	struct key_vector *tnode;
	loff_t pos;
	t_key key;
};

struct key_vector *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
	struct key_vector *l, **tp = &iter->tnode;
	t_key key;

	/* Walks forward from the cached leaf when it lies at or before pos. */
	if (iter->pos > 0 && pos >= iter->pos) {
		key = iter->key;
	} else {
		iter->pos = 1;
		key = 0;
	}
	// What remains is the number of leaves to step over: from a cached position 5 to a wanted 7 it
	// is 2.
	pos -= iter->pos;
	while ((l = leaf_walk_rcu(tp, key)) && (pos-- > 0)) {
		key = l->key + 1;
		iter->pos++;
		// Makes a walk that ends on a wrapped key report no leaf instead of the last one passed.
		l = nullptr;
		if (!key)
			break;
	}
	if (l)
		iter->key = l->key;
	else
		iter->pos = 0;
	return l;
}

void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *iter = static_cast<struct fib_route_iter *>(seq->private_);
	struct fib_table *tb;
	struct trie *t;

	// Taken before any return, because stop drops it even when start returned null.
	rcu_read_lock();
	tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
	if (!tb)
		return nullptr;
	iter->main_tb = tb;
	t = table_trie(tb);
	iter->tnode = &t->kv;
	if (*pos != 0)
		return fib_route_get_idx(iter, *pos);
	iter->pos = 0;
	// The next call adds 1, which wraps to 0, the first key of the walk.
	iter->key = 0xFFFFFFFF;
	return SEQ_START_TOKEN;
}

void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = static_cast<struct fib_route_iter *>(seq->private_);
	struct key_vector *l = nullptr;
	t_key key = iter->key + 1;

	++*pos;
	/* A key that wrapped ends the walk, unless the heading came just before. */
	if ((v == SEQ_START_TOKEN) || key)
		l = leaf_walk_rcu(&iter->tnode, key);
	if (l) {
		iter->key = l->key;
		iter->pos++;
	} else {
		iter->pos = 0;
	}
	return l;
}

void fib_route_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

unsigned int fib_flag_trans(int type, __be32 mask, const struct fib_info *fi)
{
	unsigned int flags = 0x0001; /* up */

	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags |= 0x0200; /* reject */
	if (fi && fi->fib_nh[0].nh_gw)
		flags |= 0x0002; /* gateway */
	// All ones read the same in either byte order, so the mask needs no swap.
	if (mask == 0xFFFFFFFF)
		flags |= 0x0004; /* host */
	return flags;
}

int fib_route_seq_show(struct seq_file *seq, void *v)
{
	auto *iter = static_cast<struct fib_route_iter *>(seq->private_);
	struct fib_table *tb = iter->main_tb;
	auto *l = static_cast<struct key_vector *>(v);
	struct fib_alias *fa;
	__be32 prefix;

	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	prefix = __builtin_bswap32(l->key);
	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		const struct fib_info *fi = fa->fa_info;
		// A suffix of 8 gives 0xFFFFFF00 before the byte swap. A suffix of 32 is set to 0
		// directly, as the shift by 32 would be undefined.
		__be32 mask = fa->fa_slen >= KEYLENGTH ? 0 : __builtin_bswap32(~0U << fa->fa_slen);
		unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);

		if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
			continue;
		if (fa->tb_id != tb->tb_id)
			continue;
		seq_setwidth(seq, 127);
		/* The old route tools' MTU is the advertised MSS with the headers, their RTT unscaled. */
		if (fi) {
			const u32 *mx = fi->fib_metrics->metrics;
			const u32 advmss = mx[RTAX_ADVMSS - 1];

			// One line per entry: a route with several next hops shows the gateway of the first.
			seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
				   fi->fib_dev ? fi->fib_dev->name : "*", prefix, fi->fib_nh[0].nh_gw, flags, 0, 0,
				   (int)fi->fib_priority, mask, advmss ? (int)advmss + 40 : 0, mx[RTAX_WINDOW - 1],
				   mx[RTAX_RTT - 1] >> 3);
		}
		else
			seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0U, flags, 0, 0,
				   0, mask, 0, 0U, 0U);
		seq_pad(seq, '\n');
	}
	return 0;
}

constinit const struct seq_operations fib_route_seq_ops = {
	.start = fib_route_seq_start,
	.stop = fib_route_seq_stop,
	.next = fib_route_seq_next,
	.show = fib_route_seq_show,
};

int fib_route_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_route_seq_ops, sizeof(struct fib_route_iter));
}

constinit const struct file_operations fib_route_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_route_seq_open,
	.release = seq_release_net,
};

/* ---- /proc/net/fib_trie and fib_triestat: the shape of every trie ---- */

/* A pre-order walk of one trie: the node being read, its next slot, and how deep it is. */
struct fib_trie_iter {
	struct seq_net_private p;
	struct fib_table *tb;
	struct key_vector *tnode;
	unsigned int index;
	unsigned int depth;
};

// Resumes from the iterator alone, so it must be called in the same RCU section as the
// fib_trie_get_first before it. Inner nodes are returned before their children.
struct key_vector *fib_trie_get_next(struct fib_trie_iter *iter)
{
	unsigned long cindex = iter->index;
	struct key_vector *pn = iter->tnode;
	t_key pkey;

	pr_debug("get_next iter={node=%p index=%d depth=%d}\n", iter->tnode, iter->index, iter->depth);
	while (!IS_TRIE(pn)) {
		while (cindex < child_length(pn)) {
			struct key_vector *n = get_child_rcu(pn, cindex++);

			if (!n)
				continue;
			// For a leaf the iterator stays in the parent with the index already past it; depth is
			// unchanged, as it counts inner nodes.
			if (IS_LEAF(n)) {
				iter->tnode = pn;
				iter->index = (unsigned int)cindex;
			} else {
				/* A node below: read it from its first slot. */
				iter->tnode = n;
				iter->index = 0;
				++iter->depth;
			}
			return n;
		}
		/* This node is read: on in its parent, after it. */
		pkey = pn->key;
		pn = node_parent_rcu(pn);
		// The index this node has in its parent, plus 1, is the next slot to read there.
		cindex = get_cindex(pkey, pn) + 1;
		--iter->depth;
	}
	/* Back at the root slot: the trie is over. */
	iter->tnode = pn;
	iter->index = 0;
	return nullptr;
}

struct key_vector *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t)
{
	struct key_vector *n, *pn;

	if (!t)
		return nullptr;
	pn = &t->kv;
	n = rcu_dereference(pn->tnode[0]);
	if (!n)
		return nullptr;
	if (IS_TNODE(n)) {
		iter->tnode = n;
		iter->index = 0;
		iter->depth = 1;
	} else {
		// The trie is a single leaf. With the root slot as the current node, the next call ends
		// the walk at once.
		iter->tnode = pn;
		iter->index = 0;
		iter->depth = 0;
	}
	return n;
}

constexpr unsigned int MAX_STAT_DEPTH = 32;

struct trie_stat {
	unsigned int totdepth;
	unsigned int maxdepth;
	unsigned int tnodes;
	unsigned int leaves;
	unsigned int nullpointers;
	unsigned int prefixes;
	// Entry b counts the inner nodes with b index bits.
	unsigned int nodesizes[MAX_STAT_DEPTH];
};

void trie_collect_stats(struct trie *t, struct trie_stat *s)
{
	struct fib_trie_iter iter = {};
	struct key_vector *n;

	*s = {};
	rcu_read_lock();
	for (n = fib_trie_get_first(&iter, t); n; n = fib_trie_get_next(&iter)) {
		if (IS_LEAF(n)) {
			struct fib_alias *fa;

			s->leaves++;
			// iter.depth is the number of inner nodes above the leaf, so a trie of one leaf has
			// depth 0.
			s->totdepth += iter.depth;
			if (iter.depth > s->maxdepth)
				s->maxdepth = iter.depth;
			hlist_for_each_entry_rcu(fa, &n->leaf, fa_list)
				++s->prefixes;
		} else {
			s->tnodes++;
			if (n->bits < MAX_STAT_DEPTH)
				s->nodesizes[n->bits]++;
			s->nullpointers += tn_info(n)->empty_children;
		}
	}
	rcu_read_unlock();
}

/* What a leaf, an entry and a node header take in this layout. */
constexpr size_t LEAF_SIZE = sizeof(struct tnode);
constexpr size_t TNODE_HEADER_SIZE = sizeof(struct tnode);

void trie_show_stats(struct seq_file *seq, const struct trie_stat *stat)
{
	unsigned int i, max, pointers, bytes, avdepth;

	// Scaled by 100 to print two decimals with integers: depths adding up to 5 over 2 leaves give
	// 250, shown as 2.50. An empty trie gives 0 and avoids the division.
	avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
	seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
	seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
	seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
	bytes = (unsigned int)(LEAF_SIZE * stat->leaves);
	seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
	bytes += (unsigned int)(sizeof(struct fib_alias) * stat->prefixes);
	seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
	bytes += (unsigned int)(TNODE_HEADER_SIZE * stat->tnodes);
	max = MAX_STAT_DEPTH;
	while (max > 0 && stat->nodesizes[max - 1] == 0)
		max--;
	pointers = 0;
	for (i = 1; i < max; i++) {
		if (stat->nodesizes[i] != 0) {
			seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
			// A node with i bits has 2^i child pointers, so 3 nodes of 2 bits add 12.
			pointers += (1u << i) * stat->nodesizes[i];
		}
	}
	seq_putc(seq, '\n');
	seq_printf(seq, "\tPointers: %u\n", pointers);
	bytes += (unsigned int)(sizeof(struct key_vector *) * pointers);
	seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
	seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

void trie_show_usage(struct seq_file *seq, const struct trie_use_stats *stats)
{
	struct trie_use_stats s = {};
	int cpu;

	for_each_possible_cpu(cpu) {
		const struct trie_use_stats *pcpu = per_cpu_ptr(stats, cpu);

		// Other processors may be counting meanwhile, so the sums are a snapshot.
		s.gets += pcpu->gets;
		s.backtrack += pcpu->backtrack;
		s.semantic_match_passed += pcpu->semantic_match_passed;
		s.semantic_match_miss += pcpu->semantic_match_miss;
		s.null_node_hit += pcpu->null_node_hit;
		s.resize_node_skipped += pcpu->resize_node_skipped;
	}
	seq_printf(seq, "\nCounters:\n---------\n");
	seq_printf(seq, "gets = %u\n", s.gets);
	seq_printf(seq, "backtracks = %u\n", s.backtrack);
	seq_printf(seq, "semantic match passed = %u\n", s.semantic_match_passed);
	seq_printf(seq, "semantic match miss = %u\n", s.semantic_match_miss);
	seq_printf(seq, "null node hit= %u\n", s.null_node_hit);
	seq_printf(seq, "skipped node resize = %u\n\n", s.resize_node_skipped);
}

void fib_table_print(struct seq_file *seq, struct fib_table *tb)
{
	if (tb->tb_id == RT_TABLE_LOCAL)
		seq_puts(seq, "Local:\n");
	else if (tb->tb_id == RT_TABLE_MAIN)
		seq_puts(seq, "Main:\n");
	else
		seq_printf(seq, "Id %d:\n", (int)tb->tb_id);
}

int fib_triestat_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);

	seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", (ssize_t)LEAF_SIZE,
		   (ssize_t)TNODE_HEADER_SIZE);
	rcu_read_lock();
	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_table *tb;

		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			struct trie *t = table_trie(tb);
			struct trie_stat stat;

			if (!t)
				continue;
			fib_table_print(seq, tb);
			trie_collect_stats(t, &stat);
			trie_show_stats(seq, &stat);
			// Tables that share a trie each show the figures of the whole trie, not of their own
			// entries.
			trie_show_usage(seq, t->stats);
		}
	}
	rcu_read_unlock();
	return 0;
}

int fib_triestat_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, fib_triestat_seq_show);
}

constinit const struct file_operations fib_triestat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_triestat_seq_open,
	.release = single_release_net,
};

/* Element pos of all tables, bucket by bucket and each trie in pre-order. */
struct key_vector *fib_trie_get_idx(struct seq_file *seq, loff_t pos)
{
	auto *iter = static_cast<struct fib_trie_iter *>(seq->private_);
	struct net *net = seq_file_net(seq);
	loff_t idx = 0;

	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_table *tb;

		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			struct key_vector *n;

			// Counts from the first table on every start, since no node pointer may be kept once
			// the RCU section ends. A read that resumes at position 1000 steps over 1000 elements
			// first.
			for (n = fib_trie_get_first(iter, table_trie(tb)); n; n = fib_trie_get_next(iter)) {
				if (pos == idx++) {
					iter->tb = tb;
					return n;
				}
			}
		}
	}
	return nullptr;
}

void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return fib_trie_get_idx(seq, *pos);
}

void *fib_trie_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	auto *iter = static_cast<struct fib_trie_iter *>(seq->private_);
	struct net *net = seq_file_net(seq);
	struct fib_table *tb = iter->tb;
	struct hlist_node *tb_node;
	unsigned int h;
	struct key_vector *n;

	++*pos;
	n = fib_trie_get_next(iter);
	if (n)
		return n;
	/* The next table of this bucket, then of the later buckets. */
	h = tb->tb_id & (FIB_TABLE_HASHSZ - 1);
	// h is the bucket of the current table, so its remaining tables come before the later buckets.
	// Tables with an empty trie yield no element and are passed over.
	while ((tb_node = rcu_dereference(tb->tb_hlist.next))) {
		tb = hlist_entry(tb_node, struct fib_table, tb_hlist);
		n = fib_trie_get_first(iter, table_trie(tb));
		if (n)
			goto found;
	}
	while (++h < FIB_TABLE_HASHSZ) {
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			n = fib_trie_get_first(iter, table_trie(tb));
			if (n)
				goto found;
		}
	}
	return nullptr;
found:
	iter->tb = tb;
	return n;
}

void fib_trie_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

void seq_indent(struct seq_file *seq, int n)
{
	while (n-- > 0)
		seq_puts(seq, "   ");
}

// Returns a constant name, or buf with the number for other scopes, so the result lasts only as
// long as buf.
const char *rtn_scope(char *buf, size_t len, unsigned int s)
{
	switch (s) {
	case RT_SCOPE_UNIVERSE:
		return "universe";
	case RT_SCOPE_SITE:
		return "site";
	case RT_SCOPE_LINK:
		return "link";
	case RT_SCOPE_HOST:
		return "host";
	case RT_SCOPE_NOWHERE:
		return "nowhere";
	default:
		snprintf(buf, len, "scope=%d", s);
		return buf;
	}
}

constinit const char *const rtn_type_names[RTN_MAX + 1] = {
	"UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
	"BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};

const char *rtn_type(char *buf, size_t len, unsigned int t)
{
	// Covers numbers past the table as well as slots without a name.
	if (t <= RTN_MAX && rtn_type_names[t])
		return rtn_type_names[t];
	snprintf(buf, len, "type %u", t);
	return buf;
}

int fib_trie_seq_show(struct seq_file *seq, void *v)
{
	auto *iter = static_cast<struct fib_trie_iter *>(seq->private_);
	auto *n = static_cast<struct key_vector *>(v);

	// The node directly below the root slot is the first of its trie, so the heading appears once
	// per table.
	if (IS_TRIE(node_parent_rcu(n)))
		fib_table_print(seq, iter->tb);
	if (IS_TNODE(n)) {
		__be32 prf = __builtin_bswap32(n->key);

		// depth already counts this node, so one level is taken off; its leaves are then indented
		// one step further.
		seq_indent(seq, (int)iter->depth - 1);
		// The length is what lies above the index bits: pos 16 and bits 1 give /15. It is followed
		// by bits, full children and empty slots.
		seq_printf(seq, "  +-- %pI4/%zu %u %u %u\n", &prf, (size_t)(KEYLENGTH - n->pos - n->bits), n->bits,
			   tn_info(n)->full_children, tn_info(n)->empty_children);
	} else {
		__be32 val = __builtin_bswap32(n->key);
		struct fib_alias *fa;

		seq_indent(seq, (int)iter->depth);
		seq_printf(seq, "  |-- %pI4\n", &val);
		hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
			// Two buffers, because both names may be formatted for the same seq_printf.
			char buf1[32], buf2[32];

			seq_indent(seq, (int)iter->depth + 1);
			seq_printf(seq, "  /%zu %s %s", (size_t)(KEYLENGTH - fa->fa_slen),
				   rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
				   rtn_type(buf2, sizeof(buf2), fa->fa_type));
			if (fa->fa_tos)
				seq_printf(seq, " tos=%d", fa->fa_tos);
			seq_putc(seq, '\n');
		}
	}
	return 0;
}

constinit const struct seq_operations fib_trie_seq_ops = {
	.start = fib_trie_seq_start,
	.stop = fib_trie_seq_stop,
	.next = fib_trie_seq_next,
	.show = fib_trie_seq_show,
};

int fib_trie_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_trie_seq_ops, sizeof(struct fib_trie_iter));
}

constinit const struct file_operations fib_trie_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_trie_seq_open,
	.release = seq_release_net,
};

} // namespace

int fib_proc_init(struct net *net)
{
	if (!proc_create("fib_trie", 0444, net->proc_net, &fib_trie_fops))
		goto out1;
	if (!proc_create("fib_triestat", 0444, net->proc_net, &fib_triestat_fops))
		goto out2;
	if (!proc_create("route", 0444, net->proc_net, &fib_route_fops))
		goto out3;
	return 0;
// Each label removes what was created before the failing step and falls through to the next, so a
// failure leaves no entry behind.
out3:
	remove_proc_entry("fib_triestat", net->proc_net);
out2:
	remove_proc_entry("fib_trie", net->proc_net);
out1:
	return -ENOMEM;
}

void fib_proc_exit(struct net *net)
{
	remove_proc_entry("fib_trie", net->proc_net);
	remove_proc_entry("fib_triestat", net->proc_net);
	remove_proc_entry("route", net->proc_net);
}
