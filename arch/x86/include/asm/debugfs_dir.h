/* The architecture's debugfs directory, "x86", for its tuning and report files. */
#pragma once

struct dentry;

extern "C" struct dentry *arch_debugfs_dir;
