#!/bin/sh
# Fetches the Debian source packages of the compression libraries the kernel
# links (zlib, xz-utils, lzo2, lz4) into a cache outside the build directory,
# so that a build works offline once they are there.
#
#   fetch-decompress-deps.sh [CACHE_DIR]
#
# CACHE_DIR defaults to $VARNO_DEPS_CACHE, else ~/.cache/varno-deps. Each
# package is unpacked into CACHE_DIR/<package>/ (a stable name: the version
# lives in CACHE_DIR/<package>.version). Packages already there are left
# alone; a missing one is fetched with apt-get source, after adding a deb-src
# entry derived from the machine's own Debian entry when there is none.
set -eu
CACHE=${1:-${VARNO_DEPS_CACHE:-$HOME/.cache/varno-deps}}
PKGS="zlib xz-utils lzo2 lz4"

missing=""
for p in $PKGS; do
	[ -f "$CACHE/$p/.unpacked" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

need_src=1
if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
	need_src=0
fi
if [ "$need_src" -eq 1 ]; then
	src=/etc/apt/sources.list.d/debian.sources
	if [ -f "$src" ]; then
		sed 's/^Types: deb$/Types: deb-src/' "$src" | $SUDO tee /etc/apt/sources.list.d/varno-deb-src.sources >/dev/null
	elif [ -f /etc/apt/sources.list ]; then
		sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee /etc/apt/sources.list.d/varno-deb-src.list >/dev/null
	else
		echo "fetch-decompress-deps: no Debian package source to derive a deb-src entry from" >&2
		exit 1
	fi
	$SUDO apt-get update -qq
fi
command -v dpkg-source >/dev/null || {
	$SUDO apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev
}

mkdir -p "$CACHE"
for p in $missing; do
	tmp=$(mktemp -d "$CACHE/.fetch-$p.XXXXXX")
	# The newest version may be missing from a mirror (a security update the
	# mirror does not carry): every version the package lists know is tried,
	# newest first.
	ok=0
	for v in "" $(apt-cache showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
		want=$p
		[ -z "$v" ] || want="$p=$v"
		rm -rf "$tmp"/*
		if ( cd "$tmp" && apt-get source -qq "$want" >/dev/null 2>&1 ); then
			ok=1
			break
		fi
	done
	[ "$ok" -eq 1 ] || { echo "fetch-decompress-deps: apt-get source $p failed" >&2; exit 1; }
	dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
	[ -n "$dir" ] || { echo "fetch-decompress-deps: apt-get source $p unpacked nothing" >&2; exit 1; }
	basename "$dir" >"$CACHE/$p.version"
	rm -rf "$CACHE/$p"
	mv "$dir" "$CACHE/$p"
	touch "$CACHE/$p/.unpacked"
	rm -rf "$tmp"
	echo "fetch-decompress-deps: $p -> $CACHE/$p ($(cat "$CACHE/$p.version"))"
done
