'use strict';
// The server's state file (serve --state) against the number of tags: its size, the time the
// engines' snapshots hold the main thread, a whole save (snapshots, write, flush to the disk,
// rename) and a resume (reading the file and building the engines from it).
//
//   node bench/server-state.js [--tags 2000]
//
// Each tag is heard by four circular-array gateways (24 reports). Needs the tools variant of the
// add-on (build/addon_sim.node, for the simulated reports). Not a test: figures depend on the
// machine and its disk.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { performance } = require('node:perf_hooks');

const { LocationServer, checkSite } = require('../server');
const frame = require('../server/frame');
const { takeSnapshot } = require('../snapshot');
const { standingSite, simulatedFrames, capturingLogger, until } = require('../tests/js/server-support');

async function main() {
  const { values } = parseArgs({ options: { tags: { type: 'string', default: '2000' } } });
  const tags = Number(values.tags);
  const raw = standingSite({ engine: { maxTags: Math.max(tags, 1) }, server: { http: { port: 0 }, positionIntervalMs: 0, workers: 4 } });
  const reports = simulatedFrames(raw).frames.filter((f) => f.tag === 'a').slice(0, 24)
    .map((f) => ({ gateway: f.gateway, report: new Uint8Array(frame.decode(f.frame).report) }));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-bench-state-'));
  const file = path.join(dir, 'site.state');
  let clock = Date.parse('2026-06-01T00:00:00Z');
  const options = { logger: capturingLogger('silent').logger, now: () => clock, mqtt: null, state: file };
  const server = new LocationServer(checkSite(raw), options);
  try {
    await server.start();
    for (let i = 0; i < tags; i++) {
      for (const { gateway, report } of reports) {
        clock += 1;
        server.receive(gateway, frame.encode({ tag: `t${i}`, report }), 'bench');
      }
      if (i % 20 === 19) await until(() => server.ingest.backlog === 0, 600000, 1);
    }
    await until(() => server.ingest.backlog === 0, 600000, 1);
    let t0 = performance.now();
    for (const e of server.pipeline.engines) takeSnapshot(e.algo);
    const snapshotsMs = performance.now() - t0;
    t0 = performance.now();
    await server.stateKeeper.save();
    const saveMs = performance.now() - t0;
    const bytes = fs.statSync(file).size;
    t0 = performance.now();
    const resumed = new LocationServer(checkSite(raw), options);
    const resumeMs = performance.now() - t0;
    console.log(`${server.positions.size} tags: state file ${(bytes / 1e6).toFixed(2)} MB (${Math.round(bytes / tags)} bytes a tag); ` +
      `snapshots ${snapshotsMs.toFixed(1)} ms on the main thread, whole save ${saveMs.toFixed(1)} ms, ` +
      `resume ${resumeMs.toFixed(1)} ms (${resumed.positions.size} tags)`);
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exitCode = 1;
});
