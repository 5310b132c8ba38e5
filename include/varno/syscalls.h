/*
 * System-call handlers. SYSCALL_DEFINEn(name, type1, arg1, ...) defines the
 * handler sys_name with its typed arguments; COMPAT_SYSCALL_DEFINEn defines
 * compat_sys_name, the 32-bit (and x32) variant. The dispatch tables call
 * every handler with six register-sized arguments: under the 64-bit calling
 * convention a handler reads of each argument only the width of its type,
 * so the typed definition is what the table calls.
 */
#pragma once
#include <varno/linkage.h>
#include <varno/types.h>

#define __SC_MAP0(m, ...)
#define __SC_MAP1(m, t, a, ...) m(t, a)
#define __SC_MAP2(m, t, a, ...) m(t, a), __SC_MAP1(m, __VA_ARGS__)
#define __SC_MAP3(m, t, a, ...) m(t, a), __SC_MAP2(m, __VA_ARGS__)
#define __SC_MAP4(m, t, a, ...) m(t, a), __SC_MAP3(m, __VA_ARGS__)
#define __SC_MAP5(m, t, a, ...) m(t, a), __SC_MAP4(m, __VA_ARGS__)
#define __SC_MAP6(m, t, a, ...) m(t, a), __SC_MAP5(m, __VA_ARGS__)
#define __SC_MAP(n, ...) __SC_MAP##n(__VA_ARGS__)
#define __SC_DECL(t, a) t a

#define __SYSCALL_DEFINEx(x, prefix, name, ...) \
	extern "C" long prefix##name(__SC_MAP(x, __SC_DECL, __VA_ARGS__))

#define SYSCALL_DEFINE0(name) extern "C" long sys_##name(void)
#define SYSCALL_DEFINE1(name, ...) __SYSCALL_DEFINEx(1, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE2(name, ...) __SYSCALL_DEFINEx(2, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE3(name, ...) __SYSCALL_DEFINEx(3, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE4(name, ...) __SYSCALL_DEFINEx(4, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE5(name, ...) __SYSCALL_DEFINEx(5, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE6(name, ...) __SYSCALL_DEFINEx(6, sys_, name, __VA_ARGS__)

#define COMPAT_SYSCALL_DEFINE0(name) extern "C" long compat_sys_##name(void)
#define COMPAT_SYSCALL_DEFINE1(name, ...) __SYSCALL_DEFINEx(1, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE2(name, ...) __SYSCALL_DEFINEx(2, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE3(name, ...) __SYSCALL_DEFINEx(3, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE4(name, ...) __SYSCALL_DEFINEx(4, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE5(name, ...) __SYSCALL_DEFINEx(5, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE6(name, ...) __SYSCALL_DEFINEx(6, compat_sys_, name, __VA_ARGS__)

/* The handler of every unassigned or unbuilt table slot: -ENOSYS. */
extern "C" long sys_ni_syscall(void);
