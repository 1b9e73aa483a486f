# shellcheck shell=bash
# The Debian archive this machine's apt uses (deb822 sources first, then sources.list),
# for the package checks that make a Debian 12 chroot. Sourced by tools/piuparts.sh and
# tools/deb-systemd-check.sh:  mirror=$(debian_mirror)
debian_mirror() {
  local url
  url=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        tr ' ' '\n' | grep -E '/debian/?$' | head -n 1 || true)
  if [ -z "$url" ]; then
    url=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\/debian\/\?\)[[:space:]].*/\2/p' \
          /etc/apt/sources.list 2>/dev/null | head -n 1 || true)
  fi
  [ -n "$url" ] || { echo "no Debian mirror in /etc/apt/sources.list*" >&2; return 1; }
  echo "$url"
}
