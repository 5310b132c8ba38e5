/* What tracefs shares with its in-kernel tests. */
#pragma once

struct vfsmount;

#ifdef __cplusplus
extern "C" {
#endif
extern struct vfsmount *tracefs_mount;
extern int tracefs_mount_count;
#ifdef __cplusplus
}
#endif
