# Sourced by the test scripts: a throwaway, headless Wine prefix for the Windows tests.
#
#   source tools/wine-env.sh build/windows     # exports WINEPREFIX and friends, boots the
#                                              # prefix, keeps one wineserver running
#   wine64 build/windows/tests/unit_tests.exe
#   wine_env_stop                              # ends the server and removes the prefix
#
# The prefix gets the test fixtures the Windows programs need: bcryptprimitives.dll with
# ProcessPrng (for the real frpc.exe; Wine 8 lacks it), from the given Windows build.

wine_env_build=${1:?usage: source tools/wine-env.sh WINDOWS-BUILD-DIR}
wine_env_root=$(mktemp -d)
export WINEPREFIX=$wine_env_root/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export PATH=/usr/lib/wine:$PATH
unset DISPLAY WAYLAND_DISPLAY

wine_env_stop() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$wine_env_root"
}

timeout 300 wine64 wineboot -i >/dev/null 2>&1
wineserver -w
cp "$wine_env_build/tests/fixtures/bcryptprimitives.dll" "$WINEPREFIX/drive_c/windows/system32/"
wineserver -p >/dev/null 2>&1
# Start Wine's own background processes (services.exe and the like) now, with no pipe of
# a test runner to inherit: a runner would otherwise wait for them to close its output.
timeout 120 wine64 cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
