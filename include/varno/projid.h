/*
 * Project ids: kernel project ids (values of the initial user namespace's
 * id space) and their conversion to and from a user namespace's ids.
 */
#pragma once
#include <varno/types.h>

struct user_namespace;

typedef u32 projid_t;
typedef struct {
	projid_t val;
} kprojid_t;

#define KPROJIDT_INIT(value) ((kprojid_t){ (projid_t)(value) })
#define INVALID_PROJID KPROJIDT_INIT(-1)
/* What an unmapped project id is shown as. */
#define OVERFLOW_PROJID 65534

static inline projid_t __kprojid_val(kprojid_t projid) { return projid.val; }
static inline bool projid_valid(kprojid_t projid) { return projid.val != (projid_t)-1; }

#ifdef __cplusplus
extern "C" {
#endif
kprojid_t make_kprojid(struct user_namespace *from, projid_t projid);
projid_t from_kprojid(struct user_namespace *to, kprojid_t projid);
projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t projid);
#ifdef __cplusplus
}
#endif
