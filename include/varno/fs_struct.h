/*
 * A task's file-system context: its root, its working directory and its
 * file-creation mask, shared by the tasks cloned with CLONE_FS.
 */
#pragma once
#include <varno/types.h>
#include <varno/path.h>
#include <varno/spinlock.h>
#include <varno/seqlock.h>

struct fs_struct {
	int users;
	spinlock_t lock;
	seqcount_t seq;		/* bumped around every change of root or pwd */
	int umask;
	int in_exec;
	struct path root, pwd;
};

extern struct fs_struct init_fs;
