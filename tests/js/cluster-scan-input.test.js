'use strict';
// The checks a reference-beacon scan passes: at the location server and the cluster's bridge
// (readScans), and again where a cluster worker reads a scan message from the stream.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { headers } = require('@nats-io/transport-node');

const { readScans } = require('../../server/scans');
const { decodeScan, scanMessage } = require('../../cluster/scans');
const { decodeReport } = require('../../cluster/partition');
const frame = require('../../server/frame');

const references = new Set(['dock-a', 'dock-b']);
const json = (v) => Buffer.from(JSON.stringify(v));

test('scans from the network: bad entries and whole messages are counted, good ones kept in order', () => {
  const cases = [
    ['not JSON', Buffer.from('{"ref": "dock-a"'), [], 1, 0],
    ['longer than 64 KiB', Buffer.from(`[${' '.repeat(65536)}]`), [], 1, 0],
    ['one object, extra fields dropped', json({ ref: 'dock-a', rssi: -28.5, seen: 3 }), [['dock-a', -28.5]], 0, 0],
    ['a list of every kind of entry',
     json([null, 7, { ref: 1, rssi: -20 }, { ref: 'dock-a', rssi: 'loud' }, { ref: 'dock-a', rssi: -150.5 }, { ref: 'dock-a', rssi: 20.5 },
           { ref: 'dock-b', rssi: 20 }, { ref: 'nowhere', rssi: -20 }, { ref: 'dock-a', rssi: -150 }]),
     [['dock-b', 20], ['dock-a', -150]], 6, 1],
    ['more than 64 entries', json(Array.from({ length: 66 }, (_, i) => ({ ref: 'dock-a', rssi: -1 - i }))),
     Array.from({ length: 64 }, (_, i) => ['dock-a', -1 - i]), 2, 0],
    ['an empty list', json([]), [], 0, 0],
  ];
  for (const [what, payload, scans, malformed, unknown] of cases) {
    const r = readScans(payload, references);
    assert.deepEqual(r, { scans: scans.map(([ref, rssi]) => ({ ref, rssi })), malformed, unknown }, what);
  }
});

test('scan messages on the stream: what a worker cannot apply is counted, never thrown', () => {
  const message = (body, time = '1735718400000.5') => {
    const h = headers();
    h.set('Dfe-Kind', 'scan');
    if (time !== null) h.set('Dfe-Time', time);
    return { headers: h, data: new Uint8Array(typeof body === 'string' ? Buffer.from(body) : json(body)) };
  };
  const good = { ref: 'dock-a', rssi: -20 };
  const cases = [
    ['no event time', message({ tag: 'tag-1', scans: [good] }, null), 1],
    ['an event time that is no number', message({ tag: 'tag-1', scans: [good] }, 'soon'), 1],
    ['not JSON', message('{"tag"'), 1],
    ['no tag', message({ scans: [good] }), 1],
    ['a tag longer than 64 bytes', message({ tag: 'é'.repeat(33), scans: [good] }), 1],
    ['scans that are no list', message({ tag: 'tag-1', scans: good }), 1],
    ['no scan to apply', message({ tag: 'tag-1', scans: [{ ref: 'nowhere', rssi: -20 }, { ref: 'dock-a' }] }), 2],
  ];
  for (const [what, m, malformed] of cases) assert.deepEqual(decodeScan(m, references), { error: 'malformed', malformed }, what);
  // A message's headers answer '' for a missing key, which must not pass as event time 0; a
  // report without its event time is refused alike.
  const untimed = headers();
  untimed.set('Dfe-Gateway', 'g1');
  const datagram = frame.encode({ tag: 'tag-1', report: Buffer.alloc(1024, 3) });
  assert.deepEqual(decodeReport({ headers: untimed, data: new Uint8Array(datagram) }), { error: 'headers' });
  // As the bridge writes it, and with an entry a worker's site does not know.
  const written = scanMessage('tag-1', 1735718400000.5, [good, { ref: 'dock-b', rssi: -31 }]);
  assert.deepEqual(decodeScan({ headers: written.headers, data: new Uint8Array(written.body) }, references),
                   { t: 1735718400000.5, tag: 'tag-1', scans: [good, { ref: 'dock-b', rssi: -31 }], malformed: 0 });
  const partly = message({ tag: 'tag-1', scans: [good, { ref: 'dock-a', rssi: 99 }] });
  assert.deepEqual(decodeScan(partly, references), { t: 1735718400000.5, tag: 'tag-1', scans: [good], malformed: 1 });
});
