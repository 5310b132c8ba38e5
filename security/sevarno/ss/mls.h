/* MLS text form, parsing and the validity tests over a policy. */
#pragma once
#include "context.h"
#include "policydb.h"

struct sidtab;

extern "C" {
int mls_compute_context_len(struct policydb *p, struct context *context);
void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext);
int mls_context_to_sid(struct policydb *pol, char oldc, char **scontext, struct context *context,
		       struct sidtab *s, u32 def_sid);
}
