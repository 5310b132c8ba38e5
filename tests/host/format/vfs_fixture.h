/*
 * Small dentry trees, files and disks for tests of path names and the
 * "%pd"/"%pD"/"%pg" formats. The fixture owns every object and name it
 * hands out; dentries are hashed (linked) unless a test unlinks them.
 */
#pragma once
#include <cstdio>
#include <deque>
#include <string>

#include "host_prefix.h"
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include "host_unprefix.h"
#include "../common/mounted_root_host.h"

class DentryTree {
public:
	DentryTree() : root_(make(nullptr, "/")), mounted_(root_) {}
	DentryTree(const DentryTree &) = delete;
	DentryTree &operator=(const DentryTree &) = delete;

	struct dentry *root() { return root_; }
	/* The mount of the tree, which is also the running task's root. */
	struct vfsmount *mnt() { return mounted_.mnt(); }

	/* The dentry at "a/b/c" below the root, made on the way as needed. */
	struct dentry *at(const std::string &relpath)
	{
		struct dentry *d = root_;
		size_t pos = 0;
		while (pos < relpath.size()) {
			size_t slash = relpath.find('/', pos);
			if (slash == std::string::npos)
				slash = relpath.size();
			d = child(d, relpath.substr(pos, slash - pos));
			pos = slash + 1;
		}
		return d;
	}

	struct dentry *child(struct dentry *parent, const std::string &name)
	{
		for (size_t i = 0; i < dentries_.size(); i++)
			if (dentries_[i].d_parent == parent && &dentries_[i] != parent &&
			    names_[i] == name)
				return &dentries_[i];
		return make(parent, name);
	}

	/* A removed name: no longer in the hash, still reachable through its file. */
	static void unlink(struct dentry *d) { d->d_hash.pprev = nullptr; }

	/* A file opened on the dentry. */
	struct file *open(struct dentry *d)
	{
		struct file &f = files_.emplace_back();
		f.f_path.mnt = mnt();
		f.f_path.dentry = d;
		return &f;
	}

private:
	struct dentry *make(struct dentry *parent, const std::string &name)
	{
		struct dentry &d = dentries_.emplace_back();
		const std::string &stored = names_.emplace_back(name);
		d.d_parent = parent ? parent : &d;
		d.d_name.name = (const unsigned char *)stored.c_str();
		d.d_name.len = (u32)stored.size();
		d.d_hash.pprev = &hash_head_;
		return &d;
	}

	std::deque<struct dentry> dentries_;
	std::deque<std::string> names_;
	std::deque<struct file> files_;
	struct hlist_bl_node *hash_head_ = nullptr;
	struct dentry *root_;
	MountedRoot mounted_;
};

/* A disk with one of its partitions opened as a block device (partno 0: the whole disk). */
struct DiskFixture {
	struct gendisk disk = {};
	struct hd_struct part = {};
	struct block_device bdev = {};

	DiskFixture(const char *name, int partno)
	{
		snprintf(disk.disk_name, sizeof(disk.disk_name), "%s", name);
		part.partno = partno;
		bdev.bd_disk = &disk;
		bdev.bd_part = partno ? &part : &disk.part0;
	}
	DiskFixture(const DiskFixture &) = delete;
	DiskFixture &operator=(const DiskFixture &) = delete;
};
