/*
 * The syslog call's actions and sources, shared by the system call,
 * /proc/kmsg and /dev/kmsg (kernel/printk/).
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/wait.h>

struct file_operations;

#define SYSLOG_ACTION_CLOSE         0
#define SYSLOG_ACTION_OPEN          1
#define SYSLOG_ACTION_READ          2
#define SYSLOG_ACTION_READ_ALL      3
#define SYSLOG_ACTION_READ_CLEAR    4
#define SYSLOG_ACTION_CLEAR         5
#define SYSLOG_ACTION_CONSOLE_OFF   6
#define SYSLOG_ACTION_CONSOLE_ON    7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD   9
#define SYSLOG_ACTION_SIZE_BUFFER   10

#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC   1

#ifdef __cplusplus
extern "C" {
#endif

int do_syslog(int type, char __user *buf, int len, int source);
int check_syslog_permissions(int type, int source);
long sys_syslog(int type, char __user *buf, int len);

/* Readers of the log sleep here until records arrive. */
extern wait_queue_head_t log_wait;
/* Reading the whole log needs the privilege when set. */
extern int dmesg_restrict;
/* The operations of /dev/kmsg. */
extern const struct file_operations kmsg_fops;

#ifdef __cplusplus
}
#endif
