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

/*
 * Every 64-bit handler also gets a description of its arguments for the
 * system-call trace events; pointers to the descriptions are collected in
 * the section syscalls_metadata (bounded by __start_/__stop_syscalls_metadata).
 */
struct trace_event_call;
struct ftrace_event_field;
struct syscall_metadata {
	const char *name;    /* "sys_read" */
	int syscall_nr;      /* -1 until the number table is built */
	int nb_args;
	const char *const *types;
	const char *const *args;
	struct list_head enter_fields; /* the enter event's own fields */
	struct trace_event_call *enter_event;
	struct trace_event_call *exit_event;
};

#define __SC_STR_TDECL(t, a) #t
#define __SC_STR_ADECL(t, a) #a
#define __SYSCALL_META_PTR(sname)                                                                 \
	static struct syscall_metadata *const __p_syscall_meta_##sname                             \
		__attribute__((used, section("syscalls_metadata"), aligned(8))) = &__syscall_meta_##sname;
#define SYSCALL_METADATA(sname, nb, ...)                                                          \
	static const char *const __types_##sname[] = { __SC_MAP(nb, __SC_STR_TDECL, __VA_ARGS__) }; \
	static const char *const __args_##sname[] = { __SC_MAP(nb, __SC_STR_ADECL, __VA_ARGS__) };  \
	static constinit struct syscall_metadata __syscall_meta_##sname = {                        \
		"sys_" #sname, -1, nb, __types_##sname, __args_##sname,                               \
		{ &__syscall_meta_##sname.enter_fields, &__syscall_meta_##sname.enter_fields }, nullptr, nullptr }; \
	__SYSCALL_META_PTR(sname)
#define SYSCALL_METADATA0(sname)                                                                  \
	static constinit struct syscall_metadata __syscall_meta_##sname = {                        \
		"sys_" #sname, -1, 0, nullptr, nullptr,                                               \
		{ &__syscall_meta_##sname.enter_fields, &__syscall_meta_##sname.enter_fields }, nullptr, nullptr }; \
	__SYSCALL_META_PTR(sname)

#define SYSCALL_DEFINE0(name) SYSCALL_METADATA0(name) extern "C" long sys_##name(void)
#define SYSCALL_DEFINE1(name, ...) SYSCALL_METADATA(name, 1, __VA_ARGS__) __SYSCALL_DEFINEx(1, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE2(name, ...) SYSCALL_METADATA(name, 2, __VA_ARGS__) __SYSCALL_DEFINEx(2, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE3(name, ...) SYSCALL_METADATA(name, 3, __VA_ARGS__) __SYSCALL_DEFINEx(3, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE4(name, ...) SYSCALL_METADATA(name, 4, __VA_ARGS__) __SYSCALL_DEFINEx(4, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE5(name, ...) SYSCALL_METADATA(name, 5, __VA_ARGS__) __SYSCALL_DEFINEx(5, sys_, name, __VA_ARGS__)
#define SYSCALL_DEFINE6(name, ...) SYSCALL_METADATA(name, 6, __VA_ARGS__) __SYSCALL_DEFINEx(6, sys_, name, __VA_ARGS__)

#define COMPAT_SYSCALL_DEFINE0(name) extern "C" long compat_sys_##name(void)
#define COMPAT_SYSCALL_DEFINE1(name, ...) __SYSCALL_DEFINEx(1, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE2(name, ...) __SYSCALL_DEFINEx(2, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE3(name, ...) __SYSCALL_DEFINEx(3, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE4(name, ...) __SYSCALL_DEFINEx(4, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE5(name, ...) __SYSCALL_DEFINEx(5, compat_sys_, name, __VA_ARGS__)
#define COMPAT_SYSCALL_DEFINE6(name, ...) __SYSCALL_DEFINEx(6, compat_sys_, name, __VA_ARGS__)

/* The handler of every unassigned or unbuilt table slot: -ENOSYS. */
extern "C" long sys_ni_syscall(void);
