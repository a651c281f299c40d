#!/usr/bin/env bash
# Cross-builds the project for 64-bit Arm Linux (aarch64, glibc) into build-aarch64/ with
# Debian's cross toolchain (cmake/aarch64-linux-gnu.cmake), and checks the result under
# user-mode emulation.
#
#   bash scripts/cross.sh build  engine and add-on, warnings as errors (`npm test` runs this
#                                when aarch64-linux-gnu-g++ is installed; `npm run pack` ships the
#                                add-ons as prebuilds/linux-arm64-glibc/addon.node and
#                                addon_sim.node)
#   bash scripts/cross.sh test   also GoogleTest (from Debian's sources) and the C++ tests,
#                                run with ctest under qemu-aarch64
#   bash scripts/cross.sh node   loads the aarch64 add-on into Debian's arm64 Node.js under
#                                qemu-aarch64 and runs an estimate and a locate
#   bash scripts/cross.sh --available   exit status 0 when the cross compiler is installed
#
# Missing Debian packages are installed with apt-get when run as root; otherwise the step stops
# with a message naming them. DFE_AARCH64_BUILD_DIR overrides the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
dir="${DFE_AARCH64_BUILD_DIR:-$root/build-aarch64}"
toolchain="$root/cmake/aarch64-linux-gnu.cmake"
what="${1:-build}"
jobs="${DFE_BUILD_JOBS:-$(nproc)}"

if [ "$what" = "--available" ]; then
  command -v aarch64-linux-gnu-g++ >/dev/null
  exit
fi

# need COMMAND PACKAGE: installs PACKAGE when COMMAND is missing and this runs as root.
need() {
  command -v "$1" >/dev/null && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "cross: installing $2 with apt-get ..."
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2"
    return 0
  fi
  echo "cross: $1 is missing: install the Debian package $2 (sudo apt-get install $2)" >&2
  exit 1
}

configure() {  # extra cache arguments
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS=-Werror -DDFE_BUILD_BENCH=OFF "$@" -Wno-dev --log-level=WARNING
}

build_addon() {
  need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
  configure -DDFE_BUILD_TESTS=OFF
  cmake --build "$dir" -j "$jobs" --target addon addon_sim
  echo "cross: $(file -b "$dir/addon.node" | cut -d, -f1-2)"
}

# GoogleTest built for aarch64 from the sources of Debian's googletest package.
gtest_prefix="$dir/googletest-install"
build_gtest() {
  local src=/usr/src/googletest prefix="$gtest_prefix"
  if [ ! -f "$src/CMakeLists.txt" ]; then
    if [ "$(id -u)" = 0 ]; then
      apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq googletest
    else
      echo "cross: $src is missing: install the Debian package googletest" >&2
      exit 1
    fi
  fi
  if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S "$src" -B "$dir/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -Wno-dev --log-level=WARNING
    cmake --build "$dir/googletest" -j "$jobs"
    cmake --install "$dir/googletest" >/dev/null
  fi
}

run_tests() {
  need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
  need qemu-aarch64 qemu-user
  build_gtest
  configure -DDFE_BUILD_TESTS=ON -DCMAKE_PREFIX_PATH="$gtest_prefix"
  cmake --build "$dir" -j "$jobs"
  # ctest runs every test program through the toolchain's emulator.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 3600
}

# Debian's arm64 Node.js cannot be installed beside this machine's Node.js (both own
# /usr/bin/node), so its packages and their libraries are unpacked into a folder of their own,
# which qemu-aarch64 then uses as the root for the program's libraries.
node_pkgs="nodejs libnode108 libbrotli1 libc-ares2 libc6 libgcc-s1 libicu72 libnghttp2-14
  libssl3 libstdc++6 libuv1 zlib1g node-acorn node-cjs-module-lexer node-undici node-busboy
  node-xtend"
node_root="$dir/node-root"
unpack_node() {
  [ -x "$node_root/usr/bin/node" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "cross: apt knows no arm64 packages; to run Node.js under emulation, as root:" >&2
    echo "cross:   dpkg --add-architecture arm64 && apt-get update" >&2
    exit 1
  fi
  local debs="$dir/node-debs" pkg args=()
  rm -rf "$debs" && mkdir -p "$debs" "$node_root"
  for pkg in $node_pkgs; do
    if [ "$(apt-cache show "$pkg" | awk '/^Architecture:/ { print $2; exit }')" = all ]; then
      args+=("$pkg")
    else
      args+=("$pkg:arm64")
    fi
  done
  (cd "$debs" && apt-get download -qq "${args[@]}")
  for pkg in "$debs"/*.deb; do dpkg-deb -x "$pkg" "$node_root"; done
}

smoke_node() {
  need qemu-aarch64 qemu-user
  unpack_node
  # The package as an application installs it on arm64: index.js with the prebuilt add-on.
  local pkg="$dir/smoke-package"
  rm -rf "$pkg" && mkdir -p "$pkg/prebuilds/linux-arm64-glibc" "$pkg/scripts"
  cp "$root/package.json" "$root/index.js" "$pkg/"
  cp "$root/scripts/platform.js" "$pkg/scripts/"
  cp "$dir/addon.node" "$pkg/prebuilds/linux-arm64-glibc/"
  local here there
  here="$(node "$root/scripts/smoke.js")"
  there="$(qemu-aarch64 -L "$node_root" "$node_root/usr/bin/node" "$root/scripts/smoke.js" "$pkg")"
  echo "cross: x64:   $here"
  echo "cross: arm64: $there"
  node -e '
    const [a, b] = process.argv.slice(1).map((s) => JSON.parse(s));
    if (b.arch !== "arm64") throw new Error(`ran on ${b.arch}`);
    let worst = 0;
    const walk = (x, y) => {
      if (typeof x === "number") worst = Math.max(worst, Math.abs(x - y) / Math.max(1, Math.abs(x)));
      else if (x && typeof x === "object") for (const k of Object.keys(x)) walk(x[k], y[k]);
    };
    walk({ e: a.estimates, p: a.position }, { e: b.estimates, p: b.position });
    console.log(`cross: largest relative difference between x64 and arm64: ${worst.toExponential(2)}`);
    if (!(worst < 1e-6)) process.exit(1);
  ' "$here" "$there"
}

case "$what" in
  build) build_addon ;;
  test) run_tests ;;
  node) build_addon && smoke_node ;;
  *) echo "usage: bash scripts/cross.sh [build|test|node|--available]" >&2; exit 2 ;;
esac
