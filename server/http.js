'use strict';
// The server's HTTP interface (read only):
//
//   GET /                       the live map (map.html, self-contained)
//   GET /api/site               maps, zones, passages, gateways and reference beacons
//   GET /api/positions          { tag: latest position with ageMs }
//   GET /api/positions/TAG      one tag's (URL-encoded), or 404
//   GET /api/geojson/MAP        the tags on map MAP as a GeoJSON FeatureCollection
//   GET /api/geojson            every tag, one FeatureCollection (property "map")
//   GET /events                 server-sent events: "position" events, the latest first
//   GET /metrics                Prometheus metrics
//   GET /health                 200 {"status":"ok"} or 503 with the problems (silent
//                               gateways named, broker away), and every gateway's state
//   GET /health/live            200 once started
//   GET /health/ready           200 while it serves: started, engines built, broker connected
//
// A request whose Host names another server gets 421; every request but the map page and the
// live and ready probes needs a bearer token of read scope (access.js), else 401, before
// anything else is looked at. Every answer also answers HEAD (without body) and carries CORS
// headers for the listed origins; OPTIONS answers a preflight. Other methods get 405 (CONNECT
// too). A request target that is not a path (or an absolute URL) gets 400; nothing a request
// carries reaches the process uncaught.
//
// The listings and the first dump of the event stream are written from the store of latest
// positions (positions.js) in steps of CHUNK_ENTRIES tags paced with the other work of the
// main thread (pacer.js), and only while the client reads: a step waits once more than
// HIGH_WATER_BYTES wait to be sent. So an answer costs bounded memory and main-thread time
// per event-loop turn whatever the number of tags.

const fs = require('node:fs');
const path = require('node:path');
const { heldEdges } = require('./zones');
const { allows } = require('./access');

const MAP_PAGE = fs.readFileSync(path.join(__dirname, 'map.html'));
const MAX_EVENT_CLIENTS = 64;
// Tags written per step of a listing, and the bytes waiting to be sent beyond which a listing
// waits for the client to read.
const CHUNK_ENTRIES = 256;
const HIGH_WATER_BYTES = 64 * 1024;
// An event-stream client with more than this waiting to be sent is disconnected.
const SLOW_CLIENT_BYTES = 1 << 20;
// Request targets longer than this get 414 (heads beyond the parser's limit of 16 KiB: 431).
const MAX_TARGET_BYTES = 8192;

class BadRequest extends Error {}

// The path of a request target, or a BadRequest.
function targetPath(target) {
  let url;
  if (typeof target !== 'string') throw new BadRequest('no request target');
  if (target.startsWith('/') && !target.startsWith('//')) {
    try {
      url = new URL(target, 'http://server.invalid');
    } catch {
      throw new BadRequest('bad request target');
    }
  } else if (/^https?:\/\//i.test(target)) {
    try {
      url = new URL(target);
    } catch {
      throw new BadRequest('bad request target');
    }
  } else {
    throw new BadRequest('the request target must be a path');
  }
  const segments = url.pathname.split('/').slice(1).map((s) => {
    try {
      return decodeURIComponent(s);
    } catch {
      throw new BadRequest('bad percent-encoding in the path');
    }
  });
  return { segments, query: url.searchParams };
}

// What the map page needs of the site.
function siteView(site) {
  return {
    name: site.name,
    maps: site.maps.map((m) => ({ id: m.id, name: m.name, level: m.level, outline: m.outline })),
    zones: site.zones.map((z) => ({ id: z.id, map: z.map, points: z.points, passages: z.passages.map((p) => p.edge) })),
    gateways: site.gateways.map((g) => ({
      id: g.id, map: g.map, position: g.position, azimuth: g.azimuth, elevation: g.elevation, rotation: g.rotation,
      type: g.type, kind: g.kind,
    })),
    referenceBeacons: site.referenceBeacons.map((r) => ({ id: r.id, map: r.map, position: r.position })),
    // Where two zones meet without a passage (the engine holds tags there; zones.js).
    heldEdges: heldEdges(site).map((h) => ({ map: h.map, zones: h.zones, from: h.from, to: h.to })),
  };
}

// A stored position as a GeoJSON Feature in the site's own coordinates (metres on the map,
// not longitude and latitude), without its age: the text up to the value of "ageMs" and the
// closing braces, kept on the entry until its position changes.
function featureHead(entry) {
  if (entry.feature === null) {
    const p = entry.position;
    const text = JSON.stringify({
      type: 'Feature',
      id: p.tag,
      geometry: { type: 'Point', coordinates: [p.x, p.y] },
      properties: { tag: p.tag, map: p.map, zone: p.zone, z: p.z, source: p.source, timestamp: p.timestamp, time: p.time, ageMs: 0 },
    });
    entry.feature = text.slice(0, text.lastIndexOf(':') + 1);
  }
  return entry.feature;
}

const age = (entry, now) => Math.max(0, now - entry.position.timestamp);

// A stored position with its age, as JSON text.
function positionText(entry, now) {
  return `${entry.json.slice(0, -1)},"ageMs":${age(entry, now)}}`;
}

// Writes the tags stored when it starts, as `open`, item(entry, now) for each (items that are
// '' are left out) joined by `separator`, then `close` (null: the answer stays open, as the
// event stream does), in paced steps that wait while the client does not read.
function streamEntries(server, res, { open, item, separator = '', close }) {
  const cursor = server.positions.cursor();
  let count = 0;
  res.write(open);
  const task = {
    step() {
      if (res.destroyed || res.writableEnded) return false;
      const now = server.now();
      let text = '';
      let done = false;
      for (let i = 0; i < CHUNK_ENTRIES; i++) {
        const entry = cursor.next();
        if (entry === null) {
          done = true;
          break;
        }
        const s = item(entry, now);
        if (s === '') continue;
        text += count++ > 0 ? separator + s : s;
      }
      if (done) {
        if (close === null) {
          if (text) res.write(text);
        } else {
          res.end(text + close);
        }
        return false;
      }
      if (text) res.write(text);
      if (res.writableLength > HIGH_WATER_BYTES) {
        res.once('drain', () => server.pacer.add(task));
        return false;
      }
      return true;
    },
    fail(e) {
      server.internalError(e);
      res.destroy();
    },
  };
  server.pacer.add(task);
}

// Paths answered without a token: the map page (which asks for one) and the probes.
const OPEN_PATHS = new Set(['/', '/index.html', '/health/live', '/health/ready']);

function createHandler(server) {
  const access = server.access;
  const view = siteView(server.site);
  // The site does not change while the server runs: its answer is serialised once.
  const viewText = Buffer.from(`${JSON.stringify(view)}\n`);
  const mapIds = new Set(view.maps.map((m) => m.id));

  function headers(req, extra) {
    return { ...access.corsHeaders(req), 'cache-control': 'no-store', ...extra };
  }

  function send(req, res, status, body, type = 'application/json; charset=utf-8', extra = {}) {
    const data = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : `${JSON.stringify(body)}\n`);
    res.writeHead(status, headers(req, { 'content-type': type, 'content-length': data.length, ...extra }));
    if (req.method === 'HEAD') res.end();
    else res.end(data);
  }

  function events(req, res) {
    if (server.eventClients.size >= MAX_EVENT_CLIENTS) return send(req, res, 503, { error: 'too many event-stream clients' });
    res.writeHead(200, headers(req, { 'content-type': 'text/event-stream; charset=utf-8', connection: 'keep-alive', 'x-accel-buffering': 'no' }));
    if (req.method === 'HEAD') return res.end();
    // The client takes live positions at once; the latest of every tag follow in paced steps
    // (a tag's live position and its stored one may come in either order; the stored one is
    // never older). The slow-client rule holds from the first byte.
    server.eventClients.add(res);
    server.metrics.eventClients.set(server.eventClients.size);
    const gone = () => {
      server.eventClients.delete(res);
      server.metrics.eventClients.set(server.eventClients.size);
    };
    res.on('close', gone);
    res.on('error', gone);
    streamEntries(server, res, {
      open: 'retry: 2000\n\n',
      item: (entry) => `event: position\ndata: ${entry.json}\n\n`,
      close: null,
    });
    return undefined;
  }

  // A listing of stored positions, streamed (HEAD: the headers only).
  function listing(req, res, type, shape) {
    res.writeHead(200, headers(req, { 'content-type': type }));
    if (req.method === 'HEAD') return res.end();
    return streamEntries(server, res, shape);
  }

  function positionsListing(req, res) {
    return listing(req, res, 'application/json; charset=utf-8', {
      open: '{', separator: ',', close: '}\n',
      item: (entry, now) => `${JSON.stringify(entry.tag)}:${positionText(entry, now)}`,
    });
  }

  // Every tag's feature, or those on map `map`.
  function geojsonListing(req, res, map) {
    return listing(req, res, 'application/geo+json', {
      open: '{"type":"FeatureCollection","features":[', separator: ',',
      close: map === undefined ? ']}\n' : `],"properties":${JSON.stringify({ map })}}\n`,
      item: (entry, now) => (map !== undefined && entry.position.map !== map ? '' : `${featureHead(entry)}${age(entry, now)}}}`),
    });
  }

  // Answers a request refused before routing (a method not served, a target too long or not a
  // path, another host, no valid token) and preflights; returns the path's segments when the
  // request goes on, else null.
  function admit(req, res) {
    if (req.method !== 'GET' && req.method !== 'HEAD' && req.method !== 'OPTIONS') {
      res.setHeader('allow', 'GET, HEAD, OPTIONS');
      send(req, res, 405, { error: 'only GET, HEAD and OPTIONS are served' });
      return null;
    }
    if (req.url.length > MAX_TARGET_BYTES) {
      send(req, res, 414, { error: 'request target too long' });
      return null;
    }
    const { segments } = targetPath(req.url);
    if (!access.hostAllowed(req)) {
      send(req, res, 421, { error: 'this server does not answer for that host name' });
      return null;
    }
    if (req.method === 'OPTIONS') {
      const cors = access.corsHeaders(req);
      res.writeHead(204, headers(req, cors['access-control-allow-origin'] === undefined ? { allow: 'GET, HEAD, OPTIONS' } : {
        'access-control-allow-methods': 'GET, HEAD, OPTIONS',
        'access-control-allow-headers': req.headers['access-control-request-headers'] || 'Authorization, Content-Type, Last-Event-ID',
        'access-control-max-age': '600',
        allow: 'GET, HEAD, OPTIONS',
      }));
      res.end();
      return null;
    }
    // Nothing about what the server holds (not even whether a path exists) without a token.
    if (!OPEN_PATHS.has(`/${segments.join('/')}`) && !allows(access.scope(req), 'read')) {
      send(req, res, 401, { error: 'a valid bearer token is needed' }, undefined, { 'www-authenticate': 'Bearer realm="dfe-locate"' });
      return null;
    }
    return segments;
  }

  async function route(req, res) {
    const segments = admit(req, res);
    if (segments === null) return undefined;
    const [a, b, c, ...more] = segments;
    if (segments.length === 1 && (a === '' || a === 'index.html')) return send(req, res, 200, MAP_PAGE, 'text/html; charset=utf-8');
    if (a === 'health' && segments.length === 1) {
      const h = server.health();
      return send(req, res, h.status === 'ok' ? 200 : 503, h);
    }
    if (a === 'health' && b === 'live' && segments.length === 2) {
      // Live once fully started, so that a probe does not keep a server that failed to start.
      return server.state === 'running' ? send(req, res, 200, { status: 'live' }) : send(req, res, 503, { status: server.state });
    }
    if (a === 'health' && b === 'ready' && segments.length === 2) {
      const r = server.readiness();
      return send(req, res, r.status === 'ready' ? 200 : 503, r);
    }
    if (a === 'metrics' && segments.length === 1) {
      const text = await server.metrics.registry.metrics();
      return send(req, res, 200, text, server.metrics.registry.contentType);
    }
    if (a === 'events' && segments.length === 1) return events(req, res);
    if (a === 'api' && more.length === 0) {
      if (b === 'site' && c === undefined) return send(req, res, 200, viewText);
      if (b === 'positions' && c === undefined) return positionsListing(req, res);
      if (b === 'positions') {
        const entry = server.positions.get(c);
        return entry ? send(req, res, 200, `${positionText(entry, server.now())}\n`) : send(req, res, 404, { error: `no position for ${c}` });
      }
      if (b === 'geojson' && c === undefined) return geojsonListing(req, res);
      if (b === 'geojson') {
        if (!mapIds.has(c)) return send(req, res, 404, { error: `no map ${c}` });
        return geojsonListing(req, res, c);
      }
    }
    return send(req, res, 404, { error: 'unknown path' });
  }

  return (req, res) => {
    route(req, res).catch((e) => {
      const bad = e instanceof BadRequest;
      if (!bad) server.internalError(e);
      if (res.headersSent) {
        res.destroy();
        return;
      }
      try {
        send(req, res, bad ? 400 : 500, { error: bad ? e.message : 'internal error' });
      } catch {
        res.destroy();
      }
    });
  };
}

module.exports = {
  createHandler, targetPath, siteView, streamEntries, BadRequest, SLOW_CLIENT_BYTES, HIGH_WATER_BYTES, CHUNK_ENTRIES,
};
