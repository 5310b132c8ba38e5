/*
 * The Aegis policy interface in securityfs.
 */
#pragma once
#include "policy.h"

extern "C" {
/* Ties policy objects to their directories: the functions make, remove or hand over entries for a
   namespace or profile, and the macros name single slots of its dents array, usable for both
   reading and assignment. */
void aa_destroy_aafs(void);
int __aa_fs_namespace_mkdir(struct aa_namespace *ns, struct dentry *parent, const char *name);
void __aa_fs_namespace_rmdir(struct aa_namespace *ns);
int __aa_fs_profile_mkdir(struct aa_profile *profile, struct dentry *parent);
void __aa_fs_profile_rmdir(struct aa_profile *profile);
void __aa_fs_profile_migrate_dents(struct aa_profile *old, struct aa_profile *new_profile);
}

#define ns_dir(ns) ((ns)->dents[AAFS_NS_DIR])
#define ns_subns_dir(ns) ((ns)->dents[AAFS_NS_NS])
#define ns_subprofs_dir(ns) ((ns)->dents[AAFS_NS_PROFS])
#define prof_dir(p) ((p)->dents[AAFS_PROF_DIR])
#define prof_child_dir(p) ((p)->dents[AAFS_PROF_PROFS])
