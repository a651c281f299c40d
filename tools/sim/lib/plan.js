'use strict';
// Planning: the expected position error of a deployment before any hardware is bought.
//
// Static test points on a grid over a map each get a standing tag that transmits for a few
// seconds; the run goes through the same simulator and engine as any scenario, and each
// point's expected error is the median error of its fixes in the second half of that time
// (the engine's filters have settled by then). Points without a fix are marked as such.

const { pointInPolygon, bounds } = require('./geometry');
const { checkSite } = require('./site');

// A site whose only tags are the test points of `mapIds` (all maps when empty).
function planningSite(site, { step, seconds, mapIds }) {
  const raw = structuredClone(site.source);
  const points = [];
  const maps = site.maps.filter((m) => mapIds.length === 0 || mapIds.includes(m.id));
  for (const m of maps) {
    const [x0, y0, x1, y1] = bounds(m.outline);
    for (let y = y0 + step / 2; y < y1; y += step) {
      for (let x = x0 + step / 2; x < x1; x += step) {
        if (!pointInPolygon(x, y, m.outline)) continue;
        const id = `plan-${m.id}-${points.length}`;
        points.push({ id, map: m.id, x: round(x), y: round(y) });
      }
    }
  }
  raw.tags = points.map((p) => ({ id: p.id, motionSensor: false, trajectory: { map: p.map, at: [p.x, p.y] } }));
  raw.groups = [];
  raw.duration = seconds;
  return { site: checkSite(raw), points, maps };
}

function round(v) { return Math.round(v * 1000) / 1000; }

// Per test point: median error of the source `primary` over its fixes in the second half of
// the run, or null without one.
function cellErrors(points, stats, site, primary) {
  const half = site.start + (site.duration * 1000) / 2;
  return points.map((p) => {
    const late = stats.errorsSince(`${p.id}|${primary}`, half).sort((a, b) => a - b);
    const error = late.length ? late[Math.floor((late.length - 1) / 2)] : null;
    return { ...p, error, fixes: late.length };
  });
}

module.exports = { planningSite, cellErrors };
