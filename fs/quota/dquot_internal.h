/* What the parts of the disk-quota layer share among themselves. */
#pragma once
#include <varno/quota.h>
#include <varno/spinlock.h>
#include <varno/srcu.h>

extern spinlock_t dq_list_lock;
extern spinlock_t dq_state_lock;
extern struct srcu_struct dquot_srcu;
extern int flag_print_warnings;

/* The registered format of an id, with a reference on its module (loaded when needed); null: none. */
struct quota_format_type *find_quota_format(int id);
void put_quota_format(struct quota_format_type *fmt);
/* Destroys every record of (sb, type) once its users are gone. */
void invalidate_dquots(struct super_block *sb, int type);
/* Each record of an inode's three marked dirty (the first error), or released. */
int mark_all_dquot_dirty_array(struct dquot *const *dquot);
void dqput_all_array(struct dquot **dquot);
/* Detaches an inode that may be in use from its records, releasing them once no charge can use them. */
void dquot_drop_in_use(struct inode *inode);
