'use strict';
// The bridge's UDP input on a thread of its own: the thread empties the socket whatever the
// main thread is doing (publishing, waiting on a stream's election, collecting garbage), holds
// what it read in a bounded buffer and hands it over when the main thread asks for more. When
// the buffer is full the oldest datagram is dropped and counted; the kernel's own drops for
// the socket (its receive buffer overflowing) are read from /proc/net/udp.
//
// Main thread:  const r = new UdpReceiver({ address, port, bufferBytes, capacity, onDatagrams });
//               await r.start();   // { address, port, receiveBufferBytes }
//               r.ask(n);          // onDatagrams([{ sender, bytes }]) gets up to n datagrams
//               r.dropped, await r.kernelDrops(), await r.stop()

const dgram = require('node:dgram');
const net = require('node:net');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { udpDrops } = require('../server/udpdrops');

// "address:port" of a sender, IPv4-mapped IPv6 addresses written as IPv4.
function senderKey(address, port) {
  const a = address.startsWith('::ffff:') && net.isIPv4(address.slice(7)) ? address.slice(7) : address;
  return `${a}:${port}`;
}

// ---- the thread ----

function runThread({ address, port, bufferBytes, capacity }) {
  const socket = dgram.createSocket({ type: net.isIPv6(address) ? 'udp6' : 'udp4', recvBufferSize: bufferBytes });
  const held = [];        // [sender key, bytes], oldest first from `head`
  let head = 0;
  let wanted = 0;         // datagrams the main thread asked for and has not got yet
  let dropped = 0;        // datagrams dropped from the full buffer, not yet told
  let sending = null;

  const send = () => {
    sending = null;
    const n = Math.min(wanted, held.length - head);
    if (n === 0 && dropped === 0) return;
    const out = held.slice(head, head + n);
    head += n;
    if (head > 4096 && head * 2 > held.length) {
      held.splice(0, head);
      head = 0;
    }
    wanted -= n;
    const senders = out.map((d) => d[0]);
    const lengths = out.map((d) => d[1].length);
    const data = new Uint8Array(lengths.reduce((a, b) => a + b, 0));
    let at = 0;
    for (const d of out) {
      data.set(d[1], at);
      at += d[1].length;
    }
    parentPort.postMessage({ type: 'datagrams', senders, lengths, data: data.buffer, dropped }, [data.buffer]);
    dropped = 0;
  };
  const soon = () => { sending ??= setImmediate(send); };

  socket.on('message', (msg, rinfo) => {
    if (held.length - head >= capacity) {
      held[head++] = undefined;
      dropped++;
    }
    held.push([senderKey(rinfo.address, rinfo.port), msg]);
    if (wanted > 0) soon();
  });
  socket.on('error', (e) => parentPort.postMessage({ type: 'error', message: e.message }));
  parentPort.on('message', (m) => {
    if (m.type === 'ask') {
      wanted = m.n;
      soon();
    } else if (m.type === 'stop') {
      socket.close(() => {
        send();
        parentPort.postMessage({ type: 'stopped' });
        parentPort.close();
      });
    }
  });
  socket.once('error', (e) => parentPort.postMessage({ type: 'failed', message: e.message }));
  socket.bind(port, address, () => {
    const u = socket.address();
    parentPort.postMessage({ type: 'bound', address: u.address, port: u.port, receiveBufferBytes: socket.getRecvBufferSize() });
  });
}

if (!isMainThread && workerData?.dfeUdpReceiver) runThread(workerData);

// ---- the main thread's side ----

class UdpReceiver {
  // address, port: where to bind; bufferBytes: the socket's receive buffer to ask the kernel
  // for; capacity: datagrams the thread holds at most; onDatagrams([{ sender, bytes }], dropped)
  // gets what was asked for, and the count dropped from the full buffer since the last call.
  constructor({ address, port, bufferBytes, capacity, onDatagrams, onError = () => {} }) {
    this.o = { address, port, bufferBytes, capacity };
    this.onDatagrams = onDatagrams;
    this.onError = onError;
    this.dropped = 0;
    this.bound = null;
  }

  start() {
    this.thread = new Worker(__filename, { workerData: { dfeUdpReceiver: true, ...this.o } });
    this.thread.unref();
    return new Promise((resolve, reject) => {
      // Before the socket is bound an error fails the start; after, it is reported (the thread
      // is gone: nothing more is received).
      this.thread.on('error', (e) => (this.bound ? this.onError(e) : reject(e)));
      this.thread.on('message', (m) => {
        if (m.type === 'bound') {
          this.bound = { address: m.address, port: m.port, receiveBufferBytes: m.receiveBufferBytes };
          resolve(this.bound);
        } else if (m.type === 'failed') {
          reject(new Error(m.message));
        } else if (m.type === 'datagrams') {
          this.take(m);
        } else if (m.type === 'error') {
          this.onError(new Error(m.message));
        } else if (m.type === 'stopped') {
          this.stopped?.();
        }
      });
    });
  }

  take({ senders, lengths, data, dropped }) {
    this.dropped += dropped;
    const bytes = Buffer.from(data);
    const out = [];
    let at = 0;
    for (let i = 0; i < senders.length; i++) {
      out.push({ sender: senders[i], bytes: bytes.subarray(at, at + lengths[i]) });
      at += lengths[i];
    }
    this.onDatagrams(out, dropped);
  }

  // Asks for up to n datagrams (replacing what was asked before): they come as soon as the
  // thread holds any.
  ask(n) { this.thread?.postMessage({ type: 'ask', n }); }

  // Resolves with the kernel's drops for this socket since it was bound (null when they cannot
  // be read).
  async kernelDrops() {
    return this.bound ? udpDrops(this.bound.address, this.bound.port) : null;
  }

  // Closes the socket; what the thread still held and was asked for is handed over first.
  async stop() {
    if (!this.thread) return;
    const thread = this.thread;
    this.thread = null;
    const done = new Promise((resolve) => { this.stopped = resolve; });
    thread.postMessage({ type: 'stop' });
    await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 2000).unref())]);
    await thread.terminate();
  }
}

module.exports = { UdpReceiver, senderKey };
