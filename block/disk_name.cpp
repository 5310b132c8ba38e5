/*
 * Names of disks and partitions as messages and /proc/partitions show them.
 */
#include <varno/genhd.h>
#include <varno/ctype.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/export.h>

extern "C" {

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
	size_t len = strnlen(hd->disk_name, DISK_NAME_LEN);

	if (!partno)
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	/* "nvme0n1" + "2" would read as another disk: a "p" keeps the two numbers apart. */
	else if (len && isdigit(hd->disk_name[len - 1]))
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
	return buf;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
	return disk_name(bdev->bd_disk, bdev->bd_part->partno, buf);
}
EXPORT_SYMBOL(bdevname);

/* For numbers no disk has claimed: the name is all that can be said. */
const char *__bdevname(dev_t dev, char *buf)
{
	snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buf;
}
EXPORT_SYMBOL(__bdevname);

} // extern "C"
