'use strict';
// Creates (or checks) the streams and key-value buckets of a site, and the report message.

const { jetstreamManager } = require('@nats-io/jetstream');
const { Kvm } = require('@nats-io/kv');
const { headers } = require('@nats-io/transport-node');
const { streamLayout } = require('./names');

const MS = 1_000_000; // nanoseconds per millisecond, the unit of stream ages

// Stream and bucket settings a user may change (milliseconds).
const DEFAULT_LIMITS = { reportsMaxAgeMs: 3_600_000, positionsMaxAgeMs: 3_600_000, duplicateWindowMs: 120_000 };

// The stream `config.name`, created when missing; `created` tells whether this call made it.
async function ensureStream(jsm, config) {
  try {
    return { info: await jsm.streams.info(config.name), created: false };
  } catch (e) {
    if (!/not found/i.test(e.message)) throw e;
  }
  try {
    return { info: await jsm.streams.add(config), created: true };
  } catch (e) {
    // Another process created it meanwhile.
    if (/already in use/i.test(e.message)) return { info: await jsm.streams.info(config.name), created: false };
    throw e;
  }
}

// Spreads the leaders of each kind's streams over the NATS nodes (at most one more on any node
// than on another), by asking the leader of a stream on the busiest node to step down, until
// they are spread or `attempts` requests were made. The server elects each stream's leader
// among its replicas without looking at the others', and its choice after a step-down cannot be
// steered: it is asked again. Meant for streams just created, before they carry traffic: a
// stream that changes leader refuses writes for the moment of the election.
async function spreadLeaders(nc, jsm, groups, { attempts = 30, waitMs = 3000 } = {}) {
  const leaderOf = async (name) => (await jsm.streams.info(name)).cluster?.leader;
  for (let tries = 0; tries < attempts;) {
    let moved = false;
    for (const names of groups) {
      const clusters = (await Promise.all(names.map((name) => jsm.streams.info(name)))).map((info) => info.cluster);
      const leaders = clusters.map((c) => c?.leader);
      const nodes = new Set(leaders);
      for (const c of clusters) for (const r of c?.replicas ?? []) nodes.add(r.name);
      const count = new Map([...nodes].map((node) => [node, leaders.filter((l) => l === node).length]));
      const most = Math.max(...count.values());
      if (leaders.includes(undefined) || most - Math.min(...count.values()) <= 1) continue;
      const from = [...count].find(([, c]) => c === most)[0];
      const name = names[leaders.indexOf(from)];
      tries++;
      moved = true;
      await nc.request(`$JS.API.STREAM.LEADER.STEPDOWN.${name}`, '', { timeout: waitMs }).catch(() => {});
      for (const end = Date.now() + waitMs; Date.now() < end;) {
        const now = await leaderOf(name).catch(() => undefined);
        if (now && now !== from) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
    if (!moved) return true;
  }
  return false;
}

// The stream shards of a site created without being told (docs/SCALING.md).
const DEFAULT_SHARDS = 1;

class LayoutError extends Error {
  get name() { return 'LayoutError'; }
}

// The streams that hold the subjects of the site's reports or positions: [{ name, subjects }].
async function streamsOfSite(jsm, n) {
  const found = new Map();
  for (const subject of [n.reportsAll, n.positionsAll]) {
    for await (const info of jsm.streams.list(subject)) found.set(info.config.name, info.config);
  }
  return [...found.values()].map((c) => ({ name: c.name, subjects: c.subjects ?? [], description: c.description ?? '' }));
}

// The layout of the site's existing streams (streamLayout), null when it has none; throws a
// LayoutError when they are not a layout of `partitions` partitions this worker can use.
function layoutOfStreams(n, existing, partitions, site) {
  if (existing.length === 0) return null;
  // One stream of a kind under the plain name, else shards that say how many they are (the
  // site's first worker may still be creating the others).
  const single = existing.some((s) => s.name === n.reportsStream || s.name === n.positionsStream);
  const said = existing.map((s) => /^partitions p mod (\d+) = \d+ of \d+$/.exec(s.description)).find(Boolean);
  let layout = null;
  try {
    layout = streamLayout(n, partitions, single ? 1 : Number(said?.[1]));
  } catch {
    layout = null;
  }
  const key = (s) => `${s.subjects.join(' ')}|${s.description ?? ''}`;
  const want = layout ? new Map([...layout.reports, ...layout.positions].map((s) => [s.name, key(s)])) : new Map();
  const odd = existing.filter((s) => want.get(s.name) !== key(s));
  if (odd.length > 0) {
    const list = existing.map((s) => s.name).sort().join(', ');
    throw new LayoutError(`site "${site}": its subjects are held by the streams ${list}, which are not a layout of ` +
      `${partitions} partitions (stream ${odd[0].name} holds ${odd[0].subjects.join(' ')}): start every worker with ` +
      'the --partitions and --stream-shards the site was created with, or use a new --site-id');
  }
  return layout;
}

function otherLayout(site, found, asked) {
  return new LayoutError(`site "${site}" keeps its reports and positions in ${found} stream(s) of each kind ` +
    `(--stream-shards ${found}); this worker was started with --stream-shards ${asked}: give ` +
    `--stream-shards ${found} or auto, or use a new --site-id`);
}

// The streams of a site: those it has, or created in the layout asked for. `shards` is a number,
// or 'auto' (the layout the site has, DEFAULT_SHARDS for a new site).
async function ensureStreams(nc, jsm, n, { site, partitions, shards, common, limits: l }, again = false) {
  let layout = layoutOfStreams(n, await streamsOfSite(jsm, n), partitions, site);
  if (layout && shards !== 'auto' && layout.shards !== shards) throw otherLayout(site, layout.shards, shards);
  layout ??= streamLayout(n, partitions, shards === 'auto' ? Math.min(DEFAULT_SHARDS, partitions) : shards);
  let created = false;
  try {
    for (const s of layout.reports) created = (await ensureStream(jsm, { ...common, ...s, max_age: l.reportsMaxAgeMs * MS })).created || created;
    for (const s of layout.positions) created = (await ensureStream(jsm, { ...common, ...s, max_age: l.positionsMaxAgeMs * MS })).created || created;
  } catch (e) {
    if (!/overlap/i.test(e.message) || again) throw e;
    // Another worker created the site's streams in another layout meanwhile: one that was not
    // told takes it, one that was says so.
    return ensureStreams(nc, jsm, n, { site, partitions, shards, common, limits: l }, true);
  }
  // The worker that created a sharded site's streams spreads their leaders, while they are empty.
  if (created && layout.shards > 1 && common.num_replicas > 1) {
    await spreadLeaders(nc, jsm, [layout.reports.map((x) => x.name), layout.positions.map((x) => x.name)]);
  }
  return layout;
}

// Streams and buckets of the site `n` (names()). Returns { jsm, leases, progress, layout }.
// partitions: the site's partition count; shards: stream shards (a number, or 'auto');
// leaseConnection: the connection the lease bucket is used on (nc when not given).
async function ensureSite(nc, n, { replicas, leaseMs, limits = {}, partitions = 64, shards = 'auto', site = n.site, leaseConnection = nc }) {
  const l = { ...DEFAULT_LIMITS, ...limits };
  // Consumer creation waits for its replicas to elect a leader: seconds while a node is down.
  const jsm = await jetstreamManager(nc, { timeout: 20000 });
  const common = { storage: 'file', num_replicas: replicas, duplicate_window: l.duplicateWindowMs * MS };
  const layout = await ensureStreams(nc, jsm, n, { site, partitions, shards, common, limits: l });
  const kvm = new Kvm(nc);
  const leases = await new Kvm(leaseConnection).create(n.leases, { replicas, history: 1, ttl: leaseMs });
  const progress = await kvm.create(n.progress, { replicas, history: 1 });
  return { jsm, leases, progress, layout };
}

// The header that tells what else than one report a message of the reports stream holds.
const KIND_HEADER = 'Dfe-Kind';

// A decimal number, as String() writes an event time: no hexadecimal, binary or octal, no
// white space, no sign but a minus, no Infinity.
const DECIMAL = /^-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?$/;

// The event time (ms since the epoch) in the headers of message `m`; NaN when it has none or
// it is not a finite decimal number (Number() would take '' for 0 and '0x10' for 16).
function headerTime(m) {
  const time = m.headers?.get('Dfe-Time');
  if (typeof time !== 'string' || !DECIMAL.test(time)) return NaN;
  const t = Number(time);
  return Number.isFinite(t) ? t : NaN;
}

// Headers of a report message: the gateway and the event time (ms since the epoch).
function reportHeaders(gateway, t) {
  const h = headers();
  h.set('Dfe-Gateway', gateway);
  h.set('Dfe-Time', String(t));
  return h;
}

module.exports = { ensureSite, spreadLeaders, reportHeaders, headerTime, KIND_HEADER, DEFAULT_LIMITS, DEFAULT_SHARDS, LayoutError };
