'use strict';
// Publishes positions into a JetStream stream with many acknowledgements outstanding at once,
// retrying each until the stream has stored it (or dropped it as a duplicate of its message id).
//
// One reply subscription serves every publish (the reply subject carries a token), and one
// timer checks every outstanding publish for its timeout, so a position costs one publish and
// one small reply: no request object, timer or promise each. Memory stays bounded however long
// the stream is unreachable: at most `maxInFlight` publishes are on the wire; the others wait
// in order; a publish that timed out is sent again only after its backoff, and nothing is sent
// while the connection is down (the client would keep every copy in its outgoing buffer). How
// many positions wait is bounded by the callers, who stop reading reports while theirs are
// unacknowledged.

const { createInbox, headers } = require('@nats-io/transport-node');

const DEFAULTS = { timeoutMs: 5000, maxInFlight: 1024, minBackoffMs: 100, maxBackoffMs: 2000 };

class PositionPublisher {
  // nc: a connection (publish, subscribe); options: timeoutMs (wait for an acknowledgement),
  // maxInFlight, minBackoffMs, maxBackoffMs (between attempts of one publish), now (clock, ms),
  // connected() (false while the connection is down), log, refused(error) and stored() after
  // each refused and each stored publish (ServerHop), timers ({ set, clear, soon }: the
  // timer that runs check(), and what runs a function after this turn of the event loop).
  constructor(nc, options = {}) {
    this.o = { ...DEFAULTS, now: Date.now, connected: () => true, log: () => {}, refused: () => {}, stored: () => {},
               timers: { set: setTimeout, clear: clearTimeout, soon: setImmediate }, ...options };
    this.nc = nc;
    this.prefix = createInbox(nc.options?.inboxPrefix);
    this.next = 0;
    this.inFlight = new Map();    // token → entry, published and awaiting its acknowledgement
    this.waiting = [];            // entries not sent yet (or due again), oldest first
    this.waitingHead = 0;
    this.closed = false;
    this.sub = nc.subscribe(`${this.prefix}.*`, { callback: (err, msg) => { if (!err) this.reply(msg); } });
    this.timer = null;
    this.soon = null;
  }

  // Entries held (in flight and waiting): what the backlog costs.
  get size() { return this.inFlight.size + this.waiting.length - this.waitingHead; }

  // Publishes `data` (string or bytes) on `subject` with message id `id`; calls done() once it
  // is stored. owner.active false drops it (its partition was lost), and so does
  // owner.fenced() true, asked right before each send (its lease may have lapsed).
  publish(subject, data, id, owner, done) {
    if (this.closed) return;
    const h = headers();
    h.set('Nats-Msg-Id', id);
    const entry = { subject, data, headers: h, owner, done, attempts: 0, due: 0, token: '' };
    this.waiting.push(entry);
    // Sent together once this turn of the event loop is over: the positions of every estimation
    // that finished meanwhile go out in one write to the socket.
    if (!this.soon) this.soon = this.o.timers.soon(() => {
      this.soon = null;
      this.pump();
    });
  }

  // Sends waiting entries while there is room on the wire and they are due.
  pump() {
    if (this.closed) return;
    const now = this.o.now();
    const connected = this.o.connected();
    while (connected && this.inFlight.size < this.o.maxInFlight && this.waitingHead < this.waiting.length) {
      const e = this.waiting[this.waitingHead];
      if (e.owner && (!e.owner.active || e.owner.fenced?.())) {
        this.dequeue();
        continue;
      }
      if (e.due > now) break;
      this.dequeue();
      this.send(e, now);
    }
    this.schedule();
  }

  dequeue() {
    const e = this.waiting[this.waitingHead];
    this.waiting[this.waitingHead++] = undefined;
    if (this.waitingHead > 1024 && this.waitingHead * 2 > this.waiting.length) {
      this.waiting = this.waiting.slice(this.waitingHead);
      this.waitingHead = 0;
    }
    return e;
  }

  send(e, now) {
    e.token = String(this.next++);
    e.attempts++;
    e.sentAt = now;
    this.inFlight.set(e.token, e);
    try {
      this.nc.publish(e.subject, e.data, { reply: `${this.prefix}.${e.token}`, headers: e.headers });
    } catch (err) {
      this.o.log(`publish: ${err.message}`);
      this.inFlight.delete(e.token);
      this.again(e, now);
    }
  }

  // An entry goes to the back of the queue, due after its backoff.
  again(e, now) {
    const wait = Math.min(this.o.maxBackoffMs, this.o.minBackoffMs * 2 ** Math.min(e.attempts - 1, 20));
    e.due = now + wait;
    this.waiting.push(e);
  }

  reply(msg) {
    const token = msg.subject.slice(this.prefix.length + 1);
    const e = this.inFlight.get(token);
    if (!e) return; // answered after its timeout: the entry was sent again under a new token
    this.inFlight.delete(token);
    let ok = false;
    if (!msg.headers?.hasError && msg.data.length > 0) {
      try {
        const ack = JSON.parse(Buffer.from(msg.data.buffer, msg.data.byteOffset, msg.data.length).toString());
        ok = typeof ack.stream === 'string' && ack.error === undefined;
        if (!ok) this.o.log(`publish: ${ack.error?.description ?? 'no stream in the acknowledgement'}`);
      } catch {
        ok = false;
      }
    } else if (msg.headers?.hasError) {
      this.o.refused(new Error(`${msg.headers.code} ${msg.headers.description || 'no responders'}`));
    }
    if (ok) {
      this.o.stored();
      e.data = null;
      e.done();
    } else {
      this.again(e, this.o.now());
    }
    this.pump();
  }

  // Timeouts of the publishes in flight, then what is due. Runs while anything is held.
  check() {
    this.timer = null;
    const now = this.o.now();
    let timedOut = 0;
    for (const [token, e] of this.inFlight) {
      if (now - e.sentAt < this.o.timeoutMs) break; // in order of sending
      this.inFlight.delete(token);
      timedOut++;
      if (!e.owner || e.owner.active) this.again(e, now);
    }
    if (timedOut > 0) this.o.log(`${timedOut} publishes timed out`);
    this.pump();
  }

  schedule() {
    if (this.timer || this.closed || this.size === 0) return;
    const tick = Math.max(10, Math.min(this.o.minBackoffMs, this.o.timeoutMs / 4));
    this.timer = this.o.timers.set(() => this.check(), tick);
    this.timer?.unref?.();
  }

  // Resends what waits (after a reconnection).
  resume() { this.pump(); }

  close() {
    this.closed = true;
    if (this.timer) this.o.timers.clear(this.timer);
    this.timer = null;
    this.inFlight.clear();
    this.waiting = [];
    this.waitingHead = 0;
    this.sub.unsubscribe();
  }
}

module.exports = { PositionPublisher };
