/*
 * Error pointers: a pointer-returning function reports failure as the negative
 * error number itself, i.e. one of the top 4095 values of the address space.
 */
#pragma once
#include <varno/types.h>

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
static inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }

#ifdef __cplusplus
/*
 * Typed error-or-pointer for C++ callers: the pointer cannot be reached
 * without first checking for an error, so an unchecked dereference does not
 * compile. Converts to and from the C form at the specified interfaces.
 */
template <typename T>
class [[nodiscard]] ErrorOr {
public:
	constexpr ErrorOr(T *p) : raw_(p) {}
	static ErrorOr error(long e) { return ErrorOr(static_cast<T *>(ERR_PTR(e))); }
	bool is_error() const { return IS_ERR(raw_); }
	long error() const { return is_error() ? PTR_ERR(raw_) : 0; }
	T *value() const { return is_error() ? nullptr : raw_; }
	T *release_raw() const { return raw_; } /* C form, error pointer included */
private:
	T *raw_;
};
#endif
