'use strict';
// What the lease and progress buckets hold, read as untrusted: a key any worker may write (or,
// in a cluster run without permissions, any client) must not stop a partition. A value that
// does not parse counts as absent; a worker that is listed but never takes its partitions is
// left out of the assignment after a while.

const { assignPartitions } = require('./names');

const WORKER_ID = /^[A-Za-z0-9_-]{1,64}$/;

function parsed(entry) {
  try {
    const v = entry.json();
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// The worker a lease entry names, or null when the entry is not a lease ({ worker, since }).
function leaseHolder(entry) {
  const v = parsed(entry);
  return v && typeof v.worker === 'string' && WORKER_ID.test(v.worker) && Number.isFinite(v.since) ? v.worker : null;
}

// Whether a heartbeat entry is that of worker `id` ({ id, partitions }).
function isHeartbeat(entry, id) {
  return parsed(entry)?.id === id;
}

// The partitions a heartbeat says its worker holds (a Set), or null when it does not say.
function claimedPartitions(entry) {
  const list = parsed(entry)?.partitions;
  return Array.isArray(list) && list.every(Number.isInteger) ? new Set(list) : null;
}

// A checkpoint entry's { seq, t, replaySeq }, or null when it is not one.
function checkpointOf(entry) {
  const v = parsed(entry);
  const seq = (x) => Number.isSafeInteger(x) && x >= 0;
  if (!v || !seq(v.seq) || !seq(v.replaySeq) || !(Number.isFinite(v.t) || v.t === null)) return null;
  return { seq: v.seq, t: v.t, replaySeq: v.replaySeq };
}

// The workers listed in the bucket that the assignment counts. A worker listed for longer than
// `graceMs` that holds none of the partitions the assignment gives it (a heartbeat renewed by
// something that takes no partitions) is left out until it holds one, so that its share does
// not wait for it for ever; a worker seen holding one is counted from then on. Real workers
// take a partition within a few ticks of being listed, the drain of its last owner included.
class PeerWatch {
  // graceMs; partitions: the site's count; now: clock (ms); log(text).
  constructor({ graceMs, partitions, now = Date.now, log = () => {} }) {
    this.o = { graceMs, partitions, now, log };
    this.peers = new Map(); // id → { since, confirmed, out }
  }

  // self: this worker; listed: ids with a live heartbeat; holderOf(p): the worker holding
  // partition p's lease (or null), read only for workers past their grace not yet confirmed.
  async counted(self, listed, holderOf) {
    const now = this.o.now();
    const ids = new Set(listed.filter((id) => id !== self));
    for (const id of this.peers.keys()) if (!ids.has(id)) this.peers.delete(id);
    for (const id of ids) if (!this.peers.has(id)) this.peers.set(id, { since: now, confirmed: false, out: false });
    const workers = [self, ...ids];
    const owners = assignPartitions(this.o.partitions, workers);
    const out = new Set();
    for (const [id, peer] of this.peers) {
      if (peer.confirmed || now - peer.since < this.o.graceMs) continue;
      const given = owners.flatMap((w, p) => (w === id ? [p] : []));
      if (given.length === 0) continue;
      const holders = await Promise.all(given.map((p) => Promise.resolve().then(() => holderOf(p)).catch(() => undefined)));
      if (holders.includes(id) || holders.includes(undefined)) {
        peer.confirmed = holders.includes(id);
        if (peer.out && peer.confirmed) this.o.log(`worker ${id} holds a partition now: counted again`);
        peer.out = false;
        continue;
      }
      if (!peer.out) this.o.log(`worker ${id} has held none of its partitions in ${Math.round((now - peer.since) / 1000)} s since it was listed: left out of the assignment`);
      peer.out = true;
      out.add(id);
    }
    return workers.filter((id) => !out.has(id));
  }
}

module.exports = { leaseHolder, isHeartbeat, claimedPartitions, checkpointOf, PeerWatch, WORKER_ID };
