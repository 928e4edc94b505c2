#!/usr/bin/env bash
# Installs the Debian packages Lumora needs, builds it and installs it into a
# prefix (default ~/.local), registering its servers.
#   scripts/setup.sh [--prefix DIR] [--no-install-packages] [--build-dir DIR] [--no-build] [--debug] [--bench]
#                    [--sanitize address|thread]
# --debug builds with debug information (RelWithDebInfo); the default is
# the optimised build users run.
# --bench builds the benchmarks in bench/ too: a tenth of the build's
# processor time, which neither users nor the tests need.
# --sanitize builds the system and its tests under AddressSanitizer with
# UndefinedBehaviorSanitizer (address) or ThreadSanitizer (thread), in a
# build folder of its own (default build-asan or build-tsan), for
# scripts/test.sh --build-dir; it installs only into a --prefix given.
# --no-build installs a build folder as it is, never configuring it again:
# a build that tests are running from keeps its own prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX="${HOME}/.local"
BUILD_DIR="build"
PACKAGES=1
BUILD=1
BUILD_TYPE=Release
BENCH=OFF
SANITIZE=""
INSTALL=1
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) PREFIX="$2"; PREFIX_GIVEN=1; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; BUILD_DIR_GIVEN=1; shift 2 ;;
    --sanitize) SANITIZE="$2"; shift 2 ;;
    --no-install-packages) PACKAGES=0; shift ;;
    --no-build) BUILD=0; shift ;;
    --debug) BUILD_TYPE=RelWithDebInfo; shift ;;
    --bench) BENCH=ON; shift ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$SANITIZE" in
  "") ;;
  address|thread)
    [ -n "${BUILD_DIR_GIVEN:-}" ] || BUILD_DIR="build-${SANITIZE:0:1}san"
    [ -n "${PREFIX_GIVEN:-}" ] || INSTALL=0 ;;
  *) echo "setup.sh: --sanitize takes address or thread" >&2; exit 2 ;;
esac

DEBS=(
  build-essential clang cmake ninja-build ccache lld pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libglib2.0-dev uuid-dev libssl-dev libsystemd-dev
  libsqlite3-dev sqlite3 libxml2-dev libxslt1-dev libcurl4-openssl-dev libsoup-3.0-dev
  libgmime-3.0-dev libzip-dev libgsf-1-dev libical-dev
  byacc
  libx11-dev libxss-dev libxtst-dev
  libgtk-3-dev libnotify-dev prosody lua-unbound fonts-liberation2 fonts-dejavu-core xcompmgr
  libsdl1.2-dev libsdl-image1.2-dev libjpeg62-turbo-dev libpoppler-glib-dev libwebkit2gtk-4.1-dev
  libbz2-dev nettle-dev
  libiso9660-dev zlib1g-dev xorriso
  libsmbclient-dev samba
  dbus dbus-bin xvfb xauth tzdata xdg-user-dirs gdb
  openbox x11-utils libxml2-utils iproute2
  poppler-utils libgdk-pixbuf2.0-bin python3-feedparser python3-vobject
  nginx
)

if [ "$PACKAGES" = 1 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${DEBS[@]}"
fi

if [ "$BUILD" = 1 ]; then
  # Paths below the source folder are hashed relative to it, so that a
  # second clone or work tree reuses what ccache holds from the first.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DLUMORA_BENCH="$BENCH" -DLUMORA_SANITIZE="$SANITIZE"
  cmake --build "$BUILD_DIR" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
fi
if [ "$INSTALL" = 0 ]; then
  echo "Lumora built with the $SANITIZE sanitizer in $BUILD_DIR (bash scripts/test.sh --build-dir $BUILD_DIR)"
  exit 0
fi
# An installation that runs is stopped before its files are replaced.
if [ -x "$PREFIX/bin/setupaid" ] && [ "$("$PREFIX/bin/setupaid" exitLumora 2>/dev/null | head -1)" = 0 ]; then
  echo "setup.sh: the installed Lumora still runs; its files are replaced anyway" >&2
fi
cmake --install "$BUILD_DIR" --prefix "$PREFIX" > /dev/null
"$PREFIX/bin/qorProperties" RegServer
"$PREFIX/bin/qorLumoraSvc" RegServer
# The content index: its bus activation file, "DLLsToRegister" and the
# built-in filters; then its administration objects.
"$PREFIX/bin/ciservice" -RegServer
LIBDIR="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")"
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libindexadmin.so"
# The scriptable tools library and the thumbnail service.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libqortools.so"
# The filter library; registered after the service, whose settings say
# whether the proxy filter is installed yet.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libqorFilters.so"
"$PREFIX/bin/qorTMonitor" -RegServer
# The default image extractor, which the thumbnail maker creates by class.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/liblumora_imageextractor.so"
# The launcher, through which the thumbnail service starts its makers.
"$PREFIX/bin/qorLaunch" -RegServer
# The Jabber client library.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libqorp2p.so"
# The request broker.
"$PREFIX/bin/qorLumora" -RegServer
# The query runner library.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libqorQuery.so"
# The monitor server of the feeds, mail and PIM sources.
"$PREFIX/bin/qorMonitor" -RegServer
# The mail layer: the object model's class, and the layer as the mail,
# contacts and calendar client whose MAPI library the sessions load.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/liblumora_mail.so"
# The mail session server.
"$PREFIX/bin/qorMailSession" -RegServer
# The PIM session server.
"$PREFIX/bin/qorPimSession" -RegServer
# The retrieval cache and the pages' event relays.
"$PREFIX/bin/qorCache" -RegServer
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libqorRelays.so"
# The desktop's application object, through which pages open documents.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/liblumora_shellapp.so"
# The viewer: its classes and the ".qzs" type with its desktop entry.
"$PREFIX/bin/qorView" -RegServer
# The programs menu's entry "Brevimark Lumora", which starts the viewer.
python3 scripts/menu-entry.py "$PREFIX/bin/qorView" \
  "${XDG_DATA_HOME:-$HOME/.local/share}/applications/lumora-viewer.desktop"
# The feeds display: the ".qzitem" type and its desktop entry.
"$PREFIX/bin/qorFeedsDisplay" -RegServer
# The scratch pad: the ".qzpd" type and its desktop entry.
"$PREFIX/bin/qorScratchPad" -RegServer
# The archiver: its type library and application identifier.
"$PREFIX/bin/qorArchiver" -RegServer
# The visual view library: its type library and application identifier.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libqorLumoraQ.so"
# The shell integration: the stub types (messages, PIM items, archived
# documents) with their desktop entries, icons and MIME package, opened
# through rundll32.
"$PREFIX/bin/qorregsvr" "$PREFIX/${LIBDIR:-lib}/libqorShell.so"
VERSION="$("$PREFIX/bin/setupaid" getLumoraVersion 2>/dev/null || true)"
if [ "$(echo "$VERSION" | head -1)" = 1 ]; then
  echo "Installed version $(echo "$VERSION" | sed -n '2,5p' | paste -sd.)"
fi
# The preview program's application entry.
"$PREFIX/bin/qorPreview" -RegServer
# The administration program's application identifier and type library.
"$PREFIX/bin/qorLmrAdmin" -RegServer
echo "Lumora built in $BUILD_DIR and installed into $PREFIX"
