'use strict';
// Names the cluster shares between bridges and workers: subjects, streams, buckets, and the
// partition of a tag. Changing any of these splits a running cluster in two.

const SITE_ID = /^[A-Za-z0-9_-]{1,64}$/;

// FNV-1a (32 bit) over the UTF-8 bytes of a string.
function fnv1a32(text) {
  let h = 0x811c9dc5;
  for (const byte of Buffer.from(String(text), 'utf8')) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

// The partition (0 .. count-1) of a partition key: the tag identifier, or the group of a member.
function partitionOf(key, count) {
  return fnv1a32(key) % count;
}

// A gateway identifier as one MQTT topic level for NATS's MQTT listener: percent-encoded where
// it holds "/", "+", "#" or "%" (as for the location server's MQTT input, which decodes any
// percent-encoding) and also "." and white space or control characters, which NATS refuses in
// topics (it closes the gateway's connection) or maps to subject separators, depending on its
// version.
function gatewayLevel(id) {
  // eslint-disable-next-line no-control-regex -- control characters are what this encodes
  return String(id).replace(/[\x00-\x20%/+#.\x7f]/g, (c) => `%${c.charCodeAt(0).toString(16).padStart(2, '0').toUpperCase()}`);
}

// The gateway identifier in the subject token NATS's MQTT listener made of a topic level, or
// null for an empty level (NATS writes "/") or a bad percent-encoding. Servers that accept "."
// in topics write it as "//"; a gateway percent-encodes it and never needs that.
function gatewayOfToken(token) {
  if (token === undefined) return null;
  const level = token.replace(/\/\//g, '.');
  if (level === '' || level.includes('/')) return null;
  try {
    return decodeURIComponent(level);
  } catch {
    return null;
  }
}

// Everything named after the site. `site` is the site identifier (SITE_ID).
function names(site, prefix = 'dfe') {
  if (!SITE_ID.test(site)) throw new RangeError(`site identifier "${site}": use 1-64 letters, digits, - or _`);
  const upper = site.toUpperCase().replace(/-/g, '_');
  const base = `${prefix}.${site}`;
  return {
    site,
    reportsStream: `${prefix.toUpperCase()}_${upper}_REPORTS`,
    positionsStream: `${prefix.toUpperCase()}_${upper}_POSITIONS`,
    reports: (p) => `${base}.reports.${p}`,
    positions: (p) => `${base}.positions.${p}`,
    reportsAll: `${base}.reports.*`,
    positionsAll: `${base}.positions.*`,
    gatewayReports: `${base}.gateway.*.report`,
    gatewayOfSubject: (subject) => gatewayOfToken(subject.split('.')[3]),
    gatewayTopic: (gateway) => `${prefix}/${site}/gateway/${gatewayLevel(gateway)}/report`,
    // Reference-beacon scans of tags, over NATS's MQTT listener too (the tag's level encoded as
    // a gateway's).
    tagScans: `${base}.tag.*.scan`,
    tagOfSubject: (subject) => gatewayOfToken(subject.split('.')[3]),
    scanTopic: (tag) => `${prefix}/${site}/tag/${gatewayLevel(tag)}/scan`,
    leases: `${prefix}-${site}-leases`,
    progress: `${prefix}-${site}-progress`,
    leaseKey: (p) => `lease.${p}`,
    workerKey: (id) => `worker.${id}`,
    progressKey: (p) => `p.${p}`,
    snapshots: `${prefix}-${site}-snapshots`, // object store: the partitions' snapshots (snapshots.js)
    snapshotName: (p) => `p.${p}`,
    workersChanged: `${base}.workers.changed`, // core NATS: a worker handed partitions over
  };
}

// The streams that hold a site's reports and positions: `shards` streams of each kind, shard k
// holding the partitions p with p mod shards = k. One shard is the single pair of streams
// DFE_<SITE>_REPORTS and DFE_<SITE>_POSITIONS over every partition's subject; more are named
// after it with "_<k>" and list their partitions' subjects. Subjects do not change with the
// layout, so bridges (and anyone publishing or subscribing by subject) need not know it.
// Several shards spread the writes of a site over as many stream leaders: each stream is one
// replicated log, which its leader appends to one message after the other.
function streamLayout(n, partitions, shards) {
  if (!Number.isInteger(shards) || shards < 1 || shards > partitions) {
    throw new RangeError(`stream shards ${shards}: an integer 1-${partitions} (the partitions) is required`);
  }
  const shardOf = (p) => p % shards;
  const kind = (base, subject, all) => {
    if (shards === 1) return [{ name: base, subjects: [all] }];
    return Array.from({ length: shards }, (_, k) => ({
      name: `${base}_${k}`,
      description: `partitions p mod ${shards} = ${k} of ${partitions}`,
      subjects: Array.from({ length: Math.ceil((partitions - k) / shards) }, (_, i) => subject(k + i * shards)),
    }));
  };
  const reports = kind(n.reportsStream, n.reports, n.reportsAll);
  const positions = kind(n.positionsStream, n.positions, n.positionsAll);
  return {
    shards,
    partitions,
    reports,
    positions,
    reportsStream: (p) => reports[shardOf(p)].name,
    positionsStream: (p) => positions[shardOf(p)].name,
  };
}

// Message identifiers for JetStream's deduplication. A report is one gateway's reception of
// one transmission of a tag; a position is one output computed from one report, named by that
// report (`tag` is the report's tag: a group's position is named by the member whose report
// moved it, so that positions from two members' reports at one event time stay apart).
function reportId(gateway, tag, t) {
  return `${gateway}|${tag}|${t}`;
}

function positionId(tag, t, gateway, source) {
  return `${tag}|${t}|${gateway}|${source}`;
}

// A 32-bit finaliser (from MurmurHash3): spreads hashes of names that differ in one character.
function mix32(h) {
  let x = h ^ (h >>> 16);
  x = Math.imul(x, 0x85ebca6b);
  x ^= x >>> 13;
  x = Math.imul(x, 0xc2b2ae35);
  return (x ^ (x >>> 16)) >>> 0;
}

// The weight of worker w for partition p: every worker computes the same from the two names.
function ownerWeight(worker, partition) {
  return mix32(fnv1a32(`${worker}/${partition}`));
}

// The owner of each partition 0 .. count-1 among the live workers (an array by partition; all
// null without workers), the same whatever the order of the list. Rendezvous hashing with
// bounded loads: the (partition, worker) pairs are taken by descending weight, ties by worker
// name, and each partition goes to the first worker of its pairs with room, a worker having
// room for floor(count / N) partitions, or one more while fewer than count mod N workers have
// that many. Every worker thus owns floor or ceil of count / N. A joining worker takes the
// partitions it weighs highest from whoever holds them, and a few pass between the others as
// their room shrinks; on a leave the survivors share the leaver's and exchange a few.
function assignPartitions(count, workers) {
  const ids = [...new Set(workers)].sort();
  const owners = new Array(count).fill(null);
  if (ids.length === 0) return owners;
  const floor = Math.floor(count / ids.length);
  const extra = count % ids.length;
  const pairs = [];
  for (let p = 0; p < count; p++) {
    for (let i = 0; i < ids.length; i++) pairs.push({ weight: ownerWeight(ids[i], p), i, p });
  }
  pairs.sort((a, b) => b.weight - a.weight || a.i - b.i || a.p - b.p);
  const held = new Array(ids.length).fill(0);
  let atCeil = 0;
  for (const { i, p } of pairs) {
    if (owners[p] !== null) continue;
    if (held[i] < floor || (held[i] === floor && atCeil < extra)) {
      if (held[i] === floor) atCeil++;
      held[i]++;
      owners[p] = ids[i];
    }
  }
  return owners;
}

module.exports = { fnv1a32, partitionOf, names, streamLayout, reportId, positionId, assignPartitions, gatewayLevel, SITE_ID };
