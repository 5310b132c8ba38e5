/*
 * What the scanner (ksm.cpp) and the control side (ksm_control.cpp) of
 * same-page merging share: their locks, the slot list and the trees.
 */
#pragma once
#include <varno/ksm.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

struct notifier_block;

extern "C" {
extern struct mutex ksm_thread_mutex;
extern spinlock_t ksm_mmlist_lock;
extern wait_queue_head_t ksm_thread_wait;
extern struct mm_slot ksm_mm_head;
extern struct list_head migrate_nodes;
extern struct rb_root *root_stable_tree;
extern struct rb_root *root_unstable_tree;
extern struct rb_root one_stable_tree[1];
extern struct rb_root one_unstable_tree[1];
extern struct kmem_cache *rmap_item_cache;
extern struct kmem_cache *stable_node_cache;
extern struct kmem_cache *mm_slot_cache;
}

namespace ksm {

/* A registered address space whose users are all gone: nothing in it is worth merging. */
inline bool test_exit(struct mm_struct *mm) { return atomic_read(&mm->mm_users) == 0; }

struct mm_slot *get_mm_slot(struct mm_struct *mm);
void insert_mm_slot(struct mm_struct *mm, struct mm_slot *slot);
void free_mm_slot(struct mm_slot *slot);
void remove_trailing_rmap_items(struct mm_slot *slot, struct rmap_item **rmap_list);
void remove_node_from_stable_tree(struct stable_node *node);
struct page *get_ksm_page(struct stable_node *node, bool lock_it);
int break_ksm(struct vm_area_struct *vma, unsigned long addr);
void wait_while_offlining(void);
/* One batch of the scanner: up to scan_npages pages. Called with ksm_thread_mutex held. */
void ksm_do_scan(unsigned int scan_npages);
int ksm_memory_callback(struct notifier_block *self, unsigned long action, void *arg);

} // namespace ksm
