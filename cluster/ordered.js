'use strict';
// The bridge's publishing: one ordered pipeline per partition. A partition's messages go to the
// stream one at a time, each sent again under the same message id until the stream
// acknowledges it, so a later report never overtakes one that is not yet acknowledged, through
// timeouts and leader elections alike (with many publishes of a partition under way, a retry
// stored an older report after newer ones, and the workers then refused it).
//
// Retries are bounded: a message is sent at most `attempts` times within `retryMs`. One that
// exhausts them is looked up in the stream (is it the partition's newest message?) before it is
// counted: stored (an acknowledgement lost, the message kept), failed (not stored: the stream
// holds a later one, or none), or unconfirmed (the lookup failed too). What waits is bounded by
// the caller, which stops taking input while `held` or `heldBytes` is at its limit.

const DEFAULTS = { timeoutMs: 5000, attempts: 40, retryMs: 30000, minBackoffMs: 100, maxBackoffMs: 1000 };

class OrderedPublisher {
  // publish(subject, payload, { msgID, headers, timeout }) → Promise (the stream's publish);
  // newestId(subject) → Promise<string|null> (the message id of the subject's newest message);
  // done(entry, outcome) with outcome 'published', 'failed' or 'unconfirmed';
  // retried(entry) for each attempt after the first; signal: an AbortSignal that ends retries.
  // log(text): what a message given up on met.
  constructor({ publish, newestId, done, retried = () => {}, log = () => {}, signal, ...options }) {
    this.o = { ...DEFAULTS, ...options };
    this.send = publish;
    this.newestId = newestId;
    this.done = done;
    this.retried = retried;
    this.signal = signal;
    this.log = log;
    this.queues = new Map();  // key → { items: [], head, busy }
    this.held = 0;            // reports waiting or under way
    this.heldBytes = 0;
  }

  // entry: { subject, payload, msgID, headers, count (reports it holds) }, published after
  // every entry pushed before it under the same key.
  push(key, entry) {
    let q = this.queues.get(key);
    if (!q) this.queues.set(key, q = { items: [], head: 0, busy: false });
    q.items.push(entry);
    this.held += entry.count;
    this.heldBytes += entry.payload.length;
    if (!q.busy) this.next(q);
  }

  next(q) {
    if (q.head >= q.items.length) {
      q.items = [];
      q.head = 0;
      q.busy = false;
      return;
    }
    q.busy = true;
    const entry = q.items[q.head];
    q.items[q.head++] = undefined;
    this.deliver(entry).then((outcome) => {
      this.held -= entry.count;
      this.heldBytes -= entry.payload.length;
      this.done(entry, outcome);
      this.next(q);
    });
  }

  async deliver(entry) {
    const deadline = Date.now() + this.o.retryMs;
    let attempt = 1;
    let error = null;
    for (let wait = this.o.minBackoffMs; ; attempt++, wait = Math.min(wait * 2, this.o.maxBackoffMs)) {
      try {
        await this.send(entry.subject, entry.payload, { msgID: entry.msgID, headers: entry.headers, timeout: this.o.timeoutMs });
        return 'published';
      } catch (e) {
        error = e;
        if (this.signal?.aborted || attempt >= this.o.attempts || Date.now() + wait >= deadline) break;
      }
      await new Promise((resolve) => setTimeout(resolve, wait));
      if (this.signal?.aborted) break;
      this.retried(entry);
    }
    const outcome = await this.settle(entry);
    this.log(`${entry.subject}: ${entry.msgID} given up after ${attempt} attempts (${error?.message}): ${outcome}`);
    return outcome;
  }

  // A message given up on: stored after all (the partition's newest is this one), or not.
  async settle(entry) {
    try {
      const newest = await this.newestId(entry.subject);
      return newest === entry.msgID ? 'published' : 'failed';
    } catch (e) {
      this.log(`${entry.subject}: the stream cannot be asked for its newest message (${e.message})`);
      return 'unconfirmed';
    }
  }
}

module.exports = { OrderedPublisher };
