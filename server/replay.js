'use strict';
// Replays a recording of raw reports (the stream format, stream.js) through the pipeline and
// returns every position the server computes for it (publishedPosition), before the server's
// throttle to one position per tag per interval. With an add-on that honours event time the
// positions are those the recording server computed, exactly: the same reports in the same
// order at the same event times.

const { openStream, StreamError } = require('./stream');
const { checkSite } = require('./site');
const { Pipeline, publishedPosition } = require('./pipeline');

// Opens a recording: { stream, site }, the site given or else the one in its header.
function openRecording(file, site) {
  const stream = openStream(file);
  if (stream.header && stream.header.stream !== 'dfe-sim') throw new StreamError(`${file}:1: not a recorded stream`);
  if (site) return { stream, site };
  if (!stream.header || !stream.header.site) throw new StreamError(`${file}: the stream carries no site; give one with --site`);
  return { stream, site: checkSite(stream.header.site, { simulated: false }) };
}

// Options: site (a checked site; default the one in the recording's header), addon (default
// the package's), clock (called with each record's time), onPosition (each position).
function replay(file, { site, addon, clock, onPosition, log } = {}) {
  const { stream, site: theSite } = openRecording(file, site);
  const positions = [];
  const counts = { records: 0, skipped: 0 };
  const pipeline = new Pipeline(addon || require('..'), theSite, {
    clock,
    log,
    observer: {
      skipped: () => { counts.skipped++; },
      output: (out, group, rec) => {
        const p = publishedPosition(pipeline, out, rec);
        if (p === null) return;
        positions.push(p);
        if (onPosition) onPosition(p);
      },
    },
  });
  for (const rec of stream.records) {
    counts.records++;
    if (rec.truth) continue;
    pipeline.process(rec);
  }
  return { positions, counts, site: theSite };
}

module.exports = { replay, openRecording };
