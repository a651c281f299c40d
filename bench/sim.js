'use strict';
// Speed of the site simulator on its built-in site: simulated seconds per second of wall
// time, with and without the one-time construction of the steering tables (the first engine
// object of a process builds them). Run with `node bench/sim.js [seconds]`; needs
// build/addon_sim.node (`node scripts/build.js all`).
const { checkSite, defaultSiteRaw } = require('../tools/sim/lib/site');
const { loadSimAddon } = require('../tools/sim/lib/native');
const { runLive } = require('../tools/sim/lib/run');

const seconds = Number(process.argv[2] || 60);
const addon = loadSimAddon();
const raw = defaultSiteRaw();
raw.duration = seconds;
const site = checkSite(raw);

function once() {
  const started = process.hrtime.bigint();
  const r = runLive(addon, site);
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const calls = (t) => Object.values(t).reduce((a, v) => a + (v ? v.calls : 0), 0);
  return { wall, estimates: calls(r.summary.timing.estimateMicros), locates: calls(r.summary.timing.locateMicros) };
}

const cold = once();
const warm = [once(), once(), once()].sort((a, b) => a.wall - b.wall)[1];
const line = (name, m) => console.log(
  `${name.padEnd(28)} ${m.wall.toFixed(2).padStart(6)} s wall  ${(seconds / m.wall).toFixed(1).padStart(5)} x real time  ` +
  `${Math.round(m.estimates / m.wall)} estimates/s  ${Math.round(m.locates / m.wall)} locates/s`);
console.log(`built-in site, ${seconds} s simulated (${site.tags.length} tags, ${site.gateways.length} gateways)`);
line('first run (builds tables)', cold);
line('later runs (median of 3)', warm);
