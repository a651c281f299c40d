'use strict';
// Zone edges that hold tags: where two zones of one map share a stretch of boundary and that
// stretch is not a passage of both, the engine keeps a tag from crossing it, as it would a
// wall. Where an inner wall stands on the stretch that is what the site means; elsewhere it
// usually meant a passage (an open floor split into zones).

const EPS = 1e-6;   // metres: points this close are one
const MIN_SHARED = 0.05; // metres: shorter shared stretches are corners, not edges

// The edges of a zone: [{ a, b, passage }] (the last returns to the first point).
function edgesOf(zone) {
  const passages = new Set(zone.passages.map((p) => p.edge));
  return zone.points.map((a, i) => ({ a, b: zone.points[(i + 1) % zone.points.length], passage: passages.has(i) }));
}

// The stretch two segments share when they lie on one line, as [from, to], or null.
function sharedStretch(e, f) {
  const dx = e.b[0] - e.a[0];
  const dy = e.b[1] - e.a[1];
  const len = Math.hypot(dx, dy);
  if (len < EPS) return null;
  // Both end points of f on e's line.
  const off = (p) => Math.abs((p[0] - e.a[0]) * dy - (p[1] - e.a[1]) * dx) / len;
  if (off(f.a) > EPS || off(f.b) > EPS) return null;
  const along = (p) => ((p[0] - e.a[0]) * dx + (p[1] - e.a[1]) * dy) / len;
  const lo = Math.max(0, Math.min(along(f.a), along(f.b)));
  const hi = Math.min(len, Math.max(along(f.a), along(f.b)));
  if (hi - lo < MIN_SHARED) return null;
  const at = (t) => [e.a[0] + (dx * t) / len, e.a[1] + (dy * t) / len];
  return [at(lo), at(hi)];
}

// The parts of the stretch [from, to] no inner wall of `walls` covers, each as [from, to].
function uncovered(from, to, walls) {
  const seg = { a: from, b: to };
  const len = Math.hypot(to[0] - from[0], to[1] - from[1]);
  const along = (p) => ((p[0] - from[0]) * (to[0] - from[0]) + (p[1] - from[1]) * (to[1] - from[1])) / len;
  const covered = walls.map((w) => sharedStretch(seg, { a: w.from, b: w.to }))
    .filter(Boolean).map(([p, q]) => [along(p), along(q)].sort((x, y) => x - y)).sort((x, y) => x[0] - y[0]);
  const at = (t) => [from[0] + ((to[0] - from[0]) * t) / len, from[1] + ((to[1] - from[1]) * t) / len];
  const out = [];
  let t = 0;
  for (const [lo, hi] of covered) {
    if (lo - t >= MIN_SHARED) out.push([at(t), at(lo)]);
    t = Math.max(t, hi);
  }
  if (len - t >= MIN_SHARED) out.push([at(t), at(len)]);
  return out;
}

// Every stretch of boundary two zones of one map share without a passage on both sides and
// without an inner wall on it: [{ map, zones: [first, second], from, to, without: [ids of the
// zones whose edge there is no passage] }], in the order of the site's zones.
function heldEdges(site) {
  const out = [];
  const zones = site.zones;
  const walls = new Map(site.maps.map((m) => [m.id, m.walls || []]));
  for (let i = 0; i < zones.length; i++) {
    for (let j = i + 1; j < zones.length; j++) {
      const [z, w] = [zones[i], zones[j]];
      if (z.map !== w.map) continue;
      for (const e of edgesOf(z)) {
        for (const f of edgesOf(w)) {
          if (e.passage && f.passage) continue;
          const stretch = sharedStretch(e, f);
          if (!stretch) continue;
          const without = [...(e.passage ? [] : [z.id]), ...(f.passage ? [] : [w.id])];
          for (const [from, to] of uncovered(stretch[0], stretch[1], walls.get(z.map))) {
            out.push({ map: z.map, zones: [z.id, w.id], from, to, without });
          }
        }
      }
    }
  }
  return out;
}

const r2 = (v) => Math.round(v * 100) / 100;

// The warning `check` prints for one held edge.
function heldEdgeWarning(h) {
  const pt = (p) => `(${r2(p[0])}, ${r2(p[1])})`;
  const whose = h.without.length === 2 ? 'neither zone has a passage there'
    : `zone "${h.without[0]}" has no passage there`;
  return `zones "${h.zones[0]}" and "${h.zones[1]}" share the edge ${pt(h.from)}-${pt(h.to)} on map "${h.map}", ` +
    `and ${whose}: the engine holds a tag at it like a wall (make it a passage of both if people cross there)`;
}

module.exports = { heldEdges, heldEdgeWarning };
