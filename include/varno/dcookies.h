/*
 * Directory-entry cookies: a registered client turns a path into a number
 * that stands for it, cheaply, while events happen; a privileged program
 * later turns the number back into a name with lookup_dcookie. Every
 * cookified path is held until the last client unregisters.
 */
#pragma once
#include <varno/types.h>
#include <varno/path.h>

struct dcookie_user;

#ifdef __cplusplus
extern "C" {
#endif

struct dcookie_user *dcookie_register(void);
void dcookie_unregister(struct dcookie_user *user);
int get_dcookie(const struct path *path, unsigned long *cookie);
long do_lookup_dcookie(u64 cookie64, char __user *buf, size_t len);
long sys_lookup_dcookie(u64 cookie64, char __user *buf, size_t len);
/* The 32-bit entry: the cookie as its low half w0 and high half w1. */
long compat_sys_lookup_dcookie(u32 w0, u32 w1, char __user *buf, u32 len);

#ifdef __cplusplus
}
#endif
