'use strict';
// The latest position of each tag, as the server serves it: HTTP listings and single tags,
// the first dump of the event stream, and the retained MQTT topics all follow this one store.
//
// Each position is serialised once, when it arrives (`json`), so that a listing costs a string
// concatenation per tag, never a copy of the whole set. Entries keep the order in which their
// tag first arrived: an update changes an entry in place, so a cursor that walks the store
// across event-loop turns (a listing streamed to a slow client) meets each tag at most once
// and always reads its newest position. A separate recency order (least recently updated
// first) drives the two ways a tag leaves, as the engine objects forget tags: unseen for
// `timeoutMs` of event time ("expired"), or beyond `maxTags` ("evicted"). `onRemove(tag,
// reason)` hears of each.

class LatestPositions {
  // maxTags: tags kept at most (>= 1); timeoutMs: event time after which a tag not updated
  // leaves (Infinity: never); onRemove(tag, reason) when one leaves.
  constructor({ maxTags, timeoutMs = Infinity, onRemove = () => {} }) {
    this.maxTags = maxTags;
    this.timeoutMs = timeoutMs;
    this.onRemove = onRemove;
    this.entries = new Map();  // tag -> entry, in the order tags first arrived
    this.recency = new Map();  // tag -> entry, least recently updated first
    this.added = 0;            // entries ever added (each entry's `seq`)
  }

  get size() {
    return this.entries.size;
  }

  // The entry of a tag ({ tag, position, json, seenAt }), or undefined; own entries only.
  get(tag) {
    return this.entries.get(tag);
  }

  // Stores a tag's newest position (its JSON text `json`), seen at event time `seenAt` (ms).
  set(position, json, seenAt) {
    const tag = position.tag;
    let entry = this.entries.get(tag);
    if (entry === undefined) {
      entry = { tag, seq: this.added++, position, json, seenAt, feature: null };
      this.entries.set(tag, entry);
    } else {
      entry.position = position;
      entry.json = json;
      entry.seenAt = seenAt;
      entry.feature = null;
      this.recency.delete(tag);
    }
    this.recency.set(tag, entry);
    while (this.entries.size > this.maxTags) this.remove(this.recency.keys().next().value, 'evicted');
  }

  // Removes the tags not updated since `now - timeoutMs` (event time, ms); returns how many.
  expire(now) {
    const limit = now - this.timeoutMs;
    let n = 0;
    for (const entry of this.recency.values()) {
      if (entry.seenAt > limit) break;
      this.remove(entry.tag, 'expired');
      n++;
    }
    return n;
  }

  remove(tag, reason) {
    if (!this.entries.delete(tag)) return;
    this.recency.delete(tag);
    this.onRemove(tag, reason);
  }

  // The store as plain data for a state file: each tag's JSON text and time seen, in the order
  // tags first arrived, and the recency order as indices into that list.
  dump() {
    const index = new Map();
    const entries = [];
    for (const e of this.entries.values()) {
      index.set(e.tag, entries.length);
      entries.push([e.json, e.seenAt]);
    }
    return { entries, recency: [...this.recency.keys()].map((tag) => index.get(tag)) };
  }

  // Fills an empty store from dump()'s data (at most maxTags tags); throws a TypeError on data
  // that is not such.
  load({ entries, recency }) {
    if (!Array.isArray(entries) || !Array.isArray(recency) || recency.length !== entries.length || entries.length > this.maxTags) {
      throw new TypeError('positions: not a dump');
    }
    const list = entries.map(([json, seenAt]) => {
      const position = JSON.parse(json);
      if (position === null || typeof position.tag !== 'string' || !Number.isFinite(seenAt)) throw new TypeError('positions: not a dump');
      return { tag: position.tag, seq: this.added++, position, json, seenAt, feature: null };
    });
    for (const e of list) this.entries.set(e.tag, e);
    for (const i of recency) {
      const e = list[i];
      if (e === undefined || this.recency.has(e.tag)) throw new TypeError('positions: not a dump');
      this.recency.set(e.tag, e);
    }
    if (this.entries.size !== list.length) throw new TypeError('positions: not a dump');
  }

  // A cursor over the tags stored now: next() gives the next entry still stored, or null at
  // the end. Tags added after the cursor was made are not visited (an evicted tag that comes
  // back is a new entry), so a walk visits each tag at most once.
  cursor() {
    const it = this.entries.values();
    const last = this.added;
    return {
      next() {
        for (;;) {
          const r = it.next();
          if (r.done) return null;
          if (r.value.seq < last) return r.value;
        }
      },
    };
  }
}

module.exports = { LatestPositions };
