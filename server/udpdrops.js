'use strict';
// The kernel's count of datagrams it dropped at one UDP socket (its receive buffer full), as
// Linux lists it in /proc/net/udp and /proc/net/udp6 (the last column, "drops"), found by the
// socket's local address and port. Elsewhere there is no such list: the count is null.

const fs = require('node:fs');
const net = require('node:net');

// A local address as /proc/net/udp writes it: IPv4 as the hexadecimal of its 32 bits in the
// machine's (little-endian) order, then ":" and the port in hexadecimal; IPv6 addresses are
// matched by port only.
function procAddress(address, port) {
  const p = port.toString(16).toUpperCase().padStart(4, '0');
  if (!net.isIPv4(address)) return { port: p, address: null };
  const hex = address.split('.').reverse().map((b) => Number(b).toString(16).toUpperCase().padStart(2, '0')).join('');
  return { port: p, address: hex };
}

// The drops of the socket bound to `address`:`port` in the text of a /proc/net/udp file, or
// null when no line is that socket's.
function dropsIn(text, address, port) {
  const want = procAddress(address, port);
  for (const line of text.split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 13) continue;
    const [a, p] = f[1].split(':');
    if (p !== want.port || (want.address !== null && a !== want.address)) continue;
    const drops = Number(f[f.length - 1]);
    return Number.isFinite(drops) ? drops : null;
  }
  return null;
}

// Resolves with the drops of the UDP socket bound to `address`:`port` (IPv4 or IPv6), or null.
async function udpDrops(address, port) {
  const file = net.isIPv6(address) ? '/proc/net/udp6' : '/proc/net/udp';
  try {
    return dropsIn(await fs.promises.readFile(file, 'utf8'), address, port);
  } catch {
    return null;
  }
}

module.exports = { udpDrops, dropsIn, procAddress };
