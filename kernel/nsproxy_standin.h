/*
 * Services the namespace sets call in subsystems that are not built yet
 * (STAND-INs in kernel/nsproxy_kinds_standin.cpp): control-group
 * namespaces, which cannot be created yet.
 */
#pragma once
#include <varno/types.h>

struct cgroup_namespace;
struct user_namespace;

#ifdef __cplusplus
extern "C" {
#endif

struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns);
void put_cgroup_ns(struct cgroup_namespace *ns);

#ifdef __cplusplus
}
#endif
