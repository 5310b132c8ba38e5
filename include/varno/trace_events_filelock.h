/*
 * The file-lock code's tracepoints: POSIX locks set and removed, an
 * inode's lock context looked up, and leases added, deleted, broken and
 * timed out.
 */
#pragma once
#include <varno/tracepoint.h>

/* Reports file-lock and lease activity to probes, with the inode first in every event so that one
   file's locks can be followed across them. Only pointers are passed, so the lock structures stay
   opaque here. */
struct inode;
struct file_lock;
/* Needed by locks_get_lock_context alone, which has no file_lock to pass and so gives the lock
   type as a separate int. */
struct file_lock_context;

/* The three POSIX lock events also pass ret, the operation's result; the lease events carry no
   result. */
DECLARE_TRACE(fcntl_setlk, TP_PROTO(struct inode *inode, struct file_lock *fl, int ret), TP_ARGS(inode, fl, ret))
DECLARE_TRACE(posix_lock_inode, TP_PROTO(struct inode *inode, struct file_lock *fl, int ret), TP_ARGS(inode, fl, ret))
DECLARE_TRACE(locks_remove_posix, TP_PROTO(struct inode *inode, struct file_lock *fl, int ret),
	      TP_ARGS(inode, fl, ret))
DECLARE_TRACE(locks_get_lock_context, TP_PROTO(struct inode *inode, int type, struct file_lock_context *ctx),
	      TP_ARGS(inode, type, ctx))
DECLARE_TRACE(generic_add_lease, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl))
DECLARE_TRACE(generic_delete_lease, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl))
DECLARE_TRACE(break_lease_noblock, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl))
DECLARE_TRACE(break_lease_block, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl))
DECLARE_TRACE(break_lease_unblock, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl))
DECLARE_TRACE(time_out_leases, TP_PROTO(struct inode *inode, struct file_lock *fl), TP_ARGS(inode, fl))
