'use strict';
// Plane geometry of maps and zones, and the angle between two directions.

const DEG = 180 / Math.PI;

// True when (x, y) lies inside the closed polygon `points` ([[x, y], ...], not repeated at
// the end) or on its boundary.
function pointInPolygon(x, y, points) {
  let inside = false;
  const n = points.length;
  for (let i = 0, j = n - 1; i < n; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (distanceToSegment(x, y, xi, yi, xj, yj) < 1e-9) return true;
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
function distanceToSegment(px, py, ax, ay, bx, by) {
  const [qx, qy] = closestOnSegment(px, py, ax, ay, bx, by);
  return Math.hypot(px - qx, py - qy);
}

// The point of segment (ax, ay)-(bx, by) closest to (px, py).
function closestOnSegment(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return [ax, ay];
  let f = ((px - ax) * dx + (py - ay) * dy) / len2;
  f = Math.max(0, Math.min(1, f));
  return [ax + f * dx, ay + f * dy];
}

// Axis-aligned bounds [minX, minY, maxX, maxY] of a list of points.
function bounds(points) {
  let b = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [x, y] of points) {
    b = [Math.min(b[0], x), Math.min(b[1], y), Math.max(b[2], x), Math.max(b[3], y)];
  }
  return b;
}

// Mirror image of (px, py) across the line through (ax, ay)-(bx, by).
function mirrorAcross(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const len2 = dx * dx + dy * dy;
  const f = ((px - ax) * dx + (py - ay) * dy) / len2;
  const fx = ax + f * dx;
  const fy = ay + f * dy;
  return [2 * fx - px, 2 * fy - py];
}

// Where segment p1-p2 crosses segment q1-q2, as the fraction along p1-p2, or null.
function segmentCrossing(p1, p2, q1, q2) {
  const rx = p2[0] - p1[0];
  const ry = p2[1] - p1[1];
  const sx = q2[0] - q1[0];
  const sy = q2[1] - q1[1];
  const c = rx * sy - ry * sx;
  if (Math.abs(c) < 1e-12) return null;
  const t = ((q1[0] - p1[0]) * sy - (q1[1] - p1[1]) * sx) / c;
  const u = ((q1[0] - p1[0]) * ry - (q1[1] - p1[1]) * rx) / c;
  return t >= 0 && t <= 1 && u >= 0 && u <= 1 ? t : null;
}

// Angle in degrees between two directions given as (theta, phi) pairs from the same normal.
function angleBetween(a, b) {
  const v = (d) => {
    const t = d.theta / DEG;
    const p = d.phi / DEG;
    return [Math.sin(p) * Math.cos(t), Math.sin(p) * Math.sin(t), Math.cos(p)];
  };
  const u = v(a);
  const w = v(b);
  const dot = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
  return Math.acos(Math.max(-1, Math.min(1, dot))) * DEG;
}

module.exports = {
  DEG,
  pointInPolygon,
  distanceToSegment,
  closestOnSegment,
  bounds,
  mirrorAcross,
  segmentCrossing,
  angleBetween,
};
