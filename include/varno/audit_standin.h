/*
 * STAND-IN: the record side of the audit subsystem. Until it exists, a
 * record is built in a small buffer and written to the kernel log as
 * "audit: type=N ..." at notice level; nothing goes to user space.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/uidgid.h>

struct audit_buffer;
struct audit_context;
struct task_struct;

extern "C" {

/* Non-zero while auditing is enabled ("audit=1"; 0 by default). */
extern int audit_enabled;

struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
__printf(2, 3) void audit_log_format(struct audit_buffer *ab, const char *fmt, ...);
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
void audit_log_end(struct audit_buffer *ab);
void audit_log_lost(const char *message);

/* The login user and audit session of a task: unset (-1) for every task here. */
kuid_t audit_get_loginuid(struct task_struct *tsk);
unsigned int audit_get_sessionid(struct task_struct *tsk);

}

/*
 * Suites watch finished records through this hook (type, text, length),
 * called before the record is logged; null when nobody watches.
 */
using audit_capture_fn = void (*)(int type, const char *text, size_t len);
extern "C" audit_capture_fn audit_standin_capture;

/*
 * The record of a system call that a filter killed, trapped or
 * failed (signr is the signal that ended the task, 0 when it lives on;
 * code is the filter's action), logged as type 1326 while auditing is on.
 */
extern "C" void __audit_seccomp(int syscall, long signr, u32 code);
