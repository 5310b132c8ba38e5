/*
 * What the parts of sysfs share: the kernfs root they hang on and the lock
 * that orders reading a kobject's directory against its removal.
 */
#pragma once
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/spinlock.h>
#include <varno/sysfs.h>

extern "C" {
extern struct kernfs_root *sysfs_root;
extern struct kernfs_node *sysfs_root_kn;
extern spinlock_t sysfs_symlink_target_lock;
}
