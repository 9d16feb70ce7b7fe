#!/usr/bin/env bash
# Builds the Debian package of the agent with Debian's own tools:
#   packaging/build-deb.sh AGENT VERSION OUTPUT WORKDIR
# AGENT is the built program, OUTPUT the .deb to write and WORKDIR a scratch directory for the
# package tree, made anew. The library dependencies are those dpkg-shlibdeps finds in AGENT.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
agent=$1
version=$2
output=$3
work=$4

umask 022
rm -rf "$work"
tree=$work/debian/belmoric-agent
install -d "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/lib/systemd/system"
install -m 0755 "$agent" "$tree/usr/bin/belmoric-agent"
install -m 0644 "$here/belmoric-agent.service" "$tree/usr/lib/systemd/system/"
# The main file's directory and the stores of plugins, data and logs hold keys, the plugins' code
# and what the plugins record: root's alone.
install -d -m 0755 "$tree/usr/lib/belmoric-agent" "$tree/var/lib" "$tree/var/log"
install -d -m 0700 "$tree/etc/belmoric-agent" "$tree/usr/lib/belmoric-agent/plugins" \
  "$tree/var/lib/belmoric-agent" "$tree/var/lib/belmoric-agent/data" "$tree/var/log/belmoric-agent"
install -m 0755 "$here/debian/preinst" "$here/debian/postinst" "$here/debian/prerm" \
  "$here/debian/postrm" "$tree/DEBIAN/"

# dpkg-shlibdeps reads the source package's control file and wants the program inside the
# package tree.
printf 'Source: belmoric-agent\n\nPackage: belmoric-agent\nArchitecture: any\n' \
  >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps --warnings=1 -O "debian/belmoric-agent/usr/bin/belmoric-agent")
depends=${depends#shlibs:Depends=}
installed_size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
control=$(<"$here/control.in")
control=${control//@VERSION@/$version}
control=${control//@ARCH@/$(dpkg --print-architecture)}
control=${control//@INSTALLED_SIZE@/$installed_size}
control=${control//@DEPENDS@/$depends}
printf '%s\n' "$control" >"$tree/DEBIAN/control"

mkdir -p "$(dirname "$output")"
dpkg-deb --root-owner-group -Zzstd --build "$tree" "$output"
