/* Records of the host fakes of the credentials test (cred_fakes.cpp). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Process-connector events in order (PROC_EVENT_UID / PROC_EVENT_GID). */
extern int cred_fake_events[8];
extern int cred_fake_nr_events;
extern int cred_fake_set_dumpable_calls;
void cred_fake_reset(void);
/*
 * The "security.capability" attribute of every inode: its size when
 * present, else the error reading or removing it gives (-ENODATA: absent,
 * -EOPNOTSUPP: no attributes). Removing a present one leaves -ENODATA.
 */
extern long cred_fake_caps_xattr;
/* The administrator-reserve flag of the last __vm_enough_memory call. */
extern int cred_fake_vm_admin;
#ifdef __cplusplus
}
#endif
