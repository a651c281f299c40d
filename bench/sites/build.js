#!/usr/bin/env node
'use strict';
// Writes the benchmark's buildings (bench/sites/*.json): the building, its zones and its tags
// as described below, and the gateways the planner proposes for it (`plan --propose` with the
// counts and the site's planner section). No site carries an engine section: the benchmark
// measures the site defaults.
//
//   node bench/sites/build.js [NAME ...]     (default: every building)
//
// The layouts are the planner's: rerun this after a change of the planner or the radio, and
// the benchmark (bench/accuracy.js --all) then scores what the planner proposes today.

const fs = require('node:fs');
const path = require('node:path');
const { checkSite } = require('../../tools/sim/lib/site');
const { runProposal } = require('../../tools/sim/lib/proposal');

const ANGLE = { type: 'AOA', modelName: 'AOA-C8' };
const STRENGTH = { type: 'RSSI', modelName: 'RSSI-GW' };

// Wall segments along a line with door gaps: from a to b on the axis, at `at` on the other one,
// leaving [d - width / 2, d + width / 2] open for every door centre d.
function wallWithDoors(axis, at, a, b, doors, width, material) {
  const out = [];
  let from = a;
  for (const d of [...doors].sort((p, q) => p - q)) {
    if (d - width / 2 > from) out.push([from, d - width / 2]);
    from = d + width / 2;
  }
  if (from < b) out.push([from, b]);
  return out.map(([p, q]) => (axis === 'x'
    ? { from: [p, at], to: [q, at], material }
    : { from: [at, p], to: [at, q], material }));
}

const rect = (x0, y0, x1, y1) => [[x0, y0], [x1, y0], [x1, y1], [x0, y1]];

// A warehouse: 60 x 30 m under a 10 m metal roof, twelve rows of metal racks 6 m high (two
// blocks of six with a cross aisle), docks at both ends; arrays at 7 m, line-of-sight
// path-loss exponent 2.15 (industrial halls, docs/SIMULATOR.md). Forklifts at 2.5-3 m/s,
// pickers walking the aisles, pallets reporting once a second.
function warehouse() {
  const rows = [7, 10.5, 14, 17.5, 21, 24.5];
  const walls = [];
  for (const y of rows) {
    walls.push({ from: [12, y], to: [28, y], material: 'metal', height: 6 }, { from: [32, y], to: [48, y], material: 'metal', height: 6 });
  }
  return {
    counts: { circular: 24 },
    site: {
      name: 'Warehouse',
      duration: 60,
      radio: { pathLoss: { circular: { exponent: 2.15 } } },
      reportRate: 10,
      tagHeight: 1.2,
      maps: [{ id: 'hall', name: 'Warehouse', level: 0, ceiling: 10, outline: rect(0, 0, 60, 30),
        materials: { outline: 'metal', floor: 'concrete', ceiling: 'metal' }, walls }],
      zones: [
        { id: 'dock-west', map: 'hall', points: rect(0, 0, 10, 30), passages: [{ edge: 1 }] },
        { id: 'storage', map: 'hall', points: [[10, 0], [30, 0], [50, 0], [50, 30], [30, 30], [10, 30]], passages: [{ edge: 2 }, { edge: 5 }] },
        { id: 'dock-east', map: 'hall', points: rect(50, 0, 60, 30), passages: [{ edge: 3 }] },
      ],
      tags: [
        { id: 'forklift-1', height: 2.2, trajectory: { map: 'hall', speed: 2.8, loop: true,
          waypoints: [[5, 3], [55, 3], [55, 27], [30, 27], [30, 3], { x: 5, y: 3, pause: 2 }, [5, 27]] } },
        { id: 'forklift-2', height: 2.2, trajectory: { map: 'hall', speed: 2.5, loop: true, start: 1,
          waypoints: [[6, 20], [30, 20], [30, 12.25], { x: 45, y: 12.25, pause: 3 }, [30, 12.25], [30, 5], [54, 5], [54, 25], [6, 25]] } },
        { id: 'forklift-3', height: 2.2, trajectory: { map: 'hall', speed: 3.0, loop: true, start: 2,
          waypoints: [[56, 15], [30, 15.75], [14, 15.75], { x: 11, y: 15.75, pause: 2 }, [11, 28], [56, 28]] } },
        { id: 'picker-1', trajectory: { map: 'hall', speed: 1.2, loop: true,
          waypoints: [[14, 8.75], { x: 26, y: 8.75, pause: 4 }, [30, 8.75], [30, 19.25], { x: 46, y: 19.25, pause: 4 }, [30, 19.25], [30, 8.75]] } },
        { id: 'picker-2', trajectory: { map: 'hall', speed: 1.1, loop: true, start: 3,
          waypoints: [[3, 5], [8, 12], { x: 4, y: 22, pause: 5 }, [8, 28], [52, 28], { x: 57, y: 20, pause: 5 }, [52, 5]] } },
        { id: 'pallet-1', height: 0.5, reportRate: 1, trajectory: { map: 'hall', at: [4, 14] } },
        { id: 'pallet-2', height: 1.5, reportRate: 1, trajectory: { map: 'hall', at: [40, 22.75] } },
        { id: 'pallet-3', height: 0.5, reportRate: 1, trajectory: { map: 'hall', at: [57, 8] } },
      ],
      planner: { height: 7, grid: 3 },
    },
  };
}

// An office floor: 40 x 20 m, a corridor along the middle and twenty rooms of plasterboard
// (4 x 9 m, a door each), brick outer walls, ceiling board at 2.8 m; arrays at 2.7 m. People
// walking in and out of rooms, assets reporting once a second.
function office() {
  const doors = Array.from({ length: 10 }, (_, i) => 4 * i + 2);
  const walls = [
    ...wallWithDoors('x', 9, 0, 40, doors, 1, 'plasterboard'),
    ...wallWithDoors('x', 11, 0, 40, doors, 1, 'plasterboard'),
  ];
  for (let x = 4; x < 40; x += 4) {
    walls.push({ from: [x, 0], to: [x, 9], material: 'plasterboard' }, { from: [x, 11], to: [x, 20], material: 'plasterboard' });
  }
  return {
    counts: { circular: 24 },
    site: {
      name: 'Office floor',
      duration: 60,
      reportRate: 10,
      tagHeight: 1.2,
      maps: [{ id: 'office', name: 'Office floor', level: 0, ceiling: 2.8, outline: rect(0, 0, 40, 20),
        materials: { outline: 'brick', floor: 'concrete', ceiling: 'ceilingBoard' }, walls }],
      zones: [{ id: 'office', map: 'office', points: rect(0, 0, 40, 20) }],
      tags: [
        { id: 'person-1', trajectory: { map: 'office', speed: 1.2, loop: true,
          waypoints: [[1, 10], [14, 10], { x: 14, y: 5, pause: 5 }, [14, 10], [30, 10], { x: 30, y: 16, pause: 4 }, [30, 10]] } },
        { id: 'person-2', trajectory: { map: 'office', speed: 1.0, loop: true, start: 2,
          waypoints: [[38, 10], [34, 10], { x: 34, y: 3, pause: 3 }, [34, 10], [6, 10], { x: 6, y: 15, pause: 3 }, [6, 10]] } },
        { id: 'person-3', trajectory: { map: 'office', speed: 1.4, loop: true, start: 1,
          waypoints: [[2, 10], [39, 10]] } },
        { id: 'asset-1', height: 0.8, reportRate: 1, trajectory: { map: 'office', at: [7, 4] } },
        { id: 'asset-2', height: 1.0, reportRate: 1, trajectory: { map: 'office', at: [22, 10.2] } },
        { id: 'asset-3', height: 0.8, reportRate: 1, trajectory: { map: 'office', at: [25, 17] } },
      ],
      planner: { height: 2.7, grid: 1.5 },
    },
  };
}

// Three office floors (24 x 16 m, 4 m apart, concrete slabs) joined by a stairwell in the
// north-west corner (concrete walls, a door on each floor), a glass meeting room on each
// floor; arrays at 3 m and strength-only gateways. Walkers on each floor, tags that take the
// stairs, an asset reporting once a second.
function floors() {
  const ids = ['ground', 'first', 'second'];
  const maps = ids.map((id, i) => ({
    id, name: `${['Ground', 'First', 'Second'][i]} floor`, level: 4 * i, ceiling: 3.2, outline: rect(0, 0, 24, 16),
    materials: { outline: 'concrete', floor: 'concrete', ceiling: 'ceilingBoard' },
    walls: [
      { from: [0, 11], to: [4, 11], material: 'concrete' },
      ...wallWithDoors('y', 4, 11, 16, [13.5], 1.2, 'concrete'),
      ...wallWithDoors('x', 10, 16, 24, [18], 1, 'glass'),
      { from: [16, 10], to: [16, 16], material: 'glass' },
    ],
  }));
  // Up the stairs from the ground floor: in at the door, the first flight along the stairwell
  // to the first floor's landing, the second flight back to the second floor's.
  const up = [[3, 13.5], [1, 12], { x: 1, y: 15.5, map: 'first' }, { x: 2, y: 12, map: 'second', pause: 1 }, [3, 13.5], [6, 13.5]];
  return {
    counts: { circular: 27, rssi: 6 },
    site: {
      name: 'Three floors',
      duration: 60,
      reportRate: 10,
      tagHeight: 1.2,
      maps,
      zones: ids.map((id) => ({ id: `${id}-floor`, map: id, points: rect(0, 0, 24, 16) })),
      tags: [
        { id: 'walker-ground', trajectory: { map: 'ground', speed: 1.2, loop: true, waypoints: [[6, 3], [20, 3], [20, 8], [12, 8], [12, 13], [6, 13]] } },
        { id: 'walker-first', trajectory: { map: 'first', speed: 1.0, loop: true, start: 1, waypoints: [[8, 5], [18, 5], { x: 18, y: 13, pause: 3 }, [18, 9], [8, 10]] } },
        { id: 'climber-up', trajectory: { map: 'ground', speed: 1.0, start: 2, waypoints: [[12, 6], [6, 13.5], ...up, [12, 12], [20, 5]] } },
        { id: 'climber-down', trajectory: { map: 'second', speed: 1.0, start: 1, waypoints: [[18, 4], [6, 13.5], [3, 13.5], [2, 12],
          { x: 1, y: 15.5, map: 'first' }, { x: 1, y: 12, map: 'ground', pause: 1 }, [3, 13.5], [6, 13.5], [14, 6], [22, 3]] } },
        { id: 'asset-first', height: 0.9, reportRate: 1, trajectory: { map: 'first', at: [15, 4] } },
      ],
      planner: { height: 3, grid: 1.5 },
    },
  };
}

// A retail hall: 40 x 30 m under a 6 m metal roof, a sales floor and a back store behind a
// concrete wall with two wide doors; arrays at 5 m and strength-only gateways. Shoppers,
// a tugger train at 2.2 m/s between the store and the floor, goods reporting once a second.
function retail() {
  const walls = wallWithDoors('y', 32, 0, 30, [7.5, 22.5], 3, 'concrete');
  return {
    counts: { circular: 24, rssi: 4 },
    site: {
      name: 'Retail hall',
      duration: 60,
      reportRate: 10,
      tagHeight: 1.2,
      maps: [{ id: 'store', name: 'Retail hall', level: 0, ceiling: 6, outline: rect(0, 0, 40, 30),
        materials: { outline: 'concrete', floor: 'concrete', ceiling: 'metal' }, walls }],
      zones: [
        { id: 'sales', map: 'store', points: [[0, 0], [32, 0], [32, 6], [32, 9], [32, 15], [32, 21], [32, 24], [32, 30], [0, 30]],
          passages: [{ edge: 2 }, { edge: 5 }] },
        { id: 'back-store', map: 'store', points: [[32, 0], [40, 0], [40, 30], [32, 30], [32, 24], [32, 21], [32, 15], [32, 9], [32, 6]],
          passages: [{ edge: 4 }, { edge: 7 }] },
      ],
      tags: [
        { id: 'shopper-1', trajectory: { map: 'store', speed: 1.0, loop: true,
          waypoints: [[3, 3], [28, 3], { x: 28, y: 12, pause: 4 }, [10, 12], [10, 20], { x: 25, y: 26, pause: 4 }, [3, 26]] } },
        { id: 'shopper-2', trajectory: { map: 'store', speed: 0.8, loop: true, start: 2,
          waypoints: [[15, 15], [5, 8], { x: 20, y: 6, pause: 6 }, [27, 18], { x: 14, y: 25, pause: 3 }] } },
        { id: 'tugger', height: 1.5, trajectory: { map: 'store', speed: 2.2, loop: true, start: 1,
          waypoints: [[36, 4], [36, 7.5], [20, 7.5], [20, 22.5], { x: 36, y: 22.5, pause: 4 }, [36, 27], [38, 27], [38, 4]] } },
        { id: 'goods-1', height: 1.5, reportRate: 1, trajectory: { map: 'store', at: [12, 16] } },
        { id: 'goods-2', height: 0.3, reportRate: 1, trajectory: { map: 'store', at: [37, 14] } },
      ],
      planner: { height: 5, grid: 2 },
    },
  };
}

const BUILDINGS = { warehouse, office, floors, retail };

// The building with a placeholder gateway of each kind it gets (a site needs one), then the
// planner's layout in their place.
function build(name) {
  const { counts, site } = BUILDINGS[name]();
  const map = site.maps[0].id;
  const placeholder = Object.keys(counts).map((kind) => ({ id: `seed-${kind}`, map, position: [1, 1, site.planner.height],
    ...(kind === 'rssi' ? STRENGTH : ANGLE) }));
  const checked = checkSite({ ...site, gateways: placeholder });
  const started = Date.now();
  const result = runProposal(checked, counts);
  const raw = { ...site, gateways: result.raw.gateways };
  checkSite(raw);
  return { raw, seconds: (Date.now() - started) / 1000 };
}

function main(argv) {
  const names = argv.length ? argv : Object.keys(BUILDINGS);
  for (const name of names) {
    if (!BUILDINGS[name]) throw new Error(`unknown building ${name} (${Object.keys(BUILDINGS).join(', ')})`);
    const { raw, seconds } = build(name);
    const file = path.join(__dirname, `${name}.json`);
    fs.writeFileSync(file, `${JSON.stringify(raw, null, 2)}\n`);
    console.log(`${name}: ${raw.gateways.length} gateways proposed in ${seconds.toFixed(1)} s -> ${path.relative(process.cwd(), file)}`);
  }
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { BUILDINGS, build };
