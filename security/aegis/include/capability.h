/*
 * Aegis capability, resource-limit and ptrace mediation.
 */
#pragma once
#include <varno/types.h>

/* Declares the checks that need no path: capabilities, resource limits and tracing. lsm.cpp
   returns early for unconfined profiles before aa_capable and aa_task_setrlimit, while aa_ptrace
   gets both tasks, tracer first. */
struct aa_profile;
struct task_struct;
struct rlimit;

extern "C" {
extern const char *const capability_names[];
extern const char *const rlim_names[];
int aa_capable(struct aa_profile *profile, int cap, int audit);
int aa_may_ptrace(struct aa_profile *tracer, struct aa_profile *tracee, unsigned int mode);
int aa_ptrace(struct task_struct *tracer, struct task_struct *tracee, unsigned int mode);
int aa_task_setrlimit(struct aa_profile *profile, struct task_struct *task, unsigned int resource,
		      struct rlimit *new_rlim);
void __aa_transition_rlimits(struct aa_profile *old, struct aa_profile *new_profile);
int aa_map_resource(int resource);
}
