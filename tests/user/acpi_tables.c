/*
 * The firmware tables as user space sees them in /sys/firmware/acpi/tables
 * (or the directory given as argv[1]): each file is one whole table whose
 * name is its signature (with an instance number when there are several),
 * whose length field is the file's size and whose bytes sum to 0 (the FACS
 * has no checksum). A DSDT and a FACP must be there. Prints one line per
 * table and "acpi_tables: ok" when all hold.
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char buf[1 << 20];

static int check(const char *dir, const char *name)
{
	char path[512];
	snprintf(path, sizeof(path), "%s/%s", dir, name);
	FILE *f = fopen(path, "rb");
	if (!f) {
		printf("acpi_tables: FAIL %s: cannot open\n", name);
		return 0;
	}
	size_t n = fread(buf, 1, sizeof(buf), f);
	fclose(f);
	if (n < 8) {
		printf("acpi_tables: FAIL %s: %zu bytes\n", name, n);
		return 0;
	}
	unsigned int len = buf[4] | buf[5] << 8 | buf[6] << 16 | (unsigned int)buf[7] << 24;
	int ok = 1;
	if (memcmp(buf, name, 4)) {
		printf("acpi_tables: FAIL %s: signature %.4s\n", name, (const char *)buf);
		ok = 0;
	}
	for (const char *p = name + 4; *p; p++)
		if (*p < '0' || *p > '9') {
			printf("acpi_tables: FAIL %s: not a signature and an instance\n", name);
			ok = 0;
			break;
		}
	if (len != n) {
		printf("acpi_tables: FAIL %s: length field %u, file %zu bytes\n", name, len, n);
		ok = 0;
	}
	unsigned char sum = 0;
	for (size_t i = 0; i < n; i++)
		sum += buf[i];
	if (memcmp(buf, "FACS", 4) && sum) {
		printf("acpi_tables: FAIL %s: checksum %u\n", name, sum);
		ok = 0;
	}
	if (ok)
		printf("acpi_tables: %s %u bytes, sum %u\n", name, len, sum);
	return ok;
}

int main(int argc, char **argv)
{
	const char *dir = argc > 1 ? argv[1] : "/sys/firmware/acpi/tables";
	DIR *d = opendir(dir);
	if (!d) {
		printf("acpi_tables: FAIL no %s\n", dir);
		return 1;
	}
	int ok = 1, tables = 0, dsdt = 0, facp = 0;
	struct dirent *e;
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.' || !strcmp(e->d_name, "dynamic"))
			continue;
		tables++;
		ok &= check(dir, e->d_name);
		dsdt |= !strcmp(e->d_name, "DSDT");
		facp |= !strcmp(e->d_name, "FACP");
	}
	closedir(d);
	if (!dsdt || !facp) {
		printf("acpi_tables: FAIL DSDT %d FACP %d\n", dsdt, facp);
		ok = 0;
	}
	printf("acpi_tables: %d tables\n", tables);
	if (ok)
		printf("acpi_tables: ok\n");
	return !ok;
}
