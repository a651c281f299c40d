'use strict';
// Who may ask the HTTP interface what: bearer tokens with a scope, the Host header, CORS.
//
// Tokens are random (tokenEntry makes one: 32 random bytes, base64url), so the site file keeps
// only their SHA-256 (a fast hash is enough for a secret of 256 random bits, and a request's
// check then costs microseconds, a wrong guess too); a presented token is hashed and compared
// with every stored hash in constant time. Tokens from the environment (DFE_HTTP_READ_TOKEN,
// DFE_HTTP_ADMIN_TOKEN) are hashed at start and must be at least MIN_TOKEN_CHARS long.
//
// A request's Host must name this server (the loopback names, the bound address, or a name
// listed in http.hosts), so that a web page reaching it through a DNS name it controls (DNS
// rebinding) gets nothing; CORS headers go only to the origins listed in http.cors.

const crypto = require('node:crypto');
const net = require('node:net');

const MIN_TOKEN_CHARS = 32;
const SCOPES = ['read', 'admin'];
const ENV_TOKENS = { read: 'DFE_HTTP_READ_TOKEN', admin: 'DFE_HTTP_ADMIN_TOKEN' };
const LOOPBACK_NAMES = new Set(['localhost', '127.0.0.1', '::1']);

const digest = (token) => crypto.createHash('sha256').update(token, 'utf8').digest();

// A new token and the entry that stores it in a site's server.http.tokens.
function tokenEntry(id, scope = 'read') {
  if (!SCOPES.includes(scope)) throw new TypeError(`the scope must be one of ${SCOPES.join(', ')}`);
  const token = crypto.randomBytes(32).toString('base64url');
  return { token, entry: { id, scope, hash: `sha256:${digest(token).toString('base64url')}` } };
}

function isLoopback(address) {
  if (typeof address !== 'string') return false;
  const a = address.startsWith('::ffff:') ? address.slice(7) : address;
  return a === '::1' || (net.isIPv4(a) && a.startsWith('127.'));
}

// The host name of a Host header value (lower case, IPv6 without brackets), or null.
function hostName(value) {
  if (typeof value !== 'string' || value === '') return null;
  const v = value.toLowerCase();
  if (v.startsWith('[')) {
    const end = v.indexOf(']');
    if (end < 0 || (end + 1 < v.length && !/^:\d+$/.test(v.slice(end + 1)))) return null;
    return v.slice(1, end);
  }
  const colon = v.indexOf(':');
  if (colon >= 0 && !/^:\d+$/.test(v.slice(colon))) return null;
  return colon >= 0 ? v.slice(0, colon) : v;
}

class Access {
  // http: the server's http section (tokens, hosts, cors, loopbackWithoutToken); env: where
  // DFE_HTTP_READ_TOKEN and DFE_HTTP_ADMIN_TOKEN are read. Throws on a token from the
  // environment that is too short.
  constructor(http, env = {}) {
    this.tokens = http.tokens.map((t) => ({ scope: t.scope, digest: Buffer.from(t.hash.slice('sha256:'.length), 'base64url') }));
    for (const scope of SCOPES) {
      const token = env[ENV_TOKENS[scope]];
      if (token === undefined || token === '') continue;
      if (token.length < MIN_TOKEN_CHARS) throw new Error(`${ENV_TOKENS[scope]} must be at least ${MIN_TOKEN_CHARS} characters (dfe-locate token makes one)`);
      this.tokens.push({ scope, digest: digest(token) });
    }
    this.loopbackWithoutToken = http.loopbackWithoutToken;
    this.hosts = new Set([...LOOPBACK_NAMES, ...http.hosts.map((h) => hostName(h))]);
    const address = http.address.toLowerCase();
    if (address !== '0.0.0.0' && address !== '::') this.hosts.add(address);
    const cors = http.cors === undefined ? [] : [].concat(http.cors);
    this.anyOrigin = cors.includes('*');
    this.origins = new Set(cors);
  }

  // Whether the request's Host header names this server.
  hostAllowed(req) {
    const name = hostName(req.headers.host);
    if (name === null) return false;
    return this.hosts.has(name) || (net.isIPv4(name) && name.startsWith('127.'));
  }

  // The scope a request holds: 'admin', 'read', or null (no valid token). A token that is
  // given is judged by itself (a wrong one is refused on loopback too).
  scope(req) {
    const header = req.headers.authorization;
    if (header === undefined) return this.loopbackWithoutToken && isLoopback(req.socket.remoteAddress) ? 'read' : null;
    const m = /^bearer +(\S+) *$/i.exec(header);
    if (!m) return null;
    const d = digest(m[1]);
    let found = null;
    // Every stored hash is compared, whichever matches, in constant time.
    for (const t of this.tokens) {
      if (crypto.timingSafeEqual(d, t.digest) && (found === null || t.scope === 'admin')) found = t.scope;
    }
    return found;
  }

  // The CORS headers for a request's Origin: none unless it is listed.
  corsHeaders(req) {
    const origin = req.headers.origin;
    if (this.anyOrigin) return { 'access-control-allow-origin': '*' };
    if (typeof origin === 'string' && this.origins.has(origin)) return { 'access-control-allow-origin': origin, vary: 'Origin' };
    return this.origins.size > 0 ? { vary: 'Origin' } : {};
  }
}

const allows = (held, needed) => held === 'admin' || (held === 'read' && needed === 'read');

module.exports = { Access, tokenEntry, hostName, isLoopback, allows, MIN_TOKEN_CHARS, ENV_TOKENS };
