'use strict';
// Installs a missing Debian package for a test when running as root. Test files run at once,
// and each apt-get would fail on the package lock another holds: every install here waits its
// turn on one lock file (the one scripts/test.sh takes for its own install), and apt-get itself
// waits for a lock held by anything else.

const { spawnSync } = require('node:child_process');

const LOCK = '/tmp/dfe-apt.lock';
const APT = 'apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=2';

// True when `command` is found on PATH.
const hasCommand = (command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;

// Installs `pkg` unless `present()` already holds; returns `present()` afterwards. Only as root.
function aptInstall(pkg, present) {
  if (present()) return true;
  if (!process.getuid || process.getuid() !== 0) return false;
  // The package list is fetched only when apt does not know the package (a fresh image).
  const script = `apt-cache show ${pkg} >/dev/null 2>&1 || ${APT} update -qq; ${APT} install -y -qq ${pkg}`;
  spawnSync('flock', ['-w', '900', LOCK, 'sh', '-c', script], {
    stdio: 'ignore', timeout: 1000000, env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
  });
  return present();
}

module.exports = { aptInstall, hasCommand };
