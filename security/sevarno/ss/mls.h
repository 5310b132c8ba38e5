/* MLS text form, parsing and the validity tests over a policy. */
#pragma once
#include "context.h"
#include "policydb.h"

struct sidtab;

extern "C" {
/* Copies range into the context's own range; an allocation error leaves it half copied. */
int mls_range_set(struct context *context, struct mls_range *range);
int mls_convert_context(struct policydb *oldp, struct policydb *newp, struct context *c);
int mls_compute_context_len(struct policydb *p, struct context *context);
void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext);
int mls_context_to_sid(struct policydb *pol, char oldc, char **scontext, struct context *context,
		       struct sidtab *s, u32 def_sid);
}
