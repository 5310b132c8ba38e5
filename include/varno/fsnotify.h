/*
 * File-change notification events raised by the file code.
 *
 * STAND-IN until notification groups and marks exist: nobody can watch a
 * file yet, so raising an event has no listener to reach.
 */
#pragma once
#include <varno/fs.h>

static inline void fsnotify_access(struct file *file) {}
static inline void fsnotify_modify(struct file *file) {}
static inline void fsnotify_close(struct file *file) {}
static inline void fsnotify_inode_delete(struct inode *inode) {}
