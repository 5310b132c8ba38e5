/*
 * Aegis process attributes: /proc/<pid>/attr/current, prev and exec.
 */
#pragma once
#include <varno/types.h>

/* Declares reading and writing of a task's profile as text; the two aegis_ functions are the hooks
   registered in lsm.cpp, and the test arguments accompany requests to change. */
struct aa_profile;
struct task_struct;

extern "C" {
int aa_getprocattr(struct aa_profile *profile, char **string);
int aa_setprocattr_changehat(char *args, size_t size, int test);
int aa_setprocattr_changeprofile(char *fqname, bool onexec, int test);
int aegis_getprocattr(struct task_struct *task, char *name, char **value);
int aegis_setprocattr(struct task_struct *task, char *name, void *value, size_t size);
}
