'use strict';
// Pictures of a site: one SVG per map with the outline, walls by material, zones and passages,
// gateways by kind, reference beacons, each tag's true track and its estimated positions (a
// marker and colour per tag, filled by error); and the heat map of expected error that the
// planning mode computes.

const { bounds } = require('./geometry');
const { heldEdges } = require('../../../server/zones');

const MAX_PX = 40;     // pixels per metre at most (small floors)
const MIN_PX = 6;      // and at least (very large floors)
const FIT_W = 1250;    // the map's size in pixels that fits a screen beside the legend
const FIT_H = 800;
const MARGIN = 60;     // pixels around the map
const LEGEND_W = 300;  // pixels right of the map
// Tag colours (distinct from one another and from the error scale's yellow-green-blue-purple
// by hue and weight) and marker shapes: the i-th tag takes colour i and shape i modulo their
// counts, so that 48 tags differ in one or the other.
const TAG_COLOURS = ['#d62728', '#1f77b4', '#ff7f0e', '#e377c2', '#17becf', '#8c564b', '#7f7f7f', '#000000'];
const SHAPES = ['circle', 'square', 'triangle', 'diamond', 'down', 'pentagon'];
// Zone fills: light and washed out, so that markers keep their contrast on every one.
const ZONE_COLOURS = ['#a6cee3', '#b2df8a', '#fdbf6f', '#cab2d6', '#fb9a99', '#d9d9d9'];
const ZONE_OPACITY = 0.2;
// Walls by material: colour, width and dashes, shown in the legend for the materials present.
const WALL_STYLES = {
  concrete: { stroke: '#4d4d4d', width: 5 },
  brick: { stroke: '#a0461e', width: 4.5 },
  plasterboard: { stroke: '#9a9a9a', width: 3 },
  wood: { stroke: '#8b5a2b', width: 3, dash: '6 3' },
  glass: { stroke: '#3fa7d6', width: 2.5 },
  ceilingBoard: { stroke: '#b8b8b8', width: 2, dash: '2 2' },
  chipboard: { stroke: '#c28e47', width: 3, dash: '2 3' },
  floorboard: { stroke: '#6b4423', width: 3, dash: '8 2' },
  metal: { stroke: '#1f1f1f', width: 4, dash: '10 3', under: '#9fb3c8' },
};
// Error colour scale: metres -> colour. Stops of the viridis scale (reversed: light is good),
// which reads the same for the common colour-vision deficiencies and in greyscale; errors of 3 m
// and more take its darkest colour, and heat maps also hatch them.
const SCALE = [[0, [253, 231, 37]], [0.75, [122, 209, 81]], [1.5, [34, 168, 132]], [2.25, [42, 120, 142]], [3, [68, 1, 84]]];
const BEYOND = 3;

function errorColour(e) {
  if (e === null || e === undefined || !Number.isFinite(e)) return '#999999';
  if (e >= SCALE[SCALE.length - 1][0]) return rgb(SCALE[SCALE.length - 1][1]);
  for (let i = 1; i < SCALE.length; i++) {
    if (e <= SCALE[i][0]) {
      const [e0, c0] = SCALE[i - 1];
      const [e1, c1] = SCALE[i];
      const f = (e - e0) / (e1 - e0);
      return rgb(c0.map((c, k) => c + f * (c1[k] - c)));
    }
  }
  return rgb(SCALE[0][1]);
}

function rgb(c) {
  return `#${c.map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')}`;
}

function esc(s) {
  return String(s).replace(/[&<>"]/g, (ch) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[ch]));
}

const n2 = (v) => (Math.round(v * 10) / 10).toString();

// Frame of one map: metres -> pixels with y pointing up, at a scale that fits the map into
// FIT_W x FIT_H pixels (MIN_PX to MAX_PX a metre). `labels` keeps the boxes of what has been
// drawn, for labels that must not overlap.
class Frame {
  constructor(map, site) {
    const pts = [...map.outline];
    for (const g of site.gateways) if (g.map === map.id) pts.push([g.position[0], g.position[1]]);
    this.b = bounds(pts);
    const wm = Math.max(1, this.b[2] - this.b[0]);
    const hm = Math.max(1, this.b[3] - this.b[1]);
    this.px = Math.max(MIN_PX, Math.min(MAX_PX, FIT_W / wm, FIT_H / hm));
    this.w = wm * this.px + 2 * MARGIN;
    this.h = hm * this.px + 2 * MARGIN;
    this.boxes = [];
    this.texts = []; // labels, drawn above everything else (document())
  }

  x(v) { return MARGIN + (v - this.b[0]) * this.px; }

  y(v) { return this.h - MARGIN - (v - this.b[1]) * this.px; }

  // Reserves a box [x0, y0, x1, y1] (pixels) that labels keep clear of.
  reserve(box) { this.boxes.push(box); }

  // Places a label of `text` next to the point (x, y) (pixels), at the first of the usual
  // offsets where it overlaps nothing reserved, else where it overlaps least; reserves it and
  // keeps it for the top layer (returns nothing to draw in place).
  label(x, y, text, cls = 'label', { size = 11, gap = 10 } = {}) {
    const w = text.length * size * 0.56;
    const h = size;
    // Beside the point first, then above and below it, then farther up and down in rows.
    const options = [[gap, -gap + 2], [gap, gap + h - 2], [-gap - w, -gap + 2], [-gap - w, gap + h - 2], [-w / 2, -gap - 2], [-w / 2, gap + h + 2]];
    for (let row = 1; row <= 4; row++) {
      for (const dx of [-w / 2, gap, -gap - w]) options.push([dx, -gap - 2 - row * (h + 3)], [dx, gap + h + 2 + row * (h + 3)]);
    }
    let best = null;
    for (const [dx, dy] of options) {
      const box = [x + dx, y + dy - h, x + dx + w, y + dy + 2];
      const overlap = this.boxes.reduce((a, b) => a + Math.max(0, Math.min(box[2], b[2]) - Math.max(box[0], b[0]))
        * Math.max(0, Math.min(box[3], b[3]) - Math.max(box[1], b[1])), 0);
      if (!best || overlap < best.overlap) best = { box, dx, dy, overlap };
      if (overlap === 0) break;
    }
    this.reserve(best.box);
    this.texts.push(`<text x="${n2(x + best.dx)}" y="${n2(y + best.dy)}" class="${cls}">${esc(text)}</text>`);
    return '';
  }

  pts(list) { return list.map(([x, y]) => `${n2(this.x(x))},${n2(this.y(y))}`).join(' '); }
}

// The direction (site frame, degrees) in which an angle gateway's array frame has theta 0: its
// azimuth offset plus its turn about its axis (a tilt is noted in its label).
function orientationOf(g) {
  return (g.azimuth || 0) + (g.rotation || 0);
}

function gatewaySymbol(f, g) {
  const x = f.x(g.position[0]);
  const y = f.y(g.position[1]);
  const arrow = [];
  if (g.kind !== 'rssi' && f.arrows !== false) {
    const a = (orientationOf(g) * Math.PI) / 180;
    const tx = x + 20 * Math.cos(a);
    const ty = y - 20 * Math.sin(a);
    arrow.push(`<line x1="${n2(x)}" y1="${n2(y)}" x2="${n2(tx)}" y2="${n2(ty)}" stroke="#222" stroke-width="2" marker-end="url(#head)"><title>${esc(g.id)}: array theta 0 points at ${n2(((orientationOf(g) % 360) + 360) % 360)} degrees</title></line>`);
  }
  const style = 'fill="#222" stroke="#fff" stroke-width="1.5"';
  let shape;
  switch (g.kind) {
    case 'circular': shape = `<circle cx="${n2(x)}" cy="${n2(y)}" r="8" ${style}/>`; break;
    case 'planar': shape = `<rect x="${n2(x - 8)}" y="${n2(y - 8)}" width="16" height="16" ${style}/>`; break;
    case 'kite': shape = `<polygon points="${n2(x)},${n2(y - 10)} ${n2(x + 9)},${n2(y)} ${n2(x)},${n2(y + 10)} ${n2(x - 9)},${n2(y)}" ${style}/>`; break;
    default: shape = `<polygon points="${n2(x)},${n2(y - 10)} ${n2(x + 9)},${n2(y + 7)} ${n2(x - 9)},${n2(y + 7)}" fill="#fff" stroke="#222" stroke-width="2"/>`;
  }
  if (!g.id) return `${arrow.join('')}${shape}`;
  const tilt = g.elevation ? ` tilt ${g.elevation}` : '';
  const height = f.commonHeight === undefined && g.position[2] !== undefined ? `, ${n2(g.position[2])} m` : '';
  return `${arrow.join('')}${shape}${f.label(x, y, `${g.id}${height}${tilt}`)}`;
}

function legendSymbol(kind, x, y) {
  return gatewaySymbol({ x: () => x, y: () => y, arrows: false }, { kind, position: [0, 0], id: '' });
}

function star(x, y, r) {
  const p = [];
  for (let i = 0; i < 10; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const rr = i % 2 ? r * 0.45 : r;
    p.push(`${n2(x + rr * Math.cos(a))},${n2(y + rr * Math.sin(a))}`);
  }
  return `<polygon points="${p.join(' ')}" fill="#f5c400" stroke="#7a6200" stroke-width="1"/>`;
}

// The stroke of a wall of `material`.
function wallStroke(material) {
  const st = WALL_STYLES[material] || WALL_STYLES.concrete;
  return `stroke="${st.stroke}" stroke-width="${st.width}"${st.dash ? ` stroke-dasharray="${st.dash}"` : ''}`;
}

function wallLine(f, a, b, material, title) {
  const st = WALL_STYLES[material] || WALL_STYLES.concrete;
  const xy = `x1="${n2(f.x(a[0]))}" y1="${n2(f.y(a[1]))}" x2="${n2(f.x(b[0]))}" y2="${n2(f.y(b[1]))}"`;
  const under = st.under ? `<line ${xy} stroke="${st.under}" stroke-width="${st.width + 3}"/>` : '';
  return `${under}<line ${xy} ${wallStroke(material)}><title>${esc(title)}</title></line>`;
}

// Grid lines and axis numbers at a spacing that suits the scale.
function gridStep(f) {
  return f.px >= 16 ? [1, 5] : f.px >= 8 ? [5, 10] : [10, 20];
}

// Outline, grid, walls, zones with passages, reference beacons and gateways of one map; zones
// are filled unless `zoneFill` is false (over a heat map only their outlines are drawn).
function baseLayers(f, map, site, { zoneFill = true } = {}) {
  const out = [];
  out.push(`<polygon points="${f.pts(map.outline)}" fill="#f7f7f5" stroke="none"/>`);
  const [x0, y0, x1, y1] = f.b;
  const [line, number] = gridStep(f);
  for (let x = Math.ceil(x0 / line) * line; x <= x1; x += line) {
    out.push(`<line x1="${n2(f.x(x))}" y1="${n2(f.y(y0))}" x2="${n2(f.x(x))}" y2="${n2(f.y(y1))}" class="grid"/>`);
    if (x % number === 0) out.push(`<text x="${n2(f.x(x))}" y="${n2(f.y(y0) + 16)}" class="axis">${x}</text>`);
  }
  for (let y = Math.ceil(y0 / line) * line; y <= y1; y += line) {
    out.push(`<line x1="${n2(f.x(x0))}" y1="${n2(f.y(y))}" x2="${n2(f.x(x1))}" y2="${n2(f.y(y))}" class="grid"/>`);
    if (y % number === 0) out.push(`<text x="${n2(f.x(x0) - 16)}" y="${n2(f.y(y) + 4)}" class="axis">${y}</text>`);
  }
  out.push(...axesAndScaleBar(f));
  const zoneLabels = [];
  site.zones.forEach((z, i) => {
    if (z.map !== map.id) return;
    const c = ZONE_COLOURS[i % ZONE_COLOURS.length];
    const fill = zoneFill ? `fill="${c}" fill-opacity="${ZONE_OPACITY}"` : 'fill="none"';
    out.push(`<polygon points="${f.pts(z.points)}" ${fill} stroke="${zoneFill ? c : '#555'}" stroke-width="2"/>`);
    const cx = z.points.reduce((a, p) => a + p[0], 0) / z.points.length;
    const cy = z.points.reduce((a, p) => a + p[1], 0) / z.points.length;
    zoneLabels.push([f.x(cx), f.y(cy), z.id]);
  });
  const outlineMaterial = (map.materials && map.materials.outline) || 'concrete';
  map.outline.forEach((a, i) => out.push(wallLine(f, a, map.outline[(i + 1) % map.outline.length], outlineMaterial, `outer wall, ${outlineMaterial}`)));
  for (const w of map.walls || []) {
    const top = w.height !== undefined ? `, ${w.height} m high` : '';
    out.push(wallLine(f, w.from, w.to, w.material, `wall, ${w.material}${top}`));
  }
  for (const e of heldEdges(site).filter((h) => h.map === map.id)) {
    out.push(`<line x1="${n2(f.x(e.from[0]))}" y1="${n2(f.y(e.from[1]))}" x2="${n2(f.x(e.to[0]))}" y2="${n2(f.y(e.to[1]))}" class="held">` +
      `<title>zones ${esc(e.zones.join(' and '))} meet here without a passage (${esc(e.without.join(', '))}): tags are held at it</title></line>`);
  }
  site.zones.forEach((z) => {
    if (z.map !== map.id) return;
    for (const p of z.passages) {
      const a = z.points[p.edge];
      const b = z.points[(p.edge + 1) % z.points.length];
      out.push(`<line x1="${n2(f.x(a[0]))}" y1="${n2(f.y(a[1]))}" x2="${n2(f.x(b[0]))}" y2="${n2(f.y(b[1]))}" class="passage"><title>passage of ${esc(z.id)}, enter ${p.enterDistance} m, leave ${p.leaveDistance} m</title></line>`);
    }
  });
  // Symbols first, so that no label covers one; then the zones' names, then the labels.
  const mine = site.gateways.filter((g) => g.map === map.id);
  const heights = new Set(mine.map((g) => g.position[2]));
  f.commonHeight = heights.size === 1 ? [...heights][0] : undefined;
  for (const g of mine) f.reserve([f.x(g.position[0]) - 10, f.y(g.position[1]) - 10, f.x(g.position[0]) + 10, f.y(g.position[1]) + 10]);
  for (const [x, y, id] of zoneLabels) {
    const w = id.length * 14 * 0.6;
    f.reserve([x - w / 2, y - 13, x + w / 2, y + 3]);
    f.texts.push(`<text x="${n2(x)}" y="${n2(y)}" class="zone">${esc(id)}</text>`);
  }
  for (const r of site.referenceBeacons) {
    if (r.map !== map.id) continue;
    out.push(star(f.x(r.position[0]), f.y(r.position[1]), 9));
    f.reserve([f.x(r.position[0]) - 9, f.y(r.position[1]) - 9, f.x(r.position[0]) + 9, f.y(r.position[1]) + 9]);
  }
  for (const g of mine) out.push(gatewaySymbol(f, g));
  for (const r of site.referenceBeacons) if (r.map === map.id) out.push(f.label(f.x(r.position[0]), f.y(r.position[1]), r.id));
  return out;
}

// Axis titles in metres and a 5 m scale bar under the map.
function axesAndScaleBar(f) {
  const [x0, y0, x1, y1] = f.b;
  const out = [];
  out.push(`<text x="${n2((f.x(x0) + f.x(x1)) / 2)}" y="${n2(f.y(y0) + 32)}" class="axis">x (m)</text>`);
  out.push(`<text x="${n2(f.x(x0) - 38)}" y="${n2((f.y(y0) + f.y(y1)) / 2)}" class="axis" transform="rotate(-90 ${n2(f.x(x0) - 38)} ${n2((f.y(y0) + f.y(y1)) / 2)})">y (m)</text>`);
  const bx = f.x(x0);
  const by = f.y(y0) + 44;
  const metres = f.px >= 16 ? 5 : 10;
  out.push(`<path d="M${n2(bx)},${n2(by - 4)}v4h${n2(metres * f.px)}v-4" fill="none" stroke="#222" stroke-width="2"/>`);
  out.push(`<text x="${n2(bx + (metres / 2) * f.px)}" y="${n2(by - 6)}" class="axis">${metres} m (${n2(f.px)} px a metre)</text>`);
  return out;
}

function errorLegend(x, y, title, { hatch = false } = {}) {
  const out = [`<text x="${x}" y="${y}" class="head">${esc(title)}</text>`];
  const w = 180;
  for (let i = 0; i < 60; i++) {
    out.push(`<rect x="${n2(x + (i * w) / 60)}" y="${y + 8}" width="${n2(w / 60 + 0.5)}" height="12" fill="${errorColour((i / 59) * BEYOND)}"/>`);
  }
  for (const e of [0, 1, 2, 3]) out.push(`<text x="${n2(x + (e / 3) * w)}" y="${y + 34}" class="axis">${e}${e === 3 ? '+ m' : ''}</text>`);
  if (hatch) {
    out.push(`<rect x="${x}" y="${y + 42}" width="14" height="14" fill="${errorColour(BEYOND)}"/><rect x="${x}" y="${y + 42}" width="14" height="14" fill="url(#beyond)"/>`);
    out.push(`<text x="${x + 20}" y="${y + 53}" class="label">beyond ${BEYOND} m (hatched)</text>`);
  }
  return out;
}

// The legend of the gateway kinds, walls and zones present on one map (all kinds when `kinds` is
// omitted); returns the elements and the height it takes.
function kindLegend(x, y, kinds, { beacons = true, passages = true, held = false, materials = [], zones = false, height } = {}) {
  const out = [`<text x="${x}" y="${y}" class="head">gateways${height === undefined ? '' : ` (all at ${n2(height)} m)`}</text>`];
  const all = [['circular', 'circular array'], ['planar', 'planar array'], ['kite', 'third array kind'], ['rssi', 'strength only']];
  const shown = all.filter(([k]) => !kinds || kinds.has(k));
  let row = 0;
  for (const [k, label] of shown) {
    out.push(legendSymbol(k, x + 10, y + 20 + row * 24));
    out.push(`<text x="${x + 28}" y="${y + 25 + row * 24}" class="label">${label}</text>`);
    row += 1;
  }
  if (shown.some(([k]) => k !== 'rssi')) {
    out.push(`<line x1="${x}" y1="${y + 20 + row * 24}" x2="${x + 20}" y2="${y + 20 + row * 24}" stroke="#222" stroke-width="2" marker-end="url(#head)"/>`);
    out.push(`<text x="${x + 28}" y="${y + 25 + row * 24}" class="label">array theta 0 (orientation)</text>`);
    row += 1;
  }
  if (beacons) {
    out.push(star(x + 10, y + 20 + row * 24, 9));
    out.push(`<text x="${x + 28}" y="${y + 25 + row * 24}" class="label">reference beacon</text>`);
    row += 1;
  }
  if (zones) {
    out.push(`<rect x="${x}" y="${y + 12 + row * 24}" width="20" height="14" fill="${ZONE_COLOURS[0]}" fill-opacity="${ZONE_OPACITY}" stroke="${ZONE_COLOURS[0]}" stroke-width="2"/>`);
    out.push(`<text x="${x + 28}" y="${y + 25 + row * 24}" class="label">zone (name inside)</text>`);
    row += 1;
  }
  if (passages) {
    out.push(`<line x1="${x}" y1="${y + 20 + row * 24}" x2="${x + 20}" y2="${y + 20 + row * 24}" class="passage"/>`);
    out.push(`<text x="${x + 28}" y="${y + 25 + row * 24}" class="label">passage (between zones)</text>`);
    row += 1;
  }
  if (held) {
    out.push(`<line x1="${x}" y1="${y + 20 + row * 24}" x2="${x + 20}" y2="${y + 20 + row * 24}" class="held"/>`);
    out.push(`<text x="${x + 28}" y="${y + 25 + row * 24}" class="label">zones meet, no passage: holds tags</text>`);
    row += 1;
  }
  if (materials.length) {
    row += 0.5;
    out.push(`<text x="${x}" y="${y + 25 + row * 24}" class="head">walls</text>`);
    row += 1;
    for (const m of materials) {
      out.push(wallLine({ x: (v) => v, y: (v) => v }, [x, y + 20 + row * 24], [x + 20, y + 20 + row * 24], m, m));
      out.push(`<text x="${x + 28}" y="${y + 25 + row * 24}" class="label">${esc(m)}</text>`);
      row += 1;
    }
  }
  return { out, height: 25 + row * 24 };
}

// What one map holds, for its legend.
function presentOn(map, site) {
  const mine = site.gateways.filter((g) => g.map === map.id);
  const heights = new Set(mine.map((g) => g.position[2]));
  const materials = new Set([(map.materials && map.materials.outline) || 'concrete', ...(map.walls || []).map((w) => w.material)]);
  return {
    kinds: new Set(mine.map((g) => g.kind)),
    beacons: site.referenceBeacons.some((r) => r.map === map.id),
    passages: site.zones.some((z) => z.map === map.id && z.passages.length > 0),
    zones: site.zones.some((z) => z.map === map.id),
    held: heldEdges(site).some((h) => h.map === map.id),
    materials: Object.keys(WALL_STYLES).filter((m) => materials.has(m)),
    height: heights.size === 1 ? [...heights][0] : undefined,
  };
}

// A tag's marker: shape `shape` at (x, y), filled with `fill`, outlined in the tag's colour.
function marker(shape, x, y, r, fill, stroke, extra = '') {
  const style = `fill="${fill}" stroke="${stroke}" stroke-width="1.6"${extra}`;
  const poly = (pts) => `<polygon points="${pts.map(([px, py]) => `${n2(x + px * r)},${n2(y + py * r)}`).join(' ')}" ${style}/>`;
  switch (shape) {
    case 'square': return `<rect x="${n2(x - r * 0.9)}" y="${n2(y - r * 0.9)}" width="${n2(1.8 * r)}" height="${n2(1.8 * r)}" ${style}/>`;
    case 'triangle': return poly([[0, -1.2], [1.1, 0.8], [-1.1, 0.8]]);
    case 'down': return poly([[0, 1.2], [1.1, -0.8], [-1.1, -0.8]]);
    case 'diamond': return poly([[0, -1.25], [1.1, 0], [0, 1.25], [-1.1, 0]]);
    case 'pentagon': return poly([0, 1, 2, 3, 4].map((i) => [Math.cos(-Math.PI / 2 + (i * 2 * Math.PI) / 5) * 1.15, Math.sin(-Math.PI / 2 + (i * 2 * Math.PI) / 5) * 1.15]));
    default: return `<circle cx="${n2(x)}" cy="${n2(y)}" r="${n2(r)}" ${style}/>`;
  }
}

function cross(x, y, colour) {
  return `<path d="M${n2(x - 7)},${n2(y - 7)}l14,14m0,-14l-14,14" stroke="#fff" stroke-width="6"/>` +
    `<path d="M${n2(x - 7)},${n2(y - 7)}l14,14m0,-14l-14,14" stroke="${colour}" stroke-width="3.5"/>`;
}

const STYLE = `<style>
  text { font-family: sans-serif; fill: #222; }
  .label { font-size: 11px; }
  .label, .zone { paint-order: stroke; stroke: #fff; stroke-width: 3px; stroke-linejoin: round; }
  .axis { font-size: 10px; fill: #777; text-anchor: middle; }
  .zone { font-size: 14px; font-weight: bold; fill: #555; text-anchor: middle; }
  .head { font-size: 13px; font-weight: bold; }
  .title { font-size: 16px; font-weight: bold; }
  .grid { stroke: #e4e4e4; stroke-width: 1; }
  .passage { stroke: #0a8f3c; stroke-width: 7; stroke-dasharray: 8 4; stroke-linecap: butt; }
  .held { stroke: #e8171f; stroke-width: 6; stroke-dasharray: 3 3; stroke-linecap: butt; }
</style>`;

function document(f, body, title, legendHeight = 520) {
  const w = Math.round(f.w + LEGEND_W);
  const h = Math.round(Math.max(f.h, legendHeight + 20));
  return `<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
${STYLE}
<defs>
<marker id="head" viewBox="0 0 10 10" refX="8" refY="5" markerWidth="5" markerHeight="5" orient="auto"><path d="M0,0L10,5L0,10z" fill="#222"/></marker>
<pattern id="beyond" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)"><line x1="0" y1="0" x2="0" y2="6" stroke="#fff" stroke-width="2"/></pattern>
</defs>
<rect width="100%" height="100%" fill="#fff"/>
<text x="${MARGIN}" y="28" class="title">${esc(title)}</text>
${body.join('\n')}
${(f.texts || []).join('\n')}
</svg>
`;
}

// Picture of one map after a run. fixes: the positions kept for the picture (Stats), in time
// order; primary: the output drawn for tags (groups show their group output).
function mapPicture(map, site, fixes, primary, summary) {
  const f = new Frame(map, site);
  const body = baseLayers(f, map, site);
  const groupIds = new Set(site.groups.map((g) => g.id));
  const ids = [...site.tags.map((t) => t.id), ...site.groups.map((g) => g.id)];
  const look = new Map(ids.map((id, i) => [id, { colour: TAG_COLOURS[i % TAG_COLOURS.length], shape: SHAPES[i % SHAPES.length] }]));
  const drawn = [];
  const crosses = []; // true places of standing tags, drawn above the estimates
  let standingShown = false;
  const tracks = [];
  const dots = [];
  for (const id of ids) {
    const source = groupIds.has(id) ? 'group' : primary;
    const mine = fixes.filter((x) => x.tag === id && x.source === source && x.valid);
    // True track: the truth attached to each fix, split where it leaves this map.
    const truth = [];
    let piece = [];
    for (const x of mine) {
      if (x.truth && x.truth.map === map.id) piece.push([x.truth.x, x.truth.y]);
      else if (piece.length) { truth.push(piece); piece = []; }
    }
    if (piece.length) truth.push(piece);
    const { colour, shape } = look.get(id);
    for (const p of truth) {
      const [bx0, by0, bx1, by1] = bounds(p);
      const standing = bx1 - bx0 < 0.05 && by1 - by0 < 0.05;
      if (!standing) {
        tracks.push(`<polyline points="${f.pts(p)}" fill="none" stroke="#fff" stroke-width="5" stroke-opacity="0.8"/>`);
        tracks.push(`<polyline points="${f.pts(p)}" fill="none" stroke="${colour}" stroke-width="2" stroke-opacity="0.85"/>`);
      } else {
        crosses.push(cross(f.x(p[0][0]), f.y(p[0][1]), colour));
        standingShown = true;
      }
    }
    const shown = mine.filter((x) => x.map === map.id);
    if (shown.length === 0 && truth.length === 0) continue;
    drawn.push(id);
    for (const x of shown) {
      const cx = f.x(x.x);
      const cy = f.y(x.y);
      if (x.wrongMap) dots.push(marker(shape, cx, cy, 3.5, 'none', '#c0139b'));
      else dots.push(marker(shape, cx, cy, 3.2, errorColour(x.error), colour));
    }
  }
  body.push(...tracks, ...dots, ...crosses);
  // Legend: each tag's colour and marker, then what the fills and marks mean.
  let ly = 60;
  const lx = Math.round(f.w + 10);
  body.push(`<text x="${lx}" y="${ly}" class="head">tags: true track, estimates</text>`);
  for (const id of drawn) {
    ly += 20;
    const s = summary && summary.tags[id] && summary.tags[id][groupIds.has(id) ? 'group' : primary];
    const e = s && s.error ? `  median ${s.error.median.toFixed(2)} m` : '';
    const { colour, shape } = look.get(id);
    body.push(`<line x1="${lx}" y1="${ly - 4}" x2="${lx + 22}" y2="${ly - 4}" stroke="${colour}" stroke-width="2"/>`);
    body.push(marker(shape, lx + 11, ly - 4, 4, '#ffffff', colour));
    body.push(`<text x="${lx + 30}" y="${ly}" class="label">${esc(id)}${esc(e)}</text>`);
  }
  ly += 34;
  body.push(...errorLegend(lx, ly, `fill: error of "${groupIds.size ? `${primary}" / "group` : primary}" output`));
  ly += 54;
  body.push(marker('circle', lx + 6, ly - 4, 3.5, 'none', '#c0139b'));
  body.push(`<text x="${lx + 16}" y="${ly}" class="label">hollow magenta: on the wrong map</text>`);
  if (standingShown) {
    ly += 22;
    body.push(cross(lx + 6, ly - 4, '#444'));
    body.push(`<text x="${lx + 20}" y="${ly}" class="label">where a standing tag really is</text>`);
  }
  const present = presentOn(map, site);
  const legend = kindLegend(lx, ly + 30, present.kinds, present);
  body.push(...legend.out);
  return document(f, body, `${site.name} - ${map.name} (level ${map.level} m)`, ly + 30 + legend.height);
}

// Heat map of expected error over a grid of test points (plan.js).
function planPicture(map, site, cells, step, note) {
  const f = new Frame(map, site);
  const body = [];
  body.push(`<polygon points="${f.pts(map.outline)}" fill="#f7f7f5" stroke="#333" stroke-width="2.5"/>`);
  for (const c of cells) {
    const x = n2(f.x(c.x - step / 2));
    const y = n2(f.y(c.y + step / 2));
    const s = n2(step * f.px);
    if (c.error === null) {
      body.push(`<rect x="${x}" y="${y}" width="${s}" height="${s}" fill="#bbbbbb"><title>(${c.x}, ${c.y}): no fix</title></rect>`);
      body.push(`<path d="M${x},${y}l${s},${s}m0,-${s}l-${s},${s}" stroke="#888" stroke-width="1"/>`);
    } else {
      body.push(`<rect x="${x}" y="${y}" width="${s}" height="${s}" fill="${errorColour(c.error)}" fill-opacity="0.9"><title>(${c.x}, ${c.y}): ${c.error.toFixed(2)} m</title></rect>`);
      if (c.error > BEYOND) body.push(`<rect x="${x}" y="${y}" width="${s}" height="${s}" fill="url(#beyond)"/>`);
    }
  }
  body.push(...baseLayers(f, map, site, { zoneFill: false }).slice(1).filter((e) => !e.includes('class="grid"')));
  const lx = Math.round(f.w + 10);
  const beyond = cells.filter((c) => c.error !== null && c.error > BEYOND).length;
  body.push(...errorLegend(lx, 60, 'expected position error', { hatch: true }));
  body.push(`<rect x="${lx}" y="126" width="14" height="14" fill="#bbbbbb"/><text x="${lx + 20}" y="137" class="label">no fix</text>`);
  const lines = [...note, `beyond ${BEYOND} m: ${cells.length ? ((100 * beyond) / cells.length).toFixed(0) : 0} % of points`];
  lines.forEach((line, i) => body.push(`<text x="${lx}" y="${166 + i * 16}" class="label">${esc(line)}</text>`));
  const present = presentOn(map, site);
  const legend = kindLegend(lx, 186 + lines.length * 16, present.kinds, { ...present, zones: false });
  body.push(...legend.out);
  return document(f, body, `${site.name} - ${map.name}: expected error, planning`, 186 + lines.length * 16 + legend.height);
}

module.exports = { mapPicture, planPicture, errorColour };
