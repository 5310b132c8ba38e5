/*
 * STAND-IN for shared anonymous memory until shmem exists: see
 * mm/shared_anon_standin.cpp.
 */
#pragma once
#include <varno/mm_space.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Back a new MAP_SHARED|MAP_ANONYMOUS area with its own zero-filled object; 0 or -ENOMEM. */
int shared_anon_setup(struct vm_area_struct *vma);
/* The object's page count (references held by areas), for tests. */
int shared_anon_users(const struct vm_area_struct *vma);
#ifdef __cplusplus
}
#endif
