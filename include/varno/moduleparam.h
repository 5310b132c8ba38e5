/*
 * Typed parameters: name=value settings given on the kernel command line (or,
 * later, when a module is loaded), parsed by an operations table per type.
 *
 * Built-in parameters are collected by the linker into the "__param" section
 * (__start___param .. __stop___param). A parameter's name is
 * MODULE_PARAM_PREFIX followed by its own name; a source file that wants its
 * parameters to read "printk.time" defines MODULE_PARAM_PREFIX as "printk."
 * before including this header. core_param() never takes a prefix.
 */
#pragma once
#include <varno/types.h>
#include <varno/init.h>

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

struct module;
struct kernel_param;

#ifndef THIS_MODULE
#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif
#endif

/* kernel_param_ops.flags: the parameter may be given as a bare name. */
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
/* kernel_param.flags: setting it taints the kernel. */
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)

/* Longest value a charp parameter accepts. */
#define MAX_CHARP_PARAM_LEN 1024

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	/* Writes into a 4096-byte buffer, without a newline. */
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kparam_string {
	unsigned int maxlen; /* buffer size, terminator included */
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

/* A handler for names that are not in the table (may be null). */
typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

#ifdef __cplusplus
extern "C" {
#endif

extern const struct kernel_param __start___param[], __stop___param[];

bool parameqn(const char *a, const char *b, size_t n);
bool parameq(const char *a, const char *b);
char *next_arg(char *args, char **param, char **val);
char *parse_args(const char *doing, char *args, const struct kernel_param *params,
		 unsigned int num, s16 min_level, s16 max_level, void *arg,
		 parse_unknown_fn unknown);

void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);
void destroy_params(const struct kernel_param *params, unsigned int num);

#define __DECLARE_PARAM_TYPE(type)                                             \
	extern const struct kernel_param_ops param_ops_##type;                 \
	int param_set_##type(const char *val, const struct kernel_param *kp); \
	int param_get_##type(char *buffer, const struct kernel_param *kp)

__DECLARE_PARAM_TYPE(byte);
__DECLARE_PARAM_TYPE(short);
__DECLARE_PARAM_TYPE(ushort);
__DECLARE_PARAM_TYPE(int);
__DECLARE_PARAM_TYPE(uint);
__DECLARE_PARAM_TYPE(long);
__DECLARE_PARAM_TYPE(ulong);
__DECLARE_PARAM_TYPE(ullong);
__DECLARE_PARAM_TYPE(charp);
__DECLARE_PARAM_TYPE(bool);
__DECLARE_PARAM_TYPE(invbool);
#undef __DECLARE_PARAM_TYPE

void param_free_charp(void *arg);
extern const struct kernel_param_ops param_ops_bool_enable_only;
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
extern const struct kernel_param_ops param_ops_bint;
int param_set_bint(const char *val, const struct kernel_param *kp);
extern const struct kernel_param_ops param_ops_string;
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
extern const struct kernel_param_ops param_array_ops;
int param_array_set(const char *val, const struct kernel_param *kp);
int param_array_get(char *buffer, const struct kernel_param *kp);
void param_array_free(void *arg);

#ifdef __cplusplus
}
#endif

/* Compile-time check that a variable has the C type its parameter type parses into. */
template <typename A, typename B> struct __param_same_type { static constexpr bool value = false; };
template <typename A> struct __param_same_type<A, A> { static constexpr bool value = true; };
#define __param_check(name, p, type)                                           \
	static_assert(__param_same_type<__typeof__(*(p)), type>::value,        \
		      "parameter " #name " has the wrong type")

#define param_check_byte(name, p)     __param_check(name, p, unsigned char)
#define param_check_short(name, p)    __param_check(name, p, short)
#define param_check_ushort(name, p)   __param_check(name, p, unsigned short)
#define param_check_int(name, p)      __param_check(name, p, int)
#define param_check_uint(name, p)     __param_check(name, p, unsigned int)
#define param_check_long(name, p)     __param_check(name, p, long)
#define param_check_ulong(name, p)    __param_check(name, p, unsigned long)
#define param_check_ullong(name, p)   __param_check(name, p, unsigned long long)
#define param_check_charp(name, p)    __param_check(name, p, char *)
#define param_check_bool(name, p)     __param_check(name, p, bool)
#define param_check_bool_enable_only  param_check_bool
#define param_check_invbool(name, p)  __param_check(name, p, bool)
#define param_check_bint(name, p)     __param_check(name, p, int)

/* One entry of the "__param" table. */
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)        \
	static const char __param_str_##name[] = prefix #name;                 \
	[[gnu::used, gnu::retain, gnu::section("__param"), gnu::aligned(8)]]   \
	constinit static const struct kernel_param __param_##name = {          \
		__param_str_##name, THIS_MODULE, ops, (u16)(perm), (s8)(level), \
		(u8)(flags), { (void *)(arg) } }

#define module_param_cb(name, ops, arg, perm)                                  \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm)                           \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1,     \
			    KERNEL_PARAM_FL_UNSAFE)

/* Parameters applied in the option pass of one initcall level only. */
#define __level_param_cb(name, ops, arg, perm, level)                          \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)
#define core_param_cb(name, ops, arg, perm)     __level_param_cb(name, ops, arg, perm, 1)
#define postcore_param_cb(name, ops, arg, perm) __level_param_cb(name, ops, arg, perm, 2)
#define arch_param_cb(name, ops, arg, perm)     __level_param_cb(name, ops, arg, perm, 3)
#define subsys_param_cb(name, ops, arg, perm)   __level_param_cb(name, ops, arg, perm, 4)
#define fs_param_cb(name, ops, arg, perm)       __level_param_cb(name, ops, arg, perm, 5)
#define device_param_cb(name, ops, arg, perm)   __level_param_cb(name, ops, arg, perm, 6)
#define late_param_cb(name, ops, arg, perm)     __level_param_cb(name, ops, arg, perm, 7)

#define module_param_named(name, value, type, perm)                            \
	param_check_##type(name, &(value));                                    \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param_named_unsafe(name, value, type, perm)                     \
	param_check_##type(name, &(value));                                    \
	module_param_cb_unsafe(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm)                                  \
	module_param_named_unsafe(name, name, type, perm)

/* A parameter without a module prefix, whatever MODULE_PARAM_PREFIX says. */
#define core_param(name, var, type, perm)                                      \
	param_check_##type(name, &(var));                                      \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)
#define core_param_unsafe(name, var, type, perm)                               \
	param_check_##type(name, &(var));                                      \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1,     \
			    KERNEL_PARAM_FL_UNSAFE)

/* A fixed-size string buffer. */
#define module_param_string(name, string, len, perm)                           \
	static const struct kparam_string __param_string_##name = { len, string }; \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string,      \
			    &__param_string_##name, perm, -1, 0)

/* A comma-separated list into an array; nump (may be null) receives the count. */
#define module_param_array_named(name, array, type, nump, perm)                \
	param_check_##type(name, &(array)[0]);                                 \
	static const struct kparam_array __param_arr_##name = {                \
		ARRAY_SIZE(array), sizeof((array)[0]), nump, &param_ops_##type, \
		(void *)(array) };                                             \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,       \
			    &__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm)                             \
	module_param_array_named(name, name, type, nump, perm)
