# Debian's stress-ng file and I/O stressors, one after another with four
# instances each (copy-file one), --verify and --metrics-brief, in a
# directory of the boot's tmpfs; the run loop and its pass rules are the
# stressng boot's (stressng/run-table.sh).
#
# Options on the kernel command line:
#   stressng_time=<seconds>         run length of each stressor (default 2)
#   stressng_only=<name>,<name>...  run only these stressors of the table
. /etc/stressng-setup.sh

# The stressors: name, then options of their own. The files they write are
# held to 16 MiB an instance, as the tmpfs holds them in memory. hdd runs
# once plainly and then with its options in groups (one read order, one
# write order and one advice a run).
# Left out for what this kernel does not have: hdd --hdd-opts direct (tmpfs
# has no direct I/O: an open with O_DIRECT is refused with EINVAL), readahead
# (readahead(2) on tmpfs is refused with EINVAL, its pages having no read
# operation; stress-ng's message blames ftruncate), fiemap (tmpfs has no
# FS_IOC_FIEMAP), xattr (tmpfs keeps only "security." and "trusted."
# attributes; stress-ng's "user." ones are refused with EOPNOTSUPP),
# inode-flags (tmpfs has no FS_IOC_GETFLAGS: ENOTTY, 0 bogo operations),
# lease (a write lease on tmpfs is always refused with EAGAIN: its dentries
# are pinned, so an open file's dentry always has more than one reference),
# io-uring (no io_uring_setup), loop (no loop driver: no /dev/loop-control),
# rawdev and swap (they use the block device under their directory and a
# swap file in it: no file system here lives on a block device, and swapon
# refuses a tmpfs file).
E2E_TABLE='
hdd       --hdd-bytes 16M
hdd       --hdd-bytes 16M --hdd-opts sync,iovec,rd-rnd,wr-seq,fadv-seq
hdd       --hdd-bytes 16M --hdd-opts dsync,noatime,rd-seq,wr-rnd,fadv-rnd
hdd       --hdd-bytes 16M --hdd-opts fsync,fadv-dontneed
hdd       --hdd-bytes 16M --hdd-opts fdatasync,fadv-willneed
hdd       --hdd-bytes 16M --hdd-opts syncfs,utimes,fadv-noreuse
hdd       --hdd-bytes 16M --hdd-opts fadv-normal
aio
aiol
seek      --seek-size 16M
sync-file --sync-file-bytes 16M
fallocate --fallocate-bytes 16M
fpunch
iomix     --iomix-bytes 16M
sendfile
splice
tee
vm-splice
copy-file --copy-file-bytes 128M
dentry
dir
dirdeep
dirmany
link
symlink
rename
chmod
chown
mknod
filename
open
dup
close
handle
fcntl
flock
lockf
locka
lockofd
fstat
getdent
utime
file-ioctl
io
fsize
dnotify
inotify
fanotify
eventfd
memfd
mmap      --mmap-bytes 16M --mmap-file
msync     --msync-bytes 16M
mincore
madvise
'
E2E_ON_REQUEST=
# madvise runs as an unprivileged user: as root stress-ng also poisons pages
# with MADV_HWPOISON, and in about one run of four one of its threads is
# reading a page for zeroes (a byte loop in stress-ng's text) while another
# thread of the same instance poisons that page. The reader has SIGBUS
# blocked; the SIGBUS of an access to a poisoned page cannot be held off, so
# it ends the instance ("MCE: Killing ... due to hardware memory corruption
# fault at" the address just poisoned) and the run fails: what poisoning a
# page that is in use asks for.
E2E_AS_USER=" madvise "
# fsize runs by count: its workers grow a file with fallocate, which on tmpfs
# clears every page it adds and stops with EINTR when a signal comes; the
# signal that ends a timed run then lands in such a call now and then
# ("allocating file to 262144 (0x40000) bytes failed, errno=4 (Interrupted
# system call), skipping stressor"), and stress-ng counts that worker as out
# of resources (exit status 3). A run by count gets no such signal: 1,000
# operations a second of run time, about what a timed run makes.
E2E_BY_COUNT=" fsize:1000 "
E2E_NOFILE=
# copy-file's least size is 128 MiB, and it keeps two copies: one instance.
E2E_INSTANCES=" copy-file:1 "
echo "stress:x:1000:1000::/tmp/stress-ng:/bin/sh" >>/etc/passwd
echo "stress:x:1000:" >>/etc/group
chmod 1777 /tmp/stress-ng
. /etc/stressng-run.sh
cd /
checks_done stressors
