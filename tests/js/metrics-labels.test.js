'use strict';
// The `reason` label of the refusal counters, against the engine's messages as docs/API.md
// lists them: what a reader of the docs writes an alert for is what the metric carries.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Reasons } = require('../../server/metrics');

// The messages of the "Estimator messages" and "Locate messages" tables. Single capitals (N, M,
// V, T, I, S) stand for what varies.
function documentedMessages() {
  const doc = fs.readFileSync(path.join(__dirname, '..', '..', 'docs', 'API.md'), 'utf8');
  const from = doc.indexOf('**Estimator messages**');
  const to = doc.indexOf('## Event time', from);
  assert.ok(from > 0 && to > from, 'docs/API.md lists the estimator and locate messages');
  const messages = [];
  for (const row of doc.slice(from, to).split('\n')) {
    const cell = /^\| ((?:"[^"]*"(?:, )?)+) \|/.exec(row);
    if (cell) for (const m of cell[1].matchAll(/"([^"]*)"/g)) messages.push(m[1]);
  }
  return messages;
}

// A message as the engine writes it: numbers for the capitals, a tag identifier for S.
function instance(message, k) {
  const values = { N: [1024, 17], M: [1026, 1700000000000.5], V: ['NaN', -3], T: [1700000000000, 2.5], I: [0, 15] };
  return message.replace(/\b([NMVTI])\b/g, (c) => String(values[c][k]))
    .replace(/\bS$/, ['tag-7', 'aa:bb:cc:dd:ee:02 1.5'][k]);
}

test('the reason label is the documented message with its values masked, the same for every value', () => {
  const messages = documentedMessages();
  assert.ok(messages.length >= 15, messages.join(' | '));
  const reasons = new Reasons();
  const labels = new Map();
  for (const message of messages) {
    // The docs' rule: a number standing as a word (or a capital for one) and the tag's
    // identifier become "#"; everything else stays, digits inside words included.
    const wanted = message.replace(/\b([NMVTI]|S$)\b/g, '#').replace(/(?<=^| )\d+(?= |$)/g, '#').slice(0, 60);
    for (const k of [0, 1]) assert.equal(reasons.label(instance(message, k)), wanted, instance(message, k));
    labels.set(wanted, message);
  }
  // No two documented messages share a label.
  assert.equal(labels.size, new Set(messages).size);
  assert.equal(reasons.label('packet discard  --finnal_peak2mean too small'), 'packet discard  --finnal_peak2mean too small');
});

test('past MAX_REASONS distinct labels the rest count as "other"', () => {
  const { MAX_REASONS } = require('../../server/metrics');
  const reasons = new Reasons();
  for (let i = 0; i < MAX_REASONS; i++) assert.equal(reasons.label(`refusal kind${i}`), `refusal kind${i}`);
  assert.equal(reasons.label('refusal kindX'), 'other');
  assert.equal(reasons.label('refusal kind3'), 'refusal kind3');
});
