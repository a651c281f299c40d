'use strict';
// Readiness for a service manager: under systemd with Type=notify (NOTIFY_SOCKET set), the
// server's state goes to systemd through its systemd-notify command (which waits until systemd
// has taken the message, so the unit needs NotifyAccess=all). Without NOTIFY_SOCKET, nothing.

const { spawn } = require('node:child_process');

// How long one notification may take before it is given up (the server never waits longer).
const NOTIFY_TIMEOUT_MS = 5000;

// Sends `fields` ("READY=1", "STATUS=...") and resolves with whether systemd took them; never
// rejects.
function notifyServiceManager(fields, { env = process.env, logger = null } = {}) {
  if (!env.NOTIFY_SOCKET) return Promise.resolve(false);
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn('systemd-notify', fields, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (e) {
      if (logger) logger.warn({ err: e.message }, 'cannot tell the service manager');
      resolve(false);
      return;
    }
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), NOTIFY_TIMEOUT_MS);
    let settled = false;
    const done = (ok, why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (!ok && logger) logger.warn({ err: why }, 'cannot tell the service manager');
      resolve(ok);
    };
    child.once('error', (e) => done(false, e.message));
    child.once('exit', (code, signal) => done(code === 0, code === 0 ? '' : `systemd-notify ${signal || `exit ${code}`}: ${err.trim()}`));
  });
}

module.exports = { notifyServiceManager, NOTIFY_TIMEOUT_MS };
