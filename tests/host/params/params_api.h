/*
 * The parameter interface as the host test sees it: the kernel's records
 * restated with host types (kernel headers cannot share a translation unit
 * with the C++ library). fake_layout() reports the kernel's own sizes and
 * offsets, and the tests check this copy against them.
 */
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>

static_assert(ENOENT == 2 && EINVAL == 22 && ENOSPC == 28 && EROFS == 30 && ERANGE == 34 &&
	      ENOMEM == 12 && EPERM == 1, "the host's error numbers differ from the kernel's");

struct module;
struct kernel_param;

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kparam_string {
	unsigned int maxlen;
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
	uint16_t perm;
	int8_t level;
	uint8_t flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)
#define TAINT_USER 6

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

extern "C" {
bool parameqn(const char *a, const char *b, size_t n);
bool parameq(const char *a, const char *b);
char *parse_args(const char *doing, char *args, const struct kernel_param *params,
		 unsigned int num, int16_t min_level, int16_t max_level, void *arg,
		 parse_unknown_fn unknown);
void destroy_params(const struct kernel_param *params, unsigned int num);

extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort,
	param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong,
	param_ops_charp, param_ops_bool, param_ops_bool_enable_only, param_ops_invbool,
	param_ops_bint, param_ops_string, param_array_ops;
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
int param_array_set(const char *val, const struct kernel_param *kp);
int param_array_get(char *buffer, const struct kernel_param *kp);
}

static inline bool IS_ERR(const void *p) { return (uintptr_t)p >= (uintptr_t)-4095; }
static inline bool IS_ERR_OR_NULL(const void *p) { return !p || IS_ERR(p); }
static inline long PTR_ERR(const void *p) { return (long)(intptr_t)p; }
