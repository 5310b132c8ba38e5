/*
 * devtmpfs start-up: the file system and its thread (first step of
 * driver_init), and the kernel's own mount of it after the root file system
 * when "devtmpfs.mount=" asks for it. Device nodes come and go with
 * devtmpfs_create_node / devtmpfs_delete_node (device.h).
 */
#pragma once

extern "C" {
int devtmpfs_init(void);
int devtmpfs_mount(const char *mntdir);
}
