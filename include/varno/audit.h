/*
 * System-call classes of the audit rules: named sets of system-call numbers
 * that a rule can select as a whole.
 */
#pragma once
#include <varno/types.h>

#define AUDIT_SYSCALL_CLASSES 16
/* Numbers a class may hold: 0..AUDIT_BITMASK_SIZE * 32 - 16 - 1. */
#define AUDIT_BITMASK_SIZE    64
#define AUDIT_CLASS_END       0xffffffffU

/* Classes the architecture registers. */
#define AUDIT_CLASS_DIR_WRITE       0
#define AUDIT_CLASS_DIR_WRITE_32    1
#define AUDIT_CLASS_CHATTR          2
#define AUDIT_CLASS_CHATTR_32       3
#define AUDIT_CLASS_READ            4
#define AUDIT_CLASS_READ_32         5
#define AUDIT_CLASS_WRITE           6
#define AUDIT_CLASS_WRITE_32        7
#define AUDIT_CLASS_SIGNAL          8
#define AUDIT_CLASS_SIGNAL_32       9

extern "C" {
/* Registers class `cls` from a list ended by AUDIT_CLASS_END: 0, -EINVAL or -ENOMEM. */
int audit_register_class(int cls, const unsigned int *list);
/* Whether system call `syscall` is in registered class `cls`. */
int audit_match_class(int cls, unsigned int syscall);
}
